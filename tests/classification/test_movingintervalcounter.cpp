// Moving interval counter: events in a window ending at the sample, the full
// list giving up its oldest event, NaNs and disabled cycles that age nothing,
// huge windows and capacities, the ring against a plain list, and capacity
// writes against a cycling task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "qxorvantakernel/classification/orvmovingintervalcounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Moving = CQxOrvMovingIntervalCounter_1Ch;
using Out = MovingIntervalOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kMs = 1'000'000;

// The flags and values of one step with its return code, so that a single comparison covers a
// whole answer.
struct Shown {
    HRESULT hr;
    bool newResult, event, overflow;
    uint64_t count, oldest, newest;
    bool operator==(const Shown&) const = default;
};

class MovingIntervalTest : public CountingTest {
protected:
    // With the default operator 2 and threshold 1.0 a step from 0 to 1 is an event, while 1 to 0
    // and 1 to 2 are none. Most tests below use this to make events by alternating 0 and 1.
    Moving* MakeMethod(uint64_t window, uint32_t capacity, int16_t op = 2, double threshold = 1.0) {
        Moving* m = Make<Moving>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->ConfigureChannel(op, threshold), S_OK);
        EXPECT_EQ(m->Configure(window, capacity), S_OK);
        return m;
    }
    // `overflowBefore` shows whether a step wrote the overflow output.
    static Shown Step(Moving* m, double v, uint64_t t, bool overflowBefore = false) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        Shown s{};
        // Both flags start as true, so a step without an event has to clear them itself.
        s.newResult = s.event = true;
        s.overflow = overflowBefore;
        s.hr = m->Call(t, &s.newResult, &s.event, &s.overflow, &s.count, &s.oldest, &s.newest);
        return s;
    }
    // getResults gives no flags, so they stay false here, and the expected values of its callers
    // say false whatever the last step gave.
    static Shown Results(Moving* m) {
        Shown s{};
        s.hr = m->getResults(&s.count, &s.oldest, &s.newest);
        return s;
    }
};

TEST_F(MovingIntervalTest, EventsInsideTheWindow) {
    Moving* m = MakeMethod(kSecond, 20);
    // One `event` column serves both flags, as they agree in every row. The event at 1100 ms is
    // exactly 1000 ms old at 2100 ms and stays; at 2200 ms it is 1100 ms old and goes, which moves
    // the oldest time to 1300 ms.
    struct Case {
        uint64_t t;
        double v;
        bool event;
        uint64_t count, oldest, newest;
    } cases[] = {
        {1000 * kMs, 0, false, 0, 0, 0},  // primes the previous value only
        {1100 * kMs, 1, true, 1, 1100 * kMs, 1100 * kMs},
        {1200 * kMs, 0, false, 1, 1100 * kMs, 1100 * kMs},
        {1300 * kMs, 1, true, 2, 1100 * kMs, 1300 * kMs},
        {2100 * kMs, 0, false, 2, 1100 * kMs, 1300 * kMs},  // exactly one window old: stays
        {2200 * kMs, 0, false, 1, 1300 * kMs, 1300 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const Shown s = Step(m, c.v, c.t);
        EXPECT_EQ(s, (Shown{S_OK, c.event, c.event, false, c.count, c.oldest, c.newest}));
    }
}

TEST_F(MovingIntervalTest, FullListGivesUpItsOldestEvent) {
    Moving* m = MakeMethod(kSecond, 2);
    // The values run 0, 1, 0, 1, 0, so the events at 2 and 4 fill both slots. The event at 6 then
    // pushes out 2, leaving 4 and 6 with overflow set.
    for (uint64_t t = 1; t <= 5; ++t) Step(m, (t + 1) % 2, t);
    EXPECT_EQ(Step(m, 1, 6), (Shown{S_OK, true, true, true, 2, 4, 6}));
    EXPECT_EQ(Step(m, 0, 7), (Shown{S_OK, false, false, true, 2, 4, 6})) << "overflow held between events";
    // At kSecond + 5 the event at 4 is one unit older than the window and goes, while 6 is one
    // unit younger and stays. Ageing comes before storing, so the new event finds a free slot and
    // clears the overflow.
    EXPECT_EQ(Step(m, 1, kSecond + 5), (Shown{S_OK, true, true, false, 2, 6, kSecond + 5}))
        << "4 left the window: room again";
}

TEST_F(MovingIntervalTest, NaNAndResultsAgeNothing) {
    Moving* m = MakeMethod(kSecond, 20);
    Step(m, 0, 1);
    Step(m, 1, 2);
    // The event at 2 is far outside the window by now but stays, since only a valid sample drops
    // old events. The overflow passed in as true comes back as true, so the step left it alone.
    EXPECT_EQ(Step(m, kNaN, 3 * kSecond, true), (Shown{S_OK, false, false, true, 1, 2, 2}))
        << "no drop, overflow output not written";
    EXPECT_EQ(Results(m), (Shown{S_OK, false, false, false, 1, 2, 2}));
    EXPECT_EQ(Step(m, 2, 3 * kSecond + 1), (Shown{S_OK, false, false, false, 0, 0, 0}))
        << "compared with 1, the last valid value: no edge";
    // The same time twice steps twice; a time going back is stored where it arrives.
    Step(m, 0, 10);
    // The previous sample was at 3 seconds, so time has gone back to 10 and the event is still
    // stored. The next pair adds a second event at the same time: equal times are not merged.
    EXPECT_EQ(Step(m, 1, 10), (Shown{S_OK, true, true, false, 1, 10, 10}));
    Step(m, 0, 10);
    EXPECT_EQ(Step(m, 1, 10), (Shown{S_OK, true, true, false, 2, 10, 10}));

    ASSERT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Results(m), (Shown{S_OK, false, false, false, 0, 0, 0}));
    // 5 is above the threshold and would be an edge from 0, but after Reset there is no previous
    // value to compare it with.
    EXPECT_EQ(Step(m, 5, 20), (Shown{S_OK, false, false, false, 0, 0, 0})) << "after Reset the first sample primes";
}

