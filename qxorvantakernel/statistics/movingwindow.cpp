#include "qxorvantakernel/statistics/movingwindow.h"

#include <utility>

#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"

namespace QxOrvantaLibrary {

static_assert(MovingWindow::kMaxCapacity == StandardDeviation::kMaxMovingWindow,
              "one bound for every moving window");

HRESULT MovingWindow::Configure(uint32_t capacity, Terms terms, bool extremes) noexcept {
    if (capacity > kMaxCapacity) return ORV_E_WINDOWZERO;
    Vector<double> ring;
    Vector<uint32_t> minSlots, maxSlots;
    try {
        ring.assign(capacity, 0.0);
        if (extremes) {
            minSlots.assign(capacity, 0);
            maxSlots.assign(capacity, 0);
        }
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    ring_ = std::move(ring);
    minQ_.slots = std::move(minSlots);
    maxQ_.slots = std::move(maxSlots);
    capacity_ = capacity;
    terms_ = terms;
    extremes_ = extremes;
    Clear();
    return S_OK;
}

void MovingWindow::Clear() noexcept {
    for (double& x : ring_) x = 0.0;
    sum_.Clear();
    lap_.Clear();
    posInf_ = negInf_ = 0;
    position_ = 0;
    full_ = false;
    minQ_.head = minQ_.size = 0;
    maxQ_.head = maxQ_.size = 0;
}

void MovingWindow::Rescale(int32_t from, int32_t to) noexcept {
    for (double& x : ring_) QxOrvantaKernelQxCom::ScaleByPowerOfTen(&x, from, to);
    if (terms_ == Terms::kNone) return;
    // The sums again, in slot order: the lap sum over the slots written in
    // this lap, the window's over every slot it holds.
    sum_.Clear();
    lap_.Clear();
    posInf_ = negInf_ = 0;
    const uint32_t filled = Filled();
    const uint32_t lap = position_ < capacity_ ? position_ : 0;
    for (uint32_t i = 0; i < filled; ++i) {
        const double t = Term(ring_[i]);
        if (std::isfinite(t)) {
            sum_.Add(t);
            if (i < lap) lap_.Add(t);
        } else {
            ++(t > 0 ? posInf_ : negInf_);
        }
    }
}

}  // namespace QxOrvantaLibrary
