// Threshold classifier: the classes and their direction, entry times on the
// method road, the cyclic road's time test, reset and enable levels, and
// reconfiguration through parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "qxorvantakernel/classification/orvthresholdclassifier.h"
#include "tests/classification/classifierfixture.h"

namespace {

using namespace qxclassify;
using Threshold = CQxOrvThresholdClassifier_1Ch;
using Out = ThresholdClassifierOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds the method road to the fixture: MakeMethod gives a configured module in SAFEOP, and Call
// sets one value and steps the module at a given time. The cyclic tests use MakeCyclic and Cycle
// and read area 1 instead.
class ThresholdClassifierTest : public ClassifierTest {
protected:
    Threshold* MakeMethod(double first, double second) {
        Threshold* m = Make<Threshold>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(first, second), S_OK);
        return m;
    }
    struct Step {
        HRESULT hr;
        bool newResult;
        uint16_t cls;
        uint64_t time2, time3;
    };
    // newResult starts as true, so a false in the returned step was written by the module, as for
    // the NaN sample. The value is set before each call because the module classifies what its
    // channel holds at that moment.
    static Step Call(Threshold* m, double v, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        Step s{};
        s.newResult = true;
        s.hr = m->Call(t, &s.newResult, &s.cls, &s.time2, &s.time3);
        return s;
    }
};

