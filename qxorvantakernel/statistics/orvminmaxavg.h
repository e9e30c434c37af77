// Running minimum and maximum of one signal since the last reset, each with
// its time, and the average of every sample (cascaded mean), clamped into
// [minimum, maximum]. The whole state lives in one 136-byte block that a
// caller may hand in (parameter 0x02040004): the module then works in that
// block and continues from what it holds. A new unit word starts afresh, a
// new decimal exponent rescales.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/mean.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// The state block, byte for byte as a caller lays it out.
struct MinMaxAvgBlock {
    double minimum;
    double maximum;
    double sums[6];    // the mean's levels, level 0 first
    double counts[6];
    uint64_t minimumTime;
    uint64_t maximumTime;
    int32_t exponent;
    uint32_t unit;
};
static_assert(sizeof(MinMaxAvgBlock) == 136);

// Results in the order of area 1 from offset 8.
struct MinMaxAvgResults {
    double minimum;
    double maximum;
    double average;
    uint64_t minimumTime;
    uint64_t maximumTime;
    int32_t exponent;
    uint32_t unit;

    auto Tie() const noexcept { return std::tie(minimum, maximum, average, minimumTime, maximumTime, exponent, unit); }
};
static_assert(sizeof(MinMaxAvgResults) == 48);

class MinMaxAvg_1Ch : public virtual OrvBase {
public:
    MinMaxAvg_1Ch() noexcept { configured_ = initialized_ = 1; }

    // Works in `block` from now on (null: none); loads the mean from it.
    void UseBlock(MinMaxAvgBlock* block) noexcept;
    // No block 0xA2043008; else the block all zeros and the mean emptied.
    HRESULT Reset() noexcept;
    // One sample at time t. *wrote tells whether *out was written.
    HRESULT Step(double x, uint64_t t, int32_t e, uint32_t u, uint8_t* newValue, MinMaxAvgResults* out,
                 bool* wrote) noexcept;
    HRESULT Results(MinMaxAvgResults* out) const noexcept;
    bool HasBlock() const noexcept { return block_ != nullptr; }
    const Mean<double>& MeanOf() const noexcept { return mean_; }

private:
    MinMaxAvgBlock* block_ = nullptr;
    Mean<double> mean_;
    double average_ = 0.0;
    uint8_t hasValues_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvMinMaxAvg_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040109);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                  // 5
    virtual HRESULT Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum, double* average,
                         uint64_t* minimumTime, uint64_t* maximumTime, int32_t* exponent,
                         uint32_t* unit) noexcept = 0;                                                // 6
    virtual HRESULT getResults(double* minimum, double* maximum, double* average, uint64_t* minimumTime,
                               uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept = 0;  // 7
};

// Area 1.
struct MinMaxAvgOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::MinMaxAvgResults results;
};
static_assert(sizeof(MinMaxAvgOutputs) == 56);

class CQxOrvMinMaxAvg_1Ch final
    : public CQxOrvOneValueModule<CQxOrvMinMaxAvg_1Ch, IQxOrvMinMaxAvg_1Ch, MinMaxAvgOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040109);
    static constexpr char kClassName[] = "CQxOrvMinMaxAvg_1Ch";

    CQxOrvMinMaxAvg_1Ch() noexcept;

    HRESULT Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum, double* average,
                 uint64_t* minimumTime, uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* minimum, double* maximum, double* average, uint64_t* minimumTime,
                       uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT BlockChanged() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    QxCallerBlock m_block;
    QxOrvantaLibrary::MinMaxAvg_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
