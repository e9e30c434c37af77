/*
 * Turns each sample into a class through ThresholdClasses and answers with the text configured for
 * that class and the time of the last change. The algorithm keeps its own copies of the texts, so
 * the module's stored ones reach it only through Reconfigure. Output text is written sparingly: a
 * repeated class leaves the caller's buffer as it is, and a refresh flag forces a rewrite after
 * Configure or Reset. Cycle and Call share this state.
 */
#include "qxorvantakernel/classification/orvthresholdstringclassifier.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;
using QxOrvantaKernelQxCom::kClassTextNotSet;
using QxOrvantaKernelQxCom::QxCopyText;

HRESULT ThresholdStringClassifier_1Ch::Configure(double first, double second, const char* text1, const char* text2,
                                                 const char* text3, double tolerance) noexcept {
    first_ = first;
    second_ = second;
    QxCopyText(texts_[0], text1);
    QxCopyText(texts_[1], text2);
    QxCopyText(texts_[2], text3);
    tolerance_ = tolerance;
    const HRESULT hr = classes_.Configure(first, second, tolerance);
    // New texts must reach the output even if the class does not change. If class 2 is renamed
    // from "ok" to "good" while samples stay in class 2, the next one finds the same class, writes
    // "good" because of this flag, and leaves the change time alone.
    refresh_ = 1;
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

// Class 0, the state before a first classified sample, has no entry in texts_; the range test
// keeps cls - 1 from wrapping around to a huge index.
const char* ThresholdStringClassifier_1Ch::TextOf(uint32_t cls) const noexcept {
    return cls >= 1 && cls <= 3 ? texts_[cls - 1] : kClassTextNotSet;
}

HRESULT ThresholdStringClassifier_1Ch::GetResults(char* text, uint64_t* time) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!text) return ORV_E_NULLARG;
    QxCopyText(text, TextOf(class_));
    *time = changed_;
    return S_OK;
}

HRESULT ThresholdStringClassifier_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, char* text,
                                               uint64_t* time) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // A NaN is no new result: the flag stays 0, the held text is written out again, and a pending
    // refresh waits for the next real sample.
    if (IsNaN(value)) return GetResults(text, time);
    if (!text) return ORV_E_NULLARG;
    const uint16_t found = classes_.Classify(value);
    if (found == 0) {
        QxCopyText(text, kClassTextNotSet);
    } else {
        // When the class repeats and no refresh is due, neither branch writes, so the caller has
        // to pass a buffer that still holds the text of the previous call. It needs room for the
        // longest configured text.
        if (found != previous_) {
            QxCopyText(text, TextOf(found));
            // The first sample after a reset writes its text but stamps no time.
            if (hasPrevious_) changed_ = timestamp;
        } else if (refresh_) {
            QxCopyText(text, TextOf(found));
        }
        class_ = found;
    }
    *newResult = 1;
    previous_ = class_;
    hasPrevious_ = 1;
    refresh_ = 0;
    *time = changed_;
    return S_OK;
}

// With previous_ at 0, whichever of classes 1 to 3 comes next counts as a change and gets its text
// written, which the module needs because its OnReset also clears the outputs.
void ThresholdStringClassifier_1Ch::Reset() noexcept {
    hasPrevious_ = 0;
    refresh_ = 1;
    class_ = previous_ = 0;
    changed_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvThresholdStringClassifier_1Ch::Params() noexcept {
    using M = CQxOrvThresholdStringClassifier_1Ch;
    using P = QxParams<M>;
    constexpr uint32_t kThreshold = kParamExactF64 | kParamReconfigures | kParamInitStoresOnly;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_first>(kParaFirstThreshold, kThreshold).Named("first threshold"),
        P::Field<&M::m_second>(kParaSecondThreshold, kThreshold).Named("second threshold"),
        P::Text<&M::m_text1>(kParaClassText1, kParamReconfigures).Named("class 1 text"),
        P::Text<&M::m_text2>(kParaClassText1 + 1, kParamReconfigures).Named("class 2 text"),
        P::Text<&M::m_text3>(kParaClassText1 + 2, kParamReconfigures).Named("class 3 text"),
        P::Field<&M::m_tolerance>(kParaClassTolerance, kParamExactF64 | kParamReconfigures).Named("tolerance"),
        // Own row ahead of the frame's: the frame's flag stays 0, so no inversion.
        P::Field<&M::m_invertStored>(kParaInvert1),
    };
    return k;
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_first, m_second, m_text1, m_text2, m_text3, m_tolerance);
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

// The text in Out() has to last from cycle to cycle, since Execute does not rewrite it for a
// repeated class.
HRESULT CQxOrvThresholdStringClassifier_1Ch::CycleStep() noexcept {
    ThresholdStringClassifierOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, o.text, &o.changed);
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::OnDisabled() noexcept {
    ThresholdStringClassifierOutputs& o = Out();
    return m_algorithm.GetResults(o.text, &o.changed);
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::setChannelValue(const void* value, uint32_t size,
                                                             uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::Call(uint64_t timestamp, bool* newResult, char* text,
                                                  uint64_t* changed) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // The text pointer is left to Execute, which tests it after the configured state; an
        // unconfigured module therefore reports that first, but a null flag or time is refused
        // before either.
        if (!newResult || !changed) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, text, changed);
    });
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::getResults(char* text, uint64_t* changed) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!changed) return ORV_E_NULLARG;
        return m_algorithm.GetResults(text, changed);
    });
}

HRESULT CQxOrvThresholdStringClassifier_1Ch::Configure(double first, double second, const char* text1,
                                                       const char* text2, const char* text3) noexcept {
    return RunConfigureStored(true, [&] {
        // Checked before anything is stored, so a call with a missing text leaves thresholds and
        // texts as they were.
        if (!text1 || !text2 || !text3) return ORV_E_MISSINGARG;
        m_first = first;
        m_second = second;
        QxCopyText(m_text1, text1);
        QxCopyText(m_text2, text2);
        QxCopyText(m_text3, text3);
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvThresholdStringClassifier_1Ch)
