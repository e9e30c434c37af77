// A signal shaped like a recorded one (an ECG at 360 samples a second: beats
// with P, QRS and T waves, baseline wander, noise, ADC steps of 0.005, an
// offset), with outliers written over chosen rows, and two-pass references
// over a moving window in long double.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace qxrecorded {

inline std::vector<double> Ecg(size_t count, double offset, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::uniform_int_distribution<int> rr(280, 330);  // samples between beats
    std::vector<double> beats;
    for (double at = 150; at < static_cast<double>(count) + 200; at += rr(rng)) beats.push_back(at);
    const double kPi = 3.141592653589793;
    std::vector<double> s(count);
    size_t b = 0;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        while (b + 1 < beats.size() && beats[b + 1] - 120 < t) ++b;
        double v = 0.15 * std::sin(2 * kPi * t / 1800.0) + noise(rng);
        for (size_t k = b == 0 ? 0 : b - 1; k <= b + 1 && k < beats.size(); ++k) {
            const double d = t - beats[k];
            v += 0.15 * std::exp(-(d + 60) * (d + 60) / 200.0) + 1.2 * std::exp(-d * d / 18.0) -
                 0.25 * std::exp(-(d - 6) * (d - 6) / 8.0) + 0.3 * std::exp(-(d - 100) * (d - 100) / 1200.0);
        }
        s[i] = offset + 0.005 * std::round(v / 0.005);
    }
    return s;
}

// Rows and the values written over them.
using Outliers = std::vector<std::pair<size_t, double>>;

inline Outliers Single(size_t row, double value) { return {{row, value}}; }
inline Outliers Burst(size_t row, size_t length, double value) {
    Outliers o;
    for (size_t i = 0; i < length; ++i) o.push_back({row + i, value});
    return o;
}
// `count` values of alternating sign +-magnitude at random rows from `from` on.
inline Outliers Scattered(size_t count, double magnitude, size_t from, size_t rows, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> row(from, rows - 1);
    Outliers o;
    for (size_t i = 0; i < count; ++i) o.push_back({row(rng), (i % 2 ? -1.0 : 1.0) * magnitude});
    return o;
}

inline std::vector<double> With(std::vector<double> s, const Outliers& o) {
    for (const auto& [row, value] : o) s[row] = value;
    return s;
}

// Sum of the squared deviations from their mean of xs[end - n, end), in long
// double: squares near 1e308 sum without overflow.
inline long double SquaredDeviations(const double* end, size_t n) {
    long double mean = 0;
    for (size_t k = 1; k <= n; ++k) mean += end[-static_cast<ptrdiff_t>(k)];
    mean /= n;
    long double ss = 0;
    for (size_t k = 1; k <= n; ++k) {
        const long double d = end[-static_cast<ptrdiff_t>(k)] - mean;
        ss += d * d;
    }
    return ss;
}
inline double TwoPassSquares(const double* end, size_t n) { return static_cast<double>(SquaredDeviations(end, n)); }
// The standard deviation of xs[end - n, end), divided by n - 1 when `sample`.
inline double TwoPassSd(const double* end, size_t n, bool sample) {
    return static_cast<double>(std::sqrt(SquaredDeviations(end, n) / (sample ? n - 1 : n)));
}

// The worst error of a run and its row. A NaN error is the worst there is:
// no later row's error takes its place.
struct WorstRow {
    double error = 0.0;
    size_t row = 0;
    void Take(double e, size_t i) {
        if (std::isnan(error)) return;
        if (!(e <= error)) error = e, row = i;
    }
};

// Inputs made to defeat running sums.
// 1e150 x 0.24^k down to 1e-150, then `zeros` zeros, the whole repeated: as
// each value leaves, what remains is a sixteenth of it and less.
inline std::vector<double> Decay(size_t count, size_t zeros) {
    std::vector<double> s;
    while (s.size() < count) {
        for (double v = 1e150; v > 1e-150 && s.size() < count; v *= 0.24) s.push_back(v);
        for (size_t i = 0; i < zeros && s.size() < count; ++i) s.push_back(0.0);
    }
    return s;
}

// Covariance, standard deviations (population) and means of n pairs (x[i], r[i]).
struct PairMoments {
    double cov = 0, sx = 0, sr = 0, mx = 0, mr = 0;
    // A signal whose spread is lost in the rounding of its values has no
    // correlation worth comparing.
    bool Flat() const { return !(sx > 1e-12 * std::fabs(mx)) || !(sr > 1e-12 * std::fabs(mr)); }
};
inline PairMoments TwoPassPairs(const double* x, const double* r, size_t n) {
    long double mx = 0, mr = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        mr += r[i];
    }
    mx /= n;
    mr /= n;
    long double cxr = 0, cxx = 0, crr = 0;
    for (size_t i = 0; i < n; ++i) {
        const long double dx = x[i] - mx, dr = r[i] - mr;
        cxr += dx * dr;
        cxx += dx * dx;
        crr += dr * dr;
    }
    return {static_cast<double>(cxr / n), static_cast<double>(std::sqrt(cxx / n)),
            static_cast<double>(std::sqrt(crr / n)), static_cast<double>(mx), static_cast<double>(mr)};
}

}  // namespace qxrecorded
