// The moving correlation lag by lag: each lag's moments about values of its
// own pairs, whatever the other lags hold. Level steps in the reference or a
// channel at lags up to a window on both sides, reduced inputs, and the range
// of the squared deviations the moments hold; types 3, 4 and 5 side by side
// against the two-pass moments of each lag's pairs in long double.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qxorvantakernel/statistics/correlation.h"
#include "tests/statistics/recordedsignal.h"

namespace {

using namespace qxrecorded;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;

struct Pair {
    double r, x;
};

// Below this the square of a deviation is no normal double: such pairs are
// lost as the README says, and not judged.
constexpr double kTinyRoot = 1.5e-154;

// What the judged values read, against what their pairs give.
struct Verdict {
    WorstRow exact;     // the error of each value that must be right, against its type's scale
    size_t judged = 0;  // values that must be right
    size_t unread = 0;  // others that read +-inf or 0
    WorstRow other;     // others that read anything else (error as above)
};

// Types 3, 4 and 5 of one channel at lags minLag, minLag + step, ..., maxLag,
// moving window, over `in`. Lag `lag` is judged on row i where
// `judged(i, lag)`, from its second pair on (also while the window fills).
// Pairs whose deviations' squares sum within the range of a double must read
// their two-pass values (the coefficient also up to Correlation::kFewPairs
// pairs of any size); the others are counted as unread where they read +-inf
// or 0, as the README allows.
template <class Judged>
Verdict JudgeLags(const std::vector<Pair>& in, uint32_t window, int32_t minLag, int32_t maxLag, uint32_t step,
                  Judged&& judged) {
    Correlation corr[3];
    for (int t = 0; t < 3; ++t) {
        const uint16_t type = static_cast<uint16_t>(3 + t);
        const CorrelationSettings cs{minLag, maxLag, step, 1, type, Correlation::kMoving, window};
        EXPECT_EQ(corr[t].Configure(cs, true), S_OK);
    }
    const uint32_t lags = corr[0].Lags();
    std::vector<double> got(3 * size_t(lags)), px, pr;
    double lo, hi;
    int32_t loLag, hiLag;
    Verdict v;
    for (size_t i = 0; i < in.size(); ++i) {
        for (int t = 0; t < 3; ++t) {
            const Correlation::Outputs out{got.data() + t * size_t(lags), lags, &lo, &loLag, &hi, &hiLag, 1};
            uint8_t flag = 0;
            EXPECT_EQ(corr[t].Step(in[i].r, &in[i].x, 1, &flag, out, false, false), S_OK);
        }
        for (uint32_t k = 0; k < lags; ++k) {
            const int32_t lag = minLag + static_cast<int32_t>(k * step);
            if (!judged(i, lag)) continue;
            px.clear();
            pr.clear();
            for (size_t q = 0; q < window && q <= i; ++q) {
                const int64_t later = static_cast<int64_t>(i - q);
                const int64_t xi = lag < 0 ? later + lag : later, ri = lag > 0 ? later - lag : later;
                if (xi < 0 || ri < 0) continue;
                px.push_back(in[xi].x);
                pr.push_back(in[ri].r);
            }
            const size_t n = px.size();
            if (n < 2) continue;
            const PairMoments m = TwoPassPairs(px.data(), pr.data(), n);
            // Spreads whose squares underflow: only the coefficient of few
            // pairs is judged.
            const bool tiny = !(m.sx > kTinyRoot && m.sr > kTinyRoot);
            if (m.Flat() || (tiny && n > Correlation::kFewPairs)) continue;
            const bool within = !tiny && SquaredDeviations(px.data() + n, n) <= DBL_MAX &&
                                SquaredDeviations(pr.data() + n, n) <= DBL_MAX;
            const double scale = m.sx * m.sr, sample = n / (n - 1.0);
            const double want[3] = {m.cov, m.cov * sample, m.cov / scale};
            const double unit[3] = {scale, scale * sample, 1.0};
            for (int t = 0; t < 3; ++t) {
                const double value = got[t * size_t(lags) + k];
                const double error = std::fabs(value - want[t]) / unit[t];
                if (within || (t == 2 && n <= Correlation::kFewPairs)) {
                    v.exact.Take(error, i);
                    ++v.judged;
                } else if (error <= 1e-9 || std::isinf(value) || value == 0.0) {
                    ++v.unread;
                } else {
                    v.other.Take(error, i);
                }
            }
        }
    }
    return v;
}

std::vector<double> Noise(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

// A reference of noise about 3 and a channel that follows it three samples
// later, with noise of its own; `level(i, reference)` added to each.
template <class Level>
std::vector<Pair> Signals(size_t rows, uint32_t seed, Level&& level) {
    const std::vector<double> nr = Noise(rows, seed), nx = Noise(rows, seed + 1);
    std::vector<Pair> in(rows);
    for (size_t i = 0; i < rows; ++i)
        in[i] = {3.0 + nr[i] + level(i, true), 0.6 * (i >= 3 ? nr[i - 3] : 0.0) + 0.8 * nx[i] + level(i, false)};
    return in;
}

// ---------------------------------------------------------------------------
// Level steps
// ---------------------------------------------------------------------------
// A step of 1e9 up (or down to the noise) in the reference or in the channel
// two windows in, and a staircase of random levels from 1e-3 to 1e12 in
// both; lags -(W-1)..W-1. Every lag's pairs, at the old level, mixed or at
// the new one, read right whatever the other lags hold. Windows up to 100:
// every lag on every row; 1000: every 37th lag (999 is 27 x 37) on the rows
// about its first and last mixed window, and every 97th row.
TEST(LevelSteps, EveryLagOnEitherSideOfAStep) {
    enum Kind { kUp, kDown, kStaircase };
    const struct {
        const char* what;
        Kind kind;
        bool inReference;
    } inputs[] = {{"a step up in the reference", kUp, true},
                  {"a step up in the channel", kUp, false},
                  {"a step down in the reference", kDown, true},
                  {"a step down in the channel", kDown, false},
                  {"a staircase in both", kStaircase, true}};
    for (const uint32_t window : {33u, 40u, 100u, 1000u})
        for (const auto& input : inputs) {
            const size_t rows = 4 * size_t(window) + window / 2, at = 2 * size_t(window);
            std::vector<double> stairs(rows);
            std::mt19937_64 rng(window);
            std::uniform_real_distribution<double> decade(-3.0, 12.0);
            for (size_t i = 0, left = 0; i < rows; ++i, --left) {
                if (left != 0) {
                    stairs[i] = stairs[i - 1];
                    continue;
                }
                left = window / 4 + rng() % (2 * size_t(window));
                stairs[i] = std::pow(10.0, decade(rng));
            }
            const std::vector<Pair> in = Signals(rows, window, [&](size_t i, bool reference) {
                if (input.kind == kStaircase) return reference ? stairs[i] : stairs[rows - 1 - i];
                if (reference != input.inReference) return 0.0;
                return (i >= at) == (input.kind == kUp) ? 1e9 : 0.0;
            });
            const int32_t reach = static_cast<int32_t>(window) - 1;
            const uint32_t step = window <= 100 ? 1 : 37;
            const Verdict v = JudgeLags(in, window, -reach, reach, step, [&](size_t i, int32_t lag) {
                if (window <= 100) return true;
                // The stepping sequence's newest value in the lag's pairs.
                const int64_t newest =
                    static_cast<int64_t>(i) + (input.inReference ? -std::max(lag, 0) : std::min(lag, 0));
                const int64_t first = static_cast<int64_t>(at), last = first + window - 1;
                return std::abs(newest - first) <= 2 || std::abs(newest - last) <= 2 || i % 97 == 0;
            });
            EXPECT_GT(v.judged, rows);
            EXPECT_LE(v.exact.error, 1e-9) << input.what << ", window " << window << ", row " << v.exact.row;
        }
}

// ---------------------------------------------------------------------------
// Reduced inputs
// ---------------------------------------------------------------------------
const std::vector<Pair> kLevelStep = {
#include "tests/statistics/data/correlation-level-step.inc"
};
const std::vector<Pair> kFillingHugeReference = {
#include "tests/statistics/data/correlation-filling-huge-reference.inc"
};

// A channel stepping to 1e9: lags -31..-39, whose pairs were still at the
// old level, read -inf or far off about a shift taken for the newest values.
// A reference starting at 1e200, 3e200, -2e200: lags of up to 32 pairs read
// 0 while the window filled. A reference of about 1e-300 beside a channel
// near 1e308 (its deviations' squares pass the range): lags of up to 32
// pairs read 0 where their coefficients are near 1. Such few pairs are read
// from the pairs whatever their size. Every row, every lag.
TEST(LevelSteps, ReducedInputsOnEveryRow) {
    const std::vector<double> nr = Noise(200, 5), nx = Noise(200, 6);
    std::vector<Pair> tinyBesideHuge(nr.size());
    for (size_t i = 0; i < nr.size(); ++i)
        tinyBesideHuge[i] = {1e-300 * nr[i], 1e308 + 1e307 * (0.9 * (i >= 3 ? nr[i - 3] : 0.0) + 0.3 * nx[i])};
    const struct {
        const char* what;
        const std::vector<Pair>& in;
        uint32_t window;
        int32_t minLag, maxLag;
        size_t judged;  // at least
    } cases[] = {{"a channel stepping to 1e9, lags -39..0", kLevelStep, 40, -39, 0, 3000},
                 {"a reference starting at 1e200, lag 0", kFillingHugeReference, 40, 0, 0, 80},
                 {"a reference starting at 1e200, lags 0..20", kFillingHugeReference, 40, 0, 20, 600},
                 {"a tiny reference beside a huge channel, lags -6..6", tinyBesideHuge, 33, -6, 6, 300}};
    for (const auto& k : cases) {
        const Verdict v = JudgeLags(k.in, k.window, k.minLag, k.maxLag, 1, [](size_t, int32_t) { return true; });
        EXPECT_GE(v.judged, k.judged) << k.what;
        EXPECT_LE(v.exact.error, 1e-9) << k.what << ", row " << v.exact.row;
        EXPECT_EQ(v.other.error, 0.0) << k.what << ", row " << v.other.row;
    }
}

// ---------------------------------------------------------------------------
// The range
// ---------------------------------------------------------------------------
// Pairs whose deviations from their means square and sum to a share of the
// largest double, for two windows; before and after them deviations of a
// thousandth of theirs. Up to the range every type reads the two-pass value;
// past it each reads that, +-inf or 0, never another value; once they have
// left, the two-pass value again. Deviations of +-a with random signs: their
// squares sum to at most a^2 W about the mean.
TEST(CorrelationRange, DeviationsThatSumUpToTheRangeAndPast) {
    const struct {
        const char* what;
        double level;  // of the reference, in units of a (the channel's: -2 times it)
        bool same;     // the channel is the reference
    } shapes[] = {
        {"about 0, the channel half the reference's deviations", 0.0, false},
        {"the channel the reference itself", 0.0, true},
        {"about 0.9 a: the values' squares sum past the range first", 0.9, false},
        {"about 1e160 and -2e160, whose squares pass the range", 1e160, false},
    };
    for (const auto& shape : shapes)
        for (const uint32_t window : {5u, 33u, 40u, 100u})
            for (const double share : {0.5, 0.99, 1.5, 4.0}) {
                SCOPED_TRACE(testing::Message() << shape.what << ", window " << window << ", a share of " << share);
                const double a = std::sqrt(share / window) * std::sqrt(DBL_MAX);
                const double level = shape.level < 1.0 ? shape.level * a : shape.level;
                const size_t rows = 6 * size_t(window), from = 2 * size_t(window), to = 4 * size_t(window);
                const std::vector<double> u = Noise(rows, window);
                std::mt19937_64 rng(window);
                std::vector<Pair> in(rows);
                for (size_t i = 0; i < rows; ++i) {
                    const double s = (rng() & 1) ? 1.0 : -1.0, t = (rng() & 1) ? 0.5 : -0.5;
                    const bool inside = i >= from && i < to;
                    in[i].r = level + (inside ? s * a : 1e-3 * a * u[i]);
                    in[i].x = shape.same ? in[i].r
                                         : -2.0 * level + (inside ? (0.5 * s + t) * a : 1e-3 * a * u[rows - 1 - i]);
                }
                const int32_t lag = window < 8 ? 2 : 4;
                const Verdict v = JudgeLags(in, window, -lag, lag, 1, [](size_t, int32_t) { return true; });
                EXPECT_GT(v.judged, rows);
                EXPECT_LE(v.exact.error, 1e-9) << "row " << v.exact.row;
                EXPECT_EQ(v.other.error, 0.0) << "row " << v.other.row;
                if (share < 1.0) {
                    EXPECT_EQ(v.unread, 0u);
                }
            }
}

}  // namespace
