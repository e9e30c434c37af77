// Velocity and acceleration of one mover on a closed linear transport track
// from its positions (mm, on the modulo axis) and their timestamps (ns): the
// first sample sets the reference, the second gives a velocity (kept), every
// later one an acceleration in m/s^2.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/statistics/zeltransport.h"

namespace QxOrvantaLibrary {

class ZelAccelerationAnalysis_1Ch : public ZelTimedMotion {
public:
    ZelAccelerationAnalysis_1Ch() noexcept : ZelTimedMotion(kZelUnitMetrePerSecond2) {}

    // One sample. *newValue when an acceleration was computed (from the
    // third sample on); the held acceleration, exponent and unit word are
    // handed out on success. Not configured 0xA2043007; t = 0 0xA2043006;
    // t below the previous timestamp 0xA204300D; a NaN position changes nothing.
    HRESULT Execute(double x, uint64_t t, uint8_t* newValue, double* acceleration, int32_t* exponent,
                    uint32_t* unitWord) noexcept {
        return Step(x, t, newValue, acceleration, exponent, unitWord, [&](double v, double dt) {
            velocity_ = v;
            const bool had = hasPreviousVelocity_ != 0;
            // m/s per ns, scaled to m/s^2; the second sample gives only a velocity.
            if (had) result_ = dt == 0.0 ? 0.0 : (v - previousVelocity_) * 1000.0 / (dt * 0.000001);
            hasPreviousVelocity_ = 1;
            previousVelocity_ = v;
            return had;
        });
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

struct IQxOrvZelAccelerationAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040603);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newValue, double* acceleration, int32_t* exponent,
                         uint32_t* unitWord) noexcept = 0;                                                 // 5
    virtual HRESULT getResults(double* acceleration, int32_t* exponent, uint32_t* unitWord) noexcept = 0;  // 6
    virtual HRESULT Configure(uint32_t moduloLength) noexcept = 0;                                         // 7
};

class CQxOrvZelAccelerationAnalysis_1Ch final
    : public CQxOrvZelMotionModule<CQxOrvZelAccelerationAnalysis_1Ch, IQxOrvZelAccelerationAnalysis_1Ch> {
    using Motion = CQxOrvZelMotionModule<CQxOrvZelAccelerationAnalysis_1Ch, IQxOrvZelAccelerationAnalysis_1Ch>;
    friend Motion;
    friend Motion::Shell;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040603);
    static constexpr char kClassName[] = "CQxOrvZelAccelerationAnalysis_1Ch";

private:
    static std::span<const QxParamDef> Params() noexcept {
        static constexpr QxParamDef k[] = {LengthParam()};
        return k;
    }

    QxOrvantaLibrary::ZelAccelerationAnalysis_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
