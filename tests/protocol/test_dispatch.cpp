// The symbol server's request dispatch: what each index group answers to
// write, read, read-write and the notification requests, taken from the
// answers the server sends.
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "protocoltest.h"
#include "testhost/keptestserver.h"

namespace {

// Index group under which the tests' 64 bytes of memory are served; a symbol's offset counts from
// the start of that memory.
constexpr uint32_t kArea = 0x4020;
// The top byte is the table's version and the low part the symbol's place counted from 0: arr, b,
// d, i16 gives 3. The same place with 0x02 on top is refused while the table has version 1, and
// place 6 is past the six symbols. Bit 0x00800000 marks a dynamic handle instead.
constexpr uint32_t kI16 = 0x01000003;  // MAIN.i16 in name order

// Adds the memory behind the six symbols. The tests rely on its layout: arr starts at 0 with two
// bytes per element, i16 lies at 24 and st at 32, with a at 32 and b at 40.
struct SixSymbols : qxtest::KepSixSymbols {
    uint8_t memory[64] = {};

    // The ASSERT macros in here leave only this helper, not the test that called it; a failure is
    // recorded and the test goes on with a server that has no table.
    void Install(qxtest::KepTestServer& server) {
        ASSERT_TRUE(server.AddMemoryArea(kArea, 0, memory, sizeof memory));
        size_t bytes = 0;
        void* block = MakeBlock(&bytes);
        ASSERT_NE(block, nullptr);
        const uint32_t code = server.InstallBlock(block, bytes);
        // Freed before the code is checked, so a refused block is not leaked. It also means that
        // nothing later may depend on the block: what the server answers comes from its own table.
        MemFree(block);
        ASSERT_EQ(code, 0u);
    }
};

// The last parameter changes the net address and the first the port, so two calls can give peers
// that differ in either. With the defaults it is the peer the fixture uses.
LumAddress Peer(uint16_t port = 30000, uint8_t last = 7) {
    const uint8_t net[6] = {10, 0, 0, last, 1, 1};
    return LumAddress::Make(net, port);
}

// Packs the words as they lie in memory, four bytes each and without padding, which on a
// little-endian machine is the wire order the tests compare with: 0x101 becomes 01 01 00 00.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        std::memcpy(&out[at], &w, 4);
        at += 4;
    }
    return out;
}

// Reads without a range check, so the caller must know that at + 4 bytes are there. Tests that
// take a word from an answer check its result or size first, or accept that a refusal carries no
// data.
uint32_t Word(const std::vector<uint8_t>& v, size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, v.data() + at, 4);
    return w;
}

// One answer as the peer would read it: result, and the data of a read.
struct Answer {
    // Starts as all ones, so an answer that never came cannot pass for result 0.
    uint32_t result = ~0u;
    std::vector<uint8_t> data;
};

class DispatchTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the blocks counted here belong to the members below
    // it, which must give them back while it still exists. Tests also read its largest request to
    // see what the server asked for.
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    qxprotocoltest::HeapBase base{heap};  // watch tables live on the control base's memory
    SixSymbols fx;
    // Comes after fx, so the server goes before the memory it serves. It collects outgoing frames
    // in sent instead of putting them on a network.
    qxtest::KepTestServer server;
    LumAddress peer = Peer();
    // Raised before each request. Last compares it with the frame found, so an answer to an
    // earlier request is not mistaken for the present one.
    uint32_t invoke = 0;

    // The last frame sent, which must answer the request just made.
    Answer Last(bool withData) {
        // Takes the newest frame and empties the list, so notifications sent before the answer are
        // lost to the test; a test that wants them reads server.sent first. With nothing sent it
        // records a failure and hands back result ~0.
        Answer a;
        EXPECT_FALSE(server.sent.empty());
        if (server.sent.empty()) return a;
        const qxtest::KepSentFrame f = server.sent.back();
        server.sent.clear();
        EXPECT_EQ(f.invoke, invoke);
        a.result = Word(f.payload, 0);
        // A read's answer is result, length, data, and the length must match what follows. A
        // refused read can be shorter than eight bytes, and then data stays empty, which tests use
        // to show that no data came along.
        if (withData && f.payload.size() >= 8) {
            a.data.assign(f.payload.begin() + 8, f.payload.end());
            EXPECT_EQ(Word(f.payload, 4), a.data.size());
        } else if (f.payload.size() >= 8) {
            a.data.assign(f.payload.begin() + 4, f.payload.end());  // e.g. a notification handle
        }
        return a;
    }
    Answer Read(uint32_t group, uint32_t offset, uint32_t length, const LumAddress* from = nullptr) {
        server.KepReadInd(from ? from : &peer, ++invoke, group, offset, length);
        return Last(true);
    }
    Answer Write(uint32_t group, uint32_t offset, const std::vector<uint8_t>& data, const LumAddress* from = nullptr) {
        server.KepWriteInd(from ? from : &peer, ++invoke, group, offset, uint32_t(data.size()), data.data());
        return Last(false);
    }
    // Uses the fixture's peer throughout. Tests that need another sender for a read-write build
    // the request themselves, as HandleFor does.
    Answer ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength, const std::vector<uint8_t>& data) {
        server.KepReadWriteInd(&peer, ++invoke, group, offset, readLength, uint32_t(data.size()), data.data());
        return Last(true);
    }
    // The attribute fields not set here are zero. On success the answer's data is one word, the
    // notification handle that Delete takes.
    Answer Add(uint32_t group, uint32_t offset, uint32_t length, uint32_t mode, uint32_t maxDelay, uint32_t cycle,
               const LumAddress* from = nullptr) {
        KepNotificationAttrib a{};
        a.length = length;
        a.transMode = mode;
        a.maxDelay = maxDelay;
        a.cycleTime = cycle;
        server.KepAddDeviceNotificationInd(from ? from : &peer, ++invoke, group, offset, &a);
        return Last(false);
    }
    Answer Delete(uint32_t handle, const LumAddress* from = nullptr) {
        server.KepDelDeviceNotificationInd(from ? from : &peer, ++invoke, handle);
        return Last(false);
    }
};

