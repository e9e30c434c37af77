// The timed queue on its own: look-up by time, push and pop with growth and
// drops, sizes that do not fit, and a queue taken down under its users.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "qxtesselmodules/timedqueue.h"
#include "tests/tessel/tesselfixture.h"

namespace {

// Each sample's data is its time, so a look-up shows which sample it chose.
class TimedQueueTest : public qxtessel::TesselTest {
protected:
    // Deinit comes first, so the queue gives its arrays back before the base class finishes with
    // the host. For tests that call Deinit themselves this is a second call.
    void TearDown() override {
        queue.Deinit();
        TesselTest::TearDown();
    }
    HRESULT Init(uint32_t capacity, uint32_t maximum, uint32_t element = 8) {
        return queue.Init(&host.server, element, capacity, maximum);
    }
    // One buffer serves as both times and data. count returns what the queue left in n: the number
    // stored, or, when the push is refused for its size, the number that would still have fitted.
    HRESULT Push(std::vector<int64_t> times, uint32_t* count = nullptr, uint16_t mode = 0) {
        std::vector<uint64_t> t(times.begin(), times.end());
        uint32_t n = uint32_t(t.size());
        t.reserve(1);  // a real buffer also for a push of nothing
        const HRESULT hr = queue.Push(t.data(), t.data(), &n, 8, mode);
        if (count) *count = n;
        return hr;
    }
    // The stored times, oldest first, left in place.
    std::vector<int64_t> Stored() {
        // Pop with 1 as its last argument copies without removing. The buffers have a spare
        // element so that they exist for an empty queue too; the return leaves it out.
        uint32_t n = queue.GetCount();
        std::vector<uint64_t> t(n + 1), d(n + 1);
        EXPECT_EQ(queue.Pop(t.data(), d.data(), &n, 8, 1), S_OK);
        EXPECT_EQ(t, d) << "data and times came apart";
        return {t.begin(), t.begin() + n};
    }
    uint64_t Allocations() const { return host.allocator.Allocations(); }

    CTimedQueue queue;
};

TEST_F(TimedQueueTest, LookUpByTimeChoosesDropsAndAnswers) {
    struct Case {
        int64_t time;
        int16_t mode, policy;
        uint8_t option;
        HRESULT hr;
        int64_t delivered;  // -1: nothing delivered
        std::vector<int64_t> after;
    };
    const std::vector<int64_t> all{10, 20, 30};
    // Mode 0 takes the sample at or before the time, 1 the one at or after it, 2 the nearest, 3 an
    // exact match. For a time outside the stored range, policy 0 delivers the nearer end and
    // policy 1 refuses. Samples before the lower neighbour are dropped, whichever one is
    // delivered: 15 in mode 1 delivers 20 yet keeps 10. At 35 the drop happens even when the
    // answer is an error, while a nonzero option is refused before anything moves.
    const Case cases[] = {
        {20, 0, 0, 0, S_OK, 20, {20, 30}},
        {20, 1, 0, 0, S_OK, 20, {20, 30}},
        {20, 2, 0, 0, S_OK, 20, {20, 30}},
        {15, 0, 0, 0, S_OK, 10, all},
        {15, 1, 0, 0, S_OK, 20, all},
        {15, 2, 0, 0, S_OK, 10, all},  // equal distances: the earlier
        {16, 2, 0, 0, S_OK, 20, all},
        {15, 3, 0, 0, E_FAIL, -1, all},
        {15, 4, 0, 0, E_NOTIMPL, -1, all},
        {5, 0, 0, 0, S_OK, 10, all},
        {5, 0, 2, 0, E_NOTIMPL, -1, all},
        {5, 0, 1, 0, E_FAIL, -1, all},
        {-1, 0, 0, 0, S_OK, 10, all},  // all ones lies before every sample
        {-1, 0, 1, 0, E_FAIL, -1, all},
        {35, 0, 0, 0, S_OK, 30, {30}},
        {35, 3, 0, 0, S_OK, 30, {30}},  // after the newest the mode is not looked at
        {35, 0, 1, 0, E_FAIL, -1, {30}},
        {35, 2, 2, 0, E_NOTIMPL, -1, {30}},
        {20, 0, 0, 1, E_NOTIMPL, -1, all},
        {35, 0, 0, 7, E_NOTIMPL, -1, all},
    };
    ASSERT_EQ(Init(8, 8), S_FALSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " mode " << c.mode << " policy " << c.policy
                                        << " option " << int(c.option));
        // Look-ups drop samples, so each row starts again from the same three.
        queue.Clear();
        ASSERT_EQ(Push(all), S_OK);
        // No stored sample has the time -1, so finding it afterwards shows that a failed look-up
        // left the output alone.
        int64_t out = -1;
        EXPECT_EQ(queue.GetByTime(c.time, &out, c.mode, c.policy, c.option), c.hr);
        EXPECT_EQ(out, c.delivered);
        EXPECT_EQ(Stored(), c.after);
    }
}

