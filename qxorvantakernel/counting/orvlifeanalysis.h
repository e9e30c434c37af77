// Lifecycle and lifetime analysis: the use of a machine part against a
// configured maximum, in counted edges (cycles) or in the time a level
// condition holds (ns), with the remaining amount and, on the cyclic road,
// an expired flag.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

struct LifeBlock {
    uint64_t used;
    int64_t remaining;  // maximum - used, below zero once the maximum is passed
};
static_assert(sizeof(LifeBlock) == 16);

// What both analyses share: the maximum and the block's bookkeeping.
class LifeAnalysis : public ResultBlockAlgorithm<LifeBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    HRESULT GetResults(uint64_t* used, int64_t* remaining) const noexcept;
    // Any amount, also one beyond the maximum; the condition's state stays.
    HRESULT SetInitial(uint64_t used) noexcept;

protected:
    // Stores the settings; the comparator is replaced by `replace`, and on
    // success remaining follows the maximum.
    template <class Replace>
    HRESULT ConfigureWith(int16_t op, double threshold, uint64_t maximum, double tolerance, Replace&& replace) noexcept {
        op_ = op;
        threshold_ = threshold;
        maximum_ = maximum;
        tolerance_ = tolerance;
        const HRESULT hr = replace();
        if (QX_SUCCEEDED(hr) && Results()) Recompute();
        return Settle(hr);
    }
    void Recompute() noexcept { Results()->remaining = RemainingAmount(maximum_, Results()->used); }
    // Used 0, remaining the maximum.
    void ClearUse() noexcept {
        if (Results()) {
            Results()->used = 0;
            Recompute();
        }
    }
    // The step's end: new result, used and remaining out.
    HRESULT Publish(uint8_t* newResult, uint64_t* used, int64_t* remaining) noexcept {
        *newResult = 1;
        return GetResults(used, remaining);
    }

    int16_t op_ = 0;
    double threshold_ = 0.0;
    uint64_t maximum_ = 0;
    double tolerance_ = 0.0;
};

class LifecycleAnalysis_1Ch : public LifeAnalysis {
public:
    using LifeAnalysis::LifeAnalysis;
    HRESULT Configure(int16_t op, double threshold, uint64_t maximum, double tolerance) noexcept;
    // An edge adds one cycle; the first valid sample after a reset primes.
    HRESULT Execute(double value, uint8_t* newResult, uint64_t* used, int64_t* remaining) noexcept;
    void Reset() noexcept;

private:
    std::unique_ptr<EdgeBase<double>> edge_;
    uint8_t hasPrevious_ = 0;
    double previous_ = 0.0;
};

class LifetimeAnalysis_1Ch : public LifeAnalysis {
public:
    using LifeAnalysis::LifeAnalysis;
    HRESULT Configure(int16_t op, double threshold, uint64_t maximum, double tolerance) noexcept;
    // The time since the last sample counts when the condition held there.
    // Time 0: 0xA2043006; not after the last held sample: 0xA204300D.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint64_t* used,
                    int64_t* remaining) noexcept;
    void Reset() noexcept;

private:
    std::unique_ptr<ThresholdBase<double>> level_;
    uint64_t activeSince_ = 0;  // 0: the condition did not hold at the last sample
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaMaxCycles = 0x02040151;
inline constexpr uint32_t kParaMaxLifetime = 0x02040152;

struct IQxOrvLifecycleAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040107);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(bool* newResult, uint64_t* used, int64_t* remaining) noexcept = 0;         // 5
    virtual HRESULT getResults(uint64_t* used, int64_t* remaining) noexcept = 0;                    // 6
    virtual HRESULT setInitial(uint64_t used) noexcept = 0;                                         // 7
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                    // 8
    virtual HRESULT Configure(uint64_t maximum) noexcept = 0;                                       // 9
};

struct IQxOrvLifetimeAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040108);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;             // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, uint64_t* used, int64_t* remaining) noexcept = 0;  // 5
    virtual HRESULT getResults(uint64_t* used, int64_t* remaining) noexcept = 0;                               // 6
    virtual HRESULT setInitial(uint64_t used) noexcept = 0;                                                    // 7
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                               // 8
    virtual HRESULT Configure(uint64_t maximum) noexcept = 0;                                                  // 9
};

// Area 1 of both.
struct LifeOutputs {
    uint8_t newValue;
    uint8_t expired;  // remaining below 1
    uint8_t reserved[6];
    uint64_t used;
    int64_t remaining;
};
static_assert(sizeof(LifeOutputs) == 24);

