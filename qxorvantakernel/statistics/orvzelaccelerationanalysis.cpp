#include "qxorvantakernel/statistics/orvzelaccelerationanalysis.h"

#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

void ZelAccelerationAnalysis_1Ch::Reset() noexcept {
    memory_.Clear();
    velocity_ = 0.0;
    previousVelocity_ = 0.0;
    hasPreviousVelocity_ = 0;
    acceleration_ = 0.0;
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvZelAccelerationAnalysis_1Ch)
