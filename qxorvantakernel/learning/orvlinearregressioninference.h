// Linear regression inference: evaluates b0 + b1 x1 + ... + bN xN with
// coefficients from a parameter, from ConfigureChannel calls or from the set
// a fitting module stored. It learns nothing and never writes a file.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/learning/learnedset.h"
#include "qxorvantakernel/learning/orvlinearregressionfitting.h"

namespace QxOrvantaLibrary {

class LinearRegressionInference : public virtual OrvBase {
public:
    // n channels, n+1 zero coefficients, initialised and not configured.
    // 0xA204100C for 0, 0xA2042001 without memory.
    HRESULT SetupMemory(uint32_t n) noexcept;
    // 0xA2042022 not initialised, 0xA2043003 a count other than N+1,
    // 0xA2042024 a NaN; a failure changes nothing.
    HRESULT SetCoefficients(std::span<const double> coefficients) noexcept;
    void Unconfigure() noexcept { configured_ = 0; }
    HRESULT Execute(std::span<const double> x, uint8_t* valid, double* prediction) noexcept;

    double LastPrediction() const noexcept { return lastPrediction_; }
    void ClearPrediction() noexcept { lastPrediction_ = 0.0; }
    uint32_t Channels() const noexcept { return n_; }
    std::span<const double> Coefficients() const noexcept { return {b_.data(), b_.size()}; }

private:
    Vector<double> b_;
    uint32_t n_ = 0;
    double lastPrediction_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaInferenceCoefficients = 0x02040301;
inline constexpr uint32_t kParaInferenceReserved = 0x02040005;
// Most values a stored model may have: N+1 coefficients within a 32-bit area.
inline constexpr uint64_t kMaxStoredCoefficients = uint64_t(QxOrvantaLibrary::kMaxRegressionChannels) + 1;

struct IQxOrvLinearRegressionInference : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041202);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;                   // 4
    virtual HRESULT Call(uint8_t* valid, double* prediction) noexcept = 0;        // 5
    virtual HRESULT getResults(double* prediction) noexcept = 0;                  // 6
    virtual HRESULT getFileState(uint16_t* state) noexcept = 0;                   // 7
    virtual HRESULT isFileBusy(bool* busy) noexcept = 0;                          // 8
    virtual HRESULT getHeader(void* buffer, uint32_t size) noexcept = 0;          // 9
    virtual HRESULT ConfigureChannel(uint32_t index, double coefficient) noexcept = 0;  // 10
    virtual HRESULT Configure() noexcept = 0;                                     // 11
    virtual HRESULT pollFileState() noexcept = 0;                                 // 12
};

// Area 1.
struct RegressionInferenceOutputs {
    uint8_t valid;
    uint8_t reserved[7];
    double prediction;
};
static_assert(sizeof(RegressionInferenceOutputs) == 16);

class CQxOrvLinearRegressionInference final
    : public CQxOrvInputModule<CQxOrvLinearRegressionInference, IQxOrvLinearRegressionInference, QxInputs{.values = 0},
                               RegressionInferenceOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041202);
    static constexpr char kClassName[] = "CQxOrvLinearRegressionInference";

    CQxOrvLinearRegressionInference() noexcept;

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint8_t* valid, double* prediction) noexcept override;
    HRESULT getResults(double* prediction) noexcept override;
    HRESULT getFileState(uint16_t* state) noexcept override;
    HRESULT isFileBusy(bool* busy) noexcept override {
        if (busy) *busy = false;
        return S_OK;
    }
    HRESULT getHeader(void* buffer, uint32_t size) noexcept override;
    HRESULT ConfigureChannel(uint32_t index, double coefficient) noexcept override;
    HRESULT Configure() noexcept override;
    HRESULT pollFileState() noexcept override { return S_OK; }

    const QxOrvantaLibrary::LinearRegressionInference& Algorithm() const noexcept { return m_algorithm; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT CheckReserved(uint32_t value) noexcept { return value == 0 ? ORV_E_FILESETTING2 : S_OK; }
    HRESULT ReadCoefficients(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteCoefficients(uint32_t length, const void* data) noexcept;
    HRESULT ReadPath(uint32_t* length, void* buffer) noexcept;
    HRESULT WritePath(uint32_t length, const void* data) noexcept;

    HRESULT ConfigureStored() noexcept { return Configure(); }
    HRESULT SetupMemory() noexcept;  // a new channel count written
    HRESULT InitMemory() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    void OnSafeopReached() noexcept { m_fileState = 2; }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT LoadCoefficients() noexcept;
    HRESULT LoadCoefficientsOnce() noexcept;  // one load; LoadCoefficients loads again when a save replaced the set meanwhile
    std::span<const double> ChannelValues() const noexcept { return {m_inputs.ValueData(), m_inputs.Count()}; }

    uint32_t m_channels = 1;
    uint32_t m_reserved = 6000;
    char m_path[kRegressionPathBytes] = {};
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, converted values
    QxOrvantaLibrary::Vector<double> m_coefficients;  // what Configure hands to the algorithm
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::LinearRegressionInference m_algorithm;
    uint16_t m_fileState = 0;
    QxOrvantaKernelFileIo::TaughtPathHeader m_header;  // from the last description read
    QxOrvantaKernelFileIo::SetNames m_names;
    QxOrvantaKernelFileIo::LearnedSetReader m_check;
};

}  // namespace QxOrvantaKernelQxCom
