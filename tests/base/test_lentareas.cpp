// Pointers lent into a module's data areas are counted per area, so that a
// module can refuse to move an area while another object reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;

// kTaskId serves twice: the base fixture is built with it, and the last test writes it to the
// consumer's kParaTask. Source and consumer need different ids because the links find the source
// by its id.
constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061;
constexpr uint32_t kSourceId = 0x01010061, kConsumerId = 0x01010062;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;

// Builds modules on demand on top of the host fixture. A test calls Make, sets parameters and
// links if it needs them, then uses GoTo to change state; lending and giving back run through Adi,
// and AreaLent shows the effect.
class LentAreaTest : public HostRoadTest {
public:
    LentAreaTest() : HostRoadTest(kProducerId, kTaskId, {64}, 16, false) {}

    // Uses EXPECT rather than ASSERT because a fatal gtest assertion returns without a value,
    // which a function returning a pointer cannot do.
    RoadProbe1* Make(uint32_t id) {
        RoadProbe1* m = CreateModule<RoadProbe1>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(id);
        EXPECT_EQ(m->Configure(1, 1), S_OK);
        return m;
    }
    static IQxComObject* Com(RoadProbe1* m) { return static_cast<IQxComObject*>(m); }
    static IQxADI* Adi(RoadProbe1* m) { return static_cast<IQxADI*>(m); }
    HRESULT GoTo(RoadProbe1* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
};

TEST_F(LentAreaTest, EachAreaCountsItsOwnLentPointers) {
    RoadProbe1* source = Make(kSourceId);
    ASSERT_EQ(GoTo(source, QX_STATE_OP), S_OK);
    using Area0 = RoadProbe1::InputArea;
    void* value = nullptr;
    void* time = nullptr;
    void* sum = nullptr;
    // The third argument picks the area, so two of these lends count in area 0 and one in area 1.
    ASSERT_EQ(Adi(source)->GetImagePtr(8, 0, 0, &value), S_OK);
    ASSERT_EQ(Adi(source)->GetImagePtr(8, Area0::kTimeAt, 0, &time), S_OK);
    ASSERT_EQ(Adi(source)->GetImagePtr(8, offsetof(RoadProbeOutputs, sum), 1, &sum), S_OK);
    EXPECT_EQ(source->AreaLent(0), 2u);
    EXPECT_EQ(source->AreaLent(1), 1u);
    void* none = nullptr;
    EXPECT_EQ(Adi(source)->GetImagePtr(8, 64, 1, &none), QX_E_INVALIDOFFSET);
    EXPECT_EQ(source->AreaLent(1), 1u) << "a refused lend counts nothing";
    EXPECT_EQ(Adi(source)->ReleaseImagePtr(nullptr), E_POINTER);
    // Given back in another order than lent: each goes to the area that holds it.
    ASSERT_EQ(Adi(source)->ReleaseImagePtr(sum), S_OK);
    // Giving back sum takes area 1 from 1 to 0, which also shows that the null release changed no
    // count.
    EXPECT_EQ(source->AreaLent(0), 2u);
    EXPECT_EQ(source->AreaLent(1), 0u);
    ASSERT_EQ(Adi(source)->ReleaseImagePtr(time), S_OK);
    ASSERT_EQ(Adi(source)->ReleaseImagePtr(value), S_OK);
    EXPECT_EQ(source->AreaLent(0), 0u);
    EXPECT_EQ(source->OpUsageCount(), 1u) << "only the OP period's own use is left";
    EXPECT_EQ(source->AreaLent(RoadProbe1::kLentAreas), 0u);
}

TEST_F(LentAreaTest, LendingWaitsForAResizeButNotForACycle) {
    RoadProbe1* source = Make(kSourceId);
    ASSERT_EQ(GoTo(source, QX_STATE_OP), S_OK);
    void* p = nullptr;
    {
        SCOPED_TRACE("a cycle inside: the lend goes through, the cycle is not held off");
        // The cycle stays entered until after the join. A lend that waited for the cycle would
        // therefore hang the test here instead of failing an expectation.
        ASSERT_TRUE(source->Busy().TryEnterCycle());
        std::thread lender([&] { EXPECT_EQ(Adi(source)->GetImagePtr(8, 0, 1, &p), S_OK); });
        lender.join();
        EXPECT_FALSE(source->Busy().ReconfigureHeld());
        source->Busy().LeaveCycle();
        EXPECT_EQ(source->AreaLent(1), 1u);
        ASSERT_EQ(Adi(source)->ReleaseImagePtr(p), S_OK);
    }
    {
        SCOPED_TRACE("a resize in progress: the lend waits for its end");
        // The optional lets the test end the resize by hand with reset() while the lender thread
        // is still running.
        std::optional<CQxOrvBase::AreaResize> resize;
        resize.emplace(*source);
        // Atomic because this thread reads it while the lender may be writing it; p is read only
        // after the join.
        std::atomic<bool> done{false};
        std::thread lender([&] {
            EXPECT_EQ(Adi(source)->GetImagePtr(8, 0, 1, &p), S_OK);
            done = true;
        });
        // Gives the lender time to reach the lend. A lend that waits properly cannot set done
        // before reset(), however the threads are scheduled.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        EXPECT_FALSE(done.load());
        EXPECT_EQ(source->AreaLent(1), 0u) << "nothing lent while the area may move";
        // Must come before the join, as the lender cannot finish while the resize lasts.
        resize.reset();
        lender.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(source->AreaLent(1), 1u);
        ASSERT_EQ(Adi(source)->ReleaseImagePtr(p), S_OK);
    }
}

TEST_F(LentAreaTest, ABoundConsumerHoldsItsAreasUntilItLetsGo) {
    RoadProbe1* source = Make(kSourceId);
    ASSERT_EQ(SetPara<uint8_t>(Com(source), kParaCyclic, 0), S_OK);
    // The source is left in SAFEOP on purpose: the consumer's own step to OP has to bring it up.
    ASSERT_EQ(GoTo(source, QX_STATE_SAFEOP), S_OK);
    RoadProbe1* consumer = Make(kConsumerId);
    IQxComObject* com = Com(consumer);
    ASSERT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
    ASSERT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
    // The value link points into area 1, the time and enable links into area 0, which gives the
    // counts 1 and 2 below.
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, kSourceId, 1, offsetof(RoadProbeOutputs, sum)), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, kSourceId, 0, RoadProbe1::InputArea::kTimeAt), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaEnableLink, kSourceId, 0, RoadProbe1::InputArea::kEnableAt), S_OK);
    ASSERT_EQ(GoTo(consumer, QX_STATE_OP), S_OK);
    EXPECT_EQ(source->GetState(), QX_STATE_OP);
    EXPECT_EQ(source->AreaLent(0), 2u) << "time and enable";
    EXPECT_EQ(source->AreaLent(1), 1u) << "the value";
    // Leaving OP is enough to return all three pointers; the consumer still exists and keeps its
    // links configured.
    ASSERT_EQ(GoTo(consumer, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(source->AreaLent(0), 0u);
    EXPECT_EQ(source->AreaLent(1), 0u);
}

}  // namespace
