// The host road of the compare suites: a producer whose area 0 holds two
// texts, two f64 values, the time, enable and reset, and whose area 1 is one
// bare 256-byte text field; a task; modules made on the method road or in
// cyclic mode with their inputs linked to the producer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qxorvantakernel/classification/orvcomparecount.h"
#include "tests/base/probemodule.h"

namespace qxcompare {

using namespace QxOrvantaKernelQxCom;
using qxprobe::Area1;
using qxprobe::Com;
using qxprobe::GetPara;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020063, kTaskId = 0x02010063, kFirstModuleId = 0x01010500;
constexpr uint32_t kAtText2 = 256, kAtValue1 = 512, kAtTime = 528, kAtEnable = 536, kAtReset = 537;

class CompareTest : public qxprobe::HostRoadTest {
protected:
    CompareTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {544, 256}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .valueAt = kAtValue1, .textAt = 0,
                        .firstModuleId = kFirstModuleId, .name = "compare"}) {}

    // In SAFEOP, for the method road.
    template <class M>
    M* MakeMethod() {
        M* m = Make<M>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Cyclic mode on the task: values (f64) or texts, time, enable and reset
    // linked to area 0; `setup` runs before OP, `expected` is OP's answer.
    template <class M>
    M* MakeCyclic(const ParaWrites& setup = {}, HRESULT expected = S_OK) {
        return MakeOnTask<M>(setup, expected);
    }

    void SetValue(uint32_t c, double v) { producer.Write(0, kAtValue1 + 8 * c, v); }
    void SetText(uint32_t c, const std::string& text) {
        uint8_t* field = producer.Area(0) + kAtText2 * c;
        std::memset(field, 0, 256);
        std::memcpy(field, text.data(), text.size() < 255 ? text.size() : 255);
    }
    // One task cycle at `time`; the cyclic road allocates nothing and creates no message.
    HRESULT Cycle(uint64_t time) { return CycleAt(time); }
};

// What a Call or a cycle gave.
struct Sample {
    HRESULT hr;
    bool newResult, result;
    uint64_t count, time;
    bool operator==(const Sample&) const = default;
};

inline Sample Outputs(const CompareOutputs& o) { return Sample{S_OK, o.newValue != 0, o.result != 0, o.count, o.time}; }

template <class M>
Sample CallAt(M* m, uint64_t time) {
    Sample s{};
    s.hr = m->Call(time, &s.newResult, &s.result, &s.count, &s.time);
    return s;
}

inline std::ostream& operator<<(std::ostream& os, const Sample& s) {
    return os << "{hr " << std::hex << s.hr << std::dec << ", new " << s.newResult << ", result " << s.result
              << ", count " << s.count << ", time " << s.time << "}";
}

}  // namespace qxcompare
