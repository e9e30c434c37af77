// Method calls through the symbol server as clients meet them: a method whose
// record asks for it (flag 0x2) runs without the server's lock, so that other
// requests are served meanwhile, while a table change waits for it; a method
// named on an element of anysize dimensions is called on that element; a get
// method inside a chain runs once per JSON request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "tests/protocol/kepblockentries.h"
#include "tests/protocol/kepmethodrecord.h"
#include "tests/protocol/answerserver.h"
#include "tests/protocol/protocoltest.h"
#include "tests/protocol/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name a test gives stands for an entry it built by hand (the parser makes
// no chain with a get method inside).
class CallServer final : public kepanswers::AnswerServer {
public:
    uint32_t KepGetHandleByName(const char* name, uint32_t length, uint32_t* error, KepSymbolTable* t,
                                KepDynSymbol* previous, bool forceNew, uint32_t area) noexcept override {
        if (built && std::string(name, strnlen(name, length)) == builtName) {
            ++built->references;
            if (error) *error = 0;
            return built->handle;
        }
        return CKepWatchServerR0::KepGetHandleByName(name, length, error, t, previous, forceNew, area);
    }

    KepDynSymbol* built = nullptr;
    std::string builtName;
};

using kepanswers::Word;

// An object behind a symbol: its table of operations is never used.
struct Obj {
    void** table;
    uint32_t value;
    std::atomic<uint32_t> calls;
    std::atomic<uint32_t> gets;
};

uint32_t Value(Obj* self) {
    ++self->calls;
    return self->value;
}

// A long call: until the test lets it go, or for its time at the most.
std::atomic<bool> g_inside{false}, g_letGo{false};
std::atomic<int> g_longMs{400};
void Linger() {
    g_inside = true;
    const auto until = Clock::now() + std::chrono::milliseconds(g_longMs.load());
    while (!g_letGo && Clock::now() < until) std::this_thread::sleep_for(1ms);
}
uint32_t LongCall(Obj* self) {
    Linger();
    ++self->calls;
    g_inside = false;
    return self->value;
}

uint8_t* g_target = nullptr;
uint8_t* PointTo(Obj* self) {
    ++self->gets;
    return g_target;
}
uint8_t* SlowPointTo(Obj* self) {
    Linger();
    ++self->gets;
    g_inside = false;
    return g_target;
}

// What the bodies of "hookA" and "hookB" (flag 0x2) and "hookPlain" (no
// flag) do before they answer the value: what a host's own method may do.
std::function<void()> g_hooks[3];
uint32_t Hook(Obj* self, int which) {
    if (g_hooks[which]) g_hooks[which]();
    ++self->calls;
    return self->value;
}
uint32_t HookA(Obj* self) { return Hook(self, 0); }
uint32_t HookB(Obj* self) { return Hook(self, 1); }
uint32_t HookPlain(Obj* self) { return Hook(self, 2); }

// FB's methods: m1 and the property P answer the value, "slow" is a long call
// with flag 0x2 and "ordered" one without, Target's get method points on
// (SlowTarget's after a long call, with flag 0x2), and the hooks.
constexpr uint32_t kValue = 1, kLong = 2, kPointTo = 4, kSlowPointTo = 5, kHookA = 6, kHookB = 7, kHookPlain = 8;
constexpr uint32_t kGetTarget = 4, kGetSlowTarget = 5;  // their records' places
std::vector<std::vector<uint8_t>> FbMethods() {
    return {MethodRecord(kValue, 4, 19, 0, {}, 4, "m1", "UDINT"),
            MethodRecord(kValue, 4, 19, 0, {}, 4, "__getP", "UDINT"),
            MethodRecord(kLong, 4, 19, kKepMethodUnlocked, {}, 4, "slow", "UDINT"),
            MethodRecord(kLong, 4, 19, 0, {}, 4, "ordered", "UDINT"),
            MethodRecord(kPointTo, sizeof(void*), 0, 0, {}, sizeof(void*), "__getTarget"),
            MethodRecord(kSlowPointTo, sizeof(void*), 0, kKepMethodUnlocked, {}, sizeof(void*), "__getSlowTarget"),
            MethodRecord(kHookA, 4, 19, kKepMethodUnlocked, {}, 4, "hookA", "UDINT"),
            MethodRecord(kHookB, 4, 19, kKepMethodUnlocked, {}, 4, "hookB", "UDINT"),
            MethodRecord(kHookPlain, 4, 19, 0, {}, 4, "hookPlain", "UDINT")};
}

constexpr uint32_t kObjGroup = 0x4080, kElementsGroup = 0x4081, kPointerGroup = 0x4082, kHolderGroup = 0x4083,
                   kTargetGroup = 0x4084;

