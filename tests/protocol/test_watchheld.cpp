// What a peer makes the server keep once its request is answered: a
// notification holds memory for what it can send, a download what it brings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepwatchserver.h"
#include "kepsymbolfixture.h"
#include "protocoltest.h"

namespace {

uint32_t WordOf(const std::vector<uint8_t>& v, size_t at) {
    uint32_t w = 0;
    if (at + 4 <= v.size()) std::memcpy(&w, v.data() + at, 4);
    return w;
}

// The stream of each notification the server sent, in order.
std::vector<std::vector<uint8_t>> Streams(const std::vector<qxtest::KepSentFrame>& sent) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : sent) {
        if (f.command == KEPCMD_DEVICENOTIFICATION && !f.response)
            out.emplace_back(f.payload.begin() + 4, f.payload.end());
    }
    return out;
}

// The samples of a one-stamp stream: {handle, bytes}.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Samples(const std::vector<uint8_t>& s) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    EXPECT_EQ(WordOf(s, 0), 1u) << "one stamp";
    size_t at = 16;
    for (uint32_t i = 0, n = WordOf(s, 12); i < n && at + 8 <= s.size(); ++i) {
        const uint32_t size = WordOf(s, at + 4);
        out.push_back({WordOf(s, at), std::vector<uint8_t>(s.begin() + at + 8, s.begin() + at + 8 + size)});
        at += 8 + size;
    }
    EXPECT_EQ(at, s.size());
    return out;
}

class HeldByNotificationsTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    qxprotocoltest::HeapBase base{heap};  // watch tables live on the control base's memory
    static constexpr uint8_t kNet[6] = {10, 0, 0, 7, 1, 1};
    LumAddress peer = LumAddress::Make(kNet, 30000);
    uint32_t invoke = 0;

    // The last answer's payload.
    std::vector<uint8_t> Answer(qxtest::KepTestServer& server) {
        EXPECT_FALSE(server.sent.empty());
        if (server.sent.empty()) return {};
        std::vector<uint8_t> payload = server.sent.back().payload;
        server.sent.clear();
        return payload;
    }
    uint32_t HandleOf(qxtest::KepTestServer& server, const char* name) {
        server.KepReadWriteInd(&peer, ++invoke, 0xF003, 0, 4, static_cast<uint32_t>(std::strlen(name)), name);
        const std::vector<uint8_t> a = Answer(server);
        EXPECT_EQ(WordOf(a, 0), 0u) << name;
        return WordOf(a, 8);
    }

    struct Watched {
        std::vector<std::vector<uint8_t>> streams;
        uint64_t largestAsked;
    };
    // 64 on-change notifications of the length on one value, checked before
    // and after the value changes: the streams sent, and the largest block
    // asked of the heap while they were added.
    Watched Watch(const char* name, uint32_t length, uint32_t byte, uint8_t flip) {
        Watched w{};
        kepfixture::FixtureServer fx;
        qxtest::KepTestServer& server = fx.server;
        EXPECT_EQ(fx.Load(), 0u);
        EXPECT_EQ(server.CreateWatchTables(10, 5), 0u);
        const uint32_t handle = HandleOf(server, name);
        server.time = 1000;
        heap.ResetLargestRequest();
        for (int i = 0; i < 64; ++i) {
            KepNotificationAttrib a{};
            a.length = length;
            a.transMode = 4;
            a.maxDelay = 100;
            server.KepAddDeviceNotificationInd(&peer, ++invoke, KEPIG_SYM_VALBYHND, handle, &a);
            EXPECT_EQ(WordOf(Answer(server), 0), 0u);
        }
        w.largestAsked = heap.LargestRequest();
        server.CheckWatchTable(1000, 0);
        server.CheckWatchTable(1050, 0);
        fx.values[byte] ^= flip;
        server.CheckWatchTable(1060, 0);
        server.CheckWatchTable(1100, 0);
        w.streams = Streams(server.sent);
        return w;
    }
};

