// Interval piece counter: edges of one input counted in intervals that a
// rising start signal opens and that close at the first sample at least the
// configured length after their start; the number of closed intervals, the
// last one's count and the smallest and largest count with their start times.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"

namespace QxOrvantaLibrary {

class IntervalPieceCounter_1Ch : public PieceCounting {
public:
    using PieceCounting::PieceCounting;

    // Stores the values and restarts the counting (also when it fails); a
    // code outside 1..6: 0xA2042007, a length of 0: 0xA2042010, both keeping
    // the comparator; no memory 0xA2042001.
    HRESULT Configure(int16_t op, double threshold, uint8_t restart, uint64_t length, double tolerance) noexcept;
    // A NaN sample touches neither the counting nor the start edge detection.
    HRESULT Execute(double value, uint64_t timestamp, bool start, uint8_t* intervalClosed, uint8_t* running,
                    const PieceResults& r) noexcept;
    void Reset() noexcept;

private:
    uint8_t previousStart_ = 0;
    uint8_t runningFlag_ = 0;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    uint8_t restart_ = 0;
    uint64_t length_ = 0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaRestart = 0x02040131;
inline constexpr uint32_t kParaStartInvert = 0x02040106;

struct IQxOrvIntervalPieceCounter_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040113);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool start, bool* intervalClosed, bool* running, uint64_t* closed,
                         uint64_t* lastCount, uint64_t* runningCount, uint64_t* minimum, uint64_t* maximum,
                         uint64_t* minStart, uint64_t* maxStart, uint64_t* elapsed) noexcept = 0;  // 5
    virtual HRESULT getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* runningCount, uint64_t* minimum,
                               uint64_t* maximum, uint64_t* minStart, uint64_t* maxStart,
                               uint64_t* elapsed) noexcept = 0;                  // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;  // 7
    virtual HRESULT Configure(bool restart, uint64_t length) noexcept = 0;        // 8
};

inline constexpr QxInputs kIntervalPieceInputs{.values = 1, .flags = 1, .mandatoryFlags = 1, .convertEveryCycle = true};

// Area 1.
struct IntervalPieceOutputs {
    uint8_t newValue;  // an interval closed in this step
    uint8_t running;
    uint8_t reserved[6];
    uint64_t closed;
    uint64_t lastCount;
    uint64_t runningCount;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t minStart;
    uint64_t maxStart;
    uint64_t elapsed;
};
static_assert(sizeof(IntervalPieceOutputs) == 72);

class CQxOrvIntervalPieceCounter_1Ch final
    : public CQxOrvCountingModule<CQxOrvIntervalPieceCounter_1Ch, IQxOrvIntervalPieceCounter_1Ch,
                                  kIntervalPieceInputs, IntervalPieceOutputs,
                                  QxOrvantaLibrary::IntervalPieceCounter_1Ch> {
    using Counting = CQxOrvCountingModule<CQxOrvIntervalPieceCounter_1Ch, IQxOrvIntervalPieceCounter_1Ch,
                                          kIntervalPieceInputs, IntervalPieceOutputs,
                                          QxOrvantaLibrary::IntervalPieceCounter_1Ch>;
    QX_ORV_COUNTING_FRIENDS(Counting)

public:
    static constexpr GUID kClassId = QxClsId(0x02040113);
    static constexpr char kClassName[] = "CQxOrvIntervalPieceCounter_1Ch";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "start link"}};

    CQxOrvIntervalPieceCounter_1Ch() noexcept { m_threshold = 0.0; }

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool start, bool* intervalClosed, bool* running, uint64_t* closed,
                 uint64_t* lastCount, uint64_t* runningCount, uint64_t* minimum, uint64_t* maximum, uint64_t* minStart,
                 uint64_t* maxStart, uint64_t* elapsed) noexcept override;
    HRESULT getResults(uint64_t* closed, uint64_t* lastCount, uint64_t* runningCount, uint64_t* minimum,
                       uint64_t* maximum, uint64_t* minStart, uint64_t* maxStart, uint64_t* elapsed) noexcept override;
    HRESULT ConfigureChannel(int16_t op, double threshold) noexcept override;
    HRESULT Configure(bool restart, uint64_t length) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckOperatorAndLength(int16_t op) noexcept;
    HRESULT CheckLength(uint64_t length) noexcept;
    template <class T>
    HRESULT CheckStoredCondition(T) noexcept {
        return CheckOperatorAndLength(m_op);
    }
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_restart != 0, m_length); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    QxOrvantaLibrary::PieceResults OutputResults() noexcept;

    uint8_t m_restart = 0;
    uint8_t m_startInvert = 0;
    uint64_t m_length = 1'000'000'000;
};

}  // namespace QxOrvantaKernelQxCom
