// Leaving OP while phases run, raced with random timing over many rounds:
// requests from host threads, from inside the modules' callbacks and across
// two tasks, on external callers and on host tasks. A watchdog ends the
// program when a round stops making progress, so a deadlock fails the test
// instead of stalling the suite. Run under the thread sanitizer by
// `make test-tsan`.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/tessel/leavingopfixture.h"

namespace leavingop {

// One task runs a source, then a sink. A host thread asks the source for
// SAFEOP while the source's callback runs; later in that cycle the sink's
// callback asks the source for SAFEOP or INIT. In either order the host's
// request returns with the source out of OP, the callback's never waits, and
// the task lets go of the source.
TEST_F(LeavingOpTest, HostAndALaterCallbackOfTheCycleLeaveTheSource) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        const uint32_t set = kind == TaskKind::Host ? kOtherSet : 0;
        TaskRef task = NewTask(kind, kTask1 + set);
        Bound({8}, kTask1 + set, kX + set);
        Bound({8}, kTask1 + set, kY + set);
        IQxComObject* source = Io(true, kX + set, 0);
        Io(false, kY + set, 1);
        Rounds(std::string("source then sink, ") + NameOf(kind), [&](int round, uint32_t seed) {
            ToOp(source);
            const uint32_t target = round % 2 ? QX_STATE_INIT : QX_STATE_SAFEOP;
            Jitter inSource(seed), inSink(seed + 1), hostPause(seed + 2), appPause(seed + 3);
            std::atomic<bool> entered{false};
            std::atomic<int> sourceCalls{0};
            HRESULT fromHost = E_FAIL, fromSink = E_FAIL;
            uint32_t afterHost = 0;
            inside[0] = [&] {
                sourceCalls.fetch_add(1);
                entered = true;
                entered.notify_all();
                inSource();
            };
            inside[1] = [&] {
                inSink();
                fromSink = source->QxSetObjState(target, nullptr, nullptr);
            };
            std::thread app([&] {
                appPause();
                task.Run();
            });
            std::thread host([&] {
                entered.wait(false);
                hostPause();
                fromHost = source->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                afterHost = StateOf(source);
            });
            JoinAll({&app, &host});

            EXPECT_EQ(fromHost, S_OK) << Hex(fromHost);
            EXPECT_NE(afterHost, uint32_t(QX_STATE_OP)) << "the host's request returned before the leave";
            const uint32_t end = StateOf(source);
            if (target == QX_STATE_SAFEOP) {
                EXPECT_EQ(fromSink, S_OK) << Hex(fromSink);
                EXPECT_EQ(end, uint32_t(QX_STATE_SAFEOP));
            } else {
                // Refused while the source is in OP or its step is another
                // thread's; done once it is in SAFEOP and free.
                EXPECT_TRUE(fromSink == S_OK || fromSink == QX_E_INVALIDSTATE || fromSink == QX_E_STILLINUSE)
                    << Hex(fromSink);
                EXPECT_EQ(end, uint32_t(fromSink == S_OK ? QX_STATE_INIT : QX_STATE_SAFEOP));
            }
            EXPECT_EQ(Refs(source), 1u) << "the task still holds the source";
            inside[1] = nullptr;
            task.Run();
            EXPECT_EQ(sourceCalls.load(), 1) << "the task still runs the source";
        });
    }
}

// A source on one task and a sink on another, their cycles run at once; each
// callback asks the other module for SAFEOP. Neither request waits. With
// external callers each leave is done when both cycles have returned; under
// host tasks a leave that would take the other task's lock from inside this
// one's waits for the module's own next phase.
TEST_F(LeavingOpTest, CallbacksOnTwoTasksLeaveEachOthersModule) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        const auto [task1, task2, source, sink] = SourceAndSinkOnTwoTasks(kind);
        Rounds(std::string("two tasks, ") + NameOf(kind), [&](int, uint32_t seed) {
            ToOp(source);
            ToOp(sink);
            Jitter inSource(seed), inSink(seed + 1), pause1(seed + 2), pause2(seed + 3);
            std::atomic<int> ready{0};
            std::atomic<bool> sourceAsked{false}, sinkAsked{false};
            HRESULT fromSource = E_FAIL, fromSink = E_FAIL;
            inside[0] = [&] {
                inSource();
                fromSource = sink->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                sourceAsked = true;
            };
            inside[1] = [&] {
                inSink();
                fromSink = source->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                sinkAsked = true;
            };
            auto run = [&](const TaskRef& task, Jitter& pause) {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                pause();
                task.Run();
            };
            std::thread a([&] { run(task1, pause1); });
            std::thread b([&] { run(task2, pause2); });
            JoinAll({&a, &b});
            inside[0] = inside[1] = nullptr;
            if (kind == TaskKind::Host) {
                task1.Run();
                task2.Run();
            }

            EXPECT_TRUE(sourceAsked || sinkAsked) << "neither callback ran";
            if (sourceAsked) {
                EXPECT_EQ(fromSource, S_OK) << Hex(fromSource);
                EXPECT_EQ(StateOf(sink), uint32_t(QX_STATE_SAFEOP));
                EXPECT_EQ(Refs(sink), 1u) << "task 2 still holds the sink";
            }
            if (sinkAsked) {
                EXPECT_EQ(fromSink, S_OK) << Hex(fromSink);
                EXPECT_EQ(StateOf(source), uint32_t(QX_STATE_SAFEOP));
                EXPECT_EQ(Refs(source), 1u) << "task 1 still holds the source";
            }
        });
    }
}

