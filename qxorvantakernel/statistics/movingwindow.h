// A moving window of the last N values in a ring sized at configuration, with
// what the moving statistics need of it in constant time per value:
//  - the sum of the entries (or of their squares), compensated, over the
//    finite terms; infinite terms are counted apart, so the sum is +-inf
//    (NaN with both signs) while one is inside and exact again once it left;
//  - a second sum over the entries written since the last write into the
//    ring's last slot, which replaces the first at each such write: the sum
//    is re-formed once per lap without a pass over the ring, so its rounding
//    does not add up over a long run;
//  - where a value that leaves could leave a residue in the running sum (one
//    far larger than what stays; a magnitude the sum could overflow with),
//    the sum taken exactly from the step it leaves: windows up to
//    ExactPhase::kSmallWindow sum their ring again in that step, longer ones
//    watch their blocks and form exact sums ahead (windowguard.h);
//  - optionally the window's minimum and maximum in constant time per value,
//    whatever the signal (see Extremes below);
//  - the entry d back from the newest, as a plain history ring.
// NaN is never pushed: the callers skip it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/statistics/exactsum.h"
#include "qxorvantakernel/statistics/windowguard.h"

namespace QxOrvantaLibrary {

// Neumaier's compensated sum: the error term is taken from the larger of the
// running sum and the addend.
struct CompensatedSum {
    double sum = 0.0;
    double carry = 0.0;

    void Add(double x) noexcept {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x))
            carry += (sum - t) + x;
        else
            carry += (x - t) + sum;
        sum = t;
    }
    double Value() const noexcept { return sum + carry; }
    void Clear() noexcept { sum = carry = 0.0; }
};

class MovingWindow {
public:
    // kNone: a plain history ring (push, entry d back); no sums are kept.
    enum class Terms : uint8_t { kValues, kSquares, kNone };
    // The ring must be addressable with 32 bits (as a standard deviation's).
    static constexpr uint32_t kMaxCapacity = UINT32_MAX / sizeof(double);

    // A ring of `capacity` zeros (0 allowed: then nothing is kept). Above
    // kMaxCapacity 0xA204200D, no memory 0xA2042001; a failure keeps the
    // window as it was.
    HRESULT Configure(uint32_t capacity, Terms terms, bool extremes) noexcept;
    // Every entry 0, nothing written.
    void Clear() noexcept;

    // Writes x after the newest; once full, the oldest leaves.
    void Push(double x) noexcept {
        if (capacity_ == 0) return;
        if (position_ == capacity_) position_ = 0;
        const uint32_t p = position_;
        if (full_) Leave(p);
        double entered = 0.0;  // the finite term that entered
        if (terms_ != Terms::kNone) {
            const double t = Term(x);
            if (std::isfinite(t)) {
                if (phase_.phase != ExactPhase::kExact) [[likely]]
                    sum_.Add(t);
                else
                    exact_[phase_.serving].Add(t);
                lap_.Add(t);
                entered = t;
            } else {
                ++(t > 0 ? posInf_ : negInf_);
            }
        }
        ring_[p] = x;
        position_ = p + 1;
        if (extremes_) Enter(x);
        if (position_ == capacity_) {
            // The lap sum holds exactly the ring's entries now.
            sum_ = lap_;
            lap_.Clear();
            full_ = true;
            peak_ = 0.0;  // the next step's sum, fresh, sets it
        }
        if (terms_ == Terms::kNone) return;
        if (guarded_) {
            block_.s2 += std::fabs(entered);
            if (phase_.building != ExactPhase::kNone) [[unlikely]]
                CatchUpStep();
            if (++inBlock_ == watch_.BlockLength()) [[unlikely]]
                BlockEnd();
        } else {
            // A short ring: a sum fallen far below what it held is summed
            // again from the ring at once.
            const double held = std::fabs(sum_.Value());
            if (!(held * kDropRatio >= peak_)) [[unlikely]]
                Resum();
            else
                peak_ = held > peak_ ? held : peak_;
        }
    }
    // A cleared window taken as N zeros whose last slot holds x.
    void StartZerosThen(double x) noexcept {
        // The extremes need nothing more: Clear left the first half's suffix
        // extremes at zero, and zeros of the first half are in the window
        // until the second half's suffix extremes, formed from the ring, serve.
        if (capacity_ >= 2) position_ = capacity_ - 1;
        Push(x);
    }
    // A window of N copies of x (O(N), as filling the ring is).
    void StartFilled(double x) noexcept {
        Clear();
        for (uint32_t i = 0; i < capacity_; ++i) Push(x);
    }
    // Every entry from decimal exponent `from` to `to`; the sums re-formed.
    void Rescale(int32_t from, int32_t to) noexcept;

