// What keeps a moving window's running sums exact.
//
// A moving window keeps its sums running: each step adds the new value and
// takes the oldest out, compensated, at a few operations a step. Running sums
// remember rounding: a value far larger than the rest leaves some ulps of
// itself behind when it goes (and a sum that overflowed, all of it); a window
// whose values then shrink (decay, a constant tail, a mean far from the
// shift) can no longer hide what is left. So the owners keep a second form
// of the sums for such stretches: exact sums (ExactSum), into which a value
// goes and out of which it leaves without a trace. Forming them from the
// window is O(window) and is spread over the steps before it is needed
// ("catching up": the new value and `rate` older ones each step, about a
// third of a window at rate 2); from the step they hold the window they
// serve, until the window is harmless again and the running sums are formed
// afresh from them.
//
// The need is seen ahead. WindowWatch keeps the sums of blocks of q steps
// (plain, adds only, dropped as their block leaves): at
// each block end it tells the spread of the blocks that will still be in the
// window when the catch-up could be done, and the whole window's content
// about the running sums' shift. Running sums whose content once came far
// above what will remain, or sit far from the window's mean, are replaced
// before the values that make the difference leave.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/statistics/exactsum.h"

namespace QxOrvantaLibrary {

// ---------------------------------------------------------------------------
// Double-double arithmetic.
// ---------------------------------------------------------------------------
struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    static DoubleDouble TwoSum(double a, double b) noexcept {
        const double s = a + b;
        const double z = s - a;
        return {s, (a - (s - z)) + (b - z)};
    }
    // a * b exactly: the fused multiply-add gives the error term as it is,
    // also for factors near the top of the range, where a split overflows.
    static DoubleDouble TwoProduct(double a, double b) noexcept {
        const double p = a * b;
        return {p, std::fma(a, b, -p)};
    }
    static DoubleDouble Normal(double hi, double lo) noexcept {
        const double s = hi + lo;
        return {s, lo - (s - hi)};
    }
    DoubleDouble operator+(const DoubleDouble& b) const noexcept {
        const DoubleDouble s = TwoSum(hi, b.hi);
        return Normal(s.hi, s.lo + lo + b.lo);
    }
    DoubleDouble operator-() const noexcept { return {-hi, -lo}; }
    DoubleDouble operator-(const DoubleDouble& b) const noexcept { return *this + -b; }
    DoubleDouble operator*(const DoubleDouble& b) const noexcept {
        const DoubleDouble p = TwoProduct(hi, b.hi);
        return Normal(p.hi, p.lo + (hi * b.lo + lo * b.hi));
    }
    DoubleDouble operator*(double b) const noexcept {
        const DoubleDouble p = TwoProduct(hi, b);
        return Normal(p.hi, p.lo + lo * b);
    }
    DoubleDouble operator/(double b) const noexcept {
        const double q = hi / b;
        const DoubleDouble p = TwoProduct(q, b);
        return Normal(q, ((hi - p.hi) - p.lo + lo) / b);
    }
    double Value() const noexcept { return hi + lo; }
};

// Count, mean and spread of n values from exact sums of their shifted values
// (s1) and of those squared (s2): the mean about the shift, the population
// standard deviation, the content (s2) and the spread (n times the variance),
// the last two possibly infinite where the values are near the top of the
// range. Sums holding infinities give what running sums would: NaN.
struct ExactMoments {
    double mean = 0.0;
    double sd = 0.0;
    double content = 0.0;
    double spread = 0.0;

    static ExactMoments Of(const ExactSum& s1, const ExactSum& s2, double n) noexcept;
};

// |d| beyond this can overflow running sums of squares over a window (2^29
// values at most): such a value is held by exact sums.
inline constexpr double kHugeDeviation = 0x1p480;

