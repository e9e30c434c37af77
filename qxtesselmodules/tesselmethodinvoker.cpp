/*
 * Registers the module with the task named by m_taskId in SetObjStateSO and removes it again in
 * SetObjStateOS; in between the task calls CycleUpdate, which only checks whether a leave is due.
 * The configuration block and the three tables are stored and handed back, and no cycle code reads
 * them. The block and the task id are served through FindPara. The tables, whose length stays open
 * until the first write, take their own path through FindArray, ReadPara and WritePara.
 */
#include "qxtesselmodules/tesselmethodinvoker.h"

#include <cstring>

#include "framework/qxmem.h"

namespace {
constexpr uint32_t kPidBlock = 0x00000001;
constexpr uint32_t kPidFirstTable = 0x03007000;
constexpr uint32_t kPidSecondTable = 0x03007001;
constexpr uint32_t kPidThirdTable = 0x03000029;
constexpr int32_t kTraceLevel = 4;
}  // namespace

CTesselMethodInvoker::~CTesselMethodInvoker() {
    // A table that was never written still has null entries, so MemFree is given null for it.
    MemFree(m_first.entries);
    MemFree(m_second.entries);
    MemFree(m_third.entries);
}

void* CTesselMethodInvoker::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxCyclic) return static_cast<IQxCyclic*>(this);
    return CTesselFrame::FindPart(iid);
}

HRESULT CTesselMethodInvoker::CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept {
    // Nothing else happens in a cycle: a due leave is answered with QX_E_INVALIDSTATE, otherwise
    // the call succeeds without touching the data areas.
    return LeaveDueInPhase(m_task.caller.ObjectId()) ? QX_E_INVALIDSTATE : S_OK;
}

HRESULT CTesselMethodInvoker::AddModuleToCaller() noexcept {
    Trace(kTraceLevel, "CTesselMethodInvoker::AddModuleToCaller() >>> ");
    const HRESULT hr =
        m_task.AddToTask(Server(), m_taskId, IID_IQxCyclicCaller, static_cast<IQxCyclic*>(this), 0, 0);
    Trace(kTraceLevel, "CTesselMethodInvoker::AddModuleToCaller() <<< hr=0x%08x", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CTesselMethodInvoker::RemoveModuleFromCaller() noexcept {
    Trace(kTraceLevel, "CTesselMethodInvoker::RemoveModuleFromCaller() >>> ");
    const HRESULT hr = m_task.Remove(true);
    Trace(kTraceLevel, "CTesselMethodInvoker::RemoveModuleFromCaller() <<< ");
    return hr;
}

HRESULT CTesselMethodInvoker::SetObjStateSO() noexcept { return AddModuleToCaller(); }

HRESULT CTesselMethodInvoker::SetObjStateOS() noexcept { return RemoveModuleFromCaller(); }

HRESULT CTesselMethodInvoker::GetDataArea(uint32_t area, uint32_t offset, uint32_t* size, void** pointer,
                                          uint32_t mode) noexcept {
    if (area == 0) return CheckDataAreaRange(&m_input, 1, offset, size, pointer, mode);
    if (area == 1) return CheckDataAreaRange(&m_output, 1, offset, size, pointer, mode);
    return CTesselFrame::GetDataArea(area, offset, size, pointer, mode);
}

CTesselMethodInvoker::SEntryArray* CTesselMethodInvoker::FindArray(uint32_t id) noexcept {
    switch (id) {
        case kPidFirstTable: return &m_first;
        case kPidSecondTable: return &m_second;
        case kPidThirdTable: return &m_third;
        default: return nullptr;
    }
}

// Lends the stored bytes themselves, not a copy. Once a table is written its address stays the
// same until the destructor, because WritePara overwrites it in place; a table not yet written
// yields null and 0 bytes.
bool CTesselMethodInvoker::ParaAsArea(uint32_t id, STesselPara* storage) noexcept {
    if (id == kPidBlock) {
        *storage = {m_block, kBlockBytes};
        return true;
    }
    const SEntryArray* array = FindArray(id);
    if (!array) return false;
    *storage = {array->entries, array->Bytes()};
    return true;
}

bool CTesselMethodInvoker::FindPara(uint32_t id, STesselPara* para) noexcept {
    if (TraceLevelPara(id, para)) return true;
    if (id == kPidBlock) *para = {m_block, kBlockBytes};
    else if (id == TESSEL_PID_TASKOID) *para = {&m_taskId, 4};
    else return false;
    return true;
}

std::span<const QxParamInfo> CTesselMethodInvoker::ParamRows() noexcept {
    // The tables are listed with size 0 because their length is known only after the first write.
    static constexpr auto kRows = QxJoinParams(kTesselTraceLevelRow, std::array<QxParamInfo, 5>{{
        {kPidBlock, kBlockBytes, kQxParamBytes, kTesselParaRw, "configuration block"},
        {kPidFirstTable, 0, kQxParamBytes, kTesselParaRw, "first table"},
        {kPidSecondTable, 0, kQxParamBytes, kTesselParaRw, "second table"},
        {kPidThirdTable, 0, kQxParamBytes, kTesselParaRw, "third table"},
        {TESSEL_PID_TASKOID, 4, kQxParamU32, kTesselParaRw, "task object id"},
    }});
    return kRows;
}

HRESULT CTesselMethodInvoker::ReadPara(uint32_t id, uint32_t* size, void* data) noexcept {
    const SEntryArray* array = FindArray(id);
    if (!array) return CTesselFrame::ReadPara(id, size, data);
    if (!array->entries) return QX_E_INVALIDOFFSET;
    // The caller's capacity is saved before *size is overwritten, so a caller with too small a
    // buffer still learns the length: with three 16-byte entries and room for 32, *size becomes 48
    // and the call fails.
    const uint32_t have = *size;
    *size = array->Bytes();
    if (have < array->Bytes()) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    std::memcpy(data, array->entries, array->Bytes());
    return S_OK;
}

// A write that fails changes nothing: the length is fixed only by one that
// succeeds, and a new array is filled before it is kept.
HRESULT CTesselMethodInvoker::WritePara(uint32_t id, uint32_t size, const void* data) noexcept {
    SEntryArray* array = FindArray(id);
    if (!array) return CTesselFrame::WritePara(id, size, data);
    // Only whole entries are taken: for 16-byte entries 40 bytes fail, while 48 give a count of 3,
    // and from then on that table accepts exactly 48.
    if (size % array->entrySize != 0) return QX_E_INVALIDSIZE;
    const uint32_t count = size / array->entrySize;
    if (array->entries && array->count != count) return QX_E_INVALIDSIZE;
    // Size 0 gets here only while the table has no entries, since a kept table has a count of at
    // least 1. The empty write succeeds and leaves the length open.
    if (size == 0) return S_OK;
    if (!data) return E_POINTER;
    if (!array->entries) {
        auto* entries = static_cast<uint8_t*>(MemAlloc(size));
        if (!entries) return QX_E_NOMEMORY;
        std::memcpy(entries, data, size);
        array->entries = entries;
        array->count = count;
        return S_OK;
    }
    std::memcpy(array->entries, data, size);
    return S_OK;
}

QX_TESSEL_DEFINE_CREATOR(CTesselMethodInvoker)
