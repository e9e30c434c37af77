// Standard deviation of N channels at once, each over a moving window of the
// last n samples, over consecutive batches of n samples, or cumulatively since
// the last reset. A channel keeps the decimal exponent of its first value and
// rescales later values to it; a new unit word restarts the channel.
//
// Cyclic mode: the channel values are the raw 8-byte slots of area 2, which
// the host writes (each read with the channel's type code and inversion flag);
// area 0 holds only time, enable and reset.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/statistics/exactsum.h"
#include "qxorvantakernel/statistics/powersummoments.h"
#include "qxorvantakernel/statistics/windowguard.h"

namespace QxOrvantaLibrary {

// One channel.
class StandardDeviation : public virtual OrvBase {
public:
    static constexpr uint16_t kMoving = 1;
    static constexpr uint16_t kBatch = 2;
    static constexpr uint16_t kCumulative = 3;
    // The ring of a moving window must be addressable with 32 bits.
    static constexpr uint32_t kMaxMovingWindow = UINT32_MAX / sizeof(double);

    StandardDeviation() noexcept { initialized_ = 1; }

    // Mode outside 1..3 0xA2042028; a moving or batch window of 0, or a moving
    // window whose ring would not fit 32 bits, 0xA204200D; no memory
    // 0xA2042001. Clears the channel; the configured flag tells success.
    // `lane`: the channel's place in its module (spreads the channels' rare
    // work over different cycles).
    HRESULT Configure(bool sampleCorrection, uint16_t mode, uint32_t window, uint32_t lane = 0) noexcept;
    // Starts the channel afresh: no samples, held results 0, no exponent taken.
    void Clear() noexcept;

    // One sample x with decimal exponent e and unit word u. The outputs get
    // the held standard deviation, exponent and unit word, *newValue whether
    // this sample made a new result. A NaN only hands out the held values.
    HRESULT Step(double x, int32_t e, uint32_t u, uint8_t* newValue, double* sd, int32_t* exponent,
                 uint32_t* unit) noexcept;
    // The held values alone (a NaN somewhere, or a disabled cycle).
    HRESULT HandOut(double* sd, int32_t* exponent, uint32_t* unit) const noexcept;
    const PowerSumMoments& Moments() const noexcept { return moments_; }
    // The moving window's phase: running sums, catching up exact sums, or
    // exact sums serving, and how often each road was taken.
    const ExactPhase& Phase() const noexcept { return phase_; }

private:
    // The exact sums of a moving window: of d = x - shift and of d^2.
    struct ExactSet {
        ExactSum s1, s2;
        double shift = 0.0;
        void Add(double x) noexcept {
            const double d = x - shift;
            s1.Add(d);
            s2.Add(d * d);
        }
        void Sub(double x) noexcept {
            const double d = x - shift;
            s1.Sub(d);
            s2.Sub(d * d);
        }
    };

