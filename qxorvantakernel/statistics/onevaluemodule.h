// The input frame for the statistics modules of one value input that is
// converted in every enabled cycle, before the time test: their module
// interfaces share setChannelValue (slot 4) and setChannelValueUnit (slot 5).
#pragma once

#include "qxorvantakernel/base/orvframe.h"

namespace QxOrvantaKernelQxCom {

inline constexpr QxInputs kOneConvertedValue{.values = 1, .convertEveryCycle = true};

template <class Derived, class IModule, class Outputs>
class CQxOrvOneValueModule : public CQxOrvInputModule<Derived, IModule, kOneConvertedValue, Outputs> {
public:
    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, data, size, type);
    }
    HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit) noexcept override {
        return this->SetChannelValueUnit(1, data, size, type, exponent, unit);
    }

protected:
    CQxOrvOneValueModule() noexcept = default;
    ~CQxOrvOneValueModule() = default;
};

}  // namespace QxOrvantaKernelQxCom
