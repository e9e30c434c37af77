// Velocity of one mover on a closed linear transport track from consecutive
// positions (mm, on the modulo axis) and their timestamps (ns), in m/s.
#pragma once

#include <cstdint>

#include "qxorvantakernel/statistics/zeltransport.h"

namespace QxOrvantaLibrary {

class ZelVelocityAnalysis_1Ch : public ZelTimedMotion<ZelVelocityAnalysis_1Ch, kZelUnitMetrePerSecond> {
public:
    // Every velocity is a new result, from the second sample on.
    bool Move(double v, double) noexcept {
        result_ = v;
        return true;
    }
    void Reset() noexcept { ClearMotion(); }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvZelVelocityAnalysis_1Ch : IQxOrvZelMotion<0x02040602> {};

class CQxOrvZelVelocityAnalysis_1Ch final
    : public CQxOrvZelMotionModule<CQxOrvZelVelocityAnalysis_1Ch, IQxOrvZelVelocityAnalysis_1Ch,
                                   QxOrvantaLibrary::ZelVelocityAnalysis_1Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvZelVelocityAnalysis_1Ch";
};

}  // namespace QxOrvantaKernelQxCom
