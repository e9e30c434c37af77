// The suites of the modules that hand out a buffer of bins (the histogram and
// the state histogram): one f64 input on the one-channel road, a Call into
// the caller's buffer, and on the cyclic road area 1 and the bins in area 3.
// A suite's result record holds, in this order, the code, the new-result
// flag, the total and the raw 8-byte bins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/statistics/onechannel.h"

namespace qxbins {

using namespace QxOrvantaKernelQxCom;

// `Total` is the sample count in M's area 1.
template <class M, class Outputs, uint64_t Outputs::*Total>
class BinsTest : public qxonech::OneChannelTest<M> {
protected:
    using qxonech::OneChannelTest<M>::OneChannelTest;

    // x on the method road, then a Call into n bins; `r` holds what the call
    // finds before it writes, every bin 7.
    template <class R>
    static R CallInto(M* m, double x, size_t n, R r) {
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        auto& [hr, newResult, total, bins] = r;
        bins.assign(n, 7);
        hr = m->Call(&newResult, &total, bins.data(), static_cast<uint32_t>(8 * n));
        return r;
    }
    // One cycle with x: area 1 and the first n bins of area 3.
    template <class R>
    R CycleInto(M* m, double x, size_t n) {
        R r{this->Cycle(x), false, 0, std::vector<uint64_t>(n, 7)};
        auto& [hr, newResult, total, bins] = r;
        const Outputs o = qxonech::OneChannelTest<M>::template Area1<Outputs>(m);
        newResult = o.newValue != 0;
        total = o.*Total;
        void* p = nullptr;
        uint32_t length = static_cast<uint32_t>(8 * n);
        EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), S_OK);
        if (p) std::memcpy(bins.data(), p, 8 * n);
        return r;
    }
    // The size list of the cyclic road: areas 0 and 1, and area 3 for `bins` bins.
    static void SetSizes(IQxComObject* com, uint32_t bins) {
        const uint32_t sizes[6] = {0, 24, 1, 16, 3, 8 * bins};
        EXPECT_EQ(com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0), S_OK);
    }
};

}  // namespace qxbins
