/*
 * Works out whether a daily on/off window is active at a timestamp and how many nanoseconds remain
 * until the next change, optionally limited to chosen weekdays. Configure picks one of two clock
 * classes by the day mask, and Execute asks that clock and holds its answer. Disabled cycles and
 * getResults return the held answer without computing a new one.
 */
#include "qxorvantakernel/counting/orvtimeclock.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

// The window includes the on time and excludes the off time. Equal times mean always on, with 0 as
// the time to the next change.
uint8_t TimeClockDaily::Execute(uint64_t timestamp, uint64_t* toNext) noexcept {
    const uint64_t t = Ns2000TimeOfDay(timestamp), a = on_, b = off_, d = QX_NS_PER_DAY;
    if (a == b) {
        state_ = 1;
        *toNext = 0;
    } else if (a < b) {
        // With on at 08:00 and off at 17:00, a time of 20:00 is off and has 24 - 20 + 8 = 12 hours
        // to go.
        state_ = a <= t && t < b ? 1 : 0;
        *toNext = t < a ? a - t : t < b ? b - t : d - t + a;
    } else {
        // The window runs over midnight. With on at 22:00 and off at 06:00, a time of 23:00 is on
        // for another 24 - 23 + 6 = 7 hours.
        state_ = t < b || t >= a ? 1 : 0;
        *toNext = t < b ? b - t : t < a ? a - t : d - t + b;
    }
    return state_;
}

// followingDays_ marks the days after an enabled day, with bit 6 wrapping round to bit 0, so that
// a window begun the evening before still counts after midnight. Bits 0 and 6 in the mask set bits
// 0 and 1 here.
TimeClockConfigurableDay::TimeClockConfigurableDay(uint64_t on, uint64_t off, uint16_t mask) noexcept
    : TimeClockBase(on, off),
      onDays_(mask),
      followingDays_(static_cast<uint16_t>(mask << 1 | (mask >> 6 & 1))) {
    // Each entry is the distance in days, 1 to 7, to the next enabled or free day. If only day 0
    // is enabled, day 0 gets 7 and 1, and day 6 gets 1 and 2.
    for (uint32_t w = 0; w < 7; ++w) {
        nextOnDay_[w] = nextFreeDay_[w] = 0;
        for (uint8_t k = 7; k >= 1; --k) {  // downwards: the first match wins
            if (OnDay((w + k) % 7))
                nextOnDay_[w] = k;
            else
                nextFreeDay_[w] = k;
        }
    }
}

// The mask names the day on which a window starts. Equal times give a window of 24 hours from the
// on time, not an endless one as in the daily clock.
uint8_t TimeClockConfigurableDay::Execute(uint64_t timestamp, uint64_t* toNext) noexcept {
    const uint64_t t = Ns2000TimeOfDay(timestamp), a = on_, b = off_;
    const uint32_t w = Ns2000Weekday(timestamp);
    const bool onDay = OnDay(w);
    if (a < b)
        state_ = onDay && a <= t && t < b ? 1 : 0;
    else
        state_ = (FollowingDay(w) && t < b) || (onDay && t >= a) ? 1 : 0;

    // With equal times, windows of neighbouring enabled days join, so the change comes at the
    // switch time of the next free day. Enabled days 1 and 2 at 06:00 stay on until day 3 at
    // 06:00. While off, an enabled day whose window is still to come counts to today's on time,
    // otherwise to that of the next enabled day.
    if (state_) {
        if (a < b)
            *toNext = b - t;
        else if (a > b)
            *toNext = t <= b ? b - t : QX_NS_PER_DAY - t + b;
        else
            *toNext = onDay ? ToOnTime(nextFreeDay_[w], t) : a - t;
    } else if (onDay && (a >= b || t < b)) {
        *toNext = a - t;
    } else {
        *toNext = ToOnTime(nextOnDay_[w], t);
    }
    return state_;
}

