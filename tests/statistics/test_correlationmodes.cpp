// The correlation's moments in every window mode, two channels and a lag step
// of 2, against the two-pass moments of each lag's pairs in long double taken
// about the lag's first pair (so that values a few units of the last place
// apart on a large level keep their spread). Batches and the cumulative mode
// join the same moments as the moving window: level steps, huge values beside
// tiny ones, infinities and NaN rows, runs of one value and signed zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qxorvantakernel/statistics/correlation.h"

namespace {

using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;

constexpr uint32_t kChannels = 2;

struct Row {
    double r;
    double x[kChannels];
};

// Types 3, 4 and 5 of a lag's pairs, and the scale of each type's error.
struct Exact {
    bool judged = false;  // finite pairs, at least two, spreads whose squares are normal
    bool within = false;  // squared deviations sum within the range of a double
    bool flat = false;    // a sequence holds one value: every type reads 0
    size_t n = 0;
    double want[3] = {0, 0, 0}, unit[3] = {1, 1, 1};
};

Exact Of(const std::vector<double>& x, const std::vector<double>& r) {
    Exact f;
    const size_t n = f.n = x.size();
    if (n < 2) return f;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(r[i])) return f;
    const long double x0 = x[0], r0 = r[0];
    long double mx = 0, mr = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i] - x0, mr += r[i] - r0;
    mx /= n;
    mr /= n;
    long double sxr = 0, sxx = 0, srr = 0;
    bool xFlat = true, rFlat = true;
    for (size_t i = 0; i < n; ++i) {
        const long double dx = (x[i] - x0) - mx, dr = (r[i] - r0) - mr;
        sxr += dx * dr;
        sxx += dx * dx;
        srr += dr * dr;
        xFlat = xFlat && x[i] == x[0];
        rFlat = rFlat && r[i] == r[0];
    }
    f.flat = xFlat || rFlat;
    f.within = sxx <= DBL_MAX && srr <= DBL_MAX;
    const long double sx = std::sqrt(sxx / n), sr = std::sqrt(srr / n), sample = (long double)n / (n - 1);
    if (!f.flat && !(sx > 1.5e-154L && sr > 1.5e-154L)) return f;
    f.judged = true;
    if (f.flat) return f;
    f.want[0] = static_cast<double>(sxr / n);
    f.want[1] = static_cast<double>(sxr / n * sample);
    f.want[2] = static_cast<double>(sxr / std::sqrt(sxx * srr));
    f.unit[0] = static_cast<double>(sx * sr);
    f.unit[1] = static_cast<double>(sx * sr * sample);
    return f;
}

// The worst error of the values that must be right, and the values read
// otherwise than the README allows past the range (+-inf or 0).
struct Verdict {
    double worst = 0.0;
    size_t row = 0, judged = 0, other = 0;
};

