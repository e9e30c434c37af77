// Event timing analysis: ON phases from an ON edge to the next OFF edge and
// OFF phases back, with count, minimum and maximum (and the start of the
// phase that set them), mean and total per kind. The 1Ch module finds both
// edges on one input, or only ON edges and the intervals between them; the
// 2Ch module finds ON edges on input 1 and OFF edges on input 2 and may
// restart a running ON phase.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <pugixml.hpp>

#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/counting/orvcounting.h"
#include "qxorvantakernel/counting/orvphasetime.h"

namespace QxOrvantaLibrary {

// A caller may hand this block in (parameter 0x02040004): an external format.
struct EventTimingBlock {
    int64_t minOn;
    int64_t maxOn;
    uint64_t meanOn;
    uint64_t totalOn;  // ns of ended ON phases plus the running time flushed
    int64_t minOff;
    int64_t maxOff;
    uint64_t meanOff;
    uint64_t totalOff;
    uint64_t onCount;
    uint64_t offCount;
    uint8_t onMinSet;   // once a whole ON phase has ended
    uint8_t offMinSet;
    uint8_t reserved[6];
};
static_assert(sizeof(EventTimingBlock) == 88);

// The fifteen held results, in the order of getResults.
struct EventTimingResults {
    uint8_t* state;
    uint64_t* onCount;
    int64_t* current;
    int64_t* minOn;
    int64_t* maxOn;
    uint64_t* meanOn;
    uint64_t* totalOn;
    int64_t* minOff;
    int64_t* maxOff;
    uint64_t* meanOff;
    uint64_t* totalOff;
    uint64_t* minOnAt;
    uint64_t* maxOnAt;
    uint64_t* minOffAt;
    uint64_t* maxOffAt;
};

// One algorithm for both: N inputs, the OFF conditions on the last one.
template <uint32_t N>
class EventTimingAnalysis : public ResultBlockAlgorithm<EventTimingBlock> {
public:
    static_assert(N == 1 || N == 2);

    struct Settings {
        int16_t onOp;
        double onThreshold;
        int16_t offOp;  // 1Ch: 0 selects the ON-edges-only mode
        double offThreshold;
        double tolerance;
        uint8_t restart;  // 2Ch
        uint8_t initialState;
    };

    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // 1Ch: ON code 1..6, OFF code 0 or 1..6; 2Ch: both 1..6; else 0xA2042007
    // keeping the comparators; no memory 0xA2042001. Whatever the answer,
    // the running time goes to its total and no phase runs until the next
    // edge; the statistics and the edge times stay.
    HRESULT Configure(const Settings& s) noexcept;
    static bool ValidPair(int16_t onOp, int16_t offOp) noexcept;
    // A NaN answers the held results; time 0 answers 0xA2043006; a time
    // before the last ON or OFF edge answers 0xA204300D and changes nothing.
    HRESULT Execute(const double* values, uint64_t timestamp, uint8_t* newResult,
                    const EventTimingResults& r) noexcept;
    HRESULT GetResults(const EventTimingResults& r) const noexcept;
    void Reset() noexcept;
    void Flush() noexcept;
    void BlockHandedIn() noexcept { phase_.BeginBoth(); }

private:
    using Kind = PhaseTime::Kind;
    void FirstSample(const double* values, uint64_t timestamp, EventTimingBlock& b) noexcept;
    void Begin(Kind k, uint64_t timestamp, EventTimingBlock& b) noexcept;
    void EndPhase(Kind k, int64_t d, uint64_t start, EventTimingBlock& b) noexcept;
    // The results with the running phase's time not yet in the block added.
    void Publish(const EventTimingBlock& b, const EventTimingResults& r) const noexcept;
    // Both level conditions hold on the first sample.
    bool BothMeanOn() const noexcept;

    static constexpr uint32_t kOffInput = N - 1;

