#include "qxorvantakernel/statistics/orvstandarddeviation.h"

#include <cmath>
#include <limits>
#include <utility>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

namespace {

// A moments sizing that ran out of memory is the module's no-memory code.
HRESULT MomentsResult(LibraryResult r) noexcept {
    return r.code == LIB_E_NOMEMORY ? ORV_E_NOMEMORY : LibraryCodeToResult(r.code);
}

}  // namespace

HRESULT StandardDeviation::Configure(bool sampleCorrection, uint16_t mode, uint32_t window, uint32_t lane) noexcept {
    const uint32_t n = mode == kCumulative ? 0 : window;
    HRESULT refused = S_OK;
    if (mode < kMoving || mode > kCumulative)
        refused = ORV_E_MODE13;
    else if ((n == 0 && mode != kCumulative) || (mode == kMoving && n > kMaxMovingWindow))
        refused = ORV_E_WINDOWZERO;
    if (QX_FAILED(refused)) {
        configured_ = 0;
        return refused;
    }
    // Everything the new window needs is had before anything changes: a
    // refusal leaves the channel as it was, and configured as it was.
    const bool guarded = mode == kMoving && n > ExactPhase::kSmallWindow;
    Vector<double> ring;
    WindowWatch watch;
    Vector<ExactSet> exact;
    try {
        ring.assign(mode == kMoving ? n : 0, 0.0);
        if (guarded && exact_.size() != 2) exact.assign(2, ExactSet{});
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    if (guarded && QX_FAILED(watch.Configure(n, true, kChoreSteps))) return ORV_E_NOMEMORY;
    const HRESULT hr = MomentsResult(moments_.Configure(kOrder, sampleCorrection, 0.0));
    if (QX_FAILED(hr)) {
        configured_ = 0;
        return hr;
    }
    lane_ = lane;
    correction_ = sampleCorrection ? 1 : 0;
    mode_ = mode;
    window_ = n;
    ring_ = std::move(ring);
    guarded_ = guarded ? 1 : 0;
    if (guarded) {
        watch_ = std::move(watch);
        if (!exact.empty()) exact_ = std::move(exact);
    }
    Clear();
    configured_ = 1;
    return S_OK;
}

void StandardDeviation::Clear() noexcept {
    counter_ = 0;
    heldSd_ = 0.0;
    // Ring places are written before they are read again: no need to zero them.
    ringFull_ = 0;
    ringIndex_ = 0;
    moments_.Clear();
    firstSeen_ = 0;
    heldExponent_ = 0;
    heldUnit_ = 0;
    phase_.Clear();
    watch_.Clear();
    block_ = BlockSums{};
    inBlock_ = 0;
    blockStart_ = 0;
    noted_ = 0;
    steadyUntil_ = steadyEnd_ = 0;
    chore_ = kNoChore;
    // Lane l's first block is shorter by l eighths: the channels of a module
    // reach their block ends, and what those start, on different steps.
    const uint32_t q = watch_.BlockLength();
    blockLength_ = q - static_cast<uint32_t>(uint64_t(lane_ % WindowWatch::kBlocksPerWindow) * q /
                                             WindowWatch::kBlocksPerWindow);
    nextRare_ = FirstRare();
    nextEvent_ = nextRare_ < blockLength_ ? nextRare_ : blockLength_;
}

void StandardDeviation::FreshSd() noexcept {
    const double* v = ring_.begin();
    const ScaledDeviations d(window_, [v](uint32_t q) { return v[q]; });
    // An infinity in the window keeps what the sums read.
    if (!d.finite) return;
    double squares = 0.0;
    for (uint32_t q = 0; q < window_ && !d.flat; ++q) {
        const double dq = d.Deviation(v[q]);
        squares += dq * dq;
    }
    const double n = window_;
    heldSd_ = std::ldexp(std::sqrt(squares / (correction_ && n > 1.0 ? n - 1.0 : n)), d.e + d.f);
}

// ---------------------------------------------------------------------------
// Moving windows beyond the small ones: exact sums where running sums fail.
// ---------------------------------------------------------------------------
void StandardDeviation::EvaluateExact(const ExactSet& e) noexcept {
    const double n = Filled();
    const ExactMoments m = ExactMoments::Of(e.s1, e.s2, n);
    double sd = m.sd;
    if (correction_ && n > 1.0) {
        // A full window pays for the root once.
        if (n != exactFactorCount_) [[unlikely]] {
            exactFactor_ = std::sqrt(n / (n - 1.0));
            exactFactorCount_ = n;
        }
        sd *= exactFactor_;
    }
    exactContent_ = m.content;
    exactSpread_ = m.spread;
    heldSd_ = sd;
}

bool StandardDeviation::Harmless(const ExactSet& e) const noexcept {
    const ExactPhase& g = phase_;
    return g.steps >= g.hugeUntil && !e.s1.HasInfinity() && !e.s2.HasInfinity() &&
           g.remaining * WindowWatch::kExitRatio >= exactSpread_;
}

void StandardDeviation::Reload(const ExactSet& e) noexcept {
    // Sums about the window's mean b, from those about the set's shift a:
    // S1' = S1 - n (b - a), S2' = S2 - 2 (b - a) S1 + n (b - a)^2.
    const double n = Filled();
    const ExactSum::Reading r1 = e.s1.Read(), r2 = e.s2.Read();
    const DoubleDouble s1{ScaleBy(r1.hi, r1.exponent), ScaleBy(r1.lo, r1.exponent)};
    const DoubleDouble s2{ScaleBy(r2.hi, r2.exponent), ScaleBy(r2.lo, r2.exponent)};
    const double b = e.shift + s1.Value() / n;
    const DoubleDouble delta = DoubleDouble::TwoSum(b, -e.shift);
    const DoubleDouble d1 = s1 - delta * n;
    const DoubleDouble d2 = s2 - delta * s1 * 2.0 + delta * delta * n;
    const double hi[2] = {d1.hi, d2.hi}, lo[2] = {d1.lo, d2.lo};
    moments_.Load(n, b, hi, lo);
    phase_.peak = d2.hi;
    phase_.budget = 0.0;
}

bool StandardDeviation::PrepareCatchUp(ExactPhase::Cause cause) noexcept {
    const uint8_t b = phase_.Begin(cause);
    if (b == ExactPhase::kNone) return false;
    ExactSet& e = exact_[b];
    e.s1.Clear();
    e.s2.Clear();
    e.shift = NewShift();
    return true;
}

void StandardDeviation::StartCatchUp(ExactPhase::Cause cause) noexcept {
    if (PrepareCatchUp(cause)) CatchUpStep();
    if (phase_.building != ExactPhase::kNone && nextEvent_ > inBlock_ + 1) nextEvent_ = inBlock_ + 1;
    steadyUntil_ = steadyEnd_ = 0;
}

void StandardDeviation::SteadyBlockEnd() noexcept {
    // Event's usual road, its conditions known.
    BlockEnd(Noted());
    QuickLook();
    if (chore_ != kNoChore) [[unlikely]]
        ShortBlockChores();
    NextEvent();
    NextSteady();
}

inline BlockSums StandardDeviation::Noted() const noexcept {
    const double* ring = ring_.data();
    uint32_t from = blockStart_ + noted_;
    if (from >= window_) from -= window_;
    const uint32_t count = inBlock_ - noted_;
    const uint32_t before = window_ - from < count ? window_ - from : count;  // those before the ring's end
    // A local copy: the ring's stores cannot reach it.
    BlockSums b = block_;
    b.first = ring[blockStart_];
#pragma GCC unroll 4
    for (const double *p = ring + from, *end = p + before; p != end; ++p) b.Note(*p);
#pragma GCC unroll 4
    for (const double *p = ring, *end = p + (count - before); p != end; ++p) b.Note(*p);
    return b;
}

void StandardDeviation::NoteBlock() noexcept {
    block_ = Noted();
    noted_ = inBlock_;
}

void StandardDeviation::CatchUpStep() noexcept {
    ExactPhase& g = phase_;
    ExactSet& e = exact_[g.building];
    if (g.CatchUp(Filled(), ExactPhase::kRate, [&](uint32_t age) { e.Add(Back(age)); })) Built();
}

void StandardDeviation::Built() noexcept {
    // The set serves from this step (the step's evaluation reads it); whether
    // the running sums can take over again is seen on the next.
    const bool fromRunning = phase_.phase == ExactPhase::kCatchUp;
    phase_.Finish();
    phase_.phase = ExactPhase::kExact;
    if (fromRunning) {
        chore_ = kServed;
        nextEvent_ = 0;  // this step
    }
}

void StandardDeviation::Prefetch(uint32_t ahead) const noexcept {
    // A few lines a step: asked all at once they would stall the step.
    if (ahead == 3) {
        watch_.Prefetch();
        moments_.Prefetch();
    } else if (ahead == 2) {
        for (const ExactSet& e : exact_) {
            e.s1.Prefetch();
            e.s2.Prefetch();
        }
    }
}

void StandardDeviation::Rare() noexcept {
    const uint32_t i = inBlock_;
    Prefetch(blockLength_ - i);
    nextRare_ = i + 1;
}

inline void StandardDeviation::BlockEnd(const BlockSums& block) noexcept {
    ExactPhase& g = phase_;
    const uint32_t q = inBlock_;
    inBlock_ = 0;
    blockStart_ = ringIndex_;
    g.steps += q;
    const bool huge = g.Hand(watch_, block, q, moments_.Shift(), window_);
    block_ = BlockSums{};
    noted_ = 0;
    blockLength_ = watch_.BlockLength();
    nextRare_ = FirstRare();
    watch_.Advance();
    if (g.phase == ExactPhase::kFast) {
        // The look needs the content before the next step adds to it.
        if (!(moments_.Content() <= g.peak)) g.peak = moments_.Content();
        hugeBlock_ = huge ? 1 : 0;
        lookSteps_ = q;
    }
    // A catch-up being prepared keeps its turn (a lane's short first block);
    // the next block end looks again.
    if (chore_ < kBeginResidue) chore_ = kLook;
}

inline void StandardDeviation::QuickLook() noexcept {
    const ExactPhase& g = phase_;
    if (chore_ == kLook && g.phase == ExactPhase::kFast && !hugeBlock_ &&
        watch_.NewestRemaining() * WindowWatch::kDangerRatio >= g.peak)
        chore_ = BudgetSpent(lookSteps_) ? kBeginRenewal : kNoChore;
}

void StandardDeviation::Event() noexcept {
    // The usual event: a short block ends on the running sums with nothing
    // else due (no prefetch in a short block); the rest on their own road.
    if (chore_ != kNoChore || phase_.building != ExactPhase::kNone || inBlock_ != blockLength_ ||
        phase_.phase != ExactPhase::kFast || watch_.BlockLength() >= kLongBlock) [[unlikely]]
        return AnyEvent();
    BlockEnd(block_);
    QuickLook();
    if (chore_ != kNoChore) [[unlikely]]
        ShortBlockChores();
    NextEvent();
}

void StandardDeviation::AnyEvent() noexcept {
    if (phase_.building != ExactPhase::kNone) CatchUpStep();
    if (chore_ != kNoChore) Chore();
    if (inBlock_ >= nextRare_) Rare();
    if (inBlock_ == blockLength_) {
        BlockEnd(block_);
        if (watch_.BlockLength() < kLongBlock) {
            QuickLook();
            ShortBlockChores();
        }
    }
    NextEvent();
}

void StandardDeviation::ShortBlockChores() noexcept {
    // A short block's rare work is small, and a short window has no steps to
    // spare: all of it in the step of the block's end.
    while (chore_ == kLook || chore_ == kFarCheck || chore_ >= kBeginResidue) {
        const bool begins = chore_ >= kBeginResidue;
        Chore();
        if (begins) {
            if (phase_.building != ExactPhase::kNone) CatchUpStep();
            break;
        }
    }
}

void StandardDeviation::Chore() noexcept {
    ExactPhase& g = phase_;
    const uint8_t chore = chore_;
    chore_ = kNoChore;
    // Before the window is full no row reads the serving set: the content
    // and spread the looks and the settling weigh are taken here.
    if (!ringFull_ && g.phase == ExactPhase::kExact) {
        const ExactSet& e = exact_[g.serving];
        const ExactMoments m = ExactMoments::Of(e.s1, e.s2, Filled());
        exactContent_ = m.content;
        exactSpread_ = m.spread;
    }
    switch (chore) {
        case kLook:
            // On the running sums the newest block's spread, a part of what
            // remains, mostly clears them alone: no need to add up the rest.
            if (g.phase == ExactPhase::kFast && !hugeBlock_ &&
                watch_.NewestRemaining() * WindowWatch::kDangerRatio >= g.peak) {
                if (BudgetSpent(lookSteps_)) chore_ = kBeginRenewal;
                break;
            }
            g.remaining = watch_.Remaining();
            if (g.phase == ExactPhase::kFast) {
                if (g.Endangered(g.peak, g.remaining, hugeBlock_ != 0))
                    chore_ = kBeginResidue;
                else if (BudgetSpent(lookSteps_))
                    chore_ = kBeginRenewal;
            } else if (g.phase == ExactPhase::kExact && g.building == ExactPhase::kNone) {
                chore_ = Harmless(exact_[g.serving]) ? kSettle : kFarCheck;
            }
            break;
        case kFarCheck: {
            const ExactSet& e = exact_[g.serving];
            // The set's shift is far from where the window is going, or went:
            // another, there, before the values that hide it leave.
            if (g.phase == ExactPhase::kExact && g.building == ExactPhase::kNone &&
                (watch_.At(moments_.Shift()).FarFrom(e.shift, NewShift()) ||
                 !(exactContent_ <= WindowWatch::kDangerRatio * WindowWatch::kDangerRatio * exactSpread_)))
                chore_ = kBeginShift;
            break;
        }
        case kBeginResidue:
        case kBeginRenewal:
        case kBeginShift:
            PrepareCatchUp(chore == kBeginResidue   ? ExactPhase::kResidue
                           : chore == kBeginRenewal ? ExactPhase::kRenewal
                                                    : ExactPhase::kShift);
            break;
        case kServed:
            chore_ = kSettle;  // the set served once: its spread is known
            break;
        case kSettle:
            if (g.phase == ExactPhase::kExact && g.building == ExactPhase::kNone && Harmless(exact_[g.serving])) {
                Reload(exact_[g.serving]);
                g.phase = ExactPhase::kFast;
            }
            break;
        default:
            break;
    }
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::StandardDeviation;

CQxOrvStandardDeviation::CQxOrvStandardDeviation() noexcept { SetupMemory(); }

CQxOrvStandardDeviation::~CQxOrvStandardDeviation() { ShrinkChannels(0); }

std::span<const QxParamDef> CQxOrvStandardDeviation::Params() noexcept {
    using M = CQxOrvStandardDeviation;
    using P = QxParams<M>;
    static constexpr auto kInputs = QxChannelInputParams<M, &M::m_inputs>();
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_channels>(kParaSdChannels, kParamChannelCount),
        kInputs[0],
        kInputs[1],
        P::Field<&M::m_mode, &M::CheckMode>(kParaSdMode, kParamNeedsInit | kParamReconfigures).Named("mode"),
        P::Field<&M::m_window, &M::CheckWindow>(kParaSdWindow, kParamNeedsInit | kParamReconfigures).Named("window"),
        P::Field<&M::m_correction, &M::CheckCorrection>(kParaSdCorrection, kParamReconfigures)
            .Named("sample correction"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvStandardDeviation::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    if (area == 3) return QxArrayArea(m_sd.data(), m_sd.size());
    return Frame::Area(area);
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvStandardDeviation::CheckMode(uint16_t mode) noexcept {
    if (mode != StandardDeviation::kCumulative && m_window == 0) m_window = 1;
    return (mode < StandardDeviation::kMoving || mode > StandardDeviation::kCumulative) ? ORV_E_MODE13 : S_OK;
}

HRESULT CQxOrvStandardDeviation::CheckWindow(uint32_t window) noexcept {
    if (m_mode < StandardDeviation::kMoving || m_mode > StandardDeviation::kCumulative) return ORV_E_MODE13;
    if (m_mode != StandardDeviation::kCumulative && window == 0) return ORV_E_WINDOWZERO;
    if (m_mode == StandardDeviation::kMoving && window > StandardDeviation::kMaxMovingWindow) return ORV_E_WINDOWZERO;
    return S_OK;
}

HRESULT CQxOrvStandardDeviation::CheckCorrection(uint8_t) noexcept {
    if (m_mode < StandardDeviation::kMoving || m_mode > StandardDeviation::kCumulative) return ORV_E_MODE13;
    if (m_mode != StandardDeviation::kCumulative && m_window == 0) return ORV_E_WINDOWZERO;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Working memory
// ---------------------------------------------------------------------------
void CQxOrvStandardDeviation::ShrinkChannels(uint32_t n) noexcept {
    for (size_t c = n; c < m_algorithms.size(); ++c) delete m_algorithms[c];
    // Shrinking never allocates.
    if (m_algorithms.size() > n) m_algorithms.resize(n);
    if (m_outUnits.size() > n) m_outUnits.resize(n);
    if (m_outExponents.size() > n) m_outExponents.resize(n);
    if (m_sd.size() > n) m_sd.resize(n);
    if (m_inputs.Count() > n) m_inputs.Resize(n);
}

HRESULT CQxOrvStandardDeviation::ResizeChannels(uint32_t n, uint32_t before) noexcept {
    if (n < before) {
        ShrinkChannels(n);
        return S_OK;
    }
    HRESULT hr = m_inputs.Resize(n);
    if (QX_SUCCEEDED(hr)) {
        try {
            m_outUnits.resize(n, 0);
            m_outExponents.resize(n, 0);
            m_sd.resize(n, 0.0);
            m_algorithms.resize(n, nullptr);
            for (uint32_t c = before; c < n && QX_SUCCEEDED(hr); ++c) {
                // Existing channels keep their state; new ones start fresh.
                m_algorithms[c] = new StandardDeviation();
                if (!m_algorithms[c]) hr = ORV_E_NOMEMORY;
            }
        } catch (const QxOrvantaLibrary::LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    if (QX_FAILED(hr)) ShrinkChannels(before);
    return hr;
}

HRESULT CQxOrvStandardDeviation::SetupMemory() noexcept {
    // A count whose areas could not be addressed, or whose memory cannot be
    // had, is not taken: the module stays as it was.
    if (m_channels > kMaxChannels) {
        m_channels = m_setupChannels;
        return ORV_E_CHANNELCOUNT;
    }
    const uint8_t initialized = m_initialized, configured = m_configured;
    m_initialized = 0;
    m_configured = 0;
    const HRESULT hr = ResizeChannels(m_channels, Channels());
    if (QX_FAILED(hr)) {
        m_channels = m_setupChannels;
        m_initialized = initialized;
        m_configured = configured;
        return hr;
    }
    m_setupChannels = m_channels;
    for (double& sd : m_sd) sd = 0.0;
    bool all = true;
    for (const StandardDeviation* a : m_algorithms) all = all && a->IsInitialized();
    m_initialized = all ? 1 : 0;
    return S_OK;
}

HRESULT CQxOrvStandardDeviation::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        // Areas 0 to 3; the host's entries for areas 2 and 3 must match N.
        const HRESULT hr = m_sizes.CheckCount(4, ORV_E_AREASIZELIST);
        if (QX_FAILED(hr)) return hr;
        const uint64_t bytes = static_cast<uint64_t>(m_channels) * sizeof(double);
        HRESULT raw = m_sizes.CheckEntry({2, 2, bytes}, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH);
        if (QX_SUCCEEDED(raw)) raw = m_inputs.SizeRawArea(m_channels);
        HRESULT out = m_sizes.CheckEntry({3, 3, bytes}, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH);
        if (QX_SUCCEEDED(out)) {
            try {
                if (m_sd.size() < m_channels) m_sd.resize(m_channels, 0.0);
            } catch (const QxOrvantaLibrary::LibraryException&) {
                out = ORV_E_CHANNELMEMORY;
            }
        }
        if (QX_FAILED(out)) return out;
        if (QX_FAILED(raw)) return raw;
    }
    return SetupMemory();
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
HRESULT CQxOrvStandardDeviation::HandOutAll() noexcept {
    const uint32_t n = Channels();
    for (uint32_t c = 0; c < n; ++c) {
        const HRESULT hr = m_algorithms[c]->HandOut(&m_sd[c], &m_outExponents[c], &m_outUnits[c]);
        if (QX_FAILED(hr)) return hr;
    }
    return S_OK;
}

// Flattened: each channel's step, with its moments, inlines into the loop.
[[gnu::flatten]] HRESULT CQxOrvStandardDeviation::StepAll(uint8_t* newValue) noexcept {
    if (m_inputs.AnyNaN()) {
        *newValue = 0;
        return HandOutAll();
    }
    const uint32_t n = Channels();
    // The arrays in locals: the stores of the steps cannot move them, but the
    // compiler would reload them after each.
    StandardDeviation* const* algorithms = m_algorithms.data();
    double* sd = m_sd.data();
    int32_t* exponents = m_outExponents.data();
    uint32_t* units = m_outUnits.data();
    uint8_t flag = 0;
    HRESULT hr = S_OK;
    for (uint32_t c = 0; c < n && QX_SUCCEEDED(hr); ++c)
        hr = algorithms[c]->Step(m_inputs.Value(c), m_inputs.Exponent(c), m_inputs.UnitWord(c), &flag, &sd[c],
                                 &exponents[c], &units[c]);
    *newValue = flag;
    return hr;
}

HRESULT CQxOrvStandardDeviation::CycleStep() noexcept {
    m_inputs.ConvertRaw();
    return StepAll(&Out().newValue);
}

HRESULT CQxOrvStandardDeviation::OnReset() noexcept {
    ClearOutputs();
    for (StandardDeviation* a : m_algorithms) a->Clear();
    for (double& sd : m_sd) sd = 0.0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvStandardDeviation::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                 uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvStandardDeviation::setChannelValueUnit(uint32_t channel, const void* data, uint32_t size,
                                                     uint16_t type, int32_t exponent, uint32_t unit) noexcept {
    return RunMethod("setChannelValueUnit", kInputOrResultMethod, [&] {
        if (channel < 1 || channel > m_inputs.Count()) return ORV_E_INPUTCHANNEL;
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValueUnit(channel, data, size, type, exponent, unit, kValueSizeCode);
    });
}

HRESULT CQxOrvStandardDeviation::getChannelOutputValue(uint32_t channel, double* out, uint32_t outSize,
                                                       uint16_t outType) noexcept {
    return RunMethod("getChannelOutputValue", kInputOrResultMethod, [&] {
        if (!out) return ORV_E_NULLARG;
        if (channel < 1 || channel > Channels()) return ORV_E_OUTPUTCHANNEL;
        if (outSize != sizeof(double)) return ORV_E_OUTPUTSIZE;
        if (outType != kTypeFloat64) return ORV_E_TYPENOTSUPPORTED;
        *out = m_sd[channel - 1];
        return S_OK;
    });
}

HRESULT CQxOrvStandardDeviation::getChannelOutputValueUnit(uint32_t channel, double* out, uint32_t outSize,
                                                           uint16_t outType, int32_t* exponent,
                                                           uint32_t* unit) noexcept {
    return RunMethod("getChannelOutputValueUnit", kInputOrResultMethod, [&] {
        if (!out || !exponent || !unit) return ORV_E_NULLARG;
        if (channel < 1 || channel > Channels()) return ORV_E_OUTPUTCHANNEL;
        if (outSize != sizeof(double)) return ORV_E_OUTPUTSIZE;
        if (outType != kTypeFloat64) return ORV_E_TYPENOTSUPPORTED;
        *out = m_sd[channel - 1];
        *exponent = m_outExponents[channel - 1];
        *unit = m_outUnits[channel - 1];
        return S_OK;
    });
}

HRESULT CQxOrvStandardDeviation::Call(uint8_t* newValue) noexcept {
    return RunCall("Call", newValue, [&] { return newValue ? StepAll(newValue) : ORV_E_NULLARG; });
}

HRESULT CQxOrvStandardDeviation::Configure(uint8_t sampleCorrection, uint16_t mode, uint32_t window) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
        // Set while every channel so far is configured; the first failure ends
        // the loop. A first channel that refused its memory changed nothing:
        // the module stays as it was.
        const uint8_t before = m_configured;
        m_configured = 1;
        const uint32_t n = Channels();
        for (uint32_t c = 0; c < n; ++c) {
            StandardDeviation* a = m_algorithms[c];
            if (!a->IsInitialized()) {
                m_configured = 0;
                return ORV_E_NOTINITIALIZED;
            }
            const HRESULT hr = a->Configure(sampleCorrection != 0, mode, window, c);
            if (QX_FAILED(hr)) {
                m_configured = c == 0 && hr == ORV_E_NOMEMORY && a->IsConfigured() ? before : 0;
                return hr;
            }
        }
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvStandardDeviation)
