// Time clock: daily and weekday switching on both roads, the time left
// checked against the clock's own next change for every weekday mask, switch
// times of a day or more, the parameter and method codes, the disabled cycle
// and repeated timestamps.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/timeconv.h"
#include "qxorvantakernel/counting/orvtimeclock.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Clock = CQxOrvTimeClock_1Ch;
using Out = TimeClockOutputs;

constexpr uint64_t kHour = 3600 * kSecond;
constexpr uint64_t kDay = QX_NS_PER_DAY;
// Times count nanoseconds from 2000-01-01: the 24 years up to this Monday have 8766 days, and 8766
// x 86,400 s = 757,382,400 s.
constexpr uint64_t kMonday = 757'382'400'000'000'000;  // 2024-01-01 00:00

// Day `d` after Monday 2024-01-01 at hour `h`.
constexpr uint64_t At(uint64_t d, uint64_t h) { return kMonday + d * kDay + h * kHour; }

struct Point {
    uint64_t day, hour;
    bool on;
    uint64_t left;  // ns
};
// In the mask, bit 0 is Sunday and bit 6 Saturday, so Monday to Friday is 2 + 4 + 8 + 16 + 32 = 62
// and the weekend is 64 + 1 = 65. The points number their days differently, with day 0 as Monday.
struct Setting {
    uint64_t on, off;  // hours
    uint16_t mask;
    std::vector<Point> points;  // in time order
};

