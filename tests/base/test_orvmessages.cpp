// Result messages, one-off texts and traces of the module frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;
using qxtest::RecordedMessage;

// These classes are chosen by the low word of a 0x9811xxxx code, as the table below shows: 0x04FF
// falls below 0x500, 0x0500 to 0x06FF share one class, 0x0705 and 0x0FFF share the next, and
// 0x3705 lies above 0x1000.
constexpr GUID kClass700 = {0x7D760066, 0xD373, 0x4A0C, {0xB0, 0xF1, 0x32, 0x8B, 0x16, 0x20, 0xB0, 0xF0}};
constexpr GUID kClassBelow500 = {0xBB2A9999, 0x102E, 0x421A, {0x8D, 0x3D, 0xB0, 0x66, 0x0E, 0x07, 0xB1, 0xFE}};
constexpr GUID kClass500 = {0xE759605A, 0x2341, 0x48FC, {0x9F, 0x3F, 0xC8, 0xFA, 0x40, 0x5C, 0x4B, 0x24}};
constexpr GUID kClass1000 = {0x92F05393, 0x06A8, 0x48C2, {0x88, 0x71, 0xEA, 0xA3, 0x8C, 0x1E, 0x39, 0x90}};

// The event id is the low word of the code, and the severity is 3 when bit 31 is set and 0
// otherwise. A code from a group without a class of its own gets a GUID built from its two halves:
// 0x98510110 gives Data1 0x9851 and Data2 0x0110. Zero gives the empty GUID, the neutral event.
TEST(OrvResultToEvent, CodesToEvents) {
    struct Case {
        uint32_t code;
        GUID eventClass;
        uint32_t id;
        uint16_t severity;
    } cases[] = {
        {0x98110705, kClass700, 0x0705, 3},
        {0x981104FF, kClassBelow500, 0x04FF, 3},
        {0x98110500, kClass500, 0x0500, 3},
        {0x981106FF, kClass500, 0x06FF, 3},
        {0x98110FFF, kClass700, 0x0FFF, 3},
        {0x98113705, kClass1000, 0x3705, 3},
        {0xA2043007, QX_ORV_EVENT_CLASS, 0x3007, 3},
        {0x98510110, GUID{0x9851, 0x0110, 0, {}}, 0x0110, 3},
        {0x18510B01, GUID{0x1851, 0x0B01, 0, {}}, 0x0B01, 0},
        {0x8007000E, GUID{0x8007, 0x000E, 0, {}}, 0x000E, 3},
        {0x00000000, GUID{}, 0, 0},
    };
    for (const Case& c : cases) {
        const QxEventDescriptor e = ResultToEvent(static_cast<HRESULT>(c.code));
        EXPECT_EQ(e.eventClass, c.eventClass) << std::hex << c.code;
        EXPECT_EQ(e.eventId, c.id) << std::hex << c.code;
        EXPECT_EQ(e.severity, c.severity) << std::hex << c.code;
    }
}

class OrvMessages : public ProbeTest {
protected:
    // Clearing last drops whatever the way to SAFEOP sent, so the tests can count messages from
    // zero.
    void SetUp() override {
        ProbeTest::SetUp();
        ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);  // fetches the logger
        host.logger.Clear();
    }
    IQxOrvProbe* Itf() { return static_cast<IQxOrvProbe*>(probe); }
    // The start value 1 is no valid pointer and not null, so a null result proves that the module
    // wrote it. The pointer is borrowed: the tests never release it, and it stays usable only as
    // long as BorrowedMessageOutlivesOneReplacement shows.
    IQxMessage* Kept() {
        IQxMessage* m = reinterpret_cast<IQxMessage*>(1);
        EXPECT_EQ(probe->GetResultMessage(&m), S_OK);
        return m;
    }
    // The parameter takes exactly two bytes. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void SetLevel(int16_t level) { ASSERT_EQ(com->QxSetObjPara(0x02040010, 2, &level, 0), S_OK); }
    // A message without arguments, such as a kept result message, gives an empty text instead of
    // an index past the end.
    static std::string Text(const RecordedMessage& m) {
        return m.arguments.empty() ? std::string() : m.arguments[0].Text();
    }
};

