// The external source: look-ups by task time, the client asked when nothing
// fits, writes and pushes from inside the callback, and what it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/tessel/externalfixture.h"

namespace {

using namespace qxtessel;

// Drives one input phase of the source by hand. The tests call the module's input interface
// themselves instead of running a task cycle, so each phase happens at a task time they choose and
// its HRESULT can be checked directly.
class ExternalSourceTest : public ExternalIoTest {
protected:
    // The time is set before InputUpdate because the phase reads it from the task: it is the key
    // of the look-up and the time handed to the client.
    HRESULT Phase(IQxComObject* source, qxtest::Task& task, uint64_t time) {
        task.SetTime(time);
        return Io(source)->InputUpdate(&task, nullptr, 0, 1);
    }
    // The count goes in as 1 and is overwritten by PushSamples. It is passed on after a refusal
    // too, so a caller can check how many samples were taken when the push fails.
    static HRESULT PushOne(IQxTesselExternalSourceServer* s, uint64_t time, uint64_t value, uint32_t* count = nullptr) {
        uint32_t n = 1;
        const HRESULT hr = s->PushSamples(&time, &value, &n, 8, 0);
        if (count) *count = n;
        return hr;
    }
};

// Defaults: no capacity, every phase goes to the client with (t, 0, 0).
TEST_F(ExternalSourceTest, WithoutCapacityEveryPhaseAsksTheClient) {
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& fed = Bound({8});
    auto* source = Module<CTesselExternalSource>(8);
    ASSERT_EQ(To(source, QX_STATE_OP), S_OK);
    // Reaching OP put the source on the task's list exactly once.
    EXPECT_EQ(task.IoModules(), 1u);
    IQxTesselExternalSourceServer* server = SourceServer(source);
    SourceClient& client = NewSourceClient();
    ASSERT_EQ(server->RegisterCallback(&client), S_OK);

    // One row is one phase at time 100: what the client does when asked, what the phase must then
    // return, and what the bound area must hold afterwards.
    struct Case {
        const char* what;
        std::function<HRESULT(uint64_t)> action;
        HRESULT phase;
        uint64_t area;
    };
    // Starts at a value the push cannot leave behind, so the 0 checked after the loop proves that
    // the refused push wrote the count.
    uint32_t pushCount = 99;
    HRESULT pushResult = S_OK;
    // A Write from inside the callback reaches the area directly: 100 * 3 gives 300. A client that
    // returns S_OK without delivering anything still makes the phase fail with E_FAIL, while a
    // client's own error comes back unchanged.
    const Case cases[] = {
        {"write", [&](uint64_t t) { const uint64_t v = t * 3; return server->Write(8, &v); }, S_OK, 300},
        {"push fits nowhere", [&](uint64_t t) { pushResult = PushOne(server, t, 5, &pushCount); return S_OK; },
         E_FAIL, 0},
        {"nothing", nullptr, E_FAIL, 0},
        {"client fails", [](uint64_t) { return QX_E_NOTSUPPORTED; }, QX_E_NOTSUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row; otherwise the 300 from the first row would still be there and the
        // rows expecting 0 would fail.
        fed.Write<uint64_t>(0, 0, 0);
        client.calls.clear();
        client.onCall = c.action;
        EXPECT_EQ(Phase(source, task, 100), c.phase);
        ASSERT_EQ(client.calls.size(), 1u);
        EXPECT_EQ(client.calls[0].time, 100u);
        EXPECT_EQ(client.calls[0].freeCount, 0u);
        EXPECT_EQ(client.calls[0].room, 0);
        EXPECT_EQ(fed.Read<uint64_t>(0, 0), c.area);
    }
    // Only the second row assigns these two, so they can be checked once after the loop.
    EXPECT_EQ(pushResult, QX_E_INVALIDSIZE);
    EXPECT_EQ(pushCount, 0u);

    // Without a task the time is all ones.
    client.calls.clear();
    client.onCall = nullptr;
    EXPECT_EQ(Io(source)->InputUpdate(nullptr, nullptr, 0, 1), E_FAIL);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].time, ~uint64_t{0});
}

