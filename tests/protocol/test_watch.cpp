// Notification entries, clients and watch tables over a small host: due
// rules, stream packing, returned streams and the table operations.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepwatch.h"
#include "protocoltest.h"

namespace {

// One call of WatchSend. The bytes are copied out of the caller's buffer, so a test can still
// decode them after the call has returned.
struct Sent {
    LumAddress client;
    std::vector<uint8_t> stream;
};

// Values by (group, offset); every stream handed over is kept.
class WatchHost final : public KepWatchHost {
public:
    // Copies no more than the length asked and reports back how much that was: 64 asked of a
    // 2-byte value gives 2. A missing key fails and leaves the length as it was, so a test makes a
    // later read fail by erasing the key.
    uint32_t WatchRead(uint32_t group, uint32_t offset, uint32_t* length, void* buffer) noexcept override {
        auto it = values.find({group, offset});
        if (it == values.end()) return KEPERR_INVALIDOFFSET;
        const uint32_t n = *length < it->second.size() ? *length : static_cast<uint32_t>(it->second.size());
        // An empty vector may answer null from data(), which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(buffer, it->second.data(), n);
        *length = n;
        return 0;
    }
    uint64_t WatchNow() noexcept override { return now; }
    // The table's number is part of the time, so a stamp shows which table's clock it came from:
    // 7000 for table 1 reads 7001.
    uint64_t WatchTableTime(uint32_t table) noexcept override { return tableTime + table; }
    uint32_t WatchSend(const LumAddress& client, uint32_t length, const void* stream) noexcept override {
        const auto* p = static_cast<const uint8_t*>(stream);
        sent.push_back({client, std::vector<uint8_t>(p, p + length)});
        return 0;
    }
    bool WatchBusy() noexcept override { return busy; }
    KepDynSymbol* WatchDynamic(uint32_t handle) noexcept override {
        auto it = dynamics.find(handle);
        return it == dynamics.end() ? nullptr : it->second;
    }
    // at() throws for an unknown handle, and an exception that leaves a noexcept function ends the
    // process. A symbol must therefore stand in dynamics before an entry retains it.
    void WatchRetain(uint32_t handle) noexcept override { ++dynamics.at(handle)->references; }
    void WatchRelease(uint32_t handle) noexcept override { --dynamics.at(handle)->references; }
    uint32_t WatchPairResultSize(KepDynSymbol*) noexcept override { return pairSize; }
    uint32_t WatchCall(KepDynSymbol*, KepWatchCall which, bool, void* output, uint32_t* length,
                       uint32_t* callResult) noexcept override {
        calls.push_back(which);
        // The second method of a pair answers a number of its own, so a test can change the value
        // and the change signal independently.
        const uint32_t v = which == KepWatchCall::PairSecond ? changeCounter : value;
        std::memcpy(output, &v, *length < 4 ? *length : 4);
        *length = *length < 4 ? *length : 4;
        *callResult = 0;
        return 0;
    }

