// DenStream: the algorithm on its own (merging, promotion, decay, pruning,
// overflow, configuration) and the module on both roads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "qxorvantakernel/learning/orvdenstream.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using QxOrvantaLibrary::DenStream;
using QxOrvantaLibrary::DenStreamResults;
using QxOrvantaLibrary::DenStreamSettings;
using qxprobe::Com;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

// Timestamps count nanoseconds, while decay ages and the pruning period count seconds, so tests
// multiply by this to land on or off a period boundary.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With lambda 0 no weight ever fades, so a micro-cluster's weight is simply its number of samples
// and can be compared exactly. With core weight 2, the third sample at one place is the one that
// promotes it, since 2 is not above 2 and 3 is.
DenStreamSettings NoDecay(double eps = 0.5, uint32_t n = 1) {
    DenStreamSettings s;
    s.epsilon = eps;
    s.lambda = 0.0;
    s.coreWeight = 2.0;
    s.clusterRadius = 0.8;
    s.clusterMinWeight = 2.0;
    s.channels = n;
    return s;
}

// Keeps a detector and one result record together across steps, so a test can look at the results
// of the latest step and at the pools behind them.
struct Algo {
    // Configuration is checked with EXPECT because a fatal gtest assertion returns from the
    // function and cannot be used in a constructor.
    explicit Algo(const DenStreamSettings& s) { EXPECT_EQ(d.Configure(s), S_OK); }
    HRESULT Step(std::vector<double> x, uint64_t t, bool train = true) {
        // 7 is neither of the flag's two values, so a step that left the flag unwritten would fail
        // any check for 0 or 1, also on refused and NaN steps.
        r.indexChanged = 7;
        return d.Execute(x, train, t, &r);
    }
    // The position counts along the list of active outliers, which is then mapped to a pool slot;
    // the two differ once slots have been freed and reused. The list must hold more than that many
    // entries.
    double OutlierWeight(uint32_t position = 0) const {
        return d.OutlierAt(d.ActiveOutliers()[position]).weight;
    }
    double PotentialWeight(uint32_t position = 0) const {
        return d.PotentialAt(d.ActivePotentials()[position]).weight;
    }
    DenStream d;
    DenStreamResults r{};
};

// ---------------------------------------------------------------------------
// Algorithm
// ---------------------------------------------------------------------------
TEST(DenStreamAlgorithm, PromotionWithoutDecay) {
    Algo a(NoDecay());
    struct Row {
        uint32_t nP, nO;
        double weight;
        uint32_t index;
        uint8_t changed;
        uint32_t clusters;
    };
    const Row rows[] = {
        {0, 1, 1.0, 0xFFFFFFFF, 1, 0},  // last index starts at -3
        {0, 1, 2.0, 0xFFFFFFFF, 0, 0},  // 2 is not above the core weight
        {1, 0, 3.0, 0, 1, 1},
    };
    for (uint64_t t = 1; t <= 3; ++t) {
        SCOPED_TRACE(t);
        const Row& row = rows[t - 1];
        ASSERT_EQ(a.Step({0.0}, t), S_OK);
        EXPECT_EQ(a.r.potentialCount, row.nP);
        EXPECT_EQ(a.r.outlierCount, row.nO);
        // The pool to read follows from the row: after promotion the outlier list is empty and has
        // no position 0 to ask for.
        EXPECT_EQ(row.nP ? a.PotentialWeight() : a.OutlierWeight(), row.weight);
        EXPECT_EQ(a.r.clusterIndex, row.index);
        EXPECT_EQ(a.r.indexChanged, row.changed);
        EXPECT_EQ(a.r.clusterCount, row.clusters);
        if (row.changed) {
            EXPECT_EQ(a.r.timeOfChange, t);
        }
    }
    // The promoted micro-cluster took the slot the free list named first.
    EXPECT_EQ(a.d.ActivePotentials()[0], 0u);
    // The creation time is that of the outlier's first sample, t = 1, and not the time of its
    // promotion, t = 3.
    EXPECT_EQ(a.d.PotentialAt(0).creationTime, 1u);
}

// The radius after absorption is bounded, not the distance: one sample at 0
// takes 1.0 (radius exactly 0.5 = eps) but not a hair further.
TEST(DenStreamAlgorithm, EpsilonBoundsTheRadiusInclusively) {
    // Samples at 0 and x have their centre at x / 2 and a radius of x / 2 as well. x = 1.0 gives
    // 0.5 and merges, x = 1.0000001 gives 0.50000005 and opens a second outlier.
    for (const auto& [x, outliers] : {std::pair{1.0, 1u}, std::pair{1.0000001, 2u}}) {
        Algo a(NoDecay());
        ASSERT_EQ(a.Step({0.0}, 1), S_OK);
        ASSERT_EQ(a.Step({x}, 2), S_OK);
        EXPECT_EQ(a.r.outlierCount, outliers) << x;
        if (outliers == 1) {
            EXPECT_EQ(a.OutlierWeight(), 2.0);
            EXPECT_EQ(a.d.OutlierAt(0).centre[0], 0.5);
            // The sum holds squared deviations from the centre, here 0.5² + 0.5² = 0.5. Divided by
            // the weight 2 that is 0.25, whose root is the radius 0.5.
            EXPECT_EQ(a.d.OutlierAt(0).sums[0], 0.5);
        }
    }
}

