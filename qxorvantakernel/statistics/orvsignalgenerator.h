// A periodic test signal, one sample per step: constant, sine, triangle,
// rectangle or sawtooth with amplitude and offset. The period counts steps:
// N = period / cycle time, both in any one time unit.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

// One waveform: N steps per period, amplitude A, offset O, step index k.
// Made on the framework allocator (null when memory is out).
template <class T>
class SignalGeneratorBase : public OrvBase {
public:
    SignalGeneratorBase(T n, T a, T o) noexcept : n_(n), a_(a), o_(o) {}
    ~SignalGeneratorBase() override = default;
    virtual void NextSample(T* sample) noexcept = 0;
    void Restart() noexcept { k_ = 0; }

protected:
    // k + 1, folded back once it passes N: with an integral N the index runs
    // 0, 1, ..., N, 1, ..., N, and index N repeats index 0.
    void Advance() noexcept {
        k_ += 1;
        if (k_ > n_) k_ = std::fmod(k_, n_);
    }

    T n_;
    T a_;
    T o_;
    T k_ = 0;
};

template <class T>
class SignalGeneratorConstant final : public SignalGeneratorBase<T> {
public:
    using SignalGeneratorBase<T>::SignalGeneratorBase;
    void NextSample(T* sample) noexcept override { *sample = this->a_; }
};

template <class T>
class SignalGeneratorSine final : public SignalGeneratorBase<T> {
public:
    using SignalGeneratorBase<T>::SignalGeneratorBase;
    void NextSample(T* sample) noexcept override {
        *sample = std::sin(this->k_ * 6.283185307179586 / this->n_) * this->a_ + this->o_;
        this->Advance();
    }
};

// Starts at O + A, reaches O - A at half the period.
template <class T>
class SignalGeneratorTriangle final : public SignalGeneratorBase<T> {
public:
    using SignalGeneratorBase<T>::SignalGeneratorBase;
    void NextSample(T* sample) noexcept override {
        const T x = std::fmod(this->k_, this->n_);
        const T quarter = 0.25 * this->n_;
        *sample = ((std::fabs(x - 0.5 * this->n_) - quarter) / quarter) * this->a_ + this->o_;
        this->Advance();
    }
};

// O + A over the first half of the period, O - A over the second.
template <class T>
class SignalGeneratorRectangle final : public SignalGeneratorBase<T> {
public:
    using SignalGeneratorBase<T>::SignalGeneratorBase;
    void NextSample(T* sample) noexcept override {
        *sample = std::fmod(2 * this->k_ / this->n_, T(2)) < 1 ? this->o_ + this->a_ : this->o_ - this->a_;
        this->Advance();
    }
};

// Rises from O to O + A over N steps; N = 1 gives 0 / 0.
template <class T>
class SignalGeneratorSawtooth final : public SignalGeneratorBase<T> {
public:
    using SignalGeneratorBase<T>::SignalGeneratorBase;
    void NextSample(T* sample) noexcept override {
        *sample = std::fmod(this->k_, this->n_) / (this->n_ - 1) * this->a_ + this->o_;
        this->Advance();
    }
};

enum SignalKind : uint16_t {
    kSignalConstant = 1,
    kSignalSine = 2,
    kSignalTriangle = 3,
    kSignalRectangle = 4,
    kSignalSawtooth = 5,
};

// A generator of that kind at index 0 into *out: 0xA2042029 for another
// kind, 0xA2042001 when memory is out (*out untouched either way).
HRESULT CreateSignalGenerator(uint16_t kind, double period, double cycleTime, double amplitude, double offset,
                              SignalGeneratorBase<double>** out) noexcept;

class SignalGenerator_1Ch : public virtual OrvBase {
public:
    SignalGenerator_1Ch() noexcept = default;
    ~SignalGenerator_1Ch() override;
    SignalGenerator_1Ch(const SignalGenerator_1Ch&) = delete;
    SignalGenerator_1Ch& operator=(const SignalGenerator_1Ch&) = delete;

