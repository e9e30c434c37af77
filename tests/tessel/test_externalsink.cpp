// The external sink: which output phases record, the times they carry, the
// full-queue callback, capacity changes in OP, and what it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "qxtesselmodules/tesselexternalcaller.h"
#include "tests/tessel/externalfixture.h"

namespace {

using namespace qxtessel;

// Runs the external sink's output phases and checks which of them record, what time and value each
// sample carries, and when the client is called. A phase is driven directly through Phase, by a
// host task or by an external caller's cycle. In OP, a phase with a client counts towards the
// divisor; a due one copies the watched value into the queue, and filling the queue calls the
// client. Drain takes the samples out again, which also decides when a changed capacity takes
// effect. Clients are unregistered at the end of a test so that the sink lets go of them.
class ExternalSinkTest : public ExternalIoTest {
protected:
    // Calls the sink as a task would, but without one by default; such samples carry a time of all
    // ones.
    HRESULT Phase(IQxComObject* sink, IQxTask* task = nullptr) {
        uint32_t state = 0;
        return Io(sink)->OutputUpdate(task, nullptr, &state, 0);
    }
    // Samples taken out of the sink: times and 8-byte values.
    static std::vector<std::pair<uint64_t, uint64_t>> Drain(IQxComObject* sink, uint32_t max = 16) {
        std::vector<uint64_t> t(max), d(max);
        // Goes in as the room in both arrays and comes back as the number of samples read.
        uint32_t n = max;
        SinkServer(sink)->ReadSamples(t.data(), d.data(), &n, 8, 0);
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (uint32_t i = 0; i < n; ++i) out.emplace_back(t[i], d[i]);
        return out;
    }
    CTesselExternalSink* OpSink(std::vector<std::pair<uint32_t, uint32_t>> params, HRESULT ps = S_FALSE) {
        auto* sink = Module<CTesselExternalSink>(8, std::move(params), ps);
        // EXPECT, since ASSERT does not compile in a function that returns a value.
        EXPECT_EQ(To(sink, QX_STATE_OP), S_OK);
        return sink;
    }
};

// Which of the output phases after SAFEOP to OP record; a divisor written in
// OP applies at once, and one lowered below the count records at the next phase.
TEST_F(ExternalSinkTest, CycleDivisor) {
    struct Case {
        const char* what;
        uint32_t divisor;
        int changeAfter;  // phases before the divisor is rewritten, -1: never
        uint32_t newDivisor;
        std::vector<int> recorded;  // phase numbers of the first 12
    };
    // The count survives a new divisor. Lowered from 5 to 2 after three phases, the fourth makes
    // 4, which is past 2, so it records and the count starts again: 6, 8, 10, 12. Raised from 3 to
    // 10 after two, it goes on from 2 and records at 10. A divisor of 0 acts like 1.
    const Case cases[] = {
        {"divisor 3", 3, -1, 0, {3, 6, 9, 12}},
        {"divisor 0", 0, -1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"divisor 1", 1, -1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"5 lowered to 2 after 3", 5, 3, 2, {4, 6, 8, 10, 12}},
        {"3 raised to 10 after 2", 3, 2, 10, {10}},
        {"4 lowered to 0 after 2", 4, 2, 0, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    AddTask(kHostTaskId);
    Bound({8});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* sink = OpSink({{kPidSinkCapacity, 16}, {kPidDivisor, c.divisor}});
        SinkClient& client = NewSinkClient();
        ASSERT_EQ(SinkServer(sink)->RegisterCallback(&client), S_OK);
        std::vector<int> recorded;
        for (int phase = 1; phase <= 12; ++phase) {
            // phase - 1 is the number of phases done. It is never negative, so -1 in the table
            // never matches.
            if (phase - 1 == c.changeAfter) {
                ASSERT_EQ(Set(sink, kPidDivisor, c.newDivisor), S_OK);
            }
            ASSERT_EQ(Phase(sink), S_OK);
            // Emptying the queue after each phase ties a sample to the phase that recorded it and
            // keeps the queue from filling.
            if (!Drain(sink).empty()) recorded.push_back(phase);
        }
        EXPECT_EQ(recorded, c.recorded);
        SinkServer(sink)->RegisterCallback(nullptr);
    }
}

TEST_F(ExternalSinkTest, NoClientRecordsNothingAndDoesNotCount) {
    AddTask(kHostTaskId);
    qxtest::Producer& watched = Bound({8});
    auto* sink = OpSink({{kPidSinkCapacity, 4}, {kPidDivisor, 3}});
    // Had these five been counted against the divisor of 3, a phase before the third with a client
    // would record.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Phase(sink), S_OK);
    EXPECT_TRUE(Drain(sink).empty());
    SinkClient& client = NewSinkClient();
    ASSERT_EQ(SinkServer(sink)->RegisterCallback(&client), S_OK);
    watched.Write<uint64_t>(0, 0, 42);
    Phase(sink);
    Phase(sink);
    EXPECT_TRUE(Drain(sink).empty()) << "phases without a client were counted";
    Phase(sink);
    auto samples = Drain(sink);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].first, ~uint64_t{0}) << "no task: all ones";
    EXPECT_EQ(samples[0].second, 42u);

