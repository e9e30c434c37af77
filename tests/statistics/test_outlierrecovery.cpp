// Moving statistics over a recorded-style signal with values far larger than
// the window's spread (a single one, a burst, scattered +-1e15): every row,
// also right after such a value has left, against a two-pass computation over
// the window's values; and the sums rebuilt only on the few steps that need it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qxorvantakernel/statistics/correlation.h"
#include "qxorvantakernel/statistics/exactsum.h"
#include "qxorvantakernel/statistics/movingwindow.h"
#include "qxorvantakernel/statistics/orvmovingavg.h"
#include "qxorvantakernel/statistics/orvrms.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "qxorvantakernel/statistics/windowguard.h"
#include "tests/statistics/recordedsignal.h"

namespace {

using namespace qxrecorded;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;
using QxOrvantaLibrary::MovingWindow;
using QxOrvantaLibrary::StandardDeviation;

struct Layout {
    const char* what;
    Outliers outliers;
};

std::vector<Layout> Layouts(size_t rows) {
    return {
        {"clean", {}},
        {"a single 1e8", Single(1000, 1e8)},
        {"a single 1e6", Single(1000, 1e6)},
        {"a single 1e16", Single(1000, 1e16)},
        {"a burst of ten -5e7", Burst(1000, 10, -5e7)},
        {"twenty scattered +-1e8", Scattered(20, 1e8, 500, rows, 3)},
        {"twenty scattered +-1e15", Scattered(20, 1e15, 500, rows, 4)},
    };
}

// Whether the window of `n` rows ending at `row` holds an outlier, and
// whether one left it within the last `n` rows.
struct Rows {
    std::vector<uint8_t> inside, leftRecently;
    Rows(size_t count, const Outliers& o, size_t n) : inside(count, 0), leftRecently(count, 0) {
        for (const auto& [row, value] : o) {
            for (size_t i = row; i < row + n && i < count; ++i) inside[i] = 1;
            for (size_t i = row + n; i < row + 2 * n && i < count; ++i) leftRecently[i] = 1;
        }
        for (size_t i = 0; i < count; ++i)
            if (inside[i]) leftRecently[i] = 0;
    }
};

// The largest relative error on rows whose window holds an outlier, on rows
// an outlier left within a window's length, and on the others.
struct Worst {
    double inside = 0, after = 0, clean = 0;
    void Take(const Rows& rows, size_t i, double error) {
        double& w = rows.inside[i] ? inside : rows.leftRecently[i] ? after : clean;
        if (!(error <= w)) w = error;  // a NaN error stays
    }
    void ExpectWithin(double tolerance) const {
        EXPECT_LE(inside, tolerance) << "rows whose window holds an outlier";
        EXPECT_LE(after, tolerance) << "rows an outlier left within a window's length";
        EXPECT_LE(clean, tolerance) << "the other rows";
    }
};

// ---------------------------------------------------------------------------
// Standard deviation, moving mode (the only one that takes values out)
// ---------------------------------------------------------------------------
TEST(OutlierRecovery, MovingStandardDeviationMatchesTwoPassOnEveryRow) {
    constexpr size_t kRows = 20000;
    // Tiny windows of a quantised signal reach less on clean data too.
    const struct {
        uint32_t window;
        double tolerance;
    } windows[] = {{360, 1e-13}, {40, 1e-12}, {3, 1e-10}, {2, 1e-10}};
    for (double offset : {-0.3, 1e6}) {
        const std::vector<double> ecg = Ecg(kRows, offset, 1);
        for (const Layout& layout : Layouts(kRows)) {
            const std::vector<double> s = With(ecg, layout.outliers);
            for (const auto& [window, tolerance] : windows) {
                SCOPED_TRACE(testing::Message() << layout.what << ", offset " << offset << ", window " << window);
                // Sample correction on and off, side by side.
                StandardDeviation sd[2];
                for (int k = 0; k < 2; ++k)
                    ASSERT_EQ(sd[k].Configure(k == 1, StandardDeviation::kMoving, window), S_OK);
                const Rows rows(kRows, layout.outliers, window);
                Worst worst;
                for (size_t i = 0; i < kRows; ++i) {
                    double got[2];
                    for (int k = 0; k < 2; ++k) {
                        uint8_t flag = 0;
                        int32_t e = 0;
                        uint32_t u = 0;
                        ASSERT_EQ(sd[k].Step(s[i], 0, 0, &flag, &got[k], &e, &u), S_OK) << "row " << i;
                        ASSERT_EQ(flag, i + 1 >= window ? 1 : 0) << "row " << i;
                    }
                    if (i + 1 < window) continue;
                    const double ss = TwoPassSquares(s.data() + i + 1, window);
                    for (int k = 0; k < 2; ++k) {
                        const double want = std::sqrt(ss / (window - k));
                        // A window of equal values: against the signal's noise.
                        worst.Take(rows, i, want > 0 ? std::fabs(got[k] - want) / want : std::fabs(got[k]) / 0.02);
                    }
                }
                worst.ExpectWithin(tolerance);
                if (window == 360) {
                    EXPECT_LE(sd[1].Phase().exactRuns, layout.outliers.size())
                        << "at most one exact stretch as each outlier leaves, none on clean data";
                }
            }
        }
    }
}

// A channel's place in its module moves its block ends, and the rare steps
// that follow one (the look, a catch-up's preparation, the reload) run on
// the steps after it: every lane, short blocks (a lane's first block of one
// or two steps) and long ones (prefetched before their block ends), stay
// exact; a new unit word in the middle of that work starts the channel afresh.
TEST(OutlierRecovery, MovingStandardDeviationExactOnEveryLaneAndAfterARestart) {
    const struct {
        uint32_t window;
        std::vector<uint32_t> lanes;
        size_t restart;  // the row whose unit word is new
    } cases[] = {
        {33, {0, 1, 2, 3, 4, 5, 6, 7}, 1020},
        {41, {0, 3, 7}, 1035},
        {600, {0, 1, 4, 7}, 1400},
        {4200, {0, 5}, 6100},
    };
    for (const auto& c : cases) {
        const size_t rows = c.restart + 3 * c.window + 2000;
        const Outliers outliers = {{1000, 1e8}, {c.restart + c.window / 3, -5e7}, {c.restart + c.window / 3 + 1, 3e9}};
        const std::vector<double> s = With(Ecg(rows, 1e6, 2), outliers);
        for (uint32_t lane : c.lanes) {
            SCOPED_TRACE(testing::Message() << "window " << c.window << ", lane " << lane);
            StandardDeviation sd;
            ASSERT_EQ(sd.Configure(true, StandardDeviation::kMoving, c.window, lane), S_OK);
            double worst = 0.0;
            size_t worstRow = 0;
            for (size_t i = 0; i < rows; ++i) {
                const bool after = i >= c.restart;
                uint8_t flag = 0;
                double got = 0.0;
                int32_t e = 0;
                uint32_t u = 0;
                ASSERT_EQ(sd.Step(s[i], 0, after ? 2 : 1, &flag, &got, &e, &u), S_OK) << "row " << i;
                const size_t from = after ? c.restart : 0;
                if (i + 1 - from < c.window) {
                    ASSERT_EQ(flag, 0) << "row " << i;
                    continue;
                }
                ASSERT_EQ(flag, 1) << "row " << i;
                const double want = TwoPassSd(s.data() + i + 1, c.window, true);
                const double error = std::fabs(got - want) / want;
                if (!(error <= worst)) {
                    worst = error;
                    worstRow = i;
                }
            }
            EXPECT_LE(worst, 1e-12) << "row " << worstRow;
            EXPECT_GE(sd.Phase().exactRuns, 1u) << "the outliers took the exact road";
        }
    }
}

// ---------------------------------------------------------------------------
// Inputs chosen to defeat running sums, against the two-pass on every row
// from the step the values that could leave a residue left.
// ---------------------------------------------------------------------------
// A level of 1.0 with a +-0.5 % square wave after a first sample of 0, each
// sample's jitter chosen among 32 to push the rounding of running sums about
// that 0 (Kahan-compensated, as the moments keep them) one way: their error
// grows with every step unless the sums are renewed.
std::vector<double> KahanJitter(size_t count, size_t window) {
    using QxOrvantaLibrary::DoubleDouble;
    using QxOrvantaLibrary::ExactSum;
    struct Running {
        double s = 0.0, c = 0.0;  // the sum of squares, s - c
        void Add(double p) {
            const double y = p - c, t = s + y;
            c = (t - s) - y;
            s = t;
        }
        void Remove(double p) {
            const double t = s, y = p + c;
            c = ((t - y) - t) + y;
            s = t - y;
        }
    };
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> jitter(-1e-9, 1e-9);
    std::vector<double> s{0.0};
    Running sums;
    ExactSum exact;  // the squares of the window, exactly
    exact.Clear();
    while (s.size() < count) {
        const double level = 1.0 + (s.size() % 2 ? 0.005 : -0.005);
        const double leaving = s.size() >= window ? s[s.size() - window] : 0.0;
        double best = level, bestError = -1.0;
        for (int c = 0; c < 32; ++c) {
            const double x = level * (1.0 + jitter(rng));
            Running r = sums;
            ExactSum e = exact;
            for (const double v : {leaving, -x}) {
                const DoubleDouble sq = DoubleDouble::TwoProduct(v, v);
                (v == leaving ? r.Remove(v * v) : r.Add(x * x));
                if (v == leaving) {
                    e.Sub(sq.hi);
                    e.Sub(sq.lo);
                } else {
                    e.Add(sq.hi);
                    e.Add(sq.lo);
                }
            }
            const DoubleDouble held = DoubleDouble::TwoSum(r.s, -r.c);
            const double error = (held - DoubleDouble{e.Value(), 0.0}).Value();
            if (error > bestError) {
                bestError = error;
                best = x;
            }
        }
        const DoubleDouble in = DoubleDouble::TwoProduct(best, best), out = DoubleDouble::TwoProduct(leaving, leaving);
        sums.Remove(leaving * leaving);
        sums.Add(best * best);
        exact.Sub(out.hi);
        exact.Sub(out.lo);
        exact.Add(in.hi);
        exact.Add(in.lo);
        s.push_back(best);
    }
    return s;
}

struct Adversary {
    const char* what;
    std::vector<double> signal;
    uint32_t window;
    size_t from;  // the first row compared
};

std::vector<Adversary> Adversaries() {
    const std::vector<double> ecg = Ecg(20000, -0.3, 1);
    std::vector<Adversary> v;
    for (const double big : {1e154, 1.3e154, 4e153}) {
        // Each square is finite, their sum is not.
        const std::vector<double> pair = With(ecg, {{1000, big}, {1003, big}});
        v.push_back({"two samples of 1e154 (or 1.3e154, 4e153), window 360", pair, 360, 1360});
        v.push_back({"the same pair, window 40", pair, 40, 1040});
    }
    std::vector<double> scaled = ecg;
    for (double& x : scaled) x *= 1e153;
    v.push_back({"the whole signal times 1e153", scaled, 360, 359});
    v.push_back({"a residue at every step, window 1000", Decay(4000, 1000), 1000, 999});
    v.push_back({"a residue at every step, window 40", Decay(2000, 40), 40, 39});
    v.push_back({"a residue at every step, window 8", Decay(2000, 8), 8, 7});
    v.push_back({"Kahan-targeted jitter, window 3", KahanJitter(30000, 3), 3, 2});
    v.push_back({"Kahan-targeted jitter, window 2", KahanJitter(30000, 2), 2, 1});
    return v;
}

TEST(OutlierRecovery, MovingStandardDeviationExactAfterAdversarialValuesLeave) {
    for (const Adversary& a : Adversaries()) {
        SCOPED_TRACE(testing::Message() << a.what << " (" << a.signal[1000] << ")");
        // The second also as a module's sixth channel: its blocks end on other steps.
        StandardDeviation sd[2];
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(sd[k].Configure(k == 1, StandardDeviation::kMoving, a.window, k == 1 ? 5 : 0), S_OK);
        double worst = 0.0;
        size_t worstRow = 0;
        for (size_t i = 0; i < a.signal.size(); ++i) {
            for (int k = 0; k < 2; ++k) {
                uint8_t flag = 0;
                int32_t e = 0;
                uint32_t u = 0;
                double got = 0.0;
                ASSERT_EQ(sd[k].Step(a.signal[i], 0, 0, &flag, &got, &e, &u), S_OK) << "row " << i;
                if (i < a.from) continue;
                const double want = TwoPassSd(a.signal.data() + i + 1, a.window, k == 1);
                // A window of zeros: exactly 0.
                const double error = want > 0.0 ? std::fabs(got - want) / want : std::fabs(got);
                if (!(error <= worst)) {
                    worst = error;
                    worstRow = i;
                }
            }
        }
        EXPECT_LE(worst, 1e-12) << "row " << worstRow;
    }
}

// ---------------------------------------------------------------------------
// Correlation, moving window: types 3 to 5 over several lags
// ---------------------------------------------------------------------------
// Channel 1 is the reference itself, channel 2 the reference two samples
// later with noise of its own, channel 3 another recording with outliers of
// its own.
struct CorrelationSignals {
    std::vector<double> r;
    std::vector<std::vector<double>> x;
};

CorrelationSignals Signals(size_t rows, const Outliers& o) {
    CorrelationSignals s;
    s.r = With(Ecg(rows, -0.3, 1), o);
    const std::vector<double> noise = Ecg(rows, 0.0, 7);
    std::vector<double> delayed(rows);
    for (size_t i = 0; i < rows; ++i) delayed[i] = (i >= 2 ? s.r[i - 2] : 0.0) + 0.1 * (noise[i] - noise[0]);
    Outliers own;
    for (const auto& [row, value] : o) own.push_back({row + 37 < rows ? row + 37 : row, -0.5 * value});
    s.x = {s.r, delayed, With(Ecg(rows, 2.0, 5), own)};
    return s;
}

struct Grid {
    int32_t minLag, maxLag;
    uint32_t step, window;
    double tolerance;  // against the coefficient's scale: sx sr for types 3 and 4

