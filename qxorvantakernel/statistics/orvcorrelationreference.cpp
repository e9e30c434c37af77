/*
 * Correlates the channels with a reference played back from a recorded file. ReferencePlayback
 * holds two buffers: one is played value by value while the next block is read into the other.
 * Each Call takes one value from it, steps the algorithm and then reads ahead; after the last
 * value the next Call starts a new pass at the first record. A new path makes the recording
 * unusable until CheckSet has checked it, and changed settings restart the pass.
 */
#include "qxorvantakernel/statistics/orvcorrelationreference.h"

#include <cstring>
#include <utility>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;
using QxOrvantaLibrary::LibraryException;
using QxOrvantaLibrary::Vector;

// ---------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------
HRESULT ReferencePlayback::Size(uint32_t n) noexcept {
    // Both buffers are allocated aside and moved in together, so a lack of memory leaves the old
    // buffers and their length in use.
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
    // Blocks follow each other without gaps: with 1000 values per buffer, block 3 starts at record
    // 3000.
    const uint64_t index = m_block * m_n;
    // Cleared first, so a failed read leaves the buffer empty instead of showing its earlier
    // values as new.
    m_count[buffer] = 0;
    if (index > UINT32_MAX) {
        m_lastRead = true;  // no record lies beyond a 32-bit index
        return S_OK;
    }
    double* first = m_buffers[buffer].data();
    const HRESULT hr = reader.ReadRecords(path, static_cast<uint32_t>(index), first, first + m_n);
    ++m_reads;
    m_lastIndex = static_cast<uint32_t>(index);
    // The block number has not moved on yet, so a failed block is not skipped.
    if (QX_FAILED(hr)) return hr;
    m_count[buffer] = static_cast<uint32_t>(reader.lastRead);
    // A short block ends the recording: 10 records in buffers of 4 come as 4, 4 and 2. If the
    // length is a multiple of the buffer, a further read that yields 0 records shows the end.
    if (m_count[buffer] < m_n) m_lastRead = true;
    ++m_block;
    return S_OK;
}

HRESULT ReferencePlayback::ReadAhead(FileSyncReadData<double>& reader, const char* path) noexcept {
    if (!WantsBlock()) return S_OK;
    // The buffer that is not playing: 0 and 1 swap.
    const int other = m_current ^ 1;
    const HRESULT hr = ReadBlock(reader, path, other);
    if (QX_FAILED(hr)) return Fail(hr);
    // An empty block does not count as filled, so Next ends the pass instead of switching to a
    // buffer without values.
    m_nextFilled = m_count[other] > 0;
    return S_OK;
}

HRESULT ReferencePlayback::Next(FileSyncReadData<double>& reader, const char* path, Value* out) noexcept {
    *out = Value{};
    // The request is cleared before the file is touched. If the start fails, that call returns the
    // error, and later ones return S_OK without a step until a reload is asked for again.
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
        // Set only once the header and the first block have been read.
        m_streaming = true;
    }
    if (!m_streaming) return S_OK;
    const uint32_t count = m_count[m_current];
    if (m_index < count) {
        // The last value of this buffer: whether another follows must be known now.
        if (m_index + 1 == count) {
            // Usually the block is already there from PlayStep. With a buffer length of 1, though,
            // the first value is also the last of its buffer, and the block must be fetched here.
            const HRESULT hr = ReadAhead(reader, path);
            if (QX_FAILED(hr)) return hr;
        }
        out->value = m_buffers[m_current].data()[m_index++];
        // With 10 records and buffers of 4, the buffers change after values 4 and 8. Value 10
        // finds no next block, so it is marked last and call 11 starts again at record 0.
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
    SetUpDefaults();
    // Sized at once, so an Init with the same length needs no new buffers.
    m_playback.Size(m_bufferLength);
}