    // Group 0xF005 is fixed here because the fixture's Add registers under the same group. A
    // second Set on an offset replaces the value, which is how tests make it change.
    void Set(uint32_t offset, std::vector<uint8_t> bytes) { values[{0xF005, offset}] = std::move(bytes); }

    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> values;
    std::map<uint32_t, KepDynSymbol*> dynamics;
    std::vector<Sent> sent;
    std::vector<KepWatchCall> calls;
    uint64_t now = 0;
    uint64_t tableTime = 0;
    bool busy = false;
    uint32_t pairSize = 4;
    uint32_t changeCounter = 0;
    uint32_t value = 0;
};

// The net address stays the same and the port alone tells one test client from another.
LumAddress Client(uint16_t port = 30000) {
    const uint8_t net[6] = {10, 0, 0, 7, 1, 1};
    return LumAddress::Make(net, port);
}

// The attribute is zeroed first, so fields without a parameter here are 0. Times use the same unit
// as the times given to Check.
KepNotificationAttrib Attrib(uint32_t length, uint32_t mode, uint32_t maxDelay, uint32_t cycle) {
    KepNotificationAttrib a{};
    a.length = length;
    a.transMode = mode;
    a.maxDelay = maxDelay;
    a.cycleTime = cycle;
    return a;
}

// Copies the bytes because a field may start at an unaligned place, for example after a 2-byte
// sample. The caller makes sure that four bytes are there.
uint32_t U32(const std::vector<uint8_t>& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint64_t U64(const std::vector<uint8_t>& s, size_t at) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

// A stream as {time, {handle, bytes}...} per stamp; checks that the lengths add up.
struct Stamp {
    uint64_t time;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> samples;
};
// Walks the layout: a 4-byte stamp count, then per stamp an 8-byte time and a 4-byte sample count,
// then per sample a 4-byte handle, a 4-byte size and the bytes. One stamp with one 2-byte sample
// takes 4 + 12 + 8 + 2 = 26 bytes. Sizes are taken from the stream as they stand, and the end
// position is compared with the stream's length after the walk.
std::vector<Stamp> Decode(const std::vector<uint8_t>& s) {
    std::vector<Stamp> out;
    size_t at = 4;
    for (uint32_t i = 0, n = U32(s, 0); i < n; ++i) {
        Stamp stamp{U64(s, at), {}};
        const uint32_t count = U32(s, at + 8);
        at += 12;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t size = U32(s, at + 4);
            stamp.samples.push_back({U32(s, at), std::vector<uint8_t>(s.begin() + at + 8, s.begin() + at + 8 + size)});
            at += 8 + size;
        }
        out.push_back(stamp);
    }
    EXPECT_EQ(at, s.size());
    return out;
}

// The order of the members matters: they are destroyed in reverse, so the tables go first, while
// the host they call and the heap are still there.
class WatchTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::HeapBase base{heap};
    WatchHost host;
    KepWatchTables tables{host};

    // Folds both outcomes into one number, the new handle on success and the error code otherwise,
    // so a test compares a single value. After Create the handles start at 1.
    uint32_t Add(const KepNotificationAttrib& a, uint32_t offset = 0x01000003, const LumAddress& c = Client(),
                 uint32_t dynamic = 0) {
        uint32_t handle = 0;
        const uint32_t code = tables.Add(c, 0xF005, offset, a, dynamic, nullptr, 0, &handle);
        return code ? code : handle;
    }
    // Answers null unless the table exists and holds exactly one client, so a non-null result also
    // proves that no second client was made.
    CKepWatchClient* OnlyClient(uint32_t table) {
        CKepWatchClients* t = tables.Table(table);
        return t && t->GetSize() == 1 ? t->GetAt(0) : nullptr;
    }
};

