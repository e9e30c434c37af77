// Timing analysis: how long a level condition on one input holds (ON) and
// how long it does not (OFF), with the number of changes into ON and the
// elapsed time of the running phase.
#pragma once

#include <cstdint>
#include <memory>

#include "qxorvantakernel/counting/orvcounting.h"
#include "qxorvantakernel/counting/orvphasetime.h"

namespace QxOrvantaLibrary {

// A caller may hand this block in (parameter 0x02040004): an external format.
struct TimingBlock {
    uint64_t totalOn;   // ns of ended ON phases plus the running time flushed
    uint64_t totalOff;  // ns, kept the same way
    uint64_t onCount;   // changes into ON, a first sample that is ON included
};
static_assert(sizeof(TimingBlock) == 24);

// The five held results, in the order of getResults.
struct TimingResults {
    uint8_t* state;
    uint64_t* onCount;
    int64_t* current;
    uint64_t* totalOn;
    uint64_t* totalOff;
};

class TimingAnalysis_1Ch : public ResultBlockAlgorithm<TimingBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // A code outside 1..6: 0xA2042007 keeping the comparator; no memory
    // 0xA2042001. Whatever the answer, the running time goes to its total
    // and the next sample starts a new phase; counts and totals stay.
    HRESULT Configure(int16_t op, double threshold, double tolerance) noexcept;
    // A NaN answers the held results; time 0 answers 0xA2043006; a time
    // before the running phases' starts answers 0xA204300D and changes nothing.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, const TimingResults& r) noexcept;
    HRESULT GetResults(const TimingResults& r) const noexcept;
    // Block zeroed, phases restarted.
    void Reset() noexcept;
    // The running phase's time not yet in the block goes there; the phase runs on.
    void Flush() noexcept;
    // A block handed in holds none of the running phase.
    void BlockHandedIn() noexcept { phase_.BeginBoth(); }

private:
    void Restart() noexcept;
    // The results with the running phase's time not yet in the block added.
    void Publish(const TimingBlock& b, const TimingResults& r) const noexcept;
    PhaseTime::Kind Kind() const noexcept { return state_ ? PhaseTime::kOn : PhaseTime::kOff; }

    std::unique_ptr<ThresholdBase<double>> level_;
    uint8_t state_ = 0;
    uint8_t waiting_ = 1;
    uint64_t onStart_ = 0;
    uint64_t offStart_ = 0;
    int64_t current_ = 0;
    PhaseTime phase_;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvTimingAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040106);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* onCount, int64_t* current,
                         uint64_t* totalOn, uint64_t* totalOff) noexcept = 0;                      // 5
    virtual HRESULT getResults(bool* state, uint64_t* onCount, int64_t* current, uint64_t* totalOn,
                               uint64_t* totalOff) noexcept = 0;                                   // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                   // 7
    virtual HRESULT Configure() noexcept = 0;                                                      // 8
};

// Area 1.
struct TimingOutputs {
    uint8_t newValue;
    uint8_t state;
    uint8_t reserved[6];
    int64_t current;
    uint64_t totalOn;  // the running ON phase included
    uint64_t totalOff;
    uint64_t onCount;
};
static_assert(sizeof(TimingOutputs) == 40);

class CQxOrvTimingAnalysis_1Ch final
    : public CQxOrvConditionCountingModule<CQxOrvTimingAnalysis_1Ch, IQxOrvTimingAnalysis_1Ch, TimingOutputs,
                                           QxOrvantaLibrary::TimingAnalysis_1Ch> {
    using Condition = CQxOrvConditionCountingModule<CQxOrvTimingAnalysis_1Ch, IQxOrvTimingAnalysis_1Ch, TimingOutputs,
                                                    QxOrvantaLibrary::TimingAnalysis_1Ch>;
    QX_ORV_COUNTING_FRIENDS(Condition)

public:
    static constexpr GUID kClassId = QxClsId(0x02040106);
    static constexpr char kClassName[] = "CQxOrvTimingAnalysis_1Ch";

    // The frame's teardown has waited for the cycle; a caller's block gets
    // the running time once more.
    ~CQxOrvTimingAnalysis_1Ch() { m_algorithm.Flush(); }

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* onCount, int64_t* current,
                 uint64_t* totalOn, uint64_t* totalOff) noexcept override;
    HRESULT getResults(bool* state, uint64_t* onCount, int64_t* current, uint64_t* totalOn,
                       uint64_t* totalOff) noexcept override;

private:
    static constexpr QxParamDef ResultBlockParam() noexcept {
        return QxParams<CQxOrvTimingAnalysis_1Ch>::CallerBlock<&CQxOrvTimingAnalysis_1Ch::m_block, 8,
                                                               &CQxOrvTimingAnalysis_1Ch::BlockHandedIn>()
            .Named("result block");
    }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnLeaveOp() noexcept;
    HRESULT BlockHandedIn() noexcept;
    QxOrvantaLibrary::TimingResults OutputResults() noexcept;
};

}  // namespace QxOrvantaKernelQxCom
