// The arithmetic operators the math modules share: plain Execute(a, b) and
// ExecuteUnit, which also combines decimal exponents and unit words; and the
// two exponent helpers. Operator objects live on the framework allocator.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaLibrary {

inline constexpr uint16_t kMathAdd = 1, kMathSub = 2, kMathMul = 3, kMathDiv = 4, kMathPowerOf = 5;

constexpr bool IsMathOperatorCode(uint16_t code) noexcept { return code >= kMathAdd && code <= kMathPowerOf; }

// Exponent sums and differences are formed in 64 bits and held to the i32 range.
constexpr int32_t SaturateExponent(int64_t e) noexcept {
    if (e > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (e < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(e);
}

// Brings an exponent outside -2..2 that is no multiple of 3 down to the next
// multiple of 3 (not below the i32 end), scaling the value by 10 or 100.
inline void NormalizeExponent(double& value, int32_t& exponent) noexcept {
    if ((exponent >= -2 && exponent <= 2) || value == 0.0 || exponent % 3 == 0) return;
    const int64_t e = exponent;
    const int64_t floor3 = (e >= 0 ? e / 3 : (e - 2) / 3) * 3;
    const int32_t lowered = SaturateExponent(floor3);
    for (int64_t k = e - lowered; k > 0; --k) value *= 10.0;
    exponent = lowered;
}

// Brings a and b to one exponent: the larger one, the other value divided down.
inline void AlignExponents(double& a, double& b, int32_t ea, int32_t eb, int32_t* common) noexcept {
    if (ea == eb) {
        *common = ea;
    } else if (a == 0.0) {
        *common = b == 0.0 ? 0 : eb;
    } else if (b == 0.0) {
        *common = ea;
    } else if (ea > eb) {
        QxOrvantaKernelQxCom::ScaleByPowerOfTen(&b, eb, ea);
        *common = ea;
    } else {
        QxOrvantaKernelQxCom::ScaleByPowerOfTen(&a, ea, eb);
        *common = eb;
    }
}

template <class T>
class MathOperatorBase {
public:
    virtual ~MathOperatorBase() = default;
    virtual HRESULT Execute(T a, T b, T* result) noexcept = 0;
    virtual HRESULT ExecuteUnit(T a, T b, int32_t ea, int32_t eb, uint32_t wa, uint32_t wb, T* result,
                                int32_t* resultExponent, uint32_t* resultWord) noexcept = 0;

    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }

protected:
    MathOperatorBase() = default;
};

// Each operator's arithmetic as static inline functions (Apply, ApplyUnit),
// which the virtual slots forward to and the cyclic steps call directly once
// they know the code.
template <class T, class Rules>
class MathOperator final : public MathOperatorBase<T> {
public:
    HRESULT Execute(T a, T b, T* result) noexcept override { return Rules::Apply(a, b, result); }
    HRESULT ExecuteUnit(T a, T b, int32_t ea, int32_t eb, uint32_t wa, uint32_t wb, T* result,
                        int32_t* resultExponent, uint32_t* resultWord) noexcept override {
        return Rules::ApplyUnit(a, b, ea, eb, wa, wb, result, resultExponent, resultWord);
    }
};

// Add and Sub: only values of one unit word combine.
template <class T, class Op>
struct SameUnitRules {
    static HRESULT ApplyUnit(T a, T b, int32_t ea, int32_t eb, uint32_t wa, uint32_t wb, T* result,
                             int32_t* resultExponent, uint32_t* resultWord) noexcept {
        if (wa != wb) {
            *result = 0;
            *resultExponent = 0;
            *resultWord = 0;
            return ORV_E_UNITMISMATCH;
        }
        *resultWord = wa;
        AlignExponents(a, b, ea, eb, resultExponent);
        const HRESULT hr = Op::Apply(a, b, result);
        NormalizeExponent(*result, *resultExponent);
        return hr;
    }
};

template <class T>
struct AddRules : SameUnitRules<T, AddRules<T>> {
    static HRESULT Apply(T a, T b, T* result) noexcept {
        *result = a + b;
        return S_OK;
    }
};

template <class T>
struct SubRules : SameUnitRules<T, SubRules<T>> {
    static HRESULT Apply(T a, T b, T* result) noexcept {
        *result = a - b;
        return S_OK;
    }
};

template <class T>
struct MulRules {
    static HRESULT Apply(T a, T b, T* result) noexcept {
        *result = a * b;
        return S_OK;
    }
    static HRESULT ApplyUnit(T a, T b, int32_t ea, int32_t eb, uint32_t wa, uint32_t wb, T* result,
                             int32_t* resultExponent, uint32_t* resultWord) noexcept {
        int32_t e = SaturateExponent(static_cast<int64_t>(ea) + eb);
        NormalizeExponent(a, e);
        *resultExponent = e;
        *resultWord = QxOrvantaKernelQxCom::UnitWordSum(wa, wb);
        return Apply(a, b, result);
    }
};

template <class T>
struct DivRules {
    static HRESULT Apply(T a, T b, T* result) noexcept {
        if (b == 0) {
            *result = 0;
            return ORV_E_DIVBYZERO;
        }
        *result = a / b;
        return S_OK;
    }
    static HRESULT ApplyUnit(T a, T b, int32_t ea, int32_t eb, uint32_t wa, uint32_t wb, T* result,
                             int32_t* resultExponent, uint32_t* resultWord) noexcept {
        int32_t e = SaturateExponent(static_cast<int64_t>(ea) - eb);
        NormalizeExponent(a, e);
        *resultExponent = e;
        *resultWord = QxOrvantaKernelQxCom::UnitWordDifference(wa, wb);
        return Apply(a, b, result);
    }
};

template <class T>
struct PowerOfRules {
    // 0^0 is taken as 0 and 0 to a negative power as 0, not as inf.
    static HRESULT Apply(T a, T b, T* result) noexcept {
        if (b == 0)
            *result = a == 0 ? 0 : 1;
        else if (a == 0)
            *result = 0;
        else
            *result = std::pow(a, b);
        return S_OK;
    }
    // b is a pure number: the result keeps a's unit.
    static HRESULT ApplyUnit(T a, T b, int32_t ea, int32_t, uint32_t wa, uint32_t, T* result, int32_t* resultExponent,
                             uint32_t* resultWord) noexcept {
        *resultExponent = ea;
        *resultWord = wa;
        return Apply(a, b, result);
    }
};

template <class T>
using MathOperatorAdd = MathOperator<T, AddRules<T>>;
template <class T>
using MathOperatorSub = MathOperator<T, SubRules<T>>;
template <class T>
using MathOperatorMul = MathOperator<T, MulRules<T>>;
template <class T>
using MathOperatorDiv = MathOperator<T, DivRules<T>>;
template <class T>
using MathOperatorPowerOf = MathOperator<T, PowerOfRules<T>>;

// Calls f with the rules of a code 1..5 (the caller has checked the code).
template <class T, class F>
inline decltype(auto) WithMathRules(uint16_t code, F&& f) noexcept {
    switch (code) {
    case kMathAdd: return f(AddRules<T>{});
    case kMathSub: return f(SubRules<T>{});
    case kMathMul: return f(MulRules<T>{});
    case kMathDiv: return f(DivRules<T>{});
    default: return f(PowerOfRules<T>{});
    }
}

// The operator of a code 1..5 on the framework allocator; null for another
// code or when memory is out.
template <class T>
MathOperatorBase<T>* CreateMathOperator(uint16_t code) noexcept {
    switch (code) {
    case kMathAdd: return new MathOperatorAdd<T>;
    case kMathSub: return new MathOperatorSub<T>;
    case kMathMul: return new MathOperatorMul<T>;
    case kMathDiv: return new MathOperatorDiv<T>;
    case kMathPowerOf: return new MathOperatorPowerOf<T>;
    default: return nullptr;
    }
}

}  // namespace QxOrvantaLibrary
