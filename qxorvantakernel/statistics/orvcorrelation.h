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

// The order of the methods fixes their slots in the virtual table, which callers are built
// against: a method inserted or moved shifts those after it.
struct IQxOrvCorrelationFunction : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041203);
    virtual HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type,
                         uint16_t mode, uint32_t window) noexcept = 0;                                    // 4
    // Changes the type alone; lags, channels, mode and window stay as Init stored them.
    virtual HRESULT Configure(uint16_t type) noexcept = 0;                                               // 5
    // Channel 0 is the reference, so the correlated channels count from 1.
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 6
    virtual HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept = 0;  // 7
    virtual HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                                      int32_t* maximumLag) noexcept = 0;  // 8
    virtual HRESULT Call(uint8_t* newValue) noexcept = 0;  // 9
};

// Area 1.
struct CorrelationOutputs {
    // Set by the cyclic step; Call reports to the caller's own flag and leaves this one alone.
    uint8_t newValue;
};

// Joins two bases: the frame brings the reference input and the output area, CorrelationModule the
// settings, the channel inputs and the algorithm. CorrelationModule is a friend because it reaches
// back into private members of this class. A cycle and a Call both end in Step, which passes the
// current reference value on; they differ in where the channel values come from and where the flag
// goes.
class CQxOrvCorrelationFunction final
    : public CQxOrvInputModule<CQxOrvCorrelationFunction, IQxOrvCorrelationFunction, QxInputs{.values = 1},
                               CorrelationOutputs>,
      public CorrelationModule<CQxOrvCorrelationFunction> {
    QX_ORV_FRAME_FRIENDS(Frame)
    using Correlation = CorrelationModule<CQxOrvCorrelationFunction>;
    friend Correlation;

public:
    static constexpr GUID kClassId = QxClsId(0x02041203);
    static constexpr char kClassName[] = "CQxOrvCorrelationFunction";
    static constexpr QxParamName kFrameParamNames[] = {
        {0x02040101, "reference type code"},
        {0x02040105, "reference inversion"},
        {0x02041001, "reference value link"},
    };

    CQxOrvCorrelationFunction() noexcept { SetUpDefaults(); }

    HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                 uint32_t window) noexcept override;
    HRESULT Configure(uint16_t type) noexcept override;
    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept override {
        return ChannelOutputArray(channel, buffer, size, ORV_E_OUTPUTCHANNEL);
    }
    HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                              int32_t* maximumLag) noexcept override {
        return ChannelOutputs(channel, minimum, minimumLag, maximum, maximumLag);
    }
    HRESULT Call(uint8_t* newValue) noexcept override;

private:
    using Correlation::OnReset;
    using Correlation::Reconfigure;
    using Correlation::SetupMemory;

    static std::span<const QxParamDef> Params() noexcept;
    static uint32_t AlgorithmWindow(uint16_t, uint32_t window) noexcept { return window; }
    QxAreaView Area(uint32_t area) noexcept {
        // The correlation areas are asked first, and the frame answers for any number they do not
        // know. A number known to both would therefore show the correlation's area.
        const QxAreaView own = CorrelationArea(area);
        return own.exists ? own : Frame::Area(area);
    }
    // A new lag or channel count: Init with the stored settings.
    HRESULT TakeSettings() noexcept {
        // Init takes its arguments by value, so it can store them into these same members without
        // disturbing them.
        return Init(m_minLag, m_maxLag, m_step, m_channels, m_type, m_mode, m_window);
    }
    HRESULT ConfigureStored() noexcept { return TakeSettings(); }
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnDisabled() noexcept { return m_algorithm.GetResults(m_areas.Outputs()); }
    HRESULT CycleStep() noexcept {
        // Step is handed the reference alone, so the raw channel slots must be converted before it
        // runs. Call has no such conversion, since its channels come through setChannelValue.
        m_inputs.ConvertRaw();
        return Step(&Out().newValue);
    }
    HRESULT Step(uint8_t* newValue) noexcept { return StepAlgorithm(Value(0), newValue, false, false); }
};

}  // namespace QxOrvantaKernelQxCom
