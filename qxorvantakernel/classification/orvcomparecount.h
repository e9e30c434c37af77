// What the compare modules share: results counted by a count mode on a result
// block (count, time of the last rising edge), area 1 with new result, result,
// count and time, the checks of their reconfiguring writes (operator or string
// mode first, then count mode), and the method-road texts of the text inputs.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "qxorvantakernel/base/orvstrategies.h"
#include "qxorvantakernel/base/orvstringcompare.h"
#include "qxorvantakernel/base/orvtext.h"
#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

struct CompareCountBlock {
    uint64_t count;
    uint64_t time;  // ns: last rising edge of the result, or last change
};
static_assert(sizeof(CompareCountBlock) == 16);

// A counter of boolean results on the result block, with the last result.
// The counter is null until the first configuration that made one: every
// operation on it then does nothing.
class ResultCounting : public ResultBlockAlgorithm<CompareCountBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // No block 0xA2043008, not configured 0xA2043007.
    HRESULT GetResults(uint8_t* result, uint64_t* count, uint64_t* time) const noexcept {
        const CompareCountBlock* b = Results();
        if (const HRESULT hr = ReadyOn(b); QX_FAILED(hr)) return hr;
        return Publish(*b, result, count, time);
    }
    // Count and time 0, the counter without a previous sample; the last result stays.
    void Reset() noexcept {
        if (CompareCountBlock* b = Results()) *b = CompareCountBlock{};
        if (counter_) counter_->Reset();
    }

protected:
    // Ready() on a block resolved once per step.
    HRESULT ReadyOn(const CompareCountBlock* b) const noexcept {
        if (!b) return ORV_E_NORESULTBLOCK;
        return IsConfigured() ? S_OK : ORV_E_NOTCONFIGURED;
    }
    // A valid count mode, else its code.
    static HRESULT CheckCountMode(int16_t mode) noexcept {
        return mode == kCountCyclic || mode == kCountOnChange ? S_OK : ORV_E_COUNTMODE;
    }
    // One processed sample: the counter advances the count, a rising edge
    // stamps the time. Called only while configured (a counter exists).
    void CountResult(CompareCountBlock& b, bool result, uint64_t time, uint8_t* newResult) noexcept {
        last_ = result ? 1 : 0;
        bool news = false;
        counter_->Count(result, b.count, news);
        if (counter_->GetEdge()) b.time = time;
        *newResult = news ? 1 : 0;
    }
    HRESULT Publish(const CompareCountBlock& b, uint8_t* result, uint64_t* count, uint64_t* time) const noexcept {
        *result = last_;
        *count = b.count;
        *time = b.time;
        return S_OK;
    }

    std::unique_ptr<CountBase> counter_;
    uint8_t last_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaCountMode = 0x02040166;
inline constexpr uint32_t kParaCaseSensitive = 0x02040132;

// Texts read in place where they are bound.
inline constexpr QxInputs kTextInputs1{.values = 1, .slotBytes = kLinkTextBytes, .textsInPlace = true};
inline constexpr QxInputs kTextInputs2{.values = 2, .slotBytes = kLinkTextBytes, .textsInPlace = true};

// Area 1 of the compare modules.
struct CompareOutputs {
    uint8_t newValue;
    uint8_t result;  // the comparison result, or the changed flag
    uint8_t reserved[6];
    uint64_t count;
    uint64_t time;
};
static_assert(sizeof(CompareOutputs) == 24);

// The rows a family shares, then one of the class's own.
template <size_t N>
constexpr std::array<QxParamDef, N + 1> QxWithParam(const std::array<QxParamDef, N>& shared, QxParamDef own) noexcept {
    std::array<QxParamDef, N + 1> t{};
    for (size_t i = 0; i < N; ++i) t[i] = shared[i];
    t[N] = own;
    return t;
}

// kSelectors: operators 1..6 (0xA2042007) or string modes 1..3 (0xA204201B).
template <int16_t kSelectors>
inline constexpr HRESULT kSelectorCode = kSelectors == 6 ? ORV_E_COMPAREOPERATOR : ORV_E_STRINGMODE;

#define QX_ORV_COMPARE_FRIENDS(CompareType)       \
    QX_ORV_COUNTING_FRIENDS(CompareType::Counting) \
    friend CompareType;