// Lambda 1 per second: Tp = 1 s, decay per second of age, potential pruning
// below the core weight, outlier pruning only on whole multiples of Tp.
TEST(DenStreamAlgorithm, DecayPromotionAndPruning) {
    // An epsilon of 10 is wide enough for the repeated samples at 0, yet far too small to let 100
    // or 50 join what is already there, so each of those opens its own outlier.
    DenStreamSettings s = NoDecay(10.0);
    s.lambda = 1.0;
    // The last step comes once at 2.0 s, a whole multiple of the 1 s period, and once at 2.1 s,
    // which is not. Only the first prunes the older outlier, so one outlier is left there and two
    // in the other run.
    for (const auto& [last, outliers] : {std::pair{2 * kSecond, 1u}, std::pair{2 * kSecond + kSecond / 10, 2u}}) {
        SCOPED_TRACE(last);
        Algo a(s);
        EXPECT_EQ(a.d.Period(), 1u);
        ASSERT_EQ(a.Step({0.0}, kSecond / 4), S_OK);
        EXPECT_EQ(a.OutlierWeight(), 1.0);
        ASSERT_EQ(a.Step({0.0}, kSecond / 2), S_OK);
        // Old weight times 2^(-lambda x age) plus 1 for the new sample: 1 x 2^-0.25 + 1 = 1.8409.
        // A quarter second later 1.8409 x 0.8409 + 1 = 2.5480 passes the core weight and promotes.
        EXPECT_NEAR(a.OutlierWeight(), 1.8408964152537144, 1e-12);
        ASSERT_EQ(a.Step({0.0}, 3 * kSecond / 4), S_OK);
        ASSERT_EQ(a.r.potentialCount, 1u);
        EXPECT_NEAR(a.PotentialWeight(), 2.548003196440262, 1e-12);
        EXPECT_EQ(a.r.clusterIndex, 0u);
        EXPECT_EQ(a.r.clusterCount, 1u);
        // Half a second fades 2.5480 by 2^-0.5. 1.25 s is no multiple of the period, so this step
        // also shows that potential micro-clusters are dropped without waiting for one.
        ASSERT_EQ(a.Step({100.0}, 5 * kSecond / 4), S_OK);
        // The potential decayed to 1.801710338687908 < 2 and left.
        EXPECT_EQ(a.r.potentialCount, 0u);
        EXPECT_EQ(a.r.outlierCount, 1u);
        EXPECT_EQ(a.r.clusterCount, 0u);
        EXPECT_EQ(a.r.clusterIndex, 0xFFFFFFFFu);
        EXPECT_EQ(a.r.indexChanged, 1);
        EXPECT_EQ(a.d.PotentialAt(0).weight, 0.0) << "a removed slot is cleared";
        // At 2.0 s the outlier from 1.25 s (0.5946 < xi 1.4054) goes first.
        ASSERT_EQ(a.Step({50.0}, last), S_OK);
        EXPECT_EQ(a.r.outlierCount, outliers);
        // New outliers go to the back of the list, so the last active one must be the sample at 50
        // in both runs.
        EXPECT_EQ(a.d.OutlierAt(a.d.ActiveOutliers()[outliers - 1]).centre[0], 50.0);
    }
}

// The pruning weight limit on its own: an outlier of weight just above xi
// stays, one just below goes; both after the same decay.
TEST(DenStreamAlgorithm, OutlierPruningAgainstXi) {
    // Limit for an outlier of age a, with lambda 1 and a period of 1 s: xi = (1 - 2^-(a + 1)) / (1
    // - 2^-1). It is 1 at age 0 and rises towards 2, so an outlier has to keep gaining weight to
    // stay.
    DenStreamSettings s = NoDecay(1.0);
    s.lambda = 1.0;
    Algo a(s);
    ASSERT_EQ(a.Step({0.0}, kSecond / 4), S_OK);        // outlier A, 1.75 s old at 2 s
    ASSERT_EQ(a.Step({0.0}, kSecond / 4 + 1), S_OK);    // A weight ~2 (no promotion: not above 2)
    ASSERT_EQ(a.Step({50.0}, 5 * kSecond / 4), S_OK);   // outlier B, 0.75 s old at 2 s
    ASSERT_EQ(a.r.outlierCount, 2u);
    ASSERT_EQ(a.Step({-50.0}, 2 * kSecond), S_OK);
    // A: ~2 x 2^-1.75 = 0.59 against xi(1.75) = 1.70 -> gone; B: 0.59 < 1.405 -> gone.
    ASSERT_EQ(a.r.outlierCount, 1u);
    EXPECT_EQ(a.d.OutlierAt(a.d.ActiveOutliers()[0]).centre[0], -50.0);
    // A young heavy outlier survives: xi of age 0 is 1.
    Algo b(s);
    // Two samples one nanosecond apart give a weight of almost 2 at an age of almost 0. The third
    // step falls on 3 s, where pruning is due, and 2 against a limit of about 1 keeps the outlier
    // beside the new one at 9.
    ASSERT_EQ(b.Step({0.0}, 3 * kSecond - 2), S_OK);
    ASSERT_EQ(b.Step({0.0}, 3 * kSecond - 1), S_OK);
    ASSERT_EQ(b.Step({9.0}, 3 * kSecond), S_OK);
    EXPECT_EQ(b.r.outlierCount, 2u);
}

// Covers the three ways to run out of room: no slot for a second outlier, no slot for a promotion,
// and no outlier slot at all. The first also follows the state after an overflow up to the reset.
TEST(DenStreamAlgorithm, FullPoolsOverflowUntilReset) {
    DenStreamSettings s = NoDecay();
    s.maxOutlier = 1;
    Algo a(s);
    ASSERT_EQ(a.Step({0.0}, 1), S_OK);
    // 10 is too far from 0 to merge and the only slot is taken. The step reports the error but
    // still fills the results, so flag and counts are valid after a failing code.
    EXPECT_EQ(a.Step({10.0}, 2), ORV_E_INDEXBEYONDFILL);
    EXPECT_EQ(a.r.overflow, 1);
    EXPECT_EQ(a.r.outlierCount, 1u);
    // Training asks are classified now: the outlier at 0 never grows.
    for (uint64_t t = 3; t < 6; ++t) ASSERT_EQ(a.Step({0.0}, t), S_OK);
    EXPECT_EQ(a.OutlierWeight(), 1.0);
    // The failing step at 2 still counted as training; the change to classification is recorded at
    // 3, although the caller asked for training throughout.
    EXPECT_EQ(a.r.timeOfSwitch, 3u) << "the first step that only classified";
    a.d.Reset();
    ASSERT_EQ(a.Step({0.0}, 7), S_OK);
    EXPECT_EQ(a.r.overflow, 0);
    EXPECT_EQ(a.r.outlierCount, 1u);
    EXPECT_EQ(a.r.timeOfSwitch, 0u) << "reset clears both times; training was active again";

    s.maxOutlier = 100;
    s.maxPotential = 0;
    Algo b(s);
    ASSERT_EQ(b.Step({0.0}, 1), S_OK);
    ASSERT_EQ(b.Step({0.0}, 2), S_OK);
    // The third sample lifts the weight to 3 and calls for promotion, but there is no potential
    // slot. The micro-cluster stays among the outliers instead of being lost, hence the count of
    // 1.
    EXPECT_EQ(b.Step({0.0}, 3), ORV_E_INDEXBEYONDFILL);
    EXPECT_EQ(b.r.overflow, 1);
    EXPECT_EQ(b.r.outlierCount, 1u);

    s.maxOutlier = 0;
    Algo c(s);
    EXPECT_EQ(c.Step({0.0}, 1), ORV_E_INDEXBEYONDFILL);
}

