// Time clock: an output switched on and off at two times of the day, every
// day or on chosen weekdays, with the time left to the next switch. No value
// input: each step reads only a timestamp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "framework/timeconv.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// Weekday bits: bit 0 Sunday .. bit 6 Saturday; 127 is every day.
inline constexpr uint16_t kEveryDay = 127;
constexpr bool IsDayMask(uint16_t mask) noexcept { return mask >= 1 && mask <= kEveryDay; }

// The switching rule; switch times are kept as times of day.
class TimeClockBase : public LibraryObject {
public:
    TimeClockBase(uint64_t on, uint64_t off) noexcept
        : on_(Ns2000TimeOfDay(on)), off_(Ns2000TimeOfDay(off)), overnight_(off_ < on_ ? 1 : 0) {}
    // The state at `timestamp`, with the time to the next switch.
    virtual uint8_t Execute(uint64_t timestamp, uint64_t* toNext) noexcept = 0;
    virtual void Reset() noexcept { state_ = 0; }

protected:
    uint64_t on_;
    uint64_t off_;
    uint8_t state_ = 0;
    uint8_t overnight_;
};

class TimeClockDaily final : public TimeClockBase {
public:
    using TimeClockBase::TimeClockBase;
    uint8_t Execute(uint64_t timestamp, uint64_t* toNext) noexcept override;
};

// On at A on every day of the mask, off at B that day (A < B) or the next
// (A > B); with A = B on through consecutive mask days.
class TimeClockConfigurableDay final : public TimeClockBase {
public:
    // mask in 1..126.
    TimeClockConfigurableDay(uint64_t on, uint64_t off, uint16_t mask) noexcept;
    uint8_t Execute(uint64_t timestamp, uint64_t* toNext) noexcept override;

private:
    bool OnDay(uint32_t w) const noexcept { return (onDays_ >> w & 1) != 0; }
    bool FollowingDay(uint32_t w) const noexcept { return (followingDays_ >> w & 1) != 0; }
    // Time from t (a time of day on weekday w) to A, `days` days on.
    uint64_t ToOnTime(uint32_t days, uint64_t t) const noexcept { return days * QX_NS_PER_DAY - t + on_; }

    uint16_t onDays_;
    uint16_t followingDays_;  // each on day's next weekday
    // Per weekday: days (1..7) to the next day in the mask and to the next
    // day not in it, so a step looks nothing up.
    uint8_t nextOnDay_[7];
    uint8_t nextFreeDay_[7];
};

class TimeClock_1Ch : public virtual OrvBase {
public:
    // A mask outside 1..127: 0xA2042019, the clock kept; no memory 0xA2042001
    // with no clock. Both leave the algorithm unconfigured.
    HRESULT Configure(uint64_t on, uint64_t off, uint16_t mask) noexcept;
    // Timestamp 0: 0xA2043006; not configured 0xA2043007; either clears only
    // the new-result flag.
    HRESULT Execute(uint64_t timestamp, uint8_t* newResult, uint8_t* state, uint64_t* toNext) noexcept;
    void Reset() noexcept;

    uint8_t State() const noexcept { return state_; }
    uint64_t TimeToNext() const noexcept { return toNext_; }

private:
    std::unique_ptr<TimeClockBase> clock_;
    uint8_t state_ = 0;
    uint64_t toNext_ = 0;
    uint64_t on_ = 0;
    uint64_t off_ = 0;
    uint16_t mask_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaSwitchOnTime = 0x02040153;
inline constexpr uint32_t kParaSwitchOffTime = 0x02040154;
inline constexpr uint32_t kParaDayMask = 0x02040155;

struct IQxOrvTimeClock_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040115);
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* toNext) noexcept = 0;  // 4
    virtual HRESULT getResults(bool* state, uint64_t* toNext) noexcept = 0;                                 // 5
    virtual HRESULT Configure(uint64_t on, uint64_t off, uint16_t mask) noexcept = 0;                       // 6
};

// Area 1.
struct TimeClockOutputs {
    uint8_t newValue;  // a step ran
    uint8_t state;
    uint8_t reserved[6];
    uint64_t toNext;  // ns
};
static_assert(sizeof(TimeClockOutputs) == 16);

class CQxOrvTimeClock_1Ch final
    : public CQxOrvInputModule<CQxOrvTimeClock_1Ch, IQxOrvTimeClock_1Ch, QxInputs{.values = 0}, TimeClockOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvTimeClock_1Ch, IQxOrvTimeClock_1Ch, QxInputs{.values = 0}, TimeClockOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040115);
    static constexpr char kClassName[] = "CQxOrvTimeClock_1Ch";

    CQxOrvTimeClock_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* toNext) noexcept override;
    HRESULT getResults(bool* state, uint64_t* toNext) noexcept override;
    HRESULT Configure(uint64_t on, uint64_t off, uint16_t mask) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckStoredMask(uint64_t) noexcept;
    HRESULT CheckMask(uint16_t mask) noexcept;
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_on, m_off, m_mask); }
    HRESULT ConfigureStored() noexcept { return Configure(m_on, m_off, m_mask); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnReset() noexcept;

    uint64_t m_on = 0;
    uint64_t m_off = 0;
    uint16_t m_mask = QxOrvantaLibrary::kEveryDay;
    QxOrvantaLibrary::TimeClock_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
