// Edge counter: counting on both roads, the time test, enable and reset
// levels, configuration through methods and parameters, the result block
// and the frame's parameter and reset rules it stands on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qxorvantakernel/counting/orvedgecounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Edge = CQxOrvEdgeCounter_1Ch;
using Out = EdgeCounterOutputs;

// Serves two purposes: as a sample that the counter skips, and as a threshold that never equals
// the stored one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Drives the counter on the method road through setChannelValue and Call; the cyclic road comes
// from the base fixture's MakeCyclic and Cycle.
class EdgeCounterTest : public CountingTest {
protected:
    // Gives a module ready for Call with its default settings. The order matters, since
    // setChannelValue and Call answer ORV_E_NOTCONFIGURED until Configure has succeeded. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    Edge* MakeMethod() {
        Edge* m = Make<Edge>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(), S_OK);
        return m;
    }
    // The flags are bytes here so that they compare directly with the bytes of the cyclic output
    // area.
    struct Step {
        HRESULT hr;
        uint8_t newResult, edge;
        uint64_t count, lastEdge;
    };
    // Sets the sample first, then steps, since Call works on the value last stored. The result
    // code of Call is handed back unchecked for the test to judge.
    static Step Call(Edge* m, double v, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        // Both start as true, so a step without an edge passes only if Call really clears them.
        bool nr = true, edge = true;
        Step s{};
        s.hr = m->Call(t, &nr, &edge, &s.count, &s.lastEdge);
        s.newResult = nr;
        s.edge = edge;
        return s;
    }
};

// The time steps back on purpose. At 45 nothing is stepped and the outputs of 50 stay, but 45 is
// remembered, so 47 counts as growth and steps: the flag drops to 0. Had 50 stayed the last time,
// 47 and 48 would both be skipped and the count would stay 2 instead of reaching 3.
TEST_F(EdgeCounterTest, CyclicRoadStepsOnlyWhenTheTimeGrowsAndFollowsEnableAndResetLevels) {
    Edge* m = MakeCyclic<Edge>();
    const Out& out = Area1<Out>(m);
    // The rows form one sequence on one module and depend on their order, so a row cannot be moved
    // or removed alone.
    struct Case {
        uint64_t t;
        double v;
        uint8_t enable, reset;
        uint8_t newResult;
        uint64_t count, lastEdge;
    } cases[] = {
        {10, 0, 1, 0, 0, 0, 0},   {20, 1, 1, 0, 1, 1, 20},  {30, 1, 1, 0, 0, 1, 20},
        {40, 0, 1, 0, 0, 1, 20},  {50, 2, 1, 0, 1, 2, 50},
        {50, 0, 1, 0, 1, 2, 50},  // same time: no step, outputs held
        {45, 0, 1, 0, 1, 2, 50},  // earlier time: no step, but it becomes the last time
        {47, 0, 1, 0, 0, 2, 50},  {48, 3, 1, 0, 1, 3, 48},
        {60, 0, 0, 0, 0, 3, 48},  // disabled: stored results, flags clear
        {70, 5, 1, 1, 0, 0, 0},   // reset level held: counts cleared, the sample primes
        {80, 0, 1, 1, 0, 0, 0},   {90, 0, 1, 0, 0, 0, 0},   {100, 1, 1, 0, 1, 1, 100},
    };
    // Enable and reset are levels read by the cycle, so both are set before it in each row, even
    // when unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t << ", v = " << c.v);
        SetEnable(c.enable);
        SetReset(c.reset);
        EXPECT_EQ(Cycle(c.v, c.t), S_OK);
        EXPECT_EQ(out.newValue, c.newResult);
        // With this counter a new result means an edge, so one expected column covers both flags.
        EXPECT_EQ(out.edge, c.newResult);
        EXPECT_EQ(out.count, c.count);
        EXPECT_EQ(out.lastEdge, c.lastEdge);
    }
}