// Promotion takes an outlier out of the middle of its list: the others keep
// their order and the freed slot is the next one handed out.
TEST(DenStreamAlgorithm, ListsKeepOrderAndReuseFreedSlots) {
    Algo a(NoDecay(0.5));
    // All three samples carry the same timestamp: the algorithm itself accepts a time that does
    // not grow. The module's cyclic road is stricter and takes no step then.
    for (double x : {0.0, 10.0, 20.0}) ASSERT_EQ(a.Step({x}, 1), S_OK);
    ASSERT_EQ(a.Step({10.0}, 2), S_OK);
    ASSERT_EQ(a.Step({10.0}, 3), S_OK);  // promotion of slot 1
    EXPECT_EQ(std::vector<uint32_t>(a.d.ActiveOutliers().begin(), a.d.ActiveOutliers().end()),
              (std::vector<uint32_t>{0, 2}));
    // A freed slot is cleared at once, so its weight reads 0 before it is handed out again.
    EXPECT_EQ(a.d.OutlierAt(1).weight, 0.0);
    ASSERT_EQ(a.Step({30.0}, 4), S_OK);
    // List order is order of arrival and not slot order: the new outlier reuses slot 1 but stands
    // behind slot 2.
    EXPECT_EQ(a.d.ActiveOutliers().back(), 1u);
    EXPECT_EQ(a.d.OutlierAt(1).centre[0], 30.0);
}

// The distance table follows every centre that moves or appears, in N
// dimensions; the clustering then joins what lies within its radius.
TEST(DenStreamAlgorithm, DistanceTableFollowsCentres) {
    // With a minimum weight of 4, a micro-cluster of three samples cannot form a cluster alone,
    // while two neighbours with 6 together can. That makes the cluster result depend on the
    // distance between them.
    DenStreamSettings s = NoDecay(0.3, 2);
    s.clusterRadius = 1.0;
    s.clusterMinWeight = 4.0;
    Algo a(s);
    // Three equal samples at t, t + 1 and t + 2 reach weight 3 and promote. The assertion leaves
    // only the lambda on failure, so the count of potential micro-clusters is checked again after
    // both calls.
    auto promote = [&](double x, double y, uint64_t t) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(a.Step({x, y}, t + k), S_OK);
    };
    promote(0.0, 0.0, 1);
    promote(0.6, 0.8, 10);  // 1.0 away: neighbours, 3 + 3 >= 4
    ASSERT_EQ(a.r.potentialCount, 2u);
    // The offset (0.6, 0.8) has length exactly 1.0, equal to the cluster radius, so the two being
    // joined also shows that the radius is inclusive.
    EXPECT_DOUBLE_EQ(a.d.Distance(0, 1), 1.0);
    EXPECT_EQ(a.r.clusterCount, 1u);
    // A sample drags slot 1's centre away: its row follows.
    ASSERT_EQ(a.Step({0.8, 1.0}, 20), S_OK);
    // The centre moves a quarter of the way, from (0.6, 0.8) to (0.65, 0.85), since the new sample
    // is one of four. That is about 1.07 from the origin and so beyond the radius.
    const auto& c = a.d.PotentialAt(1).centre;
    EXPECT_DOUBLE_EQ(a.d.Distance(1, 0), std::hypot(c[0], c[1]));
    EXPECT_GT(a.d.Distance(0, 1), 1.0);
    // Apart now: only slot 1 (weight 4) is heavy enough alone.
    EXPECT_EQ(a.r.clusterCount, 1u);
    // Clusters are numbered from 0 independently of slots: slot 1 forms cluster 0, and slot 0,
    // with weight 3 below the minimum of 4, carries the label -1 for none.
    EXPECT_EQ(a.r.clusterIndex, 0u);
    EXPECT_EQ(a.d.PotentialAt(0).label, -1);
}

TEST(DenStreamAlgorithm, ClassificationLabelsWithoutLearning) {
    Algo a(NoDecay(0.5));
    for (uint64_t t = 1; t <= 3; ++t) ASSERT_EQ(a.Step({0.0}, t), S_OK);
    ASSERT_EQ(a.r.clusterIndex, 0u);
    // 5.0 fits no micro-cluster, so the index falls back to 0xFFFFFFFF. With training on, the same
    // sample would have opened an outlier.
    ASSERT_EQ(a.Step({5.0}, 4, false), S_OK);
    EXPECT_EQ(a.r.clusterIndex, 0xFFFFFFFFu);
    EXPECT_EQ(a.r.indexChanged, 1);
    EXPECT_EQ(a.r.timeOfSwitch, 4u);
    ASSERT_EQ(a.Step({0.9}, 5, false), S_OK);  // radius 0.39 without decay: fits
    EXPECT_EQ(a.r.clusterIndex, 0u);
    EXPECT_EQ(a.r.outlierCount, 0u);
    EXPECT_EQ(a.PotentialWeight(), 3.0) << "classification changes nothing";
    ASSERT_EQ(a.Step({0.0}, 6, false), S_OK);
    EXPECT_EQ(a.r.timeOfSwitch, 4u) << "recorded once";
    // The switch time is recorded in both directions, so going back to training replaces 4 by 7.
    ASSERT_EQ(a.Step({0.0}, 7, true), S_OK);
    EXPECT_EQ(a.r.timeOfSwitch, 7u);
}

