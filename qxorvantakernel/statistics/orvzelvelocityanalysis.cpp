#include "qxorvantakernel/statistics/orvzelvelocityanalysis.h"

#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT ZelVelocityAnalysis_1Ch::Execute(double x, uint64_t t, uint8_t* newValue, double* velocity,
                                         int32_t* exponent, uint32_t* unitWord) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (QxOrvantaKernelQxCom::IsNaN(x)) return CopyResults(velocity, exponent, unitWord);
    ZelPositionMemory::Outcome outcome;
    double v = 0.0, dt = 0.0;
    const HRESULT hr = memory_.Advance(axis_, x, t, &outcome, &v, &dt);
    if (QX_FAILED(hr)) return hr;
    if (outcome == ZelPositionMemory::Outcome::kVelocity) {
        velocity_ = v;
        *newValue = 1;
    }
    return CopyResults(velocity, exponent, unitWord);
}

void ZelVelocityAnalysis_1Ch::Reset() noexcept {
    memory_.Clear();
    velocity_ = 0.0;
}

HRESULT ZelVelocityAnalysis_1Ch::CopyResults(double* velocity, int32_t* exponent,
                                             uint32_t* unitWord) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *velocity = velocity_;
    *exponent = exponent_;
    *unitWord = unitWord_;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvZelVelocityAnalysis_1Ch)
