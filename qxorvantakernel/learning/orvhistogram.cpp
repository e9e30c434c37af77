/*
 * Counts the values of one signal into equal bins plus one bin at each end, and describes the bins
 * as an axis text in XML. The algorithm class keeps the counts and checks the caller's buffer
 * before it touches them; the module class feeds it from the cycle or from a direct call, so both
 * add to the same histogram. Settings must be accepted by Configure before a value is counted, and
 * each Configure starts again from zero. The axis text is built on request from a snapshot of the
 * settings.
 */
#include "qxorvantakernel/learning/orvhistogram.h"

#include <cstdio>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvcallback.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT Histogram_1Ch::Configure(uint32_t bins, double min, double max) noexcept {
    samples_ = 0;
    bins_ = bins;
    min_ = min;
    max_ = max;
    if (array_.Initialized()) array_.Clear();
    // Both flags drop before the checks, so refused settings leave the histogram unconfigured even
    // though bins_, min_ and max_ already hold them.
    configured_ = initialized_ = 0;
    if (bins == 0 || bins > kMaxBins) return ORV_E_HISTOGRAMSIZE;
    if (min >= max) return ORV_E_DEGENERATE;
    // Comparisons with NaN are false, so a NaN limit gets past the test above and has to be caught
    // here.
    if (std::isnan(min) || std::isnan(max)) return LibraryCodeToResult(LIB_E_NAN);
    try {
        array_.Configure(bins, min, max);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    configured_ = initialized_ = 1;
    return S_OK;
}

void Histogram_1Ch::Clear() noexcept {
    samples_ = 0;
    array_.Clear();
}

HRESULT Histogram_1Ch::CheckSize(uint32_t size) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // B + 2 counts fit 32 bits (kMaxBins).
    if (size < (bins_ + 2u) * 8u) return ORV_E_OUTPUTSIZE;
    return S_OK;
}

HRESULT Histogram_1Ch::CopyCounts(void* buffer, uint32_t size) const noexcept {
    if (!array_.Initialized()) return LibraryCodeToResult(LIB_E_NOTINITIALIZED);
    // Dividing the size rounds a partial cell down: 95 bytes still hold just 11 counts.
    if (size / 8 < array_.Size()) return LibraryCodeToResult(LIB_E_OUTPUTLENGTH);
    std::memcpy(buffer, array_.Counts(), array_.Size() * sizeof(uint64_t));
    return S_OK;
}

HRESULT Histogram_1Ch::GetResults(uint64_t* count, void* buffer, uint32_t size) const noexcept {
    if (HRESULT hr = CheckSize(size); QX_FAILED(hr)) return hr;
    if (!buffer) return ORV_E_NULLARG;
    const HRESULT hr = CopyCounts(buffer, size);
    *count = samples_;
    return hr;
}

