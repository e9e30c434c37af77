// The external job caller: job table, codes by job state, queue order, abort
// reasons during a run, run times, statistics, destruction with work in
// flight, and clients racing the worker.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "framework/classfactory.h"
#include "qxtesselmodules/tesselexternaljobcaller.h"
#include "tests/tessel/tesselfixture.h"

namespace {

// Every run of every callee, in the order the worker made them.
struct RunLog {
    struct Run {
        // The first start argument, which the tests use as a label to tell runs apart.
        uint32_t a;
        std::thread::id thread;
    };
    std::mutex mu;
    std::vector<Run> runs;

    // Copies the labels under the lock, because the worker may be appending a run at the same
    // time.
    std::vector<uint32_t> Order() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<uint32_t> out;
        for (const Run& r : runs) out.push_back(r.a);
        return out;
    }
};

// Holds a run until released.
class Gate {
public:
    // The entry is counted before the wait, so WaitEntered can tell that the worker is held inside
    // a run. Once opened the gate stays open, and later runs pass without stopping.
    void Pass() {
        std::unique_lock<std::mutex> lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // A failed assertion leaves only this helper, not the calling test, so the test goes on after
    // the time limit with the failure recorded.
    void WaitEntered(int n = 1) {
        std::unique_lock<std::mutex> lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; }));
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

// A job callee whose behaviour each test sets through hooks. Its count reaching zero frees
// nothing, since the fixture owns the object; the tests can therefore read its counters after the
// caller has let go of it.
class Callee final : public IQxJobCallee {
public:
    using Body = std::function<HRESULT(IQxJobCalleeInfo_*)>;
    explicit Callee(RunLog* log) : log_(log) {}

    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        // The hook runs before the answer is made, so a test can drop the caller's last reference
        // in the middle of a query.
        if (onQuery) onQuery();
        // A null part stands for an interface that is not offered, and asking for it gives
        // QX_E_NOINTERFACE.
        return qxtest::AnswerPart(iid, out,
                                  {{&IID_IQxUnknown, this}, {&IID_IQxJobInterface, offersJobInterface ? this : nullptr}});
    }
    uint32_t Release() noexcept override {
        const uint32_t n = refs_.Sub();
        // The hook is moved out before it is called, so it fires once even if the count reaches
        // zero again. The result was saved beforehand and does not depend on what the hook does.
        if (n == 0 && onLastRelease) std::exchange(onLastRelease, nullptr)();
        return n;
    }
    HRESULT Execute(uint32_t, IQxJobCalleeInfo_* info, uint32_t a, uint32_t, uint32_t) override {
        {
            std::lock_guard<std::mutex> lock(log_->mu);
            log_->runs.push_back({a, std::this_thread::get_id()});
        }
        // Set before the body runs, so a test that has seen the run enter its gate can already use
        // the job's info pointer.
        lastInfo = info;
        ++runs;
        return body ? body(info) : S_OK;
    }

    uint32_t Refs() const { return refs_.Count(); }
    Body body;
    bool offersJobInterface = true;
    std::function<void()> onQuery, onLastRelease;
    std::atomic<int> runs{0};
    std::atomic<IQxJobCalleeInfo_*> lastInfo{nullptr};

private:
    RunLog* log_;
    qxtest::HostRefCount refs_;
};