// Capacity 8, maximum -1, samples at 100, 200, 300 holding 1, 2, 3.
TEST_F(ExternalSourceTest, LookUpByTaskTime) {
    // storedAfter is the number of samples left in the queue once the phase is over. It cannot be
    // read directly and is derived below from the free count.
    struct Case {
        uint64_t time;
        uint32_t policy;
        HRESULT phase;
        uint64_t delivered;
        size_t clientCalls;
        uint32_t storedAfter;
    };
    // At 250 the sample of 200 is the latest one not after the task time: 2 is delivered, 100 is
    // dropped, and 200 and 300 stay. At 50 nothing is old enough, so the first sample is delivered
    // and all three stay. At 400 policy 0 settles for the sample of 300, whereas policy 1 asks the
    // client for a newer one.
    const Case cases[] = {
        {250, 0, S_OK, 2, 0, 2},
        {50, 0, S_OK, 1, 0, 3},
        {400, 0, S_OK, 3, 0, 1},
        {400, 1, S_OK, 4, 1, 1},  // the client pushes 400 -> 4
    };
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& fed = Bound({8});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time << " policy " << c.policy);
        // Each row needs a fresh source, because a look-up removes older samples from the queue.
        auto* source = Module<CTesselExternalSource>(
            8, {{kPidInitialCapacity, 8}, {kPidMaximum, 0xFFFF}, {kPidPolicy, c.policy}}, S_FALSE);
        ASSERT_EQ(To(source, QX_STATE_OP), S_OK);
        IQxTesselExternalSourceServer* server = SourceServer(source);
        for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(PushOne(server, i * 100, i), S_OK);
        SourceClient& client = NewSourceClient();
        client.onCall = [&](uint64_t t) { return PushOne(server, t, 4); };
        ASSERT_EQ(server->RegisterCallback(&client), S_OK);
        fed.Write<uint64_t>(0, 0, 0);
        EXPECT_EQ(Phase(source, task, c.time), c.phase);
        EXPECT_EQ(fed.Read<uint64_t>(0, 0), c.delivered);
        ASSERT_EQ(client.calls.size(), c.clientCalls);
        if (c.clientCalls) {
            // The look-up drops 100 and 200 before the client is asked. Only 300 is still stored,
            // which leaves 8 - 1 = 7 places free.
            EXPECT_EQ(client.calls[0].freeCount, 7u);
            EXPECT_EQ(client.calls[0].room, -2);
        }
        EXPECT_EQ(Get(source, kPidCurrentCapacity), 8u);
        // What stayed shows in the free count the client is given.
        const uint8_t option = 1;
        // With this option set the look-up is bypassed, so the next phase must ask the client and
        // thereby reveals the free count. After the row for 250 that is 8 - 2 = 6.
        ASSERT_EQ(source->QxSetObjPara(kPidOption, 1, &option, 0), S_OK);
        client.onCall = nullptr;
        EXPECT_EQ(Phase(source, task, c.time), E_FAIL);
        EXPECT_EQ(client.calls.back().freeCount, 8 - c.storedAfter);
        // Gives back the source's reference to this client before the source itself is retired.
        server->RegisterCallback(nullptr);
        EXPECT_EQ(client.Refs(), 0u);
        Retire(source);
        made.pop_back();
    }
}

