// Interval piece counter: intervals opened by the start
// edge, closed at the first sample at least the length after their start,
// restart, lengths that would wrap a sum, the parameter answers, the cyclic
// road with its start link, and the result block.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "qxorvantakernel/classification/orvintervalpiececounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Piece = CQxOrvIntervalPieceCounter_1Ch;

// One step's outputs in the order of the table rows below. The defaulted comparison checks all ten
// at once, so a row has to state held values too.
struct Shown {
    uint8_t closedNow, running;
    uint64_t closed, last, count, minimum, maximum, minStart, maxStart, elapsed;
    bool operator==(const Shown&) const = default;
};

class IntervalPieceTest : public CountingTest {
protected:
    // Operator 2 with threshold 0.0 counts the step from -1 to 1 and not the way back. The channel
    // is set before Configure, which then gives the restart flag and the interval length.
    Piece* MakeMethod(bool restart, uint64_t length) {
        Piece* m = Make<Piece>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->ConfigureChannel(2, 0.0), S_OK);
        EXPECT_EQ(m->Configure(restart, length), S_OK);
        return m;
    }
    static Shown Step(Piece* m, double v, uint64_t t, bool start) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        // The closed flag starts as true, so a step that closes nothing has to clear it to pass.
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
    // The wanted values are closedNow, running, closed, last, count, minimum, maximum, minStart,
    // maxStart and elapsed. The first interval sees edges at 200 and 600 ms; at exactly one second
    // it closes, moves its 2 to last, minimum and maximum and sets the running count to 0. The
    // second opens at `t2`, also counts 2 and closes at 3 seconds.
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

// At one second the start rises again in the very sample that completes the length. With restart
// the interval begins anew and nothing is closed, so last stays 0; without it the interval closes
// with its one edge.
TEST_F(IntervalPieceTest, RestartAndWrap) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart);
        Piece* m = MakeMethod(restart, kSecond);
        Step(m, -1, 0, true);
        // The start has fallen here, yet the edge is counted: a low start does not end a running
        // interval.
        EXPECT_EQ(Step(m, 1, 500'000'000, false).count, 1u);
        const Shown s = Step(m, 1, kSecond, true);
        EXPECT_EQ(s.closedNow, restart ? 0 : 1);
        EXPECT_EQ(s.running, restart ? 1 : 0);
        EXPECT_EQ(s.last, restart ? 0u : 1u);
    }
    // Start plus length would wrap to one less than kSecond, a time already passed at the next
    // sample. Elapsed time compared with the length has no such wrap: even at the largest time it
    // is kSecond short of the length.
    Piece* huge = MakeMethod(false, std::numeric_limits<uint64_t>::max());
    Step(huge, 0, kSecond, true);
    EXPECT_EQ(Step(huge, 0, 2 * kSecond, true).closedNow, 0);
    EXPECT_EQ(Step(huge, 0, std::numeric_limits<uint64_t>::max(), true).closedNow, 0);
}

TEST_F(IntervalPieceTest, ParameterAnswers) {
    Piece* m = Make<Piece>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // A refused parameter write keeps the length. The refused Configure below does not: the
    // operator, threshold and restart writes after it carry acceptable values and still get the
    // zero-length code.
    EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaIntervalLength), kSecond) << "kept";
    EXPECT_EQ(m->Configure(false, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 3), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 2.0), ORV_E_CONFIGZERO);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaRestart, 1), ORV_E_CONFIGZERO);
    // The operator is checked ahead of the length: with the zero length still in place, 7 gets the
    // operator's code. It is stored all the same and reads back.
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 7), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->ConfigureChannel(7, 0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 7);
}

TEST_F(IntervalPieceTest, EdgesAgainstTheThresholdAndStartsSeenPastNaN) {
    Piece* m = Make<Piece>();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->ConfigureChannel(2, 0.5), S_OK);
    ASSERT_EQ(m->Configure(false, kSecond), S_OK);
    // This counter does not set its first sample aside. The previous value begins at 0.0, so a
    // first sample of 1 already is an edge over 0.5, and it counts in the interval opened by the
    // same call.
    EXPECT_EQ(Step(m, 1, 5, true).count, 1u) << "1 against the cleared previous 0.0 crosses 0.5";

    Piece* nan = MakeMethod(false, kSecond);
    Step(nan, -1, 1, false);
    // A NaN sample takes over neither the value nor the start state. The start was last seen low
    // at time 1, so it still counts as rising at time 3 and the interval begins there, not at 2.
    EXPECT_EQ(Step(nan, std::numeric_limits<double>::quiet_NaN(), 2, true).running, 0);
    const Shown s = Step(nan, -1, 3, true);
    EXPECT_EQ(s.running, 1) << "the start that rose during the NaN";
    EXPECT_EQ(s.elapsed, 0u) << "the interval starts at 3";

    // A first interval without edges: 0 is both extremes, and stays the minimum.
    Piece* empty = MakeMethod(false, kSecond);
    Step(empty, -1, 0, true);
    const Shown first = Step(empty, -1, kSecond, true);
    EXPECT_EQ(first.closed, 1u);
    EXPECT_EQ(first.minimum, 0u);
    EXPECT_EQ(first.maximum, 0u);
    // The start has to be seen low once before it can open the second interval.
    Step(empty, -1, 2 * kSecond, false);
    Step(empty, -1, 2 * kSecond + 1, true);
    Step(empty, 1, 2 * kSecond + 2, true);
    Step(empty, -1, 2 * kSecond + 3, true);
    // The interval runs from 2 s + 1 to 3 s + 1 and so closes here. The edge of this closing
    // sample still belongs to it: with the one at 2 s + 2 the count is 2, which becomes the
    // maximum.
    const Shown second = Step(empty, 1, 3 * kSecond + 1, true);
    EXPECT_EQ(second.closed, 2u);
    EXPECT_EQ(second.minimum, 0u);
    EXPECT_EQ(second.maximum, 2u);
}

