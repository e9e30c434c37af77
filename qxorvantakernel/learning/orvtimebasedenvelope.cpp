/*
 * Plays a stored path one value per step, judges the live sample against a band around that value
 * and keeps class, counts and run state between steps. Configure stores the settings;
 * ConfigureBody checks them, builds the band, sizes the chunk reader and resolves the file names,
 * and OnRegistered then checks the stored set. Call and the cyclic step both end in Step and share
 * one run, one reader and one set of counts, but each has its own output block. Step plays nothing
 * until the module is configured, the file state is usable and the set has passed its check.
 */
#include "qxorvantakernel/learning/orvtimebasedenvelope.h"

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/learning/orvtimebasedteachpath.h"

namespace QxOrvantaLibrary {

HRESULT TimeBasedEnvelope_1Ch::SetBand(uint16_t mode, double width) noexcept {
    delete band_;
    // Nulled at once, since the return for an unknown mode would otherwise leave a freed pointer
    // for the destructor to delete again.
    band_ = nullptr;
    configured_ = initialized_ = 0;
    if (mode == 1)
        band_ = new BandModeExecAbs(width);
    else if (mode == 2)
        band_ = new BandModeExecRel(width);
    else
        return ORV_E_BANDMODE;
    // The band classes have their own noexcept operator new, so a failed allocation gives null
    // here instead of throwing.
    if (!band_) return ORV_E_NOMEMORY;
    configured_ = initialized_ = 1;
    return S_OK;
}

// Needs a band, so Step asks HasBand first. Both limits belong to the inside class: mode 1 with
// width 10 around 50 gives 40 to 60, so 60 is class 1 and 39.9 class 2. Mode 2 with width 10
// around 200 gives 180 to 220.
void TimeBasedEnvelope_1Ch::Classify(double x, double t, double* lower, double* upper) noexcept {
    band_->Execute(t, lower, upper);
    // A limit that is not a number fails every comparison: no class.
    if (*lower <= x && x <= *upper) {
        cls = 1;
        inside = true;
        ++countInside;
    } else if (x < *lower) {
        cls = 2;
        inside = false;
        ++countBelow;
    } else if (x > *upper) {
        cls = 3;
        inside = false;
        ++countAbove;
    } else {
        // None of the three counters moves here, so their sum can be smaller than the number of
        // samples played.
        cls = 0;
        inside = false;
    }
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;

namespace {
// Step turns this one code into S_OK as it returns.
constexpr HRESULT kResultIgnored = QX_HR(0x9811071E);
}  // namespace

CQxOrvTimeBasedEnvelope_1Ch::CQxOrvTimeBasedEnvelope_1Ch() noexcept {
    // Builds a band from the defaults, mode 1 and width 10, so that one can exist before the first
    // Configure.
    m_algorithm.SetBand(m_bandMode, m_bandWidth);
    m_initialized = 1;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvTimeBasedEnvelope_1Ch::Params() noexcept {
    using M = CQxOrvTimeBasedEnvelope_1Ch;
    using P = QxParams<M>;
    // Static because the returned span only points at the table. The two band entries have their
    // own write methods, which swap the band object alone and leave counts and a current run as
    // they are.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Access<&M::ReadBandMode, &M::WriteBandMode>(kParaBandMode, 2).Named("band mode", kQxParamU16),
        P::Access<&M::ReadBandWidth, &M::WriteBandWidth>(kParaBandWidth, 8).Named("band width", kQxParamF64),
        P::Field<&M::m_chunk, &M::CheckStoredPath>(kParaChunkLength, kParamPreopOnly | kParamReconfigures)
            .Named("chunk length"),
        P::Field<&M::m_nonZero, &M::CheckStoredPath>(kParaNonZeroValue, kParamPreopOnly | kParamReconfigures)
            .Named("non-zero value"),
        QxSetPathParam<M, &M::m_path, &CheckConfiguredSetPath, &M::Reconfigure>(kParaSetPath, kParamPreopOnly)
            .Named("file path"),
        P::Field<&M::m_invertStart>(kParaInvertStart).Named("start inversion"),
    };
    return k;
}

// Before a chunk length or the non-zero value is stored only the path is
// checked: a 0 is stored and Configure refuses it, and a later valid write
// repairs the module (a check of the stored 0 would refuse every write).
HRESULT CQxOrvTimeBasedEnvelope_1Ch::CheckStoredPath(uint32_t) noexcept { return CheckConfiguredSetPath(m_path); }

HRESULT CQxOrvTimeBasedEnvelope_1Ch::ReadBandMode(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_bandMode, sizeof m_bandMode, length, buffer);
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::WriteBandMode(uint32_t, const void* data) noexcept {
    uint16_t mode;
    // Copied bytewise, as data need not be aligned for the type.
    std::memcpy(&mode, data, sizeof mode);
    if (mode == m_bandMode) return S_OK;
    if (mode < 1 || mode > 2) return ORV_E_BANDMODE;
    m_bandMode = mode;
    return m_algorithm.SetBand(m_bandMode, m_bandWidth);
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::ReadBandWidth(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_bandWidth, sizeof m_bandWidth, length, buffer);
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::WriteBandWidth(uint32_t, const void* data) noexcept {
    double width;
    std::memcpy(&width, data, sizeof width);
    if (width == m_bandWidth) return S_OK;
    // Configure stores its mode unchecked, so the stored one can be out of range. The new width is
    // then refused and the old one kept.
    if (m_bandMode < 1 || m_bandMode > 2) return ORV_E_BANDMODE;
    m_bandWidth = width;
    return m_algorithm.SetBand(m_bandMode, m_bandWidth);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedEnvelope_1Ch::Configure(uint16_t bandMode, double bandWidth, uint32_t chunkLength,
                                               uint32_t value, const char* path, uint8_t invertStart) noexcept {
    return RunConfigureBody([&] {
        // Tested before anything is stored, so a null path leaves the old settings whole. The
        // values themselves are checked in ConfigureBody.
        if (!path) return ORV_E_MISSINGARG;
        StoreTaughtPathSettings(path, chunkLength, value);
        m_bandMode = bandMode;
        m_bandWidth = bandWidth;
        m_invertStart = invertStart;
        return S_OK;
    });
}

// The counts stay.
HRESULT CQxOrvTimeBasedEnvelope_1Ch::ConfigureBody() noexcept {
    // Comes before the checks, so even a refused configuration ends the current run.
    PartialReset();
    if (m_bandMode < 1 || m_bandMode > 2) return ORV_E_BANDMODE;
    // Checked before SetBand, which deletes the old band first: bad settings return with the
    // present band still in place.
    if (HRESULT hr = CheckTaughtPathSettings(); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_algorithm.SetBand(m_bandMode, m_bandWidth); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_reader.Size(m_chunk); QX_FAILED(hr)) return hr;
    if (HRESULT hr = m_taught.names.MakeResolved(m_path); QX_FAILED(hr)) return hr;
    m_configured = 1;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Entry to OP: the taught path is checked once
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedEnvelope_1Ch::OnRegistered() noexcept {
    // An unconfigured module may enter; Step then answers ORV_E_NOTCONFIGURED.
    if (!IsConfigured()) return S_OK;
    QxReconfigGuard guard(Busy());
    // A set that is there but cannot be read now is no wrong set: the entry
    // fails with the read's code, and the next one reads it again.
    const HRESULT hr = m_taught.Check();
    if (QX_FAILED(hr)) {
        ReportResult(hr, Text("AddModuleToCaller"));
        NameSetFault(*this, Text("AddModuleToCaller"), hr, m_taught.names, m_taught.reader.Error(),
                     m_taught.reader.Why());
    }
    // Other success codes pass as S_OK. Whether the set can be played is left to m_taught.usable,
    // which Step tests.
    return QX_FAILED(hr) ? hr : S_OK;
}

// ---------------------------------------------------------------------------
// Resets and the cyclic road
// ---------------------------------------------------------------------------
void CQxOrvTimeBasedEnvelope_1Ch::PartialReset() noexcept {
    ClearOutputs();  // converted value and last time
    m_sampleIndex = 0;
    // With the previous start forgotten, a start still held on counts as a new edge in the next
    // step and begins a run from the first value.
    m_running = m_prevStart = false;
    m_reader.Clear();
    m_taught.reader.data.valuesDone = 0;
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::OnReset() noexcept {
    PartialReset();
    // This is what sets a reset apart from OnDisabled, which leaves the class and the counts, runs
    // included, standing.
    m_algorithm.ClearCounts();
    return S_OK;
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::OnDisabled() noexcept {
    // PartialReset lowers m_running, but only Step copies that flag to the outputs, so the output
    // is cleared here directly.
    Out().running = 0;
    PartialReset();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
HRESULT CQxOrvTimeBasedEnvelope_1Ch::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type);
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::Call(uint8_t start, uint8_t* running, double* taught, double* lower,
                                          double* upper, uint8_t* inside, uint16_t* cls, uint64_t* runs,
                                          uint64_t* countInside, uint64_t* countBelow, uint64_t* countAbove,
                                          uint64_t* sampleIndex) noexcept {
    // Tested before Step, so a call with a null pointer uses up no path value.
    if (!running || !taught || !lower || !upper || !inside || !cls || !runs || !countInside || !countBelow ||
        !countAbove || !sampleIndex) {
        ReportResult(ORV_E_NULLARG, Text("Call"));
        return ORV_E_NULLARG;
    }
    EnvelopeOutputs out;
    HRESULT hr;
    {
        // A task may cycle the module meanwhile: one step at a time.
        QxReconfigGuard guard(Busy());
        // Step writes the limits only when it classifies, so the block must outlive the call to
        // hold the last ones. The copy is taken under the guard and handed out after it, on
        // failure too.
        hr = Step(start, m_callOut);
        out = m_callOut;
    }
    *running = out.running;
    *taught = out.taught;
    *lower = out.lower;
    *upper = out.upper;
    *inside = out.inside;
    *cls = out.cls;
    *runs = out.runs;
    *countInside = out.countInside;
    *countBelow = out.countBelow;
    *countAbove = out.countAbove;
    *sampleIndex = out.sampleIndex;
    if (QX_SUCCEEDED(hr)) SetSendPending();
    return hr;
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::getHeader(void* buffer, uint32_t size) noexcept {
    return RunMethod("getHeader", 0, [&] { return m_taught.CopyHeader(m_fileState, buffer, size, Busy()); });
}

// ---------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------
void CQxOrvTimeBasedEnvelope_1Ch::CopyCounts(EnvelopeOutputs& out) const noexcept {
    out.cls = m_algorithm.cls;
    out.inside = m_algorithm.inside ? 1 : 0;
    out.countInside = m_algorithm.countInside;
    out.countBelow = m_algorithm.countBelow;
    out.countAbove = m_algorithm.countAbove;
    out.runs = m_algorithm.runs;
}

HRESULT CQxOrvTimeBasedEnvelope_1Ch::Step(uint8_t start, EnvelopeOutputs& out) noexcept {
    // Steps that play no value, fail or meet a NaN input give 0 here, while the limits keep their
    // last values.
    out.taught = 0.0;
    // Both sides are reduced to true or false first: start 5 without inversion is on, start 5 with
    // inversion is off, and start 0 with inversion is on.
    const bool s = (start != 0) != (m_invertStart != 0);
    const double x = Value(0);
    HRESULT hr = S_OK;
    if (!IsConfigured())
        hr = ORV_E_NOTCONFIGURED;
    else if (!m_fileState.Usable())
        hr = ORV_E_NORESULTBLOCK;
    else if (!m_taught.usable)
        hr = ORV_E_FILEDATA;

    if (QX_SUCCEEDED(hr) && IsNaN(x)) {
        // Nothing happens; outputs held, the previous start stays.
        out.running = m_running ? 1 : 0;
        // The run pauses: after four samples a NaN leaves the index at 4, and the next real number
        // meets the fifth path value. A start that rises during the NaN is still seen as an edge
        // afterwards.
        out.sampleIndex = m_sampleIndex;
        if (!m_algorithm.HasBand()) return ORV_E_NOTCONFIGURED;
        CopyCounts(out);
        return S_OK;
    }

    if (QX_SUCCEEDED(hr)) {
        const bool edge = s && !m_prevStart;
        // An edge during a run restarts it from the first value.
        if (edge) {
            m_reader.Clear();
            m_sampleIndex = 0;
            // Counted before the set is loaded, so a start whose load fails counts as well.
            ++m_algorithm.runs;
            // The set as it stands now: the one checked, its data header read
            // again, or one saved since, checked here as the entry checks.
            hr = m_taught.reader.ReloadTaughtPath(m_taught.names);
            // S_FALSE is a success code and would otherwise let the reader start on this set.
            if (hr == S_FALSE) hr = ORV_E_FILEDATA;
            if (QX_SUCCEEDED(hr)) hr = m_reader.Start(m_taught.reader.data, m_taught.names.data);
            m_running = QX_SUCCEEDED(hr);
        }
        // Tested before the next value is taken, so running stays 1 with the last one. A path of
        // three values plays in steps 1 to 3; step 4 gives running 0 with the index still 3.
        if (m_running && m_reader.Exhausted()) m_running = false;
        if (m_running) {
            double t = 0.0;
            m_reader.Next(&t);
            ++m_sampleIndex;
            // A NaN in the path uses up its sample and raises the index, but class, counts and
            // limits stay as they were.
            if (m_algorithm.HasBand() && !IsNaN(x) && !IsNaN(t)) m_algorithm.Classify(x, t, &out.lower, &out.upper);
            const HRESULT r =
                m_reader.WantsChunk() ? m_reader.ReadAhead(m_taught.reader.data, m_taught.names.data) : S_OK;
            // The sample has already been classified and counted by now; the failed read ends the
            // run and leaves taught at 0.
            if (QX_FAILED(r)) {
                m_running = false;
                hr = r;
            } else {
                out.taught = t;
            }
        }
    }
    if (QX_FAILED(hr)) ReportResult(hr, Text("Call"));

    if (m_algorithm.HasBand()) CopyCounts(out);
    out.running = m_running ? 1 : 0;
    out.sampleIndex = m_sampleIndex;
    // Stored on failing steps too: a start that rises while the file state is not usable is spent,
    // and must fall and rise again to begin a run.
    m_prevStart = s;
    return hr == kResultIgnored ? S_OK : hr;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTimeBasedEnvelope_1Ch)