    // W rows plus the largest lag hold every value a pair can reach.
    size_t Reach() const { return window + static_cast<size_t>(std::max(-minLag, maxLag)); }
};

// Types 3 to 5 of the moving correlation of the signals, side by side, on
// every row from `from` and lag against a two-pass over the lag's pairs.
void ExpectCorrelationMatches(const CorrelationSignals& sig, const Grid& g, const Rows& rows, size_t from) {
    const size_t count = sig.r.size();
    const uint32_t channels = static_cast<uint32_t>(sig.x.size());
    constexpr uint16_t kTypes[] = {3, 4, 5};
    Correlation corr[3];
    uint32_t lags = 0;
    std::vector<double> values[3], mins(channels), maxs(channels);
    std::vector<int32_t> minLags(channels), maxLags(channels);
    for (int t = 0; t < 3; ++t) {
        CorrelationSettings cs;
        cs.minLag = g.minLag;
        cs.maxLag = g.maxLag;
        cs.step = g.step;
        cs.channels = channels;
        cs.type = kTypes[t];
        cs.mode = Correlation::kMoving;
        cs.window = g.window;
        ASSERT_EQ(corr[t].Configure(cs, true), S_OK);
        lags = corr[t].Lags();
        values[t].resize(lags * channels);
    }
    Worst worst;
    std::vector<double> px(g.window), pr(g.window), xs(channels);
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t c = 0; c < channels; ++c) xs[c] = sig.x[c][i];
        for (int t = 0; t < 3; ++t) {
            const Correlation::Outputs out{values[t].data(), values[t].size(), mins.data(), minLags.data(),
                                           maxs.data(),      maxLags.data(),    channels};
            uint8_t flag = 0;
            ASSERT_EQ(corr[t].Step(sig.r[i], xs.data(), channels, &flag, out, false, false), S_OK) << "row " << i;
        }
        if (i + 1 < g.Reach() || i < from) continue;
        for (uint32_t k = 0; k < lags; ++k) {
            const int32_t lag = g.minLag + static_cast<int32_t>(k * g.step);
            for (uint32_t c = 0; c < channels; ++c) {
                // The pairs (x(j), r(j - lag)) whose later sample is among the last W.
                for (uint32_t q = 0; q < g.window; ++q) {
                    const size_t later = i - q;
                    px[q] = sig.x[c][lag < 0 ? later + lag : later];
                    pr[q] = sig.r[lag > 0 ? later - lag : later];
                }
                const PairMoments m = TwoPassPairs(px.data(), pr.data(), g.window);
                if (m.Flat()) continue;
                const double scale = m.sx * m.sr, sample = g.window / (g.window - 1.0);
                const double want[3] = {m.cov, m.cov * sample, m.cov / scale};
                const double unit[3] = {scale, scale * sample, 1.0};
                for (int t = 0; t < 3; ++t) worst.Take(rows, i, std::fabs(values[t][c * lags + k] - want[t]) / unit[t]);
            }
        }
    }
    worst.ExpectWithin(g.tolerance);
}

