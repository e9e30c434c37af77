/*
 * Sizes, clears and refills the power sums and derives skewness and kurtosis from them. Configure
 * must succeed before the sums are used. Samples enter through Add, which calls TakeShift while no
 * shift is set; Rebuild sets the shift from the finite samples before adding, and Load takes
 * finished sums with theirs. Both start from ClearSums, so no old compensation, non-finite count
 * or residue bound reaches the new sums.
 */
#include "qxorvantakernel/statistics/powersummoments.h"

#include <cfloat>
#include <cmath>

namespace QxOrvantaLibrary {

PowerSumMoments::~PowerSumMoments() { ready_ = 0; }

LibraryResult PowerSumMoments::Configure(uint32_t order, bool sampleCorrection, double kurtosisOffset) noexcept {
    // Not ready until both vectors are sized, so a failure midway leaves the object refusing work.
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
    infinite_ = 0;
    peak_ = level_ = 0.0;
    look_ = 0;
}

void PowerSumMoments::Clear() noexcept {
    if (ready_) ClearSums();
}

double PowerSumMoments::TakeShift(double x) noexcept {
    // An infinite first sample cannot be a shift (inf - inf); its sums are
    // non-finite whatever the shift, so the next finite one sets it.
    if (!std::isfinite(x)) return x;
    shift_ = x;
    shiftSet_ = 1;
    return 0.0;
}

// Expands the central moments from the shifted sums; mean is the shifted mean and sd the
// uncorrected one. The samples 2, 4, 6 about shift 2 have sums 3, 6, 20, 72, 272: skewness 0 and
// kurtosis 32 / 21.33 = 1.5, less offset_.
void PowerSumMoments::EvaluateShape(double* first, size_t m, double n, double mean, double sd) const noexcept {
    const double* s = sums_.data();
    const double d3 = std::pow(sd, 3.0) * n;
    // Equal samples have sd 0 and give NaN instead of a division by zero.
    first[3] = std::fabs(d3) > DBL_MIN ? (s[3] - 3.0 * mean * s[2] + 2.0 * n * std::pow(mean, 3.0)) / d3 : QuietNaN();
    if (m >= 5) {
        const double d4 = d3 * sd;
        first[4] =
            std::fabs(d4) > DBL_MIN
                ? (s[4] - 4.0 * mean * s[3] + 6.0 * std::pow(mean, 2.0) * s[2] - 3.0 * n * std::pow(mean, 4.0)) / d4 -
                      offset_
                : QuietNaN();
    }
    // Sample corrections; one whose condition fails ends them.
    if (correction_ && n > 1.0 && n > 2.0) {
        first[3] = std::sqrt((n - 1.0) * n) * first[3] / (n - 2.0);
        if (m >= 5 && n > 3.0) {
            // g is the kurtosis with offset_ added back; the last term applies offset_ again to
            // the corrected excess.
            const double g = offset_ + first[4];
            first[4] = ((n + 1.0) / (n - 2.0)) * (n - 1.0) / (n - 3.0) * g -
                       (3.0 * (n - 1.0) / (n - 2.0)) * (n - 1.0) / (n - 3.0) + (3.0 - offset_);
        }
    }
}

LibraryResult PowerSumMoments::Rebuild(const double* first, const double* last) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    ClearSums();
    ++rebuilds_;
    if (!first || last <= first) return LibraryResult();
    // Shift to the samples' mean, so the rebuilt sums start centred and a
    // drifting window is not asked to rebuild again at once.
    double anchor = 0.0, sum = 0.0, count = 0.0;
    for (const double* x = first; x != last; ++x) {
        if (!std::isfinite(*x)) continue;
        // Summing differences from the first finite sample keeps digits: 1e8 + {1, 2, 3} sums 0,
        // 1, 2 and gives the mean 1e8 + 2.
        if (count == 0.0) anchor = *x;
        sum += *x - anchor;
        count += 1.0;
    }
    if (count > 0.0) {
        const double mean = anchor + sum / count;
        // A sum that overflowed gives no usable mean; the anchor is finite.
        shift_ = std::isfinite(mean) ? mean : anchor;
        shiftSet_ = 1;
    }
    for (const double* x = first; x != last; ++x) {
        const LibraryResult r = Add(*x);
        if (!r.Ok()) return r;
    }
    return LibraryResult();
}

LibraryResult PowerSumMoments::Load(double count, double shift, const double* hi, const double* lo) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    ClearSums();
    sums_[0] = count;
    for (uint32_t k = 1; k <= order_; ++k) {
        sums_[k] = hi[k - 1];
        compensations_[k] = -lo[k - 1];  // the sum is s - c
    }
    shift_ = shift;
    shiftSet_ = 1;
    // The residue bound starts at the loaded sum of squares, as nothing has been removed yet.
    if (order_ >= 2) peak_ = level_ = sums_[2];
    return LibraryResult();
}

}  // namespace QxOrvantaLibrary
