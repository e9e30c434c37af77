// MinMaxAvg module: extremes with their times and the clamped average on both
// roads; time 0, NaN, units and exponents; the state block handed in by a
// caller (continued, empty, misaligned, null); the codes and the
// out-of-memory path.
#include <gtest/gtest.h>

#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvminmaxavg.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using MMA = CQxOrvMinMaxAvg_1Ch;
using QxOrvantaLibrary::MinMaxAvgBlock;
using QxOrvantaLibrary::MinMaxAvgResults;

// Both roads, a method call and a task cycle, fill this one shape, so a test can compare the
// return code, the new-value flag and the results without caring where they came from.
struct Out {
    HRESULT hr;
    uint8_t flag;
    MinMaxAvgResults r;
};

bool SameResults(const MinMaxAvgResults& a, const MinMaxAvgResults& b) {
    return Same(a.minimum, b.minimum) && Same(a.maximum, b.maximum) && Same(a.average, b.average) &&
           a.minimumTime == b.minimumTime && a.maximumTime == b.maximumTime && a.exponent == b.exponent &&
           a.unit == b.unit;
}

class MinMaxAvgTest : public OneChannelTest<MMA> {
protected:
    MinMaxAvgTest() : OneChannelTest(0x01020062, 0x02010062, 0x01010270) {}

    // The outputs start at a marker so that "nothing written" shows.
    static Out Step(MMA* m, double x, uint64_t t, int32_t e = 0, uint32_t u = 0) {
        Value(m, x, e, u);
        // The flag starts at 7 because Call may write either 0 or 1, so neither can be mistaken
        // for an untouched flag.
        Out o{S_OK, 7, MinMaxAvgResults{-9, -9, -9, 9, 9, 9, 9}};
        o.hr = m->Call(t, &o.flag, &o.r.minimum, &o.r.maximum, &o.r.average, &o.r.minimumTime, &o.r.maximumTime,
                       &o.r.exponent, &o.r.unit);
        return o;
    }
    // Runs one cycle and then copies the module's output area. Cycle takes just a value and a
    // time, so this road cannot vary the exponent or the unit word.
    Out CycleOut(MMA* m, double x, uint64_t t) {
        Out o{};
        o.hr = Cycle(x, t);
        const MinMaxAvgOutputs a = Area1<MinMaxAvgOutputs>(m);
        o.flag = a.newValue;
        o.r = a.results;
        return o;
    }
    // Reads the stored results without stepping a sample, which lets a test see what a refused
    // step left behind.
    static HRESULT Held(MMA* m, MinMaxAvgResults* r) {
        return m->getResults(&r->minimum, &r->maximum, &r->average, &r->minimumTime, &r->maximumTime, &r->exponent,
                             &r->unit);
    }
    // The block's address is itself the data argument, so the module works in the caller's memory
    // and a null address is a meaningful value. The block has to stay in place while the module is
    // stepped.
    static HRESULT HandIn(MMA* m, const void* block) { return Com(m)->QxSetObjPara(kParaCallerBlock, 8, block, 0); }
};

// The slot numbers pin the order of the methods in the interface: moving one or inserting another
// before it changes them.
TEST_F(MinMaxAvgTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMinMaxAvg_1Ch;
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    ExpectShape<I>(0x02040109, CLSID_CQxOrvMinMaxAvg_1Ch, 56);
}