// The shift of exact sums about to be formed from the newest values a, b, c
// alone (no block closed yet): their median (not a single outlier), or 0 when
// it lies within a few of their deviations from 0. A median that is huge
// beside one of them that is not (a burst of two among them) gives way to the
// smallest: ordinary values about a huge shift lose all of their spread when
// the sums are read, huge ones about a small shift only some of theirs.
inline double NewestShift(double a, double b, double c) noexcept {
    const double lo = a < b ? a : b, hi = a < b ? b : a;
    const double median = c <= lo ? lo : (c >= hi ? hi : c);
    if (!std::isfinite(median)) return 0.0;
    if (!(std::fabs(median) <= kHugeDeviation)) {
        const double fa = std::fabs(a), fb = std::fabs(b), fc = std::fabs(c);
        const double least = fa <= fb ? (fa <= fc ? a : c) : (fb <= fc ? b : c);
        if (std::fabs(least) <= kHugeDeviation) return least;
    }
    // The nearer of the other two: one outlier among them does not count.
    const double other1 = median == lo ? (c <= lo ? hi : c) : lo;
    const double other2 = median == lo ? (c <= lo ? c : hi) : (median == hi ? c : hi);
    const double d1 = std::fabs(other1 - median), d2 = std::fabs(other2 - median);
    const double deviation = d1 < d2 ? d1 : d2;
    return std::fabs(median) <= 4.0 * deviation ? 0.0 : median;
}

// ---------------------------------------------------------------------------
// WindowWatch: the blocks of a window.
// ---------------------------------------------------------------------------
// The block being filled: its values less the block's first
// (so that no shift far from them rounds them away), and their squares; or,
// for magnitudes, the sum of |t| in s2.
struct BlockSums {
    double first = 0.0, s1 = 0.0, s2 = 0.0;

    // x, after the block's first value was set.
    void Note(double x) noexcept {
        const double d = x - first;
        s1 += d;
        s2 += d * d;
    }
};

class WindowWatch {
public:
    // Running sums whose content (about their shift) came this many times
    // above the spread that will remain are replaced; a window whose content
    // is within kExitRatio of what remains may go back to them.
    static constexpr double kDangerRatio = 256.0;
    static constexpr double kExitRatio = 64.0;
    static constexpr uint32_t kBlocksPerWindow = 8;

    // What a block end tells.
    struct Look {
        double remaining;  // spread (or magnitude) of the blocks that outlive the horizon
        double total;      // content about the shift asked of the blocks wholly inside the window
        double spread;     // spread (or magnitude) of every block with a value still held
        double kept;       // values in the blocks that outlive the horizon

        // Exact sums about `shift` would round the values the window keeps
        // far more than about `where` they sit: time for another shift.
        bool FarFrom(double shift, double where) const noexcept {
            const double d = where - shift;
            return !(d * d * kept <= kDangerRatio * remaining);
        }
    };

    // `window`: values in the window (a value leaves at age window + 1); a
    // leaving value is seen a catch-up's length, `wait` steps (a catch-up's
    // preparation) and two blocks ahead. spread: the blocks' spread counts,
    // else their magnitude (s2 alone). Sizes the blocks (no memory:
    // 0xA2042001, the watch as it was) and clears them.
    HRESULT Configure(uint32_t window, bool spread, uint32_t wait = 0) noexcept;
    void Clear() noexcept;

    // Steps a block holds.
    uint32_t BlockLength() const noexcept { return q_; }
    // The block just ended, of `count` values (BlockLength, but for an
    // owner's first); then Advance. Answers the block's content about
    // `shift` (magnitudes: their sum).
    double Push(const BlockSums& b, uint32_t count, double shift) noexcept;
    void Advance() noexcept {
        ++closed_;
        if (++slot_ == ring_) slot_ = 0;
    }
    // Asks for the lines of the blocks (a block end is near).
    void Prefetch() const noexcept {
        const char* p = reinterpret_cast<const char*>(blocks_.data());
        for (size_t b = 0; b < ring_ * sizeof(Block); b += 64) __builtin_prefetch(p + b);
    }
    // The magnitudes multiplied by f.
    void Scale(double f) noexcept;
    // Content is taken about `shift`.
    Look At(double shift) const noexcept;
    // Look::remaining alone.
    double Remaining() const noexcept;
    // The spread of the block just closed where it counts in
    // Look::remaining (a part of it, at a fraction of the cost), else 0.
    double NewestRemaining() const noexcept {
        if (remainingBlocks_ == 0 || closed_ == 0) return 0.0;
        return blocks_[slot_ == 0 ? ring_ - 1 : slot_ - 1].m2;
    }
    // The shift for exact sums: where the newest values sit.
    // Exact sums round their terms about their shift, so it should be near
    // the values the window keeps while the set serves, until another set
    // could be formed: older blocks that outlive the horizon may still leave
    // before then (a burst among them would leave the set far from the rest),
    // so only the newest kShiftBlocks count: the newest block's mean, or the
    // other's where its values square past the range. NaN before a block has
    // closed, where neither squares within the range, or where the values of
    // the one taken do not sit near its mean (ShiftOr takes the newest
    // values' median then).
    static constexpr uint32_t kShiftBlocks = 2;
    double ShiftFor() const noexcept;
    // ShiftFor, or else NewestShift of the newest three of `filled` values
    // (back(1) the newest; fewer count the newest twice; 0 before any).
    template <class Back>
    double ShiftOr(uint64_t filled, const Back& back) const noexcept {
        const double shift = ShiftFor();
        if (!std::isnan(shift)) return shift;
        if (filled == 0) return 0.0;
        const double newest = back(1);
        return NewestShift(newest, filled >= 2 ? back(2) : newest, filled >= 3 ? back(3) : newest);
    }

private:
    // A closed block: count, mean and the sum of squared deviations from it
    // (magnitudes: m2 holds their sum).
    struct Block {
        double n = 0.0, mean = 0.0, m2 = 0.0;
    };