// X.obj FB; X.d D {n DINT, fbs ARRAY [0..0] OF FB, its length in n}; X.pd
// POINTER TO D; X.i INT: each in a group of its own.
struct CallTable {
    GUID g[4] = {kepfixture::TestGuid(300), kepfixture::TestGuid(301), kepfixture::TestGuid(302),
                 kepfixture::TestGuid(303)};
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype udint{"UDINT", 4, 19, 19, nullptr, 0, nullptr};
    CKepAddDataitem fbItems[1] = {CKepAddDataitem("value", &udint, offsetof(Obj, value))};
    CKepAddStructDatatype fb{"FB", &g[0], 1, fbItems, sizeof(Obj), 0, nullptr};
    const KepAttributePair lengthIsN[1] = {{"QxArrayLengthIs", "n"}};
    CKepAddArrayDatatype anyFb{"ARRAY [0..0] OF FB", &fb, 0, 0, &g[1], 0, nullptr};
    CKepAddDataitem dItems[2] = {CKepAddDataitem("n", &dint, 0), CKepAddDataitem("fbs", &anyFb, 8)};
    CKepAddStructDatatype d{"D", &g[2], 2, dItems, 8, 0, nullptr};
    CKepAddPointerDatatype pd{&d, &g[3], 0, nullptr};
    CKepAddSymbol symbols[4] = {{"X.", "obj", &fb, kObjGroup, 0, 0, nullptr},
                                {"X.", "d", &d, kElementsGroup, 0, 0, nullptr},
                                {"X.", "pd", &pd, kPointerGroup, 0, 0, nullptr},
                                {"X.", "i", &intType, kTargetGroup, 0, 0, nullptr}};

    CallTable() { anyFb.SetAttributes(1, lengthIsN); }

    std::vector<uint8_t> Block() {
        CKepAddSymbol* list[4] = {&symbols[0], &symbols[1], &symbols[2], &symbols[3]};
        void* raw = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(4, list, &raw), S_OK);
        if (!raw) return {};
        kepfixture::BlockEntries entries(static_cast<const uint8_t*>(raw));
        MemFree(raw);
        entries.AddMethods(entries.Type("FB"), FbMethods());
        return entries.Join();
    }
};

// The server over the table as its owner adds it (its methods may be called),
// the objects registered.
struct Served {
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    CallTable types;
    std::vector<uint8_t> block = types.Block();
    KepSymbolArea area = kepfixture::AreaOf(block);  // the table's entries stay the block's
    CallServer server;
    Obj obj{nullptr, 0x0B1, {0}, {0}};
    struct {
        int32_t n = 2;  // one element more stands behind the length
        int32_t pad = 0;
        Obj fbs[3] = {{nullptr, 0xF0, {0}, {0}}, {nullptr, 0xF1, {0}, {0}}, {nullptr, 0xF2, {0}, {0}}};
    } elements;
    void* elementsAt = &elements;
    Obj* objAt = &obj;
    uint8_t target[8] = {0, 0, 0x34, 0x12};
    const uint8_t peerNet[6] = {10, 0, 0, 7, 1, 1};
    LumAddress peer = LumAddress::Make(peerNet, 30000);
    uint32_t invoke = 0;

