// Power-sum moments: count, mean, standard deviation, skewness and kurtosis
// of a stream of samples that can be added and, for sliding windows, taken
// out again, at constant cost per sample.
//
// The sums are kept about a shift: the first sample after a start or a Clear.
// Raw power sums cancel catastrophically when the data sit far from zero
// (1e8 + {1, 2, 3} would give a standard deviation of 0); sums of x - shift
// keep the spread. Every sum carries a Kahan compensation term.
//
// Sliding windows: a removal cannot undo a non-finite contribution (inf - inf
// is NaN); taking out a value far larger than the window's spread leaves a
// rounding residue of a few eps x its square in the sums, which the spread of
// the values left behind cannot hide; and a window that drifts far from its
// shift loses precision again. NeedsRebuild() tells the owner of the window
// when to Rebuild() the sums from the samples it holds; a removal that takes
// the sum of squares far down asks the owner to look (Looking()), so that
// the residue is gone from the step the value left.
//
// Nothing allocates after Configure: Add, Remove, Evaluate, Clear and Rebuild
// are safe on the cyclic road.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

// Low 16 bits of the no-memory exception: the code a failed sizing answers.
constexpr uint32_t LIB_E_NOMEMORY = kLibNoMemory & 0xFFFFu;

class PowerSumMoments {
public:
    // A window whose mean lies this far from the shift (squared mean against
    // the variance, so 256 standard deviations) has lost 16 bits of its
    // variance to cancellation: NeedsRebuild() answers true from here.
    static constexpr double kDriftLimit = 65536.0;
    // A removal asks for a look when it leaves the sum of squares below
    // 1/kLookRatio of the largest one since the last look, or the mean past
    // the drift limit. The residue of what left is a few eps x the largest
    // sum of squares held since the sums were formed; above kResidueLimit
    // times the window's variance (16 eps, near what a fresh computation
    // gets) NeedsRebuild() answers true.
    static constexpr double kLookRatio = 4.0;
    static constexpr double kResidueLimit = 16.0;

    PowerSumMoments() noexcept = default;
    // Copies may throw LibraryException (no memory); a copy keeps the sums.
    PowerSumMoments(const PowerSumMoments&) = default;
    PowerSumMoments& operator=(const PowerSumMoments&) = default;
    // A move takes the sums; the moved-from object is left not ready.
    PowerSumMoments(PowerSumMoments&& other) noexcept
        : order_(other.order_),
          correction_(other.correction_),
          offset_(other.offset_),
          sums_(std::move(other.sums_)),
          compensations_(std::move(other.compensations_)),
          ready_(other.ready_),
          shiftSet_(other.shiftSet_),
          shift_(other.shift_),
          nonFinite_(other.nonFinite_),
          infinite_(other.infinite_),
          level_(other.level_),
          peak_(other.peak_),
          look_(other.look_),
          rebuilds_(other.rebuilds_),
          factorCount_(other.factorCount_),
          factor_(other.factor_) {
        other.ready_ = 0;
    }
    ~PowerSumMoments();

    // Sets order, correction and kurtosis offset and sizes both vectors to
    // order + 1 elements. Sums already held are kept (Clear starts afresh);
    // elements added by a larger order start at 0. A failed sizing answers
    // LIB_E_NOMEMORY and leaves the object not ready.
    LibraryResult Configure(uint32_t order, bool sampleCorrection, double kurtosisOffset) noexcept;

    // Every sum and compensation 0; the next sample becomes the shift. Does
    // nothing while not ready.
    void Clear() noexcept;

    // 0x110 while not ready; a NaN is ignored (0). A caller that knows the
    // order it configured names it as K: the same sums, with the loop over
    // the powers unrolled (another order takes the general loop).
    template <uint32_t K = 0>
    LibraryResult Add(double x) noexcept {
        return Update<K, false>(x);
    }
    // Takes out a sample added before (compensated). 0x110 while not ready;
    // a NaN is ignored (0). Removing the last sample restarts the sums.
    template <uint32_t K = 0>
    LibraryResult Remove(double x) noexcept {
        return Update<K, true>(x);
    }

    // Remove<K>(out) then Add<K>(in), with the same sums as a result; a full
    // window's step, which needs fewer of their checks. For an owner that
    // knows the sums ready and of order K.
    template <uint32_t K>
    void Replace(double out, double in) noexcept;

