// Productivity interval: pieces counted inside a daily time window whose
// bounds arrive as inputs, projected against a target while the window is
// open and rated when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// The results of a step, in the order of the methods.
struct ProductivityIntervalResults {
    uint8_t* inWindow;
    int64_t* length;     // ns
    int64_t* elapsed;    // ns
    int64_t* remaining;  // ns
    uint64_t* count;
    uint64_t* remainingPieces;
    double* projected;        // %
    double* projectedByLast;  // %
    double* windowProductivity;  // %, of the last completed window
};

// The result block holds the window productivity (f64, %).
class ProductivityInterval_1Ch : public ResultBlockAlgorithm<double> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // A code outside 1..6: 0xA2042007, a target of 0: 0xA204200D, both
    // keeping the piece condition; no memory 0xA2042001. The counting state
    // stays; the remaining pieces follow the new target.
    HRESULT Configure(int16_t op, double threshold, uint64_t target, double tolerance) noexcept;
    // Window bounds are times of day in ns; a bound above one day answers
    // 0xA204300D, a time of 0 0xA2043006. A NaN value shows the held results.
    HRESULT Execute(int64_t start, int64_t end, double value, uint64_t t, uint8_t* newResult,
                    const ProductivityIntervalResults& r) noexcept;
    // The held results (no block 0xA2043008, not configured 0xA2043007).
    HRESULT GetResults(const ProductivityIntervalResults& r) const noexcept;
    void Reset() noexcept;

private:
    void OpenCount() noexcept;

    std::unique_ptr<EdgeBase<double>> edge_;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    bool started_ = false;
    bool inWindow_ = false;
    bool wasInWindow_ = false;
    bool windowValid_ = false;  // counting began at the window's start: rate it when it closes
    double previous_ = 0.0;
    int64_t previousElapsed_ = 0;
    int64_t previousStart_ = 0;
    int64_t previousEnd_ = 0;
    uint64_t lastPieceTime_ = 0;
    int64_t lastPieceDuration_ = 0;
    uint64_t count_ = 0;
    double projected_ = 0.0;
    double projectedByLast_ = 0.0;
    int64_t length_ = 0;
    uint64_t remainingPieces_ = 0;
    int64_t elapsed_ = 0;
    int64_t remaining_ = 0;
    uint64_t target_ = 0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaTargetPieces = 0x02040172;

struct IQxOrvProductivityInterval_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040120);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(int64_t start, int64_t end, uint64_t time, bool* newResult, bool* inWindow,
                         uint64_t* timestamp, int64_t* length, int64_t* elapsed, int64_t* remaining, uint64_t* count,
                         uint64_t* remainingPieces, double* projected, double* projectedByLast,
                         double* windowProductivity) noexcept = 0;  // 5
    virtual HRESULT getResults(bool* inWindow, int64_t* length, int64_t* elapsed, int64_t* remaining,
                               uint64_t* count, uint64_t* remainingPieces, double* projected,
                               double* projectedByLast, double* windowProductivity) noexcept = 0;  // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                  // 7
    virtual HRESULT Configure(uint64_t target) noexcept = 0;                                      // 8
};

// Area 1.
struct ProductivityIntervalOutputs {
    uint8_t newValue;
    uint8_t inWindow;
    uint8_t reserved[6];
    uint64_t time;  // input time of the last cycle
    int64_t length;
    int64_t elapsed;
    int64_t remaining;
    uint64_t count;
    uint64_t remainingPieces;
    double projected;
    double projectedByLast;
    double windowProductivity;
};
static_assert(sizeof(ProductivityIntervalOutputs) == 80);

// Value, then the window bounds as raw i64 slots.
inline constexpr QxInputs kIntervalInputs{.values = 3, .typedValues = 1, .decidingValue = 1};

class CQxOrvProductivityInterval_1Ch final
    : public CQxOrvCountingModule<CQxOrvProductivityInterval_1Ch, IQxOrvProductivityInterval_1Ch, kIntervalInputs,
                                  ProductivityIntervalOutputs, QxOrvantaLibrary::ProductivityInterval_1Ch> {
    using Counting =
        CQxOrvCountingModule<CQxOrvProductivityInterval_1Ch, IQxOrvProductivityInterval_1Ch, kIntervalInputs,
                             ProductivityIntervalOutputs, QxOrvantaLibrary::ProductivityInterval_1Ch>;
    QX_ORV_COUNTING_FRIENDS(Counting)

public:
    static constexpr GUID kClassId = QxClsId(0x02040120);
    static constexpr char kClassName[] = "CQxOrvProductivityInterval_1Ch";
    static constexpr QxParamName kFrameParamNames[] = {
        {0x02041001, "value link"},
        {0x02041002, "window-start link"},
        {0x02041003, "window-end link"},
    };

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(int64_t start, int64_t end, uint64_t time, bool* newResult, bool* inWindow, uint64_t* timestamp,
                 int64_t* length, int64_t* elapsed, int64_t* remaining, uint64_t* count, uint64_t* remainingPieces,
                 double* projected, double* projectedByLast, double* windowProductivity) noexcept override;
    HRESULT getResults(bool* inWindow, int64_t* length, int64_t* elapsed, int64_t* remaining, uint64_t* count,
                       uint64_t* remainingPieces, double* projected, double* projectedByLast,
                       double* windowProductivity) noexcept override;
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override;
    HRESULT Configure(uint64_t target) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT Check(int16_t op, uint64_t target) noexcept;
    HRESULT CheckOperatorWith(int16_t op) noexcept { return Check(op, m_target); }
    HRESULT CheckTargetWith(uint64_t target) noexcept { return Check(m_op, target); }
    HRESULT CheckStored(double) noexcept { return Check(m_op, m_target); }
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_target); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    void AfterCycle() noexcept { Out().time = InputTime(); }
    int64_t Bound(uint32_t input) noexcept;
    QxOrvantaLibrary::ProductivityIntervalResults OutputResults() noexcept;

    uint64_t m_target = 100;
};

}  // namespace QxOrvantaKernelQxCom