    Served() {
        EXPECT_TRUE(server.AddMemoryArea(kObjGroup, 0, &obj, sizeof obj));
        EXPECT_TRUE(server.AddMemoryArea(kElementsGroup, 0, &elements, sizeof elements));
        EXPECT_TRUE(server.AddMemoryArea(kPointerGroup, 0, &elementsAt, sizeof elementsAt));
        EXPECT_TRUE(server.AddMemoryArea(kHolderGroup, 0, &objAt, sizeof objAt));
        EXPECT_TRUE(server.AddMemoryArea(kTargetGroup, 0, target, sizeof target));
        EXPECT_EQ(server.EnsureTable(&area), 0u);
        static const KepKnownMethod methods[] = {{kValue, reinterpret_cast<void*>(&Value)},
                                                 {kLong, reinterpret_cast<void*>(&LongCall)},
                                                 {kPointTo, reinterpret_cast<void*>(&PointTo)},
                                                 {kSlowPointTo, reinterpret_cast<void*>(&SlowPointTo)},
                                                 {kHookA, reinterpret_cast<void*>(&HookA)},
                                                 {kHookB, reinterpret_cast<void*>(&HookB)},
                                                 {kHookPlain, reinterpret_cast<void*>(&HookPlain)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = sizeof methods / sizeof methods[0];
        EXPECT_EQ(server.methodRegistry.Register(&obj, description), 0u);
        for (Obj& o : elements.fbs) EXPECT_EQ(server.methodRegistry.Register(&o, description), 0u);
        g_inside = false;
        g_letGo = false;
        g_longMs = 20000;  // until let go: a loaded machine must not end a call a test holds
    }
    // The hooks' captures die with the test.
    ~Served() {
        for (auto& hook : g_hooks) hook = nullptr;
    }

    uint32_t Handle(const char* path) {
        const uint32_t at = ++invoke;
        server.KepReadWriteInd(&peer, at, 0xF003, 0, 4, uint32_t(std::strlen(path) + 1), path);
        const std::vector<uint8_t> a = server.Answer(at);
        EXPECT_EQ(Word(a, 0), 0u) << path;
        return Word(a, 8);
    }
    // A read by handle from this thread: {result, length, data}.
    std::vector<uint8_t> Read(uint32_t group, uint32_t offset, uint32_t length) {
        const uint32_t at = ++invoke;
        server.KepReadInd(&peer, at, group, offset, length);
        return server.Answer(at);
    }
    // "X.t" built by hand as holder^.Target^.x: holder points to X.obj, whose
    // get method (the record at getRecord) answers where x lies, 2 bytes into
    // X.i's memory. The holder is the chain's entry, its handle held once.
    KepDynSymbol* Chain(uint32_t getRecord) {
        KepSymbolTable* t = server.table;
        const auto take = [&](uint32_t group, uint32_t offset, uint32_t size) {
            KepDynSymbol* e = server.AllocDynSymbol(t, nullptr);
            EXPECT_NE(e, nullptr);
            server.CountNewDynSymbol(t);
            e->references = 1;
            e->slot = server.FindSymbolEntry("X.obj", t, false);
            e->group = group;
            e->offset = offset;
            e->size = size;
            return e;
        };
        KepDynSymbol* holder = take(kHolderGroup, 0, 8);
        KepDynSymbol* get = take(KEP_GROUP_DEREFERENCE, 0, 8);
        KepDynSymbol* x = take(KEP_GROUP_DEREFERENCE, 2, 2);
        uint32_t recordLength = 0;
        get->flags = KEP_DYNFLAG_METHOD;
        get->method = KepTypeMethod(server.FindDatatype("FB", t)->entry, getRecord, &recordLength);
        EXPECT_NE(get->method, nullptr);
        x->type = server.FindDatatype("INT", t)->entry;
        holder->next = get;
        get->next = x;
        holder->pathLength = 3;  // as published under "X.t": its number names it
        server.built = holder;
        server.builtName = "X.t";
        g_target = target;
        return holder;
    }
};

bool WaitFor(const std::atomic<bool>& flag) {
    for (auto until = Clock::now() + 10s; !flag && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    return flag;
}

// A read of the symbol version is answered while a method with flag 0x2 runs
// (it is let go only after the answer came); one without the flag keeps the
// lock, and the read comes after it.
TEST(MethodLockTest, OtherRequestsAreServedWhileAMethodWithFlag2Runs) {
    for (const bool unlocked : {true, false}) {
        SCOPED_TRACE(unlocked ? "flag 0x2" : "no flag");
        Served s;
        const uint32_t handle = s.Handle(unlocked ? "X.obj#slow" : "X.obj#ordered");
        if (!unlocked) g_longMs = 100;
        std::thread caller([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, handle, 4); });
        ASSERT_TRUE(WaitFor(g_inside));
        const auto start = Clock::now();
        const std::vector<uint8_t> version = s.Read(0xF008, 0, 1);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const bool callStillInside = g_inside;
        g_letGo = true;
        caller.join();
        EXPECT_EQ(callStillInside, unlocked) << "the read took " << took << " ms";
        EXPECT_EQ(Word(version, 0), 0u);
        ASSERT_EQ(version.size(), 9u);
        EXPECT_EQ(version[8], s.server.symbolVersion);
        const std::vector<uint8_t> answer = s.server.Answer(1000);
        EXPECT_EQ(Word(answer, 0), 0u);
        EXPECT_EQ(Word(answer, 8), 0x0B1u);
        EXPECT_EQ(s.obj.calls.load(), 1u);
    }
}

// While a method with flag 0x2 runs, its handle is released and the table is
// replaced: the call ends on what it started with, the change comes after it.
TEST(MethodLockTest, ACallOutOfTheLockKeepsWhatItUses) {
    struct Case {
        const char* what;
        bool waits;  // the change waits for the call
        std::function<void(Served&, uint32_t handle)> meanwhile;
        std::function<void(Served&, uint32_t handle)> after;
    };
    const Case cases[] = {
        {"the handle released", false,
         [](Served& s, uint32_t handle) {
             const uint32_t at = ++s.invoke;
             s.server.KepWriteInd(&s.peer, at, 0xF006, handle, 0, nullptr);
             EXPECT_EQ(Word(s.server.Answer(at), 0), 0u);
         },
         [](Served& s, uint32_t handle) {
             EXPECT_EQ(Word(s.Read(0xF005, handle, 4), 0), KEPERR_SYMBOLNOTFOUND) << "released when the call ended";
             EXPECT_EQ(s.server.table->pools.InUse(), 0u);
         }},
        {"a full download", true,
         [](Served& s, uint32_t) {
             s.server.KepWriteInd(&s.peer, 2000, 0xF00D, 0, uint32_t(s.block.size()), s.block.data());
         },
         [](Served& s, uint32_t handle) {
             EXPECT_EQ(Word(s.server.Answer(2000), 0), 0u);
             EXPECT_EQ(Word(s.Read(0xF005, handle, 4), 0), KEPERR_SYMBOLVERSIONINVALID);
         }},
        {"an online change of the owner", true,
         [](Served& s, uint32_t) { EXPECT_EQ(s.server.ReplaceSymbolArea(&s.area, &s.area), 0u); },
         [](Served& s, uint32_t handle) {
             const std::vector<uint8_t> again = s.Read(0xF005, handle, 4);
             EXPECT_EQ(Word(again, 0), 0u) << "the handle went on into the new table";
             EXPECT_EQ(Word(again, 8), 0x0B1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        const uint32_t handle = s.Handle("X.obj#slow");
        const uint8_t version = s.server.symbolVersion;
        std::thread caller([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, handle, 4); });
        ASSERT_TRUE(WaitFor(g_inside));
        std::atomic<bool> changed{false};
        std::thread changer([&] {
            c.meanwhile(s, handle);
            changed = true;
        });
        if (c.waits) {
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(changed.load()) << "the change did not wait for the call";
            const std::vector<uint8_t> read = s.Read(0xF008, 0, 1);
            ASSERT_EQ(read.size(), 9u) << "a request is still served while the change waits";
            EXPECT_EQ(read[8], version);
        } else {
            EXPECT_TRUE(WaitFor(changed));
        }
        EXPECT_TRUE(g_inside.load());
        g_letGo = true;
        caller.join();
        changer.join();
        const std::vector<uint8_t> answer = s.server.Answer(1000);
        EXPECT_EQ(Word(answer, 0), 0u);
        EXPECT_EQ(Word(answer, 8), 0x0B1u) << "the call's answer";
        c.after(s, handle);
    }
}

// A get method inside a chain keeps the lock, flag 0x2 or not: the chain is
// followed on after it returns, so a release of the handle waits for the read.
TEST(MethodLockTest, AGetMethodInsideAChainKeepsTheLock) {
    Served s;
    const uint32_t handle = s.Chain(kGetSlowTarget)->handle;
    s.server.built = nullptr;
    std::thread reader([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, handle, 2); });
    ASSERT_TRUE(WaitFor(g_inside));
    std::thread releaser([&] { s.server.KepWriteInd(&s.peer, 2000, 0xF006, handle, 0, nullptr); });
    std::this_thread::sleep_for(50ms);
    const bool releasedMeanwhile = s.server.Answered(2000);
    g_letGo = true;
    reader.join();
    releaser.join();
    EXPECT_FALSE(releasedMeanwhile) << "the handle was released while its chain was being followed";
    const std::vector<uint8_t> answer = s.server.Answer(1000);
    EXPECT_EQ(Word(answer, 0), 0u);
    ASSERT_EQ(answer.size(), 10u);
    EXPECT_EQ(answer[8] | answer[9] << 8, 0x1234);
    EXPECT_EQ(Word(s.server.Answer(2000), 0), 0u);
    EXPECT_EQ(s.server.table->pools.InUse(), 0u);
    g_target = nullptr;
}

// Whether the request of that invoke id is answered within the time.
bool AnsweredWithin(CallServer& server, uint32_t invoke, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; !server.Answered(invoke) && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    return server.Answered(invoke);
}

// Until that many table changes wait for their turn and calls wait behind them.
void WaitForTurns(CallServer& server, uint32_t changes, uint32_t calls) {
    for (uint32_t c = ~0u, k = ~0u; c != changes || k != calls;) {
        std::this_thread::sleep_for(1ms);
        server.Turns(&c, &k);
    }
}

// A method with flag 0x2 whose body sends a request on another thread and
// waits for its answer, while another such call is out and a table change
// waits for that one. Asked before the change, it runs at once and the
// request is served; asked after it, it waits behind the change, which waits
// for the first call alone, and runs once the change is made (after a
// download its method is not the owner's any more: refused). Either way the
// change comes once the first call is back, and nothing hangs.
TEST(MethodLockTest, AMethodThatWaitsForARequestNeverStallsTheServer) {
    qxprotocoltest::Watchdog watchdog;
    const struct {
        const char* what;
        bool download;     // else the owner's online change
        bool changeFirst;  // the change waits before the second call comes
    } cases[] = {
        {"a download, then the waiting call", true, true},
        {"the waiting call, then a download", true, false},
        {"an online change, then the waiting call", false, true},
        {"the waiting call, then an online change", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        g_longMs = 20000;  // until let go
        const uint32_t slow = s.Handle("X.obj#slow");
        const uint32_t hook = s.Handle("X.obj#hookA");
        std::thread first([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, slow, 4); });
        ASSERT_TRUE(WaitFor(g_inside));

        std::atomic<bool> changeAsked{false}, changed{false};
        std::atomic<uint32_t> changeResult{0xDEAD};
        const auto change = [&] {
            changeAsked = true;
            if (c.download) {
                s.server.KepWriteInd(&s.peer, 2000, 0xF00D, 0, uint32_t(s.block.size()), s.block.data());
                changeResult = Word(s.server.Answer(2000), 0);
            } else {
                changeResult = s.server.ReplaceSymbolArea(&s.area, &s.area);
            }
            changed = true;
        };
        std::thread reader;
        std::atomic<bool> readInTime{false}, hookRan{false}, changedBeforeHook{false};
        // The table the change replaces: what the call finds when it runs tells which came first.
        const KepSymbolTable* before = s.server.table;
        g_hooks[0] = [&] {
            hookRan = true;
            changedBeforeHook = s.server.table != before;
            if (!c.changeFirst) {
                EXPECT_TRUE(WaitFor(changeAsked));
                WaitForTurns(s.server, 1, 0);  // the change waits for both calls
            }
            reader = std::thread([&] { s.server.KepReadInd(&s.peer, 4000, 0xF008, 0, 1); });
            // Served while the method waits, or the watchdog finds the hang.
            while (!s.server.Answered(4000)) std::this_thread::sleep_for(1ms);
            readInTime = true;
        };
        std::thread changer, second;
        if (c.changeFirst) {
            changer = std::thread(change);
            WaitForTurns(s.server, 1, 0);
            second = std::thread([&] { s.server.KepReadInd(&s.peer, 3000, 0xF005, hook, 4); });
            WaitForTurns(s.server, 1, 1);
            EXPECT_FALSE(hookRan.load()) << "a call asked after the change went before it";
            EXPECT_FALSE(changed.load());
            g_letGo = true;
            second.join();
        } else {
            second = std::thread([&] { s.server.KepReadInd(&s.peer, 3000, 0xF005, hook, 4); });
            EXPECT_TRUE(WaitFor(hookRan)) << "the second call is out before the change is asked";
            changer = std::thread(change);
            second.join();
            EXPECT_FALSE(changed.load()) << "the change came while the first call was out";
            g_letGo = true;
        }
        if (reader.joinable()) reader.join();
        first.join();
        changer.join();
        EXPECT_EQ(changeResult.load(), 0u);
        EXPECT_EQ(Word(s.server.Answer(1000), 8), 0x0B1u);
        // After a download the method is not the owner's: the call waiting behind it is refused.
        const bool refused = c.changeFirst && c.download;
        EXPECT_EQ(Word(s.server.Answer(3000), 0), refused ? KEPERR_SYMBOLNOTFOUND : 0u);
        EXPECT_EQ(hookRan.load(), !refused);
        if (!refused) {
            EXPECT_TRUE(readInTime.load()) << "the request the method waited for was not served";
            EXPECT_EQ(Word(s.server.Answer(4000), 0), 0u);
            EXPECT_EQ(changedBeforeHook.load(), c.changeFirst);
        }
    }
}

// A method with flag 0x2 called while its thread holds the server lock for
// something else (a watch check that calls a notification's method, or an
// outer method without the flag) keeps the lock: what another thread asks
// meanwhile comes after the outer work, not in the middle of it.
TEST(MethodLockTest, ACallInsideOtherWorkOfItsThreadKeepsTheLock) {
    qxprotocoltest::Watchdog watchdog;
    enum class Outer { WatchCheck, PlainMethod };
    const struct {
        const char* what;
        Outer outer;
        std::function<void(Served&, uint32_t notification)> meanwhile;
    } cases[] = {
        {"a watch check; the checked notification deleted", Outer::WatchCheck,
         [](Served& s, uint32_t notification) { s.server.KepDelDeviceNotificationInd(&s.peer, 5200, notification); }},
        {"a watch check; a notification of 8192 bytes for the same client", Outer::WatchCheck,
         [](Served& s, uint32_t) {
             const uint32_t m1 = s.Handle("X.obj#m1");
             KepNotificationAttrib big{8192, 3, 0, 0, {}};
             s.server.KepAddDeviceNotificationInd(&s.peer, 5200, 0xF005, m1, &big);
         }},
        {"an outer method without the flag; a read", Outer::PlainMethod,
         [](Served& s, uint32_t) { s.server.KepReadInd(&s.peer, 5200, 0xF008, 0, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        qxprotocoltest::HeapBase base(s.heap);  // the watch tables' memory
        ASSERT_EQ(s.server.CreateWatchTables(10, 3), 0u);
        const uint32_t plain = s.Handle("X.obj#hookPlain");
        const uint32_t inner = s.Handle("X.obj#hookA");
        uint32_t notification = 0;
        if (c.outer == Outer::WatchCheck) {
            KepNotificationAttrib cyclic{4, 3, 0, 0, {}};
            s.server.KepAddDeviceNotificationInd(&s.peer, 5000, 0xF005, plain, &cyclic);
            const std::vector<uint8_t> added = s.server.Answer(5000);
            ASSERT_EQ(Word(added, 0), 0u);
            notification = Word(added, 4);
        }
        // The outer method reads the inner one on its own thread, once; the
        // inner one has another thread ask and looks whether it is served.
        std::atomic<bool> once{false}, servedInside{false};
        std::thread other;
        g_hooks[2] = [&] {
            if (!once.exchange(true)) s.server.KepReadInd(&s.peer, 5100, 0xF005, inner, 4);
        };
        g_hooks[0] = [&] {
            other = std::thread([&] { c.meanwhile(s, notification); });
            servedInside = AnsweredWithin(s.server, 5200, 200ms);
        };
        std::thread outer([&] {
            if (c.outer == Outer::WatchCheck)
                EXPECT_EQ(s.server.CheckWatchTable(10, 0), 0u);
            else
                s.server.KepReadInd(&s.peer, 5300, 0xF005, plain, 4);
        });
        outer.join();
        other.join();
        EXPECT_TRUE(once.load());
        EXPECT_FALSE(servedInside.load()) << "served in the middle of the outer work";
        EXPECT_EQ(Word(s.server.Answer(5100), 0), 0u);
        EXPECT_EQ(Word(s.server.Answer(5200), 0), 0u) << "served once the outer work ended";
        if (c.outer == Outer::PlainMethod) {
            EXPECT_EQ(Word(s.server.Answer(5300), 8), 0x0B1u);
        }
        s.server.DeleteWatchTables();
    }
}

// A method whose body changes its owner's table, on the call's own thread,
// within the request that called it: the request ends on what it started
// with, nothing it held stays in use, and a handle another client took from
// the new table is its own.
TEST(MethodLockTest, AChangeMadeByTheCallsOwnThreadComesBetweenTwoRequests) {
    qxprotocoltest::Watchdog watchdog;
    enum class How { ReadByHandle, ReadByName, Json };
    const struct {
        const char* what;
        const char* method;
        How how;
        int changes;    // online changes of the owner's area in the body
        bool download;  // else the body downloads the block (a full download)
    } cases[] = {
        {"a method with flag 0x2 changes the table online", "X.obj#hookA", How::ReadByHandle, 1, false},
        {"... twice in one call", "X.obj#hookA", How::ReadByHandle, 2, false},
        {"a method without the flag changes it online", "X.obj#hookPlain", How::ReadByHandle, 1, false},
        {"a read by name of a method that downloads a table", "X.obj#hookA", How::ReadByName, 0, true},
        {"a read by name of a method that changes it online", "X.obj#hookA", How::ReadByName, 1, false},
        {"a JSON request goes on behind a method that changed it", "X.obj#hookPlain", How::Json, 1, false},
        {"a JSON request goes on behind a method that downloaded one", "X.obj#hookA", How::Json, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        // Another client's handle from before the change. A download leaves
        // the running numbers free again: the request's own temporary handle
        // then has the number the other client takes in the new table.
        const uint32_t held = c.download ? 0 : s.Handle("X.d.n");
        std::atomic<uint32_t> fresh{0};  // the other client's, taken in the table the change leaves
        const auto body = [&] {
            for (int i = 0; i < c.changes; ++i) EXPECT_EQ(s.server.ReplaceSymbolArea(&s.area, &s.area), 0u);
            if (c.download) {
                s.server.KepWriteInd(&s.peer, 7000, 0xF00D, 0, uint32_t(s.block.size()), s.block.data());
                EXPECT_EQ(Word(s.server.Answer(7000), 0), 0u);
            }
            // A method without the flag holds the lock: the other client's
            // request comes through it, on its thread.
            const char path[] = "X.d.n";
            const LumAddress other = LumAddress::Make(s.peerNet, 30001);
            s.server.KepReadWriteInd(&other, 7100, 0xF003, 0, 4, sizeof path, path);
            fresh = Word(s.server.Answer(7100), 8);
        };
        g_hooks[0] = g_hooks[2] = body;
        const uint32_t method = c.how == How::ReadByHandle ? s.Handle(c.method) : 0;
        const std::string json = std::string(R"([{"symbol":")") + c.method +
                                 R"("},{"symbol":"X.d","value":{"n":3}},{"symbol":"X.d.n"}])";
        std::vector<uint8_t> answer;
        std::thread caller([&] {
            if (c.how == How::ReadByHandle) {
                s.server.KepReadInd(&s.peer, 6000, 0xF005, method, 4);
            } else if (c.how == How::ReadByName) {
                s.server.KepReadWriteInd(&s.peer, 6000, 0xF004, 0, 4, uint32_t(std::strlen(c.method) + 1), c.method);
            } else {
                s.server.KepReadWriteInd(&s.peer, 6000, 0xF070, 0, 4096, uint32_t(json.size() + 1), json.c_str());
            }
            answer = s.server.Answer(6000);
        });
        caller.join();
        ASSERT_EQ(Word(answer, 0), 0u);
        if (c.how == How::Json) {
            const std::string text(answer.begin() + 8, answer.end());
            EXPECT_NE(text.find(R"({"symbol":"X.d.n","value":3})"), std::string::npos) << text;
            EXPECT_EQ(s.elements.n, 3);
        } else {
            EXPECT_EQ(Word(answer, 8), 0x0B1u);
        }
        // The handle the other client took after the change is its own.
        ASSERT_NE(fresh.load(), 0u);
        const std::vector<uint8_t> read = s.Read(0xF005, fresh, 4);
        EXPECT_EQ(Word(read, 0), 0u) << "released by the request that called the method";
        EXPECT_EQ(Word(read, 8), c.how == How::Json ? 3u : 2u);
        // Each handle released as often as it was taken: nothing stays in use.
        std::vector<uint32_t> releases = {fresh, method};
        if (held) releases.push_back(held);
        for (const uint32_t h : releases) {
            if (!h) continue;
            const uint32_t at = ++s.invoke;
            s.server.KepWriteInd(&s.peer, at, 0xF006, h, 0, nullptr);
            EXPECT_EQ(Word(s.server.Answer(at), 0), 0u) << std::hex << h;
        }
        if (method) {
            EXPECT_EQ(Word(s.Read(0xF005, method, 4), 0), KEPERR_SYMBOLNOTFOUND) << "released";
        }
        EXPECT_EQ(s.server.table->pools.InUse(), 0u);
        s.elements.n = 2;
    }
}

// Two calls out of the lock on two threads, each of whose bodies changes the
// table while the other is out: neither waits for the other. A third call
// out of the lock meanwhile, whose handle its client released, ends on what
// it started with; nothing stays in use, and the old tables go once the
// requests that used them end.
TEST(MethodLockTest, CallsThatChangeTheTableOnTheirOwnThreadsNeverWaitForEachOther) {
    qxprotocoltest::Watchdog watchdog;
    Served s;
    g_longMs = 20000;
    const uint32_t slow = s.Handle("X.obj#slow");
    const uint32_t hooks[2] = {s.Handle("X.obj#hookA"), s.Handle("X.obj#hookB")};
    std::thread third([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, slow, 4); });
    ASSERT_TRUE(WaitFor(g_inside));
    s.server.KepWriteInd(&s.peer, 1001, 0xF006, slow, 0, nullptr);
    ASSERT_EQ(Word(s.server.Answer(1001), 0), 0u);
    std::atomic<int> inside{0};
    for (int i = 0; i < 2; ++i) {
        g_hooks[i] = [&] {
            ++inside;
            for (auto until = Clock::now() + 10s; inside < 2 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(s.server.ReplaceSymbolArea(&s.area, &s.area), 0u);
        };
    }
    std::thread callers[2];
    for (int i = 0; i < 2; ++i)
        callers[i] = std::thread([&, i] { s.server.KepReadInd(&s.peer, 2000 + i, 0xF005, hooks[i], 4); });
    for (auto& c : callers) c.join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Word(s.server.Answer(2000 + i), 8), 0x0B1u);
    g_letGo = true;
    third.join();
    EXPECT_EQ(Word(s.server.Answer(1000), 8), 0x0B1u);
    EXPECT_EQ(Word(s.Read(0xF005, slow, 4), 0), KEPERR_SYMBOLNOTFOUND);
    for (int i = 0; i < 2; ++i) {
        s.server.KepWriteInd(&s.peer, 3000 + i, 0xF006, hooks[i], 0, nullptr);
        EXPECT_EQ(Word(s.server.Answer(3000 + i), 0), 0u);
    }
    EXPECT_EQ(s.server.table->pools.InUse(), 0u);
}

// Two callers of methods with flag 0x2, one of whose bodies changes the
// table online now and then, a reader that takes and gives back a handle,
// a checker of cyclic notifications on a method without the flag, and the
// owner changing its table from its own thread, all at once: every request
// is answered once, none fails, and nothing stays in use.
TEST(MethodLockTest, CallsChangesReadsAndChecksAtOnce) {
    qxprotocoltest::Watchdog watchdog;
    Served s;
    qxprotocoltest::HeapBase base(s.heap);
    ASSERT_EQ(s.server.CreateWatchTables(10, 3), 0u);
    const uint32_t hooks[2] = {s.Handle("X.obj#hookA"), s.Handle("X.obj#hookB")};
    const uint32_t plain = s.Handle("X.obj#hookPlain");
    KepNotificationAttrib cyclic{4, 3, 0, 0, {}};
    s.server.KepAddDeviceNotificationInd(&s.peer, 100, 0xF005, plain, &cyclic);
    ASSERT_EQ(Word(s.server.Answer(100), 0), 0u);
    const uint32_t notification = Word(s.server.Answer(100), 4);
    std::atomic<uint32_t> calls{0};
    g_hooks[0] = [&] {
        if (++calls % 4 == 0) {
            EXPECT_EQ(s.server.ReplaceSymbolArea(&s.area, &s.area), 0u);
        }
    };
    g_hooks[1] = [&] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    constexpr uint32_t kCalls = 150;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            for (uint32_t i = 0; i < kCalls; ++i) s.server.KepReadInd(&s.peer, 10000 * (c + 1) + i, 0xF005, hooks[c], 4);
        });
    }
    std::atomic<uint32_t> reads{0};
    threads.emplace_back([&] {
        const char path[] = "X.d.n";
        for (uint32_t i = 0; !stop; i += 3) {
            s.server.KepReadWriteInd(&s.peer, 30000 + i, 0xF003, 0, 4, sizeof path, path);
            const uint32_t handle = Word(s.server.Answer(30000 + i), 8);
            s.server.KepReadInd(&s.peer, 30001 + i, 0xF005, handle, 4);
            s.server.KepWriteInd(&s.peer, 30002 + i, 0xF006, handle, 0, nullptr);
            reads = i + 3;
        }
    });
    threads.emplace_back([&] {
        for (uint64_t t = 20; !stop; t += 10) EXPECT_EQ(s.server.CheckWatchTable(t, 0), 0u);
    });
    std::thread owner([&] {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(s.server.ReplaceSymbolArea(&s.area, &s.area), 0u);
    });
    threads[0].join();
    threads[1].join();
    owner.join();
    stop = true;
    for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < kCalls; ++i) {
            const uint32_t invoke = 10000 * (c + 1) + i;
            ASSERT_EQ(s.server.Sends(invoke), 1) << invoke;
            ASSERT_EQ(Word(s.server.Answer(invoke), 8), 0x0B1u) << invoke;
        }
    }
    for (uint32_t i = 0; i < reads; ++i) {
        ASSERT_EQ(s.server.Sends(30000 + i), 1) << 30000 + i;
        ASSERT_EQ(Word(s.server.Answer(30000 + i), 0), 0u) << 30000 + i;
        if (i % 3 == 1) {
            ASSERT_EQ(Word(s.server.Answer(30000 + i), 8), 2u) << 30000 + i;
        }
    }
    s.server.KepDelDeviceNotificationInd(&s.peer, 200, notification);
    EXPECT_EQ(Word(s.server.Answer(200), 0), 0u);
    for (const uint32_t h : {hooks[0], hooks[1], plain}) EXPECT_EQ(s.server.ReleaseHandle(h, nullptr), 0u);
    EXPECT_EQ(s.server.table->pools.InUse(), 0u);
    s.server.DeleteWatchTables();
}

