// Turbulence intensity of one signal: over blocks of N samples that do not
// overlap, the population standard deviation divided by the mean, with that
// mean and standard deviation. Every N-th accepted sample closes a block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/powersummoments.h"

namespace QxML {

// The block logic over the moments core (order 4, population statistics).
template <class T>
class Turbulence {
public:
    virtual ~Turbulence() = default;

    bool IsSetUp() const noexcept { return setUp_ != 0; }

    // First configuration: sizes the moments (LIB_E_NOMEMORY when memory is out).
    QxOrvantaLibrary::LibraryResult SetUp(int32_t window) noexcept;
    // A new block length; an open block that already reaches it is dropped.
    // 0x110 while the moments are not sized.
    QxOrvantaLibrary::LibraryResult SetWindow(int32_t window) noexcept;
    // Empties the open block; the last block's values stay held.
    void ClearBlock() noexcept { moments_.Clear(); }

    // Adds the samples (NaNs skipped) to the open block and writes mean,
    // standard deviation and intensity of the last completed block to the
    // three places of [out, outLast): 0 when a block completed, 0xB103 while
    // it is still open; 0x110 not ready, 0x2033 not three places.
    QxOrvantaLibrary::LibraryResult Accumulate(const T* first, const T* last, T* out, T* outLast) noexcept;

private:
    static constexpr uint32_t kOrder = 4;

    uint8_t setUp_ = 0;
    uint8_t ready_ = 0;
    int32_t window_ = 0;
    T heldMean_ = 0;
    T heldSd_ = 0;
    T heldIntensity_ = 0;
    QxOrvantaLibrary::PowerSumMoments moments_;
};

}  // namespace QxML

namespace QxOrvantaLibrary {

class WtTurbulence_1Ch : public virtual OrvBase {
public:
    // Blocks are counted against a signed 32-bit length.
    static constexpr uint32_t kMaxWindow = INT32_MAX;

    // Keeps n; 0 or above kMaxWindow 0xA2042011; no memory 0xA2042001. Both
    // flags tell success.
    HRESULT Configure(uint32_t n) noexcept;
    // Empties the open block and zeroes the results.
    void Reset() noexcept;
    // One sample: *newValue when it closed a block; the outputs get the
    // results (mean, standard deviation, intensity) in every case.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newValue, double* mean, double* sd,
                    double* intensity) noexcept;
    // Not configured: 0xA2043007.
    HRESULT CopyResults(double* mean, double* sd, double* intensity) const noexcept;

private:
    QxML::Turbulence<double> turbulence_;
    std::array<double, 3> results_{};  // mean, standard deviation, intensity
    uint32_t window_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaTurbulenceWindow = 0x02040172;

struct IQxOrvWtTurbulence_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040801);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newValue, double* mean, double* sd,
                         double* intensity) noexcept = 0;                                        // 5
    virtual HRESULT getResults(double* mean, double* sd, double* intensity) noexcept = 0;         // 6
    virtual HRESULT Configure(uint32_t window) noexcept = 0;                                      // 7
};

// Area 1.
struct TurbulenceOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    double mean;
    double sd;
    double intensity;
};
static_assert(sizeof(TurbulenceOutputs) == 32);

// The value is converted in every enabled cycle, also when the time did not grow.
inline constexpr QxInputs kTurbulenceInputs{.values = 1, .convertEveryCycle = true};

class CQxOrvWtTurbulence_1Ch final
    : public CQxOrvInputModule<CQxOrvWtTurbulence_1Ch, IQxOrvWtTurbulence_1Ch, kTurbulenceInputs,
                               TurbulenceOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040801);
    static constexpr char kClassName[] = "CQxOrvWtTurbulence_1Ch";

    CQxOrvWtTurbulence_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newValue, double* mean, double* sd, double* intensity) noexcept override;
    HRESULT getResults(double* mean, double* sd, double* intensity) noexcept override;
    HRESULT Configure(uint32_t window) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckWindow(uint32_t window) noexcept;
    HRESULT Reconfigure() noexcept;  // a window write configures the algorithm alone
    HRESULT ConfigureStored() noexcept { return Configure(m_window); }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint32_t m_window = 1;
    QxOrvantaLibrary::WtTurbulence_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
