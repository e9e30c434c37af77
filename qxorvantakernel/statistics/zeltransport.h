// What the motion modules of a closed linear transport track share: the
// modulo axis of length L (positions in mm, timestamps in ns), the rule that
// tells a crossing of the track's end from a jump, the position-and-time
// memory that turns two samples into a velocity, and the module shell
// (inputs, modulo-length parameter, setChannelValue, Configure).
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaLibrary {

// Unit words of the results: field 0 the metre, field 2 the second.
inline constexpr uint32_t kZelUnitMetre = 0x00000001;
inline constexpr uint32_t kZelUnitMetrePerSecond = 0x00000F01;
inline constexpr uint32_t kZelUnitMetrePerSecond2 = 0x00000E01;

// The track: L and the quarter marks that decide a crossing of its end.
class ZelModuloAxis {
public:
    // Keeps L; only a non-zero L moves the marks (0 keeps the old ones).
    void SetLength(uint32_t length) noexcept {
        length_ = length;
        if (length == 0) return;
        const double l = static_cast<double>(length);
        lower_ = 0.25 * l;
        upper_ = 0.75 * l;
    }
    uint32_t Length() const noexcept { return length_; }

    // From the previous position p to x, the pair whose difference a - b is
    // the travelled displacement: a step from the last quarter into the first
    // crossed the end forwards, the reverse step backwards; anything else
    // (a jump from the middle too) is taken literally. Comparisons are strict.
    void Unwrap(double p, double x, double* a, double* b) const noexcept {
        const double l = static_cast<double>(length_);
        if (x < lower_ && p > upper_) {
            *a = l + x;
            *b = p;
        } else if (x > upper_ && p < lower_) {
            *a = x;
            *b = l + p;
        } else {
            *a = x;
            *b = p;
        }
    }
    double Displacement(double p, double x) const noexcept {
        double a, b;
        Unwrap(p, x, &a, &b);
        return a - b;
    }

private:
    double lower_ = 0.0;
    double upper_ = 0.0;
    uint32_t length_ = 0;
};

// Base of the three motion algorithms: the axis and its configuration.
class ZelTransport : public virtual OrvBase {
public:
    // Keeps L (marks only for L not 0); both flags tell L not 0; 0 answers
    // 0xA2042017. The motion state stays.
    HRESULT Configure(uint32_t length) noexcept {
        axis_.SetLength(length);
        configured_ = initialized_ = length != 0 ? 1 : 0;
        return length != 0 ? S_OK : ORV_E_MODULOLENGTH;
    }
    uint32_t Length() const noexcept { return axis_.Length(); }

protected:
    ZelModuloAxis axis_;
};

// Previous position and timestamp of the timed motion modules, and the
// velocity they give with the next sample.
class ZelPositionMemory {
public:
    enum class Outcome { kFirst, kVelocity };

    // x is a number. t = 0 answers 0xA2043006. The first sample is only
    // remembered (kFirst). A later one gives the velocity in m/s and the time
    // step in ns (0 for an equal timestamp: velocity 0). The step is the
    // unsigned difference: a timestamp below the previous one passes for a
    // gap of centuries, a velocity near 0, and becomes the new reference, so
    // a clock stepped back costs one sample, not the time until it catches up.
    HRESULT Advance(const ZelModuloAxis& axis, double x, uint64_t t, Outcome* outcome, double* velocity,
                    double* dt) noexcept {
        if (t == 0) return ORV_E_TIMEDIFFZERO;
        if (!hasPosition_) {
            position_ = x;
            time_ = t;
            hasPosition_ = 1;
            *outcome = Outcome::kFirst;
            return S_OK;
        }
        *dt = static_cast<double>(t - time_);
        *velocity = *dt == 0.0 ? 0.0 : axis.Displacement(position_, x) * 1000000.0 / *dt;
        position_ = x;
        time_ = t;
        *outcome = Outcome::kVelocity;
        return S_OK;
    }
    void Clear() noexcept { *this = ZelPositionMemory(); }

private:
    double position_ = 0.0;
    uint8_t hasPosition_ = 0;
    uint64_t time_ = 0;
};

// The velocity and the acceleration: positions with timestamps, one result
// with its fixed unit. Derived's Move(v, dt) noexcept -> bool turns the
// velocity in m/s and the time step in ns of two samples into the result,
// answering whether it is a new one.
template <class Derived, uint32_t kUnitWord>
class ZelTimedMotion : public ZelTransport {
public:
    // One sample: the flag cleared; not configured 0xA2043007; a NaN position
    // changes nothing; else the position memory's step (t = 0 0xA2043006),
    // whose velocity goes to Move, a new result setting the flag. The held
    // result, exponent and unit word are handed out on success.
    HRESULT Execute(double x, uint64_t t, uint8_t* newValue, double* value, int32_t* exponent,
                    uint32_t* unitWord) noexcept {
        *newValue = 0;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!QxOrvantaKernelQxCom::IsNaN(x)) {
            ZelPositionMemory::Outcome outcome;
            double v = 0.0, dt = 0.0;
            const HRESULT hr = memory_.Advance(axis_, x, t, &outcome, &v, &dt);
            if (QX_FAILED(hr)) return hr;
            if (outcome == ZelPositionMemory::Outcome::kVelocity && static_cast<Derived&>(*this).Move(v, dt))
                *newValue = 1;
        }
        return CopyResults(value, exponent, unitWord);
    }
    // Not configured: 0xA2043007.
    HRESULT CopyResults(double* value, int32_t* exponent, uint32_t* unitWord) const noexcept {
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        *value = result_;
        *exponent = exponent_;
        *unitWord = kUnitWord;
        return S_OK;
    }

protected:
    // Back to the state before the first sample; exponent, unit word and L stay.
    void ClearMotion() noexcept {
        memory_.Clear();
        result_ = 0.0;
    }

    double result_ = 0.0;

private:
    ZelPositionMemory memory_;
    int32_t exponent_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaModuloLength = 0x02040191;
inline constexpr uint32_t kZelDefaultLength = 4000;  // mm

// Area 1 of the velocity and the acceleration.
struct ZelMotionOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    double value;
    int32_t exponent;
    uint32_t unitWord;
};
static_assert(sizeof(ZelMotionOutputs) == 24);