    // Fills [first, last) with count, mean, standard deviation, skewness and
    // kurtosis, as many as the range holds. 0x110 while not ready, 0x2032
    // (nothing written) when the range holds more than order + 1 values.
    LibraryResult Evaluate(double* first, double* last) const noexcept;
    // The first three places of Evaluate (count, mean, standard deviation),
    // bit for bit, for owners that need no more. 0x110 while not ready,
    // 0x2032 (nothing written) below order 2.
    LibraryResult EvaluateSpread(double* count, double* mean, double* sd) const noexcept;
    // EvaluateSpread's standard deviation, 0 while empty, for an owner that
    // knows the sums ready and of order 2 at least (no result code to test).
    double Spread() const noexcept {
        const double n = sums_[0];
        if (!(n > 0.0)) return 0.0;
        // CorrectedSd without its test of n: a count above 0 is at least 1.
        const double mean = sums_[1] / n;
        const double v = sums_[2] - mean * mean * n;
        const double d = v < 0.0 ? 0.0 : std::sqrt(v / n);
        return correction_ && n > 1.0 ? d * CorrectionFactor(n) : d;
    }

    // Clear, then Add every sample of [first, last) about a new shift, the
    // mean of its finite samples. 0x110 while not ready.
    LibraryResult Rebuild(const double* first, const double* last) noexcept;
    // Sums formed elsewhere: `count` samples about `shift`, power sum k
    // (1..order) hi[k - 1] + lo[k - 1], no non-finite sample among them.
    // 0x110 while not ready.
    LibraryResult Load(double count, double shift, const double* hi, const double* lo) noexcept;
    // Asks for the lines of the sums (about to serve again after a rest).
    void Prefetch() const noexcept {
        __builtin_prefetch(this);
        __builtin_prefetch(sums_.data());
        __builtin_prefetch(compensations_.data());
    }

    // True when the sums no longer describe the samples well and a Rebuild
    // from them would: a non-finite contribution has been removed but left
    // the sums non-finite, or most finite samples overflow about the shift;
    // the mean has drifted so far from the shift that
    // the variance loses more than 16 bits to cancellation; or values taken
    // out have left a residue that matters against the variance. Ends a look.
    bool NeedsRebuild() noexcept;
    // A removal asked for a look (NeedsRebuild) since the last one.
    bool Looking() const noexcept { return look_ != 0; }
    // Rebuilds over this object's life: a Clear keeps the count.
    uint64_t Rebuilds() const noexcept { return rebuilds_; }

    bool IsReady() const noexcept { return ready_ != 0; }
    uint32_t Order() const noexcept { return order_; }
    bool SampleCorrection() const noexcept { return correction_ != 0; }
    double KurtosisOffset() const noexcept { return offset_; }
    // Samples held (power sum 0); 0 while not ready.
    double Count() const noexcept { return ready_ ? sums_[0] : 0.0; }
    // The value subtracted from every sample (0 until a sample set it).
    double Shift() const noexcept { return shift_; }
    // The sum of squares about the shift (0 below order 2): what the sums'
    // rounding is proportional to.
    double Content() const noexcept { return ready_ && order_ >= 2 ? sums_[2] : 0.0; }
    // n times the sum of squares about the mean (n^2 times the population
    // variance), without a division.
    double CountTimesSpread() const noexcept {
        if (!ready_ || order_ < 2) return 0.0;
        const double v = sums_[0] * sums_[2] - sums_[1] * sums_[1];
        return v > 0.0 ? v : 0.0;
    }

private:
    // d = x - shift; the shift is taken from the first finite sample.
    double Shifted(double x) noexcept {
        if (!shiftSet_) [[unlikely]]
            return TakeShift(x);
        return x - shift_;
    }
    double TakeShift(double x) noexcept;
    void ClearSums() noexcept;
    // Add or Remove; K: the order when known at compile time, else 0.
    template <uint32_t K, bool kRemove>
    LibraryResult Update(double x) noexcept;
    // The count and the compensated sums of d^1..d^order, one sample in or
    // out; answers the highest power. A removal watches the sum of squares
    // and asks for a look when it may hide a residue or has drifted.
    template <uint32_t K, bool kRemove>
    double Powers(double d) noexcept;
    // One term p into or out of a compensated sum s with its compensation c.
    static void PutIn(double& s, double& c, double p) noexcept {
        const double y = p - c;
        const double t = s + y;
        c = (t - s) - y;
        s = t;
    }
    static void TakeOut(double& s, double& c, double p) noexcept {
        // Compensated subtraction: the term taken out is p plus what the
        // earlier operations left uncounted.
        const double t = s;
        const double y = p + c;
        c = ((t - y) - t) + y;
        s = t - y;
    }
    // Powers' watch after a removal: s2 was `before`, the sums are now s0..s2.
    void Watch(double before, double s0, double s1, double s2) noexcept;
    // sqrt(n / (n - 1)), kept for the last n: a full window pays for it once.
    double CorrectionFactor(double n) const noexcept {
        if (n != factorCount_) [[unlikely]] {
            factor_ = std::sqrt(n / (n - 1.0));
            factorCount_ = n;
        }
        return factor_;
    }
    // Population standard deviation of n samples whose shifted mean is mean.
    double PopulationSd(double n, double mean) const noexcept {
        if (!(std::fabs(n) > DBL_MIN)) return QuietNaN();
        const double v = sums_[2] - mean * mean * n;
        return v < 0.0 ? 0.0 : std::sqrt(v / n);
    }
    // The standard deviation of n > 0 samples, corrected when asked.
    double CorrectedSd(double n, double mean) const noexcept {
        const double d = PopulationSd(n, mean);
        return correction_ && n > 1.0 ? d * CorrectionFactor(n) : d;
    }
    // Skewness and kurtosis (m of 4 or 5 places), with their corrections.
    void EvaluateShape(double* first, size_t m, double n, double mean, double sd) const noexcept;
    static constexpr double QuietNaN() noexcept { return __builtin_nan(""); }

