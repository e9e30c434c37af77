// The skeleton every module class of this library carries: identity, one
// reference count for all interfaces, the object state machine with the OP
// usage count, the initial parameter list, the common rules of parameter and
// data-area access, tracing through the object server, and the two helpers
// that bind a module to another object's data area and to a task.
#pragma once

#include <atomic>
#include <thread>

#include "framework/dataarea.h"
#include "framework/objitfptr.h"
#include "framework/paramcatalog.h"
#include "framework/platform/module.h"
#include "framework/platform/os_handle.h"
#include "framework/qxhost.h"

// Parameter ids every class knows in the same way.
constexpr uint32_t TESSEL_PID_TRACELEVEL = 0x03002103;
constexpr uint32_t TESSEL_PID_TASKOID = 0x03002060;  // + context number: the task of that context

// Rows of the classes' parameter listings: read and written in every state.
constexpr uint16_t kTesselParaRw = kQxParamReadable | kQxParamWriteAnyState;
constexpr std::array<QxParamInfo, 1> kTesselTraceLevelRow{
    {{TESSEL_PID_TRACELEVEL, 4, kQxParamI32, kTesselParaRw, "trace level"}}};

// SAFEOP to OP of a module that registers with a task, without a task id.
constexpr HRESULT TESSEL_E_NOTASK = QX_HR(0x9811071D);

// Modes of GetDataArea.
enum : uint32_t { TESSEL_AREA_POINTER = 0, TESSEL_AREA_READ = 1, TESSEL_AREA_WRITE = 2 };

// An encoded data-area address of another object as handed to its IQxADI:
// area from bits 24-29, offset with bits 24-29 and 31 cleared (bit 30 stays).
// 0xFFFFFFFF and values without bit 31 are no address.
bool DecodeAreaAddress(uint32_t address, uint32_t* area, uint32_t* offset) noexcept;

// An encoded address of the module's own areas.
struct STesselOwnAddress {
    uint32_t area;
    uint32_t byteOffset;
    bool bitAccess;
    uint32_t bit;  // bit within the byte when bitAccess
};
STesselOwnAddress DecodeOwnAddress(uint32_t address) noexcept;

