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
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061, kFirstModuleId = 0x01010300;
constexpr uint32_t kAtValue1 = 0, kAtValue2 = 8, kAtTime = 16, kAtEnable = 24, kAtReset = 25;
constexpr uint64_t kSecond = 1'000'000'000;

template <class M>
IQxComObject* Com(M* m) {
    return static_cast<IQxComObject*>(m);
}

// Area 1 of a module, read in place.
template <class Out, class M>
Out& Area1(M* m) {
    void* p = nullptr;
    uint32_t length = sizeof(Out);
    EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
    return *static_cast<Out*>(p);
}

class CountingTest : public qxprobe::HostRoadTest {
protected:
    CountingTest() : HostRoadTest(kProducerId, kTaskId, {32}, kAtEnable, true) {}

    template <class M>
    M* Make() {
        M* m = qxprobe::CreateModule<M>();
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("counter");
        return m;
    }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
    // Cyclic mode on the task: f64 inputs linked to the producer; `setup`
    // writes the module's own parameters before OP, where it configures itself.
    template <class M>
    M* MakeCyclic(const std::function<void(IQxComObject*)>& setup = {}) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        for (uint32_t c = 0; c < M::kValues; ++c) {
            EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
            EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, kAtValue1 + 8 * c), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        if (setup) setup(com);
        const size_t before = task.CyclicModules();
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(task.CyclicModules(), before + 1) << "registered with the task";
        return m;
    }
    // One task cycle on the producer's inputs; the cyclic road allocates nothing.
    HRESULT Cycle(double value, uint64_t time, double value2 = 0.0) {
        producer.Write(0, kAtValue1, value);
        producer.Write(0, kAtValue2, value2);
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

    // Event ids of the messages created so far.
    std::vector<uint32_t> CreatedIds() const {
        std::vector<uint32_t> ids;
        for (const auto& m : host.logger.Created()) ids.push_back(m.eventId);
        return ids;
    }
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

// The parameter as read back (0x98110705 and friends as a failed expectation).
template <class T>
T GetPara(IQxComObject* com, uint32_t id) {
    T value{};
    uint32_t length = sizeof value;
    void* data = &value;
    EXPECT_EQ(com->QxGetObjPara(id, &length, &data, 0), S_OK) << std::hex << id;
    return value;
}

}  // namespace qxcounting
