/*
 * Computes the root mean square of a sampled signal over nested time windows and offers it as a
 * module with parameters, areas and direct calls. Samples are squared and averaged in blocks of N;
 * the root of each full block is the first output and the input of a chain of moving windows, each
 * fed once per full span of the one below. Configuration has two steps: Configure fixes count,
 * rate and start mode, then the window lengths must be applied before Step accepts samples. The
 * module class keeps its own copy of the settings and mirrors the algorithm's two state flags
 * after changing it.
 */
#include "qxorvantakernel/statistics/orvrms.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::ScaleByPowerOfTen;

namespace {

// A mean of squares is never negative: a NaN one comes from squares whose
// sum passed the range of a double (the running sum's compensation went with
// it), and so does its root.
double RootOfMean(double meanOfSquares) noexcept {
    if (std::isnan(meanOfSquares)) return std::numeric_limits<double>::infinity();
    return meanOfSquares > 0.0 ? std::sqrt(meanOfSquares) : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
HRESULT MovingRms::SetWindow(uint32_t n) noexcept {
    // Both flags drop first, so a refused size or a failed allocation leaves the object
    // unconfigured instead of running on the old window.
    configured_ = initialized_ = 0;
    if (n == 0) return ORV_E_WINDOWZERO;
    const HRESULT hr = window_.Configure(n, MovingWindow::Terms::kSquares, false);
    if (QX_FAILED(hr)) return hr;
    value_ = 0.0;
    configured_ = initialized_ = 1;
    return S_OK;
}

void MovingRms::Restart() noexcept {
    window_.Clear();
    value_ = 0.0;
}

// The raw value goes in; the window was configured for squares, so its sum is already the sum of
// squares. With a window of 2 and inputs 3 and 4, the first call gives 0 with flag 0, the second
// sqrt(25 / 2) = 3.54 with flag 1. If unconfigured, *value is not written.
HRESULT MovingRms::Step(double x, double* value, uint8_t* newValue) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (window_.Capacity() == 0) {
        *value = 0.0;
        return S_OK;
    }
    window_.Push(x);
    if (window_.Full()) {
        value_ = RootOfMean(window_.Sum() / window_.Capacity());
        *newValue = 1;
    }
    *value = *newValue ? value_ : 0.0;
    return S_OK;
}

// ---------------------------------------------------------------------------
void CascadingRms::Shrink(size_t n) noexcept {
    // The objects are owned through raw pointers, so they are deleted before the array drops their
    // slots. Null slots left by a failed Build are harmless to delete.
    for (size_t i = n; i < cascades_.size(); ++i) delete cascades_[i];
    if (cascades_.size() > n) cascades_.resize(n);  // shrinking never allocates
}

HRESULT CascadingRms::Build(uint32_t count, uint16_t startMode) noexcept {
    // Until this succeeds, setUp_ = 0 keeps the other methods away from arrays whose sizes may
    // disagree; valid_ stays 0 even on success, until SetRatios has given each cascade a window.
    setUp_ = valid_ = 0;
    count_ = count;
    startMode_ = startMode;
    const size_t before = cascades_.size();
    bool made = true;
    try {
        if (count < before) {
            Shrink(count);
        } else {
            // New slots start as null, so that after a failure the cleanup below can tell made
            // objects from missing ones.
            cascades_.resize(count, nullptr);
            // Both ways of running out of memory are covered: a null from new ends the loop, and
            // an exception from the arrays lands in the catch.
            for (size_t i = before; i < count && made; ++i) made = (cascades_[i] = new MovingRms()) != nullptr;
        }
        feeds_.assign(count, 0);
        ratios_.assign(count, 0);
    } catch (const LibraryException&) {
        made = false;
    }
    if (!made) {
        // Back to the cascades that stood; the arrays are rebuilt by the next Build.
        size_t kept = before < cascades_.size() ? before : cascades_.size();
        while (kept < cascades_.size() && cascades_[kept]) ++kept;
        Shrink(kept);
        count_ = 0;
        return ORV_E_NOMEMORY;
    }
    setUp_ = 1;
    return S_OK;
}

// Works on whole multiples of the first length, which the caller must have found to be nonzero.
// Lengths of 1 s, 60 s and 3600 s give q = 60 and 3600, hence windows of 60 and 3600 / 60 = 60
// values. Nothing is changed, so a list can be tested while the old one is running.
HRESULT CascadingRms::CheckRatios(const uint64_t* lengths, size_t n) const noexcept {
    if (!setUp_) return ORV_E_NOTCONFIGURED;
    if (n != static_cast<size_t>(count_) + 1) return ORV_E_MODULOLENGTH;
    const uint64_t l0 = lengths[0];
    uint64_t before = 0;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t q = lengths[i] / l0;
        if (i == 1) {
            // Refusing 0 here also protects the divisions by before in later rounds, since q can
            // then only stay equal or grow.
            if (q == 0) return ORV_E_INTERVAL;
            if (q > UINT32_MAX) return ORV_E_INTERVAL;
            if (q > MovingWindow::kMaxCapacity) return ORV_E_WINDOWZERO;
        } else {
            if (q < before) return ORV_E_NOTASCENDING;
            if (q % before != 0 || q / before > UINT32_MAX) return ORV_E_INTERVAL;
            if (q / before > MovingWindow::kMaxCapacity) return ORV_E_WINDOWZERO;
        }
        before = q;
    }
    return S_OK;
}