// A failure equal to the last sent event is held back, and a success in between makes it news
// again. The sent count therefore goes 1, 1, 1, 2, 2, 3 through the steps below.
TEST_F(OrvMessages, FailureIsSentOnceUntilASuccessfulCall) {
    EXPECT_EQ(Kept(), nullptr) << "nothing kept before the first report";
    // The start value 9 shows that a refused Call still writes its output, as 0.
    uint8_t newValue = 9;
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(newValue, 0);
    auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].descriptor.eventClass, QX_ORV_EVENT_CLASS);
    EXPECT_EQ(sent[0].eventId, 0x3007u);
    EXPECT_EQ(sent[0].severity, 3u);
    EXPECT_EQ(sent[0].source, "probe.QxOrvantaKernelQxCom");
    EXPECT_TRUE(sent[0].arguments.empty()) << "the kept message carries no arguments";
    EXPECT_NE(Kept(), nullptr);

    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(host.logger.Sent().size(), 1u) << "a repeat is not sent";

    ASSERT_EQ(Itf()->Configure(3, 0), S_OK);
    EXPECT_EQ(host.logger.Sent().size(), 1u) << "the neutral message is not sent";
    // A success after a failure replaces the kept message by one with event id 0. It is created
    // but never reaches the sent list.
    EXPECT_EQ(host.logger.Created().back().eventId, 0u);
    // Two equal failures in a row add one message, so the count rises from 1 to 2.
    EXPECT_EQ(Itf()->getResults(nullptr), ORV_E_NULLARG);
    EXPECT_EQ(Itf()->getResults(nullptr), ORV_E_NULLARG);
    EXPECT_EQ(host.logger.Sent().size(), 2u);
    EXPECT_EQ(Itf()->Call(&newValue), S_OK);
    EXPECT_EQ(newValue, 1);
    EXPECT_EQ(host.logger.Sent().size(), 2u) << "a success sends nothing";
    // This is the same error as before, 0x3002, yet it is sent as the third message because the
    // Call in between succeeded.
    EXPECT_EQ(Itf()->getResults(nullptr), ORV_E_NULLARG);
    sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 3u) << "sent again after the successful Call";
    EXPECT_EQ(sent[2].eventId, 0x3002u);
}

// Traces have severity 1, so they appear only once the level is lowered. They nest: the state
// change opens first and closes last, around the two steps it calls.
TEST_F(OrvMessages, TracesOfACyclicEntryToOp) {
    ASSERT_EQ(Itf()->Configure(3, 0), S_OK);
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    // The module is given only the task's number, so the task has to be listed at the server
    // before the step to OP looks it up.
    host.server.AddObject(kTaskId, &task);
    probe->SetCyclicMode(true);
    ASSERT_EQ(com->QxSetObjPara(0x03002060, 4, &kTaskId, 0), S_OK);
    SetLevel(0);
    // Configuring and the parameter writes may have left messages behind; the list compared below
    // must begin with the state change.
    host.logger.Clear();
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);

    const std::string prefix = "probe.QxOrvantaKernelQxCom::CQxOrvProbe::";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SetObjStateSO() ", ">>> Enter"},     {"InitDataPointer() ", ">>> Enter"},
        {"InitDataPointer() ", "<<< Succeeded"}, {"AddModuleToCaller() ", ">>> Enter"},
        {"AddModuleToCaller() ", "<<< Succeeded"}, {"SetObjStateSO() ", "<<< Succeeded"},
    };
    const auto sent = host.logger.Sent();
    // The size is asserted before the loop because the loop indexes the expected list by the
    // number of sent messages.
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].source, prefix + expected[i].first) << i;
        EXPECT_EQ(Text(sent[i]), expected[i].second) << i;
        EXPECT_EQ(sent[i].eventId, 1u);
        EXPECT_EQ(sent[i].severity, 1u);
    }
    // The task is a local object, so the module must leave OP and drop its registration before the
    // task is removed and destroyed.
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(task.CyclicModules(), 0u);
    host.server.RemoveObject(kTaskId);
}