// The compare module frame: the counting frame with its result block, the
// selector (operator or string mode, kept in m_op) and count mode, the
// methods' shapes and, for text inputs, the method-road texts.
template <class Derived, class IModule, QxInputs L, class Algorithm, int16_t kSelectors>
class CQxOrvCompareModule : public CQxOrvCountingModule<Derived, IModule, L, CompareOutputs, Algorithm> {
public:
    using Counting = CQxOrvCountingModule<Derived, IModule, L, CompareOutputs, Algorithm>;
    using Frame = typename Counting::Frame;
    static constexpr bool kTexts = L.slotBytes == kLinkTextBytes;
    static constexpr uint32_t kChannels = L.values;

    // The method-road texts go with the last input time.
    HRESULT ClearOutputs() noexcept override {
        Frame::ClearOutputs();
        for (auto& t : m_text) std::memset(t.data(), 0, t.size());
        return S_OK;
    }

protected:
    using Counting::m_algorithm;
    using Counting::m_op;

    // The selector's range, then the count mode's: a failure stores nothing.
    static HRESULT CheckSettings(int16_t selector, int16_t countMode) noexcept {
        if (selector < 1 || selector > kSelectors) return kSelectorCode<kSelectors>;
        return countMode == QxOrvantaLibrary::kCountCyclic || countMode == QxOrvantaLibrary::kCountOnChange
                   ? S_OK
                   : ORV_E_COUNTMODE;
    }
    HRESULT CheckNewSelector(int16_t s) noexcept { return CheckSettings(s, m_countMode); }
    HRESULT CheckNewCountMode(int16_t c) noexcept { return CheckSettings(m_op, c); }
    template <class T>
    HRESULT CheckStoredSettings(T) noexcept {
        return CheckSettings(m_op, m_countMode);
    }
    static HRESULT CheckStoredSettingsAt(CQxOrvBase& m, const void*) noexcept {
        auto& self = static_cast<Derived&>(m);
        return CheckSettings(self.m_op, self.m_countMode);
    }

    static constexpr QxParamDef SelectorParam(uint32_t id) noexcept {
        return QxParams<Derived>::template Field<&CQxOrvCompareModule::m_op, &CQxOrvCompareModule::CheckNewSelector>(
            id, kParamReconfigures);
    }
    static constexpr QxParamDef CountModeParam() noexcept {
        return QxParams<Derived>::template Field<&CQxOrvCompareModule::m_countMode,
                                                 &CQxOrvCompareModule::CheckNewCountMode>(kParaCountMode,
                                                                                          kParamReconfigures);
    }
    template <auto Member>
    static constexpr QxParamDef StoredCheckedParam(uint32_t id, uint32_t flags = 0) noexcept {
        using T = typename QxMemberTraits<decltype(Member)>::Type;
        return QxParams<Derived>::template Field<Member, &CQxOrvCompareModule::template CheckStoredSettings<T>>(
            id, flags | kParamReconfigures);
    }

    // The disabled cycle: the held results (no block 0xA2043008, not configured 0xA2043007).
    HRESULT OnDisabled() noexcept {
        CompareOutputs& o = this->Out();
        return m_algorithm.GetResults(&o.result, &o.count, &o.time);
    }
    HRESULT GetResultsOf(bool* result, uint64_t* count, uint64_t* time) noexcept {
        return this->RunResults("getResults", [&] {
            if (!result || !count || !time) return ORV_E_NULLARG;
            uint8_t r = 0;
            const HRESULT hr = m_algorithm.GetResults(&r, count, time);
            *result = r != 0;
            return hr;
        });
    }
    // Call: `step(newResult, result)` runs once the method's checks and the
    // out pointers passed.
    template <class F>
    HRESULT RunStep(bool* newResult, bool* result, uint64_t* count, uint64_t* time, F&& step,
                    uint32_t checks = kInputOrResultMethod) noexcept {
        // bool and u8 share their representation of false and true.
        auto* flag = reinterpret_cast<uint8_t*>(newResult);
        return this->RunCall(
            "Call", flag,
            [&] {
                if (!newResult || !result || !count || !time) return ORV_E_NULLARG;
                return step(flag, reinterpret_cast<uint8_t*>(result));
            },
            checks);
    }

