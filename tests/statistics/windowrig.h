// Shared rig of the window-module suites (the window in area 3): the
// one-channel rig with the size list of area 3 and cyclic set-up around the
// module's own parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/statistics/onechannel.h"

namespace qxwindow {

using namespace QxOrvantaKernelQxCom;
using qxonech::kAtEnable;
using qxonech::kAtReset;
using qxonech::kAtTime;
using qxonech::kAtValue;
using qxonech::Slot;

constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;

template <class M>
class WindowRigTest : public qxonech::OneChannelTest<M> {
protected:
    using qxonech::OneChannelTest<M>::OneChannelTest;
    using qxonech::OneChannelTest<M>::Com;

    static HRESULT SizeList(M* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Cyclic on the task with an n-value area 3, f64 value and the links on
    // the producer; `own` writes the module's own parameters after the type
    // code, before the links.
    M* MakeCyclicWindow(M* m, uint32_t n, const std::function<void(IQxComObject*)>& own) {
        IQxComObject* com = Com(m);
        this->ToTask(com);
        EXPECT_EQ(SizeList(m, {0, 24, 1, 12, 3, 8 * n}), S_OK);
        EXPECT_EQ(qxprobe::SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
        own(com);
        this->Link(com, kParaValueLink1, kAtValue);
        this->LinkFrame(com);
        EXPECT_EQ(this->GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
};

}  // namespace qxwindow
