#include "qxtesselmodules/tesselframe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "framework/initlist.h"
#include "framework/qxmem.h"

namespace {

constexpr uint32_t kAddressBit = 0x80000000u;
constexpr uint32_t kBitAccess = 0x40000000u;
constexpr uint32_t kAreaMask = 0x3F000000u;
constexpr uint32_t kOffsetMask = 0x00FFFFFFu;

constexpr int32_t kStepTraceLevel = 4;

void TraceV(const STesselTraceContext& context, int32_t level, const char* format, va_list args) noexcept {
    IQxComObjectServer* server = context.server ? context.server->Get() : nullptr;
    if (!server || !context.level) return;
    // The level may be written through a port on another thread.
    if (std::atomic_ref<int32_t>(*const_cast<int32_t*>(context.level)).load(std::memory_order_relaxed) < level) return;
    server->TraceMessage(TesselTraceFlags(level), format, args);
}

template <class T>
void CopyAtomic(void* to, const void* from, bool toPara) noexcept {
    T v;
    if (toPara) {
        std::memcpy(&v, from, sizeof v);
        std::atomic_ref<T>(*static_cast<T*>(to)).store(v, std::memory_order_relaxed);
    } else {
        v = std::atomic_ref<T>(*static_cast<T*>(const_cast<void*>(from))).load(std::memory_order_relaxed);
        std::memcpy(to, &v, sizeof v);
    }
}

// A parameter's bytes in or out; atomic ones as one relaxed access.
void CopyPara(void* to, const void* from, const STesselPara& para, bool toPara) noexcept {
    if (para.atomic) {
        switch (para.size) {
            case 1: return CopyAtomic<uint8_t>(to, from, toPara);
            case 2: return CopyAtomic<uint16_t>(to, from, toPara);
            case 4: return CopyAtomic<uint32_t>(to, from, toPara);
            default: break;
        }
    }
    std::memcpy(to, from, para.size);
}

// This thread's scopes in the library and its queue of due leaves of OP.
struct SThreadScopes {
    uint32_t depth;       // every scope
    uint32_t cycleDepth;  // phases, Write/Read, cycles and port calls
    bool draining;        // RunDeferred is working through the queue
    bool limited;         // the outermost scope is a phase, of task limitTask
    uint32_t limitTask;
    CTesselFrame* deferred;
};
thread_local SThreadScopes t_scopes{};

const char* StepName(int step) noexcept {
    static const char* const names[] = {"SetObjStatePS", "SetObjStateSO", "SetObjStateOS", "SetObjStateSP"};
    return names[step];
}

}  // namespace

bool DecodeAreaAddress(uint32_t address, uint32_t* area, uint32_t* offset) noexcept {
    if (address == 0xFFFFFFFFu || !(address & kAddressBit)) return false;
    *area = (address & kAreaMask) >> 24;
    *offset = address & ~(kAreaMask | kAddressBit);
    return true;
}

STesselOwnAddress DecodeOwnAddress(uint32_t address) noexcept {
    STesselOwnAddress a{};
    a.area = (address & kAreaMask) >> 24;
    a.bitAccess = (address & kBitAccess) != 0;
    const uint32_t bitOffset = a.bitAccess ? (address & kOffsetMask) : (address & kOffsetMask) * 8;
    a.byteOffset = bitOffset / 8;
    a.bit = a.bitAccess ? bitOffset % 8 : 0;
    return a;
}

uint32_t TesselTraceFlags(int32_t level) noexcept {
    switch (level) {
        case 1: return 132;
        case 2: return 130;
        case 3: return 129;
        default: return 128;
    }
}

void WriteTrace(const STesselTraceContext& context, int32_t level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    TraceV(context, level, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Construction, identity, lookup
// ---------------------------------------------------------------------------
CTesselFrame::CTesselFrame() noexcept : m_traceContext{&m_traceLevel, &m_server} {}

CTesselFrame::~CTesselFrame() { MemFree(m_name); }

void* CTesselFrame::operator new(size_t size) noexcept { return MemAlloc(size); }
void CTesselFrame::operator delete(void* p) noexcept { MemFree(p); }

uint32_t CTesselFrame::AddRef() noexcept { return m_refs.fetch_add(1) + 1; }

uint32_t CTesselFrame::Release() noexcept {
    const uint32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0) {
        const QxLibraryLock untilFreed;
        delete this;
    }
    return left;
}

void* CTesselFrame::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxUnknown || iid == IID_IQxPersist || iid == IID_IQxComObject) return Primary();
    if (iid == IID_IQxADI) return static_cast<IQxADI*>(this);
    if (iid == IID_IQxWatchSource) return static_cast<IQxWatchSource*>(this);
    return nullptr;
}