// What WriteTrace needs: the trace level and the object server field.
struct STesselTraceContext {
    const int32_t* level;
    const CObjItfPtr<IQxComObjectServer>* server;
};
// Traces through the object server when one is held and level <= the trace level.
void WriteTrace(const STesselTraceContext& context, int32_t level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Flags of IQxComObjectServer::TraceMessage for a trace level.
uint32_t TesselTraceFlags(int32_t level) noexcept;


// Storage of one fixed-size parameter of a class's table.
struct STesselPara {
    void* data;
    uint32_t size;
    // Read and written as one relaxed atomic (sizes 1, 2, 4): a value a cycle
    // on another thread reads while the table may be written.
    bool atomic = false;
};

// A module's registration with one task: the task's caller interface (its
// object id is the task id) and the entry the task fills.
template <class Caller>
struct STesselTaskRegistration {
    CObjItfPtr<Caller> caller;
    CallerEntry entry{};
    bool registered = false;  // changed with the module's step lock held

    // Registers the module part; the caller interface must be held.
    template <class Module>
    HRESULT Add(Module* module, QxCallerContext context, uint32_t key) noexcept {
        if (!caller) return E_POINTER;
        const HRESULT hr = caller->AddModule(&entry, module, context, key);
        registered = QX_SUCCEEDED(hr);
        return hr;
    }
    // Takes the caller interface `iid` of task `taskId` and registers; on
    // failure the interface is released again. Task id 0: TESSEL_E_NOTASK.
    template <class Module>
    HRESULT AddToTask(IQxComObjectServer* server, uint32_t taskId, const GUID& iid, Module* module,
                      QxCallerContext context, uint32_t key) noexcept {
        if (taskId == 0) return TESSEL_E_NOTASK;
        caller.SetObjectId(taskId);
        HRESULT hr = caller.Query(server, iid);
        if (QX_SUCCEEDED(hr)) hr = Add(module, context, key);
        if (QX_FAILED(hr)) caller.Release();
        return hr;
    }
    // Whether unregistering takes no task's lock but task `taskId`'s.
    bool OnlyOn(uint32_t taskId) const noexcept { return !registered || caller.ObjectId() == taskId; }
    // Unregisters when registered; with `release` the caller interface goes
    // too. A removal the task refuses leaves the registration as it was (the
    // entry in the task's list, the interface held) and answers the code; an
    // entry the task no longer lists (it let the module go itself) is removed.
    HRESULT Remove(bool release) noexcept {
        if (registered && caller) {
            const HRESULT hr = caller->RemoveModule(&entry);
            if (QX_FAILED(hr) && hr != QX_E_NOTFOUND) return hr;
        }
        registered = false;
        if (release) caller.Release();
        return S_OK;
    }
};

// A stretch of another object's data area lent to this module. The cyclic
// side reads the pointer with acquire; the size it was lent for is stored
// before the pointer is published, so a reader that sees the pointer sees it.
struct STesselLentStretch {
    CObjItfPtr<IQxADI> adi;
    std::atomic<uint8_t*> pointer{nullptr};
    uint32_t boundSize = 0;

    STesselLentStretch() noexcept = default;
    STesselLentStretch(const STesselLentStretch&) = delete;
    STesselLentStretch& operator=(const STesselLentStretch&) = delete;
    // A module that goes while bound (its task let go of it in OP) gives the
    // stretch back.
    ~STesselLentStretch() { Release(); }

    uint8_t* Get() const noexcept { return pointer.load(std::memory_order_acquire); }
    // Gives the pointer back (cleared first) and releases the interface.
    void Release() noexcept {
        uint8_t* p = pointer.exchange(nullptr, std::memory_order_acq_rel);
        if (p && adi) adi->ReleaseImagePtr(p);
        adi.Release();
    }
};

class CTesselFrame : public IQxComObject, public IQxADI, public IQxWatchSource {
public:
    CTesselFrame(const CTesselFrame&) = delete;
    CTesselFrame& operator=(const CTesselFrame&) = delete;

    // IQxUnknown
    uint32_t AddRef() noexcept override;
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override;
    // IQxPersist
    HRESULT GetClassId(GUID* out) noexcept override;
    // IQxComObject
    HRESULT GetObjectId(uint32_t* out) noexcept override;
    HRESULT GetObjectName(char* buffer, uint32_t size) noexcept override;
    HRESULT SetObjectId(uint32_t id) noexcept override;
    HRESULT SetObjectName(const char* name) noexcept override;
    HRESULT QxSetObjState(uint32_t target, IQxComObjectServer* server,
                          const QxInitParaListHeader* list) noexcept override;
    HRESULT GetObjState(uint32_t* out) noexcept override;
    HRESULT QxGetObjPara(uint32_t id, uint32_t* size, void** data, uint32_t group) noexcept override;
    HRESULT QxSetObjPara(uint32_t id, uint32_t size, const void* data, uint32_t group) noexcept override;
    HRESULT GetParentObjectId(uint32_t* out) noexcept override;
    HRESULT SetParentObjectId(uint32_t id) noexcept override;
    // IQxADI
    HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept override;
    HRESULT ReleaseImagePtr(void* pointer) noexcept override;
    HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept override;
    // IQxWatchSource
    HRESULT CheckAddress(uint32_t address, uint32_t size) noexcept override;
    HRESULT ReadParameter(uint32_t id, uint32_t* size, void** data) noexcept override;
    HRESULT WriteParameter(uint32_t id, uint32_t size, const void* data) noexcept override;
    HRESULT GetAddressPointer(uint32_t address, uint32_t* size, void** pointer) noexcept override;

    // OP usage: a call or a lent pointer keeps the object in OP.
    HRESULT EnterCall() noexcept;
    HRESULT LeaveCall() noexcept;
    HRESULT EnterCallOrGoOp() noexcept;

    // Where this thread is in the library: a state call (kStep), an external
    // caller's cycle or port call (kCycle), a Write or Read (kUse) or a phase
    // (kPhase). What falls due inside a scope (a leave of OP whose last use
    // ended) is settled when the thread's outermost scope ends. A phase that
    // is the outermost scope may run under a host task's lock: there only a
    // leave that touches no other task is settled.
    class CScope {
    public:
        enum EKind { kStep, kCycle, kUse, kPhase };
        explicit CScope(EKind kind) noexcept;
        ~CScope();
        CScope(const CScope&) = delete;
        CScope& operator=(const CScope&) = delete;

    private:
        EKind m_kind;
    };
    // Whether this thread is inside a phase, Write/Read, cycle or port call.
    static bool InsideCycle() noexcept;
    // Whether it is inside any of these, or a state step.
    static bool InsideScope() noexcept;

    // A reference for the length of a call; its end may destroy the object.
    class CHold {
    public:
        explicit CHold(CTesselFrame* frame) noexcept : m_frame(frame) { m_frame->AddRef(); }
        ~CHold() { m_frame->Release(); }
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        CTesselFrame* m_frame;
    };

    // One use of the module for the length of a call: its cyclic phase, or a
    // call of the outside application that works on what OP bound. It holds
    // an OP usage and a reference. A leave of OP asked on a thread outside
    // every scope waits until every such use has ended, and none starts
    // meanwhile; asked from inside a scope, it completes when the last use
    // ends. A call from inside the phase is part of it.
    class CBusy {
    public:
        CBusy(CTesselFrame* frame, bool phase) noexcept;
        ~CBusy();
        CBusy(const CBusy&) = delete;
        CBusy& operator=(const CBusy&) = delete;
        // False when the module is not in OP or is being taken out of it.
        explicit operator bool() const noexcept { return m_entered; }

    private:
        CScope m_scope;  // first in, last out: settles what the use's end made due
        CTesselFrame* m_frame;
        bool m_phase;
        bool m_nested;
        bool m_entered;
    };

    // Objects live on the framework allocator (the class map constructs in
    // place on a block of it).
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t, void* block) noexcept { return block; }
    static void operator delete(void* p) noexcept;
    static void operator delete(void*, void*) noexcept {}

    int32_t OpUsage() const noexcept { return m_opUsage.load(); }
    int32_t PendingState() const noexcept { return m_pending.load(); }
    // Threads waiting for the step lock, and requests that hold new uses off
    // while they wait for those in progress (tests look at both).
    uint32_t StepLockWaiters() const noexcept { return m_stepLock.Waiters(); }
    uint32_t UsesClosed() const noexcept { return m_closing.Count(); }

    // The listing part's rows (see ParamRows).
    uint32_t CatalogCount() noexcept { return static_cast<uint32_t>(ParamRows().size()); }
    HRESULT CatalogParam(uint32_t index, QxParamInfo* info) noexcept { return QxSpanParam(ParamRows(), index, info); }

protected:
    CTesselFrame() noexcept;
    virtual ~CTesselFrame();

    // The class's identity. TraceName is the class name in the step traces,
    // null for a class that writes none.
    virtual const GUID& ClassId() const noexcept = 0;
    virtual const char* TraceName() const noexcept { return nullptr; }
    // The part that answers an interface id, or null. The frame answers
    // IQxUnknown, IQxPersist, IQxComObject, IQxADI and IQxWatchSource.
    virtual void* FindPart(const GUID& iid) noexcept;

    // State steps.
    virtual HRESULT SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    virtual HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept;
    // A failed SO is undone by OS, once no use is in flight. OS answers a
    // removal the task refuses and then gives nothing back: the module stays
    // in OP (or owes the undo), registered as it was.
    virtual HRESULT SetObjStateSO() noexcept { return S_OK; }
    virtual HRESULT SetObjStateOS() noexcept { return S_OK; }
    virtual HRESULT SetObjStateSP() noexcept { return S_OK; }
    virtual HRESULT SetObjStatePI() noexcept;

    // Whether the module's leave of OP takes no task's lock but that of task
    // `taskId`; called with the step lock held.
    virtual bool LeavesOnlyTask(uint32_t taskId) const noexcept { return true; }
    // Unregisters from task `taskId` only, with the step lock held: as far as
    // a due leave of OP goes under that task's lock when it needs another's.
    // A removal the task refuses answers its code.
    virtual HRESULT LeaveTask(uint32_t taskId) noexcept { return S_OK; }
    // The task that runs the module's phases (0: none).
    virtual uint32_t PhaseTaskId() const noexcept { return 0; }

    // First in each phase, `taskId` the task that runs it. A leave of OP that
    // fell due where it could not be settled (under another host task's lock)
    // settles here, as far as this task goes; true when it is due, and the
    // phase then does nothing.
    bool LeaveDueInPhase(uint32_t taskId) noexcept {
        return LeaveIsDue() && SettleInPhase(taskId);
    }

    // The class's data areas; the frame has none (0x9811070B).
    virtual HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* size, void** pointer,
                                uint32_t mode) noexcept;
    virtual HRESULT GetDataAreaByAddress(uint32_t address, uint32_t* size, void** pointer) noexcept;
    // A parameter id that GetDataAreaByAddress takes in place of an address.
    virtual bool ParaAsArea(uint32_t id, STesselPara* storage) noexcept { return false; }

    // The class's parameter table, after the common rules (group, addresses).
    // FindPara serves fixed-size values; ReadPara and WritePara may be
    // overridden for values of other kinds and fall back to FindPara.
    virtual bool FindPara(uint32_t id, STesselPara* para) noexcept { return false; }
    virtual HRESULT ReadPara(uint32_t id, uint32_t* size, void* data) noexcept;
    virtual HRESULT WritePara(uint32_t id, uint32_t size, const void* data) noexcept;

    // The trace-level parameter, for classes whose table holds it.
    bool TraceLevelPara(uint32_t id, STesselPara* para) noexcept;
    // The class's listing of its parameters for `qxhost classes`, answered
    // as a part of the object; none while empty.
    virtual std::span<const QxParamInfo> ParamRows() noexcept { return {}; }

    HRESULT ApplyInitParaList(const QxInitParaListHeader* list) noexcept;
    void Trace(int32_t level, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

    // Finds the task that runs context number `context` of object `objectId`
    // and takes its I/O caller interface into `caller`.
    HRESULT FindTaskCaller(CObjItfPtr<IQxIoCyclicCaller>* caller, IQxComObjectServer* server,
                           uint32_t objectId, uint32_t context) noexcept;
    // Takes the IQxADI of the object whose id `adi` holds and borrows a
    // pointer at the encoded address. Answers the interface lookup; a refused
    // pointer stays null.
    HRESULT BindImagePtr(CObjItfPtr<IQxADI>* adi, void** data, IQxComObjectServer* server, uint32_t address,
                         uint32_t size) noexcept;
    // BindImagePtr into a stretch record: the size is bound, then the pointer
    // published. Gives back what the record held first.
    HRESULT BindStretch(STesselLentStretch* stretch, IQxComObjectServer* server, uint32_t address,
                        uint32_t size) noexcept;

    IQxUnknown* Primary() noexcept { return static_cast<IQxComObject*>(this); }
    IQxComObjectServer* Server() const noexcept { return m_server.Get(); }
    uint32_t ObjectId() const noexcept { return m_objectId; }
    int32_t State() const noexcept { return m_state.load(); }
    const char* Name() const noexcept { return m_name ? m_name : ""; }

    const QxLibraryLock m_libraryLock;  // first in, last out
    std::atomic<uint32_t> m_refs{0};
    uint32_t m_objectId = 0;
    uint32_t m_parentId = 0;
    char* m_name = nullptr;
    CObjItfPtr<IQxComObjectServer> m_server;
    std::atomic<int32_t> m_state{QX_STATE_INIT};
    std::atomic<int32_t> m_pending{0};
    std::atomic<int32_t> m_opUsage{0};
    STesselTraceContext m_traceContext;
    int32_t m_traceLevel = 0;

private:
    enum class EStep { PS, SO, OS, SP };
    HRESULT RunStep(EStep step, const QxInitParaListHeader* list) noexcept;
    // `runLeave`: a leave of OP whose uses have all ended runs its step here;
    // else it is left due for this thread's outermost scope.
    HRESULT ChangeState(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list,
                        bool runLeave) noexcept;
    HRESULT RequestOutside(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    HRESULT RequestInside(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept;
    HRESULT LeaveOp(bool run) noexcept;
    void KeepOp() noexcept;
    void CloseUses() noexcept;
    void UndoFailedOp() noexcept;
    void AskLeave(uint32_t period) noexcept;
    bool LeaveIsDue() const noexcept {
        return m_state.load() == QX_STATE_OP && m_pending.load() != 0 && m_opUsage.load() == 0;
    }
    bool SettleInPhase(uint32_t taskId) noexcept;
    void CompletePendingLeave() noexcept;
    int32_t DropUsage(bool keepOwn) noexcept;
    // LeaveCall for a caller that holds a reference through it.
    HRESULT DropCall() noexcept;

    QxCatalogPart<CTesselFrame> m_catalog{this};

    bool InPhaseHere() const noexcept { return m_phaseThread.load() == std::this_thread::get_id(); }
    void EndBusy() noexcept;

    // Due leaves of OP, per thread: queued inside a scope, settled at the end
    // of the outermost one. Settle runs one when the step lock is free, else
    // leaves it to the holder; under a host task's phase (`limited`) only one
    // that touches no task but `taskId`, else it goes as far as that task and
    // waits for the module's own phases on its other tasks (LeaveDueInPhase)
    // or the host's next request.
    static void Defer(CTesselFrame* frame) noexcept;
    static void RunDeferred() noexcept;
    void Settle(bool limited, uint32_t taskId) noexcept;

    // Locks and waits of this library, in the one order a thread takes them:
    //  1. a module's step lock (one state step at a time; re-entrant for its
    //     holder), and the wait for the module's uses on other threads
    //     (m_busy) of a leave of OP asked outside every scope, or of the undo
    //     of a failed step into OP (never inside a phase, Write/Read, cycle or
    //     port call; a use waits for no step lock, so these may wait with it
    //     held); a step that borrows another module's data waits for that
    //     module's step lock while it holds its own. A thread inside a phase,
    //     Write/Read, cycle or port call only tries a step lock: a leave it
    //     asks for is left to the holder (m_leaveAsked), like a leave that
    //     falls due (m_leaveDue), and it refuses a step that would wait.
    //  2. a task's lock: the external caller's section (its own lock before
    //     the section exists) or a host task's lock. A cycle or port call
    //     holds it throughout; SAFEOP to OP and OP to SAFEOP take it to
    //     register and unregister, with the module's step lock held. A thread
    //     under a host task's lock may take an external caller's; one that
    //     holds an external caller's lock takes no other task's (a second
    //     caller refuses it).
    //  3. a timed queue's lock; the client slot's count of readers.
    // A thread that holds a task's lock therefore never waits for anything of
    // level 1. A leave that falls due inside an external caller's cycle
    // unregisters only after the cycle has let go of its lock (under a host
    // task, when the phase ends, and only from that task); one settled in the
    // module's own phase only from the phase's task, whose lock the thread
    // holds already. So no cycle waits for another task's lock. What the library cannot see is a host thread
    // that holds a host task's lock outside every scope: it waits like any
    // host thread.
    void LockSteps() noexcept;
    bool TryLockSteps() noexcept;
    void UnlockSteps() noexcept;
    OsOwnedLock m_stepLock;
    // A failed step into OP whose undo the task refused (step lock held).
    bool m_undoOwed = false;
    std::atomic<bool> m_leaveDue{false};
    // The OP period a leave was asked for from inside a scope (0: none), so
    // the holder that takes it over never leaves a later period. Periods
    // count the steps into OP, skipping 0.
    std::atomic<uint32_t> m_leaveAsked{0};
    std::atomic<uint32_t> m_opPeriod{0};
    // This thread's queue of due leaves.
    CTesselFrame* m_deferNext = nullptr;
    std::atomic<bool> m_deferQueued{false};

    // Uses in progress (CBusy) outside a phase's own thread, the leaves of OP
    // waiting for them, and the thread running the phase.
    OsUseCount m_busy;
    OsUseCount m_closing;
    std::atomic<std::thread::id> m_phaseThread{};
};

// A frame with further interface parts (cyclic, server interfaces): one
// reference count and one lookup for all of them.
template <class... Parts>
class CTesselModuleT : public CTesselFrame, public Parts... {
public:
    uint32_t AddRef() noexcept override { return CTesselFrame::AddRef(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return CTesselFrame::QueryInterface(iid, out);
    }
    uint32_t Release() noexcept override { return CTesselFrame::Release(); }

protected:
    CTesselModuleT() noexcept = default;
};
