// Productivity interval: counting and projection in a window on both roads,
// windows across midnight and over the whole day, windows that move or are
// entered late, bounds that would overflow, the result block, the codes of
// the configuring writes and methods, and the binding decided by the value link.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "framework/timeconv.h"
#include "qxorvantakernel/counting/orvproductivityinterval.h"
#include "tests/counting/wideproducer.h"

namespace {

using namespace qxcounting;
using Interval = CQxOrvProductivityInterval_1Ch;
using Out = ProductivityIntervalOutputs;

// Minutes and hours are signed because window bounds may lie before midnight, such as the start at
// -kHour below.
constexpr int64_t kMin = 60 * static_cast<int64_t>(kSecond);
constexpr int64_t kHour = 60 * kMin;
constexpr uint64_t kDay = QX_NS_PER_DAY;
// This counts nanoseconds from 2000-01-01 00:00: 8766 days x 86400 s = 757382400 s. It is a whole
// number of days, so the rest after dividing by kDay is the time since midnight.
constexpr uint64_t kMonday = 757'382'400'000'000'000;  // 2024-01-01 00:00
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr uint64_t At(uint64_t day, int64_t sinceMidnight) {
    return kMonday + day * kDay + static_cast<uint64_t>(sinceMidnight);
}

// What a step shows, in area-1 order (elapsed and remaining in minutes).
struct Shown {
    int fresh, in;
    int64_t elapsedMin, remainingMin;
    uint64_t count, remainingPieces;
    double projected, byLast, window;
    // The a == b test comes first so that equal infinities match; their difference would be NaN
    // and fail the tolerance.
    bool operator==(const Shown& o) const {
        auto near = [](double a, double b) { return a == b || std::abs(a - b) < 1e-9; };
        return fresh == o.fresh && in == o.in && elapsedMin == o.elapsedMin && remainingMin == o.remainingMin &&
               count == o.count && remainingPieces == o.remainingPieces && near(projected, o.projected) &&
               near(byLast, o.byLast) && near(window, o.window);
    }
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(" << s.fresh << "," << s.in << "," << s.elapsedMin << "," << s.remainingMin << "," << s.count
              << "," << s.remainingPieces << "," << s.projected << "," << s.byLast << "," << s.window << ")";
}
// Elapsed and remaining time are cut to whole minutes. The time stamp and the window length are
// left out, so tests that care about them check them separately.
Shown Of(const Out& o) {
    return {o.newValue,        o.inWindow,    o.elapsed / kMin,   o.remaining / kMin,       o.count,
            o.remainingPieces, o.projected, o.projectedByLast, o.windowProductivity};
}

struct Sample {
    uint64_t day;
    int64_t time;  // since midnight
    double v;
};

class ProductivityIntervalTest : public WideTest {
protected:
    Interval* MakeMethod(uint64_t target) {
        Interval* m = Make<Interval>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(target), S_OK);
        return m;
    }
    // The callback sets the target before the object is used in cycles. In the link mask, the
    // lowest bit is the value link and the other two are the window and time links.
    Interval* MakeCyclic(uint64_t target) {
        return MakeWide<Interval>(0b111, 1, [&](IQxComObject* com) {
            EXPECT_EQ(SetPara<uint64_t>(com, kParaTargetPieces, target), S_OK);
        });
    }
    // One Call; the whole area-1 record it wrote.
    static HRESULT Step(Interval* m, int64_t start, int64_t end, uint64_t t, double v, Out* o) {
        const HRESULT taken = GetPara<uint8_t>(Com(m), 0x02040011) ? S_OK : ORV_E_NOTCONFIGURED;
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), taken);
        // Both flags start as true, so a Call that reports no new result or lies outside the
        // window has to clear them. They are copied back even after a failed Call.
        bool fresh = true, in = true;
        const HRESULT hr = m->Call(start, end, t, &fresh, &in, &o->time, &o->length, &o->elapsed, &o->remaining,
                                   &o->count, &o->remainingPieces, &o->projected, &o->projectedByLast,
                                   &o->windowProductivity);
        o->newValue = fresh;
        o->inWindow = in;
        return hr;
    }
    static Out StepOk(Interval* m, int64_t start, int64_t end, uint64_t t, double v) {
        Out o{};
        EXPECT_EQ(Step(m, start, end, t, v, &o), S_OK);
        return o;
    }
    // The window productivity after each sample.
    static std::vector<double> Windows(Interval* m, int64_t start, int64_t end, std::initializer_list<Sample> s) {
        std::vector<double> w;
        for (const Sample& x : s) w.push_back(StepOk(m, start, end, At(x.day, x.time), x.v).windowProductivity);
        return w;
    }
};

