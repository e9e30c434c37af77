// Leaving OP raced further: what else the asking thread holds (another
// external caller's lock, a host task's lock), requests that come back on the
// callback's own thread, the same request from many threads, every module
// class and task kind at once with random requests, and an external caller
// taken down while its cycle runs. Each round under the watchdog.
#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselmethodinvoker.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "tests/tessel/leavingopfixture.h"

namespace leavingop {

namespace {

// Mapping parameters.
constexpr uint32_t kPidSyncSource = 1, kPidSyncDestination = 2, kPidSyncSize = 3;
constexpr uint32_t kPidAsyncSource = 1, kPidAsyncDestination = 4, kPidAsyncSize = 7;
constexpr uint32_t kPidSourceObject = 0x03002030, kPidDestinationObject = 0x03002031;
constexpr uint32_t kArea1 = 0x81000000, kArea1At4 = 0x81000004;

IQxTesselPortReadWrite* PortOf(IQxRTimeTask* task) {
    void* p = nullptr;
    EXPECT_EQ(task->QueryInterface(&IID_IQxTesselPortReadWrite, &p), S_OK);
    static_cast<IQxUnknown*>(p)->Release();  // the fixture's reference keeps the caller
    return static_cast<IQxTesselPortReadWrite*>(p);
}

CTesselFrame* Frame(IQxComObject* m) { return static_cast<CTesselFrame*>(m); }

}  // namespace

class LeavingOpRaces : public LeavingOpTest {
protected:
    // A module of class C with these 4-byte parameters, in SAFEOP.
    template <class C>
    IQxComObject* InSafeop(std::initializer_list<std::pair<uint32_t, uint32_t>> params) {
        auto* m = Make<C>();
        for (auto [id, value] : params) EXPECT_EQ(Set(m, id, value), S_OK) << std::hex << id;
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // A sync mapping on `task` from 4 bytes of area 1 of `from` to bytes 4-7
    // of area 1 of `to`.
    IQxComObject* Sync(uint32_t task, uint32_t from, uint32_t to) {
        return InSafeop<CTesselSyncMapping>({{TESSEL_PID_TASKOID, task},
                                             {kPidSourceObject, from},
                                             {kPidDestinationObject, to},
                                             {kPidSyncSource, kArea1},
                                             {kPidSyncDestination, kArea1At4},
                                             {kPidSyncSize, 4}});
    }
    // An async mapping from 4 bytes of area 1 of `from` (in its task's output
    // phase) to the first 4 of area 1 of `to` (in its task's input phase).
    IQxComObject* Async(uint32_t from, uint32_t to) {
        return InSafeop<CTesselAsyncMapping>({{kPidSourceObject, from},
                                              {kPidDestinationObject, to},
                                              {kPidAsyncSource, kArea1},
                                              {kPidAsyncDestination, kArea1},
                                              {kPidAsyncSize, 4}});
    }
    IQxComObject* Invoker(uint32_t task) { return InSafeop<CTesselMethodInvoker>({{TESSEL_PID_TASKOID, task}}); }
    // A sink on 8 bytes of area 0 of `object` without a client.
    IQxComObject* SinkWithoutClient(uint32_t object) {
        return InSafeop<CTesselExternalSink>({{kPidBoundObject, object}, {kPidAddress, kArea0}, {kPidSize, 8}});
    }
};

// Each callback of a cycle on one external caller reaches into the other
// caller while that one's cycle does the same the other way. A cycle or port
// call of another external caller from inside a cycle is refused at once, so
// neither thread waits for the lock the other holds; the cycle's own port
// still answers.
TEST_F(LeavingOpRaces, ACycleOrPortCallOfAnotherCallerFromInsideACycleIsRefused) {
    const auto [task1, task2, source, sink] = SourceAndSinkOnTwoTasks(TaskKind::Caller);
    IQxTesselPortReadWrite* port[2] = {PortOf(task1.caller), PortOf(task2.caller)};
    IQxRTimeTask* cycle[2] = {task1.caller, task2.caller};
    const uint32_t object[2] = {kX, kY};
    for (bool viaCycle : {false, true}) {
        Rounds(viaCycle ? "the other caller's cycle" : "the other caller's port", [&](int, uint32_t seed) {
            HRESULT own[2] = {E_FAIL, E_FAIL}, other[2] = {E_FAIL, E_FAIL};
            std::atomic<int> ready{0};
            for (int k = 0; k < 2; ++k) {
                inside[k] = [&, k] {
                    uint32_t task = 0;
                    own[k] = port[k]->ReadObjPara(object[k], TESSEL_PID_TASKOID, 4, &task);
                    other[k] = viaCycle ? cycle[1 - k]->RunCycle()
                                        : port[1 - k]->ReadObjPara(object[1 - k], TESSEL_PID_TASKOID, 4, &task);
                };
            }
            auto run = [&](const TaskRef& task, Jitter pause) {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                pause();
                task.Run();
            };
            std::thread a(run, task1, Jitter(seed));
            std::thread b(run, task2, Jitter(seed + 1));
            JoinAll({&a, &b});
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(own[k], S_OK) << Hex(own[k]);
                EXPECT_EQ(other[k], QX_E_STILLINUSE) << Hex(other[k]);
            }
        });
    }
}

// A callback under host task 1 asks SAFEOP of a module that only task 2 runs
// (or tasks 2 and 3), host tasks or external callers. Under task 1's lock the
// leave cannot take task 2's, so the module leaves in its own next phase
// there: every class has one, also a sink without client and a mapping
// between two tasks (each task takes its own side). It does so also while the
// asking callback still runs.
TEST_F(LeavingOpRaces, ALeaveAskedUnderAnotherHostTaskEndsInTheModulesOwnPhase) {
    TaskRef task1 = NewTask(TaskKind::Host, kTask1);
    Bound({8, 8}, kTask1, kX);
    Io(true, kX, 0);
    for (TaskKind kind : {TaskKind::Host, TaskKind::Caller}) {
        const uint32_t set = kind == TaskKind::Caller ? kOtherSet : 0;
        const uint32_t kTask3 = kTask2 + 1 + set, kZ = kY + 1 + set;
        TaskRef task2 = NewTask(kind, kTask2 + set);
        TaskRef task3 = NewTask(kind, kTask3);
        Bound({8, 8}, kTask2 + set, kY + set);
        Bound({8, 8}, kTask3, kZ);
        const struct {
            const char* what;
            IQxComObject* module;
        } cases[] = {
            {"sync mapping", Sync(kTask2 + set, kY + set, kY + set)},
            {"method invoker", Invoker(kTask2 + set)},
            {"sink without client", SinkWithoutClient(kY + set)},
            {"async mapping from task 2 to task 3", Async(kY + set, kZ)},
        };
        for (bool askerStillRuns : {false, true}) {
            for (const auto& c : cases) {
                const std::string what = std::string(c.what) + " on " + NameOf(kind) +
                                         (askerStillRuns ? "s, the asking callback still running" : "s");
                SCOPED_TRACE(what);
                watchdog.Round(what);
                ToOp(c.module);
                HRESULT asked = E_FAIL;
                uint32_t stateAsked = 0, stateLeft = 0;
                std::atomic<bool> hasAsked{false}, done{false};
                auto ownPhases = [&] {
                    stateAsked = StateOf(c.module);
                    task2.Run();
                    task3.Run();
                    stateLeft = StateOf(c.module);
                };
                inside[0] = [&] {
                    asked = c.module->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                    hasAsked = true;
                    hasAsked.notify_all();
                    if (askerStillRuns) done.wait(false);
                };
                std::thread asker([&] { task1.Run(); });
                hasAsked.wait(false);
                if (askerStillRuns) {
                    ownPhases();
                    done = true;
                    done.notify_all();
                    asker.join();
                } else {
                    done = true;
                    asker.join();
                    ownPhases();
                }
                inside[0] = nullptr;
                EXPECT_EQ(asked, S_OK) << Hex(asked);
                EXPECT_EQ(stateAsked, uint32_t(QX_STATE_OP)) << "pending until its own phase";
                EXPECT_EQ(stateLeft, uint32_t(QX_STATE_SAFEOP));
                EXPECT_EQ(Refs(c.module), 1u) << "a task still holds the module";
                EXPECT_EQ(Frame(c.module)->PendingState(), 0);
                if (kind == TaskKind::Host) {
                    EXPECT_EQ(task2.host->CyclicModules() + task2.host->IoModules() + task3.host->IoModules(), 0u);
                }
            }
        }
    }
}

// The module's own task holds its last reference while a leave asked under
// another host task waits for the module's phase there; the asking callback
// may still run (its thread then still has the leave queued). The phase that
// settles the leave gives back the task's reference: the module goes, with
// its client, and nothing touches it after.
TEST_F(LeavingOpRaces, TheLastReferenceGoesWhenTheModulesOwnPhaseSettlesTheLeave) {
    TaskRef task1 = NewTask(TaskKind::Host, kTask1);
    Bound({8}, kTask1, kX);
    Io(true, kX, 0);
    for (TaskKind kind : {TaskKind::Host, TaskKind::Caller}) {
        const uint32_t set = kind == TaskKind::Caller ? kOtherSet : 0;
        TaskRef task2 = NewTask(kind, kTask2 + set);
        Bound({8}, kTask2 + set, kY + set);
        Rounds(std::string("the last reference, ") + NameOf(kind), [&](int round, uint32_t seed) {
            IQxComObject* m = Io(round % 2 == 0, kY + set, 1, true);
            const bool source = round % 2 == 0;
            HRESULT asked = E_FAIL;
            std::atomic<bool> hasAsked{false};
            Jitter askerPause(seed), phasePause(seed + 1), releasePause(seed + 2);
            inside[0] = [&] {
                asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                hasAsked = true;
                hasAsked.notify_all();
                askerPause();
            };
            std::thread asker([&] { task1.Run(); });
            std::thread phases([&] {
                hasAsked.wait(false);
                phasePause();
                task2.Run();
            });
            hasAsked.wait(false);
            releasePause();
            m->Release();
            JoinAll({&asker, &phases});
            inside[0] = nullptr;
            task2.Run();
            EXPECT_EQ(asked, S_OK) << Hex(asked);
            const uint32_t refs = source ? sourceClients.back().Refs() : sinkClients.back().Refs();
            EXPECT_EQ(refs, 0u) << "the module outlived its last reference";
        });
    }
}

// Requests that come back on the callback's own thread, under an external
// caller and under a host task: SAFEOP, OP and SAFEOP again of its own module;
// another external caller's cycle (refused inside a cycle, run under a host
// task); another module's leave whose module a host thread then takes to
// SAFEOP and back to OP within the callback (the pending leave does not end
// the new OP period); the last reference of its own module given back.
TEST_F(LeavingOpRaces, RequestsThatComeBackOnTheCallbacksThread) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        SCOPED_TRACE(NameOf(kind));
        const uint32_t set = kind == TaskKind::Host ? kOtherSet : 0;
        const auto [task1, task2, self, other] = SourceAndSinkOnTwoTasks(kind);
        auto* third = Make<CTesselExternalCaller>(kTask2 + 1 + set);
        ASSERT_EQ(To(third, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(third, QX_STATE_OP), S_OK);

        HRESULT r[3] = {E_FAIL, E_FAIL, E_FAIL};
        inside[0] = [&] {
            r[0] = self->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
            r[1] = self->QxSetObjState(QX_STATE_OP, nullptr, nullptr);
            r[2] = self->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        };
        task1.Run();
        for (HRESULT hr : r) EXPECT_EQ(hr, S_OK) << Hex(hr);
        EXPECT_EQ(StateOf(self), uint32_t(QX_STATE_SAFEOP));
        EXPECT_EQ(Refs(self), 1u);
        ToOp(self);

        HRESULT cycle = E_FAIL;
        inside[0] = [&] { cycle = Part<IQxRTimeTask>(third, IID_IQxTask)->RunCycle(); };
        task1.Run();
        EXPECT_EQ(cycle, kind == TaskKind::Caller ? QX_E_STILLINUSE : S_OK) << Hex(cycle);

        HRESULT leave = E_FAIL;
        inside[0] = [&] {
            leave = other->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
            std::thread([&] {
                EXPECT_EQ(other->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
                EXPECT_EQ(StateOf(other), uint32_t(QX_STATE_SAFEOP));
                EXPECT_EQ(other->QxSetObjState(QX_STATE_OP, nullptr, nullptr), S_OK);
            }).join();
        };
        task1.Run();
        inside[0] = nullptr;
        task2.Run();
        EXPECT_EQ(leave, S_OK) << Hex(leave);
        EXPECT_EQ(StateOf(other), uint32_t(QX_STATE_OP)) << "the new OP period was left";
        EXPECT_EQ(Refs(other), 2u) << "no longer on its task";

        IQxComObject* owned = Io(true, kX + set, 2, true);
        HRESULT last = E_FAIL;
        inside[2] = [&] {
            last = owned->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
            owned->Release();
        };
        task1.Run();
        inside[2] = nullptr;
        EXPECT_EQ(last, S_OK) << Hex(last);
        EXPECT_EQ(sourceClients.back().Refs(), 0u) << "the module outlived its last reference";
    }
}

// One module asked for SAFEOP over and over at once: from the callbacks of two
// tasks' cycles, from three host threads, while a fourth host thread takes it
// back to OP. Every request answers S_OK, and once the threads are done one
// more SAFEOP leaves nothing pending, used or registered.
TEST_F(LeavingOpRaces, TheSameRequestFromManyThreadsAtOnce) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        const auto [task1, task2, source, m] = SourceAndSinkOnTwoTasks(kind);
        Rounds(std::string("the same request, ") + NameOf(kind), [&](int, uint32_t seed) {
            ToOp(m);
            std::atomic<int> refused{0};
            auto ask = [&](uint32_t target) {
                if (m->QxSetObjState(target, nullptr, nullptr) != S_OK) refused.fetch_add(1);
            };
            inside[0] = inside[1] = [&] {
                for (int i = 0; i < 50; ++i) ask(QX_STATE_SAFEOP);
            };
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) task1.Run();
            });
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) task2.Run();
            });
            for (uint32_t h = 0; h < 4; ++h)
                threads.emplace_back([&, h] {
                    Jitter pause(seed + h);
                    for (int i = 0; i < (h == 3 ? 10 : 30); ++i) {
                        pause();
                        ask(h == 3 ? QX_STATE_OP : QX_STATE_SAFEOP);
                    }
                });
            for (std::thread& t : threads) t.join();
            inside[0] = inside[1] = nullptr;

            EXPECT_EQ(refused.load(), 0);
            EXPECT_EQ(m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
            EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
            EXPECT_EQ(Refs(m), 1u) << "the task still holds the module";
            EXPECT_EQ(Frame(m)->PendingState(), 0);
            EXPECT_EQ(Frame(m)->OpUsage(), 0);
        });
    }
}