// Bounded wait for the worker; a fault shows as a failed expectation, not a hang.
template <class Pred>
bool WaitUntil(Pred pred) {
    // The steady clock does not jump when the system time is changed, so the limit is a true
    // minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The info pointer that a callee receives is the job's own record, so the cast reaches fields such
// as startCount and result. The pointer is good only until that record is freed.
CQxExternalJobControl* Record(IQxJobCalleeInfo_* info) { return static_cast<CQxExternalJobControl*>(info); }

class JobCallerTest : public qxtessel::TesselTest {
protected:
    void TearDown() override {
        for (Gate& g : gates) g.Open();  // a failed test must not leave the worker held
        // This has to follow the opening of the gates: taking a caller down waits for its running
        // callee, and a held one would block it for good. The reference checks below come last,
        // when the listed callers have been released.
        TesselTest::TearDown();
        for (const Callee& c : callees) EXPECT_EQ(c.Refs(), 0u) << "a callee kept a reference";
        EXPECT_EQ(host.realtime.Refs(), 0u);
    }

    // Made as a library would make it; the fixture drives it down and releases it.
    CTesselExternalJobCaller* NewCaller(bool listed = true) {
        // The pointer comes back as the interface that was asked for. It must be cast to that type
        // first and then to the class, since a base class may lie at another address than the
        // whole object.
        void* p = nullptr;
        EXPECT_EQ(QxCreateInstance<CTesselExternalJobCaller>(&IID_IQxJobCaller_, &p), S_OK);
        auto* jc = static_cast<CTesselExternalJobCaller*>(static_cast<IQxJobCaller_*>(p));
        // Tests that release the caller themselves pass false; a listed one would be released a
        // second time by the fixture.
        if (listed) made.push_back(jc);
        return jc;
    }
    CTesselExternalJobCaller* ReadyCaller() {
        CTesselExternalJobCaller* jc = NewCaller();
        EXPECT_EQ(To(jc, QX_STATE_SAFEOP), S_OK);
        return jc;
    }
    Callee& NewCallee(Callee::Body body = nullptr) {
        // Growing a deque at its end does not move its elements, so the references returned here
        // and the pointers held by job records stay valid.
        Callee& c = callees.emplace_back(&log);
        c.body = std::move(body);
        return c;
    }
    // A callee whose runs wait for the gate.
    Callee& Blocker(Gate& gate) {
        return NewCallee([&gate](IQxJobCalleeInfo_*) {
            gate.Pass();
            return S_OK;
        });
    }
    uint32_t Create(IQxJobCaller_* jc, Callee& callee) {
        uint32_t id = 0;
        EXPECT_EQ(jc->CreateJob(&id, &callee), S_OK);
        return id;
    }
    // The execution time can be read only once a job has ended: a running job answers
    // TESSEL_E_JOBBUSY and one without a finished run QX_E_STILLINUSE.
    static bool Done(IQxJobCaller_* jc, uint32_t id) {
        uint32_t total = 0;
        return jc->GetJobExecutionTime(id, &total) == S_OK;
    }
    static std::vector<uint32_t> Statistics(IQxComObject* o, uint32_t size, HRESULT* hr, uint32_t* sizeOut) {
        // One word more than the 36-byte record of nine words. The fill pattern shows which words
        // were left alone, both inside the record and behind it.
        std::vector<uint32_t> words(10, 0xAAAAAAAAu);
        void* data = words.data();
        *sizeOut = size;
        *hr = o->QxGetObjPara(TESSEL_PID_JOBSTATISTICS, sizeOut, &data, 0);
        return words;
    }

    RunLog log;
    std::deque<Callee> callees;
    std::deque<Gate> gates;
};

TEST_F(JobCallerTest, IdentityAndParameters) {
    CTesselExternalJobCaller* jc = NewCaller();
    GUID clsid{};
    EXPECT_EQ(jc->GetClassId(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_CTesselExternalJobCaller);
    void* p = nullptr;
    for (const GUID* iid : {&IID_IQxJobCaller_, &IID_IQxADI, &IID_IQxWatchSource, &IID_IQxComObject}) {
        EXPECT_EQ(jc->QueryInterface(iid, &p), S_OK);
        // The query added a reference that belongs to the test; without this release the caller
        // would outlive the fixture's own.
        static_cast<IQxUnknown*>(p)->Release();
    }
    EXPECT_EQ(jc->QueryInterface(&IID_IQxCyclic, &p), QX_E_NOINTERFACE);
    EXPECT_EQ(jc->NotImplemented(), E_NOTIMPL);

    HRESULT hr;
    uint32_t size;
    // A buffer of 32 bytes is too small, and the size is set to the 36 that are needed. The larger
    // one of 40 bytes is accepted, with 36 reported and the tenth word untouched.
    Statistics(jc, 32, &hr, &size);
    EXPECT_EQ(hr, QX_E_INVALIDSIZE);
    EXPECT_EQ(size, 36u);
    const std::vector<uint32_t> w = Statistics(jc, 40, &hr, &size);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(size, 36u);
    EXPECT_EQ(w[9], 0xAAAAAAAAu) << "written past the record";

    const uint32_t v = 0;
    EXPECT_EQ(jc->QxSetObjPara(TESSEL_PID_JOBSTATISTICS, 36, &v, 0), QX_E_INVALIDPARAID);
    EXPECT_EQ(jc->QxSetObjPara(0x00008001, 4, &v, 0), S_FALSE);
    EXPECT_EQ(jc->QxSetObjPara(TESSEL_PID_TRACELEVEL, 4, &v, 0), QX_E_INVALIDPARAID) << "no trace level";
}

// PREOP to SAFEOP takes the real-time services and their system link; a failed
// step holds neither, and a job cannot start without them.
TEST_F(JobCallerTest, PreopToSafeopHoldsBothServicesOrNone) {
    // The cases run in order on one caller, so each also tests what the one before left behind.
    struct Case {
        const char* name;
        bool realtime, link;
        HRESULT hr;
        // The services and their system link count on the same host object, so a complete step
        // leaves 2. A repeated step that added instead of replacing would leave 4, and a failed
        // one that kept the services 1.
        uint32_t refsAfter;
    };
    const Case cases[] = {
        {"both", true, true, S_OK, 2},
        {"again: replaced, not added", true, true, S_OK, 2},
        {"no system link", true, false, QX_E_NOINTERFACE, 0},
        {"no real-time services", false, true, QX_E_NOTFOUND, 0},
        {"both after failures", true, true, S_OK, 2},
    };
    CTesselExternalJobCaller* jc = NewCaller();
    const uint32_t id = Create(jc, NewCallee());
    EXPECT_EQ(jc->StartJob(id, 1, 2, 3, 0), QX_E_INVALIDSTATE) << "before PREOP to SAFEOP";
    EXPECT_EQ(To(jc, QX_STATE_PREOP), S_OK);
    for (const Case& c : cases) {
        host.server.EnableRealtimeServices(c.realtime);
        host.realtime.EnableSystemLink(c.link);
        EXPECT_EQ(To(jc, QX_STATE_SAFEOP), c.hr) << c.name;
        EXPECT_EQ(host.realtime.Refs(), c.refsAfter) << c.name;
        if (c.hr != S_OK) {
            EXPECT_EQ(jc->StartJob(id, 1, 2, 3, 0), QX_E_INVALIDSTATE) << c.name;
        }
        // Back to PREOP, so that the next case makes the same step again.
        EXPECT_EQ(To(jc, QX_STATE_PREOP), S_OK);
    }
    host.server.EnableRealtimeServices(true);
    host.realtime.EnableSystemLink(true);
    // The refused starts must not have changed the job: it still reads as created, not as queued
    // or ended.
    uint32_t total = 0;
    EXPECT_EQ(jc->GetJobExecutionTime(id, &total), QX_E_STILLINUSE) << "nothing started";
}

TEST_F(JobCallerTest, CodesByJobState) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    Gate& gate = gates.emplace_back();
    Callee& plain = NewCallee();
    // This job is brought to its end first, because the blocker below takes the one worker. From
    // then on the job states stay put while the table of calls runs.
    const uint32_t done = Create(jc, plain);
    ASSERT_EQ(jc->StartJob(done, 1, 2, 3, 0), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, done); }));
    CQxExternalJobControl* doneRecord = Record(plain.lastInfo.load());
    ASSERT_EQ(doneRecord->startCount, 1u);

    const uint32_t running = Create(jc, Blocker(gate));
    ASSERT_EQ(jc->StartJob(running, 0, 0, 0, 0), S_OK);
    gate.WaitEntered();
    Callee& queuedCallee = NewCallee();
    const uint32_t queued = Create(jc, queuedCallee);
    // Both jobs share one callee, so its run count of 1 at the end shows that only the queued job
    // ran.
    const uint32_t cancelled = Create(jc, queuedCallee);
    ASSERT_EQ(jc->StartJob(queued, 0, 0, 0, 0), S_OK);
    ASSERT_EQ(jc->StartJob(cancelled, 0, 0, 0, 0), S_OK);
    Callee& other = NewCallee();
    other.offersJobInterface = false;
    const uint32_t created = Create(jc, other);
    // An id that was not handed out; the calls with it must find no job.
    const uint32_t unknown = 0x7777;

    uint32_t u32 = 0;
    uint64_t u64 = 0;
    void* out = nullptr;
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT hr;
    };
    // The rows depend on their order: a job is cancelled before its duration is read, and the
    // created job is deleted after its last query and before the start that must fail. The lambdas
    // delay the calls until the loop makes them.
    const Row rows[] = {
        {"start queued", [&] { return jc->StartJob(queued, 9, 9, 9, 0); }, TESSEL_E_JOBBUSY},
        {"start running", [&] { return jc->StartJob(running, 9, 9, 9, 0); }, TESSEL_E_JOBBUSY},
        {"cancel queued", [&] { return jc->CancelJob(cancelled); }, S_OK},
        {"duration of cancelled", [&] { return jc->GetJobDuration(cancelled, &u64); }, QX_E_STILLINUSE},
        {"cancel cancelled", [&] { return jc->CancelJob(cancelled); }, S_OK},
        {"cancel unknown", [&] { return jc->CancelJob(unknown); }, QX_E_INVALIDPARAM},
        {"duration unknown", [&] { return jc->GetJobDuration(unknown, &u64); }, QX_E_INVALIDPARAM},
        {"duration running", [&] { return jc->GetJobDuration(running, &u64); }, TESSEL_E_JOBBUSY},
        {"duration created", [&] { return jc->GetJobDuration(created, &u64); }, QX_E_STILLINUSE},
        {"duration queued", [&] { return jc->GetJobDuration(queued, &u64); }, QX_E_STILLINUSE},
        {"execution unknown", [&] { return jc->GetJobExecutionTime(unknown, &u32); }, QX_E_INVALIDPARAM},
        {"execution running", [&] { return jc->GetJobExecutionTime(running, &u32); }, TESSEL_E_JOBBUSY},
        {"execution created", [&] { return jc->GetJobExecutionTime(created, &u32); }, QX_E_STILLINUSE},
        {"delete queued", [&] { return jc->DeleteJob(queued); }, TESSEL_E_JOBBUSY},
        {"delete running", [&] { return jc->DeleteJob(running); }, TESSEL_E_JOBBUSY},
        {"time-out of running", [&] { return jc->SetJobTimeout(running, 5); }, TESSEL_E_JOBBUSY},
        {"time-out of queued", [&] { return jc->SetJobTimeout(queued, 5); }, S_OK},
        {"time-out unknown", [&] { return jc->SetJobTimeout(unknown, 5); }, QX_E_INVALIDPARAM},
        {"read time-out unknown", [&] { return jc->GetJobTimeout(unknown, &u32); }, QX_E_INVALIDPARAM},
        {"query unknown", [&] { return jc->QueryJobInterface(unknown, &out); }, QX_E_NOTFOUND},
        {"query null out", [&] { return jc->QueryJobInterface(created, nullptr); }, E_POINTER},
        {"query: the callee's refusal", [&] { return jc->QueryJobInterface(created, &out); }, QX_E_NOINTERFACE},
        {"wait", [&] { return jc->WaitJob(done, 100); }, TESSEL_E_JOBWAIT},
        {"delete created", [&] { return jc->DeleteJob(created); }, S_OK},
        {"start deleted", [&] { return jc->StartJob(created, 0, 0, 0, 0); }, QX_E_INVALIDPARAM},
    };
    for (const Row& r : rows) EXPECT_EQ(r.call(), r.hr) << r.what;
    // The time-out was accepted while the job was queued, and reads back unchanged.
    EXPECT_EQ(jc->GetJobTimeout(queued, &u32), S_OK);
    EXPECT_EQ(u32, 5u);

    ASSERT_EQ(jc->QueryJobInterface(done, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQxJobCallee*>(&plain));
    static_cast<IQxUnknown*>(out)->Release();

    // A done job starts again with new arguments and one more start.
    const uint32_t doneRuns = plain.runs.load();
    // The worker is still held, so this start goes to the queue behind the queued job of equal
    // priority. The log then reads 1, 0, 0, 7, and the label 7 at its end shows both the order and
    // the new arguments.
    EXPECT_EQ(jc->StartJob(done, 7, 8, 9, 0), S_OK);
    // The start is counted when it is accepted, not when the run begins: the gate is still closed
    // here.
    EXPECT_EQ(doneRecord->startCount, 2u);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, done) && Done(jc, queued); }));
    EXPECT_EQ(plain.runs.load(), int(doneRuns) + 1);
    EXPECT_EQ(log.Order().back(), 7u) << "new arguments, started after the queued job";
    EXPECT_EQ(queuedCallee.runs.load(), 1) << "the cancelled job never ran";
    EXPECT_EQ(jc->DeleteJob(done), S_OK);
    EXPECT_EQ(jc->GetJobTimeout(done, &u32), QX_E_INVALIDPARAM) << "deleted";
    EXPECT_EQ(jc->DeleteJob(cancelled), S_OK) << "cancelled is not busy";
}

