/*
 * Rates a machine's output from three sampled signals against a target time per piece. Execute
 * works as a state machine: a threshold on the first value opens and closes running phases, and
 * edges on the other two, judged against the previous sample, open and close pieces inside a
 * phase. EndPiece and PhaseRate turn the counts and times into percentages, which are held until
 * GetResults copies them out. The module class keeps the operators, thresholds and reference pair,
 * and drives one shared algorithm object from the cycle as well as from Call. Execute refuses
 * samples until Configure has succeeded.
 */
#include "qxorvantakernel/counting/orvproductivitydiagnosis.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// Running state is gone even when the arguments are refused, and any failure leaves the object
// unconfigured. The argument checks come before the comparators are touched, so a refused call
// keeps the old ones, though Execute no longer uses them.
HRESULT ProductivityDiagnosis_3Ch::Configure(Condition running, Condition start, Condition end,
                                             uint64_t referenceCount, uint64_t referenceInterval,
                                             double tolerance) noexcept {
    Reset();
    HRESULT hr = S_OK;
    if (!IsCompareOperator(running.op) || !IsCompareOperator(start.op) || !IsCompareOperator(end.op))
        hr = ORV_E_COMPAREOPERATOR;
    else if (referenceCount == 0)
        hr = ORV_E_WINDOWZERO;
    else if (referenceInterval == 0)
        hr = ORV_E_CONFIGZERO;
    if (QX_SUCCEEDED(hr)) {
        running_.reset();
        start_.reset();
        end_.reset();
        hr = ReplaceThreshold(running_, running.op, running.threshold, tolerance);
        if (QX_SUCCEEDED(hr)) hr = ReplaceEdge(start_, start.op, start.threshold, tolerance);
        if (QX_SUCCEEDED(hr)) hr = ReplaceEdge(end_, end.op, end.threshold, tolerance);
        if (QX_SUCCEEDED(hr)) {
            // Integer division drops the remainder: 1200 s for 20 pieces gives 60 s each, 1000 ns
            // for 300 pieces gives 3 ns. An interval below the count yields 0, which must fail
            // because PhaseRate divides by this value.
            targetPieceTime_ = referenceInterval / referenceCount;
            if (targetPieceTime_ == 0) hr = ORV_E_INTERVAL;
        }
    }
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

// Call only while a piece is active, which implies that previous values exist. Without an edge on
// either channel it returns S_OK and the piece stays open, so callers look at pieceActive_ to
// learn whether it ended.
HRESULT ProductivityDiagnosis_3Ch::EndPiece(double v2, double v3, uint64_t t, uint8_t* pieceDone) noexcept {
    if (!end_->Compare(v3, previous3_) && !start_->Compare(v2, previous2_)) return S_OK;
    ++count_;
    pieceActive_ = false;
    // Guards the unsigned subtraction below. Clearing wasRunning_ drops the phase: the next
    // running sample opens a new one and zeroes the count already raised here.
    if (t <= phaseStart_ || t <= pieceStart_) {
        wasRunning_ = false;
        return ORV_E_TIMENOTINCREASING;
    }
    // Faster than target gives more than 100: with a 60 s target, a piece of 48 s rates 125 % and
    // one of 80 s rates 75 %.
    lastPiece_ = static_cast<double>(targetPieceTime_) / static_cast<double>(t - pieceStart_) * 100.0;
    *pieceDone = 1;
    return S_OK;
}

// Two scales meet at one target piece time. Below it the count is divided by the fraction reached:
// 1 piece in 30 s of a 60 s target gives 1 / 0.5, so 200 %. From there on only whole target times
// count: 3 pieces in 150 s give 3 / 2, so 150 %. The whole number is at least 1 there, so it
// cannot divide by zero.
double ProductivityDiagnosis_3Ch::PhaseRate(uint64_t e) const noexcept {
    const double count = static_cast<double>(count_);
    if (e < targetPieceTime_) {
        const double x = static_cast<double>(e) / static_cast<double>(targetPieceTime_);
        return x > 0.0 ? count / x * 100.0 : 0.0;
    }
    return count / static_cast<double>(e / targetPieceTime_) * 100.0;
}

HRESULT ProductivityDiagnosis_3Ch::Execute(double v1, double v2, double v3, uint64_t t, const DiagnosisFlags& f,
                                           const DiagnosisResults& r) noexcept {
    *f.phaseEnd = 0;
    *f.pieceDone = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The sample is ignored altogether: the previous values stay, so the next edge is judged
    // against the last numeric sample, and the running flag is not written.
    if (IsNaN(v1) || IsNaN(v2) || IsNaN(v3)) {
        GetResults(r);
        return S_OK;
    }
    if (t == 0) return ORV_E_TIMEDIFFZERO;

    if (running_->Compare(v1)) {
        if (!wasRunning_) {  // a phase begins
            pieceActive_ = false;
            phaseStart_ = pieceStart_ = t;
            count_ = 0;
            current_ = lastPiece_ = 0.0;
        } else if (pieceActive_) {
            if (const HRESULT hr = EndPiece(v2, v3, t, f.pieceDone); QX_FAILED(hr)) return hr;
        }
        // Not an else branch of the piece end: a start edge that has just closed a piece is tested
        // again here and opens the next one at the same time. Without a previous sample there can
        // be no edge, so the first sample after a reset never starts a piece.
        if (!pieceActive_ && havePrevious_) {
            pieceActive_ = start_->Compare(v2, previous2_);
            if (pieceActive_) {
                pieceStart_ = t;
                if (t > phaseStart_) {
                    // Unlike PhaseRate this uses the exact fraction: 3 finished pieces 240 s into
                    // the phase, at 60 s each, give 3 / 4, so 75 %. The figure is renewed only
                    // when a piece starts and is held in between.
                    const double x =
                        static_cast<double>(t - phaseStart_) / static_cast<double>(targetPieceTime_);
                    current_ = x > 0.0 ? static_cast<double>(count_) / x * 100.0 : 0.0;
                }
            }
        }
        wasRunning_ = true;
        duration_ = t > phaseStart_ ? t - phaseStart_ : 0;
        *f.running = 1;
    } else {
        if (wasRunning_) {  // the phase ends
            if (t <= phaseStart_) {
                wasRunning_ = false;
                return ORV_E_TIMENOTINCREASING;
            }
            // Must run before PhaseRate, since an edge in this closing sample still adds a piece
            // to the phase. A piece without one is left uncounted, and the next phase start
            // discards it.
            if (pieceActive_) {
                if (const HRESULT hr = EndPiece(v2, v3, t, f.pieceDone); QX_FAILED(hr)) return hr;
            }
            const uint64_t e = t - phaseStart_;
            phase_ = PhaseRate(e);
            *f.phaseEnd = 1;
            wasRunning_ = false;
            duration_ = e;
        }
        // Outside a phase the current rate shows that of the last completed phase, or 0 if there
        // was none.
        current_ = phase_;
        *f.running = 0;
    }
    // Also updated outside a phase, so an edge can span the sample that opens one.
    previous2_ = v2;
    previous3_ = v3;
    havePrevious_ = true;
    GetResults(r);
    return S_OK;
}

void ProductivityDiagnosis_3Ch::GetResults(const DiagnosisResults& r) const noexcept {
    *r.phase = phase_;
    *r.lastPiece = lastPiece_;
    *r.current = current_;
    *r.duration = duration_;
    *r.count = count_;
}

// Comparators, target piece time and the configured state survive, so sampling can go on without a
// new Configure.
void ProductivityDiagnosis_3Ch::Reset() noexcept {
    phaseStart_ = pieceStart_ = count_ = duration_ = 0;
    phase_ = lastPiece_ = current_ = 0.0;
    previous2_ = previous3_ = 0.0;
    pieceActive_ = havePrevious_ = wasRunning_ = false;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvProductivityDiagnosis_3Ch::Params() noexcept {
    using M = CQxOrvProductivityDiagnosis_3Ch;
    using P = QxParams<M>;
    constexpr uint32_t kThreshold = kParamExactF64 | kParamReconfigures;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_op1, &M::CheckOp1>(kParaRunningOperator, kParamReconfigures).Named("running operator"),
        P::Field<&M::m_op2, &M::CheckOp2>(kParaRunningOperator + 1, kParamReconfigures).Named("piece-start operator"),
        P::Field<&M::m_op3, &M::CheckOp3>(kParaRunningOperator + 2, kParamReconfigures).Named("piece-end operator"),
        P::Field<&M::m_threshold1, &M::CheckStored>(kParaRunningThreshold, kThreshold).Named("running threshold"),
        P::Field<&M::m_threshold2, &M::CheckStored>(kParaRunningThreshold + 1, kThreshold)
            .Named("piece-start threshold"),
        P::Field<&M::m_threshold3, &M::CheckStored>(kParaRunningThreshold + 2, kThreshold).Named("piece-end threshold"),
        P::Field<&M::m_count, &M::CheckCount>(kParaReferenceCount, kParamReconfigures).Named("reference piece count"),
        P::Field<&M::m_interval, &M::CheckInterval>(kParaReferenceInterval, kParamReconfigures)
            .Named("reference interval"),
        P::Field<&M::m_tolerance>(0x02040007, kThreshold).Named("tolerance"),
    };
    return k;
}

// Tests in the same order and with the same codes as the algorithm's Configure. An interval below
// the count passes here and is only refused there.
HRESULT CQxOrvProductivityDiagnosis_3Ch::Check(int16_t op1, int16_t op2, int16_t op3, uint64_t count,
                                               uint64_t interval) noexcept {
    using QxOrvantaLibrary::IsCompareOperator;
    if (!IsCompareOperator(op1) || !IsCompareOperator(op2) || !IsCompareOperator(op3)) return ORV_E_COMPAREOPERATOR;
    if (count == 0) return ORV_E_WINDOWZERO;
    return interval == 0 ? ORV_E_CONFIGZERO : S_OK;
}

// Starts the diagnosis over, because the algorithm's Configure resets its state first.
HRESULT CQxOrvProductivityDiagnosis_3Ch::Reconfigure() noexcept {
    return m_algorithm.Configure({m_op1, m_threshold1}, {m_op2, m_threshold2}, {m_op3, m_threshold3}, m_count,
                                 m_interval, m_tolerance);
}

// Filled by position: the three double pointers must keep the order of DiagnosisResults, as a swap
// would still compile.
QxOrvantaLibrary::DiagnosisResults CQxOrvProductivityDiagnosis_3Ch::OutputResults() noexcept {
    DiagnosisOutputs& o = Out();
    return {&o.phase, &o.lastPiece, &o.current, &o.duration, &o.count};
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::CycleStep() noexcept {
    DiagnosisOutputs& o = Out();
    return m_algorithm.Execute(Value(0), Value(1), Value(2), InputTime(), {&o.newValue, &o.running, &o.pieceDone},
                               OutputResults());
}

// Running and piece-done bytes keep their values.
HRESULT CQxOrvProductivityDiagnosis_3Ch::OnDisabled() noexcept {
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    m_algorithm.GetResults(OutputResults());
    return S_OK;
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                                         uint16_t type) noexcept {
    return SetChannelValue(channel, value, size, type);
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::Call(uint64_t time, bool* phaseEnd, bool* running, bool* pieceDone,
                                              double* phase, double* lastPiece, double* current, uint64_t* duration,
                                              uint64_t* count) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(phaseEnd);
    return RunCall("Call", flag, [&] {
        // Execute writes through the flags before its own checks, so every pointer has to be
        // tested first.
        if (!phaseEnd || !running || !pieceDone || !phase || !lastPiece || !current || !duration || !count)
            return ORV_E_NULLARG;
        const QxOrvantaLibrary::DiagnosisFlags f{flag, reinterpret_cast<uint8_t*>(running),
                                                 reinterpret_cast<uint8_t*>(pieceDone)};
        return m_algorithm.Execute(Value(0), Value(1), Value(2), time, f,
                                   {phase, lastPiece, current, duration, count});
    });
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::getResults(double* phase, double* lastPiece, double* current,
                                                    uint64_t* duration, uint64_t* count) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!phase || !lastPiece || !current || !duration || !count) return ORV_E_NULLARG;
        m_algorithm.GetResults({phase, lastPiece, current, duration, count});
        return S_OK;
    });
}

// Stores the pair before judging the operator, so a bad code stays in the members and Check keeps
// refusing until it is replaced. Channels count from 1: channel 2 writes m_op2 and m_threshold2.
HRESULT CQxOrvProductivityDiagnosis_3Ch::ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept {
    return RunConfigureChannel([&] {
        int16_t* ops[] = {&m_op1, &m_op2, &m_op3};
        double* thresholds[] = {&m_threshold1, &m_threshold2, &m_threshold3};
        if (channel < 1 || channel > 3) return ORV_E_INPUTCHANNEL;
        *ops[channel - 1] = op;
        *thresholds[channel - 1] = threshold;
        return QxOrvantaLibrary::IsCompareOperator(op) ? S_OK : ORV_E_COMPAREOPERATOR;
    });
}

HRESULT CQxOrvProductivityDiagnosis_3Ch::Configure(uint64_t referenceCount, uint64_t referenceInterval) noexcept {
    return RunConfigureStored(true, [&] {
        m_count = referenceCount;
        m_interval = referenceInterval;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvProductivityDiagnosis_3Ch)