TEST_F(HeldByNotificationsTest, AHugeLengthHoldsOnlyWhatTheValueCanSend) {
    struct Row {
        const char* name;
        uint32_t size;  // what a read of the value answers
        uint32_t byte;  // where the value lies in the fixture's memory
        uint8_t flip;
        std::vector<uint8_t> before, after;
    };
    const Row rows[] = {
        {"MAIN.i16", 2, kepfixture::kI16, 0x03, {7, 0}, {4, 0}},  // a static handle
        {"MAIN.arr[2]", 2, 2, 0x80, {0, 0}, {0x80, 0}},          // a dynamic one
        {"MAIN.b", 1, 16, 0x01, {0}, {1}},                         // one bit
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Watched asked = Watch(row.name, row.size, row.byte, row.flip);
        const Watched huge = Watch(row.name, 0xFFF000, row.byte, row.flip);
        EXPECT_LT(huge.largestAsked, 64u << 10) << "nothing sized by the length asked";
        EXPECT_EQ(huge.streams, asked.streams) << "the same streams as for the value's size";

        ASSERT_EQ(huge.streams.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const auto samples = Samples(huge.streams[k]);
            ASSERT_EQ(samples.size(), 64u);
            for (uint32_t i = 0; i < 64; ++i) {
                EXPECT_EQ(samples[i].first, i + 1);
                EXPECT_EQ(samples[i].second, k == 0 ? row.before : row.after);
            }
        }
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "all of it goes with the server";
}

}  // namespace

namespace {

class HeldByDownloadsTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
};

// A download's maximum of dynamic symbols is a limit: a 64-byte descriptor
// naming the whole handle range reserves no entry, and entries are made as
// handles are taken.
TEST_F(HeldByDownloadsTest, TheDynamicMaximumIsALimitNotAReservation) {
    static constexpr uint8_t kNet[6] = {10, 0, 0, 7, 1, 1};
    const LumAddress peer = LumAddress::Make(kNet, 30000);
    {
        qxtest::KepTestServer server;
        uint8_t descriptor[64] = {3, 0, 64};
        const uint32_t everything = KEP_DYN_MAX;
        std::memcpy(descriptor + 20, &everything, 4);
        heap.ResetLargestRequest();
        server.KepWriteInd(&peer, 1, 0xF01C, 0, sizeof descriptor, descriptor);
        ASSERT_FALSE(server.sent.empty());
        EXPECT_EQ(WordOf(server.sent.back().payload, 0), 0u);
        ASSERT_NE(server.table, nullptr);
        EXPECT_EQ(server.table->pools.Maximum(), KEP_DYN_MAX);
        EXPECT_LT(heap.LargestRequest(), 256u << 10) << "nothing sized by the maximum named";
        EXPECT_EQ(server.table->pools.Get(KEP_DYN_HANDLE | (KEP_DYN_MAX - 1)), nullptr) << "not made";
    }
    {
        // Handles still come from the lowest numbers, one block made for them.
        kepfixture::FixtureServer fx;
        size_t bytes = 0;
        void* block = fx.set.MakeBlock(&bytes);
        ASSERT_NE(block, nullptr);
        heap.ResetLargestRequest();
        ASSERT_EQ(fx.server.InstallBlock(block, bytes, KEP_DYN_MAX), 0u);
        MemFree(block);
        const char name[] = "MAIN.arr[3]";
        fx.server.KepReadWriteInd(&peer, 2, 0xF003, 0, 4, sizeof name - 1, name);
        ASSERT_FALSE(fx.server.sent.empty());
        EXPECT_EQ(WordOf(fx.server.sent.back().payload, 0), 0u);
        EXPECT_EQ(WordOf(fx.server.sent.back().payload, 8) & 0xFFFFFF, KEP_DYN_HANDLE);
        EXPECT_LT(heap.LargestRequest(), 256u << 10);
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

}  // namespace
