/*
 * Counts edges of one input in consecutive intervals and keeps the last, smallest and largest
 * count. A cyclic step or a direct Call feeds a sample to the same Execute, which counts, closes
 * the interval when its length has passed and then copies the results out through GetResults.
 * Closed-interval statistics live in the result block, while the running interval lives in the
 * algorithm object. Execute works only after a successful Configure and with a result block
 * present.
 */
#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT ContinuousPieceCounter_1Ch::Configure(int16_t op, double threshold, uint64_t length,
                                              double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    length_ = length;
    tolerance_ = tolerance;
    // The settings are stored even when refused. Settle then clears the configured flag, so
    // Execute and GetResults answer an error until a valid configuration arrives.
    HRESULT hr = CheckPieceSettings(op, length);
    if (QX_SUCCEEDED(hr)) hr = ReplaceEdge(edge_, op, threshold, tolerance);
    return Settle(hr);
}

HRESULT ContinuousPieceCounter_1Ch::Execute(double value, uint64_t timestamp, uint8_t* intervalClosed,
                                            const PieceResults& r) noexcept {
    *intervalClosed = 0;
    // Guards the uses of edge_ and the result block below.
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // A NaN leaves previous_, the elapsed time and the interval untouched, so the next valid
    // sample is compared with the last valid one.
    if (IsNaN(value)) return GetResults(r);
    if (!started_) {
        started_ = 1;
        start_ = timestamp;
    } else {
        // previous_ survives the close of an interval, so an edge across the boundary is still
        // counted.
        if (edge_->Compare(value, previous_)) ++running_;
        // A timestamp before the start gives 0 instead of wrapping.
        elapsed_ = timestamp > start_ ? timestamp - start_ : 0;
        // Not start + length <= t: that sum wraps for a huge length.
        if (ElapsedAtLeast(start_, length_, timestamp)) {
            // One sample closes at most one interval: with length 10 and start 100, a sample at
            // 135 closes one, reports 35 elapsed and starts the next at 135. ClosePiece records
            // start_, so it must run before start_ moves.
            ClosePiece();
            start_ = timestamp;  // the closing sample opens the next interval
            *intervalClosed = 1;
        }
    }
    previous_ = value;
    return GetResults(r);
}

void PieceCounting::ClosePiece() noexcept {
    PieceBlock& b = *Results();
    // A count of 0 is a valid minimum, so a separate flag marks the first close.
    if (!b.held) {
        b.held = 1;
        b.minimum = b.maximum = running_;
        b.minStart = b.maxStart = start_;
    } else {
        if (running_ <= b.minimum) {
            b.minimum = running_;
            b.minStart = start_;
        }
        // Not an else branch: after counts 4 and 4, the second interval supplies both start times.
        if (running_ >= b.maximum) {
            b.maximum = running_;
            b.maxStart = start_;
        }
    }
    lastCount_ = running_;
    running_ = 0;
    ++b.closed;
}

HRESULT PieceCounting::GetResults(const PieceResults& r) const noexcept {
    // Only the block and configuration are checked; the eight pointers must be valid.
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    const PieceBlock& b = *Results();
    *r.closed = b.closed;
    *r.lastCount = lastCount_;
    *r.running = running_;
    *r.minimum = b.minimum;
    *r.maximum = b.maximum;
    *r.minStart = b.minStart;
    *r.maxStart = b.maxStart;
    *r.elapsed = elapsed_;
    return S_OK;
}

void PieceCounting::ResetPiece() noexcept {
    // This also clears a block handed in by the caller.
    if (PieceBlock* b = Results()) *b = PieceBlock{};
    previous_ = 0.0;
    start_ = 0;
    elapsed_ = 0;
    running_ = 0;
    lastCount_ = 0;
}

void ContinuousPieceCounter_1Ch::Reset() noexcept {
    ResetPiece();
    // The configuration and comparator stay; the next valid sample opens an interval without
    // counting an edge.
    started_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvContinuousPieceCounter_1Ch::Params() noexcept {
    using M = CQxOrvContinuousPieceCounter_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        BlockParam(),
        ToleranceParam(),
        P::Field<&M::m_op, &M::CheckOperatorAndLength>(kParaCountOperator, kParamReconfigures).Named("operator"),
        P::Field<&M::m_threshold>(kParaCountThreshold, kParamExactF64 | kParamReconfigures).Named("threshold"),
        P::Field<&M::m_length, &M::CheckLength>(kParaIntervalLength, kParamReconfigures).Named("interval length"),
    };
    return k;
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::CheckOperatorAndLength(int16_t op) noexcept {
    // Checks the new operator with the stored length, so a valid operator is still refused while
    // that length is 0.
    return QxOrvantaLibrary::CheckPieceSettings(op, m_length);
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::CheckLength(uint64_t length) noexcept {
    return QxOrvantaLibrary::CheckPieceSettings(m_op, length);
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_length, m_tolerance);
}

QxOrvantaLibrary::PieceResults CQxOrvContinuousPieceCounter_1Ch::OutputResults() noexcept {
    PieceOutputs& o = Out();
    return {&o.closed, &o.lastCount, &o.running, &o.minimum, &o.maximum, &o.minStart, &o.maxStart, &o.elapsed};
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::CycleStep() noexcept {
    return m_algorithm.Execute(Value(0), InputTime(), &Out().newValue, OutputResults());
}

// The running interval does not close while disabled.
HRESULT CQxOrvContinuousPieceCounter_1Ch::OnDisabled() noexcept { return m_algorithm.GetResults(OutputResults()); }

HRESULT CQxOrvContinuousPieceCounter_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::Call(uint64_t timestamp, bool* intervalClosed, uint64_t* closed,
                                               uint64_t* lastCount, uint64_t* running, uint64_t* minimum,
                                               uint64_t* maximum, uint64_t* minStart, uint64_t* maxStart,
                                               uint64_t* elapsed) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(intervalClosed);
    return RunCall("Call", flag, [&] {
        const QxOrvantaLibrary::PieceResults r{closed, lastCount, running, minimum, maximum, minStart, maxStart,
                                               elapsed};
        // Tested before Execute, which would otherwise write through a null pointer.
        if (!intervalClosed || !closed || !lastCount || !running || !minimum || !maximum || !minStart ||
            !maxStart || !elapsed)
            return ORV_E_NULLARG;
        // Uses the caller's timestamp, where CycleStep uses InputTime().
        return m_algorithm.Execute(Value(0), timestamp, flag, r);
    });
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* running,
                                                     uint64_t* minimum, uint64_t* maximum, uint64_t* minStart,
                                                     uint64_t* maxStart, uint64_t* elapsed) noexcept {
    return RunResults("getResults", [&] {
        if (!closed || !lastCount || !running || !minimum || !maximum || !minStart || !maxStart || !elapsed)
            return ORV_E_NULLARG;
        return m_algorithm.GetResults({closed, lastCount, running, minimum, maximum, minStart, maxStart, elapsed});
    });
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::ConfigureChannel(int16_t op, double threshold) noexcept {
    return ConfigureCondition(op, threshold);
}

HRESULT CQxOrvContinuousPieceCounter_1Ch::Configure(uint64_t length) noexcept {
    return RunConfigureStored(true, [&] { m_length = length; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvContinuousPieceCounter_1Ch)
