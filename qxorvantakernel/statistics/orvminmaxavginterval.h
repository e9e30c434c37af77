// Minimum and maximum with their times and the average (cascaded mean) of one
// signal per interval of a configured length, reported for the last completed
// interval with the time elapsed in the running one. An interval starts at
// its first sample and closes at the first sample at or after its end, which
// opens the next. A new unit word starts afresh, a new decimal exponent
// rescales.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/mean.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// Results in the order of area 1 from offset 8.
struct IntervalResults {
    double minimum;
    double maximum;
    double average;
    uint64_t minimumTime;
    uint64_t maximumTime;
    uint64_t elapsed;
    int32_t exponent;
    uint32_t unit;

    auto Tie() const noexcept { return std::tie(minimum, maximum, average, minimumTime, maximumTime, elapsed, exponent, unit); }
};
static_assert(sizeof(IntervalResults) == 56);

class MinMaxAvgInterval_1Ch : public virtual OrvBase {
public:
    MinMaxAvgInterval_1Ch() noexcept {
        initialized_ = mean_.IsInitialized() ? 1 : 0;
        Reset();
    }

    // Not initialised 0xA2042022; length 0 0xA2042010 (unconfigured). Resets.
    HRESULT Configure(uint64_t length) noexcept;
    // The mean not set up 0xA2043007; else everything 0.
    HRESULT Reset() noexcept;
    // One sample at time t; *newValue when it closed an interval. *wrote
    // tells whether *out was written.
    HRESULT Step(double x, uint64_t t, int32_t e, uint32_t u, uint8_t* newValue, IntervalResults* out,
                 bool* wrote) noexcept;
    HRESULT Results(IntervalResults* out) const noexcept;

private:
    HRESULT Rescale(int32_t e) noexcept;

    Mean<double> mean_;
    uint64_t start_ = 0;  // 0: no interval yet
    double runMin_ = 0.0, runMax_ = 0.0, runAvg_ = 0.0;
    uint64_t runMinTime_ = 0, runMaxTime_ = 0;
    uint8_t hasValues_ = 0;
    uint64_t elapsed_ = 0;
    double lastMin_ = 0.0, lastMax_ = 0.0, lastAvg_ = 0.0;
    uint64_t lastMinTime_ = 0, lastMaxTime_ = 0;
    int32_t exponent_ = 0;
    uint32_t unit_ = 0;
    uint64_t length_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaIntervalLength = 0x02040175;

struct IQxOrvMinMaxAvgInterval_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040110);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                  // 5
    virtual HRESULT Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum, double* average,
                         uint64_t* minimumTime, uint64_t* maximumTime, uint64_t* elapsed, int32_t* exponent,
                         uint32_t* unit) noexcept = 0;                                                // 6
    virtual HRESULT getResults(double* minimum, double* maximum, double* average, uint64_t* minimumTime,
                               uint64_t* maximumTime, uint64_t* elapsed, int32_t* exponent,
                               uint32_t* unit) noexcept = 0;                                          // 7
    virtual HRESULT Configure(uint64_t length) noexcept = 0;                                         // 8
};

// Area 1.
struct IntervalOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::IntervalResults results;
};
static_assert(sizeof(IntervalOutputs) == 64);

class CQxOrvMinMaxAvgInterval_1Ch final
    : public CQxOrvOneValueModule<CQxOrvMinMaxAvgInterval_1Ch, IQxOrvMinMaxAvgInterval_1Ch, IntervalOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040110);
    static constexpr char kClassName[] = "CQxOrvMinMaxAvgInterval_1Ch";

    CQxOrvMinMaxAvgInterval_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum, double* average,
                 uint64_t* minimumTime, uint64_t* maximumTime, uint64_t* elapsed, int32_t* exponent,
                 uint32_t* unit) noexcept override;
    HRESULT getResults(double* minimum, double* maximum, double* average, uint64_t* minimumTime,
                       uint64_t* maximumTime, uint64_t* elapsed, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT Configure(uint64_t length) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckLength(uint64_t length) noexcept { return length == 0 ? ORV_E_CONFIGZERO : S_OK; }
    // A length write configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_length); }
    HRESULT ConfigureStored() noexcept { return Configure(m_length); }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint64_t m_length = 1'000'000'000;
    QxOrvantaLibrary::MinMaxAvgInterval_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