TEST_F(ProductivityIntervalTest, CountsProjectsAndRatesAWindowOnBothRoads) {
    Interval* method = MakeMethod(4);
    Interval* cyclic = MakeCyclic(4);
    const Out& out = Area1<Out>(cyclic);
    const int64_t s = 6 * kHour, e = 7 * kHour;
    // Pieces are counted on the rise from 0 to 1, and remaining pieces are the target less the
    // count. The projection extends the rate so far over the window: 1 piece in 10 of 60 min makes
    // 6, which is 150 % of 4. At 6:30 the last two pieces are 20 min apart, so the remaining 30
    // min have room for one more whole piece: 2 + 1 = 3 of 4, or 75. At 7:00 the window is closed
    // and rated 3 / 4 = 75, while both projections stay as they were at 6:45.
    const struct {
        Sample at;
        Shown want;
    } cases[] = {
        {{0, 5 * kHour + 50 * kMin, 0}, {0, 0, 0, 0, 0, 4, 0, 0, 0}},  // the first sample only records
        {{0, 6 * kHour, 0}, {1, 1, 0, 60, 0, 4, 0, 0, 0}},
        {{0, 6 * kHour + 10 * kMin, 1}, {1, 1, 10, 50, 1, 3, 150, 150, 0}},
        {{0, 6 * kHour + 15 * kMin, 0}, {1, 1, 15, 45, 1, 3, 100, 100, 0}},
        {{0, 6 * kHour + 30 * kMin, 1}, {1, 1, 30, 30, 2, 2, 100, 75, 0}},
        {{0, 6 * kHour + 40 * kMin, 0}, {1, 1, 40, 20, 2, 2, 75, 75, 0}},
        {{0, 6 * kHour + 45 * kMin, 1}, {1, 1, 45, 15, 3, 1, 100, 100, 0}},
        {{0, 7 * kHour, 1}, {1, 0, 60, 0, 3, 1, 100, 100, 75}},
        {{1, 6 * kHour, 0}, {1, 1, 0, 60, 0, 4, 0, 0, 75}},
    };
    for (const auto& c : cases) {
        const uint64_t t = At(c.at.day, c.at.time);
        SCOPED_TRACE(testing::Message() << "day " << c.at.day << ", " << c.at.time / kMin << " min");
        const Out m = StepOk(method, s, e, t, c.at.v);
        EXPECT_EQ(Of(m), c.want);
        // Shown does not carry the time stamp or the length, so they are checked here.
        EXPECT_EQ(m.time, t);
        EXPECT_EQ(m.length, kHour);
        ASSERT_EQ(WideCycle(c.at.v, s, e, t), S_OK);
        EXPECT_EQ(Of(out), c.want);
        EXPECT_EQ(out.time, t);
    }
    // A repeated time makes no step but still shows the input time; a
    // disabled cycle holds the results and clears only the new-result flag.
    ASSERT_EQ(WideCycle(1.0, s, e, At(1, 6 * kHour)), S_OK);
    // The sample before had value 0, so this 1.0 would have counted as a rise if the step had been
    // made.
    EXPECT_EQ(out.count, 0u);
    wide.Write<uint8_t>(0, kWideAtEnable, 0);
    // The time stamp moves on to 6:05 while disabled, but elapsed stays at 0 and remaining at 60
    // min.
    ASSERT_EQ(WideCycle(1.0, s, e, At(1, 6 * kHour + 5 * kMin)), S_OK);
    EXPECT_EQ(out.time, At(1, 6 * kHour + 5 * kMin));
    EXPECT_EQ(Of(out), (Shown{0, 1, 0, 60, 0, 4, 0, 0, 75}));
    // A reset clears the window productivity; the next sample only records.
    wide.Write<uint8_t>(0, kWideAtEnable, 1);
    // The sample after the reset already shows its place in the window, 6 min elapsed and 54 left,
    // but its 1.0 is not counted and no new result is flagged.
    wide.Write<uint8_t>(0, kWideAtReset, 1);
    ASSERT_EQ(WideCycle(1.0, s, e, At(1, 6 * kHour + 6 * kMin)), S_OK);
    EXPECT_EQ(Of(out), (Shown{0, 1, 6, 54, 0, 4, 0, 0, 0}));
}