// Every sample is stepped on both roads, but flag and results are judged after the last one. Time
// and value are checked together: for 3, 1, 2 at 10, 20, 30 the minimum 1 belongs to time 20 and
// the maximum 3 to time 10.
TEST_F(MinMaxAvgTest, ExtremesTimesAndAverageOnBothRoads) {
    struct Sample {
        double x;
        uint64_t t;
        int32_t e;
        uint32_t u;
    };
    // The wanted results are listed as minimum, maximum, average, their two times, exponent and
    // unit word. In the exponent case the held 3 and 1 become 3000 and 1000, and with 2000 the
    // mean is 6000 / 3 = 2000, while the times stay as they were.
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        MinMaxAvgResults want;  // after the last sample
    } cases[] = {
        {"3, 1, 2", {{3, 10, 0, 0}, {1, 20, 0, 0}, {2, 30, 0, 0}}, {1, 3, 2, 20, 10, 0, 0}},
        {"equal values move both times", {{5, 10, 0, 0}, {5, 20, 0, 0}}, {5, 5, 5, 20, 20, 0, 0}},
        {"a new unit word starts afresh", {{3, 10, 0, 0}, {9, 20, 0, 0}, {4, 30, 0, 0x1}}, {4, 4, 4, 30, 30, 0, 0x1}},
        {"exponent 0 to -3: the state in the new exponent",
         {{3, 10, 0, 0}, {1, 20, 0, 0}, {2000, 30, -3, 0}},
         {1000, 3000, 2000, 20, 10, -3, 0}},
        {"NaN: the held results",
         {{3, 10, 0, 0}, {1, 20, 0, 0}, {kNaN, 30, 0, 0}},
         {1, 3, 2, 20, 10, 0, 0}},
        {"1 to 1000: the mean across the levels", {}, {1, 1000, 500.5, 1, 1000, 0, 0}},
    };
    // Index 5 is the last table entry, whose sample list is left empty above, so a case inserted
    // before it must move this index too. The mean is 500500 / 1000 = 500.5. Times start at 1
    // because time 0 is refused.
    for (int i = 1; i <= 1000; ++i) cases[5].samples.push_back({static_cast<double>(i), static_cast<uint64_t>(i), 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MMA* method = Make();
        MMA* cyclic = MakeCyclic();
        Out m{}, y{};
        for (const Sample& s : c.samples) {
            m = Step(method, s.x, s.t, s.e, s.u);
            y = CycleOut(cyclic, s.x, s.t);  // exponent 0, unit word 0
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(y.hr, S_OK);
        }
        // A NaN as the last sample still returns S_OK but must clear the flag, and its time 30
        // must not show up in the results.
        const bool nan = std::isnan(c.samples.back().x);
        EXPECT_EQ(m.flag, nan ? 0 : 1);
        EXPECT_TRUE(SameResults(m.r, c.want)) << m.r.minimum << " " << m.r.maximum << " " << m.r.average;
        // The roads can be compared only if every sample has exponent 0 and unit word 0, since the
        // cyclic module was never given anything else.
        bool plain = true;
        for (const Sample& s : c.samples) plain = plain && s.e == 0 && s.u == 0;
        if (plain) {
            EXPECT_EQ(y.flag, m.flag);
            EXPECT_TRUE(SameResults(m.r, y.r)) << "roads differ";
        }
        // The next case makes its own cyclic module, so this one is taken out of operation first.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(MinMaxAvgTest, TimeZeroWritesNothing) {
    MMA* m = Make();
    Step(m, 3, 10);
    // The value 1 would be a new minimum if it were taken, so the minimum of 3 read back below
    // shows that the refused sample never reached the state.
    const Out o = Step(m, 1, 0);
    EXPECT_EQ(o.hr, ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.r.minimum, -9) << "nothing written";
    MinMaxAvgResults r{};
    ASSERT_EQ(Held(m, &r), S_OK);
    EXPECT_EQ(r.minimum, 3);
}

// ---------------------------------------------------------------------------
// The state block
// ---------------------------------------------------------------------------
TEST_F(MinMaxAvgTest, CallerBlockIsContinuedByAnotherModule) {
    // A zeroed block counts as empty, so the first sample sets the extremes instead of competing
    // with zeros.
    alignas(8) MinMaxAvgBlock block{};
    MMA* first = Make();
    ASSERT_EQ(HandIn(first, &block), S_OK);
    // After 3, 1, 2 the block itself holds minimum 1, count 3 and sum 6. Reading it directly shows
    // that the state lives here and not in a copy inside the module.
    for (auto [x, t] : {std::pair{3.0, 10}, {1.0, 20}, {2.0, 30}}) Step(first, x, t);
    EXPECT_EQ(block.minimum, 1);
    EXPECT_EQ(block.counts[0], 3);
    EXPECT_EQ(block.sums[0], 6);

    MMA* second = Make();
    ASSERT_EQ(HandIn(second, &block), S_OK);
    // The second module has seen one sample itself, yet its mean is (6 + 6) / 4 = 3 and its
    // minimum carries time 20 from the first module.
    const Out o = Step(second, 6, 40);
    EXPECT_EQ(o.flag, 1);
    EXPECT_EQ(o.r.minimum, 1);
    EXPECT_EQ(o.r.maximum, 6);
    EXPECT_EQ(o.r.average, 3);
    EXPECT_EQ(o.r.minimumTime, 20u);

    {
        SCOPED_TRACE("an empty block starts afresh; a misaligned one is refused");
        // The 8 spare bytes leave room for a whole block at either offset: raw + 4 breaks the
        // 8-byte alignment, raw + 8 keeps it and ends exactly at the end of the array.
        alignas(8) uint8_t raw[sizeof(MinMaxAvgBlock) + 8] = {};
        EXPECT_EQ(HandIn(second, raw + 4), E_INVALIDARG);
        EXPECT_EQ(Step(second, 0.5, 50).r.minimum, 0.5) << "still the first block";
        ASSERT_EQ(HandIn(second, raw + 8), S_OK);
        // If the zeroed fields were taken for real extremes the minimum would be 0; an empty block
        // gives 9 for both.
        const Out fresh = Step(second, 9, 60);
        EXPECT_EQ(fresh.r.minimum, 9);
        EXPECT_EQ(fresh.r.average, 9);
    }
    {
        SCOPED_TRACE("the average is clamped into the block's extremes");
        alignas(8) MinMaxAvgBlock odd{};
        odd.minimum = 5;
        odd.maximum = 6;
        odd.counts[0] = 9;  // sums 0: a mean far below the extremes
        ASSERT_EQ(HandIn(second, &odd), S_OK);
        // The tenth sample makes the raw mean 5.5 / 10 = 0.55, which is raised to the minimum 5.
        // As 5.5 lies between 5 and 6, the extremes do not move.
        const Out o2 = Step(second, 5.5, 70);
        EXPECT_EQ(o2.r.average, 5);
        EXPECT_EQ(o2.r.minimum, 5);
    }
    {
        SCOPED_TRACE("Reset zeroes the caller's block");
        ASSERT_EQ(HandIn(second, &block), S_OK);
        ASSERT_EQ(second->Reset(), S_OK);
        EXPECT_EQ(block.counts[0] + block.counts[1] + block.maximum, 0);
    }
}

TEST_F(MinMaxAvgTest, WithoutBlockOrMeanTheStepsAreRefused) {
    MMA* m = Make();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);  // fetches the logger
    ASSERT_EQ(HandIn(m, nullptr), S_OK) << "a null address drops the block";
    // Cleared here so that the single message counted below can only come from Reset.
    host.logger.Clear();
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    ASSERT_EQ(host.logger.Sent().size(), 1u) << "Reset reports its failure";
    EXPECT_EQ(host.logger.Sent()[0].eventId, 0x3008u);
    MinMaxAvgResults r{};
    EXPECT_EQ(Step(m, 1, 10).hr, ORV_E_NORESULTBLOCK);
    EXPECT_EQ(Held(m, &r), ORV_E_NORESULTBLOCK);

    // Creation takes the module and its frame's share, then the mean's three
    // arrays, then the block: the 4th allocation is the mean's second array.
    host.allocator.FailNth(4);
    // Make still delivers a module although an allocation failed; the failure shows at the first
    // Call, which refuses the step and writes flag 0.
    MMA* starved = Make();
    host.allocator.FailNth(0);
    const Out o = Step(starved, 1, 10);
    EXPECT_EQ(o.hr, ORV_E_NOTCONFIGURED);
    EXPECT_EQ(o.flag, 0);

    MMA* n = Make();
    Out nulls{};
    // Step passes every output address, so the sample is set by hand to leave one of them null.
    Value(n, 1);
    EXPECT_EQ(n->Call(10, &nulls.flag, &nulls.r.minimum, nullptr, &nulls.r.average, &nulls.r.minimumTime,
                      &nulls.r.maximumTime, &nulls.r.exponent, &nulls.r.unit),
              ORV_E_NULLARG);
    EXPECT_EQ(n->getResults(&r.minimum, &r.maximum, &r.average, nullptr, &r.maximumTime, &r.exponent, &r.unit),
              ORV_E_NULLARG);
}

