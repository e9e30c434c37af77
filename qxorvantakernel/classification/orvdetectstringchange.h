// String-change detection: counts the samples whose text differs from the
// previous one (case-sensitively or not), with the time of the last change.
// The first text after a reset or the entry to OP is only remembered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvstringcompare.h"
#include "qxorvantakernel/base/orvtext.h"
#include "qxorvantakernel/classification/orvcomparecount.h"

namespace QxOrvantaLibrary {

class DetectStringChange_1Ch : public ResultBlockAlgorithm<CompareCountBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // The equality comparator of the case flag; no memory 0xA2042001. The
    // previous text, the flags and the counts stay.
    HRESULT Configure(bool caseSensitive) noexcept;
    // Null text 0xA2043002.
    HRESULT Execute(const char* text, uint64_t time, uint8_t* newResult, uint8_t* changed, uint64_t* count,
                    uint64_t* changeTime) noexcept;
    HRESULT GetResults(uint8_t* changed, uint64_t* count, uint64_t* changeTime) const noexcept;
    // Counts and time 0, no previous text.
    void Reset() noexcept;

private:
    std::unique_ptr<StringCompareBase> compare_;
    uint8_t hasPrevious_ = 0;
    char previous_[QxOrvantaKernelQxCom::kTextFieldBytes] = {};
    uint8_t changed_ = 0;
    uint8_t case_ = 1;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvDetectStringChange_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040304);
    virtual HRESULT setChannelValue(const char* text, uint32_t kept) noexcept = 0;                  // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* changed, uint64_t* count,
                         uint64_t* changeTime) noexcept = 0;                                         // 5
    virtual HRESULT getResults(bool* changed, uint64_t* count, uint64_t* changeTime) noexcept = 0;  // 6
    virtual HRESULT Configure(bool caseSensitive) noexcept = 0;                                     // 7
};

class CQxOrvDetectStringChange_1Ch final
    : public CQxOrvCompareModule<CQxOrvDetectStringChange_1Ch, IQxOrvDetectStringChange_1Ch, kTextInputs1,
                                 QxOrvantaLibrary::DetectStringChange_1Ch, 3> {
    using Compare = CQxOrvCompareModule<CQxOrvDetectStringChange_1Ch, IQxOrvDetectStringChange_1Ch,
                                        kTextInputs1, QxOrvantaLibrary::DetectStringChange_1Ch, 3>;
    QX_ORV_COMPARE_FRIENDS(Compare)

public:
    static constexpr GUID kClassId = QxClsId(0x02040304);
    static constexpr char kClassName[] = "CQxOrvDetectStringChange_1Ch";

    HRESULT setChannelValue(const char* text, uint32_t kept) noexcept override { return SetText(1, text, kept); }
    HRESULT Call(uint64_t time, bool* newResult, bool* changed, uint64_t* count,
                 uint64_t* changeTime) noexcept override;
    HRESULT getResults(bool* changed, uint64_t* count, uint64_t* changeTime) noexcept override {
        return GetResultsOf(changed, count, changeTime);
    }
    HRESULT Configure(bool caseSensitive) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_case != 0); }
    HRESULT ConfigureStored() noexcept { return Configure(m_case != 0); }
    HRESULT CycleStep() noexcept;

    uint8_t m_case = 1;
};

}  // namespace QxOrvantaKernelQxCom