TEST_F(OrvMessages, FailedRegistrationTracesTheErrorId) {
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    // The refusal is set up before the state change, whose answer is then this very code, passed
    // through unchanged.
    task.RefuseAddModule(QX_HR(0x98110707));
    probe->SetCyclicMode(true);
    ASSERT_EQ(com->QxSetObjPara(0x03002060, 4, &kTaskId, 0), S_OK);
    SetLevel(0);
    host.logger.Clear();
    EXPECT_EQ(GoTo(QX_STATE_OP), QX_HR(0x98110707));
    EXPECT_EQ(probe->GetState(), QX_STATE_SAFEOP);

    bool found = false;
    for (const RecordedMessage& m : host.logger.Sent()) {
        if (m.source.ends_with("AddModuleToCaller() ") && Text(m) == "<<< Failed: ErrorID = ") {
            found = true;
            // The text is argument 0 and the number argument 1, so the count is asserted before
            // index 1 is read. The number is the low word of the result: 0x98110707 gives 0x0707.
            ASSERT_EQ(m.arguments.size(), 2u);
            EXPECT_EQ(m.arguments[1].type, QX_ARG_U32);
            EXPECT_EQ(m.arguments[1].U32(), 0x0707u);
        }
    }
    EXPECT_TRUE(found);
    const auto texts = host.logger.SentTexts();
    ASSERT_FALSE(texts.empty());
    // The outer frame closes after the inner one, so the failure text comes last here as well.
    EXPECT_EQ(texts.back(), "<<< Failed: ErrorID = ") << "SetObjStateSO closes with the failure";
    host.server.RemoveObject(kTaskId);
}

// A missing task does not stop the module from reaching OP. It only sends event 0x1004 with
// severity 3 and stays without a caller.
TEST_F(OrvMessages, WithoutATaskTheModuleReportsIt) {
    probe->SetCyclicMode(true);
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    const auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].eventId, 0x1004u);
    EXPECT_EQ(sent[0].severity, 3u);
    EXPECT_EQ(probe->TaskCaller(), nullptr);
}

// Setting a channel value and Call are refused while a task drives the module, but Reset and
// Configure still go through. The two refusals follow each other with no success between them, so
// they make one message, not two.
TEST_F(OrvMessages, MethodsRefusedWhileATaskCyclesTheModule) {
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    probe->SetCyclicMode(true);
    ASSERT_EQ(com->QxSetObjPara(0x03002060, 4, &kTaskId, 0), S_OK);
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    host.logger.Clear();
    const double value = 1.0;
    uint8_t newValue = 0;
    EXPECT_EQ(Itf()->setChannelValue(&value, 8, 14), ORV_E_INCYCLICMODE);
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_INCYCLICMODE);
    EXPECT_EQ(Itf()->Reset(), S_OK);
    EXPECT_EQ(Itf()->Configure(3, 0), S_OK);
    const auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].eventId, 0x3009u);
    EXPECT_EQ(sent[0].severity, 3u);
    EXPECT_EQ(probe->resetCalls, 1);
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    host.server.RemoveObject(kTaskId);
}

// The failed Configure sends two messages, the result and then its text, while the successful one
// sends only its text, which makes three. The source of the result message names the class and the
// method here.
TEST_F(OrvMessages, ConfigurationTextsAtLevelZero) {
    SetLevel(0);
    EXPECT_EQ(Itf()->Configure(4, 0), ORV_E_MODE13);
    EXPECT_EQ(Itf()->Configure(3, 0), S_OK);
    const auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].eventId, 0x2028u) << "the result message first";
    EXPECT_EQ(sent[0].source, "probe.QxOrvantaKernelQxCom::CQxOrvProbe::Configure() ");
    EXPECT_EQ(Text(sent[1]), "Configuration failed");
    EXPECT_EQ(Text(sent[2]), "Configuration succeeded");
}