// A notification on a method keeps its dynamic handle; deleted after a full
// download, it gives back nothing of the new table, where another client's
// handle now has the same running number.
TEST(MethodLockTest, AHandleOfAnEarlierTableReleasesNothingOfTheNewOne) {
    Served s;
    qxprotocoltest::HeapBase base(s.heap);
    ASSERT_EQ(s.server.CreateWatchTables(10, 3), 0u);
    const uint32_t method = s.Handle("X.obj#m1");
    KepNotificationAttrib cyclic{4, 3, 0, 0, {}};
    s.server.KepAddDeviceNotificationInd(&s.peer, 100, 0xF005, method, &cyclic);
    const std::vector<uint8_t> added = s.server.Answer(100);
    ASSERT_EQ(Word(added, 0), 0u);
    s.server.KepWriteInd(&s.peer, 101, 0xF00D, 0, uint32_t(s.block.size()), s.block.data());
    ASSERT_EQ(Word(s.server.Answer(101), 0), 0u);
    s.invoke = 200;
    const uint32_t other = s.Handle("X.d.n");
    ASSERT_EQ(other & KEP_HANDLE_INDEX, method & KEP_HANDLE_INDEX) << "the same running number";
    s.server.KepDelDeviceNotificationInd(&s.peer, 300, Word(added, 4));
    EXPECT_EQ(Word(s.server.Answer(300), 0), 0u);
    const std::vector<uint8_t> read = s.Read(0xF005, other, 4);
    EXPECT_EQ(Word(read, 0), 0u);
    EXPECT_EQ(Word(read, 8), 2u);
    s.server.DeleteWatchTables();
}

