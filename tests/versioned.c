// One function at a version: built as QXTEST_V1 and as QXTEST_V2 of one
// SONAME, and (QX_CALLS) as a library that calls the second's.
#ifdef QX_CALLS
int qxtest_versioned(void);
__attribute__((visibility("default"))) int qxtest_calls_versioned(void) { return qxtest_versioned(); }
#else
__attribute__((visibility("default"))) int qxtest_versioned(void) { return 1; }
#endif
#include "entrypoints.h"
