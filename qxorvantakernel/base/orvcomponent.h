// A plain component object of the host's object model: identity, reference
// count, the INIT/PREOP/SAFEOP/OP state machine with its OP usage count, and
// the initial parameter list (applied by the module base's walker). The hash
// module and the lambda template control stand on it; neither is an analysis
// module.
//
// The primary table is built in three layers, so that each class keeps the
// slot order of its own table:
//   COrvComponent<Derived>: the IQxComObject slots and slots 14 to 20
//     (CopyClassId ... EnterCallOrGoOp);
//   slots a class adds here (the lambda control's data areas);
//   COrvComponentSteps<Derived, Base>: the deleting destructor and the six
//     step functions, with the bodies both classes share.
// Derived supplies kClassId, QueryInterface, QxGetObjPara and QxSetObjPara.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "framework/qxhost.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvbase.h"
#include "framework/paramcatalog.h"

namespace QxOrvantaKernelQxCom {

// ---------------------------------------------------------------------------
// The hash module's interface
// ---------------------------------------------------------------------------
constexpr GUID IID_IQxOrvMd5Hash = QxItfId(0x02040002);

struct IQxOrvMd5Hash : IQxUnknown {
    // The RFC 1321 digest of length bytes into digest (16 bytes).
    virtual HRESULT getHash(const void* data, uint32_t length, uint8_t* digest) noexcept = 0;  // 3
};

// ---------------------------------------------------------------------------
// Component base
// ---------------------------------------------------------------------------
struct COrvInterfacePart {
    const GUID* iid;
    IQxUnknown* part;
};
// QueryInterface over a table: the part of the id with one reference added,
// else 0x9811071A with *out null.
HRESULT COrvAnswerInterface(const GUID* iid, void** out, std::initializer_list<COrvInterfacePart> parts) noexcept;

// State and deferred target of a leave of OP share one word, so exactly one
// party (the host's down step or the last LeaveCall) completes that leave.
class COrvComponentCore {
public:
    uint32_t State() const noexcept { return static_cast<uint32_t>(word_.load()); }
    uint32_t DeferredTarget() const noexcept { return static_cast<uint32_t>(word_.load() >> 32); }
    uint32_t OpUsage() const noexcept { return opUsage_.load(); }

protected:
    COrvComponentCore() noexcept;
    ~COrvComponentCore();

    static constexpr uint64_t Word(uint32_t state, uint32_t deferred) {
        return static_cast<uint64_t>(deferred) << 32 | state;
    }

    uint32_t AddRefCore() noexcept { return ++refs_; }
    uint32_t ReleaseCore() noexcept { return --refs_; }
    HRESULT GetObjectNameCore(char* buffer, uint32_t size) noexcept;
    HRESULT SetObjectNameCore(const char* name) noexcept;
    const char* Name() const noexcept { return name_ ? name_ : ""; }
    HRESULT EnterCallCore() noexcept;
    // Keeps a new server (with a reference), releases the old one.
    void HoldServer(IQxComObjectServer* server) noexcept;
    void ReleaseServer() noexcept;