// A handle released twice while a call with flag 0x2 holds its entry: the
// second release (from either of two peers at once) answers 0x703 and
// changes nothing; a handle another peer takes meanwhile stays its own when
// the call returns.
TEST(MethodLockTest, ASecondReleaseDuringACallChangesNothing) {
    qxprotocoltest::Watchdog watchdog;
    for (const char* taken : {"X.obj#m1", "X.obj#slow"}) {
        SCOPED_TRACE(taken);
        Served s;
        g_longMs = 20000;
        const uint32_t handle = s.Handle("X.obj#slow");
        std::thread caller([&] { s.server.KepReadInd(&s.peer, 1000, 0xF005, handle, 4); });
        ASSERT_TRUE(WaitFor(g_inside));
        std::thread releasers[2];
        for (uint32_t i = 0; i < 2; ++i)
            releasers[i] = std::thread([&, i] { s.server.KepWriteInd(&s.peer, 2000 + i, 0xF006, handle, 0, nullptr); });
        for (auto& r : releasers) r.join();
        const uint32_t results[2] = {Word(s.server.Answer(2000), 0), Word(s.server.Answer(2001), 0)};
        EXPECT_EQ(std::min(results[0], results[1]), 0u);
        EXPECT_EQ(std::max(results[0], results[1]), KEPERR_INVALIDOFFSET);
        EXPECT_EQ(Word(s.Read(0xF005, handle, 4), 0), KEPERR_SYMBOLNOTFOUND);
        // Another peer's handle, taken while the call holds the released entry.
        const uint32_t other = s.Handle(taken);
        g_letGo = true;
        caller.join();
        EXPECT_EQ(Word(s.server.Answer(1000), 8), 0x0B1u);
        const std::vector<uint8_t> read = s.Read(0xF005, other, 4);
        EXPECT_EQ(Word(read, 0), 0u) << "the call's return released another peer's handle";
        EXPECT_EQ(Word(read, 8), 0x0B1u);
        const uint32_t at = ++s.invoke;
        s.server.KepWriteInd(&s.peer, at, 0xF006, other, 0, nullptr);
        EXPECT_EQ(Word(s.server.Answer(at), 0), 0u);
        EXPECT_EQ(s.server.table->pools.InUse(), 0u);
    }
}

