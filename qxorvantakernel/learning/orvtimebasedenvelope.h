// Time-based envelope: monitors one signal against a taught path. A start
// edge begins a run; the run's i-th sample is classified against a band
// (absolute or relative width) around the path's i-th value as inside, below
// or above, and the classes are counted. The run ends by itself when the
// path's values are used up. The path is checked at each entry to OP, and
// each run takes it as it stands then (a set saved anew meanwhile is checked
// and played) and reads it chunk by chunk.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/learning/learnedset.h"

namespace QxOrvantaLibrary {

template <class T>
class BandModeBase {
public:
    explicit BandModeBase(T width) noexcept : width_(width) {}
    virtual ~BandModeBase() = default;
    virtual void Execute(T taught, T* lower, T* upper) const noexcept = 0;

    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }

protected:
    T width_;
};
class BandModeExecAbs final : public BandModeBase<double> {
public:
    using BandModeBase::BandModeBase;
    void Execute(double t, double* lower, double* upper) const noexcept override {
        *lower = t - width_;
        *upper = t + width_;
    }
};
// With a negative taught value the lower limit lies above the upper one.
class BandModeExecRel final : public BandModeBase<double> {
public:
    using BandModeBase::BandModeBase;
    void Execute(double t, double* lower, double* upper) const noexcept override {
        *lower = t - t * width_ * 0.01;
        *upper = t * width_ * 0.01 + t;
    }
};

class TimeBasedEnvelope_1Ch : public virtual OrvBase {
public:
    ~TimeBasedEnvelope_1Ch() override { delete band_; }
    // A new band object: 0xA2042016 for a mode outside 1-2, 0xA2042001 without
    // memory (both flags then clear, the old band gone).
    HRESULT SetBand(uint16_t mode, double width) noexcept;
    bool HasBand() const noexcept { return band_ != nullptr; }
    // Classifies x against the band around t; limits into lower and upper.
    void Classify(double x, double t, double* lower, double* upper) noexcept;
    void ClearCounts() noexcept {
        cls = 0;
        inside = false;
        countInside = countBelow = countAbove = runs = 0;
    }

    uint16_t cls = 0;  // 0 none, 1 inside, 2 below, 3 above
    bool inside = false;
    uint64_t countInside = 0, countBelow = 0, countAbove = 0, runs = 0;

private:
    BandModeBase<double>* band_ = nullptr;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaBandMode = 0x02040182;
inline constexpr uint32_t kParaBandWidth = 0x02040183;

struct IQxOrvTimeBasedEnvelope_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040207);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint8_t start, uint8_t* running, double* taught, double* lower, double* upper,
                         uint8_t* inside, uint16_t* cls, uint64_t* runs, uint64_t* countInside,
                         uint64_t* countBelow, uint64_t* countAbove, uint64_t* sampleIndex) noexcept = 0;  // 5
    virtual HRESULT pollFileState() noexcept = 0;                                                        // 6
    virtual HRESULT resetFileState() noexcept = 0;                                                       // 7
    virtual HRESULT getFileState(uint16_t* state) noexcept = 0;                                          // 8
    virtual HRESULT isFileBusy(bool* busy) noexcept = 0;                                                 // 9
    virtual HRESULT getHeader(void* buffer, uint32_t size) noexcept = 0;                                 // 10
    virtual HRESULT Configure(uint16_t bandMode, double bandWidth, uint32_t chunkLength, uint32_t value,
                              const char* path, uint8_t invertStart) noexcept = 0;                       // 11
};

// Area 1.
struct EnvelopeOutputs {
    uint8_t running;
    uint8_t reserved1[7];
    double taught;
    double lower;
    double upper;
    uint8_t inside;
    uint8_t reserved33;
    uint16_t cls;
    uint8_t reserved36[4];
    uint64_t runs;
    uint64_t countInside;
    uint64_t countBelow;
    uint64_t countAbove;
    uint64_t sampleIndex;
};
static_assert(sizeof(EnvelopeOutputs) == 80 && offsetof(EnvelopeOutputs, cls) == 34 &&
              offsetof(EnvelopeOutputs, sampleIndex) == 72);

// Value, time, start, enable, reset; the value's inversion follows the start's.
inline constexpr QxInputs kEnvelopeInputs{
    .values = 1, .flags = 1, .mandatoryFlags = 3, .convertEveryCycle = true, .invertId = 0x02040106};

class CQxOrvTimeBasedEnvelope_1Ch final
    : public CQxOrvInputModule<CQxOrvTimeBasedEnvelope_1Ch, IQxOrvTimeBasedEnvelope_1Ch, kEnvelopeInputs,
                               EnvelopeOutputs>,
      public QxOrvantaKernelFileIo::TaughtPathParams {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040207);
    static constexpr char kClassName[] = "CQxOrvTimeBasedEnvelope_1Ch";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "start link"}};

    CQxOrvTimeBasedEnvelope_1Ch() noexcept;

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint8_t start, uint8_t* running, double* taught, double* lower, double* upper, uint8_t* inside,
                 uint16_t* cls, uint64_t* runs, uint64_t* countInside, uint64_t* countBelow, uint64_t* countAbove,
                 uint64_t* sampleIndex) noexcept override;
    HRESULT pollFileState() noexcept override { return m_fileState.Poll(); }
    HRESULT resetFileState() noexcept override { return m_fileState.ResetState(); }
    HRESULT getFileState(uint16_t* state) noexcept override { return m_fileState.Read(state); }
    HRESULT isFileBusy(bool* busy) noexcept override { return m_fileState.IsBusy(busy); }
    HRESULT getHeader(void* buffer, uint32_t size) noexcept override;
    HRESULT Configure(uint16_t bandMode, double bandWidth, uint32_t chunkLength, uint32_t value, const char* path,
                      uint8_t invertStart) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckStoredPath(uint32_t) noexcept;
    HRESULT ReadBandMode(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteBandMode(uint32_t length, const void* data) noexcept;
    HRESULT ReadBandWidth(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteBandWidth(uint32_t length, const void* data) noexcept;

    HRESULT Reconfigure() noexcept { return RunConfigureBody([] {}); }
    HRESULT ConfigureStored() noexcept { return Reconfigure(); }
    HRESULT ConfigureBody() noexcept;
    void OnSafeopReached() noexcept { m_fileState.Reached(); }
    HRESULT OnRegistered() noexcept;
    HRESULT OnReset() noexcept;
    void PartialReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept { return Step(In().Flag(0), Out()); }

    HRESULT Step(uint8_t start, EnvelopeOutputs& out) noexcept;
    void CopyCounts(EnvelopeOutputs& out) const noexcept;

    // Parameters beside the chunk length, the non-zero value and the path.
    uint16_t m_bandMode = 1;
    double m_bandWidth = 10.0;
    uint8_t m_invertStart = 0;

    QxOrvantaLibrary::TimeBasedEnvelope_1Ch m_algorithm;
    QxOrvantaKernelFileIo::LearnedFileState m_fileState;
    QxOrvantaKernelFileIo::TaughtPathSource m_taught;
    bool m_running = false, m_prevStart = false;
    uint64_t m_sampleIndex = 0;
    EnvelopeOutputs m_callOut{};  // what the method road last gave out
    QxOrvantaKernelFileIo::LearnedPathReader m_reader;
};

}  // namespace QxOrvantaKernelQxCom