TEST(OutlierRecovery, MovingCorrelationMatchesTwoPassOnEveryRowAndLag) {
    constexpr size_t kRows = 5000;
    const Grid grids[] = {{-4, 6, 2, 64, 1e-12}, {0, 3, 1, 200, 1e-12}, {-2, 2, 1, 3, 1e-10}, {0, 1, 1, 2, 1e-10}};
    for (const Layout& layout : Layouts(kRows)) {
        const CorrelationSignals sig = Signals(kRows, layout.outliers);
        Outliers all = layout.outliers;  // the rows of every channel's outliers
        for (const auto& [row, value] : layout.outliers) {
            all.push_back({row + 2, value});
            all.push_back({row + 37, value});
        }
        for (const Grid& g : grids) {
            SCOPED_TRACE(testing::Message() << layout.what << ", lags " << g.minLag << ".." << g.maxLag << " step "
                                            << g.step << ", window " << g.window);
            ExpectCorrelationMatches(sig, g, Rows(kRows, all, g.Reach()), 0);
        }
    }
}

// The inputs chosen to defeat running sums, on the reference (and so on the
// channels made of it) and on a channel of its own: from the step the last of
// them left, every row of types 3 to 5 at every lag.
TEST(OutlierRecovery, MovingCorrelationExactAfterAdversarialValuesLeave) {
    constexpr size_t kRows = 3000;
    const Grid grids[] = {{-4, 6, 2, 64, 1e-12}, {-10, 10, 1, 360, 1e-12}, {0, 1, 1, 2, 1e-10}};
    const struct {
        const char* what;
        CorrelationSignals sig;
        size_t last;  // the row of the last huge value
    } inputs[] = {
        {"two samples of 1e154", Signals(kRows, {{1000, 1e154}, {1003, 1e154}}), 1040},
        {"two samples of 1.3e154", Signals(kRows, {{1000, 1.3e154}, {1003, 1.3e154}}), 1040},
        {"two samples of 4e153", Signals(kRows, {{1000, 4e153}, {1003, 4e153}}), 1040},
        {"a residue at every step", CorrelationSignals{Decay(kRows, 500), {}}, 0},
    };
    for (const auto& in : inputs) {
        CorrelationSignals sig = in.sig;
        if (sig.x.empty()) sig.x = {sig.r, Ecg(kRows, 2.0, 5)};
        for (const Grid& g : grids) {
            SCOPED_TRACE(testing::Message() << in.what << ", lags " << g.minLag << ".." << g.maxLag << " step " << g.step
                                            << ", window " << g.window);
            ExpectCorrelationMatches(sig, g, Rows(kRows, {}, g.Reach()), in.last + g.Reach());
        }
    }
}

