// What both correlation modules share: the output areas 3 to 7 with their
// size check at PREOP to SAFEOP and the two readers of the module interface,
// the stored settings, and the module shape built on them (CorrelationModule).
#pragma once

#include <array>
#include <cstddef>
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

// What a correlation module holds and does beside its own parts: the stored
// settings with their parameter table and checks, the channel inputs (area
// 2), the algorithm with its output areas and their size list, and the steps
// that differ between the modules only by
//   static uint32_t AlgorithmWindow(uint16_t mode, uint32_t window)  the window the algorithm gets,
//   HRESULT TakeSettings()  what a new lag or channel count sets up,
//   void RestartPasses()    what restarts when the algorithm starts afresh (nothing here).
// M derives from it beside the input frame, befriends it, and names the frame
// hooks it takes with using-declarations (Reconfigure, SetupMemory, OnReset).
template <class M>
class CorrelationModule : public CorrelationParams {
public:
    const QxOrvantaLibrary::Correlation& Algorithm() const noexcept { return m_algorithm; }

protected:
    // The parameter table: the settings, the module's own entries, the
    // channels' type codes and inversion flags, the size list.
    template <size_t E>
    static constexpr std::array<QxParamDef, E + 10> ParamTable(const std::array<QxParamDef, E>& own) noexcept {
        using P = QxParams<M>;
        using C = CorrelationModule;
        const QxParamDef settings[] = {
            P::template Field<&C::m_channels>(kParaCorrChannels, kParamChannelCount),
            P::template Access<&C::template ReadLagOf<kParaCorrMinLag>, &C::template WriteLagOf<kParaCorrMinLag>>(
                kParaCorrMinLag, 4, kParamPreopOnly).Named("minimum lag", kQxParamI32),
            P::template Access<&C::template ReadLagOf<kParaCorrMaxLag>, &C::template WriteLagOf<kParaCorrMaxLag>>(
                kParaCorrMaxLag, 4, kParamPreopOnly).Named("maximum lag", kQxParamI32),
            P::template Access<&C::template ReadLagOf<kParaCorrLagStep>, &C::template WriteLagOf<kParaCorrLagStep>>(
                kParaCorrLagStep, 4, kParamPreopOnly).Named("lag step", kQxParamU32),
            P::template Field<&C::m_window, &C::CheckWindow>(kParaCorrWindow, kParamPreopOnly | kParamReconfigures)
                .Named("window length"),
            P::template Field<&C::m_type, &C::CheckType>(kParaCorrType, kParamReconfigures).Named("correlation type"),
            P::template Field<&C::m_mode, &C::CheckMode>(kParaCorrMode, kParamReconfigures).Named("window mode"),
        };
        const auto inputs = QxChannelInputParams<M, &C::m_inputs>(kParaCorrChannelTypes, kParaCorrChannelInverts, 0);
        std::array<QxParamDef, E + 10> table{};
        size_t n = 0;
        for (const QxParamDef& d : settings) table[n++] = d;
        for (const QxParamDef& d : own) table[n++] = d;
        table[n++] = inputs[0];
        table[n++] = inputs[1];
        table[n++] = QxAreaSizeListParam<M, &C::m_sizes>();
        return table;
    }

    M& Owner() noexcept { return static_cast<M&>(*this); }
    // The stored settings with the window the algorithm gets.
    QxOrvantaLibrary::CorrelationSettings Stored() const noexcept {
        return Settings(M::AlgorithmWindow(m_mode, m_window));
    }
    static HRESULT CheckWith(const CorrelationParams& p) noexcept {
        return QxOrvantaLibrary::CheckCorrelationSettings(p.Settings(M::AlgorithmWindow(p.m_mode, p.m_window)));
    }