// A value shorter than the length asked, of a size the host cannot tell
// beforehand: the shadow holds what the first read gave, and the streams are
// those of a peer that asked for the value's size.
TEST_F(WatchTest, OnChangeSendsFirstValueThenChangesAtHeartbeat) {
    // The first length equals the value's size and the second exceeds it; all expectations below
    // must hold for both.
    for (const uint32_t length : {2u, 64u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(tables.Create(10, 5), 0u);
        host.sent.clear();
        host.Set(0x01000003, {7, 0});
        host.now = 1000;
        ASSERT_EQ(Add(Attrib(length, 4, 100, 0)), 1u);

        // The first check falls on the very time of the add, yet the initial value goes out
        // without waiting for the delay of 100.
        ASSERT_EQ(tables.Check(1000, 0), 0u);
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].stream.size(), 26u);
        EXPECT_EQ(host.sent[0].client, Client());
        auto stamps = Decode(host.sent[0].stream);
        ASSERT_EQ(stamps.size(), 1u);
        EXPECT_EQ(stamps[0].time, 1000u);
        ASSERT_EQ(stamps[0].samples.size(), 1u);
        EXPECT_EQ(stamps[0].samples[0].first, 1u);
        EXPECT_EQ(stamps[0].samples[0].second, (std::vector<uint8_t>{7, 0}));

        // Nothing has changed at 1050, so this check leaves no stamp; the next stream holds just
        // the one of 1060.
        tables.Check(1050, 0);
        host.Set(0x01000003, {8, 0});
        tables.Check(1060, 0);
        EXPECT_EQ(host.sent.size(), 1u);  // changed, but kept until the heartbeat
        tables.Check(1100, 0);
        ASSERT_EQ(host.sent.size(), 2u);
        stamps = Decode(host.sent[1].stream);
        ASSERT_EQ(stamps.size(), 1u);
        // The stamp bears the time of the check that saw the change, not 1100, when the stream was
        // sent.
        EXPECT_EQ(stamps[0].time, 1060u);
        ASSERT_EQ(stamps[0].samples.size(), 1u);
        EXPECT_EQ(stamps[0].samples[0].second, (std::vector<uint8_t>{8, 0}));
        tables.Check(1200, 0);
        EXPECT_EQ(host.sent.size(), 2u) << "no change, nothing sent";
        tables.Delete();
    }
}

TEST_F(WatchTest, DueRulesByModeAndCycle) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(0x01000003, {7, 0});
    // Samples at +0, +94 and +95 after the add (maximum delay 0: every check flushes).
    struct Row {
        uint32_t mode, cycle;
        // Streams expected from each of the three checks, counted separately because the list is
        // cleared before each one.
        size_t sent[3];
    };
    const Row rows[] = {
        {3, 100, {0, 0, 1}},  // threshold cycle - tick / 2 = 95
        {3, 10, {1, 1, 1}},   // not above the tick: every check
        {2, 100, {0, 0, 0}},
        {10, 100, {0, 0, 0}},
        {5, 0, {1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        tables.Delete();
        // Fresh tables for each row set the handle count back, which is why the add below expects
        // handle 1 every time.
        ASSERT_EQ(tables.Create(10, 5), 0u);
        host.now = 5000;
        ASSERT_EQ(Add(Attrib(2, row.mode, 0, row.cycle)), 1u);
        const uint64_t at[3] = {0, 94, 95};
        for (int k = 0; k < 3; ++k) {
            host.sent.clear();
            tables.Check(5000 + at[k], 0);
            EXPECT_EQ(host.sent.size(), row.sent[k]) << "at +" << at[k];
        }
    }
}

TEST_F(WatchTest, TableChoiceAndAddErrors) {
    uint32_t handle = 0;
    EXPECT_EQ(tables.Add(Client(), 0xF005, 1, Attrib(2, 4, 0, 0), 0, nullptr, 0, &handle), KEPERR_NOTINIT);
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1, 2});
    struct Row {
        // The table is looked at only where the answer is 0; refused rows just carry a 0 there.
        uint32_t mode, cycle, length, answer, table;
    };
    const Row rows[] = {
        {20, 0, 2, 0, 5},
        {5, 2, 2, 0, 3},
        {4, 0, 2, 0, 1},
        {5, 9, 2, KEPERR_INVALIDPARM, 0},
        {5, 0xFFFFFFFF, 2, KEPERR_INVALIDPARM, 0},
        {6, 0xFFFFFFFF, 2, KEPERR_INVALIDPARM, 0},
        {31, 0, 2, KEPERR_INVALIDPARM, 0},
        {4, 0, 0xFFFFFFF0, KEPERR_INVALIDWATCHSIZE, 0},
        {3, 0, 0x1000000 - 60, KEPERR_INVALIDWATCHSIZE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const uint32_t before = tables.NextHandle();
        // The port is built from mode and cycle to give the accepted rows a client each: mode 5
        // with cycle 2 becomes port 502, mode 4 with cycle 0 port 400. The cast keeps the low 16
        // bits, so a cycle of 0xFFFFFFFF with mode 5 gives 499.
        const uint32_t answer = Add(Attrib(row.length, row.mode, 0, row.cycle), 1, Client(uint16_t(row.mode * 100 + row.cycle)));
        if (row.answer) {
            EXPECT_EQ(answer, row.answer);
            // An add refused for its parameters must not use up a handle.
            EXPECT_EQ(tables.NextHandle(), before);
        } else {
            EXPECT_EQ(answer, before);
            ASSERT_NE(tables.Table(row.table), nullptr);
            EXPECT_EQ(tables.Table(row.table)->GetSize(), 1);
            tables.Table(row.table)->GetAt(0)->Address();
        }
    }
    // A second notification of the same client grows its buffer, one of length 0 is refused.
    host.Set(2, std::vector<uint8_t>(6000));
    // Port 400 is the client that the row with mode 4 put in table 1. Mode 3 with cycle 0 lands in
    // the same table, so this entry joins that client instead of making another.
    ASSERT_GT(Add(Attrib(6000, 3, 0, 0), 2, Client(400)), 0u);
    CKepWatchClient* c = OnlyClient(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->BufferSize(), 6000u + 25);
    EXPECT_EQ(Add(Attrib(0, 3, 0, 0), 2, Client(400)), KEPERR_INVALIDWATCHSIZE);
    // The row's entry and the one of 6000 bytes; the refused add left both in place.
    EXPECT_EQ(c->Count(), 2);
}

