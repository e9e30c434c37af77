#include "qxorvantakernel/base/learneddatapaths.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/osservices.h"
#include "framework/platform/os_handle.h"

namespace QxOrvantaKernelFileIo {
namespace {

constexpr size_t kRootCapacity = 200;

constinit OsOwnedLock g_rootLock;  // a fork child takes over one its parent's thread held
char g_root[kRootCapacity] = {};
bool g_rootKnown = false;
// The environment names a root no set path can lie under: every path is
// refused rather than put elsewhere.
bool g_rootUnusable = false;

// Caller holds g_rootLock. The root the environment names, or null when it
// names none or one that was read before; else the text that cannot be used.
const char* LoadRootFromEnvironment() {
    if (g_rootKnown) return nullptr;
    g_rootKnown = true;
    const char* env = std::getenv(kLearnedDataRootVariable);
    if (!env) return nullptr;
    const size_t n = std::strlen(env);
    if (n < kRootCapacity) {
        std::memcpy(g_root, env, n + 1);
        return nullptr;
    }
    g_rootUnusable = true;
    return env;
}

// The root into out (kRootCapacity bytes); false when it cannot be used.
bool Root(char* out) noexcept {
    const char* refused;
    bool usable;
    {
        std::lock_guard<OsOwnedLock> hold(g_rootLock);
        refused = LoadRootFromEnvironment();
        std::memcpy(out, g_root, kRootCapacity);
        usable = !g_rootUnusable;
    }
    if (refused)
        DebugTrace(u"%hs=%hs cannot be used: %u characters, a learned-data root has at most %u; learned-data set "
                   u"paths are refused (0xA2042013)",
                   kLearnedDataRootVariable, refused, static_cast<unsigned>(std::strlen(refused)),
                   static_cast<unsigned>(kRootCapacity - 1));
    return usable;
}

}  // namespace

HRESULT SetLearnedDataRoot(const char* folder) noexcept {
    const size_t n = folder ? std::strlen(folder) : 0;
    if (n >= kRootCapacity) return E_INVALIDARG;
    std::lock_guard<OsOwnedLock> hold(g_rootLock);
    std::memcpy(g_root, folder ? folder : "", n);
    g_root[n] = '\0';
    g_rootKnown = true;
    g_rootUnusable = false;
    return S_OK;
}

HRESULT DefaultLearnedDataPath(const char* fileName, char* out, size_t size) noexcept {
    if (!fileName || !out || size == 0) return E_INVALIDARG;
    char root[kRootCapacity];
    if (!Root(root)) {
        out[0] = '\0';
        return E_FAIL;
    }
    const size_t rootLength = std::strlen(root);
    const char* separator = (rootLength == 0 || root[rootLength - 1] == '/') ? "" : "/";
    const int written = std::snprintf(out, size, "%s%s%s", root, separator, fileName);
    if (written < 0 || static_cast<size_t>(written) >= size) {
        out[0] = '\0';
        return E_FAIL;
    }
    return S_OK;
}

namespace {

constexpr char kBootFolder[] = "c:/quexal/3.1/boot/";

bool HasParentComponent(const char* p) noexcept {
    for (const char* c = p; *c;) {
        const char* end = std::strchr(c, '/');
        const size_t n = end ? static_cast<size_t>(end - c) : std::strlen(c);
        if (n == 2 && c[0] == '.' && c[1] == '.') return true;
        if (!end) break;
        c = end + 1;
    }
    return false;
}

bool IsAbsolute(const char* p) noexcept {
    if (p[0] == '/') return true;
    const bool drive = ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':';
    return drive;
}

// Where a folder really lies: the deepest part of it that exists, every link
// in it resolved, then the parts that do not exist yet as written. A part that
// exists but cannot be resolved (a dangling link, no access) has no place.
bool RealPlace(const char* folder, char* out, size_t size) noexcept {
    char head[kResolvedPathCapacity];
    char tail[kResolvedPathCapacity] = "";
    const int n = std::snprintf(head, sizeof head, "%s", *folder ? folder : ".");
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return false;
    for (;;) {
        char real[PATH_MAX];
        if (::realpath(head, real)) {
            const size_t r = std::strlen(real);
            const char* separator = (*tail && real[r - 1] != '/') ? "/" : "";
            const int w = std::snprintf(out, size, "%s%s%s", real, separator, tail);
            return w >= 0 && static_cast<size_t>(w) < size;
        }
        struct stat st;
        if (errno != ENOENT || ::lstat(head, &st) == 0) return false;
        char* slash = std::strrchr(head, '/');
        const char* last = slash ? slash + 1 : head;
        if (*last) {
            char joined[kResolvedPathCapacity];
            const int w = std::snprintf(joined, sizeof joined, "%s%s%s", last, *tail ? "/" : "", tail);
            if (w < 0 || static_cast<size_t>(w) >= sizeof joined) return false;
            std::memcpy(tail, joined, static_cast<size_t>(w) + 1);
        }
        if (!slash)
            std::strcpy(head, ".");
        else if (slash == head)
            head[1] = '\0';
        else
            *slash = '\0';
    }
}

// The folder of a resolved path lies, on disk, inside the root (or is it).
bool FolderInsideRoot(const char* path, const char* root) noexcept {
    char folder[kResolvedPathCapacity];
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
        std::memcpy(folder, path, n);
        folder[n] = '\0';
    }
    char realFolder[kResolvedPathCapacity];
    char realRoot[kResolvedPathCapacity];
    if (!RealPlace(root, realRoot, sizeof realRoot)) {
        // A root that leads nowhere (a link to no folder, no access) is named.
        const int error = errno;
        DebugTrace(u"the learned-data root %hs cannot be used: %hs; learned-data set paths are refused (0xA2042013)",
                   *root ? root : ".", std::strerror(error));
        return false;
    }
    if (!RealPlace(folder, realFolder, sizeof realFolder)) return false;
    const size_t r = std::strlen(realRoot);
    if (std::strncmp(realFolder, realRoot, r) != 0) return false;
    return realFolder[r] == '\0' || realFolder[r] == '/' || realRoot[r - 1] == '/';
}

}  // namespace

