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
#include "tests/counting/countingfixture.h"

namespace qxcompare {

using namespace QxOrvantaKernelQxCom;
using qxcounting::Area1;
using qxcounting::Com;
using qxcounting::GetPara;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020063, kTaskId = 0x02010063, kFirstModuleId = 0x01010500;
constexpr uint32_t kAtText2 = 256, kAtValue1 = 512, kAtTime = 528, kAtEnable = 536, kAtReset = 537;

class CompareTest : public qxprobe::HostRoadTest {
protected:
    CompareTest() : HostRoadTest(kProducerId, kTaskId, {544, 256}, kAtEnable, true) {}

    template <class M>
    M* Make() {
        M* m = qxprobe::CreateModule<M>();
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("compare");
        return m;
    }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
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
    M* MakeCyclic(const std::function<void(IQxComObject*)>& setup = {}, HRESULT expected = S_OK) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        for (uint32_t c = 0; c < M::kValues; ++c) {
            if constexpr (M::kTyped) {
                EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
                EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, kAtValue1 + 8 * c), S_OK);
            } else {
                EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, kAtText2 * c), S_OK);
            }
        }
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        if (setup) setup(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), expected);
        return m;
    }

    void SetValue(uint32_t c, double v) { producer.Write(0, kAtValue1 + 8 * c, v); }
    void SetText(uint32_t c, const std::string& text) {
        uint8_t* field = producer.Area(0) + kAtText2 * c;
        std::memset(field, 0, 256);
        std::memcpy(field, text.data(), text.size() < 255 ? text.size() : 255);
    }
    void SetEnable(uint8_t v) { producer.Write<uint8_t>(0, kAtEnable, v); }
    void SetReset(uint8_t v) { producer.Write<uint8_t>(0, kAtReset, v); }
    std::vector<uint32_t> CreatedIds() const {
        std::vector<uint32_t> ids;
        for (const auto& m : host.logger.Created()) ids.push_back(m.eventId);
        return ids;
    }
    // One task cycle at `time`; the cyclic road allocates nothing and creates no message.
    HRESULT Cycle(uint64_t time) {
        producer.Write(0, kAtTime, time);
        const uint64_t before = host.allocator.Allocations();
        const size_t created = host.logger.Created().size();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        EXPECT_EQ(host.logger.Created().size(), created) << "the cyclic road creates no message";
        return hr;
    }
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
