// Timer: on-delay, off-delay and pulse on both roads, times going backwards,
// configuration checks (a preset beyond the signed range included), the
// restart on reconfiguration and a held reset, and the interface's shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/counting/orvtimer.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using qxprobe::SlotOf;
using Timer = CQxOrvTimer_1Ch;
using Out = TimerOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kMs = 1'000'000;
// 2^63 is the first value a signed 64-bit number cannot hold. Presets from here up are refused;
// one less is the largest accepted.
constexpr uint64_t kHalfRange = uint64_t{1} << 63;

// Groups the outputs, so one comparison covers all three and a failure prints them together.
struct Shown {
    uint8_t newResult, q;
    uint64_t elapsed;
    bool operator==(const Shown&) const = default;
};
// Found by gtest through the namespace of Shown. The casts matter: a uint8_t streams as a
// character, so 0 and 1 would print as control characters.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(new " << int(s.newResult) << ", Q " << int(s.q) << ", elapsed " << s.elapsed << ")";
}

class TimerTest : public CountingTest {
protected:
    Timer* MakeMethod(int16_t mode) {
        Timer* m = Make<Timer>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(mode, kSecond), S_OK);
        return m;
    }
    // Sets the mode alone. ModesOnBothRoads holds this timer against one configured with 1 s, so
    // it depends on the default preset also being 1 s.
    Timer* MakeCyclicMode(int16_t mode) {
        return MakeCyclic<Timer>([mode](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaTimerMode, mode), S_OK); });
    }
    // The new-result flag starts as true, so a refused call has to clear it to read 0. The
    // overload below expects success; use this one when the code itself is under test.
    static HRESULT Step(Timer* m, double v, uint64_t t, Shown* s) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool nr = true, q = false;
        const HRESULT hr = m->Call(t, &nr, &q, &s->elapsed);
        s->newResult = nr;
        s->q = q;
        return hr;
    }
    static Shown Step(Timer* m, double v, uint64_t t) {
        Shown s{};
        EXPECT_EQ(Step(m, v, t, &s), S_OK) << t;
        return s;
    }
};

TEST_F(TimerTest, ModesOnBothRoads) {
    struct Sample {
        uint64_t ms;
        double v;
        uint8_t q;
        uint64_t elapsedMs;
    };
    struct Case {
        const char* name;
        int16_t mode;
        std::vector<Sample> samples;
    } cases[] = {
        {"on-delay",
         QxOrvantaLibrary::kTimerOnDelay,
         {{10000, 1, 0, 0}, {10500, 1, 0, 500}, {11000, 1, 1, 1000}, {12000, 1, 1, 1000}, {12500, 0, 0, 0},
          // A fall clears the timing; Q can rise only a preset after the next rise.
          {13000, 1, 0, 0}, {13900, 1, 0, 900}, {14000, 0, 0, 0}, {14200, 1, 0, 0}, {15100, 1, 0, 900}}},
        {"off-delay",
         QxOrvantaLibrary::kTimerOffDelay,
         {{10000, 1, 1, 0}, {11000, 0, 1, 0}, {11500, 0, 1, 500}, {12000, 0, 0, 1000}, {13000, 0, 0, 1000},
          // A rise during the delay holds Q and clears elapsed.
          {14000, 1, 1, 0}, {14500, 0, 1, 0}, {15000, 1, 1, 0}}},
        {"pulse",
         QxOrvantaLibrary::kTimerPulse,
         {{10000, 1, 1, 0}, {10400, 0, 1, 400}, {10700, 1, 1, 700}, {11000, 1, 0, 1000}, {11500, 1, 0, 1000},
          {12000, 0, 0, 1000}, {12200, 1, 1, 0}}},
    };
    // With the 1 s preset, on-delay sets Q at 11000 ms after the rise at 10000, and elapsed then
    // stays at 1000. Off-delay times from the fall at 11000 and drops Q at 12000. A pulse is not
    // restarted by the second rise at 10700, where elapsed reads 700, and while the input stays 1
    // after its end no new pulse starts; that takes a fall and another rise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timer* method = MakeMethod(c.mode);
        Timer* cyclic = MakeCyclicMode(c.mode);
        const Out& out = Area1<Out>(cyclic);
        for (const Sample& s : c.samples) {
            SCOPED_TRACE(testing::Message() << s.ms << " ms");
            const Shown want{1, s.q, s.elapsedMs * kMs};
            EXPECT_EQ(Step(method, s.v, s.ms * kMs), want);
            ASSERT_EQ(Cycle(s.v, s.ms * kMs), S_OK);
            EXPECT_EQ((Shown{out.newValue, out.q, out.elapsed}), want);
        }
        // NaN: Q and elapsed as they were, flag 0; a disabled cycle the same.
        const Shown last{0, c.samples.back().q, c.samples.back().elapsedMs * kMs};
        // 20000 ms lies well past the last sample. In the on-delay case a normal step would have
        // raised elapsed from 900 to 1000 ms and set Q, so unchanged values show that NaN makes no
        // step.
        EXPECT_EQ(Step(method, kNaN, 20000 * kMs), last);
        SetEnable(0);
        ASSERT_EQ(Cycle(1, 20000 * kMs), S_OK);
        EXPECT_EQ((Shown{out.newValue, out.q, out.elapsed}), last);
        // The next mode's cycles need the enable on again.
        SetEnable(1);
    }
}