TEST(DenStreamAlgorithm, NaNRepeatsTheOutputs) {
    Algo a(NoDecay());
    ASSERT_EQ(a.Step({0.0}, 5), S_OK);
    const DenStreamResults before = a.r;
    ASSERT_EQ(a.Step({kNaN}, 6), S_OK);
    EXPECT_EQ(a.r.indexChanged, 0);
    EXPECT_EQ(a.r.clusterIndex, before.clusterIndex);
    EXPECT_EQ(a.r.timeOfChange, 5u);
    EXPECT_EQ(a.r.outlierCount, 1u);
    // The detector's clock also stays at 5: a NaN sample neither learns nor ages anything, and the
    // next valid step decays from the last valid time.
    EXPECT_EQ(a.d.CurrentTime(), 5u);
    // Two values for a one-channel detector are refused before any step, but the changed flag is
    // still cleared.
    EXPECT_EQ(a.Step({0.0, 1.0}, 7), ORV_E_INPUTRANGE);
    EXPECT_EQ(a.r.indexChanged, 0);
}

TEST(DenStreamAlgorithm, ConfigurationChecks) {
    const DenStreamSettings good;
    struct Case {
        const char* what;
        void (*edit)(DenStreamSettings&);
        HRESULT code;
    };
    // The row with both epsilon 0 and no channels expects the value error, which fixes the order:
    // values are checked before the channel count. Pool sizes may be 0, and 65536 is already too
    // large.
    const Case cases[] = {
        {"eps 0", [](DenStreamSettings& s) { s.epsilon = 0.0; }, ORV_E_INVALIDVALUE},
        {"eps NaN", [](DenStreamSettings& s) { s.epsilon = kNaN; }, ORV_E_INVALIDVALUE},
        {"lambda -1", [](DenStreamSettings& s) { s.lambda = -1.0; }, ORV_E_INVALIDVALUE},
        {"lambda NaN", [](DenStreamSettings& s) { s.lambda = kNaN; }, ORV_E_INVALIDVALUE},
        {"lambda +inf", [](DenStreamSettings& s) { s.lambda = kInf; }, ORV_E_INVALIDVALUE},
        {"core weight 0", [](DenStreamSettings& s) { s.coreWeight = 0.0; }, ORV_E_INVALIDVALUE},
        {"radius NaN", [](DenStreamSettings& s) { s.clusterRadius = kNaN; }, ORV_E_INVALIDVALUE},
        {"minimum weight -1", [](DenStreamSettings& s) { s.clusterMinWeight = -1.0; }, ORV_E_INVALIDVALUE},
        {"maxP 65536", [](DenStreamSettings& s) { s.maxPotential = 65536; }, ORV_E_INVALIDVALUE},
        {"N 0", [](DenStreamSettings& s) { s.channels = 0; }, ORV_E_CHANNELCOUNT},
        {"eps 0 and N 0", [](DenStreamSettings& s) { s.epsilon = 0.0, s.channels = 0; }, ORV_E_INVALIDVALUE},
        {"lambda 0", [](DenStreamSettings& s) { s.lambda = 0.0; }, S_OK},
        {"maxP 0, maxO 0", [](DenStreamSettings& s) { s.maxPotential = s.maxOutlier = 0; }, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DenStream d;
        // Starting from a valid configuration shows that a refused one is not ignored: the
        // detector loses its configured state and does not go on with the old settings.
        ASSERT_EQ(d.Configure(good), S_OK);
        DenStreamSettings s = good;
        c.edit(s);
        EXPECT_EQ(d.Configure(s), c.code);
        EXPECT_EQ(d.IsConfigured(), c.code == S_OK);
        EXPECT_EQ(d.IsInitialized(), c.code == S_OK);
        DenStreamResults r{};
        // Classification is used because the row with both pools at 0 is valid, yet a training
        // step there would have no slot for its sample and would fail.
        EXPECT_EQ(d.Execute(std::vector<double>(s.channels, 0.0), false, 1, &r),
                  c.code == S_OK ? S_OK : ORV_E_NOTCONFIGURED);
    }
}

TEST(DenStreamAlgorithm, PruningPeriod) {
    struct Case {
        double coreWeight, lambda;
        uint32_t period;
    };
    // Period = ln(w / (w - 1)) / lambda, rounded up to whole seconds: ln 2 / 1e-6 = 693147.2 gives
    // 693148. Where that yields no usable number, 1'000'000'000 is taken: lambda 0 and weight 1
    // divide by zero, weight 0.5 takes the logarithm of -1, weight 1e300 gives 0, and lambda 1e-12
    // gives about 6.9e11 seconds.
    const Case cases[] = {
        {2.0, 1e-6, 693148}, {2.0, 1.0, 1},          {2.0, 0.0, 1'000'000'000}, {1.0, 1.0, 1'000'000'000},
        {0.5, 1.0, 1'000'000'000}, {1e300, 1.0, 1'000'000'000}, {2.0, 1e-12, 1'000'000'000},
        {3.0, 0.5, 1},  // ln 1.5 / 0.5 = 0.81 -> 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DenStream::PruningPeriod(c.coreWeight, c.lambda), c.period) << c.coreWeight << " " << c.lambda;
        DenStreamSettings s;
        s.coreWeight = c.coreWeight;
        s.lambda = c.lambda;
        DenStream d;
        ASSERT_EQ(d.Configure(s), S_OK);
        EXPECT_EQ(d.Period(), c.period);
        // The fallback's nanoseconds fit: a step on a multiple prunes, no trap.
        DenStreamResults r{};
        // At the fallback the timestamp is 1e9 x 1e9 = 1e18 nanoseconds, which an unsigned 64-bit
        // value holds. A period of 0 here would mean a division by zero.
        EXPECT_EQ(d.Execute(std::vector<double>{0.0}, true, uint64_t(c.period) * kSecond, &r), S_OK);
    }
}

// An earlier timestamp on the method road decays by the unsigned difference:
// the potential drops to about nothing and is pruned.
TEST(DenStreamAlgorithm, EarlierTimestampDecaysToNothing) {
    DenStreamSettings s = NoDecay(0.5);
    s.lambda = 1e-6;
    Algo a(s);
    for (uint64_t t = 100; t < 103; ++t) ASSERT_EQ(a.Step({0.0}, t), S_OK);
    ASSERT_EQ(a.r.potentialCount, 1u);
    // 50 - 102 wraps to nearly 2^64 nanoseconds, about 1.8e10 seconds. Times lambda 1e-6 that is
    // over 18000 halvings, which leaves a weight of 0.
    ASSERT_EQ(a.Step({0.0}, 50), S_OK);
    EXPECT_EQ(a.r.potentialCount, 0u);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
constexpr uint32_t kProducerId = 0x01020081, kTaskId = 0x02010081, kFirstModuleId = 0x01010800;
// Byte offsets in area 0, shared by the module's own area and the producer's: an 8-byte time, then
// three one-byte flags.
constexpr uint32_t kAtTime = 0, kAtEnable = 8, kAtReset = 9, kAtTrain = 10;

// Train follows reset in area 0 and among the links.
using DenFrame = CQxOrvInputModule<CQxOrvDenStream, IQxOrvDenStream, kDenStreamInputs, DenStreamOutputs>;
// Ties the offsets written by hand above to the layout the module is built with, so a change of
// the input list stops the build instead of letting tests write to the wrong bytes.
static_assert(QxInputArea<kDenStreamInputs>::kEnableAt == kAtEnable && QxInputArea<kDenStreamInputs>::kResetAt == kAtReset &&
              QxInputArea<kDenStreamInputs>::kFlagsAt == kAtTrain && QxInputArea<kDenStreamInputs>::kBytes == 16);
static_assert(DenFrame::kTimeLink == 0 && DenFrame::kEnableLink == 1 && DenFrame::kResetLink == 2 &&
              DenFrame::kFirstFlagLink == 3 && DenFrame::kLinks == 4);

// Drives the module on both roads. Cyclic modules get their inputs written straight into areas 2
// and 0 before a task cycle and are read through area 1; method modules are fed by setChannelValue
// and Call.
class DenStreamModuleTest : public qxprobe::HostRoadTest {
protected:
    DenStreamModuleTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {16}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .firstModuleId = kFirstModuleId}) {}

    CQxOrvDenStream* Make() { return HostRoadTest::Make<CQxOrvDenStream>(); }
    // The list is a flat run of pairs, area number then size in bytes, with 4 bytes for each
    // entry.
    static HRESULT SetSizes(CQxOrvDenStream* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Cyclic on the task with n f64 channels, in SAFEOP; nothing bound.
    CQxOrvDenStream* MakeCyclic(uint32_t n) {
        CQxOrvDenStream* m = Make();
        ToTask(Com(m));
        // Channel count, channel types and area sizes have to be set before the move to SAFEOP:
        // the sizes are checked against the count there, and the count is no longer taken
        // afterwards.
        EXPECT_EQ(SetPara(Com(m), kParaDenChannels, n), S_OK);
        const std::vector<uint16_t> types(n, kTypeFloat64);
        EXPECT_EQ(Com(m)->QxSetObjPara(kParaTypeCode1, 2 * n, types.data(), 0), S_OK);
        EXPECT_EQ(SetSizes(m, {0, 16, 1, 40, 2, 8 * n}), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    template <class T>
    static T* AreaAt(CQxOrvDenStream* m, uint32_t area) {
        void* p = nullptr;
        // Only the address is wanted, so one byte is asked for. The caller has to choose a T that
        // fits the area.
        uint32_t length = 1;
        EXPECT_EQ(m->GetDataArea(area, 0, &length, &p, kDataAreaPointer), S_OK);
        return static_cast<T*>(p);
    }
    // The host's part, unbound: channel values into area 2, time and train into area 0.
    HRESULT Cycle(CQxOrvDenStream* m, std::vector<double> x, uint64_t t, uint8_t train = 1) {
        // Copies all of x without a bound, so x must not have more values than area 2 has
        // channels. Enable and reset are left alone and keep what a test last wrote to them.
        std::memcpy(AreaAt<uint8_t>(m, 2), x.data(), 8 * x.size());
        uint8_t* in = AreaAt<uint8_t>(m, 0);
        std::memcpy(in + kAtTime, &t, 8);
        in[kAtTrain] = train;
        return task.RunCycle();
    }
    // This is a view into live area 1 and changes with the next cycle; copy it to compare before
    // and after.
    static const DenStreamOutputs& Out(CQxOrvDenStream* m) { return *AreaAt<DenStreamOutputs>(m, 1); }
    template <class T>
    static T Get(CQxOrvDenStream* m, uint32_t id) {
        T v{};
        uint32_t length = sizeof v;
        void* p = &v;
        EXPECT_EQ(Com(m)->QxGetObjPara(id, &length, &p, 0), S_OK);
        return v;
    }
    // Parameter 0x02040011 is a one-byte flag that tells whether the module is configured.
    static bool Configured(CQxOrvDenStream* m) { return Get<uint8_t>(m, 0x02040011) != 0; }
};

TEST_F(DenStreamModuleTest, DefaultsAndRefusedWrites) {
    CQxOrvDenStream* m = Make();
    EXPECT_TRUE(Configured(m));
    EXPECT_EQ(Get<double>(m, kParaDenEpsilon), 0.15);
    EXPECT_EQ(Get<double>(m, kParaDenLambda), 1e-6);
    EXPECT_EQ(Get<uint32_t>(m, kParaDenMaxPotential), 100u);
    // A fresh module is already configured, with the period that follows from its default lambda:
    // ln 2 / 1e-6, rounded up.
    EXPECT_EQ(m->Algorithm().Period(), 693148u);
    struct Case {
        uint32_t id;
        double value;
    };
    for (const Case& c : {Case{kParaDenEpsilon, 0.0}, Case{kParaDenLambda, -1.0}, Case{kParaDenLambda, kNaN},
                          Case{kParaDenLambda, kInf}, Case{kParaDenCoreWeight, -2.0},
                          Case{kParaDenClusterRadius, kNaN}, Case{kParaDenClusterMinWeight, 0.0}}) {
        const double before = Get<double>(m, c.id);
        EXPECT_EQ(SetPara(Com(m), c.id, c.value), ORV_E_INVALIDVALUE) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(Get<double>(m, c.id), before);
    }
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaDenMaxPotential, 65536), ORV_E_INVALIDVALUE);
    EXPECT_EQ(Get<uint32_t>(m, kParaDenMaxPotential), 100u);
    EXPECT_TRUE(Configured(m)) << "a refused write leaves the algorithm as it was";
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaDenChannels, 0), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaDenMaxPotential, 100), S_OK) << "the value held";
    const double eps = 0.3;
    // The length must match the parameter's type: 4 bytes offered for an 8-byte double are
    // refused, although the value itself is valid.
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaDenEpsilon, 4, &eps, 0), QX_E_INVALIDSIZE);

    // A core weight that gives no finite Tp falls back; no trap on the next step.
    EXPECT_EQ(SetPara(Com(m), kParaDenLambda, 1.0), S_OK);
    for (double cw : {1.0, 0.5, 1e300}) {
        ASSERT_EQ(SetPara(Com(m), kParaDenCoreWeight, cw), S_OK);
        EXPECT_EQ(m->Algorithm().Period(), 1'000'000'000u) << cw;
    }
}