// Equal priorities run in the order they were started; the worker goes on
// with the queue after the blocker without a further start request.
TEST_F(JobCallerTest, QueueOrderByPriority) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    Gate& gate = gates.emplace_back();
    const uint32_t blocker = Create(jc, Blocker(gate));
    // While this job holds the worker the other three pile up in the queue, so their order comes
    // from the queue and not from the timing of the starts.
    ASSERT_EQ(jc->StartJob(blocker, 100, 0, 0, 0), S_OK);
    gate.WaitEntered();
    Callee& c = NewCallee();
    const uint32_t first5 = Create(jc, c), one = Create(jc, c), second5 = Create(jc, c);
    // The lower number goes first: priority 1 overtakes the earlier start with priority 5. The two
    // with priority 5 keep their order, which gives 100, 10, 51, 52.
    ASSERT_EQ(jc->StartJob(first5, 51, 0, 0, 5), S_OK);
    ASSERT_EQ(jc->StartJob(one, 10, 0, 0, 1), S_OK);
    ASSERT_EQ(jc->StartJob(second5, 52, 0, 0, 5), S_OK);
    gate.Open();
    // The job expected last is the one waited for, so the log is complete when it is done.
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, second5); }));
    EXPECT_EQ(log.Order(), (std::vector<uint32_t>{100, 10, 51, 52}));
}