    Vector<Block> blocks_;  // a ring, by block number
    uint32_t q_ = 1;
    double inverseQ_ = 1.0;
    uint32_t ring_ = 1;
    uint32_t remainingBlocks_ = 0;  // the newest ones that outlive the horizon
    uint32_t totalBlocks_ = 0;      // the newest ones wholly inside the window
    uint64_t closed_ = 0;           // blocks closed since the last clear
    uint32_t slot_ = 0;             // where the next one goes
    bool spread_ = true;
};

inline double WindowWatch::Push(const BlockSums& b, uint32_t count, double shift) noexcept {
    const double n = count;
    Block& c = blocks_[slot_];
    c.n = n;
    if (!spread_) {
        c.mean = 0.0;
        c.m2 = b.s2;
        return b.s2;
    }
    const double d = count == q_ ? b.s1 * inverseQ_ : b.s1 / n;
    c.mean = b.first + d;
    c.m2 = b.s2 - b.s1 * d;
    if (c.m2 < 0.0) c.m2 = 0.0;
    const double off = c.mean - shift;
    return c.m2 + n * off * off;
}

// The steps' share of the budget before the running sums are renewed: their
// rounding is a few ulps of the content each add and remove, so the
// accumulated content times kBudgetScale must stay below n times the spread
// (a relative error of 1e-13 of the variance).
inline constexpr double kBudgetScale = 4.0 * std::numeric_limits<double>::epsilon() / 1e-13;

// ---------------------------------------------------------------------------
// The phase of a guarded window.
// ---------------------------------------------------------------------------
struct ExactPhase {
    enum Phase : uint8_t { kFast, kCatchUp, kExact };
    static constexpr uint8_t kNone = 0xFF;
    // Windows up to this length rebuild their running sums in the step that
    // needs it, from the ring, as before: a bounded cost.
    static constexpr uint32_t kSmallWindow = 32;
    // Older values a catch-up takes each step beside the new one.
    static constexpr uint32_t kRate = 2;

    Phase phase = kFast;
    uint8_t serving = 0;      // the exact set that serves in kExact
    uint8_t building = kNone; // the exact set catching up
    uint32_t caught = 0;      // values (the newest) the building set holds
    uint64_t steps = 0;       // steps since the window was cleared
    uint64_t hugeUntil = 0;   // a value the running sums cannot hold is inside until then
    double peak = 0.0;        // the running sums' largest content since formed
    double remaining = 0.0;   // the last block end's remaining spread
    double budget = 0.0;      // content summed since the running sums were formed
    uint64_t exactRuns = 0;   // catch-ups for a value that may leave a residue
    uint64_t refreshes = 0;   // catch-ups to renew the running sums
    uint64_t reshifts = 0;    // catch-ups of exact sums about another shift

