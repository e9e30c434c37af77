// Productivity diagnosis: running phases of a machine (channel 1), pieces
// inside them from a start edge (channel 2) to an end edge (channel 3), rated
// against a target piece time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// The held results, in the order of the methods.
struct DiagnosisResults {
    double* phase;     // %, of the last completed running phase
    double* lastPiece;  // %, target piece time against the last piece's duration
    double* current;   // %, of the running phase so far
    uint64_t* duration;  // ns
    uint64_t* count;
};

// The three flags of a step.
struct DiagnosisFlags {
    uint8_t* phaseEnd;
    uint8_t* running;
    uint8_t* pieceDone;
};

class ProductivityDiagnosis_3Ch : public virtual OrvBase {
public:
    struct Condition {
        int16_t op;
        double threshold;
    };

    // Resets the state first. A code outside 1..6 0xA2042007 (comparators
    // kept), a reference count of 0 0xA204200D, a reference interval of 0
    // 0xA2042010, an interval below the count 0xA204200F, no memory 0xA2042001.
    HRESULT Configure(Condition running, Condition start, Condition end, uint64_t referenceCount,
                      uint64_t referenceInterval, double tolerance) noexcept;
    // Not configured 0xA2043007; a NaN value shows the held results; time 0
    // 0xA2043006; a piece or phase ending at a time not after its start
    // 0xA204300D, and the next sample starts outside a phase.
    HRESULT Execute(double v1, double v2, double v3, uint64_t t, const DiagnosisFlags& f,
                    const DiagnosisResults& r) noexcept;
    void GetResults(const DiagnosisResults& r) const noexcept;
    void Reset() noexcept;

    uint64_t TargetPieceTime() const noexcept { return targetPieceTime_; }

private:
    // The active piece ends at a piece-end edge, or else at a new start edge:
    // counted, rated; a time not after its start fails.
    HRESULT EndPiece(double v2, double v3, uint64_t t, uint8_t* pieceDone) noexcept;
    // count per whole target piece times in e, or per the fraction of one.
    double PhaseRate(uint64_t e) const noexcept;

    std::unique_ptr<ThresholdBase<double>> running_;
    std::unique_ptr<EdgeBase<double>> start_;
    std::unique_ptr<EdgeBase<double>> end_;
    uint64_t phaseStart_ = 0;
    uint64_t pieceStart_ = 0;
    uint64_t count_ = 0;
    bool pieceActive_ = false;
    bool havePrevious_ = false;
    bool wasRunning_ = false;
    double previous2_ = 0.0;
    double previous3_ = 0.0;
    double phase_ = 0.0;
    double lastPiece_ = 0.0;
    double current_ = 0.0;
    uint64_t duration_ = 0;
    uint64_t targetPieceTime_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaRunningOperator = 0x02040111;  // channel c: + c - 1
inline constexpr uint32_t kParaRunningThreshold = 0x02040121;  // channel c: + c - 1
inline constexpr uint32_t kParaReferenceCount = 0x02040173;
inline constexpr uint32_t kParaReferenceInterval = 0x02040175;

struct IQxOrvProductivityDiagnosis_3Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040117, 2);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t time, bool* phaseEnd, bool* running, bool* pieceDone, double* phase,
                         double* lastPiece, double* current, uint64_t* duration, uint64_t* count) noexcept = 0;  // 5
    virtual HRESULT getResults(double* phase, double* lastPiece, double* current, uint64_t* duration,
                               uint64_t* count) noexcept = 0;                                       // 6
    virtual HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept = 0;  // 7
    virtual HRESULT Configure(uint64_t referenceCount, uint64_t referenceInterval) noexcept = 0;   // 8
};

// Area 1. A disabled cycle clears only the phase-end byte.
struct DiagnosisOutputs {
    uint8_t newValue;  // phase end
    uint8_t running;
    uint8_t pieceDone;
    uint8_t reserved[5];
    double phase;
    double lastPiece;
    double current;
    uint64_t duration;
    uint64_t count;
};
static_assert(sizeof(DiagnosisOutputs) == 48);

// Channel 2 decides the binding; channels 1 and 3 may stay unbound.
inline constexpr QxInputs kDiagnosisInputs{.values = 3, .decidingValue = 2, .optionalValues = 0b101};

class CQxOrvProductivityDiagnosis_3Ch final
    : public CQxOrvInputModule<CQxOrvProductivityDiagnosis_3Ch, IQxOrvProductivityDiagnosis_3Ch, kDiagnosisInputs,
                               DiagnosisOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvProductivityDiagnosis_3Ch, IQxOrvProductivityDiagnosis_3Ch,
                                    kDiagnosisInputs, DiagnosisOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040117);
    static constexpr char kClassName[] = "CQxOrvProductivityDiagnosis_3Ch";

    CQxOrvProductivityDiagnosis_3Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t time, bool* phaseEnd, bool* running, bool* pieceDone, double* phase, double* lastPiece,
                 double* current, uint64_t* duration, uint64_t* count) noexcept override;
    HRESULT getResults(double* phase, double* lastPiece, double* current, uint64_t* duration,
                       uint64_t* count) noexcept override;
    HRESULT ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept override;
    HRESULT Configure(uint64_t referenceCount, uint64_t referenceInterval) noexcept override;

private:
    using Condition = QxOrvantaLibrary::ProductivityDiagnosis_3Ch::Condition;

    static std::span<const QxParamDef> Params() noexcept;
    // The configuring writes: the stored values with one of them replaced.
    HRESULT Check(int16_t op1, int16_t op2, int16_t op3, uint64_t count, uint64_t interval) noexcept;
    HRESULT CheckOp1(int16_t op) noexcept { return Check(op, m_op2, m_op3, m_count, m_interval); }
    HRESULT CheckOp2(int16_t op) noexcept { return Check(m_op1, op, m_op3, m_count, m_interval); }
    HRESULT CheckOp3(int16_t op) noexcept { return Check(m_op1, m_op2, op, m_count, m_interval); }
    HRESULT CheckCount(uint64_t count) noexcept { return Check(m_op1, m_op2, m_op3, count, m_interval); }
    HRESULT CheckInterval(uint64_t interval) noexcept { return Check(m_op1, m_op2, m_op3, m_count, interval); }
    HRESULT CheckStored(double) noexcept { return Check(m_op1, m_op2, m_op3, m_count, m_interval); }
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_count, m_interval); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnReset() noexcept;
    QxOrvantaLibrary::DiagnosisResults OutputResults() noexcept;

    int16_t m_op1 = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo;
    int16_t m_op2 = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo;
    int16_t m_op3 = QxOrvantaLibrary::kCompareLessThan;
    double m_threshold1 = 1.0;
    double m_threshold2 = 1.0;
    double m_threshold3 = 1.0;
    uint64_t m_count = 1;
    uint64_t m_interval = 1'200'000'000'000;  // 1200 s
    double m_tolerance = 0.0;
    QxOrvantaLibrary::ProductivityDiagnosis_3Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
