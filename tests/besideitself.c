// A library that is no more than what it needs (QxTesselModules, or another
// such library), found through the `$ORIGIN` of its RUNPATH or its filter
// beside it (its tests put them in one folder). The module's exports are
// reached through it. Its one symbol is named after its target, so that
// libraries made of this file and loaded together define no name twice.
__attribute__((visibility("default"))) int QX_OWN;
