// Correlation of N channels with one reference signal over a grid of lags
// minimum, minimum + step, ..., maximum. Every lag keeps power sums of the
// reference values, the channel values and their products over the pairs
// (x(i), r(i - t)) for a lag t >= 0 and (x(i + t), r(i)) for t < 0; from them
// one of five forms is evaluated over a moving window, over batches or over
// everything since the last reset.
//
// Every lag's sums are kept about shifts (the first value each took), and the
// products are those of the shifted values: far from zero, raw sums of x r
// cancel to nothing. A moving window whose running sums could keep what a
// value leaves (an infinity, a value far larger than what stays, sums that
// could overflow, drift from their shift or have rounded off long enough)
// takes its sums exactly for that stretch (windowguard.h): a window up to
// ExactPhase::kSmallWindow rebuilds the lag in the step from the histories,
// which hold exactly its pairs; a longer one forms exact sums of every lag
// ahead, over a third of a window, and serves from them until the window is
// harmless again.
//
// Nothing allocates after Configure: Step, Evaluate and the resets run on the
// cyclic road.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/statistics/exactsum.h"
#include "qxorvantakernel/statistics/powersummoments.h"
#include "qxorvantakernel/statistics/windowguard.h"

namespace QxOrvantaLibrary {

// A ring of the last `capacity` samples. Back(d) is the sample taken d pushes
// ago (1 <= d <= capacity). Capacity 0 keeps nothing.
class HistoryRing {
public:
    // Above UINT32_MAX 0xA204200D; no memory 0xA2042001 (the ring stays as it was).
    HRESULT Configure(uint64_t capacity) noexcept;
    void Clear() noexcept;
    void Push(double x) noexcept {
        if (capacity_ == 0) return;
        values_[head_] = x;
        if (++head_ == capacity_) {
            head_ = 0;
            full_ = 1;
        }
    }
    double Back(uint32_t d) const noexcept {
        const uint32_t i = head_ >= d ? head_ - d : head_ + (capacity_ - d);
        return values_[i];
    }
    uint32_t Capacity() const noexcept { return capacity_; }

private:
    Vector<double> values_;
    uint32_t capacity_ = 0;
    uint32_t head_ = 0;  // the slot the next sample overwrites
    uint8_t full_ = 0;
};

// What Configure takes; also the module's stored settings.
struct CorrelationSettings {
    int32_t minLag = 0;
    int32_t maxLag = 10;
    uint32_t step = 1;
    uint32_t channels = 1;
    uint16_t type = 2;
    uint16_t mode = 2;
    uint32_t window = 400;

    uint32_t NegativeLags() const noexcept { return static_cast<uint32_t>(-static_cast<int64_t>(minLag) / step); }
    uint32_t PositiveLags() const noexcept { return static_cast<uint32_t>(static_cast<int64_t>(maxLag) / step); }
    uint64_t Lags() const noexcept { return uint64_t(NegativeLags()) + 1 + PositiveLags(); }
};

// The lag grid of a minimum, a maximum and a step: the lags are widened
// outward to multiples of the step. A minimum above 0, a maximum below 0, a
// step of 0 or of 2^31 and more, or widened lags outside 32 bits: 0xA2042024
// and nothing stored.
HRESULT SetLagGrid(CorrelationSettings& s, int64_t minLag, int64_t maxLag, uint64_t step) noexcept;

// The checks of a complete set of settings, in the order the modules answer
// them: lags and step 0xA2042024, channel count 0 0xA204100C, mode 0xA2042028,
// type 0xA2042027, a moving window of 0 0xA204200D; then the sizes: an area of
// L x 8 bytes past 32 bits 0xA2042024, of N x 8 or L x N x 8 bytes
// 0xA204100C, a history past 32 bits 0xA204200D.
HRESULT CheckCorrelationSettings(const CorrelationSettings& s) noexcept;

class Correlation : public virtual OrvBase {
public:
    static constexpr uint16_t kMoving = 1;
    static constexpr uint16_t kBatch = 2;
    static constexpr uint16_t kCumulative = 3;
    // Short moving windows form one lag afresh every kRenewal samples.
    static constexpr uint64_t kRenewal = 4096;

    // The five output ranges of Step, Evaluate and GetResults.
    struct Outputs {
        double* values;  // L x N, channel-major
        size_t valueCount;
        double* minimum;
        int32_t* minimumLag;
        double* maximum;
        int32_t* maximumLag;
        size_t channelCount;
    };