Verdict Judge(const std::vector<Row>& in, uint16_t mode, uint32_t window, int32_t reach, uint32_t step) {
    Correlation corr[3];
    for (int t = 0; t < 3; ++t) {
        CorrelationSettings cs{0, 0, 1, kChannels, static_cast<uint16_t>(3 + t), mode, window};
        EXPECT_EQ(QxOrvantaLibrary::SetLagGrid(cs, -reach, reach, step), S_OK);
        EXPECT_EQ(corr[t].Configure(cs, true), S_OK);
    }
    const CorrelationSettings& s = corr[0].Settings();
    const uint32_t lags = corr[0].Lags(), cells = lags * kChannels;
    std::vector<double> got(3 * size_t(cells)), lo(kChannels), hi(kChannels);
    std::vector<int32_t> loLag(kChannels), hiLag(kChannels);
    std::vector<Row> taken;  // the rows without a NaN
    size_t batchStart = 0;
    Verdict v;
    for (size_t i = 0; i < in.size(); ++i) {
        for (int t = 0; t < 3; ++t) {
            const Correlation::Outputs out{got.data() + t * size_t(cells), cells, lo.data(), loLag.data(),
                                           hi.data(),  hiLag.data(),      kChannels};
            uint8_t flag = 0;
            EXPECT_EQ(corr[t].Step(in[i].r, in[i].x, kChannels, &flag, out, false, false), S_OK);
        }
        bool nan = std::isnan(in[i].r);
        for (double x : in[i].x) nan = nan || std::isnan(x);
        if (nan) continue;
        if (mode == Correlation::kBatch && taken.size() - batchStart >= window) batchStart = taken.size();
        taken.push_back(in[i]);
        const size_t span = mode == Correlation::kMoving  ? window
                            : mode == Correlation::kBatch ? taken.size() - batchStart
                                                          : taken.size();
        if (mode == Correlation::kBatch && span < window) continue;
        for (uint32_t k = 0; k < lags; ++k) {
            const int64_t lag = int64_t(s.minLag) + int64_t(k) * s.step;
            for (uint32_t c = 0; c < kChannels; ++c) {
                std::vector<double> px, pr;
                for (size_t q = 0; q < span && q < taken.size(); ++q) {
                    const int64_t later = static_cast<int64_t>(taken.size() - 1 - q);
                    const int64_t xi = lag < 0 ? later + lag : later, ri = lag > 0 ? later - lag : later;
                    if (xi < 0 || ri < 0) continue;
                    px.push_back(taken[xi].x[c]);
                    pr.push_back(taken[ri].r);
                }
                const Exact f = Of(px, pr);
                if (!f.judged) continue;
                for (int t = 0; t < 3; ++t) {
                    const double value = got[t * size_t(cells) + size_t(c) * lags + k];
                    const double error = f.flat ? (value == 0.0 ? 0.0 : HUGE_VAL)
                                                : std::fabs(value - f.want[t]) / f.unit[t];
                    const bool few = t == 2 && mode == Correlation::kMoving && f.n <= Correlation::kFewPairs;
                    if (f.within || f.flat || few) {
                        ++v.judged;
                        if (!(error <= v.worst)) v.worst = error, v.row = i;
                    } else if (!(error <= 1e-9 || std::isinf(value) || value == 0.0)) {
                        ++v.other;
                    }
                }
            }
        }
    }
    return v;
}

enum Input { kLevels, kLastPlace, kNonFinite, kOneValue };

// Level steps of the reference (of either sign) and of the channels between
// 1e-3 and 1e12, the channels following the reference two rows later; each
// input adds its own.
std::vector<Row> Rows(size_t rows, uint32_t seed, Input input) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> decade(-3.0, 12.0);
    std::vector<Row> in(rows);
    double levelR = 0.0, levelX = 0.0;
    for (size_t i = 0; i < rows; ++i) {
        if (rng() % 23 == 0) levelR = std::pow(10.0, decade(rng)) * ((rng() & 1) ? 1.0 : -1.0);
        if (rng() % 29 == 0) levelX = std::pow(10.0, decade(rng));
        Row& w = in[i];
        w.r = levelR + unit(rng);
        for (uint32_t c = 0; c < kChannels; ++c)
            w.x[c] = levelX * (c + 1) + unit(rng) + 0.5 * (i >= 2 ? in[i - 2].r - levelR : 0.0);
        switch (input) {
            case kLevels:  // and now and then 1e200, -1e300 or a value near 1e-3
                if (rng() % 41 == 0) w.r = (rng() & 1) ? 1e200 : -1e300;
                if (rng() % 37 == 0) w.x[rng() % kChannels] = 1e-3 * unit(rng);
                break;
            case kLastPlace:  // a few units of the last place apart on 1e6 and -3e12
                w.r = 1e6 + double(rng() % 5) * 0x1p-33;
                for (double& x : w.x) x = -3e12 + double(rng() % 3) * 0x1p-10;
                break;
            case kNonFinite:
                if (rng() % 53 == 0) w.r = (rng() & 1) ? HUGE_VAL : NAN;
                if (rng() % 47 == 0) w.x[rng() % kChannels] = (rng() & 1) ? -HUGE_VAL : NAN;
                break;
            case kOneValue:  // runs of 7 in the reference, of zeros of either sign in it or a channel
                switch ((i / 50) % 4) {
                    case 0: w.r = 7.0; break;
                    case 1: w.x[0] = (i & 1) ? 0.0 : -0.0; break;
                    case 2: w.r = (i & 1) ? 0.0 : -0.0; break;
                    default: break;
                }
                break;
        }
    }
    return in;
}