// Each row runs on a fresh pair of modules with the same settings, so no count or previous sample
// carries over. In the tolerance row, 9.6 is 0.4 away from 10 and enters the band, 10.4 stays
// inside and adds nothing, 12 leaves it, and 10.5 enters again: a distance of exactly 0.5 still
// counts as equal.
TEST_F(EdgeCounterTest, BothRoadsCountTheSameEdges) {
    struct Case {
        const char* what;
        int16_t op;
        double threshold, tolerance;
        std::vector<double> values;
        // Running totals after each sample, not the edges of that sample.
        std::vector<uint64_t> counts;
    } cases[] = {
        {"defaults: >= 1.0, the first sample primes", 2, 1.0, 0.0, {0, 1, 1, 0, 2}, {0, 1, 1, 1, 2}},
        {"a first sample above the threshold is not counted", 2, 1.0, 0.0, {5, 0, 5}, {0, 0, 1}},
        {"NaN skipped: the next sample compares with the last valid one", 1, 1.0, 0.0, {0, kNaN, 2, kNaN, 0, 3},
         {0, 0, 1, 1, 1, 2}},
        {"equal within a tolerance", 5, 10.0, 0.5, {0, 9.6, 10.4, 12, 10.5}, {0, 1, 1, 1, 2}},
        {"falling below", 3, 0.0, 0.0, {1, -1, -2, 1, -0.5}, {0, 1, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One setup for both roads, so they cannot differ in their parameters. Each write is
        // checked together with the stored operator, and the default operator is valid, so the
        // intermediate combinations are accepted too.
        auto setup = [&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaCountTolerance, c.tolerance), S_OK);
            EXPECT_EQ(SetPara(com, kParaCountThreshold, c.threshold), S_OK);
            EXPECT_EQ(SetPara(com, kParaCountOperator, c.op), S_OK);
        };
        Edge* method = Make<Edge>();
        setup(Com(method));
        ASSERT_EQ(GoTo(method, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(method->Configure(), S_OK);
        Edge* cyclic = MakeCyclic<Edge>(setup);
        const Out& out = Area1<Out>(cyclic);
        for (size_t i = 0; i < c.values.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            // Starts at 1000 and grows with each sample, because the cyclic road would skip a
            // repeated time that the method road still steps on.
            const uint64_t t = 1000 * (i + 1);
            const Step s = Call(method, c.values[i], t);
            ASSERT_EQ(Cycle(c.values[i], t), S_OK);
            EXPECT_EQ(s.hr, S_OK);
            EXPECT_EQ(s.count, c.counts[i]);
            // The cyclic outputs are compared with the method's answers, so both roads must agree
            // on flags and times for which the table has no column.
            EXPECT_EQ(out.count, s.count);
            EXPECT_EQ(out.newValue, s.newResult);
            EXPECT_EQ(out.edge, s.edge);
            EXPECT_EQ(out.lastEdge, s.lastEdge);
        }
        // Takes this row's module out of operation before the next row creates another cyclic one,
        // since one Cycle can drive several modules.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// Follows one module from an invalid stored code back to a working configuration, so each step
// builds on what the previous one left stored.
TEST_F(EdgeCounterTest, ConfigurationAnswersAndWhatStaysStored) {
    Edge* m = Make<Edge>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(m->ConfigureChannel(7, 1.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->Configure(), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 7) << "ConfigureChannel stores an invalid code";
    // The failed Configure must leave the flag at 0, although the code itself was stored.
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "not configured";

    struct Case {
        const char* what;
        uint32_t id;
        // Raw bytes let one table hold values of different types and also a wrong size: the float
        // 2.0f gives 4 bytes where the threshold needs 8.
        std::vector<uint8_t> bytes;
        HRESULT expected;
    };
    auto bytes = [](auto v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    const Case cases[] = {
        {"threshold while the stored code is 7", kParaCountThreshold, bytes(2.0), ORV_E_COMPAREOPERATOR},
        {"operator 0", kParaCountOperator, bytes(int16_t(0)), ORV_E_COMPAREOPERATOR},
        {"type code 16 stays stored", kParaTypeCode1, bytes(uint16_t(16)), ORV_E_TYPECODE},
        {"threshold of 4 bytes", kParaCountThreshold, bytes(2.0f), QX_E_INVALIDSIZE},
        {"operator 3", kParaCountOperator, bytes(int16_t(3)), S_OK},
        {"then the threshold", kParaCountThreshold, bytes(2.0), S_OK},
    };
    // The rows depend on each other: the threshold is refused while the stored code is invalid and
    // accepted once operator 3 has been stored. The stored type code 16 does not hinder that.
    for (const Case& c : cases)
        EXPECT_EQ(com->QxSetObjPara(c.id, static_cast<uint32_t>(c.bytes.size()), c.bytes.data(), 0), c.expected)
            << c.what;
    EXPECT_EQ(GetPara<double>(com, kParaCountThreshold), 2.0);
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 3);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaTypeCode1), 16);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "parameters never set the module's configured flag";

    EXPECT_EQ(m->ConfigureChannel(2, 1.0), S_OK);
    EXPECT_EQ(m->Configure(), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
}

// Covers the refusals in cyclic mode first, then those before Configure, then the bad arguments,
// and only then counts.
TEST_F(EdgeCounterTest, MethodRoadRefusalsConversionAndStartCount) {
    Edge* cyclic = MakeCyclic<Edge>();
    bool nr = true, edge = true;
    uint64_t count = 9, last = 9;
    EXPECT_EQ(cyclic->Call(1, &nr, &edge, &count, &last), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->setInitial(100), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->getResults(&count, &last), ORV_E_INCYCLICMODE);
    const double two = 2.0;
    EXPECT_EQ(cyclic->setChannelValue(&two, 8, kTypeFloat64), ORV_E_INCYCLICMODE);

    Edge* m = Make<Edge>();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(m->setChannelValue(&two, 8, kTypeFloat64), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(m->Call(1, &nr, &edge, &count, &last), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(nr) << "not configured clears the new-result flag";
    ASSERT_EQ(m->Configure(), S_OK);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->setChannelValue(&two, 4, kTypeFloat64), ORV_E_INPUTRANGE) << "size below the type's width";
    EXPECT_EQ(m->Call(1, &nr, nullptr, &count, &last), ORV_E_NULLARG);

    // The first sample after configuration only primes, so the later samples compare with 0.0.
    EXPECT_EQ(Call(m, 0.0, 10).count, 0u);
    EXPECT_EQ(m->setChannelValue(&two, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(m->setChannelValue(&two, 8, 0), ORV_E_TYPENOTSUPPORTED) << "type 0 stores 0.0";
    // Had the 2.0 survived the refused call, this step would rise from 0.0 past the threshold 1.0
    // and count 1.
    ASSERT_EQ(m->Call(20, &nr, &edge, &count, &last), S_OK);
    EXPECT_EQ(count, 0u) << "the value is 0.0, not 2.0";

    EXPECT_EQ(m->setInitial(100), S_OK);
    ASSERT_EQ(m->getResults(&count, &last), S_OK);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(last, 0u) << "the time of the last edge stays";
    // The start count replaces the stored count and leaves the previous sample alone: 2.0 still
    // rises from 0.0, giving 100 + 1.
    const Step s = Call(m, 2.0, 30);
    EXPECT_EQ(s.count, 101u);
    EXPECT_EQ(s.lastEdge, 30u);
    EXPECT_TRUE(s.newResult && s.edge);
    EXPECT_EQ(Call(m, 2.0, 30).count, 101u) << "the method road steps on a repeated time";
}

// A value equal to the stored one is answered without reconfiguring; any other replaces the
// comparator, which allocates. An injected allocation failure therefore shows whether a write
// reconfigured.
TEST_F(EdgeCounterTest, ExactF64ParametersCompareByValue) {
    Edge* m = MakeMethod();
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 0.0), S_OK);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, -0.0), S_OK) << "-0.0 equals the stored 0.0";
    EXPECT_FALSE(std::signbit(GetPara<double>(com, kParaCountThreshold))) << "and is not stored";

    EXPECT_EQ(SetPara(com, kParaCountThreshold, kNaN), S_OK);
    // Makes the next allocation fail. Setting 0 below switches the failure off again.
    host.allocator.FailNth(1);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, kNaN), ORV_E_NOMEMORY) << "a NaN is never equal: reconfigured";
    host.allocator.FailNth(0);
    bool nr, edge;
    uint64_t count, last;
    // The old comparator is gone before the new one exists, so a failed allocation leaves nothing
    // to step with, while the flag read below still says configured.
    EXPECT_EQ(m->Call(1, &nr, &edge, &count, &last), ORV_E_NOTCONFIGURED) << "the algorithm lost its comparator";
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "the module's flag stays";
    // Recovery needs a value that differs from the stored one, since an equal one would not
    // rebuild the comparator.
    EXPECT_EQ(SetPara(com, kParaCountTolerance, 0.5), S_OK) << "the next reconfiguration recovers";
    EXPECT_EQ(m->Call(2, &nr, &edge, &count, &last), S_OK);
}

TEST_F(EdgeCounterTest, WithoutAResultBlockUntilOneIsHandedIn) {
    // Creation allocates the object, its name, then the result block.
    host.allocator.FailNth(3);
    Edge* m = Make<Edge>();
    host.allocator.FailNth(0);
    // A missing result block does not fail the creation; it shows only in the calls that need the
    // block.
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->Configure(), S_OK);
    // Creation may already have logged messages, so the count is taken here and only the growth is
    // checked.
    const size_t before = host.logger.Created().size();
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    const std::vector<uint32_t> ids = CreatedIds();
    ASSERT_EQ(ids.size(), before + 1) << "one message";
    EXPECT_EQ(ids.back(), 0x3008u);

    bool nr, edge;
    uint64_t count = 0, last = 0;
    EXPECT_EQ(m->Call(1, &nr, &edge, &count, &last), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->getResults(&count, &last), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->setInitial(5), ORV_E_NORESULTBLOCK);

    // The data passed with the request (8 bytes announced) is itself the block.
    std::vector<uint8_t> caller(16, 0);
    // The module is handed the address, not a copy, so the vector has to outlive its use. The
    // length must be 8 although the block itself takes 16 bytes, the count followed by the time of
    // the last edge.
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 16, caller.data(), 0), QX_E_INVALIDSIZE);
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, caller.data(), 0), S_OK);
    EXPECT_EQ(m->setInitial(41), S_OK);
    // The first sample primes, so the start count of 41 stays; 3.0 at time 6 then makes it 42.
    EXPECT_EQ(Call(m, 0.0, 5).count, 41u);
    EXPECT_EQ(Call(m, 3.0, 6).count, 42u);
    uint64_t inPlace[2];
    // Read straight from the caller's memory, which shows that the module counts in it without any
    // call to fetch results.
    std::memcpy(inPlace, caller.data(), sizeof inPlace);
    EXPECT_EQ(inPlace[0], 42u);
    EXPECT_EQ(inPlace[1], 6u);
    EXPECT_EQ(m->Reset(), S_OK);
    std::memcpy(inPlace, caller.data(), sizeof inPlace);
    // Reset clears the handed-in block in place and does not detach it.
    EXPECT_EQ(inPlace[0], 0u);
}

}  // namespace
