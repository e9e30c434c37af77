// A library whose constructor calls what a test put in its dependency's
// hook (QX_HOOK builds the dependency): the test's code then runs while the
// loader is locked.
#ifdef QX_HOOK
__attribute__((visibility("default"))) void (*qxtest_on_load)(void);
#else
extern void (*qxtest_on_load)(void);
__attribute__((constructor)) static void Loaded(void) {
    if (qxtest_on_load) qxtest_on_load();
}
#endif
#include "entrypoints.h"