// The steps share one source and build on each other: the sample pushed at time 0 before any
// client exists is the one delivered later, once a client is registered.
TEST_F(ExternalSourceTest, ClientRulesAndRefusals) {
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& fed = Bound({8});
    auto* source = Module<CTesselExternalSource>(8, {{kPidInitialCapacity, 4}, {kPidMaximum, 0xFFFF}}, S_FALSE);
    IQxTesselExternalSourceServer* server = SourceServer(source);
    const uint64_t v = 7;
    EXPECT_EQ(server->Write(8, &v), QX_E_INVALIDSTATE) << "outside OP";
    EXPECT_EQ(server->NotImplemented1(), E_NOTIMPL);
    EXPECT_EQ(server->NotImplemented2(), E_NOTIMPL);
    uint32_t size = 0;
    EXPECT_EQ(server->GetDataSize(&size), S_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(server->GetDataSize(nullptr), E_INVALIDARG);
    ASSERT_EQ(To(source, QX_STATE_OP), S_OK);

    // No client: the area is not touched, whatever the queue holds.
    ASSERT_EQ(PushOne(server, 0, 9), S_OK);
    // The phase succeeds without delivering, and the sample of value 9 stays queued for the phase
    // further down.
    EXPECT_EQ(Phase(source, task, 0), S_OK);
    EXPECT_EQ(fed.Read<uint64_t>(0, 0), 0u);

    SourceClient& a = NewSourceClient();
    SourceClient& b = NewSourceClient();
    ASSERT_EQ(server->RegisterCallback(&a), S_OK);
    // Only the client currently registered can be removed. Null is refused here as well, because a
    // client is registered; at the end, with none left, the same call succeeds.
    EXPECT_EQ(server->UnregisterCallback(&b), E_INVALIDARG);
    EXPECT_EQ(server->UnregisterCallback(nullptr), E_INVALIDARG);
    EXPECT_EQ(a.Refs(), 1u);
    ASSERT_EQ(server->RegisterCallback(&b), S_OK);  // replaces a
    EXPECT_EQ(a.Refs(), 0u);
    EXPECT_EQ(b.Refs(), 1u);
    EXPECT_EQ(Phase(source, task, 0), S_OK);
    EXPECT_EQ(fed.Read<uint64_t>(0, 0), 9u);
    EXPECT_TRUE(b.calls.empty());

    // Option 1: every look-up answers E_NOTIMPL, so every phase asks.
    const uint8_t option = 1;
    ASSERT_EQ(source->QxSetObjPara(kPidOption, 1, &option, 0), S_OK);
    EXPECT_EQ(Phase(source, task, 0), E_FAIL);
    EXPECT_EQ(Phase(source, task, 0), E_FAIL);
    EXPECT_EQ(b.calls.size(), 2u);

    // A client that unregisters itself inside its callback is still whole.
    b.onCall = [&](uint64_t) {
        // The source drops its registration at once, yet the running phase keeps the client alive
        // until the callback returns. The Write that follows still counts as this phase's
        // delivery.
        EXPECT_EQ(server->UnregisterCallback(&b), S_OK);
        EXPECT_GE(b.Refs(), 1u) << "the phase holds its own reference";
        return server->Write(8, &v);
    };
    EXPECT_EQ(Phase(source, task, 0), S_OK);
    EXPECT_EQ(b.Refs(), 0u);
    EXPECT_EQ(server->UnregisterCallback(nullptr), S_OK);

    // Element size other than the data size: refused, the capacity still copied.
    ASSERT_EQ(Set(source, kPidCurrentCapacity, 77), S_OK);
    uint64_t t = 1;
    uint32_t n = 1, four = 4;
    EXPECT_EQ(server->PushSamples(&t, &four, &n, 4, 0), E_INVALIDARG);
    // The 77 set above serves as a marker. Reading 4, the initial capacity, shows that the push
    // overwrote it before refusing the element size.
    EXPECT_EQ(Get(source, kPidCurrentCapacity), 4u);
    EXPECT_EQ(server->PushSamples(&t, &v, nullptr, 8, 0), E_INVALIDARG);
    EXPECT_EQ(server->Write(8, nullptr), E_INVALIDARG);
    // The size must match the data size exactly; a shorter write is refused, not padded.
    EXPECT_EQ(server->Write(7, &v), QX_E_INVALIDSIZE);
}

// A pointer the fed object refuses: the step goes on, the phase answers 0x98110712.
TEST_F(ExternalSourceTest, BindingFailures) {
    AddTask(kHostTaskId);
    qxtest::Producer& fed = Bound({8});
    // An hr of 0 means that any failure code is accepted for that row.
    struct Case {
        const char* what;
        uint32_t address, object, context;
        HRESULT hr;
    };
    const Case cases[] = {
        {"address without bit 31", 0x00000010, kBoundObjectId, 0, QX_E_INVALIDPARAID},
        {"all ones", 0xFFFFFFFF, kBoundObjectId, 0, QX_E_INVALIDPARAID},
        {"no such object", kArea0, 0x0999, 0, QX_E_NOTFOUND},
        {"context without a task", kArea0, kBoundObjectId, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* source = Module<CTesselExternalSource>(8, {{kPidAddress, c.address}, {kPidBoundObject, c.object},
                                                          {kPidContext, c.context}});
        const HRESULT hr = To(source, QX_STATE_OP);
        if (c.hr) {
            EXPECT_EQ(hr, c.hr);
        } else {
            EXPECT_TRUE(QX_FAILED(hr));
        }
        // A failed step to OP must undo itself: the module stays in SAFEOP, no image pointer
        // remains lent, and no task keeps a reference. AddRef returns 2 when only the test side's
        // reference existed before it.
        EXPECT_EQ(StateOf(source), QX_STATE_SAFEOP);
        EXPECT_EQ(fed.OutstandingPointers(), 0);
        EXPECT_EQ(source->AddRef(), 2u) << "a task still holds the source";
        source->Release();
    }
    // Set after the loop so that the rows above fail for their own reasons and not because of this
    // refusal.
    fed.RefuseImagePtr(QX_E_INVALIDSIZE);
    auto* source = Module<CTesselExternalSource>(8);
    EXPECT_EQ(To(source, QX_STATE_OP), S_OK);
    SourceClient& client = NewSourceClient();
    SourceServer(source)->RegisterCallback(&client);
    // The client is registered only to show that a source without an image pointer fails the phase
    // before asking anyone.
    EXPECT_EQ(Io(source)->InputUpdate(nullptr, nullptr, 0, 1), QX_E_INVALIDSTATE);
    EXPECT_TRUE(client.calls.empty());
}

}  // namespace

namespace {

using namespace qxtessel;

// Only the stretch lent at SAFEOP to OP is ever copied, also while another
// thread moves the modules between OP and SAFEOP. The bound areas are exactly
// 4 bytes, so a copy of the later size 8 would run past them.
TEST_F(ExternalSourceTest, OnlyTheLentStretchIsCopied) {
    constexpr uint32_t kSinkObject = 0x07000011;
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& fed = Bound({4});
    Bound({4}, kHostTaskId, kSinkObject);
    // Source: a queue of 8-byte samples, bound at 4.
    auto* source = Module<CTesselExternalSource>(8, {{kPidInitialCapacity, 4}, {kPidMaximum, 0xFFFF}}, S_FALSE);
    // The source was made with size 8, so its queue takes 8-byte samples. Changing the size before
    // OP makes it borrow only 4 bytes of the area.
    ASSERT_EQ(Set(source, kPidSize, 4), S_OK);
    ASSERT_EQ(To(source, QX_STATE_OP), S_OK);
    IQxTesselExternalSourceServer* sourceServer = SourceServer(source);
    const uint64_t eight = 0x1122334455667788;
    uint32_t n = 1;
    ASSERT_EQ(sourceServer->PushSamples(&eight, &eight, &n, 8, 0), S_OK);
    SourceClient& client = NewSourceClient();
    client.onCall = [&](uint64_t t) {
        uint32_t one = 1;
        return sourceServer->PushSamples(&t, &eight, &one, 8, 0);
    };
    sourceServer->RegisterCallback(&client);
    // The client is asked once and its push does not help: the sample is refused whole, not cut to
    // 4 bytes, and the area stays 0.
    EXPECT_EQ(Io(source)->InputUpdate(&task, nullptr, 0, 1), E_INVALIDARG) << "an 8-byte sample into 4 bytes";
    client.onCall = nullptr;
    EXPECT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(fed.Read<uint32_t>(0, 0), 0u);
    // Sink: bound at 4, then the size 8 written in OP.
    auto* sink = Module<CTesselExternalSink>(4, {{kPidBoundObject, kSinkObject}, {kPidSinkCapacity, 2}}, S_FALSE);
    ASSERT_EQ(To(sink, QX_STATE_OP), S_OK);
    ASSERT_EQ(Set(sink, kPidSize, 8), S_OK);
    IQxTesselExternalSinkServer* sinkServer = SinkServer(sink);
    uint64_t out = 0;
    // Neither size works now: 8 exceeds the 4 bytes lent, and 4 no longer equals the size set.
    EXPECT_EQ(sinkServer->Read(8, &out), QX_E_INVALIDSIZE);
    EXPECT_EQ(sinkServer->Read(4, &out), QX_E_INVALIDSIZE);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    // Results other than the accepted 4-byte writes are ignored, since calls may be refused while
    // the modules are outside OP.
    std::thread user([&] {
        const uint32_t four = 0xA5A5A5A5;
        while (!stop.load()) {
            if (sourceServer->Write(4, &four) == S_OK) written.fetch_add(1);
            sourceServer->Write(8, &eight);
            sinkServer->Read(8, &out);
            sinkServer->Read(4, &out);
        }
    });
    // Rounds enough for 100 writes however loaded the machine, a minute at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs at least 2000 rounds, then continues only while fewer than 100 writes were accepted and
    // the deadline has not passed.
    for (int i = 0; i < 2000 || (written.load() < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
        for (IQxComObject* m : {static_cast<IQxComObject*>(source), static_cast<IQxComObject*>(sink)}) {
            To(m, QX_STATE_SAFEOP);
            To(m, QX_STATE_OP);
        }
    }
    stop = true;
    // Joined before the area is read, so no write can still be under way, and before the locals
    // the thread uses go out of scope.
    user.join();
    EXPECT_GT(written.load(), 0u);
    // Only the 4-byte writes may have landed. A copy from the 8-byte value would leave 0x55667788
    // here on a little-endian machine.
    EXPECT_EQ(fed.Read<uint32_t>(0, 0), 0xA5A5A5A5u);
    sourceServer->RegisterCallback(nullptr);
}

}  // namespace
