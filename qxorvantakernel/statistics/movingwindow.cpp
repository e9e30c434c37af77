/*
 * Sets up, clears and rescales a window of values kept in a ring, and rebuilds from that ring what
 * is derived from it: the sums, the infinity counts and the extremes. Configure must succeed
 * before the rest has slots to work on. In guarded windows BlockEnd consults the watch and moves
 * the sum between a fast running phase and an exact one, filling an exact sum from the ring
 * through StartCatchUp, CatchUpStep and Built. Reload carries an exact result back into the
 * running sum.
 */
#include "qxorvantakernel/statistics/movingwindow.h"

#include <utility>

#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"

namespace QxOrvantaLibrary {

static_assert(MovingWindow::kMaxCapacity == StandardDeviation::kMaxMovingWindow,
              "one bound for every moving window");

// A capacity above the bound is refused before anything changes. The ring and suffix are built in
// locals and moved in only after the last allocation has succeeded, and Clear comes last because
// it walks the new arrays.
HRESULT MovingWindow::Configure(uint32_t capacity, Terms terms, bool extremes) noexcept {
    if (capacity > kMaxCapacity) return ORV_E_WINDOWZERO;
    Vector<double> ring;
    Vector<Range> suffix;
    try {
        ring.assign(capacity, 0.0);
        if (extremes) suffix.assign(capacity, Range{0.0, 0.0});
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    const bool guarded = terms != Terms::kNone && capacity > ExactPhase::kSmallWindow;
    if (guarded) {
        if (QX_FAILED(watch_.Configure(capacity, false))) return ORV_E_NOMEMORY;
        try {
            // Two sums, indexed by phase_.serving and phase_.building. They are kept when a later
            // Configure finds them already there.
            if (exact_.size() != 2) exact_.assign(2, ExactSum{});
        } catch (const LibraryException&) {
            return ORV_E_NOMEMORY;
        }
    }
    ring_ = std::move(ring);
    suffix_ = std::move(suffix);
    half_ = capacity / 2;
    capacity_ = capacity;
    terms_ = terms;
    extremes_ = extremes;
    guarded_ = guarded;
    Clear();
    return S_OK;
}

void MovingWindow::Clear() noexcept {
    for (double& x : ring_) x = 0.0;
    sum_.Clear();
    lap_.Clear();
    posInf_ = negInf_ = 0;
    position_ = 0;
    full_ = false;
    for (Range& r : suffix_) r = Range{0.0, 0.0};
    run_ = done_ = kNothing;
    toForm_ = nans_ = 0;
    ClearGuard();
}

void MovingWindow::ClearGuard() noexcept {
    peak_ = 0.0;
    phase_.Clear();
    watch_.Clear();
    block_ = BlockSums{};
    inBlock_ = 0;
}

void MovingWindow::Rescale(int32_t from, int32_t to) noexcept {
    for (double& x : ring_) QxOrvantaKernelQxCom::ScaleByPowerOfTen(&x, from, to);
    if (extremes_) RebuildExtremes();
    if (terms_ == Terms::kNone) return;
    if (guarded_) {
        // The watch's magnitudes scale with the terms; exact sums that serve
        // or catch up are formed again from the ring, as the sums are.
        double f = 1.0;
        QxOrvantaKernelQxCom::ScaleByPowerOfTen(&f, from, to);
        // A squared term scales by the factor twice: from exponent 0 to 3, f is 0.001 and m about
        // 0.000001.
        const double m = std::fabs(terms_ == Terms::kSquares ? f * f : f);
        watch_.Scale(m);
        block_.s2 *= m;
        phase_.peak *= m;
        if (phase_.phase != ExactPhase::kFast) {
            // The sum under construction is preferred. It is refilled from the whole ring here, so
            // it can serve at once, and serving must take its index before building is reset.
            ExactSum& e = exact_[phase_.building != ExactPhase::kNone ? phase_.building : phase_.serving];
            e.Clear();
            for (uint32_t i = 0; i < Filled(); ++i) {
                const double t = Term(ring_[i]);
                if (std::isfinite(t)) e.Add(t);
            }
            phase_.serving = phase_.building != ExactPhase::kNone ? phase_.building : phase_.serving;
            phase_.building = ExactPhase::kNone;
            phase_.phase = ExactPhase::kExact;
        }
    }
    Resum();
}

// Walking backwards makes suffix_[i] cover slot i to the end of its half. With capacity 5, half_
// is 2 and the range restarts at slot 1, so slots 0-1 and 2-4 stay apart.
void MovingWindow::RebuildExtremes() noexcept {
    Range r = kNothing;
    for (uint32_t i = capacity_; i-- > 0;) {
        if (i + 1 == half_) r = kNothing;  // each half on its own
        suffix_[i] = r = Before(ring_[i], r);
    }
    // A position at the end of the ring counts as slot 0. With capacity 8 and q 6, run_ covers
    // slots 4 and 5 and done_ slots 0 to 3; with q 2 before the first lap is full, done_ is
    // kNothing.
    const uint32_t q = position_ == capacity_ ? 0 : position_;
    const uint32_t from = q < half_ ? 0 : half_;  // the half being written
    run_ = kNothing;
    for (uint32_t i = from; i < q; ++i) run_ = Newer(run_, Range{ring_[i], ring_[i]});
    // The other half, whole while it holds values.
    const uint32_t other = from == 0 ? half_ : 0, otherEnd = from == 0 ? capacity_ : half_;
    done_ = other < otherEnd && (full_ || from == half_) ? suffix_[other] : kNothing;
    toForm_ = 0;
    nans_ = 0;
    for (const double x : ring_) nans_ += std::isnan(x) ? 1 : 0;
}

void MovingWindow::Resum() noexcept {
    // The sums again, in slot order: the lap sum over the slots written in
    // this lap, the window's over every slot it holds.
    sum_.Clear();
    lap_.Clear();
    posInf_ = negInf_ = 0;
    const uint32_t filled = Filled();
    // At the end of a lap this is 0, so lap_ stays empty.
    const uint32_t lap = position_ < capacity_ ? position_ : 0;
    for (uint32_t i = 0; i < filled; ++i) {
        const double t = Term(ring_[i]);
        if (std::isfinite(t)) {
            sum_.Add(t);
            if (i < lap) lap_.Add(t);
        } else {
            CountNonFinite(t, 1);
        }
    }
    peak_ = std::fabs(sum_.Value());
}

// ---------------------------------------------------------------------------
// Longer windows: exact sums where the running sum would keep a residue.
// ---------------------------------------------------------------------------
void MovingWindow::BlockEnd() noexcept {
    ExactPhase& g = phase_;
    const uint32_t count = inBlock_;
    g.steps += count;
    inBlock_ = 0;
    // The finished block is handed over before block_ is emptied, and the watch advances before it
    // is read.
    const bool huge = g.Hand(watch_, block_, count, 0.0, capacity_);
    block_ = BlockSums{};
    watch_.Advance();
    const WindowWatch::Look look = watch_.At(0.0);
    g.remaining = look.remaining;
    if (g.phase == ExactPhase::kFast) {
        if (g.Endangered(look.total, look.remaining, huge)) StartCatchUp(ExactPhase::kResidue);
    } else if (g.phase == ExactPhase::kExact && g.building == ExactPhase::kNone && Harmless()) {
        Reload(exact_[g.serving]);
        g.phase = ExactPhase::kFast;
    }
}

bool MovingWindow::Harmless() const noexcept {
    const ExactPhase& g = phase_;
    // What the window holds against what outlives the horizon: the
    // magnitudes of the blocks wholly inside, the last block end's.
    const WindowWatch::Look look = watch_.At(0.0);
    // Written as a product, the test also holds when both magnitudes are zero.
    return g.steps >= g.hugeUntil && look.remaining * WindowWatch::kExitRatio >= look.spread;
}

void MovingWindow::Reload(const ExactSum& e) noexcept {
    const ExactSum::Reading r = e.Read();
    // Scaling the two parts separately keeps the low part as the carry; Value() would round them
    // into one double.
    const double hi = ScaleBy(r.hi, r.exponent), lo = ScaleBy(r.lo, r.exponent);
    sum_.sum = hi;
    sum_.carry = lo;
    phase_.peak = watch_.At(0.0).total;
}

void MovingWindow::StartCatchUp(ExactPhase::Cause cause) noexcept {
    const uint8_t b = phase_.Begin(cause);
    if (b == ExactPhase::kNone) return;
    // An earlier use may have left terms in this sum.
    exact_[b].Clear();
    CatchUpStep();
}

void MovingWindow::CatchUpStep() noexcept {
    ExactPhase& g = phase_;
    ExactSum& e = exact_[g.building];
    if (g.CatchUp(Filled(), ExactPhase::kRate, [&](uint32_t age) {
            const double t = Term(Back(age));
            // Infinities and NaN stay out of the exact sum; Resum likewise passes them to
            // CountNonFinite.
            if (std::isfinite(t)) e.Add(t);
        }))
        Built();
}

void MovingWindow::Built() noexcept {
    const uint8_t b = phase_.Finish();
    // The running sum is reloaded only if Settle agrees, given whether the window is harmless now.
    if (phase_.Settle(Harmless())) Reload(exact_[b]);
}

}  // namespace QxOrvantaLibrary