TEST_F(ProductivityIntervalTest, WindowsAcrossMidnightOverTheDayMovedOrEnteredLate) {
    // 22:00 to 06:00 at 02:00.
    Interval* night = MakeMethod(10);
    // The first sample only records, so the checks start with the second one.
    StepOk(night, 22 * kHour, 6 * kHour, At(0, 1 * kHour), 0);
    // At 02:00 the open window is the one that began at 22:00 the evening before: 2 h before
    // midnight and 2 h after make 4 h elapsed. At 23:00 it is the next window, 1 h old.
    Out o = StepOk(night, 22 * kHour, 6 * kHour, At(0, 2 * kHour), 0);
    EXPECT_EQ(o.inWindow, 1);
    EXPECT_EQ(o.length, 8 * kHour);
    EXPECT_EQ(o.elapsed, 4 * kHour);
    EXPECT_EQ(o.remaining, 4 * kHour);
    EXPECT_EQ(StepOk(night, 22 * kHour, 6 * kHour, At(0, 23 * kHour), 0).elapsed, 1 * kHour);
    // From 23:00 the day before to 23:30 is 24.5 h, or 88200 s, so a window may be longer than a
    // day.
    EXPECT_EQ(StepOk(night, -kHour, 23 * kHour + 30 * kMin, At(1, 0), 0).length, 88'200'000'000'000)
        << "a start before midnight";

    // Start = end: a whole-day window rated each time the start passes,
    // except the first time.
    Interval* day = MakeMethod(2);
    const int64_t six = 6 * kHour;
    // The start passes between 5:00 and 7:00, which opens the first full window but rates nothing.
    // The rises at 7:00 and 9:00 make 2 of 2 pieces, shown as 100 once 6:00 has passed on the next
    // day.
    EXPECT_EQ(Windows(day, six, six,
                      {{0, 5 * kHour, 0}, {0, 7 * kHour, 1}, {0, 8 * kHour, 0}, {0, 9 * kHour, 1},
                       {1, 5 * kHour, 0}, {1, six + 30 * kMin, 0}}),
              (std::vector<double>{0, 0, 0, 0, 0, 100}));
    // The 100 is held until the start passes again. This window saw a single rise, 1 of 2, so it
    // becomes 50.
    EXPECT_EQ(Windows(day, six, six, {{1, 7 * kHour, 1}, {2, 5 * kHour, 0}, {2, six + 30 * kMin, 0}}),
              (std::vector<double>{100, 100, 50}));

    // Entered while open: counted, not rated; the next window is.
    Interval* late = MakeMethod(2);
    // The rise at 6:20 falls into a window that was already open at the first sample, so 8:00
    // still shows 0. On the next day the sample at 6:00 sets the previous value to 0, and the rise
    // 1 ns later gives 1 of 2 = 50.
    EXPECT_EQ(Windows(late, six, 7 * kHour,
                      {{0, six + 10 * kMin, 0}, {0, six + 20 * kMin, 1}, {0, 8 * kHour, 0}, {1, six, 0},
                       {1, six + 1, 1}, {1, 7 * kHour, 0}}),
              (std::vector<double>{0, 0, 0, 0, 0, 50}));
    // Bounds moved while inside: counting restarts at once and that window is not rated.
    Interval* moved = MakeMethod(2);
    EXPECT_EQ(Windows(moved, six, 7 * kHour, {{0, 5 * kHour, 0}, {0, six + 10 * kMin, 1}}),
              (std::vector<double>{0, 0}));
    // The end moves from 7:00 to 8:00 while the window is open. The piece counted at 6:10 is
    // dropped, and the 8:00 sample gives no rating although another piece came at 6:30.
    o = StepOk(moved, six, 8 * kHour, At(0, six + 20 * kMin), 0);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.length, 2 * kHour);
    StepOk(moved, six, 8 * kHour, At(0, six + 30 * kMin), 1);
    EXPECT_EQ(StepOk(moved, six, 8 * kHour, At(0, 8 * kHour), 0).windowProductivity, 0.0);
    // The bounds now stay the same from before the opening until after the close, so this window
    // is rated: 1 of 2 = 50.
    EXPECT_EQ(Windows(moved, six, 8 * kHour, {{1, six, 0}, {1, six + 1, 1}, {1, 9 * kHour, 0}}),
              (std::vector<double>{0, 0, 50}));
}