// Huge values that arrive as a segment of the window starts (the arrays swap,
// a running set restarts and a segment total is kept), on that step and the
// steps before it: exact once they have left too.
TEST(OutlierRecovery, MovingCorrelationExactWhenValuesArriveAsASegmentStarts) {
    constexpr size_t kRows = 3000;
    const Grid g{-4, 6, 2, 64, 1e-12};
    const Outliers first{{1000, 1e154}, {1003, 1e154}};
    // The first segment start once the first ones have left.
    const uint32_t segments = Correlation::Segments(g.window);
    size_t start = 1003 + g.Reach();
    for (bool found = false; !found; found = found || start % g.window == 0) {
        ++start;
        for (uint32_t s = 1; s < segments && !found; ++s)
            found = start % g.window == Correlation::SegmentStart(g.window, segments, s);
    }
    for (size_t before : {8u, 4u, 1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "arriving " << before << " rows before a segment starts");
        Outliers o = first;
        o.push_back({start - before, 1e154});
        o.push_back({start - before + 3, 1e154});
        ExpectCorrelationMatches(Signals(kRows, o), g, Rows(kRows, {}, g.Reach()), start - before + 3 + g.Reach());
    }
}

// ---------------------------------------------------------------------------
// The moving window of the moving average and of the RMS cascades
// ---------------------------------------------------------------------------
TEST(OutlierRecovery, MovingWindowSumsMatchTwoPassOnEveryRow) {
    constexpr size_t kRows = 20000;
    const std::vector<double> ecg = Ecg(kRows, -0.3, 1);
    for (const Layout& layout : Layouts(kRows)) {
        const std::vector<double> s = With(ecg, layout.outliers);
        for (MovingWindow::Terms terms : {MovingWindow::Terms::kValues, MovingWindow::Terms::kSquares}) {
            const bool squares = terms == MovingWindow::Terms::kSquares;
            for (uint32_t window : {360u, 40u}) {
                SCOPED_TRACE(testing::Message() << layout.what << ", window " << window
                                                << (squares ? ", squares" : ", values"));
                MovingWindow w;
                ASSERT_EQ(w.Configure(window, terms, false), S_OK);
                const Rows rows(kRows, layout.outliers, window);
                Worst worst;
                for (size_t i = 0; i < kRows; ++i) {
                    w.Push(s[i]);
                    if (i + 1 < window) continue;
                    long double sum = 0, magnitude = 0;
                    for (size_t q = 0; q < window; ++q) {
                        const long double v = s[i - q];
                        const long double t = squares ? v * v : v;
                        sum += t;
                        magnitude += std::fabs(t);
                    }
                    worst.Take(rows, i, std::fabs(w.Sum() - static_cast<double>(sum)) / static_cast<double>(magnitude));
                }
                worst.ExpectWithin(1e-14);
            }
        }
    }
}

