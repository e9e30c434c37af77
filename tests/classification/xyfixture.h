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
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kFirstModuleId = 0x01010400;
constexpr uint32_t kAtX = 0, kAtY = 8, kAtTime = 16, kAtStart = 24, kAtStop = 25, kAtEnable = 26, kAtReset = 27;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class M>
IQxComObject* Com(M* m) {
    return static_cast<IQxComObject*>(m);
}

// A data area of a module, read in place.
template <class T, class M>
T* AreaOf(M* m, uint32_t area) {
    void* p = nullptr;
    uint32_t length = sizeof(T);
    EXPECT_EQ(m->GetDataArea(area, 0, &length, &p, 0), S_OK);
    return static_cast<T*>(p);
}

template <class T>
T GetPara(IQxComObject* com, uint32_t id) {
    T value{};
    uint32_t length = sizeof value;
    void* data = &value;
    EXPECT_EQ(com->QxGetObjPara(id, &length, &data, 0), S_OK) << std::hex << id;
    return value;
}

class XyTest : public qxprobe::HostRoadTest {
protected:
    XyTest() : HostRoadTest(kProducerId, kTaskId, {32}, kAtEnable, true) {}

    template <class M>
    M* Make() {
        M* m = qxprobe::CreateModule<M>();
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("xy");
        return m;
    }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
    // Cyclic mode on the task, f64 X and Y, time, enable and reset linked to
    // the producer (start and stop too when `flags`); `setup` writes the
    // module's own parameters before OP.
    template <class M>
    M* MakeCyclic(bool flags, const std::function<void(IQxComObject*)>& setup = {}) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        for (uint32_t c = 0; c < 2; ++c) {
            EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
            EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, 8 * c), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        if (flags) {
            EXPECT_EQ(SetLinkPara(com, kParaFlagLink1, kProducerId, 0, kAtStart), S_OK);
            EXPECT_EQ(SetLinkPara(com, kParaFlagLink1 + 1, kProducerId, 0, kAtStop), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        if (setup) setup(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
    // One task cycle on the producer's inputs; the cyclic road allocates nothing.
    HRESULT Cycle(double x, double y, uint64_t time) {
        producer.Write(0, kAtX, x);
        producer.Write(0, kAtY, y);
        producer.Write(0, kAtTime, time);
        const uint64_t before = host.allocator.Allocations();
        const size_t created = host.logger.Created().size();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        EXPECT_EQ(host.logger.Created().size(), created) << "the cyclic road creates no message";
        return hr;
    }
    void SetByte(uint32_t at, uint8_t v) { producer.Write<uint8_t>(0, at, v); }

    std::vector<uint32_t> CreatedIds() const {
        std::vector<uint32_t> ids;
        for (const auto& m : host.logger.Created()) ids.push_back(m.eventId);
        return ids;
    }
};

}  // namespace qxxy
