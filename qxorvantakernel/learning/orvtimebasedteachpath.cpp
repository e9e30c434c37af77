#include "qxorvantakernel/learning/orvtimebasedteachpath.h"

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT TimeBasedTeachPath_1Ch::SetMode(uint16_t mode) noexcept {
    TeachModeBase* made = nullptr;
    switch (mode) {
    case 1: made = new TeachModeMin(); break;
    case 2: made = new TeachModeMax(); break;
    case 3: made = new TeachModeMean(); break;
    default: return ORV_E_PATHCOPY;
    }
    if (!made) return ORV_E_NOMEMORY;
    delete mode_;
    mode_ = made;
    teachMode_ = mode;
    configured_ = initialized_ = 1;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;

namespace {

constexpr HRESULT kResultIgnored = QX_HR(0x9811071E);  // a step's "nothing to do", answered as 0

}  // namespace

CQxOrvTimeBasedTeachPath_1Ch::CQxOrvTimeBasedTeachPath_1Ch() noexcept { m_initialized = 1; }

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvTimeBasedTeachPath_1Ch::Params() noexcept {
    using M = CQxOrvTimeBasedTeachPath_1Ch;
    using P = QxParams<M>;
    // A chunk length or non-zero value written is checked on its own, never
    // against another stored value, so a set once left unconfigured can
    // always be repaired one write at a time.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Access<&M::ReadMode, &M::WriteMode>(kParaTeachMode, 2, kParamPreopOnly).Named("teach mode", kQxParamU16),
        P::Field<&M::m_chunk, &M::CheckChunk>(kParaChunkLength, kParamPreopOnly | kParamReconfigures)
            .Named("chunk length"),
        P::Field<&M::m_nonZero, &M::CheckNonZero>(kParaNonZeroValue, kParamPreopOnly | kParamReconfigures)
            .Named("non-zero value"),
        QxSetPathParam<M, &M::m_path, &CheckConfiguredSetPath, &M::Reconfigure>(kParaSetPath, kParamPreopOnly)
            .Named("file path"),
        P::Field<&M::m_runLimit>(kParaRunLimit, kParamReconfigures).Named("run limit"),
        P::Field<&M::m_usePrevious>(kParaUsePrevious, kParamPreopOnly | kParamReconfigures).Named("use previous path"),
        P::Field<&M::m_invertStart>(kParaInvertStart).Named("start inversion"),
        P::Field<&M::m_invertStop>(kParaInvertStop).Named("stop inversion"),
    };
    return k;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::ReadMode(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_teachMode, sizeof m_teachMode, length, buffer);
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::WriteMode(uint32_t, const void* data) noexcept {
    uint16_t mode;
    std::memcpy(&mode, data, sizeof mode);
    if (mode == m_teachMode) return S_OK;
    if (mode < 1 || mode > 3) return ORV_E_PATHCOPY;
    m_teachMode = mode;
    return m_algorithm.SetMode(mode);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedTeachPath_1Ch::Configure(uint16_t teachMode, uint32_t chunkLength, uint32_t value,
                                                uint32_t runLimit, uint8_t usePrevious, const char* path,
                                                uint8_t invertStart, uint8_t invertStop) noexcept {
    return RunConfigureBody([&] {
        if (!path) return ORV_E_FILEPATH;
        m_teachMode = teachMode;
        StoreTaughtPathSettings(path, chunkLength, value);
        m_runLimit = runLimit;
        m_usePrevious = usePrevious;
        m_invertStart = invertStart;
        m_invertStop = invertStop;
        return S_OK;
    });
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::ConfigureBody() noexcept {
    // A save still owed belongs to the set its phase was taught in: it is
    // tried once more, or its loss named, before the names change. One whose
    // record is written is settled under those names alone.
    if (m_commitDue) {
        const HRESULT hr = SaveOwed(Text("Configure"), true);
        if (m_commitDue) return hr;
    }
    OnReset();
    if (m_teachMode < 1 || m_teachMode > 3) return ORV_E_PATHCOPY;
    if (HRESULT hr = CheckTaughtPathSettings(); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_algorithm.SetMode(m_teachMode); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_reader.Size(m_chunk); QX_FAILED(hr)) return hr;
    try {
        for (int b : {0, 1}) {
            m_write[b].assign(m_chunk, 0.0);
            m_unknownSlot[b].assign(m_chunk, 0u);
            m_unknownAt[b].assign(m_chunk, uint64_t{0});
        }
        m_late.assign(m_chunk, 0.0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    if (HRESULT hr = m_set.Configure(m_path); QX_FAILED(hr)) return hr;
    m_configured = 1;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Registration with a task: the OP phase's partial set
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedTeachPath_1Ch::OnRegistered() noexcept {
    if (!IsConfigured()) return S_OK;
    QxReconfigGuard guard(Busy());  // the task may already cycle the module
    m_dataWritten = false;
    m_commitDue = false;
    HRESULT hr = m_set.Start("TimeBasedTeach", Metadata());
    m_prevAvailable = false;
    m_finalValues = 0;
    m_valid = false;
    m_numValues = m_numCycles = 0;
    // A set that is there but cannot be read now is never taught over: the
    // entry to OP fails and the next one reads it again.
    const HRESULT load = QX_SUCCEEDED(hr) && m_usePrevious ? m_check.LoadTaughtPath(m_set.Names()) : S_FALSE;
    if (load == S_OK) {
        const FileSyncReadDescription& d = m_check.description;
        m_valid = d.valid != 0;
        m_numValues = d.numValues;
        m_numCycles = d.teachMode == static_cast<int16_t>(m_teachMode) ? d.numCycles : 1;
        m_prevAvailable = true;
        m_finalValues = m_check.StoredValues();
        m_firstRunOnFinal = true;
    } else if (QX_FAILED(load)) {
        hr = load;
    }
    if (QX_FAILED(hr)) {
        ReportResult(hr, Text("AddModuleToCaller"));
        if (QX_FAILED(load)) {
            NameSetFault(*this, Text("AddModuleToCaller"), hr, m_set.Names(), m_check.Error(), m_check.Why());
            m_set.Discard();  // the set is free for another writer until the next entry
        } else {
            NameSetFault(*this, Text("AddModuleToCaller"), hr, m_set.Names(), m_set.Error(), m_set.Why());
        }
    }
    return hr;
}

void CQxOrvTimeBasedTeachPath_1Ch::OnUnregistered() noexcept {
    if (!IsConfigured()) return;
    QxReconfigGuard guard(Busy());
    if (!m_dataWritten) {
        m_set.Discard();
        return;
    }
    m_commitDue = true;
    m_commitMeta = Metadata();
    m_commitTime = m_fileTime;
    m_commitFinal = m_finalValues;
}

// The phase's save. One that fails says so and keeps the module in OP, out
// of its task; the next request to leave OP tries it again from where it
// stopped, and until then the set is the old one or, once its commit record
// is written, the new one as the next load completes it. A save that can
// never succeed (the phase's partial data file is gone) names what is lost
// and lets the module leave.
HRESULT CQxOrvTimeBasedTeachPath_1Ch::OnLeaveOp() noexcept {
    QxReconfigGuard guard(Busy());
    if (!m_commitDue) return S_OK;
    const HRESULT hr = SaveOwed(Text("RemoveModuleFromCaller"), false);
    return m_commitDue ? hr : S_OK;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::SaveOwed(const QxMethodText& method, bool lastTry) noexcept {
    const HRESULT hr = m_set.Commit(m_commitTime, m_commitMeta, &m_check, m_commitFinal);
    AfterOwedSave(*this, method, hr, m_set, lastTry, m_commitMeta.numValues, &m_commitDue);
    return hr;
}

// A save still owed at the last release is tried once more. A phase still
// in its task never ended: nothing of it is saved, and its loss is named.
CQxOrvTimeBasedTeachPath_1Ch::~CQxOrvTimeBasedTeachPath_1Ch() {
    if (m_commitDue)
        SaveOwed(Text("Release"), true);
    else if (TaskCaller() && m_dataWritten)
        NamePhaseLost(*this, Text("Release"), E_FAIL, m_set, Metadata().numValues);
}

// ---------------------------------------------------------------------------
// Reset and the cyclic road
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedTeachPath_1Ch::OnReset() noexcept {
    ClearOutputs();  // converted value and last time
    m_teaching = m_prevStart = false;
    m_prevAvailable = false;
    m_finalValues = 0;
    m_runOpen = m_runOnFinal = m_firstRunOnFinal = false;
    m_reader.Clear();
    m_fill = 0;
    m_handed = -1;
    m_handedCount = 0;
    m_runChunk = 0;
    m_valuesWritten = m_runLength = m_numCycles = m_numValues = 0;
    m_valid = false;
    m_set.ClearValuesWritten();
    m_check.data.valuesDone = 0;
    m_partial.valuesDone = 0;
    m_unknownCount[1] = 0;
    UseBuffer(0);
    m_limited = m_runLimit != 0;
    m_remaining = m_limited ? m_runLimit + 1 : 1;
    return S_OK;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::OnDisabled() noexcept {
    Out().teaching = 0;
    Out().finished = 0;
    return OnReset();
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::OnCycle(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    const HRESULT hr = Frame::OnCycle(task, caller, context);
    m_fileTime = ToFileTime(m_lastInputTime);
    return hr;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedTeachPath_1Ch::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type);
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::Call(uint8_t start, uint8_t stop, uint8_t* teaching, uint8_t* finished,
                                           uint64_t* valuesWritten, uint64_t* numValues,
                                           uint64_t* numCycles) noexcept {
    if (!teaching || !finished || !valuesWritten || !numValues || !numCycles) {
        ReportResult(ORV_E_NULLARG, Text("Call"));
        return ORV_E_NULLARG;
    }
    TeachPathOutputs out{};
    HRESULT hr;
    {
        // A task may cycle the module meanwhile: one step at a time.
        QxReconfigGuard guard(Busy());
        hr = Step(start, stop, out);
    }
    *teaching = out.teaching;
    *finished = out.finished;
    *valuesWritten = out.valuesWritten;
    *numValues = out.numValues;
    *numCycles = out.numCycles;
    if (QX_SUCCEEDED(hr)) SetSendPending();
    return hr;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::getFileState(uint16_t* state, uint64_t* valuesWritten, uint64_t* numValues,
                                                   uint64_t* numCycles) noexcept {
    if (!state || !valuesWritten || !numValues || !numCycles) return ORV_E_NULLARG;
    QxReconfigGuard guard(Busy());
    *state = m_fileState.Get();
    *valuesWritten = m_valuesWritten;
    *numValues = m_numValues;
    *numCycles = m_numCycles;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedTeachPath_1Ch::Step(uint8_t start, uint8_t stop, TeachPathOutputs& out) noexcept {
    const bool s = (start != 0) != (m_invertStart != 0);
    const bool t = (stop != 0) != (m_invertStop != 0);
    HRESULT hr = S_OK;
    if (!IsConfigured())
        hr = ORV_E_NOTCONFIGURED;
    else if (!m_fileState.Usable() || m_commitDue)  // nothing more goes into a set being saved
        hr = ORV_E_NORESULTBLOCK;
    if (QX_FAILED(hr)) {
        ReportResult(hr, Text("Call"));
    } else if (!IsNaN(Value(0))) {
        hr = Execute(Value(0), s, t);
        if (hr == kResultIgnored) hr = S_OK;
    } else {
        out.teaching = m_teaching ? 1 : 0;  // a NaN: nothing happens, the start stays as it was
        out.finished = (m_limited && m_remaining == 0) ? 1 : 0;
        out.valuesWritten = m_valuesWritten;
        out.numValues = m_numValues;
        out.numCycles = m_numCycles;
        return S_OK;
    }
    out.teaching = m_teaching ? 1 : 0;
    out.finished = (m_limited && m_remaining == 0) ? 1 : 0;
    out.valuesWritten = m_valuesWritten;
    out.numValues = m_numValues;
    out.numCycles = m_numCycles;
    m_prevStart = s;
    return hr;
}

void CQxOrvTimeBasedTeachPath_1Ch::HandOver(uint32_t count) noexcept {
    m_handed = m_current;
    m_handedCount = count;
    m_handedIndex = m_runChunk * m_chunk;
    UseBuffer(m_current ^ 1);
}

void CQxOrvTimeBasedTeachPath_1Ch::UseBuffer(int b) noexcept {
    m_current = b;
    m_unknownCount[b] = 0;
    m_cyclesOf[b] = m_numCycles;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::CombineLate(int b) noexcept {
    uint32_t count = m_unknownCount[b];
    if (count == 0) return S_OK;
    const PathPart head = PartialHead();
    const PathPart tail = FinalTail(head);
    const uint32_t* slots = m_unknownSlot[b].data();
    const uint64_t* at = m_unknownAt[b].data();
    double* values = m_write[b].data();
    double* previous = m_late.data();
    // From the last run of consecutive path indices back, so that a read
    // that fails leaves exactly the values not yet combined.
    while (count > 0) {
        uint32_t first = count - 1;
        while (first > 0 && at[first - 1] + 1 == at[first]) --first;
        uint64_t got = 0;
        const HRESULT hr = ReadPathRange(head, tail, PathPending{}, at[first], count - first, previous, &got);
        if (hr != S_OK) {
            m_unknownCount[b] = count;
            return QX_FAILED(hr) ? hr : ORV_E_FILEDATA;
        }
        for (uint32_t k = first; k < count; ++k) {
            double& y = values[slots[k]];
            // Past the path's end a value stands alone, as it would have.
            const double p = k - first < got ? previous[k - first] : y;
            if (!IsNaN(p)) y = m_algorithm.Execute(y, p, m_cyclesOf[b]);
        }
        count = first;
    }
    m_unknownCount[b] = 0;
    return S_OK;
}

void CQxOrvTimeBasedTeachPath_1Ch::CloseRun(bool own) noexcept {
    if (!m_runOpen) return;
    m_runOpen = false;
    // Only a run's own end says how long it was; one cut short by a failed
    // write leaves the final values behind it in the path.
    const uint64_t length = m_runChunk * m_chunk + m_fill;
    if (own && m_runOnFinal && length < m_finalValues) m_finalValues = length;
}

PathPart CQxOrvTimeBasedTeachPath_1Ch::PartialHead() noexcept {
    const uint64_t whole = m_set.WholeValues();
    if (whole > 0) std::memcpy(&m_partial.header, &m_set.Header(), 32);
    m_partial.held = m_set.HeldData();  // what the phase wrote, whatever stands at the name
    return {whole > 0 ? &m_partial : nullptr, m_set.Names().partialData, whole};
}

PathPart CQxOrvTimeBasedTeachPath_1Ch::FinalTail(const PathPart& head) noexcept {
    // A set saved anew since the phase loaded it lends its tail from then
    // on, as far as the phase's path reached: its files are loaded again.
    if (m_finalValues > head.end && m_check.DataChanged(m_set.Names())) {
        const uint64_t reached = m_finalValues;
        m_finalValues = 0;
        if (m_check.LoadTaughtPath(m_set.Names()) == S_OK)
            m_finalValues = reached < m_check.StoredValues() ? reached : m_check.StoredValues();
    }
    return {m_finalValues > head.end ? &m_check.data : nullptr, m_set.Names().data, m_finalValues};
}

PathPending CQxOrvTimeBasedTeachPath_1Ch::WaitingChunk() const noexcept {
    if (m_handed < 0) return {};
    return {m_write[m_handed].data(), m_handedIndex, m_handedCount, m_unknownCount[m_handed] > 0};
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::StartReading() noexcept {
    const PathPart head = PartialHead();
    return m_reader.Start(head, FinalTail(head), WaitingChunk());
}

void CQxOrvTimeBasedTeachPath_1Ch::EndRunAtLimit() noexcept {
    CloseRun(false);
    m_teaching = false;
    m_fill = 0;
    m_handed = -1;
    m_handedCount = 0;
    m_reader.Clear();
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::Flush() noexcept {
    if (m_handed < 0) return S_OK;
    const double* first = m_write[m_handed].data();
    HRESULT hr = ORV_E_INPUTRANGE;
    // A run whose data would pass the file's limit ends here; what was written stays.
    if (m_handedIndex + m_handedCount <= m_valueLimit) {
        hr = CombineLate(m_handed);
        if (QX_SUCCEEDED(hr)) hr = m_set.WriteRecords(m_handedIndex, first, first + m_handedCount);
    }
    if (hr == ORV_E_INPUTRANGE) EndRunAtLimit();
    if (QX_FAILED(hr)) return hr;  // else kept for the next step, same place
    m_runLength = m_handedIndex + m_handedCount;
    if (m_runLength > m_numValues) m_numValues = m_runLength;
    m_valuesWritten = m_set.ValuesWritten();
    m_valid = m_valuesWritten != 0;
    m_dataWritten = true;
    m_handed = -1;
    m_handedCount = 0;
    return S_OK;
}

HRESULT CQxOrvTimeBasedTeachPath_1Ch::Execute(double x, bool s, bool t) noexcept {
    const bool edge = s && !m_prevStart;
    HRESULT hr = S_OK;

    // Run control.
    if ((s || m_teaching) && !t) {
        if (m_limited) {
            if (edge && m_remaining > 0) --m_remaining;
            m_teaching = m_remaining != 0;
        } else {
            m_remaining = 1;
            m_teaching = true;
        }
    }
    // The write side of a run ends: what the buffer holds goes to the file now.
    if (edge || t || !m_teaching) {
        CloseRun(true);
        if (m_fill > 0) {
            if (m_handed >= 0) hr = Flush();  // a chunk still waiting goes first
            if (m_handed < 0)
                HandOver(m_fill);
            // else a persistent write failure: the newer values cannot be kept
        }
        m_fill = 0;
        m_reader.Clear();
    }
    if (QX_SUCCEEDED(hr) && m_handed >= 0) hr = Flush();
    if (t) m_teaching = false;

    // A new run.
    if (edge && m_teaching) {
        ++m_numCycles;
        UseBuffer(m_handed == 0 ? 1 : 0);
        m_runChunk = 0;
        if (m_valuesWritten > 0) {
            // This OP phase's partial file holds the path now.
            m_prevAvailable = true;
        } else if (!m_prevAvailable && m_dataWritten) {
            // Started afresh after a reset: no older tail may survive in the partial file.
            const HRESULT r = m_set.RecreateData();
            if (QX_FAILED(r) && QX_SUCCEEDED(hr)) hr = r;
        }
        m_runOpen = true;
        m_runOnFinal = m_firstRunOnFinal;
        m_firstRunOnFinal = false;
        // A chunk still waiting for the disk is part of the path the new run
        // reads: from memory, or from the file once it is written.
        if (m_prevAvailable || m_handed >= 0) {
            const HRESULT r = StartReading();
            if (QX_FAILED(r) && QX_SUCCEEDED(hr)) hr = r;
        }
    }

    // The previous value of this sample (its chunk read again first where a
    // read failed), then the chunk after it.
    double p = x;
    bool unknown = false;
    if (m_reader.Active()) {
        if (QX_SUCCEEDED(hr) && m_reader.Missing()) {
            const PathPart head = PartialHead();
            m_reader.Update(head, WaitingChunk(), FinalTail(head));
            hr = m_reader.CatchUp();
        }
        double v;
        const LearnedPathReader::Value got = m_reader.Take(&v);
        if (got == LearnedPathReader::Value::Known) p = v;
        unknown = got == LearnedPathReader::Value::Unknown;
        if (QX_SUCCEEDED(hr) && m_reader.WantsChunk()) {
            const PathPart head = PartialHead();
            m_reader.Update(head, WaitingChunk(), FinalTail(head));
            hr = m_reader.ReadAhead();
        }
    }

    // Recording. A value whose previous one could not be read yet is kept as
    // it came and combined before its chunk is written.
    bool failedBefore = QX_FAILED(hr);
    if (m_teaching && (unknown || !IsNaN(p)) && m_algorithm.HasMode() && m_fill < m_chunk) {
        if (unknown) {
            const uint32_t k = m_unknownCount[m_current]++;
            m_unknownSlot[m_current].data()[k] = m_fill;
            m_unknownAt[m_current].data()[k] = m_reader.Taken();
        }
        m_write[m_current].data()[m_fill++] = unknown ? x : m_algorithm.Execute(x, p, m_numCycles);
        if (m_fill == m_chunk) {
            m_fill = 0;
            if (m_handed < 0) {
                HandOver(m_chunk);
                ++m_runChunk;
            } else {
                // The other buffer still waits for a write that keeps failing: the run ends.
                CloseRun(false);
                m_teaching = false;
                m_reader.Clear();
                m_unknownCount[m_current] = 0;
                if (!failedBefore) hr = ORV_E_FILEDATA;
                failedBefore = true;
            }
        }
    }
    if (!failedBefore && m_handed >= 0) hr = Flush();
    m_valuesWritten = m_set.ValuesWritten();
    if (QX_FAILED(hr)) ReportResult(hr, Text("Execute"));
    return hr;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTimeBasedTeachPath_1Ch)
