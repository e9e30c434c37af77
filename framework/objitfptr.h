// Interface pointers of the framework. Both release what they hold when they
// go out of scope; neither adds a reference when a raw pointer is stored.
#pragma once

#include "framework/qxhost.h"

// A plain interface pointer.
template <class I>
class CItfPtr {
public:
    CItfPtr() = default;
    explicit CItfPtr(I* p) noexcept : p_(p) {}
    CItfPtr(const CItfPtr& o) noexcept : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    CItfPtr& operator=(const CItfPtr& o) noexcept {
        if (this != &o) {
            if (o.p_) o.p_->AddRef();
            Release();
            p_ = o.p_;
        }
        return *this;
    }
    ~CItfPtr() { Release(); }

    // Releases the interface and clears the pointer.
    void Release() noexcept {
        if (I* p = p_) {
            p_ = nullptr;
            p->Release();
        }
    }
    // Out parameter for a query; releases what was held first.
    void** Out() noexcept {
        Release();
        return reinterpret_cast<void**>(&p_);
    }
    I* Get() const noexcept { return p_; }
    I* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller.
    I* Detach() noexcept {
        I* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    I* p_ = nullptr;
};

// An interface pointer that remembers the object id it was obtained from.
// Releasing clears the pointer and keeps the id.
template <class I>
class CObjItfPtr : public CItfPtr<I> {
public:
    CObjItfPtr() = default;
    explicit CObjItfPtr(uint32_t oid) noexcept : oid_(oid) {}

    // Releases what is held, then asks the object server for the interface of
    // the object with the kept id.
    HRESULT Query(IQxComObjectServer* server, const GUID& iid) noexcept {
        void** out = this->Out();
        if (!server) return E_POINTER;
        HRESULT hr = server->QueryObjectInterface(oid_, &iid, out);
        if (QX_FAILED(hr)) *out = nullptr;
        return hr;
    }

    uint32_t ObjectId() const noexcept { return oid_; }
    void SetObjectId(uint32_t oid) noexcept { oid_ = oid; }

private:
    uint32_t oid_ = 0;
};
