// Bandwidth classifiers: the band and its limits, change times, the limit
// checks of Configure and the parameters, and the moving band of the
// three-channel module.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "qxorvantakernel/classification/orvbandwidthclassifier.h"
#include "tests/classification/classifierfixture.h"

namespace {

using namespace qxclassify;
using Band1 = CQxOrvBandwidthClassifier_1Ch;
using Band3 = CQxOrvBandwidthClassifier_3Ch;
using Out = BandwidthOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds nothing to the shared fixture; the separate name only groups the tests of this suite.
class BandwidthClassifierTest : public ClassifierTest {};

TEST_F(BandwidthClassifierTest, BandClassesAndChangeTimes) {
    Band1* m = Make<Band1>();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->Configure(0, 1), S_OK);
    // Class 1 is the band with both limits included, 2 lies below it and 3 above it. `changed` is
    // the time of the last class change, with calls at 1, 2, 3 and so on: -0.001 comes third and
    // gives class 2 at time 3. The first class is no change, so its time stays 0.
    struct Case {
        double v;
        uint16_t cls;
        uint64_t changed;
        bool newResult;
    } cases[] = {{0, 1, 0, true}, {1, 1, 0, true}, {-0.001, 2, 3, true}, {1.001, 3, 4, true}, {0.5, 1, 5, true},
                 {kNaN, 1, 5, false}};
    uint64_t t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.v);
        ASSERT_EQ(m->setChannelValue(&c.v, 8, kTypeFloat64), S_OK);
        // The flag starts as the opposite of the expected answer and the other outputs start at 9,
        // so an output that Call leaves unwritten fails the comparison. The NaN row expects the
        // flag false but class 1 and time 5 held from the sample before.
        bool nr = !c.newResult;
        uint16_t cls = 9;
        uint64_t changed = 9;
        ASSERT_EQ(m->Call(++t, &nr, &cls, &changed), S_OK);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(nr, c.newResult);
    }
}

TEST_F(BandwidthClassifierTest, LimitsAreCheckedOutsideInit) {
    Band1* m = Make<Band1>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->Configure(0, 1), S_OK);
    // One equal and one descending pair: the limits have to ascend strictly.
    const double pairs[][2] = {{5, 5}, {6, 5}};
    for (const auto& p : pairs) {
        EXPECT_EQ(m->Configure(p[0], p[1]), ORV_E_NOTASCENDING);
        EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "configured flag cleared";
        EXPECT_EQ(GetPara<double>(com, kParaLowerLimit), p[0]) << "stored as given";
        EXPECT_EQ(GetPara<double>(com, kParaUpperLimit), p[1]);
    }
    ASSERT_EQ(m->Configure(0, 1), S_OK);
    // A single write is checked against the other stored limit: 2.0 is not below the upper 1, and
    // further down -1.0 is not above the lower 0. Unlike Configure, a refused write leaves the old
    // value and the configuration in place, so 0.5 is accepted afterwards.
    EXPECT_EQ(SetPara(com, kParaLowerLimit, 2.0), ORV_E_NOTASCENDING);
    EXPECT_EQ(GetPara<double>(com, kParaLowerLimit), 0.0) << "old value kept";
    EXPECT_EQ(SetPara(com, kParaUpperLimit, -1.0), ORV_E_NOTASCENDING);
    EXPECT_EQ(SetPara(com, kParaLowerLimit, 0.5), S_OK);

    // Two levels of configuration exist. An accepted limit write in SAFEOP is enough for
    // getResults, while Call also asks for the module's own flag, which this write does not set.
    Band1* fresh = Make<Band1>();
    ASSERT_EQ(GoTo(fresh, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara(Com(fresh), kParaUpperLimit, 2.0), S_OK);
    uint16_t cls = 9;
    uint64_t changed = 9;
    bool nr = true;
    EXPECT_EQ(fresh->getResults(&cls, &changed), S_OK) << "the algorithm is configured by the write";
    EXPECT_EQ(fresh->Call(1, &nr, &cls, &changed), ORV_E_NOTCONFIGURED) << "the module is not";

    // INIT stores unchecked; the Configure on the way to OP refuses the pair.
    Band1* cyclic = MakeCyclic<Band1>(
        [](IQxComObject* c) { EXPECT_EQ(SetPara(c, kParaLowerLimit, 2.0), S_OK); }, true, ORV_E_NOTASCENDING);
    EXPECT_EQ(GetPara<double>(Com(cyclic), kParaLowerLimit), 2.0);
    EXPECT_EQ(task.CyclicModules(), 0u) << "stays in SAFEOP";
}

TEST_F(BandwidthClassifierTest, ThreeChannelsBandMovesWithItsInputs) {
    Band3* cyclic = MakeCyclic<Band3>();
    const Out& out = Area1<Out>(cyclic);
    // Time is the row number. Row 1 has its limits reversed: 5 is below 10 and also above 0, and
    // class 2 shows that the lower limit is tested first. In row 2, 10 is not below 10 but is
    // above 0, hence class 3 at time 2. A NaN in any of the three inputs holds class and time
    // until row 6.
    struct Case {
        double v, lower, upper;
        uint8_t newResult;
        uint16_t cls;
        uint64_t changed;
    } cases[] = {
        {5, 10, 0, 1, 2, 0},      {10, 10, 0, 1, 3, 2},     {kNaN, 0, 10, 0, 3, 2},
        {5, kNaN, 10, 0, 3, 2},   {5, 0, kNaN, 0, 3, 2},    {5, 0, 10, 1, 1, 6},
    };
    uint64_t t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " in " << c.lower << ".." << c.upper);
        EXPECT_EQ(Cycle(++t, c.v, c.lower, c.upper), S_OK);
        EXPECT_EQ(out.newValue, c.newResult);
        EXPECT_EQ(out.cls, c.cls);
        EXPECT_EQ(out.changed, c.changed);
    }

    Band3* m = Make<Band3>();
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    bool nr = false;
    uint16_t cls = 9;
    uint64_t changed = 9;
    EXPECT_EQ(m->Call(1, &nr, &cls, &changed), S_OK) << "configured from construction";
    EXPECT_EQ(cls, 1) << "0 in [0, 0]";
    const double v = 7;
    // Channels count from 1 to 3, so 0 and 4 are the nearest wrong numbers on either side.
    for (uint32_t channel : {0u, 4u}) EXPECT_EQ(m->setChannelValue(channel, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->Call(2, &nr, &cls, &changed), S_OK);
    EXPECT_EQ(cls, 1) << "nothing changed";
    // Channel 2 is the lower limit. Value and upper limit are still 0, so the limits are reversed
    // here too and the lower one decides.
    EXPECT_EQ(m->setChannelValue(2, &v, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(m->Call(3, &nr, &cls, &changed), S_OK);
    EXPECT_EQ(cls, 2) << "0 below the lower limit 7";
    EXPECT_EQ(changed, 3u);
}

}  // namespace
