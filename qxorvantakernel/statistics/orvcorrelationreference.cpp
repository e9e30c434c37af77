#include "qxorvantakernel/statistics/orvcorrelationreference.h"

#include <cstring>
#include <utility>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;
using QxOrvantaLibrary::CheckCorrelationSettings;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;
using QxOrvantaLibrary::LibraryException;
using QxOrvantaLibrary::Vector;

// ---------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------
HRESULT ReferencePlayback::Size(uint32_t n) noexcept {
    Vector<double> a, b;
    try {
        a.assign(n, 0.0);
        b.assign(n, 0.0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    m_buffers[0] = std::move(a);
    m_buffers[1] = std::move(b);
    m_n = n;
    Reload();
    return S_OK;
}

HRESULT ReferencePlayback::ReadBlock(FileSyncReadData<double>& reader, const char* path, int buffer) noexcept {
    const uint64_t index = m_block * m_n;
    m_count[buffer] = 0;
    if (index > UINT32_MAX) {
        m_lastRead = true;  // no record lies beyond a 32-bit index
        return S_OK;
    }
    double* first = m_buffers[buffer].data();
    const HRESULT hr = reader.ReadRecords(path, static_cast<uint32_t>(index), first, first + m_n);
    ++m_reads;
    m_lastIndex = static_cast<uint32_t>(index);
    if (QX_FAILED(hr)) return hr;
    m_count[buffer] = static_cast<uint32_t>(reader.lastRead);
    if (m_count[buffer] < m_n) m_lastRead = true;
    ++m_block;
    return S_OK;
}

HRESULT ReferencePlayback::ReadAhead(FileSyncReadData<double>& reader, const char* path) noexcept {
    if (!WantsBlock()) return S_OK;
    const int other = m_current ^ 1;
    const HRESULT hr = ReadBlock(reader, path, other);
    if (QX_FAILED(hr)) return Fail(hr);
    m_nextFilled = m_count[other] > 0;
    return S_OK;
}

HRESULT ReferencePlayback::Next(FileSyncReadData<double>& reader, const char* path, Value* out) noexcept {
    *out = Value{};
    if (m_reload) {
        m_reload = false;
        out->restart = true;
        m_current = 0;
        m_index = 0;
        m_block = 0;
        m_count[0] = m_count[1] = 0;
        m_nextFilled = false;
        m_lastRead = false;
        m_streaming = false;
        if (m_n == 0) return ORV_E_FILESETTING1;
        HRESULT hr = reader.ReadHeader(path);
        if (QX_SUCCEEDED(hr)) {
            reader.valuesDone = 0;
            hr = ReadBlock(reader, path, m_current);
        }
        if (QX_FAILED(hr)) return hr;
        m_streaming = true;
    }
    if (!m_streaming) return S_OK;
    const uint32_t count = m_count[m_current];
    if (m_index < count) {
        // The last value of this buffer: whether another follows must be known now.
        if (m_index + 1 == count) {
            const HRESULT hr = ReadAhead(reader, path);
            if (QX_FAILED(hr)) return hr;
        }
        out->value = m_buffers[m_current].data()[m_index++];
        if (m_index == count) {
            if (m_nextFilled) {
                m_current ^= 1;
                m_index = 0;
                m_nextFilled = false;
            } else {
                out->last = true;
                m_reload = true;
            }
        }
    }
    // An empty recording plays 0.0 and never ends a pass.
    out->step = true;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
CQxOrvCorrelationFunctionReference::CQxOrvCorrelationFunctionReference() noexcept {
    DefaultLearnedDataPath(kDefaultCorrelationReferenceFile, m_path, sizeof m_path);
    const CorrelationSettings s = Settings(AlgorithmWindow());
    if (QX_SUCCEEDED(m_algorithm.Configure(s, true))) {
        m_inputs.Resize(m_channels);
        m_areas.Resize(m_channels, static_cast<uint32_t>(s.Lags()));
    }
    m_playback.Size(m_bufferLength);
}

std::span<const QxParamDef> CQxOrvCorrelationFunctionReference::Params() noexcept {
    using M = CQxOrvCorrelationFunctionReference;
    using P = QxParams<M>;
    static constexpr auto kInputs =
        QxChannelInputParams<M, &M::m_inputs>(kParaCorrChannelTypes, kParaCorrChannelInverts, 0);
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_channels>(kParaCorrChannels, kParamChannelCount),
        P::Access<&M::ReadLagOf<kParaCorrMinLag>, &M::WriteLagOf<kParaCorrMinLag>>(kParaCorrMinLag, 4,
                                                                                   kParamPreopOnly),
        P::Access<&M::ReadLagOf<kParaCorrMaxLag>, &M::WriteLagOf<kParaCorrMaxLag>>(kParaCorrMaxLag, 4,
                                                                                   kParamPreopOnly),
        P::Access<&M::ReadLagOf<kParaCorrLagStep>, &M::WriteLagOf<kParaCorrLagStep>>(kParaCorrLagStep, 4,
                                                                                     kParamPreopOnly),
        P::Field<&M::m_window, &M::CheckWindow>(kParaCorrWindow, kParamPreopOnly | kParamReconfigures),
        P::Field<&M::m_type, &M::CheckType>(kParaCorrType, kParamReconfigures),
        P::Field<&M::m_mode, &M::CheckMode>(kParaCorrMode, kParamReconfigures),
        P::Access<&M::ReadBufferLength, &M::WriteBufferLength>(kParaCorrBufferLength, 4, kParamPreopOnly),
        P::Field<&M::m_secondCount, &M::CheckSecondCount>(kParaCorrSecondCount, kParamPreopOnly),
        P::Access<&M::ReadPath, &M::WritePath>(kParaCorrSetPath, kCorrSetPathBytes, kParamPreopOnly),
        kInputs[0],
        kInputs[1],
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvCorrelationFunctionReference::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    if (area >= CorrelationAreas::kFirstArea && area <= CorrelationAreas::kLastArea) return m_areas.Area(area);
    return Frame::Area(area);
}

HRESULT CQxOrvCorrelationFunctionReference::ClearOutputs() noexcept {
    Frame::ClearOutputs();
    m_playback.Reload();
    m_set.data.valuesDone = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::CheckFileSettings(const char* path, uint32_t bufferLength,
                                                              uint32_t secondCount) noexcept {
    if (HRESULT hr = CheckConfiguredSetPath(path); QX_FAILED(hr)) return hr;
    if (bufferLength == 0) return ORV_E_FILESETTING1;
    if (secondCount == 0) return ORV_E_FILESETTING2;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::CheckWith(const CorrelationParams& p) noexcept {
    return CheckCorrelationSettings(p.Settings(p.m_mode == Correlation::kMoving ? p.m_window : kBatchWindow));
}

HRESULT CQxOrvCorrelationFunctionReference::CheckWindow(uint32_t w) noexcept {
    CorrelationParams p = *this;
    p.m_window = w;
    return CheckWith(p);
}

HRESULT CQxOrvCorrelationFunctionReference::CheckType(uint16_t t) noexcept {
    CorrelationParams p = *this;
    p.m_type = t;
    return CheckWith(p);
}

HRESULT CQxOrvCorrelationFunctionReference::CheckMode(uint16_t m) noexcept {
    CorrelationParams p = *this;
    p.m_mode = m;
    return CheckWith(p);
}

HRESULT CQxOrvCorrelationFunctionReference::CheckSecondCount(uint32_t n) noexcept {
    const HRESULT hr = CheckFileSettings(m_path, m_bufferLength, n);
    if (QX_SUCCEEDED(hr)) m_playback.Reload();
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::ReadBufferLength(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_bufferLength, sizeof m_bufferLength, length, buffer);
}

HRESULT CQxOrvCorrelationFunctionReference::WriteBufferLength(uint32_t, const void* data) noexcept {
    uint32_t n;
    std::memcpy(&n, data, sizeof n);
    if (n == m_bufferLength) return S_OK;
    if (HRESULT hr = CheckFileSettings(m_path, n, m_secondCount); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_playback.Size(n); QX_FAILED(hr)) return hr;
    m_bufferLength = n;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::ReadPath(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_path, kCorrSetPathBytes, length, buffer);
}

HRESULT CQxOrvCorrelationFunctionReference::WritePath(uint32_t, const void* data) noexcept {
    char path[kCorrSetPathBytes];
    std::memcpy(path, data, kCorrSetPathBytes - 1);
    path[kCorrSetPathBytes - 1] = '\0';
    if (std::strncmp(path, m_path, kCorrSetPathBytes) == 0) return S_OK;
    if (HRESULT hr = CheckFileSettings(path, m_bufferLength, m_secondCount); QX_FAILED(hr)) return hr;
    std::memcpy(m_path, path, kCorrSetPathBytes);
    m_playback.Reload();
    return PathChanged();
}

template <uint32_t Id>
HRESULT CQxOrvCorrelationFunctionReference::WriteLagOf(uint32_t, const void* data) noexcept {
    const HRESULT hr = WriteLag(Id, data, AlgorithmWindow());
    if (hr != S_OK) return QX_FAILED(hr) ? hr : S_OK;
    return AlgorithmSetup();
}

// Window, type and mode: the algorithm alone, with the stored settings.
HRESULT CQxOrvCorrelationFunctionReference::Reconfigure() noexcept {
    const HRESULT hr = m_algorithm.Configure(Settings(AlgorithmWindow()), true);
    m_playback.Reload();
    m_areas.Zero();
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::SetupMemory() noexcept {
    const HRESULT hr = CheckWith(*this);
    if (QX_FAILED(hr)) {
        m_channels = m_setupChannels;
        return hr;
    }
    return AlgorithmSetup();
}

HRESULT CQxOrvCorrelationFunctionReference::AlgorithmSetup() noexcept {
    const CorrelationSettings s = Settings(AlgorithmWindow());
    HRESULT hr = CheckCorrelationSettings(s);
    if (QX_FAILED(hr)) return hr;
    const uint32_t lags = static_cast<uint32_t>(s.Lags());
    if (!m_areas.Holds(m_channels, lags) && CorrelationAreas::AnyLent(*this)) return QX_E_INVALIDSTATE;
    m_initialized = 0;
    m_configured = 0;
    m_algorithmReady = 0;
    hr = m_algorithm.Configure(s, true);
    m_playback.Reload();
    const HRESULT sized = m_inputs.Resize(m_channels);
    if (QX_SUCCEEDED(sized)) m_setupChannels = m_channels;
    const HRESULT areas = m_areas.Resize(m_channels, lags);
    m_inputs.ClearValues();
    if (QX_FAILED(sized) || QX_FAILED(areas)) return ORV_E_NOMEMORY;
    return hr;
}

void CQxOrvCorrelationFunctionReference::StorePath(const char* path) noexcept {
    char copy[kCorrSetPathBytes] = {};
    std::strncpy(copy, path, sizeof copy - 1);  // path may be the stored one
    std::memcpy(m_path, copy, sizeof m_path);
}

HRESULT CQxOrvCorrelationFunctionReference::PathChanged() noexcept {
    m_fileOk = false;
    return m_names.MakeResolved(m_path);
}

void CQxOrvCorrelationFunctionReference::CheckSet() noexcept {
    m_fileOk = m_set.CheckTaughtPath(m_names);
    const FileSyncReadDescription& d = m_set.description;
    m_header = TaughtPathHeader{};
    m_header.numValues = d.numValues;
    m_header.isValid = d.valid;
    m_header.teachType = static_cast<uint16_t>(d.teachType);
    m_header.teachMode = static_cast<uint16_t>(d.teachMode);
    m_header.numCycles = d.numCycles;
    m_playback.Reload();
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::OnPreopToSafeop() noexcept {
    QxReconfigGuard guard(Busy());
    m_setUp = 1;
    m_playback.Reload();
    if (!m_cyclicMode) return S_OK;
    return m_areas.SizeFromList(m_sizes, m_inputs, m_channels, Settings(AlgorithmWindow()).Lags(), *this);
}

HRESULT CQxOrvCorrelationFunctionReference::ConfigureStored() noexcept {
    return Init(m_minLag, m_maxLag, m_step, m_channels, m_type, m_mode, m_window, m_bufferLength, m_secondCount,
                m_path);
}

HRESULT CQxOrvCorrelationFunctionReference::OnRegistered() noexcept {
    QxReconfigGuard guard(Busy());
    CheckSet();
    return S_OK;  // a set that fails the check shows through Call
}

HRESULT CQxOrvCorrelationFunctionReference::OnReset() noexcept {
    ClearOutputs();
    const HRESULT hr = m_algorithm.Reset();
    m_inputs.ClearValues();
    m_areas.Zero();
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::OnDisabled() noexcept {
    const HRESULT hr = m_algorithm.GetResults(m_areas.Outputs());
    ClearOutputs();  // the next enabled step starts a pass
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::CycleStep() noexcept {
    m_inputs.ConvertRaw();
    return Call(&Out().newValue, &Out().reference);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::InitBody(int32_t minLag, int32_t maxLag, uint32_t step,
                                                     uint32_t channels, uint16_t type, uint16_t mode,
                                                     uint32_t window, uint32_t bufferLength, uint32_t secondCount,
                                                     const char* path) noexcept {
    CorrelationSettings s{0, 0, 1, channels, type, mode, mode == Correlation::kMoving ? window : kBatchWindow};
    const HRESULT grid = QxOrvantaLibrary::SetLagGrid(s, minLag, maxLag, step);
    if (QX_SUCCEEDED(grid) && QX_SUCCEEDED(CheckCorrelationSettings(s)) &&
        !m_areas.Holds(channels, static_cast<uint32_t>(s.Lags())) && CorrelationAreas::AnyLent(*this))
        return QX_E_INVALIDSTATE;
    m_channels = channels;
    m_type = type;
    m_mode = mode;
    m_window = window;
    m_secondCount = secondCount;
    m_initialized = 0;
    m_configured = 0;
    m_algorithmReady = 0;
    m_playback.Reload();
    if (QX_FAILED(grid)) return grid;
    m_minLag = s.minLag;
    m_maxLag = s.maxLag;
    m_step = s.step;
    ClearOutputs();
    HRESULT hr = AlgorithmSetup();
    if (QX_FAILED(hr)) return hr;
    if (!path) return ORV_E_MISSINGARG;
    StorePath(path);
    hr = CheckFileSettings(m_path, bufferLength, secondCount);
    if (QX_SUCCEEDED(hr)) hr = PathChanged();
    if (QX_FAILED(hr)) return hr;
    // The buffers and their length change together or not at all.
    if (bufferLength != m_playback.Length()) {
        hr = m_playback.Size(bufferLength);
        if (QX_FAILED(hr)) return hr;
    }
    m_bufferLength = bufferLength;
    m_algorithmReady = m_algorithm.IsInitialized() ? 1 : 0;
    m_initialized = m_setUp && m_algorithmReady ? 1 : 0;
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    if (TaskCaller() && m_configured) CheckSet();
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels,
                                                 uint16_t type, uint16_t mode, uint32_t window, uint32_t bufferLength,
                                                 uint32_t secondCount, const char* path) noexcept {
    return RunInit("Init", [&] {
        return InitBody(minLag, maxLag, step, channels, type, mode, window, bufferLength, secondCount, path);
    });
}

HRESULT CQxOrvCorrelationFunctionReference::Configure(uint16_t type, const char* path) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        m_configured = 0;
        if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_type = type;
        if (!m_algorithm.IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_algorithm.ClearConfigured();
        m_algorithm.SetKeepHistory(true);
        HRESULT hr = m_algorithm.SetType(type);
        m_playback.Reload();
        ClearOutputs();
        if (QX_FAILED(hr)) return hr;
        m_inputs.ClearValues();
        m_areas.Zero();
        if (!path) return ORV_E_MISSINGARG;
        StorePath(path);
        hr = CheckFileSettings(m_path, m_bufferLength, m_secondCount);
        if (QX_SUCCEEDED(hr)) hr = PathChanged();
        if (QX_FAILED(hr)) return hr;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        if (TaskCaller() && m_configured) CheckSet();
        return S_OK;
    });
}

HRESULT CQxOrvCorrelationFunctionReference::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                            uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvCorrelationFunctionReference::getChannelOutputArray(uint32_t channel, uint8_t* buffer,
                                                                  uint32_t size) noexcept {
    return RunMethod("getChannelOutputArray", kRefuseWhileRegistered,
                     [&] { return m_areas.CopyRow(channel, buffer, size, ORV_E_INPUTCHANNEL); });
}

HRESULT CQxOrvCorrelationFunctionReference::getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag,
                                                              double* maximum, int32_t* maximumLag) noexcept {
    return RunMethod("getChannelOutputs", kInputOrResultMethod,
                     [&] { return m_areas.Extremes(channel, minimum, minimumLag, maximum, maximumLag); });
}

HRESULT CQxOrvCorrelationFunctionReference::PlayStep(uint8_t* newValue, double* reference) noexcept {
    *newValue = 0;
    *reference = 0.0;
    if (!m_fileState.Usable()) return ORV_E_NORESULTBLOCK;
    if (!m_fileOk) return ORV_E_FILEDATA;
    ReferencePlayback::Value v;
    HRESULT hr = m_playback.Next(m_set.data, m_names.data, &v);
    if (QX_FAILED(hr) || !v.step) return hr;
    *reference = v.value;
    hr = m_algorithm.Step(v.value, m_inputs.Values().data(), m_inputs.Count(), newValue, m_areas.Outputs(), v.restart,
                          v.last);
    if (QX_FAILED(hr)) return hr;
    return m_playback.ReadAhead(m_set.data, m_names.data);
}

// Not refused while registered: outside the cycle it holds the busy word,
// so a controller's Call never overlaps the task's.
HRESULT CQxOrvCorrelationFunctionReference::Call(uint8_t* newValue, double* reference) noexcept {
    return RunCall(
        "Call", newValue,
        [&] {
            if (!newValue || !reference) return ORV_E_NULLARG;
            QxReconfigGuard guard(Busy());
            return PlayStep(newValue, reference);
        },
        kNeedsConfigured);
}

HRESULT CQxOrvCorrelationFunctionReference::CloseFileAccess() noexcept {
    QxReconfigGuard guard(Busy());
    return m_fileState.ResetState();
}

HRESULT CQxOrvCorrelationFunctionReference::GetFileAccessState(uint16_t* state) noexcept {
    if (!state) return ORV_E_NULLARG;
    *state = m_fileState.Get();
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::IsFileAccessBusy(uint8_t* busy) noexcept {
    if (!busy) return ORV_E_NULLARG;
    *busy = 0;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::getHeader(uint8_t* buffer, uint32_t size) noexcept {
    HRESULT hr = S_OK;
    if (m_fileState.Get() != 1)
        hr = ORV_E_NORESULTBLOCK;
    else if (!buffer && size != 0)
        hr = ORV_E_NULLARG;
    if (QX_FAILED(hr)) {
        ReportResult(hr, Text("getHeader"));
        return hr;
    }
    if (size == 0) return S_OK;
    QxReconfigGuard guard(Busy());
    std::memcpy(buffer, &m_header, size < sizeof m_header ? size : sizeof m_header);
    return S_OK;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvCorrelationFunctionReference)
