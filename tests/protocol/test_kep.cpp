// Protocol base: payload coding of the nine commands, default answers and the
// frame intake shared by every port.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/protocol/kep.h"
#include "framework/protocol/kepcodes.h"
#include "kepclient.h"
#include "protocoltest.h"

namespace {

using kepclient::Frame;
using kepclient::Payload;

constexpr LumAddress kSelf{{10, 0, 0, 1, 1, 1}, 851};
constexpr LumAddress kPeer{{10, 0, 0, 2, 1, 1}, 33000};

// A server whose sends are recorded as frames; confirmations are recorded too.
class RecordingKep final : public CKep {
public:
    void Destroy(bool) noexcept override {}

    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override {
        return Record(&kSelf, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override {
        return Record(source, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override {
        return Record(&kSelf, addr, invoke, command, KEP_FLAGS_RESPONSE, length, payload);
    }

    uint32_t KepReadCon(const LumAddress*, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override {
        cons.push_back({invoke, result, length, data ? std::string(static_cast<const char*>(data), length) : "<null>"});
        return 0;
    }
    uint32_t KepReadDeviceInfoCon(const LumAddress*, uint32_t invoke, uint32_t result, const char* name,
                                  KepVersion version) noexcept override {
        cons.push_back({invoke, result, version.build, name ? std::string(name) : "<null>"});
        return 0;
    }
    uint32_t KepWriteCon(const LumAddress*, uint32_t invoke, uint32_t result) noexcept override {
        cons.push_back({invoke, result, 0, ""});
        return 0;
    }

    struct Con {
        uint32_t invoke, result, length;
        std::string data;
    };
    std::vector<Frame> sent;
    std::vector<Con> cons;
    uint32_t sendAnswer = 0;

private:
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
        f.data.assign(p, p + length);
        sent.push_back(f);
        return sendAnswer;
    }
};

// A request frame from the peer to the server.
Frame Request(uint16_t command, std::vector<uint8_t> data, uint32_t invoke = 7) {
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

class KepBaseTest : public ::testing::Test {
protected:
    KepIntakeResult Feed(const Frame& f, std::optional<uint32_t> lengthField = std::nullopt) {
        const auto bytes = f.Encode(lengthField);
        return KepFrameIntake(kep, bytes.data(), bytes.size());
    }
    void TearDown() override { EXPECT_EQ(heap.LiveBlocks(), 0u); }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap framework{heap};
    RecordingKep kep;
};

TEST_F(KepBaseTest, DefaultIndicationsAnswerAsDocumented) {
    struct Row {
        const char* what;
        uint16_t command;
        std::vector<uint8_t> request;
        std::vector<uint32_t> answer;  // words of the response payload; empty = no answer
    };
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
        ASSERT_EQ(Feed(Request(row.command, row.request, 42)), KepIntakeResult::Handled);
        if (row.answer.empty()) {
            EXPECT_TRUE(kep.sent.empty());
            continue;
        }
        ASSERT_EQ(kep.sent.size(), 1u);
        const Frame& a = kep.sent[0];
        EXPECT_EQ(a.command, row.command);
        EXPECT_EQ(a.flags, KEP_FLAGS_RESPONSE);
        EXPECT_EQ(a.invoke, 42u);
        EXPECT_EQ(a.target.port, kPeer.port);
        EXPECT_TRUE(std::equal(a.target.netId.b, a.target.netId.b + 6, kPeer.netId));
        // Read state packs state (low half) and device state as two u16 in word 1.
        ASSERT_EQ(a.data.size(), 4 * row.answer.size());
        for (size_t i = 0; i < row.answer.size(); ++i) EXPECT_EQ(a.Word(i), row.answer[i]) << i;
    }
}

TEST_F(KepBaseTest, ReadDeviceInfoDefaultIsNamedAndPadded) {
    ASSERT_EQ(Feed(Request(kepclient::kReadDeviceInfo, {})), KepIntakeResult::Handled);
    ASSERT_EQ(kep.sent.size(), 1u);
    const Frame& a = kep.sent[0];
    ASSERT_EQ(a.data.size(), 24u);
    EXPECT_EQ(a.Word(0), 0x701u);
    EXPECT_EQ(a.Word(1), 0u);
    const char name[16] = "NO_NAME_DEVICE";
    EXPECT_EQ(std::memcmp(a.data.data() + 8, name, 16), 0);
}

// Frames shorter than their command's fields, and frames that must not be
// served at all.
TEST_F(KepBaseTest, IntakeChecksLengthsBeforeDecoding) {
    struct Row {
        const char* what;
        Frame frame;
        std::optional<uint32_t> lengthField;
        std::vector<uint32_t> answer;  // empty = no answer
    };
    Frame fromServer = Request(kepclient::kReadState, {});
    std::memcpy(fromServer.source.netId.b, KEP_SERVER_NETID, 6);
    Frame fromServerRead = Request(kepclient::kRead, Payload().U32(1).U32(2).U32(4).Get());
    std::memcpy(fromServerRead.source.netId.b, KEP_SERVER_NETID, 6);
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
    Frame control = Request(kepclient::kReadState, {});
    control.flags = 0;
    EXPECT_EQ(Feed(control), KepIntakeResult::NotKep);
    const auto bytes = Request(kepclient::kReadState, {}).Encode();
    EXPECT_EQ(KepFrameIntake(kep, bytes.data(), 31), KepIntakeResult::Dropped);
    EXPECT_TRUE(kep.sent.empty());
}

TEST_F(KepBaseTest, ConfirmationsCarryErrorsAndShortResponsesAs705) {
    auto response = [](uint16_t command, std::vector<uint8_t> data, uint32_t error, uint32_t invoke) {
        Frame f = Request(command, std::move(data), invoke);
        f.flags = KEP_FLAGS_RESPONSE;
        f.error = error;
        return f;
    };
    Frame name = response(kepclient::kReadDeviceInfo, Payload().U32(0).U16(0x0201).U16(77).Get(), 0, 5);
    name.data.resize(24, 'N');  // no NUL in the name field
    struct Row {
        const char* what;
        Frame frame;
        RecordingKep::Con con;
    };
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
    KepNotificationAttrib attrib{4, 3, 100, 10, {}};
    struct Row {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t result;
        uint16_t command;
        std::vector<uint8_t> payload;  // ignored when nothing is sent
    };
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
    kep.KepReadReq(&kPeer, &kSelf, 3, 1, 2, 3);
    ASSERT_EQ(kep.sent.size(), 1u);
    EXPECT_EQ(kep.sent[0].source.port, kPeer.port);
    EXPECT_EQ(kep.sent[0].target.port, kSelf.port);
}

TEST_F(KepBaseTest, ReadResponsesStillAnswerWhenMemoryFails) {
    const uint8_t data[3] = {1, 2, 3};
    // No payload buffer: an 8-byte 0x70A answer goes out instead.
    heap.FailNth(1);
    EXPECT_EQ(kep.KepReadRes(&kPeer, 1, 0, 3, data), KEPERR_NOMEMORY);
    ASSERT_EQ(kep.sent.size(), 1u);
    EXPECT_EQ(kep.sent[0].data, Payload().U32(0x70A).U32(0).Get());
    // The send finds no frame: the full answer is followed by the 8-byte one.
    kep.sent.clear();
    kep.sendAnswer = KEPERR_NOMEMORY;
    EXPECT_EQ(kep.KepReadWriteRes(&kPeer, 1, 0, 3, data), KEPERR_NOMEMORY);
    ASSERT_EQ(kep.sent.size(), 2u);
    EXPECT_EQ(kep.sent[0].data.size(), 11u);
    EXPECT_EQ(kep.sent[1].data, Payload().U32(0x70A).U32(0).Get());
    // A length without data sends nothing.
    kep.sent.clear();
    kep.sendAnswer = 0;
    EXPECT_EQ(kep.KepReadRes(&kPeer, 1, 0, 3, nullptr), KEPERR_LENGTHWITHOUTDATA);
    EXPECT_TRUE(kep.sent.empty());
    // A request whose payload buffer fails sends nothing.
    heap.FailNth(1);
    EXPECT_EQ(kep.KepWriteReq(&kPeer, 1, 1, 2, 3, data), KEPERR_NOMEMORY);
    EXPECT_TRUE(kep.sent.empty());
}

}  // namespace