// Groups that need a symbol table all give the same code while there is none. The first table
// installed gets version 1, and 0xF008 answers it as one byte although four were asked for.
TEST_F(DispatchTest, SymbolGroupsWaitForATable) {
    for (uint32_t group : {0xF005u, 0xF008u, 0xF00Cu, 0xF00Fu, 0xF012u})
        EXPECT_EQ(Read(group, kI16, 8).result, KEPERR_SYMBOLNOTFOUND) << std::hex << group;
    EXPECT_EQ(ReadWrite(0xF005, kI16, 4, {}).result, KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(Add(0xF005, kI16, 2, 4, 100, 0).result, KEPERR_SYMBOLNOTFOUND);

    fx.Install(server);
    const Answer version = Read(0xF008, 0, 4);
    EXPECT_EQ(version.result, 0u);
    EXPECT_EQ(version.data, (std::vector<uint8_t>{1}));
}

TEST_F(DispatchTest, LengthRulesOfTheUploadAndDownloadGroups) {
    fx.Install(server);
    // The length is the room the peer offers and answered the bytes that come back. Group 0xF00F
    // has a 24-byte form and a 64-byte form: 30 gets the first, 64 the second, and 20 is too
    // little for either. 0xF00C has eight bytes to give, so 7 is refused and 100 still brings 8.
    struct ReadRow {
        uint32_t group, length, result;
        size_t answered;
    };
    const ReadRow reads[] = {
        {0xF00F, 30, 0, 24}, {0xF00F, 20, KEPERR_INVALIDSIZE, 0}, {0xF00F, 64, 0, 64},
        {0xF00C, 7, KEPERR_INVALIDSIZE, 0}, {0xF00C, 100, 0, 8}, {0xF013, 4, 0, 0},
        {0xF014, 4, KEPERR_INVALIDACCESS, 0}, {0xF019, 4, KEPERR_INCOMPATIBLE, 0}, {0xF010, 4, KEPERR_NOTSUPPORTED, 0},
    };
    for (const ReadRow& row : reads) {
        const Answer a = Read(row.group, 0, row.length);
        EXPECT_EQ(a.result, row.result) << std::hex << row.group << " " << std::dec << row.length;
        EXPECT_EQ(a.data.size(), row.answered) << std::hex << row.group << " " << std::dec << row.length;
    }
    // One byte short of the 24-byte head that every description block starts with.
    EXPECT_EQ(Write(0xF00D, 0, std::vector<uint8_t>(23)).result, KEPERR_INVALIDDATA);
    // A head whose lengths add past 32 bits.
    std::vector<uint8_t> descriptor(128, 0);
    // A 64-byte head with 64 bytes behind it. The symbol bytes stand at 8 and the type bytes at
    // 16: 0xFFFFFFF0 + 0x50 is 0x100000040, which cut to 32 bits is 0x40, exactly the 64 bytes
    // present. Only a wider sum shows that the lengths do not fit.
    descriptor[0] = 3;
    descriptor[2] = 64;
    const uint32_t symbolBytes = 0xFFFFFFF0, typeBytes = 0x50;
    std::memcpy(&descriptor[8], &symbolBytes, 4);
    std::memcpy(&descriptor[16], &typeBytes, 4);
    EXPECT_EQ(Write(0xF01C, 0, descriptor).result, KEPERR_INVALIDSIZE);
    // A different first byte changes the answer from a size error to a data error although the
    // lengths are as wrong as before, so the head's first field is judged before its lengths.
    descriptor[0] = 5;
    EXPECT_EQ(Write(0xF01C, 0, descriptor).result, KEPERR_INVALIDDATA);
    // One byte short of the descriptor's head.
    EXPECT_EQ(Write(0xF01C, 0, std::vector<uint8_t>(63)).result, KEPERR_INVALIDSIZE);
    // A release names its handle in the offset with no data, or in four bytes of data. Two bytes
    // are neither.
    EXPECT_EQ(Write(0xF006, kI16, {1, 2}).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(Write(0xF006, 0x02000003, {}).result, KEPERR_SYMBOLVERSIONINVALID);
    // From 500 bytes on a name has to bring its own NUL, and this one has none.
    EXPECT_EQ(ReadWrite(0xF011, 0, 4, std::vector<uint8_t>(500, 'a')).result, KEPERR_INVALIDDATA);
}

// A sum read packs requests of 12 bytes: group, offset, length. The offset field gives their
// number, so 3 does not fit 24 bytes of data and 13 bytes are not two requests. 0xF083 needs the
// number, while 0xF080 also accepts 0 and then leaves out the result words. In the last case
// 0xFFFFFFFC + 8 is 0x100000004, which in 32 bits would equal the read length 4.
TEST_F(DispatchTest, SumReadFraming) {
    fx.Install(server);
    const std::vector<uint8_t> two = Bytes({0xF005, kI16, 2, 0x1234, 0, 4});
    EXPECT_EQ(ReadWrite(0xF080, 3, 14, two).result, KEPERR_INVALIDOFFSET);
    EXPECT_EQ(ReadWrite(0xF083, 0, 6, two).result, KEPERR_INVALIDOFFSET);
    EXPECT_EQ(ReadWrite(0xF080, 2, 14, std::vector<uint8_t>(13)).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(ReadWrite(0xF080, 2, 13, two).result, KEPERR_INVALIDSIZE);  // lengths + result words = 14
    // An answer larger than one frame, even when the lengths add up.
    EXPECT_EQ(ReadWrite(0xF080, 0, 0x80000000, Bytes({0xF005, kI16, 0x80000000})).result, KEPERR_INVALIDSIZE);
    // Lengths whose sum wraps 32 bits to the read length.
    EXPECT_EQ(ReadWrite(0xF080, 0, 4, Bytes({0xF005, kI16, 0xFFFFFFFC, 0xF005, kI16, 8})).result,
              KEPERR_INVALIDSIZE);
}

TEST_F(DispatchTest, AddNotificationRows) {
    fx.Install(server);
    // The symbol exists, so what is missing here is the set of watch tables; a server has to
    // create them before it can take a notification.
    EXPECT_EQ(Add(0xF005, kI16, 2, 20, 0, 0).result, KEPERR_NOTINIT) << "no watch tables";
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    struct Row {
        uint32_t group, offset, length, mode, cycle, result;
    };
    // Two rows are accepted and the others fail one check each. Mode 5 takes cycle 2 but not 9 or
    // 0xFFFFFFFF. Offset 0x01000006 is one past the last symbol, 0x01800001 is a dynamic handle
    // nobody was given, and 0x02000003 names a table version that does not exist yet.
    const Row rows[] = {
        {0xF005, kI16, 2, 20, 0, 0},
        {0xF005, kI16, 2, 5, 2, 0},
        {0xF005, kI16, 2, 5, 9, KEPERR_INVALIDPARM},
        {0xF005, kI16, 2, 5, 0xFFFFFFFF, KEPERR_INVALIDPARM},
        {0xF005, kI16, 0xFFFFFFF0, 3, 0, KEPERR_INVALIDWATCHSIZE},
        {0xF005, 0x01000006, 2, 3, 0, KEPERR_INVALIDOFFSET},
        {0xF005, 0x01800001, 2, 3, 0, KEPERR_INVALIDOFFSET},
        {0xF005, 0x02000003, 2, 3, 0, KEPERR_SYMBOLVERSIONINVALID},
        {0xF010, 0, 2, 3, 0, KEPERR_NOTSUPPORTED},
    };
    // Handles count up from 1, and only accepted rows use one up; a refused row that took a number
    // would shift the ones after it.
    uint32_t next = 1;
    for (const Row& row : rows) {
        const Answer a = Add(row.group, row.offset, row.length, row.mode, 0, row.cycle);
        EXPECT_EQ(a.result, row.result) << row.mode << " " << row.cycle;
        if (row.result == 0) {
            EXPECT_EQ(Word(a.data, 0), next++);
        }
    }
    // Tables 5 and 3 hold one client each: 0xF091 lists them with (count << 8) | table.
    const Answer list = Read(0xF091, 0, 32);
    ASSERT_EQ(list.result, 0u);
    ASSERT_EQ(list.data.size(), 32u);
    // The list is two words and then 12 bytes per record, an 8-byte address and one word, so two
    // records fill 8 + 24 = 32 bytes. The record words therefore stand at 8 + 8 = 16 and 20 + 8 =
    // 28. The same peer appears twice because it has a client in two tables.
    EXPECT_EQ(Word(list.data, 0), 2u);
    EXPECT_EQ(Word(list.data, 4), 2u);
    EXPECT_EQ(Word(list.data, 16), 0x103u);
    EXPECT_EQ(Word(list.data, 28), 0x105u);
}

TEST_F(DispatchTest, ClientListDeleteAndReturnedStreams) {
    fx.Install(server);
    EXPECT_EQ(Read(0xF091, 0, 4).result, KEPERR_NOTINIT);
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    ASSERT_EQ(Add(0xF005, kI16, 2, 3, 0, 0).result, 0u);
    struct Row {
        uint32_t length, result;
        std::vector<uint8_t> data;
    };
    // The expected list for one client: two counts, the peer's 8-byte address, and 0x101 for one
    // client in table 1. The address is copied as it lies in memory, the form in which the server
    // sends it.
    std::vector<uint8_t> full = Bytes({1, 1});
    full.insert(full.end(), reinterpret_cast<const uint8_t*>(&peer), reinterpret_cast<const uint8_t*>(&peer) + 8);
    const std::vector<uint8_t> record = Bytes({0x101});
    full.insert(full.end(), record.begin(), record.end());
    // A peer may ask for the first count, for both, or for the whole list. With one client that is
    // 8 + 12 = 20 bytes, and 19 is refused instead of being cut short.
    const Row rows[] = {{4, 0, Bytes({1})}, {8, 0, Bytes({1, 1})}, {19, KEPERR_INVALIDSIZE, {}}, {20, 0, full}};
    for (const Row& row : rows) {
        const Answer a = Read(0xF091, 0, row.length);
        EXPECT_EQ(a.result, row.result) << row.length;
        EXPECT_EQ(a.data, row.data) << row.length;
    }

    std::vector<uint8_t> address(8);
    std::memcpy(address.data(), &peer, 8);
    // Group 0xF090 looks a client up by its address and wants all eight bytes. It answers 1 while
    // this peer has its notification and 0 once that is gone, which the rest of the test uses as
    // its probe.
    EXPECT_EQ(ReadWrite(0xF090, 0, 4, std::vector<uint8_t>(4)).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(ReadWrite(0xF090, 0, 4, address).data, Bytes({1}));

    const LumAddress other = Peer(30001);
    // A handle counts only together with the peer that got it. A stranger using the right number
    // gets the same code as the owner using a wrong one, and the entry stays.
    EXPECT_EQ(Delete(1, &other).result, KEPERR_NOTIFYHNDINVALID);
    EXPECT_EQ(Delete(7).result, KEPERR_NOTIFYHNDINVALID);
    EXPECT_EQ(Read(0xF091, 0, 4).data, Bytes({1})) << "entry kept";
    EXPECT_EQ(Delete(1).result, 0u);
    EXPECT_EQ(ReadWrite(0xF090, 0, 4, address).data, Bytes({0}));

    // A returned stream: 0x502 keeps the client, any other word drops it.
    ASSERT_EQ(Add(0xF005, kI16, 2, 3, 0, 0).result, 0u);
    // The confirmation of a stream is itself not answered, so Last is not called; the lookup that
    // follows shows what it did.
    server.KepDeviceNotificationCon(&peer, 1, 0x502);
    EXPECT_EQ(ReadWrite(0xF090, 0, 4, address).data, Bytes({1}));
    server.KepDeviceNotificationCon(&peer, 1, 0x700);
    EXPECT_EQ(ReadWrite(0xF090, 0, 4, address).data, Bytes({0}));
}

// No symbol table is installed: group 0xF088 answers without one. Each offset is checked on its
// own terms, so an unknown offset gives an offset error and a known one with the wrong length a
// size error.
TEST_F(DispatchTest, ClientLevels) {
    struct Row {
        bool write;
        uint32_t offset, length, result;
    };
    // Among the reads, 0x0203 is known but takes eight bytes, so 7 is a size error, while 0x0204
    // is already an unknown offset. A write to 0x0005 is refused for its size with four bytes and
    // for its offset with none, so there the length is looked at first.
    const Row rows[] = {
        {true, 0x0005, 0, KEPERR_INVALIDOFFSET},
        {true, 0x0005, 4, KEPERR_INVALIDSIZE},
        {true, 0x0001, 0, KEPERR_NOINTERFACE},  // the listener query answers 0x80004001 here
        {true, 0x0401, 0, KEPERR_NOINTERFACE},
        {true, 0x0000, 0, KEPERR_NOTFOUND},
        {true, 0x0400, 0, 0},
        {true, 0x0300, 0, KEPERR_INVALIDOFFSET},
        {false, 0x0000, 4, 0},
        {false, 0x0000, 3, KEPERR_INVALIDSIZE},
        {false, 0x0204, 8, KEPERR_INVALIDOFFSET},
        {false, 0x0203, 7, KEPERR_INVALIDSIZE},
        {false, 0x0400, 4, 0},
        {false, 0x0100, 4, KEPERR_INVALIDOFFSET},
    };
    for (const Row& row : rows) {
        const Answer a = row.write ? Write(0xF088, row.offset, std::vector<uint8_t>(row.length))
                                   : Read(0xF088, row.offset, row.length);
        EXPECT_EQ(a.result, row.result) << std::hex << row.offset;
    }
    // Set so that the eight bytes read from offset 0x0200 can be recognised: the server's time
    // comes back, low word first.
    server.time = 5000;
    const Answer now = Read(0xF088, 0x0200, 8);
    ASSERT_EQ(now.data.size(), 8u);
    EXPECT_EQ(Word(now.data, 0), 5000u);
    EXPECT_EQ(Read(0xF088, 0x0000, 4).data, Bytes({0}));
}

TEST_F(DispatchTest, RawAddressesOnlyForTheServersOwnNet) {
    fx.Install(server);
    EXPECT_EQ(Read(0xF012, kI16, 8).result, KEPERR_INVALIDACCESS);
    // Keeps the server's net address and changes the port, so the read below succeeds on the net
    // address alone.
    LumAddress own = server.address;
    own.port = 40000;
    const Answer a = Read(0xF012, kI16, 8, &own);
    ASSERT_EQ(a.result, 0u);
    ASSERT_EQ(a.data.size(), 8u);
    uint64_t pointer = 0;
    std::memcpy(&pointer, a.data.data(), 8);
    // MAIN.i16 lies 24 bytes into the memory. What comes back is the process address itself, not a
    // group and offset, and this is why a peer on another net is refused.
    EXPECT_EQ(pointer, reinterpret_cast<uintptr_t>(fx.memory + 24));
}

// What counts is that each request gets an answer at all: Last fails when nothing was sent.
// Neither target is a link symbol, so both a dynamic handle that was never given out and a plain
// symbol end in the same code.
TEST_F(DispatchTest, LinkAnswersEvenForADynamicHandle) {
    fx.Install(server);
    EXPECT_EQ(Write(0xF01E, 0x01800001, Bytes({kI16})).result, KEPERR_INVALIDGRP);
    EXPECT_EQ(Write(0xF01E, kI16, Bytes({kI16})).result, KEPERR_INVALIDGRP) << "a symbol outside 0xF01D";
}

TEST_F(DispatchTest, ReadWriteByHandleIsForMethods) {
    fx.Install(server);
    EXPECT_EQ(ReadWrite(0xF005, kI16, 4, {}).result, KEPERR_SYMBOLNOTFOUND) << "a static handle";
}

}  // namespace

namespace {

// The stream of a notification frame the server sent (command 8).
std::vector<uint8_t> StreamOf(const qxtest::KepSentFrame& f) {
    // The first word gives the length of the stream without counting itself, hence the 4 added. A
    // notification is sent unasked, so its frame must not be marked as a response.
    EXPECT_EQ(f.command, KEPCMD_DEVICENOTIFICATION);
    EXPECT_FALSE(f.response);
    EXPECT_EQ(Word(f.payload, 0) + 4, f.payload.size());
    return std::vector<uint8_t>(f.payload.begin() + 4, f.payload.end());
}

// Follows one on-change notification with a longest delay of 100 through five checks: the first
// sample goes at once, a check without change sends nothing, and a change waits until the delay
// has run out.
TEST_F(DispatchTest, OnChangeNotificationStreamsOverTheWire) {
    fx.Install(server);
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    fx.memory[24] = 7;
    server.time = 1000;
    const Answer added = Add(0xF005, kI16, 2, 4, 100, 0);
    ASSERT_EQ(added.result, 0u);
    EXPECT_EQ(Word(added.data, 0), 1u);

    ASSERT_EQ(server.CheckWatchTable(1000, 0), 0u);
    ASSERT_EQ(server.sent.size(), 1u);
    // The words are 1, the time in two halves, 1, then the notification's handle and the number of
    // value bytes; the value follows, here 7 as a two-byte integer.
    std::vector<uint8_t> expected = Bytes({1, 1000, 0, 1, 1, 2});
    expected.push_back(7);
    expected.push_back(0);
    EXPECT_EQ(StreamOf(server.sent[0]), expected);
    EXPECT_EQ(server.sent[0].target, peer);
    server.sent.clear();

    server.CheckWatchTable(1050, 0);
    fx.memory[24] = 8;
    server.CheckWatchTable(1060, 0);
    EXPECT_TRUE(server.sent.empty());
    // 1100 is 100 after the last sending. The change was noticed at 1060 and kept back until now;
    // the stream carries the time it was noticed, not the time it was sent.
    server.CheckWatchTable(1100, 0);
    ASSERT_EQ(server.sent.size(), 1u);
    expected = Bytes({1, 1060, 0, 1, 1, 2});
    expected.push_back(8);
    expected.push_back(0);
    EXPECT_EQ(StreamOf(server.sent[0]), expected);
}

TEST_F(DispatchTest, SumReadAnswers) {
    fx.Install(server);
    fx.memory[24] = 7;
    const std::vector<uint8_t> two = Bytes({0xF005, kI16, 2, 0x1234, 0, 4});
    // With the number 2 in the offset, the answer holds two result words and then a place for each
    // value: 8 + 2 + 4 = 14. A failed request keeps its place, filled with zeros, so the values
    // after it can still be found by the lengths asked for.
    Answer a = ReadWrite(0xF080, 2, 14, two);
    ASSERT_EQ(a.result, 0u);
    std::vector<uint8_t> expected = Bytes({0, KEPERR_INVALIDGRP});
    for (uint8_t b : {7, 0, 0, 0, 0, 0}) expected.push_back(b);
    EXPECT_EQ(a.data, expected);
    // With offset 0 there are no result words and only 2 + 4 = 6 bytes are asked for. One bad
    // request then fails the whole, as there is nowhere to report it.
    a = ReadWrite(0xF080, 0, 6, two);
    EXPECT_EQ(a.result, KEPERR_INVALIDGRP);
    EXPECT_TRUE(a.data.empty());
    // A value shorter than asked: the rest of its place is zero.
    a = ReadWrite(0xF080, 1, 12, Bytes({0xF005, kI16, 8}));
    ASSERT_EQ(a.result, 0u);
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    // Group 0xF083 gives each request two words, its result and the length it really got, so the
    // read length is 16 + 6 = 22. The failed request reports length 0.
    a = ReadWrite(0xF083, 2, 22, two);
    ASSERT_EQ(a.result, 0u);
    EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 16), Bytes({0, 2, KEPERR_INVALIDGRP, 0}));
}

TEST_F(DispatchTest, AHugeReadLengthAnswersTheValue) {
    fx.Install(server);
    fx.memory[24] = 7;
    // The read length is an upper limit: the answer has the value's two bytes. Nothing may be
    // sized or added up from the length the peer names, which is close to the end of 32 bits.
    const Answer a = Read(0xF005, kI16, 0xFFFFFFF0);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.data, (std::vector<uint8_t>{7, 0}));
}

}  // namespace

