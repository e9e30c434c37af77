// What the races of leaving OP share: ids, a watchdog that ends the program
// when a round stops making progress (a deadlocked thread cannot be joined),
// random pauses, and a fixture of sources and sinks on external callers and
// host tasks whose client callbacks run what a test gives them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "qxtesselmodules/tesselexternalcaller.h"
#include "tests/tessel/externalfixture.h"

namespace leavingop {

using namespace qxtessel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTask1 = 0x07200001, kTask2 = 0x07200002;
constexpr uint32_t kX = 0x07200010, kY = 0x07200011;
// Ids of the second set of objects (the host-task runs of a test).
constexpr uint32_t kOtherSet = 0x100;
// Rounds of one case: as many as the budget takes, at least kMinRounds.
constexpr int kMaxRounds = 300, kMinRounds = 20;
constexpr auto kBudget = std::chrono::milliseconds(800);
constexpr auto kHang = std::chrono::seconds(30);

// Ends the program when no round has started for kHang: a deadlocked thread
// cannot be joined, and a failed test is better than a stalled suite.
class Watchdog {
public:
    Watchdog() : thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Round(std::string what) {
        std::lock_guard<std::mutex> lock(mu_);
        what_ = std::move(what);
        last_ = Clock::now();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            if (Clock::now() - last_ < kHang) continue;
            std::fprintf(stderr, "watchdog: hung for %lld s in %s\n", static_cast<long long>(kHang.count()),
                         what_.c_str());
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string what_ = "set-up";
    Clock::time_point last_ = Clock::now();
    std::thread thread_;  // last: starts once the rest is built
};

// A random pause: none, a few yields, a spin or a sleep of up to ~200 us.
class Jitter {
public:
    explicit Jitter(uint32_t seed) : rng_(seed) {}
    void operator()() {
        const uint32_t r = rng_();
        const uint32_t n = r / 4;
        switch (r % 4) {
            case 0: break;
            case 1:
                for (uint32_t i = n % 8; i != 0; --i) std::this_thread::yield();
                break;
            case 2: {
                const auto until = Clock::now() + std::chrono::microseconds(n % 100);
                while (Clock::now() < until) {
                }
                break;
            }
            default: std::this_thread::sleep_for(std::chrono::microseconds(n % 200)); break;
        }
    }

private:
    std::mt19937 rng_;
};

// Lets a phase that waits on `go` go on, a random pause after it entered.
inline void LetGo(std::atomic<bool>& entered, std::atomic<bool>& go, Jitter& pause) {
    entered.wait(false);
    pause();
    go = true;
    go.notify_all();
}

inline void JoinAll(std::initializer_list<std::thread*> threads) {
    for (std::thread* t : threads) t->join();
}

inline std::string Hex(HRESULT hr) {
    std::ostringstream s;
    s << "0x" << std::hex << static_cast<uint32_t>(hr);
    return s.str();
}

enum class TaskKind { Caller, Host };
inline const char* NameOf(TaskKind k) { return k == TaskKind::Caller ? "external caller" : "host task"; }

class LeavingOpTest : public ExternalIoTest {
protected:
    // A task of either kind; Run is one cycle.
    struct TaskRef {
        IQxRTimeTask* caller = nullptr;
        qxtest::Task* host = nullptr;
        void Run() const {
            if (caller)
                caller->RunCycle();
            else
                host->RunCycle();
        }
    };
    TaskRef NewTask(TaskKind kind, uint32_t id) {
        if (kind == TaskKind::Host) return {nullptr, &AddTask(id)};
        auto* c = Make<CTesselExternalCaller>(id);
        EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        return {Part<IQxRTimeTask>(c, IID_IQxTask), nullptr};
    }

    // A source or sink on 8 bytes of area 0 of `object` (run by that object's
    // task), in OP (or SAFEOP without `toOp`), with no queue capacity so every
    // phase calls its client, which runs inside[slot]. With `own` the test
    // holds the only reference.
    IQxComObject* Io(bool source, uint32_t object, int slot, bool own = false, bool toOp = true) {
        IQxComObject* m = nullptr;
        if (own) {
            m = source ? static_cast<IQxComObject*>(new CTesselExternalSource())
                       : static_cast<IQxComObject*>(new CTesselExternalSink());
            m->AddRef();
        } else {
            m = source ? static_cast<IQxComObject*>(Make<CTesselExternalSource>())
                       : static_cast<IQxComObject*>(Make<CTesselExternalSink>());
        }
        EXPECT_EQ(Set(m, kPidBoundObject, object), S_OK);
        EXPECT_EQ(Set(m, kPidAddress, kArea0), S_OK);
        EXPECT_EQ(Set(m, kPidSize, 8), S_OK);
        std::function<void()>* run = &inside[slot];
        if (source) {
            SourceClient& c = NewSourceClient();
            c.onCall = [run](uint64_t) {
                if (*run) (*run)();
                return S_OK;
            };
            SourceServer(m)->RegisterCallback(&c);
        } else {
            SinkClient& c = NewSinkClient();
            c.onCall = [run](uint64_t, uint32_t) {
                if (*run) (*run)();
                return S_OK;
            };
            SinkServer(m)->RegisterCallback(&c);
        }
        if (toOp) {
            ToOp(m);
        } else {
            EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        }
        return m;
    }
    // A source on task 1 and a sink on task 2, both of `kind`, in OP; the
    // host-task runs use their own set of ids.
    struct TwoTasks {
        TaskRef task1, task2;
        IQxComObject* source;
        IQxComObject* sink;
    };
    TwoTasks SourceAndSinkOnTwoTasks(TaskKind kind) {
        const uint32_t set = kind == TaskKind::Host ? kOtherSet : 0;
        TwoTasks r{NewTask(kind, kTask1 + set), NewTask(kind, kTask2 + set), nullptr, nullptr};
        Bound({8}, kTask1 + set, kX + set);
        Bound({8}, kTask2 + set, kY + set);
        r.source = Io(true, kX + set, 0);
        r.sink = Io(false, kY + set, 1);
        return r;
    }
    void ToOp(IQxComObject* m) {
        if (StateOf(m) < QX_STATE_SAFEOP) {
            EXPECT_TRUE(QX_SUCCEEDED(To(m, QX_STATE_SAFEOP)));
        }
        EXPECT_EQ(To(m, QX_STATE_OP), S_OK);
    }
    static uint32_t Refs(IQxUnknown* o) {
        o->AddRef();
        return o->Release();
    }

    // Runs round(i, seed) until kMaxRounds or the budget (at least kMinRounds);
    // stops at the first round that failed.
    template <class F>
    void Rounds(const std::string& what, F&& round) {
        const uint32_t seed = std::random_device{}();
        SCOPED_TRACE(what + ", seed " + std::to_string(seed));
        const Clock::time_point end = Clock::now() + kBudget;
        for (int i = 0; i < kMaxRounds && (i < kMinRounds || Clock::now() < end); ++i) {
            watchdog.Round(what + ", round " + std::to_string(i) + ", seed " + std::to_string(seed));
            SCOPED_TRACE("round " + std::to_string(i));
            round(i, seed + 0x9E3779B9u * static_cast<uint32_t>(i));
            for (std::function<void()>& f : inside) f = nullptr;
            if (HasFailure()) return;
        }
    }

    void TearDown() override {
        for (std::function<void()>& f : inside) f = nullptr;
        ExternalIoTest::TearDown();
    }

    // What the clients' callbacks run, by slot.
    std::function<void()> inside[4];
    Watchdog watchdog;
};

}  // namespace leavingop
