// Local minima, maxima and (optionally) inflection points of one signal, each
// confirmed once the signal has moved away from it by more than a hysteresis.
// For each kind the last value, its time and how many were found; for
// inflection points also the slope there (a difference per sample).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxML {

// Library code of a hysteresis the detector does not take.
inline constexpr uint32_t kLibBadHysteresis = 0x1800;

template <class T>
class CurveSketcher {
public:
    virtual ~CurveSketcher() = default;

    bool IsInitialised() const noexcept { return initialised_; }
    bool IsConfigured() const noexcept { return configured_; }

    // Once initialised the settings are taken as they are and the state stays;
    // before, a negative hysteresis answers 0x1800 and changes nothing, else
    // the detector starts afresh.
    QxOrvantaLibrary::LibraryResult Configure(T h1, bool inflection, T h2) noexcept;
    // Starts afresh (state and results) when initialised; the settings stay.
    void Reset() noexcept;
    // One sample; 0x110 while not configured.
    QxOrvantaLibrary::LibraryResult Step(T x, uint64_t t) noexcept;
    // Minimum, maximum and inflection value, time and count (index 0, 1, 2),
    // the inflection slope in slope[0]; 0x110 not configured, 0x2032 a short array.
    QxOrvantaLibrary::LibraryResult GetResults(std::span<T> values, std::span<uint64_t> times,
                                               std::span<uint64_t> counts, std::span<T> slope) const noexcept;

private:
    void Restart() noexcept;

    T extremumHysteresis_ = 0;
    T inflectionHysteresis_ = 0;
    bool inflection_ = false;
    T valueReference_ = 0;
    T candidateValue_ = 0;
    T previousValue_ = 0;
    T slopeReference_ = 0;
    int32_t valueDirection_ = 0;
    int32_t slopeDirection_ = kNoDirection;
    uint64_t referenceTime_ = 0;
    uint64_t candidateTime_ = 0;
    bool slopeStarted_ = false;
    bool valueStarted_ = false;
    std::array<T, 3> values_{};  // minimum, maximum, inflection
    std::array<uint64_t, 3> times_{};
    std::array<uint64_t, 3> counts_{};
    T inflectionSlope_ = 0;
    bool initialised_ = false;
    bool configured_ = false;

    static constexpr int32_t kNoDirection = 2;
};

}  // namespace QxML

namespace QxOrvantaLibrary {

// Where a step or the held results go: the ten outputs in the order of Call.
struct CurveResultsOut {
    double* maxValue;
    uint64_t* maxTime;
    uint64_t* maxCount;
    double* minValue;
    uint64_t* minTime;
    uint64_t* minCount;
    double* inflectionValue;
    double* inflectionSlope;
    uint64_t* inflectionTime;
    uint64_t* inflectionCount;
};

class CurveSketcher_1Ch : public virtual OrvBase {
public:
    // 0x98511800 for a hysteresis that is NaN or infinite.
    static HRESULT CheckHysteresis(double h) noexcept;
    // Keeps the three; the detector's answer as a module code (a negative
    // hysteresis at the first configuration 0x98511800). Both flags tell success.
    // A NaN or infinite hysteresis answers 0x98511800 and changes nothing, so a
    // configured detector goes on with its last valid settings.
    HRESULT Configure(double h1, bool inflection, double h2) noexcept;
    // Detector afresh (when initialised) and every result 0.
    void Reset() noexcept;
    // One sample: *newResult tells success; the outputs get the results in
    // every case. A NaN is not a sample: the held results, new result false.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, const CurveResultsOut& out) noexcept;
    // Held results; 0xA2043007 not configured.
    HRESULT GetResults(const CurveResultsOut& out) noexcept;

private:
    QxOrvantaLibrary::LibraryResult Copy() noexcept;
    void Write(const CurveResultsOut& out) const noexcept;