TEST_F(JobCallerTest, AbortReasonsDuringARun) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    Gate& gate = gates.emplace_back();
    Callee& c = Blocker(gate);
    const uint32_t id = Create(jc, c);
    ASSERT_EQ(jc->SetJobTimeout(id, 1000), S_OK);
    // The host clock is set by hand. The run starts at 5000 with a time-out of 1000, and the steps
    // below move the clock while the callee is held.
    host.realtime.SetTime(5000);
    ASSERT_EQ(jc->StartJob(id, 11, 22, 33, 0), S_OK);
    gate.WaitEntered();
    IQxJobCalleeInfo_* info = c.lastInfo.load();

    uint32_t a = 0, b = 0, cc = 0;
    EXPECT_EQ(info->GetArguments(&a, &b, &cc), S_OK);
    EXPECT_EQ(a + b + cc, 66u);
    // The second and third output may be left out, but the first one is required.
    EXPECT_EQ(info->GetArguments(&a, nullptr, nullptr), S_OK);
    EXPECT_EQ(info->GetArguments(nullptr, &b, &cc), E_POINTER);

    struct Step {
        const char* what;
        uint64_t time;
        bool cancel;
        HRESULT hr;
        uint32_t reason;
    };
    // The limit has to be exceeded: 6000 - 5000 = 1000 is still in time, 1001 is not. With the
    // clock at 4000 an unsigned difference would wrap to a huge value, yet no time-out may be
    // reported. The answer is worked out at each call, so the time-out seen at 6001 is gone again.
    const Step steps[] = {
        {"at the start", 5000, false, TESSEL_E_JOBBUSY, 0},
        {"time-out reached", 6000, false, TESSEL_E_JOBBUSY, 0},
        {"time-out passed", 6001, false, S_OK, uint32_t(TESSEL_E_JOBTIMEDOUT)},
        {"clock behind the start", 4000, false, TESSEL_E_JOBBUSY, 0},
        {"cancelled", 4000, true, S_OK, uint32_t(TESSEL_E_JOBCANCELLED)},
    };
    for (const Step& s : steps) {
        host.realtime.SetTime(s.time);
        if (s.cancel) {
            // Cancelling a running job succeeds but does not end the run; the callee learns of it
            // by asking for the abort reason.
            EXPECT_EQ(jc->CancelJob(id), S_OK);
        }
        uint32_t reason = 0;
        EXPECT_EQ(info->GetAbortReason(&reason), s.hr) << s.what;
        EXPECT_EQ(reason, s.reason) << s.what;
    }
    EXPECT_EQ(info->GetAbortReason(nullptr), QX_E_INVALIDPARAM);
    EXPECT_EQ(info->SetUserData(0x1234), S_OK);
    EXPECT_EQ(info->GetUserData(&a), S_OK);
    EXPECT_EQ(a, 0x1234u);

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, id); }));
    uint32_t reason = 0;
    // The record outlives the run until its job is deleted, so the callee's pointer can still be
    // used and answers that nothing is running.
    EXPECT_EQ(info->GetAbortReason(&reason), TESSEL_E_JOBNOTRUNNING);
    EXPECT_EQ(info->GetArguments(&a, &b, &cc), TESSEL_E_JOBNOTRUNNING);
}

