// ON/OFF edge counters: an ON comparator and an OFF comparator find edges
// that are counted alternately, on one input or ON on input 1 and OFF on
// input 2 (there optionally every ON edge).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// Holds the totals and the time; the ON/OFF state lives in the algorithm object.
// Value-initialising the block, as Reset does, gives zero counts and time 0.
struct OnOffBlock {
    uint64_t onCount;
    uint64_t offCount;
    uint64_t lastEdge;  // ns
};
// Three 8-byte fields make 24 bytes without padding; an added field stops the build here.
static_assert(sizeof(OnOffBlock) == 24);

// The seven results of a step.
struct OnOffResults {
    // 1 in a step that counted an edge, else 0. A comparator that fires without being counted
    // leaves it at 0.
    uint8_t* newResult;
    uint8_t* state;
    uint8_t* onEdge;
    uint8_t* offEdge;
    uint64_t* onCount;
    uint64_t* offCount;
    uint64_t* lastEdge;
};

// The counting both modules share.
class EdgeCounterOnOff : public ResultBlockAlgorithm<OnOffBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // Writes nothing when Ready() fails. The edge flags are not among the results because they
    // belong to a single step.
    HRESULT GetResults(uint8_t* state, uint64_t* onCount, uint64_t* offCount, uint64_t* lastEdge) const noexcept;
    // Both counts; state and time stay.
    HRESULT SetInitial(uint64_t onCount, uint64_t offCount) noexcept;
    void Reset() noexcept;

protected:
    // Either code outside 1..6: 0xA2042007 with both comparators kept; else
    // both are made anew, the OFF one only when the ON one could be. Counts
    // and previous samples stay; the state starts OFF with the first edge open.
    HRESULT ConfigureBoth(int16_t onOp, double onThreshold, bool repeatOn, int16_t offOp, double offThreshold,
                          double tolerance) noexcept;
    // One sample: `nan` skips it; the first valid one after a reset primes.
    // `fire(on, off)` asks the comparators, `keep()` stores the sample.
    template <class Fire, class Keep>
    HRESULT Step(bool nan, uint64_t timestamp, const OnOffResults& r, Fire&& fire, Keep&& keep) noexcept {
        *r.newResult = 0;
        *r.onEdge = 0;
        *r.offEdge = 0;
        // The three flags are cleared before this test so that a failure cannot leave an edge from
        // an earlier step showing.
        if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
        OnOffBlock& b = *Results();
        // A NaN neither primes nor replaces the stored sample: with ON above 10 and no tolerance,
        // the values 8, NaN, 12 give the ON edge at 12.
        if (!nan) {
            // The first valid sample has no predecessor. Comparing it with the initial 0.0 could
            // make up an edge, such as 0 to 5 across a threshold of 1.
            if (!hasPrevious_) {
                hasPrevious_ = 1;
            } else {
                bool on = false, off = false;
                // Must run before keep() below, since it reads the stored previous values that
                // keep() overwrites.
                fire(on, off);
                Count(on, off, timestamp, b, r);
            }
            keep();
        }
        // Also reached for NaN and priming samples, so the caller gets the current totals with the
        // edge flags at 0.
        Publish(b, r.state, r.onCount, r.offCount, r.lastEdge);
        return S_OK;
    }

    // Owned here and null until a configuration has made them, so a step has to pass Ready()
    // before it asks them.
    std::unique_ptr<EdgeBase<double>> on_;
    std::unique_ptr<EdgeBase<double>> off_;
    // Cleared by Reset but not by ConfigureBoth, so after a change of threshold the next sample is
    // compared with the one before the change.
    uint8_t hasPrevious_ = 0;
    double previous_ = 0.0;   // the ON input's
    double previous2_ = 0.0;  // the OFF input's (two inputs)

