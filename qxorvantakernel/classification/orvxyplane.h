// What the XY monitors share: a point of the plane, their two-channel inputs
// and the parameter rows of a figure's f64 values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvparams.h"

namespace QxOrvantaLibrary {

// Two f64, x then y.
struct XyPoint {
    double x;
    double y;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaFigure1 = 0x02040301;  // value k of a figure (from 0): + k

// Rows of the f64 values kept in M::m_figure (an array): a new value is
// checked together with the other stored values by M::CheckFigure(candidate),
// and nothing is stored when that fails.
template <class M>
struct QxFigureRows {
    template <size_t I>
    static constexpr QxParamDef Row(uint32_t id, uint32_t flags) noexcept {
        return QxParamDef{id, sizeof(double), flags | kParamExactF64, &Field<I>, &Check<I>, nullptr, nullptr}.Named(
            nullptr, kQxParamF64);
    }

private:
    template <size_t I>
    static void* Field(CQxOrvBase& m) noexcept {
        return &static_cast<M&>(m).m_figure[I];
    }
    template <size_t I>
    static HRESULT Check(CQxOrvBase& m, const void* value) noexcept {
        M& self = static_cast<M&>(m);
        auto candidate = self.m_figure;
        std::memcpy(&candidate[I], value, sizeof(double));
        return self.CheckFigure(candidate);
    }
};

}  // namespace QxOrvantaKernelQxCom
