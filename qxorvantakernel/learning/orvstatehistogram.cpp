/*
 * Counts integer states into a histogram with one bin per value from minimum to maximum, plus an
 * outer bin at each end for states below or above that range. The algorithm class owns the bins
 * and their total, and writes them out as raw counts or as percentages. The module class feeds it
 * from two paths: the cyclic step reads the input slot, while the method path stores a state with
 * setChannelValue and counts it on Call. Both convert the raw value through ReadState, and a NaN
 * is not counted on either path. Configuring clears the counts and must succeed before anything is
 * counted, read or preset.
 */
#include "qxorvantakernel/learning/orvstatehistogram.h"

#include <cmath>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

namespace {
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
}  // namespace

// Truncates toward zero and saturates at the top, testing NaN first because it would fail every
// comparison below. Negative values go through int64_t, since converting them directly to an
// unsigned type is undefined; they wrap, so -1.5 becomes -1 and then 2^64 - 1.
uint64_t PresetCount(double p) noexcept {
    if (std::isnan(p)) return 0;
    if (p >= kTwoTo64) return UINT64_MAX;
    if (p >= kTwoTo63) return static_cast<uint64_t>(p);
    if (p <= -kTwoTo63) return static_cast<uint64_t>(INT64_MIN);
    return static_cast<uint64_t>(static_cast<int64_t>(p));
}

HRESULT StateHistogram_1Ch::CheckRange(int32_t mode, int64_t min, int64_t max) noexcept {
    if (mode != 1 && mode != 2) return ORV_E_HISTOGRAMMODE;
    if (min >= max) return ORV_E_DEGENERATE;
    // The subtraction is unsigned because max - min can overflow int64_t: INT64_MIN to INT64_MAX
    // gives 2^64 - 1 here and is refused. It relies on min < max from the line above.
    if (static_cast<uint64_t>(max) - static_cast<uint64_t>(min) > kMaxSpan) return ORV_E_HISTOGRAMSIZE;
    return S_OK;
}