TEST_F(TimedQueueTest, LookUpEdges) {
    int64_t out = 0;
    ASSERT_EQ(Init(3, 3), S_FALSE);
    // An empty queue is noticed before mode and policy are judged: even mode 4 and policy 2 get
    // TESSEL_E_NOSAMPLE.
    for (int16_t mode : {0, 1, 2, 3, 4})
        for (int16_t policy : {0, 1, 2}) EXPECT_EQ(queue.GetByTime(7, &out, mode, policy, 0), TESSEL_E_NOSAMPLE);
    // A null output is noticed before the queue is found empty, and a nonzero option before the
    // null output.
    EXPECT_EQ(queue.GetByTime(7, nullptr, 0, 0, 0), E_INVALIDARG);
    EXPECT_EQ(queue.GetByTime(7, nullptr, 0, 0, 1), E_NOTIMPL);

    // Full, and the lower sample is the oldest: delivered, nothing dropped, still full.
    ASSERT_EQ(Push({10, 20, 30}), S_OK);
    EXPECT_EQ(queue.GetByTime(15, &out, 0, 0, 0), S_OK);
    EXPECT_EQ(out, 10);
    EXPECT_EQ(queue.GetCount(), 3u);
    EXPECT_EQ(queue.GetFreeCount(), 0u);
    uint32_t one = 1;
    EXPECT_EQ(Push({40}, &one), QX_E_INVALIDSIZE);
    EXPECT_EQ(one, 0u);

    // Distances as unsigned: the extremes of the time range compare without overflow.
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    queue.Clear();
    ASSERT_EQ(Push({lo, hi}), S_OK);
    // From 0 it is 2^63 down to lo and 2^63 - 1 up to hi, so hi is nearer by one. The first
    // distance does not fit a signed 64-bit value.
    EXPECT_EQ(queue.GetByTime(0, &out, 2, 0, 0), S_OK);
    EXPECT_EQ(out, hi);
}

// A source looking up rising times walks each sample about once: what it
// passes is dropped, across the wrap of the ring.
TEST_F(TimedQueueTest, StreamingLookUpsConsumeAcrossTheWrap) {
    ASSERT_EQ(Init(4, 4), S_FALSE);
    int64_t next = 0;
    // At t = 0 the ring holds 10 to 40. The look-up at 20 drops 10, and the push of 50 before the
    // look-up at 25 goes into the freed slot.
    for (int64_t t = 0; t < 40; t += 5) {
        while (queue.GetFreeCount() > 0) ASSERT_EQ(Push({next += 10}), S_OK);
        int64_t out = -1;
        ASSERT_EQ(queue.GetByTime(t, &out, 0, 0, 0), S_OK);
        // The sample at or before t is t rounded down to a multiple of ten, 20 for 25. Before the
        // first sample the answer is that sample, 10.
        EXPECT_EQ(out, t < 10 ? 10 : t / 10 * 10);
        EXPECT_EQ(Stored().front(), out);
    }
}

TEST_F(TimedQueueTest, PushPopAndResize) {
    struct Case {
        const char* what;
        uint32_t capacity, maximum, stored, push;
        HRESULT hr;
        uint32_t count, capacityAfter, storedAfter;
    };
    // Growth adds twice the push, up to the maximum: 4 + 2 * 3 = 10, 4 + 2 * 2 = 8 cut to 6, and 0
    // + 2 * 2 = 4. If even the maximum cannot take the whole push, nothing is stored and count
    // tells the room left below the maximum, 5 - 4 = 1.
    const Case cases[] = {
        {"at the maximum, short of room", 4, 4, 3, 2, QX_E_INVALIDSIZE, 1, 4, 3},
        {"grows by twice the push", 4, 100, 4, 3, S_OK, 3, 10, 7},
        {"growth would stop short of the push", 4, 5, 4, 3, QX_E_INVALIDSIZE, 1, 4, 4},
        {"growth stops at the maximum, all fit", 4, 6, 4, 2, S_OK, 2, 6, 6},
        {"push of nothing", 4, 4, 4, 0, S_OK, 0, 4, 4},
        {"capacity 0, maximum 0", 0, 0, 0, 1, QX_E_INVALIDSIZE, 0, 0, 0},
        {"capacity 0 grows", 0, 9, 0, 2, S_OK, 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QX_SUCCEEDED(Init(c.capacity, c.maximum)));
        std::vector<int64_t> before;
        for (uint32_t i = 0; i < c.stored; ++i) before.push_back(i);
        ASSERT_EQ(Push(before), S_OK);
        std::vector<int64_t> more;
        for (uint32_t i = 0; i < c.push; ++i) more.push_back(100 + i);
        uint32_t count = 0;
        // Taken after the first push, so that just the second one's allocations are compared.
        const uint64_t allocations = Allocations();
        EXPECT_EQ(Push(more, &count), c.hr);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(queue.GetCapacity(), c.capacityAfter);
        if (QX_FAILED(c.hr)) {
            EXPECT_EQ(Allocations(), allocations) << "a refused push allocated";
            EXPECT_EQ(Stored(), before) << "a refused push stored part of itself";
        } else {
            before.insert(before.end(), more.begin(), more.end());
            EXPECT_EQ(Stored(), before);
        }
        EXPECT_EQ(queue.GetCount(), c.storedAfter);
        queue.Deinit();
    }
}