// A method or property named on an element of anysize dimensions, in place or
// behind a pointer, is called on that element: its index counted against the
// length at each call. Its path names the element, as an online change
// takes it up again.
TEST(MethodPlaceTest, AMethodOfAnAnysizeElementIsCalledOnThatElement) {
    Served s;
    for (const char* base : {"X.d", "X.pd^"}) {
        for (const char* step : {"#m1", ".P"}) {
            for (uint32_t i = 0; i < 2; ++i) {
                const std::string path = std::string(base) + ".fbs[" + std::to_string(i) + "]" + step;
                SCOPED_TRACE(path);
                const uint32_t handle = s.Handle(path.c_str());
                ASSERT_TRUE(KepIsDynamicHandle(handle));
                const uint32_t before[3] = {s.elements.fbs[0].calls, s.elements.fbs[1].calls, s.elements.fbs[2].calls};
                const std::vector<uint8_t> a = s.Read(0xF005, handle, 4);
                EXPECT_EQ(Word(a, 0), 0u);
                EXPECT_EQ(Word(a, 8), 0xF0u + i);
                for (uint32_t k = 0; k < 3; ++k)
                    EXPECT_EQ(s.elements.fbs[k].calls.load(), before[k] + (k == i ? 1 : 0)) << "element " << k;
                char text[KEP_PATH_BYTES] = {};
                const KepDynSymbol* entry = s.server.KepGetDynSymbolArrayEntry(handle, s.server.table);
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(s.server.GetDynSymbolPath(entry, text, sizeof text, s.server.table), 0u);
                EXPECT_EQ(std::string(text), path);
            }
        }
        // The length is 2: element 2 is past it, and comes within it when the length grows.
        const std::string past = std::string(base) + ".fbs[2]#m1";
        const uint32_t handle = s.Handle(past.c_str());
        EXPECT_EQ(Word(s.Read(0xF005, handle, 4), 0), KEPERR_INVALIDARRAYIDX) << past;
        s.elements.n = 3;
        EXPECT_EQ(Word(s.Read(0xF005, handle, 4), 8), 0xF2u) << past;
        s.elements.n = 2;
    }
}

