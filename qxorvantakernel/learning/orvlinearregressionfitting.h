// Linear regression fitting: learns b0..bN of b0 + b1 x1 + ... + bN xN from
// samples (x1..xN, y) by mini-batch gradient descent on the squared error,
// starting from coefficients fitted through the first two samples. In cyclic
// mode each OP phase writes a partial set and moves it over the stored model
// when it ends having learned; it can start from the stored model.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/learning/learnedset.h"

namespace QxOrvantaLibrary {

// Largest channel count whose N+1 coefficients still fit an area addressed with 32 bits.
inline constexpr uint32_t kMaxRegressionChannels = UINT32_MAX / sizeof(double) - 1;

// b0, then b_k x_k added for ascending k, each product formed first: every
// module evaluates a model in this order, so equal inputs give equal bits.
inline double PredictLinear(const double* x, const double* b, uint32_t n) noexcept {
    double s = b[0];
    for (uint32_t k = 1; k <= n; ++k) s = s + b[k] * x[k - 1];
    return s;
}

class LinearRegressionFitting : public virtual OrvBase {
public:
    LinearRegressionFitting() noexcept { Reset(); }

    // n channels: coefficients, gradient sums and first sample of n+1 zeros,
    // batch counter 0, initialised. 0xA204100C for 0, 0xA2042001 without
    // memory (initialised then clear). Not configured afterwards.
    HRESULT SetupMemory(uint32_t n) noexcept;
    // Reset, then the settings; configured.
    void Configure(bool fitIntercept, double rate, uint32_t batch) noexcept;

    HRESULT Execute(std::span<const double> x, bool learn, double y, uint8_t* updated, double* prediction,
                    double* squaredError, std::span<double> coefficients) noexcept;
    double Predict(const double* x) const noexcept { return PredictLinear(x, b_.data(), n_); }
    HRESULT GetResults(double* prediction, double* squaredError, std::span<double> coefficients) const noexcept;
    HRESULT Reset() noexcept;
    // Stored coefficients become the model, which counts as started:
    // 0xA2042022 not initialised, 0xA2043003 a count other than N+1.
    HRESULT Load(std::span<const double> coefficients) noexcept;

    bool Started() const noexcept { return started_; }
    uint32_t Channels() const noexcept { return n_; }
    std::span<const double> Coefficients() const noexcept { return {b_.data(), b_.size()}; }

private:
    void Start(std::span<const double> x, double y) noexcept;
    void Fill(Vector<double>& v) noexcept {
        for (double& d : v) d = 0.0;
    }

    double lastPrediction_ = 0.0;
    double lastSquaredError_ = 0.0;
    Vector<double> gradient_;
    Vector<double> b_;
    Vector<double> first_;  // y, then x1..xN of the first learning sample
    bool started_ = false;
    uint32_t samplesBeforeStart_ = 0;
    uint32_t n_ = 0;
    bool fitIntercept_ = true;
    double rate_ = 0.001;
    uint32_t batch_ = 1;
    uint64_t batchCounter_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaRegressionChannels = 0x02040006;
inline constexpr uint32_t kParaRegressionChannelTypes = 0x02040102;
inline constexpr uint32_t kParaRegressionChannelInverts = 0x02040105;
inline constexpr uint32_t kParaLearnInvert = 0x02040106;
inline constexpr uint32_t kParaDependentInvert = 0x02040107;
inline constexpr uint32_t kParaRegressionPath = 0x02040141;
inline constexpr uint32_t kParaLoadStored = 0x02040186;
inline constexpr uint32_t kParaLearningRate = 0x02040301;
inline constexpr uint32_t kParaBatchSize = 0x02040302;
inline constexpr uint32_t kParaFitIntercept = 0x02040311;
inline constexpr uint32_t kRegressionPathBytes = QxOrvantaKernelFileIo::kSetPathParamBytes;
inline constexpr char kDefaultRegressionPath[] = "C:\\Quexal\\3.1\\Boot\\LinearRegressionCoefficients.tas";

struct IQxOrvLinearRegressionFitting : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041201);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;                                     // 4
    virtual HRESULT setDependentValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 5
    virtual HRESULT Call(uint8_t learn, uint8_t* updated, double* prediction,
                         double* squaredError) noexcept = 0;                                        // 6
    virtual HRESULT getResults(double* prediction, double* squaredError) noexcept = 0;              // 7
    virtual HRESULT getChannelOutputValue(uint32_t index, double* value, uint32_t size,
                                          uint16_t type) noexcept = 0;                              // 8
    virtual HRESULT pollFileState() noexcept = 0;                                                   // 9
    virtual HRESULT resetFileState() noexcept = 0;                                                  // 10
    virtual HRESULT getFileState(uint16_t* state) noexcept = 0;                                     // 11
    virtual HRESULT isFileBusy(bool* busy) noexcept = 0;                                            // 12
    virtual HRESULT Configure(uint8_t fitIntercept, double learningRate, uint32_t batchSize, uint32_t reserved,
                              uint8_t loadStored, const char* path) noexcept = 0;                   // 13
};

// Area 1.
struct RegressionFittingOutputs {
    uint8_t updated;
    uint8_t reserved[7];
    double prediction;
    double squaredError;
};
static_assert(sizeof(RegressionFittingOutputs) == 24);

