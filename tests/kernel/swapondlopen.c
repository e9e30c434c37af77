// Preloaded into qxhost by its tests: renames QX_SWAP_FROM over QX_SWAP_TO,
// as a copy finished at that moment would be put in place, at its first
// dlopen call of the name QX_SWAP_AT (the loader's search for it) or, for
// QX_SWAP_AT=load, at its first one that may map a file.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    static void* (*next)(const char*, int);
    static int done;
    if (!next) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    const char* at = getenv("QX_SWAP_AT");
    if (file && at && !done && (strcmp(at, file) == 0 || (strcmp(at, "load") == 0 && !(mode & RTLD_NOLOAD)))) {
        done = 1;
        rename(getenv("QX_SWAP_FROM"), getenv("QX_SWAP_TO"));
    }
    return next(file, mode);
}
