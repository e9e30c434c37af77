/*
 * Counts edges of one sampled input in intervals of a set length, as an algorithm class and a
 * module wrapped around it. Execute() takes a sample, its time and the start level: a rising start
 * opens an interval, edges raise the running count, and ClosePiece() ends the interval once the
 * length has elapsed. CycleStep() and Call() drive the same algorithm object, so they share its
 * counts, previous sample and start state. Execute() returns early with an error as long as
 * Ready() reports one.
 */
#include "qxorvantakernel/classification/orvintervalpiececounter.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT IntervalPieceCounter_1Ch::Configure(int16_t op, double threshold, uint8_t restart, uint64_t length,
                                            double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    restart_ = restart;
    length_ = length;
    tolerance_ = tolerance;
    Reset();
    HRESULT hr = CheckPieceSettings(op, length);
    if (QX_SUCCEEDED(hr)) hr = ReplaceEdge(edge_, op, threshold, tolerance);
    return Settle(hr);
}

HRESULT IntervalPieceCounter_1Ch::Execute(double value, uint64_t timestamp, bool start, uint8_t* intervalClosed,
                                          uint8_t* running, const PieceResults& r) noexcept {
    *intervalClosed = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    if (IsNaN(value)) return GetResults(r);
    // Only a change from low to high counts, so a start signal held high opens one interval and
    // must be seen low by a non-NaN sample before it can open another.
    if (start && !previousStart_) {
        // Without restart_, a start edge inside a running interval changes nothing. With it, the
        // interval begins again at this sample and its partial count is dropped without passing
        // through ClosePiece().
        if (!runningFlag_ || restart_) {
            start_ = timestamp;
            running_ = 0;
        }
        runningFlag_ = 1;
    }
    if (runningFlag_) {
        // The opening sample is already running here and the closing test comes later, so both
        // take part in the count. With start 1000 and length 500, an edge at 1500 is counted
        // before the interval closes there, while a sample at 1499 leaves it open.
        if (edge_->Compare(value, previous_)) ++running_;
        // A time before the start gives 0 instead of a huge unsigned difference.
        elapsed_ = timestamp > start_ ? timestamp - start_ : 0;
        // Not start + length <= t: that sum wraps for a huge length.
        if (ElapsedAtLeast(start_, length_, timestamp)) {
            ClosePiece();
            runningFlag_ = 0;
            *intervalClosed = 1;
        }
    } else {
        elapsed_ = 0;
    }
    // Updated between intervals too, so the first sample of an interval is compared with the one
    // just before it, not with a stale value.
    previous_ = value;
    // A start edge on the closing sample is used up here when restart_ is off: the next interval
    // needs another rising edge.
    previousStart_ = start ? 1 : 0;
    *running = runningFlag_;
    return GetResults(r);
}

void IntervalPieceCounter_1Ch::Reset() noexcept {
    ResetPiece();
    // With the remembered level cleared, a start signal that is still high after a reset acts as a
    // rising edge at the next valid sample.
    previousStart_ = 0;
    runningFlag_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvIntervalPieceCounter_1Ch::Params() noexcept {
    using M = CQxOrvIntervalPieceCounter_1Ch;
    using P = QxParams<M>;
    // The start inversion has no reconfigure flag because CycleStep() reads it on each run; the
    // algorithm never stores it.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        BlockParam(),
        ToleranceParam(),
        P::Field<&M::m_startInvert>(kParaStartInvert, 0).Named("start inversion"),
        P::Field<&M::m_op, &M::CheckOperatorAndLength>(kParaCountOperator, kParamReconfigures).Named("operator"),
        P::Field<&M::m_threshold, &M::CheckStoredCondition<double>>(kParaCountThreshold,
                                                                     kParamExactF64 | kParamReconfigures)
            .Named("threshold"),
        P::Field<&M::m_restart, &M::CheckStoredCondition<uint8_t>>(kParaRestart, kParamReconfigures).Named("restart"),
        P::Field<&M::m_length, &M::CheckLength>(kParaIntervalLength, kParamReconfigures).Named("interval length"),
    };
    return k;
}

// Checks the new operator together with the stored length. The threshold and restart parameters
// come through here as well, with the stored operator, since their own values have no forbidden
// range.
HRESULT CQxOrvIntervalPieceCounter_1Ch::CheckOperatorAndLength(int16_t op) noexcept {
    return QxOrvantaLibrary::CheckPieceSettings(op, m_length);
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::CheckLength(uint64_t length) noexcept {
    return QxOrvantaLibrary::CheckPieceSettings(m_op, length);
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_restart, m_length, m_tolerance);
}

QxOrvantaLibrary::PieceResults CQxOrvIntervalPieceCounter_1Ch::OutputResults() noexcept {
    IntervalPieceOutputs& o = Out();
    // Filled by position, so the order must match the members of PieceResults; a swap would
    // compile and exchange two outputs unnoticed.
    return {&o.closed, &o.lastCount, &o.runningCount, &o.minimum, &o.maximum, &o.minStart, &o.maxStart, &o.elapsed};
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::CycleStep() noexcept {
    // The inversion applies to the cyclic input only; Call() passes its start argument on as
    // given. Flag 0 with inversion 1 gives start = true.
    const bool start = (In().Flag(0) ^ m_startInvert) != 0;
    return m_algorithm.Execute(Value(0), InputTime(), start, &Out().newValue, &Out().running, OutputResults());
}

// The running byte keeps its value while disabled.
HRESULT CQxOrvIntervalPieceCounter_1Ch::OnDisabled() noexcept { return m_algorithm.GetResults(OutputResults()); }

HRESULT CQxOrvIntervalPieceCounter_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::Call(uint64_t timestamp, bool start, bool* intervalClosed, bool* running,
                                             uint64_t* closed, uint64_t* lastCount, uint64_t* runningCount,
                                             uint64_t* minimum, uint64_t* maximum, uint64_t* minStart,
                                             uint64_t* maxStart, uint64_t* elapsed) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(intervalClosed);
    return RunCall("Call", flag, [&] {
        const QxOrvantaLibrary::PieceResults r{closed,  lastCount, runningCount, minimum,
                                               maximum, minStart,  maxStart,     elapsed};
        // Tested before Execute(), which writes through these pointers without checking them.
        if (!intervalClosed || !running || !closed || !lastCount || !runningCount || !minimum || !maximum ||
            !minStart || !maxStart || !elapsed)
            return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, start, flag, reinterpret_cast<uint8_t*>(running), r);
    });
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* runningCount,
                                                   uint64_t* minimum, uint64_t* maximum, uint64_t* minStart,
                                                   uint64_t* maxStart, uint64_t* elapsed) noexcept {
    return RunResults("getResults", [&] {
        if (!closed || !lastCount || !runningCount || !minimum || !maximum || !minStart || !maxStart || !elapsed)
            return ORV_E_NULLARG;
        return m_algorithm.GetResults(
            {closed, lastCount, runningCount, minimum, maximum, minStart, maxStart, elapsed});
    });
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::ConfigureChannel(int16_t op, double threshold) noexcept {
    return ConfigureCondition(op, threshold);
}

HRESULT CQxOrvIntervalPieceCounter_1Ch::Configure(bool restart, uint64_t length) noexcept {
    return RunConfigureStored(true, [&] {
        m_restart = restart ? 1 : 0;
        m_length = length;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvIntervalPieceCounter_1Ch)