TEST_F(ProductivityIntervalTest, FarBoundsAndCodes) {
    Interval* m = MakeMethod(4);
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    Out o{};
    // Differences of such bounds wrap instead of overflowing; nothing lies in the window.
    for (uint64_t h : {1, 2, 23}) {
        EXPECT_EQ(Step(m, lowest, 0, At(0, h * kHour), 1.0, &o), S_OK);
        EXPECT_EQ(o.inWindow, 0);
        EXPECT_EQ(o.count, 0u);
    }
    EXPECT_EQ(Step(m, lowest, lowest, At(0, 3 * kHour), 1.0, &o), S_OK) << "a whole day from far back";
    EXPECT_EQ(Step(m, 0, lowest, At(0, 4 * kHour), 1.0, &o), S_OK);
    // The span from the lowest to the highest value is refused, as is a start 1 ns beyond one day.
    // An end of exactly one day passes.
    EXPECT_EQ(Step(m, lowest, std::numeric_limits<int64_t>::max(), At(0, 5 * kHour), 1.0, &o),
              ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(Step(m, static_cast<int64_t>(kDay) + 1, 0, At(0, 5 * kHour), 1.0, &o), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(Step(m, 0, static_cast<int64_t>(kDay), At(0, 5 * kHour), 1.0, &o), S_OK) << "one day is allowed";
    EXPECT_EQ(Step(m, 0, kHour, 0, 1.0, &o), ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(o.time, 0u) << "the time stamp takes the given time whatever the step answered";

    // A NaN shows the held results and changes nothing.
    Interval* n = MakeMethod(4);
    StepOk(n, 0, 12 * kHour, At(0, 1 * kHour), 0);
    StepOk(n, 0, 12 * kHour, At(0, 2 * kHour), 1);
    // The step is accepted, but elapsed stays at the 2 h of the sample before although the input
    // time is 3:00.
    o = StepOk(n, 0, 12 * kHour, At(0, 3 * kHour), kNaN);
    EXPECT_EQ(o.newValue, 0);
    EXPECT_EQ(o.count, 1u);
    EXPECT_EQ(o.elapsed, 2 * kHour) << "held from the last step";
    // The NaN did not replace the stored 1, so going from 1 to 1 is no rise and the count stays at
    // 1.
    EXPECT_EQ(StepOk(n, 0, 12 * kHour, At(0, 4 * kHour), 1).count, 1u) << "the previous value is still 1";

    // Configuring codes; nothing refused is stored.
    IQxComObject* com = Com(n);
    // A refused Configure leaves the object unable to step until a valid configuring write
    // follows. A refused parameter write keeps the stored value, as the target of 3 shows.
    EXPECT_EQ(n->Configure(0), ORV_E_WINDOWZERO);
    EXPECT_EQ(Step(n, 0, kHour, At(1, 0), 1.0, &o), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaTargetPieces, 3), S_OK);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaTargetPieces, 0), ORV_E_WINDOWZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaTargetPieces), 3u);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 7), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 2);
    // Unlike the operator written as a parameter, this code is kept. That is why the valid
    // threshold after it is refused and 0.5 stays, until operator 1 is written.
    EXPECT_EQ(n->ConfigureChannel(9, 0.5), ORV_E_COMPAREOPERATOR) << "stored all the same";
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 2.0), ORV_E_COMPAREOPERATOR) << "checked with the stored code";
    EXPECT_EQ(GetPara<double>(com, kParaCountThreshold), 0.5);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 1), S_OK);
    EXPECT_EQ(n->Configure(1), S_OK);
    // The count of 1 survives the new configuration, so against a target of 1 nothing remains: 1 -
    // 1 = 0.
    EXPECT_EQ(StepOk(n, 0, 12 * kHour, At(1, 2 * kHour), 1).remainingPieces, 0u) << "count 1 kept, target 1";

    // 0x02040102 and 0x02040106 belong to no channel here.
    uint16_t code = 0;
    uint32_t length = sizeof code;
    void* data = &code;
    EXPECT_EQ(com->QxGetObjPara(kParaTypeCode1 + 1, &length, &data, 0), QX_E_INVALIDPARAID);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaInvert1 + 1, 1), QX_E_INVALIDPARAID);
}