    HRESULT Statistics(double x, uint8_t* newValue) noexcept;
    HRESULT Moving(double x, uint8_t* newValue) noexcept;
    // A window longer than ExactPhase::kSmallWindow.
    HRESULT Guarded(double x, double old, bool left, uint8_t* newValue) noexcept;
    // The step's result held, from the sums that serve.
    HRESULT Held(uint8_t* newValue) noexcept;
    // Which of the next steps are steady, after a step that was not.
    void NextSteady() noexcept {
        const ExactPhase& g = phase_;
        const uint32_t bound = inBlock_ + kNoteSteps;
        steadyUntil_ = ringFull_ && g.phase == ExactPhase::kFast && g.building == ExactPhase::kNone
                           ? (nextEvent_ < bound ? nextEvent_ : bound)
                           : 0;
        steadyEnd_ = steadyUntil_ == blockLength_ && blockLength_ < kLongBlock && chore_ == kNoChore
                         ? blockLength_
                         : 0;
    }
    // A short block's end due after steady steps, nothing else: its values
    // noted, the event, the next steady steps.
    [[gnu::noinline]] void SteadyBlockEnd() noexcept;
    // The block's values written since the last step that was not steady,
    // from the ring, into its sums: as a step a value would, in order.
    [[gnu::noinline]] void NoteBlock() noexcept;
    // The block's sums with those values.
    [[gnu::always_inline]] BlockSums Noted() const noexcept;
    // At most this many steady steps in a row: what the next other step
    // notes is bounded, whatever the block's length.
    static constexpr uint32_t kNoteSteps = 32;
    // The end of a block of the watch: its sums go to the watch; what it
    // sees decides the road on the next steps (Chore).
    [[gnu::always_inline]] void BlockEnd(const BlockSums& block) noexcept;
    // A short block's look settled at once where the newest block alone
    // clears the running sums (Chore's first test), without its call.
    [[gnu::always_inline]] void QuickLook() noexcept;
    // The chores a short block's end starts, in its step.
    [[gnu::noinline]] void ShortBlockChores() noexcept;
    // The rare work a block end or a finished catch-up starts, one piece a
    // step, so that no step pays for all of it: the look at the watch, a
    // catch-up's preparation, a shift's check, the running sums' reload.
    enum ChoreKind : uint8_t {
        kNoChore, kLook, kFarCheck, kServed, kSettle, kBeginResidue, kBeginRenewal, kBeginShift
    };
    [[gnu::noinline]] void Chore() noexcept;
    // Steps from a block end to a catch-up's first step: the look, then the
    // preparation.
    static constexpr uint32_t kChoreSteps = 3;
    // The steps before a block end in a long block: what it and what it may
    // start touch has rested for a block (in a long window, far from the
    // cache); a few lines are asked for on each, `ahead` steps before it.
    static constexpr uint32_t kPrefetchSteps = 3;
    static constexpr uint32_t kLongBlock = 512;
    [[gnu::noinline]] void Prefetch(uint32_t ahead) const noexcept;
    // A prefetch is due: runs it and finds the next one.
    void Rare() noexcept;
    // A catch-up's step, a chore, a prefetch or the block's end is due: one
    // test a step for all of them.
    [[gnu::noinline]] void Event() noexcept;
    [[gnu::noinline]] void AnyEvent() noexcept;
    // The step of the next event.
    void NextEvent() noexcept {
        const uint32_t next = nextRare_ < blockLength_ ? nextRare_ : blockLength_;
        nextEvent_ = chore_ != kNoChore || phase_.building != ExactPhase::kNone ? inBlock_ + 1 : next;
    }
    // The block's first step with a prefetch; none in a short block, whose
    // rare steps come often enough to stay near.
    uint32_t FirstRare() const noexcept {
        return blockLength_ < kLongBlock ? UINT32_MAX : blockLength_ - kPrefetchSteps;
    }
    // A short ring's standard deviation from its values scaled by powers of
    // two (ScaledDeviations), held: right wherever it is finite, whatever
    // the squares.
    [[gnu::noinline]] void FreshSd() noexcept;
    // Evaluates count, mean and standard deviation and holds the latter.
    HRESULT EvaluateAndHold() noexcept;
    // The same from the exact set that serves.
    [[gnu::noinline]] void EvaluateExact(const ExactSet& e) noexcept;
    // The value `age` steps back (1: the newest).
    double Back(uint32_t age) const noexcept {
        return ring_[ringIndex_ >= age ? ringIndex_ - age : ringIndex_ + window_ - age];
    }
    uint32_t Filled() const noexcept { return ringFull_ ? window_ : ringIndex_; }
    // Where exact sums formed now should take their shift.
    double NewShift() const noexcept {
        return watch_.ShiftOr(Filled(), [this](uint32_t age) { return Back(age); });
    }
    [[gnu::noinline]] void StartCatchUp(ExactPhase::Cause cause) noexcept;
    // A catch-up's set cleared and its shift taken; its first values come
    // on the next step.
    bool PrepareCatchUp(ExactPhase::Cause cause) noexcept;
    [[gnu::noinline]] void CatchUpStep() noexcept;
    [[gnu::noinline]] void Built() noexcept;
    // The exact set can go: the window holds nothing the running sums cannot.
    bool Harmless(const ExactSet& e) const noexcept;
    // Running sums formed afresh from an exact set, about its mean.
    [[gnu::noinline]] void Reload(const ExactSet& e) noexcept;
    // The running sums have rounded off enough to be renewed: `steps` more
    // at their present content.
    bool BudgetSpent(double steps) noexcept {
        phase_.budget += steps * moments_.Content();
        return phase_.budget * kBudgetScale > moments_.CountTimesSpread();
    }

    // Count, x and x^2: all a standard deviation needs.
    static constexpr uint32_t kOrder = 2;

    PowerSumMoments moments_;
    Vector<double> ring_;              // moving mode: the last n samples
    uint8_t ringFull_ = 0;
    uint32_t ringIndex_ = 0;
    uint32_t counter_ = 0;             // batch mode: samples since the last output
    uint8_t firstSeen_ = 0;
    uint8_t correction_ = 1;
    uint16_t mode_ = 0;
    uint32_t window_ = 0;
    double heldSd_ = 0.0;
    int32_t heldExponent_ = 0;
    uint32_t heldUnit_ = 0;
    // Moving windows beyond ExactPhase::kSmallWindow.
    uint8_t guarded_ = 0;
    uint32_t lane_ = 0;
    uint32_t inBlock_ = 0;
    uint32_t blockStart_ = 0;   // the ring slot of the block's first value
    uint32_t blockLength_ = 1;  // of the block being filled
    uint32_t nextEvent_ = 1;    // the block's next step with a catch-up's step, a chore, a prefetch or its end
    uint32_t nextRare_ = 1;     // the block's next step with a prefetch
    uint32_t steadyUntil_ = 0;  // the block's steps before it are steady (0: none is)
    uint32_t steadyEnd_ = 0;    // the block's end, where it comes after steady steps alone (else 0)
    uint32_t noted_ = 0;        // the block's values in block_
    uint8_t chore_ = kNoChore;  // due on the next step
    uint8_t hugeBlock_ = 0;     // the last block end's, for its look
    uint32_t lookSteps_ = 0;    // the last block's steps, for its look's budget
    BlockSums block_;  // the watch's block being filled
    ExactPhase phase_;
    WindowWatch watch_;
    Vector<ExactSet> exact_;     // two: one serves while the other catches up
    double exactContent_ = 0.0;  // the serving set's content and spread at its last evaluation
    double exactSpread_ = 0.0;
    double exactFactorCount_ = 0.0;  // the n of exactFactor_, sqrt(n / (n - 1)) (0: none yet)
    double exactFactor_ = 1.0;
};

// The step runs on the cyclic road for every channel: defined here so that
// the module's loop over its channels inlines it.
inline HRESULT StandardDeviation::HandOut(double* sd, int32_t* exponent, uint32_t* unit) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *sd = heldSd_;
    *exponent = heldExponent_;
    *unit = heldUnit_;
    return S_OK;
}

inline HRESULT StandardDeviation::Step(double x, int32_t e, uint32_t u, uint8_t* newValue, double* sd,
                                       int32_t* exponent, uint32_t* unit) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (std::isnan(x)) return HandOut(sd, exponent, unit);
    if (u != heldUnit_) {
        Clear();
        heldUnit_ = u;
    }
    if (!firstSeen_)
        heldExponent_ = e;
    else if (e != heldExponent_ && x != 0.0)
        QxOrvantaKernelQxCom::ScaleByPowerOfTen(&x, e, heldExponent_);
    const HRESULT hr = Statistics(x, newValue);
    firstSeen_ = 1;
    *sd = heldSd_;
    *exponent = heldExponent_;
    *unit = heldUnit_;
    return hr;
}

inline HRESULT StandardDeviation::EvaluateAndHold() noexcept {
    double count, mean, sd;
    const LibraryResult r = moments_.EvaluateSpread(&count, &mean, &sd);
    if (!r.Ok()) return LibraryCodeToResult(r.code);
    heldSd_ = count > 0.0 ? sd : 0.0;
    return S_OK;
}