    // Without a pointer but also without a client: S_OK.
    SinkServer(sink)->RegisterCallback(nullptr);
    // The sink made next gets no pointer to the watched data, yet still reaches OP.
    watched.RefuseImagePtr(QX_E_INVALIDSIZE);
    auto* unbound = OpSink({}, S_OK);
    // The client is looked at before the pointer, so the missing pointer becomes an error only
    // once somebody listens.
    EXPECT_EQ(Phase(unbound), S_OK);
    SinkServer(unbound)->RegisterCallback(&client);
    EXPECT_EQ(Phase(unbound), QX_E_INVALIDSTATE);
    SinkServer(unbound)->RegisterCallback(nullptr);
}

// Times are the task's: 0, ct, 2ct ... under an external caller.
TEST_F(ExternalSinkTest, TimesOfAnExternalCaller) {
    constexpr uint32_t kCallerId = 0x07000030;
    auto* caller = Make<CTesselExternalCaller>(kCallerId);
    ASSERT_EQ(Set(caller, TESSEL_PID_CYCLETIME, 2500), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    // Bound to the caller's id, so that the caller's RunCycle runs the sink's output phase.
    qxtest::Producer& watched = Bound({8}, kCallerId);
    auto* sink = OpSink({{kPidSinkCapacity, 8}, {kPidDivisor, 2}});
    SinkClient& client = NewSinkClient();
    SinkServer(sink)->RegisterCallback(&client);
    auto* task = Part<IQxRTimeTask>(caller, IID_IQxTask);
    for (uint64_t i = 0; i < 6; ++i) {
        watched.Write<uint64_t>(0, 0, i);
        ASSERT_EQ(task->RunCycle(), S_OK);
    }
    // Cycles 1 to 6 run at 0, 2500, ... 12500 and write 0 to 5. A divisor of 2 records cycles 2, 4
    // and 6: times 1, 3 and 5 times 2500 with the values 1, 3 and 5.
    const std::vector<std::pair<uint64_t, uint64_t>> want{{2500, 1}, {7500, 3}, {12500, 5}};
    EXPECT_EQ(Drain(sink), want);
    SinkServer(sink)->RegisterCallback(nullptr);
    ASSERT_EQ(To(sink, QX_STATE_SAFEOP), S_OK);
}

TEST_F(ExternalSinkTest, FullQueueCallbackAndCapacityChanges) {
    qxtest::Task& task = AddTask(kHostTaskId, 10);
    Bound({8});
    auto* sink = OpSink({{kPidSinkCapacity, 4}});
    SinkClient& client = NewSinkClient();
    SinkServer(sink)->RegisterCallback(&client);
    auto phases = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(Phase(sink, &task), S_OK);
            // Sets the time for the next phase, starting over at 10 with each use of the lambda.
            // After phases(3) the task stands at 30, which is the time the fourth phase reports.
            task.SetTime((i + 1) * 10);
        }
    };
    phases(3);
    // Three samples in a queue for four: no call yet.
    EXPECT_TRUE(client.calls.empty());
    phases(1);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].count, 4u);
    EXPECT_EQ(client.calls[0].time, 30u);
    // Nothing taken: the next due phase empties, records one, calls nobody.
    phases(1);
    EXPECT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(Drain(sink).size(), 1u);

    // Raised to 8 in OP: the maximum was set at PREOP to SAFEOP.
    ASSERT_EQ(Set(sink, kPidSinkCapacity, 8), S_OK);
    phases(4);
    ASSERT_EQ(client.calls.size(), 2u);
    // Still full at 4, because a capacity raised in OP cannot pass the maximum fixed earlier.
    EXPECT_EQ(client.calls[1].count, 4u);
    // Lowered to 2: applied once the queue is empty.
    ASSERT_EQ(Set(sink, kPidSinkCapacity, 2), S_OK);
    // The four samples recorded before the change are still there; draining them lets the 2 take
    // effect.
    EXPECT_EQ(Drain(sink).size(), 4u);
    phases(2);
    ASSERT_EQ(client.calls.size(), 3u);
    EXPECT_EQ(client.calls[2].count, 2u);
    // Lowered to 0: the arrays go; each due phase calls (t, 0).
    ASSERT_EQ(Set(sink, kPidSinkCapacity, 0), S_OK);
    EXPECT_EQ(Drain(sink).size(), 2u);
    // Taken after the drain but before the next phase, because the arrays are freed in a due phase
    // and not by the parameter write.
    const size_t blocks = host.allocator.LiveBlocks();
    phases(2);
    ASSERT_EQ(client.calls.size(), 5u);
    // The queue holds nothing at capacity 0, so the client is told of no samples.
    EXPECT_EQ(client.calls[4].count, 0u);
    EXPECT_EQ(host.allocator.LiveBlocks(), blocks - 2) << "arrays still held at capacity 0";
    SinkServer(sink)->RegisterCallback(nullptr);
}