// Every lag from past the window on one side to past it on the other, every
// row, each input in every mode: moving windows about the part sizes (32
// pairs and fewer are read from the pairs), batches, everything since the
// reset.
TEST(CorrelationModes, EveryLagOfEveryModeAgainstItsPairs) {
    const struct {
        const char* what;
        Input input;
    } inputs[] = {{"level steps, huge values beside tiny ones", kLevels},
                  {"values a few units of the last place apart", kLastPlace},
                  {"infinities and NaN rows", kNonFinite},
                  {"runs of one value, zeros of either sign", kOneValue}};
    const struct {
        uint16_t mode;
        uint32_t window;
    } modes[] = {{Correlation::kMoving, 2},  {Correlation::kMoving, 31}, {Correlation::kMoving, 32},
                 {Correlation::kMoving, 33}, {Correlation::kMoving, 64}, {Correlation::kBatch, 33},
                 {Correlation::kCumulative, 0}};
    for (const auto& input : inputs)
        for (const auto& m : modes) {
            SCOPED_TRACE(testing::Message() << input.what << ", mode " << m.mode << ", window " << m.window);
            const std::vector<Row> in = Rows(300, m.window + 7 * m.mode + input.input, input.input);
            const int32_t reach = m.mode == Correlation::kMoving ? static_cast<int32_t>(m.window) + 2 : 9;
            const Verdict v = Judge(in, m.mode, m.window, reach, 2);
            // A batch or the cumulative mode that took 1e200 stays past the range.
            EXPECT_GE(v.judged, 100u);
            EXPECT_LE(v.worst, 1e-9) << "row " << v.row;
            EXPECT_EQ(v.other, 0u);
        }
}

// Types 1 and 2 on the same inputs in every mode, against the long double
// sum of each lag's products; their rounding is that of the centred moments,
// a few units of sum|x| sum|r| / n. Values whose products pass the range are
// not judged.
TEST(CorrelationModes, SumsAndMeansOfProductsInEveryMode) {
    const Input inputs[] = {kLevels, kLastPlace, kNonFinite, kOneValue};
    const struct {
        uint16_t mode;
        uint32_t window;
    } modes[] = {{Correlation::kMoving, 2}, {Correlation::kMoving, 33}, {Correlation::kMoving, 64},
                 {Correlation::kBatch, 33}, {Correlation::kCumulative, 0}};
    for (const Input input : inputs)
        for (const auto& m : modes) {
            SCOPED_TRACE(testing::Message() << "input " << input << ", mode " << m.mode << ", window " << m.window);
            const std::vector<Row> in = Rows(300, 11 * m.window + m.mode + input, input);
            Correlation corr[2];
            for (uint16_t t = 0; t < 2; ++t) {
                CorrelationSettings cs{0, 0, 1, kChannels, static_cast<uint16_t>(t + 1), m.mode, m.window};
                ASSERT_EQ(QxOrvantaLibrary::SetLagGrid(cs, -5, 5, 2), S_OK);
                ASSERT_EQ(corr[t].Configure(cs, true), S_OK);
            }
            const CorrelationSettings& s = corr[0].Settings();
            const uint32_t lags = corr[0].Lags(), cells = lags * kChannels;
            std::vector<double> got(cells), lo(kChannels), hi(kChannels);
            std::vector<int32_t> loLag(kChannels), hiLag(kChannels);
            std::vector<Row> taken;
            size_t batchStart = 0, judged = 0;
            for (size_t i = 0; i < in.size(); ++i) {
                bool nan = std::isnan(in[i].r);
                for (double x : in[i].x) nan = nan || std::isnan(x);
                if (!nan) {
                    if (m.mode == Correlation::kBatch && taken.size() - batchStart >= m.window) batchStart = taken.size();
                    taken.push_back(in[i]);
                }
                const size_t span = m.mode == Correlation::kMoving  ? m.window
                                    : m.mode == Correlation::kBatch ? taken.size() - batchStart
                                                                    : taken.size();
                for (uint16_t t = 0; t < 2; ++t) {
                    const Correlation::Outputs out{got.data(), cells, lo.data(), loLag.data(), hi.data(), hiLag.data(),
                                                   kChannels};
                    uint8_t flag = 0;
                    ASSERT_EQ(corr[t].Step(in[i].r, in[i].x, kChannels, &flag, out, false, false), S_OK);
                    if (nan || (m.mode == Correlation::kBatch && span < m.window)) continue;
                    for (uint32_t k = 0; k < lags; ++k) {
                        const int64_t lag = int64_t(s.minLag) + int64_t(k) * s.step;
                        for (uint32_t c = 0; c < kChannels; ++c) {
                            long double sum = 0, sx = 0, sr = 0;
                            size_t n = 0;
                            for (size_t q = 0; q < span && q < taken.size(); ++q) {
                                const int64_t later = static_cast<int64_t>(taken.size() - 1 - q);
                                const int64_t xi = lag < 0 ? later + lag : later, ri = lag > 0 ? later - lag : later;
                                if (xi < 0 || ri < 0) continue;
                                sum += (long double)taken[xi].x[c] * taken[ri].r;
                                sx += std::fabs(taken[xi].x[c]);
                                sr += std::fabs(taken[ri].r);
                                ++n;
                            }
                            if (n == 0) continue;
                            const long double scale = sx * sr / n / (t == 1 ? n : 1);
                            if (!(scale < 1e300L)) continue;
                            ++judged;
                            const double want = double(t == 1 ? sum / n : sum), value = got[size_t(c) * lags + k];
                            EXPECT_NEAR(value, want, 1e-12 * double(scale))
                                << "type " << t + 1 << " row " << i << " lag " << lag << " channel " << c;
                        }
                    }
                }
            }
            EXPECT_GT(judged, 50u);
        }
}