TEST_F(TimerTest, SampleBeforeTheStartHasWaitedNothing) {
    Timer* m = MakeMethod(QxOrvantaLibrary::kTimerOnDelay);
    EXPECT_EQ(Step(m, 1, 10 * kSecond), (Shown{1, 0, 0}));
    // The times are unsigned, so 9 s - 10 s would wrap to a huge wait, pass the preset and set Q.
    // Elapsed is held at 0 instead, and 11 s then gives the full 1 s.
    EXPECT_EQ(Step(m, 1, 9 * kSecond), (Shown{1, 0, 0})) << "not 2^64 - 10^9";
    EXPECT_EQ(Step(m, 1, 11 * kSecond), (Shown{1, 1, kSecond}));
    Timer* tof = MakeMethod(QxOrvantaLibrary::kTimerOffDelay);
    Step(tof, 1, 10 * kSecond);
    Step(tof, 0, 11 * kSecond);
    // The delay began at 11 s. A wrapped difference for 5 s would end it and drop Q early; the
    // pulse below would be cut short in the same way.
    EXPECT_EQ(Step(tof, 0, 5 * kSecond), (Shown{1, 1, 0}));
    Timer* tp = MakeMethod(QxOrvantaLibrary::kTimerPulse);
    Step(tp, 1, 10 * kSecond);
    EXPECT_EQ(Step(tp, 1, 9 * kSecond), (Shown{1, 1, 0}));
}

TEST_F(TimerTest, ConfigurationChecks) {
    Timer* m = Make<Timer>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    struct Case {
        int16_t mode;
        uint64_t preset;
        HRESULT want;
    } cases[] = {
        {4, kSecond, ORV_E_TIMERMODE},  {0, 0, ORV_E_TIMERMODE},          {1, 0, ORV_E_CONFIGZERO},
        {1, kHalfRange, ORV_E_CONFIGZERO}, {3, UINT64_MAX, ORV_E_CONFIGZERO}, {2, kHalfRange - 1, S_OK},
        {1, kSecond, S_OK},
    };
    // The mode is checked before the preset, so mode 0 with preset 0 reports the mode. Refused and
    // accepted rows share one timer, which shows that a refused Configure clears the configured
    // flag and a good one sets it again.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", preset " << c.preset);
        EXPECT_EQ(m->Configure(c.mode, c.preset), c.want);
        EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), c.want == S_OK ? 1 : 0) << "configured flag";
    }
    // The operator is checked after the mode; a refused row keeps the stored value.
    EXPECT_EQ(m->ConfigureChannel(9, 0.0), ORV_E_COMPAREOPERATOR);
    // The refused ConfigureChannel above still stored its operator 9. A wrong mode is reported
    // first, and with a good mode the stored operator makes Configure fail until a valid one
    // replaces it.
    EXPECT_EQ(m->Configure(7, kSecond), ORV_E_TIMERMODE);
    EXPECT_EQ(m->Configure(1, kSecond), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->ConfigureChannel(1, 0.0), S_OK);
    EXPECT_EQ(m->Configure(1, kSecond), S_OK);
    // Parameter writes behave differently: a refused one leaves the stored value as it was, so
    // mode 1 and the 1 s preset can still be read back.
    EXPECT_EQ(SetPara<int16_t>(com, kParaTimerMode, 0), ORV_E_TIMERMODE);
    EXPECT_EQ(GetPara<int16_t>(com, kParaTimerMode), 1);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaTimerPreset, kHalfRange), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaTimerPreset, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaTimerPreset), kSecond);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 0), ORV_E_COMPAREOPERATOR);
    Shown s{};
    // Time 0 is refused. The call must not start the timer although the input is 1, so the results
    // below stay at 0; q and elapsed are preset to other values to prove that getResults writes
    // them.
    EXPECT_EQ(Step(m, 1, 0, &s), ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(s.newResult, 0);
    bool q = true;
    uint64_t elapsed = 5;
    EXPECT_EQ(m->getResults(&q, &elapsed), S_OK);
    EXPECT_EQ((Shown{0, q, elapsed}), (Shown{0, 0, 0}));
}

