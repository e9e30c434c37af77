// What the learning modules add to the input frame: a value inversion flag
// under a module's own id, and the hooks around registration with a task
// and the step into SAFEOP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020051, kTaskId = 0x02010051, kModuleId = 0x01010051;

struct IQxOrvHookProbe : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x0204FF51);
};
struct HookOutputs {
    double value;
};

// Start and stop flags hold 0x02040105 and 0x02040106 here, so the value's
// inversion lives at 0x02040107.
constexpr QxInputs kHookInputs{.values = 1, .flags = 2, .mandatoryFlags = 4, .invertId = 0x02040107};

class CQxOrvHookProbe final
    : public CQxOrvInputModule<CQxOrvHookProbe, IQxOrvHookProbe, kHookInputs, HookOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x0204FF51);
    static constexpr char kClassName[] = "CQxOrvHookProbe";
    // Both init flags are set here, so Make can drive the module through its states without a
    // separate setup step.
    CQxOrvHookProbe() noexcept {
        m_initialized = 1;
        m_configured = 1;
    }

    // Hooks append string literals here, so storing bare pointers is enough.
    std::vector<const char*> events;
    HRESULT failRegistered = S_OK;
    // Each starts at the opposite of what the test expects, so a hook that never ran fails the
    // check.
    bool registeredSawTask = false, unregisteredSawTask = true;

private:
    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<CQxOrvHookProbe>;
        // Static storage is needed because the returned span only points at the table.
        static constexpr QxParamDef k[] = {
            P::Field<&CQxOrvHookProbe::m_startInvert>(0x02040105),
            P::Field<&CQxOrvHookProbe::m_stopInvert>(0x02040106),
        };
        return k;
    }
    void OnSafeopReached() noexcept { events.push_back("safeop"); }
    // The event is logged before the result is returned, so a refused registration still shows up
    // in events.
    HRESULT OnRegistered() noexcept {
        events.push_back("registered");
        registeredSawTask = TaskCaller() != nullptr;
        return failRegistered;
    }
    void OnUnregistered() noexcept {
        events.push_back("unregistered");
        unregisteredSawTask = TaskCaller() != nullptr;
    }
    HRESULT CycleStep() noexcept {
        Out().value = Value(0);
        return S_OK;
    }

    uint8_t m_startInvert = 0, m_stopInvert = 0;
};

class LearningFrameTest : public qxprobe::HostRoadTest {
protected:
    LearningFrameTest() : HostRoadTest(kProducerId, kTaskId, {24}, 19, true) {}

    // Builds a module linked to the producer. Without a task id the registration hooks stay
    // silent.
    CQxOrvHookProbe* Make(bool withTask) {
        void* itf = nullptr;
        EXPECT_EQ(QxCreateInstance<CQxOrvHookProbe>(&IID_IQxComObject, &itf), S_OK);
        // The void pointer holds an IQxComObject, so it must be cast back to that type before the
        // downcast; going straight to the class could give a wrong address.
        auto* m = static_cast<CQxOrvHookProbe*>(static_cast<IQxComObject*>(itf));
        IQxComObject* com = static_cast<IQxComObject*>(m);
        made.push_back(com);
        com->SetObjectId(kModuleId);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        if (withTask) {
            EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        }
        EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeBits8), S_OK);
        // Pairs of link parameter and byte offset in the producer's area: the value takes byte 0,
        // the 64-bit time bytes 8 to 15, and single-byte flags follow from 16.
        const uint32_t links[][2] = {{kParaValueLink1, 0}, {kParaTimeLink, 8},  {kParaFlagLink1, 16},
                                     {kParaFlagLink1 + 1, 17}, {kParaEnableLink, 19}, {kParaResetLink, 20}};
        for (auto& l : links) EXPECT_EQ(SetLinkPara(com, l[0], kProducerId, 0, l[1]), S_OK);
        return m;
    }
};

TEST_F(LearningFrameTest, ValueInversionAnswersUnderTheModulesOwnId) {
    CQxOrvHookProbe* m = Make(true);
    IQxComObject* com = static_cast<IQxComObject*>(m);
    ASSERT_EQ(SetPara<uint8_t>(com, 0x02040107, 1), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(com, 0x02040105, 1), S_OK);  // the module's start inversion, not the value's
    // Starts at 0, so the 1 expected below must come from the module.
    uint8_t back = 0;
    uint32_t length = 1;
    void* p = &back;
    ASSERT_EQ(com->QxGetObjPara(0x02040107, &length, &p, 0), S_OK);
    EXPECT_EQ(back, 1);

    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    producer.Write<uint8_t>(0, 0, 0x0F);
    producer.Write<uint64_t>(0, 8, 5);
    ASSERT_EQ(task.RunCycle(), S_OK);
    void* out = nullptr;
    uint32_t size = sizeof(HookOutputs);
    ASSERT_EQ(m->GetDataArea(1, 0, &size, &out, kDataAreaPointer), S_OK);
    // 0x0F is 00001111; inverted over 8 bits it is 11110000, or 240. Without the inversion it
    // would be 15.
    EXPECT_EQ(static_cast<HookOutputs*>(out)->value, 240.0) << "8-bit string 0x0F inverted";
}

TEST_F(LearningFrameTest, HooksRunAroundRegistrationInOrder) {
    struct Case {
        const char* name;
        bool withTask;
        HRESULT failRegistered;
        HRESULT enterOp;
        std::vector<std::string> events;  // after OP is entered and left
    } cases[] = {
        {"task", true, S_OK, S_OK, {"safeop", "registered", "unregistered"}},
        {"no task", false, S_OK, S_OK, {"safeop"}},
        {"refused", true, E_FAIL, E_FAIL, {"safeop", "registered", "unregistered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQxOrvHookProbe* m = Make(c.withTask);
        m->failRegistered = c.failRegistered;
        EXPECT_EQ(GoTo(m, QX_STATE_OP), c.enterOp);
        // A refused module never got to OP, so it goes directly to INIT. On the successful path
        // SAFEOP is entered again from OP, but "safeop" is expected only once.
        if (c.enterOp == S_OK) {
            EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        }
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
        // Copied to strings so the comparison is by content, not by pointer.
        std::vector<std::string> got(m->events.begin(), m->events.end());
        EXPECT_EQ(got, c.events);
        if (c.withTask) {
            EXPECT_TRUE(m->registeredSawTask);
            EXPECT_FALSE(m->unregisteredSawTask) << "the task no longer cycles the module";
        }
        EXPECT_EQ(task.CyclicModules(), 0u);
        static_cast<IQxComObject*>(m)->Release();
        // Make pushed this module last, so pop_back removes the entry whose reference was just
        // released.
        made.pop_back();
    }
}

}  // namespace

