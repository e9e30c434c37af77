#include "qxorvantakernel/statistics/powersummoments.h"

#include <bit>
#include <cfloat>
#include <cmath>

namespace QxOrvantaLibrary {

namespace {

// The positive quiet NaN: sign clear, exponent all ones, top fraction bit.
constexpr double kQuietNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

// A window whose mean lies this far from the shift (squared mean against the
// variance) has lost 16 bits of its variance to cancellation.
constexpr double kDriftLimit = 65536.0;

}  // namespace

PowerSumMoments::~PowerSumMoments() { ready_ = 0; }

LibraryResult PowerSumMoments::Configure(uint32_t order, bool sampleCorrection, double kurtosisOffset) noexcept {
    ready_ = 0;
    order_ = order;
    correction_ = sampleCorrection ? 1 : 0;
    offset_ = kurtosisOffset;
    const size_t places = static_cast<size_t>(order) + 1;
    if (places == 0) return LibraryResult(LIB_E_NOMEMORY);  // 32-bit size_t: order + 1 wrapped
    try {
        sums_.resize(places, 0.0);
        compensations_.resize(places, 0.0);
    } catch (const LibraryException&) {
        return LibraryResult(LIB_E_NOMEMORY);
    }
    ready_ = 1;
    return LibraryResult();
}

void PowerSumMoments::ClearSums() noexcept {
    Vector<double>::Fill(sums_.begin(), sums_.end(), 0.0);
    Vector<double>::Fill(compensations_.begin(), compensations_.end(), 0.0);
    shiftSet_ = 0;
    shift_ = 0.0;
    nonFinite_ = 0;
}

void PowerSumMoments::Clear() noexcept {
    if (ready_) ClearSums();
}

double PowerSumMoments::Shifted(double x) noexcept {
    if (!shiftSet_) {
        // An infinite first sample cannot be a shift (inf - inf); its sums
        // are non-finite whatever the shift, so the next finite one sets it.
        if (!std::isfinite(x)) return x;
        shift_ = x;
        shiftSet_ = 1;
    }
    return x - shift_;
}

LibraryResult PowerSumMoments::Add(double x) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (std::isnan(x)) return LibraryResult();
    const double d = Shifted(x);
    double* s = sums_.data();
    double* c = compensations_.data();
    s[0] += 1.0;
    double p = 1.0;
    for (uint32_t k = 1; k <= order_; ++k) {
        p = p * d;
        const double y = p - c[k];
        const double t = s[k] + y;
        c[k] = (t - s[k]) - y;
        s[k] = t;
    }
    if (order_ > 0 && !std::isfinite(p)) ++nonFinite_;
    return LibraryResult();
}

LibraryResult PowerSumMoments::Remove(double x) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (std::isnan(x)) return LibraryResult();
    const double d = Shifted(x);
    double* s = sums_.data();
    double* c = compensations_.data();
    s[0] -= 1.0;
    double p = 1.0;
    for (uint32_t k = 1; k <= order_; ++k) {
        p = p * d;
        // Compensated subtraction: the term taken out is p plus what the
        // earlier operations left uncounted.
        const double t = s[k];
        const double y = p + c[k];
        c[k] = ((t - y) - t) + y;
        s[k] = t - y;
    }
    if (order_ > 0 && !std::isfinite(p) && nonFinite_ > 0) --nonFinite_;
    // An empty window starts afresh: no rounding residue, a new shift.
    if (s[0] == 0.0) ClearSums();
    return LibraryResult();
}

LibraryResult PowerSumMoments::Evaluate(double* first, double* last) const noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (!first || last <= first) return LibraryResult();
    const size_t m = static_cast<size_t>(last - first);
    if (m > static_cast<size_t>(order_) + 1) return LibraryResult(LIB_E_OUTPUTTOOLONG);
    const double* s = sums_.data();
    const double n = s[0];
    first[0] = n;
    if (n <= 0.0) {
        first[0] = 0.0;
        for (size_t i = 1; i < m; ++i) first[i] = kQuietNaN;
        return LibraryResult();
    }
    // Central moments do not depend on the shift: work with the mean of the
    // shifted samples and add the shift back for the reported mean.
    const double mean = m >= 2 ? s[1] / n : 0.0;
    if (m >= 2) first[1] = shift_ + mean;
    if (m >= 3) {
        double sd = kQuietNaN;
        if (std::fabs(n) > DBL_MIN) {
            const double v = s[2] - std::pow(mean, 2.0) * n;
            sd = v < 0.0 ? 0.0 : std::sqrt(v / n);
        }
        first[2] = sd;
        double d3 = 0.0;
        if (m >= 4) {
            d3 = std::pow(sd, 3.0) * n;
            first[3] =
                std::fabs(d3) > DBL_MIN ? (s[3] - 3.0 * mean * s[2] + 2.0 * n * std::pow(mean, 3.0)) / d3 : kQuietNaN;
        }
        if (m >= 5) {
            const double d4 = d3 * sd;
            first[4] =
                std::fabs(d4) > DBL_MIN
                    ? (s[4] - 4.0 * mean * s[3] + 6.0 * std::pow(mean, 2.0) * s[2] - 3.0 * n * std::pow(mean, 4.0)) /
                              d4 -
                          offset_
                    : kQuietNaN;
        }
        // Sample corrections; one whose condition fails ends them.
        if (correction_ && n > 1.0) {
            first[2] = first[2] * std::sqrt(n / (n - 1.0));
            if (m >= 4 && n > 2.0) {
                first[3] = std::sqrt((n - 1.0) * n) * first[3] / (n - 2.0);
                if (m >= 5 && n > 3.0) {
                    const double g = offset_ + first[4];
                    first[4] = ((n + 1.0) / (n - 2.0)) * (n - 1.0) / (n - 3.0) * g -
                               (3.0 * (n - 1.0) / (n - 2.0)) * (n - 1.0) / (n - 3.0) + (3.0 - offset_);
                }
            }
        }
    }
    return LibraryResult();
}

LibraryResult PowerSumMoments::Rebuild(const double* first, const double* last) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    ClearSums();
    if (!first || last <= first) return LibraryResult();
    // Shift to the samples' mean, so the rebuilt sums start centred and a
    // drifting window is not asked to rebuild again at once.
    double anchor = 0.0, sum = 0.0, count = 0.0;
    for (const double* x = first; x != last; ++x) {
        if (!std::isfinite(*x)) continue;
        if (count == 0.0) anchor = *x;
        sum += *x - anchor;
        count += 1.0;
    }
    if (count > 0.0) {
        const double mean = anchor + sum / count;
        shift_ = std::isfinite(mean) ? mean : anchor;
        shiftSet_ = 1;
    }
    for (const double* x = first; x != last; ++x) {
        const LibraryResult r = Add(*x);
        if (!r.Ok()) return r;
    }
    return LibraryResult();
}

bool PowerSumMoments::NeedsRebuild() const noexcept {
    if (!ready_ || order_ == 0) return false;
    for (size_t k = 0; k < sums_.size(); ++k) {
        if (!std::isfinite(sums_[k]) || !std::isfinite(compensations_[k])) return nonFinite_ == 0;
    }
    if (order_ < 2 || sums_[0] <= 0.0) return false;
    const double n = sums_[0];
    const double mean = sums_[1] / n;
    const double v = sums_[2] - mean * mean * n;
    return mean * mean * n > kDriftLimit * (v > 0.0 ? v : 0.0);
}

}  // namespace QxOrvantaLibrary
