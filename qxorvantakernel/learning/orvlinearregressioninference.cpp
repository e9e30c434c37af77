/*
 * Evaluates a linear model, an intercept plus one weight per channel, in a module driven
 * cyclically or by method calls. LinearRegressionInference holds the active coefficients and the
 * last prediction. CQxOrvLinearRegressionInference keeps a second array, filled by parameter, by
 * ConfigureChannel or from a stored set, and hands it over through SetCoefficients. InitMemory has
 * to size the arrays first, as SetCoefficients refuses any other length. CycleStep and Call both
 * end in Execute, while OnDisabled and getResults repeat the last prediction.
 */
#include "qxorvantakernel/learning/orvlinearregressioninference.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// Both flags drop first, so a refused count or a failed allocation leaves the object unusable
// until a later call succeeds. One value more than there are channels is kept, for the intercept
// at index 0: three channels give four coefficients.
HRESULT LinearRegressionInference::SetupMemory(uint32_t n) noexcept {
    configured_ = initialized_ = 0;
    if (n == 0) return ORV_E_CHANNELCOUNT;
    if (n > kMaxRegressionChannels) return ORV_E_NOMEMORY;
    try {
        b_.assign(size_t(n) + 1, 0.0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    n_ = n;
    initialized_ = 1;
    return S_OK;
}

// The whole array is checked before the copy, so a refused one leaves the earlier coefficients,
// and an earlier configured state, in force.
HRESULT LinearRegressionInference::SetCoefficients(std::span<const double> coefficients) noexcept {
    if (!initialized_) return ORV_E_NOTINITIALIZED;
    if (coefficients.size() != b_.size()) return ORV_E_INPUTRANGE;
    for (double c : coefficients)
        if (IsNaN(c)) return ORV_E_INVALIDVALUE;
    std::memcpy(b_.data(), coefficients.data(), coefficients.size_bytes());
    configured_ = 1;
    return S_OK;
}

// With coefficients 1, 2, 3 and channels 4, 5 the prediction is 1 + 8 + 15 = 24. Inputs that give
// no prediction still return S_OK, with *valid 0, so callers must read the flag as well as the
// code. On an error code *prediction is not written.
HRESULT LinearRegressionInference::Execute(std::span<const double> x, uint8_t* valid, double* prediction) noexcept {
    *valid = 0;
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (x.size() != n_) return ORV_E_INPUTRANGE;
    for (double v : x) {
        // A NaN channel ends the call before the arithmetic and repeats the last prediction.
        if (IsNaN(v)) {
            *prediction = lastPrediction_;
            return S_OK;
        }
    }
    const double s = PredictLinear(x.data(), b_.data(), n_);
    // An overflow, or an infinite channel against a zero coefficient (0 x inf
    // is NaN), is no prediction.
    if (!std::isfinite(s)) {
        // The stored value is cleared too, so a NaN input that follows repeats 0.0 and not an
        // older prediction.
        lastPrediction_ = 0.0;
        *prediction = 0.0;
        return S_OK;
    }
    lastPrediction_ = s;
    *prediction = s;
    *valid = 1;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;

CQxOrvLinearRegressionInference::CQxOrvLinearRegressionInference() noexcept { InitMemory(); }

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvLinearRegressionInference::Params() noexcept {
    using M = CQxOrvLinearRegressionInference;
    using P = QxParams<M>;
    static constexpr auto kChannels = QxChannelInputParams<M, &M::m_inputs>();
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_channels>(kParaRegressionChannels, kParamChannelCount),
        kChannels[0],
        kChannels[1],
        P::Access<&M::ReadCoefficients, &M::WriteCoefficients>(kParaInferenceCoefficients, 0, kParamNeedsInit)
            .Named("coefficients", kQxParamF64),
        P::Field<&M::m_reserved, &M::CheckReserved>(kParaInferenceReserved, kParamPreopOnly).Named("reserved value"),
        P::Access<&M::ReadPath, &M::WritePath>(kParaRegressionPath, kRegressionPathBytes,
                                               kParamNeedsInit | kParamPreopOnly).Named("file path", kQxParamText),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvLinearRegressionInference::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    return Frame::Area(area);
}

// Reads the module's own array, so values from ConfigureChannel show here before Configure has
// passed them on.
HRESULT CQxOrvLinearRegressionInference::ReadCoefficients(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_coefficients.data(), static_cast<uint32_t>(m_coefficients.size() * sizeof(double)), length,
                       buffer);
}

HRESULT CQxOrvLinearRegressionInference::WriteCoefficients(uint32_t length, const void* data) noexcept {
    if (length == 0 || length != m_coefficients.size() * sizeof(double)) return QX_E_INVALIDSIZE;
    // A refused array is not kept: it would fail every later Configure.
    for (uint32_t at = 0; at < length; at += sizeof(double)) {
        double c;
        std::memcpy(&c, static_cast<const uint8_t*>(data) + at, sizeof c);
        if (IsNaN(c)) return ORV_E_INVALIDVALUE;
    }
    // The values no longer come from a file. With the path emptied, writing the former path again
    // counts as new and loads the set.
    m_path[0] = '\0';
    std::memcpy(m_coefficients.data(), data, length);
    const HRESULT hr = m_algorithm.SetCoefficients({m_coefficients.data(), m_coefficients.size()});
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    return hr;
}

HRESULT CQxOrvLinearRegressionInference::ReadPath(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_path, kRegressionPathBytes, length, buffer);
}

HRESULT CQxOrvLinearRegressionInference::WritePath(uint32_t, const void* data) noexcept {
    char path[kSetPathParamBytes];
    if (!NewSetPathText(data, m_path, path)) return S_OK;
    if (path[0] != '\0') {
        if (HRESULT hr = CheckConfiguredSetPath(path); QX_FAILED(hr)) return hr;
    }
    // Stored before the load, because LoadCoefficientsOnce resolves its file names from m_path. An
    // empty path loads nothing and the coefficients stay.
    std::memcpy(m_path, path, kRegressionPathBytes);
    if (path[0] == '\0') return S_OK;
    // The write is taken whatever the files hold; what went wrong is reported.
    if (HRESULT hr = LoadCoefficients(); QX_FAILED(hr)) ReportResult(hr, Text("Configure"));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Memory and configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionInference::InitMemory() noexcept {
    // m_initialized is set again only at the end, so a failure in between leaves the module
    // uninitialised. The algorithm starts from zero coefficients while m_coefficients keeps its
    // entries, so SetCoefficients must follow to bring the two together. Going from two to three
    // channels turns 1, 2, 3 into 1, 2, 3, 0.
    m_initialized = m_configured = 0;
    HRESULT hr = m_algorithm.SetupMemory(m_channels);
    if (QX_FAILED(hr)) return hr;
    hr = m_inputs.Resize(m_channels);
    if (QX_FAILED(hr)) return hr;
    try {
        m_coefficients.resize(size_t(m_channels) + 1, 0.0);  // earlier entries kept
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
    return S_OK;
}

HRESULT CQxOrvLinearRegressionInference::SetupMemory() noexcept {
    m_path[0] = '\0';  // the same path written again reads the set again
    if (HRESULT hr = InitMemory(); QX_FAILED(hr)) return hr;
    return m_algorithm.SetCoefficients({m_coefficients.data(), m_coefficients.size()});
}

HRESULT CQxOrvLinearRegressionInference::Configure() noexcept {
    return RunConfigure("Configure", [&] {
        m_configured = 0;
        // Call and getHeader require state 2, so it is withdrawn until the algorithm is known to
        // have coefficients.
        m_fileState = 0;
        if (!m_initialized) return ORV_E_NOTINITIALIZED;
        const HRESULT hr = m_algorithm.SetCoefficients({m_coefficients.data(), m_coefficients.size()});
        // Follows the algorithm's flag and not hr: a refused array, for example one with a NaN
        // from ConfigureChannel, leaves earlier coefficients in force.
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        if (m_configured) m_fileState = 2;
        return hr;
    });
}

// Index 0 is the intercept, index N the weight of the last channel. The value is stored without a
// NaN check and takes effect when the array is handed to the algorithm, as Configure does.
HRESULT CQxOrvLinearRegressionInference::ConfigureChannel(uint32_t index, double coefficient) noexcept {
    return RunConfigureChannel([&] {
        if (index >= m_coefficients.size()) return ORV_E_INPUTCHANNEL;
        m_coefficients[index] = coefficient;
        return S_OK;
    });
}

HRESULT CQxOrvLinearRegressionInference::OnPreopToSafeop() noexcept {
    if (!m_cyclicMode) return S_OK;
    // One double per channel: three channels make 24 bytes. The 64-bit product cannot wrap for a
    // large count.
    const QxAreaSizeRule rule{2, 2, uint64_t(m_channels) * sizeof(double)};
    if (HRESULT hr = m_sizes.Check(3, {&rule, 1}); QX_FAILED(hr)) return hr;
    return m_inputs.SizeRawArea(m_channels);
}

// The model stored by a fitting module. Its channel count becomes this
// module's; files of two different commits side by side are refused.
HRESULT CQxOrvLinearRegressionInference::LoadCoefficients() noexcept {
    // Loads again while the reader reports ESTALE, at most 100 times after the first attempt. Any
    // other error ends the loop at once.
    HRESULT hr = LoadCoefficientsOnce();
    for (int again = 0; again < 100 && QX_FAILED(hr) && m_check.data.error == ESTALE; ++again)
        hr = LoadCoefficientsOnce();
    return hr;
}

HRESULT CQxOrvLinearRegressionInference::LoadCoefficientsOnce() noexcept {
    if (!m_initialized) return ORV_E_NOTINITIALIZED;
    if (HRESULT hr = m_names.MakeResolved(m_path); QX_FAILED(hr)) return hr;
    const HRESULT read = m_check.ReadRegressionSet(m_names);
    const FileSyncReadDescription& d = m_check.description;
    // Filled before the result of the read is looked at, so the header describes the last read
    // even when it failed.
    m_header = TaughtPathHeader{};
    m_header.numValues = d.numValues;
    m_header.isValid = d.valid;
    m_header.teachType = static_cast<uint16_t>(d.teachType);
    m_header.teachMode = static_cast<uint16_t>(d.teachMode);
    m_header.numCycles = d.numCycles;
    if (QX_FAILED(read)) return read;
    // Past kMaxStoredCoefficients the coefficients' area could not be addressed.
    if (d.numValues < 2 || d.numValues > kMaxStoredCoefficients) return ORV_E_FILEDATA;
    // A failure before this point leaves the running model alone; a set that fails this check
    // takes the model out of use.
    if (HRESULT hr = m_check.CheckModelFiles(); QX_FAILED(hr)) {
        m_algorithm.Unconfigure();
        m_configured = 0;
        return hr;
    }
    // A set of four values means three channels. The arrays must have the new size before the
    // records are read into them.
    if (d.numValues != m_coefficients.size()) {
        m_channels = static_cast<uint32_t>(d.numValues - 1);
        if (HRESULT hr = InitMemory(); QX_FAILED(hr)) return hr;
    }
    double* first = m_coefficients.data();
    const size_t values = m_coefficients.size();
    if (HRESULT hr = m_check.data.ReadRecords(m_names.data, 0, first, first + values); QX_FAILED(hr)) return hr;
    // Stands unless the full set was read, so a short read is a data error and the partial array
    // never reaches the algorithm.
    HRESULT hr = ORV_E_FILEDATA;
    if (m_check.data.lastRead == values) {
        hr = m_algorithm.SetCoefficients({first, values});
        if (QX_SUCCEEDED(hr)) return hr;
    }
    // Refused values are not kept: they would fail every later Configure.
    InitMemory();
    // InitMemory drops the configuration but keeps the entries of m_coefficients, so they are
    // zeroed separately.
    for (double& b : m_coefficients) b = 0.0;
    return hr;
}

// ---------------------------------------------------------------------------
// Reset and the cyclic road
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionInference::OnReset() noexcept {
    ClearOutputs();
    m_inputs.ClearValues();
    m_algorithm.ClearPrediction();
    return S_OK;
}

HRESULT CQxOrvLinearRegressionInference::OnDisabled() noexcept {
    Out().valid = 0;
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    Out().prediction = m_algorithm.LastPrediction();
    return S_OK;
}

HRESULT CQxOrvLinearRegressionInference::CycleStep() noexcept {
    // Must come before Execute, which sees the converted values through ChannelValues and writes
    // straight into the output area.
    m_inputs.ConvertRaw();
    return m_algorithm.Execute(ChannelValues(), &Out().valid, &Out().prediction);
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionInference::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                         uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvLinearRegressionInference::Call(uint8_t* valid, double* prediction) noexcept {
    return RunCall(
        "Call", valid,
        [&] {
            if (!valid || !prediction) return ORV_E_NULLARG;
            if (m_fileState != 2) return ORV_E_NORESULTBLOCK;
            if (!IsConfigured()) {
                *valid = 0;
                return ORV_E_NOTCONFIGURED;
            }
            QxReconfigGuard guard(Busy());  // apart from parameter writes
            return m_algorithm.Execute(ChannelValues(), valid, prediction);
        },
        kRefuseWhileRegistered);
}

HRESULT CQxOrvLinearRegressionInference::getResults(double* prediction) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!prediction) return ORV_E_NULLARG;
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        *prediction = m_algorithm.LastPrediction();
        return S_OK;
    });
}

HRESULT CQxOrvLinearRegressionInference::getFileState(uint16_t* state) noexcept {
    if (!state) return ORV_E_NULLARG;
    *state = m_fileState;
    return S_OK;
}

HRESULT CQxOrvLinearRegressionInference::getHeader(void* buffer, uint32_t size) noexcept {
    return RunMethod("getHeader", 0, [&] {
        if (m_fileState != 2) return ORV_E_NORESULTBLOCK;
        // Tested before the pointer, so a null buffer with size 0 succeeds.
        if (size == 0) return S_OK;
        if (!buffer) return ORV_E_NULLARG;
        // A short buffer gets the leading bytes of the header; in a longer one the bytes past it
        // stay untouched.
        std::memcpy(buffer, &m_header, size < sizeof m_header ? size : sizeof m_header);
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvLinearRegressionInference)