// Applies the list after the same check. A refused list still leaves valid_ at 0, so callers who
// want to keep the running windows must call CheckRatios beforehand.
HRESULT CascadingRms::SetRatios(const uint64_t* lengths, size_t n) noexcept {
    if (!setUp_) return ORV_E_NOTINITIALIZED;
    valid_ = 0;
    HRESULT hr = CheckRatios(lengths, n);
    if (QX_FAILED(hr)) return hr;
    uint64_t before = 1;
    for (uint32_t i = 0; i < count_; ++i) {
        const uint64_t q = lengths[i + 1] / lengths[0];
        ratios_[i] = static_cast<uint32_t>(q / before);
        before = q;
        const HRESULT one = cascades_[i]->SetWindow(ratios_[i]);
        // The loop goes on after a failure and the first error is the one returned; a single
        // failed window is enough to keep valid_ at 0.
        if (QX_FAILED(one) && QX_SUCCEEDED(hr)) hr = one;
    }
    if (QX_SUCCEEDED(hr)) valid_ = 1;
    return hr;
}

void CascadingRms::Reset() noexcept {
    if (!setUp_) return;
    // Windows and ratios stay configured; the feed counters and the stored values go back
    // together, because a counter reaching its ratio is meant to coincide with a full window.
    for (uint32_t i = 0; i < count_; ++i) {
        feeds_[i] = 0;
        cascades_[i]->Restart();
    }
}

void CascadingRms::Rescale(int32_t from, int32_t to) noexcept {
    if (!valid_) return;
    for (uint32_t i = 0; i < count_; ++i)
        if (cascades_[i]->IsConfigured() && cascades_[i]->HoldsValues()) cascades_[i]->Rescale(from, to);
}

