#include "qxorvantakernel/statistics/orvzelaccelerationanalysis.h"

#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT ZelAccelerationAnalysis_1Ch::Execute(double x, uint64_t t, uint8_t* newValue, double* acceleration,
                                             int32_t* exponent, uint32_t* unitWord) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (QxOrvantaKernelQxCom::IsNaN(x)) return CopyResults(acceleration, exponent, unitWord);
    ZelPositionMemory::Outcome outcome;
    double v = 0.0, dt = 0.0;
    const HRESULT hr = memory_.Advance(axis_, x, t, &outcome, &v, &dt);
    if (QX_FAILED(hr)) return hr;
    if (outcome == ZelPositionMemory::Outcome::kVelocity) {
        velocity_ = v;
        if (hasPreviousVelocity_) {
            // m/s per ns, scaled to m/s^2.
            acceleration_ = dt == 0.0 ? 0.0 : (v - previousVelocity_) * 1000.0 / (dt * 0.000001);
            *newValue = 1;
        } else {
            hasPreviousVelocity_ = 1;
        }
        previousVelocity_ = v;
    }
    return CopyResults(acceleration, exponent, unitWord);
}

void ZelAccelerationAnalysis_1Ch::Reset() noexcept {
    memory_.Clear();
    velocity_ = 0.0;
    previousVelocity_ = 0.0;
    hasPreviousVelocity_ = 0;
    acceleration_ = 0.0;
}

HRESULT ZelAccelerationAnalysis_1Ch::CopyResults(double* acceleration, int32_t* exponent,
                                                 uint32_t* unitWord) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *acceleration = acceleration_;
    *exponent = exponent_;
    *unitWord = unitWord_;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvZelAccelerationAnalysis_1Ch)
