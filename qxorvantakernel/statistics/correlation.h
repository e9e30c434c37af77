// Correlation of N channels with one reference signal over a grid of lags
// minimum, minimum + step, ..., maximum. A lag t >= 0 pairs (x(i), r(i - t)),
// a lag t < 0 (x(i + t), r(i)); from the moments of each lag's pairs one of
// five forms is evaluated over a moving window, over batches or over
// everything since the last reset.
//
// A lag's moments are kept centred (LagMoments, ChannelMoments): the count,
// each sequence's mean and sum of squared deviations from it, and the
// co-moment of the pairs. A pair joins a set of them with Welford's update,
// and two sets merge with the pairwise formulas; nothing is ever taken out
// again. A mean is kept as a value of its own set (the shift) and the mean's
// offset from it, so a set far from 0 keeps the digits of its spread, and
// each lag's sets are about values of that lag's own pairs.
//
// A moving window is the merge of two sets that hold only pairs inside it
// (the window's parts below): a pair that left leaves nothing behind, and no
// rounding is ever larger than that of the pairs the window holds. A lap of W
// samples is cut into K segments of about sqrt(2W) samples. The window of a
// sample in segment h is
//  - the samples of the last lap from the next position to the end of
//    segment h, with the K - 2 whole segments before segment h - 1: an entry
//    of segment h's array, formed backwards during segment h - 1, one pair a
//    step, from the merge of the segment totals;
//  - segment h - 1 and this lap's samples of segment h so far: a running set
//    restarted at the start of segment h - 1.
// A step joins the new pair to two running sets, forms one array entry,
// merges at most one segment total and evaluates one merge: the same few
// operations in every cycle, whatever the values.
//
// Nothing allocates after Configure: Step, Evaluate and the resets run on the
// cyclic road. A reset writes the histories and O(N L) and never the parts:
// each set carries the generation it was last written in, and a set of an
// older generation reads as empty (PartStore).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// A ring of the last `capacity` samples. Back(d) is the sample taken d pushes
// ago (1 <= d <= capacity). Capacity 0 keeps nothing. Each sample keeps the
// length of the run of equal values (==, so zeros of either sign are one
// value) that ends with it, so a stretch of one value is told at once.
class HistoryRing {
public:
    // Above UINT32_MAX 0xA204200D; no memory 0xA2042001 (the ring stays as it was).
    // Clear writes the values (8 bytes a slot), not the run lengths.
    HRESULT Configure(uint64_t capacity) noexcept;
    void Clear() noexcept;
    void Push(double x) noexcept {
        if (capacity_ == 0) return;
        run_ = run_ != 0 && x == values_[head_ == 0 ? capacity_ - 1 : head_ - 1] ? run_ + (run_ != UINT32_MAX) : 1;
        values_[head_] = x;
        runs_[head_] = run_;
        if (++head_ == capacity_) head_ = 0;
    }
    double Back(uint32_t d) const noexcept { return values_[Slot(d)]; }
    // Whether the m samples from Back(d) back hold one value.
    bool OneValue(uint32_t d, uint32_t m) const noexcept { return runs_[Slot(d)] >= m; }
    uint32_t Capacity() const noexcept { return capacity_; }

private:
    uint32_t Slot(uint32_t d) const noexcept { return head_ >= d ? head_ - d : head_ + (capacity_ - d); }

    Vector<double> values_;
    Vector<uint32_t> runs_;  // per slot: the run ending with its sample
    uint32_t capacity_ = 0;
    uint32_t head_ = 0;  // the slot the next sample overwrites
    uint32_t run_ = 0;   // the newest sample's run; 0 before any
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

// A set of a lag's pairs: their count and the reference's moments. The mean
// is shift + mean, the shift a value of the set; m2 sums the squared
// deviations from the mean.
struct LagMoments {
    double n = 0.0, shift = 0.0, mean = 0.0, m2 = 0.0;
};
// The same set's channel values, and co the sum of the products of both
// sequences' deviations from their means (types 1 and 2: their mean).
struct ChannelMoments {
    double shift = 0.0, mean = 0.0, m2 = 0.0, co = 0.0;
};

// The sets of moments: per set L LagMoments, L x N ChannelMoments and the
// generation it was written in. A set whose stamp is
// not the store's generation is empty, so emptying every set is one
// increment; when the counter wraps the stamps (one word a set) are cleared
// once, so no set of an earlier lap of the counter reads as current.
class PartStore {
public:
    PartStore() noexcept = default;
    PartStore(const PartStore&) = delete;
    PartStore& operator=(const PartStore&) = delete;
    ~PartStore() { Release(); }

