/*
 * Copies bytes from a source stretch to a destination stretch each time the task calls
 * CycleUpdate. SetObjStateSO registers with the task and then binds both stretches in the objects
 * named by the id parameters; SetObjStateOS removes the registration first and releases the
 * stretches after it. The parameters are plain members that SetObjStateSO reads, so a value
 * written later does not alter the current binding.
 */
#include "qxtesselmodules/tesselsyncmapping.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kPidSourceAddress = 0x00000001;
constexpr uint32_t kPidDestinationAddress = 0x00000002;
constexpr uint32_t kPidSize = 0x00000003;
constexpr uint32_t kPidValue4 = 0x00000004;
constexpr uint32_t kPidSourceId = 0x03002030;
constexpr uint32_t kPidDestinationId = 0x03002031;
constexpr int32_t kTraceLevel = 4;
}  // namespace

void* CTesselSyncMapping::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxCyclic) return static_cast<IQxCyclic*>(this);
    return CTesselFrame::FindPart(iid);
}

// Copies at most the size both stretches were lent for: the size parameter
// may change while they are held.
HRESULT CTesselSyncMapping::CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept {
    if (LeaveDueInPhase(m_task.caller.ObjectId())) return QX_E_INVALIDSTATE;
    uint8_t* from = m_source.Get();
    uint8_t* to = m_destination.Get();
    // Covers the cycles in which one or both stretches are not bound.
    if (!from || !to) return QX_E_INVALIDSTATE;
    // The two ranges may overlap when both ids name the same object, hence memmove. If both were
    // bound for 8 bytes and the size parameter has since become 16, 8 bytes are copied.
    std::memmove(to, from, std::min(m_source.boundSize, m_destination.boundSize));
    return S_OK;
}

HRESULT CTesselSyncMapping::AddModuleToCaller() noexcept {
    Trace(kTraceLevel, "CTesselSyncMapping::AddModuleToCaller() >>> ");
    const HRESULT hr =
        m_task.AddToTask(Server(), m_taskId, IID_IQxCyclicCaller, static_cast<IQxCyclic*>(this), 0, 0);
    Trace(kTraceLevel, "CTesselSyncMapping::AddModuleToCaller() <<< hr=0x%08x", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CTesselSyncMapping::RemoveModuleFromCaller() noexcept {
    Trace(kTraceLevel, "CTesselSyncMapping::RemoveModuleFromCaller() >>> ");
    const HRESULT hr = m_task.Remove(true);
    Trace(kTraceLevel, "CTesselSyncMapping::RemoveModuleFromCaller() <<< ");
    return hr;
}

// Registered before the pointers are bound: cycles in between copy nothing.
// A failure is undone by the frame (SetObjStateOS).
HRESULT CTesselSyncMapping::SetObjStateSO() noexcept {
    HRESULT hr = AddModuleToCaller();
    if (QX_SUCCEEDED(hr)) {
        // The object id must be in the record before BindStretch, which is passed only the record,
        // the address and the size.
        m_source.adi.SetObjectId(m_sourceId);
        hr = BindStretch(&m_source, Server(), m_sourceAddress, m_size);
    }
    if (QX_SUCCEEDED(hr)) {
        m_destination.adi.SetObjectId(m_destinationId);
        hr = BindStretch(&m_destination, Server(), m_destinationAddress, m_size);
    }
    // Any other success code is turned into S_OK.
    return QX_FAILED(hr) ? hr : S_OK;
}

// The pointers go once the task no longer calls the copy.
HRESULT CTesselSyncMapping::SetObjStateOS() noexcept {
    const HRESULT hr = RemoveModuleFromCaller();
    // After a failed removal the task may still call CycleUpdate, so both stretches stay bound and
    // the failure is passed on.
    if (QX_FAILED(hr)) return hr;
    m_source.Release();
    m_destination.Release();
    return S_OK;
}

// Points at the members themselves, 4 bytes each; nothing here checks or applies a new value.
bool CTesselSyncMapping::FindPara(uint32_t id, STesselPara* para) noexcept {
    if (TraceLevelPara(id, para)) return true;
    switch (id) {
        case kPidSourceAddress: *para = {&m_sourceAddress, 4}; return true;
        case kPidDestinationAddress: *para = {&m_destinationAddress, 4}; return true;
        case kPidSize: *para = {&m_size, 4}; return true;
        // Stored and given back only: neither the binding nor the copy reads it.
        case kPidValue4: *para = {&m_value4, 4}; return true;
        case TESSEL_PID_TASKOID: *para = {&m_taskId, 4}; return true;
        case kPidSourceId: *para = {&m_sourceId, 4}; return true;
        case kPidDestinationId: *para = {&m_destinationId, 4}; return true;
        default: return false;
    }
}

std::span<const QxParamInfo> CTesselSyncMapping::ParamRows() noexcept {
    // Keep these rows in step with FindPara: an id listed here needs a case there with the same
    // size.
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, std::array<QxParamInfo, 7>{{
        {kPidSourceAddress, 4, kQxParamU32, kTesselParaRw, "source address"},
        {kPidDestinationAddress, 4, kQxParamU32, kTesselParaRw, "destination address"},
        {kPidSize, 4, kQxParamU32, kTesselParaRw, "size"},
        {kPidValue4, 4, kQxParamU32, kTesselParaRw, "stored value"},
        {TESSEL_PID_TASKOID, 4, kQxParamU32, kTesselParaRw, "task object id"},
        {kPidSourceId, 4, kQxParamU32, kTesselParaRw, "source object id"},
        {kPidDestinationId, 4, kQxParamU32, kTesselParaRw, "destination object id"},
    }});
    return kRows;
}

QX_TESSEL_DEFINE_CREATOR(CTesselSyncMapping)