// A clustering value written reconfigures at once, in any state: every
// micro-cluster is dropped.
TEST_F(DenStreamModuleTest, WritesReconfigureAndDropMicroClusters) {
    CQxOrvDenStream* m = Make();
    bool changed = false, overflow = false;
    uint32_t index = 0, clusters = 0, nP = 0, nO = 0;
    uint64_t change = 0, sw = 0;
    ASSERT_EQ(m->Call(1, true, &changed, &index, &clusters, &change, &sw, &overflow, &nP, &nO), S_OK);
    ASSERT_EQ(nO, 1u);
    ASSERT_EQ(SetPara(Com(m), kParaDenClusterRadius, 0.5), S_OK);
    EXPECT_EQ(m->Algorithm().OutlierCount(), 0u);
    EXPECT_EQ(m->Algorithm().Settings().clusterRadius, 0.5);
    // A limit of 0 is a valid setting. It shows only at the next training sample, which finds no
    // slot, and Call still delivers the overflow flag beside the error code.
    ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaDenMaxOutlier, 0), S_OK);
    EXPECT_EQ(m->Call(2, true, &changed, &index, &clusters, &change, &sw, &overflow, &nP, &nO),
              ORV_E_INDEXBEYONDFILL);
    EXPECT_TRUE(overflow);
}

