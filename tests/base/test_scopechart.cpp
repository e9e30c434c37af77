// Scope-chart modules: creation through their creators, channel count and
// names, area 2, the referenced scope's settings and task registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxorvantakernel/base/orvscopechart.h"
#include "qxorvantakernel/classmap.h"
#include "testhost/testhost.h"

namespace {

using namespace QxOrvantaKernelQxCom;

constexpr uint32_t kParaConfigured = 0x02040011;

// The size sent is the size of T, which lets a test send a wrong length just by naming another
// type.
template <class T>
HRESULT Set(IQxComObject* com, uint32_t id, const T& value) {
    return com->QxSetObjPara(id, sizeof(T), &value, 0);
}

// The fixture owns the modules: Create records each one, and TearDown gives back its single
// reference. A test that asks for another interface has to release that itself, or blocks stay
// alive and the last check fails.
class ScopeTest : public ::testing::Test {
protected:
    void SetUp() override { QxMemSetHostAllocator(&host.allocator, &host.allocator); }
    void TearDown() override {
        // Each module goes back to INIT before it is released. The blocks are counted while the
        // test allocator is still installed, and only then is it taken out.
        for (IQxComObject* com : made) {
            com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
            com->Release();
        }
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    IQxComObject* Create(HRESULT (*creator)(const GUID*, void**) noexcept) {
        void* out = nullptr;
        EXPECT_EQ(creator(&IID_IQxComObject, &out), S_OK);
        auto* com = static_cast<IQxComObject*>(out);
        // A creator that fails adds nothing, so TearDown never meets a null pointer.
        if (com) made.push_back(com);
        return com;
    }
    IQxComObject* Chart() { return Create(&QxCreate_CQxOrvYTScopeChart); }
    HRESULT GoTo(IQxComObject* com, uint32_t state) { return com->QxSetObjState(state, &host.server, nullptr); }

    // The N name records as texts.
    static std::vector<std::string> Names(IQxComObject* com) {
        uint32_t n = 0;
        void* p = &n;
        uint32_t length = 4;
        EXPECT_EQ(com->QxGetObjPara(kParaScopeChannels, &length, &p, 0), S_OK);
        // The count is read first because the names come as one block of count x 256 bytes, and a
        // smaller buffer is refused.
        std::vector<char> bytes(n * kScopeTextBytes);
        p = bytes.data();
        length = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(com->QxGetObjPara(kParaScopeText, &length, &p, 0), S_OK);
        EXPECT_EQ(length, n * kScopeTextBytes);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < n; ++i) {
            const char* r = bytes.data() + i * kScopeTextBytes;
            // A record of 256 characters has no closing NUL, so the search for its end must stop
            // at the record's size.
            names.emplace_back(r, strnlen(r, kScopeTextBytes));
        }
        return names;
    }
    // The zero fill pads short names. A name of 256 characters fills its record and gets no NUL.
    // The list's length sets the bytes sent, so a list of the wrong length gives a size error.
    static HRESULT WriteNames(IQxComObject* com, const std::vector<std::string>& names) {
        std::vector<char> bytes(names.size() * kScopeTextBytes, '\0');
        for (size_t i = 0; i < names.size(); ++i)
            std::memcpy(bytes.data() + i * kScopeTextBytes, names[i].data(),
                        std::min<size_t>(names[i].size(), kScopeTextBytes));
        return com->QxSetObjPara(kParaScopeText, static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
    }
    static uint8_t Configured(IQxComObject* com) {
        // The start value is neither 0 nor 1, so an output that was never written cannot pass for
        // an answer.
        uint8_t v = 0xFF;
        void* p = &v;
        uint32_t length = 1;
        EXPECT_EQ(com->QxGetObjPara(kParaConfigured, &length, &p, 0), S_OK);
        return v;
    }

    qxtest::TestHost host;
    std::vector<IQxComObject*> made;
};

TEST_F(ScopeTest, TheThreeClassesAreCreatableAndAnswerOnlyTheBaseInterfaces) {
    struct Case {
        HRESULT (*creator)(const GUID*, void**) noexcept;
        GUID classId;
    } cases[] = {
        {&QxCreate_CQxOrvReferencedScope, CLSID_CQxOrvReferencedScope},
        {&QxCreate_CQxOrvYTScopeChart, CLSID_CQxOrvYTScopeChart},
        {&QxCreate_CQxOrvXYScopeChart, CLSID_CQxOrvXYScopeChart},
    };
    for (const Case& c : cases) {
        IQxComObject* com = Create(c.creator);
        ASSERT_NE(com, nullptr);
        GUID id{};
        EXPECT_EQ(com->GetClassId(&id), S_OK);
        EXPECT_EQ(id, c.classId);
        void* part = nullptr;
        ASSERT_EQ(com->QueryInterface(&IID_IQxOrvBase, &part), S_OK);
        EXPECT_EQ(static_cast<IQxOrvBase*>(part)->Reset(), S_OK);
        static_cast<IQxOrvBase*>(part)->Release();
        // The module's interface id is formed from the first field of the class id. These classes
        // do not answer to it, and the pointer, which still holds the earlier interface, must come
        // back as null.
        const GUID moduleItf = QxOrvModuleItfId(c.classId.Data1);
        EXPECT_EQ(com->QueryInterface(&moduleItf, &part), QX_E_NOINTERFACE);
        EXPECT_EQ(part, nullptr);
        EXPECT_EQ(Configured(com), 1);
    }
}

// Names follow the count: growing keeps the names already given and numbers only the new channels,
// while shrinking forgets the names cut off.
TEST_F(ScopeTest, ChannelCountAndNames) {
    IQxComObject* com = Chart();
    EXPECT_EQ(Names(com), std::vector<std::string>{"Channel 1"});
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 3), S_OK);
    EXPECT_EQ(Names(com), (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
    ASSERT_EQ(WriteNames(com, {"speed", "", "force"}), S_OK);
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 4), S_OK);
    // The empty second name was set on purpose and stays empty; only the fourth channel gets a
    // default.
    EXPECT_EQ(Names(com), (std::vector<std::string>{"speed", "", "force", "Channel 4"}));
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 2), S_OK);
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 3), S_OK);
    // "force" was lost when the count fell to 2, so the third channel comes back with its default
    // name.
    EXPECT_EQ(Names(com), (std::vector<std::string>{"speed", "", "Channel 3"}));

    // Writes of names: exactly N x 256 bytes; a full block keeps all 256 characters.
    const std::string full(kScopeTextBytes, 'x');
    ASSERT_EQ(WriteNames(com, {"a", full, "c"}), S_OK);
    EXPECT_EQ(Names(com)[1], full);
    EXPECT_EQ(WriteNames(com, {"a", "b"}), QX_E_INVALIDSIZE);
    // Three records are 768 bytes and this sends 769, one too many. The string of 800 characters
    // lives until the call ends and covers the length claimed.
    EXPECT_EQ(com->QxSetObjPara(kParaScopeText, 3 * kScopeTextBytes + 1, std::string(800, 'y').data(), 0),
              QX_E_INVALIDSIZE);
    uint32_t length = 100;
    char small[100];
    void* p = small;
    EXPECT_EQ(com->QxGetObjPara(kParaScopeText, &length, &p, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 3 * kScopeTextBytes);

    // The rows run in order on one chart and build on each other: each state is entered from the
    // row before. A zero is an error in PREOP, a write in SAFEOP or OP is accepted without effect,
    // and the count can change again once back in INIT.
    struct Case {
        const char* what;
        uint32_t state, count;
        HRESULT expected;
        uint32_t channelsAfter;
    } cases[] = {
        {"the same count", QX_STATE_PREOP, 3, S_OK, 3},
        {"zero", QX_STATE_PREOP, 0, ORV_E_CHANNELCOUNT, 3},
        {"in SAFEOP: ignored", QX_STATE_SAFEOP, 5, S_OK, 3},
        {"in OP: ignored", QX_STATE_OP, 5, S_OK, 3},
        {"back in INIT", QX_STATE_INIT, 5, S_OK, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(GoTo(com, c.state), S_OK);
        EXPECT_EQ(Set<uint32_t>(com, kParaScopeChannels, c.count), c.expected);
        EXPECT_EQ(Names(com).size(), c.channelsAfter);
    }
}

TEST_F(ScopeTest, NamesThatCannotBeHadLeaveTheChartNotInitialised) {
    IQxComObject* com = Chart();
    // Only the next allocation fails, the one for the three names. The count is still 3
    // afterwards, but the chart no longer counts as configured.
    host.allocator.FailNth(1);
    EXPECT_EQ(Set<uint32_t>(com, kParaScopeChannels, 3), S_OK) << "the count is taken all the same";
    EXPECT_EQ(Configured(com), 0);
    EXPECT_EQ(WriteNames(com, {"a", "b", "c"}), S_OK) << "ignored";
    // Without memory for the names, a read still fills three records: the default in the first and
    // nothing in the others.
    EXPECT_EQ(Names(com), (std::vector<std::string>{"Channel 1", "", ""}));
    // 0x01000000 x 256 is 2^32, one more than 32 bits can hold. Cut to 32 bits the size would be
    // 0, and far too little memory would be asked for.
    EXPECT_EQ(Set<uint32_t>(com, kParaScopeChannels, 0x01000000), S_OK) << "names that would not fit 32 bits";
    EXPECT_EQ(Configured(com), 0);
    // A count whose names can be had repairs the chart without creating it anew.
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 2), S_OK);
    EXPECT_EQ(Configured(com), 1);
}