    uint32_t Capacity() const noexcept { return capacity_; }
    // Values written since the last clear, wrapping to 0 at N once full.
    uint32_t Position() const noexcept { return position_; }
    bool Full() const noexcept { return full_; }
    uint32_t Filled() const noexcept { return full_ ? capacity_ : position_; }
    // The entry d back from the newest, 1 <= d <= capacity.
    double Back(uint32_t d) const noexcept {
        const uint32_t i = position_ >= d ? position_ - d : position_ + capacity_ - d;
        return ring_[i];
    }
    const double* Data() const noexcept { return ring_.data(); }
    // Sum of the terms in the window.
    double Sum() const noexcept {
        if (posInf_ != 0 || negInf_ != 0) {
            if (posInf_ != 0 && negInf_ != 0) return std::numeric_limits<double>::quiet_NaN();
            return posInf_ != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        }
        if (phase_.phase == ExactPhase::kExact) [[unlikely]]
            return exact_[phase_.serving].Value();
        return sum_.Value();
    }
    // Finite part of the running sum (tests compare it with a sum formed afresh).
    const CompensatedSum& FiniteSum() const noexcept { return sum_; }
    // The phase of a window longer than ExactPhase::kSmallWindow, and how
    // often each road was taken.
    const ExactPhase& Phase() const noexcept { return phase_; }
    // Extremes of the entries written since the last clear that are still in
    // the window (with extremes configured); 0 while there is none. Of equal
    // entries the newest counts (the sign of a zero); while an entry is NaN
    // (an infinity rescaled past the range of a double) both are NaN.
    struct Range {
        double lo, hi;
    };
    Range Extremes() const noexcept {
        if (!extremes_ || (!full_ && position_ == 0)) return {0.0, 0.0};
        if (nans_ != 0) [[unlikely]]
            return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
        // Oldest to newest: what the last lap left of this half, the other
        // half, this half's values so far; a tie goes to the newer.
        Range r = kNothing;
        if (full_) r = suffix_[position_ == capacity_ ? 0 : position_];
        r = Newer(r, done_);
        return Newer(r, run_);
    }

private:
    // The extremes split the ring into two halves, [0, half_) and
    // [half_, N). Once full, the window is the part of the half being written
    // that the last lap left, the other half whole and this half's values so
    // far: suffix_[i] holds the extremes of a half's entries from slot i to
    // its end as that half was last finished, done_ those of the other half,
    // run_ those written into this half. When a half is finished its suffix
    // extremes are formed one slot a step, from its end down, while the other
    // half fills: done before this half is written again (a half is at most
    // one slot longer than the other), and no step passes over the window.
    static constexpr Range kNothing{std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()};
    // a and the newer b together: on a tie b.
    static Range Newer(Range a, Range b) noexcept {
        return {b.lo <= a.lo ? b.lo : a.lo, b.hi >= a.hi ? b.hi : a.hi};
    }
    // Slot i before the suffix extremes of the slots after it (NaN skipped).
    static Range Before(double x, Range r) noexcept {
        return {x < r.lo ? x : r.lo, x > r.hi ? x : r.hi};
    }
    void Enter(double x) noexcept {
        run_ = Newer(run_, Range{x, x});
        if (position_ == half_ || position_ == capacity_) [[unlikely]]
            HalfDone(x);
        else if (toForm_ != 0)
            FormStep();
    }
    void HalfDone(double x) noexcept {
        done_ = run_;
        run_ = kNothing;
        suffix_[position_ - 1] = Range{x, x};
        formFrom_ = position_ == half_ ? 0 : half_;
        toForm_ = position_ - 1 - formFrom_;
        if (toForm_ != 0) FormStep();
    }
    void FormStep() noexcept {
        const uint32_t i = formFrom_ + --toForm_;
        suffix_[i] = Before(ring_[i], suffix_[i + 1]);
    }
    // Everything from the ring as it stands (O(N)).
    void RebuildExtremes() noexcept;

    // A short ring sums itself again when its running sum falls below
    // 1/kDropRatio of the most it held since formed.
    static constexpr double kDropRatio = 64.0;

    double Term(double x) const noexcept { return terms_ == Terms::kSquares ? x * x : x; }
    // An infinite term counts on its side, a NaN (an infinity rescaled past
    // the range of a double) on both: the sum reads NaN while it is inside.
    void CountNonFinite(double t, int step) noexcept {
        if (!(t < 0)) posInf_ += static_cast<uint32_t>(step);
        if (!(t > 0)) negInf_ += static_cast<uint32_t>(step);
    }
    void Leave(uint32_t p) noexcept {
        if (terms_ != Terms::kNone) {
            const double t = Term(ring_[p]);
            if (std::isfinite(t)) {
                if (phase_.phase != ExactPhase::kExact)
                    sum_.Add(-t);
                else
                    exact_[phase_.serving].Sub(t);
            } else {
                CountNonFinite(t, -1);
            }
        }
        if (nans_ != 0 && std::isnan(ring_[p])) [[unlikely]]
            --nans_;
    }

    // The running sum and the lap sum of the ring as it stands (O(N)).
    void Resum() noexcept;
    // Longer windows (windowguard.h).
    [[gnu::noinline]] void BlockEnd() noexcept;
    [[gnu::noinline]] void StartCatchUp(ExactPhase::Cause cause) noexcept;
    [[gnu::noinline]] void CatchUpStep() noexcept;
    void Built() noexcept;
    // The window holds nothing the running sum could not take out again.
    bool Harmless() const noexcept;
    void Reload(const ExactSum& e) noexcept;
    void ClearGuard() noexcept;

    Vector<double> ring_;
    Vector<Range> suffix_;             // with extremes: N
    Range run_ = kNothing, done_ = kNothing;
    uint32_t half_ = 0;                // N / 2
    uint32_t formFrom_ = 0, toForm_ = 0;  // the finished half: its start, suffix extremes still to form
    uint32_t nans_ = 0;                // NaN entries (with extremes)
    CompensatedSum sum_;  // the window's finite terms
    CompensatedSum lap_;  // finite terms written since the last write into slot N - 1
    double peak_ = 0.0;   // short rings: the most |sum| held since formed
    uint32_t posInf_ = 0, negInf_ = 0;
    uint32_t capacity_ = 0;
    uint32_t position_ = 0;
    bool full_ = false;
    bool extremes_ = false;
    bool guarded_ = false;  // longer than ExactPhase::kSmallWindow, with sums
    Terms terms_ = Terms::kValues;
    uint32_t inBlock_ = 0;
    BlockSums block_;  // the magnitudes |term| of the block being filled
    ExactPhase phase_;
    WindowWatch watch_;
    Vector<ExactSum> exact_;  // two: one serves while the other catches up
};

}  // namespace QxOrvantaLibrary