// What both modules share: the maximum (parameter kMaxId), the methods but
// Call, the disabled cycle and the expired flag of every cycle.
template <class Derived, class IModule, class Algorithm, uint32_t kMaxId, uint64_t kDefaultMax>
class CQxOrvLifeModule : public CQxOrvCountingModule<Derived, IModule, kCountingInputs1, LifeOutputs, Algorithm> {
public:
    using Counting = CQxOrvCountingModule<Derived, IModule, kCountingInputs1, LifeOutputs, Algorithm>;

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, value, size, type);
    }
    HRESULT getResults(uint64_t* used, int64_t* remaining) noexcept override {
        return this->RunResults("getResults", [&] {
            if (!used || !remaining) return ORV_E_NULLARG;
            return this->m_algorithm.GetResults(used, remaining);
        });
    }
    HRESULT setInitial(uint64_t used) noexcept override {
        return this->RunResults("setInitial", [&] { return this->m_algorithm.SetInitial(used); });
    }
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override {
        return this->ConfigureCondition(op, threshold);
    }
    HRESULT Configure(uint64_t maximum) noexcept override {
        return this->RunConfigureStored(true, [&] { m_maximum = maximum; });
    }

protected:
    CQxOrvLifeModule() noexcept { this->m_op = QxOrvantaLibrary::kCompareEquals; }

    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<Derived>;
        using M = CQxOrvLifeModule;
        static constexpr QxParamDef k[] = {
            Counting::Flag0002Param(),
            Counting::BlockParam(),
            Counting::ToleranceParam(),
            Counting::OperatorParam(),
            P::template Field<&M::m_threshold, &M::template CheckStoredOperator<double>>(
                kParaCountThreshold, kParamExactF64 | kParamReconfigures)
                .Named("threshold"),
            P::template Field<&M::m_maximum, &M::template CheckStoredOperator<uint64_t>>(kMaxId, kParamReconfigures)
                .Named(kMaxId == kParaMaxCycles ? "maximum cycles" : "maximum lifetime"),
        };
        return k;
    }
    HRESULT Reconfigure() noexcept {
        return this->m_algorithm.Configure(this->m_op, this->m_threshold, m_maximum, this->m_tolerance);
    }
    HRESULT ConfigureStored() noexcept { return Configure(m_maximum); }
    HRESULT OnDisabled() noexcept {
        LifeOutputs& o = this->Out();
        return this->m_algorithm.GetResults(&o.used, &o.remaining);
    }
    // Also after disabled cycles and cycles whose time did not grow.
    void AfterCycle() noexcept {
        LifeOutputs& o = this->Out();
        o.expired = o.remaining < 1 ? 1 : 0;
    }

    uint64_t m_maximum = kDefaultMax;
};

class CQxOrvLifecycleAnalysis_1Ch final
    : public CQxOrvLifeModule<CQxOrvLifecycleAnalysis_1Ch, IQxOrvLifecycleAnalysis_1Ch,
                              QxOrvantaLibrary::LifecycleAnalysis_1Ch, kParaMaxCycles, 1000> {
    using Life = CQxOrvLifeModule<CQxOrvLifecycleAnalysis_1Ch, IQxOrvLifecycleAnalysis_1Ch,
                                  QxOrvantaLibrary::LifecycleAnalysis_1Ch, kParaMaxCycles, 1000>;
    QX_ORV_COUNTING_FRIENDS(Life::Counting)
    friend Life;

public:
    static constexpr GUID kClassId = QxClsId(0x02040107);
    static constexpr char kClassName[] = "CQxOrvLifecycleAnalysis_1Ch";

    HRESULT Call(bool* newResult, uint64_t* used, int64_t* remaining) noexcept override;

private:
    HRESULT CycleStep() noexcept;
};

class CQxOrvLifetimeAnalysis_1Ch final
    : public CQxOrvLifeModule<CQxOrvLifetimeAnalysis_1Ch, IQxOrvLifetimeAnalysis_1Ch,
                              QxOrvantaLibrary::LifetimeAnalysis_1Ch, kParaMaxLifetime, 3'600'000'000'000> {
    using Life = CQxOrvLifeModule<CQxOrvLifetimeAnalysis_1Ch, IQxOrvLifetimeAnalysis_1Ch,
                                  QxOrvantaLibrary::LifetimeAnalysis_1Ch, kParaMaxLifetime, 3'600'000'000'000>;
    QX_ORV_COUNTING_FRIENDS(Life::Counting)
    friend Life;

public:
    static constexpr GUID kClassId = QxClsId(0x02040108);
    static constexpr char kClassName[] = "CQxOrvLifetimeAnalysis_1Ch";

    HRESULT Call(uint64_t timestamp, bool* newResult, uint64_t* used, int64_t* remaining) noexcept override;

private:
    HRESULT CycleStep() noexcept;
};

}  // namespace QxOrvantaKernelQxCom
