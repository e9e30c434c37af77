// Preloaded into qxhost by its tests. It renames QX_SWAP_FROM over
// QX_SWAP_TO, as a copy finished at that moment would be put in place, at
// its first dlopen call of the name QX_SWAP_AT (the loader's search for it)
// or, for QX_SWAP_AT=load, at its first one that may map a file. With
// QX_NO_INOTIFY set, no inotify instance is to be had, as when the user's
// are all in use; with QX_NO_WATCH, no watch.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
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

__attribute__((visibility("default"))) int inotify_init1(int flags) {
    static int (*next)(int);
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
    if (!getenv("QX_NO_INOTIFY")) return next(flags);
    errno = EMFILE;
    return -1;
}

__attribute__((visibility("default"))) int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    static int (*next)(int, const char*, uint32_t);
    if (!next) next = (int (*)(int, const char*, uint32_t))dlsym(RTLD_NEXT, "inotify_add_watch");
    if (!getenv("QX_NO_WATCH")) return next(fd, path, mask);
    errno = ENOSPC;
    return -1;
}