// Three runs of one job (again, again, done): one duration from the first
// start to the last end in 64 bits, the counter summed, one worker thread.
TEST_F(JobCallerTest, RetriedRunsMakeOneDurationAndStatistics) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    host.realtime.SetTime(1000);
    host.realtime.SetCounter(500);
    struct Run {
        uint64_t timeAfter;
        uint32_t counterStep;
        HRESULT answer;
    };
    // The clock passes 31 bits after the first run and 32 bits after the second, so a duration
    // kept in 32 bits would come out as 5. The counter steps add up to 7 + 11 + 13 = 31.
    const Run runs[] = {
        {1000 + 0x80000000ull, 7, TESSEL_E_JOBAGAIN},
        {1000 + 0x100000000ull, 11, TESSEL_E_JOBAGAIN},
        {1000 + 0x100000005ull, 13, S_OK},
    };
    std::atomic<int> n{0};
    uint32_t counter = 500;
    // The lambda refers to locals of this test. The worker uses them only during the runs, and the
    // wait below ends after the last of these.
    Callee& c = NewCallee([&](IQxJobCalleeInfo_*) {
        const Run& r = runs[n++];
        counter += r.counterStep;
        host.realtime.SetCounter(counter);
        host.realtime.SetTime(r.timeAfter);
        // TESSEL_E_JOBAGAIN makes the worker run the job again without another StartJob; S_OK ends
        // it.
        return r.answer;
    });
    const uint32_t id = Create(jc, c);
    ASSERT_EQ(jc->StartJob(id, 1, 0, 0, 0), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, id); }));

    uint64_t duration = 0;
    uint32_t total = 0;
    EXPECT_EQ(jc->GetJobDuration(id, &duration), S_OK);
    EXPECT_EQ(duration, 0x100000005ull);
    EXPECT_EQ(jc->GetJobExecutionTime(id, &total), S_OK);
    EXPECT_EQ(total, 31u);
    // The log is read without its lock, which holds because the job is done and no other is
    // queued.
    ASSERT_EQ(log.runs.size(), 3u);
    EXPECT_EQ(log.runs[0].thread, log.runs[2].thread);
    EXPECT_EQ(log.runs[1].thread, log.runs[2].thread);
    EXPECT_EQ(Record(c.lastInfo.load())->result, S_OK);

    HRESULT hr;
    uint32_t size;
    const std::vector<uint32_t> w = Statistics(jc, 36, &hr, &size);
    ASSERT_EQ(hr, S_OK);
    // Words that still hold the pattern are not written by the caller. Word 3 is the summed
    // counter of 31, word 7 the number of jobs done, where three runs of one job count once, and
    // word 8 the number still queued.
    const uint32_t expected[9] = {0xAAAAAAAA, 0, 0, 31, 0, 0xAAAAAAAA, 0xAAAAAAAA, 1, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i], expected[i]) << "word " << i;
}

// A throwing callee ends its job with 0x9811072C; the worker runs the next one.
TEST_F(JobCallerTest, ThrowingCalleeEndsItsJob) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    Gate& gate = gates.emplace_back();
    const uint32_t blocker = Create(jc, Blocker(gate));
    // The return type is spelled out because a body that only throws would be deduced as void.
    Callee& thrower = NewCallee([](IQxJobCalleeInfo_*) -> HRESULT { throw std::runtime_error("callee fault"); });
    Callee& after = NewCallee();
    const uint32_t bad = Create(jc, thrower), next = Create(jc, after);
    // The blocker lets both jobs queue up first, so the next job is certain to run after the
    // throwing one on the same worker.
    ASSERT_EQ(jc->StartJob(blocker, 0, 0, 0, 0), S_OK);
    gate.WaitEntered();
    ASSERT_EQ(jc->StartJob(bad, 0, 0, 0, 0), S_OK);
    ASSERT_EQ(jc->StartJob(next, 0, 0, 0, 0), S_OK);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return Done(jc, next); }));
    EXPECT_TRUE(Done(jc, bad));
    EXPECT_EQ(Record(thrower.lastInfo.load())->result, TESSEL_E_JOBEXCEPTION);
    EXPECT_EQ(after.runs.load(), 1);
}