TEST_F(WatchTest, MinimumStreamSizeIsHeldBetween4096AndOneFrame) {
    struct Row {
        uint32_t value;
        uint64_t buffer;
    };
    // Small values are raised to 4096, 9000 is taken as it is, and the largest is cut to the
    // limit. In 32 bits 0xFFFFFFFF + 25 would wrap to 24, so the last row also guards against a
    // buffer that comes out tiny.
    const Row rows[] = {{0, 4096 + 25}, {1000, 4096 + 25}, {9000, 9000 + 25}, {0xFFFFFFFF, kKepWatchStreamLimit}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        tables.Delete();
        // Set while no tables exist, so the client added below gets its buffer under the new
        // minimum.
        tables.SetMinStreamSize(row.value);
        ASSERT_EQ(tables.Create(10, 5), 0u);
        host.Set(1, {1, 2});
        ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 1u);
        ASSERT_NE(OnlyClient(1), nullptr);
        EXPECT_EQ(OnlyClient(1)->BufferSize(), row.buffer);
    }
}

TEST_F(WatchTest, StreamsThatFillTheBufferGoOutAndTheEntryIsTriedAgain) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    for (uint32_t h = 1; h <= 3; ++h) {
        host.Set(h, std::vector<uint8_t>(1500, uint8_t(h)));
        ASSERT_EQ(Add(Attrib(1500, 3, 0, 0), h), h);
    }
    tables.Check(10, 0);
    // Two samples make 4 + 12 + 2 * 1508 = 3032 bytes. A third would bring that to 4540, above the
    // 4121 of the buffer, so the first stream leaves with two and the third sample opens a new
    // one.
    ASSERT_EQ(host.sent.size(), 2u);
    for (const Sent& s : host.sent) EXPECT_LE(s.stream.size(), 4096u + 25);
    auto first = Decode(host.sent[0].stream);
    auto second = Decode(host.sent[1].stream);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(first[0].samples.size(), 2u);
    ASSERT_EQ(second[0].samples.size(), 1u);
    EXPECT_EQ(second[0].samples[0].first, 3u);
    // The content counts as well: the entry tried again must deliver its own bytes, not just its
    // handle.
    EXPECT_EQ(second[0].samples[0].second[0], 3u);
}

