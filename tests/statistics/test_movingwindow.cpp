// The cascaded mean and the moving window under the moving statistics: the
// mean's figures and state codes; the window as a history ring, its sums
// (re-formed per lap, infinities counted apart) and its extremes, checked on
// long mixed signals against a plain model of the moving average that
// rescans its ring, and the extremes bit for bit against the window's entries
// scanned directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "qxorvantakernel/statistics/mean.h"
#include "qxorvantakernel/statistics/movingwindow.h"
#include "qxorvantakernel/statistics/orvmovingavg.h"
#include "testhost/testhost.h"

namespace {

using namespace QxOrvantaLibrary;
using QxOrvantaKernelQxCom::ScaleByPowerOfTen;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Cascaded mean
// ---------------------------------------------------------------------------
TEST(CascadedMean, MeanOfEverySampleAcrossItsLevels) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, uint64_t>> runs;  // value, times
        double want;
        double relative;
    } cases[] = {
        {"500 x 1.0 then 4.0: level 1 weighs 500", {{1.0, 500}, {4.0, 1}}, 504.0 / 501.0, 1e-12},
        {"10^6 x 0.1", {{0.1, 1'000'000}}, 0.1, 1e-13},
        {"fewer than one block", {{3.0, 2}, {6.0, 1}}, 4.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mean<double> mean;
        ASSERT_TRUE(mean.IsInitialized());
        double m = -1;
        for (const auto& [x, n] : c.runs)
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(mean.Add(x, &m), S_OK);
        EXPECT_NEAR(m, c.want, c.relative * c.want);
        EXPECT_EQ(mean.LastMean(), m);
    }
    {
        SCOPED_TRACE("1 to 10^6 climbs to level 2");
        Mean<double> mean;
        double m = 0;
        for (int i = 1; i <= 1'000'000; ++i) mean.Add(i, &m);
        EXPECT_NEAR(m, 500000.5, 1e-12 * 500000.5);
        EXPECT_EQ(mean.Counts()[2], 4.0);
        EXPECT_EQ(mean.Counts()[0] + mean.Counts()[1], 0.0);
    }
}