// 100 nodes, then +500 (five times all), then +3000: one allocation each, and
// a block that cannot be had frees the new record.
TEST_F(JobCallerTest, TableGrowsByBlocksAndFailsCleanly) {
    Callee& c = NewCallee();
    CTesselExternalJobCaller* jc = NewCaller();
    EXPECT_EQ(jc->JobTableNodes(), 100u);
    struct Step {
        uint32_t creates;        // creates before the one looked at
        uint32_t nodesAfter;
    };
    // The first 100 jobs fill the table and the next create grows it to 600. With 101 jobs in it,
    // 499 more fill it again, and the create after them grows it to 3600.
    for (const Step& s : {Step{100, 600}, Step{499, 3600}}) {
        for (uint32_t i = 0; i < s.creates; ++i) Create(jc, c);
        // Taken directly before the one create looked at, so the allocations for the jobs before
        // it do not count.
        const uint64_t before = host.allocator.Allocations();
        Create(jc, c);
        EXPECT_EQ(host.allocator.Allocations() - before, 2u) << "record and block";
        EXPECT_EQ(jc->JobTableNodes(), s.nodesAfter);
    }

    CTesselExternalJobCaller* full = NewCaller();
    for (int i = 0; i < 100; ++i) Create(full, c);
    const uint32_t refs = c.Refs();
    const size_t live = host.allocator.LiveBlocks();
    struct Fail {
        uint64_t nth;
        HRESULT hr;
    };
    uint32_t id = 0xDEAD;
    // The record is allocated first and the table block second. When the second allocation fails
    // the answer is TESSEL_E_JOBTABLEFULL, when the first fails QX_E_NOMEMORY; either way the
    // table, the live blocks and the callee's references are as before.
    for (const Fail& f : {Fail{2, TESSEL_E_JOBTABLEFULL}, Fail{1, QX_E_NOMEMORY}}) {
        host.allocator.FailNth(f.nth);
        EXPECT_EQ(full->CreateJob(&id, &c), f.hr);
        EXPECT_EQ(id, 0xDEADu) << "no id handed out";
        EXPECT_EQ(c.Refs(), refs);
        EXPECT_EQ(host.allocator.LiveBlocks(), live);
        EXPECT_EQ(full->JobTableNodes(), 100u);
    }
    // Zero switches the failures off, and the same create then works: the failed attempts did no
    // lasting harm to the table.
    host.allocator.FailNth(0);
    EXPECT_EQ(full->CreateJob(&id, &c), S_OK) << "grows on the next try";
    EXPECT_EQ(full->CreateJob(&id, nullptr), E_POINTER);
}

TEST_F(JobCallerTest, JobIdsAreNeverZeroNorTaken) {
    Callee& c = NewCallee();
    CTesselExternalJobCaller* jc = NewCaller();
    // The counter is moved close to its end so the wrap comes within three creates. After
    // 0xFFFFFFFF it would give 0, which is skipped, so the third job gets 1.
    jc->SetNextJobId(0xFFFFFFFE);
    EXPECT_EQ(Create(jc, c), 0xFFFFFFFEu);
    EXPECT_EQ(Create(jc, c), 0xFFFFFFFFu);
    EXPECT_EQ(Create(jc, c), 1u);
    jc->SetNextJobId(0xFFFFFFFF);  // taken, then 0, then 1 taken
    EXPECT_EQ(Create(jc, c), 2u);

    // Many create/delete cycles over a changing set of live jobs.
    std::mt19937 random(7);
    std::vector<uint32_t> live;
    std::set<uint32_t> liveSet;
    bool sawZeroOrTwin = false;
    for (int i = 0; i < 100000; ++i) {
        // An empty set forces a create and 64 live jobs force a delete; in between, chance
        // decides. The table thus keeps changing but stays small.
        if (live.size() < 64 && (live.empty() || random() % 2)) {
            const uint32_t id = Create(jc, c);
            // The set refuses a value it already has, which shows an id handed out while another
            // live job still bears it.
            if (id == 0 || !liveSet.insert(id).second) sawZeroOrTwin = true;
            live.push_back(id);
        } else {
            const size_t k = random() % live.size();
            ASSERT_EQ(jc->DeleteJob(live[k]), S_OK);
            liveSet.erase(live[k]);
            // The last id fills the gap, so removing one costs no shifting; the order of the ids
            // does not matter here.
            live[k] = live.back();
            live.pop_back();
        }
    }
    EXPECT_FALSE(sawZeroOrTwin);
}