namespace {

// Copies the text without its NUL, the usual form of a name in a request. Text further down
// includes the NUL, as entries need it.
std::vector<uint8_t> Name(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// An array run sampled through the entry's cached data pointer, which was
// mapped for one element: the peer's length decides how many bytes a sample
// takes, and they must all lie in served memory.
TEST_F(DispatchTest, ArrayRunSamplesStayInServedMemory) {
    fx.Install(server);
    // Each byte differs from its neighbours and none is zero, so a sample taken from the wrong
    // place or padded with zeros does not match.
    for (size_t k = 0; k < sizeof fx.memory; ++k) fx.memory[k] = static_cast<uint8_t>(k + 1);
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    const Answer run = ReadWrite(0xF003, 0, 4, Name("MAIN.arr[T]"));
    ASSERT_EQ(run.result, 0u);
    const uint32_t handle = Word(run.data, 0);
    ASSERT_EQ(Read(0xF005, handle, 2).result, 0u);  // the entry keeps its data pointer
    server.time = 1000;
    // The array starts at offset 0 of a 64-byte area. 64 is the longest sample that fits, 65 is
    // one byte too many, and 4000 is far past the end.
    for (const uint32_t length : {2u, 64u, 65u, 4000u}) {
        SCOPED_TRACE(length);
        const Answer added = Add(0xF005, handle, length, 3, 0, 0);
        // Even the lengths that do not fit are accepted here. The area is checked when a sample is
        // taken, and then no frame is sent, though the entry remains and can be deleted.
        ASSERT_EQ(added.result, 0u);
        server.CheckWatchTable(1000, 0);
        if (length <= sizeof fx.memory) {
            ASSERT_EQ(server.sent.size(), 1u);
            std::vector<uint8_t> expected = Bytes({1, 1000, 0, 1, Word(added.data, 0), length});
            expected.insert(expected.end(), fx.memory, fx.memory + length);
            EXPECT_EQ(StreamOf(server.sent[0]), expected);
        } else {
            EXPECT_TRUE(server.sent.empty()) << "nothing read past the area";
        }
        server.sent.clear();
        EXPECT_EQ(Delete(Word(added.data, 0)).result, 0u);
    }
}

TEST_F(DispatchTest, HandleByNameAndWhatANameAnswers) {
    fx.Install(server);
    EXPECT_EQ(ReadWrite(0xF003, 0, 4, Name("MAIN.i16")).data, Bytes({kI16}));
    EXPECT_EQ(ReadWrite(0xF003, 0, 3, Name("MAIN.i16")).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(ReadWrite(0xF003, 0, 17, Name("MAIN.i16")).result, KEPERR_INVALIDSIZE);
    // The long form of the answer: the handle, the size 2, a zero word, then the type name's
    // length in two bytes and the name with its NUL. That makes 12 + 2 + 4 = 18 bytes; 17 is
    // refused, and so is 3, which is too short for the handle alone.
    std::vector<uint8_t> expected = Bytes({kI16, 2, 0});
    for (uint8_t b : {3, 0, int('I'), int('N'), int('T'), 0}) expected.push_back(b);
    EXPECT_EQ(ReadWrite(0xF003, 0, 18, Name("MAIN.i16")).data, expected);
    EXPECT_EQ(ReadWrite(0xF003, 0, 4, Name("MAIN.nothing")).result, KEPERR_SYMBOLNOTFOUND);

    EXPECT_EQ(ReadWrite(0xF007, 0, 12, Name("MAIN.i16")).data, Bytes({kArea, 24, 2}));
    EXPECT_EQ(ReadWrite(0xF007, 0, 11, Name("MAIN.i16")).result, KEPERR_INVALIDSIZE);
    // A member of the structure, named in any case.
    for (const char* member : {"MAIN.st.a", "MAIN.st.A", "main.ST.a", "MAIN.st.b"}) {
        // Each path starts with the eight characters of MAIN.st. in some case, so index 8 is the
        // member's letter. The structure lies at 32: a takes 4 bytes there and b takes 8 bytes at
        // 40.
        const bool b = member[8] == 'b';
        EXPECT_EQ(ReadWrite(0xF007, 0, 12, Name(member)).data, Bytes({kArea, b ? 40u : 32u, b ? 8u : 4u})) << member;
    }
    const Answer entry = ReadWrite(0xF009, 0, 1000, Name("MAIN.i16"));
    ASSERT_EQ(entry.result, 0u);
    ASSERT_GE(entry.data.size(), 30u);
    EXPECT_EQ(Word(entry.data, 0), entry.data.size());
    EXPECT_EQ(ReadWrite(0xF009, 0, 10, Name("MAIN.i16")).data.size(), 10u) << "cut to the read length";

    // Four bytes are enough to learn a type entry's length, and a second request can then ask for
    // exactly that. Unlike a symbol entry, a type entry is not cut to the room offered: one byte
    // too few is an error.
    const Answer type = ReadWrite(0xF011, 0, 4, Name("INT"));
    ASSERT_EQ(type.result, 0u);
    const uint32_t typeLength = Word(type.data, 0);
    EXPECT_EQ(ReadWrite(0xF011, 0, typeLength, Name("INT")).data.size(), typeLength);
    EXPECT_EQ(ReadWrite(0xF011, 0, typeLength - 1, Name("INT")).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(ReadWrite(0xF011, 0, 100, Name("NOTYPE")).result, KEPERR_SYMBOLNOTFOUND);

    const Answer info = Read(0xF00F, 0, 64);
    ASSERT_EQ(info.data.size(), 64u);
    EXPECT_EQ(Word(info.data, 0), 6u);
    EXPECT_EQ(Word(info.data, 8), 7u) << "every type the six symbols use";
}

// A value the table declares past one frame (here with no memory behind it)
// is refused when asked for whole, before any reply is reserved; a read
// that fits in a frame is answered as before.
TEST_F(DispatchTest, AValuePastOneFrameIsRefusedBeforeItsReplyIsReserved) {
    GUID bigGuid{0xB1600001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    CKepAddBaseDatatype bigType{"BIG", 0xFFFFFF00, 65, 0, &bigGuid, 0, nullptr};
    CKepAddSymbol big{"MAIN.", "big", &bigType, 0x4040, 0, 0, nullptr};
    // Added before Install, so the oversized symbol is part of the table from the start. No memory
    // area is registered for its group 0x4040.
    fx.symbols.push_back(&big);
    fx.Install(server);
    const Answer h = ReadWrite(0xF003, 0, 4, Name("MAIN.big"));
    ASSERT_EQ(h.result, 0u);
    const uint32_t handle = Word(h.data, 0);
    const std::string json = R"({"symbol":"MAIN.big"})";
    // The extra byte copies the string's NUL, without which a JSON request is refused.
    const std::vector<uint8_t> request(json.c_str(), json.c_str() + json.size() + 1);
    const uint32_t frame = uint32_t(kKepWatchStreamLimit);
    // Tells how far a request got. INVALIDSIZE means the length was refused; this code means the
    // length was accepted and the search for memory behind the symbol failed.
    const uint32_t noMemory = KEPERR_INVALIDDATA;
    const struct {
        const char* what;
        uint32_t group, offset, readLength;
        std::vector<uint8_t> data;  // a read-write's
        uint32_t result;
    } rows[] = {
        {"read by handle", 0xF005, handle, 0xFFFFFF00, {}, KEPERR_INVALIDSIZE},
        {"read by handle, a byte past one frame", 0xF005, handle, frame + 1, {}, KEPERR_INVALIDSIZE},
        {"read by handle, one frame", 0xF005, handle, frame, {}, noMemory},
        {"read by name", 0xF004, 0, 0xFFFFFF00, Name("MAIN.big"), KEPERR_INVALIDSIZE},
        {"read by name, 16 bytes", 0xF004, 0, 16, Name("MAIN.big"), noMemory},
        {"JSON", 0xF070, 0, 1000, request, KEPERR_INVALIDSIZE},
    };
    for (const auto& row : rows) {
        // The result alone cannot show that a huge buffer was asked for and then dropped.
        // Resetting the heap's mark before each row ties the largest request to that row; it may
        // exceed one frame only by a 64-byte margin for the head.
        heap.ResetLargestRequest();
        const Answer a = row.data.empty() ? Read(row.group, row.offset, row.readLength)
                                          : ReadWrite(row.group, row.offset, row.readLength, row.data);
        EXPECT_EQ(a.result, row.result) << row.what;
        EXPECT_TRUE(a.data.empty()) << row.what;
        EXPECT_LE(heap.LargestRequest(), frame + 64u) << row.what;
    }
}

// A JSON request is answered whatever happens to it: a failure with its code
// and no data, exactly once.
TEST_F(DispatchTest, JsonRequestsAreAnsweredWithTheirCode) {
    fx.Install(server);
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1); };
    // KEP_JSON_MAX_TEXT + 1 blanks and the NUL: one character more than the longest text allowed.
    std::vector<uint8_t> tooLong(KEP_JSON_MAX_TEXT + 2, ' ');
    tooLong.back() = 0;
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const struct {
        const char* what;
        uint32_t readLength;
        std::vector<uint8_t> text;
        uint32_t result;
    } rows[] = {
        {"no text", 100, {}, KEPERR_INVALIDSIZE},
        {"no final NUL", 100, Name(R"({"symbol":"MAIN.i16"})"), KEPERR_INVALIDDATA},
        {"cut short", 100, text(R"({"symbol":)"), KEPERR_GENERIC},
        {"past 64 levels", 1000, text(deep), KEPERR_GENERIC},
        {"more than 1 MiB", 100, tooLong, KEPERR_INVALIDSIZE},
        {"answer without room for its NUL", 31, text(R"({"symbol":"MAIN.i16"})"), KEPERR_INVALIDSIZE},
    };
    // The last row offers 31 bytes. The answer for MAIN.i16 with a one-digit value has 31
    // characters and needs a 32nd byte for its NUL, so it is refused here, while the request after
    // the loop offers 32 and succeeds.
    for (const auto& row : rows) {
        // Sent directly and not through ReadWrite, because Last would empty the list before the
        // number of answers could be checked.
        server.KepReadWriteInd(&peer, ++invoke, 0xF070, 0, row.readLength, uint32_t(row.text.size()), row.text.data());
        EXPECT_EQ(server.sent.size(), 1u) << row.what;
        const Answer a = Last(true);
        EXPECT_EQ(a.result, row.result) << row.what;
        EXPECT_TRUE(a.data.empty()) << row.what;
    }
    fx.memory[24] = 7;
    const Answer a = ReadWrite(0xF070, 0, 32, text(R"({"symbol":"MAIN.i16"})"));
    ASSERT_EQ(a.result, 0u);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), std::string(R"({"symbol":"MAIN.i16","value":7})") + '\0');
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

// A packed download names the length its entries expand to. No packing is
// known here, so it is refused, and no block is sized by that claim first.
TEST_F(DispatchTest, APackedDownloadIsRefusedBeforeItsClaimedLengthIsAskedFor) {
    fx.Install(server);
    size_t bytes = 0;
    void* raw = fx.MakeBlock(&bytes);
    ASSERT_NE(raw, nullptr);
    // A copy in a vector can be enlarged and patched, and the raw block is given back at once, so
    // a later failed ASSERT leaks nothing.
    std::vector<uint8_t> block(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + bytes);
    MemFree(raw);
    constexpr uint32_t kClaimed = 0xFFFF0000;
    Put32(block, 16, 16);  // a few dynamic symbols
    // A block whose extra information claims the expanded symbol length.
    std::vector<uint8_t> withExtra = block;
    // Puts 64 bytes of extra information behind the last entry. The claimed length stands at 32 in
    // it; the rest is zero.
    withExtra.resize(block.size() + 64, 0);
    Put32(withExtra, block.size() + 32, kClaimed);
    // A descriptor that claims the expanded data-type length.
    std::vector<uint8_t> descriptor(64, 0);
    descriptor[0] = 3;
    descriptor[2] = 64;
    // A descriptor has the block head's first four words, the counts and byte lengths of symbols
    // and types, four bytes further on: block offset 4 goes to 8 and 12 to 16. The number of
    // dynamic symbols moves in the same way, from 16 to 20.
    for (size_t at : {0, 4, 8, 12}) Put32(descriptor, 4 + at, Word(block, at));
    Put32(descriptor, 20, 16);
    Put32(descriptor, 36, kClaimed);
    // The 64-byte descriptor takes the place of the block's own head, so the entries are added
    // without it.
    descriptor.insert(descriptor.end(), block.begin() + KEP_SYMBOL_BLOCK_HEAD_BYTES, block.end());
    // A refused download must leave the running table in place, so the same pointer is expected
    // afterwards.
    const KepSymbolTable* installed = server.table;
    for (const auto& [group, data] : {std::pair{0xF00Du, withExtra}, std::pair{0xF01Cu, descriptor}}) {
        heap.ResetLargestRequest();
        EXPECT_EQ(Write(group, 0, data).result, KEPERR_NOMEMORY) << std::hex << group;
        // The data sent is itself the limit. A block of the claimed 0xFFFF0000 bytes would be
        // almost 4 GiB and stand out at once.
        EXPECT_LE(heap.LargestRequest(), data.size()) << std::hex << group;
        EXPECT_EQ(server.table, installed) << std::hex << group;
    }
    // The same entries unpacked are taken.
    EXPECT_EQ(Write(0xF00D, 0, block).result, 0u);
}

TEST_F(DispatchTest, DynamicHandlesComeBackWhetherAnsweredOrRefused) {
    fx.Install(server);
    // arr has lower bound 1: arr[2] is the second element.
    for (bool byData : {false, true}) {
        const Answer h = ReadWrite(0xF003, 0, 4, Name("MAIN.arr[2]"));
        ASSERT_EQ(h.result, 0u);
        const uint32_t handle = Word(h.data, 0);
        ASSERT_TRUE(KepIsDynamicHandle(handle));
        const KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(handle, server.table);
        ASSERT_NE(entry, nullptr);
        // Looking a path up takes a reference on its entry, and the client gives it back with a
        // write to 0xF006. Requests that look the path up only for their own use must return their
        // reference on the way out, refused or not, or the entry could never be freed.
        const uint32_t held = entry->references;
        ASSERT_GT(held, 0u);

        // Answers on the same path, refused or not, leave the count as it was.
        EXPECT_EQ(ReadWrite(0xF003, 0, 5, Name("MAIN.arr[2]")).result, KEPERR_INVALIDSIZE);
        EXPECT_EQ(entry->references, held);
        // The second element with a lower bound of 1 and two bytes each: offset (2 - 1) * 2 = 2,
        // size 2.
        EXPECT_EQ(ReadWrite(0xF007, 0, 12, Name("MAIN.arr[2]")).data, Bytes({kArea, 2, 2}));
        EXPECT_EQ(ReadWrite(0xF007, 0, 11, Name("MAIN.arr[2]")).result, KEPERR_INVALIDSIZE);
        EXPECT_EQ(ReadWrite(0xF009, 0, 1000, Name("MAIN.arr[2]")).result, 0u);
        EXPECT_EQ(entry->references, held);

        fx.memory[2] = 9;
        EXPECT_EQ(Read(0xF005, handle, 2).data, (std::vector<uint8_t>{9, 0}));
        EXPECT_EQ(Write(0xF01E, handle, Bytes({kI16})).result, KEPERR_INVALIDGRP) << "answered, not dropped";
        EXPECT_EQ(ReadWrite(0xF005, handle, 2, {}).result, KEPERR_SYNTAX) << "read-write is for methods";
        // The handle is released through the data on one pass and through the offset on the other.
        // The second pass also shows that the path can be taken again after its entry was freed.
        EXPECT_EQ(byData ? Write(0xF006, 0, Bytes({handle})).result : Write(0xF006, handle, {}).result, 0u);
        EXPECT_EQ(entry->references, held - 1);
        EXPECT_EQ(Write(0xF006, handle, {}).result, KEPERR_INVALIDOFFSET) << "already free";
    }
    EXPECT_EQ(Write(0xF006, kI16, {}).result, 0u) << "a static handle: nothing to do";
}

}  // namespace

#include "kepmethodrecord.h"

namespace {

// An object with methods behind MAIN.obj (type FB, group 0x4030): its type
// entry carries the method records, written here as an owner would.
struct ObjectMemory {
    void** table;  // a table of operations the server must never use
    uint32_t value;
    uint32_t calls;
    uint32_t changes;
};

// Counts its calls, so a test can tell a method that ran from a value that was merely read, and
// can show that a refused request called nothing.
uint32_t ReturnValue(ObjectMemory* self) {
    ++self->calls;
    return self->value;
}
// Leaves calls alone. As the second method of a pair its result serves to detect a change.
uint32_t ChangeCount(ObjectMemory* self) { return self->changes; }
// Ends the whole run if the server ever calls through the object's own table instead of the
// registered functions, which no error code would reveal.
void Forbidden() { std::abort(); }

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

// Writes the low n bytes of x, which on a little-endian machine are the ones at its start. n may
// be at most 4, and the vector must already reach to at + n.
void Put(std::vector<uint8_t>& v, size_t at, uint32_t x, size_t n) { std::memcpy(&v[at], &x, n); }

// A symbol entry of a structure-like type (id 65) and no comment.
std::vector<uint8_t> SymbolEntry(const char* name, const char* type, uint32_t group, uint32_t offset, uint32_t size,
                                 uint16_t flags = 0) {
    // The fixed head has 30 bytes. Texts follow in the order name, type name, comment, each with a
    // NUL that its length field does not count; the comment's length at 28 stays 0, yet its NUL is
    // written. The entry's own length goes in last, when it is known.
    std::vector<uint8_t> symbol(30, 0);
    Put(symbol, 4, group, 4);
    Put(symbol, 8, offset, 4);
    Put(symbol, 12, size, 4);
    Put(symbol, 16, 65, 4);
    Put(symbol, 20, flags, 2);
    Put(symbol, 24, uint32_t(std::strlen(name)), 2);
    Put(symbol, 26, uint32_t(std::strlen(type)), 2);
    for (auto t : {Text(name), Text(type), Text("")}) symbol.insert(symbol.end(), t.begin(), t.end());
    Put(symbol, 0, uint32_t(symbol.size()), 4);
    return symbol;
}

// A data-type entry (id 65) with its method records, as an owner writes it.
std::vector<uint8_t> TypeEntry(const char* name, const char* typeName, uint32_t size,
                               const std::vector<std::vector<uint8_t>>& methods) {
    std::vector<uint8_t> type(42, 0);
    Put(type, 16, size, 4);
    Put(type, 24, 65, 4);
    // Bit 0x800 says that method records follow the texts. It must be set only when there are
    // some, since the two-byte count in front of them is written under the same condition.
    Put(type, 28, methods.empty() ? 0x1 : 0x801, 4);
    Put(type, 32, uint32_t(std::strlen(name)), 2);
    Put(type, 34, uint32_t(std::strlen(typeName)), 2);
    for (auto t : {Text(name), Text(typeName), Text("")}) type.insert(type.end(), t.begin(), t.end());
    if (!methods.empty()) {
        // Low byte of the two-byte count, so this helper can describe at most 255 methods.
        type.push_back(uint8_t(methods.size()));
        type.push_back(0);
        for (const auto& m : methods) type.insert(type.end(), m.begin(), m.end());
    }
    Put(type, 0, uint32_t(type.size()), 4);
    return type;
}

// A description block: the symbol entries, then the type entries.
std::vector<uint8_t> BlockOf(const std::vector<std::vector<uint8_t>>& symbols,
                             const std::vector<std::vector<uint8_t>>& types) {
    // The 24-byte head holds count and byte length for the symbols at 0 and 4 and for the types at
    // 8 and 12. The word at 20 is 1 for an online change and 0 for a full download.
    std::vector<uint8_t> block(24, 0);
    Put(block, 20, 1, 4);
    size_t at = 0;
    for (const auto* entries : {&symbols, &types}) {
        // Taken before the entries are added, so the byte length covers this group alone, without
        // the head or the group before it.
        const size_t start = block.size();
        for (const auto& e : *entries) block.insert(block.end(), e.begin(), e.end());
        Put(block, at, uint32_t(entries->size()), 4);
        Put(block, at + 4, uint32_t(block.size() - start), 4);
        at += 8;
    }
    return block;
}

// m9 carries number 9, which no test registers, so it can be found by name but not called. It
// stands between the other two, so a method's number and its place in the list differ.
std::vector<std::vector<uint8_t>> ObjectMethods() {
    return {MethodRecord(1, 4, 7, 0, {}, 4, "m1"), MethodRecord(9, 4, 7, 0, {}, 4, "m9"),
            MethodRecord(2, 4, 7, 0, {}, 4, "m2")};
}

std::vector<uint8_t> ObjectBlock() {
    return BlockOf({SymbolEntry("MAIN.obj", "FB", 0x4030, 0, sizeof(ObjectMemory))},
                   {TypeEntry("FB", "", sizeof(ObjectMemory), ObjectMethods())});
}

class MethodDispatchTest : public DispatchTest {
protected:
    void SetUp() override {
        // A method can be called only when three things meet: the object's memory is served, its
        // type lists the method, and the object is registered with functions for the numbers.
        // SetUp provides these; the owner's area that makes the records callable is left to
        // AddOwnerArea, so that a test can try without it.
        ASSERT_TRUE(server.AddMemoryArea(0x4030, 0, &object, sizeof object));
        const std::vector<uint8_t> block = ObjectBlock();
        ASSERT_EQ(server.InstallBlock(block.data(), block.size()), 0u);
        // Static, because the description holds a pointer to this array and the registration lasts
        // longer than SetUp.
        static const KepKnownMethod methods[] = {{1, reinterpret_cast<void*>(&ReturnValue)},
                                                 {2, reinterpret_cast<void*>(&ChangeCount)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = 2;
        ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);
    }
    // The owner's area: the type entries the table holds, as if it had added them.
    void AddOwnerArea() {
        // Lists no symbols and points at the type bytes already in the table, so the records
        // themselves do not change; they now lie within an owner's area. It is a member and not a
        // local because the table keeps its address.
        area = KepSymbolArea{0, 0, 1, server.table->header->datatypeBytes, nullptr, server.table->header->datatypes};
        // Allocated from the table's memory, since the list becomes part of the table.
        auto** list = static_cast<KepSymbolArea**>(server.AllocTableMemory(sizeof(KepSymbolArea*)));
        ASSERT_NE(list, nullptr);
        list[0] = &area;
        server.table->areas = list;
        server.table->areaCount = 1;
    }
    // Returns 0 after a failed look-up, and the failure is recorded with the path. Each successful
    // call takes a reference the caller should give back if it checks the pools afterwards.
    uint32_t Handle(const char* path) {
        const Answer a = ReadWrite(0xF003, 0, 4, Name(path));
        EXPECT_EQ(a.result, 0u) << path;
        return a.result ? 0 : Word(a.data, 0);
    }

    // Stands in the object's first field, where a C++ object would keep its virtual table. Any
    // call made through it aborts.
    void* forbidden[4] = {reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden),
                          reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden)};
    ObjectMemory object{forbidden, 0x11223344, 0, 0};
    KepSymbolArea area{};
};

TEST_F(MethodDispatchTest, OnlyOwnerRecordsOnRegisteredObjectsAreCalled) {
    const uint32_t m1 = Handle("MAIN.obj#m1");
    ASSERT_TRUE(KepIsDynamicHandle(m1));
    EXPECT_EQ(Read(0xF005, m1, 4).result, KEPERR_SYMBOLNOTFOUND) << "a record that came with the download";
    EXPECT_EQ(object.calls, 0u);

    // The handle taken before stays in use. The owner's area is looked for at the time of the
    // call, not when the path was resolved, so the same handle now works.
    AddOwnerArea();
    EXPECT_EQ(Read(0xF005, m1, 4).data, Bytes({0x11223344}));
    EXPECT_EQ(ReadWrite(0xF005, m1, 4, {}).data, Bytes({0x11223344}));
    EXPECT_EQ(ReadWrite(0xF005, m1, 4, {1}).result, KEPERR_INVALIDSIZE) << "an input byte too many";
    EXPECT_EQ(ReadWrite(0xF005, m1, 3, {}).result, KEPERR_INVALIDSIZE) << "no room for the return value";
    // One call for the plain read and one for the read-write. Both refused requests were checked
    // before the method ran and so left the count alone.
    EXPECT_EQ(object.calls, 2u);
    EXPECT_EQ(Read(0xF005, Handle("MAIN.obj#m9"), 4).result, KEPERR_INVALIDSTATE) << "a number not registered";

    // The registration is likewise checked at each call. The entry and its handle are still there,
    // but the object is no longer one that may be called.
    server.methodRegistry.Unregister(&object);
    EXPECT_EQ(Read(0xF005, m1, 4).result, KEPERR_INVALIDACCESS);
    EXPECT_EQ(object.calls, 2u);
}

TEST_F(MethodDispatchTest, PropertyWithoutSetterRefusesAWrite) {
    AddOwnerArea();
    uint32_t length = 0;
    const uint8_t* get = KepTypeMethod(server.table->header->datatypes, 0, &length);
    ASSERT_NE(get, nullptr);
    // A get method named as a property's.
    std::vector<uint8_t> getter = MethodRecord(1, 4, 7, 0, {}, 4, "__getP");
    // Built by hand and given to CallEntryWrite directly, so neither a handle nor a reference is
    // involved. It points into getter, which has to stay alive until the call returns.
    KepDynSymbol property{};
    property.flags = KEP_DYNFLAG_METHOD;
    property.method = getter.data();
    // The record is a get method and there is no set method beside it. The write is refused
    // without calling the getter in its place, as the zero count shows.
    EXPECT_EQ(server.CallEntryWrite(&property, 4, "abcd"), KEPERR_NOTSUPPORTED);
    EXPECT_EQ(object.calls, 0u);
}

}  // namespace

