// The host road of the counting suites: a producer whose area 0 holds two
// f64 values, the time, enable and reset, a task, and modules made on the
// method road or in cyclic mode with every input linked to the producer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/base/probemodule.h"

namespace qxcounting {

using namespace QxOrvantaKernelQxCom;
using qxprobe::Area1;
using qxprobe::Com;
using qxprobe::GetPara;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061, kFirstModuleId = 0x01010300;
constexpr uint32_t kAtValue1 = 0, kAtValue2 = 8, kAtTime = 16, kAtEnable = 24, kAtReset = 25;
constexpr uint64_t kSecond = 1'000'000'000;

class CountingTest : public qxprobe::HostRoadTest {
protected:
    CountingTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {32}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .valueAt = kAtValue1,
                        .firstModuleId = kFirstModuleId, .name = "counter"}) {}

    // Cyclic mode on the task: f64 inputs linked to the producer; `setup`
    // writes the module's own parameters before OP, where it configures itself.
    template <class M>
    M* MakeCyclic(const ParaWrites& setup = {}) {
        const size_t before = task.CyclicModules();
        M* m = MakeOnTask<M>(setup);
        EXPECT_EQ(task.CyclicModules(), before + 1) << "registered with the task";
        return m;
    }
    // One task cycle on the producer's inputs; the cyclic road allocates nothing.
    HRESULT Cycle(double value, uint64_t time, double value2 = 0.0) { return CycleAt(time, {value, value2}); }
};

// The value of parameter 0x0300002A: {area, size in bytes} entries.
inline std::vector<uint8_t> AreaSizeList(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
    std::vector<uint8_t> b;
    for (const auto& [area, bytes] : entries) {
        const uint32_t pair[2] = {area, bytes};
        b.insert(b.end(), reinterpret_cast<const uint8_t*>(pair), reinterpret_cast<const uint8_t*>(pair) + 8);
    }
    return b;
}

}  // namespace qxcounting