// Destruction with one job running and others queued: the running callee is
// asked to stop and destruction waits for it; queued jobs never run; every
// record (also of jobs never started) is freed with its callee's reference.
TEST_F(JobCallerTest, DestructionStopsTheRunAndDropsTheQueue) {
    // Not listed with the fixture, because this test makes the last release itself.
    CTesselExternalJobCaller* jc = NewCaller(false);
    ASSERT_EQ(To(jc, QX_STATE_SAFEOP), S_OK);
    std::atomic<uint32_t> seen{0};
    std::atomic<bool> entered{false}, returned{false};
    // The callee spins until it sees a reason to stop. If destruction did not ask it to, the run
    // would never end and the release below would hang.
    Callee& poller = NewCallee([&](IQxJobCalleeInfo_* info) {
        entered = true;
        uint32_t reason = 0;
        while (info->GetAbortReason(&reason) != S_OK) std::this_thread::yield();
        seen = reason;
        // The pause keeps the run going for a while after it has seen the reason. A destructor
        // that did not wait for it would return with the flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        returned = true;
        return S_OK;
    });
    Callee& queued = NewCallee();
    ASSERT_EQ(jc->StartJob(Create(jc, poller), 0, 0, 0, 0), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // The priorities differ, so the queue has to be dropped whatever the rank of its jobs.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(jc->StartJob(Create(jc, queued), 0, 0, 0, i), S_OK);
    Create(jc, queued);  // never started

    EXPECT_EQ(jc->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
    EXPECT_EQ(jc->Release(), 0u);
    EXPECT_TRUE(returned.load()) << "destruction went on before the run ended";
    EXPECT_EQ(seen.load(), uint32_t(TESSEL_E_JOBCANCELLED));
    EXPECT_EQ(queued.runs.load(), 0);
    // Checked at once, without a bounded wait: when Release returns, the records and their callee
    // references must already be gone.
    EXPECT_EQ(queued.Refs(), 0u);
    EXPECT_EQ(poller.Refs(), 0u);
}

// The last reference goes inside a run, on the worker: the run ends, the
// worker frees the object and the next queued job never runs.
TEST_F(JobCallerTest, LastReleaseInsideARun) {
    CTesselExternalJobCaller* jc = NewCaller(false);
    ASSERT_EQ(To(jc, QX_STATE_SAFEOP), S_OK);
    // A job can still be started after the step back to PREOP, as the two starts below show. The
    // remaining step to INIT is made while the run is held, so that the release inside it finds
    // the caller taken down.
    ASSERT_EQ(jc->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), S_OK);
    Gate& gate = gates.emplace_back();
    std::atomic<HRESULT> afterRelease{S_OK};
    Callee& owner = NewCallee([&](IQxJobCalleeInfo_* info) {
        gate.Pass();
        // This is the last reference, given up on the worker's own thread. Destruction cannot wait
        // here for the run to end, as it would be waiting for itself.
        jc->Release();
        uint32_t a = 0;
        afterRelease = info->GetArguments(&a, nullptr, nullptr);  // the record lives to the end of the run
        return S_OK;
    });
    Callee& queued = NewCallee();
    ASSERT_EQ(jc->StartJob(Create(jc, owner), 0, 0, 0, 0), S_OK);
    gate.WaitEntered();
    ASSERT_EQ(jc->StartJob(Create(jc, queued), 0, 0, 0, 0), S_OK);
    ASSERT_EQ(jc->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
    gate.Open();
    // The worker frees the caller some time after the run has returned, so the test has to poll
    // until the allocations are back at the fixture's starting level.
    EXPECT_TRUE(WaitUntil([&] { return host.allocator.LiveBlocks() == baseline; }));
    EXPECT_EQ(afterRelease.load(), S_OK);
    EXPECT_EQ(queued.runs.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return owner.Refs() == 0 && queued.Refs() == 0; }));
}

// The callee lets go of the caller's last reference inside a call of the
// caller's own: asked for its job interface, or released as its job is
// deleted. The caller goes at once, and the call touches nothing of it after.
TEST_F(JobCallerTest, TheLastReferenceGoesInsideACallOfItsOwn) {
    for (bool query : {true, false}) {
        SCOPED_TRACE(query ? "QueryJobInterface" : "DeleteJob");
        CTesselExternalJobCaller* jc = NewCaller(false);
        Callee& callee = NewCallee();
        const uint32_t id = Create(jc, callee);
        // Gives up the caller's only reference; from the moment it runs, the pointer may not be
        // used again.
        std::function<void()> letGo = [jc] { jc->Release(); };
        if (query) {
            callee.onQuery = std::move(letGo);
            void* out = nullptr;
            EXPECT_EQ(jc->QueryJobInterface(id, &out), S_OK);
            // The hook refers to a caller that is gone by now, so another query must not call it.
            callee.onQuery = nullptr;
            ASSERT_NE(out, nullptr);
            static_cast<IQxUnknown*>(out)->Release();
        } else {
            // The job record holds the callee's only reference, so deleting the job brings its
            // count to zero and fires the hook inside DeleteJob.
            callee.onLastRelease = std::move(letGo);
            EXPECT_EQ(jc->DeleteJob(id), S_OK);
        }
        // No waiting here: no job was started, so the caller must be gone by the time the call
        // returns.
        EXPECT_EQ(host.allocator.LiveBlocks(), baseline) << "the caller went with its last reference";
        EXPECT_EQ(callee.Refs(), 0u);
    }
}

