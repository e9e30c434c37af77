// Preloaded into qxhost by its tests. It renames QX_SWAP_FROM over
// QX_SWAP_TO, as a copy finished at that moment would be put in place, at
// its first dlopen call of the name QX_SWAP_AT (the loader's search for it)
// or, for QX_SWAP_AT=load, at its first one that may map a file. After its
// first dlopen call of the name QX_OPENED_AT it opens QX_OPENED, as another
// process may while the loader searches. With QX_NO_INOTIFY set, no
// inotify instance is to be had, as when the user's are all in use; with
// QX_NO_WATCH, no watch.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    static void* (*next)(const char*, int);
    static int done, opened;
    if (!next) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    const char* at = getenv("QX_SWAP_AT");
    if (file && at && !done && (strcmp(at, file) == 0 || (strcmp(at, "load") == 0 && !(mode & RTLD_NOLOAD)))) {
        done = 1;
        rename(getenv("QX_SWAP_FROM"), getenv("QX_SWAP_TO"));
    }
    void* handle = next(file, mode);
    const char* openedAt = getenv("QX_OPENED_AT");
    if (file && openedAt && !opened && strcmp(openedAt, file) == 0) {
        opened = 1;
        const int fd = open(getenv("QX_OPENED"), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }
    return handle;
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