TEST(CascadedMean, StateResetAndCodes) {
    Mean<double> a;
    double m = 0;
    for (double x : {3.0, 1.0, 2.0}) a.Add(x, &m);
    Mean<double> b;
    bool nonEmpty = false;
    ASSERT_EQ(b.SetState(a.Sums(), 6, a.Counts(), 6, &nonEmpty), S_OK);
    EXPECT_TRUE(nonEmpty);
    EXPECT_EQ(b.LastMean(), 0.0) << "not recomputed before the next sample";
    b.Add(6.0, &m);
    EXPECT_EQ(m, 3.0) << "continues the handed-over levels";
    EXPECT_EQ(b.SetState(a.Sums(), 5, a.Counts(), 6, &nonEmpty), ORV_E_INPUTRANGE);
    EXPECT_FALSE(nonEmpty);
    ASSERT_EQ(b.Reset(), S_OK);
    b.Add(7.0, &m);
    EXPECT_EQ(m, 7.0);

    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    host.allocator.FailNth(2);
    {
        Mean<double> starved;
        EXPECT_FALSE(starved.IsInitialized());
        EXPECT_EQ(starved.Add(1.0, &m), ORV_E_NOTCONFIGURED);
        EXPECT_EQ(starved.Reset(), ORV_E_NOTCONFIGURED);
        EXPECT_EQ(starved.SetState(a.Sums(), 6, a.Counts(), 6, &nonEmpty), ORV_E_NOTCONFIGURED);
    }
    host.allocator.FailNth(0);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// The window on its own
// ---------------------------------------------------------------------------
TEST(MovingWindowRing, HistoryRingAndCodes) {
    MovingWindow w;
    ASSERT_EQ(w.Configure(3, MovingWindow::Terms::kValues, false), S_OK);
    for (double x : {1.0, 2.0, 3.0, 4.0}) w.Push(x);
    EXPECT_EQ(w.Back(1), 4.0);
    EXPECT_EQ(w.Back(2), 3.0);
    EXPECT_EQ(w.Back(3), 2.0);
    EXPECT_EQ(w.Sum(), 9.0);
    w.Push(5.0);
    EXPECT_EQ(w.Back(1), 5.0) << "after a wrap";
    EXPECT_EQ(w.Back(3), 3.0);

    MovingWindow empty;
    ASSERT_EQ(empty.Configure(0, MovingWindow::Terms::kValues, true), S_OK) << "capacity 0 keeps nothing";
    empty.Push(1.0);
    EXPECT_EQ(empty.Filled(), 0u);
    EXPECT_EQ(empty.Sum(), 0.0);

    EXPECT_EQ(w.Configure(MovingWindow::kMaxCapacity + 1, MovingWindow::Terms::kValues, false), ORV_E_WINDOWZERO);
    EXPECT_EQ(w.Capacity(), 3u) << "a refused size keeps the window";
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    for (uint64_t nth : {1, 2}) {  // the ring, the extremes
        host.allocator.FailNth(nth);
        EXPECT_EQ(w.Configure(10, MovingWindow::Terms::kValues, true), ORV_E_NOMEMORY) << nth;
        host.allocator.FailNth(0);
        EXPECT_EQ(w.Back(1), 5.0);
        EXPECT_EQ(w.Capacity(), 3u);
    }
    // Past 32 values also the watch's blocks and, the first time, the exact
    // sums; the windows live and go on the host's heap.
    for (uint32_t from : {3u, 100u})
        for (uint64_t nth = 1; nth <= (from == 3 ? 4 : 3); ++nth) {
            SCOPED_TRACE(testing::Message() << "from " << from << ", allocation " << nth);
            MovingWindow g;
            ASSERT_EQ(g.Configure(from, MovingWindow::Terms::kValues, true), S_OK);
            for (uint32_t i = 0; i < from + 1; ++i) g.Push(i == 0 ? 1e300 : 1.0);
            host.allocator.FailNth(nth);
            EXPECT_EQ(g.Configure(1000, MovingWindow::Terms::kValues, true), ORV_E_NOMEMORY);
            host.allocator.FailNth(0);
            EXPECT_EQ(g.Capacity(), from);
            g.Push(-1.0);
            EXPECT_EQ(g.Sum(), from - 2.0) << "the kept window goes on";
            EXPECT_EQ(g.Extremes().lo, -1.0);
        }
    w.Configure(0, MovingWindow::Terms::kValues, false);  // its ring goes back to the host's allocator
    QxMemSetHostAllocator(nullptr, nullptr);
}

TEST(MovingWindowRing, SumsRecoverFromHugeAndInfiniteEntries) {
    struct Case {
        const char* what;
        MovingWindow::Terms terms;
        std::vector<double> samples;
        std::vector<double> sums;  // after each sample
    } cases[] = {
        {"a huge value leaves no bias", MovingWindow::Terms::kValues, {1e17, 1, 2, 3, 4, 5}, {1e17, 1e17, 1e17, 6, 9, 12}},
        {"an infinity counts while inside", MovingWindow::Terms::kValues, {1, kInf, 2, 3, 4}, {1, kInf, kInf, kInf, 9}},
        {"both infinities: NaN, then exact again", MovingWindow::Terms::kValues, {kInf, -kInf, 1, 2, 3}, {kInf, kNaN, kNaN, -kInf, 6}},
        {"squares of a huge value", MovingWindow::Terms::kSquares, {1e10, 1, 1, 1}, {1e20, 1e20, 1e20, 3}},
        {"a square that overflows", MovingWindow::Terms::kSquares, {1e200, 2, 2, 2}, {kInf, kInf, kInf, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MovingWindow w;
        ASSERT_EQ(w.Configure(3, c.terms, false), S_OK);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            w.Push(c.samples[i]);
            if (std::isnan(c.sums[i]))
                EXPECT_TRUE(std::isnan(w.Sum())) << "sample " << i;
            else
                EXPECT_EQ(w.Sum(), c.sums[i]) << "sample " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Long mixed signals: the moving average against a plain model that keeps an
// uncompensated sum and rescans its ring when an extreme leaves.
// ---------------------------------------------------------------------------
struct RescanModel {
    uint32_t n;
    uint16_t mode;
    std::vector<double> ring;
    uint32_t pos = 0;
    bool full = false;
    double dropped = 0, sum = 0, avg = 0, mn = 0, mx = 0;
    int32_t e = 0;
    uint32_t u = 0;

    RescanModel(uint32_t n_, uint16_t m) : n(n_), mode(m), ring(n_, 0.0) {}
    void Restart() {
        pos = 0;
        full = false;
        dropped = sum = avg = mn = mx = 0;
        e = 0;
        u = 0;
        std::fill(ring.begin(), ring.end(), 0.0);
    }
    bool Step(double x, int32_t ee, uint32_t uu) {
        if (uu != u) {
            Restart();
            u = uu;
        }
        if (ee != e) {
            if (full || pos > 0) {
                for (double& r : ring) ScaleByPowerOfTen(&r, e, ee);
                for (double* v : {&sum, &mn, &mx}) ScaleByPowerOfTen(v, e, ee);
            }
            e = ee;
        }
        const bool w = full;
        if (std::isnan(x)) return false;
        if (pos == n) pos = 0;
        bool flag = true;
        if (full) {
            const double d = ring[pos];
            ring[pos++] = x;
            sum += x - d;
            dropped = d;
        } else if (mode == 1) {
            ring[n - 1] = x;
            sum = x;
            pos = n;
            mn = std::min(0.0, x);
            mx = std::max(0.0, x);
        } else if (mode == 2) {
            for (double& r : ring) r = x;
            pos = n;
            mn = mx = x;
        } else {
            ring[pos++] = x;
            sum += x;
            if (pos == 1) {
                mn = mx = x;
            } else {
                if (x < mn) mn = x;
                if (x > mx) mx = x;
            }
            flag = mode == 4 || pos == n;
        }
        if (!w) full = pos == n;
        if (w && flag) {
            if (x <= mn)
                mn = x;
            else if (dropped == mn)
                mn = *std::min_element(ring.begin(), ring.end());
            if (x >= mx)
                mx = x;
            else if (dropped == mx)
                mx = *std::max_element(ring.begin(), ring.end());
        }
        return flag;
    }
    // The window's entries: all N once full, else those written.
    std::vector<double> Window() const {
        return std::vector<double>(ring.begin(), ring.begin() + (full ? n : pos));
    }
};

// Compensated mean with the window's rules for infinities; also the mean of |x|.
void DirectMean(const std::vector<double>& v, double* mean, double* meanAbs) {
    CompensatedSum s, a;
    int pos = 0, neg = 0;
    for (double x : v) {
        if (std::isinf(x)) {
            ++(x > 0 ? pos : neg);
            continue;
        }
        s.Add(x);
        a.Add(std::fabs(x));
    }
    const double n = static_cast<double>(v.size());
    *meanAbs = a.Value() / n;
    if (pos && neg)
        *mean = kNaN;
    else if (pos || neg)
        *mean = pos ? kInf : -kInf;
    else
        *mean = s.Value() / n;
}

struct Sample {
    double x;
    int32_t e;
    uint32_t u;
};

// Ties, signed zeros, infinities, 1e17 spikes, monotone runs, NaNs, and now
// and then a new exponent (the same physical value) or a new unit word.
std::vector<Sample> MixedSignal(size_t count, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, 999);
    std::vector<Sample> s;
    int32_t e = 0;
    uint32_t u = 0;
    double ramp = 0, step = 0;
    int run = 0;
    for (size_t i = 0; i < count; ++i) {
        const int p = pick(rng);
        if (p == 0) u ^= 0x1;                            // new unit word
        if (p == 1) e = (e == 0) ? -3 : (e == -3 ? 2 : 0);  // new exponent
        double x;
        if (run > 0) {
            --run;
            ramp += step;
            x = ramp;
        } else if (p < 20) {
            run = 30 + pick(rng) % 70;
            ramp = pick(rng) - 500.0;
            step = (p % 2) ? 1.5 : -2.0;
            x = ramp;
        } else if (p < 24) {
            x = (p % 2) ? 1e17 : -1e17;
        } else if (p < 26) {
            x = p == 24 ? kInf : -kInf;
        } else if (p < 28) {
            x = p == 26 ? 0.0 : -0.0;
        } else if (p < 30) {
            x = kNaN;
        } else {
            x = static_cast<double>(pick(rng) % 7) - 3.0;  // ties
        }
        s.push_back({x, e, u});
    }
    return s;
}

TEST(MovingWindowRing, MovingAverageMatchesTheRescanningModel) {
    const std::vector<Sample> signal = MixedSignal(100'000, 7);
    for (uint32_t n : {2u, 3u, 50u, 1000u}) {
        for (uint16_t mode = 1; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", mode " << mode);
            MovingAvg_1Ch alg;
            ASSERT_EQ(alg.Configure(n, mode), S_OK);
            RescanModel model(n, mode);
            size_t failures = 0, lapChecks = 0;
            for (size_t i = 0; i < signal.size() && failures < 5; ++i) {
                const Sample& s = signal[i];
                uint8_t flag = 0;
                MovingAvgResults r{};
                ASSERT_EQ(alg.Step(s.x, s.e, s.u, &flag, &r), S_OK);
                const bool want = model.Step(s.x, s.e, s.u);
                if (flag != (want ? 1 : 0)) {
                    ADD_FAILURE() << "flag at sample " << i;
                    ++failures;
                    continue;
                }
                if (!want) continue;
                if (r.minimum != model.mn || r.maximum != model.mx) {
                    ADD_FAILURE() << "extremes at sample " << i << ": " << r.minimum << " " << r.maximum
                                  << " want " << model.mn << " " << model.mx;
                    ++failures;
                }
                double mean = 0, meanAbs = 0;
                const std::vector<double> window = model.Window();
                DirectMean(mode == 4 && !model.full ? window : model.ring, &mean, &meanAbs);
                const bool same = std::isnan(mean)   ? std::isnan(r.average)
                                  : std::isinf(mean) ? r.average == mean
                                                     : std::fabs(r.average - mean) <= 1e-12 * meanAbs;
                if (!same) {
                    ADD_FAILURE() << "average at sample " << i << ": " << r.average << " want " << mean;
                    ++failures;
                }
                // Right after a write into the last slot, the sum was formed afresh in slot order.
                const MovingWindow& w = alg.Window();
                if (w.Position() == n) {
                    CompensatedSum inOrder;
                    for (uint32_t k = 0; k < n; ++k)
                        if (std::isfinite(w.Data()[k])) inOrder.Add(w.Data()[k]);
                    EXPECT_EQ(w.FiniteSum().Value(), inOrder.Value()) << "sample " << i;
                    ++lapChecks;
                }
            }
            EXPECT_GT(lapChecks, 0u);
        }
    }
}


// ---------------------------------------------------------------------------
// The moving average's extremes against the window's entries scanned directly,
// bit for bit (of equal entries the newest counts: the sign of a zero), on the
// signals that cost the most to track: ramps ending in a value past them,
// saw teeth of every period near the window's, random ties, infinities.
// ---------------------------------------------------------------------------
namespace extremes {

bool Same(double a, double b) {
    uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return (std::isnan(a) && std::isnan(b)) || x == y;
}

// The module's window kept as a plain list, oldest first.
struct Model {
    Model(uint32_t n_, uint16_t m) : n(n_), mode(m) {}
    uint32_t n;
    uint16_t mode;
    std::deque<double> win;
    bool full = false;
    int32_t e = 0;
    uint32_t u = 0;

    bool Step(double x, int32_t ee, uint32_t uu) {
        if (uu != u) {
            win.clear();
            full = false;
            e = 0;
            u = uu;
        }
        if (ee != e) {
            for (double& v : win) ScaleByPowerOfTen(&v, e, ee);
            e = ee;
        }
        if (std::isnan(x)) return false;
        if (full) {
            win.pop_front();
            win.push_back(x);
            return true;
        }
        if (mode == 1) win.assign(n - 1, 0.0);
        if (mode == 2) win.assign(n - 1, x);
        win.push_back(x);
        full = win.size() == n;
        return mode != 3 || full;
    }
    void Extremes(double* lo, double* hi) const {
        *lo = kInf;
        *hi = -kInf;
        for (double v : win) {
            if (std::isnan(v)) {
                *lo = *hi = kNaN;
                return;
            }
            if (v <= *lo) *lo = v;
            if (v >= *hi) *hi = v;
        }
    }
};

using Signal = std::vector<Sample>;

Signal Plain(const std::vector<double>& v) {
    Signal s;
    for (double x : v) s.push_back({x, 0, 0});
    return s;
}

// A rising ramp a window and more long, then one value below it, `reps` times.
Signal RampThenLow(uint32_t n, int reps, double sign) {
    std::vector<double> v;
    for (int r = 0; r < reps; ++r) {
        for (uint32_t i = 0; i < n + 3; ++i) v.push_back(sign * static_cast<double>(i));
        v.push_back(-sign * 1e9);
    }
    return Plain(v);
}

Signal Saw(uint32_t period, size_t length) {
    std::vector<double> v;
    for (size_t i = 0; i < length; ++i) v.push_back(static_cast<double>(i % period));
    return Plain(v);
}

Signal Random(size_t length, uint32_t seed, const std::vector<double>& pool) {
    std::mt19937 rng(seed);
    std::vector<double> v;
    for (size_t i = 0; i < length; ++i) v.push_back(pool[rng() % pool.size()]);
    return Plain(v);
}

// Runs `signal` through the module and the model; at `reconfigure` the window
// is configured again with `n2`. Stops after a few failures.
void Check(const Signal& signal, uint32_t n, uint16_t mode, size_t reconfigure = SIZE_MAX, uint32_t n2 = 0) {
    MovingAvg_1Ch alg;
    ASSERT_EQ(alg.Configure(n, mode), S_OK);
    Model model(n, mode);
    int failures = 0;
    for (size_t i = 0; i < signal.size() && failures < 3; ++i) {
        if (i == reconfigure) {
            ASSERT_EQ(alg.Configure(n2, mode), S_OK);
            model = Model(n2, mode);
        }
        const Sample& s = signal[i];
        uint8_t flag = 0;
        MovingAvgResults r{};
        ASSERT_EQ(alg.Step(s.x, s.e, s.u, &flag, &r), S_OK);
        const bool want = model.Step(s.x, s.e, s.u);
        double lo = 0, hi = 0;
        if (want) model.Extremes(&lo, &hi);
        const bool nanInside = want && std::isnan(lo);  // the average is NaN then too
        // The held results (a disabled cycle, getResults) after every sample,
        // also one that pushed nothing but brought a new exponent.
        MovingAvgResults held{};
        ASSERT_EQ(alg.Results(&held), S_OK);
        double heldLo = 0, heldHi = 0;
        if (!model.win.empty() && (mode != 3 || model.full)) model.Extremes(&heldLo, &heldHi);
        if (flag != (want ? 1 : 0) || !Same(r.minimum, lo) || !Same(r.maximum, hi) ||
            (nanInside && !std::isnan(r.average)) || !Same(held.minimum, heldLo) || !Same(held.maximum, heldHi)) {
            ADD_FAILURE() << "sample " << i << " (" << s.x << ", exponent " << s.e << "): flag " << int(flag) << ", "
                          << r.minimum << " " << r.maximum << " (average " << r.average << "), held " << held.minimum
                          << " " << held.maximum << "; want " << want << ", " << lo << " " << hi << ", held " << heldLo
                          << " " << heldHi;
            ++failures;
        }
    }
}

TEST(MovingExtremes, MatchTheWindowScannedOnEverySignalWindowAndStartMode) {
    const std::vector<double> ties{-2, -1, -0.0, 0.0, 1, 2};
    const std::vector<double> wide{-kInf, kInf, -1e308, 1e308, -0.0, 0.0, 5e-324, -5e-324, 3};
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 33u, 64u, 101u}) {
        const struct {
            const char* what;
            Signal s;
        } signals[] = {
            {"rising ramp, then one low value", RampThenLow(n, 4, 1.0)},
            {"falling ramp, then one high value", RampThenLow(n, 4, -1.0)},
            {"saw tooth of the window's period", Saw(n, 6 * n + 20)},
            {"saw tooth a value longer", Saw(n + 1, 6 * n + 20)},
            {"saw tooth a value shorter", Saw(n > 1 ? n - 1 : 1, 6 * n + 20)},
            {"saw tooth of half the window", Saw(n / 2 + 1, 6 * n + 20)},
            {"saw tooth of three", Saw(3, 4 * n + 20)},
            {"random ties and signed zeros", Random(8 * n + 40, n, ties)},
            {"infinities, extremes of the range, subnormals", Random(8 * n + 40, n + 1, wide)},
            {"constant", Plain(std::vector<double>(3 * n + 5, 4.0))},
            {"ramps, spikes, NaN, new exponents and units", MixedSignal(20 * n + 400, n)},
        };
        for (const auto& sig : signals)
            for (uint16_t mode = 1; mode <= 4; ++mode) {
                SCOPED_TRACE(testing::Message() << "N " << n << ", mode " << mode << ": " << sig.what);
                Check(sig.s, n, mode);
            }
    }
}

TEST(MovingExtremes, LongWindowsAndWindowChanges) {
    struct Case {
        const char* what;
        Signal s;
        uint32_t n;
        size_t at;  // where the window is configured again
        uint32_t n2;
    } cases[] = {
        {"ramp then low value, 1001", RampThenLow(1001, 3, 1.0), 1001, SIZE_MAX, 0},
        {"saw tooth, 1000 in 1000", Saw(1000, 4000), 1000, SIZE_MAX, 0},
        {"grows mid-lap", MixedSignal(3000, 11), 40, 777, 301},
        {"shrinks mid-lap", MixedSignal(3000, 12), 301, 1000, 6},
        {"to 1 and a saw tooth", Saw(7, 400), 8, 123, 1},
        {"from 1", Saw(7, 400), 1, 5, 9},
    };
    for (const Case& c : cases)
        for (uint16_t mode = 1; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
            Check(c.s, c.n, mode, c.at, c.n2);
        }
}

// A new exponent far enough away turns finite entries into zeros and
// infinities into NaN (infinity over infinity); the extremes read NaN while
// such an entry is inside and are exact again from the step it left. Also
// exponents that round neighbouring entries of both signs to equal values,
// and new exponents on NaN samples: the window is rescaled with nothing
// pushed after it.
TEST(MovingExtremes, ExponentsThatCollapseOrLoseEntries) {
    for (uint32_t n : {1u, 2u, 5u, 8u, 33u}) {
        Signal s;
        std::mt19937 rng(n);
        const double pool[] = {kInf, -kInf, 1e-300, -1e-300, 2e-300, 0.5, -0.5, 7, 0.0, -0.0, kNaN};
        int32_t e = 0;
        for (size_t i = 0; i < 30 * n + 200; ++i) {
            if (rng() % 11 == 0) e = e == 0 ? 640 : (e == 640 ? 330 : (e == 330 ? -20 : 0));
            s.push_back({pool[rng() % std::size(pool)], e, 0});
        }
        for (uint16_t mode = 1; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", mode " << mode);
            Check(s, n, mode);
        }
    }
}

// The window on its own: an exponent change (the extremes formed again from
// the ring) or a restart at every position of both halves, in a first lap and
// in later ones, and mid-way through forming a half's suffix extremes; the
// extremes read right after it, with nothing pushed, and after every push.
TEST(MovingExtremes, EventsAtEveryPhaseOfTheHalves) {
    struct Event {
        const char* what;
        int32_t from, to;  // a rescale; else a restart
        bool zeros;        // restart: N - 1 zeros then a value, else N copies of it
    } const events[] = {
        {"exponent down 2", 0, 2, false},
        {"exponent up 3", 0, -3, false},
        {"finite values past the range, 0 from small ones", 400, 0, false},
        {"finite values to 0, infinities to NaN", 0, 400, false},
        {"restart with zeros then a value", 0, 0, true},
        {"restart filled with a value", 0, 0, false},
    };
    const double pool[] = {-2, -1, -0.0, 0.0, 1, 2, kInf, -kInf, 5e-324, -std::numeric_limits<double>::max()};
    for (uint32_t n = 1; n <= 70; n += n < 12 ? 1 : 19)
        for (const Event& ev : events)
            for (uint32_t k = 0; k <= 2 * n + 1; ++k) {
                SCOPED_TRACE(testing::Message() << "N " << n << ", " << ev.what << " after " << k << " values");
                std::mt19937 rng(n * 131 + k);
                MovingWindow w;
                ASSERT_EQ(w.Configure(n, MovingWindow::Terms::kValues, true), S_OK);
                std::deque<double> model;  // the window, oldest first
                auto push = [&](double x) {
                    w.Push(x);
                    if (model.size() == n) model.pop_front();
                    model.push_back(x);
                };
                auto same = [&](const char* when) {
                    double lo = 0, hi = 0;
                    for (size_t i = 0; i < model.size() && !std::isnan(lo); ++i) {
                        const double v = model[i];
                        if (i == 0 || std::isnan(v) || v <= lo) lo = v;
                        if (i == 0 || std::isnan(v) || v >= hi) hi = v;
                    }
                    const MovingWindow::Range r = w.Extremes();
                    EXPECT_TRUE(Same(r.lo, lo) && Same(r.hi, hi))
                        << when << ": " << r.lo << " " << r.hi << ", want " << lo << " " << hi;
                    return Same(r.lo, lo) && Same(r.hi, hi);
                };
                for (uint32_t i = 0; i < k; ++i) push(pool[rng() % std::size(pool)]);
                if (ev.from != ev.to) {
                    w.Rescale(ev.from, ev.to);
                    for (double& v : model) ScaleByPowerOfTen(&v, ev.from, ev.to);
                } else {
                    const double x = pool[rng() % std::size(pool)];
                    w.Clear();
                    model.clear();
                    if (ev.zeros) {
                        w.StartZerosThen(x);
                        model.assign(n - 1, 0.0);
                        model.push_back(x);
                    } else {
                        w.StartFilled(x);
                        model.assign(n, x);
                    }
                }
                if (!same("right after")) continue;
                for (uint32_t i = 0; i < 2 * n + 2; ++i) {
                    push(pool[rng() % std::size(pool)]);
                    if (!same("after a push")) break;
                }
            }
}

}  // namespace extremes

}  // namespace