// Two external callers and two host tasks run sources, sinks, sync and async
// mappings (also between the two kinds of task) and an invoker, each task on
// its own thread. Callbacks ask random modules for SAFEOP, OP or INIT, call
// ports, another caller's cycle, Write and Read, and the callers' own steps;
// one host thread asks random modules for SAFEOP or OP (a SAFEOP it is
// answered S_OK never returns in OP), another steps the callers, an
// application thread writes and reads (a source has one writer at a time,
// as any data the threads share). Once all is quiet and every task has
// run, no module is left pending, holds a use it should not, or is still on a
// task's list out of OP.
TEST_F(LeavingOpRaces, RandomRequestsFromEveryThreadLeaveNothingBehind) {
    TaskRef tasks[4] = {NewTask(TaskKind::Caller, kTask1), NewTask(TaskKind::Caller, kTask2),
                        NewTask(TaskKind::Host, kTask1 + kOtherSet), NewTask(TaskKind::Host, kTask2 + kOtherSet)};
    IQxComObject* callers[2] = {made[0], made[1]};
    const uint32_t taskIds[4] = {kTask1, kTask2, kTask1 + kOtherSet, kTask2 + kOtherSet};
    for (int k = 0; k < 4; ++k) Bound({8, 8}, taskIds[k], kX + k);
    // Sources on kX and kX + 2, sinks on kX + 1 and kX + 3 (area 0); the
    // mappings use area 1, each writing bytes no other writes.
    std::vector<IQxComObject*> mods;
    std::vector<uint32_t> lists;  // the task lists a module is on in OP
    for (int k = 0; k < 4; ++k) {
        mods.push_back(Io(k % 2 == 0, kX + k, k));
        lists.push_back(1);
    }
    for (IQxComObject* m : {Sync(kTask1, kX, kX + 1), Sync(kTask2 + kOtherSet, kX + 3, kX + 2), Invoker(kTask2)}) {
        mods.push_back(m);
        lists.push_back(1);
    }
    for (IQxComObject* m : {Async(kX + 2, kX + 1), Async(kX, kX + 3)}) {
        mods.push_back(m);
        lists.push_back(2);
    }
    for (IQxComObject* m : mods) ToOp(m);
    const size_t n = mods.size();
    IQxTesselPortReadWrite* ports[2] = {PortOf(tasks[0].caller), PortOf(tasks[1].caller)};

    std::atomic<int> bad{0};
    auto expectAnswer = [&](HRESULT hr, const char* what) {
        // E_POINTER: a module that a callback took to INIT, asked up without a server.
        if (hr == S_OK || hr == QX_E_STILLINUSE || hr == QX_E_INVALIDSTATE || hr == E_POINTER) return;
        std::fprintf(stderr, "%s answered %s\n", what, Hex(hr).c_str());
        bad.fetch_add(1);
    };
    // The fed bytes are a plain stretch of another object's data area: two
    // threads writing one source at once race as on any shared variable. So a
    // source has one writer at a time; a Write that finds it taken is left out.
    std::atomic_flag writing[2];
    auto copy = [&](size_t k) -> HRESULT {
        uint8_t bytes[8] = {};
        if (k % 2 != 0) return SinkServer(mods[k])->Read(8, bytes);
        std::atomic_flag& mine = writing[k / 2];
        if (mine.test_and_set(std::memory_order_acquire)) return S_OK;
        const HRESULT hr = SourceServer(mods[k])->Write(8, bytes);
        mine.clear(std::memory_order_release);
        return hr;
    };
    Rounds("every module, every kind of thread", [&](int, uint32_t seed) {
        for (int k = 0; k < 4; ++k) {
            inside[k] = [&, k] {
                thread_local int depth = 0;  // a callback of a cycle run from a callback does nothing
                if (depth != 0) return;
                ++depth;
                thread_local std::mt19937 rng(seed + uint32_t(k));
                const uint32_t r = rng();
                const uint32_t what = r % 16, pick = r / 16;
                if (what < 9) {
                    const uint32_t t = (pick / 16) % 8;
                    const uint32_t target = t < 5 ? QX_STATE_SAFEOP : t < 7 ? QX_STATE_OP : QX_STATE_INIT;
                    expectAnswer(mods[pick % n]->QxSetObjState(target, nullptr, nullptr), "a callback's request");
                } else if (what < 11) {
                    uint32_t v = 0;
                    expectAnswer(ports[pick % 2]->ReadObjPara(kX + (pick / 2) % 4, TESSEL_PID_TASKOID, 4, &v),
                                 "a callback's port call");
                } else if (what < 12) {
                    expectAnswer(tasks[pick % 2].caller->RunCycle(), "a callback's cycle");
                } else if (what < 14) {
                    expectAnswer(copy(pick % 4), "a callback's copy");
                } else {
                    const uint32_t target = (pick / 2) % 2 ? QX_STATE_SAFEOP : QX_STATE_PREOP;
                    expectAnswer(callers[pick % 2]->QxSetObjState(target, nullptr, nullptr), "a callback's caller step");
                }
                --depth;
            };
        }
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k)
            threads.emplace_back([&, k] {
                Jitter pause(seed + 10 + k);
                for (int i = 0; i < 20; ++i) {
                    pause();
                    tasks[k].Run();
                }
            });
        threads.emplace_back([&] {
            std::mt19937 rng(seed + 20);
            Jitter pause(seed + 21);
            for (int i = 0; i < 15; ++i) {
                pause();
                IQxComObject* m = mods[rng() % n];
                if (rng() % 2) {
                    const HRESULT hr = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                    expectAnswer(hr, "the host's SAFEOP");
                    if (hr == S_OK && StateOf(m) == QX_STATE_OP) {
                        std::fprintf(stderr, "the host's SAFEOP returned in OP\n");
                        bad.fetch_add(1);
                    }
                } else {
                    if (StateOf(m) < QX_STATE_SAFEOP) expectAnswer(To(m, QX_STATE_SAFEOP), "the host's step up");
                    expectAnswer(To(m, QX_STATE_OP), "the host's OP");
                }
            }
        });
        threads.emplace_back([&] {
            std::mt19937 rng(seed + 30);
            Jitter pause(seed + 31);
            for (int i = 0; i < 8; ++i) {
                pause();
                IQxComObject* c = callers[rng() % 2];
                const uint32_t target = QX_STATE_PREOP << (rng() % 3);
                if (target == QX_STATE_OP && StateOf(c) < QX_STATE_SAFEOP) expectAnswer(To(c, QX_STATE_SAFEOP), "up");
                expectAnswer(To(c, target), "the host's caller step");
            }
        });
        threads.emplace_back([&] {
            std::mt19937 rng(seed + 40);
            for (int i = 0; i < 50; ++i) {
                expectAnswer(copy(rng() % 4), "the application's copy");
                std::this_thread::yield();
            }
        });
        for (std::thread& t : threads) t.join();
        for (std::function<void()>& f : inside) f = nullptr;

        for (IQxComObject* c : callers) {
            if (StateOf(c) < QX_STATE_SAFEOP) {
                EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
            }
            EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        }
        for (TaskRef& t : tasks) t.Run();
        for (size_t k = 0; k < n; ++k) {
            const uint32_t state = StateOf(mods[k]);
            SCOPED_TRACE("module " + std::to_string(k) + " in state " + std::to_string(state));
            EXPECT_EQ(Frame(mods[k])->PendingState(), 0) << "a leave still pending";
            EXPECT_EQ(Frame(mods[k])->OpUsage(), state == QX_STATE_OP ? 1 : 0);
            EXPECT_EQ(Refs(mods[k]), state == QX_STATE_OP ? 1 + lists[k] : 1u);
            if (state < QX_STATE_SAFEOP) {
                EXPECT_TRUE(QX_SUCCEEDED(To(mods[k], QX_STATE_SAFEOP)));
            }
        }
        EXPECT_EQ(bad.load(), 0);
    });
}

