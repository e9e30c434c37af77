// Feeds another object's data area in its task's input phase with the sample
// that fits the task's time, from a timed queue an outside application fills
// ahead of time, or from the application itself when asked.
#pragma once

#include <atomic>

#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselexternalio.h"

class CTesselExternalSource final
    : public CTesselExternalIoT<IQxTesselExternalSourceServer, IQxTesselExternalSourceClient,
                                IID_IQxTesselExternalSourceServer> {
public:
    CTesselExternalSource() noexcept = default;

    // IQxIoCyclic
    HRESULT InputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t state, QxCallerContext context) noexcept override;
    HRESULT OutputUpdate(IQxTask*, IQxUnknown*, uint32_t*, QxCallerContext) noexcept override { return S_OK; }

    // IQxTesselExternalSourceServer
    HRESULT Write(uint32_t size, const void* data) noexcept override;
    HRESULT NotImplemented1() noexcept override { return E_NOTIMPL; }
    HRESULT PushSamples(const uint64_t* times, const void* data, uint32_t* count, uint32_t elementSize,
                        uint16_t mode) noexcept override;
    HRESULT NotImplemented2() noexcept override { return E_NOTIMPL; }

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselExternalSource; }
    const char* TraceName() const noexcept override { return "CTesselExternalSource"; }

    HRESULT SetObjStateSO() noexcept override;
    void QueueLimits(uint32_t* capacity, uint32_t* maximum) noexcept override;

    bool OwnPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;

private:
    HRESULT Feed(IQxTask* task) noexcept;
    HRESULT LookUp(uint64_t time, uint8_t* to) noexcept;

    uint32_t m_initialCapacity = 0;
    int16_t m_maximum = 0;
    uint16_t m_mode = 0;
    uint16_t m_policy = 0;
    uint8_t m_option = 0;
    uint32_t m_currentCapacity = 0;
    std::atomic<bool> m_written{false};
    std::atomic<bool> m_pushed{false};
};