TEST_F(MinMaxAvgTest, DisabledCycleShowsTheHeldResults) {
    MMA* m = MakeCyclic();
    CycleOut(m, 3, 10);
    ASSERT_EQ(CycleOut(m, 1, 20).r.minimum, 1);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    // The average 2 comes from 3 and 1 alone. A sample of -50 that was taken in spite of the
    // disabled input would change both numbers.
    const Out o = CycleOut(m, -50, 30);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.r.minimum, 1);
    EXPECT_EQ(o.r.average, 2);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    // The same value at a later time now becomes the minimum, so the module goes on from its held
    // state once it is enabled.
    EXPECT_EQ(CycleOut(m, -50, 40).r.minimum, -50);
    EXPECT_EQ(SetPara<uint8_t>(Com(m), 0x02040002, 3), S_OK) << "the base's byte is kept";
}

TEST_F(MinMaxAvgTest, BlockSwapsUnderARunningTask) {
    // The first swap frees the module's own block; later ones alternate two of the caller's.
    alignas(8) MinMaxAvgBlock a{}, b{};
    MMA* m = MakeCyclic();
    // Odd steps hand in a, even steps b. The check asks for range and order instead of exact
    // values, because these must hold whichever block a cycle works in.
    ReconfigureUnderCycles<MinMaxAvgOutputs>(
        m, 2000, [&](int i) { EXPECT_EQ(HandIn(m, i % 2 ? &a : &b), S_OK); },
        [](const MinMaxAvgOutputs& o) {
            const auto& r = o.results;
            return r.minimum >= 0 && r.maximum <= 100 && r.minimum <= r.average && r.average <= r.maximum;
        });
    EXPECT_GT(a.counts[0] + a.counts[1] + b.counts[0] + b.counts[1], 0) << "both blocks were worked in";
}

}  // namespace