TEST_F(ProductivityIntervalTest, ResultBlockOfTheCaller) {
    Interval* m = MakeMethod(2);
    // The start value of -1.0 cannot come from a rating, so 50.0 at the end shows that the object
    // wrote here. The object uses this local variable, so it must outlive the steps that follow.
    alignas(8) double block = -1.0;
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, &block, 0), S_OK);
    const int64_t s = kHour, e = 2 * kHour;
    StepOk(m, s, e, At(0, 0), 0);
    StepOk(m, s, e, At(0, s), 0);
    StepOk(m, s, e, At(0, s + 1), 1);
    EXPECT_EQ(StepOk(m, s, e, At(0, e), 0).windowProductivity, 50.0);
    EXPECT_EQ(block, 50.0) << "rated into the caller's block";
    // A null address takes the block away again before the local variable ends. The object does
    // not fall back to memory of its own: both a step and a reset answer ORV_E_NORESULTBLOCK.
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, nullptr, 0), S_OK);
    Out o{};
    EXPECT_EQ(Step(m, s, e, At(0, e + 1), 0, &o), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
}

TEST_F(ProductivityIntervalTest, OnlyTheValueLinkDecidesTheBinding) {
    // Window and time links without a value link: nothing is bound, and
    // area 0 is used as the host writes it.
    Interval* m = MakeWide<Interval>(0b110, 1, [](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint64_t>(com, kParaTargetPieces, 1), S_OK);
    });
    EXPECT_EQ(wide.OutstandingPointers(), 0);
    uint8_t* in = nullptr;
    uint32_t length = 40;
    ASSERT_EQ(m->GetDataArea(0, 0, &length, reinterpret_cast<void**>(&in), 0), S_OK);
    const int64_t bounds[2] = {0, 12 * kHour};
    // In area 0 the two bounds start at offset 8, after the value, and the time is at offset 24.
    std::memcpy(in + 8, bounds, sizeof bounds);
    const uint64_t t = At(0, kHour);
    std::memcpy(in + 24, &t, sizeof t);
    // The producer offers 5:00 and an empty pair of bounds. Results for 1:00 in a 12 h window
    // therefore can only come from what the host wrote into area 0.
    ASSERT_EQ(WideCycle(0.0, int64_t{0}, int64_t{0}, At(0, 5 * kHour)), S_OK);
    const Out& out = Area1<Out>(m);
    EXPECT_EQ(out.time, t);
    EXPECT_EQ(out.length, 12 * kHour) << "the bounds written into area 0";
    EXPECT_EQ(out.elapsed, kHour);
}

}  // namespace
