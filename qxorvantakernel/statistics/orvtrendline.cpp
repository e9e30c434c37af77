/*
 * Keeps one ring of samples per channel and moves the rings on as time arrives, either from the
 * cyclic step or from direct calls. CycleStep and Call share Execute, which uses the gap since
 * m_lastSample to skip, append or fill, and they then report m_lastSample and m_fill. SetupMemory
 * sizes inputs, names and rings together and records the count in m_setupChannels, on which the
 * sampling loops and the roll-back rely. It also clears the rings and the sample time, so a saved
 * trend has to be loaded after set-up, through setChannelInitial and setInitialState.
 */
#include "qxorvantakernel/statistics/orvtrendline.h"

#include <cstdio>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

namespace {
constexpr uint32_t L = CQxOrvTrendLine::kRingLength;
}  // namespace

std::span<const QxParamDef> CQxOrvTrendLine::Params() noexcept {
    using M = CQxOrvTrendLine;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_channels>(kParaTrendChannels, kParamChannelCount),
        P::Access<&M::ReadTypes, &M::WriteTypes>(kParaTypeCode1, 0, kParamNeedsInit).Named("type codes", kQxParamU16),
        P::Access<&M::ReadInverts, &M::WriteInverts>(kParaInvert1, 0, kParamNeedsInit).Named("inversions", kQxParamU8),
        P::Access<&M::ReadNames, &M::WriteNames>(kParaTrendNames, 0, kParamNeedsInit)
            .Named("channel names", kQxParamText),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvTrendLine::Area(uint32_t area) noexcept {
    // The rings lie back to back in area 3: channel c, counted from 0, starts at element c *
    // 10080, so the second channel begins at byte 80640.
    if (area == 2) return m_inputs.RawArea();
    if (area == 3) return QxArrayArea(m_history.data(), m_history.size());
    return Frame::Area(area);
}

// ---------------------------------------------------------------------------
// Parameters: the vectors are read only while they are set up.
// ---------------------------------------------------------------------------
HRESULT CQxOrvTrendLine::ReadTypes(uint32_t* length, void* buffer) noexcept {
    return IsInitialized() ? m_inputs.ReadTypeCodes(length, buffer) : ORV_E_NOTCONFIGURED;
}
HRESULT CQxOrvTrendLine::WriteTypes(uint32_t length, const void* data) noexcept {
    return m_inputs.WriteTypeCodes(length, data);
}
HRESULT CQxOrvTrendLine::ReadInverts(uint32_t* length, void* buffer) noexcept {
    return IsInitialized() ? m_inputs.ReadInverts(length, buffer) : ORV_E_NOTCONFIGURED;
}
HRESULT CQxOrvTrendLine::WriteInverts(uint32_t length, const void* data) noexcept {
    return m_inputs.WriteInverts(length, data);
}

HRESULT CQxOrvTrendLine::ReadNames(uint32_t* length, void* buffer) noexcept {
    if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
    // Names travel as fixed records of 256 bytes each, without separators; two channels give 512
    // bytes.
    return QxReadFixed(m_names.data(), static_cast<uint32_t>(m_names.size() * kNameBytes), length, buffer);
}

HRESULT CQxOrvTrendLine::WriteNames(uint32_t length, const void* data) noexcept {
    // The length must match the held channels exactly, 768 bytes for three. Without the empty test
    // a zero length would pass as a success when there are no names.
    if (m_names.empty() || length != m_names.size() * kNameBytes) return QX_E_INVALIDSIZE;
    const auto* in = static_cast<const char*>(data);
    for (ChannelName& name : m_names) {
        // At most 256 characters; a shorter text is padded with NUL bytes.
        const size_t n = strnlen(in, kNameBytes);
        // A name of exactly 256 characters fills the field and leaves no closing NUL, so a reader
        // of text must stop at kNameBytes by itself.
        std::memcpy(name.text, in, n);
        std::memset(name.text + n, 0, kNameBytes - n);
        in += kNameBytes;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Working memory
// ---------------------------------------------------------------------------
void CQxOrvTrendLine::ShrinkTo(uint32_t held) noexcept {
    // Each vector is tested on its own because growth can stop part way: if m_history gets no
    // memory, m_inputs and m_names are already longer.
    if (m_inputs.Count() > held) m_inputs.Resize(held);
    if (m_names.size() > held) m_names.resize(held);
    if (m_history.size() > static_cast<size_t>(held) * L) m_history.resize(static_cast<size_t>(held) * L);
}

HRESULT CQxOrvTrendLine::SetupMemory(uint32_t first) noexcept {
    const uint32_t held = m_setupChannels;
    // The limit works out at 53261 channels, whose rings take 4294967040 bytes; one more would
    // pass 32 bits.
    if (m_channels > kMaxChannels) {
        // held is 0 until a set-up has succeeded, and then there is no earlier count to go back
        // to.
        if (held != 0) m_channels = held;
        return ORV_E_CHANNELCOUNT;
    }
    const uint32_t c = m_channels;
    HRESULT hr = m_inputs.Resize(c);
    if (QX_SUCCEEDED(hr)) {
        try {
            m_names.resize(c, ChannelName{});
            m_history.resize(static_cast<size_t>(c) * L, 0.0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    if (QX_FAILED(hr)) {
        ShrinkTo(held);
        if (held != 0) m_channels = held;  // the count of the last set-up, if any
        return hr;
    }
    // From here on nothing reports a failure. Count and vectors now agree, and Execute loops over
    // this count rather than m_channels, which is a parameter field and may already differ.
    m_setupChannels = c;
    // Execute takes 0 as "no sample yet", so the next sample is accepted whatever its time.
    m_lastSample = 0;
    m_fill = 0;
    // Going from 2 to 5 channels with first = 2 names only "Channel 3" to "Channel 5"; first = 0
    // overwrites every name.
    for (uint32_t i = first; i < c; ++i) std::snprintf(m_names[i].text, kNameBytes, "Channel %u", i + 1);
    m_inputs.ClearValues();
    m_inputs.ClearInverts();
    // Channels that keep their names still lose their history here.
    for (double& v : m_history) v = 0.0;
    m_initialized = 1;
    m_configured = 1;
    return S_OK;
}

HRESULT CQxOrvTrendLine::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        HRESULT hr = m_sizes.CheckCount(4, ORV_E_AREASIZELIST);
        // Both areas named as expected before either size is looked at.
        const uint64_t raw = static_cast<uint64_t>(m_channels) * sizeof(uint64_t);
        // Computed in 64 bits, since m_channels is compared with kMaxChannels only later, in
        // SetupMemory. Two channels give 16 raw bytes and 161280 bytes of history.
        const uint64_t history = raw * L;
        const QxAreaSizeRule rules[] = {{2, 2, raw}, {3, 3, history}};
        for (const QxAreaSizeRule& r : rules)
            if (QX_SUCCEEDED(hr)) hr = m_sizes.CheckEntry(r, ORV_E_AREASIZELIST, S_OK);
        // hr holds the first failure and the remaining checks are skipped, so a wrong size is
        // reported only when both entries name the right area.
        for (const QxAreaSizeRule& r : rules)
            if (QX_SUCCEEDED(hr)) hr = m_sizes.CheckEntry(r, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH);
        if (QX_SUCCEEDED(hr)) hr = m_inputs.SizeRawArea(m_channels);
        if (QX_FAILED(hr)) return hr;
    }
    // Every channel gets its default name; names in the initial list come after.
    return SetupMemory(0);
}

HRESULT CQxOrvTrendLine::OnReset() noexcept {
    // Channel count, names and vector sizes stay; the trend starts again as if no sample had been
    // taken.
    ClearOutputs();
    m_lastSample = 0;
    m_fill = 0;
    m_inputs.ClearValues();
    m_inputs.ClearInverts();
    for (double& v : m_history) v = 0.0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
// A sample at most once a minute; after a gap of k >= 2 minutes the k - 1
// missed minutes repeat each channel's newest value. A time below the last
// sample's gives an unsigned gap of centuries: the whole ring takes the
// newest value and the trend goes on from the new time.
HRESULT CQxOrvTrendLine::Execute(uint64_t t, uint8_t* newResult) noexcept {
    *newResult = 0;
    // One NaN holds back the sample for all channels. m_lastSample stays too, so the minutes lost
    // this way are filled as a gap once the values are numbers again.
    if (m_inputs.AnyNaN()) return S_OK;
    const uint64_t last = m_lastSample;
    const uint64_t d = t - last;
    const uint32_t channels = m_setupChannels;
    // The plain step covers the first sample and gaps from one minute to just under two; 119
    // seconds still adds a single value.
    if (last == 0 || d < 2 * kMinute) {
        if (last != 0 && d < kMinute) return S_OK;
        for (uint32_t c = 0; c < channels; ++c) {
            double* ring = Ring(c);
            // Source and target overlap, hence memmove. The oldest value at index 0 drops out.
            std::memmove(ring, ring + 1, (L - 1) * sizeof(double));
            ring[L - 1] = m_inputs.Value(c);
        }
        if (m_fill < L) ++m_fill;
    } else {
        // Whole minutes only. A gap of 3.5 minutes gives k = 3 and kept = 10077: elements 3 to
        // 10079 move to 0 to 10076, 10077 and 10078 take the held value, and 10079 takes the
        // current one.
        const uint64_t k = d / kMinute;
        for (uint32_t c = 0; c < channels; ++c) {
            double* ring = Ring(c);
            const double held = ring[L - 1];
            // From k = 10080 on no old element survives; the test also keeps L - k from wrapping
            // below zero.
            const uint32_t kept = k >= L ? 0 : L - static_cast<uint32_t>(k);
            if (kept != 0) std::memmove(ring, ring + (L - kept), kept * sizeof(double));
            for (uint32_t i = kept; i < L - 1; ++i) ring[i] = held;
            ring[L - 1] = m_inputs.Value(c);
        }
        // Repeated minutes count as filled: m_fill = 5 with k = 3 gives 8, and the sum stops at
        // 10080.
        m_fill = static_cast<uint32_t>(m_fill + k < L ? m_fill + k : L);
    }
    // The exact time is stored, not a minute boundary, so the spare half minute of a 3.5 minute
    // gap is not carried over.
    m_lastSample = t;
    *newResult = 1;
    return S_OK;
}

HRESULT CQxOrvTrendLine::CycleStep() noexcept {
    // The raw area has to be converted first, as Execute reads the current values.
    m_inputs.ConvertRaw();
    TrendLineOutputs& out = Out();
    const HRESULT hr = Execute(InputTime(), &out.newValue);
    // Written on every step, also when no sample was due; newValue is then 0.
    out.lastSampleTime = m_lastSample;
    out.fillCount = m_fill;
    return hr;
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvTrendLine::setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvTrendLine::getChannelOutputArray(uint32_t channel, void* out, uint32_t size) noexcept {
    return RunMethod("getChannelOutputArray", kRefuseWhileRegistered, [&] {
        if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
        // A larger buffer is accepted, but only the first 80640 bytes are written.
        if (size < L * sizeof(double)) return ORV_E_OUTPUTSIZE;
        if (!out) return ORV_E_NULLARG;
        if (channel < 1 || channel > Channels()) return ORV_E_INPUTCHANNEL;
        std::memcpy(out, Ring(channel - 1), L * sizeof(double));
        return S_OK;
    });
}

HRESULT CQxOrvTrendLine::Call(uint64_t time, bool* newResult, uint64_t* lastSampleTime,
                              uint32_t* fillCount) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newResult);  // bool and u8 agree on false and true
    return RunCall(
        "Call", nullptr,
        [&] {
            // All three pointers are checked before anything is written, as Execute stores through
            // flag at once.
            if (!newResult || !lastSampleTime || !fillCount) return ORV_E_NULLARG;
            HRESULT hr = ORV_E_NOTCONFIGURED;
            if (IsConfigured())
                hr = Execute(time, flag);
            else
                *flag = 0;
            *lastSampleTime = m_lastSample;
            *fillCount = m_fill;
            // The time and fill count are handed out even when the result is a failure for a
            // module that is not configured.
            return hr;
        },
        kRefuseWhileRegistered);
}

HRESULT CQxOrvTrendLine::setChannelInitial(uint32_t channel, const void* data, uint32_t size) noexcept {
    return RunMethod("setChannelInitial", kRefuseWhileRegistered, [&] {
        if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
        if (size != L * sizeof(double)) return ORV_E_INPUTRANGE;
        if (!data) return ORV_E_NULLARG;
        if (channel < 1 || channel > Channels()) return ORV_E_INPUTCHANNEL;
        // The caller's array must run from oldest to newest. m_fill and m_lastSample are not
        // changed here; setInitialState sets them.
        std::memcpy(Ring(channel - 1), data, L * sizeof(double));
        return S_OK;
    });
}

HRESULT CQxOrvTrendLine::setInitialState(uint64_t lastSampleTime, uint32_t fillCount) noexcept {
    // Not refused while a task cycles the module: kept apart from its step.
    QxReconfigGuard guard(Busy());
    // A time of 0 makes the next Execute treat its sample as the first one, with no gap filled.
    m_lastSample = lastSampleTime;
    // Limited to the ring length, so 20000 becomes 10080.
    m_fill = fillCount < L ? fillCount : L;
    return S_OK;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTrendLine)