// Stores the settings before checking them, so a refused call still replaces mode and range. The
// flags set at the end then keep the counting and reading methods from using bins that don't
// match.
HRESULT StateHistogram_1Ch::Configure(int16_t mode, int64_t min, int64_t max) noexcept {
    mode_ = mode;
    min_ = min;
    max_ = max;
    Clear();
    HRESULT hr = CheckRange(mode, min, max);
    if (hr == S_OK) {
        // The 3 is one for the inclusive range and two for the outer bins: -2..2 gives 4 + 3 = 7,
        // five values plus below and above.
        const size_t bins = static_cast<size_t>(static_cast<uint64_t>(max) - static_cast<uint64_t>(min)) + 3;
        try {
            bins_.assign(bins, 0);
        } catch (const LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

void StateHistogram_1Ch::Clear() noexcept {
    total_ = 0;
    for (uint64_t& b : bins_) b = 0;
}

HRESULT StateHistogram_1Ch::CheckSize(uint32_t size) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // At most 536,870,911 bins: 8 B fits 32 bits.
    if (size < Bins() * 8u) return ORV_E_OUTPUTSIZE;
    return S_OK;
}

HRESULT StateHistogram_1Ch::Write(void* buffer) const noexcept {
    if (mode_ == 1) {
        std::memcpy(buffer, bins_.data(), bins_.size() * sizeof(uint64_t));
        return S_OK;
    }
    // Percentages of the total: 1 count out of 4 is written as 25.0. The total must not be 0, or
    // each entry would be 0/0, a NaN; Execute counts first and GetResults skips the write.
    if (mode_ == 2) {
        auto* out = static_cast<uint8_t*>(buffer);
        const double total = static_cast<double>(total_);
        for (size_t i = 0; i < bins_.size(); ++i) {
            const double p = static_cast<double>(bins_[i]) / total * 100.0;
            std::memcpy(out + 8 * i, &p, sizeof p);
        }
        return S_OK;
    }
    return ORV_E_HISTOGRAMMODE;
}

HRESULT StateHistogram_1Ch::Execute(int64_t s, uint8_t* newResult, uint64_t* total, void* buffer,
                                    uint32_t size) noexcept {
    *newResult = 0;
    // All refusals come before the counting, so a call with a short or null buffer leaves the
    // histogram as it was. Passing this check also means the bins exist.
    if (HRESULT hr = CheckSize(size); QX_FAILED(hr)) return hr;
    if (!buffer) return ORV_E_NULLARG;
    // The index is formed from s - min only inside min..max, so nothing wraps.
    size_t bin;
    // With the range 10..12 there are five bins: 9 goes to bin 0, 10 to bin 1, 12 to bin 3 and 13
    // to bin 4.
    if (s < min_)
        bin = 0;
    else if (s > max_)
        bin = bins_.size() - 1;
    else
        bin = static_cast<size_t>(static_cast<uint64_t>(s) - static_cast<uint64_t>(min_)) + 1;
    ++bins_[bin];
    ++total_;
    if (HRESULT hr = Write(buffer); QX_FAILED(hr)) return hr;
    *newResult = 1;
    *total = total_;
    return S_OK;
}

HRESULT StateHistogram_1Ch::GetResults(uint64_t* total, void* buffer, uint32_t size) const noexcept {
    if (HRESULT hr = CheckSize(size); QX_FAILED(hr)) return hr;
    if (!buffer) return ORV_E_NULLARG;
    // An empty histogram in mode 2 has no percentages, so the buffer keeps its contents and only
    // the total, 0, is reported.
    if (mode_ != 2 || total_ != 0)
        if (HRESULT hr = Write(buffer); QX_FAILED(hr)) return hr;
    *total = total_;
    return S_OK;
}

// Replaces the counts. The mode describes the format of the values passed in and is independent of
// the configured output mode. Every check precedes the first write, so a refused preset changes
// nothing.
HRESULT StateHistogram_1Ch::SetInitial(uint16_t mode, uint64_t total, const void* values, uint32_t size) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!values) return ORV_E_NULLARG;
    // The size must match exactly here, whereas output buffers may be larger than needed.
    if (size != Bins() * 8u) return ORV_E_INPUTRANGE;
    if (mode != 1 && mode != 2) return ORV_E_HISTOGRAMMODE;
    const auto* in = static_cast<const uint8_t*>(values);
    uint64_t sum = 0;
    for (size_t i = 0; i < bins_.size(); ++i) {
        uint64_t count;
        if (mode == 1) {
            std::memcpy(&count, in + 8 * i, sizeof count);
        } else {
            double v;
            std::memcpy(&v, in + 8 * i, sizeof v);
            // A value is a share of the given total: 200 and 0.25 give 50.
            count = PresetCount(static_cast<double>(total) * v);
        }
        bins_[i] = count;
        sum += count;
    }
    // The total is the sum of the stored counts, not the argument, because truncation can lose
    // some: a total of 10 with a share of 0.25 stores 2.
    total_ = sum;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

namespace {
constexpr double kStateLimit = 9223372036854775808.0;  // 2^63

// Saturates because a double outside int64_t has no defined conversion. A NaN passes both
// comparisons, so callers must filter it out first.
int64_t TruncateState(double v) noexcept {
    if (v >= kStateLimit) return INT64_MAX;
    if (v <= -kStateLimit) return INT64_MIN;
    return static_cast<int64_t>(v);
}
}  // namespace

StateRead ReadState(const void* raw, uint16_t code, uint8_t invert, int64_t* state) noexcept {
    *state = 0;
    const uint32_t width = TypeCodeWidth(code);
    if (width == 0) return StateRead::kUnknownType;
    if (code == kTypeFloat64) {
        double v;
        std::memcpy(&v, raw, sizeof v);
        if (std::isnan(v)) return StateRead::kNaN;
        *state = TruncateState(v);
        return StateRead::kOk;
    }
    if (code == 13) {
        float v;
        std::memcpy(&v, raw, sizeof v);
        if (std::isnan(v)) return StateRead::kNaN;
        *state = TruncateState(static_cast<double>(v));
        return StateRead::kOk;
    }
    // Starts at zero because only the low bytes are copied, which relies on little-endian order.
    // Floating-point codes have already returned, so inversion never applies to them.
    uint64_t bits = 0;
    std::memcpy(&bits, raw, width);
    // This flips all 64 bits, including those above the type's width; the switch below cuts them
    // off again.
    if (invert != 0 && TypeCodeInvertible(code)) bits = ~bits;
    switch (code) {
        case 1: *state = static_cast<int64_t>(bits & 1u); break;
        case 5: *state = static_cast<int8_t>(bits); break;
        case 7: *state = static_cast<int16_t>(bits); break;
        case 9: *state = static_cast<int32_t>(bits); break;
        case 11: case 12: case 15: *state = static_cast<int64_t>(bits); break;
        // Masks to the width: two raw bytes holding 1 invert to 65534. Eight bytes skip the mask
        // because a shift by 64 is undefined.
        default: *state = static_cast<int64_t>(width == 8 ? bits : bits & ((1ull << (8 * width)) - 1)); break;
    }
    return StateRead::kOk;
}

std::span<const QxParamDef> CQxOrvStateHistogram_1Ch::Params() noexcept {
    using M = CQxOrvStateHistogram_1Ch;
    using P = QxParams<M>;
    static constexpr uint32_t kRange = kParamPreopOnly | kParamInitStoresOnly | kParamReconfigures;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_mode, &M::CheckMode>(kParaHistogramMode, kParamReconfigures).Named("mode"),
        P::Field<&M::m_min, &M::CheckMin>(kParaHistogramMin, kRange).Named("minimum"),
        P::Field<&M::m_max, &M::CheckMax>(kParaHistogramMax, kRange).Named("maximum"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

HRESULT CQxOrvStateHistogram_1Ch::CheckMode(uint16_t mode) noexcept {
    return QxOrvantaLibrary::StateHistogram_1Ch::CheckRange(mode, m_min, m_max);
}

// The new value is tested against the stored other bound, so order matters when the range moves:
// from 0..9 to 20..29 the maximum has to go first, as 20 against 9 is refused.
HRESULT CQxOrvStateHistogram_1Ch::CheckMin(int64_t min) noexcept {
    return QxOrvantaLibrary::StateHistogram_1Ch::CheckRange(m_mode, min, m_max);
}

HRESULT CQxOrvStateHistogram_1Ch::CheckMax(int64_t max) noexcept {
    return QxOrvantaLibrary::StateHistogram_1Ch::CheckRange(m_mode, m_min, max);
}

HRESULT CQxOrvStateHistogram_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(static_cast<int16_t>(m_mode), m_min, m_max);
}

// Drops the state held for Call as well as the outputs.
HRESULT CQxOrvStateHistogram_1Ch::ClearOutputs() noexcept {
    m_state = 0;
    m_skip = false;
    return Frame::ClearOutputs();
}

HRESULT CQxOrvStateHistogram_1Ch::OnDisabled() noexcept {
    return m_algorithm.GetResults(&Out().total, Cells(), CellBytes());
}

HRESULT CQxOrvStateHistogram_1Ch::CycleStep() noexcept {
    if (ReadState(In().Slot(0), TypeCode(0), Invert(0), &m_state) != StateRead::kOk) {
        // GetResults doesn't touch the flag, so it is cleared here before the unchanged histogram
        // is handed out.
        Out().newValue = 0;
        return OnDisabled();
    }
    return m_algorithm.Execute(m_state, &Out().newValue, &Out().total, Cells(), CellBytes());
}

HRESULT CQxOrvStateHistogram_1Ch::setChannelValue(const void* data, uint32_t, uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        m_skip = false;
        switch (ReadState(data, type, 0, &m_state)) {
            // A NaN is accepted but marked, so that Call reports the histogram without counting.
            case StateRead::kNaN: m_skip = true; return S_OK;
            case StateRead::kUnknownType: return ORV_E_TYPENOTSUPPORTED;
            default: return S_OK;
        }
    });
}

HRESULT CQxOrvStateHistogram_1Ch::Call(bool* newResult, uint64_t* total, void* bins, uint32_t size) noexcept {
    return RunHistogramCall(newResult, total, [&](uint8_t* flag) {
        if (m_skip) {
            *flag = 0;
            return m_algorithm.GetResults(total, bins, size);
        }
        // The stored state is not consumed: repeated calls count it again until a new value is
        // set.
        return m_algorithm.Execute(m_state, flag, total, bins, size);
    });
}

HRESULT CQxOrvStateHistogram_1Ch::Configure(uint16_t mode, int64_t min, int64_t max) noexcept {
    return RunConfigureStored(true, [&] {
        m_mode = mode;
        m_min = min;
        m_max = max;
    });
}

HRESULT CQxOrvStateHistogram_1Ch::setInitial(uint16_t mode, uint64_t total, const void* values,
                                             uint32_t size) noexcept {
    return RunMethod("setInitial", kRefuseWhileRegistered,
                     [&] { return m_algorithm.SetInitial(mode, total, values, size); });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvStateHistogram_1Ch)