// Resets at every point of the moving window's structure: held for many
// cycles, just after a segment starts (its merges begin), one before and
// after it, at the wrap of the lap, after runs of one value that span the
// reset; a batch restart, a type change and a configure of the same sizes
// among them. Every read of every type against the pairs taken since the
// last of them.
TEST(CorrelationModes, ResetsAtEveryPointOfTheWindow) {
    enum Kind { kReset, kRestart, kRetype, kReconfigure };
    const struct {
        uint16_t mode;
        uint32_t window;
        int32_t reach;
        uint32_t step;
    } cases[] = {{Correlation::kMoving, 1, 2, 1},   {Correlation::kMoving, 2, 3, 1},  {Correlation::kMoving, 7, 9, 1},
                 {Correlation::kMoving, 32, 3, 1},  {Correlation::kMoving, 33, 40, 7}, {Correlation::kMoving, 100, 3, 1},
                 {Correlation::kBatch, 20, 3, 1},   {Correlation::kCumulative, 0, 3, 1}};
    std::mt19937_64 rng(9797);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (const auto& cs : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << cs.mode << " window " << cs.window << " lags +-" << cs.reach);
        Correlation corr[5];
        CorrelationSettings set[5];
        for (uint16_t t = 0; t < 5; ++t) {
            set[t] = CorrelationSettings{0, 0, 1, kChannels, static_cast<uint16_t>(t + 1), cs.mode, cs.window};
            ASSERT_EQ(QxOrvantaLibrary::SetLagGrid(set[t], -cs.reach, cs.reach, cs.step), S_OK);
            ASSERT_EQ(corr[t].Configure(set[t], true), S_OK);
        }
        const uint32_t lags = corr[0].Lags(), cells = lags * kChannels;
        // The cycles since the last reset at which the next comes: the
        // structure's points for a moving window, else a few lengths.
        std::vector<uint32_t> gaps = {0, 0, 0, 0, 1, 2, 3};
        if (cs.mode == Correlation::kMoving) {
            const uint32_t w = cs.window, k = Correlation::Segments(w);
            for (uint32_t g = 0; g <= k; ++g)
                for (uint32_t d : {0u, 1u}) {
                    // Just after the segment starts, and one lap on.
                    const uint32_t at = Correlation::SegmentStart(w, k, g) + d;
                    gaps.push_back(at);
                    gaps.push_back(at + w + (d ? w - 2 : 1));
                }
        } else {
            for (uint32_t g : {5u, 19u, 20u, 21u, 45u}) gaps.push_back(g);
        }
        std::shuffle(gaps.begin(), gaps.end(), rng);
        std::vector<Row> taken;  // the rows since the last reset
        size_t batchStart = 0;
        std::vector<double> got(cells), lo(kChannels), hi(kChannels);
        std::vector<int32_t> loLag(kChannels), hiLag(kChannels);
        double level = 0.0;
        size_t judged = 0;
        for (size_t g = 0; g < gaps.size(); ++g) {
            const Kind kind = static_cast<Kind>(rng() % 4);
            for (uint16_t t = 0; t < 5; ++t) {
                switch (kind) {
                    case kReset: ASSERT_EQ(corr[t].Reset(), S_OK); break;
                    case kRestart: ASSERT_EQ(corr[t].ResetSums(), S_OK); break;  // the batch restart's empty sets
                    case kRetype: {
                        // Every object takes another type and back: two resets.
                        ASSERT_EQ(corr[t].SetType(static_cast<uint16_t>(1 + (t + 1) % 5)), S_OK);
                        ASSERT_EQ(corr[t].SetType(static_cast<uint16_t>(t + 1)), S_OK);
                        break;
                    }
                    case kReconfigure: ASSERT_EQ(corr[t].Configure(set[t], true), S_OK); break;
                }
            }
            // ResetSums keeps the histories and the total: in a moving window
            // the pairs of the samples before it come back as the window
            // forms again, so only the other modes are judged after it.
            if (kind == kRestart && cs.mode == Correlation::kMoving) {
                for (uint16_t t = 0; t < 5; ++t) ASSERT_EQ(corr[t].Reset(), S_OK);
            }
            if (kind == kRestart && cs.mode != Correlation::kMoving) {
                // The histories stay: the pairs reaching back before it join.
                batchStart = taken.size();
            } else {
                taken.clear();
                batchStart = 0;
            }
            for (uint32_t i = 0; i < gaps[g]; ++i) {
                // Runs of one value spanning the reset: the first rows after
                // it repeat the last before it now and then.
                Row w;
                if (!taken.empty() && i < 3 && g % 3 == 0) {
                    w = taken.back();
                } else {
                    if (rng() % 17 == 0) level = std::pow(10.0, unit(rng) * 2.0);
                    w.r = level + unit(rng);
                    for (uint32_t c = 0; c < kChannels; ++c) w.x[c] = level * (c + 1) + unit(rng) + 0.5 * w.r;
                    if (rng() % 11 == 0) w.x[rng() % kChannels] = 3.0;  // now and then a value repeated
                }
                if (cs.mode == Correlation::kBatch && taken.size() - batchStart >= cs.window) batchStart = taken.size();
                taken.push_back(w);
                const size_t span = cs.mode == Correlation::kMoving ? std::min<size_t>(cs.window, taken.size())
                                                                     : taken.size() - batchStart;
                for (uint16_t t = 0; t < 5; ++t) {
                    const Correlation::Outputs out{got.data(), cells, lo.data(), loLag.data(), hi.data(), hiLag.data(),
                                                   kChannels};
                    uint8_t flag = 0;
                    ASSERT_EQ(corr[t].Step(w.r, w.x, kChannels, &flag, out, false, false), S_OK);
                    if (cs.mode == Correlation::kBatch && span < cs.window) continue;
                    for (uint32_t k = 0; k < lags; ++k) {
                        const int64_t lag = int64_t(corr[t].Settings().minLag) + int64_t(k) * cs.step;
                        for (uint32_t c = 0; c < kChannels; ++c) {
                            long double sxr = 0, sx = 0, sr = 0, sxa = 0, sra = 0;
                            size_t n = 0;
                            std::vector<double> px, pr;
                            for (size_t q = 0; q < span; ++q) {
                                const int64_t later = static_cast<int64_t>(taken.size() - 1 - q);
                                const int64_t xi = lag < 0 ? later + lag : later, ri = lag > 0 ? later - lag : later;
                                // Pairs reach back past a batch restart (the histories stay), not past a reset.
                                if (xi < 0 || ri < 0) continue;
                                px.push_back(taken[xi].x[c]);
                                pr.push_back(taken[ri].r);
                                sxr += (long double)taken[xi].x[c] * taken[ri].r;
                                sx += taken[xi].x[c];
                                sr += taken[ri].r;
                                sxa += std::fabs(taken[xi].x[c]);
                                sra += std::fabs(taken[ri].r);
                                ++n;
                            }
                            const double value = got[size_t(c) * lags + k];
                            SCOPED_TRACE(testing::Message() << "type " << t + 1 << " gap " << g << " row " << i << " lag "
                                                            << lag << " channel " << c << " pairs " << n);
                            if (n == 0) {
                                EXPECT_EQ(value, 0.0);
                                continue;
                            }
                            ++judged;
                            if (t < 2) {
                                const long double want = t == 0 ? sxr : sxr / n;
                                const double scale = double(sxa * sra / n) * (t == 0 ? 1.0 : 1.0 / n);
                                EXPECT_NEAR(value, double(want), 1e-12 * scale);
                                continue;
                            }
                            const Exact f = Of(px, pr);
                            if (n == 1 || f.flat) {
                                EXPECT_EQ(value, 0.0);
                                continue;
                            }
                            if (!f.judged) continue;
                            EXPECT_NEAR(value, f.want[t - 2], 1e-10 * f.unit[t - 2]);
                        }
                    }
                }
            }
        }
        EXPECT_GT(judged, 200u);
    }
}

}  // namespace
