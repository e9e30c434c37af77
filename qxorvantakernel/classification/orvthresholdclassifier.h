// Threshold classifier: sorts each sample of one input into class 1, 2 or 3
// by two thresholds whose order gives the direction, with the times classes 2
// and 3 were last entered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// The three comparators of a two-threshold classification and the class they
// give; the state of the class (previous, times) is the owner's.
class ThresholdClasses {
public:
    // All three destroyed, then made in order, stopping at the first failure
    // (those made stay); no memory 0xA2042001.
    HRESULT Configure(double first, double second, double tolerance) noexcept;
    // 3, 2, 1, or 0 when no comparator holds; the comparators must exist.
    uint16_t Classify(double value) const noexcept {
        if (second_->Compare(value)) return 3;
        if (first_->Compare(value)) return 2;
        return below_->Compare(value) ? 1 : 0;
    }

private:
    std::unique_ptr<ThresholdBase<double>> below_;
    std::unique_ptr<ThresholdBase<double>> second_;
    std::unique_ptr<ThresholdBase<double>> first_;
};

class ThresholdClassifier_1Ch : public virtual OrvBase {
public:
    HRESULT Configure(double first, double second, double tolerance) noexcept;
    // Not configured 0xA2043007 (only the flag written); a NaN holds class and times.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint16_t* cls, uint64_t* time2,
                    uint64_t* time3) noexcept;
    HRESULT GetResults(uint16_t* cls, uint64_t* time2, uint64_t* time3) const noexcept;
    void Reset() noexcept;

private:
    ThresholdClasses classes_;
    uint8_t hasPrevious_ = 0;
    uint16_t class_ = 0;
    uint16_t previous_ = 0;
    uint64_t time2_ = 0;
    uint64_t time3_ = 0;
    double first_ = 0.0;
    double second_ = 0.0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaFirstThreshold = 0x02040121;
inline constexpr uint32_t kParaSecondThreshold = 0x02040122;
inline constexpr uint32_t kParaClassTolerance = 0x02040007;

// Converted before the time test, so the method-mode value follows the input.
inline constexpr QxInputs kClassifierInputs1{.values = 1, .convertEveryCycle = true};

struct IQxOrvThresholdClassifier_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040201);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* time2,
                         uint64_t* time3) noexcept = 0;                                             // 5
    virtual HRESULT getResults(uint16_t* cls, uint64_t* time2, uint64_t* time3) noexcept = 0;      // 6
    virtual HRESULT Configure(double first, double second) noexcept = 0;                           // 7
};

// Area 1.
struct ThresholdClassifierOutputs {
    uint8_t newValue;
    uint8_t reserved1;
    uint16_t cls;
    uint8_t reserved2[4];
    uint64_t time2;
    uint64_t time3;
};
static_assert(sizeof(ThresholdClassifierOutputs) == 24);

class CQxOrvThresholdClassifier_1Ch final
    : public CQxOrvInputModule<CQxOrvThresholdClassifier_1Ch, IQxOrvThresholdClassifier_1Ch, kClassifierInputs1,
                               ThresholdClassifierOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvThresholdClassifier_1Ch, IQxOrvThresholdClassifier_1Ch,
                                    kClassifierInputs1, ThresholdClassifierOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040201);
    static constexpr char kClassName[] = "CQxOrvThresholdClassifier_1Ch";

    CQxOrvThresholdClassifier_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* time2, uint64_t* time3) noexcept override;
    HRESULT getResults(uint16_t* cls, uint64_t* time2, uint64_t* time3) noexcept override;
    HRESULT Configure(double first, double second) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_first, m_second); }
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    QxOrvantaLibrary::ThresholdClassifier_1Ch m_algorithm;
    double m_first = 10.0;
    double m_second = 20.0;
    double m_tolerance = 0.0;
};

}  // namespace QxOrvantaKernelQxCom
