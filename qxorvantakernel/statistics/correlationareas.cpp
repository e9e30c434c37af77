/*
 * Holds the correlation result tables, one row of lag values per channel plus each channel's
 * extremes and their lags, and vets changes to the lag settings. Sizing comes first, through
 * Resize or SizeFromList; CopyRow and Extremes then take their bounds from the vectors themselves,
 * so they answer for the shape held. Area exposes the same storage as views, which is why
 * SizeFromList asks the module whether an area is lent before changing its size.
 */
#include "qxorvantakernel/statistics/correlationareas.h"

#include <cstring>

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::LibraryException;
using QxOrvantaLibrary::Vector;

namespace {

// Turns the vector's exception into a bool, because the callers are noexcept and an escaping
// exception would end the program. All elements become zero, even when the count stays the same.
template <class T>
bool SizeTo(Vector<T>& v, uint64_t count) noexcept {
    try {
        v.assign(static_cast<size_t>(count), T());
        return true;
    } catch (const LibraryException&) {
        return false;
    }
}

}  // namespace

HRESULT CorrelationAreas::Resize(uint32_t channels, uint32_t lags) noexcept {
    // Multiplied in 64 bits: 65536 channels by 65536 lags would wrap to 0 in 32 bits.
    const uint64_t cells = uint64_t(channels) * lags;
    if (SizeTo(m_values, cells) && SizeTo(m_minimum, channels) && SizeTo(m_maximum, channels) &&
        SizeTo(m_minimumLag, channels) && SizeTo(m_maximumLag, channels))
        return S_OK;
    // A failure may come after some vectors have grown, so all five are emptied; Channels() and
    // Lags() then give 0 and the readers refuse every channel.
    m_values.resize(0);
    m_minimum.resize(0);
    m_maximum.resize(0);
    m_minimumLag.resize(0);
    m_maximumLag.resize(0);
    return ORV_E_NOMEMORY;
}

// Overwrites in place and keeps the sizes, so the shape held is unchanged.
void CorrelationAreas::Zero() noexcept {
    Vector<double>::Fill(m_values.begin(), m_values.end(), 0.0);
    Vector<double>::Fill(m_minimum.begin(), m_minimum.end(), 0.0);
    Vector<double>::Fill(m_maximum.begin(), m_maximum.end(), 0.0);
    for (int32_t& l : m_minimumLag) l = 0;
    for (int32_t& l : m_maximumLag) l = 0;
}

QxAreaView CorrelationAreas::Area(uint32_t area) noexcept {
    switch (area) {
        case 3: return QxArrayArea(m_values.data(), m_values.size());
        case 4: return QxArrayArea(m_minimum.data(), m_minimum.size());
        case 5: return QxArrayArea(m_maximum.data(), m_maximum.size());
        case 6: return QxArrayArea(m_minimumLag.data(), m_minimumLag.size());
        case 7: return QxArrayArea(m_maximumLag.data(), m_maximumLag.size());
        default: return QxAreaView{};
    }
}

HRESULT CorrelationAreas::CopyRow(uint32_t channel, uint8_t* buffer, uint32_t size,
                                  HRESULT badChannel) const noexcept {
    const uint32_t lags = Lags();
    // Size is checked before the pointer and the channel, so a call with several faults gets the
    // size error.
    if (uint64_t(size) < uint64_t(lags) * sizeof(double)) return ORV_E_OUTPUTSIZE;
    if (!buffer) return ORV_E_NULLARG;
    if (channel < 1 || channel > Channels()) return badChannel;
    // Rows lie one after another by channel: with 11 lags, channel 3 starts at element 22 and 88
    // bytes are copied.
    std::memcpy(buffer, m_values.data() + size_t(channel - 1) * lags, size_t(lags) * sizeof(double));
    return S_OK;
}

HRESULT CorrelationAreas::Extremes(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                                   int32_t* maximumLag) const noexcept {
    if (!minimum || !minimumLag || !maximum || !maximumLag) return ORV_E_NULLARG;
    if (channel < 1 || channel > Channels()) return ORV_E_OUTPUTCHANNEL;
    *minimum = m_minimum[channel - 1];
    *minimumLag = m_minimumLag[channel - 1];
    *maximum = m_maximum[channel - 1];
    *maximumLag = m_maximumLag[channel - 1];
    return S_OK;
}