HRESULT CTesselFrame::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    void* part = *iid != IID_IQxParamCatalog ? FindPart(*iid)
                 : ParamRows().empty()       ? nullptr
                                             : static_cast<IQxParamCatalog*>(&m_catalog);
    if (!part) return QX_E_NOINTERFACE;
    AddRef();
    *out = part;
    return S_OK;
}

HRESULT CTesselFrame::GetClassId(GUID* out) noexcept {
    if (!out) return E_POINTER;
    *out = ClassId();
    return S_OK;
}

HRESULT CTesselFrame::GetObjectId(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_objectId;
    return S_OK;
}

HRESULT CTesselFrame::GetObjectName(char* buffer, uint32_t size) noexcept {
    if (!buffer || size == 0) return S_OK;
    const char* name = Name();
    const size_t n = std::min<size_t>(std::strlen(name), size - 1);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return S_OK;
}

HRESULT CTesselFrame::SetObjectId(uint32_t id) noexcept {
    m_objectId = id;
    return S_OK;
}

HRESULT CTesselFrame::SetObjectName(const char* name) noexcept {
    MemFree(m_name);
    m_name = nullptr;
    if (!name) return S_OK;
    const size_t n = std::strlen(name) + 1;
    char* copy = static_cast<char*>(MemAlloc(n));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, name, n);
    m_name = copy;
    return S_OK;
}

HRESULT CTesselFrame::GetObjState(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = static_cast<uint32_t>(m_state.load());
    return S_OK;
}

HRESULT CTesselFrame::GetParentObjectId(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_parentId;
    return S_OK;
}

