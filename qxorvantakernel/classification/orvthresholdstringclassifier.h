// Threshold string classifier: classifies each sample like the threshold
// classifier but reports the class as one of three configured texts, with the
// time of the last class change.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/orvtext.h"
#include "qxorvantakernel/classification/orvthresholdclassifier.h"

namespace QxOrvantaLibrary {

class ThresholdStringClassifier_1Ch : public virtual OrvBase {
public:
    // Texts copied bounded (at most 255 characters); the next sample writes
    // its text even when the class stays.
    HRESULT Configure(double first, double second, const char* text1, const char* text2, const char* text3,
                      double tolerance) noexcept;
    // Not configured 0xA2043007; null text 0xA2043002; class 0 reads "##NotSet##".
    HRESULT GetResults(char* text, uint64_t* time) const noexcept;
    // A text is written only on a change of class or after Configure or Reset;
    // a NaN answers GetResults.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, char* text, uint64_t* time) noexcept;
    void Reset() noexcept;

private:
    const char* TextOf(uint32_t cls) const noexcept;

    ThresholdClasses classes_;
    uint8_t hasPrevious_ = 0;
    uint8_t refresh_ = 1;
    uint32_t class_ = 0;
    uint32_t previous_ = 0;
    uint64_t changed_ = 0;
    double first_ = 0.0;
    double second_ = 0.0;
    char texts_[3][QxOrvantaKernelQxCom::kTextFieldBytes] = {};
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaClassText1 = 0x02040141;  // class c: + c - 1
inline constexpr char kClassTextNotSet[] = "##NotSet##";

struct IQxOrvThresholdStringClassifier_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040202);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;         // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, char* text, uint64_t* changed) noexcept = 0;  // 5
    virtual HRESULT getResults(char* text, uint64_t* changed) noexcept = 0;                              // 6
    virtual HRESULT Configure(double first, double second, const char* text1, const char* text2,
                              const char* text3) noexcept = 0;                                           // 7
};

// Area 1.
struct ThresholdStringClassifierOutputs {
    uint8_t newValue;
    char text[kTextFieldBytes];
    uint8_t reserved[7];
    uint64_t changed;
};
static_assert(sizeof(ThresholdStringClassifierOutputs) == 272);

class CQxOrvThresholdStringClassifier_1Ch final
    : public CQxOrvInputModule<CQxOrvThresholdStringClassifier_1Ch, IQxOrvThresholdStringClassifier_1Ch,
                               kClassifierInputs1, ThresholdStringClassifierOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvThresholdStringClassifier_1Ch, IQxOrvThresholdStringClassifier_1Ch,
                                    kClassifierInputs1, ThresholdStringClassifierOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040202);
    static constexpr char kClassName[] = "CQxOrvThresholdStringClassifier_1Ch";

    CQxOrvThresholdStringClassifier_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, char* text, uint64_t* changed) noexcept override;
    HRESULT getResults(char* text, uint64_t* changed) noexcept override;
    HRESULT Configure(double first, double second, const char* text1, const char* text2,
                      const char* text3) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_first, m_second, m_text1, m_text2, m_text3); }
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    QxOrvantaLibrary::ThresholdStringClassifier_1Ch m_algorithm;
    double m_first = 10.0;
    double m_second = 20.0;
    char m_text1[kTextFieldBytes] = {};
    char m_text2[kTextFieldBytes] = {};
    char m_text3[kTextFieldBytes] = {};
    double m_tolerance = 0.0;
    // Stored and read back; this module converts its input without inversion.
    uint8_t m_invertStored = 0;
};

}  // namespace QxOrvantaKernelQxCom