// The area exists only in cyclic mode and gets its memory on the step from PREOP to SAFEOP, so the
// test has to pass through that step again for each mode it checks.
TEST_F(ScopeTest, AreaTwoHoldsOneDoublePerChannelInCyclicMode) {
    IQxComObject* com = Chart();
    void* p = nullptr;
    ASSERT_EQ(com->QueryInterface(&IID_IQxADI, &p), S_OK);
    auto* adi = static_cast<IQxADI*>(p);
    ASSERT_EQ(Set<uint32_t>(com, kParaScopeChannels, 3), S_OK);
    ASSERT_EQ(Set<uint8_t>(com, 0x02040001, 1), S_OK);
    // The start value 7 makes sure that the 0 was written by the module.
    uint32_t size = 7;
    EXPECT_EQ(adi->GetImageSize(2, &size), S_OK);
    EXPECT_EQ(size, 0u) << "not allocated before PREOP to SAFEOP";
    void* area = nullptr;
    EXPECT_EQ(adi->GetImagePtr(8, 0, 2, &area), E_POINTER);
    // Names other than the defaults are set first, since otherwise the renaming on the way to
    // SAFEOP could not be seen.
    ASSERT_EQ(WriteNames(com, {"a", "b", "c"}), S_OK);
    ASSERT_EQ(GoTo(com, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Names(com), (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}))
        << "PREOP to SAFEOP names every channel again";
    EXPECT_EQ(adi->GetImageSize(2, &size), S_OK);
    // Three channels of 8 bytes each make 24.
    EXPECT_EQ(size, 24u);
    // The last channel ends at 16 + 8 = 24, just inside the area, while the request below would
    // end at 32 and is refused.
    ASSERT_EQ(adi->GetImagePtr(8, 16, 2, &area), S_OK);
    EXPECT_EQ(*static_cast<double*>(area), 0.0);
    EXPECT_EQ(adi->ReleaseImagePtr(area), S_OK);
    EXPECT_EQ(adi->GetImagePtr(16, 16, 2, &area), QX_E_INVALIDSIZE);
    for (uint32_t other : {0u, 1u, 3u}) EXPECT_EQ(adi->GetImageSize(other, &size), QX_E_INVALIDPARAM) << other;
    // The mode is changed back in PREOP so that the next step to SAFEOP decides about the area
    // afresh.
    ASSERT_EQ(GoTo(com, QX_STATE_PREOP), S_OK);
    ASSERT_EQ(Set<uint8_t>(com, 0x02040001, 0), S_OK);
    ASSERT_EQ(GoTo(com, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(adi->GetImageSize(2, &size), S_OK);
    EXPECT_EQ(size, 0u) << "size 0 without cyclic mode";
    // This gives back the reference from QueryInterface, which TearDown knows nothing about.
    adi->Release();
}

TEST_F(ScopeTest, ReferencedScopeSettings) {
    IQxComObject* com = Create(&QxCreate_CQxOrvReferencedScope);
    uint64_t first = 0, second = 0;
    // Both reads share one length variable, which the call may change; it stays 8 because each
    // value is 8 bytes long.
    void* p = &first;
    uint32_t length = 8;
    ASSERT_EQ(com->QxGetObjPara(kParaScopeFirstDuration, &length, &p, 0), S_OK);
    p = &second;
    ASSERT_EQ(com->QxGetObjPara(kParaScopeSecondDuration, &length, &p, 0), S_OK);
    EXPECT_EQ(first, 600'000'000'000ull);
    EXPECT_EQ(second, 10'000'000'000ull);
    char text[kScopeTextBytes] = "reference";
    ASSERT_EQ(com->QxSetObjPara(kParaScopeText, sizeof text, text, 0), S_OK);
    // The text is a single record here, and a write must bring all 256 bytes even for a short
    // text.
    EXPECT_EQ(com->QxSetObjPara(kParaScopeText, 10, text, 0), QX_E_INVALIDSIZE);
    char back[kScopeTextBytes] = {};
    p = back;
    length = sizeof back;
    ASSERT_EQ(com->QxGetObjPara(kParaScopeText, &length, &p, 0), S_OK);
    EXPECT_STREQ(back, "reference");
    EXPECT_EQ(Set<uint8_t>(com, kParaScopeFlag, 1), S_OK);
    EXPECT_EQ(Set<uint32_t>(com, kParaScopeFlag, 1), QX_E_INVALIDSIZE);
    EXPECT_EQ(Set<uint32_t>(com, kParaScopeChannels, 2), QX_E_INVALIDPARAID) << "no channels here";
    EXPECT_EQ(Set<uint8_t>(com, 0x02040012, 1), QX_E_INVALIDPARAID) << "no enable level either";
    void* adi = nullptr;
    ASSERT_EQ(com->QueryInterface(&IID_IQxADI, &adi), S_OK);
    uint32_t size = 0;
    // This class has no data area at all, while the chart has area 2.
    for (uint32_t area : {0u, 1u, 2u}) EXPECT_EQ(static_cast<IQxADI*>(adi)->GetImageSize(area, &size), QX_E_INVALIDPARAM);
    static_cast<IQxADI*>(adi)->Release();
}

TEST_F(ScopeTest, RegistersWithItsTaskAndItsCycleDoesNothing) {
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    // One task serves both classes in turn. Each module leaves OP at the end of its pass, so the
    // count is back at 0 before the next one registers.
    for (auto creator : {&QxCreate_CQxOrvReferencedScope, &QxCreate_CQxOrvXYScopeChart}) {
        IQxComObject* com = Create(creator);
        ASSERT_EQ(Set<uint8_t>(com, 0x02040001, 1), S_OK);
        ASSERT_EQ(Set(com, 0x03002060, kTaskId), S_OK);
        ASSERT_EQ(GoTo(com, QX_STATE_OP), S_OK);
        EXPECT_EQ(task.CyclicModules(), 1u);
        EXPECT_EQ(task.RunCycle(), S_OK);
        ASSERT_EQ(GoTo(com, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(task.CyclicModules(), 0u);
    }
    {
        SCOPED_TRACE("a refused registration leaves SAFEOP");
        IQxComObject* com = Chart();
        task.RefuseAddModule(QX_HR(0x98110707));
        ASSERT_EQ(Set<uint8_t>(com, 0x02040001, 1), S_OK);
        ASSERT_EQ(Set(com, 0x03002060, kTaskId), S_OK);
        // The task's refusal becomes the answer of the state change, and the module stays one
        // state below the one asked for.
        EXPECT_EQ(GoTo(com, QX_STATE_OP), QX_HR(0x98110707));
        uint32_t state = 0;
        com->GetObjState(&state);
        EXPECT_EQ(state, QX_STATE_SAFEOP);
    }
    {
        SCOPED_TRACE("without a task: OP and the 0x1004 message");
        IQxComObject* com = Chart();
        ASSERT_EQ(Set<uint8_t>(com, 0x02040001, 1), S_OK);
        // The earlier modules share this logger, so their messages are dropped before the one
        // message is counted.
        host.logger.Clear();
        ASSERT_EQ(GoTo(com, QX_STATE_OP), S_OK);
        const auto sent = host.logger.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].eventId, 0x1004u);
    }
    // The task is a local object and is gone before TearDown runs, so the modules are taken out of
    // OP here, while it still exists.
    for (IQxComObject* com : made) com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
    host.server.RemoveObject(kTaskId);
}

}  // namespace
