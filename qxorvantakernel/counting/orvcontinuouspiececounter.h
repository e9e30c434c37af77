// Continuous piece counter: edges of one input counted in intervals of a
// configured length laid end to end on the sample times, with the number of
// closed intervals, the last one's count and the smallest and largest count
// with the start times of the intervals that gave them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// A caller may hand this block in (parameter 0x02040004): an external format.
struct PieceBlock {
    uint64_t closed;    // closed intervals
    uint64_t minimum;   // smallest count of a closed interval
    uint64_t maximum;   // largest count of a closed interval
    uint64_t minStart;  // ns, start of the interval that gave the minimum
    uint64_t maxStart;  // ns, start of the interval that gave the maximum
    uint8_t held;       // 1 once minimum and maximum hold a value
    uint8_t reserved[7];
};
static_assert(sizeof(PieceBlock) == 48);

// The eight results, in the order of the methods and of area 1.
struct PieceResults {
    uint64_t* closed;
    uint64_t* lastCount;
    uint64_t* running;
    uint64_t* minimum;
    uint64_t* maximum;
    uint64_t* minStart;
    uint64_t* maxStart;
    uint64_t* elapsed;
};

// A code outside 1..6: 0xA2042007, else a length of 0: 0xA2042010.
inline HRESULT CheckPieceSettings(int16_t op, uint64_t length) noexcept {
    if (!IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    return length == 0 ? ORV_E_CONFIGZERO : S_OK;
}

// What both piece counters share: the running interval, its close into the
// block and the eight results.
class PieceCounting : public ResultBlockAlgorithm<PieceBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    HRESULT GetResults(const PieceResults& r) const noexcept;

protected:
    // The running count becomes the last one and enters the smallest and
    // largest; on a tie the newer interval's start replaces the older one.
    void ClosePiece() noexcept;
    // Block, running interval, counts and the previous sample.
    void ResetPiece() noexcept;

    std::unique_ptr<EdgeBase<double>> edge_;
    double previous_ = 0.0;
    uint64_t start_ = 0;
    uint64_t elapsed_ = 0;
    uint64_t running_ = 0;
    uint64_t lastCount_ = 0;
};

class ContinuousPieceCounter_1Ch : public PieceCounting {
public:
    using PieceCounting::PieceCounting;

    // A code outside 1..6: 0xA2042007, a length of 0: 0xA2042010, both
    // keeping the comparator; no memory 0xA2042001. The counts and the
    // running interval stay; a new length applies to it at once.
    HRESULT Configure(int16_t op, double threshold, uint64_t length, double tolerance) noexcept;
    // The first valid sample after a reset opens the first interval; a
    // sample at least the length after the interval's start closes it
    // (counted in it) and opens the next one.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* intervalClosed, const PieceResults& r) noexcept;
    void Reset() noexcept;

private:
    uint8_t started_ = 0;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    uint64_t length_ = 0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaIntervalLength = 0x02040175;

struct IQxOrvContinuousPieceCounter_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040116);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* intervalClosed, uint64_t* closed, uint64_t* lastCount,
                         uint64_t* running, uint64_t* minimum, uint64_t* maximum, uint64_t* minStart,
                         uint64_t* maxStart, uint64_t* elapsed) noexcept = 0;  // 5
    virtual HRESULT getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* running, uint64_t* minimum,
                               uint64_t* maximum, uint64_t* minStart, uint64_t* maxStart,
                               uint64_t* elapsed) noexcept = 0;                  // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;  // 7
    virtual HRESULT Configure(uint64_t length) noexcept = 0;                      // 8
};

// Area 1.
struct PieceOutputs {
    uint8_t newValue;  // an interval closed in this step
    uint8_t reserved[7];
    uint64_t closed;
    uint64_t lastCount;
    uint64_t running;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t minStart;
    uint64_t maxStart;
    uint64_t elapsed;
};
static_assert(sizeof(PieceOutputs) == 72);

class CQxOrvContinuousPieceCounter_1Ch final
    : public CQxOrvCountingModule<CQxOrvContinuousPieceCounter_1Ch, IQxOrvContinuousPieceCounter_1Ch,
                                  kCountingInputs1, PieceOutputs, QxOrvantaLibrary::ContinuousPieceCounter_1Ch> {
    using Counting = CQxOrvCountingModule<CQxOrvContinuousPieceCounter_1Ch, IQxOrvContinuousPieceCounter_1Ch,
                                          kCountingInputs1, PieceOutputs, QxOrvantaLibrary::ContinuousPieceCounter_1Ch>;
    QX_ORV_COUNTING_FRIENDS(Counting)

public:
    static constexpr GUID kClassId = QxClsId(0x02040116);
    static constexpr char kClassName[] = "CQxOrvContinuousPieceCounter_1Ch";

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* intervalClosed, uint64_t* closed, uint64_t* lastCount, uint64_t* running,
                 uint64_t* minimum, uint64_t* maximum, uint64_t* minStart, uint64_t* maxStart,
                 uint64_t* elapsed) noexcept override;
    HRESULT getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* running, uint64_t* minimum, uint64_t* maximum,
                       uint64_t* minStart, uint64_t* maxStart, uint64_t* elapsed) noexcept override;
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override;
    HRESULT Configure(uint64_t length) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckOperatorAndLength(int16_t op) noexcept;
    HRESULT CheckLength(uint64_t length) noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_length); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    QxOrvantaLibrary::PieceResults OutputResults() noexcept;

    uint64_t m_length = 3'600'000'000'000;  // one hour
};

}  // namespace QxOrvantaKernelQxCom
