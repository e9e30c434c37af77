#include "qxorvantakernel/statistics/correlation.h"

namespace QxOrvantaLibrary {

HRESULT HistoryRing::Configure(uint64_t capacity) noexcept {
    if (capacity > UINT32_MAX) return ORV_E_WINDOWZERO;
    try {
        values_.assign(static_cast<size_t>(capacity), 0.0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    capacity_ = static_cast<uint32_t>(capacity);
    head_ = 0;
    full_ = 0;
    return S_OK;
}

void HistoryRing::Clear() noexcept {
    Vector<double>::Fill(values_.begin(), values_.end(), 0.0);
    head_ = 0;
    full_ = 0;
}

HRESULT SetLagGrid(CorrelationSettings& s, int64_t minLag, int64_t maxLag, uint64_t step) noexcept {
    if (minLag > 0 || maxLag < 0 || step == 0 || step > INT32_MAX) return ORV_E_INVALIDVALUE;
    const int64_t st = static_cast<int64_t>(step);
    const int64_t neg = (-minLag + st - 1) / st;
    const int64_t pos = (maxLag + st - 1) / st;
    const int64_t lo = -neg * st, hi = pos * st;
    if (lo < INT32_MIN || hi > INT32_MAX) return ORV_E_INVALIDVALUE;
    s.minLag = static_cast<int32_t>(lo);
    s.maxLag = static_cast<int32_t>(hi);
    s.step = static_cast<uint32_t>(step);
    return S_OK;
}

HRESULT CheckCorrelationSettings(const CorrelationSettings& s) noexcept {
    if (s.minLag > 0 || s.maxLag < 0 || s.step == 0 || s.step > INT32_MAX) return ORV_E_INVALIDVALUE;
    const int64_t st = s.step;
    if (int64_t(s.minLag) % st != 0 || int64_t(s.maxLag) % st != 0) return ORV_E_INVALIDVALUE;
    if (s.channels == 0) return ORV_E_CHANNELCOUNT;
    if (s.mode < Correlation::kMoving || s.mode > Correlation::kCumulative) return ORV_E_MODE13;
    if (s.type < 1 || s.type > 5) return ORV_E_CORRELATIONSETTING;
    if (s.mode == Correlation::kMoving && s.window == 0) return ORV_E_WINDOWZERO;
    const uint64_t lags = s.Lags();
    if (lags * sizeof(double) > UINT32_MAX) return ORV_E_INVALIDVALUE;
    if (uint64_t(s.channels) * sizeof(double) > UINT32_MAX || lags * s.channels * sizeof(double) > UINT32_MAX)
        return ORV_E_CHANNELCOUNT;
    const uint64_t window = s.mode == Correlation::kCumulative || s.mode == Correlation::kBatch ? 0 : s.window;
    if (window + uint64_t(s.maxLag) > UINT32_MAX || window + uint64_t(-int64_t(s.minLag)) > UINT32_MAX)
        return ORV_E_WINDOWZERO;
    return S_OK;
}

HRESULT Correlation::Configure(const CorrelationSettings& s, bool keepHistory) noexcept {
    const HRESULT checked = CheckCorrelationSettings(s);
    if (QX_FAILED(checked)) return checked;
    // A failure part way leaves the object unusable, never half usable.
    configured_ = 0;
    initialized_ = 0;
    settings_ = s;
    lagNeg_ = s.NegativeLags();
    lagPos_ = s.PositiveLags();
    lags_ = static_cast<uint32_t>(s.Lags());
    window_ = s.mode == kCumulative ? 0 : s.window;
    keepHistory_ = keepHistory ? 1 : 0;
    const uint64_t moving = s.mode == kBatch ? 0 : window_;
    const size_t n = s.channels;
    const size_t cells = n * lags_;
    HRESULT hr = refHistory_.Configure(moving + uint64_t(s.maxLag));
    try {
        if (QX_SUCCEEDED(hr)) {
            channelHistories_.assign(n, HistoryRing());
            for (size_t c = 0; c < n && QX_SUCCEEDED(hr); ++c)
                hr = channelHistories_[c].Configure(moving + uint64_t(-int64_t(s.minLag)));
        }
        if (QX_SUCCEEDED(hr)) {
            refSums_.assign(lags_, PowerSumMoments());
            channelSums_.assign(cells, PowerSumMoments());
            products_.assign(cells, PowerSumMoments());
            bool ok = true;
            for (PowerSumMoments& m : refSums_) ok = ok && m.Configure(2, false, 0.0).Ok();
            for (PowerSumMoments& m : channelSums_) ok = ok && m.Configure(2, false, 0.0).Ok();
            for (PowerSumMoments& m : products_) ok = ok && m.Configure(1, false, 0.0).Ok();
            if (!ok) hr = ORV_E_NOMEMORY;
        }
        guarded_ = s.mode == kMoving && window_ > ExactPhase::kSmallWindow ? 1 : 0;
        if (QX_SUCCEEDED(hr)) {
            values_.assign(cells, 0.0);
            minimum_.assign(n, 0.0);
            maximum_.assign(n, 0.0);
            minimumLag_.assign(n, 0);
            maximumLag_.assign(n, 0);
            const size_t scratch = s.mode == kMoving && !guarded_ ? window_ : 0;
            scratchRef_.assign(scratch, 0.0);
            scratchX_.assign(scratch, 0.0);
            scratchP_.assign(scratch, 0.0);
            const uint64_t reach = uint64_t(-int64_t(s.minLag)) > uint64_t(s.maxLag) ? uint64_t(-int64_t(s.minLag))
                                                                                      : uint64_t(s.maxLag);
            const uint64_t span = s.mode == kMoving ? reach + 1 : 0, runs = (uint64_t(n) + 1) * span;
            if (runs > SIZE_MAX / sizeof(uint32_t)) RaiseNoMemory();
            runs_.assign(static_cast<size_t>(runs), 0);
            longRun_.assign(s.mode == kMoving ? n + 1 : 0, 0);
            runSpan_ = static_cast<uint32_t>(span);
        }
        if (QX_SUCCEEDED(hr) && guarded_) {
            // A value is held until the longest lag lets it go.
            const uint32_t reach = static_cast<uint32_t>(
                int64_t(s.maxLag) > -int64_t(s.minLag) ? int64_t(s.maxLag) : -int64_t(s.minLag));
            const uint64_t extent = uint64_t(window_) + reach;
            const uint32_t quarter = window_ / WindowWatch::kBlocksPerWindow / 4;
            prepareSteps_ = quarter < 1 ? 1 : quarter < kPrepareSteps ? quarter : kPrepareSteps;
            // A lag a step where a block has room for it, at least as fast as kUnloadSteps.
            unloadSteps_ = quarter < kUnloadSteps ? kUnloadSteps : quarter < lags_ ? quarter : lags_;
            hr = watch_.Configure(static_cast<uint32_t>(n + 1), window_,
                                  static_cast<uint32_t>(extent < UINT32_MAX ? extent : UINT32_MAX), true,
                                  prepareSteps_);
            blocks_.assign(n + 1, BlockSums{});
            peaks_.assign(n + 1, 0.0);
            laggedX_.assign(2 * n, 0.0);
            budgets_.assign(n + 1, 0.0);
            for (ExactLags& e : exact_) {
                e.ref.assign(2 * size_t(lags_), ExactSum{});
                e.cells.assign(3 * cells, ExactSum{});
                e.shifts.assign(n + 1, 0.0);
            }
        } else {
            for (ExactLags& e : exact_) e = ExactLags{};
        }
    } catch (const LibraryException&) {
        hr = ORV_E_NOMEMORY;
    }
    if (QX_FAILED(hr)) return hr;
    initialized_ = 1;
    hr = Reset();
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

HRESULT Correlation::SetType(uint16_t type) noexcept {
    configured_ = 0;
    CorrelationSettings s = settings_;
    s.type = type;
    const HRESULT checked = CheckCorrelationSettings(s);
    if (QX_FAILED(checked)) return checked;
    settings_.type = type;
    const HRESULT hr = Reset();
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

void Correlation::ClearSums() noexcept {
    for (PowerSumMoments& m : refSums_) m.Clear();
    for (PowerSumMoments& m : channelSums_) m.Clear();
    for (PowerSumMoments& m : products_) m.Clear();
}

HRESULT Correlation::Reset() noexcept {
    refHistory_.Clear();
    for (HistoryRing& h : channelHistories_) h.Clear();
    Vector<double>::Fill(values_.begin(), values_.end(), 0.0);
    batch_ = 0;
    total_ = 0;
    looking_ = 0;
    for (uint32_t& run : runs_) run = 0;
    for (uint64_t& at : longRun_) at = 0;
    runHead_ = 0;
    ClearGuard();
    for (const PowerSumMoments& m : refSums_)
        if (!m.IsReady()) return LibraryCodeToResult(LIB_E_NOTINITIALIZED);
    ClearSums();
    Vector<double>::Fill(minimum_.begin(), minimum_.end(), 0.0);
    Vector<double>::Fill(maximum_.begin(), maximum_.end(), 0.0);
    for (int32_t& l : minimumLag_) l = 0;
    for (int32_t& l : maximumLag_) l = 0;
    return S_OK;
}

HRESULT Correlation::ResetSums() noexcept {
    batch_ = 0;
    ClearSums();
    return S_OK;
}

// One pair (or reference value) into or out of exact sums: inlined into the
// loops over lags and channels, as the running sums' are.
[[gnu::always_inline]] inline void Correlation::ExactRef(ExactLags& e, uint32_t k, double r, bool remove) noexcept {
    if (e.shared && k < lagNeg_) return;
    const double d = r - e.shifts[0];
    ExactSum* s = e.ref.data() + 2 * size_t(k);
    s[0].Apply(d, remove);
    s[1].Apply(d * d, remove);
}

[[gnu::always_inline]] inline void Correlation::ExactPair(ExactLags& e, uint32_t k, uint32_t c, double x, double r,
                                                          bool remove) noexcept {
    const double dx = x - e.shifts[1 + c], dr = r - e.shifts[0];
    ExactSum* s = e.cells.data() + 3 * (size_t(c) * lags_ + k);
    if (!(e.shared && k > lagNeg_)) {
        s[0].Apply(dx, remove);
        s[1].Apply(dx * dx, remove);
    }
    s[2].Apply(dx * dr, remove);
}

template <class Ref, class Pair>
[[gnu::always_inline]] inline void Correlation::ForNewPairs(double r, const double* x, Ref&& ref, Pair&& pair) const noexcept {
    const uint32_t n = settings_.channels;
    const uint32_t k0 = lagNeg_;
    ref(k0, r);
    for (uint32_t c = 0; c < n; ++c) pair(k0, c, x[c], r);
    uint64_t d = settings_.step;
    for (uint32_t j = 1; j <= lagPos_ && total_ >= d; ++j, d += settings_.step) {
        const double rr = refHistory_.Back(static_cast<uint32_t>(d));
        ref(k0 + j, rr);
        for (uint32_t c = 0; c < n; ++c) pair(k0 + j, c, x[c], rr);
    }
    d = settings_.step;
    for (uint32_t j = 1; j <= lagNeg_ && total_ >= d; ++j, d += settings_.step) {
        ref(k0 - j, r);
        for (uint32_t c = 0; c < n; ++c) pair(k0 - j, c, channelHistories_[c].Back(static_cast<uint32_t>(d)), r);
    }
}

// Each lag's pairs leave before its reference: a product is formed about the
// shifts it was added with, and the last removal restarts the sums' shift.
template <class Ref, class Pair>
[[gnu::always_inline]] inline void Correlation::ForLeavingPairs(Ref&& ref, Pair&& pair) const noexcept {
    const uint32_t n = settings_.channels;
    const uint32_t k0 = lagNeg_;
    const uint32_t w = window_;
    const double rOld = refHistory_.Back(w);
    for (uint32_t c = 0; c < n; ++c) pair(k0, c, channelHistories_[c].Back(w), rOld);
    ref(k0, rOld);
    uint64_t d = settings_.step;
    for (uint32_t j = 1; j <= lagPos_ && total_ >= w + d; ++j, d += settings_.step) {
        const double rr = refHistory_.Back(static_cast<uint32_t>(w + d));
        for (uint32_t c = 0; c < n; ++c) pair(k0 + j, c, channelHistories_[c].Back(w), rr);
        ref(k0 + j, rr);
    }
    d = settings_.step;
    for (uint32_t j = 1; j <= lagNeg_ && total_ >= w + d; ++j, d += settings_.step) {
        for (uint32_t c = 0; c < n; ++c)
            pair(k0 - j, c, channelHistories_[c].Back(static_cast<uint32_t>(w + d)), rOld);
        ref(k0 - j, rOld);
    }
}

template <class Ref, class Pair>
inline void Correlation::ForPairsAt(uint32_t age, Ref&& ref, Pair&& pair) const noexcept {
    // The later sample came as sample total_ - age: its pair at distance d
    // was formed when that many samples were there before it.
    const uint64_t before = total_ - age;
    const uint32_t n = settings_.channels;
    for (uint32_t k = 0; k < lags_; ++k) {
        const int64_t lag = int64_t(settings_.minLag) + int64_t(k) * settings_.step;
        const uint32_t d = static_cast<uint32_t>(lag < 0 ? -lag : lag);
        if (before < d) continue;
        const double r = refHistory_.Back(lag > 0 ? age + d : age);
        // The pairs before their reference, as ForLeavingPairs.
        for (uint32_t c = 0; c < n; ++c) pair(k, c, channelHistories_[c].Back(lag < 0 ? age + d : age), r);
        ref(k, r);
    }
}

// The running sums' roads: the visits inline into one loop over lags and channels.
void Correlation::AddPairs(double r, const double* x) noexcept {
    ForNewPairs(
        r, x, [this](uint32_t k, double v) __attribute__((always_inline)) { refSums_[k].Add<2>(v); },
        [this](uint32_t k, uint32_t c, double xv, double rv)
            __attribute__((always_inline)) { AddPair(k, c, xv, rv); });
}

void Correlation::RemovePairs() noexcept {
    bool look = false;  // a sum asks to be looked at (a non-finite value left, or far larger than what stays)
    ForLeavingPairs(
        [&](uint32_t k, double v) __attribute__((always_inline)) {
            refSums_[k].Remove<2>(v);
            look |= refSums_[k].Looking();
        },
        [&](uint32_t k, uint32_t c, double xv, double rv)
            __attribute__((always_inline)) { look |= RemovePair(k, c, xv, rv); });
    if (look) looking_ = 1;
}

void Correlation::RebuildLag(uint32_t k) noexcept {
    const int64_t lag = int64_t(settings_.minLag) + int64_t(k) * settings_.step;
    const uint64_t back = lag < 0 ? uint64_t(-lag) : uint64_t(lag);
    const uint64_t pairs64 = total_ > back ? total_ - back : 0;
    const uint32_t m = static_cast<uint32_t>(pairs64 < window_ ? pairs64 : window_);
    const uint32_t refBack = lag > 0 ? static_cast<uint32_t>(back) : 0;
    const uint32_t xBack = lag < 0 ? static_cast<uint32_t>(back) : 0;
    double* r = scratchRef_.data();
    double* x = scratchX_.data();
    double* p = scratchP_.data();
    for (uint32_t q = 0; q < m; ++q) r[q] = refHistory_.Back(q + 1 + refBack);
    refSums_[k].Rebuild(r, r + m);
    const double b = refSums_[k].Shift();
    for (uint32_t c = 0; c < settings_.channels; ++c) {
        const HistoryRing& h = channelHistories_[c];
        for (uint32_t q = 0; q < m; ++q) x[q] = h.Back(q + 1 + xBack);
        PowerSumMoments& xs = channelSums_[size_t(c) * lags_ + k];
        xs.Rebuild(x, x + m);
        const double a = xs.Shift();
        for (uint32_t q = 0; q < m; ++q) p[q] = (x[q] - a) * (r[q] - b);
        products_[size_t(c) * lags_ + k].Rebuild(p, p + m);
    }
}

uint64_t Correlation::Rebuilds() const noexcept {
    uint64_t n = 0;
    for (const PowerSumMoments& m : refSums_) n += m.Rebuilds();
    return n;
}

bool Correlation::LagNeedsRebuild(uint32_t k, bool all) noexcept {
    // A rebuilt lag starts its sums afresh: the rest need not be asked.
    if ((all || refSums_[k].Looking()) && refSums_[k].NeedsRebuild()) return true;
    for (uint32_t c = 0; c < settings_.channels; ++c) {
        const size_t i = size_t(c) * lags_ + k;
        if ((all || channelSums_[i].Looking()) && channelSums_[i].NeedsRebuild()) return true;
        if (all && products_[i].NeedsRebuild()) return true;
    }
    return false;
}

void Correlation::RebuildWhereNeeded() noexcept {
    // Drift is slow against a window: every sum is asked once a lap; between,
    // those a removal asked to look at (a non-finite value that left asks).
    // Now and then one lag is formed afresh, so that rounding does not add up
    // over a long run.
    if (total_ % kRenewal == 0) {
        RebuildLag(refreshLag_);
        if (++refreshLag_ == lags_) refreshLag_ = 0;
    }
    // While the window fills, sums whose shift (the first value) is far from
    // the rest may overflow with no removal to ask for a look: every step
    // until the longest lag's window is full.
    const bool all = total_ % window_ == 0 || total_ < uint64_t(window_) + runSpan_;
    if (!all && !looking_) return;
    looking_ = 0;
    for (uint32_t k = 0; k < lags_; ++k)
        if (LagNeedsRebuild(k, all)) RebuildLag(k);
}

void Correlation::RunningPairsAt(uint32_t age, bool remove) noexcept {
    const uint32_t loaded = reloaded_;
    ForPairsAt(
        age,
        [&](uint32_t k, double v) __attribute__((always_inline)) {
            if (k >= loaded) return;
            if (remove)
                refSums_[k].Remove<2>(v);
            else
                refSums_[k].Add<2>(v);
        },
        [&](uint32_t k, uint32_t c, double xv, double rv) __attribute__((always_inline)) {
            if (k >= loaded) return;
            if (remove)
                RemovePair(k, c, xv, rv);
            else
                AddPair(k, c, xv, rv);
        });
}

void Correlation::ExactPairsAt(ExactLags& e, uint32_t age, bool remove) noexcept {
    ForPairsAt(
        age, [&](uint32_t k, double v) __attribute__((always_inline)) { ExactRef(e, k, v, remove); },
        [&](uint32_t k, uint32_t c, double xv, double rv)
            __attribute__((always_inline)) { ExactPair(e, k, c, xv, rv, remove); });
}

HRESULT Correlation::Step(double r, const double* x, size_t n, uint8_t* newValue, const Outputs& out, bool restart,
                          bool force) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (n != settings_.channels || !OutputsFit(out)) return ORV_E_INPUTRANGE;
    const bool batches = settings_.mode == kBatch;
    // A batch restart holds whatever the sample: a pass boundary is not lost
    // to a NaN.
    if (batches && restart) keepHistory_ ? ResetSums() : Reset();
    bool nan = std::isnan(r);
    for (size_t c = 0; c < n; ++c) nan = nan || std::isnan(x[c]);
    if (nan) {
        if (batches && force) {
            // The batch ends here: its pairs so far are its result.
            const HRESULT hr = Evaluate();
            *newValue = QX_SUCCEEDED(hr) ? 1 : 0;
            GetResults(out);
            return hr;
        }
        return GetResults(out);
    }
    if (batches && batch_ >= window_) keepHistory_ ? ResetSums() : Reset();
    const bool moving = settings_.mode == kMoving;
    const bool exact = phase_.phase == ExactPhase::kExact;
    if (!exact) [[likely]] {
        AddPairs(r, x);
        if (moving && total_ >= window_) RemovePairs();
    } else {
        // The pairs whose later sample is a window back leave (before the
        // push overwrites the oldest); the new ones join after it.
        if (total_ >= window_) {
            ExactPairsAt(exact_[phase_.serving], window_, true);
            if (reloaded_ != 0) [[unlikely]]
                RunningPairsAt(window_, true);
        }
    }
    if (moving) NoteRuns(r, x);
    refHistory_.Push(r);
    for (size_t c = 0; c < n; ++c) channelHistories_[c].Push(x[c]);
    ++total_;
    ++batch_;
    if (exact) [[unlikely]] {
        ExactPairsAt(exact_[phase_.serving], 1, false);
        if (reloaded_ != 0) [[unlikely]]
            RunningPairsAt(1, false);
    }
    if (moving) {
        if (guarded_)
            Guard(r, x);
        else
            RebuildWhereNeeded();
    }
    HRESULT hr = S_OK;
    if (!batches || window_ <= batch_ || force) {
        // A set finished in this step serves from the next: the running sums
        // it was formed beside still hold the window, and the step that
        // finishes a catch-up is not also the first on the exact road; unless
        // a removal asked for a look (what it left may be in them).
        hr = !exact && heldByRunning_ && !looking_ && phase_.phase == ExactPhase::kExact ? EvaluateRunning()
                                                                                          : Evaluate();
        *newValue = QX_SUCCEEDED(hr) && window_ <= batch_ ? 1 : 0;
        if (batches && force && QX_SUCCEEDED(hr)) *newValue = 1;
    }
    GetResults(out);
    return hr;
}

inline double Correlation::FormOf(double n, double mp, double mx, double a, double sx,
                                  const LagReference& ref) const noexcept {
    // Means about the shifts a (channel) and b (reference): the products are
    // those of (x - a)(r - b).
    const double mr = ref.mean, b = ref.shift;
    double v;
    switch (settings_.type) {
        case 1: v = n * mp + n * (b * mx + a * mr) + n * a * b; break;
        case 2: v = mp + b * mx + a * mr + a * b; break;
        case 3: v = mp - mx * mr; break;
        case 4: v = (mp - mx * mr) * (n / (n - 1.0)); break;
        default: v = (mp - mx * mr) / (sx * ref.sd);
    }
    return v;
}

inline double Correlation::Reported(double v) const noexcept {
    // A coefficient's rounding passes 1 by a few units at most; further, the
    // form failed and reads as an overflow does.
    if (settings_.type == 5 && std::fabs(v) > 1.0) [[unlikely]]
        v = std::copysign(std::fabs(v) <= 1.0 + 0x1p-20 ? 1.0 : HUGE_VAL, v);
    return std::isnan(v) ? 0.0 : v;
}

namespace {

// A standard deviation whose squares the sums hold with room to spare.
bool SoundSpread(double sd) noexcept { return sd > 0x1p-400 && sd < HUGE_VAL; }

}  // namespace

double Correlation::DirectCoefficient(uint32_t k, uint32_t c) const noexcept {
    const int64_t lag = int64_t(settings_.minLag) + int64_t(k) * settings_.step;
    const uint32_t m = static_cast<uint32_t>(PairCount(k));
    const uint32_t refBack = lag > 0 ? static_cast<uint32_t>(lag) : 0;
    const uint32_t xBack = lag < 0 ? static_cast<uint32_t>(-lag) : 0;
    const HistoryRing& h = channelHistories_[c];
    auto r = [&](uint32_t q) { return refHistory_.Back(q + 1 + refBack); };
    auto x = [&](uint32_t q) { return h.Back(q + 1 + xBack); };
    const ScaledDeviations cr(m, r), cx(m, x);
    // An infinity leaves no coefficient (NaN, read as 0); one value all along, 0.
    if (!cr.finite || !cx.finite || cr.flat || cx.flat) return 0.0;
    double sxr = 0.0, sxx = 0.0, srr = 0.0;
    for (uint32_t q = 0; q < m; ++q) {
        const double dx = cx.Deviation(x(q)), dr = cr.Deviation(r(q));
        sxr += dx * dr;
        sxx += dx * dx;
        srr += dr * dr;
    }
    const double v = sxr / (std::sqrt(sxx) * std::sqrt(srr));
    return std::fmax(-1.0, std::fmin(1.0, v));
}

inline double Correlation::Form(uint32_t k, uint32_t c, const LagReference& ref) const noexcept {
    const size_t i = size_t(c) * lags_ + k;
    const PowerSumMoments& ps = products_[i];
    const double n = ps.Count();
    if (!(n > 0.0)) return 0.0;
    const PowerSumMoments& xs = channelSums_[i];
    double sx = 0.0;
    if (settings_.type == 5) {
        double cn = 0.0, cm = 0.0;
        xs.EvaluateSpread(&cn, &cm, &sx);
    }
    const double v = FormOf(n, ps.Shift() + ps.ShiftedMean(), xs.ShiftedMean(), xs.Shift(), sx, ref);
    if (settings_.type == 5 && (!(std::fabs(v) <= 1.0) || n <= ExactPhase::kSmallWindow)) [[unlikely]]
        return Coefficient(k, c, v, n, sx, ref.sd);
    return std::isnan(v) ? 0.0 : v;
}

double Correlation::Coefficient(uint32_t k, uint32_t c, double v, double n, double sx, double sr) const noexcept {
    // Pairs few enough to read (a short moving window, or a longer one's lag
    // while it fills) whose spreads the sums cannot hold, or whose form
    // failed: the coefficient from them.
    if (settings_.mode == kMoving && n <= ExactPhase::kSmallWindow &&
        !(std::fabs(v) <= 1.0 && sx * sr < HUGE_VAL && SoundSpread(sx) && SoundSpread(sr)))
        return Flat(0, k) || Flat(1 + c, k) ? 0.0 : DirectCoefficient(k, c);
    return Reported(v);
}

HRESULT Correlation::Evaluate() noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (phase_.phase == ExactPhase::kExact) [[unlikely]]
        return EvaluateExact(exact_[phase_.serving]);
    return EvaluateRunning();
}

HRESULT Correlation::EvaluateRunning() noexcept {
    const uint32_t n = settings_.channels;
    // Lag by lag: the reference's mean and spread once for all channels.
    for (uint32_t k = 0; k < lags_; ++k) {
        const PowerSumMoments& rs = refSums_[k];
        LagReference ref{rs.ShiftedMean(), rs.Shift(), 0.0};
        if (settings_.type == 5) {
            double cn = 0.0, cm = 0.0;
            rs.EvaluateSpread(&cn, &cm, &ref.sd);
        }
        for (uint32_t c = 0; c < n; ++c) values_[size_t(c) * lags_ + k] = Form(k, c, ref);
    }
    Extremes();
    return S_OK;
}

void Correlation::NoteRuns(double r, const double* x) noexcept {
    // Before the push: Back(1) is the value before this one.
    const uint32_t span = runSpan_, last = runHead_;
    runHead_ = last + 1 == span ? 0 : last + 1;
    const uint64_t taken = total_ + 1, reach = span - 1;
    // The fewest pairs of any lag once this sample is in.
    const uint64_t least = taken <= reach ? 0 : taken - reach < window_ ? taken - reach : window_;
    for (uint32_t s = 0; s <= settings_.channels; ++s) {
        const double v = s == 0 ? r : x[s - 1];
        const HistoryRing& h = s == 0 ? refHistory_ : channelHistories_[s - 1];
        uint32_t* run = runs_.data() + size_t(s) * span;
        const uint32_t before = run[last];
        run[runHead_] = total_ > 0 && h.Back(1) == v ? before + (before != UINT32_MAX) : 1;
        if (run[runHead_] >= least) longRun_[s] = taken;
    }
}

bool Correlation::Flat(uint32_t s, uint32_t k) const noexcept {
    const int64_t lag = int64_t(settings_.minLag) + int64_t(k) * settings_.step;
    const int64_t later = s == 0 ? lag : -lag;
    const uint64_t pairs = static_cast<uint64_t>(PairCount(k));
    return RunAt(s, static_cast<uint32_t>(later > 0 ? later + 1 : 1)) >= pairs;
}

void Correlation::Extremes() noexcept {
    const uint32_t n = settings_.channels;
    if (!runs_.empty() && settings_.type >= 3) {
        // Lag t's pairs take the reference from max(t, 0) + 1 samples back
        // on, the channel from max(-t, 0) + 1: a sequence is constant over
        // them where the run up to that value covers them all.
        const uint64_t reach = runSpan_ - 1;
        bool any = false;
        for (uint32_t s = 0; s <= n && !any; ++s) any = total_ - longRun_[s] <= reach;
        if (any) [[unlikely]] {
            for (uint32_t k = 0; k < lags_; ++k) {
                const bool flatRef = Flat(0, k);
                for (uint32_t c = 0; c < n; ++c)
                    if (flatRef || Flat(1 + c, k)) values_[size_t(c) * lags_ + k] = 0.0;
            }
        }
    }
    for (uint32_t c = 0; c < n; ++c) {
        const double* row = values_.data() + size_t(c) * lags_;
        double hi = 0.0, lo = 0.0;
        int64_t hiLag = 0, loLag = 0;
        int64_t lag = settings_.minLag;
        for (uint32_t k = 0; k < lags_; ++k, lag += settings_.step) {
            const double v = row[k];
            if (v > hi) {
                hi = v;
                hiLag = lag;
            }
            if (v < lo) {
                lo = v;
                loLag = lag;
            }
        }
        maximum_[c] = hi;
        minimum_[c] = lo;
        maximumLag_[c] = static_cast<int32_t>(hiLag);
        minimumLag_[c] = static_cast<int32_t>(loLag);
    }
}

HRESULT Correlation::GetResults(const Outputs& out) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!OutputsFit(out)) return ORV_E_INPUTRANGE;
    const uint32_t n = settings_.channels;
    for (uint32_t c = 0; c < n; ++c) {
        out.minimum[c] = minimum_[c];
        out.minimumLag[c] = minimumLag_[c];
        out.maximum[c] = maximum_[c];
        out.maximumLag[c] = maximumLag_[c];
    }
    if (out.values != values_.data()) std::memcpy(out.values, values_.data(), values_.size() * sizeof(double));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Longer moving windows: exact sums where running sums would keep a residue.
// ---------------------------------------------------------------------------
void Correlation::ClearGuard() noexcept {
    phase_.Clear();
    watch_.Clear();
    for (BlockSums& b : blocks_) b = BlockSums{};
    for (double& p : peaks_) p = 0.0;
    for (double& b : budgets_) b = 0.0;
    inBlock_ = 0;
    refreshLag_ = 0;
    cleared_ = 0;
    reloaded_ = 0;
    unloading_ = 0;
    heldByRunning_ = 0;
    shiftLook_ = kNoLook;
}

double Correlation::SequenceShift(uint32_t s) const noexcept {
    const uint32_t k0 = lagNeg_;
    return s == 0 ? refSums_[k0].Shift() : channelSums_[size_t(s - 1) * lags_ + k0].Shift();
}

double Correlation::NewShift(uint32_t s) const noexcept {
    const HistoryRing& h = s == 0 ? refHistory_ : channelHistories_[s - 1];
    return watch_.ShiftOr(s, total_, [&h](uint32_t age) { return h.Back(age); });
}

double Correlation::PairCount(uint32_t k) const noexcept {
    const int64_t lag = int64_t(settings_.minLag) + int64_t(k) * settings_.step;
    const uint64_t d = static_cast<uint64_t>(lag < 0 ? -lag : lag);
    const uint64_t pairs = total_ > d ? total_ - d : 0;
    return static_cast<double>(pairs < window_ ? pairs : window_);
}

void Correlation::Guard(double r, const double* x) noexcept {
    ExactPhase& g = phase_;
    if (g.building != ExactPhase::kNone) [[unlikely]]
        CatchUpStep();
    if (shiftLook_ != kNoLook) [[unlikely]]
        ShiftLook();
    // Before the block end: a hand-back it starts loads from the next step.
    if (unloading_) [[unlikely]]
        UnloadStep();
    // The watch's blocks, about the lag-0 running sums' shifts.
    const uint32_t n = settings_.channels;
    BlockSums* b = blocks_.data();
    if (inBlock_++ == 0) {
        b[0].first = r;
        for (uint32_t c = 0; c < n; ++c) b[1 + c].first = x[c];
    }
    b[0].Note(r);
    for (uint32_t c = 0; c < n; ++c) b[1 + c].Note(x[c]);
    if (inBlock_ == watch_.BlockLength()) [[unlikely]]
        BlockEnd();
    // While the window fills, the running sums' shifts are the first values
    // (of every lag): a value far from them, huge beside ordinary ones or
    // ordinary beside a huge one, can overflow the sums long before the
    // first block ends.
    if (total_ <= window_ && g.phase == ExactPhase::kFast) [[unlikely]] {
        const auto far = [](double v, double shift) {
            const double d = std::fabs(v - shift);
            return !(d <= kHugeDeviation) && !(d <= 0.5 * std::fmax(std::fabs(v), std::fabs(shift)));
        };
        bool any = far(r, SequenceShift(0));
        for (uint32_t c = 0; c < n; ++c) any = any || far(x[c], SequenceShift(1 + c));
        if (any) StartCatchUp(ExactPhase::kResidue);
    }
    // What the watch did not see coming: a removal that asked for a look.
    if (looking_ && g.phase == ExactPhase::kFast) [[unlikely]] {
        looking_ = 0;
        for (uint32_t k = 0; k < lags_; ++k)
            if (LagNeedsRebuild(k, false)) {
                StartCatchUp(ExactPhase::kResidue);
                // Left already: the running sums do not hold the window.
                heldByRunning_ = 0;
                break;
            }
    }
}

void Correlation::BlockEnd() noexcept {
    ExactPhase& g = phase_;
    const uint32_t q = inBlock_;
    inBlock_ = 0;
    g.steps += q;
    const uint32_t sequences = settings_.channels + 1;
    const uint32_t extent = window_ + static_cast<uint32_t>(lagPos_ > lagNeg_ ? settings_.maxLag : -settings_.minLag);
    bool huge = false;
    for (uint32_t s = 0; s < sequences; ++s) {
        huge = g.Hand(watch_, s, blocks_[s], q, SequenceShift(s), extent) || huge;
        blocks_[s] = BlockSums{};
    }
    watch_.Advance();
    const double n = static_cast<double>(total_ < window_ ? total_ : window_);
    bool danger = huge, spent = false;
    for (uint32_t s = 0; s < sequences && g.phase == ExactPhase::kFast; ++s) {
        const WindowWatch::Look look = watch_.At(s, SequenceShift(s));
        // The products' rounding is bounded by their factors': a sequence that
        // endangers its sums or has rounded off enough does so for all.
        double& peak = peaks_[s];
        if (!(look.total <= peak)) peak = look.total;
        danger = danger || !(look.remaining * WindowWatch::kDangerRatio >= peak);
        budgets_[s] += q * look.total;
        spent = spent || budgets_[s] * kBudgetScale > n * look.spread;
    }
    if (g.phase == ExactPhase::kFast) {
        if (danger || spent) StartCatchUp(danger ? ExactPhase::kResidue : ExactPhase::kRenewal);
        return;
    }
    if (g.phase != ExactPhase::kExact || g.building != ExactPhase::kNone || unloading_) return;
    if (Harmless()) {
        StartUnload();
        return;
    }
    // The shifts' look, a sequence a step from the next where a block has
    // room for it (a few steps late against a horizon of blocks).
    shiftLook_ = 0;
    if (q >= 2 * sequences) return;
    while (shiftLook_ != kNoLook) ShiftLook();
}

void Correlation::ShiftLook() noexcept {
    const ExactPhase& g = phase_;
    const uint32_t s = shiftLook_;
    if (g.phase != ExactPhase::kExact || g.building != ExactPhase::kNone || unloading_) {
        shiftLook_ = kNoLook;
        return;
    }
    shiftLook_ = s < settings_.channels ? s + 1 : kNoLook;
    // A shift far from where the window is going, or went: another set,
    // there, before the values that hide it leave.
    const ExactLags& e = exact_[g.serving];
    const uint32_t k0 = lagNeg_;
    const ExactSum* sums = s == 0 ? e.ref.data() + 2 * size_t(k0) : e.cells.data() + 3 * (size_t(s - 1) * lags_ + k0);
    const ExactMoments m = ExactMoments::Of(sums[0], sums[1], PairCount(k0));
    if (watch_.At(s, SequenceShift(s)).FarFrom(e.shifts[s], NewShift(s)) ||
        !(m.content <= WindowWatch::kDangerRatio * WindowWatch::kDangerRatio * m.spread)) {
        shiftLook_ = kNoLook;
        StartCatchUp(ExactPhase::kShift);
    }
}

bool Correlation::Harmless() const noexcept {
    const ExactPhase& g = phase_;
    if (g.steps < g.hugeUntil) return false;
    for (uint32_t s = 0; s <= settings_.channels; ++s) {
        const WindowWatch::Look look = watch_.At(s, SequenceShift(s));
        if (!(look.remaining * WindowWatch::kExitRatio >= look.spread)) return false;
    }
    return true;
}

void Correlation::StartCatchUp(ExactPhase::Cause cause) noexcept {
    const uint8_t b = phase_.Begin(cause);
    if (b == ExactPhase::kNone) return;
    heldByRunning_ = phase_.phase == ExactPhase::kCatchUp ? 1 : 0;
    ExactLags& e = exact_[b];
    cleared_ = 0;
    for (uint32_t s = 0; s <= settings_.channels; ++s) {
        e.shifts[s] = NewShift(s);
    }
    // Every pair of every lag is there from now on.
    const uint32_t reach = static_cast<uint32_t>(-int64_t(settings_.minLag) > settings_.maxLag ? -int64_t(settings_.minLag)
                                                                                               : settings_.maxLag);
    e.shared = total_ >= uint64_t(window_) + reach ? 1 : 0;
    CatchUpStep();
}

void Correlation::CatchUpStep() noexcept {
    ExactPhase& g = phase_;
    ExactLags& e = exact_[g.building];
    // The set is cleared over the first steps, a share each (they are many,
    // and far from the cache since their last use); then it catches up.
    const uint32_t sums = static_cast<uint32_t>(e.ref.size() + e.cells.size());
    if (cleared_ < sums) {
        // While the window fills the catch-up is short and soon needed: at once.
        const uint32_t share = total_ <= window_ ? sums : (sums - 1) / prepareSteps_ + 1;
        const uint32_t stop = sums - cleared_ > share ? cleared_ + share : sums;
        for (; cleared_ < stop; ++cleared_) {
            ExactSum& sum = cleared_ < e.ref.size() ? e.ref[cleared_] : e.cells[cleared_ - e.ref.size()];
            sum.Clear();
            // Its lines, for the first step of the catch-up: a set long at
            // rest (or never used) would have all of them come from memory then.
            const char* p = reinterpret_cast<const char*>(&sum);
            for (size_t b = 0; b < sizeof(ExactSum); b += 64) __builtin_prefetch(p + b, 1);
        }
        return;
    }
    const uint32_t filled = static_cast<uint32_t>(total_ < window_ ? total_ : window_);
    const bool done = g.CatchUp(filled, ExactPhase::kRate, [&](uint32_t age) { ExactPairsAt(e, age, false); });
    if (done) Built();
}

void Correlation::Built() noexcept {
    // The set serves from the next step; one built from the running sums
    // for a harmless window hands its sums back to them. Else its shifts
    // are looked at from the next step on, not at the next block end: values
    // that left the horizon while it was formed may leave the window before
    // another set could be formed after that.
    const bool fromRunning = phase_.phase == ExactPhase::kCatchUp;
    phase_.Finish();
    phase_.Settle(false);
    if (fromRunning && Harmless())
        StartUnload();
    else
        shiftLook_ = 0;
}

namespace {

// An exact sum as a double-double (the window is harmless: within range).
void ReadInto(const ExactSum& s, double* hi, double* lo) noexcept {
    const ExactSum::Reading r = s.Read();
    *hi = ScaleBy(r.hi, r.exponent);
    *lo = ScaleBy(r.lo, r.exponent);
}

}  // namespace

void Correlation::StartUnload() noexcept {
    unloading_ = 1;
    reloaded_ = 0;
}

void Correlation::UnloadStep() noexcept {
    // A share of the lags each step (each is a read of 2 + 3N exact sums);
    // the exact sums serve until the last.
    const ExactLags& e = exact_[phase_.serving];
    const uint32_t n = settings_.channels;
    const uint32_t share = (lags_ - 1) / unloadSteps_ + 1;
    const uint32_t stop = lags_ - reloaded_ > share ? reloaded_ + share : lags_;
    for (uint32_t k = reloaded_; k < stop; ++k) {
        const double pairs = PairCount(k);
        double hi[2], lo[2];
        const ExactSum* rs = RefSums(e, k);
        ReadInto(rs[0], &hi[0], &lo[0]);
        ReadInto(rs[1], &hi[1], &lo[1]);
        refSums_[k].Load(pairs, e.shifts[0], hi, lo);
        for (uint32_t c = 0; c < n; ++c) {
            const size_t i = size_t(c) * lags_ + k;
            const ExactSum* s = ChannelSums(e, k, c);
            ReadInto(s[0], &hi[0], &lo[0]);
            ReadInto(s[1], &hi[1], &lo[1]);
            channelSums_[i].Load(pairs, e.shifts[1 + c], hi, lo);
            ReadInto(e.cells[3 * i + 2], &hi[0], &lo[0]);
            products_[i].Load(pairs, 0.0, hi, lo);
        }
    }
    reloaded_ = stop;
    if (stop < lags_) return;
    unloading_ = 0;
    reloaded_ = 0;
    phase_.phase = ExactPhase::kFast;
    // A block end while unloading looked at nothing: look now, as the next
    // block end on the running sums would.
    bool danger = phase_.steps < phase_.hugeUntil;
    for (uint32_t s = 0; s <= n; ++s) {
        const WindowWatch::Look look = watch_.At(s, SequenceShift(s));
        peaks_[s] = look.total;
        budgets_[s] = 0.0;
        danger = danger || !(look.remaining * WindowWatch::kDangerRatio >= look.total);
    }
    if (danger) StartCatchUp(ExactPhase::kResidue);
}

HRESULT Correlation::EvaluateExact(const ExactLags& e) noexcept {
    const uint32_t n = settings_.channels;
    const bool sd = settings_.type == 5;
    // A sum holding infinities reads as one (+-inf, or NaN with both signs).
    auto value = [](const ExactSum& x, const ExactSum::Reading& r) {
        return x.HasInfinity() ? x.Infinity() : ScaleBy(r.hi + r.lo, r.exponent);
    };
    auto spread = [](const ExactSum& x1, const ExactSum& x2, const ExactSum::Reading& r1,
                     const ExactSum::Reading& r2, double pairs) {
        if (x1.HasInfinity() || x2.HasInfinity()) return __builtin_nan("");
        return ExactMoments::Of(r1, r2, pairs).sd;
    };
    // Shared sums are read once, at lag 0 (every lag then holds W pairs).
    const uint32_t k0 = lagNeg_;
    auto reference = [&](uint32_t k, double pairs, double inverse) {
        const ExactSum* rs = e.ref.data() + 2 * size_t(k);
        const ExactSum::Reading r0 = rs[0].Read();
        LagReference ref{value(rs[0], r0) * inverse, e.shifts[0], 0.0};
        if (sd) ref.sd = spread(rs[0], rs[1], r0, rs[1].Read(), pairs);
        return ref;
    };
    LagReference shared{};
    if (e.shared) shared = reference(k0, PairCount(k0), 1.0 / PairCount(k0));
    double* lagged = laggedX_.data();
    for (uint32_t k = 0; k < lags_; ++k) {
        const double pairs = PairCount(k);
        if (!(pairs > 0.0)) {
            for (uint32_t c = 0; c < n; ++c) values_[size_t(c) * lags_ + k] = 0.0;
            continue;
        }
        const double inverse = 1.0 / pairs;
        const LagReference ref = e.shared && k <= k0 ? shared : reference(k, pairs, inverse);
        const bool own = !e.shared || k <= k0;
        for (uint32_t c = 0; c < n; ++c) {
            const size_t i = size_t(c) * lags_ + k;
            const ExactSum* s = e.cells.data() + 3 * i;
            if (own) {
                const ExactSum::Reading x0 = s[0].Read();
                lagged[2 * c] = value(s[0], x0) * inverse;
                lagged[2 * c + 1] = sd ? spread(s[0], s[1], x0, s[1].Read(), pairs) : 0.0;
            }
            values_[i] = Reported(FormOf(pairs, value(s[2], s[2].Read()) * inverse, lagged[2 * c],
                                         e.shifts[1 + c], lagged[2 * c + 1], ref));
        }
    }
    Extremes();
    return S_OK;
}

}  // namespace QxOrvantaLibrary


