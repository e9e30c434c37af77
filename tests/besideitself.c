// A library that is no more than what it needs: QxTesselModules, found
// through the `$ORIGIN` of its RUNPATH beside it (its tests put both in one
// folder). The module's exports are reached through it.
__attribute__((visibility("default"))) int qxtest_beside_itself;