    QxML::CurveSketcher<double> detector_;
    std::array<double, 3> values_{};  // minimum, maximum, inflection
    std::array<uint64_t, 3> times_{};
    std::array<uint64_t, 3> counts_{};
    std::array<double, 1> slope_{};
    double extremumHysteresis_ = 0.0;
    bool inflection_ = false;
    double inflectionHysteresis_ = 10.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaExtremumHysteresis = 0x02040121;
inline constexpr uint32_t kParaInflectionHysteresis = 0x02040122;
inline constexpr uint32_t kParaInflectionDetection = 0x02040311;

struct IQxOrvCurveSketcher_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040210);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, double* maxValue, uint64_t* maxTime,
                         uint64_t* maxCount, double* minValue, uint64_t* minTime, uint64_t* minCount,
                         double* inflectionValue, double* inflectionSlope, uint64_t* inflectionTime,
                         uint64_t* inflectionCount) noexcept = 0;  // 5
    virtual HRESULT getResults(double* maxValue, uint64_t* maxTime, uint64_t* maxCount, double* minValue,
                               uint64_t* minTime, uint64_t* minCount, double* inflectionValue,
                               double* inflectionSlope, uint64_t* inflectionTime,
                               uint64_t* inflectionCount) noexcept = 0;                                // 6
    virtual HRESULT Configure(double h1, bool inflection, double h2) noexcept = 0;                     // 7
};

// Area 1.
struct CurveSketcherOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    double maxValue;
    uint64_t maxTime;
    uint64_t maxCount;
    double minValue;
    uint64_t minTime;
    uint64_t minCount;
    double inflectionValue;
    double inflectionSlope;
    uint64_t inflectionTime;
    uint64_t inflectionCount;

    QxOrvantaLibrary::CurveResultsOut Targets() noexcept {
        return {&maxValue,        &maxTime,         &maxCount,       &minValue,      &minTime,
                &minCount,        &inflectionValue, &inflectionSlope, &inflectionTime, &inflectionCount};
    }
};
static_assert(sizeof(CurveSketcherOutputs) == 88);

// The value is converted in every enabled cycle, also when the time did not grow.
inline constexpr QxInputs kCurveSketcherInputs{.values = 1, .convertEveryCycle = true};

class CQxOrvCurveSketcher_1Ch final
    : public CQxOrvInputModule<CQxOrvCurveSketcher_1Ch, IQxOrvCurveSketcher_1Ch, kCurveSketcherInputs,
                               CurveSketcherOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040210);
    static constexpr char kClassName[] = "CQxOrvCurveSketcher_1Ch";

    CQxOrvCurveSketcher_1Ch() noexcept;

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, double* maxValue, uint64_t* maxTime, uint64_t* maxCount,
                 double* minValue, uint64_t* minTime, uint64_t* minCount, double* inflectionValue,
                 double* inflectionSlope, uint64_t* inflectionTime, uint64_t* inflectionCount) noexcept override;
    HRESULT getResults(double* maxValue, uint64_t* maxTime, uint64_t* maxCount, double* minValue,
                       uint64_t* minTime, uint64_t* minCount, double* inflectionValue, double* inflectionSlope,
                       uint64_t* inflectionTime, uint64_t* inflectionCount) noexcept override;
    HRESULT Configure(double h1, bool inflection, double h2) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    // A NaN or infinite hysteresis is refused before it is stored.
    HRESULT CheckHysteresis(double h) const noexcept { return QxOrvantaLibrary::CurveSketcher_1Ch::CheckHysteresis(h); }
    // A hysteresis or flag write configures the algorithm alone, in any state.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_h1, m_inflection != 0, m_h2); }
    HRESULT ConfigureStored() noexcept { return Configure(m_h1, m_inflection != 0, m_h2); }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept { return m_algorithm.GetResults(Out().Targets()); }
    HRESULT CycleStep() noexcept {
        return m_algorithm.Execute(Value(0), InputTime(), &Out().newValue, Out().Targets());
    }

    double m_h1 = 0.0;
    uint8_t m_inflection = 0;
    double m_h2 = 10.0;
    QxOrvantaLibrary::CurveSketcher_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
