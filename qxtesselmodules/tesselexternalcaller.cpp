#include "qxtesselmodules/tesselexternalcaller.h"

#include <cstring>

CTesselExternalCaller::CTesselExternalCaller() noexcept = default;
CTesselExternalCaller::~CTesselExternalCaller() = default;

void* CTesselExternalCaller::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxUnknown || iid == IID_IQxPersist || iid == IID_IQxComObject) return Primary();
    if (iid == IID_IQxKepInvoker) return static_cast<IQxKepInvoker*>(this);
    if (iid == IID_IQxPreInputCyclicCaller) return static_cast<IQxPreInputCyclicCaller*>(&m_preInputPart);
    if (iid == IID_IQxCyclicCaller) return static_cast<IQxCyclicCaller*>(&m_cyclicPart);
    if (iid == IID_IQxPostCyclicCaller) return static_cast<IQxPostCyclicCaller*>(&m_postCyclicPart);
    if (iid == IID_IQxIoCyclicCaller) return static_cast<IQxIoCyclicCaller*>(&m_ioPart);
    if (iid == IID_IQxTask) return static_cast<IQxRTimeTask*>(this);
    if (iid == IID_IQxTesselPortReadWrite) return static_cast<IQxTesselPortReadWrite*>(this);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Gate and lock
// ---------------------------------------------------------------------------
namespace {
// External callers' locks this thread holds (outermost holds only).
thread_local uint32_t t_callersHeld = 0;
}  // namespace

// A thread that holds one external caller's lock takes no other's: a callback
// of that one's cycle on another thread may be doing the same the other way.
HRESULT CTesselExternalCaller::Enter() noexcept {
    const std::thread::id me = std::this_thread::get_id();
    const bool nested = m_holder.load(std::memory_order_relaxed) == me;
    if (!nested && t_callersHeld != 0) return QX_E_STILLINUSE;
    const uint32_t generation = OsProcessGeneration();
    m_inFlight.Add(generation);
    while (!nested && m_switching.Count(generation) != 0) {
        LeaveGate();
        m_switching.WaitForNone();
        m_inFlight.Add(generation);
    }
    if (m_lock.IsCreated()) {
        const HRESULT hr = m_lock.Lock();
        if (QX_FAILED(hr)) {
            LeaveGate();
            return hr;
        }
    } else {
        m_ownLock.lock();
    }
    if (!nested) {
        m_holder.store(me, std::memory_order_relaxed);
        ++t_callersHeld;
    }
    ++m_holdDepth;
    return S_OK;
}

void CTesselExternalCaller::Leave() noexcept {
    if (--m_holdDepth == 0) {
        m_holder.store(std::thread::id(), std::memory_order_relaxed);
        --t_callersHeld;
    }
    if (m_lock.IsCreated())
        m_lock.Unlock();
    else
        m_ownLock.unlock();
    LeaveGate();
}

void CTesselExternalCaller::LeaveGate() noexcept {
    const uint32_t generation = OsProcessGeneration();
    if (m_inFlight.Drop(generation) && m_switching.Count(generation) != 0) m_inFlight.WakeAll();
}

// A thread inside a cycle or port call (of any caller) may itself be one of
// those in flight, or be waited for by them: it refuses instead of waiting.
template <class F>
HRESULT CTesselExternalCaller::WithNothingInFlight(F&& change) noexcept {
    m_switching.Add();
    const bool refused = InsideCycle() && m_inFlight.Count() != 0;
    if (!refused) m_inFlight.WaitForNone();
    const HRESULT hr = refused ? QX_E_STILLINUSE : change();
    if (m_switching.Drop()) m_switching.WakeAll();
    return hr;
}

// ---------------------------------------------------------------------------
// Caller interfaces
// ---------------------------------------------------------------------------
template <class Itf, class I>
HRESULT CTesselExternalCaller::CCallerPart<Itf, I>::AddModule(CallerEntry* entry, I* module, QxCallerContext context,
                                                              uint32_t key) noexcept {
    if (!entry) return E_POINTER;
    HRESULT hr = m_owner->Enter();
    if (QX_FAILED(hr)) return hr;
    hr = m_list->Add(entry, module, context, key);
    m_owner->Leave();
    return hr;
}

