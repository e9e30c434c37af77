// Slope analysis: slopes over the window with their times, the extremes,
// units and exponents, equal and backward times, the window setting, the
// caller's record; the cyclic road against the method road.
#include <gtest/gtest.h>

#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvslopeanalysis.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using Sl = CQxOrvSlopeAnalysis_1Ch;
using QxOrvantaLibrary::SlopeRecord;
using QxOrvantaLibrary::SlopeResults;

constexpr uint64_t kMs = 1'000'000;

// What one Call returned, kept by value so that a test can compare it after later steps.
struct Out {
    HRESULT hr;
    bool flag;
    SlopeResults r;
};

// Step is the method road: it sets the input value, calls the module and returns all outputs
// together, and Held reads the same outputs back through getResults. A window of n needs n + 1
// samples, because a slope is taken between the newest sample and the one n before it.
class SlopeTest : public OneChannelTest<Sl> {
protected:
    SlopeTest() : OneChannelTest(0x01020074, 0x02010074, 0x010102A0) {}

    Sl* Configured(uint32_t window) {
        Sl* m = Make();
        EXPECT_EQ(m->Configure(window), S_OK);
        return m;
    }
    static Out Step(Sl* m, uint64_t t, double x, int32_t e = 0, uint32_t u = 0) {
        // The value, exponent and unit are not arguments of Call, so they have to be set before
        // it.
        Value(m, x, e, u);
        Out o{};
        // Starts as true, so a false flag afterwards proves that the call cleared it.
        o.flag = true;
        SlopeResults& r = o.r;
        o.hr = m->Call(t, &o.flag, &r.slope, &r.minimum, &r.maximum, &r.valueDifference, &r.timeDifference,
                       &r.slopeTime, &r.minimumTime, &r.maximumTime, &r.exponent, &r.unit);
        return o;
    }
    static SlopeResults Held(Sl* m) {
        SlopeResults r{};
        EXPECT_EQ(m->getResults(&r.slope, &r.minimum, &r.maximum, &r.valueDifference, &r.timeDifference, &r.slopeTime,
                                &r.minimumTime, &r.maximumTime, &r.exponent, &r.unit),
                  S_OK);
        return r;
    }
};

TEST_F(SlopeTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvSlopeAnalysis_1Ch;
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    // Checks the interface id, the class id and the size given here through the shared helper.
    ExpectShape<I>(0x02040403, CLSID_CQxOrvSlopeAnalysis_1Ch, 80);
}

TEST_F(SlopeTest, WindowOfTwoWithItsExtremes) {
    // The slopes are (4 - 0) / 2 s = 2 at 2 s, (5 - 1) / 2 s = 2 at 3 s, and (3 - 4) / 2 s = -0.5
    // at 4 s. The last one replaces the minimum and leaves the maximum with its time of 3 s.
    Sl* m = Configured(2);
    EXPECT_FALSE(Step(m, kSecond, 0).flag);
    EXPECT_FALSE(Step(m, 2 * kSecond, 1).flag);
    Out o = Step(m, 3 * kSecond, 4);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.r.slope, 2);
    EXPECT_EQ(o.r.slopeTime, 2 * kSecond) << "the middle of the window";
    EXPECT_EQ(o.r.minimum, 2);
    EXPECT_EQ(o.r.maximum, 2);
    EXPECT_EQ(o.r.valueDifference, 4);
    EXPECT_EQ(o.r.timeDifference, static_cast<int64_t>(2 * kSecond));
    o = Step(m, 4 * kSecond, 5);
    EXPECT_EQ(o.r.slope, 2);
    EXPECT_EQ(o.r.minimumTime, 3 * kSecond) << "a slope equal to the extreme moves its time";
    EXPECT_EQ(o.r.maximumTime, 3 * kSecond);
    o = Step(m, 5 * kSecond, 3);
    EXPECT_EQ(o.r.slope, -0.5);
    EXPECT_EQ(o.r.minimum, -0.5);
    EXPECT_EQ(o.r.minimumTime, 4 * kSecond);
    EXPECT_EQ(o.r.maximum, 2);
    EXPECT_EQ(o.r.maximumTime, 3 * kSecond);
    const SlopeResults held = Held(m);
    // Compares all the bytes, so getResults must return exactly what the last Call did.
    EXPECT_EQ(std::memcmp(&held, &o.r, sizeof held), 0);
}

