// Moving windows fed values whose squares overflow though the values do not,
// and runs at levels of any size: once they have left, every row against a
// two-pass computation over the window, for short windows (summed again from
// the ring) and guarded ones about the edges of their phases; inputs reduced
// from fuzz runs, and a large value on the step the exact sums hand back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qxorvantakernel/statistics/correlation.h"
#include "qxorvantakernel/statistics/orvmovingavg.h"
#include "qxorvantakernel/statistics/orvrms.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "tests/statistics/recordedsignal.h"

namespace {

using namespace qxrecorded;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;
using QxOrvantaLibrary::ExactPhase;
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
            WorstRow worst;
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
                    worst.Take(error, i);
                }
            }
            EXPECT_LE(worst.error, 1e-9) << "row " << worst.row;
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

// ---------------------------------------------------------------------------
// Runs at levels of any size, about the edges of the phase machine
// ---------------------------------------------------------------------------
// A run at one level, of a length about a block, a catch-up or a window,
// then a level far from it (relative spreads 1e-6: a shift far from a level
// rounds its spread away); staircases of decades up and down; NaN rows
// (ignored) and infinities inside. Every row whose window holds only values
// that square to finite values, densely from the row the run left.
struct Attack {
    std::string what;
    std::vector<double> signal;
    size_t left;  // the first row whose window holds none of the run (0: none)
};

std::vector<double> Level(size_t n, double level, double relative, uint32_t seed) {
    return Noise(n, level, std::fabs(level) * relative, seed);
}

void Append(std::vector<double>& a, const std::vector<double>& b) { a.insert(a.end(), b.begin(), b.end()); }

Attack RunThen(uint32_t window, double level, size_t length, double after, uint32_t seed) {
    Attack a{testing::PrintToString(length) + " at " + testing::PrintToString(level) + " then " +
                 testing::PrintToString(after),
             Level(window + 17, 1.0, 1e-3, seed), 0};
    Append(a.signal, Level(length, level, 1e-6, seed + 1));
    a.left = a.signal.size() + window;
    Append(a.signal, Level(window < 1000 ? 3 * window : 2 * window, after, 1e-6, seed + 2));
    return a;
}

// The runs that must keep every promise at `window`.
std::vector<Attack> Attacks(uint32_t window) {
    const size_t q = window / 8, catchUp = window / 3 + 1;
    const bool longWindow = window >= 1000;
    std::vector<double> levels{3.66e250, -1e200, 1e150, 1e100, 1e-100, 2.5e-308, 1.7e308};
    std::vector<size_t> lengths{1, q - 1, q, q + 1, catchUp, window / 2, window, window + 7};
    if (longWindow) {
        levels = {3.66e250, 1e100, 1e-100, 1.7e308};
        lengths = {1, q + 1, catchUp, window};
    }
    std::vector<Attack> v;
    uint32_t seed = 100;
    for (const double level : levels)
        for (const size_t length : lengths)
            for (const double after : {2.98915e-8, -3e120}) v.push_back(RunThen(window, level, length, after, seed += 3));
    // Steps of 40 or 97 decades between 1e-300 and 1e300 and back, every
    // third level negative.
    for (const int decades : {40, 97})
        for (const size_t length : {q + 1, catchUp, size_t(window / 2 + 3), size_t(window) + 1}) {
            Attack a{"staircase of " + testing::PrintToString(decades) + " decades, steps of " +
                         testing::PrintToString(length),
                     {}, 0};
            for (int k = 0, e = -300, up = 1; a.signal.size() < (longWindow ? 4u : 8u) * window; ++k) {
                Append(a.signal, Level(length, (k % 3 == 2 ? -1 : 1) * std::pow(10.0, e), 1e-5, seed++));
                if ((e += up * decades) > 300 || e < -300) up = -up, e += 2 * up * decades;
            }
            v.push_back(a);
        }
    auto then = [&](const char* what, std::vector<double> run, double level, double relative) {
        Attack a{what, Level(window + 5, 1.0, 1e-3, seed++), 0};
        Append(a.signal, run);
        a.left = a.signal.size() + window;
        Append(a.signal, Level(3 * window, level, relative, seed++));
        v.push_back(a);
    };
    std::vector<double> alternating(q + 3);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1e200 : 1e200;
    then("+-1e200 alternating, then 7e-9", alternating, 7e-9, 1e-7);
    then("+inf, -inf, 1e300, then 5e-300", {INFINITY, -INFINITY, 1e300}, 5e-300, 1e-4);
    then("near DBL_MAX, then near the smallest normal", Level(window / 2, 1.7976e308, 1e-12, seed++), 2.3e-308,
         1e-3);
    then("3e250, then zeros", Level(window / 2, 3e250, 1e-6, seed++), 0.0, 0.0);
    then("2e-8, then zeros", Level(window / 2, 2e-8, 1e-6, seed++), 0.0, 0.0);
    // Blocks that flip between two levels 1e92 apart, then bursts of 1e120
    // over a level, half a block long at several offsets to the blocks.
    {
        Attack a{"runs of a block flipping between 1e-100 and 3e-8", {}, 0};
        for (int k = 0; a.signal.size() < 6u * window; ++k) Append(a.signal, Level(q, k % 2 ? 3e-8 : 1e-100, 1e-6, seed++));
        v.push_back(a);
        Attack b{"bursts of 1e120 half a block long on 5e-7", Level(window + 5, 5e-7, 1e-6, seed++), 0};
        for (const size_t at : {size_t(0), size_t(1), q / 4, q / 2, q - 1}) {
            Append(b.signal, Level(q / 2 + 1, 1e120, 1e-6, seed++));
            Append(b.signal, Level(window + at, 5e-7, 1e-6, seed++));
        }
        v.push_back(b);
    }
    then("3e250, then 3e-9", Level(window / 2, 3e250, 1e-6, seed++), 3e-9, 1e-6);
    for (size_t i = window; i < v.back().signal.size(); i += 7) v.back().signal[i] = NAN;
    v.back().what += ", every seventh row NaN";
    return v;
}

// Rows compared: every one in windows up to 100; in longer ones those just
// after the run left and every sixteenth of a window.
bool Compared(size_t row, size_t left, uint32_t window) {
    return window <= 100 || (row >= left && row < left + 80) || row % (window / 16) == 0;
}

// Below this a standard deviation's or RMS's square is no normal double:
// errors are taken against it.
constexpr double kTinyRoot = 1.5e-154;

// The NaN rows dropped: what a window holds.
std::vector<double> Fed(const std::vector<double>& s) {
    std::vector<double> fed;
    for (const double x : s)
        if (!std::isnan(x)) fed.push_back(x);
    return fed;
}

// The first fed row from which the window of n holds only squarable values.
std::vector<uint8_t> SquarableRows(const std::vector<double>& fed, size_t n) {
    std::vector<uint8_t> ok(fed.size(), 0);
    size_t since = 0;
    for (size_t i = 0; i < fed.size(); ++i) {
        since = std::fabs(fed[i]) <= kSquareLimit ? since + 1 : 0;
        ok[i] = since >= n;
    }
    return ok;
}

WorstRow StandardDeviationWorst(const Attack& a, uint32_t window) {
    StandardDeviation sd[2];
    for (int k = 0; k < 2; ++k) EXPECT_EQ(sd[k].Configure(k == 1, StandardDeviation::kMoving, window, 5 * k), S_OK);
    const std::vector<double> fed = Fed(a.signal);
    const std::vector<uint8_t> ok = SquarableRows(fed, window);
    WorstRow worst;
    for (size_t i = 0, f = 0; i < a.signal.size(); ++i) {
        double got[2];
        for (int k = 0; k < 2; ++k) {
            uint8_t flag = 0;
            int32_t e = 0;
            uint32_t u = 0;
            EXPECT_EQ(sd[k].Step(a.signal[i], 0, 0, &flag, &got[k], &e, &u), S_OK);
        }
        if (std::isnan(a.signal[i])) continue;
        if (!ok[f++] || !Compared(i, a.left, window)) continue;
        for (int k = 0; k < 2; ++k) {
            const double want = TwoPassSd(fed.data() + f, window, k == 1);
            worst.Take(std::fabs(got[k] - want) / std::max(want, kTinyRoot), i);
        }
    }
    return worst;
}