HRESULT CTesselFrame::SetParentObjectId(uint32_t id) noexcept {
    m_parentId = id;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Scopes and due leaves
// ---------------------------------------------------------------------------
CTesselFrame::CScope::CScope(EKind kind) noexcept : m_kind(kind) {
    ++t_scopes.depth;
    if (kind != kStep) ++t_scopes.cycleDepth;
}

CTesselFrame::CScope::~CScope() {
    if (m_kind != kStep) --t_scopes.cycleDepth;
    if (--t_scopes.depth == 0) {
        if (t_scopes.deferred) RunDeferred();
        t_scopes.limited = false;
    }
}

bool CTesselFrame::InsideCycle() noexcept { return t_scopes.cycleDepth != 0; }
bool CTesselFrame::InsideScope() noexcept { return t_scopes.depth != 0; }

// A module already queued (here or on another thread) is settled there: that
// thread looks at it after it took it off its queue.
void CTesselFrame::Defer(CTesselFrame* frame) noexcept {
    if (frame->m_deferQueued.exchange(true)) return;
    frame->AddRef();
    frame->m_deferNext = t_scopes.deferred;
    t_scopes.deferred = frame;
}

void CTesselFrame::RunDeferred() noexcept {
    if (t_scopes.draining) return;
    t_scopes.draining = true;
    while (CTesselFrame* frame = t_scopes.deferred) {
        t_scopes.deferred = frame->m_deferNext;
        frame->m_deferNext = nullptr;
        frame->m_deferQueued.store(false);
        frame->Settle(t_scopes.limited, t_scopes.limitTask);
        frame->Release();
    }
    t_scopes.draining = false;
}

// Runs a due leave of OP when the step lock is free. Its holder otherwise
// finds m_leaveDue before it lets go and takes the leave over. The step is a
// scope: what its end of OP makes due elsewhere waits in this thread's queue.
void CTesselFrame::Settle(bool limited, uint32_t taskId) noexcept {
    m_leaveDue.store(true);
    if (!TryLockSteps()) return;
    ++t_scopes.depth;
    if (m_leaveDue.exchange(false)) {
        if (!limited || LeavesOnlyTask(taskId))
            CompletePendingLeave();
        else if (LeaveIsDue() && QX_FAILED(LeaveTask(taskId)))
            KeepOp();
    }
    --t_scopes.depth;
    UnlockSteps();
}

// The phase settles the leave itself, as far as its own task goes, whatever
// thread's queue holds it: that thread may stay inside a callback for long,
// and its own settle may be limited to another task. Under a host task or an
// external caller the phase's thread holds that task's lock, which the step
// takes again to unregister. The step may give back the task's reference,
// the module's last.
bool CTesselFrame::SettleInPhase(uint32_t taskId) noexcept {
    const CScope phase(CScope::kPhase);
    if (t_scopes.depth == 1) {
        t_scopes.limited = true;
        t_scopes.limitTask = taskId;
    }
    const CHold self(this);
    Settle(true, taskId);
    return true;
}

// ---------------------------------------------------------------------------
// Step serialisation
// ---------------------------------------------------------------------------
// A fork child takes over a step lock a thread of its parent held.
void CTesselFrame::LockSteps() noexcept { m_stepLock.Lock(); }

// False when another thread holds the lock, or this thread does (the
// outermost unlock then takes over what was handed to it).
bool CTesselFrame::TryLockSteps() noexcept { return m_stepLock.TryLockFree(); }

// Before it lets go, the holder takes over a leave asked from inside a scope
// (only for the OP period it was asked in) and queues a leave that fell due;
// both may arrive while it lets go, so it looks again after.
void CTesselFrame::UnlockSteps() noexcept {
    if (m_stepLock.DepthHere() > 1) {
        m_stepLock.Unlock();
        return;
    }
    for (;;) {
        const uint32_t asked = m_leaveAsked.exchange(0);
        if (asked != 0 && asked == m_opPeriod.load() && m_state.load() == QX_STATE_OP && m_pending.load() == 0)
            LeaveOp(false);
        if (m_leaveDue.exchange(false)) Defer(this);
        m_stepLock.Unlock();
        if ((m_leaveAsked.load() == 0 && !m_leaveDue.load()) || !TryLockSteps()) return;
    }
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------
// The request keeps the module alive: its step may give back the references
// others relied on, the task's among them.
HRESULT CTesselFrame::QxSetObjState(uint32_t target, IQxComObjectServer* server,
                                    const QxInitParaListHeader* list) noexcept {
    const CHold self(this);
    const bool outside = t_scopes.depth == 0;
    const CScope step(CScope::kStep);
    return outside ? RequestOutside(target, server, list) : RequestInside(target, server, list);
}

// Outside every scope a leave of OP first waits for the uses in progress on
// other threads (a phase, a copy) and lets none start, so its step runs in
// this call and it returns in SAFEOP.
HRESULT CTesselFrame::RequestOutside(uint32_t target, IQxComObjectServer* server,
                                     const QxInitParaListHeader* list) noexcept {
    bool closed = target == QX_STATE_SAFEOP && m_state.load() == QX_STATE_OP;
    if (closed) CloseUses();
    LockSteps();
    // A step into OP on another thread may have ended while this one waited
    // for the lock: whether to wait is decided again, with the lock held.
    if (!closed && target == QX_STATE_SAFEOP && m_state.load() == QX_STATE_OP) {
        closed = true;
        CloseUses();
    }
    HRESULT hr = S_OK;
    // Taken below SAFEOP meanwhile: this request came first and is done.
    if (!closed || m_state.load() >= int32_t(QX_STATE_SAFEOP)) hr = ChangeState(target, server, list, true);
    UnlockSteps();
    if (closed) m_closing.Drop();
    return hr;
}

// Lets no use start and waits for those in progress on other threads. Uses
// never wait for a step lock, so this may wait with one held.
void CTesselFrame::CloseUses() noexcept {
    m_closing.Add();
    m_busy.WaitForNone();
}

// A failed step into OP gives back what it took (the class's OS step) only
// once the uses that started meanwhile have ended, and its own usage before
// uses may start again. A removal the task refused stays owed to the
// module's next step.
void CTesselFrame::UndoFailedOp() noexcept {
    CloseUses();
    m_undoOwed = QX_FAILED(SetObjStateOS());
    m_opUsage.fetch_sub(1);
    m_closing.Drop();
}

// Inside a scope the thread may hold a task's lock or a use that the waits
// above would wait for: a leave of OP is taken as pending and completes when
// the module's last use ends, once that thread's scopes have ended. Inside a
// phase, Write/Read, cycle or port call no step is waited for either: a busy
// step lock, and SAFEOP to OP (which registers with a task), are refused.
HRESULT CTesselFrame::RequestInside(uint32_t target, IQxComObjectServer* server,
                                    const QxInitParaListHeader* list) noexcept {
    const bool cycle = InsideCycle();
    uint32_t period, s;
    bool dueFirst;
    for (;;) {
        // The period read on both sides of the state is the one this OP belongs to.
        do {
            period = m_opPeriod.load();
            s = static_cast<uint32_t>(m_state.load());
        } while (s == QX_STATE_OP && period != m_opPeriod.load());
        // Outside a cycle, OP asked of a module whose leave is due settles the
        // leave first (ChangeState); a borrower's request so brings it up again.
        dueFirst = !cycle && target == QX_STATE_OP && s == QX_STATE_OP && LeaveIsDue();
        if (target != s || dueFirst) break;
        // A leave settled elsewhere between the two looks is no "already
        // there": the module is in SAFEOP and the request takes it up.
        if (target != QX_STATE_OP || m_state.load() == int32_t(s)) return S_OK;
    }
    if (s == QX_STATE_OP && !dueFirst) {
        if (target != QX_STATE_SAFEOP) return QX_E_INVALIDSTATE;
        AskLeave(period);
        return S_OK;
    }
    if (cycle) {
        if (s == QX_STATE_SAFEOP && target > QX_STATE_SAFEOP) return QX_E_STILLINUSE;
        if (!TryLockSteps()) return QX_E_STILLINUSE;
    } else {
        LockSteps();
    }
    const HRESULT hr = ChangeState(target, server, list, !cycle);
    UnlockSteps();
    return hr;
}

// The step lock's holder takes the leave over when this thread cannot have it.
// A period that is over was left already; it never replaces a later one.
void CTesselFrame::AskLeave(uint32_t period) noexcept {
    uint32_t asked = m_leaveAsked.load();
    for (;;) {
        if (m_opPeriod.load() != period) return;
        if (asked == period || m_leaveAsked.compare_exchange_weak(asked, period)) break;
    }
    if (TryLockSteps()) UnlockSteps();
}

HRESULT CTesselFrame::ChangeState(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list,
                                  bool runLeave) noexcept {
    uint32_t s = static_cast<uint32_t>(m_state.load());
    // A leave that fell due but waits to be settled would have ended when its
    // last use did: it ends first, and the request goes up from SAFEOP.
    if (runLeave && target == QX_STATE_OP && s == QX_STATE_OP && LeaveIsDue()) {
        const HRESULT hr = LeaveOp(true);
        if (QX_FAILED(hr)) return hr;
        s = static_cast<uint32_t>(m_state.load());
    }
    if (target == s) return S_OK;
    HRESULT hr = S_OK;
    // What a failed step into OP could not give back goes first; from inside a
    // cycle it could need another task's lock.
    if (m_undoOwed) {
        if (InsideCycle()) return QX_E_STILLINUSE;
        if (QX_FAILED(hr = SetObjStateOS())) return hr;
        m_undoOwed = false;
    }
    if (target > s) {
        // OP only from SAFEOP, in a call of its own.
        if (s != QX_STATE_SAFEOP && target > QX_STATE_SAFEOP) return QX_E_INVALIDSTATE;
        if (s == QX_STATE_INIT) {
            hr = SetObjStateIP(server, list);
            list = nullptr;
            if (QX_FAILED(hr)) return hr;
            s = QX_STATE_PREOP;
            m_state.store(int32_t(s));
        }
        if (s == QX_STATE_PREOP && target > QX_STATE_PREOP) {
            hr = RunStep(EStep::PS, list);
            if (QX_FAILED(hr)) return hr;
            s = QX_STATE_SAFEOP;
            m_state.store(int32_t(s));
        }
        if (s == QX_STATE_SAFEOP && target > QX_STATE_SAFEOP) {
            int32_t idle = 0;
            if (!m_opUsage.compare_exchange_strong(idle, 1)) return QX_E_STILLINUSE;
            hr = RunStep(EStep::SO, nullptr);
            if (QX_FAILED(hr)) {
                UndoFailedOp();
                return hr;
            }
            m_pending.store(0);
            uint32_t period = m_opPeriod.load() + 1;
            m_opPeriod.store(period != 0 ? period : 1);
            m_state.store(QX_STATE_OP);
        }
        return hr;
    }
    if (s == QX_STATE_OP) {
        if (target != QX_STATE_SAFEOP) return QX_E_INVALIDSTATE;
        return LeaveOp(runLeave);
    }
    if (s == QX_STATE_SAFEOP) {
        m_state.store(QX_STATE_PREOP);
        hr = RunStep(EStep::SP, nullptr);
        if (QX_FAILED(hr)) {
            m_state.store(QX_STATE_SAFEOP);
            return hr;
        }
        s = QX_STATE_PREOP;
    }
    if (s == QX_STATE_PREOP && target < QX_STATE_PREOP) {
        m_state.store(QX_STATE_INIT);
        hr = SetObjStatePI();
        if (QX_FAILED(hr)) m_state.store(QX_STATE_PREOP);
    }
    return hr;
}

// Lowers the usage by 1; the new count, or -1 when that would take it below
// the floor. With keepOwn the floor is 1 while the module is in OP with nothing
// pending (its own usage). The floor is read after the count each time round,
// so a leave of OP that stored its pending target before it lowered the count
// is always seen.
int32_t CTesselFrame::DropUsage(bool keepOwn) noexcept {
    int32_t n = m_opUsage.load();
    for (;;) {
        const int32_t floor = (keepOwn && m_state.load() == QX_STATE_OP && m_pending.load() == 0) ? 1 : 0;
        if (n - 1 < floor) return -1;
        if (m_opUsage.compare_exchange_weak(n, n - 1)) return n - 1;
    }
}

// OP to SAFEOP, with the step lock held. The pending target is stored before
// the module's own usage goes, so whoever brings the count to 0 finds it.
// Without `run` a leave whose uses have all ended is only marked due.
HRESULT CTesselFrame::LeaveOp(bool run) noexcept {
    int32_t left;
    if (m_pending.load() == 0) {
        m_pending.store(QX_STATE_SAFEOP);
        left = DropUsage(false);
        if (left < 0) left = 0;
    } else {
        left = m_opUsage.load();
    }
    if (left > 0) return S_OK;
    if (!run) {
        m_leaveDue.store(true);
        return S_OK;
    }
    int32_t due = QX_STATE_SAFEOP;
    if (!m_pending.compare_exchange_strong(due, 0)) return S_OK;
    m_state.store(QX_STATE_SAFEOP);
    const HRESULT hr = RunStep(EStep::OS, nullptr);
    if (QX_FAILED(hr)) {
        m_state.store(QX_STATE_OP);
        KeepOp();
    }
    return hr;
}

// A leave whose removal the task refused ends with the module still in OP,
// holding its own usage again; the next SAFEOP tries again.
void CTesselFrame::KeepOp() noexcept {
    int32_t due = QX_STATE_SAFEOP;
    m_pending.compare_exchange_strong(due, 0);
    m_opUsage.fetch_add(1);
}

// Runs a leave of OP that fell due, with the step lock held; whoever claims
// the pending target first completes it.
void CTesselFrame::CompletePendingLeave() noexcept {
    if (m_state.load() != QX_STATE_OP || m_pending.load() == 0 || m_opUsage.load() != 0) return;
    LeaveOp(true);
}

HRESULT CTesselFrame::RunStep(EStep step, const QxInitParaListHeader* list) noexcept {
    const char* cls = TraceName();
    const char* name = StepName(static_cast<int>(step));
    if (cls) Trace(kStepTraceLevel, "%s::%s() >>> ", cls, name);
    HRESULT hr = S_OK;
    switch (step) {
        case EStep::PS: hr = SetObjStatePS(list); break;
        case EStep::SO: hr = SetObjStateSO(); break;
        case EStep::OS: hr = SetObjStateOS(); break;
        case EStep::SP: hr = SetObjStateSP(); break;
    }
    if (cls) Trace(kStepTraceLevel, "%s::%s() <<< hr=0x%08x", cls, name, static_cast<unsigned>(hr));
    return hr;
}

HRESULT CTesselFrame::EnterCall() noexcept {
    int32_t n = m_opUsage.load();
    do {
        if (n < 1) return E_FAIL;
    } while (!m_opUsage.compare_exchange_weak(n, n + 1));
    return S_OK;
}

// The user that completes a pending leave keeps the object alive through it:
// the step may give back the reference another holder relied on.
HRESULT CTesselFrame::LeaveCall() noexcept {
    const CHold self(this);
    return DropCall();
}

// Goes by the count: a user leaves whatever the state. While the module is in
// OP with nothing pending its own usage stays, so a double release is refused.
// The user that ends the last use settles the leave: at once when it is in
// no scope, else when its outermost scope ends.
HRESULT CTesselFrame::DropCall() noexcept {
    const int32_t left = DropUsage(true);
    if (left < 0) return QX_E_INVALIDSTATE;
    if (left == 0 && m_pending.load() != 0) {
        if (t_scopes.depth != 0) {
            Defer(this);
        } else {
            Settle(false, 0);
            RunDeferred();
        }
    }
    return S_OK;
}

CTesselFrame::CBusy::CBusy(CTesselFrame* frame, bool phase) noexcept
    : m_scope(phase ? CScope::kPhase : CScope::kUse),
      m_frame(frame),
      m_phase(phase),
      m_nested(frame->InPhaseHere()),
      m_entered(true) {
    if (phase && t_scopes.depth == 1) {
        t_scopes.limited = true;
        t_scopes.limitTask = frame->PhaseTaskId();
    }
    if (m_nested) return;  // the phase holds the module for its callback's calls
    // Refused before it is counted while a leave waits: uses tried in a loop
    // on other threads must not keep the count from reaching 0.
    const uint32_t generation = OsProcessGeneration();
    if (frame->m_closing.Count(generation) != 0) {
        m_entered = false;
        return;
    }
    frame->AddRef();
    // Counted before the look at the closing count: a leave that raised it
    // either sees this use or this use sees the leave.
    frame->m_busy.Add(generation);
    if (frame->m_closing.Count(generation) == 0 && QX_SUCCEEDED(frame->EnterCall())) {
        if (phase) frame->m_phaseThread.store(std::this_thread::get_id());
        return;
    }
    m_entered = false;
    frame->EndBusy();
    frame->Release();
}

CTesselFrame::CBusy::~CBusy() {
    if (m_nested || !m_entered) return;
    if (m_phase) m_frame->m_phaseThread.store(std::thread::id());
    m_frame->DropCall();
    m_frame->EndBusy();
    m_frame->Release();
}

void CTesselFrame::EndBusy() noexcept {
    const uint32_t generation = OsProcessGeneration();
    if (m_busy.Drop(generation) && m_closing.Count(generation) != 0) m_busy.WakeAll();
}

HRESULT CTesselFrame::EnterCallOrGoOp() noexcept {
    if (QX_SUCCEEDED(EnterCall())) return S_OK;
    const HRESULT hr = QxSetObjState(QX_STATE_OP, nullptr, nullptr);
    if (QX_FAILED(hr)) return hr;
    return EnterCall();
}

HRESULT CTesselFrame::SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
    if (!server) return E_POINTER;
    server->AddRef();
    *m_server.Out() = server;
    if (m_objectId) {
        const HRESULT hr = server->RegisterObject(m_objectId, Primary());
        if (QX_FAILED(hr)) return hr;
    }
    const HRESULT hr = ApplyInitParaList(list);
    if (m_objectId && QX_FAILED(hr)) server->UnregisterObject(m_objectId);
    return hr;
}

HRESULT CTesselFrame::SetObjStatePS(const QxInitParaListHeader* list) noexcept { return ApplyInitParaList(list); }

HRESULT CTesselFrame::SetObjStatePI() noexcept {
    HRESULT hr = S_OK;
    if (m_objectId && m_server) hr = m_server->UnregisterObject(m_objectId);
    m_server.Release();
    return hr;
}

// Records are {u32 group, u32 id, u32 length, data padded to 4}. Offsets are
// 64-bit so no length can wrap them; a record that would reach beyond 4 GiB
// from the list or past the end of the address space fails with the length code.
HRESULT CTesselFrame::ApplyInitParaList(const QxInitParaListHeader* list) noexcept {
    return QxApplyInitParaList(
        list,
        [](void* self, uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept {
            return static_cast<CTesselFrame*>(self)->QxSetObjPara(id, length, data, context);
        },
        this, m_server.Get(), Name(), m_objectId);
}

void CTesselFrame::Trace(int32_t level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    TraceV(m_traceContext, level, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Parameters and data areas
// ---------------------------------------------------------------------------
bool CTesselFrame::TraceLevelPara(uint32_t id, STesselPara* para) noexcept {
    if (id != TESSEL_PID_TRACELEVEL) return false;
    *para = {&m_traceLevel, sizeof(m_traceLevel), true};
    return true;
}

HRESULT CTesselFrame::ReadPara(uint32_t id, uint32_t* size, void* data) noexcept {
    STesselPara para{};
    if (!FindPara(id, &para)) return QX_E_INVALIDPARAID;
    const uint32_t have = *size;
    *size = para.size;
    if (have < para.size) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    CopyPara(data, para.data, para, false);
    return S_OK;
}

HRESULT CTesselFrame::WritePara(uint32_t id, uint32_t size, const void* data) noexcept {
    STesselPara para{};
    if (!FindPara(id, &para)) return (id & 0x8000u) ? S_FALSE : QX_E_INVALIDPARAID;
    if (size != para.size) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    CopyPara(para.data, data, para, true);
    return S_OK;
}

HRESULT CTesselFrame::QxGetObjPara(uint32_t id, uint32_t* size, void** data, uint32_t group) noexcept {
    if (group != 0) return QX_E_INVALIDGRP;
    if (!size) return E_POINTER;
    void* buffer = data ? *data : nullptr;
    if (!(id & kAddressBit)) return ReadPara(id, size, buffer);
    const STesselOwnAddress a = DecodeOwnAddress(id);
    void* p = nullptr;
    const HRESULT hr = GetDataArea(a.area, a.byteOffset, size, &p, TESSEL_AREA_READ);
    if (QX_FAILED(hr)) return hr;
    if (!buffer) return E_POINTER;
    if (a.bitAccess)
        *static_cast<uint8_t*>(buffer) = (*static_cast<const uint8_t*>(p) >> a.bit) & 1u;
    else
        std::memcpy(buffer, p, *size);
    return hr;
}

HRESULT CTesselFrame::QxSetObjPara(uint32_t id, uint32_t size, const void* data, uint32_t group) noexcept {
    if (group != 0) return QX_E_INVALIDGRP;
    if (!(id & kAddressBit)) return WritePara(id, size, data);
    const STesselOwnAddress a = DecodeOwnAddress(id);
    void* p = nullptr;
    const HRESULT hr = GetDataArea(a.area, a.byteOffset, &size, &p, TESSEL_AREA_WRITE);
    if (QX_FAILED(hr)) return hr;
    if (!data) return E_POINTER;
    uint8_t* target = static_cast<uint8_t*>(p);
    if (a.bitAccess) {
        const uint8_t mask = static_cast<uint8_t>(1u << a.bit);
        if (*static_cast<const uint8_t*>(data))
            *target = static_cast<uint8_t>(*target | mask);
        else
            *target = static_cast<uint8_t>(*target & ~mask);
    } else {
        std::memcpy(target, data, size);
    }
    return hr;
}

HRESULT CTesselFrame::GetDataArea(uint32_t, uint32_t, uint32_t*, void**, uint32_t) noexcept {
    return QX_E_INVALIDPARAM;
}

HRESULT CTesselFrame::GetDataAreaByAddress(uint32_t address, uint32_t* size, void** pointer) noexcept {
    if (address & kAddressBit) {
        const STesselOwnAddress a = DecodeOwnAddress(address);
        return GetDataArea(a.area, a.byteOffset, size, pointer, TESSEL_AREA_POINTER);
    }
    STesselPara storage{};
    if (!ParaAsArea(address, &storage)) return QX_E_INVALIDPARAID;
    return CheckDataAreaRange(storage.data, storage.size, 0, size, pointer, 0);
}

HRESULT CTesselFrame::GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = EnterCallOrGoOp();
    if (QX_FAILED(hr)) return hr;
    hr = GetDataArea(area, offset, &size, out, TESSEL_AREA_POINTER);
    if (QX_FAILED(hr)) {
        *out = nullptr;
        LeaveCall();
    }
    return hr;
}

HRESULT CTesselFrame::ReleaseImagePtr(void*) noexcept { return LeaveCall(); }

HRESULT CTesselFrame::GetImageSize(uint32_t area, uint32_t* size) noexcept {
    if (!size) return E_POINTER;
    uint32_t n = 0;
    const HRESULT hr = GetDataArea(area, 0, &n, nullptr, TESSEL_AREA_POINTER);
    if (QX_SUCCEEDED(hr)) *size = n;
    return hr;
}

HRESULT CTesselFrame::CheckAddress(uint32_t address, uint32_t size) noexcept {
    void* unused = nullptr;
    return GetDataAreaByAddress(address, &size, &unused);
}

HRESULT CTesselFrame::ReadParameter(uint32_t id, uint32_t* size, void** data) noexcept {
    return QxGetObjPara(id, size, data, 0);
}

HRESULT CTesselFrame::WriteParameter(uint32_t id, uint32_t size, const void* data) noexcept {
    return QxSetObjPara(id, size, data, 0);
}

HRESULT CTesselFrame::GetAddressPointer(uint32_t address, uint32_t* size, void** pointer) noexcept {
    return GetDataAreaByAddress(address, size, pointer);
}

// ---------------------------------------------------------------------------
// Binding helpers
// ---------------------------------------------------------------------------
HRESULT CTesselFrame::FindTaskCaller(CObjItfPtr<IQxIoCyclicCaller>* caller, IQxComObjectServer* server,
                                     uint32_t objectId, uint32_t context) noexcept {
    if (!caller || !server) return E_POINTER;
    IQxComObject* object = nullptr;
    HRESULT hr = server->QueryObjectInterface(objectId, &IID_IQxComObject, reinterpret_cast<void**>(&object));
    if (QX_FAILED(hr)) return hr;
    if (!object) return E_POINTER;
    uint32_t taskId = 0;
    uint32_t size = sizeof(taskId);
    void* buffer = &taskId;
    hr = object->QxGetObjPara(TESSEL_PID_TASKOID + context, &size, &buffer, 0);
    object->Release();
    if (QX_FAILED(hr)) return hr;
    caller->SetObjectId(taskId);
    return caller->Query(server, IID_IQxIoCyclicCaller);
}

HRESULT CTesselFrame::BindImagePtr(CObjItfPtr<IQxADI>* adi, void** data, IQxComObjectServer* server,
                                   uint32_t address, uint32_t size) noexcept {
    if (!adi || !data) return E_POINTER;
    uint32_t area = 0, offset = 0;
    if (!DecodeAreaAddress(address, &area, &offset)) return QX_E_INVALIDPARAID;
    const HRESULT hr = adi->Query(server, IID_IQxADI);
    if (QX_FAILED(hr)) return hr;
    *data = nullptr;
    if (QX_FAILED((*adi)->GetImagePtr(size, offset, area, data))) *data = nullptr;
    return hr;
}

HRESULT CTesselFrame::BindStretch(STesselLentStretch* stretch, IQxComObjectServer* server, uint32_t address,
                                  uint32_t size) noexcept {
    if (!stretch) return E_POINTER;
    uint32_t area = 0, offset = 0;
    if (!DecodeAreaAddress(address, &area, &offset)) return QX_E_INVALIDPARAID;
    stretch->Release();
    void* p = nullptr;
    const HRESULT hr = BindImagePtr(&stretch->adi, &p, server, address, size);
    if (QX_FAILED(hr)) return hr;
    stretch->boundSize = size;
    stretch->pointer.store(static_cast<uint8_t*>(p), std::memory_order_release);
    return hr;
}