// Samples come every 100 ms from 1 s to 2 s. The eleventh is the first with a partner ten samples
// back, and the middle of that 1 s window is 1.5 s.
TEST_F(SlopeTest, RampOverTenSamples) {
    Sl* m = Configured(10);
    Out o{};
    for (int i = 0; i < 11; ++i) {
        const uint64_t t = kSecond + i * 100 * kMs;
        o = Step(m, t, 3.5 * (static_cast<double>(t) / 1e9) + 7);
        EXPECT_EQ(o.flag, i == 10) << "sample " << i + 1;
    }
    EXPECT_NEAR(o.r.slope, 3.5, 1e-12);
    EXPECT_EQ(o.r.slopeTime, 2 * kSecond - 500 * kMs) << "the newest minus half the window";
}

TEST_F(SlopeTest, UnitsExponentsAndEqualTimes) {
    Sl* m = Configured(2);
    Out o = Step(m, kSecond, 1000, -3, 0x101);
    EXPECT_EQ(o.r.unit, 0x1u) << "per second";
    Step(m, 2 * kSecond, 3000, -3, 0x101);
    o = Step(m, 3 * kSecond, 5000, -3, 0x101);
    EXPECT_EQ(o.r.slope, 2000);
    // Exponent 0 follows -3, so the stored 3000 and 5000 become 3 and 5, and the earlier extreme
    // of 2000 becomes 2. Without that rescaling the difference would mix two scales, 11 - 3000.
    o = Step(m, 4 * kSecond, 11, 0, 0x101);
    EXPECT_TRUE(o.flag);
    EXPECT_DOUBLE_EQ(o.r.slope, 4) << "(11 - 3) over 2 s: the ring was divided by 1000";
    EXPECT_DOUBLE_EQ(o.r.minimum, 2);
    EXPECT_DOUBLE_EQ(o.r.maximum, 4);
    EXPECT_EQ(o.r.exponent, 0);
    {
        SCOPED_TRACE("equal times at the window ends: no slope, differences updated");
        Sl* e = Configured(2);
        Step(e, kSecond, 1);
        Step(e, 2 * kSecond, 2);
        Step(e, 3 * kSecond, 3);
        // Two samples may share a time as long as the window ends differ: this one is paired with
        // the value 2 at 2 s.
        Step(e, 3 * kSecond, 4);
        // Now both window ends lie at 3 s, with values 3 and 9. Dividing by the time difference is
        // impossible, so the call succeeds without a new slope but reports the differences 6 and
        // 0.
        o = Step(e, 3 * kSecond, 9);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_FALSE(o.flag);
        EXPECT_EQ(o.r.slope, 2) << "the last slope, (4 - 2) over 1 s, stays";
        EXPECT_EQ(o.r.valueDifference, 6);
        EXPECT_EQ(o.r.timeDifference, 0);
    }
    {
        SCOPED_TRACE("a new unit word restarts");
        // Slopes in different units cannot share extremes, so the ring starts again with this
        // sample and minimum and maximum go back to 0.
        o = Step(m, 5 * kSecond, 1, 0, 0x1);
        EXPECT_FALSE(o.flag);
        EXPECT_EQ(o.r.minimum, 0);
        EXPECT_EQ(o.r.maximum, 0);
        EXPECT_EQ(o.r.unit, 0xF01u);
    }
}

