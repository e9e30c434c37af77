// What the counting modules share: an algorithm on a result block that is the
// module's own or the caller's (parameter 0x02040004), and a module frame on
// the input frame with one condition (operator code 0x02040111, threshold
// 0x02040121, tolerance 0x02040007), the embedded algorithm and the shape of
// the result methods.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaLibrary {

// Base of a counting algorithm: its results live in a block the module holds,
// resolved at every use, so a block handed in later is used from then on.
template <class B>
class ResultBlockAlgorithm : public virtual OrvBase {
public:
    using Block = B;

    explicit ResultBlockAlgorithm(QxOrvantaKernelQxCom::QxCallerBlock& block) noexcept : block_(block) {}
    ResultBlockAlgorithm(const ResultBlockAlgorithm&) = delete;
    ResultBlockAlgorithm& operator=(const ResultBlockAlgorithm&) = delete;

    Block* Results() const noexcept { return block_.template As<Block>(); }
    // No result block 0xA2043008, else not configured 0xA2043007, else 0.
    HRESULT Ready() const noexcept {
        if (!Results()) return ORV_E_NORESULTBLOCK;
        return IsConfigured() ? S_OK : ORV_E_NOTCONFIGURED;
    }

protected:
    // Both flags tell whether the configuration succeeded.
    HRESULT Settle(HRESULT hr) noexcept {
        configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
        return hr;
    }

private:
    QxOrvantaKernelQxCom::QxCallerBlock& block_;
};

// maximum - used as a signed amount, computed without wrapping and clamped to
// the i64 range: a maximum of 2^63 or more stays positive, and a use beyond
// the maximum by 2^63 or more stays negative.
constexpr int64_t RemainingAmount(uint64_t maximum, uint64_t used) noexcept {
    constexpr uint64_t kMagnitudeOfMin = static_cast<uint64_t>(INT64_MAX) + 1;
    if (maximum >= used) {
        const uint64_t d = maximum - used;
        return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
    }
    const uint64_t d = used - maximum;
    return d >= kMagnitudeOfMin ? INT64_MIN : -static_cast<int64_t>(d);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaCountTolerance = 0x02040007;
inline constexpr uint32_t kParaCountOperator = 0x02040111;   // the ON operator of the ON/OFF counters
inline constexpr uint32_t kParaCountThreshold = 0x02040121;  // the ON threshold of the ON/OFF counters

// A written count that sizes a module's arrays, taken only in INIT and PREOP.
// Nothing to change (the held count, or a later state): 0 with *count = held.
// Below `least`: tooFew. A count whose area of count + extra 8-byte entries
// would not fit the interface's u32 sizes: 0xA2042001. Else 0 with the count.
inline HRESULT QxSizingCount(const CQxOrvBase& module, const void* data, uint32_t held, uint32_t least,
                             uint32_t extra, HRESULT tooFew, uint32_t* count) noexcept {
    std::memcpy(count, data, sizeof *count);
    const uint32_t state = module.GetState();
    if (*count == held || (state != QX_STATE_INIT && state != QX_STATE_PREOP)) {
        *count = held;
        return S_OK;
    }
    if (*count < least) return tooFew;
    if ((static_cast<uint64_t>(*count) + extra) * sizeof(uint64_t) > UINT32_MAX) return ORV_E_NOMEMORY;
    return S_OK;
}

// Converted before the time test, so the method-mode value follows the input.
inline constexpr QxInputs kCountingInputs1{.values = 1, .convertEveryCycle = true};
inline constexpr QxInputs kCountingInputs2{.values = 2, .convertEveryCycle = true};

// A module class befriends the layers that call its hooks:
//   QX_ORV_COUNTING_FRIENDS(Counting)  with Counting its CQxOrvCountingModule<...>.
#define QX_ORV_COUNTING_FRIENDS(CountingType)   \
    QX_ORV_FRAME_FRIENDS(CountingType::Frame) \
    friend CountingType;

// Extra: further interfaces of the module object (IQxOrvCallback).
template <class Derived, class IModule, QxInputs L, class Outputs, class Algorithm, class... Extra>
class CQxOrvCountingModule : public CQxOrvInputModule<Derived, IModule, L, Outputs, Extra...> {
public:
    using Frame = CQxOrvInputModule<Derived, IModule, L, Outputs, Extra...>;
    using Block = typename Algorithm::Block;

protected:
    using Frame::IsInitialized;
    using Frame::RunMethod;

    // The module's own result block; without memory it stays unallocated and
    // every step answers 0xA2043008 until a block is handed in.
    CQxOrvCountingModule() noexcept {
        this->m_initialized = 1;
        m_block.AllocateOwn(sizeof(Block));
    }
    ~CQxOrvCountingModule() = default;

    Derived& Self() noexcept { return static_cast<Derived&>(*this); }

    // Reset: working values, then the algorithm's state (no block: 0xA2043008).
    HRESULT OnReset() noexcept {
        this->ClearOutputs();
        if (!m_algorithm.Results()) return ORV_E_NORESULTBLOCK;
        m_algorithm.Reset();
        return S_OK;
    }

    // getResults and setInitial: refused while registered (0xA2043009), then
    // no block 0xA2043008, algorithm not configured 0xA2043007, then the body.
    template <class F>
    HRESULT RunResults(const char* method, F&& body) noexcept {
        return RunMethod(method, kRefuseWhileRegistered, [&] {
            const HRESULT hr = m_algorithm.Ready();
            return QX_FAILED(hr) ? hr : body();
        });
    }
    // ConfigureChannel of an ON/OFF condition pair: all four kept, valid or
    // not; the module's CheckPair answers for the codes.
    HRESULT ConfigureConditionPair(int16_t onOp, double onThreshold, int16_t offOp, double offThreshold) noexcept {
        return this->RunConfigureChannel([&] {
            m_op = onOp;
            m_threshold = onThreshold;
            Self().m_offOp = offOp;
            Self().m_offThreshold = offThreshold;
            return Self().CheckPair(onOp, offOp);
        });
    }
    // Parameter checks.
    HRESULT CheckOperator(int16_t op) noexcept {
        return QxOrvantaLibrary::IsCompareOperator(op) ? S_OK : ORV_E_COMPAREOPERATOR;
    }
    template <class T>
    HRESULT CheckStoredOperator(T) noexcept {
        return CheckOperator(m_op);
    }

    // Table entries every counting module has: 0x02040002, the result block,
    // the tolerance. Operator and threshold differ in their checks.
    static constexpr QxParamDef BlockParam() noexcept {
        return QxParams<Derived>::template CallerBlock<&CQxOrvCountingModule::m_block, 8>().Named("result block");
    }
    static constexpr QxParamDef ToleranceParam() noexcept {
        return QxParams<Derived>::template Field<&CQxOrvCountingModule::m_tolerance>(
                   kParaCountTolerance, kParamExactF64 | kParamReconfigures)
            .Named("tolerance");
    }
    static constexpr QxParamDef OperatorParam() noexcept {
        return QxParams<Derived>::template Field<&CQxOrvCountingModule::m_op, &CQxOrvCountingModule::CheckOperator>(
                   kParaCountOperator, kParamReconfigures)
            .Named("operator");
    }

    QxCallerBlock m_block;
    Algorithm m_algorithm{m_block};
    int16_t m_op = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo;
    double m_threshold = 1.0;
    double m_tolerance = 0.0;
};

// A module with one condition on its one input and settings of its own,
// every row checked against the whole stored configuration with its new value
// in place: setChannelValue, ConfigureChannel, the reset of the working
// values and the algorithm, and the parameter table (0x02040002, tolerance,
// operator, threshold, then Derived's SettingParams()). Derived has
// m_algorithm, m_op, m_threshold, m_tolerance, CheckOperator, CheckThreshold
// and befriends this layer besides its frame.
template <class Derived, class IModule, class Outputs>
class CQxOrvCheckedConditionModule : public CQxOrvInputModule<Derived, IModule, kCountingInputs1, Outputs> {
public:
    using Frame = CQxOrvInputModule<Derived, IModule, kCountingInputs1, Outputs>;

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, value, size, type);
    }
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override {
        return this->ConfigureCondition(op, threshold);
    }