// The moving average against the window's mean magnitude, the moving RMS
// against itself.
std::pair<WorstRow, WorstRow> AverageAndRmsWorst(const Attack& a, uint32_t window) {
    QxOrvantaLibrary::MovingAvg_1Ch avg;
    QxOrvantaLibrary::MovingRms rms;
    EXPECT_EQ(avg.Configure(window, QxOrvantaLibrary::MovingAvg_1Ch::kWaitFull), S_OK);
    EXPECT_EQ(rms.SetWindow(window), S_OK);
    const std::vector<double> fed = Fed(a.signal);
    const std::vector<uint8_t> ok = SquarableRows(fed, window);
    WorstRow mean, root;
    for (size_t i = 0, f = 0; i < a.signal.size(); ++i) {
        if (std::isnan(a.signal[i])) continue;  // the modules' callers skip a NaN
        uint8_t flag = 0;
        QxOrvantaLibrary::MovingAvgResults r{};
        EXPECT_EQ(avg.Step(a.signal[i], 0, 0, &flag, &r), S_OK);
        double value = 0.0;
        EXPECT_EQ(rms.Step(a.signal[i], &value, &flag), S_OK);
        if (!ok[f++] || !Compared(i, a.left, window)) continue;
        long double sum = 0, magnitude = 0, squares = 0;
        for (size_t k = f - window; k < f; ++k) {
            const long double x = fed[k];
            sum += x;
            magnitude += std::fabs(x);
            squares += x * x;
        }
        const double want = static_cast<double>(sum / window), scale = static_cast<double>(magnitude / window);
        const double wantRoot = static_cast<double>(std::sqrt(squares / window));
        mean.Take(scale > 0.0 ? std::fabs(r.average - want) / scale : std::fabs(r.average), i);
        root.Take(std::fabs(value - wantRoot) / std::max(wantRoot, kTinyRoot), i);
    }
    return {mean, root};
}

