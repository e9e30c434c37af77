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
//  - optionally the window's minimum and maximum, from two monotonic queues
//    of ring slots (a monotone signal costs no rescans);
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
        ring_[p] = x;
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
        if (extremes_) Enter(p, x);
        position_ = p + 1;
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
        if (capacity_ >= 2) {
            position_ = capacity_ - 1;
            if (extremes_) {
                minQ_.Reset(capacity_ - 2);
                maxQ_.Reset(capacity_ - 2);
            }
        }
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
    // the window (with extremes configured); 0 while there is none.
    double Min() const noexcept { return minQ_.size ? ring_[minQ_.Front()] : 0.0; }
    double Max() const noexcept { return maxQ_.size ? ring_[maxQ_.Front()] : 0.0; }

private:
    // Ring slots in the order they were written, front the oldest.
    struct SlotQueue {
        Vector<uint32_t> slots;
        uint32_t head = 0;
        uint32_t size = 0;

        uint32_t Front() const noexcept { return slots[head]; }
        uint32_t Back() const noexcept {
            uint32_t i = head + size - 1;
            if (i >= slots.size()) i -= static_cast<uint32_t>(slots.size());
            return slots[i];
        }
        void PopFront() noexcept {
            if (++head == slots.size()) head = 0;
            --size;
        }
        void PopBack() noexcept { --size; }
        void PushBack(uint32_t slot) noexcept {
            uint32_t i = head + size;
            if (i >= slots.size()) i -= static_cast<uint32_t>(slots.size());
            slots[i] = slot;
            ++size;
        }
        void Reset(uint32_t slot) noexcept {
            head = 0;
            size = 1;
            slots[0] = slot;
        }
    };

    // A short ring sums itself again when its running sum falls below
    // 1/kDropRatio of the most it held since formed.
    static constexpr double kDropRatio = 64.0;

    double Term(double x) const noexcept { return terms_ == Terms::kSquares ? x * x : x; }
    void Leave(uint32_t p) noexcept {
        if (terms_ != Terms::kNone) {
            const double t = Term(ring_[p]);
            if (std::isfinite(t)) {
                if (phase_.phase != ExactPhase::kExact)
                    sum_.Add(-t);
                else
                    exact_[phase_.serving].Sub(t);
            } else {
                --(t > 0 ? posInf_ : negInf_);
            }
        }
        if (extremes_) {
            if (minQ_.size && minQ_.Front() == p) minQ_.PopFront();
            if (maxQ_.size && maxQ_.Front() == p) maxQ_.PopFront();
        }
    }
    void Enter(uint32_t p, double x) noexcept {
        // Older entries that can no longer be the extreme go; equal ones too,
        // the newer outlasts them.
        while (minQ_.size && ring_[minQ_.Back()] >= x) minQ_.PopBack();
        minQ_.PushBack(p);
        while (maxQ_.size && ring_[maxQ_.Back()] <= x) maxQ_.PopBack();
        maxQ_.PushBack(p);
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
    SlotQueue minQ_, maxQ_;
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