inline HRESULT StandardDeviation::Moving(double x, uint8_t* newValue) noexcept {
    if (ringIndex_ >= ring_.size()) return ORV_E_INDEXBEYONDFILL;
    const bool left = ringFull_;
    const double old = ring_[ringIndex_];
    if (guarded_) {
        ring_[ringIndex_] = x;
        if (++ringIndex_ == window_) {
            ringIndex_ = 0;
            ringFull_ = 1;
        }
        return Guarded(x, old, left, newValue);
    }
    if (left) {
        const LibraryResult r = moments_.Remove<kOrder>(old);
        if (!r.Ok()) return LibraryCodeToResult(r.code);
    }
    ring_[ringIndex_] = x;
    if (++ringIndex_ == window_) {
        ringIndex_ = 0;
        ringFull_ = 1;
    }
    const LibraryResult r = moments_.Add<kOrder>(x);
    if (!r.Ok()) return LibraryCodeToResult(r.code);
    const bool spent = BudgetSpent(1.0);
    if (!ringFull_) return S_OK;
    HRESULT hr = EvaluateAndHold();
    // A non-finite sample or one far larger than the spread that has left
    // the window, a window that drifted far from the sums' shift, or sums
    // that have rounded off long enough: a short ring rebuilds them at once.
    // The removal asks for a look when it may be so, and so does the step
    // that fills the ring (a first value, the shift, far from the rest: sums
    // that overflowed about it are formed again whatever they hold).
    if (hr == S_OK && (((moments_.Looking() || !left) && moments_.NeedsRebuild()) || spent ||
                       (!left && !std::isfinite(moments_.Content())))) {
        moments_.Rebuild(ring_.begin(), ring_.end());
        phase_.budget = 0.0;
        ++(spent ? phase_.refreshes : phase_.exactRuns);
        hr = EvaluateAndHold();
    }
    // Sums that overflowed about their shift, or a window whose squares pass
    // the range about any shift: the ring is short, read it afresh.
    if (hr == S_OK && !std::isfinite(heldSd_)) [[unlikely]]
        FreshSd();
    *newValue = hr == S_OK ? 1 : 0;
    return hr;
}

inline HRESULT StandardDeviation::Guarded(double x, double old, bool left, uint8_t* newValue) noexcept {
    if (++inBlock_ < steadyUntil_) [[likely]] {
        // The steady step: a full window on the running sums, nothing due;
        // the block's values wait in the ring for the next other step.
        moments_.Replace<kOrder>(old, x);
        // EvaluateAndHold's result: configured, the sums are ready, of order 2.
        heldSd_ = moments_.Spread();
        // What the watch did not see coming: exact in a third of a window.
        if (moments_.Looking() && moments_.NeedsRebuild()) [[unlikely]]
            StartCatchUp(ExactPhase::kResidue);
        *newValue = 1;
        return S_OK;
    }
    if (inBlock_ == steadyEnd_) {
        // The end of a short block after steady steps: the sums as in them.
        moments_.Replace<kOrder>(old, x);
        SteadyBlockEnd();
        return Held(newValue);
    }
    const uint8_t phase = phase_.phase;
    if (noted_ != inBlock_) NoteBlock();
    if (phase != ExactPhase::kExact) {
        if (left)
            moments_.Replace<kOrder>(old, x);
        else
            moments_.Add<kOrder>(x);
    } else {
        ExactSet& e = exact_[phase_.serving];
        if (left) e.Sub(old);
        e.Add(x);
    }
    if (inBlock_ >= nextEvent_) Event();
    NextSteady();
    return Held(newValue);
}

inline HRESULT StandardDeviation::Held(uint8_t* newValue) noexcept {
    ExactPhase& g = phase_;
    if (!ringFull_) return S_OK;
    HRESULT hr = S_OK;
    if (g.phase == ExactPhase::kExact) {
        EvaluateExact(exact_[g.serving]);
    } else {
        hr = EvaluateAndHold();
        if (g.phase == ExactPhase::kFast && hr == S_OK && moments_.Looking() && moments_.NeedsRebuild())
            StartCatchUp(ExactPhase::kResidue);
    }
    *newValue = hr == S_OK ? 1 : 0;
    return hr;
}

