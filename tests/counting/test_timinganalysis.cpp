// Timing analysis: ON and OFF phases of one level condition on both roads,
// the running time flushed on leaving OP, by a configuration and at
// destruction without counting it twice, time going backwards, and the
// interface's shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/counting/orvtiminganalysis.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using qxprobe::SlotOf;
using Timing = CQxOrvTimingAnalysis_1Ch;
using Out = TimingOutputs;
using QxOrvantaLibrary::TimingBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Shown {
    uint8_t newResult, state;
    uint64_t onCount;
    int64_t current;
    uint64_t totalOn, totalOff;
    bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(new " << int(s.newResult) << ", state " << int(s.state) << ", ON count " << s.onCount
              << ", current " << s.current << ", total ON " << s.totalOn << ", total OFF " << s.totalOff << ")";
}
Shown Of(const Out& o) { return {o.newValue, o.state, o.onCount, o.current, o.totalOn, o.totalOff}; }

class TimingTest : public CountingTest {
protected:
    Timing* MakeMethod(void* block = nullptr) {
        Timing* m = Make<Timing>();
        if (block) {
            EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
        }
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(), S_OK);
        return m;
    }
    static HRESULT Step(Timing* m, double v, uint64_t t, Shown* s) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool nr = true, state = false;
        const HRESULT hr = m->Call(t, &nr, &state, &s->onCount, &s->current, &s->totalOn, &s->totalOff);
        s->newResult = nr;
        s->state = state;
        return hr;
    }
    static Shown Step(Timing* m, double v, uint64_t t) {
        Shown s{};
        EXPECT_EQ(Step(m, v, t, &s), S_OK) << t;
        return s;
    }
    static Shown Held(Timing* m) {
        Shown s{};
        bool state = false;
        EXPECT_EQ(m->getResults(&state, &s.onCount, &s.current, &s.totalOn, &s.totalOff), S_OK);
        s.state = state;
        return s;
    }
    static TimingBlock Block(const void* block) {
        TimingBlock b;
        std::memcpy(&b, block, sizeof b);
        return b;
    }
};