private:
    // Sets flags to 1 but never to 0: it relies on Step having cleared them.
    void Count(bool on, bool off, uint64_t timestamp, OnOffBlock& b, const OnOffResults& r) noexcept;
    // Takes its pointers as given; the null tests are in the module methods that receive them from
    // a caller.
    void Publish(const OnOffBlock& b, uint8_t* state, uint64_t* onCount, uint64_t* offCount,
                 uint64_t* lastEdge) const noexcept {
        *state = state_;
        *onCount = b.onCount;
        *offCount = b.offCount;
        *lastEdge = b.lastEdge;
    }

    // Matters for the OFF rule: with state_ at 0, an OFF edge would otherwise not count until an
    // ON edge had. The first counted edge of either kind clears it.
    uint8_t firstEdge_ = 1;
    uint8_t state_ = 0;  // 0 OFF, 1 ON
    int16_t onOp_ = 0, offOp_ = 0;
    double onThreshold_ = 0.0, offThreshold_ = 0.0;
    uint8_t repeatOn_ = 0;
    double tolerance_ = 0.0;
};

class EdgeCounterOnOff_1Ch : public EdgeCounterOnOff {
public:
    using EdgeCounterOnOff::EdgeCounterOnOff;
    // The repeat option is fixed to false, so with one input an ON edge counts only from the OFF
    // state.
    HRESULT Configure(int16_t onOp, double onThreshold, int16_t offOp, double offThreshold, double tolerance) noexcept {
        return ConfigureBoth(onOp, onThreshold, false, offOp, offThreshold, tolerance);
    }
    HRESULT Execute(double value, uint64_t timestamp, const OnOffResults& r) noexcept;
};

class EdgeCounterOnOff_2Ch : public EdgeCounterOnOff {
public:
    using EdgeCounterOnOff::EdgeCounterOnOff;
    HRESULT Configure(int16_t onOp, double onThreshold, bool repeatOn, int16_t offOp, double offThreshold,
                      double tolerance) noexcept {
        return ConfigureBoth(onOp, onThreshold, repeatOn, offOp, offThreshold, tolerance);
    }
    HRESULT Execute(double onValue, double offValue, uint64_t timestamp, const OnOffResults& r) noexcept;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// These ids key entries of the parameter tables. The OFF operator and threshold are in the tables
// of both modules, repeat ON in that of the two-input module.
inline constexpr uint32_t kParaOffOperator = 0x02040112;
inline constexpr uint32_t kParaOffThreshold = 0x02040122;
inline constexpr uint32_t kParaRepeatOn = 0x02040131;

// Callers reach these methods by their place in the vtable, so order and signatures must stay as
// they are; the trailing numbers follow that order.
struct IQxOrvEdgeCounterOnOff_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040102);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, bool* onEdge, bool* offEdge,
                         uint64_t* onCount, uint64_t* offCount, uint64_t* lastEdge) noexcept = 0;  // 5
    virtual HRESULT getResults(bool* state, uint64_t* onCount, uint64_t* offCount,
                               uint64_t* lastEdge) noexcept = 0;  // 6
    virtual HRESULT ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp,
                                     double offThreshold) noexcept = 0;               // 7
    virtual HRESULT Configure() noexcept = 0;                                          // 8
    virtual HRESULT setInitial(uint64_t onCount, uint64_t offCount) noexcept = 0;      // 9
};

// Differs from the one-input interface in naming a channel for each value and condition, and in
// the repeat argument of Configure. The result methods have the same shape.
struct IQxOrvEdgeCounterOnOff_2Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040103);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, bool* onEdge, bool* offEdge,
                         uint64_t* onCount, uint64_t* offCount, uint64_t* lastEdge) noexcept = 0;  // 5
    virtual HRESULT getResults(bool* state, uint64_t* onCount, uint64_t* offCount,
                               uint64_t* lastEdge) noexcept = 0;                                    // 6
    virtual HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept = 0;  // 7
    virtual HRESULT Configure(bool repeatOn) noexcept = 0;                                          // 8
    virtual HRESULT setInitial(uint64_t onCount, uint64_t offCount) noexcept = 0;                   // 9
};

// Area 1 of both.
struct OnOffOutputs {
    uint8_t newValue;
    uint8_t state;
    uint8_t onEdge;
    uint8_t offEdge;
    // Four flags and these four bytes put onCount at offset 8, its natural alignment; 8 + 3 * 8
    // gives the 32 asserted below.
    uint8_t reserved[4];
    uint64_t onCount;
    uint64_t offCount;
    uint64_t lastEdge;
};
static_assert(sizeof(OnOffOutputs) == 32);

