// Modules with three 8-byte inputs: a second producer whose area 0 mirrors
// theirs (inputs at 0, 8 and 16, time 24, enable 32, reset 33), and modules
// linked to it in cyclic mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tests/counting/countingfixture.h"

namespace qxcounting {

constexpr uint32_t kWideId = 0x01020062;
constexpr uint32_t kWideAtTime = 24, kWideAtEnable = 32, kWideAtReset = 33;

class WideTest : public CountingTest {
protected:
    void SetUp() override {
        CountingTest::SetUp();
        host.server.AddObject(kWideId, static_cast<IQxComObject*>(&wide));
        wide.Write<uint8_t>(0, kWideAtEnable, 1);
    }
    void TearDown() override {
        CountingTest::TearDown();
        EXPECT_EQ(wide.OutstandingPointers(), 0);
        host.server.RemoveObject(kWideId);
    }

    // Cyclic mode on the task; input c (from 0) is linked when bit c of
    // `linked` is set, and the first `typed` inputs read f64.
    template <class M>
    M* MakeWide(uint32_t linked, uint32_t typed, const ParaWrites& setup = {}, HRESULT toOp = S_OK) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        ToTask(com);
        for (uint32_t c = 0; c < typed; ++c) EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
        for (uint32_t c = 0; c < 3; ++c) {
            if (linked >> c & 1) Link(com, kParaValueLink1 + c, 8 * c, kWideId);
        }
        Link(com, kParaTimeLink, kWideAtTime, kWideId);
        Link(com, kParaEnableLink, kWideAtEnable, kWideId);
        Link(com, kParaResetLink, kWideAtReset, kWideId);
        if (setup) setup(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), toOp);
        return m;
    }
    // One task cycle on the wide producer; the cyclic road allocates nothing.
    template <class A, class B, class C>
    HRESULT WideCycle(A in0, B in1, C in2, uint64_t time) {
        wide.Write(0, 0, in0);
        wide.Write(0, 8, in1);
        wide.Write(0, 16, in2);
        wide.Write(0, kWideAtTime, time);
        return CheckedCycle(false);
    }

    qxtest::Producer wide{{40}};
};

}  // namespace qxcounting
