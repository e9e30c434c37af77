/*
 * Picks one channel per step by its selector and keeps count of how often the choice changes. In
 * cyclic use CycleStep unpacks area 2 into m_selectors and m_inputs; otherwise the setters fill
 * the same lists channel by channel and Call runs the step. The count sits in the result block and
 * the rest of the state in the algorithm, so a reset must cover both. SetupMemory keeps the lists
 * and the algorithm at one channel count.
 */
#include "qxorvantakernel/statistics/orvmultiplexer.h"

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::MultiplexerResults;

// block must not be null; both callers test it first. Clearing started_ makes the next step take
// its channel as the starting point, and exponent_ stays along with the unit.
void Multiplexer::Reset(uint64_t* block) noexcept {
    *block = 0;
    channel_ = 0;
    value_ = 0.0;
    timeOfSwitch_ = 0;
    lastChannel_ = 0;
    started_ = 0;
}

HRESULT Multiplexer::Results(const uint64_t* block, MultiplexerResults* out) const noexcept {
    if (!block) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    out->value = value_;
    out->channel = lastChannel_;
    out->switches = *block;
    out->timeOfSwitch = timeOfSwitch_;
    out->exponent = exponent_;
    out->unit = unit_;
    return S_OK;
}

HRESULT Multiplexer::Step(std::span<const uint8_t> selectors, std::span<const double> values,
                          std::span<const int32_t> exponents, std::span<const uint32_t> units, uint64_t t,
                          double defaultValue, int32_t defaultExponent, uint32_t defaultUnit, uint64_t* block,
                          uint8_t* newValue, MultiplexerResults* out) noexcept {
    *newValue = 0;
    if (!block) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The loops below index the lists up to n_, so a list of another length is refused before any
    // state is changed.
    if (selectors.size() != n_ || values.size() != n_ || exponents.size() != n_ || units.size() != n_)
        return ORV_E_INPUTRANGE;
    // A NaN anywhere holds the results, selected channel or not.
    for (double v : values)
        if (QxOrvantaKernelQxCom::IsNaN(v)) return Results(block, out);
    double value = defaultValue;
    int32_t exponent = defaultExponent;
    uint32_t unit = defaultUnit;
    uint32_t channel = 0;
    // The lowest selected channel wins: selectors 0, 1, 1 pass on channel 2. If none is set, the
    // default stands with number 0.
    for (uint32_t k = 0; k < n_; ++k) {
        if (selectors[k] == 0) continue;
        value = values[k];
        exponent = exponents[k];
        unit = units[k];
        channel = k + 1;
        break;
    }
    // Number 0 counts like any other: after a reset, channels 0, 2, 2, 1 leave the count at 0, 1,
    // 1, 2. The time of switch stays 0 until the first counted change.
    if (!started_) {
        started_ = 1;  // the first step after a reset records without counting
        lastChannel_ = channel;
    } else if (channel != lastChannel_) {
        ++*block;
        timeOfSwitch_ = t;
        lastChannel_ = channel;
    }
    channel_ = channel;
    value_ = value;
    exponent_ = exponent;
    unit_ = unit;
    *newValue = 1;
    return Results(block, out);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

CQxOrvMultiplexer::CQxOrvMultiplexer() noexcept {
    m_block.AllocateOwn(sizeof(uint64_t));  // without memory every step answers 0xA2043008
    // Sets up the initial single channel, so that the lists and the algorithm are ready before any
    // channel count is written.
    SetupMemory();
}

std::span<const QxParamDef> CQxOrvMultiplexer::Params() noexcept {
    using M = CQxOrvMultiplexer;
    using P = QxParams<M>;
    static constexpr auto kInputs = QxChannelInputParams<M, &M::m_inputs>(kParaMuxTypeCodes, kParaMuxValueInverts);
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_channels>(kParaMuxChannels, kParamChannelCount),
        kInputs[0],
        kInputs[1].Named("value inversions"),
        P::Access<&M::ReadSelectorInverts, &M::WriteSelectorInverts>(kParaMuxSelectorInverts, 0, kParamNeedsInit)
            .Named("selector inversions", kQxParamU8),
        P::CallerBlock<&M::m_block, sizeof(uint64_t)>().Named("result block"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvMultiplexer::Area(uint32_t area) noexcept {
    if (area == 2) return QxArrayArea(m_area2.data(), m_area2.size());
    return Frame::Area(area);
}

HRESULT CQxOrvMultiplexer::ReadSelectorInverts(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_selectorInverts.data(), static_cast<uint32_t>(m_selectorInverts.size()), length, buffer);
}

HRESULT CQxOrvMultiplexer::WriteSelectorInverts(uint32_t length, const void* data) noexcept {
    if (m_selectorInverts.empty() || length != m_selectorInverts.size()) return QX_E_INVALIDSIZE;
    std::memcpy(m_selectorInverts.data(), data, length);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Working memory
// ---------------------------------------------------------------------------
void CQxOrvMultiplexer::ShrinkTo(uint32_t held) noexcept {
    // Growth may have stopped after some of the lists, so each is tested by itself and only ever
    // cut, never extended.
    if (m_inputs.Count() > held) m_inputs.Resize(held);
    if (m_selectors.size() > held) m_selectors.resize(held);
    if (m_selectorInverts.size() > held) m_selectorInverts.resize(held);
}

HRESULT CQxOrvMultiplexer::SetupMemory() noexcept {
    // A count that is refused or cannot be had leaves everything as it was.
    const uint32_t held = static_cast<uint32_t>(m_selectors.size());
    // held is the count the lists were last set up for, while m_channels may already carry a newly
    // written one. If 100 channels are asked for over a held 4 and memory runs out, the lists and
    // m_channels go back to 4.
    const uint32_t n = m_channels;
    // Area 2 takes about 9 bytes a channel and its size must fit 32 bits, which caps the count
    // near 477 million.
    if (Area2Bytes(n) > UINT32_MAX) {
        if (held != 0) m_channels = held;
        return ORV_E_CHANNELCOUNT;
    }
    HRESULT hr = m_inputs.Resize(n);
    if (QX_SUCCEEDED(hr)) {
        // The function is noexcept, so a failed allocation must be caught here or it would end the
        // program.
        try {
            m_selectors.resize(n, 0);
            m_selectorInverts.resize(n, 0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    if (QX_FAILED(hr)) {
        ShrinkTo(held);
        if (held != 0) m_channels = held;
        return hr;
    }
    // Comes last, once the lists have n entries: the algorithm refuses lists that do not match its
    // own count.
    m_algorithm.SetChannels(n);
    m_initialized = 1;
    m_configured = 1;
    return S_OK;
}

HRESULT CQxOrvMultiplexer::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        // Three channels need 8 * (1 + 3) = 32 bytes, nine need 8 * (2 + 9) = 88.
        const QxAreaSizeRule rule{2, 2, Area2Bytes(m_channels)};
        const HRESULT hr = m_sizes.Check(3, {&rule, 1});
        if (QX_FAILED(hr)) return hr;
        try {
            m_area2.assign(static_cast<size_t>(rule.bytes), 0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            return ORV_E_CHANNELMEMORY;
        }
    }
    return SetupMemory();
}

// ClearOutputs clears only the last input time here, so area 1 is zeroed separately. Without a
// block the reset is skipped and the first step reports it.
void CQxOrvMultiplexer::OnEnterCyclicOp() noexcept {
    In().ClearKeepingEnable();
    Out() = MultiplexerOutputs{};
    ClearOutputs();
    if (auto* block = m_block.As<uint64_t>()) m_algorithm.Reset(block);
}

// A missing block is an error here and leaves the algorithm's state as it was, though the last
// input time is already cleared.
HRESULT CQxOrvMultiplexer::OnReset() noexcept {
    ClearOutputs();
    auto* block = m_block.As<uint64_t>();
    if (!block) return ORV_E_NORESULTBLOCK;
    m_algorithm.Reset(block);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
HRESULT CQxOrvMultiplexer::Step(uint64_t t, uint8_t* newValue, MultiplexerResults* out) noexcept {
    // Input 0 of the frame is the default value. A null block is passed on as it is, for the
    // algorithm to refuse.
    return m_algorithm.Step({m_selectors.data(), m_selectors.size()}, m_inputs.Values(), m_inputs.Exponents(),
                            m_inputs.UnitWords(), t, Value(0), Exponent(0), UnitWord(0), m_block.As<uint64_t>(),
                            newValue, out);
}

HRESULT CQxOrvMultiplexer::OnDisabled() noexcept { return m_algorithm.Results(m_block.As<uint64_t>(), &Out().results); }

HRESULT CQxOrvMultiplexer::CycleStep() noexcept {
    const uint32_t n = Channels();
    if (m_area2.size() < Area2Bytes(n)) return ORV_E_INVALIDSTATE;  // area 2 was not set up for cyclic use
    const uint8_t* raw = m_area2.data();
    for (uint32_t k = 0; k < n; ++k) m_selectors[k] = ConvertTypedValueToBool(raw + k, kTypeBit, m_selectorInverts[k]);
    // The values start at the next multiple of 8 after the selector bytes: offset 8 for 3
    // channels, 16 for 9.
    m_inputs.ConvertSlots(raw + 8 * ((static_cast<size_t>(n) + 7) / 8));
    MultiplexerOutputs& out = Out();
    return Step(InputTime(), &out.newValue, &out.results);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
namespace {

void HandOut(const MultiplexerResults& r, double* value, uint32_t* channel, uint64_t* switches,
             uint64_t* timeOfSwitch, int32_t* exponent, uint32_t* unit) noexcept {
    *value = r.value;
    *channel = r.channel;
    *switches = r.switches;
    *timeOfSwitch = r.timeOfSwitch;
    *exponent = r.exponent;
    *unit = r.unit;
}

}  // namespace

// The selector is stored as given, with no inversion, and any nonzero value selects. The checks
// come first, so a bad channel, null data or a wrong size leaves the old selector in place.
HRESULT CQxOrvMultiplexer::setChannelValues(uint32_t channel, uint8_t selector, const void* data, uint32_t size,
                                            uint16_t type) noexcept {
    return RunMethod("setChannelValues", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        if (channel < 1 || channel > Channels()) return ORV_E_INPUTCHANNEL;
        if (!TypedValueSizeFits(type, size)) return kValueSizeCode;
        m_selectors[channel - 1] = selector;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

// With a bad channel and null data together this answers ORV_E_INPUTCHANNEL, where
// setChannelValues answers ORV_E_NULLARG.
HRESULT CQxOrvMultiplexer::setChannelValuesUnit(uint32_t channel, uint8_t selector, const void* data, uint32_t size,
                                                uint16_t type, int32_t exponent, uint32_t unit) noexcept {
    return RunMethod("setChannelValuesUnit", kInputOrResultMethod, [&] {
        if (channel < 1 || channel > Channels()) return ORV_E_INPUTCHANNEL;
        if (!data) return ORV_E_NULLARG;
        if (!TypedValueSizeFits(type, size)) return kValueSizeCode;
        m_selectors[channel - 1] = selector;
        return m_inputs.SetValueUnit(channel, data, size, type, exponent, unit, kValueSizeCode);
    });
}

// The default is channel 1 for the frame's setter and index 0 when Step reads it.
HRESULT CQxOrvMultiplexer::setDefaultChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type, "setDefaultChannelValue");
}

HRESULT CQxOrvMultiplexer::setDefaultChannelValueUnit(const void* data, uint32_t size, uint16_t type,
                                                      int32_t exponent, uint32_t unit) noexcept {
    return SetChannelValueUnit(1, data, size, type, exponent, unit, "setDefaultChannelValueUnit");
}

HRESULT CQxOrvMultiplexer::Call(uint64_t time, uint8_t* newValue, double* value, uint32_t* channel,
                                uint64_t* switches, uint64_t* timeOfSwitch, int32_t* exponent,
                                uint32_t* unit) noexcept {
    return RunCall(
        "Call", nullptr,
        [&] {
            if (!newValue || !value || !channel || !switches || !timeOfSwitch || !exponent || !unit)
                return ORV_E_NULLARG;
            MultiplexerResults r{};
            // time serves only to stamp a switch. A NaN among the channel values still succeeds
            // and hands out the held results with *newValue 0; on failure the other outputs are
            // left unwritten.
            const HRESULT hr = Step(time, newValue, &r);
            if (QX_FAILED(hr)) return hr;
            HandOut(r, value, channel, switches, timeOfSwitch, exponent, unit);
            return hr;
        },
        kRefuseWhileRegistered);
}

// Reads the held state without a step, so nothing is counted.
HRESULT CQxOrvMultiplexer::getResults(double* value, uint32_t* channel, uint64_t* switches, uint64_t* timeOfSwitch,
                                      int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!value || !channel || !switches || !timeOfSwitch || !exponent || !unit) return ORV_E_NULLARG;
        MultiplexerResults r{};
        const HRESULT hr = m_algorithm.Results(m_block.As<uint64_t>(), &r);
        if (QX_FAILED(hr)) return hr;
        HandOut(r, value, channel, switches, timeOfSwitch, exponent, unit);
        return hr;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMultiplexer)