    Correlation() noexcept { initialized_ = 1; }

    // Checks (CheckCorrelationSettings) before anything changes; then both
    // flags clear until everything is sized (no memory 0xA2042001) and reset.
    HRESULT Configure(const CorrelationSettings& s, bool keepHistory) noexcept;
    // Configure's checks for a new type alone, then Reset.
    HRESULT SetType(uint16_t type) noexcept;

    // One sample: the reference r and one value per channel. restart starts a
    // batch (mode 2), force evaluates whatever the batch count (mode 2). A NaN
    // anywhere takes nothing: the held results are handed out, unless force
    // asks for the evaluation of the pairs taken so far.
    HRESULT Step(double r, const double* x, size_t n, uint8_t* newValue, const Outputs& out, bool restart,
                 bool force) noexcept;
    HRESULT Evaluate() noexcept;
    HRESULT GetResults(const Outputs& out) const noexcept;
    HRESULT Reset() noexcept;
    HRESULT ResetSums() noexcept;
    void SetKeepHistory(bool keep) noexcept { keepHistory_ = keep ? 1 : 0; }
    void ClearConfigured() noexcept { configured_ = 0; }

    const CorrelationSettings& Settings() const noexcept { return settings_; }
    uint32_t Lags() const noexcept { return lags_; }
    uint32_t Channels() const noexcept { return settings_.channels; }
    uint64_t TotalCount() const noexcept { return total_; }
    uint64_t BatchCount() const noexcept { return batch_; }
    double Value(uint32_t channel, uint32_t lag) const noexcept { return values_[size_t(channel) * lags_ + lag]; }
    // Lags rebuilt from the histories since Configure (windows up to
    // ExactPhase::kSmallWindow): each rebuild starts its lag's reference sums
    // afresh, and nothing else does.
    uint64_t Rebuilds() const noexcept;
    // A longer moving window's phase, and how often each road was taken.
    const ExactPhase& Phase() const noexcept { return phase_; }

private:
    // Exact sums of every lag of a moving window, about one shift for the
    // reference and one per channel.
    // Once every lag holds a whole window, the reference's sums of the lags
    // up to 0 are those of lag 0, and so are a channel's of the lags from 0
    // on: a set formed from then on (`shared`) keeps lag 0's alone.
    struct ExactLags {
        Vector<ExactSum> ref;    // 2 per lag: dr, dr^2
        Vector<ExactSum> cells;  // 3 per channel and lag: dx, dx^2, dx dr
        Vector<double> shifts;   // [0] the reference, [1 + c] channel c
        uint8_t shared = 0;
    };
    // The sums of lag k that hold the reference's, or channel c's values
    // (the product's are the channel's [2]).
    const ExactSum* RefSums(const ExactLags& e, uint32_t k) const noexcept {
        return e.ref.data() + 2 * size_t(e.shared && k < lagNeg_ ? lagNeg_ : k);
    }
    const ExactSum* ChannelSums(const ExactLags& e, uint32_t k, uint32_t c) const noexcept {
        return e.cells.data() + 3 * (size_t(c) * lags_ + (e.shared && k > lagNeg_ ? lagNeg_ : k));
    }
    bool OutputsFit(const Outputs& out) const noexcept {
        return out.valueCount == size_t(lags_) * settings_.channels && out.channelCount == settings_.channels;
    }
    // The pairs the new sample forms (before it joins the histories): ref(k,
    // r) for each lag, then pair(k, c, x, r) for each channel.
    template <class Ref, class Pair>
    void ForNewPairs(double r, const double* x, Ref&& ref, Pair&& pair) const noexcept;
    // The pairs whose later sample is now W samples back (before the new
    // sample joins the histories): each lag's pairs, then its ref.
    template <class Ref, class Pair>
    void ForLeavingPairs(Ref&& ref, Pair&& pair) const noexcept;
    // The pairs of the later sample `age` back (1: the newest, after it
    // joined the histories), of every lag that holds one.
    template <class Ref, class Pair>
    void ForPairsAt(uint32_t age, Ref&& ref, Pair&& pair) const noexcept;
    void AddPairs(double r, const double* x) noexcept;
    void RemovePairs() noexcept;
    // Moving window: the lags whose sums ask for it, from the histories.
    void RebuildWhereNeeded() noexcept;
    // Longer moving windows (windowguard.h).
    void ExactRef(ExactLags& e, uint32_t k, double r, bool remove) noexcept;
    void ExactPair(ExactLags& e, uint32_t k, uint32_t c, double x, double r, bool remove) noexcept;
    // The pairs of the later sample `age` back (ForPairsAt) into or out of
    // exact sums. The one road of every exact update (catch-up, the leaving
    // pairs before the push, the new ones after it): rare code that is not
    // shared is out of the cache when its step comes.
    [[gnu::noinline]] void ExactPairsAt(ExactLags& e, uint32_t age, bool remove) noexcept;
    // The same for the running sums of the lags already loaded while
    // unloading: they run beside the exact sums until the last is loaded.
    [[gnu::noinline]] void RunningPairsAt(uint32_t age, bool remove) noexcept;
    // After the sample joined the histories: the watch's blocks and the
    // exact sums' catch-up.
    void Guard(double r, const double* x) noexcept;
    [[gnu::noinline]] void BlockEnd() noexcept;
    // The exact sums' shifts against where sequence shiftLook_ goes (a
    // block end's look on exact sums, a sequence a step).
    [[gnu::noinline]] void ShiftLook() noexcept;
    [[gnu::noinline]] void StartCatchUp(ExactPhase::Cause cause) noexcept;
    [[gnu::noinline]] void CatchUpStep() noexcept;
    void Built() noexcept;
    bool Harmless() const noexcept;
    // The running sums formed afresh from the serving exact sums, lag by lag
    // (a lag a step where a block has room, else over kUnloadSteps steps);
    // then they serve again.
    void StartUnload() noexcept;
    [[gnu::noinline]] void UnloadStep() noexcept;
    // Pairs of lag k held (moving window).
    double PairCount(uint32_t k) const noexcept;
    // The lag-0 running sums' shift of sequence s (0 the reference, 1 + c
    // channel c): the watch's reference.
    double SequenceShift(uint32_t s) const noexcept;
    // Where exact sums of sequence s formed now should take their shift.
    double NewShift(uint32_t s) const noexcept;
    [[gnu::noinline]] HRESULT EvaluateExact(const ExactLags& e) noexcept;
    HRESULT EvaluateRunning() noexcept;
    // The values' last touch: a covariance (types 3 to 5) whose reference or
    // channel held one value over all of its lag's pairs is 0, as its exact
    // value is (sums about a shift far from that value would leave rounding
    // there, and a spread of 0 make it infinite); then the extremes of each
    // channel's curve.
    void Extremes() noexcept;
    // Moving window: how many values up to the new one of each sequence are equal.
    void NoteRuns(double r, const double* x) noexcept;
    void ClearGuard() noexcept;
    // Whether lag k's sums need a rebuild; `all` asks every sum, else only
    // those a removal asked to look.
    bool LagNeedsRebuild(uint32_t k, bool all) noexcept;
    void RebuildLag(uint32_t k) noexcept;
    void ClearSums() noexcept;
    // Adds the pair (x, r) of channel c to lag k's sums. Both pair helpers
    // are inlined into the loops over lags and channels: a call a pair costs
    // about as much as the pair.
    [[gnu::always_inline]] void AddPair(uint32_t k, uint32_t c, double x, double r) noexcept {
        PowerSumMoments& xs = channelSums_[size_t(c) * lags_ + k];
        xs.Add<2>(x);
        products_[size_t(c) * lags_ + k].Add<1>((x - xs.Shift()) * (r - refSums_[k].Shift()));
    }
    // Takes the pair out again; answers whether the channel sums ask for a look.
    [[gnu::always_inline]] bool RemovePair(uint32_t k, uint32_t c, double x, double r) noexcept {
        PowerSumMoments& xs = channelSums_[size_t(c) * lags_ + k];
        const double p = (x - xs.Shift()) * (r - refSums_[k].Shift());
        products_[size_t(c) * lags_ + k].Remove<1>(p);
        xs.Remove<2>(x);
        return xs.Looking();
    }
    // Lag k's reference sums as every channel's form needs them: mean about
    // the shift, the shift, and (type 5) the standard deviation.
    struct LagReference {
        double mean, shift, sd;
    };
    double Form(uint32_t k, uint32_t c, const LagReference& ref) const noexcept;
    // Form's coefficient v of n pairs past 1 or of few pairs (spreads sx and
    // sr): read from the pairs where the sums could not hold them.
    [[gnu::noinline]] double Coefficient(uint32_t k, uint32_t c, double v, double n, double sx,
                                         double sr) const noexcept;
    // The coefficient of lag k and channel c from its pairs in the histories
    // (ScaledDeviations): for few pairs whose spreads the sums cannot hold.
    [[gnu::noinline]] double DirectCoefficient(uint32_t k, uint32_t c) const noexcept;
    // Sequence s (0 the reference, 1 + c channel c) held one value over lag
    // k's pairs (moving window).
    bool Flat(uint32_t s, uint32_t k) const noexcept;
    // The form of the type from n pairs: mp the mean of the products of the
    // shifted values, mx and a the channel's shifted mean and shift, sx its
    // standard deviation (type 5); a NaN where the form failed.
    double FormOf(double n, double mp, double mx, double a, double sx, const LagReference& ref) const noexcept;
    // The value a form reads: a NaN as 0, a coefficient past 1 (a failed
    // form) as an infinity of its sign.
    double Reported(double v) const noexcept;

