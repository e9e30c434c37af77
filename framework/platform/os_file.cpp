#include "framework/platform/os_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool OsSyncFolderOf(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    char folder[PATH_MAX];
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (n >= sizeof folder) return false;
        std::memcpy(folder, path, n);
        folder[n] = '\0';
    }
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EPERM;  // a folder this user may not read
    // Some file systems cannot sync a folder at all (EINVAL): nothing is lost there.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    return ok;
}