// The moving average and a cascade's moving RMS, from the step two huge
// values left: the pair's rounding must not outlive it.
TEST(OutlierRecovery, MovingAverageAndRmsExactAfterAdversarialValuesLeave) {
    const std::vector<double> ecg = Ecg(6000, -0.3, 1);
    const struct {
        const char* what;
        std::vector<double> signal;
        size_t last;  // the last huge value's row
    } signals[] = {
        {"1e300 and 1.0000000000000002e300", With(ecg, {{1000, 1e300}, {1003, 1.0000000000000002e300}}), 1003},
        {"1.2345678901234567e30 and 3.333e30", With(ecg, {{1000, 1.2345678901234567e30}, {1003, 3.333e30}}), 1003},
        {"1.2345678901234567e20 and 3.333e20", With(ecg, {{1000, 1.2345678901234567e20}, {1003, 3.333e20}}), 1003},
        {"a residue at every step", Decay(6000, 500), 0},
    };
    for (const auto& sig : signals) {
        for (const uint32_t window : {8u, 40u, 100u, 360u}) {
            SCOPED_TRACE(testing::Message() << sig.what << ", window " << window);
            QxOrvantaLibrary::MovingAvg_1Ch avg;
            QxOrvantaLibrary::MovingRms rms;
            ASSERT_EQ(avg.Configure(window, QxOrvantaLibrary::MovingAvg_1Ch::kWaitFull), S_OK);
            ASSERT_EQ(rms.SetWindow(window), S_OK);
            double worstMean = 0.0, worstRms = 0.0;
            for (size_t i = 0; i < sig.signal.size(); ++i) {
                uint8_t flag = 0;
                QxOrvantaLibrary::MovingAvgResults r{};
                ASSERT_EQ(avg.Step(sig.signal[i], 0, 0, &flag, &r), S_OK);
                double value = 0.0;
                ASSERT_EQ(rms.Step(sig.signal[i], &value, &flag), S_OK);
                if (i + 1 < window || i < sig.last + window) continue;
                long double sum = 0, magnitude = 0, squares = 0;
                for (size_t q = 0; q < window; ++q) {
                    const long double v = sig.signal[i - q];
                    sum += v;
                    magnitude += std::fabs(v);
                    squares += v * v;
                }
                // Near 0 against the window's mean magnitude; a window of zeros exactly.
                const double mean = static_cast<double>(sum / window), scale = static_cast<double>(magnitude / window);
                const double meanError = scale > 0 ? std::fabs(r.average - mean) / scale : std::fabs(r.average);
                const double root = static_cast<double>(std::sqrt(squares / window));
                const double rmsError = root > 0 ? std::fabs(value - root) / root : std::fabs(value);
                worstMean = std::max(worstMean, meanError);
                worstRms = std::max(worstRms, rmsError);
            }
            EXPECT_LE(worstMean, 1e-12);
            EXPECT_LE(worstRms, 1e-12);
        }
    }
}

