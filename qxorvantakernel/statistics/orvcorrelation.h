// Correlation of N channels with a live reference signal over a grid of lags
// (algorithm in correlation.h). The reference is the module's value input
// (area 0), the channels the raw 8-byte slots of area 2; areas 3 to 7 hold the
// lag curves and their extremes.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/statistics/correlation.h"
#include "qxorvantakernel/statistics/correlationareas.h"

namespace QxOrvantaKernelQxCom {

struct IQxOrvCorrelationFunction : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041203);
    virtual HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type,
                         uint16_t mode, uint32_t window) noexcept = 0;                                    // 4
    virtual HRESULT Configure(uint16_t type) noexcept = 0;                                               // 5
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 6
    virtual HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept = 0;  // 7
    virtual HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                                      int32_t* maximumLag) noexcept = 0;  // 8
    virtual HRESULT Call(uint8_t* newValue) noexcept = 0;  // 9
};

// Area 1.
struct CorrelationOutputs {
    uint8_t newValue;
};

class CQxOrvCorrelationFunction final
    : public CQxOrvInputModule<CQxOrvCorrelationFunction, IQxOrvCorrelationFunction, QxInputs{.values = 1},
                               CorrelationOutputs>,
      public CorrelationParams {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041203);
    static constexpr char kClassName[] = "CQxOrvCorrelationFunction";

    CQxOrvCorrelationFunction() noexcept;

    HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                 uint32_t window) noexcept override;
    HRESULT Configure(uint16_t type) noexcept override;
    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept override;
    HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                              int32_t* maximumLag) noexcept override;
    HRESULT Call(uint8_t* newValue) noexcept override;

    const QxOrvantaLibrary::Correlation& Algorithm() const noexcept { return m_algorithm; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT CheckWith(const CorrelationParams& p) noexcept;
    HRESULT CheckWindow(uint32_t w) noexcept;
    HRESULT CheckType(uint16_t t) noexcept;
    HRESULT CheckMode(uint16_t m) noexcept;
    template <uint32_t Id>
    HRESULT ReadLagOf(uint32_t* length, void* buffer) noexcept { return ReadLag(Id, length, buffer); }
    template <uint32_t Id>
    HRESULT WriteLagOf(uint32_t length, const void* data) noexcept;
    HRESULT InitStored() noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return InitStored(); }
    HRESULT SetupMemory() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept { return m_algorithm.GetResults(m_areas.Outputs()); }
    HRESULT CycleStep() noexcept;
    HRESULT Step(uint8_t* newValue) noexcept;
    HRESULT InitBody(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                     uint32_t window) noexcept;

    uint32_t m_setupChannels = 1;
    QxChannelInputs m_inputs;
    QxOrvantaLibrary::Correlation m_algorithm;
    CorrelationAreas m_areas;
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