TEST_F(IntervalPieceTest, CyclicRoadSkipsTimeZeroAndInvertsTheStart) {
    // Offset of the start byte in the producer's area 0.
    constexpr uint32_t kAtStart = 26;
    for (const uint8_t invert : {0, 1}) {
        SCOPED_TRACE(int(invert));
        // Link and inversion are set before OP, because the start link has to be bound on the way
        // there.
        Piece* m = MakeCyclic<Piece>([&](IQxComObject* com) {
            EXPECT_EQ(SetLinkPara(com, kParaFlagLink1, kProducerId, 0, kAtStart), S_OK);
            EXPECT_EQ(SetPara<uint8_t>(com, kParaStartInvert, invert), S_OK);
        });
        const IntervalPieceOutputs& out = Area1<IntervalPieceOutputs>(m);
        producer.Write<uint8_t>(0, kAtStart, 1);
        EXPECT_EQ(Cycle(-1, 0), S_OK);
        EXPECT_EQ(out.running, 0) << "time 0 is not past the last time: no step";
        EXPECT_EQ(Cycle(-1, 1), S_OK);
        EXPECT_EQ(out.running, invert ? 0 : 1) << "start byte 1, inverted: no start";
        // Without inversion the interval opened at time 1 runs on although the start falls, so
        // elapsed is 1 at time 2. With inversion this 0 is the rising start, so the interval opens
        // only now and elapsed is 0.
        producer.Write<uint8_t>(0, kAtStart, 0);
        EXPECT_EQ(Cycle(-1, 2), S_OK);
        EXPECT_EQ(out.running, 1);
        EXPECT_EQ(out.elapsed, invert ? 0u : 1u);
    }
}

TEST_F(IntervalPieceTest, StartLinkMustBind) {
    Piece* m = Make<Piece>();
    IQxComObject* com = Com(m);
    // Sets up the module by hand, with task, value link and time link but no start link, so that
    // binding fails after other links have succeeded.
    ASSERT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
    ASSERT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 0, kAtValue1), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    void* none = nullptr;
    // The expected code is asked from the server with object id 0, so the test follows whatever
    // the host answers for a source that does not exist.
    const HRESULT bindCode = host.server.QueryObjectInterface(0, &IID_IQxADI, &none);
    ASSERT_TRUE(QX_FAILED(bindCode));
    EXPECT_EQ(GoTo(m, QX_STATE_OP), bindCode) << "the start link names no source";
    // A failed step to OP must leave no trace: the module is back in SAFEOP, the pointers already
    // fetched from the producer are returned and the task has no module to cycle.
    uint32_t state = 0;
    ASSERT_EQ(com->GetObjState(&state), S_OK);
    EXPECT_EQ(state, static_cast<uint32_t>(QX_STATE_SAFEOP));
    EXPECT_EQ(producer.OutstandingPointers(), 0) << "value and time given back";
    EXPECT_EQ(task.CyclicModules(), 0u);
}

TEST_F(IntervalPieceTest, ResultBlockMissingOrHandedIn) {
    // Creation allocates the object, its name, then the result block.
    host.allocator.FailNth(3);
    // A missing result block does not make creation fail. The module can still reach SAFEOP and
    // reports the lack when a method needs the block.
    Piece* m = Make<Piece>();
    host.allocator.FailNth(0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(Com(m), 0x02040010, 0), S_OK);  // message level 0: sources name the method
    const size_t before = host.logger.Created().size();
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    ASSERT_EQ(host.logger.Created().size(), before + 1) << "one message";
    EXPECT_EQ(host.logger.Created().back().eventId, 0x3008u);
    ASSERT_FALSE(host.logger.Sent().empty());
    EXPECT_EQ(host.logger.Sent().back().source, "counter.QxOrvantaKernelQxCom::CQxOrvIntervalPieceCounter_1Ch::Reset() ");

    // A handed-in block with statistics in it: an accepted change clears them there.
    uint64_t block[6] = {7, 1, 9, 100, 200, 1};
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
    // Configuring clears the 7 intervals the block came with. One interval with a single edge
    // follows, so words 0 and 2 read 1 afterwards and not 8 or the old 9.
    ASSERT_EQ(m->ConfigureChannel(2, 0.0), S_OK);
    ASSERT_EQ(m->Configure(false, kSecond), S_OK);
    Step(m, -1, 0, true);
    Step(m, 1, 1, true);
    EXPECT_EQ(Step(m, -1, kSecond, true).closed, 1u);
    EXPECT_EQ(block[0], 1u) << "counted in place";
    EXPECT_EQ(block[2], 1u);
    EXPECT_EQ(SetPara(Com(m), kParaCountThreshold, 0.5), S_OK);
    for (uint64_t word : block) EXPECT_EQ(word, 0u);
}

}  // namespace