namespace {

TEST_F(DispatchTest, NotificationsOnDynamicHandles) {
    fx.Install(server);
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    fx.memory[2] = 5;
    const Answer element = ReadWrite(0xF003, 0, 4, Name("MAIN.arr[2]"));
    ASSERT_EQ(element.result, 0u);
    const uint32_t handle = Word(element.data, 0);
    const KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(handle, server.table);
    ASSERT_NE(entry, nullptr);
    // Taken after the handle, so it includes the client's own reference and the comparison shows
    // what the notification adds, which for a plain element is nothing. This is why the client's
    // release below can free the entry under a running notification.
    const uint32_t references = entry->references;
    ASSERT_EQ(Add(0xF005, handle, 2, 3, 0, 0).result, 0u);
    EXPECT_EQ(entry->references, references) << "a plain element keeps no reference";
    server.CheckWatchTable(10, 0);
    ASSERT_EQ(server.sent.size(), 1u);
    std::vector<uint8_t> expected = Bytes({1, 10, 0, 1, 1, 2});
    expected.push_back(5);
    expected.push_back(0);
    EXPECT_EQ(StreamOf(server.sent[0]), expected);
    server.sent.clear();

    // Released by its client, the element's reads fail: an empty sample, and the entry goes.
    EXPECT_EQ(Write(0xF006, handle, {}).result, 0u);
    server.CheckWatchTable(20, 0);
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(StreamOf(server.sent[0]), Bytes({1, 20, 0, 1, 1, 0}));
    server.sent.clear();
    EXPECT_EQ(Read(0xF091, 0, 4).data, Bytes({0}));
}

}  // namespace

