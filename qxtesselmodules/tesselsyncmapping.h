// Copies a fixed number of bytes from one object's data area into another's,
// once per cycle of a task, through pointers the two objects lend.
#pragma once

#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselframe.h"

class CTesselSyncMapping final : public CTesselModuleT<IQxCyclic> {
public:
    CTesselSyncMapping() noexcept = default;

    // IQxCyclic
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept override;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselSyncMapping; }
    const char* TraceName() const noexcept override { return "CTesselSyncMapping"; }
    void* FindPart(const GUID& iid) noexcept override;

    HRESULT SetObjStateSO() noexcept override;
    HRESULT SetObjStateOS() noexcept override;
    bool LeavesOnlyTask(uint32_t taskId) const noexcept override { return m_task.OnlyOn(taskId); }

    bool FindPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;

private:
    HRESULT AddModuleToCaller() noexcept;
    HRESULT RemoveModuleFromCaller() noexcept;

    uint32_t m_sourceAddress = 0;
    uint32_t m_destinationAddress = 0;
    uint32_t m_size = 0;
    uint32_t m_value4 = 0;
    STesselTaskRegistration<IQxCyclicCaller> m_task;
    STesselLentStretch m_source;
    STesselLentStretch m_destination;
    // Parameter storage of the three object ids, kept in the records.
    uint32_t m_taskId = 0, m_sourceId = 0, m_destinationId = 0;
};
