// Protocol log: format parsing, argument packing and its limits, and the port
// sender that stamps and sends a message to the host's logger.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/kepportserver.h"
#include "kepfixture.h"

namespace {

using kepclient::Frame;

// Keeps a copy of each message it is asked to send.
class KeptLog final : public CKepLog {
public:
    // Returning 0 lets Log report success, and the copy lets a test inspect the message after the
    // logging call has returned.
    uint32_t SendLogMessage(KepLogMessage& message) noexcept override {
        sent.push_back(message);
        return 0;
    }
    std::vector<KepLogMessage> sent;
};

// Reads four bytes in host order through memcpy, so the offset need not be aligned. The caller
// must keep at + 4 inside the buffer, as nothing here checks it.
uint32_t WordAt(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

TEST(KepLogTest, LogPacksTheFormatThenItsArguments) {
    KeptLog log;
    // Log packs the format itself as a first string argument, which is why the signature gains a
    // leading %s. The data is "x=%d" with its terminator, 5 bytes, plus a 4-byte integer: 9.
    ASSERT_EQ(log.Log(0x41, "x=%d", 5), 0u);
    ASSERT_EQ(log.sent.size(), 1u);
    const KepLogMessage& m = log.sent[0];
    EXPECT_STREQ(m.Signature(), "%s%d");
    EXPECT_EQ(m.DataBytes(), 9u);
    // 48 bytes of head, 9 of data and one closing zero byte make 58; the signature is not counted.
    EXPECT_EQ(m.GetLength(), 58u);
    EXPECT_EQ(std::memcmp(m.Args(), "x=%d\0\x05\0\0\0", 9), 0);
    EXPECT_EQ(WordAt(m.Head(), 20), 9u);
    EXPECT_EQ(WordAt(m.Head(), 24), 0x01u) << "bit 0x40 of the type is cleared";
    EXPECT_EQ(WordAt(m.Head(), 44), 0u);

    // LogMessage differs from Log in three ways: the format is left out of the data, the type
    // keeps bit 0x40, and the id is stored at byte 44 instead of 0.
    ASSERT_EQ(log.LogMessage(0x41, 77, "x=%d", 5), 0u);
    EXPECT_STREQ(log.sent[1].Signature(), "%d");
    EXPECT_EQ(WordAt(log.sent[1].Head(), 24), 0x41u);
    EXPECT_EQ(WordAt(log.sent[1].Head(), 44), 77u);
}

TEST(KepLogTest, EventsWordsAndDoublesKeepTypeAndId) {
    KeptLog log;
    ASSERT_EQ(log.LogEvent(0x41, 3), 0u);
    ASSERT_EQ(log.LogDword(0x41, 4, 1, 2, 3), 0u);
    ASSERT_EQ(log.LogDouble(0x41, 5, 0.5, 1.5), 0u);
    ASSERT_EQ(log.sent.size(), 3u);
    EXPECT_STREQ(log.sent[0].Signature(), "");
    // With no arguments only the 48-byte head and the closing zero byte remain.
    EXPECT_EQ(log.sent[0].GetLength(), 49u);
    EXPECT_STREQ(log.sent[1].Signature(), "%d%d%d");
    EXPECT_EQ(std::memcmp(log.sent[1].Args(), "\1\0\0\0\2\0\0\0\3\0\0\0", 12), 0);
    EXPECT_STREQ(log.sent[2].Signature(), "%f%f");
    double second;
    std::memcpy(&second, log.sent[2].Args() + 8, 8);
    EXPECT_EQ(second, 1.5);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(WordAt(log.sent[i].Head(), 24), 0x41u);
        EXPECT_EQ(WordAt(log.sent[i].Head(), 44), 3u + i);
    }
}

TEST(KepLogTest, ConversionsAndTheirPackedForms) {
    struct Row {
        const char* format;
        // Expected return code; with any value but 0 the message must not be sent at all.
        uint32_t code;
        const char* signature;  // of LogMessage
        uint32_t dataBytes;
    };
    // Every row is called with the same arguments; each takes what it needs.
    const Row rows[] = {
        {"%5.2f", 0, "%f", 8},
        {"%*d", 0, "%d%d", 8},
        {"%lld", KEPERR_INVALIDPARM, "", 0},
        {"%lle", KEPERR_INVALIDPARM, "", 0},
        {"%llx", 0, "%p", 8},
        {"%ld %lu", 0, "%d%d", 8},
        {"100%% %c", 0, "%d", 4},
        {"%hd", KEPERR_INVALIDPARM, "", 0},
        {"%n", KEPERR_INVALIDPARM, "", 0},
        {"%q", 0, "%q", 9},
        {"%a", 0, "%s", 1},
        {"no conversion", 0, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format);
        KeptLog log;
        uint32_t code;
        // The format is known only at run time, so the argument is chosen here to have the type
        // its conversion reads: a double, a 64-bit integer, a string, or two ints for the
        // remaining rows. %*d uses both ints, since the width is an argument too.
        if (std::strcmp(r.format, "%5.2f") == 0)
            code = log.LogMessage(1, 2, r.format, 1.5);
        else if (std::strcmp(r.format, "%llx") == 0 || std::strcmp(r.format, "%q") == 0)
            code = log.LogMessage(1, 2, r.format, 0x1122334455667788ull);
        else if (std::strcmp(r.format, "%a") == 0)
            code = log.LogMessage(1, 2, r.format, "");
        else
            code = log.LogMessage(1, 2, r.format, 3, 4);
        EXPECT_EQ(code, r.code);
        if (r.code != 0) {
            EXPECT_TRUE(log.sent.empty());
            continue;
        }
        ASSERT_EQ(log.sent.size(), 1u);
        EXPECT_STREQ(log.sent[0].Signature(), r.signature);
        EXPECT_EQ(log.sent[0].DataBytes(), r.dataBytes);
    }
    KeptLog log;
    ASSERT_EQ(log.LogMessage(1, 2, "%llx", 0x1122334455667788ull), 0u);
    EXPECT_EQ(std::memcmp(log.sent[0].Args(), "\x88\x77\x66\x55\x44\x33\x22\x11", 8), 0);
    ASSERT_EQ(log.LogMessage(1, 2, "%q", 0x1122334455667788ull), 0u);
    // %q puts a length byte ahead of the value, so 8 bytes of data take 9, whereas %llx stores the
    // bare 8 bytes.
    EXPECT_EQ(log.sent[1].Args()[0], 8);
}

TEST(KepLogTest, FullMessagesAndBadFormatsAreRefused) {
    KeptLog log;
    const char* sixteen = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
    // Sixteen conversions need 32 signature characters, which is all there is room for. Log needs
    // two more for its own %s and fails, while LogMessage below just fits.
    EXPECT_EQ(log.Log(1, sixteen, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), KEPERR_NOMEMORY);
    EXPECT_TRUE(log.sent.empty());
    EXPECT_EQ(log.LogMessage(1, 2, sixteen, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), 0u);
    ASSERT_EQ(log.sent.size(), 1u);
    EXPECT_EQ(std::strlen(log.sent[0].Signature()), 32u);
    EXPECT_EQ(log.sent[0].DataBytes(), 64u);

    const std::string text(300, 't');
    EXPECT_EQ(log.LogMessage(1, 2, "%s", text.c_str()), KEPERR_NOMEMORY);
    EXPECT_EQ(log.LogMessage(1, 2, nullptr), KEPERR_INVALIDPARM);
    // A format may have at most 256 characters, and one more is an invalid parameter. At exactly
    // 256 LogMessage succeeds because it does not pack the format, but Log would need 257 data
    // bytes where 254 fit.
    EXPECT_EQ(log.Log(1, std::string(257, 'f').c_str()), KEPERR_INVALIDPARM);
    EXPECT_EQ(log.LogMessage(1, 2, std::string(256, 'f').c_str()), 0u);
    EXPECT_EQ(log.Log(1, std::string(256, 'f').c_str()), KEPERR_NOMEMORY) << "the format itself does not fit";
    EXPECT_EQ(CKepLog().Log(1, "plain"), KEPERR_NOTSUPPORTED);
    EXPECT_STREQ(CKepLog().GetDeviceName(), "Unknown Device");
}

TEST(KepLogTest, MessageLimits) {
    KepLogMessage m(1, 2);
    // Data must end before byte 302: 254 bytes fit, the next one does not.
    const std::vector<uint8_t> block(250, 0x5A);
    EXPECT_TRUE(m.AddRaw(block.data(), block.size()));
    EXPECT_TRUE(m.AddDword(uint32_t{1}));
    EXPECT_FALSE(m.AddChar('x'));
    // Raw bytes add nothing to the signature, and the refused character left no conversion behind.
    EXPECT_STREQ(m.Signature(), "%d");

    KepLogMessage p(1, 2);
    // Fourteen characters bring the signature to 28, the last length at which a pointer is
    // accepted. The pointer makes it 30, so a second is refused, yet one more word still fits and
    // fills it to 32.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(p.AddChar('c'));
    EXPECT_TRUE(p.AddPointer(1));
    EXPECT_FALSE(p.AddPointer(1)) << "a pointer needs the signature at 28 characters or less";
    EXPECT_TRUE(p.AddDword(int32_t{-1}));
    EXPECT_FALSE(p.AddDword(int32_t{-1}));
    EXPECT_STREQ(p.Signature(), "%c%c%c%c%c%c%c%c%c%c%c%c%c%c%p%d");
    EXPECT_FALSE(p.AddBlob(nullptr, 1));

    KepLogMessage n(1, 2);
    // The name field is 16 bytes at offset 28. A name of 17 is refused whole rather than cut,
    // leaving zeros, while one of 16 fills the field with no terminator.
    EXPECT_FALSE(n.SetDeviceName("ABCDEFGHIJKLMNOPQ"));
    EXPECT_EQ(std::memcmp(n.Head() + 28, std::string(16, '\0').data(), 16), 0);
    EXPECT_TRUE(n.SetDeviceName("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(std::memcmp(n.Head() + 28, "ABCDEFGHIJKLMNOP", 16), 0);
}

class LogPortTest : public kepclient::KepFixture {
protected:
    void SetUp() override {
        KepFixture::SetUp();
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
    }
};

TEST_F(LogPortTest, PortSenderStampsAndSendsToTheLogger) {
    CKepPortServer server(851, "Server");
    KepLogMessage message(3, 9);
    ASSERT_TRUE(message.AddDword(uint32_t{0xABCD}));
    // This has to come before Open: sending on a port that is not open yet fails, and nothing may
    // reach the logger.
    EXPECT_EQ(KepLogSendOnPort(server.Port(), message, "Dev", 0x1122), KEPERR_INVALIDSTATE);
    EXPECT_TRUE(host.lum.Received(qxtest::kLumEventPort).empty());

    ASSERT_EQ(server.Open(&host.server), S_OK);
    EXPECT_EQ(KepLogSendOnPort(server.Port(), message, "Dev", 0x1122), 0u);
    auto frames = host.lum.Received(qxtest::kLumEventPort);
    ASSERT_EQ(frames.size(), 1u);
    const Frame f = Frame::Decode(frames[0].data(), frames[0].size());
    EXPECT_EQ(f.command, 8u);
    EXPECT_EQ(f.flags, 0x0004);
    EXPECT_EQ(f.invoke, 0u);
    EXPECT_EQ(f.source.port, 851u);
    EXPECT_EQ(f.length, message.GetLength());
    // 48 bytes of head, one 4-byte argument and the closing zero byte, checked as byte 52 below.
    ASSERT_EQ(f.data.size(), 53u);
    uint64_t time;
    // The time passed to the sender is stamped into the head as 8 bytes at offset 4, and the
    // device name at offset 28.
    std::memcpy(&time, f.data.data() + 4, 8);
    EXPECT_EQ(time, 0x1122u);
    EXPECT_EQ(std::memcmp(f.data.data() + 28, "Dev\0", 4), 0);
    EXPECT_EQ(WordAt(f.data.data(), 48), 0xABCDu);
    EXPECT_EQ(f.data[52], 0);
}

}  // namespace
