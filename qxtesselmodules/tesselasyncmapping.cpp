/*
 * Carries a block of bytes from one object's data to another's through three slots that two cyclic
 * tasks share without a lock. SetObjStatePS makes the slots, SetObjStateSO binds both stretches
 * and registers the same interface once per side, and then OutputUpdate fills slots and
 * InputUpdate reads them. Each side keeps its own slot index and trades it through m_middle. Both
 * sides must be off their tasks before SetObjStateSP frees the slots.
 */
#include "qxtesselmodules/tesselasyncmapping.h"

#include <algorithm>
#include <cstring>

#include "framework/qxmem.h"

namespace {
constexpr uint32_t kPidSourceAddress = 0x00000001;
constexpr uint32_t kPidSourceContext = 0x00000002;
constexpr uint32_t kPidDestinationAddress = 0x00000004;
constexpr uint32_t kPidDestinationContext = 0x00000005;
constexpr uint32_t kPidSize = 0x00000007;
constexpr uint32_t kPidSourceTaskId = 0x03002020;
constexpr uint32_t kPidDestinationTaskId = 0x03002021;
constexpr uint32_t kPidSourceId = 0x03002030;
constexpr uint32_t kPidDestinationId = 0x03002031;
// In this library's sorted lists, key 50 comes ahead of entries that took the default key 100.
constexpr uint32_t kSortKey = 50;
constexpr QxCallerContext kSourceSide = 0;
constexpr QxCallerContext kDestinationSide = 1;
constexpr uint32_t kCopies = 3;
}  // namespace

CTesselAsyncMapping::~CTesselAsyncMapping() { FreeBuffer(); }

void* CTesselAsyncMapping::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxIoCyclic) return static_cast<IQxIoCyclic*>(this);
    return CTesselFrame::FindPart(iid);
}

HRESULT CTesselAsyncMapping::InputUpdate(IQxTask*, IQxUnknown*, uint32_t, QxCallerContext context) noexcept {
    // Both registrations pass the same interface, so a task may call this phase for the source
    // entry too; the context turns that call away.
    if (context != kDestinationSide) return E_FAIL;
    if (LeaveDueInPhase(m_destinationTask.caller.ObjectId())) return QX_E_INVALIDSTATE;
    uint8_t* to = m_destination.Get();
    if (!m_buffer || !to) return QX_E_STILLINUSE;
    // The relaxed load only asks for news; the exchange does the acquiring. Only this side takes a
    // fresh mark away, so one seen here still stands at the exchange, perhaps on a newer slot.
    // After a first copy-in m_middle is 4: this step leaves 2 there and makes m_front 0, which
    // later calls reread until fresh data comes.
    if (m_middle.load(std::memory_order_relaxed) & kFresh)
        m_front = m_middle.exchange(m_front, std::memory_order_acq_rel) & ~kFresh;
    std::memmove(to, Slot(m_front), std::min(m_copySize, m_destination.boundSize));
    return S_OK;
}

HRESULT CTesselAsyncMapping::OutputUpdate(IQxTask*, IQxUnknown*, uint32_t*, QxCallerContext context) noexcept {
    if (context != kSourceSide) return E_FAIL;
    if (LeaveDueInPhase(m_sourceTask.caller.ObjectId())) return QX_E_INVALIDSTATE;
    const uint8_t* from = m_source.Get();
    if (!m_buffer || !from) return QX_E_STILLINUSE;
    std::memmove(Slot(m_back), from, std::min(m_copySize, m_source.boundSize));
    // Release publishes the bytes just written; acquire takes over a slot the destination has
    // finished reading. With two copy-ins in a row from the start, m_middle goes 1, 4, 5 and
    // m_back 0, 1, 0, so the older unread value is dropped.
    m_back = m_middle.exchange(m_back | kFresh, std::memory_order_acq_rel) & ~kFresh;
    return S_OK;
}

void CTesselAsyncMapping::FreeBuffer() noexcept {
    MemFree(m_buffer);
    m_buffer = nullptr;
    m_bufferSize = 0;
}

// The buffer is made even when the list failed; one left by an earlier
// failed step is given back first.
HRESULT CTesselAsyncMapping::SetObjStatePS(const QxInitParaListHeader* list) noexcept {
    const HRESULT hr = ApplyInitParaList(list);
    FreeBuffer();
    // Multiplied in 64 bits: a size of 0x60000000 gives 0x120000000 and is refused, where 32 bits
    // would wrap to 0x20000000 and make the slots too small.
    const uint64_t bytes = uint64_t{m_size} * kCopies;
    if (bytes > UINT32_MAX) return QX_E_NOMEMORY;
    // Size 0 still gets one byte, because the phases take a null m_buffer as not ready.
    m_buffer = static_cast<uint8_t*>(MemAlloc(std::max<size_t>(size_t(bytes), 1)));
    if (!m_buffer) return QX_E_NOMEMORY;
    std::memset(m_buffer, 0, std::max<size_t>(size_t(bytes), 1));
    m_bufferSize = m_size;
    // The three indexes must stay distinct. m_middle starts without kFresh, so a copy-out before
    // the first copy-in delivers the zeroed slot 2.
    m_back = 0;
    m_middle.store(1, std::memory_order_relaxed);
    m_front = 2;
    return hr;
}