TEST_F(MovingIntervalTest, HugeWindowNeverWrapsAway) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // With the largest possible window no event can get too old. At kMax the event's age is kMax -
    // kSecond, still below the window, so it has to stay.
    Moving* m = MakeMethod(kMax, 20);
    Step(m, 0, 1);
    Step(m, 1, kSecond);
    EXPECT_EQ(Step(m, 0, 2 * kSecond).count, 1u);
    EXPECT_EQ(Step(m, 0, kMax).count, 1u);
}

TEST_F(MovingIntervalTest, CyclicRoadDisabledAndReset) {
    Moving* m = MakeCyclic<Moving>([](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint32_t>(com, kParaEventCapacity, 1), S_OK) << "INIT: stored";
    });
    const Out& out = Area1<Out>(m);
    // The `newResult` column is also checked against the event flag, and `oldest` against the
    // newest time. Overflow set by the event at 500 outlasts the disabled cycle and even the
    // ageing out of that event at 3 seconds; only the reset clears it here.
    struct Case {
        double v;
        uint64_t t;
        uint8_t enable, reset;
        uint8_t newResult, overflow;
        uint64_t count, oldest;
    } cases[] = {
        {1, 100, 1, 0, 0, 0, 0, 0},  // the first sample after OP primes
        {0, 200, 1, 0, 0, 0, 0, 0},
        {1, 300, 1, 0, 1, 0, 1, 300},
        {0, 400, 1, 0, 0, 0, 1, 300},
        {1, 500, 1, 0, 1, 1, 1, 500},  // capacity 1: the event at 300 gives way
        {0, 2 * kSecond, 0, 0, 0, 1, 1, 500},  // disabled: nothing ages, overflow kept
        {0, 2 * kSecond, 1, 0, 0, 1, 1, 500},  // same time: no step
        {0, 3 * kSecond, 1, 0, 0, 1, 0, 0},
        {1, 3 * kSecond + 1, 1, 1, 0, 0, 0, 0},  // reset every cycle: only primes, overflow cleared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // Enable and reset are written ahead of the cycle, which reads them together with value
        // and time.
        SetEnable(c.enable);
        SetReset(c.reset);
        EXPECT_EQ(Cycle(c.v, c.t), S_OK);
        EXPECT_EQ(out.newValue, c.newResult);
        EXPECT_EQ(out.event, c.newResult);
        EXPECT_EQ(out.overflow, c.overflow);
        EXPECT_EQ(out.count, c.count);
        EXPECT_EQ(out.oldest, c.oldest);
        EXPECT_EQ(out.newest, c.oldest) << "one slot: oldest is newest";
    }
}