namespace {

TEST_F(MethodDispatchTest, PairNotificationSendsWhenTheSecondMethodChanges) {
    AddOwnerArea();
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    // Names two methods of one object: the first gives the value that is sent, the second a number
    // whose change decides when to send it.
    const uint32_t pair = Handle("MAIN.obj#m1#m2");
    const KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(pair, server.table);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->flags & KEP_DYNFLAG_OWNSARGS);
    // Compared with the count while the notification exists and again after its deletion. Unlike a
    // plain element, a pair must not be freed while a check may still call its methods.
    const uint32_t references = entry->references;
    server.time = 100;
    ASSERT_EQ(Add(0xF005, pair, 4, 4, 100, 0).result, 0u);
    EXPECT_EQ(entry->references, references + 1) << "the notification holds the pair";

    server.CheckWatchTable(100, 0);  // the first due check sends the first method's output
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(StreamOf(server.sent[0]), (Bytes({1, 100, 0, 1, 1, 4, 0x11223344})));
    server.sent.clear();
    object.value = 0x55;  // the value alone is no change
    server.CheckWatchTable(150, 0);
    server.CheckWatchTable(200, 0);
    EXPECT_TRUE(server.sent.empty());
    object.changes = 1;
    // The change is seen at 250 and sent at 300, a full 100 after the check at 200. The stream is
    // stamped 250 and brings the value 0x55, which had been waiting since before 150.
    server.CheckWatchTable(250, 0);
    server.CheckWatchTable(300, 0);
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(StreamOf(server.sent[0]), (Bytes({1, 250, 0, 1, 1, 4, 0x55})));

    EXPECT_EQ(Delete(1).result, 0u);
    EXPECT_EQ(entry->references, references);
}

}  // namespace

namespace {

// An interface type: a GUID and no interface number, so the object's own
// look-up hands out the interface.
std::vector<uint8_t> InterfaceType(const GUID& guid) {
    // A 42-byte head, six bytes for the name ITF and three NULs, then the 16 bytes of the GUID: 64
    // in all. The flags 0x81 differ from a plain type's 0x1 by the bit 0x80.
    std::vector<uint8_t> type(42, 0);
    const uint32_t flags = 0x81;
    std::memcpy(&type[28], &flags, 4);
    type[32] = 3;
    for (uint8_t c : {uint8_t('I'), uint8_t('T'), uint8_t('F'), uint8_t(0), uint8_t(0), uint8_t(0)}) type.push_back(c);
    const auto* g = reinterpret_cast<const uint8_t*>(&guid);
    type.insert(type.end(), g, g + 16);
    const uint32_t length = uint32_t(type.size());
    std::memcpy(&type[0], &length, 4);
    return type;
}

// Global, because LookUp is a plain function and reaches its result and its record without the
// help of the test object.
ObjectMemory g_interface{nullptr, 0x77, 0, 0};
GUID g_asked{};

// Notes which GUID was asked for and succeeds whatever it is, so the test can tell that the
// entry's type was used and leave every refusal to the server.
int32_t LookUp(void*, const GUID& iid, void** out) noexcept {
    g_asked = iid;
    *out = &g_interface;
    return 0;
}
uint32_t g_released = 0;
void ReleaseItf(void*) noexcept { ++g_released; }

TEST_F(MethodDispatchTest, TheInterfaceOfTheEntrysTypeIsCalled) {
    // The interface outlives the test: a run repeated starts it afresh.
    g_interface = ObjectMemory{nullptr, 0x77, 0, 0};
    AddOwnerArea();
    const GUID iid{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const std::vector<uint8_t> itfType = InterfaceType(iid);
    static const KepKnownMethod methods[] = {{1, reinterpret_cast<void*>(&ReturnValue)}};
    KepMethodObject description;
    description.methods = methods;
    description.count = 1;
    description.lookup = &LookUp;
    description.release = &ReleaseItf;
    // Registers the object a second time. SetUp's description had no look-up or release, and this
    // one takes its place.
    ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);

    const uint32_t m1 = Handle("MAIN.obj#m1");
    KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(m1, server.table);
    ASSERT_NE(entry, nullptr);
    entry->interfaceType = itfType.data();
    uint8_t out[4] = {};
    uint32_t length = 4;
    // The interface handed out is not registered: refused, released, nothing called.
    EXPECT_EQ(server.CallEntryRead(entry, &length, out), KEPERR_INVALIDACCESS);
    EXPECT_EQ(std::memcmp(&g_asked, &iid, sizeof iid), 0);
    // The look-up did run, as g_asked shows, yet neither the object nor the interface was called.
    // The server does not fall back on the object when the interface is refused.
    EXPECT_EQ(object.calls + g_interface.calls, 0u);

    KepMethodObject itf;
    itf.methods = methods;
    itf.count = 1;
    itf.release = &ReleaseItf;  // an interface is released through its own registration
    ASSERT_EQ(server.methodRegistry.Register(&g_interface, itf), 0u);
    // The refused call above has already released the interface, so the count is taken afresh and
    // the next check sees one call's release alone.
    const uint32_t released = g_released;
    ASSERT_EQ(server.CallEntryRead(entry, &length, out), 0u);
    uint32_t value = 0;
    std::memcpy(&value, out, 4);
    EXPECT_EQ(value, 0x77u) << "called on the interface, not the object";
    EXPECT_EQ(g_interface.calls, 1u);
    EXPECT_EQ(g_released, released + 1) << "the interface goes after the call";
    // itfType dies with this test body, while the entry lives on in the fixture's table, so the
    // pointer is taken back.
    entry->interfaceType = nullptr;
}

}  // namespace

#include "framework/protocol/kepentrycheck.h"
#include "kepsymbolfixture.h"

namespace {

TEST_F(DispatchTest, SymbolEntryComposedForAnElement) {
    fx.Install(server);
    // MAIN.arr[2] has no entry in the table; one is put together for the answer and must pass the
    // same check as a published entry.
    const Answer a = ReadWrite(0xF009, 0, 1000, Name("MAIN.arr[2]"));
    ASSERT_EQ(a.result, 0u);
    ASSERT_TRUE(KepCheckSymbolEntry(a.data.data(), a.data.size()));
    EXPECT_EQ(Word(a.data, 0), a.data.size());
    EXPECT_EQ(std::vector<uint8_t>(a.data.begin() + 4, a.data.begin() + 16), Bytes({kArea, 2, 2}));
    // The texts begin after the 30-byte head. The name has 11 characters and a NUL, so the type
    // name starts 12 bytes further on.
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data.data() + 30), "MAIN.arr[2]");
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data.data() + 30 + 12), "INT");
    EXPECT_EQ(ReadWrite(0xF009, 0, 20, Name("MAIN.arr[2]")).data.size(), 20u);
}

}  // namespace

namespace {

TEST_F(DispatchTest, AFullDownloadSendsWatchTableZero) {
    fx.Install(server);
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    // Table 0 takes no notification by mode: its client is put there directly.
    auto* client = new CKepWatchClient(peer, &server.watchHost, 4096);
    ASSERT_TRUE(client->Valid());
    KepNotificationAttrib a{};
    a.length = 2;
    a.transMode = 3;
    ASSERT_EQ(client->AddEntry(99, 0, 0xF005, kI16, a, 0, 10), 0u);
    // The table now has the client in its first slot. The server works on it during the download,
    // and the test looks at the same object afterwards to see its entry gone.
    ASSERT_TRUE(server.watch.Table(0)->SetAtGrow(0, client));

    // The same symbols downloaded again: a new version, so the old handle's read fails.
    CKepAddSymbol* symbols[] = {&fx.arr, &fx.b, &fx.d, &fx.i16, &fx.st, &fx.x3};
    void* block = nullptr;
    ASSERT_EQ(KepCreateSymbolBlock(6, symbols, &block), S_OK);
    const auto* p = static_cast<const uint8_t*>(block);
    // The size is worked out from the head: 24 bytes, the symbol bytes named at 4 and the type
    // bytes named at 12.
    std::vector<uint8_t> bytes(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
    MemFree(block);
    const uint32_t full[2] = {2048, 0};  // dynamic symbols; no online change
    std::memcpy(&bytes[16], full, 8);
    server.time = 3000;
    // Called directly because two frames are expected, the empty sample and then the answer. Write
    // would go through Last, which clears both.
    server.KepWriteInd(&peer, ++invoke, 0xF00D, 0, uint32_t(bytes.size()), bytes.data());
    // Step 5 sent table 0's client an empty sample of its entry, which is gone now; then the answer.
    ASSERT_EQ(server.sent.size(), 2u);
    EXPECT_EQ(StreamOf(server.sent[0]), Bytes({1, 3000, 0, 1, 99, 0}));
    EXPECT_EQ(Last(false).result, 0u);
    EXPECT_EQ(client->Count(), 0);
    // A full download raises the version from 1 to 2, which is why handles of the first table stop
    // working.
    EXPECT_EQ(Read(0xF008, 0, 1).data, (std::vector<uint8_t>{2}));
}

}  // namespace

namespace {

TEST_F(DispatchTest, OnlineChangeReportsInvalidatedEntries) {
    qxtest::KepSixSymbols set;
    ASSERT_TRUE(server.AddMemoryArea(kArea, 0, fx.memory, sizeof fx.memory));
    ASSERT_EQ(Write(0xF00D, 0, set.Block()).result, 0u);
    const Answer element = ReadWrite(0xF003, 0, 4, Name("MAIN.st.a"));
    ASSERT_EQ(element.result, 0u);
    ASSERT_TRUE(KepIsDynamicHandle(Word(element.data, 0)));
    // The word at 24 counts entries that clients hold but that no longer lead anywhere. It is 0
    // here, so the 1 further down comes from the change.
    EXPECT_EQ(Word(Read(0xF00F, 0, 64).data, 24), 0u);

    // The table again without MAIN.st, as an online change.
    set.symbols.erase(set.symbols.begin() + 4);
    // Index 4 in name order was MAIN.st. The last argument marks the block as an online change, so
    // the handles clients hold are carried over and resolved again instead of being dropped.
    ASSERT_EQ(Write(0xF00D, 0, set.Block(kepfixture::kMaxDyn, 1)).result, 0u);
    const Answer info = Read(0xF00F, 0, 64);
    ASSERT_EQ(info.data.size(), 64u);
    EXPECT_EQ(Word(info.data, 0), 5u);
    EXPECT_EQ(Word(info.data, 24), 1u) << "the entry into MAIN.st";
    // Inactive and not unknown: the number is still the client's until released, though its path
    // leads nowhere in the new table.
    EXPECT_EQ(Read(0xF005, Word(element.data, 0), 4).result, KEPERR_SYMBOLNOTACTIVE);
}

}  // namespace

namespace {

TEST_F(DispatchTest, MethodsOfAnAreaTheOwnerAdded) {
    fx.Install(server);
    ObjectMemory object{nullptr, 0x5151, 0, 0};
    ASSERT_TRUE(server.AddMemoryArea(0x4030, 0, &object, sizeof object));
    static const KepKnownMethod methods[] = {{1, reinterpret_cast<void*>(&ReturnValue)}};
    KepMethodObject description;
    description.methods = methods;
    description.count = 1;
    ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);