HRESULT CTesselAsyncMapping::SetObjStateSO() noexcept {
    IQxComObjectServer* server = Server();
    IQxIoCyclic* self = this;
    // Set before the first Add, since the source task may call OutputUpdate once registered.
    // m_size may have changed since the slots were made: with 8-byte slots and a new size of 16,
    // at most 8 bytes are copied.
    m_copySize = std::min(m_size, m_bufferSize);
    m_source.adi.SetObjectId(m_sourceId);
    m_destination.adi.SetObjectId(m_destinationId);
    HRESULT hr = BindStretch(&m_source, server, m_sourceAddress, m_size);
    if (QX_SUCCEEDED(hr)) {
        hr = FindTaskCaller(&m_sourceTask.caller, server, m_sourceId, m_sourceContext);
        m_sourceTaskId = m_sourceTask.caller.ObjectId();
    }
    if (QX_SUCCEEDED(hr)) hr = m_sourceTask.Add(self, kSourceSide, kSortKey);
    if (QX_SUCCEEDED(hr)) hr = BindStretch(&m_destination, server, m_destinationAddress, m_size);
    if (QX_SUCCEEDED(hr)) {
        hr = FindTaskCaller(&m_destinationTask.caller, server, m_destinationId, m_destinationContext);
        m_destinationTaskId = m_destinationTask.caller.ObjectId();
    }
    if (QX_SUCCEEDED(hr)) hr = m_destinationTask.Add(self, kDestinationSide, kSortKey);
    // A failure is undone by the frame (SetObjStateOS).
    return QX_FAILED(hr) ? hr : S_OK;
}

// The caller interfaces stay held until the next SAFEOP to OP or destruction.
// The pointers go once neither task calls a side any more. Both sides go or
// neither: a source let go of alone would leave the destination's data
// standing still in OP.
HRESULT CTesselAsyncMapping::SetObjStateOS() noexcept {
    // Noted before the removal, so the rollback can tell a side let go of here from one LeaveTask
    // took off earlier.
    const bool sourceHere = m_sourceTask.registered;
    HRESULT hr = m_sourceTask.Remove(false);
    if (QX_FAILED(hr)) return hr;
    hr = m_destinationTask.Remove(false);
    if (QX_FAILED(hr)) {
        // Only a source side this call let go comes back: one its own phase
        // let go of would need the source task's lock here, in the
        // destination's phase under the destination task's lock.
        if (sourceHere) m_sourceTask.Add(static_cast<IQxIoCyclic*>(this), kSourceSide, kSortKey);
        return hr;
    }
    m_source.Release();
    m_destination.Release();
    return S_OK;
}

// A side whose task this is goes; the other side's phase takes the rest.
HRESULT CTesselAsyncMapping::LeaveTask(uint32_t taskId) noexcept {
    for (STesselTaskRegistration<IQxIoCyclicCaller>* side : {&m_sourceTask, &m_destinationTask}) {
        // The loop goes on after a match: when both sides run in one task, a single call takes off
        // both. The bound stretches stay until SetObjStateOS.
        if (!side->registered || side->caller.ObjectId() != taskId) continue;
        const HRESULT hr = side->Remove(false);
        if (QX_FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CTesselAsyncMapping::SetObjStateSP() noexcept {
    FreeBuffer();
    return S_OK;
}

bool CTesselAsyncMapping::FindPara(uint32_t id, STesselPara* para) noexcept {
    if (TraceLevelPara(id, para)) return true;
    switch (id) {
        case kPidSourceAddress: *para = {&m_sourceAddress, 4}; return true;
        case kPidSourceContext: *para = {&m_sourceContext, 4}; return true;
        case kPidDestinationAddress: *para = {&m_destinationAddress, 4}; return true;
        case kPidDestinationContext: *para = {&m_destinationContext, 4}; return true;
        case kPidSize: *para = {&m_size, 4}; return true;
        case kPidSourceTaskId: *para = {&m_sourceTaskId, 4}; return true;
        case kPidDestinationTaskId: *para = {&m_destinationTaskId, 4}; return true;
        case kPidSourceId: *para = {&m_sourceId, 4}; return true;
        case kPidDestinationId: *para = {&m_destinationId, 4}; return true;
        default: return false;
    }
}

std::span<const QxParamInfo> CTesselAsyncMapping::ParamRows() noexcept {
    // Ids and sizes here mirror FindPara, so a new parameter needs an entry in both.
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, std::array<QxParamInfo, 9>{{
        {kPidSourceAddress, 4, kQxParamU32, kTesselParaRw, "source address"},
        {kPidSourceContext, 4, kQxParamU32, kTesselParaRw, "source context"},
        {kPidDestinationAddress, 4, kQxParamU32, kTesselParaRw, "destination address"},
        {kPidDestinationContext, 4, kQxParamU32, kTesselParaRw, "destination context"},
        {kPidSize, 4, kQxParamU32, kTesselParaRw, "size"},
        {kPidSourceTaskId, 4, kQxParamU32, kTesselParaRw, "source task id"},
        {kPidDestinationTaskId, 4, kQxParamU32, kTesselParaRw, "destination task id"},
        {kPidSourceId, 4, kQxParamU32, kTesselParaRw, "source object id"},
        {kPidDestinationId, 4, kQxParamU32, kTesselParaRw, "destination object id"},
    }});
    return kRows;
}

QX_TESSEL_DEFINE_CREATOR(CTesselAsyncMapping)
