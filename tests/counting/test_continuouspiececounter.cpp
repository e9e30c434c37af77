// Continuous piece counter: intervals laid end to end on sample times on
// both roads, minimum and maximum with their start times, ties, lengths
// that would wrap a sum, changes of length while an interval runs, the
// disabled cycle and the parameter answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Piece = CQxOrvContinuousPieceCounter_1Ch;
using Out = PieceOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kMs = 1'000'000;

// What a step shows, in area-1 order after the flag.
struct Shown {
    uint8_t closedNow;
    uint64_t closed, last, running, minimum, maximum, minStart, maxStart, elapsed;
    bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(closed now " << int(s.closedNow) << ", closed " << s.closed << ", last " << s.last << ", running "
              << s.running << ", min " << s.minimum << " at " << s.minStart << ", max " << s.maximum << " at "
              << s.maxStart << ", elapsed " << s.elapsed << ")";
}
Shown Of(const Out& o) {
    return {o.newValue, o.closed, o.lastCount, o.running, o.minimum, o.maximum, o.minStart, o.maxStart, o.elapsed};
}

class PieceTest : public CountingTest {
protected:
    Piece* MakeMethod(uint64_t length) {
        Piece* m = Make<Piece>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(length), S_OK);
        return m;
    }
    static Shown Step(Piece* m, double v, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool now = true;
        Shown s{};
        EXPECT_EQ(m->Call(t, &now, &s.closed, &s.last, &s.running, &s.minimum, &s.maximum, &s.minStart, &s.maxStart,
                          &s.elapsed),
                  S_OK);
        s.closedNow = now;
        return s;
    }
};

TEST_F(PieceTest, IntervalsCloseOnTheFirstSampleAtOrPastTheirEndOnBothRoads) {
    Piece* method = MakeMethod(kSecond);
    Piece* cyclic = MakeCyclic<Piece>([](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, kSecond), S_OK);
    });
    const Out& out = Area1<Out>(cyclic);
    const uint64_t s1 = 1000 * kMs, s2 = 2000 * kMs, s53 = 5300 * kMs;
    struct Case {
        uint64_t ms;
        double v;
        Shown want;
    } cases[] = {
        {1000, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  // opens the first interval
        {1200, 1, {0, 0, 0, 1, 0, 0, 0, 0, 200 * kMs}},
        {1400, 0, {0, 0, 0, 1, 0, 0, 0, 0, 400 * kMs}},
        {1600, 1, {0, 0, 0, 2, 0, 0, 0, 0, 600 * kMs}},
        {2000, 0, {1, 1, 2, 0, 2, 2, s1, s1, 1000 * kMs}},
        {2500, 1, {0, 1, 2, 1, 2, 2, s1, s1, 500 * kMs}},
        // Many lengths passed: one closed interval, none with count 0.
        {5300, 0, {1, 2, 1, 0, 1, 2, s2, s1, 3300 * kMs}},
        {5400, 1, {0, 2, 1, 1, 1, 2, s2, s1, 100 * kMs}},
        // A tie with the minimum moves its time to the newer interval.
        {6300, 0, {1, 3, 1, 0, 1, 2, s53, s1, 1000 * kMs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms");
        const uint64_t t = c.ms * kMs;
        EXPECT_EQ(Step(method, c.v, t), c.want);
        ASSERT_EQ(Cycle(c.v, t), S_OK);
        EXPECT_EQ(Of(out), c.want);
    }
    // Disabled: the held results, nothing closes however much time passed.
    SetEnable(0);
    ASSERT_EQ(Cycle(0, 9000 * kMs), S_OK);
    Shown held = cases[8].want;
    held.closedNow = 0;
    EXPECT_EQ(Of(out), held);
    SetEnable(1);
    ASSERT_EQ(Cycle(1, 9100 * kMs), S_OK);
    EXPECT_EQ(out.newValue, 1) << "the first enabled sample closes it";
    EXPECT_EQ(out.lastCount, 1u);
}

TEST_F(PieceTest, LengthsAndChangesWhileAnIntervalRuns) {
    // A length whose end would wrap: nothing closes.
    Piece* huge = MakeMethod(std::numeric_limits<uint64_t>::max());
    for (uint64_t s = 1; s <= 3; ++s) EXPECT_EQ(Step(huge, double(s % 2), s * kSecond).closed, 0u) << s;

    // Threshold, code and tolerance changes keep the counts; a shorter length
    // closes the running interval at the next sample past its new end.
    Piece* m = MakeMethod(10 * kSecond);
    IQxComObject* com = Com(m);
    Step(m, 0, 1 * kSecond);
    EXPECT_EQ(Step(m, 1, 2 * kSecond).running, 1u);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 0.5), S_OK);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 1), S_OK);
    EXPECT_EQ(SetPara(com, kParaCountTolerance, 0.25), S_OK);
    EXPECT_EQ(Step(m, 0, 3 * kSecond).running, 1u);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 2 * kSecond), S_OK);
    const Shown s = Step(m, 1, 3500 * kMs);
    EXPECT_EQ(s.closedNow, 1);
    EXPECT_EQ(s.last, 2u) << "the closing edge counts in the interval it closes";

    // NaN: nothing changes; a NaN first sample opens nothing.
    Piece* fresh = MakeMethod(kSecond);
    EXPECT_EQ(Step(fresh, kNaN, 1 * kSecond), (Shown{}));
    Step(fresh, 0, 5 * kSecond);
    EXPECT_EQ(Step(fresh, 1, 5500 * kMs).elapsed, 500 * kMs) << "the interval opened at 5 s, not 1 s";
}

TEST_F(PieceTest, ParameterAnswers) {
    Piece* m = Make<Piece>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaIntervalLength), 3'600'000'000'000u) << "kept";
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 9), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->Configure(0), ORV_E_CONFIGZERO) << "Configure stores a length of 0";
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 1), ORV_E_CONFIGZERO) << "the stored length is 0";
    EXPECT_EQ(m->ConfigureChannel(8, 1.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 5), ORV_E_COMPAREOPERATOR) << "the stored code is 8";
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 3.0), ORV_E_COMPAREOPERATOR) << "stored, reconfiguration fails";
    EXPECT_EQ(GetPara<double>(com, kParaCountThreshold), 3.0);
    EXPECT_EQ(m->ConfigureChannel(2, 1.0), S_OK);
    EXPECT_EQ(m->Configure(kSecond), S_OK);
    uint64_t v[8];
    EXPECT_EQ(m->getResults(v, v + 1, v + 2, v + 3, v + 4, v + 5, nullptr, v + 7), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7), S_OK);
}

}  // namespace
