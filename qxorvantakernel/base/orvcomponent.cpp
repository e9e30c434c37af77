#include "qxorvantakernel/base/orvcomponent.h"

#include <cstring>

#include "framework/qxmem.h"

namespace QxOrvantaKernelQxCom {

HRESULT COrvAnswerInterface(const GUID* iid, void** out, std::initializer_list<COrvInterfacePart> parts) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    for (const COrvInterfacePart& p : parts) {
        if (*p.iid == *iid) {
            p.part->AddRef();
            *out = p.part;
            return S_OK;
        }
    }
    return QX_E_NOINTERFACE;
}

COrvComponentCore::COrvComponentCore() noexcept : word_(Word(QX_STATE_INIT, 0)) {
    name_ = static_cast<char*>(MemAlloc(1));
    if (name_) name_[0] = '\0';
}

COrvComponentCore::~COrvComponentCore() {
    ReleaseServer();
    MemFree(name_);
}

HRESULT COrvComponentCore::GetObjectNameCore(char* buffer, uint32_t size) noexcept {
    if (!buffer || size == 0) return S_OK;
    const char* name = Name();
    const size_t n = strnlen(name, size - 1);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return S_OK;
}

HRESULT COrvComponentCore::SetObjectNameCore(const char* name) noexcept {
    MemFree(name_);
    const size_t n = name ? std::strlen(name) : 0;
    name_ = static_cast<char*>(MemAlloc(n + 1));
    if (!name_) {
        name_ = static_cast<char*>(MemAlloc(1));
        if (name_) name_[0] = '\0';
        return E_OUTOFMEMORY;
    }
    if (n) std::memcpy(name_, name, n);
    name_[n] = '\0';
    return S_OK;
}

// Admitted only while the count is not 0 (the OP period holds one use). The
// count never rises from 0 here, not even for a moment: such a passing
// increment would admit a concurrent caller just as the leave of OP completes.
HRESULT COrvComponentCore::EnterCallCore() noexcept {
    uint32_t n = opUsage_.load();
    do {
        if (n == 0) return E_FAIL;
    } while (!opUsage_.compare_exchange_weak(n, n + 1));
    return S_OK;
}

void COrvComponentCore::HoldServer(IQxComObjectServer* server) noexcept {
    if (server == server_) return;
    if (server) server->AddRef();
    ReleaseServer();
    server_ = server;
}

void COrvComponentCore::ReleaseServer() noexcept {
    if (server_) server_->Release();
    server_ = nullptr;
}

}  // namespace QxOrvantaKernelQxCom