TEST_F(DenStreamModuleTest, ChannelCountAndAreaSizes) {
    CQxOrvDenStream* m = Make();
    EXPECT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaDenChannels, 2), S_OK);
    // Two channels need area 2, and this list does not name it. Below, the area is named but has 8
    // bytes instead of 2 x 8 = 16, which gives a different code.
    EXPECT_EQ(SetSizes(m, {0, 16, 1, 40}), S_OK);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), ORV_E_AREASIZELIST);

    CQxOrvDenStream* k = Make();
    EXPECT_EQ(SetPara<uint8_t>(Com(k), 0x02040001, 1), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(Com(k), kParaDenChannels, 2), S_OK);
    EXPECT_EQ(SetSizes(k, {0, 16, 1, 40, 2, 8}), S_OK);
    EXPECT_EQ(GoTo(k, QX_STATE_SAFEOP), ORV_E_AREASIZEMISMATCH);
    // A refused transition leaves the module where its sizes can still be corrected, and the same
    // step then succeeds.
    EXPECT_EQ(SetSizes(k, {0, 16, 1, 40, 2, 16}), S_OK);
    ASSERT_EQ(GoTo(k, QX_STATE_SAFEOP), S_OK);
    uint32_t length = 0;
    EXPECT_EQ(k->GetDataArea(2, 0, &length, nullptr, kDataAreaPointer), S_OK);
    EXPECT_EQ(length, 16u);
    // N is taken only in INIT and PREOP.
    EXPECT_EQ(SetPara<uint32_t>(Com(k), kParaDenChannels, 3), S_OK);
    EXPECT_EQ(Get<uint32_t>(k, kParaDenChannels), 2u);
    // Channels are numbered from 1, so with two channels 2 is the last valid number and 3 is
    // refused.
    EXPECT_EQ(k->setChannelValue(3, &length, 4, kTypeUInt32), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(k->setChannelValue(2, &length, 4, kTypeUInt32), S_OK);
}

