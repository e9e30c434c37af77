// Lifecycle and lifetime analysis: used and remaining amounts on both roads,
// the expired flag of every cycle, remaining computed without wrapping at
// the ends of the 64-bit range, the lifetime's time rules and the
// configuration rules both share.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "qxorvantakernel/counting/orvlifeanalysis.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Cycles = CQxOrvLifecycleAnalysis_1Ch;
using Life = CQxOrvLifetimeAnalysis_1Ch;
using Out = LifeOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One hour in nanoseconds, 3600 times 10^9.
constexpr uint64_t kHour = 3'600'000'000'000;

// used is unsigned and remaining signed, because remaining goes below zero once the maximum is
// passed. The caller-block test copies this structure to and from 16 raw bytes, so the order and
// width of the two members must match the block.
struct Amounts {
    uint64_t used;
    int64_t remaining;
    bool operator==(const Amounts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Amounts& a) {
    return os << "(used " << a.used << ", remaining " << a.remaining << ")";
}

class LifeTest : public CountingTest {
protected:
    // The maximum is set through Configure after SAFEOP is reached, so the module comes back ready
    // for steps or setInitial.
    template <class M>
    M* MakeMethod(uint64_t maximum) {
        M* m = Make<M>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(maximum), S_OK);
        return m;
    }
    template <class M>
    static Amounts Results(M* m) {
        Amounts a{};
        EXPECT_EQ(m->getResults(&a.used, &a.remaining), S_OK);
        return a;
    }
    // Expects a new result from each step, the priming first sample included, unlike the event
    // timing module.
    static Amounts Step(Cycles* m, double v) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool nr = false;
        Amounts a{};
        EXPECT_EQ(m->Call(&nr, &a.used, &a.remaining), S_OK);
        EXPECT_TRUE(nr);
        return a;
    }
    // Returns the result code instead of checking it, because the lifetime tests also feed times
    // that must be refused.
    static HRESULT Step(Life* m, double v, uint64_t t, Amounts* a) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        bool nr = false;
        return m->Call(t, &nr, &a->used, &a->remaining);
    }
};

TEST_F(LifeTest, LifecycleCountsEdgesAndFlagsExpiryInEveryCycle) {
    Cycles* method = MakeMethod<Cycles>(2);
    Cycles* cyclic = MakeCyclic<Cycles>([](IQxComObject* com) { EXPECT_EQ(SetPara<uint64_t>(com, kParaMaxCycles, 2), S_OK); });
    Out& out = Area1<Out>(cyclic);
    struct Case {
        double v;
        // One use is counted when the value rises from 0 to 1, at samples 2, 4 and 6; the falls
        // between change nothing. With a maximum of 2 the flag comes on at remaining 0, not first
        // at -1, and stays on.
        Amounts want;
        uint8_t expired;
    } cases[] = {
        {0, {0, 2}, 0}, {1, {1, 1}, 0}, {0, {1, 1}, 0}, {1, {2, 0}, 1}, {0, {2, 0}, 1}, {1, {3, -1}, 1},
    };
    uint64_t t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sample " << t + 1);
        EXPECT_EQ(Step(method, c.v), c.want);
        ASSERT_EQ(Cycle(c.v, ++t), S_OK);
        EXPECT_EQ((Amounts{out.used, out.remaining}), c.want);
        EXPECT_EQ(out.expired, c.expired);
        EXPECT_EQ(out.newValue, 1);
    }
    // Cycles without a step still set the flag from what the outputs hold.
    out.expired = 0;
    ASSERT_EQ(Cycle(0, t), S_OK) << "the time did not grow";
    EXPECT_EQ(out.remaining, -1) << "outputs held";
    EXPECT_EQ(out.expired, 1);
    SetReset(1);
    // The value goes from 0 to 1, which would normally count. After the reset the sample is the
    // first one, so it counts nothing and used stays 0.
    ASSERT_EQ(Cycle(1, t), S_OK) << "a reset forgets the last time: the sample primes";
    EXPECT_EQ((Amounts{out.used, out.remaining}), (Amounts{0, 2}));
    EXPECT_EQ(out.expired, 0);
    SetReset(0);
    SetEnable(0);
    // Set to the wrong value on purpose: with 2 remaining, a disabled cycle has to turn it back to
    // 0.
    out.expired = 1;
    ASSERT_EQ(Cycle(1, ++t), S_OK);
    EXPECT_EQ((Amounts{out.used, out.remaining}), (Amounts{0, 2})) << "disabled: the stored amounts";
    EXPECT_EQ(out.expired, 0) << "set again in a disabled cycle";
    EXPECT_EQ(out.newValue, 0);
}

