// String compare: each sample's text against a reference text, or channel
// 1's text against channel 2's, for equality, beginning or containment, with
// or without letter case; the results are counted by a count mode with the
// time of the last rising edge. Bound texts are read where they are.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvstringcompare.h"
#include "qxorvantakernel/classification/orvcomparecount.h"

namespace QxOrvantaLibrary {

class StringCompareCounting : public ResultCounting {
public:
    using ResultCounting::ResultCounting;

protected:
    // With the stored selection: string mode outside 1..3 0xA204201B, else
    // count mode outside 1..2 0xA2042004; then comparator and counter (its
    // last state kept), no memory 0xA2042001.
    HRESULT Replace() noexcept;
    void Store(int16_t mode, int16_t countMode, bool caseSensitive) noexcept {
        mode_ = mode;
        countMode_ = countMode;
        case_ = caseSensitive ? 1 : 0;
    }
    // Null text 0xA2043002.
    HRESULT Step(const char* a, const char* b, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                 uint64_t* edgeTime) noexcept;

    std::unique_ptr<StringCompareBase> compare_;
    int16_t mode_ = 0;
    uint8_t case_ = 1;
    int16_t countMode_ = 0;
};

class StringCompare_1Ch final : public StringCompareCounting {
public:
    using StringCompareCounting::StringCompareCounting;

    // Null reference 0xA2043002, nothing changed; a reference that cannot be
    // copied 0xA2042024 (the selection is stored still).
    HRESULT Configure(const char* reference, int16_t mode, int16_t countMode, bool caseSensitive) noexcept;
    HRESULT Execute(const char* text, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                    uint64_t* edgeTime) noexcept {
        return Step(text, reference_.c_str(), time, newResult, result, count, edgeTime);
    }

private:
    SmallString reference_;
};

class StringCompare_2Ch final : public StringCompareCounting {
public:
    using StringCompareCounting::StringCompareCounting;

    HRESULT Configure(int16_t mode, int16_t countMode, bool caseSensitive) noexcept {
        Store(mode, countMode, caseSensitive);
        return Settle(Replace());
    }
    HRESULT Execute(const char* text1, const char* text2, uint64_t time, uint8_t* newResult, uint8_t* result,
                    uint64_t* count, uint64_t* edgeTime) noexcept {
        return Step(text1, text2, time, newResult, result, count, edgeTime);
    }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaReferenceText = 0x02040141;
inline constexpr uint32_t kParaStringMode = 0x02040168;

struct IQxOrvStringCompare_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040305);
    virtual HRESULT setChannelValue(const char* text, uint32_t kept) noexcept = 0;                // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count,
                         uint64_t* edgeTime) noexcept = 0;                                         // 5
    virtual HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept = 0;   // 6
    virtual HRESULT Configure(const char* reference, uint16_t stringMode, uint16_t countMode,
                              bool caseSensitive) noexcept = 0;                                    // 7
};

struct IQxOrvStringCompare_2Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040306);
    virtual HRESULT setChannelValue(uint32_t channel, const char* text, uint32_t kept) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count,
                         uint64_t* edgeTime) noexcept = 0;                                             // 5
    virtual HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept = 0;       // 6
    virtual HRESULT Configure(uint16_t stringMode, uint16_t countMode, bool caseSensitive) noexcept = 0;  // 7
};

// What both channel counts share; Derived adds setChannelValue and Configure.
template <class Derived, class IModule, class Algorithm, QxInputs L>
class CQxOrvStringCompareModule : public CQxOrvCompareModule<Derived, IModule, L, Algorithm, 3> {
public:
    using Compare = CQxOrvCompareModule<Derived, IModule, L, Algorithm, 3>;
    using Counting = typename Compare::Counting;
    static constexpr uint32_t kChannels = Compare::kChannels;

    HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->RunStep(newResult, result, count, edgeTime, [&](uint8_t* nr, uint8_t* r) {
            std::array<const char*, kChannels> texts;
            for (uint32_t c = 0; c < kChannels; ++c) texts[c] = this->MethodText(c);
            return Execute(texts, time, nr, r, count, edgeTime);
        });
    }
    HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->GetResultsOf(result, count, edgeTime);
    }