TEST_F(MovingIntervalTest, ParameterAnswers) {
    Moving* m = MakeMethod(kSecond, 20);
    IQxComObject* com = Com(m);
    // Puts one event in the list, so that the checks below can tell whether a write kept it or
    // emptied it.
    Step(m, 0, 1);
    Step(m, 1, 2);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaEventCapacity, 0), ORV_E_ARRAYLENGTHS);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaEventCapacity), 20u) << "kept";
    EXPECT_EQ(SetPara<uint64_t>(com, kParaWindowLength, 0), ORV_E_INTERVAL);
    EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 7), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(Results(m).count, 1u) << "refused writes keep the list";
    EXPECT_EQ(SetPara(com, kParaCountTolerance, 0.5), S_OK);
    EXPECT_EQ(Results(m).count, 0u) << "an accepted change empties the list";

    // A refused Configure stores its window of 0 and drops the configuration. Later writes are
    // checked together with that stored window, so even a good threshold or capacity is refused
    // until the window itself is mended.
    EXPECT_EQ(m->Configure(0, 20), ORV_E_INTERVAL);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "unconfigured";
    EXPECT_EQ(Results(m).hr, ORV_E_NOTCONFIGURED);
    EXPECT_EQ(SetPara(com, kParaCountThreshold, 3.0), ORV_E_INTERVAL) << "stored window 0";
    EXPECT_EQ(SetPara<uint32_t>(com, kParaEventCapacity, 5), ORV_E_INTERVAL);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaWindowLength, kSecond), S_OK);
    EXPECT_EQ(Results(m), (Shown{S_OK, false, false, false, 0, 0, 0})) << "the algorithm is configured again";
    // One variable serves several outputs, as only the return code is of interest.
    bool flag = true;
    uint64_t count = 0;
    EXPECT_EQ(m->Call(1, &flag, &flag, &flag, &count, &count, &count), ORV_E_NOTCONFIGURED)
        << "the module stays unconfigured until Configure";
}