// The values are stored even when the mask is refused. The old clock object then remains, but the
// cleared flags keep Execute from using it.
HRESULT TimeClock_1Ch::Configure(uint64_t on, uint64_t off, uint16_t mask) noexcept {
    on_ = on;
    off_ = off;
    mask_ = mask;
    HRESULT hr = S_OK;
    if (!IsDayMask(mask)) {
        hr = ORV_E_TIMECLOCK;
    } else {
        clock_.reset();
        if (mask == kEveryDay)
            clock_.reset(new TimeClockDaily(on, off));
        else
            clock_.reset(new TimeClockConfigurableDay(on, off, mask));
        if (!clock_) hr = ORV_E_NOMEMORY;
    }
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

// On an error only newResult is written; state and toNext keep what the caller had in them.
HRESULT TimeClock_1Ch::Execute(uint64_t timestamp, uint8_t* newResult, uint8_t* state, uint64_t* toNext) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (timestamp == 0) return ORV_E_TIMEDIFFZERO;
    state_ = clock_->Execute(timestamp, &toNext_);
    *newResult = 1;
    *state = state_;
    *toNext = toNext_;
    return S_OK;
}

// Clears the held answer but not the configuration, so Execute can go on directly.
void TimeClock_1Ch::Reset() noexcept {
    state_ = 0;
    toNext_ = 0;
    if (clock_) clock_->Reset();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvTimeClock_1Ch::Params() noexcept {
    using M = CQxOrvTimeClock_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_on, &M::CheckStoredMask>(kParaSwitchOnTime, kParamReconfigures).Named("switch-on time"),
        P::Field<&M::m_off, &M::CheckStoredMask>(kParaSwitchOffTime, kParamReconfigures).Named("switch-off time"),
        P::Field<&M::m_mask, &M::CheckMask>(kParaDayMask, kParamReconfigures).Named("day mask"),
    };
    return k;
}

// A new switch time rebuilds the clock with the stored mask, so that mask is what gets tested.
HRESULT CQxOrvTimeClock_1Ch::CheckStoredMask(uint64_t) noexcept { return CheckMask(m_mask); }

HRESULT CQxOrvTimeClock_1Ch::CheckMask(uint16_t mask) noexcept {
    return QxOrvantaLibrary::IsDayMask(mask) ? S_OK : ORV_E_TIMECLOCK;
}

HRESULT CQxOrvTimeClock_1Ch::CycleStep() noexcept {
    TimeClockOutputs& o = Out();
    return m_algorithm.Execute(InputTime(), &o.newValue, &o.state, &o.toNext);
}

// newValue is not touched, as no new result was computed.
HRESULT CQxOrvTimeClock_1Ch::OnDisabled() noexcept {
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    Out().state = m_algorithm.State();
    Out().toNext = m_algorithm.TimeToNext();
    return S_OK;
}

// Leaves area 1 as it is.
HRESULT CQxOrvTimeClock_1Ch::OnReset() noexcept {
    ClearOutputs();
    // Area 1 takes the cleared values over in the next disabled cycle.
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvTimeClock_1Ch::Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* toNext) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Must come before Execute, which writes newResult before its own tests.
        if (!newResult || !state || !toNext) return ORV_E_NULLARG;
        return m_algorithm.Execute(timestamp, flag, reinterpret_cast<uint8_t*>(state), toNext);
    });
}

// The time to the next change counts from the timestamp of the last Execute, not from the moment
// of this call.
HRESULT CQxOrvTimeClock_1Ch::getResults(bool* state, uint64_t* toNext) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!state || !toNext) return ORV_E_NULLARG;
        *state = m_algorithm.State() != 0;
        *toNext = m_algorithm.TimeToNext();
        return S_OK;
    });
}

HRESULT CQxOrvTimeClock_1Ch::Configure(uint64_t on, uint64_t off, uint16_t mask) noexcept {
    return RunConfigureStored(true, [&] {
        m_on = on;
        m_off = off;
        m_mask = mask;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTimeClock_1Ch)
