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

}  // namespace QxOrvantaKernelFileIo
