// Power-sum moments: the results and codes, shifted sums at large offsets,
// compensated removal, non-finite samples and drift in sliding windows, and a
// randomised comparison of add/remove sequences with a two-pass reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "qxorvantakernel/statistics/powersummoments.h"

namespace {

using QxOrvantaLibrary::LibraryResult;
using QxOrvantaLibrary::PowerSumMoments;

constexpr uint32_t kNotReady = 0x110;
constexpr uint32_t kTooLong = 0x2032;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kData = {2, 4, 4, 4, 5, 5, 7, 9};

PowerSumMoments Made(uint32_t order, bool correction, double offset = 3.0) {
    PowerSumMoments m;
    EXPECT_EQ(m.Configure(order, correction, offset).code, 0u);
    return m;
}

void AddAll(PowerSumMoments& m, const std::vector<double>& xs, double offset = 0.0) {
    for (double x : xs) ASSERT_EQ(m.Add(offset + x).code, 0u);
}

std::vector<double> Eval(const PowerSumMoments& m, size_t places) {
    std::vector<double> out(places, -1.0);
    EXPECT_EQ(m.Evaluate(out.data(), out.data() + places).code, 0u);
    return out;
}

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "place " << i;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------
TEST(PowerSumMoments, OrderFourResultsWithAndWithoutCorrection) {
    struct Case {
        bool correction;
        double offset;  // added to every sample: the results do not move except the mean
        std::vector<double> want;
    } cases[] = {
        {false, 0.0, {8, 5, 2, 0.65625, -0.21875}},
        {true, 0.0, {8, 5, 2.138089935299395, 0.81848755335680, 0.940625}},
        {false, 1e8, {8, 1e8 + 5, 2, 0.65625, -0.21875}},
        {true, -1e8, {8, -1e8 + 5, 2.138089935299395, 0.81848755335680, 0.940625}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "correction " << c.correction << " offset " << c.offset);
        PowerSumMoments m = Made(4, c.correction);
        AddAll(m, kData, c.offset);
        ExpectNear(Eval(m, 5), c.want, 1e-12);
        // A shorter range gets the leading results.
        ExpectNear(Eval(m, 3), {c.want[0], c.want[1], c.want[2]}, 1e-12);
    }
}

TEST(PowerSumMoments, SmallSamplesAndDegenerateData) {
    {
        PowerSumMoments m = Made(2, false);
        AddAll(m, {1, 2, 3});
        ExpectNear(Eval(m, 3), {3, 2, std::sqrt(2.0 / 3.0)}, 1e-15);
    }
    {
        PowerSumMoments m = Made(2, true);
        AddAll(m, {1, 2, 3});
        ExpectNear(Eval(m, 3), {3, 2, 1}, 1e-15);
    }
    {
        SCOPED_TRACE("one sample: N = 1 is not corrected, and the corrections after it are skipped");
        PowerSumMoments m = Made(4, true);
        AddAll(m, {7});
        std::vector<double> out = Eval(m, 5);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 7);
        EXPECT_EQ(out[2], 0);
        EXPECT_TRUE(std::isnan(out[3]) && std::isnan(out[4])) << "no spread: skewness and kurtosis undefined";
    }
    {
        SCOPED_TRACE("a constant many times: exactly 0, never a negative residue's NaN");
        PowerSumMoments m = Made(2, true);
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(m.Add(0.1).code, 0u);
        EXPECT_EQ(Eval(m, 3)[2], 0.0);
    }
    {
        SCOPED_TRACE("no samples: 0, then positive quiet NaNs");
        PowerSumMoments m = Made(4, true);
        std::vector<double> out = Eval(m, 5);
        EXPECT_EQ(out[0], 0.0);
        for (size_t i = 1; i < 5; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(out[i]), 0x7FF8000000000000u) << i;
    }
    {
        SCOPED_TRACE("NaN samples are ignored by add and remove");
        PowerSumMoments m = Made(2, false);
        AddAll(m, {1, 2, 3});
        EXPECT_EQ(m.Add(kNaN).code, 0u);
        EXPECT_EQ(m.Remove(kNaN).code, 0u);
        ExpectNear(Eval(m, 3), {3, 2, std::sqrt(2.0 / 3.0)}, 1e-15);
    }
}

