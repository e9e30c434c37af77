// The five entry points a test host looks for, in a library of a test that
// is no module: they let the host load it, and are never called.
__attribute__((visibility("default"))) int DllCanUnloadNow(void) { return 1; }
__attribute__((visibility("default"))) int DllGetClassObject(void) { return 1; }
__attribute__((visibility("default"))) int DllGetQxCtrl(void) { return 1; }
__attribute__((visibility("default"))) int DllRegisterServer(void) { return 1; }
__attribute__((visibility("default"))) int DllUnregisterServer(void) { return 1; }
