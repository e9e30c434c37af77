// The host road of the XY monitor suites: a producer whose area 0 holds X, Y,
// the time, start, stop, enable and reset as the gate's own area 0 does, a
// task, and modules made on the method road or in cyclic mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/base/probemodule.h"

namespace qxxy {

using namespace QxOrvantaKernelQxCom;
using qxprobe::AreaOf;
using qxprobe::Com;
using qxprobe::GetPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kFirstModuleId = 0x01010400;
constexpr uint32_t kAtX = 0, kAtY = 8, kAtTime = 16, kAtStart = 24, kAtStop = 25, kAtEnable = 26, kAtReset = 27;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class XyTest : public qxprobe::HostRoadTest {
protected:
    XyTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {32}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .valueAt = kAtX,
                        .firstModuleId = kFirstModuleId, .name = "xy"}) {}

    // Cyclic mode on the task, f64 X and Y, time, enable and reset linked to
    // the producer (start and stop too when `flags`); `setup` writes the
    // module's own parameters before OP.
    template <class M>
    M* MakeCyclic(bool flags, const ParaWrites& setup = {}) {
        if (flags) return MakeOnTask<M>(setup, S_OK, {kAtStart, kAtStop});
        return MakeOnTask<M>(setup);
    }
    // One task cycle on the producer's inputs; the cyclic road allocates nothing.
    HRESULT Cycle(double x, double y, uint64_t time) { return CycleAt(time, {x, y}); }
    void SetByte(uint32_t at, uint8_t v) { producer.Write<uint8_t>(0, at, v); }
};

}  // namespace qxxy