// The cancellation that raw power sums suffer: 1e8 + {1, 2, 3} gave 0.
TEST(PowerSumMoments, LargeOffsetsKeepTheSpread) {
    for (double offset : {1e8, -1e8, 1e12, 1e15}) {
        SCOPED_TRACE(offset);
        PowerSumMoments m = Made(2, false);
        AddAll(m, {1, 2, 3}, offset);
        std::vector<double> out = Eval(m, 3);
        EXPECT_EQ(out[1], offset + 2);
        EXPECT_NEAR(out[2], 0.816496580927726, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// Codes and life cycle
// ---------------------------------------------------------------------------
TEST(PowerSumMoments, CodesBeforeConfigureAndForLongRanges) {
    PowerSumMoments m;
    double out[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_FALSE(m.IsReady());
    EXPECT_EQ(m.Add(1).code, kNotReady);
    EXPECT_EQ(m.Remove(1).code, kNotReady);
    EXPECT_EQ(m.Evaluate(out, out + 1).code, kNotReady);
    EXPECT_EQ(m.Rebuild(out, out + 1).code, kNotReady);
    m.Clear();  // harmless
    EXPECT_EQ(m.Count(), 0.0);
    EXPECT_EQ(out[0], -1) << "nothing written while not ready";

    ASSERT_EQ(m.Configure(4, false, 3.0).code, 0u);
    AddAll(m, kData);
    EXPECT_EQ(m.Evaluate(out, out + 6).code, kTooLong);
    for (double v : out) EXPECT_EQ(v, -1) << "a range that is too long gets nothing";
    EXPECT_EQ(m.Evaluate(out, out).code, 0u) << "an empty range does nothing";
    EXPECT_EQ(out[0], -1);
}

TEST(PowerSumMoments, ConfigureKeepsSumsClearRestartsCopiesAreIndependent) {
    PowerSumMoments m = Made(2, false);
    AddAll(m, {1e8 + 1, 1e8 + 2, 1e8 + 3});
    ASSERT_EQ(m.Configure(2, true, 0.0).code, 0u);
    EXPECT_EQ(m.Count(), 3) << "configured again: the sums stay until cleared";
    EXPECT_NEAR(Eval(m, 3)[2], 1.0, 1e-12);

    PowerSumMoments copy = m;
    m.Clear();
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(copy.Count(), 3);
    AddAll(m, {-5, -4, -3});  // a new shift far from the old one
    ExpectNear(Eval(m, 3), {3, -4, 1}, 1e-15);
    ExpectNear(Eval(copy, 3), {3, 1e8 + 2, 1}, 1e-12);

    SCOPED_TRACE("removing every sample restarts: the next samples get their own shift");
    for (double x : {-5.0, -4.0, -3.0}) ASSERT_EQ(m.Remove(x).code, 0u);
    EXPECT_EQ(m.Count(), 0);
    AddAll(m, {1, 2, 3}, 1e15);
    EXPECT_EQ(m.Shift(), 1e15 + 1);
    EXPECT_NEAR(Eval(m, 3)[2], 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------
// Adding 1 to 2^53 loses it to rounding; the compensation keeps it. Taking
// 2^53 out again must add the compensation back into the term removed
// (y = p + c): the wrong sign drops the 1 and the mean becomes 0.
TEST(PowerSumMoments, CompensatedRemovalRecoversWhatRoundingLost) {
    const double big = 9007199254740992.0;  // 2^53
    PowerSumMoments m = Made(1, false);
    AddAll(m, {0.0, big, 1.0});  // the shift is 0
    ASSERT_EQ(m.Remove(big).code, 0u);
    ExpectNear(Eval(m, 2), {2, 0.5}, 0.0);
}

// A sliding window the way the modules keep one: a ring, remove the oldest,
// add the newest, rebuild when asked.
struct Window {
    explicit Window(size_t n) : ring(n, 0.0) { EXPECT_EQ(moments.Configure(2, false, 0.0).code, 0u); }
    void Push(double x) {
        if (filled == ring.size())
            ASSERT_EQ(moments.Remove(ring[next]).code, 0u);
        else
            ++filled;
        ring[next] = x;
        next = (next + 1) % ring.size();
        ASSERT_EQ(moments.Add(x).code, 0u);
        if (moments.NeedsRebuild()) {
            ++rebuilds;
            ASSERT_EQ(moments.Rebuild(ring.data(), ring.data() + filled).code, 0u);
        }
    }
    double Sd() const { return Eval(moments, 3)[2]; }
    PowerSumMoments moments;
    std::vector<double> ring;
    size_t filled = 0, next = 0;
    int rebuilds = 0;
};

TEST(PowerSumMoments, NonFiniteSampleCountsOnlyWhileInTheWindow) {
    for (double bad : {kInf, -kInf, 1e200 /* its square overflows */}) {
        SCOPED_TRACE(bad);
        Window w(3);
        for (double x : {1.0, 2.0, 3.0, bad}) w.Push(x);
        EXPECT_FALSE(std::isfinite(w.Sd())) << "the window holds the sample";
        EXPECT_EQ(w.rebuilds, 0) << "nothing to rebuild while it is held";
        w.Push(5.0);
        w.Push(7.0);
        EXPECT_FALSE(std::isfinite(w.Sd()));
        w.Push(9.0);  // the sample leaves: the window is 5, 7, 9 again
        EXPECT_EQ(w.rebuilds, 1);
        EXPECT_NEAR(w.Sd(), std::sqrt(8.0 / 3.0), 1e-12);
    }
    SCOPED_TRACE("an infinite first sample is no shift: the next finite one is");
    Window w(2);
    w.Push(kInf);
    w.Push(1e8 + 1);
    EXPECT_EQ(w.moments.Shift(), 1e8 + 1);
    w.Push(1e8 + 3);  // the infinity leaves: rebuilt about the mean
    EXPECT_EQ(w.rebuilds, 1);
    EXPECT_EQ(w.moments.Shift(), 1e8 + 2);
    EXPECT_NEAR(w.Sd(), 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Randomised add/remove sequences against a two-pass reference.
// ---------------------------------------------------------------------------
struct Reference {
    double n = 0, mean = 0, sd = 0, skew = 0, kurt = 0;  // population values, kurtosis minus 3
};
Reference TwoPass(const std::deque<double>& xs) {
    // About the first sample, so the reference's own mean does not round at
    // the offset's scale.
    Reference r;
    r.n = static_cast<double>(xs.size());
    const double anchor = xs.front();
    long double sum = 0;
    for (double x : xs) sum += static_cast<long double>(x) - anchor;
    const long double mean = sum / xs.size();
    long double m2 = 0, m3 = 0, m4 = 0;
    for (double x : xs) {
        const long double d = (static_cast<long double>(x) - anchor) - mean;
        m2 += d * d;
        m3 += d * d * d;
        m4 += d * d * d * d;
    }
    m2 /= xs.size();
    m3 /= xs.size();
    m4 /= xs.size();
    r.mean = static_cast<double>(anchor + mean);
    r.sd = static_cast<double>(std::sqrt(m2));
    r.skew = static_cast<double>(m3 / std::pow(m2, 1.5L));
    r.kurt = static_cast<double>(m4 / (m2 * m2) - 3);
    return r;
}

// A window kept the way the modules keep one: a removal that asks for a look
// gets one, and a rebuild when the look answers so.
struct LookingWindow {
    explicit LookingWindow(size_t n) : n(n) { EXPECT_EQ(moments.Configure(2, false, 0.0).code, 0u); }
    // Whether this step's removal asked for a look.
    bool Push(double x) {
        held.push_back(x);
        EXPECT_EQ(moments.Add(x).code, 0u);
        if (held.size() <= n) return false;
        EXPECT_EQ(moments.Remove(held.front()).code, 0u);
        held.pop_front();
        if (!moments.Looking()) return false;
        ++looks;
        if (rebuildOnLook && moments.NeedsRebuild()) {
            const std::vector<double> v(held.begin(), held.end());
            EXPECT_EQ(moments.Rebuild(v.data(), v.data() + v.size()).code, 0u);
        }
        return true;
    }
    double Error() const {
        const double want = TwoPass(held).sd;
        return std::fabs(Eval(moments, 3)[2] - want) / want;
    }
    size_t n;
    PowerSumMoments moments;
    std::deque<double> held;
    bool rebuildOnLook = true;
    int looks = 0;
};

// Taking out a value far beyond the spread leaves a rounding residue of some
// eps x its square, which the spread left behind cannot hide: the removal asks
// for a look at that very step and the rebuild removes the residue.
TEST(PowerSumMoments, AValueFarBeyondTheSpreadAsksForALookAsItLeaves) {
    LookingWindow w(8);
    w.rebuildOnLook = false;
    for (int k = 0; k < 8; ++k) EXPECT_FALSE(w.Push(1.0 + 0.01 * k));
    EXPECT_FALSE(w.Push(1e8)) << "it enters";
    for (int k = 0; k < 7; ++k) EXPECT_FALSE(w.Push(1.0 + 0.01 * (k * 3 % 8))) << k;
    EXPECT_TRUE(w.Push(1.05)) << "it leaves";
    EXPECT_GT(w.Error(), 1e-6) << "the residue the look is for";
    EXPECT_TRUE(w.moments.NeedsRebuild());
    EXPECT_FALSE(w.moments.Looking()) << "a look ends the request";
    const std::vector<double> v(w.held.begin(), w.held.end());
    ASSERT_EQ(w.moments.Rebuild(v.data(), v.data() + v.size()).code, 0u);
    EXPECT_EQ(w.moments.Rebuilds(), 1u);
    EXPECT_LT(w.Error(), 1e-14);
}

// A spread that shrinks fourfold asks once and keeps its sums (their residue
// is small against the new spread); the next removals do not ask again until
// it shrinks as far once more, and then the peak before the first drop still
// counts.
TEST(PowerSumMoments, ShrinkingSpreadAsksOncePerFourfoldDrop) {
    // Periods 0, a, 0, -a about the shift 0: the sum of squares is the spread's.
    LookingWindow w(8);
    auto periods = [&](double a) {
        for (int k = 0; k < 16; ++k) w.Push(k % 2 == 0 ? 0.0 : (k % 4 == 1 ? a : -a));
    };
    periods(1.0);
    EXPECT_EQ(w.looks, 0);
    periods(0.45);
    EXPECT_EQ(w.looks, 1);
    EXPECT_EQ(w.moments.Rebuilds(), 0u) << "16 eps of the variance at most: kept";
    EXPECT_LT(w.Error(), 1e-14);
    periods(0.2);
    EXPECT_EQ(w.looks, 2);
    EXPECT_EQ(w.moments.Rebuilds(), 1u) << "against the first peak the residue is worth a rebuild";
    EXPECT_LT(w.Error(), 1e-14);
}

// A position in a moving window drifts away from the shift taken at its
// start; the window rebuilds about its mean before the variance cancels away
// (without it the error here grows to about 1e-5).
TEST(PowerSumMoments, DriftingWindowRebuildsAndStaysAccurate) {
    Window w(8);
    for (int k = 0; k < 400000; ++k) w.Push(1e9 + 0.37 * k);
    EXPECT_GT(w.rebuilds, 0);
    EXPECT_LT(w.rebuilds, 2000) << "rebuilds are rare: the new shift is the window's mean";
    const Reference r = TwoPass(std::deque<double>(w.ring.begin(), w.ring.end()));
    EXPECT_NEAR(w.Sd(), r.sd, 1e-10 * r.sd);
}

TEST(PowerSumMoments, RandomAddRemoveSequencesMatchTwoPassReference) {
    std::mt19937_64 rng(20240917);
    const double offsets[] = {0.0, 1e3, -1e6, 1e8, 3e11};
    const double scales[] = {1e-3, 1.0, 250.0};
    int compared = 0;
    for (double offset : offsets) {
        for (double scale : scales) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " scale " << scale);
            PowerSumMoments m = Made(4, false);
            std::deque<double> held;
            std::normal_distribution<double> value(offset, scale);
            std::uniform_int_distribution<int> op(0, 99);
            for (int step = 0; step < 3000; ++step) {
                const int o = op(rng);
                // Grow to a few hundred, drain now and then to empty.
                const bool remove = !held.empty() && (o < 40 || (step / 500) % 2 == 1);
                if (remove) {
                    std::uniform_int_distribution<size_t> which(0, held.size() - 1);
                    const size_t i = o % 3 == 0 ? which(rng) : 0;  // the oldest, or any
                    ASSERT_EQ(m.Remove(held[i]).code, 0u);
                    held.erase(held.begin() + static_cast<long>(i));
                } else {
                    const double x = value(rng);
                    ASSERT_EQ(m.Add(x).code, 0u);
                    held.push_back(x);
                }
                if (held.size() < 5 || step % 7 != 0) continue;
                const Reference r = TwoPass(held);
                const std::vector<double> got = Eval(m, 5);
                ASSERT_EQ(got[0], r.n);
                ASSERT_NEAR(got[1], r.mean, 1e-12 * scale + 4e-16 * std::fabs(offset)) << "step " << step;
                ASSERT_NEAR(got[2], r.sd, 1e-9 * r.sd) << "step " << step;
                ASSERT_NEAR(got[3], r.skew, 1e-8) << "step " << step;
                ASSERT_NEAR(got[4], r.kurt, 1e-7) << "step " << step;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 3000);
}

}  // namespace