    // Construction: the algorithm, inputs and areas take the default
    // settings; the module counts as not configured until Init succeeds.
    void SetUpDefaults() noexcept {
        const QxOrvantaLibrary::CorrelationSettings s = Stored();
        if (QX_SUCCEEDED(m_algorithm.Configure(s, true))) {
            m_inputs.Resize(m_channels);
            m_areas.Resize(m_channels, static_cast<uint32_t>(s.Lags()));
        }
    }

    // ---- Parameters ----
    HRESULT CheckWindow(uint32_t w) noexcept {
        CorrelationParams p = *this;
        p.m_window = w;
        return CheckWith(p);
    }
    HRESULT CheckType(uint16_t t) noexcept {
        CorrelationParams p = *this;
        p.m_type = t;
        return CheckWith(p);
    }
    HRESULT CheckMode(uint16_t m) noexcept {
        CorrelationParams p = *this;
        p.m_mode = m;
        return CheckWith(p);
    }
    template <uint32_t Id>
    HRESULT ReadLagOf(uint32_t* length, void* buffer) noexcept {
        return ReadLag(Id, length, buffer);
    }
    template <uint32_t Id>
    HRESULT WriteLagOf(uint32_t, const void* data) noexcept {
        const HRESULT hr = WriteLag(Id, data, M::AlgorithmWindow(m_mode, m_window));
        if (hr != S_OK) return QX_FAILED(hr) ? hr : S_OK;
        return Owner().TakeSettings();
    }
    // Frame hook, window, type and mode: the algorithm alone, with the stored settings.
    HRESULT Reconfigure() noexcept {
        const HRESULT hr = m_algorithm.Configure(Stored(), true);
        Owner().RestartPasses();
        m_areas.Zero();
        return hr;
    }
    // Frame hook, a new channel count: settings that fail the check are
    // answered and the count the memory was set up for is kept.
    HRESULT SetupMemory() noexcept {
        const HRESULT hr = CheckWith(*this);
        if (QX_FAILED(hr)) {
            m_channels = m_setupChannels;
            return hr;
        }
        return Owner().TakeSettings();
    }
    void RestartPasses() noexcept {}