TEST_F(LifeTest, RemainingNeverWrapsAtTheEndsOfTheRange) {
    constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min(), kMaxI64 = std::numeric_limits<int64_t>::max();
    // remaining is maximum minus used, held inside the signed 64-bit range. Plain 64-bit
    // arithmetic would give 1001 for 1000 minus the largest unsigned value, and -1 for that value
    // read as signed. The last two rows sit on the edge: 2^63 beyond gives the smallest value, one
    // less gives its neighbour.
    struct Case {
        const char* what;
        uint64_t maximum, used;
        int64_t remaining;
    } cases[] = {
        {"above the maximum", 1000, 1500, -500},
        {"far above: clamped, not wrapped to 1001", 1000, kMaxU64, kMinI64},
        {"a maximum beyond i64: clamped, not -1", kMaxU64, 0, kMaxI64},
        {"exactly 2^63 beyond", 0, uint64_t(1) << 63, kMinI64},
        {"2^63 - 1 beyond", 0, (uint64_t(1) << 63) - 1, -kMaxI64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cycles* m = MakeMethod<Cycles>(c.maximum);
        // Sets the used amount directly, as counting up to such figures by samples is out of
        // reach.
        ASSERT_EQ(m->setInitial(c.used), S_OK);
        EXPECT_EQ(Results(m), (Amounts{c.used, c.remaining}));
    }
    // The expired flag follows the clamped value.
    for (uint64_t maximum : {uint64_t(1000), kMaxU64}) {
        Cycles* cyclic = MakeCyclic<Cycles>(
            [&](IQxComObject* com) { EXPECT_EQ(SetPara<uint64_t>(com, kParaMaxCycles, maximum), S_OK); });
        const Out& out = Area1<Out>(cyclic);
        ASSERT_EQ(Cycle(0, 1), S_OK);
        EXPECT_EQ(out.remaining, maximum == 1000 ? 1000 : kMaxI64);
        EXPECT_EQ(out.expired, 0);
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(LifeTest, LifetimeCreditsTheTimeTheConditionHeldAtTheEarlierSample) {
    Life* m = MakeMethod<Life>(kHour);
    struct Case {
        // An interval counts if the condition held at its start. From 10 to 11 and from 11 to 12
        // it did, so the 0 at 12 still brings used to 2; from 12 to 13 it did not; from 13 to 15
        // it did, giving 4.
        double v;
        uint64_t seconds;
        uint64_t usedSeconds;
    } cases[] = {{1, 10, 0}, {1, 11, 1}, {0, 12, 2}, {1, 13, 2}, {1, 15, 4}};
    for (const Case& c : cases) {
        Amounts a{};
        ASSERT_EQ(Step(m, c.v, c.seconds * kSecond, &a), S_OK) << c.seconds;
        EXPECT_EQ(a.used, c.usedSeconds * kSecond) << c.seconds;
    }
    // 3600 seconds less the 4 used.
    EXPECT_EQ(Results(m).remaining, 3'596'000'000'000);

    Amounts a{};
    // Equal and earlier times share one error, while a time of 0 has another. None of the three
    // may move the stored amounts or the last sample, since the steps below still count from 15.
    EXPECT_EQ(Step(m, 1, 15 * kSecond, &a), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(Step(m, 1, 14 * kSecond, &a), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(Step(m, 1, 0, &a), ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(Results(m), (Amounts{4 * kSecond, 3'596'000'000'000})) << "unchanged";

    // A NaN changes nothing: the whole interval counts at the next sample.
    EXPECT_EQ(Step(m, kNaN, 16 * kSecond, &a), S_OK);
    // Used grows by 17 - 15 = 2, from 4 to 6: the sample at 16 moved neither the last time nor the
    // last condition.
    EXPECT_EQ(Step(m, 1, 17 * kSecond, &a), S_OK);
    EXPECT_EQ(a.used, 6 * kSecond);

    // A new maximum keeps used and recomputes remaining.
    ASSERT_EQ(m->Configure(10 * kSecond), S_OK);
    EXPECT_EQ(Results(m), (Amounts{6 * kSecond, int64_t(4 * kSecond)}));
}

TEST_F(LifeTest, EnteringOpClearsUseAlsoInACallerBlock) {
    alignas(8) static uint8_t block[16];
    const Amounts stale{77, -5};
    // Leftovers from an earlier use, put there before the module gets the block, so the check
    // after OP shows that they were cleared and remaining was set to the full maximum.
    std::memcpy(block, &stale, sizeof stale);
    Life* m = MakeCyclic<Life>([](IQxComObject* com) {
        EXPECT_EQ(com->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
        EXPECT_EQ(SetPara<uint64_t>(com, kParaMaxLifetime, 5 * kSecond), S_OK);
    });
    Amounts held;
    std::memcpy(&held, block, sizeof held);
    EXPECT_EQ(held, (Amounts{0, int64_t(5 * kSecond)}));
    // Preset amounts are refused once the module runs cyclically.
    EXPECT_EQ(m->setInitial(3), ORV_E_INCYCLICMODE);
    const Out& out = Area1<Out>(m);
    ASSERT_EQ(Cycle(1, 1 * kSecond), S_OK);
    // The cycle at 1 s primes and this one adds 2 s. The cycle at 9 s adds 6 more, so 8 of 5
    // seconds are used and remaining is -3.
    ASSERT_EQ(Cycle(1, 3 * kSecond), S_OK);
    EXPECT_EQ(out.used, 2 * kSecond);
    std::memcpy(&held, block, sizeof held);
    EXPECT_EQ(held, (Amounts{2 * kSecond, int64_t(3 * kSecond)})) << "written in place";
    ASSERT_EQ(Cycle(1, 9 * kSecond), S_OK);
    EXPECT_EQ(out.remaining, -int64_t(3 * kSecond));
    EXPECT_EQ(out.expired, 1);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

TEST_F(LifeTest, MaximumAndThresholdNeedAValidStoredCode) {
    for (uint32_t id : {kParaMaxCycles, kParaMaxLifetime}) {
        SCOPED_TRACE(id == kParaMaxCycles ? "lifecycle" : "lifetime");
        IQxComObject* com;
        if (id == kParaMaxCycles) {
            Cycles* m = MakeMethod<Cycles>(1000);
            com = Com(m);
            // The call is refused, yet the code 7 stays stored, and this is what makes the writes
            // below fail.
            EXPECT_EQ(m->ConfigureChannel(7, 1.0), ORV_E_COMPAREOPERATOR);
        } else {
            Life* m = MakeMethod<Life>(kHour);
            com = Com(m);
            EXPECT_EQ(m->ConfigureChannel(7, 1.0), ORV_E_COMPAREOPERATOR);
        }
        const uint64_t before = GetPara<uint64_t>(com, id);
        // The value 5 is not at fault: the same write succeeds further down once a valid operator
        // code is stored. Both the maximum and the threshold therefore depend on the operator
        // being put right first.
        EXPECT_EQ(SetPara<uint64_t>(com, id, 5), ORV_E_COMPAREOPERATOR);
        EXPECT_EQ(GetPara<uint64_t>(com, id), before) << "kept";
        EXPECT_EQ(SetPara(com, kParaCountThreshold, 3.0), ORV_E_COMPAREOPERATOR);
        EXPECT_EQ(SetPara<int16_t>(com, kParaCountOperator, 1), S_OK);
        EXPECT_EQ(SetPara<uint64_t>(com, id, 5), S_OK);
        EXPECT_EQ(GetPara<uint64_t>(com, id), 5u);
    }
}

}  // namespace