TEST_F(WatchTest, StampsWaitForAFlushAndAFailedReadDropsTheEntry) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1, 0, 0, 0});
    host.Set(2, {2, 0, 0, 0});
    ASSERT_EQ(Add(Attrib(4, 3, 1000, 0), 1), 1u);  // heartbeat every 1000: samples wait
    ASSERT_EQ(Add(Attrib(4, 3, 1000, 0), 2), 2u);
    CKepWatchClient* c = OnlyClient(1);
    // Calls the client directly to see its answer bits. Only 100 of the 1000 has passed, so the
    // sample is written to the buffer but not sent.
    EXPECT_EQ(c->CheckAndSend(100), kKepWatchWritten);
    EXPECT_EQ(c->CheckAndSend(200), kKepWatchWritten);
    EXPECT_TRUE(host.sent.empty());

    host.values.erase({0xF005, 2});
    // The failed read asks for a flush: both stamps go out, the second with an empty sample of handle 2.
    EXPECT_EQ(c->CheckAndSend(300), kKepWatchWritten | kKepWatchRemoved);
    ASSERT_EQ(host.sent.size(), 1u);
    auto stamps = Decode(host.sent[0].stream);
    // One stamp for each of the checks at 100, 200 and 300; the check whose read failed still adds
    // its own.
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_EQ(stamps[2].time, 300u);
    ASSERT_EQ(stamps[2].samples.size(), 2u);
    EXPECT_TRUE(stamps[2].samples[1].second.empty());
    EXPECT_EQ(c->Count(), 1);
    // Back to just behind the 4-byte stamp count: the buffer is empty and ready for the next
    // stamp.
    EXPECT_EQ(c->WritePosition(), 4u);
}

TEST_F(WatchTest, FailedInitLeavesNothingBehind) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    // Counted after Create, so the tables' own blocks belong to the baseline and a difference can
    // only come from the adds.
    const size_t live = heap.LiveBlocks();
    // On-change entry on an address that cannot be read.
    EXPECT_EQ(Add(Attrib(2, 4, 100, 0), 77), KEPERR_INVALIDOFFSET);
    // Length 0 validates the address once.
    EXPECT_EQ(Add(Attrib(0, 3, 100, 0), 77), KEPERR_INVALIDOFFSET);
    EXPECT_EQ(tables.Table(1)->GetSize(), 0);
    tables.Table(1)->FreeExtra();  // the table's own room may stay; nothing else does
    EXPECT_EQ(heap.LiveBlocks(), live);

    // A shadow that cannot be had: refused at once, the existing client keeps its other entry.
    host.Set(1, {1, 2});
    // Handle 3, not 1: the two adds above failed at the read, after they had taken their handles.
    // A refusal for bad parameters, by contrast, leaves the count alone.
    ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 3u);
    heap.FailNth(1);  // the shadow (the array has room)
    EXPECT_EQ(Add(Attrib(2, 4, 0, 0), 1), KEPERR_NOMEMORY);
    heap.FailNth(0);
    EXPECT_EQ(OnlyClient(1)->Count(), 1);
    tables.Check(5, 0);
    ASSERT_EQ(host.sent.size(), 1u);
    // The surviving entry still sends, and nothing of the refused one shows up in the stream.
    EXPECT_EQ(Decode(host.sent[0].stream)[0].samples.size(), 1u);
}

TEST_F(WatchTest, ReturnedStreams) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1, 2});
    ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 1u);
    tables.Check(5, 0);
    tables.Returned(Client(999), 0x502);  // unknown: nothing happens
    tables.Returned(Client(), 0x502);
    ASSERT_TRUE(tables.Knows(Client()));
    CKepWatchEntry e{};
    ASSERT_TRUE(OnlyClient(1)->GetEntry(0, &e));
    // The multiplier starts at 1 and this one returned stream raised it to 2.
    EXPECT_EQ(e.GetMultiplier(), 2u);
    // This code removes the client at the first return, whatever its multiplier.
    tables.Returned(Client(), 0x745);
    EXPECT_FALSE(tables.Knows(Client()));
    EXPECT_EQ(tables.Table(1)->GetSize(), 0);

    // Past a multiplier of 1000 the client goes as well.
    ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 2u);
    tables.Check(6, 0);
    // From 1, 999 returns bring the multiplier to exactly 1000, which is still allowed; the one
    // after the loop makes it 1001 and the client goes.
    for (int i = 0; i < 999; ++i) tables.Returned(Client(), 0x502);
    EXPECT_TRUE(tables.Knows(Client()));
    tables.Returned(Client(), 0x502);
    EXPECT_FALSE(tables.Knows(Client()));
}

