// Two-operand comparators and result counters of the algorithm library.
//
// A CompareBase comparator answers one comparison of the two values it is
// handed (a under test, b the reference or channel 2), operator codes as the
// edge and threshold comparators: 1 >, 2 >=, 3 <, 4 <=, 5 equal within the
// tolerance, 6 not equal beyond it.
//
// A CountBase counter turns a module's sequence of boolean results into a
// count held by the caller, a new-result flag per sample and an edge flag
// telling the caller when to take the time of a rising edge: mode 1 counts
// every true sample and reports every sample, mode 2 counts rising edges and
// reports every change after a previous sample.
//
// Both live on the framework allocator; owners hold them in std::unique_ptr.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

// ---------------------------------------------------------------------------
// Two-operand comparators
// ---------------------------------------------------------------------------
template <class T>
class CompareBase : public LibraryObject {
public:
    explicit CompareBase(T tolerance) noexcept : tolerance_(tolerance) {}
    T Tolerance() const noexcept { return tolerance_; }
    virtual bool Compare(T a, T b) const noexcept = 0;

protected:
    const T tolerance_;  // read by codes 5 and 6 only; exactly 0 compares exactly
};

template <class T>
class CompareGreaterThan final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override { return a > b; }
};

template <class T>
class CompareGreaterThanOrEqualTo final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override { return a >= b; }
};

template <class T>
class CompareLessThan final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override { return a < b; }
};

template <class T>
class CompareLessThanOrEqualTo final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override { return a <= b; }
};

// Any tolerance but 0 (negative and NaN included) compares the distance: a
// NaN anywhere, or two equal infinities (distance NaN), answer false.
template <class T>
class CompareEquals final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override {
        if (this->tolerance_ == T(0)) return a == b;
        return this->tolerance_ >= Distance(a, b);
    }
};

template <class T>
class CompareNotEqualTo final : public CompareBase<T> {
public:
    using CompareBase<T>::CompareBase;
    bool Compare(T a, T b) const noexcept override {
        if (this->tolerance_ == T(0)) return a != b;  // a NaN operand counts as unequal
        return Distance(a, b) > this->tolerance_;
    }
};

// ReplaceByOperator with the comparator of the code and the tolerance.
HRESULT ReplaceCompare(std::unique_ptr<CompareBase<double>>& slot, int16_t op, double tolerance) noexcept;

// ---------------------------------------------------------------------------
// Result counters
// ---------------------------------------------------------------------------
enum CountMode : int16_t {
    kCountCyclic = 1,
    kCountOnChange = 2,
};

class CountBase : public LibraryObject {
public:
    // Advances the caller's count and sets its new-result flag for one sample.
    virtual void Count(bool state, uint64_t& count, bool& newResult) noexcept = 0;
    // Back to no previous sample; the caller's count stays.
    virtual void Reset() noexcept {
        lastState_ = 0;
        hasPrevious_ = 0;
        edge_ = 0;
    }
    // The last sample rose from false to true after a previous sample.
    virtual bool GetEdge() const noexcept { return edge_ != 0; }
    virtual bool GetState() const noexcept { return lastState_ != 0; }
    // The state the next sample is judged against; the edge flag stays.
    virtual void SetState(bool state) noexcept {
        lastState_ = state ? 1 : 0;
        hasPrevious_ = 1;
    }

protected:
    uint8_t lastState_ = 0;
    uint8_t hasPrevious_ = 0;
    uint8_t edge_ = 0;
};

class CountCyclic final : public CountBase {
public:
    void Count(bool state, uint64_t& count, bool& newResult) noexcept override;
};

class CountOnChange final : public CountBase {
public:
    void Count(bool state, uint64_t& count, bool& newResult) noexcept override;
};

// Mode 1 or 2; another mode answers 0xA2042004 and leaves *out as it was; no
// memory answers 0xA2042001 with *out null.
HRESULT CreateCount(int16_t mode, CountBase** out) noexcept;

// A new count mode: the old counter's last state (false without one) is kept,
// the old counter destroyed, the new one made as CreateCount does and given
// that state. A bad mode or no memory leaves the slot empty.
HRESULT ReplaceCounter(std::unique_ptr<CountBase>& slot, int16_t mode) noexcept;

}  // namespace QxOrvantaLibrary