HRESULT Histogram_1Ch::Execute(double x, uint8_t* updated, uint64_t* count, void* buffer, uint32_t size) noexcept {
    *updated = 0;
    if (HRESULT hr = CheckSize(size); QX_FAILED(hr)) return hr;
    if (!buffer) return ORV_E_NULLARG;
    // NaN fails both limit tests in Add and would be counted in bin B, so it is kept away from the
    // array.
    if (std::isnan(x)) return GetResults(count, buffer, size);
    if (!array_.Initialized()) return LibraryCodeToResult(LIB_E_NOTINITIALIZED);
    array_.Add(x);
    if (HRESULT hr = CopyCounts(buffer, size); QX_FAILED(hr)) return hr;
    *count = ++samples_;
    *updated = 1;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

namespace {
constexpr char kAxisCallbackName[] = "GetAxisScale";
constexpr uint32_t kAxisLabelBytes = 30;  // a label and its terminating zero
}  // namespace

// On success the caller owns the text and releases it with MemFree. Bins 9 from 1 to 10 give
// "<1.00;>=1.00;>=2.00" and so on up to ";>=9.00;>10.00".
bool HistogramAxisText(uint32_t bins, double min, double max, char** text) noexcept {
    // (B + 2) labels of 30 bytes, sized in 64 bits.
    const uint64_t bytes = (static_cast<uint64_t>(bins) + 2) * kAxisLabelBytes;
    if (bytes > SIZE_MAX) return false;
    char* out = static_cast<char*>(MemAlloc(static_cast<size_t>(bytes)));
    if (!out) return false;
    size_t at = 0;
    char label[kAxisLabelBytes];
    auto put = [&](int n) {
        // snprintf returns the length the label would have needed, so 30 or more means it was cut.
        // Accepted labels add at most 29 characters each, without their zero, which leaves room
        // for the final terminator.
        if (n < 0 || n >= static_cast<int>(kAxisLabelBytes)) return false;
        std::memcpy(out + at, label, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        return true;
    };
    const double width = (max - min) / bins;
    bool fits = put(std::snprintf(label, sizeof label, "<%.2f", min));
    double edge = min;
    for (uint32_t b = 0; b < bins && fits; ++b, edge += width)
        fits = put(std::snprintf(label, sizeof label, ";>=%.2f", edge));
    if (fits) fits = put(std::snprintf(label, sizeof label, ";>%.2f", max));
    // A label that did not fit empties the whole text, yet the function still returns true; false
    // is kept for memory failure.
    out[fits ? at : 0] = '\0';
    *text = out;
    return true;
}

CQxOrvHistogram_1Ch::CQxOrvHistogram_1Ch() noexcept {
    m_initialized = 1;
    m_configured = QX_SUCCEEDED(m_algorithm.Configure(m_bins, m_min, m_max)) ? 1 : 0;
}

std::span<const QxParamDef> CQxOrvHistogram_1Ch::Params() noexcept {
    using M = CQxOrvHistogram_1Ch;
    using P = QxParams<M>;
    static constexpr uint32_t kLimit = kParamInitStoresOnly | kParamReconfigures | kParamExactF64;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_bins, &M::CheckBins>(kParaHistBins, kParamPreopOnly | kParamReconfigures).Named("bins"),
        P::Field<&M::m_min, &M::CheckMin>(kParaHistMin, kLimit).Named("minimum"),
        P::Field<&M::m_max, &M::CheckMax>(kParaHistMax, kLimit).Named("maximum"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

// Each of the three checks tests the new value against the other settings as stored, so the order
// of writes matters. To move from 1..10 to 20..30, a minimum of 20 is refused while the maximum is
// still 10; with the maximum stored as 30 first, 20 passes.
HRESULT CQxOrvHistogram_1Ch::CheckBins(uint32_t bins) noexcept {
    if (bins == 0 || bins > QxOrvantaLibrary::Histogram_1Ch::kMaxBins) return ORV_E_HISTOGRAMSIZE;
    return m_max <= m_min ? ORV_E_DEGENERATE : S_OK;
}

HRESULT CQxOrvHistogram_1Ch::CheckMin(double min) noexcept {
    if (m_bins == 0 || m_bins > QxOrvantaLibrary::Histogram_1Ch::kMaxBins) return ORV_E_HISTOGRAMSIZE;
    return min >= m_max ? ORV_E_DEGENERATE : S_OK;
}

HRESULT CQxOrvHistogram_1Ch::CheckMax(double max) noexcept {
    if (m_bins == 0 || m_bins > QxOrvantaLibrary::Histogram_1Ch::kMaxBins) return ORV_E_HISTOGRAMSIZE;
    return max <= m_min ? ORV_E_DEGENERATE : S_OK;
}

// Every entry to OP configures with the stored settings, which clears the counts.
HRESULT CQxOrvHistogram_1Ch::OnRegistered() noexcept {
    return RunConfigureStored(true, [] {}, "AddModuleToCaller");
}

// Nothing is counted while disabled, but the held counts and the sample count are still put into
// the outputs.
HRESULT CQxOrvHistogram_1Ch::OnDisabled() noexcept {
    m_algorithm.GetResults(&Out().count, Cells(), CellBytes());
    return S_OK;
}

HRESULT CQxOrvHistogram_1Ch::CycleStep() noexcept {
    return m_algorithm.Execute(Value(0), &Out().newValue, &Out().count, Cells(), CellBytes());
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvHistogram_1Ch::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type);
}

// Counts go straight into the caller's buffer here, where the cycle uses the module's own cells.
HRESULT CQxOrvHistogram_1Ch::Call(bool* updated, uint64_t* count, void* counts, uint32_t size) noexcept {
    return RunHistogramCall(updated, count,
                            [&](uint8_t* flag) { return m_algorithm.Execute(Value(0), flag, count, counts, size); });
}

HRESULT CQxOrvHistogram_1Ch::Configure(uint32_t bins, double min, double max) noexcept {
    // The members are assigned inside the callable handed to the helper; OnRegistered passes an
    // empty one, so the stored values are used as they are.
    return RunConfigureStored(true, [&] {
        m_bins = bins;
        m_min = min;
        m_max = max;
    });
}

// ---------------------------------------------------------------------------
// Parameter callback
// ---------------------------------------------------------------------------
HRESULT CQxOrvHistogram_1Ch::Reserved() noexcept { return kCallbackReserved; }

HRESULT CQxOrvHistogram_1Ch::getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept {
    if (parameterId != kHistAxisCallbackId) return QxNoCallbackName(size);
    return QxCopyCallbackName(kAxisCallbackName, buffer, size);
}

HRESULT CQxOrvHistogram_1Ch::getCallbackNameBySymbol(const char* symbolName, char* buffer, uint32_t* size) noexcept {
    // A null name is tested before it is read and maps to id 0, which getCallbackName answers as
    // having no callback.
    const bool axis = symbolName && symbolName[0] == '\0';
    return getCallbackName(axis ? kHistAxisCallbackId : 0, buffer, size);
}

HRESULT CQxOrvHistogram_1Ch::getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                                  uint32_t* size) noexcept {
    if (parameterId != kHistAxisCallbackId) return ORV_E_INVALIDVALUE;
    if (!callbackName) return ORV_E_MISSINGARG;
    if (std::strcmp(callbackName, kAxisCallbackName) != 0) return ORV_E_INVALIDVALUE;
    if (!size) return ORV_E_INVALIDSTATE;
    // The settings as one piece: a parameter write may reconfigure meanwhile.
    uint32_t bins;
    double min, max;
    bool configured;
    {
        // The guard covers just the four reads. Building the text and the document takes far
        // longer and works on the copies, so it stays outside.
        QxReconfigGuard guard(Busy());
        bins = m_algorithm.Bins();
        min = m_algorithm.Min();
        max = m_algorithm.Max();
        configured = m_algorithm.IsConfigured();
    }
    char* axis = nullptr;
    // An unconfigured histogram skips the text and leaves axis null; the document is then saved
    // with an empty X node.
    if (configured && !HistogramAxisText(bins, min, max, &axis)) return ORV_E_NOMEMORY;
    HRESULT hr = S_OK;
    {
        pugi::xml_document doc;
        pugi::xml_node x = doc.append_child("OutputProperties").append_child("AxisScale").append_child("X");
        // Adding a child to a null pugixml node gives a null node again, so testing the last one
        // covers all three. An empty axis text is treated like none.
        if (!x || (axis && axis[0] && !x.text().set(axis)))
            hr = ORV_E_NOMEMORY;
        else
            hr = QxSaveCallbackDocument(doc, buffer, size);
    }
    // The text was copied into the document, and both outcomes above come through here, so it is
    // released once.
    MemFree(axis);
    return hr;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvHistogram_1Ch)