// Position, time, enable, reset (24 bytes); the position is converted in
// every enabled cycle, also when the time did not grow.
inline constexpr QxInputs kZelInputs{.values = 1, .convertEveryCycle = true};

// The shell of the three modules (slots 4 setChannelValue and 7 Configure
// alike). Derived supplies Params() (with LengthParam()), m_algorithm (a
// ZelTransport), its step, its reset and its disabled cycle.
template <class Derived, class IModule, class Outputs>
class CQxOrvZelModule : public CQxOrvInputModule<Derived, IModule, kZelInputs, Outputs> {
    using InputFrame = CQxOrvInputModule<Derived, IModule, kZelInputs, Outputs>;
    QX_ORV_FRAME_FRIENDS(InputFrame)

public:
    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, data, size, type);
    }
    // The length is kept (also 0); the module is configured as the algorithm is.
    HRESULT Configure(uint32_t length) noexcept override {
        return this->RunConfigureStored(true, [&] { m_length = length; });
    }

protected:
    static constexpr QxParamName kFrameParamNames[] = {{0x02041001, "position link"}};

    CQxOrvZelModule() noexcept { this->m_initialized = 1; }
    ~CQxOrvZelModule() = default;

    Derived& Self() noexcept { return static_cast<Derived&>(*this); }

    // 0x02040191: 0 answers 0xA2042017 and keeps the old length; a new length
    // configures the algorithm alone, the module's configured flag untouched.
    static constexpr QxParamDef LengthParam() noexcept {
        return QxParams<CQxOrvZelModule>::template Field<&CQxOrvZelModule::m_length, &CQxOrvZelModule::CheckLength>(
            kParaModuloLength, kParamReconfigures).Named("modulo length");
    }
    HRESULT Reconfigure() noexcept { return Self().m_algorithm.Configure(m_length); }
    HRESULT ConfigureStored() noexcept { return Configure(m_length); }
    double Position() noexcept { return this->Value(0); }

private:
    HRESULT CheckLength(uint32_t length) noexcept { return length == 0 ? ORV_E_MODULOLENGTH : S_OK; }

    uint32_t m_length = kZelDefaultLength;
};

// The interface of the velocity and the acceleration: one result with its
// exponent and unit word, a timestamp with every Call.
template <uint32_t kWord>
struct IQxOrvZelMotion : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(kWord);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newValue, double* value, int32_t* exponent,
                         uint32_t* unitWord) noexcept = 0;                                             // 5
    virtual HRESULT getResults(double* value, int32_t* exponent, uint32_t* unitWord) noexcept = 0;  // 6
    virtual HRESULT Configure(uint32_t moduloLength) noexcept = 0;                                     // 7
};

// The velocity and the acceleration on their algorithm (Execute, CopyResults,
// Reset as the motion algorithms have them), with the modulo length as their
// only parameter; the class id is the interface's word. Derived supplies
// kClassName.
template <class Derived, class IModule, class Algorithm>
class CQxOrvZelMotionModule : public CQxOrvZelModule<Derived, IModule, ZelMotionOutputs> {
    using Shell = CQxOrvZelModule<Derived, IModule, ZelMotionOutputs>;
    using InputFrame = CQxOrvInputModule<Derived, IModule, kZelInputs, ZelMotionOutputs>;
    QX_ORV_FRAME_FRIENDS(InputFrame)
    friend Shell;

public:
    static constexpr GUID kClassId = QxClsId(IModule::kIid.Data1);

    HRESULT Call(uint64_t timestamp, bool* newValue, double* value, int32_t* exponent,
                 uint32_t* unitWord) noexcept override {
        // bool and u8 share their representation of false and true.
        auto* flag = reinterpret_cast<uint8_t*>(newValue);
        return this->RunCall("Call", flag, [&] {
            if (!newValue || !value || !exponent || !unitWord) return ORV_E_NULLARG;
            return m_algorithm.Execute(this->Position(), timestamp, flag, value, exponent, unitWord);
        });
    }
    HRESULT getResults(double* value, int32_t* exponent, uint32_t* unitWord) noexcept override {
        return this->RunMethod("getResults", kRefuseWhileRegistered, [&] {
            if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
            if (!value || !exponent || !unitWord) return ORV_E_NULLARG;
            return m_algorithm.CopyResults(value, exponent, unitWord);
        });
    }

protected:
    CQxOrvZelMotionModule() noexcept = default;
    ~CQxOrvZelMotionModule() = default;

private:
    static std::span<const QxParamDef> Params() noexcept {
        static constexpr QxParamDef k[] = {Shell::LengthParam()};
        return k;
    }
    HRESULT OnReset() noexcept {
        this->ClearOutputs();
        m_algorithm.Reset();
        return S_OK;
    }
    HRESULT OnDisabled() noexcept {
        ZelMotionOutputs& out = this->Out();
        return m_algorithm.CopyResults(&out.value, &out.exponent, &out.unitWord);
    }
    HRESULT CycleStep() noexcept {
        ZelMotionOutputs& out = this->Out();
        return m_algorithm.Execute(this->Position(), this->InputTime(), &out.newValue, &out.value, &out.exponent,
                                   &out.unitWord);
    }

    Algorithm m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
