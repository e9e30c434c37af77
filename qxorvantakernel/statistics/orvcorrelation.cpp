/*
 * Runs the correlation of the channels with a live reference that arrives through the module's own
 * value input. Init stores the settings and sets up the algorithm; after that setChannelValue
 * supplies the inputs and Call advances the algorithm by one step.
 */
#include "qxorvantakernel/statistics/orvcorrelation.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvCorrelationFunction::Params() noexcept {
    static constexpr auto k = ParamTable(std::array<QxParamDef, 0>{});
    return k;
}

// The areas are sized from the list only in cyclic mode, with the busy word held meanwhile.
HRESULT CQxOrvCorrelationFunction::OnPreopToSafeop() noexcept {
    if (!m_cyclicMode) return S_OK;
    QxReconfigGuard guard(Busy());
    return SizeAreasFromList();
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunction::Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels,
                                        uint16_t type, uint16_t mode, uint32_t window) noexcept {
    return RunInit("Init", [&] {
        // The settings must be stored before the algorithm is set up from them. On a failure the
        // two flags below keep their old values.
        HRESULT hr = StoreInit(minLag, maxLag, step, channels, type, mode, window, [] {});
        if (QX_SUCCEEDED(hr)) hr = SetUpAlgorithm();
        if (QX_FAILED(hr)) return hr;
        m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CQxOrvCorrelationFunction::Configure(uint16_t type) noexcept {
    return RunConfigure("Configure", [&] {
        const HRESULT hr = ChangeType(type);
        if (QX_SUCCEEDED(hr)) m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        return hr;
    });
}

// Channel 0 is the reference.
HRESULT CQxOrvCorrelationFunction::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                   uint16_t type) noexcept {
    // The frame counts its value inputs from 1, so channel 0 becomes input 1; other channels keep
    // their number.
    if (channel == 0) return SetChannelValue(1, data, size, type);
    return SetChannelInput(channel, data, size, type);
}

HRESULT CQxOrvCorrelationFunction::Call(uint8_t* newValue) noexcept {
    return RunCall("Call", newValue, [&] { return newValue ? Step(newValue) : ORV_E_NULLARG; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvCorrelationFunction)
