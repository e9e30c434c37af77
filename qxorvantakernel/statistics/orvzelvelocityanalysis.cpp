#include "qxorvantakernel/statistics/orvzelvelocityanalysis.h"

#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

void ZelVelocityAnalysis_1Ch::Reset() noexcept {
    memory_.Clear();
    velocity_ = 0.0;
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvZelVelocityAnalysis_1Ch)
