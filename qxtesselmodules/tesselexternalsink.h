// Records another object's data once every n-th output phase of its task,
// with the task's time, into a timed queue that an outside application drains.
#pragma once

#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselexternalio.h"

class CTesselExternalSink final
    : public CTesselExternalIoT<IQxTesselExternalSinkServer, IQxTesselExternalSinkClient,
                                IID_IQxTesselExternalSinkServer> {
public:
    CTesselExternalSink() noexcept = default;

    // IQxIoCyclic
    HRESULT InputUpdate(IQxTask*, IQxUnknown*, uint32_t, QxCallerContext) noexcept override { return S_OK; }
    HRESULT OutputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t* state, QxCallerContext context) noexcept override;

    // IQxTesselExternalSinkServer
    HRESULT Read(uint32_t size, void* buffer) noexcept override;
    HRESULT ReadSamples(uint64_t* times, void* data, uint32_t* count, uint32_t elementSize,
                        uint16_t peek) noexcept override;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselExternalSink; }
    const char* TraceName() const noexcept override { return "CTesselExternalSink"; }

    HRESULT SetObjStateSO() noexcept override;
    void QueueLimits(uint32_t* capacity, uint32_t* maximum) noexcept override;

    bool OwnPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;

private:
    HRESULT Record(IQxTask* task) noexcept;

    uint32_t m_capacity = 0;
    uint32_t m_divisor = 0;
    uint32_t m_counter = 0;  // the cycle's alone
};
