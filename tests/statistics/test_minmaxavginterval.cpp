// MinMaxAvg per interval: intervals opened by their first sample and closed
// by the first sample at or after their end, on both roads; lengths near
// 2^64; NaN, units and exponents; the codes.
#include <gtest/gtest.h>

#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvminmaxavginterval.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using MMI = CQxOrvMinMaxAvgInterval_1Ch;
using QxOrvantaLibrary::IntervalResults;

// Carries one step's outcome from either road, so the same expectations can be applied to both.
struct Out {
    HRESULT hr;
    uint8_t flag;
    IntervalResults r;
};

class IntervalTest : public OneChannelTest<MMI> {
protected:
    IntervalTest() : OneChannelTest(0x01020063, 0x02010063, 0x01010280) {}

    static Out Step(MMI* m, double x, uint64_t t, int32_t e = 0, uint32_t u = 0) {
        Value(m, x, e, u);
        // These markers differ from what a refused or a successful Call writes to the flag, so the
        // 0 expected after a refusal must have been written by Call.
        Out o{S_OK, 7, IntervalResults{-9, -9, -9, 9, 9, 9, 9, 9}};
        o.hr = m->Call(t, &o.flag, &o.r.minimum, &o.r.maximum, &o.r.average, &o.r.minimumTime, &o.r.maximumTime,
                       &o.r.elapsed, &o.r.exponent, &o.r.unit);
        return o;
    }
    // The interval length is not passed here: a cyclic module gets it as a parameter before its
    // first cycle.
    Out CycleOut(MMI* m, double x, uint64_t t) {
        Out o{};
        o.hr = Cycle(x, t);
        const IntervalOutputs a = Area1<IntervalOutputs>(m);
        o.flag = a.newValue;
        o.r = a.results;
        return o;
    }
};

// Callers reach these methods by their slot, so a change in the declaration order shows up here.
TEST_F(IntervalTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMinMaxAvgInterval_1Ch;
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    ExpectShape<I>(0x02040110, CLSID_CQxOrvMinMaxAvgInterval_1Ch, 64);
}

