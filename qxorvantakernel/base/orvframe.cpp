/*
 * Keeps two sets of host-supplied data behind length-checked parameter reads and writes: a list of
 * announced area sizes, and parallel per-channel input arrays. The size list takes its memory on
 * the first non-empty write, which also fixes its pair count, and is later compared with a
 * module's rules. The channel arrays must be sized by Resize before type codes, inversion flags or
 * values can be stored, since the setters and writers refuse what lies outside the current count.
 * The raw slots are sized on their own.
 */
#include "qxorvantakernel/base/orvframe.h"

namespace QxOrvantaKernelQxCom {

HRESULT QxAreaSizeList::Write(uint32_t length, const void* data) noexcept {
    if (length % kDataAreaSizeEntryBytes != 0) return QX_E_INVALIDSIZE;
    const uint32_t pairs = length / kDataAreaSizeEntryBytes;
    if (!m_pairs) {
        // A null pointer is accepted here, because the data check comes after.
        if (pairs == 0) return S_OK;  // nothing to take yet
        if (!data) return E_POINTER;
        // Both members are set after the allocation succeeds, so a failure leaves the list unheld
        // and a later write can try again.
        auto* block = static_cast<uint8_t*>(MemAlloc(length));
        if (!block) return QX_E_NOMEMORY;
        m_pairs = block;
        m_count = pairs;
    } else if (pairs != m_count) {
        // With 2 pairs held, 16 bytes overwrite them in place; 24 bytes, or an empty write, are
        // refused and the old pairs stay.
        return QX_E_INVALIDSIZE;
    }
    if (!data) return E_POINTER;
    std::memcpy(m_pairs, data, length);
    return S_OK;
}

HRESULT QxAreaSizeList::Read(uint32_t* length, void* buffer) const noexcept {
    if (!length) return E_POINTER;
    if (!m_pairs) return QX_E_INVALIDOFFSET;
    // Tested before the buffer, so a caller can pass length 0 and a null buffer to learn the size
    // needed.
    if (*length < Bytes()) {
        *length = Bytes();
        return QX_E_INVALIDSIZE;
    }
    if (!buffer) return E_POINTER;
    std::memcpy(buffer, m_pairs, Bytes());
    *length = Bytes();
    return S_OK;
}

HRESULT QxAreaSizeList::Check(uint32_t pairs, std::span<const QxAreaSizeRule> rules, HRESULT countCode,
                              HRESULT areaCode, HRESULT sizeCode) const noexcept {
    // With 0 the list may hold more entries than the rules name.
    if (pairs != 0) {
        const HRESULT hr = CheckCount(pairs, countCode);
        if (QX_FAILED(hr)) return hr;
    }
    for (const QxAreaSizeRule& rule : rules) {
        const HRESULT hr = CheckEntry(rule, areaCode, sizeCode);
        if (QX_FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
HRESULT QxChannelInputs::Resize(uint32_t channels, HRESULT tooLarge) noexcept {
    // Eight bytes is the widest element, so this bounds all five arrays: 536870911 channels pass,
    // 536870912 would need 4294967296 bytes and are refused.
    if (static_cast<uint64_t>(channels) * sizeof(uint64_t) > UINT32_MAX) return tooLarge;
    // The arrays share one length between calls, so one old count serves for rolling back all of
    // them.
    const size_t before = m_values.size();
    try {
        m_types.resize(channels, 0);
        m_inverts.resize(channels, 0);
        m_values.resize(channels, 0.0);
        m_exponents.resize(channels, 0);
        m_units.resize(channels, 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        // Shrinking never allocates: every array goes back to the old count.
        if (m_types.size() > before) m_types.resize(before);
        if (m_inverts.size() > before) m_inverts.resize(before);
        if (m_values.size() > before) m_values.resize(before);
        if (m_exponents.size() > before) m_exponents.resize(before);
        if (m_units.size() > before) m_units.resize(before);
        return ORV_E_NOMEMORY;
    }
    return S_OK;
}

HRESULT QxChannelInputs::SizeRawArea(uint32_t channels) noexcept {
    if (static_cast<uint64_t>(channels) * sizeof(uint64_t) > UINT32_MAX) return ORV_E_CHANNELMEMORY;
    try {
        // Unlike Resize, this also zeroes slots that already existed.
        m_raw.assign(channels, 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_CHANNELMEMORY;
    }
    return S_OK;
}

namespace {

template <class T>
HRESULT ReadArray(const QxOrvantaLibrary::Vector<T>& v, uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(v.data(), static_cast<uint32_t>(v.size() * sizeof(T)), length, buffer);
}

template <class T>
HRESULT WriteArray(QxOrvantaLibrary::Vector<T>& v, uint32_t length, const void* data) noexcept {
    // Without channels a zero length would match, hence the separate empty test.
    if (v.empty() || length != v.size() * sizeof(T)) return QX_E_INVALIDSIZE;
    std::memcpy(v.data(), data, length);
    return S_OK;
}

}  // namespace

HRESULT QxChannelInputs::ReadTypeCodes(uint32_t* length, void* buffer) const noexcept {
    return ReadArray(m_types, length, buffer);
}
HRESULT QxChannelInputs::WriteTypeCodes(uint32_t length, const void* data) noexcept {
    return WriteArray(m_types, length, data);
}
HRESULT QxChannelInputs::ReadInverts(uint32_t* length, void* buffer) const noexcept {
    return ReadArray(m_inverts, length, buffer);
}
HRESULT QxChannelInputs::WriteInverts(uint32_t length, const void* data) noexcept {
    return WriteArray(m_inverts, length, data);
}

HRESULT QxChannelInputs::SetValue(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                  HRESULT sizeCode) noexcept {
    // Channel 0 must be caught here, as the index channel - 1 would wrap.
    if (channel < 1 || channel > Count()) return ORV_E_INPUTCHANNEL;
    return QxConvertMethodValue(data, size, type, &m_values[channel - 1], sizeCode);
}

HRESULT QxChannelInputs::SetValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                      int32_t exponent, uint32_t unit, HRESULT sizeCode) noexcept {
    if (channel < 1 || channel > Count()) return ORV_E_INPUTCHANNEL;
    // Tested ahead of the conversion because its result does not stop the two stores that follow.
    if (!TypedValueSizeFits(type, size)) return sizeCode;
    const HRESULT hr = QxConvertMethodValue(data, size, type, &m_values[channel - 1], sizeCode);
    m_exponents[channel - 1] = exponent;
    m_units[channel - 1] = unit;
    return hr;
}

// Exponents, unit words, type codes and inversion flags keep their contents.
void QxChannelInputs::ClearValues() noexcept {
    for (double& v : m_values) v = 0.0;
}

}  // namespace QxOrvantaKernelQxCom