// The application runs a cycle holding its own reference while a host thread
// takes the module and then the external caller down to INIT and gives back
// its reference, and the module's callback asks for SAFEOP too. The module
// ends in SAFEOP and the caller goes once the last reference has.
TEST_F(LeavingOpRaces, AnExternalCallerTakenDownWhileItsCycleRuns) {
    Bound({8}, kTask1, kX);
    Rounds("a caller taken down", [&](int round, uint32_t seed) {
        auto* caller = new CTesselExternalCaller();
        caller->AddRef();
        caller->SetObjectId(kTask1);
        ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
        IQxRTimeTask* task = Part<IQxRTimeTask>(caller, IID_IQxTask);
        IQxComObject* m = Io(round % 2 == 0, kX, 0, true);
        Jitter appPause(seed), hostPause(seed + 1), inPhase(seed + 2);
        HRESULT fromInside = E_FAIL;
        inside[0] = [&] {
            inPhase();
            fromInside = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        };
        task->AddRef();
        std::thread app([&] {
            appPause();
            EXPECT_EQ(task->RunCycle(), S_OK);
            task->Release();
        });
        std::thread host([&] {
            hostPause();
            EXPECT_EQ(m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
            EXPECT_EQ(caller->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
            EXPECT_EQ(caller->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
            caller->Release();
        });
        JoinAll({&app, &host});
        inside[0] = nullptr;
        // Not called when the host's leave came first.
        EXPECT_TRUE(fromInside == S_OK || fromInside == E_FAIL) << Hex(fromInside);
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
        EXPECT_EQ(To(m, QX_STATE_INIT), S_OK);
        m->Release();
    });
}

// Whether the mapping copies the invoker's output byte to its input in a
// cycle of `task`: it then holds both pointers.
template <class Task>
bool Copies(IQxComObject* inv, const Task& task, uint8_t mark) {
    const uint8_t other = uint8_t(~mark);
    EXPECT_EQ(inv->QxSetObjPara(0x80000000, 1, &other, 0), S_OK);
    EXPECT_EQ(inv->QxSetObjPara(0x81000000, 1, &mark, 0), S_OK);
    task.Run();
    uint8_t got = 0;
    void* buffer = &got;
    uint32_t size = 1;
    EXPECT_EQ(inv->QxGetObjPara(0x80000000, &size, &buffer, 0), S_OK);
    return got == mark;
}

// A sync mapping borrows both areas of an invoker (on another task) for as
// long as it is in OP. Callbacks ask either for SAFEOP; a host thread takes
// either to SAFEOP or OP. The invoker's leave waits for the mapping's
// pointers and ends when the mapping gives them back, wherever that happens:
// once all is quiet, nothing is pending that no pointer holds up, and the
// counts of uses and references match what is lent.
TEST_F(LeavingOpRaces, ALeaveOfAModuleWhoseDataIsLentEndsWithTheLoan) {
    constexpr uint32_t kInvokerId = kY + 0x40;
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        const uint32_t set = kind == TaskKind::Host ? kOtherSet : 0;
        TaskRef task1 = NewTask(kind, kTask1 + set), task2 = NewTask(kind, kTask2 + set);
        Bound({8}, kTask1 + set, kX + set);
        Io(true, kX + set, 0);
        IQxComObject* inv = Make<CTesselMethodInvoker>(kInvokerId + set);
        ASSERT_EQ(Set(inv, TESSEL_PID_TASKOID, kTask2 + set), S_OK);
        ASSERT_EQ(To(inv, QX_STATE_SAFEOP), S_OK);
        // From the invoker's output area to its input area, in task 1.
        IQxComObject* sync = InSafeop<CTesselSyncMapping>({{TESSEL_PID_TASKOID, kTask1 + set},
                                                           {kPidSourceObject, kInvokerId + set},
                                                           {kPidDestinationObject, kInvokerId + set},
                                                           {kPidSyncSource, 0x81000000},
                                                           {kPidSyncDestination, 0x80000000},
                                                           {kPidSyncSize, 1}});
        IQxComObject* both[2] = {inv, sync};
        Rounds(std::string("a loan, ") + NameOf(kind), [&](int, uint32_t seed) {
            ToOp(sync);
            std::atomic<int> bad{0};
            inside[0] = [&] {
                thread_local std::mt19937 rng(seed);
                const HRESULT hr = both[rng() % 2]->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                if (hr != S_OK) bad.fetch_add(1);
            };
            std::thread host([&] {
                std::mt19937 rng(seed + 1);
                Jitter pause(seed + 2);
                for (int i = 0; i < 10; ++i) {
                    pause();
                    const HRESULT hr = both[rng() % 2]->QxSetObjState(rng() % 2 ? QX_STATE_SAFEOP : QX_STATE_OP,
                                                                         nullptr, nullptr);
                    if (hr != S_OK) bad.fetch_add(1);
                }
            });
            std::thread a([&] {
                Jitter pause(seed + 3);
                for (int i = 0; i < 10; ++i) {
                    pause();
                    task1.Run();
                }
            });
            std::thread b([&] {
                Jitter pause(seed + 4);
                for (int i = 0; i < 10; ++i) {
                    pause();
                    task2.Run();
                }
            });
            JoinAll({&host, &a, &b});
            inside[0] = nullptr;
            task1.Run();
            task2.Run();

            EXPECT_EQ(bad.load(), 0);
            const bool lent = StateOf(sync) == QX_STATE_OP;
            const bool invOp = StateOf(inv) == QX_STATE_OP;
            EXPECT_EQ(Frame(sync)->PendingState(), 0);
            EXPECT_EQ(Refs(sync), lent ? 2u : 1u);
            if (!lent) {
                EXPECT_EQ(Frame(inv)->PendingState(), 0) << "the invoker's leave outlived the loan";
            }
            // A pointer the invoker refused (a leave asked between its way up
            // and the loan) stays null: the mapping is in OP but copies
            // nothing and holds one use or none.
            const int32_t own = invOp && Frame(inv)->PendingState() == 0 ? 1 : 0;
            const int32_t loaned = Frame(inv)->OpUsage() - own;
            if (lent && Copies(inv, task1, uint8_t(seed | 1))) {
                EXPECT_EQ(loaned, 2);
            } else if (lent) {
                EXPECT_TRUE(loaned == 0 || loaned == 1) << loaned;
            } else {
                EXPECT_EQ(loaned, 0);
            }
            EXPECT_EQ(Refs(inv), 1u + (invOp ? 1u : 0u) + (lent ? 2u : 0u));
            EXPECT_TRUE(loaned == 0 || invOp) << "a loan from an invoker out of OP";
        });
    }
}

}  // namespace leavingop