    // Text inputs. setChannelValue: the text bounded into the channel's
    // method-road text, the u32 kept beside it and never read.
    HRESULT SetText(uint32_t channel, const char* text, uint32_t kept) noexcept {
        static_assert(kTexts);
        return this->RunMethod("setChannelValue", kInputOrResultMethod, [&] {
            if (!text) return ORV_E_NULLARG;
            if (channel < 1 || channel > kChannels) return ORV_E_INPUTCHANNEL;
            QxCopyText(m_text[channel - 1].data(), text);
            m_kept[channel - 1] = kept;
            return S_OK;
        });
    }
    const char* MethodText(uint32_t c) const noexcept { return m_text[c].data(); }
    // The cycle's texts; false when a bound input holds no pointer (no step).
    bool CycleTexts(std::array<const char*, kChannels>& texts) noexcept {
        for (uint32_t c = 0; c < kChannels; ++c) {
            texts[c] = this->TextInput(c);
            if (!texts[c]) return false;
        }
        return true;
    }

    int16_t m_countMode = QxOrvantaLibrary::kCountOnChange;
    std::array<std::array<char, kTextFieldBytes>, kTexts ? kChannels : 0> m_text{};
    std::array<uint32_t, kTexts ? kChannels : 0> m_kept{};
};

// Parameter ids of the compares of one input or two channels.
inline constexpr uint32_t kParaCompareOperator = 0x02040111;
inline constexpr uint32_t kParaAbsolute = 0x02040133;
inline constexpr uint32_t kParaReference = 0x02040173;
inline constexpr uint32_t kParaReferenceText = 0x02040141;
inline constexpr uint32_t kParaStringMode = 0x02040168;

// The interfaces of those compares, alike but for the arguments of slot 4
// (setChannelValue) and slot 7 (Configure), each given as a QxSlotArgs<...>.
template <class... T>
struct QxSlotArgs {};

template <uint32_t kWord, class SetArgs, class ConfigureArgs>
struct IQxOrvChannelCompare;

template <uint32_t kWord, class... Set, class... Configuration>
struct IQxOrvChannelCompare<kWord, QxSlotArgs<Set...>, QxSlotArgs<Configuration...>> : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(kWord);
    virtual HRESULT setChannelValue(Set... args) noexcept = 0;                                    // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count,
                         uint64_t* edgeTime) noexcept = 0;                                         // 5
    virtual HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept = 0;   // 6
    virtual HRESULT Configure(Configuration... args) noexcept = 0;                               // 7
};

// The compares of one input against a reference (1Ch) or of channel 1
// against channel 2 (2Ch): numbers by an operator, on absolute values when
// the flag says so, with a tolerance (numerical compare); or texts by a
// string mode, with letter case when the flag says so (string compare).
// Reference, selector, count mode and flag are stored and the algorithm is
// configured with them; Call, getResults and the cycle run it on the
// channels' values or texts. The class id is the interface's word; the
// class adds its name, setChannelValue and Configure.
template <class Derived, class IModule, QxInputs L, class Algorithm>
class CQxOrvChannelCompareModule
    : public CQxOrvCompareModule<Derived, IModule, L, Algorithm, L.slotBytes == kLinkTextBytes ? 3 : 6> {
    using Compare = CQxOrvCompareModule<Derived, IModule, L, Algorithm, L.slotBytes == kLinkTextBytes ? 3 : 6>;
    using Counting = typename Compare::Counting;
    using Frame = typename Counting::Frame;
    QX_ORV_FRAME_FRIENDS(Frame)
    friend Counting;
    friend Compare;
    static constexpr bool kTexts = Compare::kTexts;
    static constexpr uint32_t kChannels = Compare::kChannels;

public:
    static constexpr GUID kClassId = QxClsId(IModule::kIid.Data1);

    HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->RunStep(newResult, result, count, edgeTime, [&](uint8_t* nr, uint8_t* r) {
            return Execute(MethodInputs(), time, nr, r, count, edgeTime);
        });
    }
    HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->GetResultsOf(result, count, edgeTime);
    }

protected:
    using Compare::m_algorithm;
    // One channel's sample, and the 1Ch's reference as Configure takes it: a
    // value, or a text.
    using Sample = std::conditional_t<kTexts, const char*, double>;

    CQxOrvChannelCompareModule() noexcept {
        if constexpr (kTexts) {
            this->m_op = QxOrvantaLibrary::kStringEquals;
            QxCopyText(m_reference, "EmptyString");
        }
    }

    // Configure: the method-road texts cleared; a reference text (null
    // 0xA2042002) copied bounded; the settings stored, then configured.
    HRESULT StoreAndConfigure(Sample reference, uint16_t selector, uint16_t countMode, bool flag) noexcept {
        return this->RunConfigureStored(true, [&]() -> HRESULT {
            if constexpr (!kTexts) {
                m_reference = reference;
            } else if constexpr (kChannels == 1) {
                if (!reference) return ORV_E_MISSINGARG;
                QxCopyText(m_reference, reference);
            }
            this->m_op = static_cast<int16_t>(selector);
            this->m_countMode = static_cast<int16_t>(countMode);
            m_flag = flag ? 1 : 0;
            return S_OK;
        });
    }

