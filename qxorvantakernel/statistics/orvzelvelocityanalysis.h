// Velocity of one mover on a closed linear transport track from consecutive
// positions (mm, on the modulo axis) and their timestamps (ns), in m/s.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/statistics/zeltransport.h"

namespace QxOrvantaLibrary {

class ZelVelocityAnalysis_1Ch : public ZelTimedMotion {
public:
    ZelVelocityAnalysis_1Ch() noexcept : ZelTimedMotion(kZelUnitMetrePerSecond) {}

    // One sample. *newValue from the second sample on; the held velocity,
    // exponent and unit word are handed out on success. Not configured
    // 0xA2043007; t = 0 0xA2043006; t below the previous timestamp
    // 0xA204300D; a NaN position changes nothing.
    HRESULT Execute(double x, uint64_t t, uint8_t* newValue, double* velocity, int32_t* exponent,
                    uint32_t* unitWord) noexcept {
        return Step(x, t, newValue, velocity, exponent, unitWord, [&](double v, double) {
            result_ = v;
            return true;
        });
    }
    void Reset() noexcept { ClearMotion(); }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvZelVelocityAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040602);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newValue, double* velocity, int32_t* exponent,
                         uint32_t* unitWord) noexcept = 0;                                             // 5
    virtual HRESULT getResults(double* velocity, int32_t* exponent, uint32_t* unitWord) noexcept = 0;  // 6
    virtual HRESULT Configure(uint32_t moduloLength) noexcept = 0;                                     // 7
};

class CQxOrvZelVelocityAnalysis_1Ch final
    : public CQxOrvZelMotionModule<CQxOrvZelVelocityAnalysis_1Ch, IQxOrvZelVelocityAnalysis_1Ch> {
    using Motion = CQxOrvZelMotionModule<CQxOrvZelVelocityAnalysis_1Ch, IQxOrvZelVelocityAnalysis_1Ch>;
    friend Motion;
    friend Motion::Shell;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040602);
    static constexpr char kClassName[] = "CQxOrvZelVelocityAnalysis_1Ch";

private:
    static std::span<const QxParamDef> Params() noexcept {
        static constexpr QxParamDef k[] = {LengthParam()};
        return k;
    }

    QxOrvantaLibrary::ZelVelocityAnalysis_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