// Configure raises N past what area 2 holds: the cycle takes no step.
TEST_F(DenStreamModuleTest, ConfigureBeyondAreaTwoStepsNothing) {
    CQxOrvDenStream* m = MakeCyclic(1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    ASSERT_EQ(Cycle(m, {0.0}, 1), S_OK);
    ASSERT_EQ(Out(m).outlierCount, 1u);
    // Unlike the parameter write, Configure changes the channel count in OP as well. Area 2 keeps
    // its 8 bytes while three channels need 24, so each cycle is refused until the count fits
    // again. The outlier learned before is gone because configuring drops all micro-clusters.
    ASSERT_EQ(m->Configure(0.5, 2.0, 0.0, 0.8, 2.0, 3, 100, 100), S_OK);
    EXPECT_EQ(Cycle(m, {0.0}, 2), ORV_E_INPUTRANGE);
    EXPECT_EQ(Cycle(m, {0.0}, 3), ORV_E_INPUTRANGE);
    EXPECT_EQ(m->Algorithm().OutlierCount(), 0u);
    ASSERT_EQ(m->Configure(0.5, 2.0, 0.0, 0.8, 2.0, 1, 100, 100), S_OK);
    EXPECT_EQ(Cycle(m, {0.0}, 4), S_OK);
}

TEST_F(DenStreamModuleTest, MethodRefusals) {
    CQxOrvDenStream* m = MakeCyclic(1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    bool changed = true, overflow = false;
    uint32_t index = 0, clusters = 0, nP = 0, nO = 0;
    uint64_t change = 0, sw = 0;
    EXPECT_EQ(m->Call(1, true, &changed, &index, &clusters, &change, &sw, &overflow, &nP, &nO), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&index, &clusters, &change, &sw, &overflow, &nP, &nO), ORV_E_INCYCLICMODE);
    double v = 1.0;
    EXPECT_EQ(m->setChannelValue(1, &v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);

    CQxOrvDenStream* k = Make();
    EXPECT_EQ(k->setChannelValue(2, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(k->Call(1, true, nullptr, &index, &clusters, &change, &sw, &overflow, &nP, &nO), ORV_E_NULLARG);
    // Epsilon 0 is refused but stored, which leaves the module unconfigured. Later writes are
    // checked together with it, so even a valid lambda fails until epsilon is mended.
    ASSERT_EQ(k->Configure(0.0, 2.0, 0.0, 0.8, 2.0, 1, 10, 10), ORV_E_INVALIDVALUE);
    EXPECT_EQ(k->Call(1, true, &changed, &index, &clusters, &change, &sw, &overflow, &nP, &nO), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(changed);
    EXPECT_EQ(k->getResults(&index, &clusters, &change, &sw, &overflow, &nP, &nO), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(Get<double>(k, kParaDenEpsilon), 0.0) << "Configure stores its values either way";
    EXPECT_EQ(SetPara(Com(k), kParaDenLambda, 0.5), ORV_E_INVALIDVALUE) << "checked with the stored eps 0";
}

// Area 0 as the host writes it: time, enable at 8, reset at 9, train at 10.
TEST_F(DenStreamModuleTest, UnboundAreaZeroLayout) {
    CQxOrvDenStream* m = MakeCyclic(1);
    ASSERT_EQ(m->Configure(0.5, 2.0, 0.0, 0.8, 2.0, 1, 100, 100), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    uint8_t* in = AreaAt<uint8_t>(m, 0);
    // Nobody has written the enable byte yet: an unbound module starts enabled and steps without
    // the host touching it.
    EXPECT_EQ(in[kAtEnable], 1);
    ASSERT_EQ(Cycle(m, {0.0}, 1, 0), S_OK);
    EXPECT_EQ(Out(m).outlierCount, 0u) << "train 0 classifies";
    ASSERT_EQ(Cycle(m, {0.0}, 2, 1), S_OK);
    ASSERT_EQ(Cycle(m, {0.0}, 3, 1), S_OK);
    EXPECT_EQ(Out(m).outlierCount, 1u);
    // The cycle at time 1 only classified, so training began at 2, and that is the recorded
    // switch.
    EXPECT_EQ(Out(m).timeOfSwitch, 2u);
    ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaDenTrainInvert, 1), S_OK);
    // Third training sample at 0, after those at 2 and 3: the weight reaches 3, above the core
    // weight 2, and the outlier is promoted.
    ASSERT_EQ(Cycle(m, {0.0}, 4, 0), S_OK);
    EXPECT_EQ(Out(m).potentialCount, 1u) << "an inverted 0 trains";
    ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaDenTrainInvert, 0), S_OK);
    // Disabled: outputs held, index-changed cleared.
    ASSERT_EQ(Out(m).indexChanged, 1);
    in[kAtEnable] = 0;
    // The sample at 50 would classify as belonging to no cluster; the index still being 0 shows
    // that no step was taken.
    ASSERT_EQ(Cycle(m, {50.0}, 5, 0), S_OK);
    EXPECT_EQ(Out(m).indexChanged, 0);
    EXPECT_EQ(Out(m).clusterIndex, 0u);
    EXPECT_EQ(m->Algorithm().OutlierCount(), 0u);
    in[kAtEnable] = 1;
    in[kAtReset] = 1;
    // Train is 0 in the reset cycle, so the sample at 50 is not learned and both counts show the
    // cleared state.
    ASSERT_EQ(Cycle(m, {50.0}, 6, 0), S_OK);
    EXPECT_EQ(Out(m).potentialCount, 0u);
    EXPECT_EQ(Out(m).outlierCount, 0u);
    EXPECT_EQ(Out(m).clusterIndex, 0xFFFFFFFFu);
    in[kAtReset] = 0;
    // A time that does not grow changes nothing.
    ASSERT_EQ(Cycle(m, {50.0}, 7, 1), S_OK);
    const DenStreamOutputs held = Out(m);
    // Time 7 again with another value: the whole output area has to stay equal byte for byte,
    // including the changed flag, which a disabled cycle would have cleared.
    ASSERT_EQ(Cycle(m, {80.0}, 7, 1), S_OK);
    EXPECT_EQ(std::memcmp(&held, &Out(m), sizeof held), 0);
    EXPECT_EQ(m->Algorithm().OutlierCount(), 1u);
    // A NaN repeats the outputs with index-changed 0.
    ASSERT_EQ(Cycle(m, {kNaN}, 8, 1), S_OK);
    EXPECT_EQ(Out(m).indexChanged, 0);
    EXPECT_EQ(Out(m).outlierCount, 1u);
}

// Bound through the time link: the train link names no object and reads 0.
TEST_F(DenStreamModuleTest, BoundTrainWithoutSourceReadsZero) {
    CQxOrvDenStream* m = MakeCyclic(1);
    ASSERT_EQ(m->Configure(0.5, 2.0, 0.0, 0.8, 2.0, 1, 100, 100), S_OK);
    ASSERT_EQ(SetLinkPara(Com(m), kParaTimeLink, kProducerId, 0, 0), S_OK);
    ASSERT_EQ(SetLinkPara(Com(m), kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
    ASSERT_EQ(SetLinkPara(Com(m), kParaResetLink, kProducerId, 0, kAtReset), S_OK);
    // No object has this id. Reading the missing train source as 0 means the module classifies and
    // learns nothing by accident, while time and the other inputs go on working.
    ASSERT_EQ(SetLinkPara(Com(m), kParaFlagLink1, 0x01029999, 0, kAtTrain), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    AreaAt<uint8_t>(m, 0)[kAtTrain] = 1;  // overwritten from the link
    for (uint64_t t = 1; t <= 3; ++t) {
        producer.Write<uint64_t>(0, 0, t);
        // The channel itself is not bound, so its value is still written straight into area 2
        // while time comes from the producer.
        AreaAt<double>(m, 2)[0] = 0.0;
        ASSERT_EQ(task.RunCycle(), S_OK);
    }
    EXPECT_EQ(Out(m).outlierCount, 0u);
    EXPECT_EQ(AreaAt<uint8_t>(m, 0)[kAtTrain], 0);
    EXPECT_EQ(AreaAt<uint64_t>(m, 0)[0], 3u);
    // Now a train source that exists: the producer's byte 10.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(SetLinkPara(Com(m), kParaFlagLink1, kProducerId, 0, kAtTrain), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    producer.Write<uint8_t>(0, kAtTrain, 1);
    producer.Write<uint64_t>(0, 0, 10);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(Out(m).outlierCount, 1u);
}

// Pool sizes and Configure change on another thread while the task cycles:
// the pools, lists and table are rebuilt in place, never under a running step.
TEST_F(DenStreamModuleTest, ReconfigurationWhileTheTaskCycles) {
    CQxOrvDenStream* m = MakeCyclic(1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    // Both pointers are fetched once and used by the cycling thread throughout. The writes below
    // change the pools and not the channel count, so the areas keep their sizes.
    double* x = AreaAt<double>(m, 2);
    uint8_t* in = AreaAt<uint8_t>(m, 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> cycles{0}, unexpected{0};
    std::thread cycler([&] {
        // The time grows by one in every round, so no cycle is skipped for a stale time. The
        // values run through 40 places from 0 to 3.9, more than the small pools can hold.
        for (uint64_t t = 1; !stop; ++t) {
            *x = 0.1 * static_cast<double>(t % 40);
            std::memcpy(in + kAtTime, &t, sizeof t);
            in[kAtTrain] = 1;
            const HRESULT hr = task.RunCycle();
            // An overflow is a normal outcome with so few slots; any other failure counts as
            // unexpected.
            if (hr != S_OK && hr != ORV_E_INDEXBEYONDFILL) ++unexpected;
            ++cycles;
        }
    });
    // A loaded machine may start the cycler late: overlap needs it running first.
    while (cycles.load() == 0) std::this_thread::yield();
    // Failures are collected and checked after the join. A fatal assertion in between would return
    // while the thread is still joinable, and its destructor would end the program.
    HRESULT worst = S_OK;
    for (uint32_t i = 0; i < 2'000; ++i) {
        // The limits cycle with different lengths, 7, 5, 4 and 3, so growing and shrinking pools
        // meet in many combinations.
        HRESULT hr = SetPara<uint32_t>(Com(m), kParaDenMaxPotential, 2 + i % 7);
        if (QX_FAILED(hr)) worst = hr;
        hr = SetPara<uint32_t>(Com(m), kParaDenMaxOutlier, 1 + i % 5);
        if (QX_FAILED(hr)) worst = hr;
        hr = m->Configure(0.2, 2.0, 0.0, 0.8, 2.0, 1, 3 + i % 4, 2 + i % 3);
        if (QX_FAILED(hr)) worst = hr;
    }
    // The flag has to be set before the join, because the cycling thread has no other way to end.
    stop = true;
    cycler.join();
    EXPECT_EQ(worst, S_OK);
    EXPECT_GT(cycles.load(), 0u);
    EXPECT_EQ(unexpected.load(), 0u);
    EXPECT_TRUE(Configured(m));
    EXPECT_LE(m->Algorithm().PotentialCount(), m->Algorithm().Settings().maxPotential);
}

// The same samples and timestamps give the same outputs on both roads.
TEST_F(DenStreamModuleTest, BothRoadsAgree) {
    // Two groups, near (0, 0) and (5, 5), get three or more training samples each and end as the
    // two potential micro-clusters. Between them lie a NaN in one channel and two samples that
    // only classify, one near a group and one far from both.
    const std::vector<std::pair<std::vector<double>, uint8_t>> samples = {
        {{0.0, 0.0}, 1}, {{0.1, 0.0}, 1}, {{0.0, 0.1}, 1}, {{5.0, 5.0}, 1}, {{0.05, 0.05}, 0},
        {{5.0, 5.1}, 1}, {{kNaN, 0.0}, 1}, {{5.1, 5.0}, 1}, {{0.0, 0.0}, 1}, {{9.0, 9.0}, 0},
    };
    CQxOrvDenStream* cyc = MakeCyclic(2);
    CQxOrvDenStream* met = Make();
    for (CQxOrvDenStream* m : {cyc, met}) ASSERT_EQ(m->Configure(0.5, 2.0, 0.1, 0.8, 2.0, 2, 10, 10), S_OK);
    ASSERT_EQ(GoTo(cyc, QX_STATE_OP), S_OK);
    // Declared outside the loop because the last time of change is compared with getResults at the
    // end.
    uint64_t change = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        SCOPED_TRACE(k);
        // Steps of a third of a second stay below 3.4 s in total. With lambda 0.1 the period is ln
        // 2 / 0.1, rounded up to 7 s, so outlier pruning does not fall due here.
        const uint64_t t = (k + 1) * kSecond / 3;
        const auto& [x, train] = samples[k];
        ASSERT_EQ(Cycle(cyc, x, t, train), S_OK);
        for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(met->setChannelValue(c + 1, &x[c], 8, kTypeFloat64), S_OK);
        bool changed = false, overflow = false;
        uint32_t index = 0, clusters = 0, nP = 0, nO = 0;
        uint64_t sw = 0;
        ASSERT_EQ(met->Call(t, train != 0, &changed, &index, &clusters, &change, &sw, &overflow, &nP, &nO), S_OK);
        const DenStreamOutputs& o = Out(cyc);
        EXPECT_EQ(o.indexChanged, changed ? 1 : 0);
        EXPECT_EQ(o.clusterIndex, index);
        EXPECT_EQ(o.clusterCount, clusters);
        EXPECT_EQ(o.timeOfChange, change);
        EXPECT_EQ(o.timeOfSwitch, sw);
        EXPECT_EQ(o.overflow, overflow ? 1 : 0);
        EXPECT_EQ(o.potentialCount, nP);
        EXPECT_EQ(o.outlierCount, nO);
    }
    EXPECT_EQ(Out(cyc).potentialCount, 2u);
    uint32_t index = 0, clusters = 0, nP = 0, nO = 0;
    uint64_t sw = 0, ch = 0;
    // Starts as true, so the false expected below has to come from getResults. That call only
    // reads the held results and takes no step.
    bool overflow = true;
    ASSERT_EQ(met->getResults(&index, &clusters, &ch, &sw, &overflow, &nP, &nO), S_OK);
    EXPECT_EQ(ch, change);
    EXPECT_EQ(nP, Out(cyc).potentialCount);
    EXPECT_FALSE(overflow);
}

}  // namespace