// What both modules share beyond the counting frame: the OFF condition, the
// result methods and the disabled cycle.
template <class Derived, class IModule, QxInputs L, class Algorithm>
class CQxOrvOnOffModule : public CQxOrvCountingModule<Derived, IModule, L, OnOffOutputs, Algorithm> {
public:
    using Counting = CQxOrvCountingModule<Derived, IModule, L, OnOffOutputs, Algorithm>;

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, bool* onEdge, bool* offEdge, uint64_t* onCount,
                 uint64_t* offCount, uint64_t* lastEdge) noexcept override {
        // bool and u8 share their representation of false and true.
        auto* flag = reinterpret_cast<uint8_t*>(newResult);
        return this->RunCall("Call", flag, [&] {
            if (!newResult || !state || !onEdge || !offEdge || !onCount || !offCount || !lastEdge)
                return ORV_E_NULLARG;
            // The initialisers follow the field order of OnOffResults. Swapping two flags or the
            // two counts would still compile, as their types match.
            const QxOrvantaLibrary::OnOffResults r{flag,
                                                   reinterpret_cast<uint8_t*>(state),
                                                   reinterpret_cast<uint8_t*>(onEdge),
                                                   reinterpret_cast<uint8_t*>(offEdge),
                                                   onCount,
                                                   offCount,
                                                   lastEdge};
            return this->Self().Execute(timestamp, r);
        });
    }
    HRESULT getResults(bool* state, uint64_t* onCount, uint64_t* offCount, uint64_t* lastEdge) noexcept override {
        return this->RunResults("getResults", [&] {
            if (!state || !onCount || !offCount || !lastEdge) return ORV_E_NULLARG;
            return this->m_algorithm.GetResults(reinterpret_cast<uint8_t*>(state), onCount, offCount, lastEdge);
        });
    }
    HRESULT setInitial(uint64_t onCount, uint64_t offCount) noexcept override {
        return this->RunResults("setInitial", [&] { return this->m_algorithm.SetInitial(onCount, offCount); });
    }

protected:
    // Writes of one code or threshold answer 0xA2042007 while the new code or
    // the stored other one is outside 1..6.
    HRESULT CheckOnOperator(int16_t op) noexcept { return CheckPair(op, m_offOp); }
    HRESULT CheckOffOperator(int16_t op) noexcept { return CheckPair(this->m_op, op); }
    // The new value itself is ignored: a write of a threshold or flag is judged by the two stored
    // codes. T just fits the check to the type of the field.
    template <class T>
    HRESULT CheckStoredOperators(T) noexcept {
        return CheckPair(this->m_op, m_offOp);
    }
    // Both codes must be valid because the algorithm takes them as a pair. While the stored OFF
    // code is 0, even a valid ON code is refused.
    HRESULT CheckPair(int16_t on, int16_t off) noexcept {
        using QxOrvantaLibrary::IsCompareOperator;
        return IsCompareOperator(on) && IsCompareOperator(off) ? S_OK : ORV_E_COMPAREOPERATOR;
    }

    // The parameters both have, the repeat-ON flag being the 2Ch's.
    static constexpr std::array<QxParamDef, 7> OnOffParams() noexcept {
        using P = QxParams<Derived>;
        using M = CQxOrvOnOffModule;
        constexpr uint32_t kF64 = kParamExactF64 | kParamReconfigures;
        // Seven entries fill the array. With fewer the code would still compile and leave
        // value-initialised definitions at the end, which the tables built from it would carry
        // along.
        return {Counting::Flag0002Param(),
                Counting::BlockParam(),
                Counting::ToleranceParam(),
                P::template Field<&M::m_op, &M::CheckOnOperator>(kParaCountOperator, kParamReconfigures)
                    .Named("ON operator"),
                P::template Field<&M::m_offOp, &M::CheckOffOperator>(kParaOffOperator, kParamReconfigures)
                    .Named("OFF operator"),
                P::template Field<&M::m_threshold, &M::template CheckStoredOperators<double>>(kParaCountThreshold, kF64)
                    .Named("ON threshold"),
                P::template Field<&M::m_offThreshold, &M::template CheckStoredOperators<double>>(kParaOffThreshold,
                                                                                                 kF64)
                    .Named("OFF threshold")};
    }

    // Results go straight into the output area. Step clears the edge flags first, so a flag lasts
    // until the next cycle's step.
    HRESULT CycleStep() noexcept {
        OnOffOutputs& o = this->Out();
        const QxOrvantaLibrary::OnOffResults r{&o.newValue, &o.state,    &o.onEdge,  &o.offEdge,
                                               &o.onCount,  &o.offCount, &o.lastEdge};
        return this->Self().Execute(this->InputTime(), r);
    }
    HRESULT OnDisabled() noexcept {
        OnOffOutputs& o = this->Out();
        // No edge can belong to a disabled cycle, yet state and totals are read again, so a
        // setInitial made meanwhile becomes visible.
        o.onEdge = 0;
        o.offEdge = 0;
        return this->m_algorithm.GetResults(&o.state, &o.onCount, &o.offCount, &o.lastEdge);
    }

    // Together with the threshold below, OFF fires by default when the value falls under 1.0; the
    // two-input constructor replaces this operator.
    int16_t m_offOp = QxOrvantaLibrary::kCompareLessThan;
    double m_offThreshold = 1.0;
};

