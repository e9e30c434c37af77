// The module base every analysis module object is built on: interface parts,
// identity, the state machine with its OP usage count, the base parameters,
// data-area access, task registration, and the initial parameter list.
//
// A module class does not derive from CQxOrvBase directly but from
// CQxOrvModule<Derived, IModule> (orvmodule.h), which supplies what every
// module does the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "framework/initlist.h"
#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/base/orvresultmessage.h"

namespace QxOrvantaKernelQxCom {


// ---------------------------------------------------------------------------
// Encoded data-area addresses: bit 31 set, bits 24-29 area, bit 30 bit access
// (bits 0-23 count bits), else bits 0-23 count bytes.
// ---------------------------------------------------------------------------
struct QxEncodedAddress {
    uint32_t area;
    uint32_t byteOffset;
    bool bitAccess;
    uint8_t bit;  // bit number inside the byte (bit access)
};
constexpr bool QxIsEncodedAddress(uint32_t id) noexcept { return (id & 0x80000000u) != 0; }
constexpr QxEncodedAddress QxDecodeAddress(uint32_t id) noexcept {
    const uint32_t offset = id & 0x00FFFFFFu;
    const bool bits = (id & 0x40000000u) != 0;
    return QxEncodedAddress{(id >> 24) & 0x3Fu, bits ? offset / 8 : offset, bits,
                            static_cast<uint8_t>(bits ? offset % 8 : 0)};
}

// ---------------------------------------------------------------------------
// Busy word: keeps a reconfiguration (a parameter write, Configure, Init,
// Reset, anything that replaces or resizes state the step uses) apart from a
// running CycleUpdate without a lock on the cyclic road. The cycle only tries
// to enter and skips its step when a reconfiguration holds the word; a
// reconfiguration waits for a running cycle to leave. Re-entrant on the thread
// that holds the reconfiguration and on the thread inside the cycle. One task
// (or one method caller) cycles a module at a time, so the cycle side has a
// single writer.
//
// Ordering (an asymmetric Dekker): the cycle stores "inside", then loads
// "reconfiguring"; a reconfiguration stores "reconfiguring", then loads
// "inside". Each side needs a full barrier between its store and its load, or
// both could miss the other. The reconfiguring side pays for both: after its
// store it runs membarrier, which puts a full barrier into every running
// thread of the process (a thread that is not running passed one when it was
// switched out), so either the cycle's store is visible to its load or the
// cycle's load comes after the barrier and sees "reconfiguring". The cycle
// side then needs only a compiler barrier. Where membarrier cannot be
// registered, both sides use a seq_cst fence instead; the choice is made once
// at load time. "Leave" is a release store and "enter" loads with acquire, so
// each side sees what the other wrote while it held the word.
// ---------------------------------------------------------------------------
// True when reconfigurations use membarrier (the cycle side then skips its fence).
extern bool g_qxBusyAsymmetric;

// The calling thread for the busy word: the thread pointer, one register read,
// never 0 and unique among live threads (std::this_thread::get_id() is a
// library call, paid on every cycle).
inline uintptr_t QxThreadToken() noexcept { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

class QxBusyWord {
public:
    // Cyclic road: never waits; plain loads and stores only.
    bool TryEnterCycle() noexcept {
        if (m_cycleThread.load(std::memory_order_relaxed) != 0) return false;  // nested cycle
        m_cycleThread.store(QxThreadToken(), std::memory_order_relaxed);
        if (g_qxBusyAsymmetric)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_reconfigure.load(std::memory_order_acquire)) {
            m_cycleThread.store(0, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    void LeaveCycle() noexcept { m_cycleThread.store(0, std::memory_order_release); }
    // True when this call took the word and must leave it; false when the
    // calling thread already holds it or is the one inside the cycle.
    bool EnterReconfigure() noexcept;
    void LeaveReconfigure() noexcept {
        m_owner.store(0, std::memory_order_relaxed);
        m_reconfigure.store(false, std::memory_order_release);
    }
    bool CycleInside() const noexcept { return m_cycleThread.load(std::memory_order_acquire) != 0; }
    bool ReconfigureHeld() const noexcept { return m_reconfigure.load(std::memory_order_acquire); }

private:
    std::atomic<uintptr_t> m_cycleThread{0};  // the thread inside the cycle (QxThreadToken), or 0
    std::atomic<bool> m_reconfigure{false};
    std::atomic<uintptr_t> m_owner{0};
};

class QxReconfigGuard {
public:
    explicit QxReconfigGuard(QxBusyWord& word) noexcept : m_word(word), m_took(word.EnterReconfigure()) {}
    ~QxReconfigGuard() {
        if (m_took) m_word.LeaveReconfigure();
    }
    QxReconfigGuard(const QxReconfigGuard&) = delete;
    QxReconfigGuard& operator=(const QxReconfigGuard&) = delete;

private:
    QxBusyWord& m_word;
    bool m_took;
};

// ---------------------------------------------------------------------------
// Interface parts. Each holds one table pointer of the object and implements
// what the base does for it; they are separate classes so that these
// implementations add no entries to the object's primary table.
// ---------------------------------------------------------------------------
class CQxOrvBase;

class CQxOrvComObjectPart : public IQxComObject {
public:
    HRESULT GetObjectId(uint32_t* out) noexcept override;                                      // 4
    HRESULT GetObjectName(char* buffer, uint32_t size) noexcept override;                      // 5
    HRESULT SetObjectId(uint32_t id) noexcept override;                                        // 6
    HRESULT SetObjectName(const char* name) noexcept override;                                 // 7
    HRESULT QxSetObjState(uint32_t target, IQxComObjectServer* server,
                          const QxInitParaListHeader* list) noexcept override;                 // 8
    HRESULT GetObjState(uint32_t* out) noexcept override;                                      // 9
    HRESULT GetParentObjectId(uint32_t* out) noexcept override;                                // 12
    HRESULT SetParentObjectId(uint32_t id) noexcept override;                                  // 13
    // 3 GetClassId, 10 QxGetObjPara and 11 QxSetObjPara come from the module.

private:
    CQxOrvBase& Base() noexcept;
};

class CQxOrvADIPart : public IQxADI {
public:
    // Brings the object to OP when needed; the pointer holds one OP use until released.
    HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept override;  // 3
    HRESULT ReleaseImagePtr(void* pointer) noexcept override;                                          // 4
    HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept override;                             // 5

private:
    CQxOrvBase& Base() noexcept;
};

class CQxOrvWatchSourcePart : public IQxWatchSource {
public:
    HRESULT CheckAddress(uint32_t address, uint32_t length) noexcept override;                         // 3
    HRESULT ReadParameter(uint32_t id, uint32_t* length, void** data) noexcept override;               // 4
    HRESULT WriteParameter(uint32_t id, uint32_t length, const void* data) noexcept override;          // 5
    HRESULT GetAddressPointer(uint32_t address, uint32_t* length, void** pointer) noexcept override;   // 6

private:
    CQxOrvBase& Base() noexcept;
};

// ---------------------------------------------------------------------------
// CQxOrvBase
// ---------------------------------------------------------------------------
class CQxOrvBase : public CQxOrvResultMessage,
                   public CQxOrvComObjectPart,
                   public CQxOrvADIPart,
                   public CQxOrvWatchSourcePart,
                   public IQxCyclic,
                   public IQxOrvBase {
public:
    // The base's own count; every module class replaces these three.
    uint32_t AddRef() noexcept override;                                 // 0
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;  // 1
    uint32_t Release() noexcept override;                                // 2
    // 3 GetResultMessage (CQxOrvResultMessage)
    virtual void* DeletingDestructor(uint32_t flags) noexcept = 0;       // 4
    virtual uint32_t ObjectId() noexcept;                                // 5
    virtual const char* ObjectName() noexcept;                           // 6
    // The module's areas; the base has none (0x9811070B).
    virtual HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* length, void** pointer,
                                uint32_t mode) noexcept;                 // 7
    virtual HRESULT EnterCall() noexcept;                                // 8
    virtual HRESULT LeaveCall() noexcept;                                // 9
    virtual HRESULT EnterCallOrGoOp() noexcept;                          // 10
    virtual HRESULT SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;  // 11
    virtual HRESULT SetObjStatePI() noexcept;                            // 12
    virtual HRESULT SetObjStatePS_RT(const QxInitParaListHeader* list) noexcept = 0;  // 13
    virtual HRESULT SetObjStateSO() noexcept = 0;                        // 14
    virtual HRESULT SetObjStateOS() noexcept = 0;                        // 15
    virtual HRESULT SetObjStateSP_RT() noexcept = 0;                     // 16
    virtual HRESULT PrepareStop() noexcept = 0;                          // 17

    // Base reader and writer: encoded addresses, 0x02040001, 0x02040010,
    // 0x02040011 (read only), 0x03002060; a module's own parameters fall back here.
    HRESULT BaseGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept;
    HRESULT BaseSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept;
    // Decodes an encoded address (bit 31 clear: 0x98110703) and asks GetDataArea in pointer mode.
    HRESULT DataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept;

    bool IsInitialized() const noexcept { return m_initialized != 0; }
    bool IsConfigured() const noexcept { return m_configured != 0; }
    uint32_t GetState() const noexcept { return StateOf(m_opWord.load(std::memory_order_acquire)); }
    uint32_t OpUsageCount() const noexcept { return CountOf(m_opWord.load(std::memory_order_acquire)); }
    // Target of a pending leave of OP (0 when none is pending).
    uint32_t DeferredTarget() const noexcept {
        const uint64_t w = m_opWord.load(std::memory_order_acquire);
        return PendingOf(w) ? DeferredOf(w) : 0;
    }
    bool LeavePending() const noexcept { return PendingOf(m_opWord.load(std::memory_order_acquire)); }
    IQxComObjectServer* ObjectServer() const noexcept { return m_objectServer; }
    IQxCyclicCaller* TaskCaller() const noexcept { return m_taskCaller; }
    QxBusyWord& Busy() noexcept { return m_busy; }

    // Pointers lent through IQxADI::GetImagePtr into areas 0 to kLentAreas - 1
    // and not given back yet. A lent area must not move: a module refuses a
    // resize of it (0x98110712) while this is not 0, asking inside an
    // AreaResize, so that no pointer is lent between the answer and the resize.
    static constexpr uint32_t kLentAreas = 8;
    uint32_t AreaLent(uint32_t area) const noexcept {
        return area < kLentAreas ? m_lent[area].load(std::memory_order_acquire) : 0;
    }
    // Scope of a resize of an area that others may borrow from (in OP). Lending
    // and giving back read the areas' bounds; this waits for such reads to end
    // and holds new ones off. They are short and wait for nothing else, so a
    // resize never waits for a cycle and a lend never skips one.
    class AreaResize {
    public:
        explicit AreaResize(CQxOrvBase& module) noexcept;
        ~AreaResize();
        AreaResize(const AreaResize&) = delete;
        AreaResize& operator=(const AreaResize&) = delete;

    private:
        CQxOrvBase& m_module;
    };

    // Applies an initial list to this object's QxSetObjPara, logging through the held server.
    HRESULT ApplyInitParaList(const QxInitParaListHeader* list) noexcept;
    // Registers the IQxCyclic part with the task named by 0x03002060 (task 0: no
    // task, result message 0x1004); after a registration of a module that is not
    // configured, `configure` runs and its failure is reported and answered.
    // Once registered and configured, `registered` (when given) runs inside the
    // same trace frame; its failure is answered.
    HRESULT AddModuleToCaller(const QxMethodText& method, HRESULT (*configure)(CQxOrvBase&) noexcept,
                              HRESULT (*registered)(CQxOrvBase&) noexcept = nullptr) noexcept;
    // Unregisters from the held task caller and releases it (traces around).
    // When a caller was held, `unregistered` (when given) runs after the
    // unregistration, before the caller is released.
    void RemoveModuleFromCaller(const QxMethodText& method,
                                void (*unregistered)(CQxOrvBase&) noexcept = nullptr) noexcept;

protected:
    CQxOrvBase() noexcept;
    ~CQxOrvBase();
    CQxOrvBase(const CQxOrvBase&) = delete;
    CQxOrvBase& operator=(const CQxOrvBase&) = delete;

    // Before the module's own fields die: unregisters from the task and from the
    // object server, and waits for a running cycle to leave. Idempotent.
    void Teardown() noexcept;

    const QxLibraryLock m_libraryLock;  // for the object's lifetime
    uint8_t m_initialized = 0;
    uint8_t m_configured = 0;
    uint8_t m_cyclicMode = 0;      // 0x02040001
    uint8_t m_flag0002 = 0;        // 0x02040002: stored and answered only
    uint8_t m_inputsBound = 0;
    IQxCyclicCaller* m_taskCaller = nullptr;
    uint32_t m_taskObjectId = 0;   // 0x03002060
    alignas(8) CallerEntry m_callerEntry{};  // aligned, so the caller's pointer words are
    uint64_t m_lastInputTime = 0;
    std::atomic<uint32_t> m_baseRefs{0};
    uint32_t m_objectId = 0;
    uint32_t m_parentObjectId = 0;
    char* m_objectName = nullptr;
    IQxComObjectServer* m_objectServer = nullptr;

private:
    friend class CQxOrvComObjectPart;
    friend class CQxOrvADIPart;
    friend class CQxOrvWatchSourcePart;

    // State, deferred target of a pending leave of OP, and the OP usage count
    // share one word so that every change of them is one compare-and-swap and
    // exactly one party completes a leave. While a step function runs the step
    // bit is set and other state changes answer 0x98110704. A pending leave has
    // its own bit, so that any target (0 too) can wait.
    static constexpr uint64_t kCountMask = 0xFFFFFFFFull;
    static constexpr unsigned kStateShift = 32;
    static constexpr unsigned kDeferredShift = 40;
    static constexpr uint64_t kStepBit = 1ull << 48;
    static constexpr uint64_t kPendingBit = 1ull << 49;
    static constexpr uint32_t CountOf(uint64_t w) noexcept { return static_cast<uint32_t>(w & kCountMask); }
    static constexpr uint32_t StateOf(uint64_t w) noexcept { return static_cast<uint32_t>((w >> kStateShift) & 0xFF); }
    static constexpr uint32_t DeferredOf(uint64_t w) noexcept {
        return static_cast<uint32_t>((w >> kDeferredShift) & 0xFF);
    }
    static constexpr bool PendingOf(uint64_t w) noexcept { return (w & kPendingBit) != 0; }
    static constexpr uint64_t MakeWord(uint32_t state, uint32_t count, bool step = false, bool pending = false,
                                       uint32_t deferred = 0) noexcept {
        return (static_cast<uint64_t>(state & 0xFF) << kStateShift) |
               (static_cast<uint64_t>(deferred & 0xFF) << kDeferredShift) | count | (step ? kStepBit : 0) |
               (pending ? kPendingBit : 0);
    }

    HRESULT RunStateMachine(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    HRESULT GoUp(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    HRESULT GoDown(uint32_t target) noexcept;
    HRESULT StepDownBelowSafeop(uint32_t target) noexcept;
    // Leaving OP: 1 = this caller completes (target in *completeTarget),
    // 0 = deferred to the last user, -1 = the object was not in OP.
    int BeginLeaveOp(uint32_t target, uint32_t* completeTarget) noexcept;
    HRESULT CompleteLeaveOp() noexcept;
    bool BeginStep(uint32_t from, uint32_t during) noexcept;
    void EndStep(uint32_t state) noexcept;

    std::atomic<uint64_t> m_opWord{MakeWord(QX_STATE_INIT, 0)};
    uint32_t m_registeredObjectId = 0;  // id registered with the object server, 0 = none
    QxBusyWord m_busy;
    std::array<std::atomic<uint32_t>, kLentAreas> m_lent{};
    std::atomic<uint32_t> m_areaReaders{0};
    std::atomic<bool> m_areaResizing{false};
    void EnterAreaRead() noexcept;
    void LeaveAreaRead() noexcept { m_areaReaders.fetch_sub(1, std::memory_order_release); }
};

}  // namespace QxOrvantaKernelQxCom