    // Allocates sets x (L + L N) moments, untouched; false without memory
    // (nothing held then).
    bool Allocate(size_t sets, uint32_t lags, uint32_t channels) noexcept;
    // Writes both blocks once (the memory is the store's from then on) and
    // empties every set.
    void Initialise() noexcept;
    void Release() noexcept;
    size_t Sets() const noexcept { return sets_; }

    void EmptyAll() noexcept {
        if (++generation_ == 0) [[unlikely]] {
            for (size_t s = 0; s < sets_; ++s) stamps_[s] = 0;
            generation_ = 1;
        }
    }
    bool Current(size_t s) const noexcept { return stamps_[s] == generation_; }
    void Stamp(size_t s) noexcept { stamps_[s] = generation_; }
    // Empty from now on (the generation is never 0).
    void MarkEmpty(size_t s) noexcept { stamps_[s] = 0; }
    LagMoments* Lag(size_t s) noexcept { return lag_ + s * lags_; }
    ChannelMoments* Channels(size_t s) noexcept { return ch_ + s * lags_ * channels_; }
    // L counts of 0: what a set of an older generation reads as.
    const LagMoments* EmptyLag() const noexcept { return empty_; }
    // Where the counter stands (a test reaches its wrap with it).
    uint32_t Generation() const noexcept { return generation_; }
    void SetGeneration(uint32_t g) noexcept { generation_ = g; }

private:
    void* blocks_[2] = {nullptr, nullptr};
    size_t sets_ = 0;
    size_t lags_ = 0, channels_ = 0;
    ChannelMoments* ch_ = nullptr;
    LagMoments* lag_ = nullptr;
    LagMoments* empty_ = nullptr;
    uint32_t* stamps_ = nullptr;
    uint32_t generation_ = 1;
};

class Correlation : public virtual OrvBase {
public:
    static constexpr uint16_t kMoving = 1;
    static constexpr uint16_t kBatch = 2;
    static constexpr uint16_t kCumulative = 3;
    // A lag holding up to this many pairs reads its coefficient from them
    // where the moments cannot hold their spreads.
    static constexpr uint32_t kFewPairs = 32;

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
    // Settings that keep the sizes (type, batch and cumulative mode, a batch
    // window) keep the memory and reset; others give the old memory back
    // before taking the new, and a failure holds none.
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
    // A batch starts afresh: its count and the moments; the histories, the
    // total count and the results stay.
    HRESULT ResetSums() noexcept;
    void SetKeepHistory(bool keep) noexcept { keepHistory_ = keep ? 1 : 0; }
    void ClearConfigured() noexcept { configured_ = 0; }

    const CorrelationSettings& Settings() const noexcept { return settings_; }
    uint32_t Lags() const noexcept { return lags_; }
    uint32_t Channels() const noexcept { return settings_.channels; }
    uint64_t TotalCount() const noexcept { return total_; }
    uint64_t BatchCount() const noexcept { return batch_; }
    double Value(uint32_t channel, uint32_t lag) const noexcept { return values_[size_t(channel) * lags_ + lag]; }
    // A moving window of `window` samples: the segments its lap is cut into,
    // and the position in the lap where segment g starts (g = 0 .. K).
    static uint32_t Segments(uint32_t window) noexcept;
    static uint32_t SegmentStart(uint32_t window, uint32_t segments, uint32_t g) noexcept {
        return static_cast<uint32_t>(uint64_t(window) * g / segments);
    }

private:
    // A set of moments of every lag: L LagMoments, then N per lag.
    struct Set {
        const LagMoments* lag;
        const ChannelMoments* ch;
    };
    struct OutSet {
        LagMoments* lag;
        ChannelMoments* ch;
        operator Set() const noexcept { return {lag, ch}; }
    };
    // A set to read: an empty one where it was not written since the reset.
    Set In(size_t s) noexcept {
        if (!store_.Current(s)) [[unlikely]]
            return {store_.EmptyLag(), store_.Channels(0)};
        return {store_.Lag(s), store_.Channels(s)};
    }
    // A set the caller writes whole (every lag's count).
    OutSet Out(size_t s) noexcept {
        store_.Stamp(s);
        return {store_.Lag(s), store_.Channels(s)};
    }
    // The moving window's sets: two running ones and the partial middle
    // (current from every reset on), the segment totals and two arrays.
    static constexpr size_t kRunning = 0, kMiddle = 2, kTotals = 3;
    size_t Total(uint32_t g) const noexcept { return kTotals + g; }
    size_t Entry(uint32_t array, uint32_t e) const noexcept {
        return kTotals + segments_ + size_t(array) * arrayLength_ + e;
    }
    // Whether the settings keep the histories and sets of the ones in force.
    bool SameSizes(const CorrelationSettings& s) const noexcept;
    // Gives back every history, set and result.
    void ReleaseMemory() noexcept;