protected:
    CQxOrvCheckedConditionModule() noexcept { this->m_initialized = 1; }
    ~CQxOrvCheckedConditionModule() = default;

    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<Derived>;
        static constexpr auto kOwn = Derived::SettingParams();
        static constexpr auto k = [] {
            std::array<QxParamDef, 4 + kOwn.size()> rows{
                Frame::Flag0002Param(),
                P::template Field<&Derived::m_tolerance>(kParaCountTolerance, kParamExactF64 | kParamReconfigures)
                    .Named("tolerance"),
                P::template Field<&Derived::m_op, &Derived::CheckOperator>(kParaCountOperator, kParamReconfigures)
                    .Named("operator"),
                P::template Field<&Derived::m_threshold, &Derived::CheckThreshold>(
                    kParaCountThreshold, kParamExactF64 | kParamReconfigures)
                    .Named("threshold"),
            };
            for (size_t i = 0; i < kOwn.size(); ++i) rows[4 + i] = kOwn[i];
            return rows;
        }();
        return k;
    }
    // Working values and the algorithm; the output area keeps what it shows.
    HRESULT OnReset() noexcept {
        this->ClearOutputs();
        this->Self().m_algorithm.Reset();
        return S_OK;
    }
};

// A counting module with one condition on its one input, its algorithm
// configured with (operator, threshold, tolerance): setChannelValue,
// ConfigureChannel(op, threshold) and Configure() of the stored values, and
// the parameter table. A module whose result block has a hand-in hook
// declares its own ResultBlockParam().
//   QX_ORV_COUNTING_FRIENDS(Condition)  with Condition its CQxOrvConditionCountingModule<...>.
template <class Derived, class IModule, class Outputs, class Algorithm>
class CQxOrvConditionCountingModule
    : public CQxOrvCountingModule<Derived, IModule, kCountingInputs1, Outputs, Algorithm> {
public:
    using Counting = CQxOrvCountingModule<Derived, IModule, kCountingInputs1, Outputs, Algorithm>;

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, value, size, type);
    }
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override {
        return this->ConfigureCondition(op, threshold);
    }
    HRESULT Configure() noexcept override {
        return this->RunConfigureStored(true, [] {});
    }

protected:
    CQxOrvConditionCountingModule() noexcept = default;
    ~CQxOrvConditionCountingModule() = default;

    static constexpr QxParamDef ResultBlockParam() noexcept { return Counting::BlockParam(); }
    static std::span<const QxParamDef> Params() noexcept {
        static constexpr QxParamDef k[] = {
            Counting::Flag0002Param(),
            Derived::ResultBlockParam(),
            Counting::ToleranceParam(),
            Counting::OperatorParam(),
            QxParams<Derived>::template Field<&CQxOrvConditionCountingModule::m_threshold,
                                              &CQxOrvConditionCountingModule::template CheckStoredOperator<double>>(
                kParaCountThreshold, kParamExactF64 | kParamReconfigures)
                .Named("threshold"),
        };
        return k;
    }
    HRESULT Reconfigure() noexcept {
        return this->m_algorithm.Configure(this->m_op, this->m_threshold, this->m_tolerance);
    }
    HRESULT ConfigureStored() noexcept { return Configure(); }
};

}  // namespace QxOrvantaKernelQxCom
