#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaKernelQxCom {

int32_t ScaleByPowerOfTen(double* value, int32_t from, int32_t to) noexcept {
    // 64-bit: from - to does not fit 32 bits for far-apart exponents.
    int64_t d = static_cast<int64_t>(from) - static_cast<int64_t>(to);
    if (d == 0) return to;
    if (*value == 0.0) return 0;  // a zero carries exponent 0
    if (d > kMaxScaleSteps) d = kMaxScaleSteps;
    if (d < -kMaxScaleSteps) d = -kMaxScaleSteps;
    if (d > 0) {
        // Each product rounded on its own, as the stored results were made.
        double v = *value;
        for (int64_t i = 0; i < d; ++i) v *= 10.0;
        *value = v;
    } else {
        double divisor = 1.0;
        for (int64_t i = 0; i < -d; ++i) divisor *= 10.0;
        *value /= divisor;
    }
    return to;
}

}  // namespace QxOrvantaKernelQxCom