    // The settings in the order they are checked: period not above 0
    // 0xA204200E; cycle time not above 0 or above the period 0xA2042024;
    // kind outside 1..5 0xA2042029.
    static HRESULT Check(uint16_t kind, double period, double cycleTime) noexcept;
    // Keeps the five values, checks them and makes a new generator at index
    // 0; both flags tell success (a refused set keeps the old generator
    // unused). Without memory for the generator (0xA2042001) nothing changes.
    HRESULT Configure(uint16_t kind, double period, double cycleTime, double amplitude, double offset) noexcept;
    // The next sample, kept and handed out; *newValue set. Not configured 0xA2043007.
    HRESULT Execute(uint8_t* newValue, double* value) noexcept;
    // Not configured: 0xA2043007.
    HRESULT CopyResult(double* value) const noexcept;
    // Last sample 0, the waveform back at index 0.
    void Reset() noexcept;

private:
    uint16_t kind_ = 0;
    double period_ = 0.0;
    double cycleTime_ = 0.0;
    double amplitude_ = 0.0;
    double offset_ = 0.0;
    SignalGeneratorBase<double>* generator_ = nullptr;
    double lastSample_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaSignalKind = 0x02040179;
inline constexpr uint32_t kParaSignalPeriod = 0x02040003;
inline constexpr uint32_t kParaSignalCycleTime = 0x02040301;
inline constexpr uint32_t kParaSignalAmplitude = 0x02040302;
inline constexpr uint32_t kParaSignalOffset = 0x02040303;

struct IQxOrvSignalGenerator_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040121);
    virtual HRESULT Call(bool* newValue, double* value) noexcept = 0;  // 4
    virtual HRESULT getResults(double* value) noexcept = 0;            // 5
    virtual HRESULT Configure(uint16_t kind, double period, double cycleTime, double amplitude,
                              double offset) noexcept = 0;  // 6
};

// Area 1.
struct SignalGeneratorOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    double value;
};
static_assert(sizeof(SignalGeneratorOutputs) == 16);

// No value input: area 0 is the time, enable and reset (16 bytes); the time
// link decides whether anything is bound.
inline constexpr QxInputs kSignalGeneratorInputs{.values = 0};

class CQxOrvSignalGenerator_1Ch final : public CQxOrvInputModule<CQxOrvSignalGenerator_1Ch, IQxOrvSignalGenerator_1Ch,
                                                                 kSignalGeneratorInputs, SignalGeneratorOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040121);
    static constexpr char kClassName[] = "CQxOrvSignalGenerator_1Ch";

    CQxOrvSignalGenerator_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(bool* newValue, double* value) noexcept override;
    HRESULT getResults(double* value) noexcept override;
    HRESULT Configure(uint16_t kind, double period, double cycleTime, double amplitude,
                      double offset) noexcept override;

private:
    struct Settings {
        uint16_t kind = QxOrvantaLibrary::kSignalSine;
        double period = 1000.0;
        double cycleTime = 50.0;
        double amplitude = 1.0;
        double offset = 0.0;
    };

    static std::span<const QxParamDef> Params() noexcept;
    template <auto Setting>
    static constexpr QxParamDef SettingParam(uint32_t id) noexcept;
    template <auto Setting>
    HRESULT ReadSetting(uint32_t* length, void* buffer) noexcept;
    template <auto Setting>
    HRESULT WriteSetting(uint32_t length, const void* data) noexcept;
    HRESULT ConfigureStored() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept { return m_algorithm.CopyResult(&Out().value); }
    HRESULT CycleStep() noexcept { return m_algorithm.Execute(&Out().newValue, &Out().value); }
    HRESULT ConfigureAlgorithm(const Settings& s) noexcept {
        return m_algorithm.Configure(s.kind, s.period, s.cycleTime, s.amplitude, s.offset);
    }
    HRESULT Reconfigure() noexcept { return ConfigureAlgorithm(m_settings); }  // Configure, with the stored settings

    Settings m_settings;
    QxOrvantaLibrary::SignalGenerator_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