TEST_F(TimedQueueTest, ResizeKeepsTheOldestAndPopTakesWhatPeekShowed) {
    ASSERT_EQ(Init(5, 8), S_FALSE);
    ASSERT_EQ(Push({1, 2, 3, 4, 5}), S_OK);
    // Shrinking cuts at the new end: 4 and 5, the newest samples, are lost.
    EXPECT_EQ(queue.Resize(3), S_OK);
    EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(queue.GetFreeCount(), 0u);
    ASSERT_EQ(Push({6}), S_OK);  // grows again
    // The growth rule for a push of one: 3 + 2 * 1 = 5.
    EXPECT_EQ(queue.GetCapacity(), 5u);
    EXPECT_EQ(queue.Resize(20), S_FALSE);  // stops at the maximum
    EXPECT_EQ(queue.GetCapacity(), 8u);
    // 8 is within the maximum, so the request is met in full and the answer is S_OK rather than
    // S_FALSE.
    EXPECT_EQ(queue.Resize(8), S_OK);

    uint64_t t1[3], d1[3], t2[3], d2[3];
    uint32_t n = 3;
    EXPECT_EQ(queue.Pop(t1, d1, &n, 8, 1), S_OK);
    n = 3;
    EXPECT_EQ(queue.Pop(t2, d2, &n, 8, 0), S_OK);
    EXPECT_EQ(std::vector<uint64_t>(t1, t1 + 3), std::vector<uint64_t>(t2, t2 + 3));
    EXPECT_EQ(std::vector<uint64_t>(d1, d1 + 3), (std::vector<uint64_t>{1, 2, 3}));
    n = 3;
    EXPECT_EQ(queue.Pop(t2, d2, &n, 8, 0), S_FALSE);  // only 6 was left
    EXPECT_EQ(n, 1u);
    n = 3;
    // S_FALSE means fewer samples than asked for, and that includes none.
    EXPECT_EQ(queue.Pop(t2, d2, &n, 8, 0), S_FALSE);
    EXPECT_EQ(n, 0u);

    // A push in mode 1 empties first.
    ASSERT_EQ(Push({7, 8}), S_OK);
    ASSERT_EQ(Push({9}, nullptr, 1), S_OK);
    EXPECT_EQ(Stored(), (std::vector<int64_t>{9}));
}