TEST_F(TimingTest, PhasesOnBothRoads) {
    Timing* method = MakeMethod();
    Timing* cyclic = MakeCyclic<Timing>();
    const Out& out = Area1<Out>(cyclic);
    struct Case {
        uint64_t t;
        double v;
        Shown want;
    } cases[] = {
        {100, 1, {1, 1, 1, 0, 0, 0}},  // a first sample that holds is a change into ON
        {150, 1, {1, 1, 1, 50, 50, 0}},
        {200, 0, {1, 0, 1, 0, 100, 0}},
        {250, kNaN, {0, 0, 1, 0, 100, 0}},  // held results, nothing stepped
        {300, 0, {1, 0, 1, 100, 100, 100}},
        {400, 1, {1, 1, 2, 0, 100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t " << c.t);
        EXPECT_EQ(Step(method, c.v, c.t), c.want);
        ASSERT_EQ(Cycle(c.v, c.t), S_OK);
        EXPECT_EQ(Of(out), c.want);
    }
    Shown s{};
    EXPECT_EQ(Step(method, 1, 0, &s), ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(s.newResult, 0);

    // Disabled: the held results with the flag 0; a repeated time is not stepped.
    SetEnable(0);
    ASSERT_EQ(Cycle(1, 450), S_OK);
    EXPECT_EQ(Of(out), (Shown{0, 1, 2, 0, 100, 200}));
    SetEnable(1);
    ASSERT_EQ(Cycle(1, 450), S_OK);
    EXPECT_EQ(out.newValue, 0) << "450 is not past the last processed time";
    ASSERT_EQ(Cycle(1, 500), S_OK);
    EXPECT_EQ(Of(out), (Shown{1, 1, 2, 100, 200, 200}));

    // A threshold write while the stored code is invalid is refused and not kept.
    IQxComObject* com = Com(method);
    EXPECT_EQ(method->ConfigureChannel(7, 1.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 2.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<double>(com, kParaCountThreshold), 1.0);
}

// Leaving OP adds the running time to the block; neither a second leave, nor
// the phase's end, nor the outputs add that part again.
TEST_F(TimingTest, RunningTimeFlushedOnce) {
    // Caller blocks outlive the modules, which write into them when destroyed.
    alignas(8) static uint8_t block[24];
    std::memset(block, 0, sizeof block);
    Timing* m = MakeMethod(block);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);  // method road in OP: no task
    for (auto [t, v] : {std::pair{100, 1.0}, {150, 1.0}, {200, 0.0}, {300, 0.0}, {400, 1.0}}) Step(m, v, t);
    EXPECT_EQ(Step(m, 1, 450).totalOn, 150u);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Block(block).totalOn, 150u);
    EXPECT_EQ(Held(m).totalOn, 150u) << "outputs do not add the flushed part again";
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Block(block).totalOn, 150u);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(Step(m, 0, 500), (Shown{1, 0, 2, 0, 200, 200}));
    EXPECT_EQ(Block(block).totalOn, 200u);
    EXPECT_EQ(Block(block).totalOff, 200u);

    // Destruction right after a flush adds nothing more to a caller's block.
    alignas(8) static uint8_t other[24];
    std::memset(other, 0, sizeof other);
    Timing* d = MakeMethod(other);
    ASSERT_EQ(GoTo(d, QX_STATE_OP), S_OK);
    for (auto [t, v] : {std::pair{100, 1.0}, {200, 0.0}, {400, 1.0}, {450, 1.0}}) Step(d, v, t);
    ASSERT_EQ(GoTo(d, QX_STATE_SAFEOP), S_OK);
    std::erase(made, Com(d));
    EXPECT_EQ(Com(d)->Release(), 0u);
    EXPECT_EQ(Block(other).totalOn, 150u);
    EXPECT_EQ(Block(other).onCount, 2u);
}

TEST_F(TimingTest, ConfigurationAndNewBlockStartOver) {
    alignas(8) static uint8_t block[24];
    std::memset(block, 0, sizeof block);
    Timing* m = MakeMethod(block);
    Step(m, 1, 100);
    Step(m, 1, 150);
    // Configure adds the 50 running and restarts: the next holding sample is a new change into ON.
    ASSERT_EQ(m->Configure(), S_OK);
    EXPECT_EQ(Block(block).totalOn, 50u);
    EXPECT_EQ(Step(m, 1, 200), (Shown{1, 1, 2, 0, 50, 0}));
    EXPECT_EQ(Step(m, 0, 300), (Shown{1, 0, 2, 0, 150, 0}));

    // Destruction of a module with its own block and a running phase; a block
    // handed in mid-phase receives the whole phase at its end.
    Timing* n = MakeMethod();
    Step(n, 1, 100);
    Step(n, 1, 150);
    ASSERT_EQ(GoTo(n, QX_STATE_OP), S_OK);
    ASSERT_EQ(GoTo(n, QX_STATE_SAFEOP), S_OK);  // 50 flushed into the own block
    alignas(8) static uint8_t fresh[24];
    std::memset(fresh, 0, sizeof fresh);
    ASSERT_EQ(Com(n)->QxSetObjPara(kParaCallerBlock, 8, fresh, 0), S_OK);
    EXPECT_EQ(Held(n).totalOn, 50u) << "the running 50 on an empty block";
    EXPECT_EQ(Step(n, 0, 200).totalOn, 100u);
    EXPECT_EQ(Block(fresh).totalOn, 100u);
}

TEST_F(TimingTest, TimeGoingBackwardsIsRefused) {
    Timing* m = MakeMethod();
    Step(m, 1, 100);
    Step(m, 0, 200);
    Shown s{};
    EXPECT_EQ(Step(m, 0, 150, &s), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(s.newResult, 0);
    EXPECT_EQ(Held(m), (Shown{0, 0, 1, 0, 100, 0}));
    EXPECT_EQ(Step(m, 0, 250), (Shown{1, 0, 1, 50, 100, 50}));
    EXPECT_EQ(Step(m, kNaN, 120), (Shown{0, 0, 1, 50, 100, 50})) << "a NaN answers the held results first";
    // After a reset any time starts over.
    ASSERT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Step(m, 0, 20), (Shown{1, 0, 0, 0, 0, 0}));
}

TEST_F(TimingTest, EnteringOpZeroesACallerBlockAndResetHolds) {
    alignas(8) static uint8_t block[24];
    std::memset(block, 0x5A, sizeof block);
    Timing* m = MakeCyclic<Timing>([](IQxComObject* com) {
        EXPECT_EQ(com->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
    });
    EXPECT_EQ(Block(block).onCount, 0u);
    EXPECT_EQ(Block(block).totalOff, 0u);
    const Out& out = Area1<Out>(m);
    ASSERT_EQ(Cycle(1, 10), S_OK);
    ASSERT_EQ(Cycle(1, 30), S_OK);
    // Reset held: every cycle starts a new ON phase at its own time.
    SetReset(1);
    ASSERT_EQ(Cycle(1, 40), S_OK);
    ASSERT_EQ(Cycle(1, 50), S_OK);
    EXPECT_EQ(Of(out), (Shown{1, 1, 1, 0, 0, 0}));
    SetReset(0);
    ASSERT_EQ(Cycle(1, 70), S_OK);
    EXPECT_EQ(Of(out), (Shown{1, 1, 1, 20, 20, 0}));
}

TEST(TimingShape, SlotsIdsAndAreas) {
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::Reset), 3u);
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::setChannelValue), 4u);
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::Call), 5u);
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::getResults), 6u);
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::ConfigureChannel), 7u);
    EXPECT_EQ(SlotOf(&IQxOrvTimingAnalysis_1Ch::Configure), 8u);
    EXPECT_TRUE(Timing::kClassId == CLSID_CQxOrvTimingAnalysis_1Ch);
    EXPECT_TRUE(IQxOrvTimingAnalysis_1Ch::kIid == (GUID{0x02040106, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_EQ(Timing::InputArea::kBytes, 24u);
}

}  // namespace
