#include "qxorvantakernel/base/learneddatapaths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace QxOrvantaKernelFileIo {
namespace {

constexpr size_t kRootCapacity = 200;

std::mutex g_rootLock;
char g_root[kRootCapacity] = {};
bool g_rootKnown = false;

// Caller holds g_rootLock.
void LoadRootFromEnvironment() {
    if (g_rootKnown) return;
    g_rootKnown = true;
    const char* env = std::getenv(kLearnedDataRootVariable);
    if (env && std::strlen(env) < kRootCapacity) std::strcpy(g_root, env);
}

}  // namespace

HRESULT SetLearnedDataRoot(const char* folder) noexcept {
    const size_t n = folder ? std::strlen(folder) : 0;
    if (n >= kRootCapacity) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(g_rootLock);
    std::memcpy(g_root, folder ? folder : "", n);
    g_root[n] = '\0';
    g_rootKnown = true;
    return S_OK;
}

void GetLearnedDataRoot(char* out, size_t size) noexcept {
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> hold(g_rootLock);
    LoadRootFromEnvironment();
    std::snprintf(out, size, "%s", g_root);
}

HRESULT DefaultLearnedDataPath(const char* fileName, char* out, size_t size) noexcept {
    if (!fileName || !out || size == 0) return E_INVALIDARG;
    char root[kRootCapacity];
    GetLearnedDataRoot(root, sizeof root);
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
    GetLearnedDataRoot(root, sizeof root);
    const size_t rootLength = std::strlen(root);
    if (IsAbsolute(rest)) {
        // Already under the root (an absolute root and a path inside it).
        const bool inside = rootLength > 0 && root[0] == '/' && std::strncmp(rest, root, rootLength) == 0 &&
                            (root[rootLength - 1] == '/' || rest[rootLength] == '/');
        if (!inside) return kRefused;
        if (std::strlen(rest) >= size) return kRefused;
        std::strcpy(out, rest);
        return S_OK;
    }
    const HRESULT hr = DefaultLearnedDataPath(rest, out, size);
    return hr < 0 ? kRefused : S_OK;
}

}  // namespace QxOrvantaKernelFileIo