// While a phase runs, a host thread asks for SAFEOP and a second host thread
// asks for SAFEOP too, or for INIT. Both SAFEOPs return in SAFEOP; INIT is
// refused while the module is in OP, and done after the leave.
TEST_F(LeavingOpTest, ASecondHostRequestWhileASafeopWaitsForThePhase) {
    TaskRef task = NewTask(TaskKind::Caller, kTask1);
    Bound({8}, kTask1, kX);
    for (bool source : {true, false}) {
        IQxComObject* m = Io(source, kX, 0);
        for (uint32_t second : {uint32_t(QX_STATE_SAFEOP), uint32_t(QX_STATE_INIT)}) {
            const std::string what = std::string(source ? "source" : "sink") + ", then " +
                                     (second == QX_STATE_INIT ? "INIT" : "SAFEOP");
            Rounds(what, [&](int, uint32_t seed) {
                ToOp(m);
                Jitter inPhase(seed), pause1(seed + 1), pause2(seed + 2), goPause(seed + 3);
                std::atomic<bool> entered{false}, go{false};
                inside[0] = [&] {
                    entered = true;
                    entered.notify_all();
                    inPhase();
                    go.wait(false);
                };
                HRESULT r1 = E_FAIL, r2 = E_FAIL;
                uint32_t after1 = 0, after2 = 0;
                auto ask = [&](uint32_t target, Jitter& pause, HRESULT* r, uint32_t* after) {
                    entered.wait(false);
                    pause();
                    *r = m->QxSetObjState(target, nullptr, nullptr);
                    *after = StateOf(m);
                };
                std::thread app([&] { task.Run(); });
                std::thread h1([&] { ask(QX_STATE_SAFEOP, pause1, &r1, &after1); });
                std::thread h2([&] { ask(second, pause2, &r2, &after2); });
                LetGo(entered, go, goPause);
                JoinAll({&app, &h1, &h2});

                EXPECT_EQ(r1, S_OK) << Hex(r1);
                if (second == QX_STATE_SAFEOP) {
                    EXPECT_EQ(r2, S_OK) << Hex(r2);
                    EXPECT_EQ(after1, uint32_t(QX_STATE_SAFEOP));
                    EXPECT_EQ(after2, uint32_t(QX_STATE_SAFEOP));
                    EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
                } else {
                    EXPECT_TRUE(r2 == S_OK || r2 == QX_E_INVALIDSTATE) << Hex(r2);
                    EXPECT_NE(after1, uint32_t(QX_STATE_OP));
                    EXPECT_EQ(StateOf(m), uint32_t(r2 == S_OK ? QX_STATE_INIT : QX_STATE_SAFEOP));
                }
                EXPECT_EQ(Refs(m), 1u) << "the task still holds the module";
            });
        }
    }
}

// The test's reference is the last one outside the module: a third thread
// gives it back while a SAFEOP asked by a host thread, or from inside the
// callback, waits for the phase. The module outlives the request and the
// phase, and is gone once both have ended (its client is let go).
TEST_F(LeavingOpTest, TheLastReleaseFromAThirdThreadWhileASafeopWaits) {
    TaskRef task = NewTask(TaskKind::Caller, kTask1);
    Bound({8}, kTask1, kX);
    for (bool source : {true, false}) {
        for (bool fromInside : {false, true}) {
            const std::string what =
                std::string(source ? "source" : "sink") + (fromInside ? ", asked inside" : ", asked by the host");
            Rounds(what, [&](int, uint32_t seed) {
                IQxComObject* m = Io(source, kX, 0, true);
                auto clientRefs = [&] { return source ? sourceClients.back().Refs() : sinkClients.back().Refs(); };
                EXPECT_EQ(clientRefs(), 1u);
                Jitter goPause(seed), hostPause(seed + 1), releasePause(seed + 2);
                std::atomic<bool> entered{false}, go{false};
                HRESULT asked = E_FAIL;
                inside[0] = [&] {
                    if (fromInside) asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                    entered = true;
                    entered.notify_all();
                    go.wait(false);
                };
                std::thread app([&] { task.Run(); });
                std::thread host([&] {
                    if (fromInside) return;
                    entered.wait(false);
                    hostPause();
                    asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                });
                std::thread third([&] {
                    entered.wait(false);
                    releasePause();
                    m->Release();
                });
                LetGo(entered, go, goPause);
                JoinAll({&app, &host, &third});

                EXPECT_EQ(asked, S_OK) << Hex(asked);
                EXPECT_EQ(clientRefs(), 0u) << "the module was not destroyed";
            });
        }
    }
}