// Capacity 0 from the start: each due phase calls (t, 0), and Read inside
// gives the bytes of that moment.
TEST_F(ExternalSinkTest, CapacityZeroReadsInTheCallback) {
    qxtest::Producer& watched = Bound({8});
    AddTask(kHostTaskId);
    auto* sink = Module<CTesselExternalSink>(8);
    IQxTesselExternalSinkServer* server = SinkServer(sink);
    uint64_t out = 0;
    EXPECT_EQ(server->Read(8, &out), QX_E_INVALIDSTATE) << "before SAFEOP to OP";
    ASSERT_EQ(To(sink, QX_STATE_OP), S_OK);
    // The size has to equal the 8 bytes watched; a shorter read is refused, not cut.
    EXPECT_EQ(server->Read(7, &out), QX_E_INVALIDSIZE);
    EXPECT_EQ(server->Read(8, nullptr), E_INVALIDARG);
    SinkClient& client = NewSinkClient();
    std::vector<uint64_t> seen;
    client.onCall = [&](uint64_t, uint32_t count) {
        EXPECT_EQ(count, 0u);
        uint64_t v = 0;
        // Read enters the sink again from inside its own phase, on the same thread, and has to
        // succeed there.
        EXPECT_EQ(server->Read(8, &v), S_OK);
        seen.push_back(v);
        return S_OK;
    };
    server->RegisterCallback(&client);
    for (uint64_t i = 5; i < 8; ++i) {
        watched.Write<uint64_t>(0, 0, i);
        EXPECT_EQ(Phase(sink), S_OK);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{5, 6, 7}));
    SinkClient& other = NewSinkClient();
    // A client that is not the registered one is refused, and the registered one keeps its
    // reference.
    EXPECT_EQ(server->UnregisterCallback(&other), E_INVALIDARG);
    EXPECT_EQ(client.Refs(), 1u);
    EXPECT_EQ(server->UnregisterCallback(&client), S_OK);
    EXPECT_EQ(client.Refs(), 0u);
}

// A lock the host refuses is the phase's answer on a host task; nothing is recorded.
TEST_F(ExternalSinkTest, LockFailureOnAHostTask) {
    qxtest::Task& task = AddTask(kHostTaskId);
    Bound({8});
    auto* sink = OpSink({{kPidSinkCapacity, 4}});
    SinkClient& client = NewSinkClient();
    SinkServer(sink)->RegisterCallback(&client);
    host.realtime.FailEnter(QX_E_NOTSUPPORTED);
    // Here the host task runs the sink's phase, and the refused lock comes back as the result of
    // the whole cycle.
    EXPECT_EQ(task.RunCycle(), QX_E_NOTSUPPORTED);
    host.realtime.FailEnter(0);
    EXPECT_TRUE(Drain(sink).empty());
    EXPECT_EQ(task.RunCycle(), S_OK);
    // One sample, from the second cycle; the refused one left nothing behind.
    EXPECT_EQ(Drain(sink).size(), 1u);
    SinkServer(sink)->RegisterCallback(nullptr);
}

