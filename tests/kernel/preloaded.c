// Preloaded into qxhost by its tests. It renames QX_SWAP_FROM over
// QX_SWAP_TO, as a copy finished at that moment would be put in place, at
// its first dlopen call that names a file (the library's load) or, with
// QX_SWAP_AT, the first that names that file.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    static void* (*next)(const char*, int);
    static int done;
    if (!next) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    const char* from = getenv("QX_SWAP_FROM");
    const char* at = getenv("QX_SWAP_AT");
    if (file && from && !done && (!at || strcmp(at, file) == 0)) {
        done = 1;
        rename(from, getenv("QX_SWAP_TO"));
    }
    return next(file, mode);
}