    const QxLibraryLock libraryLock_;  // for the object's lifetime
    std::atomic<uint32_t> refs_{0};
    uint32_t objectId_ = 0;
    uint32_t parentId_ = 0;
    char* name_ = nullptr;
    IQxComObjectServer* server_ = nullptr;
    std::atomic<uint64_t> word_;  // state (low half), deferred target (high half)
    std::atomic<uint32_t> opUsage_{0};
    // Restricted state machine: OP only from SAFEOP, and only SAFEOP from OP.
    bool opOnlyThroughSafeOp_ = false;
};

template <class Derived>
class COrvComponent : public IQxComObject, public COrvComponentCore {
public:
    // IQxPersist / IQxComObject
    HRESULT GetClassId(GUID* out) noexcept override {
        if (!out) return E_POINTER;
        *out = Derived::kClassId;
        return S_OK;
    }
    HRESULT GetObjectId(uint32_t* out) noexcept override {
        if (!out) return E_POINTER;
        *out = objectId_;
        return S_OK;
    }
    HRESULT GetObjectName(char* buffer, uint32_t size) noexcept override { return GetObjectNameCore(buffer, size); }
    HRESULT SetObjectId(uint32_t id) noexcept override {
        objectId_ = id;
        return S_OK;
    }
    HRESULT SetObjectName(const char* name) noexcept override { return SetObjectNameCore(name); }
    HRESULT QxSetObjState(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept override;
    HRESULT GetObjState(uint32_t* out) noexcept override {
        if (!out) return E_POINTER;
        *out = State();
        return S_OK;
    }
    HRESULT GetParentObjectId(uint32_t* out) noexcept override {
        if (!out) return E_POINTER;
        *out = parentId_;
        return S_OK;
    }
    HRESULT SetParentObjectId(uint32_t id) noexcept override {
        parentId_ = id;
        return S_OK;
    }

    // Slots 14 to 20.
    virtual GUID* CopyClassId(GUID* buffer) noexcept {
        if (buffer) *buffer = Derived::kClassId;
        return buffer;
    }
    virtual uint32_t ObjectId() noexcept { return objectId_; }
    virtual const char* ObjectName() noexcept { return Name(); }
    virtual HRESULT PrepareStop() noexcept { return S_OK; }
    virtual HRESULT EnterCall() noexcept { return EnterCallCore(); }
    virtual HRESULT LeaveCall() noexcept;
    virtual HRESULT EnterCallOrGoOp() noexcept {
        if (EnterCall() >= 0) return S_OK;
        if (HRESULT hr = QxSetObjState(QX_STATE_OP, nullptr, nullptr); hr < 0) return hr;
        return EnterCall();
    }

protected:
    COrvComponent() noexcept = default;
    ~COrvComponent() = default;

    Derived* Self() noexcept { return static_cast<Derived*>(this); }

    uint32_t AddRefObject() noexcept { return AddRefCore(); }
    uint32_t ReleaseObject() noexcept {
        const uint32_t n = ReleaseCore();
        if (n == 0) {
            const QxLibraryLock untilFreed;
            Self()->DeletingDestructor(1);
        }
        return n;
    }

    // INIT to PREOP: keep the server, register the object, apply the list;
    // a failure unregisters again.
    HRESULT StepIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    // PREOP to SAFEOP: apply the list given with the call.
    HRESULT StepPS(const QxInitParaListHeader* list) noexcept { return QxApplyInitParaList(list, this, server_); }
    // PREOP to INIT: unregister, release the server.
    HRESULT StepPI() noexcept;

private:
    // Completes a claimed leave of OP: state already SAFEOP.
    HRESULT FinishLeaveOfOp() noexcept;
};

// ---------------------------------------------------------------------------
template <class Derived>
HRESULT COrvComponent<Derived>::StepIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
    HoldServer(server);
    if (!server_) return E_POINTER;
    if (objectId_ != 0) {
        IQxUnknown* unknown = nullptr;
        HRESULT hr = Self()->QueryInterface(&IID_IQxUnknown, reinterpret_cast<void**>(&unknown));
        if (hr >= 0) {
            hr = server_->RegisterObject(objectId_, unknown);
            unknown->Release();
        }
        if (hr < 0) return hr;
    }
    const HRESULT hr = QxApplyInitParaList(list, this, server_);
    if (hr < 0 && objectId_ != 0) server_->UnregisterObject(objectId_);
    return hr;
}

template <class Derived>
HRESULT COrvComponent<Derived>::StepPI() noexcept {
    HRESULT hr = S_OK;
    if (objectId_ != 0 && server_) hr = server_->UnregisterObject(objectId_);
    ReleaseServer();
    return hr;
}

template <class Derived>
HRESULT COrvComponent<Derived>::FinishLeaveOfOp() noexcept {
    const HRESULT hr = Self()->SetObjStateOS();
    if (hr < 0) word_.store(Word(QX_STATE_OP, 0));
    return hr;
}

template <class Derived>
HRESULT COrvComponent<Derived>::LeaveCall() noexcept {
    if (State() != QX_STATE_OP) return QX_E_INVALIDSTATE;
    if (--opUsage_ != 0) return S_OK;
    // The last user left: complete a deferred leave, unless the host's own
    // down step claimed it first.
    uint64_t w = word_.load();
    const uint32_t deferred = static_cast<uint32_t>(w >> 32);
    if (deferred == 0 || static_cast<uint32_t>(w) != QX_STATE_OP) return S_OK;
    if (!word_.compare_exchange_strong(w, Word(QX_STATE_SAFEOP, 0))) return S_OK;
    // Alive through the step, which may give back the last reference.
    AddRefObject();
    if (FinishLeaveOfOp() >= 0 && deferred < QX_STATE_SAFEOP) QxSetObjState(deferred, nullptr, nullptr);
    ReleaseObject();
    return S_OK;
}

template <class Derived>
HRESULT COrvComponent<Derived>::QxSetObjState(uint32_t target, IQxComObjectServer* server,
                                              const QxInitParaListHeader* list) noexcept {
    uint32_t s = State();
    if (target == s) return S_OK;
    if (opOnlyThroughSafeOp_ && ((target > QX_STATE_SAFEOP && s < QX_STATE_SAFEOP) ||
                                 (s == QX_STATE_OP && target != QX_STATE_SAFEOP)))
        return QX_E_INVALIDSTATE;

    HRESULT r = S_OK;
    if (target > s) {
        if (s == QX_STATE_INIT) {
            r = Self()->SetObjStateIP(server, list);
            if (r < 0) return r;
            word_.store(Word(s = QX_STATE_PREOP, 0));
            list = nullptr;  // the list belongs to the first step that runs
        }
        if (s == QX_STATE_PREOP && target > QX_STATE_PREOP) {
            r = Self()->SetObjStatePS_RT(list);
            if (r < 0) return r;
            word_.store(Word(s = QX_STATE_SAFEOP, 0));
        }
        if (s == QX_STATE_SAFEOP && target > QX_STATE_SAFEOP) {
            if (opUsage_.fetch_add(1) == 0) {
                r = Self()->SetObjStateSO();
                if (r >= 0) {
                    word_.store(Word(QX_STATE_OP, 0));
                    return r;
                }
                --opUsage_;
                return r;
            }
            --opUsage_;
            r = QX_E_STILLINUSE;
        }
        return r;
    }

    if (s == QX_STATE_OP) {
        uint64_t w = word_.load();
        const bool pending = (w >> 32) != 0;
        const uint32_t n = pending ? opUsage_.load() : --opUsage_;
        if (n != 0) {
            ++opUsage_;
            PrepareStop();
            --opUsage_;
            // Publish the target first, then look again: if the users all left
            // meanwhile, whoever wins the exchange below completes the leave.
            w = word_.load();
            while (static_cast<uint32_t>(w) == QX_STATE_OP && !word_.compare_exchange_weak(w, Word(QX_STATE_OP, target))) {
            }
            if (static_cast<uint32_t>(w) != QX_STATE_OP) return S_OK;
            if (opUsage_.load() != 0) return S_OK;
            uint64_t expected = Word(QX_STATE_OP, target);
            if (!word_.compare_exchange_strong(expected, Word(QX_STATE_SAFEOP, 0))) return S_OK;
        } else if (!word_.compare_exchange_strong(w, Word(QX_STATE_SAFEOP, 0))) {
            return S_OK;  // a concurrent call completed the leave
        }
        r = FinishLeaveOfOp();
        if (r < 0) return r;
        s = QX_STATE_SAFEOP;
    }
    if (s == QX_STATE_SAFEOP && target < QX_STATE_SAFEOP) {
        word_.store(Word(s = QX_STATE_PREOP, 0));
        r = Self()->SetObjStateSP_RT();
        if (r < 0) {
            word_.store(Word(QX_STATE_SAFEOP, 0));
            return r;
        }
    }
    if (s == QX_STATE_PREOP && target < QX_STATE_PREOP) {
        word_.store(Word(QX_STATE_INIT, 0));
        r = Self()->SetObjStatePI();
        if (r < 0) word_.store(Word(QX_STATE_PREOP, 0));
    }
    return r;
}

// The deleting destructor and the step functions, after the slots of Base.
template <class Derived, class Base>
class COrvComponentSteps : public Base {
public:
    virtual void* DeletingDestructor(uint32_t flags) noexcept {
        Derived* self = static_cast<Derived*>(this);
        self->~Derived();
        if (flags & 1) MemFree(self);
        return self;
    }
    virtual HRESULT SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
        return this->StepIP(server, list);
    }
    // PREOP to SAFEOP applies the list given with the call; the other steps hold nothing.
    virtual HRESULT SetObjStatePS_RT(const QxInitParaListHeader* list) noexcept { return this->StepPS(list); }
    virtual HRESULT SetObjStateSO() noexcept { return S_OK; }
    virtual HRESULT SetObjStateOS() noexcept { return S_OK; }
    virtual HRESULT SetObjStateSP_RT() noexcept { return S_OK; }
    virtual HRESULT SetObjStatePI() noexcept { return this->StepPI(); }
};

}  // namespace QxOrvantaKernelQxCom
