// Interval piece counter on the method road: intervals opened by the start
// edge, closed at the first sample at least the length after their start,
// restart, lengths that would wrap a sum and the parameter answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "qxorvantakernel/classification/orvintervalpiececounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Piece = CQxOrvIntervalPieceCounter_1Ch;

struct Shown {
    uint8_t closedNow, running;
    uint64_t closed, last, count, minimum, maximum, minStart, maxStart, elapsed;
    bool operator==(const Shown&) const = default;
};

class IntervalPieceTest : public CountingTest {
protected:
    Piece* MakeMethod(bool restart, uint64_t length) {
        Piece* m = Make<Piece>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->ConfigureChannel(2, 0.0), S_OK);
        EXPECT_EQ(m->Configure(restart, length), S_OK);
        return m;
    }
    static Shown Step(Piece* m, double v, uint64_t t, bool start) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool now = true, running = false;
        Shown s{};
        EXPECT_EQ(m->Call(t, start, &now, &running, &s.closed, &s.last, &s.count, &s.minimum, &s.maximum,
                          &s.minStart, &s.maxStart, &s.elapsed),
                  S_OK);
        s.closedNow = now;
        s.running = running;
        return s;
    }
};

TEST_F(IntervalPieceTest, StartEdgeOpensAndTheLengthClosesTheInterval) {
    Piece* m = MakeMethod(false, kSecond);
    const uint64_t t2 = 2 * kSecond;
    struct Case {
        uint64_t t;
        bool start;
        double v;
        Shown want;
    } cases[] = {
        {0, true, -1, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {200'000'000, true, 1, {0, 1, 0, 0, 1, 0, 0, 0, 0, 200'000'000}},
        {400'000'000, true, -1, {0, 1, 0, 0, 1, 0, 0, 0, 0, 400'000'000}},
        {600'000'000, true, 1, {0, 1, 0, 0, 2, 0, 0, 0, 0, 600'000'000}},
        {kSecond, true, -1, {1, 0, 1, 2, 0, 2, 2, 0, 0, kSecond}},
        // The start held at 1 opens nothing; it has to fall and rise again.
        {kSecond + 1, false, -1, {0, 0, 1, 2, 0, 2, 2, 0, 0, 0}},
        {t2, true, -1, {0, 1, 1, 2, 0, 2, 2, 0, 0, 0}},
        {t2 + 1, true, 1, {0, 1, 1, 2, 1, 2, 2, 0, 0, 1}},
        {t2 + 2, true, -1, {0, 1, 1, 2, 1, 2, 2, 0, 0, 2}},
        {t2 + 3, true, 1, {0, 1, 1, 2, 2, 2, 2, 0, 0, 3}},
        // A tie moves both times to the newer interval.
        {3 * kSecond, true, -1, {1, 0, 2, 2, 0, 2, 2, t2, t2, kSecond}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(Step(m, c.v, c.t, c.start), c.want);
    }
}

TEST_F(IntervalPieceTest, RestartAndWrap) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart);
        Piece* m = MakeMethod(restart, kSecond);
        Step(m, -1, 0, true);
        EXPECT_EQ(Step(m, 1, 500'000'000, false).count, 1u);
        const Shown s = Step(m, 1, kSecond, true);
        EXPECT_EQ(s.closedNow, restart ? 0 : 1);
        EXPECT_EQ(s.running, restart ? 1 : 0);
        EXPECT_EQ(s.last, restart ? 0u : 1u);
    }
    Piece* huge = MakeMethod(false, std::numeric_limits<uint64_t>::max());
    Step(huge, 0, kSecond, true);
    EXPECT_EQ(Step(huge, 0, 2 * kSecond, true).closedNow, 0);
    EXPECT_EQ(Step(huge, 0, std::numeric_limits<uint64_t>::max(), true).closedNow, 0);
}

TEST_F(IntervalPieceTest, ParameterAnswers) {
    Piece* m = Make<Piece>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaIntervalLength), kSecond) << "kept";
    EXPECT_EQ(m->Configure(false, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 3), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 2.0), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaRestart, 1), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 7), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->ConfigureChannel(7, 0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 7);
}

}  // namespace
