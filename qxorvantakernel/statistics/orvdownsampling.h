// Every n-th sample of one signal, published with its time and unit and
// held until the next publication. The first sample after a configuration,
// a reset or the start of cyclic operation is published at once.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

class Downsampling_1Ch : public virtual OrvBase {
public:
    // Factor n, counting restarted; both flags tell n not 0 (0 answers 0xA2042011).
    HRESULT Configure(uint32_t n) noexcept;
    // The next sample is published at once; the kept time becomes 0.
    void Restart() noexcept;
    // One sample with its time and unit. *newResult when it was published;
    // the kept sample is handed out. A NaN value is not counted. Not
    // configured 0xA2043007.
    HRESULT Execute(double value, uint64_t time, int32_t exponent, uint32_t unitWord, uint8_t* newResult,
                    double* valueOut, uint64_t* timeOut, int32_t* exponentOut, uint32_t* unitWordOut) noexcept;
    // The kept sample; not configured 0xA2043007.
    HRESULT CopyResults(double* value, uint64_t* time, int32_t* exponent, uint32_t* unitWord) const noexcept;

private:
    uint32_t count_ = 1;  // samples since the last publication
    uint32_t factor_ = 0;
    double value_ = 0.0;
    uint64_t time_ = 0;
    int32_t exponent_ = 0;
    uint32_t unitWord_ = 0;
};

// Inline: the cyclic road calls them every cycle.
inline HRESULT Downsampling_1Ch::CopyResults(double* value, uint64_t* time, int32_t* exponent,
                                             uint32_t* unitWord) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *value = value_;
    *time = time_;
    *exponent = exponent_;
    *unitWord = unitWord_;
    return S_OK;
}

inline HRESULT Downsampling_1Ch::Execute(double value, uint64_t time, int32_t exponent, uint32_t unitWord,
                                         uint8_t* newResult, double* valueOut, uint64_t* timeOut, int32_t* exponentOut,
                                         uint32_t* unitWordOut) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!QxOrvantaKernelQxCom::IsNaN(value) && ++count_ >= factor_) {
        value_ = value;
        time_ = time;
        exponent_ = exponent;
        unitWord_ = unitWord;
        count_ = 0;
        *newResult = 1;
    }
    return CopyResults(valueOut, timeOut, exponentOut, unitWordOut);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaDownsamplingFactor = 0x02040172;

struct IQxOrvDownsampling_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040122);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unitWord) noexcept = 0;  // 5
    virtual HRESULT Call(uint64_t time, bool* newResult, double* value, uint64_t* valueTime, int32_t* exponent,
                         uint32_t* unitWord) noexcept = 0;  // 6
    virtual HRESULT getResults(double* value, uint64_t* valueTime, int32_t* exponent,
                               uint32_t* unitWord) noexcept = 0;  // 7
    virtual HRESULT Configure(uint32_t factor) noexcept = 0;      // 8
};

// Area 1.
struct DownsamplingOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    double value;
    uint64_t time;
    int32_t exponent;
    uint32_t unitWord;
};
static_assert(sizeof(DownsamplingOutputs) == 32);

class CQxOrvDownsampling_1Ch final : public CQxOrvInputModule<CQxOrvDownsampling_1Ch, IQxOrvDownsampling_1Ch,
                                                              QxInputs{.values = 1}, DownsamplingOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040122);
    static constexpr char kClassName[] = "CQxOrvDownsampling_1Ch";

    CQxOrvDownsampling_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return SetChannelValue(1, data, size, type);
    }
    HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unitWord) noexcept override {
        return SetChannelValueUnit(1, data, size, type, exponent, unitWord);
    }
    HRESULT Call(uint64_t time, bool* newResult, double* value, uint64_t* valueTime, int32_t* exponent,
                 uint32_t* unitWord) noexcept override;
    HRESULT getResults(double* value, uint64_t* valueTime, int32_t* exponent, uint32_t* unitWord) noexcept override;
    HRESULT Configure(uint32_t factor) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckFactor(uint32_t factor) noexcept { return factor == 0 ? ORV_E_WINDOWRANGE : S_OK; }
    // A factor write configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_factor); }
    HRESULT ConfigureStored() noexcept { return Configure(m_factor); }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint32_t m_factor = 1;
    QxOrvantaLibrary::Downsampling_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
