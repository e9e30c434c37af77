// Inputs whose time link decides binding and whose value link is optional,
// and value inputs whose type code and inversion flag live under other ids.
#include <gtest/gtest.h>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;

// These ids name the parties of the link: the value, time, enable and reset inputs point at the
// producer, and the module is put on the task by id.
constexpr uint32_t kProducerId = 0x01020062, kTaskId = 0x02010062, kModuleId = 0x01010063;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
// Byte offsets in the producer's area: the f64 value fills 0 to 7, the 64-bit time 8 to 15, then
// come one byte each for enable and reset.
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtEnable = 16, kAtReset = 17;
constexpr uint32_t kTypeId = 0x02040102, kInvertId = 0x02040109;

using TimeFirstProbe = CQxOrvRoadProbe<QxInputs{
    .values = 1, .invertId = kInvertId, .typeCodeId = kTypeId, .timeLinkFirst = true}>;

class TimeFirstTest : public HostRoadTest {
public:
    // The area is 24 bytes long, so offset 24 is the first one past its end, which one row below
    // uses as a value link that cannot bind.
    TimeFirstTest() : HostRoadTest(kProducerId, kTaskId, {24}, kAtEnable, false) {}

    // Cyclic on the task; value and time linked as given (object 0: not set).
    TimeFirstProbe* Make(uint32_t valueObject, uint32_t valueAt, uint32_t timeObject) {
        TimeFirstProbe* m = CreateModule<TimeFirstProbe>();
        EXPECT_NE(m, nullptr);
        IQxComObject* com = static_cast<IQxComObject*>(m);
        made.push_back(com);
        com->SetObjectId(kModuleId);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kTypeId, kTypeFloat64), S_OK);
        EXPECT_EQ(m->Configure(1, 1), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1, valueObject, 0, valueAt), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, timeObject, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        return m;
    }
    HRESULT GoTo(TimeFirstProbe* m, uint32_t state) {
        return static_cast<IQxComObject*>(m)->QxSetObjState(state, &host.server, nullptr);
    }
};

TEST_F(TimeFirstTest, TheTimeLinkDecidesAndTheValueLinkIsOptional) {
    struct Case {
        const char* what;
        uint32_t valueObject, valueAt, timeObject;
        HRESULT enter;
        // Pointers the producer has lent out after the change to OP: value, time, enable and reset
        // make 4, a value link that fails leaves 3, and a missing or failing time link leaves 0.
        long lent;
        // Tells whether a time link was set, not whether OP was reached: it stays true in the last
        // row, where the transition fails and no pointer is lent.
        bool bound;
        double value;  // what a step sees
    } cases[] = {
        {"everything linked", kProducerId, kAtValue, kProducerId, S_OK, 4, true, 2.5},
        {"no time link: nothing is bound, the value link alone does not count", kProducerId, kAtValue, 0, S_OK, 0,
         false, 0.0},
        {"a value link that cannot bind reads 0", 0x0BADBAD0, kAtValue, kProducerId, S_OK, 3, true, 0.0},
        {"a value link past the area reads 0", kProducerId, 24, kProducerId, S_OK, 3, true, 0.0},
        {"a time link that cannot bind ends the binding", kProducerId, kAtValue, 0x0BADBAD0, QX_E_NOTFOUND, 0,
         true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeFirstProbe* m = Make(c.valueObject, c.valueAt, c.timeObject);
        // The 2.5 lies in the area in every row, so a sum of 0 shows that the value link was not
        // followed, not that the memory was empty.
        producer.Write(0, kAtValue, 2.5);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), c.enter);
        EXPECT_EQ(producer.OutstandingPointers(), c.lent);
        EXPECT_EQ(m->InputsBound(), c.bound);
        if (c.enter == S_OK && c.bound) {
            producer.Write<uint64_t>(0, kAtTime, 5);
            ASSERT_EQ(task.RunCycle(), S_OK);
            EXPECT_EQ(m->Out().sum, c.value);
        }
        // Going back to INIT must succeed even after a failed entry, and must return every
        // pointer, because the rows share one producer and leftovers would spoil the next count.
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
        EXPECT_EQ(producer.OutstandingPointers(), 0);
    }
}

TEST_F(TimeFirstTest, TypeCodeAndInversionUnderTheirOwnIds) {
    TimeFirstProbe* m = Make(kProducerId, kAtValue, kProducerId);
    IQxComObject* com = static_cast<IQxComObject*>(m);
    EXPECT_EQ(SetPara<uint16_t>(com, kTypeId, 20), ORV_E_TYPECODE);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), QX_E_INVALIDPARAID) << "not this module's";
    EXPECT_EQ(SetPara<uint8_t>(com, kParaInvert1, 1), QX_E_INVALIDPARAID);
    ASSERT_EQ(SetPara<uint16_t>(com, kTypeId, kTypeBits8), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(com, kInvertId, 1), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    producer.Write<uint8_t>(0, kAtValue, 0x0F);
    producer.Write<uint64_t>(0, kAtTime, 1);
    ASSERT_EQ(task.RunCycle(), S_OK);
    // Inversion works on the 8 bits of the type alone: 0x0F becomes 0xF0, which is 240.
    EXPECT_EQ(m->Out().sum, 240.0) << "0x0F inverted";
}

}  // namespace