TEST_F(ExternalSinkTest, QueuesBeyond32BitsStayInPreop) {
    struct Case {
        uint32_t size, capacity;
    };
    // 0x10000 * 0x10000 is 2^32, which cut to 32 bits would be 0. 8 * 0xFFFFFFFF is 0x7FFFFFFF8,
    // which would be cut to 0xFFFFFFF8. The product has to be tested in 64 bits.
    const Case cases[] = {{0x10000, 0x10000}, {8, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        auto* sink = Make<CTesselExternalSink>();
        Set(sink, kPidSize, c.size);
        Set(sink, kPidSinkCapacity, c.capacity);
        const uint64_t allocations = host.allocator.Allocations();
        EXPECT_EQ(To(sink, QX_STATE_SAFEOP), QX_E_NOMEMORY);
        EXPECT_EQ(StateOf(sink), QX_STATE_PREOP);
        // The size is refused before the allocator is asked, so there is nothing to free.
        EXPECT_EQ(host.allocator.Allocations(), allocations);
    }
}

// The parameter table: exact sizes, the 7720-byte block, ids served as areas.
TEST_F(ExternalSinkTest, ParametersAndTheirAreas) {
    auto* sink = Make<CTesselExternalSink>();
    auto* source = Make<CTesselExternalSource>();
    std::vector<uint8_t> block(7720);
    // Neighbouring bytes differ, so a shifted or shortened copy would not compare equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    for (IQxComObject* m : {static_cast<IQxComObject*>(sink), static_cast<IQxComObject*>(source)}) {
        EXPECT_EQ(m->QxSetObjPara(kPidBlock, 7720, block.data(), 0), S_OK);
        EXPECT_EQ(m->QxSetObjPara(kPidBlock, 7719, block.data(), 0), QX_E_INVALIDSIZE);
        std::vector<uint8_t> back(7720);
        uint32_t size = 100;
        void* p = back.data();
        EXPECT_EQ(m->QxGetObjPara(kPidBlock, &size, &p, 0), QX_E_INVALIDSIZE);
        EXPECT_EQ(size, 7720u);
        // Uses the 7720 that the refused read put into size.
        EXPECT_EQ(m->QxGetObjPara(kPidBlock, &size, &p, 0), S_OK);
        EXPECT_EQ(back, block);
        EXPECT_EQ(Set(m, kPidSize, 12), S_OK);
        // The refused write must leave the 12 in place, which is read back through the area below.
        EXPECT_EQ(m->QxSetObjPara(kPidSize, 2, &size, 0), QX_E_INVALIDSIZE);
        IQxWatchSource* watch = Part<IQxWatchSource>(m, IID_IQxWatchSource);
        void* area = nullptr;
        size = 4;
        EXPECT_EQ(watch->GetAddressPointer(kPidSize, &size, &area), S_OK);
        ASSERT_NE(area, nullptr);
        // The area shows the value set through QxSetObjPara, without another parameter read.
        EXPECT_EQ(*static_cast<uint32_t*>(area), 12u);
        size = 7720;
        EXPECT_EQ(watch->GetAddressPointer(kPidBlock, &size, &area), S_OK);
        size = 4;
        // An id can be known as a parameter and still not be served as an area; it is answered
        // like the unknown 0x77 below.
        EXPECT_EQ(watch->GetAddressPointer(kPidTaskObject, &size, &area), QX_E_INVALIDPARAID);
        EXPECT_EQ(watch->GetAddressPointer(0x77, &size, &area), QX_E_INVALIDPARAID);
        EXPECT_EQ(Part<IQxADI>(m, IID_IQxADI)->GetImageSize(0, &size), QX_E_INVALIDPARAM);
    }
    IQxWatchSource* watch = Part<IQxWatchSource>(sink, IID_IQxWatchSource);
    void* area = nullptr;
    uint32_t size = 4;
    EXPECT_EQ(watch->GetAddressPointer(kPidDivisor, &size, &area), S_OK);
    watch = Part<IQxWatchSource>(source, IID_IQxWatchSource);
    size = 2;
    EXPECT_EQ(watch->GetAddressPointer(kPidMaximum, &size, &area), S_OK);
    size = 4;
    // This parameter is 2 bytes wide, and areas are as strict about size as parameter writes.
    EXPECT_EQ(watch->GetAddressPointer(kPidMaximum, &size, &area), QX_E_INVALIDSIZE);
    const uint16_t mode = 2;
    EXPECT_EQ(source->QxSetObjPara(kPidMode, 2, &mode, 0), S_OK);
    EXPECT_EQ(source->QxSetObjPara(kPidMode, 4, &mode, 0), QX_E_INVALIDSIZE);
    // The parameter is 16 bits wide, so the low word alone is compared.
    EXPECT_EQ(Get(source, kPidMode) & 0xFFFF, 2u);
}

}  // namespace
