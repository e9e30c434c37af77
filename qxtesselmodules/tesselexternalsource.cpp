/*
 * Fills the fed object's data area in the input phase of its task with the queued sample that fits
 * the task's time. InputUpdate clears two flags and runs Feed, which asks the client only when the
 * queue has no capacity or the look-up fails. The client answers inside that callback, either with
 * Write, straight into the area, or with PushSamples, after which the look-up runs once more. The
 * flags carry the answer back to Feed.
 */
#include "qxtesselmodules/tesselexternalsource.h"

namespace {
constexpr uint32_t kPidInitialCapacity = 0x00000020;
constexpr uint32_t kPidMaximum = 0x00000021;
constexpr uint32_t kPidMode = 0x00000022;
constexpr uint32_t kPidPolicy = 0x00000023;
constexpr uint32_t kPidOption = 0x00000024;
constexpr uint32_t kPidCurrentCapacity = 0x00000041;
constexpr QxCallerContext kSourceContext = 1;
}  // namespace

bool CTesselExternalSource::OwnPara(uint32_t id, STesselPara* para) noexcept {
    switch (id) {
        case kPidInitialCapacity: *para = {&m_initialCapacity, 4}; return true;
        case kPidMaximum: *para = {&m_maximum, 2, true}; return true;
        case kPidMode: *para = {&m_mode, 2, true}; return true;
        case kPidPolicy: *para = {&m_policy, 2, true}; return true;
        case kPidOption: *para = {&m_option, 1, true}; return true;
        // Only a copy of the queue's capacity: SetObjStateSO and each push overwrite it, and
        // writing it does not resize the queue.
        case kPidCurrentCapacity: *para = {&m_currentCapacity, 4, true}; return true;
        default: return false;
    }
}

std::span<const QxParamInfo> CTesselExternalSource::ParamRows() noexcept {
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, kIoRows, std::array<QxParamInfo, 7>{{
        {TESSEL_PID_EXT_OBJECT, 4, kQxParamU32, kTesselParaRw, "fed object id"},
        {kPidInitialCapacity, 4, kQxParamU32, kTesselParaRw, "initial capacity"},
        {kPidMaximum, 2, kQxParamI16, kTesselParaRw, "maximum"},
        {kPidMode, 2, kQxParamU16, kTesselParaRw, "look-up mode"},
        {kPidPolicy, 2, kQxParamU16, kTesselParaRw, "outside-range policy"},
        {kPidOption, 1, kQxParamU8, kTesselParaRw, "look-up option"},
        {kPidCurrentCapacity, 4, kQxParamU32, kTesselParaRw, "current capacity"},
    }});
    return kRows;
}

// The maximum widens with its sign: -1 is all ones, the initial capacity.
void CTesselExternalSource::QueueLimits(uint32_t* capacity, uint32_t* maximum) noexcept {
    *capacity = m_initialCapacity;
    *maximum = static_cast<uint32_t>(int32_t{LoadRelaxed(m_maximum)});
}

HRESULT CTesselExternalSource::SetObjStateSO() noexcept {
    const HRESULT hr = Bind(kSourceContext);
    StoreRelaxed(m_currentCapacity, m_queue.GetCapacity());
    return hr;
}

HRESULT CTesselExternalSource::InputUpdate(IQxTask* task, IQxUnknown*, uint32_t, QxCallerContext) noexcept {
    // Cleared first, so that a Write or push from an earlier cycle does not pass for an answer to
    // this one's request.
    m_written.store(false, std::memory_order_relaxed);
    m_pushed.store(false, std::memory_order_relaxed);
    if (LeaveDueInPhase(m_task.caller.ObjectId())) return QX_E_INVALIDSTATE;
    if (m_client.Empty()) return S_OK;
    if (!m_stretch.Get()) return QX_E_INVALIDSTATE;
    return InOp([&]() noexcept { return Feed(task); });
}

// Only a queue of the lent size delivers into the stretch.
HRESULT CTesselExternalSource::LookUp(uint64_t time, uint8_t* to) noexcept {
    if (m_queue.ElementSize() != m_stretch.boundSize) return E_INVALIDARG;
    // Mode, policy and option are loaded at each look-up, so a change made while the task runs
    // holds from the next one.
    return m_queue.GetByTime(static_cast<int64_t>(time), to, static_cast<int16_t>(LoadRelaxed(m_mode)),
                             static_cast<int16_t>(LoadRelaxed(m_policy)), LoadRelaxed(m_option));
}

HRESULT CTesselExternalSource::Feed(IQxTask* task) noexcept {
    uint8_t* to = m_stretch.Get();
    if (!to) return QX_E_INVALIDSTATE;
    const uint64_t time = TaskTime(task);
    if (m_queue.GetCapacity() != 0) {
        const HRESULT hr = LookUp(time, to);
        if (QX_SUCCEEDED(hr)) return hr;
    }
    {
        CClientSlot<IQxTesselExternalSourceClient>::CRef client = m_client.Take();
        if (!client) return S_OK;
        // Signed, because the maximum may be lowered below the fill: 100 with 30 queued gives 70,
        // 20 with 30 queued gives -10.
        const int32_t room = int32_t{LoadRelaxed(m_maximum)} - static_cast<int32_t>(m_queue.GetCount());
        const HRESULT hr = client->OnDataRequest(time, m_queue.GetFreeCount(), room);
        if (QX_FAILED(hr)) return hr;
    }
    // Write comes before the push: the area already holds the client's data, and a look-up would
    // overwrite it. A client that reports success but did neither ends in E_FAIL.
    if (m_written.load(std::memory_order_relaxed)) return S_OK;
    if (m_pushed.load(std::memory_order_relaxed)) return LookUp(time, to);
    return E_FAIL;
}

HRESULT CTesselExternalSource::Write(uint32_t size, const void* data) noexcept {
    return CopyBound(size, data, nullptr, true, &m_written);
}

HRESULT CTesselExternalSource::PushSamples(const uint64_t* times, const void* data, uint32_t* count,
                                           uint32_t elementSize, uint16_t mode) noexcept {
    const HRESULT hr = m_queue.Push(times, data, count, elementSize, mode);
    // Stored after a failed push too, so the parameter keeps in step with the queue.
    StoreRelaxed(m_currentCapacity, m_queue.GetCapacity());
    // A push that ends with a count of 0 is no answer, and Feed then does not repeat the look-up
    // for it.
    if (QX_SUCCEEDED(hr) && *count != 0) m_pushed.store(true, std::memory_order_relaxed);
    return hr;
}

QX_TESSEL_DEFINE_CREATOR(CTesselExternalSource)
