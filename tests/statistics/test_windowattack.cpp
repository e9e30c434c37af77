// Moving windows fed values whose squares overflow though the values do not:
// once they have left, every row against a two-pass computation over the
// window, for short windows (summed again from the ring) and a guarded one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "qxorvantakernel/statistics/correlation.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "tests/statistics/recordedsignal.h"

namespace {

using namespace qxrecorded;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;
using QxOrvantaLibrary::StandardDeviation;

// Beyond this a square overflows: rows whose window holds such a value are
// not compared.
constexpr double kSquareLimit = 1.3e154;

std::vector<double> Noise(size_t n, double level, double spread, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = level + spread * d(rng);
    return v;
}

struct Overflowing {
    const char* what;
    std::vector<double> signal;
};

std::vector<Overflowing> Inputs() {
    constexpr size_t kRows = 1500;
    const std::vector<double> noise = Noise(kRows, 0.5, 0.1, 2);
    Outliers blocks;
    for (size_t i = 0; i < 10; ++i) {
        blocks.push_back({600 + i, -1.7e308});
        blocks.push_back({700 + i, 1.7e308});
    }
    Outliers alternating, periodic;
    for (size_t i = 0; i < 10; ++i) alternating.push_back({600 + i, i % 2 ? -1.5e308 : 1.5e308});
    for (size_t i = 300; i < kRows; i += 97) periodic.push_back({i, 1e200});
    // Runs of 1 to 400 values at levels from 1e-140 to 1e300 of either sign,
    // each with a spread of 1 to 1e-11 of its level: every run's values are
    // far from the last run's, whose squares may have overflowed.
    std::vector<double> runs;
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> decade(-140.0, 300.0);
    std::normal_distribution<double> unit(0.0, 1.0);
    while (runs.size() < kRows) {
        const double level = (rng() % 2 ? 1.0 : -1.0) * std::pow(10.0, decade(rng));
        const double spread = std::fabs(level) * std::pow(10.0, -static_cast<double>(rng() % 12));
        for (size_t n = 1 + rng() % 400; n > 0 && runs.size() < kRows; --n) runs.push_back(level + spread * unit(rng));
    }
    return {
        {"three of 1e300", With(noise, Burst(600, 3, 1e300))},
        {"+-1.5e308 alternating", With(noise, alternating)},
        {"ten of -1.7e308, later ten of +1.7e308", With(noise, blocks)},
        {"1e200 every 97 rows on a level of 1e6", With(Noise(kRows, 1e6, 1.0, 9), periodic)},
        {"runs at levels of any size", runs},
    };
}

// Whether the n values ending at `last` all square to finite values.
bool Squarable(const std::vector<double>& s, size_t last, size_t n) {
    for (size_t q = 0; q < n; ++q)
        if (!(std::fabs(s[last - q]) <= kSquareLimit)) return false;
    return true;
}

void ExpectStandardDeviationRecovers(const Overflowing& in) {
    {
        for (const uint32_t window : {2u, 3u, 5u, 32u, 40u}) {
            SCOPED_TRACE(testing::Message() << in.what << ", window " << window);
            StandardDeviation sd[2];
            for (int k = 0; k < 2; ++k) ASSERT_EQ(sd[k].Configure(k == 1, StandardDeviation::kMoving, window), S_OK);
            double worst = 0.0;
            size_t worstRow = 0;
            for (size_t i = 0; i < in.signal.size(); ++i) {
                for (int k = 0; k < 2; ++k) {
                    uint8_t flag = 0;
                    int32_t e = 0;
                    uint32_t u = 0;
                    double got = 0.0;
                    ASSERT_EQ(sd[k].Step(in.signal[i], 0, 0, &flag, &got, &e, &u), S_OK) << "row " << i;
                    if (i + 1 < window || !Squarable(in.signal, i, window)) continue;
                    const double want = TwoPassSd(in.signal.data() + i + 1, window, k == 1);
                    const double error = want > 0.0 ? std::fabs(got - want) / want : std::fabs(got);
                    if (!(error <= worst)) {
                        worst = error;
                        worstRow = i;
                    }
                }
            }
            EXPECT_LE(worst, 1e-9) << "row " << worstRow;
        }
    }
}

TEST(OverflowingSquares, MovingStandardDeviationRecoversOnceTheyLeft) {
    const std::vector<Overflowing> inputs = Inputs();
    for (size_t i = 0; i + 1 < inputs.size(); ++i) ExpectStandardDeviationRecovers(inputs[i]);
}

// Window 40: a run at 5.6e263 leaves a block of it and one mixed with the
// next level (3e74, spread 1e-6 of it) among the blocks a new shift is taken
// from; exact sums about 0 round that level's squares until row 111.
TEST(OverflowingSquares, MovingStandardDeviationRecoversAfterRunsOfAnySize) {
    ExpectStandardDeviationRecovers(Inputs().back());
}

// Channel 0 is the reference itself, channel 1 noise of its own; types 3 to
// 5 side by side at lags -2..2.
TEST(OverflowingSquares, MovingCorrelationRecoversOnceTheyLeft) {
    constexpr int32_t kMinLag = -2, kMaxLag = 2;
    constexpr uint16_t kTypes[] = {3, 4, 5};
    for (const Overflowing& in : Inputs()) {
        const std::vector<double>& r = in.signal;
        const std::vector<std::vector<double>> xs{r, Noise(r.size(), 2.0, 1.0, 77)};
        for (const uint32_t window : {2u, 3u, 32u, 40u}) {
            SCOPED_TRACE(testing::Message() << in.what << ", window " << window);
            Correlation corr[3];
            for (int t = 0; t < 3; ++t) {
                CorrelationSettings cs;
                cs.minLag = kMinLag;
                cs.maxLag = kMaxLag;
                cs.channels = 2;
                cs.type = kTypes[t];
                cs.mode = Correlation::kMoving;
                cs.window = window;
                ASSERT_EQ(corr[t].Configure(cs, true), S_OK);
            }
            const uint32_t lags = corr[0].Lags();
            std::vector<double> values(lags * 2), px(window), pr(window);
            double mins[2], maxs[2];
            int32_t minLags[2], maxLags[2];
            const Correlation::Outputs out{values.data(), values.size(), mins, minLags, maxs, maxLags, 2};
            double worst = 0.0;
            size_t worstRow = 0;
            for (size_t i = 0; i < r.size(); ++i) {
                const double x[2] = {xs[0][i], xs[1][i]};
                double got[3][10];
                for (int t = 0; t < 3; ++t) {
                    uint8_t flag = 0;
                    ASSERT_EQ(corr[t].Step(r[i], x, 2, &flag, out, false, false), S_OK) << "row " << i;
                    std::copy(values.begin(), values.end(), got[t]);
                }
                if (i + 1 < window + kMaxLag || !Squarable(r, i, window + kMaxLag)) continue;
                for (uint32_t k = 0; k < lags; ++k) {
                    const int32_t lag = kMinLag + static_cast<int32_t>(k);
                    for (uint32_t c = 0; c < 2; ++c) {
                        for (uint32_t q = 0; q < window; ++q) {
                            const size_t later = i - q;
                            px[q] = xs[c][lag < 0 ? later + lag : later];
                            pr[q] = r[lag > 0 ? later - lag : later];
                        }
                        const PairMoments m = TwoPassPairs(px.data(), pr.data(), window);
                        if (m.Flat()) continue;
                        const double scale = m.sx * m.sr, sample = window / (window - 1.0);
                        const double want[3] = {m.cov, m.cov * sample, m.cov / scale};
                        const double unit[3] = {scale, scale * sample, 1.0};
                        for (int t = 0; t < 3; ++t) {
                            const double error = std::fabs(got[t][c * lags + k] - want[t]) / unit[t];
                            if (!(error <= worst)) {
                                worst = error;
                                worstRow = i;
                            }
                        }
                    }
                }
            }
            EXPECT_LE(worst, 1e-9) << "row " << worstRow;
        }
    }
}

}  // namespace