inline HRESULT StandardDeviation::Statistics(double x, uint8_t* newValue) noexcept {
    if (mode_ == kMoving) return Moving(x, newValue);
    ++counter_;
    const LibraryResult r = moments_.Add<kOrder>(x);
    if (!r.Ok()) return LibraryCodeToResult(r.code);
    if (mode_ == kBatch && counter_ < window_) return S_OK;
    const HRESULT hr = EvaluateAndHold();
    if (mode_ == kBatch) {
        moments_.Clear();
        counter_ = 0;
    }
    *newValue = hr == S_OK ? 1 : 0;
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaSdChannels = 0x02040006;
inline constexpr uint32_t kParaSdMode = 0x02040111;
inline constexpr uint32_t kParaSdWindow = 0x02040301;
inline constexpr uint32_t kParaSdCorrection = 0x02040311;

struct IQxOrvStandardDeviation : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041205);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                        int32_t exponent, uint32_t unit) noexcept = 0;  // 5
    virtual HRESULT getChannelOutputValue(uint32_t channel, double* out, uint32_t outSize,
                                          uint16_t outType) noexcept = 0;  // 6
    virtual HRESULT getChannelOutputValueUnit(uint32_t channel, double* out, uint32_t outSize, uint16_t outType,
                                              int32_t* exponent, uint32_t* unit) noexcept = 0;  // 7
    virtual HRESULT Call(uint8_t* newValue) noexcept = 0;                                       // 8
    virtual HRESULT Configure(uint8_t sampleCorrection, uint16_t mode, uint32_t window) noexcept = 0;  // 9
};

// Area 1.
struct StandardDeviationOutputs {
    uint8_t newValue;
    uint8_t reserved[11];
};
static_assert(sizeof(StandardDeviationOutputs) == 12);

class CQxOrvStandardDeviation final
    : public CQxOrvInputModule<CQxOrvStandardDeviation, IQxOrvStandardDeviation, QxInputs{.values = 0},
                               StandardDeviationOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041205);
    static constexpr char kClassName[] = "CQxOrvStandardDeviation";
    // Areas 2 and 3 hold 8 bytes a channel and must be addressable with 32 bits.
    static constexpr uint32_t kMaxChannels = UINT32_MAX / sizeof(double);

    CQxOrvStandardDeviation() noexcept;
    ~CQxOrvStandardDeviation();

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit) noexcept override;
    HRESULT getChannelOutputValue(uint32_t channel, double* out, uint32_t outSize, uint16_t outType) noexcept override;
    HRESULT getChannelOutputValueUnit(uint32_t channel, double* out, uint32_t outSize, uint16_t outType,
                                      int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT Call(uint8_t* newValue) noexcept override;
    HRESULT Configure(uint8_t sampleCorrection, uint16_t mode, uint32_t window) noexcept override;

    // Channels the working memory holds (the channel count once it is set up).
    uint32_t Channels() const noexcept { return static_cast<uint32_t>(m_algorithms.size()); }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    HRESULT CheckWindow(uint32_t window) noexcept;
    HRESULT CheckCorrection(uint8_t correction) noexcept;
    HRESULT Reconfigure() noexcept { return Configure(m_correction, m_mode, m_window); }
    HRESULT ConfigureStored() noexcept { return Configure(m_correction, m_mode, m_window); }
    HRESULT SetupMemory() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept { return HandOutAll(); }
    HRESULT CycleStep() noexcept;

    // Every channel with its current value, or, when any value is NaN, the
    // held values with new flag 0.
    HRESULT StepAll(uint8_t* newValue) noexcept;
    HRESULT HandOutAll() noexcept;
    // Per-channel arrays to n elements; a failure gives every array back its
    // `before` elements.
    HRESULT ResizeChannels(uint32_t n, uint32_t before) noexcept;
    void ShrinkChannels(uint32_t n) noexcept;

    uint32_t m_channels = 1;
    uint32_t m_setupChannels = 1;  // the count the working memory was last set up for
    uint8_t m_correction = 1;
    uint16_t m_mode = 3;
    uint32_t m_window = 100;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, values, input exponents and unit words
    QxOrvantaLibrary::Vector<QxOrvantaLibrary::StandardDeviation*> m_algorithms;
    QxOrvantaLibrary::Vector<uint32_t> m_outUnits;
    QxOrvantaLibrary::Vector<int32_t> m_outExponents;
    QxOrvantaLibrary::Vector<double> m_sd;  // area 3
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