TEST_F(ThresholdClassifierTest, ClassesFollowTheOrderOfTheThresholds) {
    // With 10 / 20 a value below 10 is class 1, from 10 up to but not including 20 class 2, and
    // from 20 on class 3. With 20 / 10 the comparisons turn round: above 20 is class 1 and 10
    // itself is class 3. Equal thresholds behave as ascending ones with an empty class 2, so 14 is
    // class 1 and 15 is class 3.
    struct Case {
        double first, second;
        std::vector<double> values;
        std::vector<uint16_t> classes;
    } cases[] = {
        {10, 20, {9.999, 10, 19.999, 20, kInf}, {1, 2, 2, 3, 3}},
        {20, 10, {20.001, 20, 10.001, 10}, {1, 2, 2, 3}},
        {15, 15, {15, 14}, {3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " / " << c.second);
        Threshold* m = MakeMethod(c.first, c.second);
        for (size_t i = 0; i < c.values.size(); ++i) {
            const Step s = Call(m, c.values[i], i + 1);
            EXPECT_EQ(s.hr, S_OK);
            EXPECT_EQ(s.cls, c.classes[i]) << "value " << c.values[i];
        }
    }
}

TEST_F(ThresholdClassifierTest, EntryTimesOnTheMethodRoad) {
    Threshold* m = MakeMethod(10, 20);
    {
        Step s{};
        // No channel value is set before this call, so it classifies what Configure left in the
        // channel.
        s.hr = m->Call(1, &s.newResult, &s.cls, &s.time2, &s.time3);
        EXPECT_EQ(s.cls, 1) << "Configure cleared the value: 0.0 is class 1";
    }
    // Without this the call above would count as the first sample, and the 25 at time 1 would be
    // an entry into class 3 and stamp a time.
    ASSERT_EQ(m->Reset(), S_OK);
    // The first sample stamps nothing, though it lands in class 3. Class 1 has no entry time of
    // its own, so the 5 at time 2 leaves both at 0. Then 15 stamps time2 with 3 and 25 stamps
    // time3 with 4. The NaN keeps class and times, succeeds, and clears newResult.
    struct Case {
        uint64_t t;
        double v;
        uint16_t cls;
        uint64_t time2, time3;
        bool newResult;
    } cases[] = {
        {1, 25, 3, 0, 0, true}, {2, 5, 1, 0, 0, true}, {3, 15, 2, 3, 0, true},
        {4, 25, 3, 3, 4, true}, {5, kNaN, 3, 3, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        const Step s = Call(m, c.v, c.t);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.cls, c.cls);
        EXPECT_EQ(s.time2, c.time2);
        EXPECT_EQ(s.time3, c.time3);
        EXPECT_EQ(s.newResult, c.newResult);
    }
    uint16_t cls = 0;
    uint64_t t2 = 0, t3 = 0;
    ASSERT_EQ(m->getResults(&cls, &t2, &t3), S_OK);
    EXPECT_EQ(cls, 3);
    EXPECT_EQ(t2, 3u);
    EXPECT_EQ(t3, 4u);
}

TEST_F(ThresholdClassifierTest, CyclicRoadStepsOnGrowingTimesAndFollowsResetAndEnable) {
    Threshold* m = MakeCyclic<Threshold>();
    const Out& out = Area1<Out>(m);
    // After time 5 the sample at 3 is not classified, but 3 becomes the time to compare with. That
    // is why 4 steps, although it is less than 5, and enters class 2 at time 4. With reset held
    // each cycle counts as a first sample, so the move from class 1 to class 2 at time 9 stamps no
    // time.
    struct Case {
        uint64_t t;
        double v;
        uint8_t enable, reset;
        uint8_t newResult;
        uint16_t cls;
        uint64_t time2, time3;
    } cases[] = {
        {5, 25, 1, 0, 1, 3, 0, 0},
        {5, 15, 1, 0, 1, 3, 0, 0},  // same time: area 1 as it was
        {3, 15, 1, 0, 1, 3, 0, 0},  // earlier: as it was, but the new reference
        {4, 15, 1, 0, 1, 2, 4, 0},
        {6, 25, 0, 0, 0, 2, 4, 0},  // disabled: the held class, flag cleared
        {7, 25, 1, 1, 1, 3, 0, 0},  // reset held: state cleared every cycle, then classified
        {8, 5, 1, 1, 1, 1, 0, 0},
        {9, 15, 1, 1, 1, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        // Both levels are set before the cycle, which reads them together with the value and the
        // time.
        SetEnable(c.enable);
        SetReset(c.reset);
        EXPECT_EQ(Cycle(c.t, c.v), S_OK);
        EXPECT_EQ(out.newValue, c.newResult);
        EXPECT_EQ(out.cls, c.cls);
        EXPECT_EQ(out.time2, c.time2);
        EXPECT_EQ(out.time3, c.time3);
    }
}

TEST_F(ThresholdClassifierTest, UnboundEnableAndTaskZero) {
    Threshold* idle = MakeCyclic<Threshold>(
        [](IQxComObject* com) { EXPECT_EQ(SetPara<uint8_t>(com, 0x02040012, 1), S_OK); }, false);
    const Out& out = Area1<Out>(idle);
    // The value 25 would give a class from 1 to 3 if it were classified. The class stays 0 through
    // three growing times, so the module idles while its cycles still succeed.
    for (uint64_t t = 1; t <= 3; ++t) EXPECT_EQ(Cycle(t, 25), S_OK);
    EXPECT_EQ(out.cls, 0) << "enable reads 1 without a link, which is the enable level";

    const size_t before = task.CyclicModules();
    // A task id of 0 lets the module reach OP without joining a task. The count of cyclic modules
    // stays the same, and the logger has to hold a message with event 0x1004.
    Threshold* off = MakeCyclic<Threshold>([](IQxComObject* com) { EXPECT_EQ(SetPara(com, 0x03002060, 0u), S_OK); });
    EXPECT_EQ(task.CyclicModules(), before) << "no task, never stepped";
    EXPECT_EQ(GetPara<uint8_t>(Com(off), 0x02040011), 0) << "without a task nothing configures it";
    const auto& created = host.logger.Created();
    EXPECT_TRUE(std::any_of(created.begin(), created.end(), [](const auto& r) { return r.eventId == 0x1004; }));
    EXPECT_EQ(Cycle(4, 25), S_OK);
    EXPECT_EQ(Area1<Out>(off).cls, 0);
}

TEST_F(ThresholdClassifierTest, ThresholdParametersReconfigure) {
    Threshold* m = Make<Threshold>();
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPara(com, kParaFirstThreshold, 1.0), S_OK) << "INIT: stored only";
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // In SAFEOP the write passes 1 / 2 on to the algorithm but does not mark the module as
    // configured. Call is therefore refused while getResults already succeeds.
    EXPECT_EQ(SetPara(com, kParaSecondThreshold, 2.0), S_OK) << "SAFEOP: the algorithm is configured";
    bool nr = true;
    uint16_t cls = 9;
    uint64_t t2 = 0, t3 = 0;
    EXPECT_EQ(m->Call(1, &nr, &cls, &t2, &t3), ORV_E_NOTCONFIGURED) << "the module stays unconfigured";
    EXPECT_EQ(m->getResults(&cls, &t2, &t3), S_OK) << "the algorithm is configured";

    ASSERT_EQ(m->Configure(10, 20), S_OK);
    EXPECT_EQ(GetPara<double>(com, kParaFirstThreshold), 10.0);
    // Only the first threshold changes. Together with the stored second one, 20, it reverses the
    // direction from ascending to descending.
    EXPECT_EQ(SetPara(com, kParaFirstThreshold, 30.0), S_OK);
    EXPECT_EQ(SetPara(com, kParaClassTolerance, 0.5), S_OK);
    EXPECT_EQ(Call(m, 35, 1).cls, 1) << "30 / 20 is descending: above the first is class 1";
    EXPECT_EQ(Call(m, 25, 2).cls, 2);
    // This call repeats time 2 and still changes the class. The method road has no test for
    // growing times, unlike the cyclic one.
    EXPECT_EQ(Call(m, 20, 2).cls, 3);
    // 20.4 lies within 0.5 of the threshold 20. If the tolerance counted, it could be taken for
    // class 3, but it is class 2 like any value above 20 and up to 30.
    EXPECT_EQ(Call(m, 20.4, 3).cls, 2) << "the tolerance has no effect";
}

}  // namespace