// Holds the caller: the module the list lets go of may hold its last other
// reference.
template <class Itf, class I>
HRESULT CTesselExternalCaller::CCallerPart<Itf, I>::RemoveModule(CallerEntry* entry) noexcept {
    if (!entry) return E_POINTER;
    const CHold owner(m_owner);
    HRESULT hr = m_owner->Enter();
    if (QX_FAILED(hr)) return hr;
    hr = m_list->Remove(entry);
    m_owner->Leave();
    return hr;
}

// ---------------------------------------------------------------------------
// Task
// ---------------------------------------------------------------------------
HRESULT CTesselExternalCaller::GetCycleCounter(uint64_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_cycleCount.load(std::memory_order_relaxed);
    return S_OK;
}

HRESULT CTesselExternalCaller::GetCycleTime(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_cycleTime.load(std::memory_order_relaxed);
    return S_OK;
}

HRESULT CTesselExternalCaller::GetPriority(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_priority.load(std::memory_order_relaxed);
    return S_OK;
}

HRESULT CTesselExternalCaller::GetCurrentTime(uint64_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_taskTime.load(std::memory_order_acquire);
    return S_OK;
}

HRESULT CTesselExternalCaller::SetStoredValue(uint32_t value) noexcept {
    m_storedValue.store(value, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CTesselExternalCaller::GetStoredValue(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = m_storedValue.load(std::memory_order_relaxed);
    return S_OK;
}

// The cycle is a scope: a leave of OP that falls due in it (asked from a
// callback, or a phase's end) is settled after the lock is given back. It
// holds the caller: a module that leaves OP in its phase, or an object let go
// of in a callback, may give back the caller's last other reference.
HRESULT CTesselExternalCaller::RunCycle() noexcept {
    if (State() != QX_STATE_OP) return S_OK;
    const CHold self(this);
    const CScope cycle(CScope::kCycle);
    const HRESULT hr = Enter();
    if (QX_FAILED(hr)) return hr;
    // The state may have left OP while this call waited.
    if (State() == QX_STATE_OP) {
        IQxTask* task = static_cast<IQxRTimeTask*>(this);
        IQxUnknown* caller = Primary();
        CallerEntry* e = nullptr;
        while (m_io.GetNext(&e))
            if (e->itf) static_cast<IQxIoCyclic*>(e->itf)->InputUpdate(task, caller, 0, e->context);
        while (m_cyclic.GetNext(&e))
            if (e->itf) static_cast<IQxCyclic*>(e->itf)->CycleUpdate(task, caller, e->context);
        while (m_io.GetNext(&e)) {
            uint32_t state = 0;
            if (e->itf) static_cast<IQxIoCyclic*>(e->itf)->OutputUpdate(task, caller, &state, e->context);
        }
        while (m_postCyclic.GetNext(&e))
            if (e->itf) static_cast<IQxPostCyclic*>(e->itf)->PostCyclicUpdate(task, caller, e->context);
        m_cycleCount.fetch_add(1, std::memory_order_relaxed);
        m_taskTime.store(m_taskTime.load(std::memory_order_relaxed) + m_cycleTime.load(std::memory_order_relaxed),
                         std::memory_order_release);
    }
    Leave();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------
// Holds the caller like a cycle: the object called may let go of its last
// other reference.
template <class F>
HRESULT CTesselExternalCaller::PortCall(uint32_t objectId, F&& call) noexcept {
    const CHold self(this);
    const CScope port(CScope::kCycle);
    HRESULT hr = Enter();
    if (QX_FAILED(hr)) return hr;
    if (IQxComObjectServer* server = Server()) {
        IQxComObject* object = nullptr;
        hr = server->QueryObjectInterface(objectId, &IID_IQxComObject, reinterpret_cast<void**>(&object));
        if (QX_SUCCEEDED(hr) && !object) hr = E_POINTER;
        if (QX_SUCCEEDED(hr)) hr = call(object);
        Leave();
        if (object) object->Release();
        return hr;
    }
    Leave();
    return QX_E_INVALIDSTATE;
}

HRESULT CTesselExternalCaller::WriteObjPara(uint32_t objectId, uint32_t id, uint32_t size,
                                            const void* data) noexcept {
    return PortCall(objectId, [&](IQxComObject* object) { return object->QxSetObjPara(id, size, data, 0); });
}

HRESULT CTesselExternalCaller::ReadObjPara(uint32_t objectId, uint32_t id, uint32_t size, void* data) noexcept {
    return PortCall(objectId, [&](IQxComObject* object) {
        void* buffer = data;
        return object->QxGetObjPara(id, &size, &buffer, 0);
    });
}

HRESULT CTesselExternalCaller::ReadObjParaSize(uint32_t objectId, uint32_t id, uint32_t* size, void* data) noexcept {
    if (!size) return E_POINTER;
    return PortCall(objectId, [&](IQxComObject* object) {
        uint32_t n = *size;
        void* buffer = data;
        HRESULT hr = object->QxGetObjPara(id, &n, &buffer, 0);
        // The buffer is large enough and the object wants the exact size.
        if (hr == QX_E_INVALIDSIZE && n < *size) {
            buffer = data;
            hr = object->QxGetObjPara(id, &n, &buffer, 0);
        }
        *size = n;
        return hr;
    });
}

// ---------------------------------------------------------------------------
// State steps
// ---------------------------------------------------------------------------
// The server changes only here and in PI, while the own lock serialises port
// calls; the host lock does not exist in these states.
HRESULT CTesselExternalCaller::SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
    std::lock_guard<OsOwnedLock> guard(m_ownLock);
    return CTesselFrame::SetObjStateIP(server, list);
}

HRESULT CTesselExternalCaller::SetObjStatePI() noexcept {
    std::lock_guard<OsOwnedLock> guard(m_ownLock);
    return CTesselFrame::SetObjStatePI();
}

// A failing entry is logged and ends the list; the step answers the lock's result.
HRESULT CTesselExternalCaller::SetObjStatePS(const QxInitParaListHeader* list) noexcept {
    ApplyInitParaList(list);
    return WithNothingInFlight([this]() noexcept {
        m_cycleCount.store(0, std::memory_order_relaxed);
        m_taskTime.store(0, std::memory_order_relaxed);
        return m_lock.Create(QX_OID_REALTIMESERVICES, Server());
    });
}

HRESULT CTesselExternalCaller::SetObjStateSP() noexcept {
    return WithNothingInFlight([this]() noexcept { return m_lock.Destroy(); });
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::atomic<uint32_t>* CTesselExternalCaller::AtomicPara(uint32_t id) noexcept {
    switch (id) {
        case TESSEL_PID_CYCLETIME: return &m_cycleTime;
        case TESSEL_PID_PRIORITY: return &m_priority;
        case TESSEL_PID_CYCLECOUNT: return &m_cycleCount;
        default: return nullptr;
    }
}

bool CTesselExternalCaller::FindPara(uint32_t id, STesselPara* para) noexcept {
    if (TraceLevelPara(id, para)) return true;
    if (id != TESSEL_PID_VALUE16) return false;
    *para = {&m_value16, sizeof(m_value16)};
    return true;
}

std::span<const QxParamInfo> CTesselExternalCaller::ParamRows() noexcept {
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, std::array<QxParamInfo, 4>{{
        {TESSEL_PID_CYCLETIME, 4, kQxParamU32, kTesselParaRw, "cycle time"},
        {TESSEL_PID_PRIORITY, 4, kQxParamU32, kTesselParaRw, "priority"},
        {TESSEL_PID_VALUE16, 2, kQxParamU16, kTesselParaRw, "stored value"},
        {TESSEL_PID_CYCLECOUNT, 4, kQxParamU32, kTesselParaRw, "cycle count"},
    }});
    return kRows;
}

HRESULT CTesselExternalCaller::ReadPara(uint32_t id, uint32_t* size, void* data) noexcept {
    std::atomic<uint32_t>* value = AtomicPara(id);
    if (!value) return CTesselFrame::ReadPara(id, size, data);
    const uint32_t have = *size;
    *size = sizeof(uint32_t);
    if (have < sizeof(uint32_t)) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    const uint32_t v = value->load(std::memory_order_relaxed);
    std::memcpy(data, &v, sizeof v);
    return S_OK;
}

HRESULT CTesselExternalCaller::WritePara(uint32_t id, uint32_t size, const void* data) noexcept {
    std::atomic<uint32_t>* value = AtomicPara(id);
    if (!value) return CTesselFrame::WritePara(id, size, data);
    if (size != sizeof(uint32_t)) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    value->store(v, std::memory_order_relaxed);
    return S_OK;
}

QX_TESSEL_DEFINE_CREATOR(CTesselExternalCaller)