// A callback on one task asks SAFEOP of a module that is busy in its phase on
// another task, which in turn waits until that request has returned. The
// request does not wait for the phase; the module leaves OP when its phase
// ends.
TEST_F(LeavingOpTest, ACallbackLeavesASecondBusyModule) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        const auto [task1, task2, asking, busy] = SourceAndSinkOnTwoTasks(kind);
        Rounds(std::string("busy second module, ") + NameOf(kind), [&](int, uint32_t seed) {
            ToOp(busy);
            Jitter inAsking(seed), inBusy(seed + 1);
            std::atomic<bool> busyEntered{false}, answered{false};
            HRESULT fromAsking = E_FAIL;
            uint32_t stateAnswered = 0;
            inside[0] = [&] {
                busyEntered.wait(false);
                inAsking();
                fromAsking = busy->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                stateAnswered = StateOf(busy);
                answered = true;
                answered.notify_all();
            };
            inside[1] = [&] {
                busyEntered = true;
                busyEntered.notify_all();
                inBusy();
                answered.wait(false);
            };
            std::thread a([&] { task1.Run(); });
            std::thread b([&] { task2.Run(); });
            JoinAll({&a, &b});

            EXPECT_EQ(fromAsking, S_OK) << Hex(fromAsking);
            EXPECT_EQ(stateAnswered, uint32_t(QX_STATE_OP)) << "pending until the busy phase ends";
            EXPECT_EQ(StateOf(busy), uint32_t(QX_STATE_SAFEOP));
            EXPECT_EQ(Refs(busy), 1u) << "task 2 still holds the module";
            EXPECT_EQ(StateOf(asking), uint32_t(QX_STATE_OP));
        });
    }
}

// Inside a cycle no state step is waited for: SAFEOP to OP (which registers
// with a task) is refused, and so is the external caller's own step out of
// SAFEOP, which would wait for the cycle asking it; both are done from a host
// thread afterwards.
TEST_F(LeavingOpTest, RequestsFromInsideACycleThatWouldWaitAreRefused) {
    auto* caller = Make<CTesselExternalCaller>(kTask1);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    IQxRTimeTask* task = Part<IQxRTimeTask>(caller, IID_IQxTask);
    Bound({8}, kTask1, kX);
    Bound({8}, kTask1, kY);
    Io(true, kX, 0);
    IQxComObject* other = Io(false, kY, 1);
    ASSERT_EQ(To(other, QX_STATE_SAFEOP), S_OK);
    inside[1] = nullptr;

    HRESULT toOp = E_FAIL, toPreop = E_FAIL;
    inside[0] = [&] {
        toOp = other->QxSetObjState(QX_STATE_OP, nullptr, nullptr);
        // The caller leaves OP at once on a host thread; its cycle goes on.
        std::thread([&] { EXPECT_EQ(caller->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK); }).join();
        toPreop = caller->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr);
    };
    watchdog.Round("requests inside a cycle");
    EXPECT_EQ(task->RunCycle(), S_OK);
    inside[0] = nullptr;
    EXPECT_EQ(toOp, QX_E_STILLINUSE) << Hex(toOp);
    EXPECT_EQ(StateOf(other), uint32_t(QX_STATE_SAFEOP));
    EXPECT_EQ(toPreop, QX_E_STILLINUSE) << Hex(toPreop);
    EXPECT_EQ(StateOf(caller), uint32_t(QX_STATE_SAFEOP));

    EXPECT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(To(caller, QX_STATE_OP), S_OK);
    EXPECT_EQ(To(other, QX_STATE_OP), S_OK);
}

// A fork while a task's thread is in a module's phase: the child has a copy of
// the module but not that thread, whose phase never ends there. The child's
// request to leave OP returns (it waits for no thread of its parent); the
// parent's phase and leave go on as before.
TEST_F(LeavingOpTest, AForkChildLeavesOpWithoutItsParentsPhase) {
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        SCOPED_TRACE(NameOf(kind));
        const uint32_t set = kind == TaskKind::Host ? kOtherSet : 0;
        TaskRef task = NewTask(kind, kTask1 + set);
        Bound({8}, kTask1 + set, kX + set);
        IQxComObject* source = Io(true, kX + set, 0);
        std::atomic<bool> entered{false}, go{false};
        inside[0] = [&] {
            entered = true;
            entered.notify_all();
            go.wait(false);
        };
        watchdog.Round(std::string("a fork child's leave, ") + NameOf(kind));
        std::thread app([&] { task.Run(); });
        entered.wait(false);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a wait for the parent's phase would never end
            source->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
            syscall(SYS_exit_group, 0);  // not the sanitizer's exit, which looks at the parent's threads
        }
        int status = -1;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        go = true;
        go.notify_all();
        app.join();
        inside[0] = nullptr;
        ASSERT_TRUE(waited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's leave hung: " << status;
        EXPECT_EQ(source->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
    }
}

}  // namespace leavingop