// Types 3, 4 and 5 of a moving correlation of two channels, lags -lag..lag.
HRESULT ConfigureTypes(Correlation (&corr)[3], uint32_t window, int32_t lag) {
    for (int t = 0; t < 3; ++t) {
        CorrelationSettings cs;
        cs.minLag = -lag;
        cs.maxLag = lag;
        cs.channels = 2;
        cs.type = static_cast<uint16_t>(3 + t);
        cs.mode = Correlation::kMoving;
        cs.window = window;
        const HRESULT hr = corr[t].Configure(cs, true);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// Types 3 to 5 of one lag and channel (got[t * stride]) against the two-pass
// moments of its pairs: the worst error, each against its type's scale; 0
// where the pairs are too flat to compare.
double PairsError(const double* px, const double* pr, uint32_t window, const double* got, size_t stride) {
    const PairMoments m = TwoPassPairs(px, pr, window);
    if (m.Flat() || !(m.sx > kTinyRoot && m.sr > kTinyRoot)) return 0.0;
    const double scale = m.sx * m.sr, sample = window / (window - 1.0);
    const double want[3] = {m.cov, m.cov * sample, m.cov / scale};
    const double unit[3] = {scale, scale * sample, 1.0};
    WorstRow worst;
    for (int t = 0; t < 3; ++t) worst.Take(std::fabs(got[t * stride] - want[t]) / unit[t], 0);
    return worst.error;
}

// Types 3 to 5 side by side at lags -lag..lag; channel 0 is the reference
// itself, channel 1 noise of its own.
WorstRow CorrelationWorst(const Attack& a, uint32_t window, int32_t lag = 3) {
    const int32_t minLag = -lag, maxLag = lag;
    const std::vector<double> r = Fed(a.signal);
    const std::vector<std::vector<double>> xs{r, Noise(r.size(), 2.0, 1.0, 77)};
    const size_t reach = window + maxLag;
    const std::vector<uint8_t> ok = SquarableRows(r, reach);
    Correlation corr[3];
    EXPECT_EQ(ConfigureTypes(corr, window, maxLag), S_OK);
    const uint32_t lags = corr[0].Lags();
    std::vector<double> values(lags * 2), got(3 * lags * 2), px(window), pr(window);
    double mins[2], maxs[2];
    int32_t minLags[2], maxLags[2];
    const Correlation::Outputs out{values.data(), values.size(), mins, minLags, maxs, maxLags, 2};
    // Rows of the fed reference: a run's rows shift by the NaN rows dropped.
    const size_t left = a.left == 0 ? 0 : a.left + maxLag - (a.signal.size() - r.size());
    WorstRow worst;
    for (size_t i = 0; i < r.size(); ++i) {
        const double x[2] = {xs[0][i], xs[1][i]};
        for (int t = 0; t < 3; ++t) {
            uint8_t flag = 0;
            EXPECT_EQ(corr[t].Step(r[i], x, 2, &flag, out, false, false), S_OK);
            std::copy(values.begin(), values.end(), got.begin() + t * lags * 2);
        }
        // Of a run's rows, every fourth but the two windows after it left.
        const bool band = left == 0 || (i >= left && i < left + 2 * window) || i % 4 == 0;
        if (!ok[i] || !band || !Compared(i, left, window)) continue;
        for (uint32_t k = 0; k < lags; ++k) {
            const int32_t at = minLag + static_cast<int32_t>(k);
            for (uint32_t c = 0; c < 2; ++c) {
                for (uint32_t q = 0; q < window; ++q) {
                    const size_t later = i - q;
                    px[q] = xs[c][at < 0 ? later + at : later];
                    pr[q] = r[at > 0 ? later - at : later];
                }
                worst.Take(PairsError(px.data(), pr.data(), window, got.data() + c * lags + k, lags * 2), i);
            }
        }
    }
    return worst;
}

TEST(OverflowingSquares, MovingCorrelationRecoversOnceTheyLeft) {
    for (const Overflowing& in : Inputs())
        for (const uint32_t window : {2u, 3u, 32u, 40u}) {
            const WorstRow w = CorrelationWorst({in.what, in.signal, 0}, window, 2);
            EXPECT_LE(w.error, 1e-9) << in.what << ", window " << window << ", row " << w.row;
        }
}

constexpr uint32_t kEdgeWindows[] = {32, 33, 40, 64, 100, 1000, 10000};

TEST(WindowRuns, StandardDeviationExactOnRowsThatSquare) {
    for (const uint32_t window : kEdgeWindows)
        for (const Attack& a : Attacks(window)) {
            const WorstRow w = StandardDeviationWorst(a, window);
            EXPECT_LE(w.error, 1e-9) << a.what << ", window " << window << ", row " << w.row;
        }
}

TEST(WindowRuns, AverageAndRmsExactOnRowsThatSquare) {
    for (const uint32_t window : kEdgeWindows)
        for (const Attack& a : Attacks(window)) {
            const auto [mean, root] = AverageAndRmsWorst(a, window);
            EXPECT_LE(mean.error, 1e-9) << a.what << ", window " << window << ", average, row " << mean.row;
            EXPECT_LE(root.error, 1e-9) << a.what << ", window " << window << ", RMS, row " << root.row;
        }
}

TEST(WindowRuns, CorrelationExactOnRowsThatSquare) {
    for (const uint32_t window : {32u, 33u, 40u, 64u, 100u, 1000u})
        for (const Attack& a : Attacks(window)) {
            const WorstRow w = CorrelationWorst(a, window);
            EXPECT_LE(w.error, 1e-9) << a.what << ", window " << window << ", row " << w.row;
        }
}

// ---------------------------------------------------------------------------
// Moving correlation: lags -2..3, types 3 to 5 side by side; channel 0 is the
// reference itself, channel 1 a signal of its own.
// ---------------------------------------------------------------------------
class CorrelationFeed {
public:
    static constexpr int32_t kMinLag = -2, kMaxLag = 3;
    static constexpr uint32_t kLags = kMaxLag - kMinLag + 1;

    explicit CorrelationFeed(uint32_t window) : window_(window) {
        for (int t = 0; t < 3; ++t) {
            CorrelationSettings cs;
            cs.minLag = kMinLag;
            cs.maxLag = kMaxLag;
            cs.channels = 2;
            cs.type = static_cast<uint16_t>(3 + t);
            cs.mode = Correlation::kMoving;
            cs.window = window;
            EXPECT_EQ(corr_[t].Configure(cs, true), S_OK);
        }
    }
    uint32_t Block() const { return window_ / 8; }
    size_t Row() const { return got_.size(); }
    void Push(double r, double x1) {
        const double x[2] = {r, x1};
        std::vector<double> got(3 * 2 * kLags);
        for (int t = 0; t < 3; ++t) {
            double mins[2], maxs[2];
            int32_t minLags[2], maxLags[2];
            const Correlation::Outputs out{got.data() + t * 2 * kLags, 2 * kLags, mins, minLags, maxs, maxLags, 2};
            uint8_t flag = 0;
            EXPECT_EQ(corr_[t].Step(r, x, 2, &flag, out, false, false), S_OK);
        }
        got_.push_back(std::move(got));
        if (std::isnan(r) || std::isnan(x1)) {
            fed_.push_back(SIZE_MAX);
            return;
        }
        rs_.push_back(r);
        xs_.push_back(x1);
        fed_.push_back(rs_.size());
    }
    void Mark() { marks_.push_back(Row()); }

    void Expect(const std::string& what) const {
        const size_t reach = window_ + kMaxLag - kMinLag;
        WorstRow worst;
        std::vector<double> px(window_), pr(window_);
        for (size_t i = 0; i < got_.size(); ++i) {
            const size_t f = fed_[i];
            if (f == SIZE_MAX || f < reach) continue;
            bool near = i % (window_ / 16) == 0;
            for (const size_t m : marks_)
                near = near || (i + 4 >= m && i < m + 12) || (i + 4 >= m + window_ && i < m + window_ + 12);
            if (!near) continue;
            bool squarable = true;
            for (size_t k = f - reach; k < f && squarable; ++k)
                squarable = std::fabs(rs_[k]) <= 1.3e154 && std::fabs(xs_[k]) <= 1.3e154;
            if (!squarable) continue;
            const size_t last = f - 1;
            for (uint32_t k = 0; k < kLags; ++k) {
                const int32_t at = kMinLag + static_cast<int32_t>(k);
                for (uint32_t c = 0; c < 2; ++c) {
                    const std::vector<double>& xv = c == 0 ? rs_ : xs_;
                    for (uint32_t q = 0; q < window_; ++q) {
                        const size_t later = last - q;
                        px[q] = xv[at < 0 ? later + at : later];
                        pr[q] = rs_[at > 0 ? later - at : later];
                    }
                    const double error = PairsError(px.data(), pr.data(), window_, got_[i].data() + c * kLags + k, 2 * kLags);
                    worst.Take(error, i);
                }
            }
        }
        EXPECT_LE(worst.error, 1e-9) << what << ", window " << window_ << ", row " << worst.row;
    }

private:
    uint32_t window_;
    Correlation corr_[3];
    std::vector<double> rs_, xs_;
    std::vector<size_t> fed_;
    std::vector<std::vector<double>> got_;
    std::vector<size_t> marks_;
};

// A run in the reference, in the other channel or in both, then events timed
// on the turns of the window's parts, a step before, on and after each: the
// first segment start after the run (it is in the running sets then, and
// becomes a segment total), the last segment start before its last sample
// leaves (it is in the array formed backwards then) and the first lap start
// after it left; the event a second run (in the reference: every lag's sets
// change), a NaN row, or the first level again.
TEST(WindowRuns, CorrelationEventsAsThePartsTurn) {
    enum Turn { kEntered, kLeaving, kLapStart, kTurns };
    enum Action { kRefRun, kOtherRun, kNaN, kBack, kActions };
    const char* turns[] = {"segment start after the run", "segment start as it leaves", "lap start after it left"};
    const char* actions[] = {"a run in the reference", "a run in the other channel", "a NaN row",
                             "the first level again"};
    int k = 0;
    for (int turn = 0; turn < kTurns; ++turn)
        for (int action = 0; action < kActions; ++action) {
            const uint32_t window = k % 3 == 2 ? 5000 : 4096;
            const int delay = k % 3 - 1;
            const double levels[2][3] = {{1.0, 3.66e250, 2.98915e-8}, {5.0, 1e12, 5.0}};
            const struct {
                double base, run, after;
            } l{levels[k % 2][0], levels[k % 2][1], levels[k % 2][2]};
            const int runIn = k % 3;  // 0 the reference, 1 the other channel, 2 both
            ++k;
            SCOPED_TRACE(testing::Message() << turns[turn] << " " << delay << ": " << actions[action] << ", run at "
                                            << l.run << " in " << runIn);
            std::vector<double> r, x;
            std::mt19937_64 rng(k);
            std::normal_distribution<double> unit(0.0, 1.0);
            auto push = [&](double rv, double xv, double relative = 1e-6) {
                r.push_back(rv + std::fabs(rv) * relative * unit(rng));
                x.push_back(xv + std::fabs(xv) * relative * unit(rng));
            };
            for (size_t i = 0; i < window + 9; ++i) push(l.base, 2.0, 1e-3);
            for (size_t i = 0; i < window / 16 + 1; ++i) push(runIn != 1 ? l.run : l.base, runIn != 0 ? l.run : 2.0);
            const size_t head = r.size();
            for (size_t i = 0; i < 3 * size_t(window); ++i) push(l.after, 3.0);
            // Rows whose sample starts a segment (every row so far is taken).
            const uint32_t segments = Correlation::Segments(window);
            auto starts = [&](size_t row) {
                const uint32_t p = static_cast<uint32_t>(row % window);
                for (uint32_t g = 0; g < segments; ++g)
                    if (Correlation::SegmentStart(window, segments, g) == p) return true;
                return false;
            };
            size_t at = 0;
            if (turn == kEntered)
                for (at = head; !starts(at);) ++at;
            else if (turn == kLeaving)
                for (at = head - 1 + window; !starts(at);) --at;
            else
                for (at = head - 1 + window; at % window != 0;) ++at;
            at = static_cast<size_t>(static_cast<int64_t>(at) + delay);
            CorrelationFeed f(window);
            for (size_t i = 0; i < at; ++i) f.Push(r[i], x[i]);
            f.Mark();
            std::vector<double> er, ex;
            switch (action) {
                case kRefRun: er.assign(3, l.run), ex.assign(3, 3.0); break;
                case kOtherRun: er.assign(3, l.after), ex.assign(3, l.run); break;
                case kNaN: er.assign(1, NAN), ex.assign(1, 3.0); break;
                default: er.assign(f.Block() + 2, l.base), ex.assign(f.Block() + 2, 2.0); break;
            }
            for (size_t i = 0; i < er.size(); ++i)
                f.Push(std::isnan(er[i]) ? er[i] : er[i] + std::fabs(er[i]) * 1e-6 * unit(rng),
                       ex[i] + std::fabs(ex[i]) * 1e-6 * unit(rng));
            for (size_t i = at; i < at + window + window / 2 && i < r.size(); ++i) f.Push(r[i], x[i]);
            f.Expect(std::string(turns[turn]) + " " + std::to_string(delay) + ": " + actions[action]);
        }
}

// ---------------------------------------------------------------------------
// Inputs reduced from fuzz runs, and the steps the exact sums hand back
// ---------------------------------------------------------------------------
struct Row {
    double r, x[2];
};

const std::vector<Row> kAfterBursts = {
#include "tests/statistics/data/correlation-after-bursts.inc"
};
const std::vector<Row> kConstantReference = {
#include "tests/statistics/data/correlation-constant-reference.inc"
};
const std::vector<Row> kResidueOnFinish = {
#include "tests/statistics/data/correlation-residue-on-finish.inc"
};

constexpr int32_t kLag = 3;  // both inputs: lags -3..3

// Types 3, 4 and 5 side by side over two channels, lags -kLag..kLag; every
// row from `from` on (rows of the input, NaN rows included) against the
// two-pass moments of each lag's pairs. A lag whose reference or channel is
// constant over its pairs must read exactly 0 in every type.
struct Judged {
    WorstRow worst;  // error against the type's scale
    size_t rows = 0;      // rows judged
    size_t constant = 0;  // lags judged with a constant sequence
    size_t notZero = 0;   // of which did not read 0
    size_t firstNotZero = 0;
};

Judged JudgeCorrelation(const std::vector<Row>& in, uint32_t window, size_t from) {
    Correlation corr[3];
    EXPECT_EQ(ConfigureTypes(corr, window, kLag), S_OK);
    constexpr uint32_t kLags = 2 * kLag + 1;
    std::vector<double> values(2 * kLags);
    double got[3][2 * kLags];
    double mins[2], maxs[2];
    int32_t minLags[2], maxLags[2];
    const Correlation::Outputs out{values.data(), values.size(), mins, minLags, maxs, maxLags, 2};
    // The rows taken (a NaN anywhere takes nothing).
    std::vector<double> r, xs[2];
    std::vector<double> px(window), pr(window);
    Judged j;
    for (size_t i = 0; i < in.size(); ++i) {
        const Row& row = in[i];
        for (int t = 0; t < 3; ++t) {
            uint8_t flag = 0;
            EXPECT_EQ(corr[t].Step(row.r, row.x, 2, &flag, out, false, false), S_OK);
            std::copy(values.begin(), values.end(), got[t]);
        }
        if (std::isnan(row.r) || std::isnan(row.x[0]) || std::isnan(row.x[1])) continue;
        r.push_back(row.r);
        xs[0].push_back(row.x[0]);
        xs[1].push_back(row.x[1]);
        const size_t n = r.size();
        if (i < from || n < window + kLag) continue;
        ++j.rows;
        for (uint32_t k = 0; k < kLags; ++k) {
            const int32_t at = -kLag + static_cast<int32_t>(k);
            for (uint32_t c = 0; c < 2; ++c) {
                bool flat = true;
                // Squares or products past the range of a double: what the
                // double arithmetic gives stays (not judged).
                long double xx = 0, rr = 0, xr = 0;
                for (uint32_t q = 0; q < window; ++q) {
                    const size_t later = n - 1 - q;
                    px[q] = xs[c][at < 0 ? later + at : later];
                    pr[q] = r[at > 0 ? later - at : later];
                    xx += static_cast<long double>(px[q]) * px[q];
                    rr += static_cast<long double>(pr[q]) * pr[q];
                    xr += std::fabs(static_cast<long double>(px[q]) * pr[q]);
                }
                constexpr long double kMax = std::numeric_limits<double>::max();
                if (!(xx <= kMax && rr <= kMax && xr <= kMax)) continue;
                for (uint32_t q = 1; q < window && flat; ++q) flat = pr[q] == pr[0];
                bool flatX = true;
                for (uint32_t q = 1; q < window && flatX; ++q) flatX = px[q] == px[0];
                const size_t at3 = c * kLags + k;
                if (flat || flatX) {
                    ++j.constant;
                    if (got[0][at3] != 0.0 || got[1][at3] != 0.0 || got[2][at3] != 0.0) {
                        if (j.notZero++ == 0) j.firstNotZero = i;
                    }
                    continue;
                }
                const PairMoments m = TwoPassPairs(px.data(), pr.data(), window);
                // Deviations whose squares underflow: not judged either.
                if (!(m.sx > kTinyRoot && m.sr > kTinyRoot)) continue;
                const double scale = m.sx * m.sr, sample = window / (window - 1.0);
                const double want[3] = {m.cov, m.cov * sample, m.cov / scale};
                const double unit[3] = {scale, scale * sample, 1.0};
                for (int t = 0; t < 3; ++t) {
                    const double error = std::fabs(got[t][at3] - want[t]) / unit[t];
                    j.worst.Take(error, i);
                }
            }
        }
    }
    return j;
}

// Bursts of about 1e142 in the reference and a channel, then only ordinary
// numbers and subnormals: the set formed while they were inside must not
// serve once they left.
TEST(ReducedInputs, CorrelationExactOnceBurstsLeft) {
    const Judged j = JudgeCorrelation(kAfterBursts, 64, 1447);
    EXPECT_GT(j.rows, 15u);
    EXPECT_LE(j.worst.error, 1e-9) << "row " << j.worst.row;
    EXPECT_EQ(j.notZero, 0u) << "first at row " << j.firstNotZero;
}

// The reference constant (and tiny) over the window after a level of 300 and
// a channel near 1e147 left: types 3 to 5 read 0 there.
TEST(ReducedInputs, CorrelationZeroWhereTheReferenceIsConstant) {
    const Judged j = JudgeCorrelation(kConstantReference, 40, 1000);
    EXPECT_GT(j.constant, 0u);
    EXPECT_EQ(j.notZero, 0u) << "first at row " << j.firstNotZero;
    EXPECT_LE(j.worst.error, 1e-9) << "row " << j.worst.row;
}

// Two values of 2.8e104 in the reference leave the window of 34 on the step
// that finishes a catch-up begun before they left: that step must not read
// the running sums, which their removal left with its rounding.
TEST(ReducedInputs, CorrelationExactOnTheStepACatchUpFinishes) {
    const Judged j = JudgeCorrelation(kResidueOnFinish, 34, 0);
    EXPECT_GT(j.rows, 20u);
    EXPECT_LE(j.worst.error, 1e-9) << "row " << j.worst.row;
}

// A channel that holds one value for a window (a NaN row among them takes
// nothing) then jumps: on that row the lags that pair the channel from one to
// three samples back still take only the held value, and read 0 (not the
// rounding left about a shift far from it, nor infinity for type 5).
TEST(ReducedInputs, CorrelationZeroWhereALagStillHoldsARunThatEnded) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> in = {
        {-0x1.1f39190b64fa1p-1, {-0x1.8e1ee97aeada4p-839, -0x1.8e1ee97aeada4p-839}},
        {-0x1.1f39190b60f2p-1, {-0x1.8e587520dea77p-839, -0x1.8e587520dea77p-839}},
        {-0x1.1f39190b693cep-1, {-0x1.8f0da6cfa8a9ap-839, -0x1.8f0da6cfa8a9ap-839}},
        {-0x1.1f39190b631f3p-1, {-0x1.8c81a1a78e62ap-839, -0x1.8c81a1a78e62ap-839}},
        {-0x1.1f39190b675c1p-1, {-0x1.906eaf2a0039p-839, -0x1.906eaf2a0039p-839}},
        {-0x1.1f39190b6b183p-1, {-0x1.8ff50df61135fp-839, -0x1.8ff50df61135fp-839}},
        {-0x1.1f39190b6a1b2p-1, {-0x1.8dbc3f0c745e2p-839, -0x1.8dbc3f0c745e2p-839}},
        {-0x1.1f39190b6417cp-1, {-0x1.8ca850f09f94dp-839, -0x1.8ca850f09f94dp-839}},
        {-0x1.1f39190b6b99cp-1, {-0x1.8da946938e4f9p-839, -0x1.8da946938e4f9p-839}},
        {-0x1.1f39190b66985p-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b6d2aap-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b6575p-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b706a4p-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b68049p-1, {kNaN, kNaN}},
        {-0x1.1f39190b64f2p-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b6621ap-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b69b7cp-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b6aa11p-1, {-0x1.8dc01fd6df9ffp-839, -0x1.8dc01fd6df9ffp-839}},
        {-0x1.1f39190b6b70ap-1, {-0x1.bbfbc7d7d032cp+723, -0x1.bbfbc7d7d032cp+723}},
    };
    const Judged j = JudgeCorrelation(in, 8, 0);
    EXPECT_GE(j.constant, 2u * kLag);
    EXPECT_EQ(j.notZero, 0u) << "first at row " << j.firstNotZero;
}

// The pairs a lag of channel c holds at row i, newest first: the channel's
// value and the reference's, shifted by the lag.
void LagPairs(const std::vector<Row>& in, size_t i, size_t window, int32_t at, uint32_t c,
              std::vector<double>* px, std::vector<double>* pr) {
    for (size_t q = 0; q < window && q <= i; ++q) {
        const int64_t later = static_cast<int64_t>(i - q);
        const int64_t xi = at < 0 ? later + at : later, ri = at > 0 ? later - at : later;
        if (xi < 0 || ri < 0) continue;
        px->push_back(in[xi].x[c]);
        pr->push_back(in[ri].r);
    }
}

// Types 3 to 5 of two channels at lags -lag..lag on every row from the first,
// the rows that fill the window among them: each lag against the two-pass
// moments of the pairs it holds; pairs whose squares sum past the range of a
// double are not judged.
WorstRow JudgeFromTheFirstRow(const std::vector<Row>& in, uint32_t window, int32_t lag) {
    Correlation corr[3];
    EXPECT_EQ(ConfigureTypes(corr, window, lag), S_OK);
    const uint32_t lags = 2 * static_cast<uint32_t>(lag) + 1;
    std::vector<double> values(2 * lags), got(3 * 2 * lags);
    double mins[2], maxs[2];
    int32_t minLags[2], maxLags[2];
    const Correlation::Outputs out{values.data(), values.size(), mins, minLags, maxs, maxLags, 2};
    WorstRow worst;
    for (size_t i = 0; i < in.size(); ++i) {
        for (int t = 0; t < 3; ++t) {
            uint8_t flag = 0;
            EXPECT_EQ(corr[t].Step(in[i].r, in[i].x, 2, &flag, out, false, false), S_OK);
            std::copy(values.begin(), values.end(), got.begin() + t * 2 * lags);
        }
        for (int32_t at = -lag; at <= lag; ++at)
            for (uint32_t c = 0; c < 2; ++c) {
                std::vector<double> px, pr;
                LagPairs(in, i, window, at, c, &px, &pr);
                long double xx = 0, rr = 0;
                for (size_t k = 0; k < px.size(); ++k) {
                    xx += static_cast<long double>(px[k]) * px[k];
                    rr += static_cast<long double>(pr[k]) * pr[k];
                }
                constexpr long double kMax = std::numeric_limits<double>::max();
                if (px.size() < 2 || !(xx <= kMax && rr <= kMax)) continue;
                const double* g = got.data() + c * lags + static_cast<uint32_t>(at + lag);
                worst.Take(PairsError(px.data(), pr.data(), static_cast<uint32_t>(px.size()), g, 2 * lags), i);
            }
    }
    return worst;
}

// Short inputs read wrong while their window filled: a burst of 1.1e153
// whose values were two of the newest three when exact sums took their shift
// (lag 5 holds none of it: its ordinary values were read about 1.1e153), and
// a first value near 5e153 that became the running sums' shift, for a
// guarded window and a short one (type 5 read 0: the spread about that shift
// overflowed), as did a lag's first pair that was not the first value; and
// exact sums formed from two values, one of them huge. A lag's window fills
// as many steps after the first as the lag is long.
TEST(ReducedInputs, CorrelationWhileTheWindowFills) {
    const struct {
        const char* what;
        uint32_t window;
        int32_t lag;
        std::vector<Row> rows;
    } cases[] = {
        {"a burst among the newest three", 53, 5, {
              {-0x1.92719e7ba1fddp+1, {-0x1.92719e7ba1fddp+1, -0x1.92719e7ba1fddp+1}},
              {-0x1.79843d74918f9p+1, {-0x1.79843d74918f9p+1, -0x1.79843d74918f9p+1}},
              {0x1.4992fe3ffa11ap+508, {0x1.4992fe3ffa11ap+508, 0x1.4992fe3ffa11ap+508}},
              {0x1.4236d6d0fd4eep+508, {0x1.4236d6d0fd4eep+508, 0x1.4236d6d0fd4eep+508}},
              {0x1.1bf95b4ab769p+508, {0x1.1bf95b4ab769p+508, 0x1.1bf95b4ab769p+508}},
              {-0x1.731c746cfdd9dp+1, {-0x1.731c746cfdd9dp+1, -0x1.731c746cfdd9dp+1}},
              {-0x1.793622c42be5ap+1, {-0x1.793622c42be5ap+1, -0x1.793622c42be5ap+1}},
              {-0x1.75a53c2a32f4ap+1, {-0x1.75a53c2a32f4ap+1, -0x1.75a53c2a32f4ap+1}},
              {-0x1.919d6e2741f44p+1, {-0x1.919d6e2741f44p+1, -0x1.919d6e2741f44p+1}},
              {-0x1.99cade16894cep+1, {-0x1.99cade16894cep+1, -0x1.99cade16894cep+1}},
         }},
        {"a first value near -5.6e153, guarded", 42, 3, {
              {0x1.df5b9dadb387fp-5, {0x1.df5b9dadb387fp-5, -0x1.ad04949ab48e3p+510}},
              {0x1.ae09ce509a4f7p-4, {0x1.ae09ce509a4f7p-4, 0x1.92ef061399bd8p+5}},
              {-0x1.53c3108512867p-3, {-0x1.53c3108512867p-3, 0x1.8cbb4fd2b45c8p+5}},
              {0x1.0b02161286d2fp-6, {0x1.0b02161286d2fp-6, 0x1.9188493fbceeep+5}},
              {-0x1.051671baeb8aap-3, {-0x1.051671baeb8aap-3, 0x1.9ab1464a25d91p+5}},
              {0x0p+0, {-0x1.234d295083706p-3, 0x1.9ac39503e217p+5}},
              {0x0p+0, {0x1.f95cd5658b5f4p-5, 0x1.8b02a64a6ac0fp+5}},
         }},
        {"3e152, then values near 1e6 taken about a shift of 0", 38, 3, {
              {0x1.169410df7beb2p+507, {0x1.169410df7beb2p+507, 0x1.2bf289dc9203ep+8}},
              {0x1.e8481e97bea83p+19, {0x1.e8481e97bea83p+19, 0x1.2c5fe132b0245p+8}},
              {0x1.e847c732f7528p+19, {0x1.e847c732f7528p+19, 0x1.2a73e850105a7p+8}},
              {0x1.e847d56e50f1p+19, {0x1.e847d56e50f1p+19, 0x1.2c108b9f3ece7p+8}},
         }},
        {"a first value near -5.6e153, short", 16, 3, {
              {-0x1.4316028b55bccp+510, {-0x1.4316028b55bccp+510, -0x1.4316028b55bccp+510}},
              {0x1.2bed69464240ap+8, {0x1.2bed69464240ap+8, -0x1.c8f0032164292p+1}},
              {0x1.2c10f635fa6d8p+8, {0x1.2c10f635fa6d8p+8, -0x1.c15f301584cf5p+1}},
              {0x1.2bd45f3a5f1e9p+8, {0x1.2bd45f3a5f1e9p+8, -0x1.2325a7fbf794p+2}},
              {0x1.2c1555cca0333p+8, {0x1.2c1555cca0333p+8, -0x1.011a507cd975ep+2}},
              {0x1.2bf8df05b877ep+8, {0x1.2bf8df05b877ep+8, -0x1.8ba1616feb756p+1}},
              {0x1.2c050068abb7ep+8, {0x1.2c050068abb7ep+8, -0x1.981ebb9d33152p+1}},
              {0x1.2bf2030dd6ec2p+8, {0x1.2bf2030dd6ec2p+8, -0x1.38e6957682052p+2}},
              {0x1.2bf4e293a9e9dp+8, {0x1.2bf4e293a9e9dp+8, -0x1.c34442bc7dde9p+0}},
              {0x1.2bdde3480b0e6p+8, {0x1.2bdde3480b0e6p+8, -0x1.10a940e704133p+1}},
              {0x1.2be88fefedf92p+8, {0x1.2be88fefedf92p+8, -0x1.6eec87de150bfp+1}},
              {-0x1.a137b16597feap+108, {0x1.2c1f8cbf1ba4dp+8, -0x1.a137b16597feap+108}},
         }},
        {"-8.1e153 among values near -3, the first of lag -6's pairs, guarded", 90, 6, {
              {-0x1.96a57701a3305p+1, {0x1.ffd26b4826333p-1, 0x1.ffd26b4826333p-1}},
              {-0x1.9e040afb8694cp+1, {0x1.000bb2c43f9e7p+0, 0x1.000bb2c43f9e7p+0}},
              {-0x1.906967999476bp+1, {0x1.0036b5041ac55p+0, 0x1.0036b5041ac55p+0}},
              {-0x1.78eb828b53378p+1, {0x1.fffb7e1c9cb25p-1, 0x1.fffb7e1c9cb25p-1}},
              {-0x1.7e5438a8c577p+1, {0x1.0000c655092d4p+0, 0x1.0000c655092d4p+0}},
              {-0x1.7c2d26f958405p+1, {0x1.ffcb06f001b2fp-1, 0x1.ffcb06f001b2fp-1}},
              {-0x1.36cc79c0eef96p+511, {-0x1.36cc79c0eef96p+511, -0x1.36cc79c0eef96p+511}},
              {-0x1.908e733702db2p+1, {0x1.ffb62abd31845p-1, 0x1.ffb62abd31845p-1}},
              {-0x1.94bcb9dc66c62p+1, {0x1.000e4f9c4cf0ep+0, 0x1.000e4f9c4cf0ep+0}},
              {-0x1.5fc5eb829d7a6p+1, {0x1.ff99358004a56p-1, 0x1.ff99358004a56p-1}},
              {-0x1.8a4a056f71d88p+1, {0x1.fff0e2cc41cdep-1, 0x1.fff0e2cc41cdep-1}},
         }},
        {"a first value near 2.3e154, short, read after the window's first fill", 3, 4, {
              {0x1.e848000e24935p+19, {0x1.c0ac1f7c22beap+511, 0x1.c0ac1f7c22beap+511}},
              {0x1.e847fffd10cfep+19, {0x1.2cc6f075d95b2p+8, 0x1.2cc6f075d95b2p+8}},
              {0x1.e84800053bd45p+19, {0x1.2d202869c901ep+8, 0x1.2d202869c901ep+8}},
              {0x1.e848000623f6p+19, {0x1.2bf8167a2e184p+8, 0x1.2bf8167a2e184p+8}},
         }},
    };
    for (const auto& k : cases) {
        const WorstRow w = JudgeFromTheFirstRow(k.rows, k.window, k.lag);
        EXPECT_LE(w.error, 1e-9) << k.what << ", row " << w.row;
    }
}

// A short correlation window whose first channel value, near 1e153, is the
// running sums' shift, then values near 1e-44: once it left, every value sits
// 1e153 from the shift and the sum of the deviations squares past the range
// of a double (as does the content about the shift, n times as large): the
// drift must still be seen, and the lag formed again.
TEST(ReducedInputs, ShortCorrelationSeesTheDriftOfSumsPastTheRange) {
    constexpr uint32_t kWindow = 21;
    constexpr size_t kRows = 3 * kWindow;
    std::vector<double> x = Noise(kRows, -1e-44, 1e-46, 21);
    x[0] = 8.7e152;
    const std::vector<double> r = Noise(kRows, 50.0, 10.0, 22);
    std::vector<Row> in(kRows);
    for (size_t i = 0; i < kRows; ++i) in[i] = {r[i], {x[i], x[i]}};
    const Judged j = JudgeCorrelation(in, kWindow, kWindow + kLag);
    EXPECT_GT(j.rows, kWindow);
    EXPECT_LE(j.worst.error, 1e-9) << "row " << j.worst.row;
}

// A reference of -3.9e167 first, then values near 1: lag -4, which never
// pairs the first value, reads its four pairs' coefficient (it read 0 where
// its ordinary values were taken about a shift near the first value, about
// which they square past the range).
TEST(ReducedInputs, CorrelationShiftNotFromABlockThatSquaresPastTheRange) {
    const double r[] = {-0x1.aac417a269aep+556, 0x1.ff48eaea29ae7p-1, 0x1.ab987e7dec787p-1, 0x1.ee92ce38c8cc8p-1,
                        0x1.10940c5735e81p+0,   0x1.a8f2907f83859p-1, 0x1.f92c8d7bd461dp-1, 0x1.7a9503270ca44p-1};
    const double x[] = {0x1.f2fac89b8dcd1p-1, 0x1.050ffdcd4095ap+0, 0x1.1dd7dfa74605ep+0, 0x1.f3cdd9a98dccfp-1,
                        0x1.8faa15ac2eb1cp-1, 0x1.25cd1499049fep+0, 0x1.e4ef9b40609d9p-1, 0x1.1250538afc02dp+0};
    Correlation corr;
    CorrelationSettings cs;
    cs.minLag = -4;
    cs.maxLag = 0;
    cs.step = 2;
    cs.type = 5;
    cs.mode = Correlation::kMoving;
    cs.window = 43;
    ASSERT_EQ(corr.Configure(cs, true), S_OK);
    double values[3], lo, hi;
    int32_t loLag, hiLag;
    const Correlation::Outputs out{values, 3, &lo, &loLag, &hi, &hiLag, 1};
    for (size_t i = 0; i < 8; ++i) {
        uint8_t flag = 0;
        ASSERT_EQ(corr.Step(r[i], &x[i], 1, &flag, out, false, false), S_OK);
    }
    // The coefficient of its four pairs, exact to the last digit.
    EXPECT_NEAR(values[0], 0.2682247481687642, 1e-12);
}

// A channel of two values near -2.9e153 and then 1: lag 2, whose pairs never
// hold the large values, reads its covariance (it read the rounding of its
// values about a shift of -1.5e153, the mean of the first ones: 2.2e135 where
// 0.0022 is exact).
TEST(ReducedInputs, CorrelationShiftNotFromAMeanFarFromItsBlock) {
    const double r[] = {0x1.15e2077702e01p+0, 0x1.d9d89bdb36418p-1, 0x1.d62ce583a64a8p-1, 0x1.0b643f6868429p+0,
                        0x1.c4f92855463fdp-1, 0x1.f2eec53881204p-1, 0x1.00ede78b098f1p+0, 0x1.1f1dd37a6270cp+0,
                        0x1.c63b0e26e98d3p-1, 0x1.0e5616a2d609ap+0, 0x1.1bf1539d42c78p+0, 0x1.e02d38053a53dp-1,
                        0x1.f434f976cb8ap-1,  0x1.2d343626ac20ap+0, 0x1.11631b0eae512p+0, 0x1.a4281851429f3p-1,
                        0x1.b9721dae21ddap-1, 0x1.000a4635bee6ep+0, 0x1.e5b01d284466ep-1, 0x1.bec88b8124c9dp-1,
                        0x1.b554f4ad9a00ep-1};
    constexpr size_t kRows = std::size(r);
    std::vector<double> x(kRows, 1.0);
    x[0] = -0x1.a0fd65634d632p+509;
    x[1] = -0x1.a2b4fdd15758p+509;
    x[kRows - 1] = 0x1.5853859f40109p-633;
    constexpr int32_t kMin = -1, kMax = 2;
    Correlation corr;
    CorrelationSettings cs;
    cs.minLag = kMin;
    cs.maxLag = kMax;
    cs.type = 3;
    cs.mode = Correlation::kMoving;
    cs.window = 35;
    ASSERT_EQ(corr.Configure(cs, true), S_OK);
    double values[kMax - kMin + 1], lo, hi;
    int32_t loLag, hiLag;
    const Correlation::Outputs out{values, std::size(values), &lo, &loLag, &hi, &hiLag, 1};
    size_t judged = 0;
    for (size_t i = 0; i < kRows; ++i) {
        uint8_t flag = 0;
        ASSERT_EQ(corr.Step(r[i], &x[i], 1, &flag, out, false, false), S_OK);
        for (int32_t lag = kMin; lag <= kMax; ++lag) {
            // Pairs of the channel at j and the reference lag samples before.
            std::vector<double> px, pr;
            for (size_t j = 0; j <= i; ++j) {
                const int64_t back = int64_t(j) - lag;
                if (back < 0 || back > int64_t(i)) continue;
                px.push_back(x[j]);
                pr.push_back(r[back]);
            }
            // Pairs that hold a large value read what the doubles give.
            if (px.size() < 2 || std::any_of(px.begin(), px.end(), [](double v) { return std::fabs(v) > 1e100; }))
                continue;
            const PairMoments m = TwoPassPairs(px.data(), pr.data(), px.size());
            EXPECT_NEAR(values[lag - kMin], m.cov, 1e-9 * m.sx * m.sr) << "row " << i << " lag " << lag;
            ++judged;
        }
    }
    EXPECT_GT(judged, 10u);
}

// The worst relative error of a moving standard deviation over `in`, judged
// from row `from` on (and once the window is full).
WorstRow MovingSdError(const std::vector<double>& in, uint32_t window, bool correction, uint32_t lane, size_t from) {
    StandardDeviation sd;
    EXPECT_EQ(sd.Configure(correction, StandardDeviation::kMoving, window, lane), S_OK);
    WorstRow worst;
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t flag = 0;
        int32_t e = 0;
        uint32_t u = 0;
        double got = 0.0;
        EXPECT_EQ(sd.Step(in[i], 0, 0, &flag, &got, &e, &u), S_OK) << "row " << i;
        if (i + 1 < window || i < from) continue;
        const double want = TwoPassSd(in.data() + i + 1, window, correction);
        worst.Take(std::fabs(got - want) / want, i);
    }
    return worst;
}