    uint32_t order_ = 0;
    uint8_t correction_ = 1;
    double offset_ = 3.0;
    Vector<double> sums_;           // [0] = count, [k] = sum of d^k
    Vector<double> compensations_;  // [k] = Kahan term of sums_[k]; [0] unused
    uint8_t ready_ = 0;
    uint8_t shiftSet_ = 0;
    double shift_ = 0.0;
    // Samples in the sums whose highest power is not finite: while any is
    // held, non-finite sums are right, unless the shift itself is what made
    // most of them overflow (a rebuild about a mean that a huge sample
    // pulled away); infinite_ of them are infinities, right about any shift.
    uint64_t nonFinite_ = 0;
    uint64_t infinite_ = 0;
    // The largest sum of squares held before a removal since the last look,
    // and (with level_) since the sums were formed: the residue's bound.
    double level_ = 0.0;
    double peak_ = 0.0;
    uint8_t look_ = 0;
    uint64_t rebuilds_ = 0;
    mutable double factorCount_ = 0.0;  // the n of factor_ (0: none yet)
    mutable double factor_ = 0.0;
};

// The cyclic road adds, removes and evaluates once a sample: defined here so
// that the owner's step inlines them.
inline void PowerSumMoments::Watch(double before, double s0, double s1, double s2) noexcept {
    const double level = before > level_ ? before : level_;
    // Drift: mean^2 n > kDriftLimit v, with v = s2 - s1^2 / n. Sums that
    // overflowed are NaN, and an s1 whose square may pass the range would
    // compare two infinities: a look too.
    constexpr double kDrift = kDriftLimit / (kDriftLimit + 1.0);
    if (!(s2 * kLookRatio >= level) || s1 * s1 > kDrift * s0 * s2 || !(std::fabs(s1) <= 0x1p511)) [[unlikely]]
        look_ = 1;
    level_ = level;
}

template <uint32_t K, bool kRemove>
inline double PowerSumMoments::Powers(double d) noexcept {
    double* s = sums_.data();
    double* c = compensations_.data();
    const uint32_t order = K ? K : order_;
    const double before = kRemove && order >= 2 ? s[2] : 0.0;
    s[0] += kRemove ? -1.0 : 1.0;
    double p = 1.0;
#pragma GCC unroll 4
    for (uint32_t k = 1; k <= order; ++k) {
        p = p * d;
        if constexpr (kRemove)
            TakeOut(s[k], c[k], p);
        else
            PutIn(s[k], c[k], p);
    }
    // The sums handed over read once: level_ might alias them, and reading
    // them back after its store costs the owners' steps a tenth of their time.
    if (kRemove && order >= 2) Watch(before, s[0], s[1], s[2]);
    return p;
}

template <uint32_t K, bool kRemove>
inline LibraryResult PowerSumMoments::Update(double x) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (std::isnan(x)) return LibraryResult();
    const double d = Shifted(x);
    const double p = K != 0 && order_ == K ? Powers<K, kRemove>(d) : Powers<0, kRemove>(d);
    if (order_ > 0 && !std::isfinite(p)) [[unlikely]] {
        const uint64_t infinite = std::isinf(x) ? 1 : 0;
        if (!kRemove) {
            ++nonFinite_;
            infinite_ += infinite;
        } else {
            if (nonFinite_ > 0) --nonFinite_;
            if (infinite_ >= infinite) infinite_ -= infinite;
            look_ = 1;  // the sums may be left not finite
        }
    }
    // An empty window starts afresh: no rounding residue, a new shift.
    if (kRemove && sums_[0] == 0.0) [[unlikely]]
        ClearSums();
    return LibraryResult();
}