HRESULT CorrelationAreas::SizeFromList(const QxAreaSizeList& list, QxChannelInputs& inputs, uint32_t channels,
                                       uint64_t lags, const CQxOrvBase& module) noexcept {
    HRESULT result = list.CheckCount(8, ORV_E_AREASIZELIST);
    if (QX_FAILED(result)) return result;
    const uint64_t n = channels;
    // Indexed by area - 2. For 2 channels and 11 lags: 16, 176, 16, 16, 8 and 8 bytes.
    const uint64_t bytes[] = {n * 8, lags * n * 8, n * 8, n * 8, n * 4, n * 4};
    for (uint32_t area = 2; area <= kLastArea; ++area) {
        const uint64_t want = bytes[area - 2];
        HRESULT hr = list.CheckEntry({area, area, want}, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH);
        if (QX_SUCCEEDED(hr)) {
            // A lent area is refused only if its size would change; at equal size it still goes
            // through SizeTo and is zeroed. Area 2 belongs to the inputs and has its own test
            // below.
            const bool moves = want != Area(area).size && area != 2;
            if (area == 2) {
                if (module.AreaLent(2) && inputs.RawArea().size != want)
                    hr = QX_E_INVALIDSTATE;
                else
                    hr = inputs.SizeRawArea(channels);
            } else if (moves && module.AreaLent(area)) {
                hr = QX_E_INVALIDSTATE;
            } else {
                bool ok = true;
                switch (area) {
                    case 3: ok = SizeTo(m_values, want / 8); break;
                    case 4: ok = SizeTo(m_minimum, want / 8); break;
                    case 5: ok = SizeTo(m_maximum, want / 8); break;
                    case 6: ok = SizeTo(m_minimumLag, want / 4); break;
                    default: ok = SizeTo(m_maximumLag, want / 4); break;
                }
                if (!ok) hr = ORV_E_CHANNELMEMORY;
            }
        }
        // The loop goes on after a failure, so areas that passed keep their new size even when an
        // error is returned.
        if (QX_FAILED(hr)) result = hr;
    }
    return result;
}

}  // namespace QxOrvantaKernelQxCom

namespace QxOrvantaKernelQxCom {

HRESULT CorrelationParams::WriteLag(uint32_t id, const void* data, uint32_t algorithmWindow) noexcept {
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    int64_t lo = m_minLag, hi = m_maxLag;
    uint64_t step = m_step;
    if (id == kParaCorrMinLag) {
        if (value == m_minLag) return S_FALSE;
        lo = value;
    } else if (id == kParaCorrMaxLag) {
        if (value == m_maxLag) return S_FALSE;
        hi = value;
    } else {
        // The step shares the signed read but is compared and stored as unsigned, so the bits of
        // -1 count as 4294967295.
        if (static_cast<uint32_t>(value) == m_step) return S_FALSE;
        step = static_cast<uint32_t>(value);
    }
    // Work is done on a copy, so a refused grid or setting leaves the stored values untouched.
    QxOrvantaLibrary::CorrelationSettings s = Settings(algorithmWindow);
    HRESULT hr = QxOrvantaLibrary::SetLagGrid(s, lo, hi, step);
    if (QX_SUCCEEDED(hr)) hr = QxOrvantaLibrary::CheckCorrelationSettings(s);
    if (QX_FAILED(hr)) return hr;
    // All three are taken back from the copy, since fitting the grid to one new value can also
    // move a lag that was not written.
    m_minLag = s.minLag;
    m_maxLag = s.maxLag;
    m_step = s.step;
    return S_OK;
}

HRESULT CorrelationParams::ReadLag(uint32_t id, uint32_t* length, void* buffer) const noexcept {
    // Any id other than the two lag limits reads the step; all three fields are 4 bytes wide.
    const void* field = id == kParaCorrMinLag ? static_cast<const void*>(&m_minLag)
                        : id == kParaCorrMaxLag ? static_cast<const void*>(&m_maxLag)
                                                : static_cast<const void*>(&m_step);
    return QxReadFixed(field, 4, length, buffer);
}

}  // namespace QxOrvantaKernelQxCom