// A fork while a job runs: the child has a copy of the caller but not the
// worker, its parent's. A start there answers that no job can run, the job
// that ran reads as ended (it can be deleted), and the child's last release
// of its copy does not wait for that worker. The parent runs its jobs as before.
TEST_F(JobCallerTest, AForkChildRunsNoJobAndWaitsForNoWorkerOfItsParent) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    Gate& gate = gates.emplace_back();
    Callee& held = Blocker(gate);
    Callee& other = NewCallee();
    const uint32_t heldId = Create(jc, held), otherId = Create(jc, other);
    ASSERT_EQ(jc->StartJob(heldId, 0, 0, 0, 0), S_OK);
    gate.WaitEntered();

    // Only the thread that calls fork exists in the child. The copied state still says that a job
    // is running, but no thread there will ever finish it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The signal's default action ends the child, so a hang becomes an abnormal exit that the
        // parent sees.
        alarm(10);  // a wait for the parent's worker would never end
        // The order matters: the job is deleted while the child's copy of the caller still exists,
        // and the release that ends the copy comes last.
        const bool refused = jc->StartJob(otherId, 0, 0, 0, 0) == QX_E_INVALIDSTATE;
        const bool deleted = jc->DeleteJob(heldId) == S_OK;
        const bool released = jc->Release() == 0;
        // Leaves without running exit handlers or destructors, so the child does not go on with
        // the test framework's work or flush output copied from its parent.
        _exit(refused && deleted && released ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or started a job: " << status;

    // The parent's worker is still held by the gate, so this job waits in the queue; what the
    // child did to its copy must not show here.
    EXPECT_EQ(jc->StartJob(otherId, 0, 0, 0, 0), S_OK);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return Done(jc, heldId) && Done(jc, otherId); }));
}

// Four clients create, start, cancel and delete jobs while callees start other
// jobs. Once quiet every started job is done or cancelled, nothing is queued,
// and the done count is the number of finished runs.
TEST_F(JobCallerTest, ClientsAndCalleesRaceTheWorker) {
    CTesselExternalJobCaller* jc = ReadyCaller();
    constexpr int kClients = 4;
    constexpr int kRounds = 2500;
    // The id may belong to a job that is deleted by the time a callee starts it, so the result of
    // that start is ignored and either outcome is allowed.
    std::atomic<uint32_t> shared{0};  // a job id callees start
    std::atomic<int> finished{0};
    Callee& starter = NewCallee([&](IQxJobCalleeInfo_* info) {
        uint32_t a = 0;
        info->GetArguments(&a, nullptr, nullptr);
        jc->StartJob(shared.load(), a, 0, 0, a % 3);
        // Counted inside the run, just before it returns, so the caller's own count can lag behind
        // for a moment. The two are compared only when everything is quiet.
        ++finished;
        return S_OK;
    });
    // Each client appends to its own vector, and the outer one is sized beforehand, so the threads
    // need no lock.
    std::vector<std::vector<uint32_t>> kept(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            // Seeded with the client's number, so the clients make different choices but each
            // repeats its own from run to run.
            std::mt19937 random(t);
            for (int i = 0; i < kRounds; ++i) {
                uint32_t id = 0;
                if (jc->CreateJob(&id, &starter) != S_OK) {
                    ADD_FAILURE() << "create";
                    return;
                }
                // Published before the start below, so runs of other jobs may start this one
                // first; the client's own start can then be answered with busy.
                shared = id;
                jc->StartJob(id, i, 0, 0, random() % 4);
                if (random() % 3 == 0) jc->CancelJob(id);
                // Deleting is refused while the job is queued or running. Such a job stays in the
                // table, so its id is kept for the checks at the end.
                if (random() % 2 == 0 && jc->DeleteJob(id) == S_OK) continue;
                kept[t].push_back(id);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    // From here on a run starts no further job: the checks below start and
    // cancel each kept job in turn, and a run they cause would otherwise
    // start a job not checked yet, which then reads busy.
    shared = 0;

    auto quiet = [&] {
        HRESULT hr;
        uint32_t size;
        // The queue count is read before the jobs are asked: one that leaves the queue in between
        // then shows as running below. Asked the other way round, it could be missed by both
        // checks.
        if (Statistics(jc, 36, &hr, &size)[8] != 0) return false;
        for (const auto& ids : kept)
            for (uint32_t id : ids) {
                uint64_t d;
                if (jc->GetJobDuration(id, &d) == TESSEL_E_JOBBUSY) return false;
            }
        return true;
    };
    ASSERT_TRUE(WaitUntil(quiet));
    for (const auto& ids : kept)
        for (uint32_t id : ids) {
            uint64_t d;
            const HRESULT hr = jc->GetJobDuration(id, &d);
            // S_OK means that the job has finished a run, QX_E_STILLINUSE that it was cancelled
            // before one could finish.
            EXPECT_TRUE(hr == S_OK || hr == QX_E_STILLINUSE) << std::hex << hr;
            // Whether this start succeeds does not matter; only the answer for an unknown id would
            // show that the job was lost from the table.
            EXPECT_NE(jc->StartJob(id, 0, 0, 0, 0), QX_E_INVALIDPARAM) << "still in the table";
            EXPECT_EQ(jc->CancelJob(id), S_OK);  // take back what the line above queued
        }
    // The worker may have taken some of these starts before they were cancelled, so the statistics
    // are read only after a second quiet point.
    ASSERT_TRUE(WaitUntil(quiet));
    HRESULT hr;
    uint32_t size;
    const std::vector<uint32_t> w = Statistics(jc, 36, &hr, &size);
    EXPECT_EQ(w[8], 0u);
    // A run lost or counted twice by the caller would make its done count differ from the one the
    // callee kept.
    EXPECT_EQ(w[7], uint32_t(finished.load()));
}

}  // namespace
