/*
 * Counts edges of one input and keeps the time of the latest one. The algorithm class holds the
 * comparator and the previous sample, while count and time live in a separate result block. The
 * module class below feeds it Value(0) and directs its answers to the output area or to the
 * caller's pointers. A sample is compared with its predecessor, so Execute has to see the samples
 * in order.
 */
#include "qxorvantakernel/counting/orvedgecounter.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT EdgeCounter_1Ch::Configure(int16_t op, double threshold, double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    tolerance_ = tolerance;
    return Settle(ReplaceEdge(edge_, op, threshold, tolerance));
}

HRESULT EdgeCounter_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* edge,
                                 uint64_t* count, uint64_t* lastEdge) noexcept {
    *newResult = 0;
    *edge = 0;
    // Both flags are already 0 here, so a failed step reports no edge; count and lastEdge are left
    // as the caller had them.
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    EdgeCountBlock& b = *Results();
    // A NaN leaves previous_ alone. With a greater-than-5 condition and no tolerance, the samples
    // 3, NaN, 7, 8 give one edge, at 7, because 7 is compared with 3.
    if (!IsNaN(value)) {
        if (!hasPrevious_) {
            hasPrevious_ = 1;
        } else if (edge_->Compare(value, previous_)) {
            ++b.count;
            b.lastEdge = timestamp;
            *newResult = 1;
            *edge = 1;
        }
        previous_ = value;
    }
    *count = b.count;
    *lastEdge = b.lastEdge;
    return S_OK;
}

HRESULT EdgeCounter_1Ch::GetResults(uint64_t* count, uint64_t* lastEdge) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    *count = Results()->count;
    *lastEdge = Results()->lastEdge;
    return S_OK;
}

HRESULT EdgeCounter_1Ch::SetInitial(uint64_t count) noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // The time of the last edge and the previous sample stay. After SetInitial(10) the next edge
    // reports 11.
    Results()->count = count;
    return S_OK;
}

void EdgeCounter_1Ch::Reset() noexcept {
    if (EdgeCountBlock* b = Results()) *b = EdgeCountBlock{};
    hasPrevious_ = 0;
    previous_ = 0.0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

HRESULT CQxOrvEdgeCounter_1Ch::CycleStep() noexcept {
    EdgeCounterOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.edge, &o.count, &o.lastEdge);
}

HRESULT CQxOrvEdgeCounter_1Ch::OnDisabled() noexcept {
    EdgeCounterOutputs& o = Out();
    // A disabled cycle has no edge to show, but count and time are read again, so a start count
    // set meanwhile appears.
    o.edge = 0;
    return m_algorithm.GetResults(&o.count, &o.lastEdge);
}

HRESULT CQxOrvEdgeCounter_1Ch::Call(uint64_t timestamp, bool* newResult, bool* edge, uint64_t* count,
                                    uint64_t* lastEdge) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !edge || !count || !lastEdge) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, reinterpret_cast<uint8_t*>(edge), count, lastEdge);
    });
}

HRESULT CQxOrvEdgeCounter_1Ch::getResults(uint64_t* count, uint64_t* lastEdge) noexcept {
    return RunResults("getResults", [&] {
        if (!count || !lastEdge) return ORV_E_NULLARG;
        return m_algorithm.GetResults(count, lastEdge);
    });
}

HRESULT CQxOrvEdgeCounter_1Ch::setInitial(uint64_t count) noexcept {
    return RunResults("setInitial", [&] { return m_algorithm.SetInitial(count); });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvEdgeCounter_1Ch)
