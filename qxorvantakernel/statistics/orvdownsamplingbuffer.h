// Every n-th sample of one signal kept in a buffer of the last N taken
// samples, newest first: moved by one with every taken sample (mode 1) or
// published as a whole block of N taken samples (mode 2). Area 3 holds the
// buffer for other objects to bind to.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/orvwindowbuffer.h"

namespace QxOrvantaLibrary {

class DownsamplingBuffer_1Ch : public WindowAlgorithm {
public:
    static constexpr int16_t kRolling = 1;
    static constexpr int16_t kBlock = 2;

    // Not initialised 0xA2042022; factor 0 0xA2042011, else a mode other than
    // 1 or 2 0xA2042025 (both stored, not configured). Restarts the counting.
    HRESULT Configure(uint32_t factor, int16_t mode) noexcept;
    // Every published value 0.0, counting from the start (the block stays).
    void Reset() noexcept;

    // One sample; the buffer goes to [outBegin, outEnd), which must hold N values.
    HRESULT Execute(double x, double* outBegin, double* outEnd, uint8_t* newResult) noexcept;
    HRESULT CopyOutputs(double* outBegin, double* outEnd) noexcept;

private:
    // Samples since the last taken one, and taken samples since the start:
    // the sample counter modulo the factor and divided by it, which never wrap.
    uint32_t phase_ = 0;
    uint64_t taken_ = 0;
    uint32_t blockCount_ = 0;
    int16_t mode_ = 0;
    uint32_t factor_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaBufferLength = 0x02040006;
inline constexpr uint32_t kParaBufferMode = 0x02040111;
inline constexpr uint32_t kParaBufferFactor = 0x02040172;

struct IQxOrvDownsamplingBuffer_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040118);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                 // 5
    virtual HRESULT getChannelOutputValue(uint32_t index, void* out, uint32_t size,
                                          uint16_t type) noexcept = 0;                               // 6
    virtual HRESULT Call(bool* newResult) noexcept = 0;                                              // 7
    virtual HRESULT Init(uint32_t n) noexcept = 0;                                                   // 8
    virtual HRESULT Configure(uint32_t factor, uint16_t mode) noexcept = 0;                          // 9
};

// Area 1.
struct DownsamplingBufferOutputs {
    uint8_t newValue;
    uint8_t reserved[11];
};
static_assert(sizeof(DownsamplingBufferOutputs) == 12);

class CQxOrvDownsamplingBuffer_1Ch final
    : public CQxOrvWindowModule<CQxOrvDownsamplingBuffer_1Ch, IQxOrvDownsamplingBuffer_1Ch, DownsamplingBufferOutputs,
                                QxOrvantaLibrary::DownsamplingBuffer_1Ch> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040118);
    static constexpr char kClassName[] = "CQxOrvDownsamplingBuffer_1Ch";

    HRESULT Call(bool* newResult) noexcept override;
    HRESULT Configure(uint32_t factor, uint16_t mode) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    HRESULT CheckFactor(uint32_t factor) noexcept;
    HRESULT Reconfigure() noexcept;  // mode and factor writes configure the algorithm alone
    HRESULT ConfigureStored() noexcept { return IsInitialized() ? Configure(m_factor, m_mode) : S_OK; }
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint16_t m_mode = 1;
    uint32_t m_factor = 1;
};

}  // namespace QxOrvantaKernelQxCom