    // The object's symbol and type come as the owner's area (the table keeps a copy of its entries).
    const std::vector<uint8_t> block = ObjectBlock();
    // Symbol entries start after the 24-byte head, and the types follow them at once. The area
    // only points into block, so block must live as long as the area is in use.
    const uint8_t* symbols = block.data() + 24;
    KepSymbolArea area{KepEntryU32(block.data()), KepEntryU32(block.data() + 4), KepEntryU32(block.data() + 8),
                       KepEntryU32(block.data() + 12), symbols, symbols + KepEntryU32(block.data() + 4)};
    ASSERT_EQ(server.EnsureTable(&area), 0u);
    const Answer h = ReadWrite(0xF003, 0, 4, Name("MAIN.obj#m1"));
    ASSERT_EQ(h.result, 0u);
    EXPECT_EQ(Read(0xF005, Word(h.data, 0), 4).data, Bytes({0x5151}));
    EXPECT_EQ(object.calls, 1u);
    EXPECT_EQ(Write(0xF006, Word(h.data, 0), {}).result, 0u);
    // area and block are locals while the server belongs to the fixture, so the area is taken out
    // before they disappear.
    server.RemoveSymbolArea(&area);
}

}  // namespace

#include "framework/protocol/kepnameparser.h"

namespace {

// A method gets only its object, so the address it should return is handed over in a global that
// each case sets.
uint8_t* g_pointTo = nullptr;
uint8_t* PointTo(ObjectMemory* self) {
    ++self->calls;
    return g_pointTo;
}

// A method link inside a dereferencing chain: its get method is called on the
// object the chain reached, and what it returns is followed like a pointer.
TEST_F(MethodDispatchTest, GetMethodInsideAChainGivesTheNextPointer) {
    static const KepKnownMethod methods[] = {{3, reinterpret_cast<void*>(&PointTo)}};
    KepMethodObject description;
    description.methods = methods;
    description.count = 1;
    ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);
    std::vector<uint8_t> getter = MethodRecord(3, sizeof(void*), 0, 0, {}, sizeof(void*), "__getTarget");
    // An area with no symbol and no type, only a range of bytes covering the hand-made record.
    // That range is enough for the record to count as the owner's.
    KepSymbolArea own{0, 0, 0, uint32_t(getter.size()), nullptr, getter.data()};
    auto** list = static_cast<KepSymbolArea**>(server.AllocTableMemory(sizeof(KepSymbolArea*)));
    ASSERT_NE(list, nullptr);
    list[0] = &own;
    server.table->areas = list;
    server.table->areaCount = 1;

    // The bytes 0x34 0x12 at offset 2 read as 0x1234 on a little-endian machine; the zeros before
    // them would show if the offset were left out.
    uint8_t target[8] = {0, 0, 0x34, 0x12};
    ASSERT_TRUE(server.AddMemoryArea(0x4050, 0, target, sizeof target));
    ObjectMemory* holder = &object;  // a pointer variable to the object
    ASSERT_TRUE(server.AddMemoryArea(0x4040, 0, &holder, sizeof holder));
    // Valid memory of this process, but in no area of the server, so a pointer to it must be
    // refused by the area check and not by chance.
    uint8_t outside[8] = {};

    // "holder^.Target^.x": the get method's own group names no memory.
    KepDynSymbol x{};
    // The chain is linked from its far end: x takes two bytes at offset 2 of whatever the get
    // method returned, and get is called on the object found through pointer. All links are locals
    // and in no pool.
    x.group = KEP_GROUP_DEREFERENCE;
    x.offset = 2;
    x.size = 2;
    KepDynSymbol get{};
    get.group = KEP_GROUP_DEREFERENCE;
    get.size = 8;
    get.flags = KEP_DYNFLAG_METHOD;
    get.method = getter.data();
    get.next = &x;
    KepDynSymbol pointer{};
    pointer.group = 0x4040;
    pointer.size = 8;
    pointer.next = &get;
    // "obj.Target^.x": the method link heads the chain, on the symbol's own memory.
    KepDynSymbol head = get;
    head.group = 0x4030;

    // Each row varies the way in, the address returned and the registration. The last address
    // there is plus x's offset 2 wraps round to 1, so the sum must not be trusted to stay above
    // its start; null plus 2 is refused as well.
    const struct {
        const char* what;
        KepDynSymbol* entry;
        uint8_t* returned;
        bool registered;
        uint32_t code;
    } cases[] = {
        {"through a pointer", &pointer, target, true, 0},
        {"at the chain's head", &head, target, true, 0},
        {"returns memory outside the areas", &pointer, outside, true, KEPERR_INVALIDACCESS},
        {"returns the last address there is", &pointer, reinterpret_cast<uint8_t*>(UINTPTR_MAX), true,
         KEPERR_INVALIDACCESS},
        {"returns null", &head, nullptr, true, KEPERR_INVALIDACCESS},
        {"object not registered", &pointer, target, false, KEPERR_INVALIDACCESS},
        {"object not registered, at the head", &head, target, false, KEPERR_INVALIDACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registered)
            ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);
        else
            server.methodRegistry.Unregister(&object);
        g_pointTo = c.returned;
        // Counted per case. A registered object is called exactly once even when what it returns
        // is then refused; an unregistered one is not called at all.
        const uint32_t calls = object.calls;
        void* data = nullptr;
        uint32_t length = 0, size = 0;
        EXPECT_EQ(server.ResolveDynamic(c.entry, &data, &length, &size), c.code);
        EXPECT_EQ(object.calls, calls + (c.registered ? 1 : 0));
        if (c.code) {
            EXPECT_EQ(data, nullptr);
            continue;
        }
        ASSERT_EQ(data, target + 2);
        EXPECT_EQ(size, 2u);
        uint16_t value = 0;
        std::memcpy(&value, data, 2);
        EXPECT_EQ(value, 0x1234);
    }
    // target is a local of this test, and the global must not go on pointing at it.
    g_pointTo = nullptr;
}

}  // namespace

namespace {

// Chains that end in a method. MAIN.ref (REFERENCE TO FB, symbol flag 0x4)
// holds the object's address; MAIN.ref84 (flags 0x84: its methods work on a
// pointer) the address of a pointer to the object. FB's "get" answers the
// object's value as a UDINT.
std::vector<uint8_t> BaseEntry(const char* name, uint32_t size, uint32_t id) {
    // Asks the library for the entry's size first and then lets it write into a buffer of that
    // size, unlike TypeEntry, which lays out each field itself.
    CKepAddBaseDatatype type(name, size, id, 0, nullptr, 0, nullptr);
    std::vector<uint8_t> entry(type.GetEntrySize());
    type.WriteEntry(entry.data());
    return entry;
}

class MethodChainTest : public MethodDispatchTest {
protected:
    void SetUp() override {
        MethodDispatchTest::SetUp();
        // The first reference holds the object's address, the second the address of holder, which
        // in turn holds the object's. Both lead to the same object, one of them by an extra step,
        // and holder needs an area of its own so that this step lands in served memory.
        holder = reinterpret_cast<uintptr_t>(&object);
        references[0] = reinterpret_cast<uintptr_t>(&object);
        references[1] = reinterpret_cast<uintptr_t>(&holder);
        ASSERT_TRUE(server.AddMemoryArea(0x4060, 0, references, sizeof references));
        ASSERT_TRUE(server.AddMemoryArea(0x4070, 0, &holder, sizeof holder));
        std::vector<std::vector<uint8_t>> methods = ObjectMethods();
        // A second name for method number 1, so it runs the same function as m1, but its record
        // names a return type. JSON needs that to write the value as a number.
        methods.push_back(MethodRecord(1, 4, 19, 0, {}, 4, "get", "UDINT"));
        const std::vector<uint8_t> block =
            BlockOf({SymbolEntry("MAIN.obj", "FB", 0x4030, 0, sizeof(ObjectMemory)),
                     SymbolEntry("MAIN.ref", "REFERENCE TO FB", 0x4060, 0, 8, 0x4),
                     SymbolEntry("MAIN.ref84", "REFERENCE TO FB", 0x4060, 8, 8, 0x84)},
                    {TypeEntry("FB", "", sizeof(ObjectMemory), methods), TypeEntry("REFERENCE TO FB", "FB", 8, {}),
                     BaseEntry("UDINT", 4, 19)});
        // Replaces the table that the base SetUp installed. The owner's area hangs on the table,
        // so it is added after this and not before.
        ASSERT_EQ(server.InstallBlock(block.data(), block.size()), 0u);
        AddOwnerArea();
    }

    // A JSON request through read-write 0xF070: the answer's text.
    std::string Json(const std::string& request) {
        // Adds the NUL the request needs. The answer brings one too, so its bytes can be read as a
        // C string.
        std::vector<uint8_t> text(request.begin(), request.end());
        text.push_back(0);
        const Answer a = ReadWrite(0xF070, 0, 256, text);
        EXPECT_EQ(a.result, 0u) << request;
        return a.data.empty() ? std::string() : std::string(reinterpret_cast<const char*>(a.data.data()));
    }

    uint64_t references[2] = {};
    uint64_t holder = 0;
};

// The method is called once per access on the object the chain reaches: a
// reference adds no dereference of its own, flag 0x80 adds one more. An
// extra or a missing dereference would land on memory that is no
// registered object, and nothing would be called.
TEST_F(MethodChainTest, AChainEndingInAMethodCallsItOnTheObjectReached) {
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    for (const char* symbol : {"MAIN.ref", "MAIN.ref84"}) {
        SCOPED_TRACE(symbol);
        const std::string path = std::string(symbol) + "#m1";
        const uint32_t handle = Handle(path.c_str());
        ASSERT_TRUE(KepIsDynamicHandle(handle));
        // Raised by one before each comparison, so a method that ran twice for one access fails as
        // surely as one that did not run.
        uint32_t calls = object.calls;
        const Answer read = Read(0xF005, handle, 4);
        EXPECT_EQ(read.result, 0u);
        EXPECT_EQ(read.data, Bytes({0x11223344}));
        EXPECT_EQ(object.calls, ++calls);
        const Answer readWrite = ReadWrite(0xF005, handle, 4, {});
        EXPECT_EQ(readWrite.result, 0u);
        EXPECT_EQ(readWrite.data, Bytes({0x11223344}));
        EXPECT_EQ(object.calls, ++calls);
        // A method has no place in memory, so there is no group and offset to give. The call count
        // compared next shows that asking did not run it.
        EXPECT_EQ(ReadWrite(0xF007, 0, 12, Name(path.c_str())).result, KEPERR_INCOMPATIBLE);

        // A cyclic notification calls it at every check and holds the entry meanwhile.
        const KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(handle, server.table);
        ASSERT_NE(entry, nullptr);
        const uint32_t held = entry->references;
        const Answer added = Add(0xF005, handle, 4, 3, 0, 0);
        ASSERT_EQ(added.result, 0u);
        EXPECT_EQ(entry->references, held + 1);
        server.CheckWatchTable(10, 0);
        ASSERT_EQ(server.sent.size(), 1u);
        EXPECT_EQ(StreamOf(server.sent[0]), Bytes({1, 10, 0, 1, Word(added.data, 0), 4, 0x11223344}));
        server.sent.clear();
        EXPECT_EQ(object.calls, ++calls);
        EXPECT_EQ(Delete(Word(added.data, 0)).result, 0u);
        EXPECT_EQ(entry->references, held);
        EXPECT_EQ(Write(0xF006, handle, {}).result, 0u);

        // JSON calls it through the same path.
        const std::string get = std::string(symbol) + "#get";
        // 287454020 is 0x11223344 in decimal, the same value the binary reads returned.
        EXPECT_EQ(Json(R"({"symbol":")" + get + R"("})"), R"({"symbol":")" + get + R"(","value":287454020})");
        EXPECT_EQ(object.calls, ++calls);
    }
}

}  // namespace

namespace {

// Composed symbol entries and paths into types the table lacks, on a small
// table: MAIN.arr ARRAY [1..5] OF INT @0, MAIN.st ST {a DINT @0, v UNITVAL
// @4} @16 and MAIN.p POINTER TO INT @24; UNITVAL has a comment and two
// attributes.
struct PathSymbols {
    GUID unitGuid = GUID{0x7E571001u, 0, 0, {}};
    GUID stGuid = GUID{0x7E571002u, 0, 0, {}};
    GUID pointerGuid = GUID{0x7E571003u, 0, 0, {}};
    const KepAttributePair attributes[2] = {{"unit", "mm"}, {"scale", "10"}};
    // The array, structure, pointer and symbols below hold the addresses of the types declared
    // before them. The order of the members therefore matters, and a copy of this struct would
    // still point into the original.
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype dintType{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype unitType{"UNITVAL", 4, 19, 0, &unitGuid, 0, "a length"};
    CKepAddArrayDatatype arrType{&intType, 5, 1, nullptr, 0, nullptr};
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &dintType, 0), CKepAddDataitem("v", &unitType, 4)};
    CKepAddStructDatatype stType{"ST", &stGuid, 2, stItems, 8, 0, nullptr};
    CKepAddPointerDatatype pointerType{&intType, &pointerGuid, 0, nullptr};
    CKepAddSymbol arr{"MAIN.", "arr", &arrType, kArea, 0, 0, nullptr};
    CKepAddSymbol st{"MAIN.", "st", &stType, kArea, 16, 0, nullptr};
    CKepAddSymbol p{"MAIN.", "p", &pointerType, kArea, 24, 0, nullptr};