HRESULT ResolveLearnedDataPath(const char* path, char* out, size_t size) noexcept {
    constexpr HRESULT kRefused = QX_HR(0xA2042013);
    if (!out || size == 0) return kRefused;
    out[0] = '\0';
    if (!path) return kRefused;
    char text[kResolvedPathCapacity];
    const size_t n = strnlen(path, sizeof text);
    if (n == 0 || n >= sizeof text) return kRefused;
    for (size_t i = 0; i <= n; ++i) text[i] = path[i] == '\\' ? '/' : path[i];

    const char* rest = text;
    bool underBoot = true;
    for (size_t i = 0; kBootFolder[i]; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBootFolder[i]) {
            underBoot = false;
            break;
        }
    }
    if (underBoot) rest = text + sizeof kBootFolder - 1;
    if (HasParentComponent(rest)) return kRefused;

    char root[kRootCapacity];
    if (!Root(root)) return kRefused;
    const size_t rootLength = std::strlen(root);
    if (IsAbsolute(rest)) {
        // Already under the root (an absolute root and a path inside it).
        const bool inside = rootLength > 0 && root[0] == '/' && std::strncmp(rest, root, rootLength) == 0 &&
                            (root[rootLength - 1] == '/' || rest[rootLength] == '/');
        if (!inside) return kRefused;
        if (std::strlen(rest) >= size) return kRefused;
        std::strcpy(out, rest);
    } else if (DefaultLearnedDataPath(rest, out, size) < 0) {
        return kRefused;
    }
    // The text lies under the root; a link on the way must not lead out of it.
    if (!FolderInsideRoot(out, root)) {
        out[0] = '\0';
        return kRefused;
    }
    return S_OK;
}

}  // namespace QxOrvantaKernelFileIo