private:
    // One sample of every channel (texts read where they are).
    using Inputs = std::array<Sample, kChannels>;

    HRESULT Reconfigure() noexcept {
        if constexpr (!kTexts)
            return m_algorithm.Configure(m_reference, this->m_op, this->m_countMode, m_flag != 0, this->m_tolerance);
        else if constexpr (kChannels == 1)
            return m_algorithm.Configure(m_reference, this->m_op, this->m_countMode, m_flag != 0);
        else
            return m_algorithm.Configure(this->m_op, this->m_countMode, m_flag != 0);
    }
    HRESULT ConfigureStored() noexcept {
        return StoreAndConfigure(m_reference, static_cast<uint16_t>(this->m_op),
                                 static_cast<uint16_t>(this->m_countMode), m_flag != 0);
    }
    static std::span<const QxParamDef> Params() noexcept {
        static constexpr auto kRows = Rows();
        return kRows;
    }
    // Numbers have a tolerance; the 1Ch adds its reference, a text compared
    // as a text and checked as the other writes are.
    static constexpr auto Rows() noexcept {
        using M = CQxOrvChannelCompareModule;
        std::array<QxParamDef, (kTexts ? 5 : 6) + (kChannels == 1 ? 1 : 0)> rows{};
        size_t n = 0;
        rows[n++] = Counting::Flag0002Param();
        rows[n++] = Counting::BlockParam();
        if constexpr (!kTexts) rows[n++] = Counting::ToleranceParam();
        rows[n++] = Compare::SelectorParam(kTexts ? kParaStringMode : kParaCompareOperator)
                        .Named(kTexts ? "string mode" : "comparison operator");
        rows[n++] = Compare::CountModeParam().Named("count mode");
        rows[n++] = Compare::template StoredCheckedParam<&M::m_flag>(kTexts ? kParaCaseSensitive : kParaAbsolute)
                        .Named(kTexts ? "case flag" : "absolute flag");
        if constexpr (kChannels == 1 && !kTexts) {
            rows[n++] = Compare::template StoredCheckedParam<&M::m_reference>(kParaReference, kParamExactF64)
                            .Named("reference value");
        } else if constexpr (kChannels == 1) {
            QxParamDef text = QxParams<Derived>::template Text<&M::m_reference>(kParaReferenceText, kParamReconfigures)
                                  .Named("reference text");
            text.check = &Compare::CheckStoredSettingsAt;
            rows[n++] = text;
        }
        return rows;
    }

    // A bound text without a pointer skips the step.
    HRESULT CycleStep() noexcept {
        Inputs in;
        if constexpr (kTexts) {
            if (!this->CycleTexts(in)) return S_OK;
        } else {
            for (uint32_t c = 0; c < kChannels; ++c) in[c] = this->Value(c);
        }
        CompareOutputs& o = this->Out();
        return Execute(in, this->InputTime(), &o.newValue, &o.result, &o.count, &o.time);
    }
    Inputs MethodInputs() noexcept {
        Inputs in;
        for (uint32_t c = 0; c < kChannels; ++c) {
            if constexpr (kTexts)
                in[c] = this->MethodText(c);
            else
                in[c] = this->Value(c);
        }
        return in;
    }
    HRESULT Execute(const Inputs& in, uint64_t time, uint8_t* nr, uint8_t* r, uint64_t* count,
                    uint64_t* edgeTime) noexcept {
        if constexpr (kChannels == 1)
            return m_algorithm.Execute(in[0], time, nr, r, count, edgeTime);
        else
            return m_algorithm.Execute(in[0], in[1], time, nr, r, count, edgeTime);
    }

    // Numbers: compared on absolute values; texts: letter case counts.
    uint8_t m_flag = kTexts ? 1 : 0;
    std::conditional_t<kTexts, char[kTextFieldBytes], double> m_reference{};  // the 2Ch's is not used
};

}  // namespace QxOrvantaKernelQxCom