    std::unique_ptr<EdgeBase<double>> onEdge_;
    std::unique_ptr<EdgeBase<double>> offEdge_;
    std::unique_ptr<ThresholdBase<double>> onLevel_;
    std::unique_ptr<ThresholdBase<double>> offLevel_;
    uint8_t primed_ = 0;
    double previous_[N] = {};
    uint8_t whole_ = 0;
    uint8_t idle_ = 1;
    uint8_t state_ = 0;
    uint8_t offEdgeNow_ = 0;
    uint8_t onEdgeNow_ = 0;
    int64_t lastOn_ = 0;
    int64_t lastOff_ = 0;
    int64_t current_ = 0;
    uint64_t onStart_ = 0;
    uint64_t offStart_ = 0;
    uint64_t minOnAt_ = 0;
    uint64_t maxOnAt_ = 0;
    uint64_t minOffAt_ = 0;
    uint64_t maxOffAt_ = 0;
    PhaseTime phase_;
    Settings settings_{};
    uint8_t onEdgesOnly_ = 0;
};

using EventTimingAnalysis_1Ch = EventTimingAnalysis<1>;
using EventTimingAnalysis_2Ch = EventTimingAnalysis<2>;

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaEventOffOperator = 0x02040112;
inline constexpr uint32_t kParaEventOffThreshold = 0x02040122;
inline constexpr uint32_t kParaEventRestart = 0x02040131;
inline constexpr uint32_t kParaEventInitialState = 0x02040311;
inline constexpr uint32_t kParaEventOnEdgesOnly = 0x02040312;

#define QX_EVENT_TIMING_OUTS                                                                                    \
    bool *state, uint64_t *onCount, int64_t *current, int64_t *minOn, int64_t *maxOn, uint64_t *meanOn,        \
        uint64_t *totalOn, int64_t *minOff, int64_t *maxOff, uint64_t *meanOff, uint64_t *totalOff,            \
        uint64_t *minOnAt, uint64_t *maxOnAt, uint64_t *minOffAt, uint64_t *maxOffAt

struct IQxOrvEventTimingAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040104, 3);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;     // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, QX_EVENT_TIMING_OUTS) noexcept = 0;     // 5
    virtual HRESULT getResults(QX_EVENT_TIMING_OUTS) noexcept = 0;                                    // 6
    virtual HRESULT ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp,
                                     double offThreshold) noexcept = 0;                               // 7
    virtual HRESULT Configure(uint8_t initialState) noexcept = 0;                                     // 8
};

struct IQxOrvEventTimingAnalysis_2Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040105, 3);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;                                      // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, QX_EVENT_TIMING_OUTS) noexcept = 0;     // 5
    virtual HRESULT getResults(QX_EVENT_TIMING_OUTS) noexcept = 0;                                    // 6
    virtual HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept = 0;    // 7
    virtual HRESULT Configure(uint8_t restart, uint8_t initialState) noexcept = 0;                    // 8
};

// Area 1 of both.
struct EventTimingOutputs {
    uint8_t newValue;
    uint8_t state;
    uint8_t reserved[6];
    int64_t current;
    int64_t minOn;
    int64_t maxOn;
    uint64_t meanOn;
    uint64_t totalOn;  // the running ON phase included
    int64_t minOff;
    int64_t maxOff;
    uint64_t meanOff;
    uint64_t totalOff;
    uint64_t onCount;
    uint64_t minOnAt;
    uint64_t maxOnAt;
    uint64_t minOffAt;
    uint64_t maxOffAt;
};
static_assert(sizeof(EventTimingOutputs) == 120);