    CorrelationSettings settings_;
    uint32_t lagNeg_ = 0;
    uint32_t lagPos_ = 0;
    uint32_t lags_ = 0;
    uint32_t window_ = 0;  // 0 in mode 3
    uint8_t keepHistory_ = 1;
    uint8_t looking_ = 0;  // a removal asked its sums to be looked at
    uint8_t guarded_ = 0;  // a moving window longer than ExactPhase::kSmallWindow
    uint64_t batch_ = 0;
    uint64_t total_ = 0;
    HistoryRing refHistory_;
    Vector<HistoryRing> channelHistories_;
    Vector<PowerSumMoments> refSums_;      // L
    Vector<PowerSumMoments> channelSums_;  // N x L
    Vector<PowerSumMoments> products_;     // N x L
    Vector<double> values_;                // N x L
    Vector<double> minimum_, maximum_;
    Vector<int32_t> minimumLag_, maximumLag_;
    // A rebuild's samples, sized at configuration (short moving windows).
    Vector<double> scratchRef_, scratchX_, scratchP_;
    // Moving window, per sequence (0 the reference, 1 + c channel c): for
    // each of its newest reach + 1 values (a ring by sample, runHead_ the
    // newest), how many values up to it are all equal (at most UINT32_MAX);
    // and the sample count at which one of them last covered the fewest
    // pairs a lag holds. A lag's pairs take a sequence up to reach samples
    // back: a run that ended may still fill them.
    Vector<uint32_t> runs_;
    Vector<uint64_t> longRun_;
    uint32_t runSpan_ = 0;
    uint32_t runHead_ = 0;
    uint32_t RunAt(uint32_t s, uint32_t age) const noexcept {
        const uint32_t i = runHead_ >= age - 1 ? runHead_ - (age - 1) : runHead_ + runSpan_ - (age - 1);
        return runs_[size_t(s) * runSpan_ + i];
    }
    // Longer moving windows: the watch's sequences are the reference (0) and
    // the channels (1 + c), each about the lag-0 running sums' shift.
    ExactPhase phase_;
    WindowWatch watch_;
    Vector<BlockSums> blocks_;  // being filled, per sequence
    Vector<double> peaks_;      // per sequence: the running sums' largest content since formed
    Vector<double> laggedX_;    // per channel: lag 0's exact mean and spread, for the lags that share them
    Vector<double> budgets_;    // per sequence: content summed since formed
    uint32_t inBlock_ = 0;
    uint32_t refreshLag_ = 0;   // short windows: the lag the next renewal rebuilds
    // A catch-up first clears its set over this many steps (at most
    // kPrepareSteps, a quarter of a block); the watch looks that much further.
    static constexpr uint32_t kPrepareSteps = 32;
    static constexpr uint32_t kUnloadSteps = 8;
    uint32_t prepareSteps_ = 1;
    uint32_t unloadSteps_ = kUnloadSteps;
    uint32_t cleared_ = 0;      // sums of the building set cleared so far
    uint32_t reloaded_ = 0;     // lags back on the running sums while unloading
    uint8_t unloading_ = 0;
    uint8_t heldByRunning_ = 0;  // the running sums hold the window the set catching up forms
    static constexpr uint32_t kNoLook = UINT32_MAX;
    uint32_t shiftLook_ = kNoLook;  // the sequence the next shift look takes
    ExactLags exact_[2];        // one serves while the other catches up
};

}  // namespace QxOrvantaLibrary
