// The last n values of one signal as a window, newest first: moved by one with
// every sample (mode 1) or published as a whole batch of n samples (mode 2).
// The window carries the unit of its values: a new decimal exponent rescales
// the kept values, a new unit word restarts the window. Area 3 holds the
// window for other objects to bind to.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/orvwindowbuffer.h"

namespace QxOrvantaLibrary {

class BatchNShift_1Ch : public WindowAlgorithm {
public:
    static constexpr int16_t kShift = 1;
    static constexpr int16_t kBatch = 2;

    // Not initialised 0xA2042022; a mode other than 1 or 2 0xA2042025 (stored,
    // not configured). Restarts the window.
    HRESULT Configure(int16_t mode) noexcept;
    // Every published value 0.0, no samples, no unit taken (the batch stays).
    void Reset() noexcept;

    // One sample x with decimal exponent e and unit word u; the window goes to
    // [outBegin, outEnd), which must hold n values.
    HRESULT Execute(double x, int32_t e, uint32_t u, double* outBegin, double* outEnd, uint8_t* newResult,
                    int32_t* exponentOut, uint32_t* unitOut) noexcept;
    // The window and its unit as they stand; the range must hold n values.
    HRESULT CopyOutputs(double* outBegin, double* outEnd, int32_t* exponentOut, uint32_t* unitOut) noexcept;
    // The window into a caller's buffer of n values.
    void CopyWindow(double* out) const noexcept { window_.CopyTo(out); }

private:
    uint32_t count_ = 0;         // mode 1: samples since the reset, up to n; mode 2: in the batch
    uint8_t unitSet_ = 0;
    int16_t mode_ = 0;
    int32_t exponent_ = 0;       // of the published window
    int32_t batchExponent_ = 0;  // of the values collected in the batch
    uint32_t unit_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaBatchMode = 0x02040111;
inline constexpr uint32_t kParaBatchLength = 0x02040203;

struct IQxOrvBatchNShift_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040123);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                 // 5
    virtual HRESULT Call(bool* newResult, int32_t* exponent, uint32_t* unit) noexcept = 0;          // 6
    virtual HRESULT getChannelOutputValue(uint32_t index, void* out, uint32_t size,
                                          uint16_t type) noexcept = 0;                               // 7
    virtual HRESULT getOutputArray(void* buffer, uint32_t size) noexcept = 0;                        // 8
    virtual HRESULT checkOutputSize(uint32_t size) noexcept = 0;                                     // 9
    virtual HRESULT Init(uint32_t n) noexcept = 0;                                                   // 10
    virtual HRESULT Configure(uint16_t mode) noexcept = 0;                                           // 11
};

// Area 1.
struct BatchNShiftOutputs {
    uint8_t newValue;
    uint8_t reserved[3];
    int32_t exponent;
    uint32_t unit;
};
static_assert(sizeof(BatchNShiftOutputs) == 12);

class CQxOrvBatchNShift_1Ch final
    : public CQxOrvWindowModule<CQxOrvBatchNShift_1Ch, IQxOrvBatchNShift_1Ch, BatchNShiftOutputs,
                                QxOrvantaLibrary::BatchNShift_1Ch> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040123);
    static constexpr char kClassName[] = "CQxOrvBatchNShift_1Ch";

    HRESULT Call(bool* newResult, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getOutputArray(void* buffer, uint32_t size) noexcept override;
    HRESULT checkOutputSize(uint32_t size) noexcept override;
    HRESULT Configure(uint16_t mode) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    HRESULT Reconfigure() noexcept;  // a mode write configures the algorithm alone
    HRESULT ConfigureStored() noexcept { return IsInitialized() ? Configure(m_mode) : S_OK; }
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint16_t m_mode = 1;
};

}  // namespace QxOrvantaKernelQxCom
