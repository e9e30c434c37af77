// A cyclic module that registers with a task and is called every cycle; its
// configuration (a block and three entry tables) is stored and given back.
// Two one-byte data areas let other modules bind to it.
#pragma once

#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselframe.h"

class CTesselMethodInvoker final : public CTesselModuleT<IQxCyclic> {
public:
    static constexpr uint32_t kBlockBytes = 276;

    CTesselMethodInvoker() noexcept = default;
    ~CTesselMethodInvoker() override;

    // IQxCyclic
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept override;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselMethodInvoker; }
    const char* TraceName() const noexcept override { return "CTesselMethodInvoker"; }
    void* FindPart(const GUID& iid) noexcept override;

    HRESULT SetObjStateSO() noexcept override;
    HRESULT SetObjStateOS() noexcept override;
    bool LeavesOnlyTask(uint32_t taskId) const noexcept override { return m_task.OnlyOn(taskId); }

    HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* size, void** pointer,
                        uint32_t mode) noexcept override;
    bool ParaAsArea(uint32_t id, STesselPara* storage) noexcept override;
    bool FindPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;
    HRESULT ReadPara(uint32_t id, uint32_t* size, void* data) noexcept override;
    HRESULT WritePara(uint32_t id, uint32_t size, const void* data) noexcept override;

private:
    // Entries of a fixed size; the first write that allocates fixes the count.
    struct SEntryArray {
        uint8_t* entries = nullptr;
        uint32_t count = 0;
        uint32_t entrySize = 0;
        uint32_t Bytes() const noexcept { return count * entrySize; }
    };
    SEntryArray* FindArray(uint32_t id) noexcept;

    HRESULT AddModuleToCaller() noexcept;
    HRESULT RemoveModuleFromCaller() noexcept;

    uint8_t m_block[kBlockBytes] = {};
    SEntryArray m_first{nullptr, 0, 16};
    SEntryArray m_second{nullptr, 0, 16};
    SEntryArray m_third{nullptr, 0, 8};
    uint8_t m_input = 0;
    uint8_t m_output = 0;
    uint32_t m_taskId = 0;
    STesselTaskRegistration<IQxCyclicCaller> m_task;
};