TEST_F(WatchTest, DeleteByOwnerOnly) {
    EXPECT_EQ(tables.Remove(Client(), 1), KEPERR_NOTINIT);
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1, 2});
    ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 1u);
    // Mode 20 belongs to table 5, so the same address now has a client in table 1 and another in
    // table 5.
    ASSERT_EQ(Add(Attrib(2, 20, 0, 0), 1), 2u);
    ASSERT_EQ(Add(Attrib(2, 20, 0, 0), 1), 3u);
    EXPECT_EQ(tables.Remove(Client(), 99), KEPERR_NOTIFYHNDINVALID);
    // Handle 1 exists but belongs to another port; the answer is the same as for a handle that
    // does not exist.
    EXPECT_EQ(tables.Remove(Client(5), 1), KEPERR_NOTIFYHNDINVALID);
    uint32_t clients = 0, sum = 0;
    KepWatchClientInfo list[4];
    tables.Describe(&clients, &sum, list, 4);
    // Clients are counted per table, so the one address counts twice.
    EXPECT_EQ(clients, 2u);
    EXPECT_EQ(sum, 3u);
    // The low byte is the table and the bits above it the number of entries: 0x101 is one entry in
    // table 1, 0x205 two in table 5.
    EXPECT_EQ(list[0].countAndTable, 0x101u);
    EXPECT_EQ(list[1].countAndTable, 0x205u);
    EXPECT_EQ(tables.Remove(Client(), 2), 0u);
    EXPECT_EQ(tables.Remove(Client(), 1), 0u);  // last of its client: the client goes
    EXPECT_EQ(tables.Table(1)->GetSize(), 0);
    EXPECT_EQ(tables.Table(5)->GetSize(), 1);
}