class TimeClockTest : public CountingTest {
protected:
    // The clock comes back unconfigured: Call answers ORV_E_NOTCONFIGURED until Configure or a
    // parameter write has supplied a valid setting.
    Clock* MakeMethod() {
        Clock* m = Make<Clock>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Each output starts with a value the call must replace: the opposite state, a flag of false,
    // and 1 ns, which no test expects as time left.
    static void ExpectCall(Clock* m, uint64_t t, bool on, uint64_t left) {
        bool fresh = false, state = !on;
        uint64_t toNext = 1;
        ASSERT_EQ(m->Call(t, &fresh, &state, &toNext), S_OK);
        EXPECT_TRUE(fresh);
        EXPECT_EQ(state, on);
        EXPECT_EQ(toNext, left);
    }
};

TEST_F(TimeClockTest, SwitchesDailyAndOnWeekdaysOnBothRoads) {
    Clock* method = MakeMethod();
    Clock* cyclic = MakeCyclic<Clock>();
    const Out& out = Area1<Out>(cyclic);
    const uint64_t h = kHour, d = kDay;
    // A window belongs to the day it starts on. With 22 to 6 h on Saturday, Sunday 5 h is still
    // on, and after 6 h the clock waits for the next Saturday. With Monday to Friday, Friday 18 h
    // to Monday 8 h is 2 days 14 h. Equal times on all seven days never switch, which is reported
    // as 0 left.
    const Setting settings[] = {
        {8, 17, 127, {{0, 7, false, 1 * h}, {0, 8, true, 9 * h}, {0, 12, true, 5 * h}, {0, 17, false, 15 * h},
                      {0, 23, false, 9 * h}}},
        {22, 6, 127, {{0, 5, true, 1 * h}, {0, 6, false, 16 * h}, {0, 12, false, 10 * h}, {0, 22, true, 8 * h}}},
        {0, 0, 127, {{0, 0, true, 0}, {3, 13, true, 0}}},
        // A switch-on time of a day and 8 h acts as 8 h.
        {32, 17, 127, {{0, 7, false, 1 * h}, {0, 12, true, 5 * h}, {0, 17, false, 15 * h}}},
        // Monday to Friday.
        {8, 17, 62, {{4, 16, true, 1 * h}, {4, 18, false, 2 * d + 14 * h}, {5, 12, false, d + 20 * h},
                     {6, 12, false, 20 * h}}},
        // Saturday only, overnight: the night runs into Sunday.
        {22, 6, 64, {{5, 23, true, 7 * h}, {6, 5, true, 1 * h}, {6, 7, false, 6 * d + 15 * h},
                     {11, 23, false, 23 * h}}},
        // Friday only, overnight.
        {22, 6, 32, {{3, 5, false, d + 17 * h}, {4, 23, true, 7 * h}, {5, 5, true, 1 * h},
                     {5, 7, false, 6 * d + 15 * h}}},
        // Weekend, on and off at the same time: on from Saturday 8 h to Monday 8 h.
        {8, 8, 65, {{5, 7, false, 1 * h}, {5, 9, true, d + 23 * h}, {6, 7, true, d + 1 * h}, {7, 7, true, 1 * h},
                    {7, 9, false, 4 * d + 23 * h}}},
        {8, 8, 62, {{0, 7, false, 1 * h}, {0, 9, true, 4 * d + 23 * h}, {5, 7, true, 1 * h},
                    {5, 9, false, d + 23 * h}}},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(testing::Message() << s.on << "-" << s.off << " h, mask " << s.mask);
        ASSERT_EQ(method->Configure(s.on * h, s.off * h, s.mask), S_OK);
        // Times jump back between settings, for example from day 3, 13 h to day 0, 7 h, and the
        // cyclic road normally makes no step on an earlier time. Configure lets the next cycle
        // step regardless, so each setting can start its week afresh.
        ASSERT_EQ(cyclic->Configure(s.on * h, s.off * h, s.mask), S_OK) << "no guard against the task";
        for (const Point& p : s.points) {
            SCOPED_TRACE(testing::Message() << "day " << p.day << ", " << p.hour << " h");
            ExpectCall(method, At(p.day, p.hour), p.on, p.left);
            ASSERT_EQ(Cycle(0, At(p.day, p.hour)), S_OK);
            EXPECT_EQ(out.newValue, 1);
            EXPECT_EQ(out.state, p.on ? 1 : 0);
            EXPECT_EQ(out.toNext, p.left);
        }
    }
    EXPECT_EQ(GetPara<uint64_t>(Com(method), kParaSwitchOnTime), 8 * h) << "as last configured";
    // The algorithm takes 32 h as 8 h, but the parameter keeps the full value: 32 x 3600 s =
    // 115,200 s.
    ASSERT_EQ(method->Configure(32 * h, 17 * h, 127), S_OK);
    EXPECT_EQ(GetPara<uint64_t>(Com(method), kParaSwitchOnTime), 115'200'000'000'000u) << "read back as set";
}

// The weekday clock's time left is the time to its own next change of
// state, for every mask and each kind of window.
TEST(TimeClockWeekdays, TimeLeftReachesTheNextChange) {
    using QxOrvantaLibrary::TimeClockConfigurableDay;
    // A daytime window, two that cross or touch midnight, equal on and off times, and one that
    // ends just before midnight.
    const uint64_t windows[][2] = {{8, 17}, {22, 6}, {8, 8}, {0, 23}, {23, 0}};
    // 127 is left out because with all days set the 8 to 8 h window never changes, so its time
    // left would be 0 and fail the check below.
    for (uint16_t mask = 1; mask <= 126; ++mask) {
        for (const auto& w : windows) {
            TimeClockConfigurableDay clock(w[0] * kHour, w[1] * kHour, mask);
            // Probes the same clock at later times, after which the outer loop goes back to an
            // earlier t. The test therefore relies on Execute deriving its answer from the time
            // given, not from earlier calls.
            auto state = [&](uint64_t t) {
                uint64_t ignored;
                return clock.Execute(t, &ignored);
            };
            for (uint64_t t = At(0, 0); t < At(7, 0); t += 3 * kHour) {
                uint64_t left = 0;
                const uint8_t now = clock.Execute(t, &left);
                // All switch times are whole hours, so the time left from a whole hour must be one
                // too. That is what makes the hourly scan below complete: no change can fall
                // between two probes.
                ASSERT_TRUE(left > 0 && left <= 8 * kDay && left % kHour == 0)
                    << "mask " << mask << ", " << w[0] << "-" << w[1] << " h, t " << t << ": " << left;
                // Catches a time left that is too long, because the state must hold up to the
                // announced moment. The check after the loop catches one that is too short. With 1
                // h left the loop body does not run.
                for (uint64_t u = t + kHour; u < t + left; u += kHour)
                    ASSERT_EQ(state(u), now) << "mask " << mask << ", " << w[0] << "-" << w[1] << " h, change before "
                                             << (u - t) / kHour << " h";
                ASSERT_NE(state(t + left), now) << "mask " << mask << ", " << w[0] << "-" << w[1] << " h";
            }
        }
    }
}

TEST_F(TimeClockTest, CodesAndStoredSettings) {
    Clock* m = MakeMethod();
    IQxComObject* com = Com(m);
    bool fresh = true, state = true;
    uint64_t left = 7;
    EXPECT_EQ(m->Call(At(0, 9), &fresh, &state, &left), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(fresh);
    // The mask has seven day bits: 0 selects no day, and 128 is the first value beyond them.
    for (uint16_t bad : {0, 128}) {
        EXPECT_EQ(m->Configure(8 * kHour, 17 * kHour, bad), ORV_E_TIMECLOCK) << bad;
        fresh = true;
        EXPECT_EQ(m->Call(At(0, 9), &fresh, &state, &left), ORV_E_NOTCONFIGURED) << "left unconfigured";
        EXPECT_EQ(GetPara<uint16_t>(com, kParaDayMask), bad) << "Configure stores what it is given";
    }
    // A parameter write checks the whole stored setting, not just the value written. 9 h is valid
    // in itself but is refused because of the mask left by the failed Configure; writing 62 then
    // completes a valid setting.
    EXPECT_EQ(SetPara<uint64_t>(com, kParaSwitchOnTime, 9 * kHour), ORV_E_TIMECLOCK) << "the stored mask is 128";
    EXPECT_EQ(GetPara<uint64_t>(com, kParaSwitchOnTime), 8 * kHour) << "not stored";
    EXPECT_EQ(SetPara<uint16_t>(com, kParaDayMask, 62), S_OK);
    EXPECT_EQ(m->getResults(&state, &left), S_OK) << "the write configured the algorithm";
    // Unlike Configure, a refused parameter write stores nothing.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaDayMask, 0), ORV_E_TIMECLOCK);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaDayMask), 62) << "kept";
    ASSERT_EQ(m->Configure(8 * kHour, 17 * kHour, 127), S_OK);
    EXPECT_EQ(m->Call(0, &fresh, &state, &left), ORV_E_TIMEDIFFZERO);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(m->Call(At(0, 9), &fresh, nullptr, &left), ORV_E_NULLARG);
    ExpectCall(m, At(0, 9), true, 8 * kHour);
    EXPECT_EQ(m->getResults(&state, &left), S_OK);
    EXPECT_TRUE(state);
    EXPECT_EQ(left, 8 * kHour);
    // Reset clears the results but keeps the configuration, so getResults still succeeds.
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(m->getResults(&state, &left), S_OK);
    EXPECT_FALSE(state) << "Reset clears the held state";
    EXPECT_EQ(left, 0u);
    // A failed configuring write leaves the module configured.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaDayMask, 200), ORV_E_TIMECLOCK);
    // The setting in force is still 8 to 17 h on all days, so Monday 18 h to Tuesday 8 h gives 14
    // h. A failed Configure would have made this call answer ORV_E_NOTCONFIGURED.
    ExpectCall(m, At(0, 18), false, 14 * kHour);
}

TEST_F(TimeClockTest, CyclicRoadStepsOnlyOnGrowingTimesAndHoldsWhileDisabled) {
    Clock* m = MakeCyclic<Clock>([](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint64_t>(com, kParaSwitchOnTime, 8 * kHour), S_OK);
        EXPECT_EQ(SetPara<uint64_t>(com, kParaSwitchOffTime, 17 * kHour), S_OK);
    });
    const Out& out = Area1<Out>(m);
    ASSERT_EQ(Cycle(0, At(0, 9)), S_OK);
    EXPECT_EQ(out.toNext, 8 * kHour) << "configured with the stored times on entering OP";
    // A repeated time makes no step, even after the switch times moved.
    EXPECT_EQ(SetPara<uint64_t>(Com(m), kParaSwitchOffTime, 18 * kHour), S_OK);
    ASSERT_EQ(Cycle(0, At(0, 9)), S_OK);
    EXPECT_EQ(out.toNext, 8 * kHour);
    // 8 h is before the last time of 9 h, so no step is made, but 8 h becomes the last time. The
    // following 9 h then counts as growth and uses the new switch-off time: 18 - 9 = 9 h.
    ASSERT_EQ(Cycle(0, At(0, 8)), S_OK);
    EXPECT_EQ(out.toNext, 8 * kHour) << "nor does an earlier one";
    ASSERT_EQ(Cycle(0, At(0, 9)), S_OK);
    EXPECT_EQ(out.toNext, 9 * kHour) << "the earlier time was stored as the last one";
    ASSERT_EQ(Cycle(0, At(0, 11)), S_OK);
    EXPECT_EQ(out.toNext, 7 * kHour);

    SetEnable(0);
    // 20 h is past the switch-off at 18 h, so a step would have turned the state off.
    ASSERT_EQ(Cycle(0, At(0, 20)), S_OK);
    EXPECT_EQ(out.newValue, 0);
    EXPECT_EQ(out.state, 1) << "the held state";
    EXPECT_EQ(out.toNext, 7 * kHour);
    SetEnable(1);
    SetReset(1);
    // 7 h is earlier than the times before it and would make no step without the reset. Now it
    // gives off, with 8 - 7 = 1 h left.
    ASSERT_EQ(Cycle(0, At(0, 7)), S_OK) << "the reset clears the last time";
    EXPECT_EQ(out.newValue, 1);
    EXPECT_EQ(out.state, 0);
    EXPECT_EQ(out.toNext, 1 * kHour);
}

}  // namespace
