#include "framework/platform/os_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

void OsSyncFolderOf(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    char folder[PATH_MAX];
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (n >= sizeof folder) return;
        std::memcpy(folder, path, n);
        folder[n] = '\0';
    }
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
