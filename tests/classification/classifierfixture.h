// The host road of the classifier suites: a producer whose area 0 holds
// three f64 values, the time, enable and reset, a task, and modules made on
// the method road or in cyclic mode with every input linked to the producer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tests/base/probemodule.h"

namespace qxclassify {

using namespace QxOrvantaKernelQxCom;
using qxprobe::Area1;
using qxprobe::Com;
using qxprobe::GetPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020062, kTaskId = 0x02010062, kFirstModuleId = 0x01010400;
constexpr uint32_t kAtTime = 24, kAtEnable = 32, kAtReset = 33;

class ClassifierTest : public qxprobe::HostRoadTest {
protected:
    ClassifierTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {40}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .firstModuleId = kFirstModuleId,
                        .name = "classifier"}) {}

    // Cyclic mode: links to the producer; `setup` runs before OP. `bindEnable`
    // false leaves the enable link unbound.
    template <class M>
    M* MakeCyclic(const ParaWrites& setup = {}, bool bindEnable = true, HRESULT expected = S_OK) {
        return MakeOnTask<M>(setup, expected, {}, bindEnable);
    }
    // One task cycle; the cyclic road allocates nothing and creates no message.
    HRESULT Cycle(uint64_t time, double v1, double v2 = 0.0, double v3 = 0.0) { return CycleAt(time, {v1, v2, v3}); }
};

}  // namespace qxclassify