    bool OutputsFit(const Outputs& out) const noexcept {
        return out.valueCount == size_t(lags_) * settings_.channels && out.channelCount == settings_.channels;
    }
    // Lag k in samples, and its distance |lag|.
    int64_t LagOf(uint32_t k) const noexcept { return int64_t(settings_.minLag) + int64_t(k) * settings_.step; }
    // The new sample's pairs join `count` running sets in place.
    template <int kCount>
    void JoinNew(double r, const double* x, const OutSet (&sets)[kCount]) noexcept;
    // Lag k's pairs of the sample `age` before the new one (before it joined
    // the histories) join `in`, into `out`.
    void JoinOld(OutSet out, Set in, uint32_t age) noexcept;
    // out = a merged with b (either may be empty; out may be a).
    void Merge(OutSet out, Set a, Set b) noexcept;
    void Copy(OutSet out, Set in) noexcept;
    // Empty: every lag's count 0 (its channels' moments are not read then).
    void Clear(OutSet s) noexcept;
    // Every set empty (the running ones and the middle written, the others
    // by their generation), the moving window at its first sample.
    void ClearSets() noexcept;
    // Moving window: the structure's step before the sample joins the
    // histories, and the start of a segment.
    void MovingStep(double r, const double* x) noexcept;
    void StartSegment() noexcept;
    // The values of sets a and b merged (b null: a alone), then the extremes.
    void EvaluateFrom(Set a, const Set* b) noexcept;
    // The form of the type from merged moments of lag k and a channel; a NaN
    // where the form failed.
    double FormOf(const LagMoments& r, const ChannelMoments& x) const noexcept;
    // The value a form reads: a NaN as 0, a coefficient past 1 (a failed
    // form) as an infinity of its sign.
    double Reported(double v) const noexcept;
    // A moving window's coefficient of lag k and channel c from its pairs in
    // the histories, scaled by powers of two (ScaledDeviations): for few
    // pairs whose spreads the moments cannot hold.
    [[gnu::noinline]] double DirectCoefficient(uint32_t k, uint32_t c) const noexcept;
    // Pairs of lag k held (moving window).
    uint32_t PairCount(uint32_t k) const noexcept;
    // Each channel's curve: its largest and smallest value and their lags.
    void Extremes() noexcept;

    CorrelationSettings settings_;
    uint32_t lagNeg_ = 0;
    uint32_t lagPos_ = 0;
    uint32_t lags_ = 0;
    uint32_t window_ = 0;  // 0 in mode 3
    uint8_t keepHistory_ = 1;
    uint64_t batch_ = 0;
    uint64_t total_ = 0;
    HistoryRing refHistory_;
    Vector<HistoryRing> channelHistories_;
    PartStore store_;
    bool sized_ = false;  // the histories and sets fit settings_
    // Types 1 and 2 keep the covariance (the mean of the deviations'
    // products) where the others keep their sum: it stays in the range
    // wherever the mean of products does, without a scale that would push
    // products of tiny values into the subnormals.
    bool meanCo_ = false;
    Vector<ChannelMoments> merged_;       // N: a lag's window merged for its forms
    Vector<double> values_;               // N x L
    Vector<double> minimum_, maximum_;
    Vector<int32_t> minimumLag_, maximumLag_;
    // Moving window (mode 1).
    Vector<uint32_t> starts_;  // K + 1 segment starts
    uint32_t segments_ = 0;    // K
    size_t arrayLength_ = 0;   // entries of an array: the longest segment
    uint32_t position_ = 0;    // the next sample's position in its lap
    uint32_t segment_ = 0;     // the segment of the last sample
    uint32_t entry_ = 0;       // the array entry that holds the last sample's window
    uint8_t current_ = 0;      // the running set restarted at this segment's start
    uint8_t serving_ = 0;      // the array of this segment
    uint32_t toBuild_ = 0;     // entries of the next segment's array still to form
    uint32_t toMerge_ = 0;     // segment totals still to merge into the partial middle
    uint32_t mergeSlot_ = 0;   // the next of them
};

}  // namespace QxOrvantaLibrary
