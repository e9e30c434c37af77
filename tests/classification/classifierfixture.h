// The host road of the classifier suites: a producer whose area 0 holds
// three f64 values, the time, enable and reset, a task, and modules made on
// the method road or in cyclic mode with every input linked to the producer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tests/counting/countingfixture.h"

namespace qxclassify {

using namespace QxOrvantaKernelQxCom;
using qxcounting::Area1;
using qxcounting::Com;
using qxcounting::GetPara;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020062, kTaskId = 0x02010062, kFirstModuleId = 0x01010400;
constexpr uint32_t kAtTime = 24, kAtEnable = 32, kAtReset = 33;

class ClassifierTest : public qxprobe::HostRoadTest {
protected:
    ClassifierTest() : HostRoadTest(kProducerId, kTaskId, {40}, kAtEnable, true) {}

    template <class M>
    M* Make() {
        M* m = qxprobe::CreateModule<M>();
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("classifier");
        return m;
    }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
    // Cyclic mode: links to the producer; `setup` runs before OP. `bindEnable`
    // false leaves the enable link unbound.
    template <class M>
    M* MakeCyclic(const std::function<void(IQxComObject*)>& setup = {}, bool bindEnable = true,
                  HRESULT expected = S_OK) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        for (uint32_t c = 0; c < M::kValues; ++c) {
            EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
            EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, 8 * c), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        if (bindEnable) {
            EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        if (setup) setup(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), expected);
        return m;
    }
    // One task cycle; the cyclic road allocates nothing and creates no message.
    HRESULT Cycle(uint64_t time, double v1, double v2 = 0.0, double v3 = 0.0) {
        producer.Write(0, 0, v1);
        producer.Write(0, 8, v2);
        producer.Write(0, 16, v3);
        producer.Write(0, kAtTime, time);
        const uint64_t before = host.allocator.Allocations();
        const size_t created = host.logger.Created().size();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        EXPECT_EQ(host.logger.Created().size(), created) << "the cyclic road creates no message";
        return hr;
    }
    void SetEnable(uint8_t v) { producer.Write<uint8_t>(0, kAtEnable, v); }
    void SetReset(uint8_t v) { producer.Write<uint8_t>(0, kAtReset, v); }
};

}  // namespace qxclassify
