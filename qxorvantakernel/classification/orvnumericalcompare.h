// Numerical compare: each sample of one input against a reference value, or
// of channel 1 against channel 2, by one of six operators (optionally on
// absolute values); the results are counted by a count mode with the time of
// the last rising edge.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/classification/orvcomparecount.h"

namespace QxOrvantaLibrary {

class NumericalCompare : public ResultCounting {
public:
    using ResultCounting::ResultCounting;

    // All values stored; operator outside 1..6 0xA2042007, else count mode
    // outside 1..2 0xA2042004; no memory 0xA2042001. Count, time and the
    // counter's last state stay.
    HRESULT Configure(double reference, int16_t op, int16_t countMode, bool absolute, double tolerance) noexcept;
    // Count, time and last result 0, the counter without a previous sample.
    void Reset() noexcept {
        ResultCounting::Reset();
        last_ = 0;
    }

protected:
    // a against b; a NaN input holds result, count and time.
    HRESULT Step(double a, double b, bool nanInput, uint64_t time, uint8_t* newResult, uint8_t* result,
                 uint64_t* count, uint64_t* edgeTime) noexcept;

    std::unique_ptr<CompareBase<double>> compare_;
    double reference_ = 0.0;
    double tolerance_ = 0.0;
    int16_t op_ = 0;
    int16_t countMode_ = 0;
    uint8_t absolute_ = 0;
};

class NumericalCompare_1Ch final : public NumericalCompare {
public:
    using NumericalCompare::NumericalCompare;
    HRESULT Execute(double value, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                    uint64_t* edgeTime) noexcept {
        return Step(value, reference_, QxOrvantaKernelQxCom::IsNaN(value), time, newResult, result, count, edgeTime);
    }
};

class NumericalCompare_2Ch final : public NumericalCompare {
public:
    using NumericalCompare::NumericalCompare;
    HRESULT Execute(double value1, double value2, uint64_t time, uint8_t* newResult, uint8_t* result,
                    uint64_t* count, uint64_t* edgeTime) noexcept {
        using QxOrvantaKernelQxCom::IsNaN;
        return Step(value1, value2, IsNaN(value1) || IsNaN(value2), time, newResult, result, count, edgeTime);
    }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// setChannelValue(value, size, type); Configure(reference, op, countMode, absolute).
struct IQxOrvNumericalCompare_1Ch
    : IQxOrvChannelCompare<0x02040301, QxSlotArgs<const void*, uint32_t, int16_t>,
                           QxSlotArgs<double, uint16_t, uint16_t, bool>> {};

// setChannelValue(channel, value, size, type); Configure(op, countMode, absolute).
struct IQxOrvNumericalCompare_2Ch
    : IQxOrvChannelCompare<0x02040302, QxSlotArgs<uint32_t, const void*, uint32_t, int16_t>,
                           QxSlotArgs<uint16_t, uint16_t, bool>> {};

class CQxOrvNumericalCompare_1Ch final
    : public CQxOrvChannelCompareModule<CQxOrvNumericalCompare_1Ch, IQxOrvNumericalCompare_1Ch, kCountingInputs1,
                                        QxOrvantaLibrary::NumericalCompare_1Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvNumericalCompare_1Ch";

    HRESULT setChannelValue(const void* value, uint32_t size, int16_t type) noexcept override {
        return SetChannelValue(1, value, size, static_cast<uint16_t>(type));
    }
    HRESULT Configure(double reference, uint16_t op, uint16_t countMode, bool absolute) noexcept override {
        return StoreAndConfigure(reference, op, countMode, absolute);
    }
};

class CQxOrvNumericalCompare_2Ch final
    : public CQxOrvChannelCompareModule<CQxOrvNumericalCompare_2Ch, IQxOrvNumericalCompare_2Ch, kCountingInputs2,
                                        QxOrvantaLibrary::NumericalCompare_2Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvNumericalCompare_2Ch";

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, int16_t type) noexcept override {
        return SetChannelValue(channel, value, size, static_cast<uint16_t>(type));
    }
    HRESULT Configure(uint16_t op, uint16_t countMode, bool absolute) noexcept override {
        return StoreAndConfigure(0.0, op, countMode, absolute);
    }
};

}  // namespace QxOrvantaKernelQxCom