// A first value of -9.7e153 (its square within range), then values near 50:
// about it as their shift, the running sums' squares overflow on the second
// value, and the short window read NaN on the row that filled it. With one
// later value whose own square about that shift overflows (-4.3e152 about
// 1.34e154), the sums counted it as a huge value held and stayed NaN until it
// left, though about the window's mean nothing overflows.
TEST(ReducedInputs, StandardDeviationFirstValueFarFromTheRest) {
    struct Case {
        double first;
        uint32_t laterBack;  // rows before the one that fills the window (0: none)
        double later;
    };
    const Case cases[] = {{-0x1.738ef849b8cp+511, 0, 0.0},
                          {0x1.fffffffffffffp+511, 1, -0x1.9f01f275bb0cdp+506},
                          {0x1.fffffffffffffp+511, 3, -0x1.9f01f275bb0cdp+506}};
    for (const Case& c : cases) {
        for (const uint32_t window : {8u, 18u, 25u, 32u, 40u, 1000u}) {
            std::vector<double> s = Noise(3 * window, 50.0, 1.0, window);
            s[0] = c.first;
            if (c.laterBack) s[window - 1 - c.laterBack] = c.later;
            for (const bool correction : {false, true}) {
                const WorstRow worst = MovingSdError(s, window, correction, 0, 0);
                EXPECT_LE(worst.error, 1e-9) << "first " << c.first << ", later " << c.later << ", window "
                                             << window << ", correction " << correction << ", row " << worst.row;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Standard deviation: a value entering on the step the exact sums hand back
// ---------------------------------------------------------------------------
// Noise about 1, one 1e300 that the exact sums take over for, noise until
// they hand the window back to the running sums; on that step (and the steps
// about it) a value whose square is finite but whose deviation's square
// times the window is near the top of the range.
TEST(HandBack, StandardDeviationTakesALargeValueOnTheHandBackStep) {
    for (const uint32_t window : {40u, 100u, 1000u})
        for (const uint32_t lane : {0u, 7u})
            for (const bool correction : {false, true}) {
                std::vector<double> s(8 * window);
                std::mt19937_64 rng(window + lane);
                std::normal_distribution<double> unit(0.0, 1.0);
                for (double& x : s) x = 1.0 + 0.1 * unit(rng);
                const size_t burst = 3 * window;
                s[burst] = 1e300;
                // The step on which the running sums take the window back.
                size_t back = 0;
                {
                    StandardDeviation probe;
                    ASSERT_EQ(probe.Configure(correction, StandardDeviation::kMoving, window, lane), S_OK);
                    for (size_t i = 0; i < s.size() && back == 0; ++i) {
                        const bool exact = probe.Phase().phase == ExactPhase::kExact;
                        uint8_t flag = 0;
                        int32_t e = 0;
                        uint32_t u = 0;
                        double sd = 0.0;
                        ASSERT_EQ(probe.Step(s[i], 0, 0, &flag, &sd, &e, &u), S_OK);
                        if (i > burst && exact && probe.Phase().phase == ExactPhase::kFast) back = i;
                    }
                }
                ASSERT_NE(back, 0u) << "window " << window << ": no hand-back";
                for (const double value : {2e151, 3e152, 1e153, 1.3e154})
                    for (const size_t at : {back - 1, back, back + 1}) {
                        SCOPED_TRACE(testing::Message() << "window " << window << ", lane " << lane << ", correction "
                                                        << correction << ", " << value << " on row " << at
                                                        << " (hand-back " << back << ")");
                        std::vector<double> in = s;
                        in[at] = value;
                        const WorstRow worst = MovingSdError(in, window, correction, lane, burst + window);
                        EXPECT_LE(worst.error, 1e-9) << "row " << worst.row;
                    }
            }
}

// ---------------------------------------------------------------------------
// Short windows whose squares the doubles cannot hold
// ---------------------------------------------------------------------------
// Values whose squares about the window's mean, or about the shift the sums
// took, sum past the range of a double while the standard deviation itself
// is finite: a short window reads it on every row.
TEST(ShortWindows, StandardDeviationWhereSquaresSumPastTheRange) {
    constexpr double kTop = 0x1.fffffffffffffp+511, kLarge = 0x1.317e5ef3ab327p+508;
    const struct {
        const char* what;
        uint32_t window;
        size_t from;  // the first row whose window holds two values
        std::vector<std::pair<double, size_t>> runs;  // value, count
    } cases[] = {
        {"ten of 1e153 after a window of -1.34e154, then ten of -1e153", 32, 32,
         {{-kTop, 32}, {kLarge, 10}, {-kLarge, 30}}},
        {"one of 1e153 among -1.34e154", 32, 40, {{-kTop, 40}, {kLarge, 1}, {-kTop, 31}}},
        {"+-1e308 alternating", 5, 4,
         {{1e308, 1}, {-1e308, 1}, {1e308, 1}, {-1e308, 1}, {1e308, 1}, {-1e308, 1}, {1e308, 1}, {0.5, 4}}},
        {"1e308 and 1e-300", 2, 1, {{1e308, 1}, {1e-300, 1}, {1e308, 1}, {1e-300, 1}}},
    };
    for (const auto& k : cases) {
        std::vector<double> in;
        for (const auto& [value, count] : k.runs) in.insert(in.end(), count, value);
        for (const bool correction : {false, true}) {
            const WorstRow worst = MovingSdError(in, k.window, correction, 0, k.from);
            EXPECT_LE(worst.error, 1e-9) << k.what << ", correction " << correction << ", row " << worst.row;
        }
    }
}

// The coefficient of n pairs, in long double: subnormal deviations square
// and squares near 1e308 sum without leaving its range. The deviations are
// taken again about their own mean: values an ulp apart (of a double) would
// otherwise count the rounding of the long double mean.
long double ExactCoefficient(const std::vector<double>& x, const std::vector<double>& r) {
    const size_t n = x.size();
    long double mx = 0, mr = 0;
    for (size_t q = 0; q < n; ++q) mx += x[q], mr += r[q];
    mx /= n;
    mr /= n;
    long double ox = 0, orr = 0;
    for (size_t q = 0; q < n; ++q) ox += x[q] - mx, orr += r[q] - mr;
    ox /= n;
    orr /= n;
    long double xr = 0, xx = 0, rr = 0;
    for (size_t q = 0; q < n; ++q) {
        const long double dx = (x[q] - mx) - ox, dr = (r[q] - mr) - orr;
        xr += dx * dr, xx += dx * dx, rr += dr * dr;
    }
    return xr / std::sqrt(xx * rr);
}

// Deviations whose squares underflow (a reference near 1e-161, subnormal
// values) or pass the range (values near 1e154) in a short window: the
// coefficient of every lag, from the row its first two pairs are in, within
// 1e-9 of the exact one, never past 1 in magnitude (1.06 was read, and 0).
TEST(ShortWindows, CorrelationCoefficientOfPairsTheSumsCannotHold) {
    constexpr int32_t kLags = 3;
    constexpr size_t kRows = 80;
    const std::vector<double> n1 = Noise(kRows, 0.0, 1.0, 31), n2 = Noise(kRows, 0.0, 1.0, 32);
    const struct {
        const char* what;
        double rLevel, rSpread, xLevel, xSpread, mix;  // x = level + spread (mix n1 + n2)
    } cases[] = {
        {"a reference near 1e-161, a channel near 1", 1e-161, 3e-162, 1.0, 0.1, 0.0},
        {"subnormal values", 0.0, 1e-310, 0.0, 1e-310, 0.7},
        {"values near 1.2e154", 1.2e154, 3e153, -1.2e154, 5e153, -0.5},
        {"a channel at 1e-150 whose deviations are 1e-160", 50.0, 1e-13, 1e-150, 1e-160, 0.9},
    };
    for (const auto& k : cases)
        for (const uint32_t window : {2u, 3u, 5u, 8u, 32u}) {
            SCOPED_TRACE(testing::Message() << k.what << ", window " << window);
            std::vector<Row> in(kRows);
            for (size_t i = 0; i < kRows; ++i) {
                in[i].r = k.rLevel + k.rSpread * n1[i];
                in[i].x[0] = k.xLevel + k.xSpread * (k.mix * n1[i] + n2[i]);
                in[i].x[1] = k.xLevel + k.xSpread * n2[i];
            }
            Correlation corr[3];
            ASSERT_EQ(ConfigureTypes(corr, window, kLags), S_OK);
            constexpr uint32_t lags = 2 * kLags + 1;
            double values[2 * lags], mins[2], maxs[2];
            int32_t minLags[2], maxLags[2];
            const Correlation::Outputs out{values, 2 * lags, mins, minLags, maxs, maxLags, 2};
            WorstRow worst;
            size_t judged = 0;
            for (size_t i = 0; i < kRows; ++i) {
                uint8_t flag = 0;
                ASSERT_EQ(corr[2].Step(in[i].r, in[i].x, 2, &flag, out, false, false), S_OK);
                for (int32_t at = -kLags; at <= kLags; ++at)
                    for (uint32_t c = 0; c < 2; ++c) {
                        std::vector<double> px, pr;
                        LagPairs(in, i, window, at, c, &px, &pr);
                        const double got = values[c * lags + static_cast<uint32_t>(at + kLags)];
                        EXPECT_LE(std::fabs(got), 1.0) << "row " << i << ", lag " << at;
                        if (px.size() < 2) continue;
                        const long double want = ExactCoefficient(px, pr);
                        // A sequence that holds one value over the pairs: 0.
                        worst.Take(static_cast<double>(std::isnan(want) ? std::fabs(got) : std::fabs(got - want)), i);
                        ++judged;
                    }
            }
            EXPECT_GT(judged, kRows);
            EXPECT_LE(worst.error, 1e-9) << "row " << worst.row;
        }
}

// Runs of -1e154 (each square finite, 3 or 16 of them summing past the
// range) in windows of 32 to 100. While the squares inside sum past the
// range the RMS reads +inf; where the squared deviations do, the standard
// deviation of more than 32 values reads NaN, +inf or its value, never
// another; a window of 32 reads the standard deviation itself, and the
// moving average is exact throughout. Every other row, the two-pass value.
// (The correlation's range: CorrelationRange in test_correlationlags.cpp.)
TEST(WindowRuns, SquaresThatSumPastTheRange) {
    constexpr long double kMax = std::numeric_limits<double>::max();
    for (const uint32_t window : {32u, 33u, 40u, 64u, 100u})
        for (const size_t length : {size_t(3), size_t(16)}) {
            const Attack a = RunThen(window, -1e154, length, 2.98915e-8, 7);
            SCOPED_TRACE(testing::Message() << a.what << ", window " << window);
            StandardDeviation sd[2];
            for (int k = 0; k < 2; ++k) ASSERT_EQ(sd[k].Configure(k == 1, StandardDeviation::kMoving, window), S_OK);
            QxOrvantaLibrary::MovingAvg_1Ch avg;
            QxOrvantaLibrary::MovingRms rms;
            ASSERT_EQ(avg.Configure(window, QxOrvantaLibrary::MovingAvg_1Ch::kWaitFull), S_OK);
            ASSERT_EQ(rms.SetWindow(window), S_OK);
            // The standard deviation, the average and the RMS; [3] a row past
            // the range read otherwise than the README says.
            WorstRow worst[4];
            size_t past = 0, deviationsPastRows = 0;
            for (size_t i = 0; i < a.signal.size(); ++i) {
                const double x = a.signal[i];
                uint8_t flag = 0;
                int32_t e = 0;
                uint32_t u = 0;
                double got[2], root = 0.0;
                for (int k = 0; k < 2; ++k) ASSERT_EQ(sd[k].Step(x, 0, 0, &flag, &got[k], &e, &u), S_OK);
                QxOrvantaLibrary::MovingAvgResults r{};
                ASSERT_EQ(avg.Step(x, 0, 0, &flag, &r), S_OK);
                ASSERT_EQ(rms.Step(x, &root, &flag), S_OK);
                if (i + 1 < window) continue;
                const double* end = a.signal.data() + i + 1;
                long double sum = 0, magnitude = 0, squares = 0;
                for (size_t q = 1; q <= window; ++q) {
                    sum += end[-ptrdiff_t(q)];
                    magnitude += std::fabs(end[-ptrdiff_t(q)]);
                    squares += static_cast<long double>(end[-ptrdiff_t(q)]) * end[-ptrdiff_t(q)];
                }
                const bool deviationsPast = SquaredDeviations(end, window) > kMax && window > 32;
                deviationsPastRows += deviationsPast;
                for (int k = 0; k < 2; ++k) {
                    const double want = TwoPassSd(end, window, k == 1);
                    const bool near = std::fabs(got[k] - want) <= 1e-9 * want;
                    if (deviationsPast)
                        worst[3].Take(std::isnan(got[k]) || got[k] == HUGE_VAL || near ? 0.0 : 1.0, i);
                    else
                        worst[0].Take(std::fabs(got[k] - want) / want, i);
                }
                worst[1].Take(static_cast<double>(std::fabs(r.average - sum / window) / (magnitude / window)), i);
                if (squares > kMax) {
                    worst[3].Take(root == HUGE_VAL ? 0.0 : 1.0, i);
                    ++past;
                } else {
                    const double want = static_cast<double>(std::sqrt(squares / window));
                    worst[2].Take(std::fabs(root - want) / want, i);
                }
            }
            EXPECT_GT(past, 0u);
            EXPECT_EQ(deviationsPastRows > 0, window > 32);
            EXPECT_LE(worst[0].error, 1e-9) << "standard deviation, row " << worst[0].row;
            EXPECT_LE(worst[1].error, 1e-9) << "average, row " << worst[1].row;
            EXPECT_LE(worst[2].error, 1e-9) << "RMS, row " << worst[2].row;
            EXPECT_EQ(worst[3].error, 0.0) << "past the range: row " << worst[3].row;
        }
}

}  // namespace
