// Velocity and acceleration of one mover on a closed linear transport track
// from its positions (mm, on the modulo axis) and their timestamps (ns): the
// first sample sets the reference, the second gives a velocity (kept), every
// later one an acceleration in m/s^2.
#pragma once

#include <cstdint>

#include "qxorvantakernel/statistics/zeltransport.h"

namespace QxOrvantaLibrary {

class ZelAccelerationAnalysis_1Ch : public ZelTimedMotion<ZelAccelerationAnalysis_1Ch, kZelUnitMetrePerSecond2> {
public:
    // The second sample gives only a velocity; every later one an
    // acceleration, m/s per ns scaled to m/s^2.
    bool Move(double v, double dt) noexcept {
        velocity_ = v;
        const bool had = hasPreviousVelocity_ != 0;
        if (had) result_ = dt == 0.0 ? 0.0 : (v - previousVelocity_) * 1000.0 / (dt * 0.000001);
        hasPreviousVelocity_ = 1;
        previousVelocity_ = v;
        return had;
    }
    void Reset() noexcept {
        ClearMotion();
        velocity_ = 0.0;
        previousVelocity_ = 0.0;
        hasPreviousVelocity_ = 0;
    }

private:
    double velocity_ = 0.0;
    double previousVelocity_ = 0.0;
    uint8_t hasPreviousVelocity_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvZelAccelerationAnalysis_1Ch : IQxOrvZelMotion<0x02040603> {};

class CQxOrvZelAccelerationAnalysis_1Ch final
    : public CQxOrvZelMotionModule<CQxOrvZelAccelerationAnalysis_1Ch, IQxOrvZelAccelerationAnalysis_1Ch,
                                   QxOrvantaLibrary::ZelAccelerationAnalysis_1Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvZelAccelerationAnalysis_1Ch";
};

}  // namespace QxOrvantaKernelQxCom