template <uint32_t K>
inline void PowerSumMoments::Replace(double out, double in) noexcept {
    static_assert(K == 2, "a full window's step of count, x and x^2");
    // Neither a NaN nor the last sample out (which restarts the sums), the
    // shift set: both updates without the tests they would make; a
    // non-finite highest power goes the common road.
    if (shiftSet_ && sums_[0] > 1.0 && !std::isnan(out) && !std::isnan(in)) [[likely]] {
        // Powers' arithmetic, both updates in registers: the removal's sums
        // reach the addition without a trip through memory, which the step
        // would wait for.
        double* const s = sums_.data();
        double* const c = compensations_.data();
        // The count, whole, comes back to where it was.
        double s1 = s[1], s2 = s[2], c1 = c[1], c2 = c[2];
        const double before = s2;
        const double dOut = out - shift_;
        TakeOut(s1, c1, dOut);
        const double pOut = dOut * dOut;
        TakeOut(s2, c2, pOut);
        Watch(before, s[0] - 1.0, s1, s2);
        if (!std::isfinite(pOut)) [[unlikely]] {
            const uint64_t infinite = std::isinf(out) ? 1 : 0;
            if (nonFinite_ > 0) --nonFinite_;
            if (infinite_ >= infinite) infinite_ -= infinite;
            look_ = 1;
        }
        const double dIn = in - shift_;
        PutIn(s1, c1, dIn);
        const double pIn = dIn * dIn;
        PutIn(s2, c2, pIn);
        s[1] = s1;
        s[2] = s2;
        c[1] = c1;
        c[2] = c2;
        if (!std::isfinite(pIn)) [[unlikely]] {
            ++nonFinite_;
            infinite_ += std::isinf(in) ? 1 : 0;
        }
        return;
    }
    Remove<K>(out);
    Add<K>(in);
}

inline LibraryResult PowerSumMoments::Evaluate(double* first, double* last) const noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (!first || last <= first) return LibraryResult();
    const size_t m = static_cast<size_t>(last - first);
    if (m > static_cast<size_t>(order_) + 1) return LibraryResult(LIB_E_OUTPUTTOOLONG);
    const double* s = sums_.data();
    const double n = s[0];
    first[0] = n;
    if (n <= 0.0) [[unlikely]] {
        first[0] = 0.0;
        for (size_t i = 1; i < m; ++i) first[i] = QuietNaN();
        return LibraryResult();
    }
    // Central moments do not depend on the shift: work with the mean of the
    // shifted samples and add the shift back for the reported mean.
    const double mean = m >= 2 ? s[1] / n : 0.0;
    if (m >= 2) first[1] = shift_ + mean;
    if (m >= 3) {
        const double sd = PopulationSd(n, mean);
        first[2] = sd;
        if (m >= 4) EvaluateShape(first, m, n, mean, sd);
        if (correction_ && n > 1.0) first[2] = first[2] * CorrectionFactor(n);
    }
    return LibraryResult();
}

inline LibraryResult PowerSumMoments::EvaluateSpread(double* count, double* mean, double* sd) const noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (order_ < 2) return LibraryResult(LIB_E_OUTPUTTOOLONG);
    const double n = sums_[0];
    if (n <= 0.0) [[unlikely]] {
        *count = 0.0;
        *mean = QuietNaN();
        *sd = QuietNaN();
        return LibraryResult();
    }
    const double shiftedMean = sums_[1] / n;
    *count = n;
    *mean = shift_ + shiftedMean;
    *sd = CorrectedSd(n, shiftedMean);
    return LibraryResult();
}

inline bool PowerSumMoments::NeedsRebuild() noexcept {
    if (!ready_ || order_ == 0) return false;
    look_ = 0;
    const double* s = sums_.data();
    const double* c = compensations_.data();
    // x * 0 is 0 for a finite x and NaN otherwise: one test for every term.
    double total = 0.0;
    for (size_t k = 0; k <= order_; ++k) total += s[k] * 0.0 + c[k] * 0.0;
    if (!std::isfinite(total)) return nonFinite_ == 0 || (infinite_ == 0 && 2.0 * double(nonFinite_) > s[0]);
    if (order_ < 2 || s[0] <= 0.0) return false;
    const double n = s[0];
    const double mean = s[1] / n;
    const double v = s[2] - mean * mean * n;
    const double spread = v > 0.0 ? v : 0.0;
    if (mean * mean * n > kDriftLimit * spread) return true;
    // Only a sum of squares that has come down from its peak hides a residue
    // larger than its own rounding.
    if (level_ > peak_) peak_ = level_;
    if (peak_ > kLookRatio * s[2] && peak_ > kResidueLimit * spread) return true;
    level_ = s[2];  // the next look when it comes down as far again
    return false;
}

}  // namespace QxOrvantaLibrary