    PathSymbols() { unitType.SetAttributes(2, attributes); }

    // The block, without the type entries of the names given.
    std::vector<uint8_t> Block(std::initializer_list<const char*> without = {}) {
        // Lets the library write the full block and then copies it without the unwanted types,
        // which gives a table whose symbols refer to types that are not there. A failure yields an
        // empty vector.
        CKepAddSymbol* list[] = {&arr, &st, &p};
        void* raw = nullptr;
        if (KepCreateSymbolBlock(3, list, &raw) != S_OK) return {};
        const auto* b = static_cast<const uint8_t*>(raw);
        const uint8_t* types = b + 24 + KepEntryU32(b + 4);
        std::vector<uint8_t> block(b, types);
        uint32_t count = 0;
        const uint8_t* at = types;
        // Entries have no fixed size; the first word of each gives the distance to the next. The
        // step is in the loop's head so that continue takes it too.
        for (uint32_t i = 0; i < KepEntryU32(b + 8); ++i, at += KepEntryU32(at)) {
            const char* name = reinterpret_cast<const char*>(at + KEP_TYPE_HEAD_BYTES);
            if (std::any_of(without.begin(), without.end(), [&](const char* n) { return !std::strcmp(n, name); }))
                continue;
            block.insert(block.end(), at, at + KepEntryU32(at));
            ++count;
        }
        MemFree(raw);
        // The head was copied from the full block, so the number and byte length of the types must
        // be corrected to what was kept, or the download would be refused.
        Put(block, 8, count, 4);
        Put(block, 12, uint32_t(block.size() - 24 - KepEntryU32(block.data() + 4)), 4);
        Put(block, 16, 2048, 4);  // dynamic symbols
        Put(block, 20, 0, 4);     // a full download
        return block;
    }
};

// The texts of a symbol entry: 0 its name, 1 its type name, 2 its comment.
std::string EntryText(const std::vector<uint8_t>& e, int which) {
    // Skips the texts before the one wanted, each by its length plus its NUL. For the type name of
    // MAIN.st.v that is 30 + 9 + 1 = 40. The lengths stand at 24, 26 and 28.
    size_t at = KEP_SYMBOL_HEAD_BYTES;
    for (int i = 0; i < which; ++i) at += KepEntryU16(e.data() + 24 + 2 * i) + 1;
    return std::string(reinterpret_cast<const char*>(e.data() + at), KepEntryU16(e.data() + 24 + 2 * which));
}

TEST_F(DispatchTest, ComposedEntriesCarryTheTypesAttributesAndNameWhatAPointerReaches) {
    PathSymbols table;
    ASSERT_TRUE(server.AddMemoryArea(kArea, 0, fx.memory, sizeof fx.memory));
    ASSERT_EQ(Write(0xF00D, 0, table.Block()).result, 0u);

    const Answer member = ReadWrite(0xF009, 0, 1000, Name("MAIN.st.v"));
    ASSERT_EQ(member.result, 0u);
    const std::vector<uint8_t>& e = member.data;
    ASSERT_TRUE(KepCheckSymbolEntry(e.data(), e.size()));
    // The structure starts at 16 and v lies 4 bytes into it, so the offset is 20. Size 4 and id 19
    // are UNITVAL's.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 4, e.begin() + 20), Bytes({kArea, 20, 4, 19}));
    EXPECT_EQ(KepEntryU16(e.data() + 20), KEP_SYMFLAG_GUID | KEP_SYMFLAG_ATTRIBUTES);
    EXPECT_EQ(EntryText(e, 1), "UNITVAL");
    EXPECT_EQ(EntryText(e, 2), "a length");
    // Behind the texts: the type's GUID, then its two attributes, and the entry ends there.
    const uint8_t block[] = {2, 0, 4, 2, 'u', 'n', 'i', 't', 0, 'm', 'm', 0, 5, 2, 's', 'c', 'a', 'l', 'e', 0, '1', '0', 0};
    // 30 bytes of head, then MAIN.st.v, UNITVAL and the comment with their NULs: 30 + 10 + 8 + 9 =
    // 57. With the GUID's 16 bytes and 23 of attributes the entry has 96, and the exact size shows
    // that nothing else follows.
    const size_t texts = KEP_SYMBOL_HEAD_BYTES + 10 + 8 + 9;
    ASSERT_EQ(e.size(), texts + 16 + sizeof block);
    EXPECT_EQ(Word(e, 0), e.size());
    EXPECT_EQ(std::memcmp(e.data() + texts, &table.unitGuid, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + texts + 16, e.end()), std::vector<uint8_t>(block, block + sizeof block));

    // What the pointer reaches is named by its own type; the pointer itself stays as published.
    const Answer target = ReadWrite(0xF009, 0, 1000, Name("MAIN.p^"));
    ASSERT_EQ(target.result, 0u);
    EXPECT_EQ(EntryText(target.data, 0), "MAIN.p^");
    EXPECT_EQ(EntryText(target.data, 1), "INT");
    EXPECT_EQ(Word(target.data, 16), 2u);
    // What a pointer reaches has no fixed group and offset, as it moves with the pointer's value.
    // Group 0xF014 with offset 0 stands in the entry instead, beside the target's size.
    EXPECT_EQ(std::vector<uint8_t>(target.data.begin() + 4, target.data.begin() + 16), Bytes({0xF014, 0, 2}));
    const Answer pointer = ReadWrite(0xF009, 0, 1000, Name("MAIN.p"));
    ASSERT_EQ(pointer.result, 0u);
    EXPECT_EQ(EntryText(pointer.data, 1), "POINTER TO INT");
}

// Without DINT and INT in the table, members, elements and pointer targets
// of those types are sized and named by their type names.
TEST_F(DispatchTest, PathsIntoTypesTheTableLacks) {
    PathSymbols table;
    ASSERT_TRUE(server.AddMemoryArea(kArea, 0, fx.memory, sizeof fx.memory));
    // ST, the array and the pointer stay in the table while the types they name are missing, so
    // sizes and ids can come only from the names.
    ASSERT_EQ(Write(0xF00D, 0, table.Block({"DINT", "INT"})).result, 0u);
    const struct {
        const char* path;
        uint32_t group, offset, size;
        const char* typeName;
        uint32_t typeId;
    } rows[] = {
        {"MAIN.st.a", kArea, 16, 4, "DINT", 3},
        {"MAIN.arr[2]", kArea, 2, 2, "INT", 2},
        {"MAIN.p^", 0xF014, 0, 2, "INT", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const Answer info = ReadWrite(0xF007, 0, 12, Name(r.path));
        ASSERT_EQ(info.result, 0u);
        EXPECT_EQ(info.data, Bytes({r.group, r.offset, r.size}));
        const Answer entry = ReadWrite(0xF009, 0, 1000, Name(r.path));
        ASSERT_EQ(entry.result, 0u);
        EXPECT_EQ(EntryText(entry.data, 1), r.typeName);
        EXPECT_EQ(Word(entry.data, 16), r.typeId);
        EXPECT_EQ(KepEntryU16(entry.data.data() + 20), 0u) << "no type entry to take a GUID from";
    }
    const int32_t a = -5;
    // st.a lies at 16. A negative value is used so that all four bytes matter; a member taken for
    // a shorter one would not compare equal.
    std::memcpy(fx.memory + 16, &a, 4);
    const Answer h = ReadWrite(0xF003, 0, 4, Name("MAIN.st.a"));
    ASSERT_EQ(h.result, 0u);
    EXPECT_EQ(Read(0xF005, Word(h.data, 0), 4).data, Bytes({uint32_t(a)}));
}

// A re-resolved path is handed over with its NUL: paths of 500 to 511 bytes
// keep their handles across an online change; one of 512 does not fit the
// path buffer and is invalidated.
TEST_F(DispatchTest, LongPathsKeepTheirHandlesAcrossAnOnlineChange) {
    qxtest::KepSixSymbols set;
    ASSERT_TRUE(server.AddMemoryArea(kArea, 0, fx.memory, sizeof fx.memory));
    const size_t lengths[] = {499, 500, 511, 512};
    std::vector<std::string> names, paths;
    // A deque does not move its elements when one is added at the end, so the addresses collected
    // below stay valid.
    std::deque<CKepAddSymbol> symbols;
    for (size_t i = 0; i < 4; ++i) {
        // The symbol's name, then ".a": a path of the given length.
        names.push_back(std::string(lengths[i] - 7, char('w' + i)));
        // MAIN. and .a add seven characters to the name, hence lengths[i] - 7; for 512 the name
        // has 505. The letters w to z keep the four names different.
        paths.push_back("MAIN." + names[i] + ".a");
        // Each symbol gets 16 bytes of its own, so the four fill the 64 bytes of memory and every
        // handle has a value that belongs to it alone.
        symbols.emplace_back("MAIN.", names[i].c_str(), &set.stType, kArea, uint32_t(16 * i), 0, nullptr);
    }
    set.symbols.clear();
    for (CKepAddSymbol& s : symbols) set.symbols.push_back(&s);
    ASSERT_EQ(Write(0xF00D, 0, set.Block()).result, 0u);
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(paths[i].size(), lengths[i]);
        std::vector<uint8_t> name = Name(paths[i].c_str());
        name.push_back(0);  // at 500 bytes and more a name needs its NUL
        const Answer h = ReadWrite(0xF003, 0, 4, name);
        ASSERT_EQ(h.result, 0u) << lengths[i];
        handles.push_back(Word(h.data, 0));
        const int32_t value = int32_t(100 + i);
        std::memcpy(fx.memory + 16 * i, &value, 4);
    }

    ASSERT_EQ(Write(0xF00D, 0, set.Block(kepfixture::kMaxDyn, 1)).result, 0u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lengths[i]);
        const Answer read = Read(0xF005, handles[i], 4);
        // The path buffer must hold the NUL as well, so 511 characters are the longest path that
        // can be resolved again. The handle with 512 was valid until the change and is the single
        // one counted as invalidated.
        if (lengths[i] < KEP_PATH_BYTES) {
            EXPECT_EQ(read.result, 0u);
            EXPECT_EQ(read.data, Bytes({uint32_t(100 + i)}));
        } else {
            EXPECT_EQ(read.result, KEPERR_SYMBOLNOTACTIVE);
        }
    }
    EXPECT_EQ(Word(Read(0xF00F, 0, 64).data, 24), 1u) << "invalidated";
}

}  // namespace

namespace {

// The owner's areas of a link test: A.arr (the fixture's INT[5] over the
// fixture's memory) and the link symbol Z.link.
struct LinkAreas {
    qxtest::KepSixSymbols types;
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    std::vector<uint8_t> arrBlock, linkBlock;
    KepSymbolArea arr{}, link{};

    // Builds a block for one symbol and the types it uses. The bytes are copied and the library's
    // block freed, so the result depends on neither the symbol nor the library's memory.
    static std::vector<uint8_t> BlockOf(CKepAddSymbol* symbol) {
        CKepAddSymbol* list[] = {symbol};
        void* raw = nullptr;
        if (KepCreateSymbolBlock(1, list, &raw) != S_OK) return {};
        const auto* p = static_cast<const uint8_t*>(raw);
        std::vector<uint8_t> block(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        MemFree(raw);
        return block;
    }
    // The symbols are needed only until their blocks are written. The areas then point into
    // arrBlock and linkBlock, which is why those are members and must not change afterwards.
    LinkAreas() {
        CKepAddSymbol a("A.", "arr", &types.arrType, kArea, 0, 0, nullptr);
        CKepAddSymbol z("Z.", "link", &dint, 0xF01D, 0, 0, nullptr);
        arrBlock = BlockOf(&a);
        linkBlock = BlockOf(&z);
        arr = kepfixture::AreaOf(arrBlock);
        link = kepfixture::AreaOf(linkBlock);
    }
};

class LinkCarryTest : public DispatchTest {
protected:
    LinkAreas areas;
    // Three peers differing in net address and port, so a handle given to one can be told from a
    // handle given to another.
    const LumAddress c = Peer(30001, 11), d = Peer(30002, 12), e = Peer(30003, 13);

