/*
 * Describes the scope modules' parameters and manages the charts' channel memory. The channel
 * count governs two arrays, the name records and the cyclic values, which are sized at different
 * times: SetupNames sizes the names, OnPreopToSafeop the values. ReadNames and WriteNames pass all
 * names as one block of 256 bytes per channel. A failed SetupNames leaves the flags cleared, and
 * the two accessors cope with the missing records.
 */
#include "qxorvantakernel/base/orvscopechart.h"

#include <cstdio>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvReferencedScope::Params() noexcept {
    using P = QxParams<CQxOrvReferencedScope>;
    // The table is static because the returned span only points at it and must stay valid after
    // the call.
    static constexpr QxParamDef k[] = {
        P::Field<&CQxOrvReferencedScope::m_text>(kParaScopeText).Named("text"),
        P::Field<&CQxOrvReferencedScope::m_flag>(kParaScopeFlag).Named("flag"),
        P::Field<&CQxOrvReferencedScope::m_firstDuration>(kParaScopeFirstDuration).Named("first duration"),
        P::Field<&CQxOrvReferencedScope::m_secondDuration>(kParaScopeSecondDuration).Named("second duration"),
    };
    return k;
}

template <class Derived>
std::span<const QxParamDef> CQxOrvScopeChart<Derived>::Params() noexcept {
    using C = CQxOrvScopeChart<Derived>;
    using P = QxParams<C>;
    // The names go through accessors, not a plain field, because their size follows the channel
    // count.
    static constexpr QxParamDef k[] = {
        P::template Field<&C::m_channels>(kParaScopeChannels, kParamChannelCount),
        P::template Access<&C::ReadNames, &C::WriteNames>(kParaScopeText, 0).Named("channel names", kQxParamText),
        P::template Field<&C::m_flag>(kParaScopeFlag).Named("flag"),
        P::template Field<&C::m_firstDuration>(kParaScopeFirstDuration).Named("first duration"),
        P::template Field<&C::m_secondDuration>(kParaScopeSecondDuration).Named("second duration"),
    };
    return k;
}

template <class Derived>
HRESULT CQxOrvScopeChart<Derived>::SetupNames(uint32_t first) noexcept {
    // The flags are cleared before anything can fail, so each early return leaves the chart marked
    // as not set up.
    this->m_initialized = 0;
    // At 256 bytes a record, 16,777,215 channels still fit; one more gives exactly 2^32 bytes and
    // is refused.
    this->m_configured = 0;
    // The records are handed out as one parameter: N x 256 must fit 32 bits.
    if (static_cast<uint64_t>(m_channels) * kScopeTextBytes > UINT32_MAX) return ORV_E_NOMEMORY;
    try {
        m_names.resize(m_channels, QxScopeChannelName{});
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    // Records below first keep their text. Growing from 2 to 4 channels with first = 2 adds only
    // "Channel 3" and "Channel 4".
    for (uint32_t i = first; i < m_channels; ++i) {
        QxScopeChannelName& name = m_names[i];
        std::memset(name.text, 0, sizeof name.text);
        std::snprintf(name.text, sizeof name.text, "Channel %d", static_cast<int>(i + 1));
    }
    this->m_initialized = 1;
    this->m_configured = 1;
    return S_OK;
}

template <class Derived>
HRESULT CQxOrvScopeChart<Derived>::OnPreopToSafeop() noexcept {
    // The values exist only in cyclic mode. Their byte count must fit 32 bits because Area reports
    // it as a uint32_t.
    HRESULT hr = S_OK;
    try {
        if (!this->m_cyclicMode)
            m_values.resize(0);
        else if (static_cast<uint64_t>(m_channels) * sizeof(double) > UINT32_MAX)
            hr = ORV_E_CHANNELMEMORY;
        else
            m_values.assign(m_channels, 0.0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        hr = ORV_E_CHANNELMEMORY;
    }
    if (QX_FAILED(hr)) return hr;
    // Starting at 0 gives every channel its default name again, also where a name had been written
    // before. A failure here does not stop the transition.
    SetupNames(0);  // a chart left without names ignores name writes
    return S_OK;
}

template <class Derived>
HRESULT CQxOrvScopeChart<Derived>::ReadNames(uint32_t* length, void* buffer) noexcept {
    const uint64_t need = static_cast<uint64_t>(m_channels) * kScopeTextBytes;
    // The size is checked before the buffer, so a caller can pass length 0 and a null buffer to
    // learn the size: 3 channels answer 768.
    if (*length < need) {
        *length = need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need);
        return QX_E_INVALIDSIZE;
    }
    if (!buffer) return E_POINTER;
    // Records that could not be had (a failed set-up) read as empty.
    auto* out = static_cast<uint8_t*>(buffer);
    // After a failed resize there may be fewer records than channels, so the copy is bounded by
    // the smaller number and the rest is zeroed.
    const size_t held = m_names.size() < m_channels ? m_names.size() : m_channels;
    if (held) std::memcpy(out, m_names.data(), held * kScopeTextBytes);
    std::memset(out + held * kScopeTextBytes, 0, need - held * kScopeTextBytes);
    *length = static_cast<uint32_t>(need);
    return S_OK;
}

template <class Derived>
HRESULT CQxOrvScopeChart<Derived>::WriteNames(uint32_t length, const void* data) noexcept {
    // The block must match the channel count exactly. The lower bound also turns away an empty
    // block when the count is 0, which the equality alone would accept.
    if (length < kScopeTextBytes || length != static_cast<uint64_t>(m_channels) * kScopeTextBytes)
        return QX_E_INVALIDSIZE;
    // Without a completed set-up, m_names may be shorter than m_channels, and the loop would write
    // past its end.
    if (!this->IsInitialized()) return S_OK;
    const auto* in = static_cast<const char*>(data);
    for (uint32_t i = 0; i < m_channels; ++i) {
        // At most 256 characters of the block; a block without NUL keeps all 256.
        char* text = m_names[i].text;
        const char* block = in + static_cast<size_t>(i) * kScopeTextBytes;
        // The tail is zeroed so that nothing of a longer old name remains: a 5-character name is
        // followed by 251 zero bytes.
        const size_t n = strnlen(block, kScopeTextBytes);
        std::memcpy(text, block, n);
        std::memset(text + n, 0, kScopeTextBytes - n);
    }
    return S_OK;
}

// The member templates are defined in this file, so each chart type needs its instantiation here;
// another chart without one would fail to link.
template class CQxOrvScopeChart<CQxOrvYTScopeChart>;
template class CQxOrvScopeChart<CQxOrvXYScopeChart>;

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvReferencedScope)
QX_DEFINE_CREATOR(CQxOrvYTScopeChart)
QX_DEFINE_CREATOR(CQxOrvXYScopeChart)
