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
// is NaN), and a window that drifts far from its shift loses precision again.
// NeedsRebuild() tells the owner of the window when to Rebuild() the sums
// from the samples it holds.
//
// Nothing allocates after Configure: Add, Remove, Evaluate, Clear and Rebuild
// are safe on the cyclic road.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

// Low 16 bits of the no-memory exception: the code a failed sizing answers.
constexpr uint32_t LIB_E_NOMEMORY = kLibNoMemory & 0xFFFFu;

class PowerSumMoments {
public:
    PowerSumMoments() noexcept = default;
    // Copies may throw LibraryException (no memory); a copy keeps the sums.
    PowerSumMoments(const PowerSumMoments&) = default;
    PowerSumMoments& operator=(const PowerSumMoments&) = default;
    ~PowerSumMoments();

    // Sets order, correction and kurtosis offset and sizes both vectors to
    // order + 1 elements. Sums already held are kept (Clear starts afresh);
    // elements added by a larger order start at 0. A failed sizing answers
    // LIB_E_NOMEMORY and leaves the object not ready.
    LibraryResult Configure(uint32_t order, bool sampleCorrection, double kurtosisOffset) noexcept;

    // Every sum and compensation 0; the next sample becomes the shift. Does
    // nothing while not ready.
    void Clear() noexcept;

    // 0x110 while not ready; a NaN is ignored (0).
    LibraryResult Add(double x) noexcept;
    // Takes out a sample added before (compensated). 0x110 while not ready;
    // a NaN is ignored (0). Removing the last sample restarts the sums.
    LibraryResult Remove(double x) noexcept;

    // Fills [first, last) with count, mean, standard deviation, skewness and
    // kurtosis, as many as the range holds. 0x110 while not ready, 0x2032
    // (nothing written) when the range holds more than order + 1 values.
    LibraryResult Evaluate(double* first, double* last) const noexcept;

    // Clear, then Add every sample of [first, last) about a new shift, the
    // mean of its finite samples. 0x110 while not ready.
    LibraryResult Rebuild(const double* first, const double* last) noexcept;

    // True when the sums no longer describe the samples well and a Rebuild
    // from them would: a non-finite contribution has been removed but left
    // the sums non-finite, or the mean has drifted so far from the shift
    // that the variance loses more than 16 bits to cancellation.
    bool NeedsRebuild() const noexcept;

    bool IsReady() const noexcept { return ready_ != 0; }
    uint32_t Order() const noexcept { return order_; }
    bool SampleCorrection() const noexcept { return correction_ != 0; }
    double KurtosisOffset() const noexcept { return offset_; }
    // Samples held (power sum 0); 0 while not ready.
    double Count() const noexcept { return ready_ ? sums_[0] : 0.0; }
    // The value subtracted from every sample (0 until a sample set it).
    double Shift() const noexcept { return shift_; }

private:
    // d = x - shift; the shift is taken from the first finite sample.
    double Shifted(double x) noexcept;
    void ClearSums() noexcept;

    uint32_t order_ = 0;
    uint8_t correction_ = 1;
    double offset_ = 3.0;
    Vector<double> sums_;           // [0] = count, [k] = sum of d^k
    Vector<double> compensations_;  // [k] = Kahan term of sums_[k]; [0] unused
    uint8_t ready_ = 0;
    uint8_t shiftSet_ = 0;
    double shift_ = 0.0;
    // Samples in the sums whose highest power is not finite: while any is
    // held, non-finite sums are right.
    uint64_t nonFinite_ = 0;
};

}  // namespace QxOrvantaLibrary