std::span<const QxParamDef> CQxOrvCorrelationFunctionReference::Params() noexcept {
    using M = CQxOrvCorrelationFunctionReference;
    using P = QxParams<M>;
    // The buffer length has its own write method because the buffers must be resized before the
    // value is stored. The other two are plain members with a check.
    static constexpr auto k = ParamTable(std::array{
        P::Access<&M::ReadBufferLength, &M::WriteBufferLength>(kParaCorrBufferLength, 4, kParamPreopOnly)
            .Named("buffer length", kQxParamU32),
        P::Field<&M::m_secondCount, &M::CheckSecondCount>(kParaCorrSecondCount, kParamPreopOnly).Named("second count"),
        QxSetPathParam<M, &M::m_path, &M::CheckPath, &M::PathTaken>(kParaCorrSetPath, kParamPreopOnly)
            .Named("file path"),
    });
    return k;
}

// Also rewinds the playback, so clearing the outputs in the middle of a pass makes the next step
// start a new one.
HRESULT CQxOrvCorrelationFunctionReference::ClearOutputs() noexcept {
    Frame::ClearOutputs();
    m_playback.Reload();
    m_taught.reader.data.valuesDone = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::CheckFileSettings(const char* path, uint32_t bufferLength,
                                                              uint32_t secondCount) noexcept {
    // The order decides which error shows when several settings are wrong: the path first, then
    // the buffer length, then the second count.
    if (HRESULT hr = CheckConfiguredSetPath(path); QX_FAILED(hr)) return hr;
    if (bufferLength == 0) return ORV_E_FILESETTING1;
    if (secondCount == 0) return ORV_E_FILESETTING2;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::CheckSecondCount(uint32_t n) noexcept {
    const HRESULT hr = CheckFileSettings(m_path, m_bufferLength, n);
    // An accepted count restarts the pass, so no pass runs on under changed settings.
    if (QX_SUCCEEDED(hr)) m_playback.Reload();
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::ReadBufferLength(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_bufferLength, sizeof m_bufferLength, length, buffer);
}

HRESULT CQxOrvCorrelationFunctionReference::WriteBufferLength(uint32_t, const void* data) noexcept {
    uint32_t n;
    std::memcpy(&n, data, sizeof n);
    // Writing the same length again leaves a running pass alone.
    if (n == m_bufferLength) return S_OK;
    if (HRESULT hr = CheckFileSettings(m_path, n, m_secondCount); QX_FAILED(hr)) return hr;
    // The length is stored only after the buffers have it; without memory both stay as they were.
    if (HRESULT hr = m_playback.Size(n); QX_FAILED(hr)) return hr;
    m_bufferLength = n;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::PathTaken() noexcept {
    m_playback.Reload();
    return PathChanged();
}

HRESULT CQxOrvCorrelationFunctionReference::TakePath(const char* path, uint32_t bufferLength) noexcept {
    if (!path) return ORV_E_MISSINGARG;
    // ConfigureStored passes m_path itself, so source and target can be the same buffer here. The
    // copy comes before the check, so a refused path remains stored.
    CopySetPath(path, m_path);
    const HRESULT hr = CheckFileSettings(m_path, bufferLength, m_secondCount);
    return QX_SUCCEEDED(hr) ? PathChanged() : hr;
}

HRESULT CQxOrvCorrelationFunctionReference::PathChanged() noexcept {
    // From here PlayStep answers ORV_E_FILEDATA until the set under the new path has been checked.
    m_taught.usable = false;
    return m_taught.names.MakeResolved(m_path);
}

void CQxOrvCorrelationFunctionReference::CheckSet() noexcept {
    m_taught.Check();
    m_playback.Reload();
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::OnPreopToSafeop() noexcept {
    QxReconfigGuard guard(Busy());
    // InitBody reports the module as initialized only with this set, so an Init before this
    // transition does not suffice.
    m_setUp = 1;
    m_playback.Reload();
    if (!m_cyclicMode) return S_OK;
    return SizeAreasFromList();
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

HRESULT CQxOrvCorrelationFunctionReference::OnDisabled() noexcept {
    const HRESULT hr = m_algorithm.GetResults(m_areas.Outputs());
    // The rewind happens whether or not the results could be fetched; the returned code is that of
    // the results.
    ClearOutputs();  // the next enabled step starts a pass
    return hr;
}

HRESULT CQxOrvCorrelationFunctionReference::CycleStep() noexcept {
    m_inputs.ConvertRaw();
    // Goes through Call, not straight to PlayStep, so the configured check and the busy word apply
    // in the cycle too.
    return Call(&Out().newValue, &Out().reference);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunctionReference::InitBody(int32_t minLag, int32_t maxLag, uint32_t step,
                                                     uint32_t channels, uint16_t type, uint16_t mode,
                                                     uint32_t window, uint32_t bufferLength, uint32_t secondCount,
                                                     const char* path) noexcept {
    // The second count is stored along with the other settings because TakePath checks the path
    // against the stored count. The buffer length is handed to TakePath instead, as m_bufferLength
    // changes only once the buffers fit.
    HRESULT hr = StoreInit(minLag, maxLag, step, channels, type, mode, window, [&] { m_secondCount = secondCount; });
    if (QX_SUCCEEDED(hr)) hr = SetUpAlgorithm();
    if (QX_SUCCEEDED(hr)) hr = TakePath(path, bufferLength);
    if (QX_FAILED(hr)) return hr;
    // The buffers and their length change together or not at all.
    if (bufferLength != m_playback.Length()) {
        hr = m_playback.Size(bufferLength);
        if (QX_FAILED(hr)) return hr;
    }
    m_bufferLength = bufferLength;
    m_initialized = m_setUp && m_algorithm.IsInitialized() ? 1 : 0;
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    // For other callers the set stays unusable after TakePath until a later check, such as the one
    // in OnRegistered.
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
        // The type changes before the path is looked at, so a null or refused path returns its
        // error with the new type already in place.
        HRESULT hr = ChangeType(type);
        if (QX_SUCCEEDED(hr)) hr = TakePath(path, m_bufferLength);
        if (QX_FAILED(hr)) return hr;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        if (TaskCaller() && m_configured) CheckSet();
        return S_OK;
    });
}

HRESULT CQxOrvCorrelationFunctionReference::PlayStep(uint8_t* newValue, double* reference) noexcept {
    *newValue = 0;
    *reference = 0.0;
    if (!m_fileState.Usable()) return ORV_E_NORESULTBLOCK;
    if (!m_taught.usable) return ORV_E_FILEDATA;
    ReferencePlayback::Value v;
    HRESULT hr = m_playback.Next(m_taught.reader.data, m_taught.names.data, &v);
    // Without a step the playback has stopped: the algorithm is left alone, and the caller sees no
    // new value and a reference of 0.0.
    if (QX_FAILED(hr) || !v.step) return hr;
    *reference = v.value;
    // The restart and last marks tell the algorithm where a pass begins and ends.
    hr = StepAlgorithm(v.value, newValue, v.restart, v.last);
    if (QX_FAILED(hr)) return hr;
    // Reading right after the step refills a buffer as soon as it has been played out, so the
    // block is ready well before its first value is due.
    return m_playback.ReadAhead(m_taught.reader.data, m_taught.names.data);
}

// Not refused while registered: outside the cycle it holds the busy word,
// so a controller's Call never overlaps the task's.
HRESULT CQxOrvCorrelationFunctionReference::Call(uint8_t* newValue, double* reference) noexcept {
    return RunCall(
        "Call", newValue,
        [&] {
            // Checked before the busy word is taken, since PlayStep writes through both pointers
            // at once.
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

// The reads finish within the call that makes them, so there is no pending access to report.
HRESULT CQxOrvCorrelationFunctionReference::IsFileAccessBusy(uint8_t* busy) noexcept {
    if (!busy) return ORV_E_NULLARG;
    *busy = 0;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunctionReference::getHeader(uint8_t* buffer, uint32_t size) noexcept {
    // Without the refusal flag the header can also be read while the module is registered; the
    // busy word is passed along for the copy.
    return RunMethod("getHeader", 0, [&] { return m_taught.CopyHeader(m_fileState, buffer, size, Busy()); });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvCorrelationFunctionReference)
