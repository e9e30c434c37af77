/*
 * Sorts samples into classes with three comparators and remembers when classes 2 and 3 were
 * entered. ThresholdClasses judges a single value without any memory; ThresholdClassifier_1Ch adds
 * the previous class and the times. The module feeds the same algorithm object from its cycle and
 * from Call, so a sample taken by one path is the previous sample of the other. Configure has to
 * succeed before Execute or GetResults give a class.
 */
#include "qxorvantakernel/classification/orvthresholdclassifier.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT ThresholdClasses::Configure(double first, double second, double tolerance) noexcept {
    below_.reset();
    second_.reset();
    first_.reset();
    // The order of the thresholds picks the operators. With 10, 20 and no tolerance they are < 10,
    // >= 10 and >= 20, so 15 is class 2 and 25 is class 3. With 20 and 10 they are > 20, <= 20 and
    // <= 10, so 15 is still class 2 but 25 is class 1. Equal thresholds count as ascending and
    // never give class 2, because the second comparator is asked first and agrees with the first.
    const bool descending = second < first;
    const int16_t belowOp = descending ? kCompareGreaterThan : kCompareLessThan;
    const int16_t reachedOp = descending ? kCompareLessThanOrEqualTo : kCompareGreaterThanOrEqualTo;
    HRESULT hr = ReplaceThreshold(below_, belowOp, first, tolerance);
    if (QX_SUCCEEDED(hr)) hr = ReplaceThreshold(first_, reachedOp, first, tolerance);
    if (QX_SUCCEEDED(hr)) hr = ReplaceThreshold(second_, reachedOp, second, tolerance);
    return hr;
}

HRESULT ThresholdClassifier_1Ch::Configure(double first, double second, double tolerance) noexcept {
    first_ = first;
    second_ = second;
    tolerance_ = tolerance;
    const HRESULT hr = classes_.Configure(first, second, tolerance);
    // After a failure some comparators are empty and Classify does not test for that, so this flag
    // has to keep Execute away from them.
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

HRESULT ThresholdClassifier_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint16_t* cls,
                                         uint64_t* time2, uint64_t* time3) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!IsNaN(value)) {
        class_ = classes_.Classify(value);
        // The first sample after a reset sets a class but stamps no time.
        if (hasPrevious_ && class_ != previous_) {
            // Samples 5, 15 and 25 at times 1, 2 and 3 with ascending thresholds 10 and 20 leave
            // time2 at 2 and time3 at 3. A jump from 5 straight to 25 stamps time3 alone, and a
            // return to class 1 stamps nothing.
            if (class_ == 3) time3_ = timestamp;
            if (class_ == 2) time2_ = timestamp;
        }
        *newResult = 1;
        previous_ = class_;
        hasPrevious_ = 1;
    }
    *cls = class_;
    *time2 = time2_;
    *time3 = time3_;
    return S_OK;
}

HRESULT ThresholdClassifier_1Ch::GetResults(uint16_t* cls, uint64_t* time2, uint64_t* time3) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *cls = class_;
    *time2 = time2_;
    *time3 = time3_;
    return S_OK;
}

// Comparators and thresholds stay, so sampling can go on without a new Configure.
void ThresholdClassifier_1Ch::Reset() noexcept {
    hasPrevious_ = 0;
    class_ = previous_ = 0;
    time2_ = time3_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvThresholdClassifier_1Ch::Params() noexcept {
    using M = CQxOrvThresholdClassifier_1Ch;
    using P = QxParams<M>;
    constexpr uint32_t kThreshold = kParamExactF64 | kParamReconfigures | kParamInitStoresOnly;
    // Static, because the returned span points into this table.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_first>(kParaFirstThreshold, kThreshold).Named("first threshold"),
        P::Field<&M::m_second>(kParaSecondThreshold, kThreshold).Named("second threshold"),
        P::Field<&M::m_tolerance>(kParaClassTolerance, kParamExactF64 | kParamReconfigures).Named("tolerance"),
    };
    return k;
}

HRESULT CQxOrvThresholdClassifier_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_first, m_second, m_tolerance);
}

HRESULT CQxOrvThresholdClassifier_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvThresholdClassifier_1Ch::CycleStep() noexcept {
    ThresholdClassifierOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.cls, &o.time2, &o.time3);
}

// Repeats the held class and times and does not touch newValue.
HRESULT CQxOrvThresholdClassifier_1Ch::OnDisabled() noexcept {
    ThresholdClassifierOutputs& o = Out();
    return m_algorithm.GetResults(&o.cls, &o.time2, &o.time3);
}

HRESULT CQxOrvThresholdClassifier_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvThresholdClassifier_1Ch::Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* time2,
                                            uint64_t* time3) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !cls || !time2 || !time3) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, cls, time2, time3);
    });
}

HRESULT CQxOrvThresholdClassifier_1Ch::getResults(uint16_t* cls, uint64_t* time2, uint64_t* time3) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!cls || !time2 || !time3) return ORV_E_NULLARG;
        return m_algorithm.GetResults(cls, time2, time3);
    });
}

// The tolerance has no argument here and keeps its stored value.
HRESULT CQxOrvThresholdClassifier_1Ch::Configure(double first, double second) noexcept {
    return RunConfigureStored(true, [&] {
        m_first = first;
        m_second = second;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvThresholdClassifier_1Ch)