// Called once per completed block. The outputs array must be the same one from call to call,
// because a full cascade that gets no new value leaves its entry untouched.
HRESULT CascadingRms::Step(double b, double* outputs, uint8_t* flags, size_t n) noexcept {
    if (!valid_) return ORV_E_NOTCONFIGURED;
    if (n != count_) return ORV_E_OUTPUTSIZE;
    bool feed = true;
    for (uint32_t i = 0; i < count_; ++i) {
        MovingRms& cascade = *cascades_[i];
        const bool follow = startMode_ == RMS_1Ch::kStartFollow;
        if (feed) {
            cascade.Step(i == 0 ? b : outputs[i - 1], &outputs[i], &flags[i]);
            // A stage passes its value up after ratios_[i] inputs, so the stage above sees spans
            // that do not overlap. With ratios 60 and 60, cascade 0 is fed by every block, cascade
            // 1 by every 60th, and cascade 1 is first full after 3600 blocks. Once feed is false,
            // the stages further up get nothing in this call.
            if (++feeds_[i] >= ratios_[i])
                feeds_[i] = 0;
            else
                feed = false;
            // In follow mode an unfilled window reports the value of the stage below, with that
            // stage's flag, in place of the 0 that its Step has just written.
            if (!cascade.Full() && follow) {
                outputs[i] = i == 0 ? b : outputs[i - 1];
                flags[i] = i == 0 ? 1 : flags[i - 1];
            }
        } else if (cascade.Full()) {
            // The last result stands in outputs[i]; the cleared flag marks it as not new.
            flags[i] = 0;
        } else if (follow && flags[0]) {
            outputs[i] = outputs[i - 1];
            flags[i] = flags[i - 1];
        } else {
            outputs[i] = 0.0;
            flags[i] = 0;
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
void RMS_1Ch::Reset() noexcept {
    // Clears measured data but leaves the lengths, the rate and the flags, so sampling can go on
    // without a new configuration.
    RestartBlock();
    cascades_.Reset();
}

HRESULT RMS_1Ch::Configure(uint32_t windowCount, double rate, uint16_t startMode) noexcept {
    // The arguments are stored before they are checked; after a refusal both flags are 0, which
    // keeps Step from using them.
    windowCount_ = windowCount;
    rate_ = rate;
    startMode_ = startMode;
    Reset();
    initialized_ = configured_ = 0;
    if (windowCount == 0) return ORV_E_MODULOLENGTH;
    if (!RateValid(rate)) return ORV_E_PERIOD;
    // With a single window there is no cascade to start up, so the start mode is not checked.
    if (windowCount >= 2 && startMode != kStartZero && startMode != kStartFollow) return ORV_E_STARTMODE;
    if (windowCount >= 2) {
        const HRESULT hr = cascades_.Build(windowCount - 1, startMode);
        if (QX_FAILED(hr)) return hr;
    }
    initialized_ = (windowCount == 1 || cascades_.IsSetUp()) ? 1 : 0;
    return S_OK;
}

// Changes nothing, so it can vet a list before it is stored. Zero is refused before l0 serves as a
// divisor, and equal neighbouring lengths pass the ascending test, giving a cascade of one value.
HRESULT RMS_1Ch::CheckWindowLengths(const uint64_t* lengths, size_t n) const noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    if (n != windowCount_) return ORV_E_MODULOLENGTH;
    const uint64_t l0 = lengths[0];
    if (l0 == 0) return ORV_E_INTERVAL;
    // Whole microseconds, as the period is compared.
    if (1e6 / rate_ > static_cast<double>(l0 / 1000)) return ORV_E_INTERVAL;
    for (size_t i = 1; i < n; ++i)
        if (lengths[i] < lengths[i - 1]) return ORV_E_NOTASCENDING;
    if (n >= 2) {
        for (size_t i = 1; i < n; ++i)
            if (lengths[i] % l0 != 0) return ORV_E_INTERVAL;
        return cascades_.CheckRatios(lengths, n);
    }
    return S_OK;
}

HRESULT RMS_1Ch::SetWindowLengths(const uint64_t* lengths, size_t n) noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    HRESULT hr = CheckWindowLengths(lengths, n);
    if (QX_SUCCEEDED(hr) && n >= 2) hr = cascades_.SetRatios(lengths, n);
    if (QX_SUCCEEDED(hr)) {
        // At 3000 samples per second the period becomes 333,333 ns, and a first length of 1 s
        // gives 3000 samples. The rate limit of 1e9 keeps the period at 1 ns or more.
        const uint64_t period = static_cast<uint64_t>(1e9 / rate_);  // truncated to whole ns
        const uint64_t n0 = period ? lengths[0] / period : 0;
        if (n0 == 0) {
            hr = ORV_E_CONFIGZERO;
        } else if (n0 != n_) {
            RestartBlock();
            n_ = n0;
        }
        blockValid_ = n_ != 0 ? 1 : 0;
    }
    // Runs on failure as well: a refused list takes the configured flag away even if an earlier
    // list was working.
    SetFlags(QX_SUCCEEDED(hr));
    return hr;
}

HRESULT RMS_1Ch::Step(double x, int32_t e, uint32_t u, double* outputs, size_t outputCount, uint8_t* flags,
                      size_t flagCount) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (outputCount != windowCount_ || flagCount != windowCount_) return ORV_E_OUTPUTSIZE;
    // Clearing all flags first matters for the cascades, which are not stepped between blocks and
    // would otherwise show their old flags again.
    std::memset(flags, 0, flagCount);
    // A NaN sample is skipped without being counted, so the block takes one more sample to fill;
    // the outputs stay as they were.
    if (QxOrvantaKernelQxCom::IsNaN(x)) return S_OK;
    // Values in different units cannot be averaged together, so a new unit discards the block and
    // all cascades.
    if (u != unit_) {
        Reset();
        unit_ = u;
    }
    // A new exponent keeps the data and converts it. The mean holds squares, hence the power 2:
    // where values change by a factor of 1000, it changes by 1,000,000.
    if (e != exponent_) {
        if (meanOfSquares_.IsInitialized()) meanOfSquares_.Rescale(exponent_, e, 2);
        ScaleByPowerOfTen(&value_, exponent_, e);
        cascades_.Rescale(exponent_, e);
        exponent_ = e;
    }
    // The block.
    ++count_;
    double meanOfSquares = 0.0;
    HRESULT hr = meanOfSquares_.Add(x * x, &meanOfSquares);
    // A failed Add throws away the current block, while the cascades keep what they already hold.
    if (QX_FAILED(hr)) {
        count_ = 0;
        value_ = 0.0;
        meanOfSquares_.Reset();
        return hr;
    }
    // With N = 4 and samples 1, 1, 7, 7 the mean of squares is 100 / 4 = 25 and the block RMS 5.
    if (count_ >= n_) {
        value_ = RootOfMean(meanOfSquares);
        flags[0] = 1;
        count_ = 0;
        hr = meanOfSquares_.Reset();
    }
    // Written for each accepted sample, so between blocks the last block's RMS is repeated with
    // flag 0.
    outputs[0] = value_;
    if (windowCount_ >= 2 && QX_SUCCEEDED(hr) && flags[0])
        return cascades_.Step(outputs[0], outputs + 1, flags + 1, windowCount_ - 1);
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::RMS_1Ch;

CQxOrvRMS_1Ch::CQxOrvRMS_1Ch() noexcept {
    // One window of 1 s at 1000 samples per second.
    if (QX_SUCCEEDED(ResizeLengths(1))) m_lengths[0] = 1'000'000'000;
    m_algorithm.Configure(m_windowCount, m_rate, m_startMode);
    // Skipped if the array could not be allocated; the module is then initialized but not
    // configured.
    if (m_lengths.size() == 1) m_algorithm.SetWindowLengths(m_lengths.data(), 1);
    CopyFlags();
}

std::span<const QxParamDef> CQxOrvRMS_1Ch::Params() noexcept {
    using M = CQxOrvRMS_1Ch;
    using P = QxParams<M>;
    // The table is static, so the returned span stays valid. The lengths entry has size 0 because
    // its size depends on the window count; WriteLengths checks it.
    static constexpr QxParamDef k[] = {
        P::Access<&M::ReadRate, &M::WriteRate>(kParaRmsRate, 8, kParamPreopOnly).Named("sample rate", kQxParamF64),
        P::Access<&M::ReadStartMode, &M::WriteStartMode>(kParaRmsStartMode, 2, kParamPreopOnly)
            .Named("start mode", kQxParamU16),
        P::Access<&M::ReadWindowCount, &M::WriteWindowCount>(kParaRmsWindowCount, 4, kParamPreopOnly)
            .Named("window count", kQxParamU32),
        P::Access<&M::ReadLengths, &M::WriteLengths>(kParaRmsLengths, 0).Named("window lengths", kQxParamU64),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvRMS_1Ch::Area(uint32_t area) noexcept {
    // Areas 3 and 5 are tested before the general refusal of numbers above 1; areas 0 and 1 belong
    // to the frame.
    if (area == 3) return QxArrayArea(m_outputs.data(), m_outputs.size());
    if (area == 5) return QxArrayArea(m_flags.data(), m_flags.size());
    if (area > 1) return QxAreaView{};
    return Frame::Area(area);
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvRMS_1Ch::ResizeLengths(uint32_t count) noexcept {
    // The exception must end here: leaving a noexcept function would terminate the process.
    try {
        m_lengths.resize(count, 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    return S_OK;
}

HRESULT CQxOrvRMS_1Ch::WriteSetting(Setting which, const void* data) noexcept {
    // The new value is merged into copies of the current settings, so the combination is checked
    // as a whole and a refused write changes nothing.
    double rate = m_rate;
    uint16_t mode = m_startMode;
    uint32_t count = m_windowCount;
    switch (which) {
    case Setting::kRate: std::memcpy(&rate, data, sizeof rate); break;
    case Setting::kStartMode: std::memcpy(&mode, data, sizeof mode); break;
    case Setting::kWindowCount: std::memcpy(&count, data, sizeof count); break;
    }
    // Writing the value already held returns here and does not restart the measurement.
    if (std::memcmp(&rate, &m_rate, sizeof rate) == 0 && mode == m_startMode && count == m_windowCount) return S_OK;
    if (count == 0) return ORV_E_MODULOLENGTH;
    if (!RMS_1Ch::RateValid(rate)) return ORV_E_PERIOD;
    if (count >= 2 && mode != RMS_1Ch::kStartZero && mode != RMS_1Ch::kStartFollow) return ORV_E_STARTMODE;
    if (which == Setting::kWindowCount) {
        const HRESULT hr = ResizeLengths(count);
        if (QX_FAILED(hr)) return hr;
    }
    m_rate = rate;
    m_startMode = mode;
    m_windowCount = count;
    // This clears the configured flag, so after a new rate or start mode the lengths must be
    // applied again before samples are taken.
    HRESULT hr = m_algorithm.Configure(count, rate, mode);
    CopyFlags();
    if (which != Setting::kWindowCount || QX_FAILED(hr) || GetState() != QX_STATE_PREOP) return hr;
    // A new count in PREOP: each length that is 0 or not a whole multiple of
    // the one before becomes the one before, and the lengths are applied.
    for (uint32_t i = 1; i < count; ++i)
        if (m_lengths[i] == 0 || m_lengths[i - 1] == 0 || m_lengths[i] % m_lengths[i - 1] != 0)
            m_lengths[i] = m_lengths[i - 1];
    // Going from one window of 1 s to three turns 1 s, 0, 0 into 1 s, 1 s, 1 s, which gives two
    // cascades of one value each.
    hr = m_algorithm.SetWindowLengths(m_lengths.data(), count);
    CopyFlags();
    return hr;
}

HRESULT CQxOrvRMS_1Ch::ReadLengths(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_lengths.data(), m_windowCount * 8, length, buffer);
}

HRESULT CQxOrvRMS_1Ch::WriteLengths(uint32_t length, const void* data) noexcept {
    // The product is formed in 64 bits so that a large window count cannot wrap round to a
    // matching size.
    if (length < 8 || static_cast<uint64_t>(length) != static_cast<uint64_t>(m_windowCount) * 8)
        return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    // A copy: the caller's bytes need not be aligned for u64, and nothing is stored before the check.
    QxOrvantaLibrary::Vector<uint64_t> lengths;
    try {
        lengths.assign(m_windowCount, 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    std::memcpy(lengths.data(), data, length);
    // Checking first keeps the working configuration on a bad list, whereas SetWindowLengths would
    // clear the configured flag.
    HRESULT hr = m_algorithm.CheckWindowLengths(lengths.data(), lengths.size());
    if (QX_FAILED(hr)) return hr;
    std::memcpy(m_lengths.data(), lengths.data(), length);
    hr = m_algorithm.SetWindowLengths(m_lengths.data(), m_windowCount);
    CopyFlags();
    return hr;
}

// ---------------------------------------------------------------------------
// States and the cycle
// ---------------------------------------------------------------------------
HRESULT CQxOrvRMS_1Ch::OnPreopToSafeop() noexcept {
    if (!m_cyclicMode) return S_OK;
    // Four pairs; the third announces area 3, the fourth area 5.
    uint32_t area3 = 0, bytes3 = 0, area5 = 0, bytes5 = 0;
    if (QX_FAILED(m_sizes.CheckCount(4, ORV_E_AREASIZELIST)) || !m_sizes.Entry(2, &area3, &bytes3) ||
        !m_sizes.Entry(3, &area5, &bytes5) || area3 != 3 || area5 != 5)
        return ORV_E_AREASIZELIST;
    // Area 3 holds doubles, so 24 bytes make three outputs. The sizes are not compared with the
    // window count here; Step refuses a mismatch on each cycle.
    if (bytes3 % 8 != 0) return ORV_E_AREASIZEMISMATCH;
    try {
        m_outputs.assign(bytes3 / 8, 0.0);
        m_flags.assign(bytes5, 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_CHANNELMEMORY;
    }
    return S_OK;
}

HRESULT CQxOrvRMS_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvRMS_1Ch::OnDisabled() noexcept {
    // Results stay readable in area 3, but none is marked as new while the module is disabled.
    for (uint8_t& f : m_flags) f = 0;
    return S_OK;
}

HRESULT CQxOrvRMS_1Ch::CycleStep() noexcept {
    return m_algorithm.Step(Value(0), Exponent(0), UnitWord(0), m_outputs.data(), m_outputs.size(), m_flags.data(),
                            m_flags.size());
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvRMS_1Ch::Call(uint64_t, double* outputs, uint32_t outputsSize, uint8_t* flags, uint32_t flagsSize,
                            uint32_t*, uint32_t*) noexcept {
    return RunCall("Call", nullptr, [&] {
        if (!outputs || !flags) return ORV_E_NULLARG;
        // Sizes arrive in bytes. Step wants exactly one entry per window, and the caller must pass
        // the same arrays each time, since cascade results are not rewritten on every call.
        return m_algorithm.Step(Value(0), Exponent(0), UnitWord(0), outputs, outputsSize / 8, flags, flagsSize);
    });
}

HRESULT CQxOrvRMS_1Ch::Configure(uint32_t windowCount, double rate, uint16_t startMode) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        // The lengths array follows the count, so that reading it never runs past its end.
        if (windowCount != m_windowCount) {
            const HRESULT hr = ResizeLengths(windowCount);
            if (QX_FAILED(hr)) return hr;
        }
        m_windowCount = windowCount;
        m_rate = rate;
        m_startMode = startMode;
        // Lengths are not applied here, so the module is at most initialized afterwards;
        // setCascades or WriteLengths completes it.
        const HRESULT hr = m_algorithm.Configure(windowCount, rate, startMode);
        CopyFlags();
        return hr;
    });
}

HRESULT CQxOrvRMS_1Ch::checkOutputSize(uint32_t size) noexcept {
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The size is in bytes and a larger buffer passes: three windows need at least 24.
    return size < static_cast<uint64_t>(m_algorithm.WindowCount()) * 8 ? ORV_E_OUTPUTSIZE : S_OK;
}

HRESULT CQxOrvRMS_1Ch::setCascades(const uint64_t* lengths, uint32_t size) noexcept {
    return RunMethod("setCascades", kRefuseWhileRegistered, [&] {
        QxReconfigGuard guard(Busy());
        if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
        if (!lengths) return ORV_E_MISSINGARG;
        const HRESULT hr = m_algorithm.SetWindowLengths(lengths, size / 8);
        // Needed after a failure too, because a refused list changes the algorithm's configured
        // flag.
        CopyFlags();
        return hr;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvRMS_1Ch)
