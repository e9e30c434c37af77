// Moves a fixed number of bytes from a source object's data area to a
// destination object's, where the two may run in different tasks: copied in
// in the source task's output phase, copied out in the destination task's
// input phase.
#pragma once

#include <atomic>

#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselframe.h"

class CTesselAsyncMapping final : public CTesselModuleT<IQxIoCyclic> {
public:
    CTesselAsyncMapping() noexcept = default;
    ~CTesselAsyncMapping() override;

    // IQxIoCyclic: context 1 is the destination side, context 0 the source side.
    HRESULT InputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t state, QxCallerContext context) noexcept override;
    HRESULT OutputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t* state, QxCallerContext context) noexcept override;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselAsyncMapping; }
    const char* TraceName() const noexcept override { return "CTesselAsyncMapping"; }
    void* FindPart(const GUID& iid) noexcept override;

    HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept override;
    HRESULT SetObjStateSO() noexcept override;
    HRESULT SetObjStateOS() noexcept override;
    bool LeavesOnlyTask(uint32_t taskId) const noexcept override {
        return m_sourceTask.OnlyOn(taskId) && m_destinationTask.OnlyOn(taskId);
    }
    HRESULT LeaveTask(uint32_t taskId) noexcept override;
    HRESULT SetObjStateSP() noexcept override;

    bool FindPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;

private:
    void FreeBuffer() noexcept;
    uint8_t* Slot(uint32_t index) const noexcept { return m_buffer + size_t(index) * m_bufferSize; }

    uint32_t m_sourceAddress = 0;
    uint32_t m_sourceContext = 0;
    uint32_t m_destinationAddress = 0;
    uint32_t m_destinationContext = 0;
    uint32_t m_size = 0;
    STesselTaskRegistration<IQxIoCyclicCaller> m_sourceTask;
    STesselTaskRegistration<IQxIoCyclicCaller> m_destinationTask;
    STesselLentStretch m_source;
    STesselLentStretch m_destination;
    uint32_t m_sourceTaskId = 0, m_destinationTaskId = 0, m_sourceId = 0, m_destinationId = 0;

    // Three copies of the value, so neither side waits for the other: the
    // source side fills its own, then swaps it into the middle marked fresh;
    // the destination side swaps a fresh middle out for its own and reads
    // that. A copy-out so always reads one whole copy-in.
    static constexpr uint32_t kFresh = 4;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferSize = 0;           // bytes of one copy, sized at PREOP to SAFEOP
    uint32_t m_copySize = 0;             // bound at SAFEOP to OP
    uint32_t m_back = 0;                 // source side's copy
    std::atomic<uint32_t> m_middle{1};   // index, plus kFresh when not yet taken
    uint32_t m_front = 2;                // destination side's copy
};