// What both modules share beyond the counting frame: the OFF condition, the
// flags, the result methods, the flushes and the cycle's hooks.
template <class Derived, class IModule, QxInputs L, uint32_t N, class... Extra>
class CQxOrvEventTimingModule
    : public CQxOrvCountingModule<Derived, IModule, L, EventTimingOutputs, QxOrvantaLibrary::EventTimingAnalysis<N>,
                                  Extra...> {
public:
    using Counting = CQxOrvCountingModule<Derived, IModule, L, EventTimingOutputs,
                                          QxOrvantaLibrary::EventTimingAnalysis<N>, Extra...>;
    using Algorithm = QxOrvantaLibrary::EventTimingAnalysis<N>;

    // The frame's teardown has waited for the cycle; a caller's block gets
    // the running time once more.
    ~CQxOrvEventTimingModule() { this->m_algorithm.Flush(); }

    HRESULT Call(uint64_t timestamp, bool* newResult, QX_EVENT_TIMING_OUTS) noexcept override {
        // bool and u8 share their representation of false and true.
        auto* flag = reinterpret_cast<uint8_t*>(newResult);
        return this->RunCall("Call", flag, [&] {
            const QxOrvantaLibrary::EventTimingResults r{reinterpret_cast<uint8_t*>(state), onCount, current, minOn,
                                                         maxOn, meanOn, totalOn, minOff, maxOff, meanOff, totalOff,
                                                         minOnAt, maxOnAt, minOffAt, maxOffAt};
            if (!newResult || !AllSet(r)) return ORV_E_NULLARG;
            return this->m_algorithm.Execute(&this->Value(0), timestamp, flag, r);
        });
    }
    HRESULT getResults(QX_EVENT_TIMING_OUTS) noexcept override {
        return this->RunResults("getResults", [&] {
            const QxOrvantaLibrary::EventTimingResults r{reinterpret_cast<uint8_t*>(state), onCount, current, minOn,
                                                         maxOn, meanOn, totalOn, minOff, maxOff, meanOff, totalOff,
                                                         minOnAt, maxOnAt, minOffAt, maxOffAt};
            return AllSet(r) ? this->m_algorithm.GetResults(r) : ORV_E_NULLARG;
        });
    }

protected:
    static bool AllSet(const QxOrvantaLibrary::EventTimingResults& r) noexcept {
        return r.state && r.onCount && r.current && r.minOn && r.maxOn && r.meanOn && r.totalOn && r.minOff &&
               r.maxOff && r.meanOff && r.totalOff && r.minOnAt && r.maxOnAt && r.minOffAt && r.maxOffAt;
    }
    QxOrvantaLibrary::EventTimingResults OutputResults() noexcept {
        EventTimingOutputs& o = this->Out();
        return {&o.state,   &o.onCount, &o.current,  &o.minOn,   &o.maxOn,   &o.meanOn,   &o.totalOn, &o.minOff,
                &o.maxOff,  &o.meanOff, &o.totalOff, &o.minOnAt, &o.maxOnAt, &o.minOffAt, &o.maxOffAt};
    }
    HRESULT CycleStep() noexcept {
        return this->m_algorithm.Execute(&this->Value(0), this->InputTime(), &this->Out().newValue, OutputResults());
    }
    HRESULT OnDisabled() noexcept { return this->m_algorithm.GetResults(OutputResults()); }
    // The running phase is not ended: the flushed part is not added again.
    HRESULT OnLeaveOp() noexcept {
        QxReconfigGuard guard(this->Busy());
        this->m_algorithm.Flush();
        return S_OK;
    }
    HRESULT BlockHandedIn() noexcept {
        this->m_algorithm.BlockHandedIn();
        return S_OK;
    }
    HRESULT Reconfigure() noexcept {
        return this->m_algorithm.Configure({this->m_op, this->m_threshold, m_offOp, m_offThreshold, this->m_tolerance,
                                            m_restart, m_initialState});
    }
    // Writes of either code answer 0xA2042007 for an invalid pair with the new code.
    HRESULT CheckOnOperator(int16_t op) noexcept { return CheckPair(op, m_offOp); }
    HRESULT CheckOffOperator(int16_t op) noexcept { return CheckPair(this->m_op, op); }
    static HRESULT CheckPair(int16_t on, int16_t off) noexcept {
        return Algorithm::ValidPair(on, off) ? S_OK : ORV_E_COMPAREOPERATOR;
    }

    // The rows both have; the 2Ch's restart and the 1Ch's ON-edges-only flag are their own.
    static constexpr std::array<QxParamDef, 8> EventTimingParams() noexcept {
        using P = QxParams<Derived>;
        using M = CQxOrvEventTimingModule;
        constexpr uint32_t kF64 = kParamExactF64 | kParamReconfigures;
        return {Counting::Flag0002Param(),
                P::template CallerBlock<&M::m_block, 8, &M::BlockHandedIn>().Named("result block"),
                Counting::ToleranceParam(),
                P::template Field<&M::m_op, &M::CheckOnOperator>(kParaCountOperator, kParamReconfigures)
                    .Named("ON operator"),
                P::template Field<&M::m_offOp, &M::CheckOffOperator>(kParaEventOffOperator, kParamReconfigures)
                    .Named("OFF operator"),
                P::template Field<&M::m_threshold>(kParaCountThreshold, kF64).Named("ON threshold"),
                P::template Field<&M::m_offThreshold>(kParaEventOffThreshold, kF64).Named("OFF threshold"),
                P::template Field<&M::m_initialState>(kParaEventInitialState, kParamReconfigures)
                    .Named("initial state")};
    }

    int16_t m_offOp = QxOrvantaLibrary::kCompareLessThan;
    double m_offThreshold = 1.0;
    uint8_t m_restart = 0;
    uint8_t m_initialState = 0;
};

