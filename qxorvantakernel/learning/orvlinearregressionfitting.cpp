/*
 * Learns a linear model one sample at a time and wraps it as a cyclic module that can also be
 * called directly. The algorithm class keeps its own coefficients; the module hands it converted
 * channel values and gets the prediction, squared error and a copy of the coefficients in
 * m_coefficients, which is also what is saved. Memory is sized first, then settings are applied,
 * then steps run, as each stage refuses work until the one before is done. Entering the task opens
 * the file set and may load a model, leaving it marks a save as owed, and leaving OP writes it.
 */
#include "qxorvantakernel/learning/orvlinearregressionfitting.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

namespace {

// Stands for the squared error while nothing has been predicted since a Reset, so an untrained
// model does not look like a perfect one.
constexpr double kLargestFinite = 1.7976931348623157e308;  // bits 0x7FEFFFFFFFFFFFFF

// Infinities are not caught here. They pass into Execute, whose finite check at the end deals with
// them.
bool AnyNaN(std::span<const double> x) noexcept {
    for (double v : x)
        if (IsNaN(v)) return true;
    return false;
}

}  // namespace

// Both flags drop first, so a failed allocation leaves the object refusing Load and Execute. The
// three vectors share one layout of n + 1 entries: index 0 for the intercept (or y in first_),
// index k for channel k. Configure must follow before Execute works.
HRESULT LinearRegressionFitting::SetupMemory(uint32_t n) noexcept {
    configured_ = initialized_ = 0;
    if (n == 0) return ORV_E_CHANNELCOUNT;
    if (n > kMaxRegressionChannels) return ORV_E_NOMEMORY;
    try {
        b_.assign(size_t(n) + 1, 0.0);
        gradient_.assign(size_t(n) + 1, 0.0);
        first_.assign(size_t(n) + 1, 0.0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    n_ = n;
    batchCounter_ = 0;
    initialized_ = 1;
    return S_OK;
}

// Drops the learned model as well as taking the settings, so stored coefficients have to be loaded
// after this call. The values are taken as given; the module checks them in CheckConfiguration.
void LinearRegressionFitting::Configure(bool fitIntercept, double rate, uint32_t batch) noexcept {
    Reset();
    fitIntercept_ = fitIntercept;
    rate_ = rate;
    batch_ = batch;
    batchCounter_ = 0;
    configured_ = 1;
}

// Forgets the model, a partly summed batch and the remembered first sample, but keeps the
// settings, the vector sizes and both state flags. Learning can go on at once and needs two new
// samples to start.
HRESULT LinearRegressionFitting::Reset() noexcept {
    lastPrediction_ = 0.0;
    lastSquaredError_ = kLargestFinite;
    Fill(b_);
    Fill(gradient_);
    Fill(first_);
    batchCounter_ = 0;
    samplesBeforeStart_ = 0;
    started_ = false;
    return S_OK;
}

// The span must not view b_ itself, for example through Coefficients(): Reset zeroes b_ before the
// copy. With started_ set, the next learning sample goes straight to a gradient step instead of
// serving as a first point.
HRESULT LinearRegressionFitting::Load(std::span<const double> coefficients) noexcept {
    if (!initialized_) return ORV_E_NOTINITIALIZED;
    if (coefficients.size() != b_.size()) return ORV_E_INPUTRANGE;
    Reset();
    std::memcpy(b_.data(), coefficients.data(), coefficients.size_bytes());
    started_ = true;
    return S_OK;
}

// Hands out what the last Execute left, without evaluating the model. After a Reset that is
// prediction 0, the largest finite error and zero coefficients.
HRESULT LinearRegressionFitting::GetResults(double* prediction, double* squaredError,
                                            std::span<double> coefficients) const noexcept {
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (coefficients.size() != b_.size()) return ORV_E_OUTPUTSIZE;
    *squaredError = lastSquaredError_;
    *prediction = lastPrediction_;
    std::memcpy(coefficients.data(), b_.data(), coefficients.size_bytes());
    return S_OK;
}

// Coefficients through the first two learning samples.
void LinearRegressionFitting::Start(std::span<const double> x, double y) noexcept {
    double* b = b_.data();
    const double* first = first_.data();
    const double n = static_cast<double>(n_);
    // The rise in y between the two samples is shared equally among the n channels, and b[0] takes
    // what is left, so the second sample is met up to rounding. With one channel, first sample x =
    // 1, y = 3 and second x = 2, y = 5: d = 1, b[1] = 2 / 1 / 1 = 2, b[0] = 5 - 2 * 2 = 1, which
    // also gives 3 at x = 1.
    if (fitIntercept_) {
        b[0] = y;
        for (uint32_t k = 1; k <= n_; ++k) {
            const double d = x[k - 1] - first[k];
            b[k] = d != 0.0 ? (y - first[0]) / d / n : y;
            b[0] -= b[k] * x[k - 1];
        }
    } else {
        b[0] = 0.0;
        // Without an intercept the first sample plays no part: each channel carries y / n of the
        // second one. For y = 12 and x = (2, 3) the coefficients are 3 and 2, and 3 * 2 + 2 * 3 =
        // 12. A channel at zero gets 0, which avoids the division.
        for (uint32_t k = 1; k <= n_; ++k) b[k] = x[k - 1] != 0.0 ? y / x[k - 1] / n : 0.0;
    }
    started_ = true;
}

// One step: learn if asked, then predict with the resulting model and report. The dependent value
// y is needed with learning off too, because the squared error is computed either way.
HRESULT LinearRegressionFitting::Execute(std::span<const double> x, bool learn, double y, uint8_t* updated,
                                         double* prediction, double* squaredError,
                                         std::span<double> coefficients) noexcept {
    *updated = 0;
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (x.size() != n_ || coefficients.size() != b_.size()) return ORV_E_INPUTRANGE;
    // A sample with a NaN is skipped whole: no sum, counter or coefficient changes, and the caller
    // gets the previous results with updated at 0 and a success code.
    if (IsNaN(y) || AnyNaN(x)) return GetResults(prediction, squaredError, coefficients);

    double* b = b_.data();
    // With learning off the flag is still set, although no coefficient changes, so updated alone
    // does not prove a learning step.
    if (!learn) {
        *updated = 1;
    } else if (started_) {
        const double p = Predict(x.data());
        lastPrediction_ = p;
        // Twice the residual, the derivative of (p - y)^2 by p. Multiplied by x it gives the
        // gradient for that channel's coefficient; the intercept's factor is 1.
        const double g = (p - y) + (p - y);
        double* sum = gradient_.data();
        if (fitIntercept_) sum[0] += g;
        for (uint32_t k = 1; k <= n_; ++k) sum[k] += g * x[k - 1];
        // Coefficients move once per full batch, by the mean gradient; until then samples are just
        // summed and updated stays 0. With rate 0.1, a batch of 2 and a sum of 4, the coefficient
        // drops by 0.1 * 4 / 2 = 0.2.
        if (++batchCounter_ >= batch_) {
            const double count = static_cast<double>(batchCounter_);
            // Without an intercept the loop starts at 1, so b[0] keeps its value, which is 0 after
            // Start.
            for (uint32_t k = fitIntercept_ ? 0 : 1; k <= n_; ++k) b[k] -= rate_ * sum[k] / count;
            *updated = 1;
            batchCounter_ = 0;
            // The sums must restart with the counter, or old samples would weigh on the next batch
            // while its divisor counts new ones alone.
            Fill(gradient_);
        }
    } else if (++samplesBeforeStart_ < 2) {
        first_[0] = y;
        std::memcpy(first_.data() + 1, x.data(), x.size_bytes());
    } else {
        Start(x, y);
        *updated = 1;
    }

    // Evaluated after any update, so the outputs describe the model as it now stands, not the
    // residual that drove the step.
    const double p = Predict(x.data());
    lastPrediction_ = p;
    const double e = (p - y) * (p - y);
    lastSquaredError_ = e;
    // Anything not finite (an overflow, or inf - inf in the sum) would stay in
    // the model for good: learning starts again.
    bool finite = std::isfinite(e);
    for (uint32_t k = 0; k <= n_ && finite; ++k) finite = std::isfinite(b[k]);
    if (!finite) {
        // An infinite input ends here as well, even with learning off. The caller sees success
        // with updated 0 and the values of a fresh Reset, and started_ is false again, so the
        // module will not save this model unless it restarts.
        Reset();
        *updated = 0;
        return GetResults(prediction, squaredError, coefficients);
    }
    *prediction = p;
    *squaredError = e;
    std::memcpy(coefficients.data(), b, coefficients.size_bytes());
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using namespace QxOrvantaKernelFileIo;

// The result of SetupMemory is dropped here; a failure leaves m_initialized at 0, which Configure
// reports later.
CQxOrvLinearRegressionFitting::CQxOrvLinearRegressionFitting() noexcept {
    std::memcpy(m_path, kDefaultRegressionPath, sizeof kDefaultRegressionPath);
    SetupMemory();
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvLinearRegressionFitting::Params() noexcept {
    using M = CQxOrvLinearRegressionFitting;
    using P = QxParams<M>;
    static constexpr auto kChannels =
        QxChannelInputParams<M, &M::m_inputs>(kParaRegressionChannelTypes, kParaRegressionChannelInverts);
    // A new channel count does not resize anything by itself: SetupMemory applies it on the way to
    // SAFEOP and refuses 0 or too many channels there.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_channels>(kParaRegressionChannels, kParamChannelCount),
        kChannels[0],
        kChannels[1],
        P::Field<&M::m_learnInvert>(kParaLearnInvert).Named("learn inversion"),
        P::Access<&M::ReadPath, &M::WritePath>(kParaRegressionPath, kRegressionPathBytes, kParamPreopOnly)
            .Named("file path", kQxParamText),
        P::Field<&M::m_load>(kParaLoadStored).Named("load stored"),
        P::Field<&M::m_rate, &M::CheckRate>(kParaLearningRate, kParamReconfigures | kParamExactF64)
            .Named("learning rate"),
        P::Field<&M::m_batch, &M::CheckBatch>(kParaBatchSize, kParamReconfigures).Named("batch size"),
        P::Field<&M::m_fitIntercept>(kParaFitIntercept, kParamReconfigures).Named("fit intercept"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

// Area 3 views m_coefficients directly, so each step's results show up without a further copy.
// SetupMemory may replace that storage, so a view should not be kept across it.
QxAreaView CQxOrvLinearRegressionFitting::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    if (area == 3) return QxArrayArea(m_coefficients.data(), m_coefficients.size());
    return Frame::Area(area);
}

// A parameter write passes the value being written in place of its stored
// one, so each write is judged on what the module would then hold.
HRESULT CQxOrvLinearRegressionFitting::CheckConfiguration(double rate, uint32_t batch, uint32_t reserved,
                                                          const char* path) noexcept {
    // A NaN or infinite rate would poison every coefficient at the first step.
    if (!(rate >= 0.0) || !std::isfinite(rate) || batch == 0) return ORV_E_INVALIDVALUE;
    // The order fixes which code a caller sees when several settings are bad: rate and batch
    // first, then the path, then a reserved value of 0.
    if (HRESULT hr = CheckConfiguredSetPath(path); QX_FAILED(hr)) return hr;
    return reserved == 0 ? ORV_E_FILESETTING2 : S_OK;
}

HRESULT CQxOrvLinearRegressionFitting::ReadPath(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(m_path, kRegressionPathBytes, length, buffer);
}

HRESULT CQxOrvLinearRegressionFitting::WritePath(uint32_t, const void* data) noexcept {
    char path[kSetPathParamBytes];
    // When NewSetPathText returns false the write succeeds without reconfiguring, so the learned
    // model survives it.
    if (!NewSetPathText(data, m_path, path)) return S_OK;
    // Checked ahead of Configure, so a refused path does not even enter RunConfigureBody.
    if (HRESULT hr = CheckConfiguration(m_rate, m_batch, m_reserved, path); QX_FAILED(hr)) return hr;
    return Configure(m_fitIntercept, m_rate, m_batch, m_reserved, m_load, path);
}

// ---------------------------------------------------------------------------
// Memory and configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionFitting::SetupMemory() noexcept {
    // Algorithm, inputs and outputs must be sized from the same m_channels, since Execute compares
    // the sizes and refuses a mismatch. Three channels mean three input values and four
    // coefficients. The module needs configuring again afterwards.
    m_initialized = m_configured = 0;
    HRESULT hr = m_algorithm.SetupMemory(m_channels);
    if (QX_FAILED(hr)) return hr;
    hr = m_inputs.Resize(m_channels);
    if (QX_FAILED(hr)) return hr;
    try {
        m_coefficients.assign(size_t(m_channels) + 1, 0.0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
    return S_OK;
}

HRESULT CQxOrvLinearRegressionFitting::Configure(uint8_t fitIntercept, double learningRate, uint32_t batchSize,
                                                 uint32_t reserved, uint8_t loadStored, const char* path) noexcept {
    // The body checks everything before the first assignment, so a refused call leaves the stored
    // settings whole. Applying them is the work of ConfigureBody.
    return RunConfigureBody([&] {
        if (!m_initialized) return ORV_E_NOTINITIALIZED;
        if (!path) return ORV_E_FILEPATH;
        if (HRESULT hr = CheckConfiguration(learningRate, batchSize, reserved, path); QX_FAILED(hr)) return hr;
        m_fitIntercept = fitIntercept;
        m_rate = learningRate;
        m_batch = batchSize;
        m_reserved = reserved;
        m_load = loadStored;
        CopySetPath(path, m_path);  // path may be m_path itself
        return S_OK;
    });
}

HRESULT CQxOrvLinearRegressionFitting::ConfigureBody() noexcept {
    // A save still owed is of the model learned and the set it was learned
    // for: tried once more, or its loss named, before either changes.
    if (m_commitDue) {
        const HRESULT hr = SaveOwed(Text("Configure"), true);
        if (m_commitDue) return hr;
    }
    // Has to come after the owed save, because it zeroes m_coefficients, the very values SaveOwed
    // writes.
    ClearAll();
    if (!m_algorithm.IsInitialized()) return ORV_E_NOTINITIALIZED;
    m_algorithm.Configure(m_fitIntercept != 0, m_rate, m_batch);
    if (HRESULT hr = m_set.Configure(m_path); QX_FAILED(hr)) return hr;
    m_configured = 1;
    return S_OK;
}

HRESULT CQxOrvLinearRegressionFitting::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        HRESULT hr = m_sizes.CheckCount(4, ORV_E_AREASIZELIST);
        if (QX_FAILED(hr)) return hr;
        // Widened before multiplying: in 32 bits, 536870912 channels times 8 would wrap to 0 and
        // the size check would compare against nothing.
        const uint64_t raw = uint64_t(m_channels) * sizeof(double);
        HRESULT channels = m_sizes.CheckEntry({2, 2, raw}, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH);
        if (QX_SUCCEEDED(channels)) channels = m_inputs.SizeRawArea(m_channels);
        // The coefficients' entry is looked at whatever the channels' said, and its code wins.
        hr = m_sizes.CheckEntry(QxAreaSizeRule::MultipleOf(3, 3, sizeof(double)), ORV_E_AREASIZELIST,
                                ORV_E_AREASIZEMISMATCH);
        if (QX_FAILED(hr)) return hr;
        if (QX_FAILED(channels)) return channels;
    }
    // Done in both modes, so a channel count changed since the last pass takes effect here.
    return SetupMemory();
}

// ---------------------------------------------------------------------------
// The learned-data set of an OP phase
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionFitting::OnRegistered() noexcept {
    if (!IsConfigured()) return S_OK;
    QxReconfigGuard guard(Busy());  // the task may already cycle the module
    // Steps from before this phase do not count towards its save.
    m_dirty = false;
    m_commitDue = false;
    HRESULT hr = m_set.Start("LinearRegressionFitting", Metadata(false));
    const bool started = QX_SUCCEEDED(hr);
    // Loading waits for Start to succeed. From here on a failure with started set comes from the
    // load, which is why the error text below is then taken from m_check.
    if (started && m_load) hr = LoadStored();
    if (QX_FAILED(hr)) {
        ReportResult(hr, Text("AddModuleToCaller"));
        QxOrvantaKernelFileIo::NameSetFault(*this, Text("AddModuleToCaller"), hr, m_set.Names(),
                                            started ? m_check.Error() : m_set.Error(),
                                            started ? m_check.Why() : m_set.Why());
        // The set is free for another writer until the next entry.
        if (started) m_set.Discard();
    }
    return hr;
}

// The stored model, when it fits this module. A set that does not fit is
// passed over quietly. Files of two different commits are not used either,
// and the result message says so; either way the module goes to OP and
// learns from scratch. A set that is there but cannot be read now fails the
// entry to OP: a model learned from scratch would replace it.
HRESULT CQxOrvLinearRegressionFitting::LoadStored() noexcept {
    HRESULT hr = LoadStoredOnce();
    // ESTALE means the files were replaced while being read, so the load is repeated, at most 100
    // times after the first. Any other failure ends the loop at once, and a lasting ESTALE is
    // returned and fails the entry.
    for (int again = 0; again < 100 && QX_FAILED(hr) && m_check.data.error == ESTALE; ++again) hr = LoadStoredOnce();
    return hr;
}

HRESULT CQxOrvLinearRegressionFitting::LoadStoredOnce() noexcept {
    const uint64_t values = m_coefficients.size();
    const HRESULT read = m_check.ReadRegressionSet(m_set.Names());
    if (m_check.Unreadable()) return read;
    // No usable set, or one for another channel count, is no error. A model of two channels holds
    // 3 values, while a module with three channels expects 4 and starts from scratch.
    if (read != S_OK || m_check.description.numValues != values) return S_OK;
    if (HRESULT hr = m_check.CheckModelFiles(); QX_FAILED(hr)) {
        ReportResult(hr, Text("AddModuleToCaller"));
        return S_OK;
    }
    double* first = m_coefficients.data();
    // Read straight into the output coefficients. A short, failed or non-finite read can therefore
    // leave part of a model there, and the branch below wipes it.
    const HRESULT hr = m_check.data.ReadRecords(m_set.Names().data, 0, first, first + values);
    bool finite = QX_SUCCEEDED(hr) && m_check.data.lastRead == values;
    for (uint64_t k = 0; k < values && finite; ++k) finite = std::isfinite(first[k]);
    if (!finite) {
        for (double& b : m_coefficients) b = 0.0;
        // A read error is passed on so that LoadStored can see ESTALE and try again; a short or
        // non-finite file counts as no model.
        return QX_FAILED(hr) ? hr : S_OK;
    }
    // The algorithm takes its own copy, so outputs and model agree before the first cycle.
    return m_algorithm.Load(CoefficientOutputs());
}

void CQxOrvLinearRegressionFitting::OnUnregistered() noexcept {
    QxReconfigGuard guard(Busy());
    if (!m_set.Configured()) return;
    // Only a model that started (two samples or loaded) is worth keeping;
    // steps that fitted nothing never replace a stored one.
    if (IsConfigured() && m_dirty && m_algorithm.Started()) {
        // No file is written here; the save is marked as owed for OnLeaveOp, with the time of the
        // last cycle fixed now, so later tries carry the same time.
        m_commitDue = true;
        m_commitTime = ToFileTime(m_cycleTime);
    } else {
        m_set.Discard();
    }
}

// The phase's save. One that fails says so and keeps the module in OP, out
// of its task; the next request to leave OP tries it again. One that can
// never succeed names the loss and lets the module leave.
HRESULT CQxOrvLinearRegressionFitting::OnLeaveOp() noexcept {
    QxReconfigGuard guard(Busy());
    if (!m_commitDue) return S_OK;
    const HRESULT hr = SaveOwed(Text("RemoveModuleFromCaller"), false);
    // The flag decides, not hr: a failed save that AfterOwedSave has given up clears m_commitDue,
    // and the module may leave OP.
    return m_commitDue ? hr : S_OK;
}

HRESULT CQxOrvLinearRegressionFitting::SaveOwed(const QxMethodText& method, bool lastTry) noexcept {
    // Writes the copy in m_coefficients, not the algorithm's own vector, so that copy must stay
    // untouched while a save is owed.
    const HRESULT hr = m_set.CommitValues(m_commitTime, Metadata(true), m_coefficients.data(),
                                          m_coefficients.data() + m_coefficients.size());
    QxOrvantaKernelFileIo::AfterOwedSave(*this, method, hr, m_set, lastTry, m_coefficients.size(), &m_commitDue);
    return hr;
}

// A save still owed at the last release is tried once more.
CQxOrvLinearRegressionFitting::~CQxOrvLinearRegressionFitting() {
    // Members are still alive in the destructor body, so the set writer and the coefficients can
    // be used here.
    if (m_commitDue) SaveOwed(Text("Release"), true);
}

// ---------------------------------------------------------------------------
// Reset and the cyclic road
// ---------------------------------------------------------------------------
void CQxOrvLinearRegressionFitting::ClearAll() noexcept {
    ClearOutputs();  // last time and the dependent value
    m_inputs.ClearValues();
    m_dirty = false;
    for (double& b : m_coefficients) b = 0.0;
}

// Clears the module's copies and the algorithm together; doing one alone would leave the outputs
// showing a model that no longer exists. Settings stay, so no new Configure is needed.
HRESULT CQxOrvLinearRegressionFitting::OnReset() noexcept {
    ClearAll();
    return m_algorithm.Reset();
}

// Shows the last results without a step, and leaves m_dirty alone, so disabled cycles do not cause
// a save.
HRESULT CQxOrvLinearRegressionFitting::OnDisabled() noexcept {
    Out().updated = 0;
    return m_algorithm.GetResults(&Out().prediction, &Out().squaredError, CoefficientOutputs());
}

HRESULT CQxOrvLinearRegressionFitting::OnCycle(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept {
    const HRESULT hr = Frame::OnCycle(task, caller, context);
    // Kept even when the cycle returned an error, as the save time for OnUnregistered.
    m_cycleTime = InputTime();
    return hr;
}

HRESULT CQxOrvLinearRegressionFitting::CycleStep() noexcept {
    // Execute reads the converted values, so the raw bytes of area 2 must be converted first in
    // each cycle.
    m_inputs.ConvertRaw();
    // The inversion flips the learn input: flag 1 with inversion set means no learning, flag 0
    // means learning.
    const bool learn = (In().Flag(0) != 0) != (m_learnInvert != 0);
    RegressionFittingOutputs& out = Out();
    const HRESULT hr = m_algorithm.Execute({m_inputs.ValueData(), m_inputs.Count()}, learn, Value(0), &out.updated,
                                           &out.prediction, &out.squaredError, CoefficientOutputs());
    // Marks a step that succeeded, not one that changed the model: predictions and skipped NaN
    // samples count too. OnUnregistered therefore asks Started() as well.
    if (QX_SUCCEEDED(hr)) m_dirty = true;
    return hr;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
HRESULT CQxOrvLinearRegressionFitting::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                       uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

// Works on the values stored earlier by setChannelValue and setDependentValue. The learn argument
// is used as passed; the learn inversion applies to the cyclic input alone. The coefficients land
// in m_coefficients, to be read with getChannelOutputValue.
HRESULT CQxOrvLinearRegressionFitting::Call(uint8_t learn, uint8_t* updated, double* prediction,
                                            double* squaredError) noexcept {
    return RunCall("Call", updated, [&] {
        if (!updated || !prediction || !squaredError) return ORV_E_NULLARG;
        if (!m_fileState.Usable()) return ORV_E_NORESULTBLOCK;
        QxReconfigGuard guard(Busy());  // apart from parameter writes that reconfigure
        const HRESULT hr = m_algorithm.Execute({m_inputs.ValueData(), m_inputs.Count()}, learn != 0, Value(0),
                                               updated, prediction, squaredError, CoefficientOutputs());
        if (QX_SUCCEEDED(hr)) m_dirty = true;
        return hr;
    });
}

HRESULT CQxOrvLinearRegressionFitting::getResults(double* prediction, double* squaredError) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!prediction || !squaredError) return ORV_E_NULLARG;
        // Also refreshes m_coefficients from the algorithm, so getChannelOutputValue afterwards
        // matches the two results returned here.
        return m_algorithm.GetResults(prediction, squaredError, CoefficientOutputs());
    });
}

HRESULT CQxOrvLinearRegressionFitting::getChannelOutputValue(uint32_t index, double* value, uint32_t size,
                                                             uint16_t type) noexcept {
    return RunMethod("getChannelOutputValue", kInputOrResultMethod, [&] {
        if (!value) return ORV_E_NULLARG;
        // Index 0 is the intercept and index k the coefficient of channel k, so three channels
        // allow 0 to 3.
        if (index >= m_coefficients.size()) return ORV_E_OUTPUTCHANNEL;
        if (size != sizeof(double)) return ORV_E_OUTPUTSIZE;
        if (type != kTypeFloat64) return ORV_E_TYPENOTSUPPORTED;
        *value = m_coefficients[index];
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvLinearRegressionFitting)