TEST_F(WatchTest, TableCheckAnswers) {
    EXPECT_EQ(tables.Check(1, 0), KEPERR_NOTINIT);
    ASSERT_EQ(tables.Create(10, 5), 0u);
    EXPECT_EQ(tables.Create(20, 9), 0u);  // tables exist: nothing changes
    // Create(10, 5) makes tables 0 to 5. The second call asked for 9 and a tick of 20, and neither
    // took effect.
    EXPECT_EQ(tables.Count(), 6u);
    EXPECT_EQ(tables.GetTick(), 10u);
    EXPECT_EQ(tables.Check(1, 4), 0u);  // empty table
    // Check counts from 0 where Table counts from 1: index 0 checks Table(1) and index 4 checks
    // Table(5), so index 5 is already past the end. Adding one to 0xFFFFFFFF would wrap to 0, and
    // that index must be refused too rather than reach table 0.
    EXPECT_EQ(tables.Check(1, 5), KEPERR_INVALIDPARM);
    EXPECT_EQ(tables.Check(1, 0xFFFFFFFF), KEPERR_INVALIDPARM);
    host.busy = true;
    EXPECT_EQ(tables.Check(1, 0), KEPERR_BUSY);
    host.busy = false;

    host.Set(1, {1, 2});
    ASSERT_EQ(Add(Attrib(2, 3, 0, 0), 1), 1u);
    host.tableTime = 7000;  // time 0: the table's own time (7000 + table 1)
    EXPECT_EQ(tables.Check(0, 0), 0u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(Decode(host.sent[0].stream)[0].time, 7001u);

    // As with Create, 8 asked gives 9 tables in all, and the client in table 1 must survive the
    // move to more tables.
    EXPECT_EQ(tables.Grow(8), 0u);
    EXPECT_EQ(tables.Count(), 9u);
    EXPECT_EQ(tables.Table(1)->GetSize(), 1);
    EXPECT_EQ(tables.Delete(), 0u);
    EXPECT_EQ(tables.NextHandle(), 1u);
    // Nothing may remain on the heap after Delete, neither tables nor clients nor their buffers.
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST_F(WatchTest, CyclicEntriesOfOnePeriodCheckTogether) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1});
    // With a period of 100, 1050 is rounded up to 1100. The second entry, added at 1170, would
    // come to 1200 by itself but adopts the first one's 1100, so both fall due in the same check.
    host.now = 1050;
    ASSERT_EQ(Add(Attrib(1, 3, 100, 0), 1), 1u);
    host.now = 1170;
    ASSERT_EQ(Add(Attrib(1, 3, 100, 0), 1), 2u);
    ASSERT_EQ(Add(Attrib(1, 3, 30, 0), 1), 3u);
    CKepWatchEntry e{};
    CKepWatchClient* c = OnlyClient(1);
    ASSERT_TRUE(c->GetEntry(0, &e));
    EXPECT_EQ(e.GetLastCheck(), 1100u);  // rounded up to the period
    ASSERT_TRUE(c->GetEntry(1, &e));
    EXPECT_EQ(e.GetLastCheck(), 1100u);  // took the first one's times
    EXPECT_EQ(e.GetLastHeartbeat(), 1100u);
    ASSERT_TRUE(c->GetEntry(2, &e));
    // 1170 is already a multiple of 30, so rounding leaves it, and no earlier entry has this
    // period to take times from.
    EXPECT_EQ(e.GetLastCheck(), 1170u);
    EXPECT_EQ(e.GetThreshold(), 0u);
}

// Lives on the test's stack, so Release merely counts down and deletes nothing. The count starts
// at 1 for the test's own reference.
class ShiftListener final : public IKepWatchListener {
public:
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOINTERFACE; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT AdjustTime(uint32_t word, uint64_t* time) noexcept override {
        *time += word * 1000;
        return 0;
    }
    uint32_t refs = 1;
};

TEST_F(WatchTest, ListenerMovesTheStampAndIsReleasedWithTheClient) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    host.Set(1, {1});
    ShiftListener listener;
    uint32_t handle = 0;
    ASSERT_EQ(tables.Add(Client(), 0xF005, 1, Attrib(1, 3, 0, 0), 0, &listener, 2, &handle), 0u);
    EXPECT_EQ(listener.refs, 2u);
    tables.Check(5, 0);
    ASSERT_EQ(host.sent.size(), 1u);
    // The word given to Add comes back in AdjustTime: 5 + 2 * 1000 = 2005.
    EXPECT_EQ(Decode(host.sent[0].stream)[0].time, 2005u);
    tables.Delete();
    EXPECT_EQ(listener.refs, 1u);
}