// Dependent value, time, learn, enable, reset; the channels live in area 2.
inline constexpr QxInputs kRegressionFittingInputs{.values = 1, .flags = 1, .invertId = kParaDependentInvert};

class CQxOrvLinearRegressionFitting final
    : public CQxOrvInputModule<CQxOrvLinearRegressionFitting, IQxOrvLinearRegressionFitting,
                               kRegressionFittingInputs, RegressionFittingOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041201);
    static constexpr char kClassName[] = "CQxOrvLinearRegressionFitting";
    static constexpr QxParamName kFrameParamNames[] = {
        {0x02040101, "dependent type code"},
        {kParaDependentInvert, "dependent inversion"},
        {0x02041001, "dependent value link"},
        {0x02041013, "learn link"},
    };

    CQxOrvLinearRegressionFitting() noexcept;
    ~CQxOrvLinearRegressionFitting();

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT setDependentValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return SetChannelValue(1, data, size, type, "setDependentValue");
    }
    HRESULT Call(uint8_t learn, uint8_t* updated, double* prediction, double* squaredError) noexcept override;
    HRESULT getResults(double* prediction, double* squaredError) noexcept override;
    HRESULT getChannelOutputValue(uint32_t index, double* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT pollFileState() noexcept override { return m_fileState.Poll(); }
    HRESULT resetFileState() noexcept override { return m_fileState.ResetState(); }
    HRESULT getFileState(uint16_t* state) noexcept override { return m_fileState.Read(state); }
    HRESULT isFileBusy(bool* busy) noexcept override { return m_fileState.IsBusy(busy); }
    HRESULT Configure(uint8_t fitIntercept, double learningRate, uint32_t batchSize, uint32_t reserved,
                      uint8_t loadStored, const char* path) noexcept override;

    const QxOrvantaLibrary::LinearRegressionFitting& Algorithm() const noexcept { return m_algorithm; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    static HRESULT CheckConfiguration(double rate, uint32_t batch, uint32_t reserved, const char* path) noexcept;
    HRESULT CheckRate(double rate) noexcept { return CheckConfiguration(rate, m_batch, m_reserved, m_path); }
    HRESULT CheckBatch(uint32_t batch) noexcept { return CheckConfiguration(m_rate, batch, m_reserved, m_path); }
    HRESULT ReadPath(uint32_t* length, void* buffer) noexcept;
    HRESULT WritePath(uint32_t length, const void* data) noexcept;

    HRESULT Reconfigure() noexcept { return Configure(m_fitIntercept, m_rate, m_batch, m_reserved, m_load, m_path); }
    HRESULT ConfigureStored() noexcept { return Reconfigure(); }
    HRESULT ConfigureBody() noexcept;  // working values, algorithm and set from the stored settings
    HRESULT SetupMemory() noexcept;  // the working memory for N channels
    HRESULT OnPreopToSafeop() noexcept;
    void OnSafeopReached() noexcept { m_fileState.Reached(); }
    HRESULT OnRegistered() noexcept;
    void OnUnregistered() noexcept;
    HRESULT OnLeaveOp() noexcept;
    // The save owed since the phase left its task (AfterOwedSave).
    HRESULT SaveOwed(const QxMethodText& method, bool lastTry) noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnCycle(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept;
    HRESULT CycleStep() noexcept;

    // Last time, channel and dependent values, dirty flag and coefficient outputs.
    void ClearAll() noexcept;
    HRESULT LoadStored() noexcept;
    HRESULT LoadStoredOnce() noexcept;  // one load; LoadStored loads again when a save replaced the set meanwhile
    std::span<double> CoefficientOutputs() noexcept { return {m_coefficients.data(), m_coefficients.size()}; }
    QxOrvantaKernelFileIo::TeachMetadata Metadata(bool saved) const noexcept {
        const uint64_t values = saved ? m_coefficients.size() : 0;
        return {saved, 0, saved ? 1u : 0u, values, QxOrvantaKernelFileIo::kTeachTypeRegression};
    }

    // Parameters.
    uint32_t m_channels = 1;
    uint8_t m_fitIntercept = 1;
    double m_rate = 0.001;
    uint32_t m_reserved = 1;
    uint32_t m_batch = 1;
    uint8_t m_load = 1;
    char m_path[kRegressionPathBytes] = {};
    uint8_t m_learnInvert = 0;

    QxChannelInputs m_inputs;  // channel type codes, inversion flags, area 2, converted values
    QxOrvantaLibrary::Vector<double> m_coefficients;  // area 3
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::LinearRegressionFitting m_algorithm;
    QxOrvantaKernelFileIo::LearnedFileState m_fileState;
    bool m_dirty = false;
    uint64_t m_cycleTime = 0;  // time input of the last cycle: the save time
    // The save of the phase left OP with: due until it is done (a leave that
    // failed tries it again), at its save time.
    bool m_commitDue = false;
    uint64_t m_commitTime = 0;
    QxOrvantaKernelFileIo::LearnedSetWriter m_set;
    QxOrvantaKernelFileIo::LearnedSetReader m_check;
};

}  // namespace QxOrvantaKernelQxCom
