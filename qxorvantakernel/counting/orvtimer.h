// Timer: a level condition on one input passed through an on-delay, an
// off-delay or a pulse timer, timed by the sample times alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

enum TimerMode : int16_t { kTimerOnDelay = 1, kTimerOffDelay = 2, kTimerPulse = 3 };

// Timer mode strategy: the input of each step and its time give the output Q;
// elapsed is the caller's, read and written through the in/out argument.
class TimerBase : public LibraryObject {
public:
    explicit TimerBase(int64_t preset) noexcept : preset_(preset) {}
    virtual bool Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept = 0;
    virtual void Reset() noexcept {
        start_ = 0;
        lastInput_ = 0;
        q_ = 0;
    }

protected:
    // Time since the start; a sample before it has waited 0, not 2^64 - d.
    int64_t Since(uint64_t timestamp) const noexcept {
        if (timestamp <= start_) return 0;
        const uint64_t d = timestamp - start_;
        return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
    }
    bool Finish(bool input) noexcept {
        lastInput_ = input ? 1 : 0;
        return q_ != 0;
    }

    int64_t preset_;
    uint64_t start_ = 0;
    uint8_t lastInput_ = 0;
    uint8_t q_ = 0;
};

// Q rises once the input has held for the preset; elapsed then stays.
class TimerModeTon final : public TimerBase {
public:
    using TimerBase::TimerBase;
    bool Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept override;
};

// Q falls once the input has been false for the preset.
class TimerModeTof final : public TimerBase {
public:
    using TimerBase::TimerBase;
    bool Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept override;
};

// A rising input starts a pulse of the preset's length, which nothing cuts
// short or restarts.
class TimerModeTp final : public TimerBase {
public:
    using TimerBase::TimerBase;
    bool Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept override;
};

class Timer_1Ch : public virtual OrvBase {
public:
    // Mode outside 1..3 0xA2042018, code outside 1..6 0xA2042007, preset 0
    // or above 2^63 - 1 (negative in the signed compare) 0xA2042010; the
    // threshold is not looked at.
    static HRESULT CheckConfiguration(int16_t op, double threshold, int16_t mode, uint64_t preset) noexcept;
    // Restarts the timer whatever the answer; a refused configuration keeps
    // the old mode object and comparator; no memory 0xA2042001.
    HRESULT Configure(int16_t op, double threshold, int16_t mode, uint64_t preset, double tolerance) noexcept;
    // A NaN answers Q and elapsed as held with the flag 0; time 0 0xA2043006.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* q, uint64_t* elapsed) noexcept;
    HRESULT GetResults(uint8_t* q, uint64_t* elapsed) const noexcept;
    void Reset() noexcept;

private:
    std::unique_ptr<TimerBase> mode_;
    std::unique_ptr<ThresholdBase<double>> level_;
    uint8_t q_ = 0;
    int64_t elapsed_ = 0;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    int16_t timerMode_ = 0;
    uint64_t preset_ = 0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaTimerMode = 0x02040167;
inline constexpr uint32_t kParaTimerPreset = 0x02040175;

struct IQxOrvTimer_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040114);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;   // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* q, uint64_t* elapsed) noexcept = 0;  // 5
    virtual HRESULT getResults(bool* q, uint64_t* elapsed) noexcept = 0;                              // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                      // 7
    virtual HRESULT Configure(int16_t mode, uint64_t preset) noexcept = 0;                            // 8
};

// Area 1.
struct TimerOutputs {
    uint8_t newValue;
    uint8_t q;
    uint8_t reserved[6];
    uint64_t elapsed;  // ns
};
static_assert(sizeof(TimerOutputs) == 16);

class CQxOrvTimer_1Ch final : public CQxOrvCheckedConditionModule<CQxOrvTimer_1Ch, IQxOrvTimer_1Ch, TimerOutputs> {
    using Condition = CQxOrvCheckedConditionModule<CQxOrvTimer_1Ch, IQxOrvTimer_1Ch, TimerOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)
    friend Condition;

public:
    static constexpr GUID kClassId = QxClsId(0x02040114);
    static constexpr char kClassName[] = "CQxOrvTimer_1Ch";

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* q, uint64_t* elapsed) noexcept override;
    HRESULT getResults(bool* q, uint64_t* elapsed) noexcept override;
    HRESULT Configure(int16_t mode, uint64_t preset) noexcept override;

private:
    static constexpr std::array<QxParamDef, 2> SettingParams() noexcept {
        using M = CQxOrvTimer_1Ch;
        using P = QxParams<M>;
        return {P::Field<&M::m_mode, &M::CheckMode>(kParaTimerMode, kParamReconfigures).Named("timer mode"),
                P::Field<&M::m_preset, &M::CheckPreset>(kParaTimerPreset, kParamReconfigures).Named("preset time")};
    }
    // Row checks: the whole configuration with the new value in place.
    HRESULT CheckOperator(int16_t op) noexcept;
    HRESULT CheckThreshold(double threshold) noexcept;
    HRESULT CheckMode(int16_t mode) noexcept;
    HRESULT CheckPreset(uint64_t preset) noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_preset); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    int16_t m_op = QxOrvantaLibrary::kCompareGreaterThan;
    double m_threshold = 0.0;
    int16_t m_mode = QxOrvantaLibrary::kTimerOnDelay;
    uint64_t m_preset = 1'000'000'000;  // 1 s
    double m_tolerance = 0.0;
    QxOrvantaLibrary::Timer_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
