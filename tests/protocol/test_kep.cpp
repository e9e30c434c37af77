// Protocol base: payload coding of the nine commands, default answers and the
// frame intake shared by every port.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/protocol/kep.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/lumframequeue.h"
#include "framework/protocol/lumregistration.h"
#include "kepclient.h"
#include "protocoltest.h"

namespace {

using kepclient::Frame;
using kepclient::Payload;

// The two addresses differ in both net id and port, so a test that checks either one notices when
// source and target are swapped.
constexpr LumAddress kSelf{{10, 0, 0, 1, 1, 1}, 851};
constexpr LumAddress kPeer{{10, 0, 0, 2, 1, 1}, 33000};

// A server whose sends are recorded as frames; confirmations are recorded too.
class RecordingKep final : public CKep {
public:
    // Left empty because the recorder is a plain member of the test fixture, whose lifetime the
    // fixture controls; deleting it here would free an object that was not allocated on its own.
    void Destroy(bool) noexcept override {}

    // This form takes no source address, so the frame is recorded as coming from kSelf. The form
    // below passes the caller's source through instead, which lets a test tell the two apart by
    // the source port.
    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override {
        return Record(&kSelf, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override {
        return Record(source, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    // Differs from a request only in the flags, which is how the tests tell an answer from a
    // request in the same list.
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override {
        return Record(&kSelf, addr, invoke, command, KEP_FLAGS_RESPONSE, length, payload);
    }

    // A null data pointer is stored as the text "<null>", so a confirmation without data can be
    // told from one that carries zero bytes.
    uint32_t KepReadCon(const LumAddress*, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override {
        cons.push_back({invoke, result, length, data ? std::string(static_cast<const char*>(data), length) : "<null>"});
        return 0;
    }
    // The build number is kept in the length field of Con, since this confirmation has no length
    // of its own; a build of 77 is therefore compared as length 77.
    uint32_t KepReadDeviceInfoCon(const LumAddress*, uint32_t invoke, uint32_t result, const char* name,
                                  KepVersion version) noexcept override {
        cons.push_back({invoke, result, version.build, name ? std::string(name) : "<null>"});
        return 0;
    }
    // A write confirmation carries only a result, so length 0 and an empty string are fixed
    // fillers. Expected rows for writes must use "" and not "<null>".
    uint32_t KepWriteCon(const LumAddress*, uint32_t invoke, uint32_t result) noexcept override {
        cons.push_back({invoke, result, 0, ""});
        return 0;
    }

    // One record shape serves all three confirmations, so that a single table of expected values
    // can cover them. What length means depends on the method that filled it.
    struct Con {
        uint32_t invoke, result, length;
        std::string data;
    };
    std::vector<Frame> sent;
    std::vector<Con> cons;
    // Returned by each send after the frame has been recorded. A nonzero value plays a failing
    // send, while sent still shows what was attempted; it stays in force until a test sets it
    // back.
    uint32_t sendAnswer = 0;

private:
    // All three send overrides end here. The payload is copied into the frame, so the record stays
    // valid after the caller releases its buffer.
    uint32_t Record(const LumAddress* source, const LumAddress* target, uint32_t invoke, uint16_t command,
                    uint16_t flags, uint32_t length, const void* payload) {
        Frame f;
        std::memcpy(f.target.netId.b, target->netId, 6);
        f.target.port = target->port;
        std::memcpy(f.source.netId.b, source->netId, 6);
        f.source.port = source->port;
        f.command = command;
        f.flags = flags;
        f.invoke = invoke;
        f.length = length;
        const auto* p = static_cast<const uint8_t*>(payload);
        // A null payload is fine together with length 0, because the range is then empty. With a
        // null payload and any other length this would read from null, so callers must have
        // rejected that case before sending.
        f.data.assign(p, p + length);
        sent.push_back(f);
        return sendAnswer;
    }
};

// A request frame from the peer to the server.
Frame Request(uint16_t command, std::vector<uint8_t> data, uint32_t invoke = 7) {
    // The addresses are those of an arriving frame: target is the server, source is the peer. An
    // answer must turn them round, which the default-answer test checks against kPeer.
    Frame f;
    std::memcpy(f.target.netId.b, kSelf.netId, 6);
    f.target.port = kSelf.port;
    std::memcpy(f.source.netId.b, kPeer.netId, 6);
    f.source.port = kPeer.port;
    f.command = command;
    f.flags = KEP_FLAGS_REQUEST;
    f.invoke = invoke;
    f.data = std::move(data);
    return f;
}

// Members are destroyed in reverse order, so kep goes first, then the framework binding, then the
// allocator that both may rely on. Keep heap declared first.
class KepBaseTest : public ::testing::Test {
protected:
    // Encodes the frame and hands it to the intake as a port would. lengthField puts a chosen data
    // length into the header, so a test can make the header disagree with the bytes that follow.
    KepIntakeResult Feed(const Frame& f, std::optional<uint32_t> lengthField = std::nullopt) {
        const auto bytes = f.Encode(lengthField);
        return KepFrameIntake(kep, bytes.data(), bytes.size());
    }
    // Runs while kep is still alive, so any counted block the protocol code holds on to after
    // answering fails the test, not just blocks lost at destruction.
    void TearDown() override { EXPECT_EQ(heap.LiveBlocks(), 0u); }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap framework{heap};
    RecordingKep kep;
};

// Checks what CKep answers when no indication is overridden. Read, write and notification requests
// are refused with 0x701, while the state requests work on a state the object keeps.
TEST_F(KepBaseTest, DefaultIndicationsAnswerAsDocumented) {
    struct Row {
        const char* what;
        uint16_t command;
        std::vector<uint8_t> request;
        std::vector<uint32_t> answer;  // words of the response payload; empty = no answer
    };
    // The rows share one kep and depend on their order. Control 6 is accepted and read back as 6,
    // control 7 is refused with 0x701 and leaves 6 in place, then 15 is accepted and read back.
    // Moving or removing a state row changes what later rows must expect.
    const std::vector<Row> rows = {
        {"fresh read state", kepclient::kReadState, {}, {0, 0}},
        {"write control 6", kepclient::kWriteControl, Payload().U16(6).U16(0).U32(0).Get(), {0}},
        {"read state after 6", kepclient::kReadState, {}, {0, 6}},
        {"write control 7", kepclient::kWriteControl, Payload().U16(7).U16(3).U32(0).Get(), {0x701}},
        {"state unchanged", kepclient::kReadState, {}, {0, 6}},
        {"write control 15", kepclient::kWriteControl, Payload().U16(15).U16(0).U32(2).U16(9).Get(), {0}},
        {"read state 15", kepclient::kReadState, {}, {0, 15}},
        {"write", kepclient::kWrite, Payload().U32(1).U32(2).U32(0).Get(), {0x701}},
        {"read", kepclient::kRead, Payload().U32(1).U32(2).U32(4).Get(), {0x701, 0}},
        {"read write", kepclient::kReadWrite, Payload().U32(1).U32(2).U32(4).U32(0).Get(), {0x701, 0}},
        {"add notification", kepclient::kAddNotification, std::vector<uint8_t>(40, 1), {0x701, 0}},
        {"delete notification", kepclient::kDelNotification, Payload().U32(3).Get(), {0x701}},
        {"notification", kepclient::kNotification, Payload().U32(0).Get(), {}},
        {"unknown command 10", 10, Payload().U32(0).Get(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kep.sent.clear();
        // Handled is expected even for the notification and for command 10, which get no answer:
        // the intake has consumed the frame, and silence is the intended outcome. An ASSERT that
        // fails ends the whole test, so later rows do not run; the trace names the row.
        ASSERT_EQ(Feed(Request(row.command, row.request, 42)), KepIntakeResult::Handled);
        if (row.answer.empty()) {
            EXPECT_TRUE(kep.sent.empty());
            continue;
        }
        ASSERT_EQ(kep.sent.size(), 1u);
        const Frame& a = kep.sent[0];
        EXPECT_EQ(a.command, row.command);
        EXPECT_EQ(a.flags, KEP_FLAGS_RESPONSE);
        // The answer must repeat the invoke id of the request, here 42 and not the default 7 of
        // Request, since that is what lets a client match the two.
        EXPECT_EQ(a.invoke, 42u);
        EXPECT_EQ(a.target.port, kPeer.port);
        EXPECT_TRUE(std::equal(a.target.netId.b, a.target.netId.b + 6, kPeer.netId));
        // Read state packs state (low half) and device state as two u16 in word 1.
        ASSERT_EQ(a.data.size(), 4 * row.answer.size());
        for (size_t i = 0; i < row.answer.size(); ++i) EXPECT_EQ(a.Word(i), row.answer[i]) << i;
    }
}

// The 24 bytes are 4 for the result, 4 for the version and 16 for the name.
TEST_F(KepBaseTest, ReadDeviceInfoDefaultIsNamedAndPadded) {
    ASSERT_EQ(Feed(Request(kepclient::kReadDeviceInfo, {})), KepIntakeResult::Handled);
    ASSERT_EQ(kep.sent.size(), 1u);
    const Frame& a = kep.sent[0];
    ASSERT_EQ(a.data.size(), 24u);
    EXPECT_EQ(a.Word(0), 0x701u);
    EXPECT_EQ(a.Word(1), 0u);
    // The text has 14 characters, and the language fills the last two elements of the array with
    // zeros. Comparing all 16 bytes therefore checks the padding as well as the name.
    const char name[16] = "NO_NAME_DEVICE";
    EXPECT_EQ(std::memcmp(a.data.data() + 8, name, 16), 0);
}

// Frames shorter than their command's fields, and frames that must not be
// served at all.
TEST_F(KepBaseTest, IntakeChecksLengthsBeforeDecoding) {
    // A refused request still gets an answer in the shape of its command: 0x705 alone for a write,
    // 0x705 and a zero second word for a read. Too short notifications get none, as notifications
    // are not answered.
    struct Row {
        const char* what;
        Frame frame;
        std::optional<uint32_t> lengthField;
        std::vector<uint32_t> answer;  // empty = no answer
    };
    // Both frames are well formed and differ from served ones only in their source net id, so the
    // missing answer can only come from the check on the sender.
    Frame fromServer = Request(kepclient::kReadState, {});
    std::memcpy(fromServer.source.netId.b, KEP_SERVER_NETID, 6);
    Frame fromServerRead = Request(kepclient::kRead, Payload().U32(1).U32(2).U32(4).Get());
    std::memcpy(fromServerRead.source.netId.b, KEP_SERVER_NETID, 6);
    // The read write row with write length 0xFFFFFFF0 guards against wrap-around: its four leading
    // words take 16 bytes, and 16 + 0xFFFFFFF0 is 0 in 32 bits, so a length check done by a 32-bit
    // sum would accept it. In the header row the length field says 12 while only 8 data bytes
    // follow.
    const std::vector<Row> rows = {
        {"read, 8 data bytes", Request(kepclient::kRead, Payload().U32(1).U32(2).Get()), {}, {0x705, 0}},
        {"write, len 10, 4 data bytes", Request(kepclient::kWrite, Payload().U32(1).U32(2).U32(10).U32(5).Get()),
         {}, {0x705}},
        {"write, 11 bytes", Request(kepclient::kWrite, std::vector<uint8_t>(11, 0)), {}, {0x705}},
        {"write control, len 3, 2 data bytes",
         Request(kepclient::kWriteControl, Payload().U16(5).U16(0).U32(3).U16(1).Get()), {}, {0x705}},
        {"add notification, 39 bytes", Request(kepclient::kAddNotification, std::vector<uint8_t>(39, 0)), {},
         {0x705, 0}},
        {"delete notification, 3 bytes", Request(kepclient::kDelNotification, std::vector<uint8_t>(3, 0)), {},
         {0x705}},
        {"read write, wlen 0xFFFFFFF0",
         Request(kepclient::kReadWrite, Payload().U32(1).U32(2).U32(4).U32(0xFFFFFFF0u).U32(0).Get()), {},
         {0x705, 0}},
        {"read write, 15 bytes", Request(kepclient::kReadWrite, std::vector<uint8_t>(15, 0)), {}, {0x705, 0}},
        {"notification, stream beyond the data",
         Request(kepclient::kNotification, Payload().U32(9).U32(0).Get()), {}, {}},
        {"notification, 2 bytes", Request(kepclient::kNotification, std::vector<uint8_t>(2, 0)), {}, {}},
        {"header claims more than the frame holds",
         Request(kepclient::kRead, Payload().U32(1).U32(2).Get()), 12u, {0x705, 0}},
        {"trailing bytes ignored", Request(kepclient::kWrite, Payload().U32(1).U32(2).U32(0).U32(99).Get()), {},
         {0x701}},
        {"read state from the server's own net id", fromServer, {}, {}},
        {"read from the server's own net id", fromServerRead, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kep.sent.clear();
        // The intake result is not compared here, because this table is about what goes back to
        // the sender; refused and ignored frames are told apart by the answer alone.
        Feed(row.frame, row.lengthField);
        if (row.answer.empty()) {
            EXPECT_TRUE(kep.sent.empty());
            continue;
        }
        ASSERT_EQ(kep.sent.size(), 1u);
        ASSERT_EQ(kep.sent[0].data.size(), 4 * row.answer.size());
        for (size_t i = 0; i < row.answer.size(); ++i) EXPECT_EQ(kep.sent[0].Word(i), row.answer[i]) << i;
    }
}

TEST_F(KepBaseTest, IntakeLeavesRouterFramesAndShortHeadersToThePort) {
    // With neither the request nor the response flags set, the frame is reported as NotKep and not
    // as Dropped, so a port can still treat it in its own way.
    Frame control = Request(kepclient::kReadState, {});
    control.flags = 0;
    EXPECT_EQ(Feed(control), KepIntakeResult::NotKep);
    const auto bytes = Request(kepclient::kReadState, {}).Encode();
    // The buffer holds a complete frame, but only 31 bytes are offered, which cuts the header
    // short. The size argument has to decide this, not the content behind it.
    EXPECT_EQ(KepFrameIntake(kep, bytes.data(), 31), KepIntakeResult::Dropped);
    EXPECT_TRUE(kep.sent.empty());
}

TEST_F(KepBaseTest, ConfirmationsCarryErrorsAndShortResponsesAs705) {
    // Reuses Request for the addresses, because a response also arrives from the peer at the
    // server. The error set here sits in the frame header and is separate from the result in the
    // first payload word.
    auto response = [](uint16_t command, std::vector<uint8_t> data, uint32_t error, uint32_t invoke) {
        Frame f = Request(command, std::move(data), invoke);
        f.flags = KEP_FLAGS_RESPONSE;
        f.error = error;
        return f;
    };
    Frame name = response(kepclient::kReadDeviceInfo, Payload().U32(0).U16(0x0201).U16(77).Get(), 0, 5);
    // The payload so far is 8 bytes: result, version 0x0201 and build 77. Growing it to 24 fills
    // the 16-byte name with N and leaves no terminator, so the confirmation must cut the name to
    // 15 characters to end it.
    name.data.resize(24, 'N');  // no NUL in the name field
    struct Row {
        const char* what;
        Frame frame;
        RecordingKep::Con con;
    };
    // The first row has a well-formed payload with result 0, yet the header error 0x719 wins and
    // no data is passed on. A read response that announces 5 bytes but carries 2 becomes 0x705.
    // The word 0x4241 is laid out low byte first, as 41 42, which reads "AB".
    const std::vector<Row> rows = {
        {"error 0x719 on a read", response(kepclient::kRead, Payload().U32(0).U32(2).U16(1).Get(), 0x719, 1),
         {1, 0x719, 0, "<null>"}},
        {"read response of 6 bytes", response(kepclient::kRead, std::vector<uint8_t>(6, 0), 0, 2),
         {2, 0x705, 0, "<null>"}},
        {"read response, data shorter than its length",
         response(kepclient::kRead, Payload().U32(0).U32(5).U16(0x4241).Get(), 0, 3), {3, 0x705, 0, "<null>"}},
        {"read response with data", response(kepclient::kRead, Payload().U32(0).U32(2).U16(0x4241).Get(), 0, 4),
         {4, 0, 2, "AB"}},
        {"device info name is NUL-terminated", name, {5, 0, 77, std::string(15, 'N')}},
        {"write response of 0 bytes", response(kepclient::kWrite, {}, 0, 6), {6, 0x705, 0, ""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kep.cons.clear();
        ASSERT_EQ(Feed(row.frame), KepIntakeResult::Handled);
        // Malformed responses must also produce exactly one confirmation, otherwise whoever waits
        // for that invoke id would hear nothing.
        ASSERT_EQ(kep.cons.size(), 1u);
        EXPECT_EQ(kep.cons[0].invoke, row.con.invoke);
        EXPECT_EQ(kep.cons[0].result, row.con.result);
        EXPECT_EQ(kep.cons[0].length, row.con.length);
        EXPECT_EQ(kep.cons[0].data, row.con.data);
    }
    EXPECT_TRUE(kep.sent.empty()) << "confirmations are never answered";
}

TEST_F(KepBaseTest, RequestsBuildTheirPayloads) {
    const uint8_t four[4] = {1, 2, 3, 4};
    // The add notification row copies 32 bytes of this struct straight into the expected payload.
    // With the two words before it that makes 40 bytes, the size below which the intake refuses
    // the command.
    KepNotificationAttrib attrib{4, 3, 100, 10, {}};
    struct Row {
        const char* what;
        // The lambdas capture by reference, so they must be called while four, attrib and kep are
        // alive; the loop below does so within the same test.
        std::function<uint32_t()> call;
        uint32_t result;
        uint16_t command;
        std::vector<uint8_t> payload;  // ignored when nothing is sent
    };
    // Length 0 with null data is a valid write and sends just the three header words. Length 4
    // with null data returns 0x741, and for that case the command and payload columns are unused.
    const std::vector<Row> rows = {
        {"write, length 0, null data", [&] { return kep.KepWriteReq(&kPeer, 1, 0x4020, 8, 0, nullptr); }, 0,
         kepclient::kWrite, Payload().U32(0x4020).U32(8).U32(0).Get()},
        {"write, length 4, null data", [&] { return kep.KepWriteReq(&kPeer, 1, 0x4020, 8, 4, nullptr); }, 0x741, 0,
         {}},
        {"write, 4 bytes", [&] { return kep.KepWriteReq(&kPeer, 1, 1, 2, 4, four); }, 0, kepclient::kWrite,
         Payload().U32(1).U32(2).U32(4).Bytes(four, 4).Get()},
        {"read", [&] { return kep.KepReadReq(&kPeer, 1, 1, 2, 9); }, 0, kepclient::kRead,
         Payload().U32(1).U32(2).U32(9).Get()},
        {"read write", [&] { return kep.KepReadWriteReq(&kPeer, 1, 1, 2, 8, 4, four); }, 0, kepclient::kReadWrite,
         Payload().U32(1).U32(2).U32(8).U32(4).Bytes(four, 4).Get()},
        {"read write, no data", [&] { return kep.KepReadWriteReq(&kPeer, 1, 1, 2, 8, 4, nullptr); }, 0x741, 0, {}},
        {"write control", [&] { return kep.KepWriteControlReq(&kPeer, 1, 6, 2, 4, four); }, 0,
         kepclient::kWriteControl, Payload().U16(6).U16(2).U32(4).Bytes(four, 4).Get()},
        {"add notification", [&] { return kep.KepAddDeviceNotificationReq(&kPeer, 1, 1, 2, &attrib); }, 0,
         kepclient::kAddNotification, Payload().U32(1).U32(2).Bytes(&attrib, 32).Get()},
        {"delete notification", [&] { return kep.KepDelDeviceNotificationReq(&kPeer, 1, 77); }, 0,
         kepclient::kDelNotification, Payload().U32(77).Get()},
        {"notification", [&] { return kep.KepDeviceNotificationReq(&kPeer, 1, 4, four); }, 0,
         kepclient::kNotification, Payload().U32(4).Bytes(four, 4).Get()},
        {"notification from a source", [&] { return kep.KepDeviceNotificationReq(&kPeer, &kPeer, 1, 4, four); }, 0,
         kepclient::kNotification, Payload().U32(4).Bytes(four, 4).Get()},
        {"read state", [&] { return kep.KepReadStateReq(&kPeer, 1); }, 0, kepclient::kReadState, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kep.sent.clear();
        EXPECT_EQ(row.call(), row.result);
        // A refused call must fail before anything is sent: an error return together with a
        // recorded frame would mean the peer got a request the caller believes was never made.
        if (row.result != 0) {
            EXPECT_TRUE(kep.sent.empty());
            continue;
        }
        ASSERT_EQ(kep.sent.size(), 1u);
        EXPECT_EQ(kep.sent[0].command, row.command);
        EXPECT_EQ(kep.sent[0].flags, KEP_FLAGS_REQUEST);
        EXPECT_EQ(kep.sent[0].data, row.payload);
    }
    // The source form sends from the given address.
    kep.sent.clear();
    // The first address is the source and the second the target. They are given in the opposite
    // direction to the other rows, so falling back to kSelf as source would show in the port.
    kep.KepReadReq(&kPeer, &kSelf, 3, 1, 2, 3);
    ASSERT_EQ(kep.sent.size(), 1u);
    EXPECT_EQ(kep.sent[0].source.port, kPeer.port);
    EXPECT_EQ(kep.sent[0].target.port, kSelf.port);
}

TEST_F(KepBaseTest, ReadResponsesStillAnswerWhenMemoryFails) {
    const uint8_t data[3] = {1, 2, 3};
    // No payload buffer: an 8-byte 0x70A answer goes out instead.
    heap.FailNth(1);
    // The caller learns of the failure through the return value, and the peer through the short
    // answer of result 0x70A and length 0, so the peer is not left waiting for a response.
    EXPECT_EQ(kep.KepReadRes(&kPeer, 1, 0, 3, data), KEPERR_NOMEMORY);
    ASSERT_EQ(kep.sent.size(), 1u);
    EXPECT_EQ(kep.sent[0].data, Payload().U32(0x70A).U32(0).Get());
    // The send finds no frame: the full answer is followed by the 8-byte one.
    kep.sent.clear();
    // From here on each send reports failure, the fallback included, but the recorder still stores
    // both frames, which makes their order visible.
    kep.sendAnswer = KEPERR_NOMEMORY;
    EXPECT_EQ(kep.KepReadWriteRes(&kPeer, 1, 0, 3, data), KEPERR_NOMEMORY);
    ASSERT_EQ(kep.sent.size(), 2u);
    // The full answer is 4 bytes of result, 4 of length and 3 of data.
    EXPECT_EQ(kep.sent[0].data.size(), 11u);
    EXPECT_EQ(kep.sent[1].data, Payload().U32(0x70A).U32(0).Get());
    // A length without data sends nothing.
    kep.sent.clear();
    kep.sendAnswer = 0;
    EXPECT_EQ(kep.KepReadRes(&kPeer, 1, 0, 3, nullptr), KEPERR_LENGTHWITHOUTDATA);
    EXPECT_TRUE(kep.sent.empty());
    // A request whose payload buffer fails sends nothing.
    heap.FailNth(1);
    // Unlike a response, a request has no short substitute: no peer is waiting yet, and the caller
    // can act on the returned error.
    EXPECT_EQ(kep.KepWriteReq(&kPeer, 1, 1, 2, 3, data), KEPERR_NOMEMORY);
    EXPECT_TRUE(kep.sent.empty());
}

}  // namespace

namespace {

// Whole-address comparison takes in the port, while NetIdEqual and NetIdGreater look at the net id
// alone, so a and b are different addresses with equal net ids.
TEST(LumAddressTest, ComparesWholeAddressesAndNetIds) {
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    const LumAddress a = LumAddress::Make(id, 851), b = LumAddress::Make(id, 852);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a.NetIdEqual(b));
    // The port weighs most; a port with the top bit set is a negative number.
    const uint8_t high[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(LumAddress::Make(high, 851) < b);
    // Read as a signed 16-bit number, 0x8000 is -32768, so this address sorts before port 851.
    // Code that relies on the ordering must not assume unsigned ports.
    EXPECT_TRUE(LumAddress::Make(id, 0x8000) < a);
    // The larger net id counts here although its port, 1, is far below 851.
    EXPECT_TRUE(LumAddress::Make(high, 1).NetIdGreater(a));
    LumAddress c = a;
    c.Clear();
    EXPECT_EQ(c.Key(), 0);
    EXPECT_EQ(a.Hash(2), 1u);
    // Zero buckets must give 0, a case in which a plain remainder would divide by zero.
    EXPECT_EQ(a.Hash(0), 0u);
}

TEST(LumAddressTest, ParsesAndCompletesNetIds) {
    struct Row {
        const char16_t* text;
        std::array<uint8_t, 6> netId;
        bool partial;
    };
    // A bracketed first part is not stored but left as zeros. Numbers keep their low eight bits,
    // so 256 becomes 0 and 257 becomes 1. Five numbers, empty text or a non-ASCII character give
    // an all-zero net id. In the row ending in .0.1 the first four bytes are zero, yet it does not
    // count as partial, as its fifth byte is zero too.
    const std::vector<Row> rows = {
        {u"1.2.3.4.5.6", {1, 2, 3, 4, 5, 6}, false},
        {u"[10.0.0.1].1.1", {0, 0, 0, 0, 1, 1}, true},
        {u"1.2.3.4.5", {0, 0, 0, 0, 0, 0}, false},
        {u"", {0, 0, 0, 0, 0, 0}, false},
        {u"256.257.3.4.5.6", {0, 1, 3, 4, 5, 6}, false},
        {u"[1.2.3.4].0.1", {0, 0, 0, 0, 0, 1}, false},
        {u"1\u00e9.2.3.4.5.6", {0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& row : rows) {
        // Starting from nines shows that a failed parse clears the old net id and does not leave
        // it standing; the port of 7 must survive either way.
        LumAddress a{{9, 9, 9, 9, 9, 9}, 7};
        a.ParseNetId(row.text);
        EXPECT_TRUE(std::equal(a.netId, a.netId + 6, row.netId.begin())) << row.netId[5];
        EXPECT_EQ(a.IsPartialNetId(), row.partial);
        EXPECT_EQ(a.port, 7);
    }
    const uint8_t local[6] = {10, 0, 0, 1, 1, 1};
    LumAddress p{};
    p.ParseNetId(u"[x].2.3");
    p.ParseNetId(u"[0.0.0.0].2.3");
    p.CompleteNetId(local);
    const uint8_t completed[6] = {10, 0, 0, 1, 2, 3};
    EXPECT_EQ(std::memcmp(p.netId, completed, 6), 0);
    p.MakePartialNetId(local);
    EXPECT_TRUE(p.IsPartialNetId());
    LumAddress full = LumAddress::Make(completed, 1);
    full.netId[0] = 11;
    full.MakePartialNetId(local);  // another network stays whole
    EXPECT_EQ(full.netId[0], 11);
}

}  // namespace

namespace {

TEST(LumFrameQueueTest, HoldsFiveHundredTwelveFramesInOrderAcrossTheWrap) {
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap framework(heap);
    LumFrameQueue* q = LumFrameQueue::Create();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 1u);
    // Only the addresses of these elements are queued, as distinct tokens to compare. The spare
    // elements keep the index of the refused frame inside the vector.
    std::vector<int> marks(LumFrameQueue::kCapacity + 100);
    void* out = nullptr;
    EXPECT_FALSE(q->Pop(&out));
    // Half in and out first, so the full run below wraps both indexes.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->Push(&marks[i]));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->Pop(&out) && out == &marks[i]);
    for (uint32_t i = 0; i < LumFrameQueue::kCapacity; ++i) ASSERT_TRUE(q->Push(&marks[i])) << i;
    EXPECT_FALSE(q->Push(&marks[LumFrameQueue::kCapacity])) << "the 513th frame is refused";
    // The refused push must leave the queue as it was: the count stays at capacity, and the loop
    // below still gets the accepted frames in order.
    EXPECT_EQ(q->Count(), LumFrameQueue::kCapacity);
    for (uint32_t i = 0; i < LumFrameQueue::kCapacity; ++i) ASSERT_TRUE(q->Pop(&out) && out == &marks[i]) << i;
    EXPECT_FALSE(q->Pop(&out));
    EXPECT_EQ(q->Count(), 0u);
    LumFrameQueue::Destroy(q);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    heap.FailNth(1);
    // A failed allocation gives a null queue, so callers have to check the pointer before using
    // it.
    EXPECT_EQ(LumFrameQueue::Create(), nullptr);
}

TEST(LumFrameQueueTest, ProducersAndAConsumerLoseNothing) {
    LumFrameQueue* q = LumFrameQueue::Create();
    ASSERT_NE(q, nullptr);
    constexpr int kPerThread = 20000;
    // Each producer owns its own stretch of 20000 bytes, so each frame is a unique address: thread
    // 2 with i = 5 queues element 40005. The element counts how often that frame was received.
    std::vector<uint8_t> seen(4 * kPerThread, 0);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                void* frame = &seen[t * kPerThread + i];
                while (!q->Push(frame)) std::this_thread::yield();
            }
        });
    int got = 0;
    // The queue holds far fewer than the 80000 frames, so producers wait by yielding until this
    // loop makes room. A lost frame would keep the loop running, so loss shows as a test that does
    // not end.
    while (got < 4 * kPerThread) {
        void* frame = nullptr;
        if (q->Pop(&frame)) {
            // Only this thread touches the bytes, since the producers merely pass their addresses;
            // the plain increment needs no lock.
            ++*static_cast<uint8_t*>(frame);
            ++got;
        }
    }
    // The threads use q, so they must be joined before it is destroyed. All frames have been taken
    // out by now, so no producer is stuck on a full queue.
    for (auto& p : producers) p.join();
    // A value of 2 would mean a frame was delivered twice, and 0 that another took its place in
    // the count.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t v) { return v == 1; }));
    LumFrameQueue::Destroy(q);
}

}  // namespace

namespace {

// The records are checked by size and raw byte offset as well as by field, so reordering or
// resizing a member fails here.
TEST(LumRegistrationTest, DefaultInvalidAndRouteRecordsHaveTheirLayout) {
    const LumPortRegistration d = LumPortRegistration::Default();
    EXPECT_EQ(d.version, 0u);
    EXPECT_EQ(d.size, 80u);
    EXPECT_EQ(d.kind, 1u);
    EXPECT_EQ(d.flags, 4u);
    EXPECT_EQ(d.name[0], '\0');
    const LumPortRegistration inv = LumPortRegistration::Invalid();
    EXPECT_EQ(inv.kind, kLumKindInvalid);
    EXPECT_EQ(inv.flags, 0u);
    EXPECT_STREQ(inv.name, "INVALID_PORT");
    LumPortRegistration r = d;
    r.SetName("a-name-of-more-than-thirty-one-characters");
    // The name is cut to 31 characters, which leaves room for the terminator that strlen relies
    // on.
    EXPECT_EQ(std::strlen(r.name), 31u);
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    r.SetRouteNetId(id);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(std::memcmp(bytes + 52, id, 6), 0);
    // The net id fills bytes 52 to 57. Combining the neighbours with OR gives 0 only if each of
    // them is 0, which shows that setting it wrote nothing just before or after.
    EXPECT_EQ(bytes[48] | bytes[49] | bytes[50] | bytes[51] | bytes[58], 0);
}

}  // namespace