// A closing sample is not part of the interval it closes; it opens the next one. With 10 s, the
// samples 4, 2, 6 at 1, 2, 3 s give minimum 2, maximum 6 and mean 4 when a sample arrives at 11 s.
// That sample's value 1 is missing from the results, and elapsed restarts at 0.
TEST_F(IntervalTest, IntervalsCloseAtTheirEndOnBothRoads) {
    // Every step states the full results, because those of the last closed interval stay visible
    // while the next one runs; only elapsed moves on, as with 4 s at the sample of 15 s.
    struct Step_ {
        double x;
        uint64_t t;
        uint8_t flag;
        IntervalResults want;
    };
    constexpr uint64_t s = kSecond;
    // For the longest length, start + length would wrap: 1 s + 2^64 - 1 comes out one tick below 1
    // s, and the sample at 2 s would seem to lie past the end. In the NaN case the interval opened
    // at 110 ends at 120, yet the NaN at 125 does not close it; the sample at 126 does, with 7 as
    // its one value.
    struct Case {
        const char* what;
        uint64_t length;
        std::vector<Step_> steps;
    } cases[] = {
        {"10 s: a sample at 11 s closes the first interval",
         10 * s,
         {{4, 1 * s, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
          {2, 2 * s, 0, {0, 0, 0, 0, 0, s, 0, 0}},
          {6, 3 * s, 0, {0, 0, 0, 0, 0, 2 * s, 0, 0}},
          {1, 11 * s, 1, {2, 6, 4, 2 * s, 3 * s, 0, 0, 0}},
          {8, 15 * s, 0, {2, 6, 4, 2 * s, 3 * s, 4 * s, 0, 0}}}},
        {"a sample exactly at start + length closes",
         10,
         {{5, 100, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, {7, 110, 1, {5, 5, 5, 100, 100, 0, 0, 0}}}},
        {"a length of 2^64 - 1 never wraps into closing",
         UINT64_MAX,
         {{5, 1 * s, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, {7, 2 * s, 0, {0, 0, 0, 0, 0, s, 0, 0}}}},
        {"NaN: the held results, flag 0",
         10,
         {{5, 100, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
          {7, 110, 1, {5, 5, 5, 100, 100, 0, 0, 0}},
          {kNaN, 125, 0, {5, 5, 5, 100, 100, 0, 0, 0}},
          {1, 126, 1, {7, 7, 7, 110, 110, 0, 0, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MMI* method = Make();
        ASSERT_EQ(method->Configure(c.length), S_OK);
        // The length reaches this module as a parameter and the other one through Configure, so
        // both ways of setting it are held to the same table.
        MMI* cyclic = MakeCyclic([&](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaIntervalLength, c.length), S_OK); });
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i + 1);
            const Step_& k = c.steps[i];
            const Out m = Step(method, k.x, k.t);
            const Out y = CycleOut(cyclic, k.x, k.t);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(y.hr, S_OK);
            EXPECT_EQ(m.flag, k.flag);
            EXPECT_EQ(y.flag, k.flag);
            // Exponent and unit word are not compared, as they are 0 for all samples of this
            // table.
            for (const IntervalResults* r : {&m.r, &y.r}) {
                EXPECT_EQ(r->minimum, k.want.minimum);
                EXPECT_EQ(r->maximum, k.want.maximum);
                EXPECT_EQ(r->average, k.want.average);
                EXPECT_EQ(r->minimumTime, k.want.minimumTime);
                EXPECT_EQ(r->maximumTime, k.want.maximumTime);
                EXPECT_EQ(r->elapsed, k.want.elapsed);
            }
        }
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(IntervalTest, UnitsAndExponents) {
    MMI* m = Make();
    ASSERT_EQ(m->Configure(10), S_OK);
    // The interval opens at 100 and ends at 110, so 6000 at 110 closes it with the mean of 4000
    // and 2000 and is the first sample of the next.
    Step(m, 4000, 100, -3, 0x1);
    Step(m, 2000, 105, -3, 0x1);
    ASSERT_EQ(Step(m, 6000, 110, -3, 0x1).r.average, 3000);  // closes {4000, 2000}
    {
        SCOPED_TRACE("exponent -3 to 0 during an interval: everything divided by 1000");
        // The sample at 115 closes nothing, so these are the last results 2000, 4000 and 3000
        // carried over to exponent 0.
        const Out o = Step(m, 8, 115, 0, 0x1);
        EXPECT_EQ(o.r.minimum, 2);
        EXPECT_EQ(o.r.maximum, 4);
        EXPECT_EQ(o.r.average, 3);
        EXPECT_EQ(o.r.exponent, 0);
        // The running interval was rescaled as well: 6000 became 6, and with 8 the mean is 7. Left
        // unscaled, 6000 and 8 would give 3004.
        const Out closed = Step(m, 1, 120, 0, 0x1);
        EXPECT_EQ(closed.flag, 1);
        EXPECT_EQ(closed.r.minimum, 6);
        EXPECT_EQ(closed.r.average, 7) << "the average continues over the interval";
    }
    {
        SCOPED_TRACE("a new unit word: last results 0, a new interval");
        // The interval opened at 120 is dropped without being reported, since its values belong to
        // the old unit word.
        const Out o = Step(m, 9, 125, 0, 0x2);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.r.average, 0);
        EXPECT_EQ(o.r.unit, 0x2u);
        EXPECT_EQ(Step(m, 1, 135, 0, 0x2).r.average, 9) << "the interval opened at 125 closes at 135";
    }
}

TEST_F(IntervalTest, Codes) {
    // The blocks below share this module and build on each other: it must stay unconfigured until
    // the last one calls Configure successfully.
    MMI* m = Make();
    {
        SCOPED_TRACE("Call before Configure");
        const Out o = Step(m, 1, 10);
        EXPECT_EQ(o.hr, ORV_E_NOTCONFIGURED);
        EXPECT_EQ(o.flag, 0);
        IntervalResults r{};
        EXPECT_EQ(m->getResults(&r.minimum, &r.maximum, &r.average, &r.minimumTime, &r.maximumTime, &r.elapsed,
                                &r.exponent, &r.unit),
                  ORV_E_NOTCONFIGURED);
    }
    {
        SCOPED_TRACE("length 0 is refused and the length kept");
        EXPECT_EQ(SetPara<uint64_t>(Com(m), kParaIntervalLength, 0), ORV_E_CONFIGZERO);
        // Starts at 0, the refused value, so the read has to fill in the length that was kept.
        uint64_t length = 0;
        uint32_t size = 8;
        void* data = &length;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaIntervalLength, &size, &data, 0), S_OK);
        EXPECT_EQ(length, kSecond);
        EXPECT_EQ(m->Configure(0), ORV_E_CONFIGZERO);
        EXPECT_EQ(Step(m, 1, 10).hr, ORV_E_NOTCONFIGURED);
    }
    {
        SCOPED_TRACE("the length parameter configures the algorithm, not the module");
        // After this write getResults answers, because it needs a configured algorithm, while Call
        // still wants a Configure of the module itself.
        EXPECT_EQ(SetPara<uint64_t>(Com(m), kParaIntervalLength, 50), S_OK);
        IntervalResults r{};
        EXPECT_EQ(m->getResults(&r.minimum, &r.maximum, &r.average, &r.minimumTime, &r.maximumTime, &r.elapsed,
                                &r.exponent, &r.unit),
                  S_OK);
        EXPECT_EQ(Step(m, 1, 10).hr, ORV_E_NOTCONFIGURED);
    }
    {
        SCOPED_TRACE("null outputs");
        // Without this Configure, Call would answer ORV_E_NOTCONFIGURED and the null pointer would
        // not be what is tested.
        ASSERT_EQ(m->Configure(50), S_OK);
        Value(m, 1);
        Out o{};
        EXPECT_EQ(m->Call(10, &o.flag, &o.r.minimum, &o.r.maximum, &o.r.average, &o.r.minimumTime, nullptr,
                          &o.r.elapsed, &o.r.exponent, &o.r.unit),
                  ORV_E_NULLARG);
        EXPECT_EQ(m->getResults(&o.r.minimum, &o.r.maximum, &o.r.average, &o.r.minimumTime, &o.r.maximumTime,
                                &o.r.elapsed, nullptr, &o.r.unit),
                  ORV_E_NULLARG);
    }
}

TEST_F(IntervalTest, DisabledAndResetCycles) {
    MMI* m = MakeCyclic([](IQxComObject* com) { EXPECT_EQ(SetPara<uint64_t>(com, kParaIntervalLength, 10), S_OK); });
    CycleOut(m, 5, 100);
    ASSERT_EQ(CycleOut(m, 7, 110).r.average, 5);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    // The open interval started at 110, so a sample at 120 would close it with average 7.
    // Disabled, the cycle leaves the average at 5 and the flag at 0.
    const Out d = CycleOut(m, 100, 120);
    EXPECT_EQ(d.flag, 0);
    EXPECT_EQ(d.r.average, 5);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    producer.Write<uint8_t>(0, kAtReset, 1);
    // Reset drops the open interval and the last results before the sample is used, so 3 opens a
    // new interval at 130.
    const Out r = CycleOut(m, 3, 130);
    EXPECT_EQ(r.flag, 0) << "reset: the sample opens the first interval";
    EXPECT_EQ(r.r.average, 0);
    // Reset acts in each cycle in which it is set. Left on, the sample at 140 would open another
    // interval instead of closing the one from 130 with average 3.
    producer.Write<uint8_t>(0, kAtReset, 0);
    EXPECT_EQ(CycleOut(m, 1, 140).r.average, 3);
}

}  // namespace