TEST_F(SlopeTest, RefusedTimesAndWindows) {
    Sl* m = Configured(2);
    EXPECT_EQ(Step(m, 0, 1).hr, ORV_E_TIMEDIFFZERO);
    Step(m, kSecond, 0);
    Step(m, 2 * kSecond, 1);
    // The sample also carries a new exponent. Its time must be refused before the ring is
    // rescaled, or the slope of (4 - 0) / 2 s below would come out wrong.
    EXPECT_EQ(Step(m, kSecond + 1, 50, -3).hr, ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(Step(m, 0, 1).hr, ORV_E_TIMEDIFFZERO);
    const Out o = Step(m, 3 * kSecond, 4);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.r.slope, 2) << "the ring was left as it was";

    for (uint32_t window : {0u, 0xFFFFFFFFu, 0x20000000u}) {
        SCOPED_TRACE(window);
        // A refused parameter write keeps the old window, so the module can go on with it.
        EXPECT_EQ(SetPara(Com(m), kParaSlopeWindow, window), ORV_E_WINDOWZERO);
        uint32_t held = 0, length = 4;
        void* p = &held;
        EXPECT_EQ(Com(m)->QxGetObjPara(kParaSlopeWindow, &length, &p, 0), S_OK);
        EXPECT_EQ(held, 2u) << "old window kept";
    }
    // A refused Configure, in contrast, leaves the module unconfigured.
    EXPECT_EQ(m->Configure(0), ORV_E_WINDOWZERO);
    bool flag = true;
    double d;
    // The null pointers are deliberate: the missing configuration is reported ahead of them and
    // the flag is cleared. The same call after a good Configure gives ORV_E_NULLARG and leaves the
    // flag untouched.
    EXPECT_EQ(m->Call(kSecond, &flag, &d, &d, &d, &d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    // A valid window by parameter does not stand in for Configure, as the next Call shows.
    EXPECT_EQ(SetPara(Com(m), kParaSlopeWindow, 1u), S_OK);
    flag = true;
    EXPECT_EQ(m->Call(kSecond, &flag, &d, &d, &d, &d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ORV_E_NOTCONFIGURED) << "the module stays unconfigured";
    ASSERT_EQ(m->Configure(1), S_OK);
    flag = true;
    EXPECT_EQ(m->Call(kSecond, &flag, &d, &d, &d, &d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ORV_E_NULLARG);
    EXPECT_TRUE(flag);
}

TEST_F(SlopeTest, CallersRecord) {
    Sl* m = Configured(1);
    alignas(8) SlopeRecord record{};
    record.results.unit = 0x1;  // metres per second: input metres
    // The data argument is the record's own address, not a value to copy: later results appear
    // directly in record. It must therefore outlive its use by the module, until another write
    // replaces it or null drops it.
    ASSERT_EQ(Com(m)->QxSetObjPara(0x02040004, 8, &record, 0), S_OK);
    EXPECT_FALSE(m->RecordBlock().Owned());
    Step(m, kSecond, 1, 0, 0x101);
    // A window of 1 gives a slope from the second sample on: (4 - 1) / 1 s.
    const Out o = Step(m, 2 * kSecond, 4, 0, 0x101);
    EXPECT_EQ(o.r.slope, 3);
    EXPECT_EQ(record.results.slope, 3);
    EXPECT_EQ(record.extremesValid, 1);
    EXPECT_EQ(Com(m)->QxSetObjPara(0x02040004, 8, nullptr, 0), S_OK);
    // With the record gone the module has nowhere to keep results, so both Call and Reset are
    // refused.
    EXPECT_EQ(Step(m, 3 * kSecond, 1).hr, ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(record.results.slope, 3) << "a dropped record is no longer written";
}

TEST_F(SlopeTest, CyclicRoadMatchesTheMethodRoad) {
    Sl* method = Configured(3);
    Sl* cyclic = MakeCyclic([](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaSlopeWindow, 3u), S_OK); });
    // With a window of 3 these cover uneven gaps, steps of 7 ns and 1 ns, a NaN and a large jump,
    // where small differences in arithmetic between the roads would show.
    const std::vector<std::pair<uint64_t, double>> samples = {{kSecond, 1},        {kSecond + 7, -2},
                                                              {2 * kSecond, 0.25}, {3 * kSecond, kNaN},
                                                              {4 * kSecond, 9},    {4 * kSecond + 1, -9},
                                                              {9 * kSecond, 1e6}};
    for (const auto& [t, x] : samples) {
        const Out m = Step(method, t, x);
        EXPECT_EQ(Cycle(x, t), m.hr);
        const SlopeOutputs a = Area1<SlopeOutputs>(cyclic);
        EXPECT_EQ(a.newValue, m.flag ? 1 : 0);
        // Bytes are compared rather than values, since a NaN would be unequal to itself.
        EXPECT_EQ(std::memcmp(&a.results, &m.r, sizeof m.r), 0) << "roads differ at " << t;
    }
    const SlopeOutputs before = Area1<SlopeOutputs>(cyclic);
    // The cyclic road takes an unchanged time as no new sample and leaves the whole area alone,
    // the flag included. Call differs: it accepts an equal time and puts the value in the window.
    EXPECT_EQ(Cycle(5, 9 * kSecond), S_OK);
    const SlopeOutputs after = Area1<SlopeOutputs>(cyclic);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a time that has not grown changes nothing";
    EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
}

}  // namespace
