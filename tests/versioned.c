// One function at a version: built as QXTEST_V1 and as QXTEST_V2 of one
// SONAME, and (QX_CALLS) as a library that calls the second's. The five
// entry points let a test host hold the function's library.
#ifdef QX_CALLS
int qxtest_versioned(void);
__attribute__((visibility("default"))) int qxtest_calls_versioned(void) { return qxtest_versioned(); }
#else
__attribute__((visibility("default"))) int qxtest_versioned(void) { return 1; }
#endif
__attribute__((visibility("default"))) int DllCanUnloadNow(void) { return 1; }
__attribute__((visibility("default"))) int DllGetClassObject(void) { return 1; }
__attribute__((visibility("default"))) int DllGetQxCtrl(void) { return 1; }
__attribute__((visibility("default"))) int DllRegisterServer(void) { return 1; }
__attribute__((visibility("default"))) int DllUnregisterServer(void) { return 1; }
