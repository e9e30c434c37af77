// Edge and threshold comparators. A threshold comparator decides a level on
// one value; an edge comparator decides on (current, previous) whether the
// condition starts to hold at the current sample. Both families share the
// operator codes 1 >, 2 >=, 3 <, 4 <=, 5 equal within the tolerance, 6 not
// equal beyond it. Comparators keep no state; the caller keeps the previous
// value. They live on the framework allocator: `delete` gives them back, and
// a placement construction in the module's own storage works as well.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

enum CompareOperator : int16_t {
    kCompareGreaterThan = 1,
    kCompareGreaterThanOrEqualTo = 2,
    kCompareLessThan = 3,
    kCompareLessThanOrEqualTo = 4,
    kCompareEquals = 5,
    kCompareNotEqualTo = 6,
};

// Distance of a from t, formed as the larger minus the smaller value, so a
// NaN operand gives NaN and every ordered test on it is false.
template <class T>
constexpr T Distance(T a, T t) noexcept {
    return a > t ? a - t : t - a;
}

// Storage and lifetime shared by both families.
template <class T, class A>
class ComparatorStorage {
public:
    T Threshold() const noexcept { return threshold_; }
    T Tolerance() const noexcept { return tolerance_; }

    static void* operator new(size_t size) noexcept { return A::Allocate(size); }
    static void operator delete(void* block) noexcept {
        if (block) A::Free(block);
    }
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

protected:
    ComparatorStorage(T threshold, T tolerance) noexcept : threshold_(threshold), tolerance_(tolerance) {}

    T threshold_;
    T tolerance_;  // half-width of the band of operators 5 and 6; exactly 0 compares exactly
};

template <class T, class A = LibraryAllocator>
class EdgeBase : public ComparatorStorage<T, A> {
public:
    EdgeBase(T threshold, T tolerance) noexcept : ComparatorStorage<T, A>(threshold, tolerance) {}
    virtual ~EdgeBase() = default;
    virtual bool Compare(T current, T previous) const noexcept = 0;
};

template <class T, class A = LibraryAllocator>
class ThresholdBase : public ComparatorStorage<T, A> {
public:
    ThresholdBase(T threshold, T tolerance) noexcept : ComparatorStorage<T, A>(threshold, tolerance) {}
    virtual ~ThresholdBase() = default;
    virtual bool Compare(T value) const noexcept = 0;
};

// --- Threshold family --------------------------------------------------------

template <class T, class A = LibraryAllocator>
class ThresholdGreaterThan final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override { return v > this->threshold_; }
};

template <class T, class A = LibraryAllocator>
class ThresholdGreaterThanOrEqualTo final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override { return v >= this->threshold_; }
};

template <class T, class A = LibraryAllocator>
class ThresholdLessThan final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override { return this->threshold_ > v; }
};

template <class T, class A = LibraryAllocator>
class ThresholdLessThanOrEqualTo final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override { return this->threshold_ >= v; }
};

template <class T, class A = LibraryAllocator>
class ThresholdEquals final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override {
        const T t = this->threshold_, e = this->tolerance_;
        if (e == T(0)) return v == t;
        return e >= Distance(v, t);
    }
};

template <class T, class A = LibraryAllocator>
class ThresholdNotEqualTo final : public ThresholdBase<T, A> {
public:
    using ThresholdBase<T, A>::ThresholdBase;
    bool Compare(T v) const noexcept override {
        const T t = this->threshold_, e = this->tolerance_;
        if (e == T(0)) return v != t;  // a NaN value counts as unequal
        return Distance(v, t) > e;
    }
};

// --- Edge family: true only at the sample where the condition starts ---------

template <class T, class A = LibraryAllocator>
class EdgeGreaterThan final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override { return c > this->threshold_ && this->threshold_ >= p; }
};

template <class T, class A = LibraryAllocator>
class EdgeGreaterThanOrEqualTo final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override { return c >= this->threshold_ && this->threshold_ > p; }
};

template <class T, class A = LibraryAllocator>
class EdgeLessThan final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override { return this->threshold_ > c && p >= this->threshold_; }
};

template <class T, class A = LibraryAllocator>
class EdgeLessThanOrEqualTo final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override { return this->threshold_ >= c && p > this->threshold_; }
};

template <class T, class A = LibraryAllocator>
class EdgeEquals final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override {
        const T t = this->threshold_, e = this->tolerance_;
        if (e == T(0)) return c == t && p != t;  // a NaN previous value lets the edge fire
        return Distance(c, t) <= e && Distance(p, t) > e;
    }
};

template <class T, class A = LibraryAllocator>
class EdgeNotEqualTo final : public EdgeBase<T, A> {
public:
    using EdgeBase<T, A>::EdgeBase;
    bool Compare(T c, T p) const noexcept override {
        const T t = this->threshold_, e = this->tolerance_;
        if (e == T(0)) return c != t && p == t;  // a NaN current value counts as unequal
        return Distance(c, t) > e && Distance(p, t) <= e;
    }
};

// Factories: a code outside 1..6 answers 0xA2042007 and leaves *out as it
// was; no memory answers 0xA2042001 with *out null; a null out pointer
// answers E_POINTER. The caller owns the new comparator and destroys the old
// one first.
HRESULT CreateEdge(int16_t op, double threshold, double tolerance, EdgeBase<double>** out) noexcept;
HRESULT CreateThreshold(int16_t op, double threshold, double tolerance, ThresholdBase<double>** out) noexcept;

constexpr bool IsCompareOperator(int16_t op) noexcept { return op >= kCompareGreaterThan && op <= kCompareNotEqualTo; }

// An owner's comparator replaced by `make()` (null without memory): a code
// outside 1..6 answers 0xA2042007 and keeps the old one; otherwise the old one
// goes first, and no memory leaves the slot null with 0xA2042001.
template <class Base, class Make>
HRESULT ReplaceByOperator(std::unique_ptr<Base>& slot, int16_t op, Make&& make) noexcept {
    if (!IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    slot.reset();  // the old one is given back before the new one is asked for
    slot.reset(make());
    return slot ? S_OK : ORV_E_NOMEMORY;
}

// ReplaceByOperator with the comparator of the code.
HRESULT ReplaceEdge(std::unique_ptr<EdgeBase<double>>& slot, int16_t op, double threshold, double tolerance) noexcept;
HRESULT ReplaceThreshold(std::unique_ptr<ThresholdBase<double>>& slot, int16_t op, double threshold,
                         double tolerance) noexcept;

}  // namespace QxOrvantaLibrary