protected:
    using Compare::m_algorithm;

    CQxOrvStringCompareModule() noexcept { this->m_op = QxOrvantaLibrary::kStringEquals; }

    HRESULT Reconfigure() noexcept {
        if constexpr (kChannels == 1)
            return m_algorithm.Configure(m_reference, this->m_op, this->m_countMode, m_case != 0);
        else
            return m_algorithm.Configure(this->m_op, this->m_countMode, m_case != 0);
    }
    // Configure: the method-road texts cleared; the 1Ch's reference (null
    // 0xA2042002) copied bounded; the selection stored, then configured.
    HRESULT StoreAndConfigure(const char* reference, uint16_t mode, uint16_t countMode, bool caseSensitive) noexcept {
        return this->RunConfigureStored(true, [&]() -> HRESULT {
            if constexpr (kChannels == 1) {
                if (!reference) return ORV_E_MISSINGARG;
                QxCopyText(m_reference, reference);
            }
            this->m_op = static_cast<int16_t>(mode);
            this->m_countMode = static_cast<int16_t>(countMode);
            m_case = caseSensitive ? 1 : 0;
            return S_OK;
        });
    }
    // A bound text without a pointer skips the step.
    HRESULT CycleStep() noexcept {
        std::array<const char*, kChannels> texts;
        if (!this->CycleTexts(texts)) return S_OK;
        CompareOutputs& o = this->Out();
        return Execute(texts, this->InputTime(), &o.newValue, &o.result, &o.count, &o.time);
    }
    static constexpr std::array<QxParamDef, 5> SharedParams() noexcept {
        return {Counting::Flag0002Param(), Counting::BlockParam(), Compare::SelectorParam(kParaStringMode),
                Compare::CountModeParam(),
                Compare::template StoredCheckedParam<&CQxOrvStringCompareModule::m_case>(kParaCaseSensitive)};
    }

    // The stored text compared as a text; a change is checked as the other writes are.
    static constexpr QxParamDef ReferenceTextParam() noexcept {
        QxParamDef text = QxParams<Derived>::template Text<&CQxOrvStringCompareModule::m_reference>(kParaReferenceText,
                                                                                                   kParamReconfigures);
        text.check = &Compare::CheckStoredSettingsAt;
        return text;
    }

    uint8_t m_case = 1;
    char m_reference[kTextFieldBytes] = "EmptyString";  // 1Ch only

private:
    HRESULT Execute(const std::array<const char*, kChannels>& texts, uint64_t time, uint8_t* nr, uint8_t* r,
                    uint64_t* count, uint64_t* edgeTime) noexcept {
        if constexpr (kChannels == 1)
            return m_algorithm.Execute(texts[0], time, nr, r, count, edgeTime);
        else
            return m_algorithm.Execute(texts[0], texts[1], time, nr, r, count, edgeTime);
    }
};

class CQxOrvStringCompare_1Ch final
    : public CQxOrvStringCompareModule<CQxOrvStringCompare_1Ch, IQxOrvStringCompare_1Ch,
                                       QxOrvantaLibrary::StringCompare_1Ch, kTextInputs1> {
    using Strings = CQxOrvStringCompareModule<CQxOrvStringCompare_1Ch, IQxOrvStringCompare_1Ch,
                                              QxOrvantaLibrary::StringCompare_1Ch, kTextInputs1>;
    QX_ORV_COMPARE_FRIENDS(Strings::Compare)
    friend Strings;

public:
    static constexpr GUID kClassId = QxClsId(0x02040305);
    static constexpr char kClassName[] = "CQxOrvStringCompare_1Ch";

    HRESULT setChannelValue(const char* text, uint32_t kept) noexcept override { return SetText(1, text, kept); }
    HRESULT Configure(const char* reference, uint16_t stringMode, uint16_t countMode,
                      bool caseSensitive) noexcept override {
        return StoreAndConfigure(reference, stringMode, countMode, caseSensitive);
    }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept {
        return Configure(m_reference, static_cast<uint16_t>(m_op), static_cast<uint16_t>(m_countMode), m_case != 0);
    }
};

class CQxOrvStringCompare_2Ch final
    : public CQxOrvStringCompareModule<CQxOrvStringCompare_2Ch, IQxOrvStringCompare_2Ch,
                                       QxOrvantaLibrary::StringCompare_2Ch, kTextInputs2> {
    using Strings = CQxOrvStringCompareModule<CQxOrvStringCompare_2Ch, IQxOrvStringCompare_2Ch,
                                              QxOrvantaLibrary::StringCompare_2Ch, kTextInputs2>;
    QX_ORV_COMPARE_FRIENDS(Strings::Compare)
    friend Strings;

public:
    static constexpr GUID kClassId = QxClsId(0x02040306);
    static constexpr char kClassName[] = "CQxOrvStringCompare_2Ch";

    HRESULT setChannelValue(uint32_t channel, const char* text, uint32_t kept) noexcept override {
        return SetText(channel, text, kept);
    }
    HRESULT Configure(uint16_t stringMode, uint16_t countMode, bool caseSensitive) noexcept override {
        return StoreAndConfigure(nullptr, stringMode, countMode, caseSensitive);
    }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept {
        return Configure(static_cast<uint16_t>(m_op), static_cast<uint16_t>(m_countMode), m_case != 0);
    }
};

}  // namespace QxOrvantaKernelQxCom