TEST_F(MovingIntervalTest, RingWithoutMemoryFailsCleanly) {
    // Eight bytes per event for the largest capacity. The product has to be formed in 64 bits: in
    // 32 bits it would wrap to 4,294,967,288 and the ring would get far too little memory.
    static_assert(QxOrvantaLibrary::EventRing::Bytes(0xFFFFFFFFu) == 34'359'738'360u);
    Moving* m = MakeMethod(kSecond, 20);
    Step(m, 0, 1);
    Step(m, 1, 2);
    // The comparator is the first allocation, the ring the second.
    for (const uint64_t nth : {1u, 2u}) {
        // Covers both allocations with a small and with the largest capacity. After the first
        // round the module is already unconfigured, so the later rounds also show that a failed
        // Configure can be repeated.
        for (const uint32_t capacity : {20u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << nth << " " << capacity);
            host.allocator.FailNth(nth);
            EXPECT_EQ(m->Configure(kSecond, capacity), ORV_E_NOMEMORY);
            host.allocator.FailNth(0);
            EXPECT_EQ(GetPara<uint8_t>(Com(m), 0x02040011), 0);
            EXPECT_EQ(Results(m).hr, ORV_E_NOTCONFIGURED);
        }
    }
    // Once memory is there again Configure is enough to recover. The event recorded at time 2 does
    // not come back.
    ASSERT_EQ(m->Configure(kSecond, 20), S_OK);
    EXPECT_EQ(Results(m), (Shown{S_OK, false, false, false, 0, 0, 0})) << "the list starts empty";
}

// The Part's list: events erased from its front, written out plainly, on the
// library's comparators.
struct ListModel {
    // The model owns its comparator, which has to be created with ReplaceEdge before the first
    // Step that has a previous value.
    std::unique_ptr<QxOrvantaLibrary::EdgeBase<double>> edge;
    uint64_t window = 0;
    uint32_t capacity = 0;
    bool hasPrevious = false, overflow = false;
    double previous = 0.0;
    std::vector<uint64_t> list;

    // Follows the order the counter has to keep: skip NaN, prime on the first valid value, drop
    // old events, compare, store. `overflowBefore` is handed back unchanged for a NaN, since the
    // counter does not write that output then.
    Shown Step(double v, uint64_t t, bool overflowBefore) {
        Shown s{S_OK, false, false, overflowBefore, 0, 0, 0};
        if (!std::isnan(v)) {
            // The drop below tests t > front before it subtracts, because the unsigned difference
            // would wrap to a huge age when time goes back. It stops at the first event that is
            // young enough, even if an older time stands behind it.
            if (!hasPrevious) {
                hasPrevious = true;
            } else {
                while (!list.empty() && t > list.front() && t - list.front() > window) list.erase(list.begin());
                if (edge->Compare(v, previous)) {
                    s.newResult = s.event = true;
                    // Only an event changes the overflow: it is cleared here and set again if the
                    // list is full. Samples without an event repeat the last state.
                    overflow = false;
                    // Needs a capacity of at least 1; with 0 the erase would hit an empty list.
                    // Old events have been dropped by now, so overflow means that the list is full
                    // of events still kept.
                    if (list.size() == capacity) {
                        list.erase(list.begin());
                        overflow = true;
                    }
                    list.push_back(t);
                }
            }
            // Reached for valid values only, so a NaN never becomes the value the next sample is
            // compared with.
            previous = v;
            s.overflow = overflow;
        }
        s.count = list.size();
        s.oldest = list.empty() ? 0 : list.front();
        s.newest = list.empty() ? 0 : list.back();
        return s;
    }
};

TEST_F(MovingIntervalTest, RingAgreesWithAPlainList) {
    // The fixed seed gives the same sequence in each run, so the config and step in a failure
    // message can be found again.
    std::mt19937_64 rng(20261214);
    const double values[] = {0.0, 1.0, 2.0, kNaN};
    const uint64_t windows[] = {1, 5, 20, 100};
    // The same module serves all 20 configurations. Each Configure has to empty its list and
    // forget the previous value, or it would start out of step with the new model.
    Moving* m = MakeMethod(kSecond, 1);
    uint64_t steps = 0;
    for (int config = 0; config < 20; ++config) {
        // Draws operators 1 to 6 and, below, capacities 1 to 5. Lists this short overflow often,
        // and the short windows let events age out often as well.
        const int16_t op = static_cast<int16_t>(1 + rng() % 6);
        const uint64_t window = windows[rng() % 4];
        const uint32_t capacity = static_cast<uint32_t>(1 + rng() % 5);
        ASSERT_EQ(m->ConfigureChannel(op, 1.0), S_OK);
        ASSERT_EQ(m->Configure(window, capacity), S_OK);
        ListModel model;
        ASSERT_EQ(QxOrvantaLibrary::ReplaceEdge(model.edge, op, 1.0, 0.0), S_OK);
        model.window = window;
        model.capacity = capacity;
        // Starting at 1000 leaves room for the first steps back in time.
        uint64_t t = 1000;
        for (int i = 0; i < 5000; ++i, ++steps) {
            // Of 16 draws, 0 goes back by up to 29 but not below time 0, 1 and 2 stand still and
            // the other 13 go forward by 0 to window + 2. With window 20 that is up to 22, so a
            // single step can age out every event.
            const uint64_t r = rng() % 16;
            // Mostly forward, sometimes standing, sometimes back.
            t = r == 0 ? t - std::min<uint64_t>(t, rng() % 30) : t + (r < 3 ? 0 : rng() % (window + 3));
            const double v = values[rng() % 4];
            // A random earlier overflow value shows both cases: a valid sample must overwrite it
            // and a NaN must leave it.
            const bool before = rng() % 2;
            const Shown want = model.Step(v, t, before);
            const Shown got = Step(m, v, t, before);
            // Stops at the first difference, because module and model would disagree in most later
            // steps as a consequence.
            ASSERT_EQ(got, want) << "config " << config << " step " << i << " t " << t << " v " << v;
        }
    }
    EXPECT_EQ(steps, 100'000u);
}

// Capacity writes replace the ring while the task cycles: the busy word
// keeps every replacement apart from a step.
TEST_F(MovingIntervalTest, CapacityWritesWhileTheTaskCycles) {
    Moving* m = MakeCyclic<Moving>();
    IQxComObject* com = Com(m);
    // The value alternates between 0 and 1 with the cycle time, so events keep reaching the ring
    // while the writes replace it with capacities from 1 to 7. For i = 9999 the remainder by 7 is
    // 3, which gives the final capacity of 4.
    WritesWhileCycling(
        10'000, [&](uint64_t t) { producer.Write(0, kAtValue1, double(t % 2)); },
        [&](int i) { return SetPara<uint32_t>(com, kParaEventCapacity, 1 + i % 7); });
    // The last write (capacity 4) holds: a full list keeps four events.
    for (uint64_t k = 1; k <= 20; ++k) EXPECT_EQ(Cycle(double(k % 2), 1'000'000'000'000 + k), S_OK);
    // The twenty cycles bring at least nine events within twenty time units, more than the four
    // slots hold. The list is therefore full and the last event had to push one out, which leaves
    // overflow at 1.
    EXPECT_EQ(Area1<Out>(m).count, 4u);
    EXPECT_EQ(Area1<Out>(m).overflow, 1);
}

}  // namespace