TEST_F(TimedQueueTest, BadArgumentsChangeNothing) {
    ASSERT_EQ(Init(4, 4), S_FALSE);
    ASSERT_EQ(Push({1}), S_OK);
    uint64_t t[4] = {}, d[4] = {};
    uint32_t n = 1;
    // There is room for three more samples, so these refusals cannot come from a full queue.
    EXPECT_EQ(queue.Push(t, d, &n, 4, 0), E_INVALIDARG);  // element size
    EXPECT_EQ(queue.Push(nullptr, d, &n, 8, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Push(t, nullptr, &n, 8, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Push(t, d, nullptr, 8, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Pop(t, d, &n, 16, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Pop(nullptr, d, &n, 8, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Pop(t, nullptr, &n, 8, 0), E_INVALIDARG);
    EXPECT_EQ(queue.Pop(t, d, nullptr, 8, 0), E_INVALIDARG);
    EXPECT_EQ(Stored(), (std::vector<int64_t>{1}));

    // A lock that cannot be taken is the answer; nothing moves.
    host.realtime.FailEnter(QX_E_INVALIDSTATE);
    n = 1;
    // Mode 1 would empty the queue first; the sample still stored at the end shows that the lock
    // is taken before that.
    EXPECT_EQ(queue.Push(t, d, &n, 8, 1), QX_E_INVALIDSTATE);
    EXPECT_EQ(queue.Pop(t, d, &n, 8, 0), QX_E_INVALIDSTATE);
    EXPECT_EQ(queue.Clear(), QX_E_INVALIDSTATE);
    EXPECT_EQ(queue.GetByTime(5, d, 0, 0, 0), QX_E_INVALIDSTATE);
    host.realtime.FailEnter(0);
    EXPECT_EQ(Stored(), (std::vector<int64_t>{1}));
}

// Each operation, growth and the clear before a push included, takes the
// lock exactly once: the host section never has to admit its holder again.
TEST_F(TimedQueueTest, OneLockHoldPerOperation) {
    ASSERT_EQ(Init(1, 64), S_FALSE);
    // Compares the host's counters around one operation, so a nested second Enter fails the check
    // even if the host would allow it.
    auto once = [&](const char* what, auto&& op) {
        const uint64_t enters = host.realtime.EnterCalls(), leaves = host.realtime.LeaveCalls();
        op();
        EXPECT_EQ(host.realtime.EnterCalls() - enters, 1u) << what;
        EXPECT_EQ(host.realtime.LeaveCalls() - leaves, 1u) << what;
    };
    once("growing push", [&] { EXPECT_EQ(Push({1, 2, 3}), S_OK); });
    // The push before grew the queue to 1 + 2 * 3 = 7, so these 8 samples need both the clear and
    // another growth within one hold.
    once("clearing push", [&] { EXPECT_EQ(Push({4, 5, 6, 7, 8, 9, 10, 11}, nullptr, 1), S_OK); });
    once("resize", [&] { EXPECT_EQ(queue.Resize(4), S_OK); });
    once("look-up", [&] {
        int64_t out;
        // 4 is the oldest sample left after the resize, so this look-up drops nothing and the
        // count below stays at 4.
        EXPECT_EQ(queue.GetByTime(4, &out, 0, 0, 0), S_OK);
    });
    const uint64_t enters = host.realtime.EnterCalls();
    EXPECT_EQ(queue.GetCount(), 4u);
    EXPECT_EQ(queue.GetFreeCount(), 0u);
    EXPECT_EQ(host.realtime.EnterCalls(), enters) << "counts are read without the lock";
}

TEST_F(TimedQueueTest, SizesBeyond32BitsAreRefused) {
    struct Case {
        uint32_t element, capacity, maximum;
    };
    // Data and times are sized separately, and either can be the one that goes too far. In the
    // last row the data would fit, but 0x20000000 times of 8 bytes make 2^32.
    const Case cases[] = {
        {0x10000, 0x10000, 0x10000},     // data exactly 4 GiB
        {8, 0xFFFFFFFF, 0xFFFFFFFF},      // times beyond 32 bits
        {1, 0x20000000, 0x20000000},      // times exactly 4 GiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        const uint64_t allocations = Allocations();
        EXPECT_EQ(Init(c.capacity, c.maximum, c.element), QX_E_NOMEMORY);
        EXPECT_EQ(queue.GetCapacity(), 0u);
        EXPECT_EQ(Allocations(), allocations);
        queue.Deinit();
    }
    // A sign-widened maximum is legal; a resize past 32 bits is not, and keeps the queue.
    ASSERT_EQ(Init(2, 0xFFFF8000), S_FALSE);
    ASSERT_EQ(Push({1}), S_OK);
    const uint64_t allocations = Allocations();
    // The request is below the maximum, so nothing cuts it down; its times would need 0x20000000 *
    // 8 = 2^32 bytes.
    EXPECT_EQ(queue.Resize(0x20000000), QX_E_NOMEMORY);
    EXPECT_EQ(Allocations(), allocations);
    EXPECT_EQ(Stored(), (std::vector<int64_t>{1}));
    // Capacity 0 frees the arrays without allocating; a pop then takes nothing.
    EXPECT_EQ(queue.Resize(0), S_OK);
    EXPECT_EQ(Allocations(), allocations);
    EXPECT_EQ(host.allocator.LiveBlocks(), baseline);
    uint64_t t, d;
    uint32_t n = 1;
    EXPECT_EQ(queue.Pop(&t, &d, &n, 8, 0), S_FALSE);
    EXPECT_EQ(n, 0u);
}

// Deinit with an application pushing and popping on another thread: no call
// touches freed arrays or lock; afterwards pushes store and allocate nothing.
TEST_F(TimedQueueTest, DeinitUnderUsersAndAfter) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Init(2, 1000), S_FALSE);
        std::atomic<bool> stop{false};
        std::thread user([&] {
            uint64_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8}, d[8] = {};
            for (uint16_t i = 0; !stop.load(); ++i) {
                // Pushes of 1 to 8 samples, clearing first when i % 5 is 0, run against pops of 3,
                // so the queue keeps growing and shrinking in content. Results are ignored,
                // because Deinit may come at any point.
                uint32_t n = 1 + i % 8;
                queue.Push(t, d, &n, 8, i % 5 == 0 ? 1 : 0);
                n = 3;
                queue.Pop(t, d, &n, 8, 0);
            }
        });
        // The pause goes from 200 to 1150 microseconds over the rounds, so Deinit meets the user
        // thread at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 50));
        queue.Deinit();
        const uint64_t allocations = Allocations();
        uint64_t t[3] = {}, d[3] = {};
        uint32_t n = 3;
        // The user thread is still calling into the queue here. A queue taken down answers like
        // one with no room at all: the push is refused and 0 samples would fit.
        EXPECT_EQ(queue.Push(t, d, &n, 8, 1), QX_E_INVALIDSIZE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(queue.GetCount(), 0u);
        EXPECT_EQ(Allocations(), allocations);
        stop = true;
        // The join has to come before the next round's Init, as the thread uses the same queue
        // until it ends.
        user.join();
        EXPECT_EQ(host.allocator.LiveBlocks(), baseline);
        EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
    }
}

// Random operations against a plain model: wrap-around, drops by look-up,
// refused pushes that store nothing.
TEST_F(TimedQueueTest, MatchesAModelUnderRandomOperations) {
    constexpr uint32_t kMaximum = 23;
    ASSERT_EQ(Init(3, kMaximum), S_FALSE);
    std::deque<int64_t> model;
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(12345);
    int64_t clock = 0;
    for (int step = 0; step < 20000; ++step) {
        const uint32_t op = rng() % 4;
        if (op == 0) {
            const uint32_t n = rng() % 9;
            std::vector<int64_t> times;
            // Times rise by 1 to 3 and go on rising after a refused push, so the model stays
            // sorted and free of duplicates for the look-ups.
            for (uint32_t i = 0; i < n; ++i) times.push_back(clock += 1 + rng() % 3);
            uint32_t count = 0;
            const HRESULT hr = Push(times, &count);
            // The maximum decides, not the current capacity, because the queue grows on demand.
            // With 20 stored, a push of 5 is refused and count is 23 - 20 = 3.
            if (model.size() + n <= kMaximum) {
                ASSERT_EQ(hr, S_OK);
                model.insert(model.end(), times.begin(), times.end());
            } else {
                ASSERT_EQ(hr, QX_E_INVALIDSIZE);
                ASSERT_EQ(count, kMaximum - model.size());
            }
        } else if (op == 1) {
            uint32_t n = rng() % 6;
            const uint32_t want = n;
            const uint16_t peek = uint16_t(rng() % 2);
            std::vector<uint64_t> t(n + 1), d(n + 1);
            queue.Pop(t.data(), d.data(), &n, 8, peek);
            ASSERT_EQ(n, std::min<size_t>(want, model.size()));
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(int64_t(t[i]), model[i]);
                ASSERT_EQ(d[i], t[i]);
            }
            if (!peek) model.erase(model.begin(), model.begin() + n);
        } else if (op == 2 && !model.empty()) {
            // Ranges from 3 before the oldest sample to 16 after it, so some look-ups fall before
            // everything stored.
            const int64_t time = model.front() + int64_t(rng() % 20) - 3;
            int64_t out = -1;
            const HRESULT hr = queue.GetByTime(time, &out, 0, 0, 0);
            ASSERT_EQ(hr, S_OK);
            auto lower = model.end();
            // Finds the last sample not later than time. If there is none, the oldest is expected
            // and nothing is dropped; otherwise the samples before the found one go and it stays
            // itself.
            for (auto it = model.begin(); it != model.end() && *it <= time; ++it) lower = it;
            const int64_t want = lower == model.end() ? model.front() : *lower;
            ASSERT_EQ(out, want);
            if (lower != model.end()) model.erase(model.begin(), lower);
        } else if (op == 3 && rng() % 50 == 0) {
            // Zero can be drawn too, which leaves a queue that has to grow from nothing at the
            // next push. Shrinking loses the newest samples, hence pop_back below.
            const uint32_t capacity = rng() % 30;
            queue.Resize(capacity);
            const uint32_t kept = std::min(capacity, kMaximum);
            while (model.size() > kept) model.pop_back();
        }
        ASSERT_EQ(queue.GetCount(), model.size()) << "step " << step;
    }
}

}  // namespace