// A message goes out when its severity reaches the level: 3 is below 4 and is held back, but 3 at
// level 3 is sent. An unsent message is still kept, and it does not count as the last sent event,
// so the same error is not taken for a repeat later.
TEST_F(OrvMessages, LevelAboveTheSeverityKeepsButDoesNotSend) {
    SetLevel(4);
    uint8_t newValue = 0;
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    EXPECT_TRUE(host.logger.Sent().empty());
    EXPECT_NE(Kept(), nullptr);
    SetLevel(3);
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(host.logger.Sent().size(), 1u) << "the last sent event was not this one";
}

// The module holds the current message and the one before it. After Call, Configure(5) and
// Configure(4) the first message is gone, the second is retired and the third is kept, so two are
// alive. A borrowed pointer is therefore good for one replacement, not for two.
TEST_F(OrvMessages, BorrowedMessageOutlivesOneReplacement) {
    uint8_t newValue = 0;
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    IQxMessage* borrowed = Kept();
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(Itf()->Configure(5, 0), ORV_E_MODE13);  // replaces it
    EXPECT_NE(Kept(), borrowed);
    EXPECT_EQ(host.logger.LiveMessages(), 2u);
    // The pair leaves the reference count as it was; it only touches the object to show that it
    // still exists.
    borrowed->AddRef();  // still alive
    borrowed->Release();
    EXPECT_EQ(Itf()->Configure(4, 0), ORV_E_MODE13);  // second replacement
    EXPECT_EQ(host.logger.LiveMessages(), 2u) << "only the kept and the retired message";

    com->Release();
    // The module is gone after its last Release, so the pointer is cleared. Both messages and the
    // reference to the logger must have been given back by then.
    probe = nullptr;
    EXPECT_EQ(host.logger.LiveMessages(), 0u);
    EXPECT_EQ(host.logger.Refs(), 0u);
}

// In this mode the logger does not take arguments by reference, and afterwards no argument block
// may be left without an owner. The step down to PREOP gives just one enter and one success trace.
TEST_F(OrvMessages, CopiedArgumentsGoWithTheCall) {
    host.logger.ArgumentsByRef(false);
    SetLevel(0);
    ASSERT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    const auto texts = host.logger.SentTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], ">>> Enter");
    EXPECT_EQ(texts[1], "<<< Succeeded");
    EXPECT_EQ(host.logger.UnownedArgumentBlocks(), 0u);
}

TEST_F(OrvMessages, LongNamesAreCutToTheSourceBuffer) {
    const std::string name(600, 'n');
    com->SetObjectName(name.c_str());
    uint8_t newValue = 0;
    EXPECT_EQ(Itf()->Call(&newValue), ORV_E_NOTCONFIGURED);
    const auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // 511 characters are what 512 bytes hold beside the closing NUL. Only the first 510 are
    // compared, so the last one is left open.
    EXPECT_EQ(sent[0].source.size(), 511u);
    EXPECT_EQ(sent[0].source.substr(0, 510), name.substr(0, 510));
}

// The module must work the same without a logger: results do not change, but no message is created
// or kept. The host is set up by hand because the logger has to be switched off before the module
// is created and asks for it.
TEST(OrvMessagesWithoutLogger, EverythingIsSilent) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    host.server.EnableEventLogger(false);
    CQxOrvProbe* probe = CreateProbe();
    ASSERT_NE(probe, nullptr);
    auto* com = static_cast<IQxComObject*>(probe);
    const int16_t level = 0;
    com->QxSetObjPara(0x02040010, 2, &level, 0);
    ASSERT_EQ(com->QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
    uint8_t newValue = 0;
    EXPECT_EQ(static_cast<IQxOrvProbe*>(probe)->Call(&newValue), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(static_cast<IQxOrvProbe*>(probe)->Configure(3, 0), S_OK);
    IQxMessage* kept = reinterpret_cast<IQxMessage*>(1);
    EXPECT_EQ(probe->GetResultMessage(&kept), S_OK);
    EXPECT_EQ(kept, nullptr);
    EXPECT_TRUE(host.logger.Created().empty());
    // The module is released while the allocator is still installed, so its memory goes back to
    // where it came from.
    com->Release();
    QxMemSetHostAllocator(nullptr, nullptr);
}

}  // namespace