TEST_F(WatchTest, NotificationMethodPairSendsOnlyWhenTheSecondMethodChanges) {
    ASSERT_EQ(tables.Create(10, 5), 0u);
    KepDynSymbol pair{};
    pair.handle = 0x01800001;
    pair.references = 1;
    pair.flags = 0x800 | 0x2;
    // Registered before the add, because the host finds and retains symbols through this map. The
    // count of 1 above is the test's own reference.
    host.dynamics[pair.handle] = &pair;
    host.value = 0x11;
    // The symbol's handle serves both as the offset and as the dynamic handle.
    ASSERT_EQ(Add(Attrib(4, 4, 100, 0), pair.handle, Client(), pair.handle), 1u);
    EXPECT_EQ(pair.references, 2u);
    tables.Check(200, 0);
    ASSERT_EQ(host.sent.size(), 1u);
    auto stamps = Decode(host.sent[0].stream);
    ASSERT_EQ(stamps[0].samples.size(), 1u);
    EXPECT_EQ(U32(stamps[0].samples[0].second, 0), 0x11u);

    host.value = 0x22;  // the value alone does not count
    tables.Check(300, 0);
    tables.Check(400, 0);
    EXPECT_EQ(host.sent.size(), 1u);
    // Only now does the second method answer something new, so one more stream must have gone out
    // by the check at 500.
    host.changeCounter = 1;
    tables.Check(450, 0);
    tables.Check(500, 0);
    ASSERT_EQ(host.sent.size(), 2u);
    // The sample carries the first method's current value, not the counter that triggered it.
    EXPECT_EQ(U32(Decode(host.sent[1].stream)[0].samples[0].second, 0), 0x22u);

    EXPECT_EQ(tables.Remove(Client(), 1), 0u);
    EXPECT_EQ(pair.references, 1u);
    host.pairSize = 0;  // no second method
    EXPECT_EQ(Add(Attrib(4, 4, 100, 0), pair.handle, Client(), pair.handle), KEPERR_INVALIDPARM);
    // A refused add must leave the symbol's count where it was, or the symbol would stay held with
    // no entry using it.
    EXPECT_EQ(pair.references, 1u);
}

TEST_F(WatchTest, ArrayRunTakesItsFirstElementFromMappedMemory) {
    // A dynamic entry over three 2-byte elements, read in place.
    struct MapHost final : KepWatchHost {
        // Ordinary reads fail here, so the sample's bytes can only have come through WatchMap.
        uint32_t WatchRead(uint32_t, uint32_t, uint32_t*, void*) noexcept override { return KEPERR_INVALIDGRP; }
        uint64_t WatchNow() noexcept override { return 0; }
        uint32_t WatchSend(const LumAddress&, uint32_t length, const void* stream) noexcept override {
            last.assign(static_cast<const uint8_t*>(stream), static_cast<const uint8_t*>(stream) + length);
            return 0;
        }
        KepDynSymbol* WatchDynamic(uint32_t h) noexcept override { return h == run.handle ? &run : nullptr; }
        void* WatchMap(uint32_t, uint32_t, uint32_t* length) noexcept override {
            // Keeps the length asked for, so the test can see that the whole run was mapped and
            // not just one element.
            mapped = *length;
            return data;
        }
        KepDynSymbol run{};
        uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        uint32_t mapped = 0;
        std::vector<uint8_t> last;
    } mapHost;
    mapHost.run.handle = 0x01800007;
    mapHost.run.references = 1;
    const uint32_t count = 3, size = 2;
    // The run's area begins with the element count and the element size, four bytes each.
    std::memcpy(mapHost.run.area, &count, 4);
    std::memcpy(mapHost.run.area + 4, &size, 4);
    // Declared after its host and therefore destroyed before it; the fixture's own tables are not
    // used in this test.
    KepWatchTables own(mapHost);
    ASSERT_EQ(own.Create(10, 5), 0u);
    uint32_t handle = 0;
    ASSERT_EQ(own.Add(Client(), 0xF005, 0x01800007 + 1, Attrib(2, 3, 0, 0), mapHost.run.handle, nullptr, 0, &handle),
              0u);
    CKepWatchEntry e{};
    ASSERT_TRUE(own.Table(1)->GetAt(0)->GetEntry(0, &e));
    EXPECT_EQ(e.GetSamples(), 3u);
    EXPECT_EQ(e.GetDynamicHandle(), 0u);  // a plain element keeps no dynamic handle
    own.Check(10, 0);
    // Three elements of two bytes are mapped in one piece, although the attribute asks for 2 bytes
    // and the stream below carries just the first element.
    EXPECT_EQ(mapHost.mapped, 6u);
    auto stamps = Decode(mapHost.last);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].samples[0].second, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
