// Edge counter: counts the samples of one input at which an edge comparator's
// condition starts to hold, with the time of the last counted edge.
#pragma once

#include <cstdint>
#include <memory>

#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

struct EdgeCountBlock {
    uint64_t count;
    uint64_t lastEdge;  // ns
};
static_assert(sizeof(EdgeCountBlock) == 16);

class EdgeCounter_1Ch : public ResultBlockAlgorithm<EdgeCountBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // A code outside 1..6 answers 0xA2042007 and keeps the comparator; no
    // memory 0xA2042001. Counts and the previous sample stay.
    HRESULT Configure(int16_t op, double threshold, double tolerance) noexcept;
    // The first valid sample after a reset only primes; a NaN is skipped.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* edge, uint64_t* count,
                    uint64_t* lastEdge) noexcept;
    HRESULT GetResults(uint64_t* count, uint64_t* lastEdge) const noexcept;
    HRESULT SetInitial(uint64_t count) noexcept;
    void Reset() noexcept;

private:
    std::unique_ptr<EdgeBase<double>> edge_;
    uint8_t hasPrevious_ = 0;
    double previous_ = 0.0;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvEdgeCounter_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040101);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* edge, uint64_t* count,
                         uint64_t* lastEdge) noexcept = 0;                                          // 5
    virtual HRESULT getResults(uint64_t* count, uint64_t* lastEdge) noexcept = 0;                  // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                   // 7
    virtual HRESULT Configure() noexcept = 0;                                                      // 8
    virtual HRESULT setInitial(uint64_t count) noexcept = 0;                                       // 9
};

// Area 1.
struct EdgeCounterOutputs {
    uint8_t newValue;
    uint8_t edge;
    uint8_t reserved[6];
    uint64_t count;
    uint64_t lastEdge;
};
static_assert(sizeof(EdgeCounterOutputs) == 24);

class CQxOrvEdgeCounter_1Ch final
    : public CQxOrvConditionCountingModule<CQxOrvEdgeCounter_1Ch, IQxOrvEdgeCounter_1Ch, EdgeCounterOutputs,
                                           QxOrvantaLibrary::EdgeCounter_1Ch> {
    using Condition = CQxOrvConditionCountingModule<CQxOrvEdgeCounter_1Ch, IQxOrvEdgeCounter_1Ch, EdgeCounterOutputs,
                                                    QxOrvantaLibrary::EdgeCounter_1Ch>;
    QX_ORV_COUNTING_FRIENDS(Condition)

public:
    static constexpr GUID kClassId = QxClsId(0x02040101);
    static constexpr char kClassName[] = "CQxOrvEdgeCounter_1Ch";

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* edge, uint64_t* count, uint64_t* lastEdge) noexcept override;
    HRESULT getResults(uint64_t* count, uint64_t* lastEdge) noexcept override;
    HRESULT setInitial(uint64_t count) noexcept override;

private:
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
};

}  // namespace QxOrvantaKernelQxCom