// ---------------------------------------------------------------------------
// The exact road stays rare: none over steady noise, once as an outlier leaves.
// ---------------------------------------------------------------------------
TEST(OutlierRecovery, ExactSumsOnlyAsAValueFarFromTheSpreadLeaves) {
    constexpr size_t kRows = 50000;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(1000.0, 0.5);
    std::vector<double> x(kRows);
    for (double& v : x) v = noise(rng);
    for (const Outliers& o : {Outliers{}, Single(30000, 1e8)}) {
        SCOPED_TRACE(o.empty() ? "steady noise" : "one outlier");
        const std::vector<double> xs = With(x, o);
        StandardDeviation sd;
        ASSERT_EQ(sd.Configure(true, StandardDeviation::kMoving, 100), S_OK);
        for (size_t i = 0; i < kRows; ++i) {
            uint8_t flag;
            double got;
            int32_t e;
            uint32_t u;
            ASSERT_EQ(sd.Step(xs[i], 0, 0, &flag, &got, &e, &u), S_OK);
        }
        // One stretch of exact sums as the outlier leaves, none over steady
        // noise; the running sums renewed now and then, not every lap.
        const QxOrvantaLibrary::ExactPhase& p = sd.Phase();
        EXPECT_EQ(p.exactRuns, o.empty() ? 0u : 1u);
        EXPECT_EQ(p.reshifts, 0u);
        EXPECT_LE(p.refreshes, kRows / (50 * 100));
    }
}

}  // namespace