    // ---- Set-up ----
    // Init's settings: the lag grid widened; a shape that would move areas a
    // consumer holds a pointer into is refused (0x98110712) with nothing
    // stored. Else the settings and what storeOwn keeps are stored and the
    // module's flags cleared; a grid that does not fit (0xA2042024) is then
    // answered with the lags as they were; else the lags are stored and the
    // working values cleared.
    template <class F>
    HRESULT StoreInit(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                      uint32_t window, F&& storeOwn) noexcept {
        QxOrvantaLibrary::CorrelationSettings s{0, 0, 1, channels, type, mode, M::AlgorithmWindow(mode, window)};
        const HRESULT grid = QxOrvantaLibrary::SetLagGrid(s, minLag, maxLag, step);
        if (QX_SUCCEEDED(grid) && QX_SUCCEEDED(QxOrvantaLibrary::CheckCorrelationSettings(s)) &&
            !m_areas.Holds(channels, static_cast<uint32_t>(s.Lags())) && CorrelationAreas::AnyLent(Owner()))
            return QX_E_INVALIDSTATE;
        m_channels = channels;
        m_type = type;
        m_mode = mode;
        m_window = window;
        storeOwn();
        Owner().m_initialized = 0;
        Owner().m_configured = 0;
        Owner().RestartPasses();
        if (QX_FAILED(grid)) return grid;
        m_minLag = s.minLag;
        m_maxLag = s.maxLag;
        m_step = s.step;
        Owner().ClearOutputs();
        return S_OK;
    }
    // The algorithm, inputs and areas to the stored settings, the module's
    // flags cleared. Settings that fail the check, or a shape that would move
    // areas a consumer holds (0x98110712), change nothing; no memory for the
    // inputs or areas 0xA2042001; else the algorithm's answer.
    HRESULT SetUpAlgorithm() noexcept {
        const QxOrvantaLibrary::CorrelationSettings s = Stored();
        HRESULT hr = QxOrvantaLibrary::CheckCorrelationSettings(s);
        if (QX_FAILED(hr)) return hr;
        const uint32_t lags = static_cast<uint32_t>(s.Lags());
        if (!m_areas.Holds(m_channels, lags) && CorrelationAreas::AnyLent(Owner())) return QX_E_INVALIDSTATE;
        Owner().m_initialized = 0;
        Owner().m_configured = 0;
        hr = m_algorithm.Configure(s, true);
        Owner().RestartPasses();
        const HRESULT sized = m_inputs.Resize(m_channels);
        if (QX_SUCCEEDED(sized)) m_setupChannels = m_channels;
        const HRESULT areas = m_areas.Resize(m_channels, lags);
        m_inputs.ClearValues();
        if (QX_FAILED(sized) || QX_FAILED(areas)) return ORV_E_NOMEMORY;
        return hr;
    }
    // Configure's new type: the working values cleared and the module not
    // configured; module or algorithm not initialised 0xA2042022 (the type is
    // stored once the module is); the algorithm's refusal of the type; else
    // the inputs and areas cleared. The caller sets the configured flag.
    HRESULT ChangeType(uint16_t type) noexcept {
        Owner().ClearOutputs();
        Owner().m_configured = 0;
        if (!Owner().IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_type = type;
        if (!m_algorithm.IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_algorithm.ClearConfigured();
        m_algorithm.SetKeepHistory(true);
        if (HRESULT hr = m_algorithm.SetType(type); QX_FAILED(hr)) return hr;
        m_inputs.ClearValues();
        m_areas.Zero();
        return S_OK;
    }
    // PREOP to SAFEOP in cyclic mode: areas 2 to 7 from the size list.
    HRESULT SizeAreasFromList() noexcept {
        return m_areas.SizeFromList(m_sizes, m_inputs, m_channels, Stored().Lags(), Owner());
    }

    // ---- Steps ----
    // Frame hook, Reset.
    HRESULT OnReset() noexcept {
        Owner().ClearOutputs();
        const HRESULT hr = m_algorithm.Reset();
        m_inputs.ClearValues();
        m_areas.Zero();
        return hr;
    }
    // One value of the reference against the channels' values.
    HRESULT StepAlgorithm(double reference, uint8_t* newValue, bool restart, bool last) noexcept {
        return m_algorithm.Step(reference, m_inputs.Values().data(), m_inputs.Count(), newValue, m_areas.Outputs(),
                                restart, last);
    }

    // ---- Methods on the channels and the output areas ----
    // Area 2 and areas 3 to 7; any other number is not one of these (the frame's).
    QxAreaView CorrelationArea(uint32_t area) noexcept {
        if (area == 2) return m_inputs.RawArea();
        if (area >= CorrelationAreas::kFirstArea && area <= CorrelationAreas::kLastArea) return m_areas.Area(area);
        return QxAreaView{};
    }
    HRESULT SetChannelInput(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept {
        return Owner().RunMethod("setChannelValue", kInputOrResultMethod, [&] {
            if (!data) return ORV_E_NULLARG;
            return m_inputs.SetValue(channel, data, size, type, M::kValueSizeCode);
        });
    }
    HRESULT ChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size, HRESULT badChannel) noexcept {
        return Owner().RunMethod("getChannelOutputArray", kRefuseWhileRegistered,
                                [&] { return m_areas.CopyRow(channel, buffer, size, badChannel); });
    }
    HRESULT ChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                           int32_t* maximumLag) noexcept {
        return Owner().RunMethod("getChannelOutputs", kInputOrResultMethod,
                                [&] { return m_areas.Extremes(channel, minimum, minimumLag, maximum, maximumLag); });
    }

    uint32_t m_setupChannels = 1;  // the count the inputs were last set up for
    QxChannelInputs m_inputs;
    QxOrvantaLibrary::Correlation m_algorithm;
    CorrelationAreas m_areas;
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