// A JSON request reads and writes X.t, a chain with a get method inside: the
// get method runs once per request, not once per access.
TEST(MethodPlaceTest, AGetMethodInsideAChainRunsOncePerJsonRequest) {
    Served s;
    KepSymbolTable* t = s.server.table;
    KepDynSymbol* holder = s.Chain(kGetTarget);

    const struct {
        const char* request;
        const char* answer;
        uint16_t value;
    } cases[] = {
        {R"({"symbol":"X.t"})", R"({"symbol":"X.t","value":4660})", 0x1234},
        {R"({"symbol":"X.t","value":7})", R"({"symbol":"X.t","value":7})", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string text = c.request;
        char answer[256] = {};
        uint32_t size = sizeof answer;
        const uint32_t gets = s.obj.gets;
        EXPECT_EQ(s.server.JsonRequestToBuffer(text.data(), &size, answer), 0u);
        EXPECT_EQ(std::string(answer, size), c.answer);
        EXPECT_EQ(s.obj.gets.load(), gets + 1);
        uint16_t value = 0;
        std::memcpy(&value, s.target + 2, 2);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(holder->references, 1u) << "every handle the requests took is given back";
    s.server.built = nullptr;
    EXPECT_EQ(s.server.ReleaseHandle(holder->handle, t), 0u);
    g_target = nullptr;
}

}  // namespace
