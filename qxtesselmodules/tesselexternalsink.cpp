/*
 * Samples a watched object's data in the output phase of its task and passes the samples on
 * through a timed queue. OutputUpdate checks the binding, counts down the cycle divisor and calls
 * Record, which pushes one sample with the task's time and calls the client once the queue is
 * full. The client drains it with ReadSamples; whatever stays in a full queue is dropped at the
 * next recording. With a capacity of 0 the client is called at each recording with a count of 0.
 */
#include "qxtesselmodules/tesselexternalsink.h"

namespace {
constexpr uint32_t kPidCapacity = 0x00000001;
constexpr uint32_t kPidDivisor = 0x00000005;
constexpr QxCallerContext kSinkContext = 0;
}  // namespace

bool CTesselExternalSink::OwnPara(uint32_t id, STesselPara* para) noexcept {
    switch (id) {
        case kPidCapacity: *para = {&m_capacity, 4, true}; return true;
        case kPidDivisor: *para = {&m_divisor, 4, true}; return true;
        default: return false;
    }
}

std::span<const QxParamInfo> CTesselExternalSink::ParamRows() noexcept {
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, kIoRows, std::array<QxParamInfo, 3>{{
        {TESSEL_PID_EXT_OBJECT, 4, kQxParamU32, kTesselParaRw, "watched object id"},
        {kPidCapacity, 4, kQxParamU32, kTesselParaRw, "capacity"},
        {kPidDivisor, 4, kQxParamU32, kTesselParaRw, "cycle divisor"},
    }});
    return kRows;
}

// The queue never grows past the capacity of PREOP to SAFEOP.
void CTesselExternalSink::QueueLimits(uint32_t* capacity, uint32_t* maximum) noexcept {
    *capacity = *maximum = LoadRelaxed(m_capacity);
}

// The count restarts before the registration: a cycle may run at once.
HRESULT CTesselExternalSink::SetObjStateSO() noexcept {
    m_counter = 0;
    return Bind(kSinkContext);
}

HRESULT CTesselExternalSink::OutputUpdate(IQxTask* task, IQxUnknown*, uint32_t*, QxCallerContext) noexcept {
    if (LeaveDueInPhase(m_task.caller.ObjectId())) return QX_E_INVALIDSTATE;
    // Without a client nothing is recorded and the count stands still.
    if (m_client.Empty()) return S_OK;
    if (!m_stretch.Get()) return QX_E_INVALIDSTATE;
    // Due when the count reaches the divisor or has passed it (the divisor
    // may have been lowered below the count meanwhile).
    const uint32_t divisor = LoadRelaxed(m_divisor);
    // A divisor of 3 skips two calls and records on the third; 0 and 1 record on every call.
    if (divisor != 0 && ++m_counter < divisor) return S_OK;
    m_counter = 0;
    return InOp([&]() noexcept { return Record(task); });
}

HRESULT CTesselExternalSink::Record(IQxTask* task) noexcept {
    const uint8_t* data = m_stretch.Get();
    if (!data) return QX_E_INVALIDSTATE;
    uint64_t time = TaskTime(task);
    // Whatever the client left in a full queue since the last callback goes.
    if (m_queue.GetCapacity() != 0 && m_queue.GetFreeCount() == 0) {
        const HRESULT hr = m_queue.Clear();
        if (QX_FAILED(hr)) return hr;
    }
    const uint32_t wanted = LoadRelaxed(m_capacity);
    // Resized only while empty, so a new capacity never costs unread samples; until then the old
    // one stays in force.
    if (m_queue.GetCount() == 0 && wanted != m_queue.GetCapacity()) m_queue.Resize(wanted);
    CClientSlot<IQxTesselExternalSinkClient>::CRef client = m_client.Take();
    if (m_queue.GetCapacity() == 0) {
        if (client) client->OnData(time, 0);
        return S_OK;
    }
    uint32_t one = 1;
    const HRESULT hr = m_queue.Push(&time, data, &one, m_stretch.boundSize, 0);
    // With a capacity of 4 the first three pushes into an empty queue are silent and the fourth
    // reports a count of 4.
    if (QX_SUCCEEDED(hr) && m_queue.GetFreeCount() == 0 && client) client->OnData(time, m_queue.GetCount());
    return hr;
}

HRESULT CTesselExternalSink::Read(uint32_t size, void* buffer) noexcept {
    return CopyBound(size, nullptr, buffer, false);
}

HRESULT CTesselExternalSink::ReadSamples(uint64_t* times, void* data, uint32_t* count, uint32_t elementSize,
                                         uint16_t peek) noexcept {
    return m_queue.Pop(times, data, count, elementSize, peek);
}

QX_TESSEL_DEFINE_CREATOR(CTesselExternalSink)