class CQxOrvEventTimingAnalysis_1Ch final
    : public CQxOrvEventTimingModule<CQxOrvEventTimingAnalysis_1Ch, IQxOrvEventTimingAnalysis_1Ch, kCountingInputs1,
                                     1, IQxOrvCallback> {
    using EventTiming = CQxOrvEventTimingModule<CQxOrvEventTimingAnalysis_1Ch, IQxOrvEventTimingAnalysis_1Ch,
                                                kCountingInputs1, 1, IQxOrvCallback>;
    QX_ORV_COUNTING_FRIENDS(EventTiming::Counting)
    friend EventTiming;

public:
    static constexpr GUID kClassId = QxClsId(0x02040104);
    static constexpr char kClassName[] = "CQxOrvEventTimingAnalysis_1Ch";

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp, double offThreshold) noexcept override;
    HRESULT Configure(uint8_t initialState) noexcept override;

    // Parameter callback: the engineering tool shows or hides the two
    // OFF-edge parameters; no message is sent.
    HRESULT Reserved() noexcept override { return E_NOTIMPL; }
    HRESULT getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept override;
    HRESULT getCallbackNameBySymbol(const char* symbolName, char* buffer, uint32_t* size) noexcept override;
    HRESULT getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                 uint32_t* size) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_initialState); }
    HRESULT ReadOnEdgesOnly(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteOnEdgesOnly(uint32_t length, const void* data) noexcept;

    uint8_t m_onEdgesOnly = 0;
    int16_t m_savedOffOp = QxOrvantaLibrary::kCompareLessThan;
};

class CQxOrvEventTimingAnalysis_2Ch final
    : public CQxOrvEventTimingModule<CQxOrvEventTimingAnalysis_2Ch, IQxOrvEventTimingAnalysis_2Ch, kCountingInputs2,
                                     2> {
    using EventTiming = CQxOrvEventTimingModule<CQxOrvEventTimingAnalysis_2Ch, IQxOrvEventTimingAnalysis_2Ch,
                                                kCountingInputs2, 2>;
    QX_ORV_COUNTING_FRIENDS(EventTiming::Counting)
    friend EventTiming;

public:
    static constexpr GUID kClassId = QxClsId(0x02040105);
    static constexpr char kClassName[] = "CQxOrvEventTimingAnalysis_2Ch";

    CQxOrvEventTimingAnalysis_2Ch() noexcept { m_offOp = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo; }

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept override;
    HRESULT Configure(uint8_t restart, uint8_t initialState) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_restart, m_initialState); }
};

#undef QX_EVENT_TIMING_OUTS

}  // namespace QxOrvantaKernelQxCom