    void Clear() noexcept {
        phase = kFast;
        serving = 0;
        building = kNone;
        caught = 0;
        steps = 0;
        hugeUntil = 0;
        peak = remaining = budget = 0.0;
    }
    // The end of a block: its sums go to the watch, and a block whose
    // content about the running sums' `shift` could overflow them keeps the
    // exact road until it has left (`window` steps). Answers whether it
    // could. Then Advance the watch.
    bool Hand(WindowWatch& watch, const BlockSums& block, uint32_t count, double shift, uint32_t window) noexcept {
        const bool huge = !(watch.Push(block, count, shift) <= kHugeDeviation * kHugeDeviation);
        if (huge) hugeUntil = steps + window;
        return huge;
    }
    // At a block end on the running sums: their content so far against what
    // will remain. True when exact sums must be formed.
    bool Endangered(double content, double remains, bool huge) noexcept {
        if (!(content <= peak)) peak = content;
        return huge || !(remains * WindowWatch::kDangerRatio >= peak);
    }
    // Why a catch-up starts.
    enum Cause : uint8_t { kResidue, kRenewal, kShift };
    // Starts a catch-up into a free exact set (none while one runs): answers
    // its index, or kNone.
    uint8_t Begin(Cause cause) noexcept {
        if (building != kNone) return kNone;
        const uint8_t b = phase == kExact ? static_cast<uint8_t>(1 - serving) : 0;
        building = b;
        caught = 0;
        if (phase == kFast) phase = kCatchUp;
        ++(cause == kResidue ? exactRuns : cause == kRenewal ? refreshes : reshifts);
        return b;
    }
    // The building set holds the window and serves from now: answers it.
    uint8_t Finish() noexcept {
        serving = building;
        building = kNone;
        return serving;
    }
    // After Finish: a catch-up from the running sums into a harmless window
    // goes back to them (answers true: the owner loads them from the set);
    // else the set serves.
    bool Settle(bool harmless) noexcept {
        const bool back = phase == kCatchUp && harmless;
        phase = back ? kFast : kExact;
        return back;
    }
    // A catch-up of `filled` values this step: the new value (age 1), then
    // older ones; `add` takes each age. True when the set holds them all.
    template <class Add>
    bool CatchUp(uint32_t filled, uint32_t rate, Add&& add) noexcept {
        add(1u);
        uint32_t held = caught + 1;
        const uint32_t stop = held + rate < filled ? held + rate : filled;
        while (held < stop) add(++held);
        caught = held;
        return held >= filled;
    }
    // Steps a catch-up of n values takes at most.
    static uint32_t CatchUpLength(uint32_t n) noexcept { return n / (kRate + 1) + 1; }
};

// ---------------------------------------------------------------------------
// A short window read afresh where its running sums cannot hold it.
// ---------------------------------------------------------------------------
// m values at(0..m-1) scaled by 2^-e (the largest below 2), their mean, and
// their deviations from it scaled again by 2^-f (the largest below 2): they
// square and sum without overflow or underflow whatever the values' size.
// The deviations are corrected by their own mean, so that a mean rounded
// by an ulp does not count against deviations of a few ulps.
struct ScaledDeviations {
    int e = 0, f = 0;
    double mean = 0.0, offset = 0.0;
    bool finite = true;  // no infinity among the values
    bool flat = false;   // every value the same (or not finite: no deviations)
    template <class At>
    ScaledDeviations(uint32_t m, At&& at) noexcept {
        double top = 0.0;
        for (uint32_t q = 0; q < m; ++q) top = std::fmax(top, std::fabs(at(q)));
        finite = std::isfinite(top);  // a NaN never enters a window
        if (!finite || top == 0.0) {
            flat = true;
            return;
        }
        e = std::ilogb(top);
        double sum = 0.0;
        for (uint32_t q = 0; q < m; ++q) sum += std::ldexp(at(q), -e);
        mean = sum / m;
        double rest = 0.0;
        for (uint32_t q = 0; q < m; ++q) rest += std::ldexp(at(q), -e) - mean;
        offset = rest / m;
        double far = 0.0;
        for (uint32_t q = 0; q < m; ++q) far = std::fmax(far, std::fabs((std::ldexp(at(q), -e) - mean) - offset));
        flat = far == 0.0;
        if (!flat) f = std::ilogb(far);
    }
    double Deviation(double v) const noexcept { return std::ldexp((std::ldexp(v, -e) - mean) - offset, -f); }
};

}  // namespace QxOrvantaLibrary
