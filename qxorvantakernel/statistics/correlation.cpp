#include "qxorvantakernel/statistics/correlation.h"

#include <cfloat>
#include <new>
#include <utility>

#include "qxorvantakernel/statistics/windowguard.h"

namespace QxOrvantaLibrary {

HRESULT HistoryRing::Configure(uint64_t capacity) noexcept {
    if (capacity > UINT32_MAX) return ORV_E_WINDOWZERO;
    Vector<double> values;
    Vector<uint32_t> runs;
    try {
        values.assign(static_cast<size_t>(capacity), 0.0);
        runs.assign(static_cast<size_t>(capacity), 0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    values_ = std::move(values);
    runs_ = std::move(runs);
    capacity_ = static_cast<uint32_t>(capacity);
    Clear();
    return S_OK;
}

void HistoryRing::Clear() noexcept {
    // The run lengths need no clearing: the first sample after this starts a
    // run of 1 whatever the slot before it holds, and only runs of samples
    // pushed since are read.
    Vector<double>::Fill(values_.begin(), values_.end(), 0.0);
    head_ = 0;
    run_ = 0;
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

uint32_t Correlation::Segments(uint32_t window) noexcept {
    // About sqrt(2W) samples a segment: the K - 3 totals a segment merges
    // fit its steps, one a step, and the arrays and totals hold about
    // 3.5 sqrt(W) sets.
    if (window <= 1) return window;
    const double k = std::round(std::sqrt(0.5 * window));
    return k < 2.0 ? 2 : static_cast<uint32_t>(k);
}

bool PartStore::Allocate(size_t sets, uint32_t lags, uint32_t channels) noexcept {
    Release();
    // Channel moments, the lag moments of every set and one empty set, the stamps.
    const size_t rows = sets * lags;
    if (sets != 0 && rows / sets != lags) return false;
    const size_t cells = rows * channels;
    if (rows != 0 && cells / rows != channels) return false;
    const size_t limit = SIZE_MAX / 2;
    if (cells > limit / sizeof(ChannelMoments) || rows + lags > limit / sizeof(LagMoments) ||
        sets > limit / sizeof(uint32_t))
        return false;
    // Two blocks, as large as the host hands out each: the channel moments,
    // and the lag moments with the stamps.
    const size_t chBytes = cells * sizeof(ChannelMoments), lagBytes = (rows + lags) * sizeof(LagMoments);
    void* channelBlock = LibraryAllocator::Allocate(chBytes ? chBytes : 1);
    if (!channelBlock) return false;
    void* lagBlock = LibraryAllocator::Allocate(lagBytes + sets * sizeof(uint32_t));
    if (!lagBlock) {
        LibraryAllocator::Free(channelBlock);
        return false;
    }
    blocks_[0] = channelBlock;
    blocks_[1] = lagBlock;
    sets_ = sets;
    lags_ = lags;
    channels_ = channels;
    ch_ = static_cast<ChannelMoments*>(channelBlock);
    lag_ = static_cast<LagMoments*>(lagBlock);
    empty_ = lag_ + rows;
    stamps_ = reinterpret_cast<uint32_t*>(static_cast<char*>(lagBlock) + lagBytes);
    return true;
}

void PartStore::Initialise() noexcept {
    const size_t rows = sets_ * lags_;
    for (size_t i = 0, cells = rows * channels_; i < cells; ++i) new (static_cast<void*>(ch_ + i)) ChannelMoments{};
    for (size_t i = 0; i < rows + lags_; ++i) new (static_cast<void*>(lag_ + i)) LagMoments{};
    for (size_t s = 0; s < sets_; ++s) new (static_cast<void*>(stamps_ + s)) uint32_t(0);
    generation_ = 1;
}

void PartStore::Release() noexcept {
    for (void*& block : blocks_) {
        if (block) LibraryAllocator::Free(block);
        block = nullptr;
    }
    sets_ = lags_ = channels_ = 0;
    ch_ = nullptr;
    lag_ = empty_ = nullptr;
    stamps_ = nullptr;
    generation_ = 1;
}

bool Correlation::SameSizes(const CorrelationSettings& s) const noexcept {
    const CorrelationSettings& o = settings_;
    const bool moving = s.mode == kMoving, wasMoving = o.mode == kMoving;
    return sized_ && s.minLag == o.minLag && s.maxLag == o.maxLag && s.step == o.step && s.channels == o.channels &&
           moving == wasMoving && (!moving || s.window == o.window);
}

void Correlation::ReleaseMemory() noexcept {
    sized_ = false;
    store_.Release();
    refHistory_ = HistoryRing();
    channelHistories_ = Vector<HistoryRing>();
    merged_ = Vector<ChannelMoments>();
    values_ = Vector<double>();
    minimum_ = Vector<double>();
    maximum_ = Vector<double>();
    minimumLag_ = Vector<int32_t>();
    maximumLag_ = Vector<int32_t>();
    starts_ = Vector<uint32_t>();
}

HRESULT Correlation::Configure(const CorrelationSettings& s, bool keepHistory) noexcept {
    const HRESULT checked = CheckCorrelationSettings(s);
    if (QX_FAILED(checked)) return checked;
    // A failure part way leaves the object unusable, never half usable.
    configured_ = 0;
    initialized_ = 0;
    const bool keep = SameSizes(s);
    settings_ = s;
    lagNeg_ = s.NegativeLags();
    lagPos_ = s.PositiveLags();
    lags_ = static_cast<uint32_t>(s.Lags());
    window_ = s.mode == kCumulative ? 0 : s.window;
    keepHistory_ = keepHistory ? 1 : 0;
    meanCo_ = s.type <= 2;
    if (!keep) {
        // The old memory goes first: a smaller set-up holds only its own, and
        // a larger one is not refused for the old one's sake.
        ReleaseMemory();
        const bool moving = s.mode == kMoving;
        const uint64_t held = moving ? window_ : 0;
        const size_t n = s.channels;
        HRESULT hr = refHistory_.Configure(held + uint64_t(s.maxLag));
        try {
            if (QX_SUCCEEDED(hr)) {
                channelHistories_.assign(n, HistoryRing());
                for (size_t c = 0; c < n && QX_SUCCEEDED(hr); ++c)
                    hr = channelHistories_[c].Configure(held + uint64_t(-int64_t(s.minLag)));
            }
            if (QX_SUCCEEDED(hr)) {
                segments_ = moving ? Segments(window_) : 0;
                starts_.assign(segments_ + 1, 0);
                for (uint32_t g = 1; g <= segments_; ++g) starts_[g] = SegmentStart(window_, segments_, g);
                arrayLength_ = moving ? (window_ - 1) / segments_ + 1 : 0;
                merged_.assign(n, ChannelMoments{});
                values_.assign(n * lags_, 0.0);
                minimum_.assign(n, 0.0);
                maximum_.assign(n, 0.0);
                minimumLag_.assign(n, 0);
                maximumLag_.assign(n, 0);
                // Moving: two running sets, the partial middle, the totals and
                // two arrays; else one running set. Allocated before it is
                // written, so a store the memory cannot hold fails at once.
                const uint64_t sets = moving ? kTotals + segments_ + 2 * uint64_t(arrayLength_) : 1;
                if (sets > SIZE_MAX || !store_.Allocate(static_cast<size_t>(sets), lags_, s.channels))
                    hr = ORV_E_NOMEMORY;
            }
        } catch (const LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
        if (QX_FAILED(hr)) {
            ReleaseMemory();
            return hr;
        }
        store_.Initialise();
        sized_ = true;
    }
    initialized_ = 1;
    const HRESULT hr = Reset();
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
    meanCo_ = type <= 2;
    const HRESULT hr = Reset();
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

void Correlation::ClearSets() noexcept {
    store_.EmptyAll();
    // The sets written in place are emptied here; the others are written
    // whole before they are read.
    const size_t inPlace = store_.Sets() < kTotals ? store_.Sets() : kTotals;
    for (size_t i = 0; i < inPlace; ++i) Clear(Out(i));
    // The first sample starts segment 0.
    position_ = 0;
    segment_ = segments_ > 0 ? segments_ - 1 : 0;
    entry_ = 0;
    current_ = 0;
    serving_ = 0;
    toBuild_ = 0;
    toMerge_ = 0;
    mergeSlot_ = 0;
}

HRESULT Correlation::Reset() noexcept {
    refHistory_.Clear();
    for (HistoryRing& h : channelHistories_) h.Clear();
    Vector<double>::Fill(values_.begin(), values_.end(), 0.0);
    batch_ = 0;
    total_ = 0;
    if (!IsInitialized()) return LibraryCodeToResult(LIB_E_NOTINITIALIZED);
    ClearSets();
    Vector<double>::Fill(minimum_.begin(), minimum_.end(), 0.0);
    Vector<double>::Fill(maximum_.begin(), maximum_.end(), 0.0);
    for (int32_t& l : minimumLag_) l = 0;
    for (int32_t& l : maximumLag_) l = 0;
    return S_OK;
}

HRESULT Correlation::ResetSums() noexcept {
    batch_ = 0;
    ClearSets();
    return S_OK;
}

namespace {

// A pair of one lag joins the moments `in` (Welford's update), into `out`
// (which may be `in`): rv the reference's value, x(c) channel c's, w the
// reciprocal of the new count. kMean: co holds the mean of the deviations'
// products (the covariance) instead of their sum.
template <bool kMean, class X>
[[gnu::always_inline]] inline void JoinPair(LagMoments& out, ChannelMoments* outCh, const LagMoments& in,
                                            const ChannelMoments* inCh, uint32_t channels, double rv, double w,
                                            X&& x) noexcept {
    if (in.n == 0.0) {
        out = LagMoments{1.0, rv, 0.0, 0.0};
        for (uint32_t c = 0; c < channels; ++c) outCh[c] = ChannelMoments{x(c), 0.0, 0.0, 0.0};
        return;
    }
    // Deviations of the new values from the old means, and the reference's
    // from its new one: the co-moment's update.
    const double dr0 = rv - in.shift, dr = dr0 - in.mean, mr = in.mean + dr * w, er = dr0 - mr;
    const double ec = kMean ? er * w : er;
    out = LagMoments{in.n + 1.0, in.shift, mr, in.m2 + dr * er};
    for (uint32_t c = 0; c < channels; ++c) {
        const ChannelMoments& p = inCh[c];
        const double d = x(c) - p.shift, dx = d - p.mean, mx = p.mean + dx * w;
        const double co = kMean ? p.co + (dx * ec - p.co * w) : p.co + dx * ec;
        outCh[c] = ChannelMoments{p.shift, mx, p.m2 + dx * (d - mx), co};
    }
}

// The moments a and b of one lag merged, into `out` (which may be a);
// kMean as JoinPair's.
template <bool kMean>
[[gnu::always_inline]] inline void MergeRow(LagMoments& out, ChannelMoments* outCh, const LagMoments& a,
                                            const ChannelMoments* aCh, const LagMoments& b,
                                            const ChannelMoments* bCh, uint32_t channels, double inverse) noexcept {
    if (b.n == 0.0 || a.n == 0.0) {
        const LagMoments& from = b.n == 0.0 ? a : b;
        const ChannelMoments* fromCh = b.n == 0.0 ? aCh : bCh;
        out = from;
        if (fromCh != outCh)
            for (uint32_t c = 0; c < channels; ++c) outCh[c] = fromCh[c];
        return;
    }
    // inverse is 1 / (a.n + b.n). Each mean moves by its share of the
    // difference between the two; the sums of squares and products gain
    // na nb / n times the differences' product.
    // The means of products are weighed by their shares, and the product
    // term by na nb / n^2.
    const double wb = b.n * inverse, f = a.n * wb, wa = a.n * inverse;
    const double dr = (b.shift - a.shift) + (b.mean - a.mean), fr = f * dr, drc = kMean ? dr * (wa * wb) : dr;
    out = LagMoments{a.n + b.n, a.shift, a.mean + dr * wb, a.m2 + b.m2 + fr * dr};
    for (uint32_t c = 0; c < channels; ++c) {
        const ChannelMoments& p = aCh[c];
        const ChannelMoments& q = bCh[c];
        const double dx = (q.shift - p.shift) + (q.mean - p.mean), fx = f * dx;
        const double co = kMean ? p.co * wa + q.co * wb + dx * drc : p.co + q.co + fx * drc;
        outCh[c] = ChannelMoments{p.shift, p.mean + dx * wb, p.m2 + q.m2 + fx * dx, co};
    }
}

// 1 / n, formed again only where n changed (a lag's count is mostly its
// neighbour's).
struct Reciprocal {
    double n = -1.0, value = 0.0;
    double Of(double m) noexcept {
        if (m != n) [[unlikely]] {
            n = m;
            value = 1.0 / m;
        }
        return value;
    }
};

}  // namespace

template <int kCount>
[[gnu::always_inline]] inline void Correlation::JoinNew(double r, const double* x, const OutSet (&sets)[kCount]) noexcept {
    const uint32_t n = settings_.channels;
    Reciprocal w[kCount];
    for (uint32_t k = 0; k < lags_; ++k) {
        const int64_t lag = LagOf(k);
        const uint32_t d = static_cast<uint32_t>(lag < 0 ? -lag : lag);
        if (total_ < d) continue;
        const double rv = lag > 0 ? refHistory_.Back(d) : r;
        for (int s = 0; s < kCount; ++s) {
            const OutSet& set = sets[s];
            LagMoments& m = set.lag[k];
            ChannelMoments* ch = set.ch + size_t(k) * n;
            const double wn = w[s].Of(m.n + 1.0);
            auto past = [&](uint32_t c) { return channelHistories_[c].Back(d); };
            auto now = [x](uint32_t c) { return x[c]; };
            if (meanCo_)
                lag < 0 ? JoinPair<true>(m, ch, m, ch, n, rv, wn, past) : JoinPair<true>(m, ch, m, ch, n, rv, wn, now);
            else
                lag < 0 ? JoinPair<false>(m, ch, m, ch, n, rv, wn, past) : JoinPair<false>(m, ch, m, ch, n, rv, wn, now);
        }
    }
}

void Correlation::JoinOld(OutSet out, Set in, uint32_t age) noexcept {
    const uint32_t n = settings_.channels;
    Reciprocal w;
    for (uint32_t k = 0; k < lags_; ++k) {
        const int64_t lag = LagOf(k);
        const uint32_t d = static_cast<uint32_t>(lag < 0 ? -lag : lag);
        LagMoments& m = out.lag[k];
        ChannelMoments* ch = out.ch + size_t(k) * n;
        const LagMoments& from = in.lag[k];
        const ChannelMoments* fromCh = in.ch + size_t(k) * n;
        // The pair's later sample came `age` before the new one: none before
        // the first sample, or before the lag's first pair.
        if (total_ < uint64_t(age) + d) {
            m = from;
            for (uint32_t c = 0; c < n; ++c) ch[c] = fromCh[c];
            continue;
        }
        const double rv = refHistory_.Back(lag > 0 ? age + d : age);
        const uint32_t xAge = lag < 0 ? age + d : age;
        auto past = [&](uint32_t c) { return channelHistories_[c].Back(xAge); };
        if (meanCo_)
            JoinPair<true>(m, ch, from, fromCh, n, rv, w.Of(from.n + 1.0), past);
        else
            JoinPair<false>(m, ch, from, fromCh, n, rv, w.Of(from.n + 1.0), past);
    }
}

void Correlation::Merge(OutSet out, Set a, Set b) noexcept {
    const uint32_t n = settings_.channels;
    Reciprocal w;
    for (uint32_t k = 0; k < lags_; ++k) {
        const size_t i = size_t(k) * n;
        const double inverse = w.Of(a.lag[k].n + b.lag[k].n);
        if (meanCo_)
            MergeRow<true>(out.lag[k], out.ch + i, a.lag[k], a.ch + i, b.lag[k], b.ch + i, n, inverse);
        else
            MergeRow<false>(out.lag[k], out.ch + i, a.lag[k], a.ch + i, b.lag[k], b.ch + i, n, inverse);
    }
}

void Correlation::Copy(OutSet out, Set in) noexcept {
    std::memcpy(out.lag, in.lag, lags_ * sizeof(LagMoments));
    std::memcpy(out.ch, in.ch, size_t(lags_) * settings_.channels * sizeof(ChannelMoments));
}

void Correlation::Clear(OutSet s) noexcept {
    for (uint32_t k = 0; k < lags_; ++k) s.lag[k] = LagMoments{};
}

// ---------------------------------------------------------------------------
// The moving window's parts
// ---------------------------------------------------------------------------
void Correlation::StartSegment() noexcept {
    const uint32_t k = segments_, h = segment_;
    const uint32_t prev = h == 0 ? k - 1 : h - 1;
    // The first sample since a reset: every set is empty, and the total and
    // the array entry formed here stay so by their stamps (O(1), not a copy).
    const bool none = total_ == 0;
    // The running set restarted at the previous segment's start holds that
    // segment; the other one starts this segment. A window of one sample
    // (one segment) is the new pair alone.
    if (none)
        store_.MarkEmpty(Total(prev));
    else
        Copy(Out(Total(prev)), In(kRunning + current_));
    current_ ^= 1;
    Clear(Out(kRunning + current_));
    if (k == 1) Clear(Out(kRunning + (current_ ^ 1)));
    // The array formed during the previous segment serves; the other one is
    // formed for the next segment, from its top entry down: the segments
    // that will be whole in its window but the one just ended.
    serving_ ^= 1;
    const uint32_t following = h + 1 == k ? 0 : h + 1;
    const uint32_t length = starts_[following + 1] - starts_[following];
    const size_t top = Entry(serving_ ^ 1, length - 1);
    if (none)
        store_.MarkEmpty(top);
    else if (k >= 3)
        Merge(Out(top), In(kMiddle), In(Total(prev)));
    else
        Clear(Out(top));
    toBuild_ = length - 1;
    // The segments after the next one up to this one's predecessor: the
    // middle of the array after it, less the segment this one becomes.
    Clear(Out(kMiddle));
    toMerge_ = k >= 3 ? k - 3 : 0;
    mergeSlot_ = (h + 3) % k;
}

void Correlation::MovingStep(double r, const double* x) noexcept {
    const uint32_t next = segment_ + 1 == segments_ ? 0 : segment_ + 1;
    if (position_ == starts_[next]) [[unlikely]] {
        segment_ = next;
        StartSegment();
    }
    entry_ = position_ - starts_[segment_];
    const OutSet running[2] = {Out(kRunning), Out(kRunning + 1)};
    JoinNew(r, x, running);
    if (toBuild_ != 0) {
        // Entry e holds the last lap's samples of the next segment from its
        // position start + 1 + e on: that sample's pairs join entry e + 1.
        const uint32_t e = --toBuild_;
        const uint32_t following = segment_ + 1 == segments_ ? 0 : segment_ + 1;
        const uint32_t q = starts_[following] + 1 + e, p = position_;
        JoinOld(Out(Entry(serving_ ^ 1, e)), In(Entry(serving_ ^ 1, e + 1)), p > q ? p - q : window_ + p - q);
    }
    if (toMerge_ != 0) {
        --toMerge_;
        const OutSet middle = Out(kMiddle);
        Merge(middle, middle, In(Total(mergeSlot_)));
        mergeSlot_ = mergeSlot_ + 1 == segments_ ? 0 : mergeSlot_ + 1;
    }
    if (++position_ == window_) position_ = 0;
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
    if (settings_.mode == kMoving) {
        MovingStep(r, x);
    } else {
        const OutSet running[1] = {Out(kRunning)};
        JoinNew(r, x, running);
    }
    refHistory_.Push(r);
    for (size_t c = 0; c < n; ++c) channelHistories_[c].Push(x[c]);
    ++total_;
    ++batch_;
    HRESULT hr = S_OK;
    if (!batches || window_ <= batch_ || force) {
        hr = Evaluate();
        *newValue = QX_SUCCEEDED(hr) && window_ <= batch_ ? 1 : 0;
        if (batches && force && QX_SUCCEEDED(hr)) *newValue = 1;
    }
    GetResults(out);
    return hr;
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------
HRESULT Correlation::Evaluate() noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (settings_.mode != kMoving) {
        EvaluateFrom(In(kRunning), nullptr);
        return S_OK;
    }
    // The last sample's window: its array entry and the running set since
    // the previous segment's start.
    const Set running = In(kRunning + (current_ ^ 1));
    EvaluateFrom(In(Entry(serving_, entry_)), &running);
    return S_OK;
}

inline double Correlation::FormOf(const LagMoments& r, const ChannelMoments& x) const noexcept {
    const double n = r.n;
    switch (settings_.type) {
        case 1:
        case 2: {
            // co is the covariance here. Where it or the means' product
            // passes the range while the mean of products does not, both are
            // summed 2^64 smaller; a sum that passes it is past the range.
            const double mx = x.shift + x.mean, mr = r.shift + r.mean;
            double v = x.co + mx * mr;
            if (!(std::fabs(v) <= DBL_MAX)) [[unlikely]]
                v = (x.co * 0x1p-64 + (mx * 0x1p-64) * mr) * 0x1p64;
            return settings_.type == 2 ? v : n * v;
        }
        case 3: return x.co / n;
        case 4: return x.co / n * (n / (n - 1.0));
        default: return x.co / (std::sqrt(x.m2) * std::sqrt(r.m2));
    }
}

inline double Correlation::Reported(double v) const noexcept {
    // A coefficient's rounding passes 1 by a few units at most; further, the
    // form failed and reads as an overflow does.
    if (settings_.type == 5 && std::fabs(v) > 1.0) [[unlikely]]
        v = std::copysign(std::fabs(v) <= 1.0 + 0x1p-20 ? 1.0 : HUGE_VAL, v);
    return std::isnan(v) ? 0.0 : v;
}

namespace {

// A standard deviation whose squares the moments hold with room to spare.
bool SoundSpread(double sd) noexcept { return sd > 0x1p-400 && sd < HUGE_VAL; }

}  // namespace

void Correlation::EvaluateFrom(Set a, const Set* b) noexcept {
    const uint32_t n = settings_.channels;
    const bool few = settings_.type == 5 && settings_.mode == kMoving;
    Reciprocal w;
    for (uint32_t k = 0; k < lags_; ++k) {
        const size_t i = size_t(k) * n;
        LagMoments m = a.lag[k];
        const ChannelMoments* ch = a.ch + i;
        if (m.n == 0.0 && (!b || b->lag[k].n == 0.0)) [[unlikely]] {
            // No pair of this lag (after a reset): 0 without reading its channels.
            for (uint32_t c = 0; c < n; ++c) values_[size_t(c) * lags_ + k] = 0.0;
            continue;
        }
        if (b) {
            const double inverse = w.Of(a.lag[k].n + b->lag[k].n);
            if (meanCo_)
                MergeRow<true>(m, merged_.data(), a.lag[k], ch, b->lag[k], b->ch + i, n, inverse);
            else
                MergeRow<false>(m, merged_.data(), a.lag[k], ch, b->lag[k], b->ch + i, n, inverse);
            ch = merged_.data();
        }
        for (uint32_t c = 0; c < n; ++c) {
            double v = m.n > 0.0 ? FormOf(m, ch[c]) : 0.0;
            // Few pairs whose spreads the moments cannot hold, or whose form
            // failed: the coefficient from them.
            if (few && m.n <= kFewPairs && m.n > 0.0) [[unlikely]] {
                const double sx = std::sqrt(ch[c].m2 / m.n), sr = std::sqrt(m.m2 / m.n);
                if (!(std::fabs(v) <= 1.0 && sx * sr < HUGE_VAL && SoundSpread(sx) && SoundSpread(sr)))
                    v = DirectCoefficient(k, c);
            }
            values_[size_t(c) * lags_ + k] = Reported(v);
        }
    }
    Extremes();
}

uint32_t Correlation::PairCount(uint32_t k) const noexcept {
    const int64_t lag = LagOf(k);
    const uint64_t d = static_cast<uint64_t>(lag < 0 ? -lag : lag);
    const uint64_t pairs = total_ > d ? total_ - d : 0;
    return static_cast<uint32_t>(pairs < window_ ? pairs : window_);
}

double Correlation::DirectCoefficient(uint32_t k, uint32_t c) const noexcept {
    const int64_t lag = LagOf(k);
    const uint32_t m = PairCount(k);
    const uint32_t refBack = lag > 0 ? static_cast<uint32_t>(lag) : 0;
    const uint32_t xBack = lag < 0 ? static_cast<uint32_t>(-lag) : 0;
    const HistoryRing& h = channelHistories_[c];
    // One value all along (a stuck sensor, zeros): 0, without reading the pairs.
    if (refHistory_.OneValue(1 + refBack, m) || h.OneValue(1 + xBack, m)) return 0.0;
    auto r = [&](uint32_t q) { return refHistory_.Back(q + 1 + refBack); };
    auto x = [&](uint32_t q) { return h.Back(q + 1 + xBack); };
    const ScaledDeviations cr(m, r), cx(m, x);
    // An infinity leaves no coefficient (NaN, read as 0); one value, 0.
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

void Correlation::Extremes() noexcept {
    const uint32_t n = settings_.channels;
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

}  // namespace QxOrvantaLibrary