    void SetUp() override {
        fx.Install(server);
        ASSERT_FALSE(areas.arrBlock.empty());
        // The first argument of PerformSymbolOnlineChange is the area to add and the second the
        // one to remove; with both null the table is rebuilt with the same content.
        // ReplaceSymbolArea takes the old area first and the new one second.
        ASSERT_EQ(server.PerformSymbolOnlineChange(&areas.arr, nullptr), 0u);
        ASSERT_EQ(server.PerformSymbolOnlineChange(&areas.link, nullptr), 0u);
        for (size_t k = 0; k < sizeof fx.memory; ++k) fx.memory[k] = static_cast<uint8_t>(k + 1);
    }
    uint32_t HandleFor(const LumAddress& peer, const char* path) {
        // The temporary made by Name lives until the end of this statement, so its data outlasts
        // the call.
        server.KepReadWriteInd(&peer, ++invoke, 0xF003, 0, 4, uint32_t(std::strlen(path)), Name(path).data());
        const Answer a = Last(true);
        EXPECT_EQ(a.result, 0u) << path;
        return a.result ? 0 : Word(a.data, 0);
    }
    uint32_t Link(const LumAddress& peer, uint32_t handle) {
        // Handle 0 clears the link. Any other handle makes the link take a reference of its own,
        // so the peer may release its handle afterwards.
        return Write(0xF01E, LinkSymbol(), Bytes({handle}), &peer).result;
    }
    uint32_t LinkSymbol() {
        // Looked up anew each time, because a change builds a new table and an earlier slot would
        // belong to the old one. 6 is the length of the name.
        KepSymbolSlot* slot = server.table->symbols.Find("Z.link", 6);
        return slot ? slot->handle : 0;
    }
    // What a handle reads, as its holder sees it.
    std::vector<uint8_t> ReadAs(const LumAddress& peer, uint32_t handle, uint32_t length) {
        const Answer a = Read(0xF005, handle, length, &peer);
        return a.result ? std::vector<uint8_t>{} : a.data;
    }
    // Array elements are two bytes wide; the other paths used here are read with four.
    static uint32_t Width(const char* path) { return std::strstr(path, "arr") ? 2 : 4; }
    uint32_t Invalidated() { return Word(Read(0xF00F, 0, 64).data, 24); }
};

// A link holds its own entry in every table it is carried into: the number
// stays taken, so no other client is handed it and clearing the link gives
// back that entry only.
TEST_F(LinkCarryTest, ALinkCarriedThroughChangesFreesOnlyItsOwnEntry) {
    for (bool byReplace : {false, true}) {
        SCOPED_TRACE(byReplace ? "ReplaceSymbolArea" : "PerformSymbolOnlineChange");
        const uint32_t element = HandleFor(c, "A.arr[2]");
        ASSERT_EQ(Link(c, element), 0u);
        // Two changes that alter nothing, because a link carried correctly once could still lose
        // its entry when the carried copy is itself carried.
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(byReplace ? server.ReplaceSymbolArea(&areas.arr, &areas.arr)
                                : server.PerformSymbolOnlineChange(nullptr, nullptr),
                      0u);
        }
        // The client lets go, and from here the link alone keeps the entry. Its number must
        // therefore still count as taken.
        ASSERT_EQ(Write(0xF006, element, {}, &c).result, 0u);

        // Six new entries ask for six numbers. Had the link's number been freed by mistake, one of
        // these would have received it, and clearing the link would then free an entry that D
        // holds.
        const char* paths[] = {"MAIN.arr[1]", "MAIN.arr[3]", "MAIN.arr[4]", "MAIN.arr[5]", "MAIN.st.a", "MAIN.d"};
        std::vector<uint32_t> held;
        std::vector<std::vector<uint8_t>> values;
        for (const char* path : paths) {
            held.push_back(HandleFor(d, path));
            values.push_back(ReadAs(d, held.back(), Width(path)));
            ASSERT_EQ(values.back().size(), Width(path)) << path;
        }
        ASSERT_EQ(Link(c, 0), 0u);
        // Drawn right after the link gave its entry back. It may reuse the link's number but none
        // of D's.
        const uint32_t other = HandleFor(e, "MAIN.st.b");
        EXPECT_EQ(std::count(held.begin(), held.end(), other), 0) << "a number D holds handed to E";
        for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(ReadAs(d, held[i], Width(paths[i])), values[i]) << paths[i];
        for (uint32_t h : held) EXPECT_EQ(Write(0xF006, h, {}, &d).result, 0u);
        EXPECT_EQ(Write(0xF006, other, {}, &e).result, 0u);
        // With D, E and the link all done, a count above 0 would mean a reference taken by a
        // change and not returned. The second pass also starts from this empty state.
        EXPECT_EQ(server.table->pools.InUse(), 0u) << "every entry given back";
    }
}

// A link whose element went away holds an invalidated entry of the new
// table; clearing the link takes it off that list, and later changes go on.
TEST_F(LinkCarryTest, ALinkToARemovedElementLeavesNothingBehind) {
    const uint32_t element = HandleFor(c, "A.arr[2]");
    ASSERT_EQ(Link(c, element), 0u);
    // Released before the change, so the link is the only holder when the element goes away.
    ASSERT_EQ(Write(0xF006, element, {}, &c).result, 0u);
    ASSERT_EQ(server.PerformSymbolOnlineChange(nullptr, &areas.arr), 0u);
    EXPECT_EQ(Invalidated(), 0u) << "no client holds the element's entry";
    // Takes an entry while the link still holds its dead one, so the later checks can show that
    // the two do not get mixed up.
    const uint32_t taken = HandleFor(d, "MAIN.st.a");
    ASSERT_NE(taken, 0u);
    EXPECT_EQ(server.PerformSymbolOnlineChange(nullptr, nullptr), 0u);
    // Adds the element's area again, with no old area to take out.
    EXPECT_EQ(server.ReplaceSymbolArea(nullptr, &areas.arr), 0u);
    EXPECT_EQ(Invalidated(), 0u);
    EXPECT_EQ(ReadAs(d, taken, 4), std::vector<uint8_t>(fx.memory + kepfixture::kSt, fx.memory + kepfixture::kSt + 4));
    EXPECT_EQ(Link(c, 0), 0u);
    EXPECT_EQ(Write(0xF006, taken, {}, &d).result, 0u);
    EXPECT_EQ(server.table->pools.InUse(), 0u);
}

}  // namespace

namespace {

// U.s, whose members a and b lie apart in the old type and on one place in
// the new: two entries clients hold resolve to equal ones after the change.
struct OverlapAreas {
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    GUID apartGuid{0x55540001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    GUID overGuid{0x55540002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
    // Both members are four bytes long. Here b lies behind a; in overItems both start at 0, so
    // after the change the paths U.s.a and U.s.b lead to the same place with the same type.
    CKepAddDataitem apartItems[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &dint, 4)};
    CKepAddDataitem overItems[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &dint, 0)};
    CKepAddStructDatatype apartType{"UAPART", &apartGuid, 2, apartItems, 8, 0, nullptr};
    CKepAddStructDatatype overType{"UOVER", &overGuid, 2, overItems, 8, 0, nullptr};
    std::vector<uint8_t> apartBlock, overBlock;
    KepSymbolArea apart{}, over{};

    OverlapAreas() {
        CKepAddSymbol a("U.", "s", &apartType, kArea, 0, 0, nullptr);
        CKepAddSymbol o("U.", "s", &overType, kArea, 0, 0, nullptr);
        apartBlock = LinkAreas::BlockOf(&a);
        overBlock = LinkAreas::BlockOf(&o);
        apart = kepfixture::AreaOf(apartBlock);
        over = kepfixture::AreaOf(overBlock);
    }
};

// Every entry a client holds keeps its number through every later change,
// wherever it sits: also one carried beside an equal entry of its tree, and
// a link's. Several peers; no number any of them holds is handed to another.
TEST_F(LinkCarryTest, EntriesThatResolveAlikeKeepTheirNumbersThroughLaterChanges) {
    OverlapAreas u;
    ASSERT_FALSE(u.apartBlock.empty());
    ASSERT_FALSE(u.overBlock.empty());
    const LumAddress f = Peer(30004, 14);
    for (bool byReplace : {false, true}) {
        SCOPED_TRACE(byReplace ? "ReplaceSymbolArea" : "PerformSymbolOnlineChange");
        // Each pass begins by adding U.s and ends by removing it, so the second starts from the
        // same table as the first.
        ASSERT_EQ(server.PerformSymbolOnlineChange(&u.apart, nullptr), 0u);
        // C holds a alone; D and F share one entry for b. Once F has linked it and let go, that
        // entry has two holders left, D and the link.
        const uint32_t a = HandleFor(c, "U.s.a"), b = HandleFor(d, "U.s.b"), linked = HandleFor(f, "U.s.b");
        ASSERT_NE(a, b);
        ASSERT_EQ(linked, b) << "one entry for one path";
        ASSERT_EQ(Link(f, linked), 0u);
        ASSERT_EQ(Write(0xF006, linked, {}, &f).result, 0u);
        // The old form is exchanged for the new one by either route; note that the two functions
        // take their areas in opposite order.
        ASSERT_EQ(byReplace ? server.ReplaceSymbolArea(&u.apart, &u.over)
                            : server.PerformSymbolOnlineChange(&u.over, &u.apart),
                  0u);
        // Before the change b read bytes 4 to 7, now both members read bytes 0 to 3. A handle that
        // still showed the old place would differ.
        const std::vector<uint8_t> at0(fx.memory, fx.memory + 4);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(byReplace ? server.ReplaceSymbolArea(&u.over, &u.over)
                                : server.PerformSymbolOnlineChange(nullptr, nullptr),
                      0u);
        }
        // The first five paths must get numbers nobody holds. The last two may share an entry
        // already held, as E asks for the very paths that C and D have, so the comparison leaves
        // them out.
        const char* paths[] = {"MAIN.arr[1]", "MAIN.arr[3]", "MAIN.arr[4]", "MAIN.st.a", "MAIN.d", "U.s.a", "U.s.b"};
        std::vector<uint32_t> taken;
        for (const char* path : paths) taken.push_back(HandleFor(e, path));
        const KepSymbolSlot* link = server.table->symbols.Find("Z.link", 6);
        ASSERT_NE(link, nullptr);
        // U.s.a and U.s.b are one entry now: E shares one of those held.
        for (uint32_t held : {a, b, link->linkedHandle})
            EXPECT_EQ(std::count(taken.begin(), taken.end() - 2, held), 0) << std::hex << held << " handed out again";
        EXPECT_EQ(ReadAs(c, a, 4), at0);
        EXPECT_EQ(ReadAs(d, b, 4), at0);
        // Each holder gives back only its own: the others still read.
        ASSERT_EQ(Link(f, 0), 0u);
        // C goes first while D still reads: the two numbers lead to equal entries, and releasing
        // one must not take the other with it.
        ASSERT_EQ(Write(0xF006, a, {}, &c).result, 0u);
        EXPECT_EQ(ReadAs(d, b, 4), at0);
        ASSERT_EQ(Write(0xF006, b, {}, &d).result, 0u);
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(ReadAs(e, taken[i], Width(paths[i])).size(), Width(paths[i])) << paths[i];
            EXPECT_EQ(Write(0xF006, taken[i], {}, &e).result, 0u);
        }
        EXPECT_EQ(server.table->pools.InUse(), 0u) << "every entry given back";
        EXPECT_EQ(Invalidated(), 0u);
        ASSERT_EQ(server.PerformSymbolOnlineChange(nullptr, &u.over), 0u);
    }
}

}  // namespace

namespace {

// A number no client was given (a link of another's chain) names no handle:
// every request by it is answered as for a number never taken, and the
// chain it belongs to stays whole.
TEST_F(MethodChainTest, ALinkOfAChainIsNoHandle) {
    ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
    const uint32_t handle = Handle("MAIN.ref#m1");
    ASSERT_TRUE(KepIsDynamicHandle(handle));
    const KepDynSymbol* entry = server.KepGetDynSymbolArrayEntry(handle, server.table);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->next, nullptr) << "a reference makes a chain";
    // part is the number of the chain's second link, which exists but was given to no client.
    // never lies 0x100 above the handle and belongs to nothing.
    const uint32_t part = entry->next->handle, never = handle + 0x100;
    const std::function<uint32_t(uint32_t)> requests[] = {
        [&](uint32_t h) { return Read(0xF005, h, 4).result; },
        [&](uint32_t h) { return ReadWrite(0xF005, h, 4, {}).result; },
        [&](uint32_t h) { return Write(0xF005, h, Bytes({1})).result; },
        [&](uint32_t h) { return Add(0xF005, h, 4, 3, 0, 0).result; },
        [&](uint32_t h) { return Write(0xF006, h, {}).result; },
    };
    for (size_t k = 0; k < std::size(requests); ++k) {
        // The answer for a number never taken is found first and used as the yardstick, so the
        // test needs no fixed code per request, only that it is an error and the same for both.
        const uint32_t expected = requests[k](never);
        EXPECT_NE(expected, 0u) << k;
        EXPECT_EQ(requests[k](part), expected) << "request " << k;
    }
    // Takes new entries after the refused release of part. Had that release freed the link, its
    // number could come back here and the first chain would lose its end.
    const uint32_t other = Handle("MAIN.ref84#m1");
    EXPECT_NE(other, part) << "the chain's link handed out again";
    EXPECT_EQ(Read(0xF005, handle, 4).data, Bytes({0x11223344}));
    EXPECT_EQ(Write(0xF006, other, {}).result, 0u);
    EXPECT_EQ(Write(0xF006, handle, {}).result, 0u);
    EXPECT_EQ(server.table->pools.InUse(), 0u);
}

}  // namespace
