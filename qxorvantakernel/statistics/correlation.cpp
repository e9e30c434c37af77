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
        if (QX_SUCCEEDED(hr)) {
            values_.assign(cells, 0.0);
            minimum_.assign(n, 0.0);
            maximum_.assign(n, 0.0);
            minimumLag_.assign(n, 0);
            maximumLag_.assign(n, 0);
            const size_t scratch = s.mode == kMoving ? window_ : 0;
            scratchRef_.assign(scratch, 0.0);
            scratchX_.assign(scratch, 0.0);
            scratchP_.assign(scratch, 0.0);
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
    nonFiniteLeft_ = 0;
    looking_ = 0;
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

void Correlation::AddPairs(double r, const double* x) noexcept {
    const uint32_t n = settings_.channels;
    const uint32_t k0 = lagNeg_;
    refSums_[k0].Add<2>(r);
    for (uint32_t c = 0; c < n; ++c) AddPair(k0, c, x[c], r);
    uint64_t d = settings_.step;
    for (uint32_t j = 1; j <= lagPos_ && total_ >= d; ++j, d += settings_.step) {
        const double rr = refHistory_.Back(static_cast<uint32_t>(d));
        refSums_[k0 + j].Add<2>(rr);
        for (uint32_t c = 0; c < n; ++c) AddPair(k0 + j, c, x[c], rr);
    }
    d = settings_.step;
    for (uint32_t j = 1; j <= lagNeg_ && total_ >= d; ++j, d += settings_.step) {
        refSums_[k0 - j].Add<2>(r);
        for (uint32_t c = 0; c < n; ++c) AddPair(k0 - j, c, channelHistories_[c].Back(static_cast<uint32_t>(d)), r);
    }
}

// The pairs whose later sample is now W samples back leave. Each lag's
// channel sums go before its reference sums: a product is formed about the
// shifts it was added with.
void Correlation::RemovePairs() noexcept {
    const uint32_t n = settings_.channels;
    const uint32_t k0 = lagNeg_;
    const uint32_t w = window_;
    const double rOld = refHistory_.Back(w);
    double probe = rOld * 0.0;  // NaN once anything non-finite leaves
    bool look = false;          // a sum asks to be looked at
    for (uint32_t c = 0; c < n; ++c) {
        const double xOld = channelHistories_[c].Back(w);
        probe += xOld * 0.0;
        look |= RemovePair(k0, c, xOld, rOld);
    }
    refSums_[k0].Remove<2>(rOld);
    look |= refSums_[k0].Looking();
    uint64_t d = settings_.step;
    for (uint32_t j = 1; j <= lagPos_ && total_ >= w + d; ++j, d += settings_.step) {
        const double rr = refHistory_.Back(static_cast<uint32_t>(w + d));
        probe += rr * 0.0;
        for (uint32_t c = 0; c < n; ++c) look |= RemovePair(k0 + j, c, channelHistories_[c].Back(w), rr);
        refSums_[k0 + j].Remove<2>(rr);
        look |= refSums_[k0 + j].Looking();
    }
    d = settings_.step;
    for (uint32_t j = 1; j <= lagNeg_ && total_ >= w + d; ++j, d += settings_.step) {
        for (uint32_t c = 0; c < n; ++c) {
            const double xOld = channelHistories_[c].Back(static_cast<uint32_t>(w + d));
            probe += xOld * 0.0;
            look |= RemovePair(k0 - j, c, xOld, rOld);
        }
        refSums_[k0 - j].Remove<2>(rOld);
        look |= refSums_[k0 - j].Looking();
    }
    if (probe != 0.0) nonFiniteLeft_ = 1;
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
    // Drift is slow against a window: every sum is asked once a lap and after
    // anything non-finite left; between, those a removal asked to look at.
    const bool all = nonFiniteLeft_ || total_ % window_ == 0;
    if (!all && !looking_) return;
    nonFiniteLeft_ = 0;
    looking_ = 0;
    for (uint32_t k = 0; k < lags_; ++k)
        if (LagNeedsRebuild(k, all)) RebuildLag(k);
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
    AddPairs(r, x);
    if (settings_.mode == kMoving && total_ >= window_) RemovePairs();
    refHistory_.Push(r);
    for (size_t c = 0; c < n; ++c) channelHistories_[c].Push(x[c]);
    ++total_;
    ++batch_;
    if (settings_.mode == kMoving) RebuildWhereNeeded();
    HRESULT hr = S_OK;
    if (!batches || window_ <= batch_ || force) {
        hr = Evaluate();
        *newValue = QX_SUCCEEDED(hr) && window_ <= batch_ ? 1 : 0;
        if (batches && force && QX_SUCCEEDED(hr)) *newValue = 1;
    }
    GetResults(out);
    return hr;
}

double Correlation::Form(uint32_t k, uint32_t c, const LagReference& ref) const noexcept {
    const size_t i = size_t(c) * lags_ + k;
    const PowerSumMoments& ps = products_[i];
    const double n = ps.Count();
    if (!(n > 0.0)) return 0.0;
    const PowerSumMoments& xs = channelSums_[i];
    // Means about the shifts a (channel) and b (reference): the product sums
    // hold (x - a)(r - b).
    const double mp = ps.Shift() + ps.ShiftedMean();
    const double mx = xs.ShiftedMean(), mr = ref.mean;
    const double a = xs.Shift(), b = ref.shift;
    double v;
    switch (settings_.type) {
        case 1: v = n * mp + n * (b * mx + a * mr) + n * a * b; break;
        case 2: v = mp + b * mx + a * mr + a * b; break;
        case 3: v = mp - mx * mr; break;
        case 4: v = (mp - mx * mr) * (n / (n - 1.0)); break;
        default: {
            double cn = 0.0, cm = 0.0, sx = 0.0;
            xs.EvaluateSpread(&cn, &cm, &sx);
            v = (mp - mx * mr) / (sx * ref.sd);
        }
    }
    return std::isnan(v) ? 0.0 : v;
}

HRESULT Correlation::Evaluate() noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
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
    return S_OK;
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

}  // namespace QxOrvantaLibrary