class CQxOrvEdgeCounterOnOff_1Ch final
    : public CQxOrvOnOffModule<CQxOrvEdgeCounterOnOff_1Ch, IQxOrvEdgeCounterOnOff_1Ch, kCountingInputs1,
                               QxOrvantaLibrary::EdgeCounterOnOff_1Ch> {
    using OnOff = CQxOrvOnOffModule<CQxOrvEdgeCounterOnOff_1Ch, IQxOrvEdgeCounterOnOff_1Ch, kCountingInputs1,
                                    QxOrvantaLibrary::EdgeCounterOnOff_1Ch>;
    // The base templates call private members such as Execute through the derived type, which
    // needs friendship.
    QX_ORV_COUNTING_FRIENDS(OnOff::Counting)
    friend OnOff;

public:
    static constexpr GUID kClassId = QxClsId(0x02040102);
    static constexpr char kClassName[] = "CQxOrvEdgeCounterOnOff_1Ch";

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp, double offThreshold) noexcept override;
    HRESULT Configure() noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(); }
    HRESULT Execute(uint64_t timestamp, const QxOrvantaLibrary::OnOffResults& r) noexcept {
        return m_algorithm.Execute(Value(0), timestamp, r);
    }
};

class CQxOrvEdgeCounterOnOff_2Ch final
    : public CQxOrvOnOffModule<CQxOrvEdgeCounterOnOff_2Ch, IQxOrvEdgeCounterOnOff_2Ch, kCountingInputs2,
                               QxOrvantaLibrary::EdgeCounterOnOff_2Ch> {
    using OnOff = CQxOrvOnOffModule<CQxOrvEdgeCounterOnOff_2Ch, IQxOrvEdgeCounterOnOff_2Ch, kCountingInputs2,
                                    QxOrvantaLibrary::EdgeCounterOnOff_2Ch>;
    QX_ORV_COUNTING_FRIENDS(OnOff::Counting)
    friend OnOff;

public:
    static constexpr GUID kClassId = QxClsId(0x02040103);
    static constexpr char kClassName[] = "CQxOrvEdgeCounterOnOff_2Ch";

    // OFF has an input of its own here, so by default it fires when that input rises to 1.0
    // instead of on a fall.
    CQxOrvEdgeCounterOnOff_2Ch() noexcept { m_offOp = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo; }

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept override;
    HRESULT Configure(bool repeatOn) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Reconfigure() noexcept;
    // Passes the stored flag back in, so the setting stays as it is, with a nonzero value turned
    // into 1.
    HRESULT ConfigureStored() noexcept { return Configure(m_repeatOn != 0); }
    HRESULT Execute(uint64_t timestamp, const QxOrvantaLibrary::OnOffResults& r) noexcept {
        return m_algorithm.Execute(Value(0), Value(1), timestamp, r);
    }

    uint8_t m_repeatOn = 0;
};

}  // namespace QxOrvantaKernelQxCom
