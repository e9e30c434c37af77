// What both correlation modules keep beside their algorithm: the output
// areas 3 to 7, their size check at PREOP to SAFEOP and the two readers of
// the module interface.
#pragma once

#include <cstdint>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/statistics/correlation.h"

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaCorrChannels = 0x02040006;
inline constexpr uint32_t kParaCorrMinLag = 0x02040301;
inline constexpr uint32_t kParaCorrMaxLag = 0x02040302;
inline constexpr uint32_t kParaCorrLagStep = 0x02040303;
inline constexpr uint32_t kParaCorrWindow = 0x02040304;
inline constexpr uint32_t kParaCorrType = 0x02040111;
inline constexpr uint32_t kParaCorrMode = 0x02040112;
inline constexpr uint32_t kParaCorrChannelTypes = 0x02040102;
inline constexpr uint32_t kParaCorrChannelInverts = 0x02040106;

// The settings both correlation modules store as parameters (a base of the
// modules, so that their parameter tables can name the fields).
struct CorrelationParams {
    int32_t m_minLag = 0;
    int32_t m_maxLag = 10;
    uint32_t m_step = 1;
    uint32_t m_channels = 1;
    uint32_t m_window = 400;
    uint16_t m_type = 2;
    uint16_t m_mode = 2;

    QxOrvantaLibrary::CorrelationSettings Settings(uint32_t algorithmWindow) const noexcept {
        return {m_minLag, m_maxLag, m_step, m_channels, m_type, m_mode, algorithmWindow};
    }
    // A lag parameter: the grid with the new value and the other two stored
    // ones (0xA2042024), then the settings check with the window the
    // algorithm gets. Unchanged: S_FALSE. On success the widened lags are stored.
    HRESULT WriteLag(uint32_t id, const void* data, uint32_t algorithmWindow) noexcept;
    HRESULT ReadLag(uint32_t id, uint32_t* length, void* buffer) const noexcept;
};

class CorrelationAreas {
public:
    static constexpr uint32_t kFirstArea = 3;
    static constexpr uint32_t kLastArea = 7;

    QxOrvantaLibrary::Correlation::Outputs Outputs() noexcept {
        return {m_values.data(), m_values.size(), m_minimum.data(), m_minimumLag.data(),
                m_maximum.data(), m_maximumLag.data(), m_minimum.size()};
    }
    // The shape held; readers index by it, never by a count stored elsewhere.
    uint32_t Channels() const noexcept { return static_cast<uint32_t>(m_minimum.size()); }
    uint32_t Lags() const noexcept { return Channels() ? static_cast<uint32_t>(m_values.size() / Channels()) : 0; }
    bool Holds(uint32_t channels, uint32_t lags) const noexcept {
        return m_values.size() == size_t(channels) * lags && Channels() == channels && m_maximum.size() == channels &&
               m_minimumLag.size() == channels && m_maximumLag.size() == channels;
    }
    // Every area to the shape, zeroed; no memory 0xA2042001 (the areas are
    // then emptied, never left half sized).
    HRESULT Resize(uint32_t channels, uint32_t lags) noexcept;
    void Zero() noexcept;
    // Areas 3 to 7; any other number does not exist here.
    QxAreaView Area(uint32_t area) noexcept;
    // Whether any of the areas has a pointer lent out.
    static bool AnyLent(const CQxOrvBase& module) noexcept {
        for (uint32_t a = kFirstArea; a <= kLastArea; ++a)
            if (module.AreaLent(a)) return true;
        return false;
    }

    // getChannelOutputArray: a buffer below L x 8 bytes 0xA2043004, null
    // 0xA2043002, channel outside 1..N badChannel; else row channel - 1.
    HRESULT CopyRow(uint32_t channel, uint8_t* buffer, uint32_t size, HRESULT badChannel) const noexcept;
    // getChannelOutputs: null pointers 0xA2043002 (nothing written), channel
    // outside 1..N 0xA2043013.
    HRESULT Extremes(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                     int32_t* maximumLag) const noexcept;

    // The size list in cyclic mode: exactly 8 pairs (0xA204100B); pairs 3 to 8
    // name areas 2 to 7 (0xA204100B) with the sizes of N channels and L lags
    // (0xA2041009). Each matching pair sizes its area, zeroed (no memory
    // 0xA2041001; an area with a pointer lent out that would change 0x98110712).
    // Every pair is looked at; the last failure is answered.
    HRESULT SizeFromList(const QxAreaSizeList& list, QxChannelInputs& inputs, uint32_t channels, uint64_t lags,
                         const CQxOrvBase& module) noexcept;

private:
    QxOrvantaLibrary::Vector<double> m_values;  // area 3
    QxOrvantaLibrary::Vector<double> m_minimum;  // area 4
    QxOrvantaLibrary::Vector<double> m_maximum;  // area 5
    QxOrvantaLibrary::Vector<int32_t> m_minimumLag;  // area 6
    QxOrvantaLibrary::Vector<int32_t> m_maximumLag;  // area 7
};

}  // namespace QxOrvantaKernelQxCom