TEST_F(TimerTest, ReconfigurationRestartsTheTimer) {
    Timer* m = MakeMethod(QxOrvantaLibrary::kTimerOnDelay);
    IQxComObject* com = Com(m);
    Step(m, 1, 10 * kSecond);
    EXPECT_EQ(Step(m, 1, 11 * kSecond).q, 1);
    // A new preset: Q 0, elapsed 0, and the held input counts as a new rise.
    EXPECT_EQ(SetPara<uint64_t>(com, kParaTimerPreset, 2 * kSecond), S_OK);
    bool q = true;
    uint64_t elapsed = 5;
    // The results are cleared by the write itself, before any new sample arrives.
    EXPECT_EQ(m->getResults(&q, &elapsed), S_OK);
    EXPECT_EQ((Shown{0, q, elapsed}), (Shown{0, 0, 0}));
    // The input never fell, but timing starts again at 12 s, so Q returns at 14 s under the 2 s
    // preset.
    EXPECT_EQ(Step(m, 1, 12 * kSecond), (Shown{1, 0, 0}));
    EXPECT_EQ(Step(m, 1, 14 * kSecond), (Shown{1, 1, 2 * kSecond}));
    // A threshold that the value no longer passes.
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 5.0), S_OK);
    EXPECT_EQ(Step(m, 1, 15 * kSecond), (Shown{1, 0, 0}));
    EXPECT_EQ(SetPara(com, kParaCountTolerance, 0.5), S_OK);
}

// Reset held: every cycle resets and then steps, since the reset clears the
// last processed time.
TEST_F(TimerTest, HeldResetStopsTheOnDelayAndLetsTheOffDelayFollow) {
    // One Cycle steps both timers with the same input, enable and reset.
    Timer* ton = MakeCyclicMode(QxOrvantaLibrary::kTimerOnDelay);
    Timer* tof = MakeCyclicMode(QxOrvantaLibrary::kTimerOffDelay);
    const Out& a = Area1<Out>(ton);
    const Out& b = Area1<Out>(tof);
    SetReset(1);
    // The reset also forgets the previous input. Every 1 is therefore a fresh rise: the on-delay
    // starts over with elapsed 0 and never reaches its preset, while the off-delay sets Q. A 0 is
    // not seen as a fall, so the off-delay has nothing to time and Q goes off in that same cycle.
    const double values[] = {1, 1, 1, 0, 0, 1, 0};
    for (size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        // i + 1 keeps the times growing and above 0.
        ASSERT_EQ(Cycle(values[i], (i + 1) * kSecond), S_OK);
        EXPECT_EQ((Shown{a.newValue, a.q, a.elapsed}), (Shown{1, 0, 0}));
        EXPECT_EQ((Shown{b.newValue, b.q, b.elapsed}), (Shown{1, uint8_t(values[i] > 0), 0}));
    }
}

TEST(TimerShape, SlotsIdsAndAreas) {
    // Clients compiled against the interface call by slot number, so a method inserted or moved
    // would make them call the wrong one. A method can be added after slot 8 without shifting
    // these.
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::Reset), 3u);
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::setChannelValue), 4u);
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::Call), 5u);
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::getResults), 6u);
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::ConfigureChannel), 7u);
    EXPECT_EQ(SlotOf(&IQxOrvTimer_1Ch::Configure), 8u);
    EXPECT_TRUE(Timer::kClassId == CLSID_CQxOrvTimer_1Ch);
    // The identifier is written out here so that an accidental change to the interface's own
    // constant fails the test.
    EXPECT_TRUE(IQxOrvTimer_1Ch::kIid == (GUID{0x02040114, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_EQ(Timer::InputArea::kBytes, 24u);
}

}  // namespace
