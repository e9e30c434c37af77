// What a method call holds while its body re-enters the server on its own
// thread: reads of other methods (recursively), releases of its own handle,
// table changes, notifications deleted or added during their own check; and
// what the server keeps of old tables while a call stays out of the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "tests/protocol/kepblockentries.h"
#include "tests/protocol/answerserver.h"
#include "tests/protocol/kepmethodrecord.h"
#include "tests/protocol/protocoltest.h"
#include "tests/protocol/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the samples each notification sent.
class HoldServer final : public kepanswers::AnswerServer {
public:
    uint32_t KepSendRequest(const LumAddress*, uint32_t, uint16_t command, uint32_t length,
                            const void* payload) noexcept override {
        if (command == KEPCMD_DEVICENOTIFICATION) Samples(static_cast<const uint8_t*>(payload), length);
        return 0;
    }
    // Samples sent so far, by notification handle.
    std::map<uint32_t, int> Sent() {
        std::lock_guard<std::mutex> hold(mu_);
        return sent_;
    }

private:
    // {u32 stream length, stream}: stamps of {u64 time, u32 count, samples of {handle, size, bytes}}.
    void Samples(const uint8_t* p, uint32_t length) {
        std::lock_guard<std::mutex> hold(mu_);
        size_t at = 8;
        const auto word = [&](size_t i) {
            uint32_t w = 0;
            if (i + 4 <= length) std::memcpy(&w, p + i, 4);
            return w;
        };
        for (uint32_t stamp = 0, stamps = word(4); stamp < stamps && at + 12 <= length; ++stamp) {
            const uint32_t count = word(at + 8);
            at += 12;
            for (uint32_t k = 0; k < count && at + 8 <= length; ++k) {
                ++sent_[word(at)];
                at += 8 + word(at + 4);
            }
        }
    }

    std::map<uint32_t, int> sent_;
};

using kepanswers::Word;

struct Obj {
    void** table;
    uint32_t value;
};

// The bodies of "outA" and "outB" (flag 0x2) and "under" (no flag).
std::function<void()> g_bodies[3];
uint32_t Body(Obj* self, int which) {
    if (g_bodies[which]) g_bodies[which]();
    return self->value;
}
uint32_t OutA(Obj* self) { return Body(self, 0); }
uint32_t OutB(Obj* self) { return Body(self, 1); }
uint32_t Under(Obj* self) { return Body(self, 2); }

constexpr uint32_t kOutA = 1, kOutB = 2, kUnder = 3;
constexpr uint32_t kObjGroup = 0x4080, kValueGroup = 0x4081;

// X.obj FB {value UDINT} with the three methods; X.n DINT.
struct Table {
    GUID g = kepfixture::TestGuid(310);
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype udint{"UDINT", 4, 19, 19, nullptr, 0, nullptr};
    CKepAddDataitem items[1] = {CKepAddDataitem("value", &udint, offsetof(Obj, value))};
    CKepAddStructDatatype fb{"FB", &g, 1, items, sizeof(Obj), 0, nullptr};
    CKepAddSymbol symbols[2] = {{"X.", "obj", &fb, kObjGroup, 0, 0, nullptr},
                                {"X.", "n", &dint, kValueGroup, 0, 0, nullptr}};

    std::vector<uint8_t> Block() {
        CKepAddSymbol* list[2] = {&symbols[0], &symbols[1]};
        void* raw = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(2, list, &raw), S_OK);
        if (!raw) return {};
        kepfixture::BlockEntries entries(static_cast<const uint8_t*>(raw));
        MemFree(raw);
        entries.AddMethods(entries.Type("FB"),
                           {MethodRecord(kOutA, 4, 19, kKepMethodUnlocked, {}, 4, "outA", "UDINT"),
                            MethodRecord(kOutB, 4, 19, kKepMethodUnlocked, {}, 4, "outB", "UDINT"),
                            MethodRecord(kUnder, 4, 19, 0, {}, 4, "under", "UDINT")});
        return entries.Join();
    }
};

struct Fixture {
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    Table types;
    std::vector<uint8_t> block = types.Block();
    KepSymbolArea area = kepfixture::AreaOf(block);
    HoldServer server;
    Obj obj{nullptr, 0x0B1};
    int32_t n = 7;
    const uint8_t peerNet[6] = {10, 0, 0, 7, 1, 1};
    LumAddress peer = LumAddress::Make(peerNet, 30000);
    std::atomic<uint32_t> invoke{0};

    Fixture() {
        EXPECT_TRUE(server.AddMemoryArea(kObjGroup, 0, &obj, sizeof obj));
        EXPECT_TRUE(server.AddMemoryArea(kValueGroup, 0, &n, sizeof n));
        EXPECT_EQ(server.EnsureTable(&area), 0u);
        static const KepKnownMethod methods[] = {{kOutA, reinterpret_cast<void*>(&OutA)},
                                                 {kOutB, reinterpret_cast<void*>(&OutB)},
                                                 {kUnder, reinterpret_cast<void*>(&Under)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = 3;
        EXPECT_EQ(server.methodRegistry.Register(&obj, description), 0u);
    }
    ~Fixture() {
        for (auto& body : g_bodies) body = nullptr;
    }

    uint32_t Handle(const char* path) {
        const uint32_t at = ++invoke;
        server.KepReadWriteInd(&peer, at, 0xF003, 0, 4, uint32_t(std::strlen(path) + 1), path);
        const std::vector<uint8_t> a = server.Answer(at);
        EXPECT_EQ(Word(a, 0), 0u) << path;
        return Word(a, 8);
    }
    std::vector<uint8_t> Read(uint32_t handle) {
        const uint32_t at = ++invoke;
        server.KepReadInd(&peer, at, 0xF005, handle, 4);
        return server.Answer(at);
    }
    uint32_t Release(uint32_t handle) {
        const uint32_t at = ++invoke;
        server.KepWriteInd(&peer, at, 0xF006, handle, 0, nullptr);
        return Word(server.Answer(at), 0);
    }
    uint32_t Change() { return server.ReplaceSymbolArea(&area, &area); }
    // A notification of `length` bytes on a handle; its handle, 0 when refused.
    uint32_t Watch(uint32_t handle, uint32_t length, uint32_t mode = 3) {
        const uint32_t at = ++invoke;
        KepNotificationAttrib attributes{length, mode, 0, 0, {}};
        server.KepAddDeviceNotificationInd(&peer, at, 0xF005, handle, &attributes);
        const std::vector<uint8_t> added = server.Answer(at);
        EXPECT_EQ(Word(added, 0), 0u);
        return Word(added, 0) ? 0 : Word(added, 4);
    }
    uint32_t Unwatch(uint32_t notification) {
        const uint32_t at = ++invoke;
        server.KepDelDeviceNotificationInd(&peer, at, notification);
        EXPECT_EQ(server.Sends(at), 1);
        return Word(server.Answer(at), 0);
    }
};

// A method with flag 0x2 whose body reads itself by its handle, three calls
// deep; the innermost releases the handle twice and changes the table
// (online, once or twice): every call answers, the second release answers
// 0x703, and once the calls are back the handle is gone and no entry stays.
TEST(MethodHoldTest, ACallThatReadsItselfReleasesAndChangesTheTable) {
    qxprotocoltest::Watchdog watchdog(20s);
    for (const int changes : {0, 1, 2, 3}) {
        SCOPED_TRACE(changes);
        Fixture f;
        const uint32_t handle = f.Handle("X.obj#outA");
        int depth = 0;
        uint32_t releases[2] = {0xDEAD, 0xDEAD};
        std::vector<uint32_t> inner;
        g_bodies[0] = [&] {
            if (++depth < 3) {
                inner.push_back(Word(f.Read(handle), 0));
            } else {
                releases[0] = f.Release(handle);
                releases[1] = f.Release(handle);
                for (int i = 0; i < changes; ++i) EXPECT_EQ(f.Change(), 0u);
            }
        };
        const std::vector<uint8_t> answer = f.Read(handle);
        EXPECT_EQ(Word(answer, 0), 0u);
        EXPECT_EQ(Word(answer, 8), 0x0B1u);
        EXPECT_EQ(inner, (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(releases[0], 0u);
        EXPECT_EQ(releases[1], KEPERR_INVALIDOFFSET);
        g_bodies[0] = nullptr;
        EXPECT_EQ(Word(f.Read(handle), 0), KEPERR_SYMBOLNOTFOUND);
        EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    }
}

// A notification on a method without flag 0x2 whose body, on the check's
// own thread, deletes notifications, adds one, checks the table again,
// hands a stream back or drops every table. What is deleted answers 0 once,
// sends nothing from then on (not even what its own call just wrote) and
// gives its handle back when the walk is done; the others go on as before.
TEST(MethodHoldTest, ANotificationWhoseBodyChangesTheWatchTablesDuringItsCheck) {
    qxprotocoltest::Watchdog watchdog(20s);
    enum Act { Self, SelfFromInner, SelfBesideOther, OtherAfter, OtherBefore, Add, CheckAgain, Returned, DropAll };
    struct Case {
        const char* name;
        Act act;
        int selfSent;   // samples of the method's notification over four checks
        int otherSent;  // of the plain value's notification (-1: none made)
        int addedSent;  // of the one the body adds (-1: none)
    };
    const Case cases[] = {
        {"deletes itself", Self, 0, -1, -1},
        {"deletes itself from a method with flag 0x2 it reads", SelfFromInner, 0, -1, -1},
        {"deletes itself, another stays", SelfBesideOther, 0, 4, -1},
        {"deletes another after it", OtherAfter, 4, 0, -1},
        {"deletes another before it", OtherBefore, 4, 1, -1},
        {"adds one larger than the stream", Add, 4, -1, 3},
        {"checks its table again", CheckAgain, 4, -1, -1},
        {"hands its client's stream back", Returned, 0, -1, -1},
        {"drops every table", DropAll, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        qxprotocoltest::HeapBase base(f.heap);
        ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
        const uint32_t under = f.Handle("X.obj#under");
        const uint32_t inner = f.Handle("X.obj#outA");
        const uint32_t value = f.Handle("X.n");
        const bool other = c.otherSent >= 0;
        uint32_t before = 0, after = 0;
        if (other && c.act == OtherBefore) before = f.Watch(value, 4);
        const uint32_t self = f.Watch(under, 4);
        if (other && c.act != OtherBefore) after = f.Watch(value, 4);
        const uint32_t target = c.act == OtherBefore ? before : c.act == OtherAfter ? after : self;
        int runs = 0;
        uint32_t answer = 0xDEAD, added = 0;
        const auto act = [&] {
            if (runs++) return;
            switch (c.act) {
                case Add: added = f.Watch(inner, 8192); break;
                case CheckAgain: answer = f.server.CheckWatchTable(10, 0); break;
                case Returned: f.server.KepDeviceNotificationCon(&f.peer, 0, 0); break;
                case DropAll: answer = f.server.DeleteWatchTables(); break;
                default: answer = f.Unwatch(target);
            }
        };
        g_bodies[2] = c.act == SelfFromInner ? std::function<void()>([&] { f.Read(inner); }) : act;
        if (c.act == SelfFromInner) g_bodies[0] = act;
        for (uint64_t t = 10; t <= 40; t += 10) {
            const uint32_t checked = f.server.CheckWatchTable(t, 0);
            EXPECT_EQ(checked, c.act == DropAll && t > 10 ? KEPERR_NOTINIT : 0u) << t;
        }
        EXPECT_EQ(runs >= 1, true);
        std::map<uint32_t, int> sent = f.server.Sent();
        EXPECT_EQ(sent[self], c.selfSent);
        if (other) {
            EXPECT_EQ(sent[c.act == OtherBefore ? before : after], c.otherSent);
        }
        if (c.addedSent >= 0) {
            ASSERT_NE(added, 0u);
            EXPECT_EQ(sent[added], c.addedSent);
        }
        if (c.act == CheckAgain) {
            EXPECT_EQ(answer, KEPERR_BUSY);
        } else if (c.act == DropAll) {
            EXPECT_EQ(answer, 0u);
        }
        const bool deletes = c.act != Add && c.act != CheckAgain && c.act != Returned && c.act != DropAll;
        if (deletes) {
            EXPECT_EQ(answer, 0u);
            EXPECT_EQ(f.Unwatch(target), KEPERR_NOTIFYHNDINVALID) << "deleted twice";
        }
        g_bodies[0] = g_bodies[2] = nullptr;
        // Only the handles' own holds are left: the deleted notifications gave theirs back.
        if (c.act != DropAll) {
            for (const uint32_t n : {self, after, before, added}) {
                if (n && !(deletes && n == target) && c.act != Returned) {
                    EXPECT_EQ(f.Unwatch(n), 0u) << n;
                }
            }
            EXPECT_EQ(f.Release(under), 0u);
            EXPECT_EQ(f.Release(inner), 0u);
            EXPECT_EQ(f.Release(value), 0u);
            EXPECT_EQ(f.server.table->pools.InUse(), 0u);
        }
        f.server.DeleteWatchTables();
    }
}

// A notification added on a method whose body, while the add reads its
// first value, deletes the client's only other notification, or the one
// being added by its coming handle: the add is answered as made, its client
// stays for it, and it sends.
TEST(MethodHoldTest, AnAddWhoseFirstReadDeletesTheClientsOtherNotification) {
    qxprotocoltest::Watchdog watchdog(20s);
    Fixture f;
    qxprotocoltest::HeapBase base(f.heap);
    ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
    const uint32_t under = f.Handle("X.obj#under");
    const uint32_t value = f.Handle("X.n");
    const uint32_t first = f.Watch(value, 4);
    uint32_t answers[2] = {0xDEAD, 0xDEAD};
    bool ran = false;
    g_bodies[2] = [&] {
        if (std::exchange(ran, true)) return;
        answers[0] = f.Unwatch(first);
        answers[1] = f.Unwatch(first + 1);  // the handle the add is about to get
    };
    const uint32_t second = f.Watch(under, 4, 4);  // on change: its first value is read now
    EXPECT_EQ(answers[0], 0u);
    EXPECT_EQ(answers[1], KEPERR_NOTIFYHNDINVALID);
    ASSERT_EQ(second, first + 1);
    EXPECT_EQ(f.server.CheckWatchTable(10, 0), 0u);
    std::map<uint32_t, int> sent = f.server.Sent();
    EXPECT_EQ(sent[first], 0);
    EXPECT_EQ(sent[second], 1);
    EXPECT_EQ(f.Unwatch(second), 0u);
    EXPECT_EQ(f.Release(under), 0u);
    EXPECT_EQ(f.Release(value), 0u);
    EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    f.server.DeleteWatchTables();
}

// While one call stays out of the lock, calls of another thread change the
// table again and again from their bodies (while a download of a third
// waits for the long call, or not): what the server keeps of the old tables
// does not grow with the number of changes, and all of it goes once the long
// call is back.
TEST(MethodHoldTest, ManyChangesWhileACallStaysOutKeepMemoryBounded) {
    qxprotocoltest::Watchdog watchdog(30s);
    for (const bool downloadWaits : {false, true}) {
        SCOPED_TRACE(downloadWaits ? "a download waits" : "nothing else");
        Fixture f;
        const uint32_t stay = f.Handle("X.obj#outA");
        const uint32_t change = f.Handle("X.obj#outB");
        std::atomic<bool> inside{false}, letGo{false};
        g_bodies[0] = [&] {
            inside = true;
            for (auto until = Clock::now() + 20s; !letGo && Clock::now() < until;)
                std::this_thread::sleep_for(1ms);
        };
        g_bodies[1] = [&] { EXPECT_EQ(f.Change(), 0u); };
        std::thread staying([&] { f.server.KepReadInd(&f.peer, 100, 0xF005, stay, 4); });
        for (auto until = Clock::now() + 10s; !inside && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(inside.load());
        std::thread download;
        if (downloadWaits) {
            download = std::thread([&] {
                f.server.KepWriteInd(&f.peer, 90000, 0xF00D, 0, uint32_t(f.block.size()), f.block.data());
            });
            std::this_thread::sleep_for(50ms);
        }
        const auto calls = [&](int count) {
            for (int i = 0; i < count; ++i) ASSERT_EQ(Word(f.Read(change), 0), 0u);
        };
        calls(10);
        const size_t after10 = f.heap.LiveBlocks();
        calls(200);
        const size_t after210 = f.heap.LiveBlocks();
        // A few tables a thread may hold at the moment of counting, not one per change.
        EXPECT_LE(after210, after10 + 40) << "old tables kept for threads that never saw them";
        letGo = true;
        staying.join();
        EXPECT_EQ(Word(f.server.Answer(100), 8), 0x0B1u);
        g_bodies[0] = g_bodies[1] = nullptr;
        if (downloadWaits) {
            download.join();
            EXPECT_EQ(Word(f.server.Answer(90000), 0), 0u);
            EXPECT_EQ(f.server.Sends(90000), 1);
        } else {
            EXPECT_EQ(f.Release(stay), 0u);
            EXPECT_EQ(f.Release(change), 0u);
        }
        EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    }
}

// A notification keeps the dynamic handle of the method it calls across
// full downloads, as many as it takes for the handles' version byte to come
// round again: deleted then, it gives back nothing of the table it did not
// come from, where another client's handle has the same number.
TEST(MethodHoldTest, ANotificationDeletedAfterManyDownloadsReleasesNoOtherHandle) {
    Fixture f;
    qxprotocoltest::HeapBase base(f.heap);
    ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
    const uint32_t method = f.Handle("X.obj#under");
    KepNotificationAttrib cyclic{4, 3, 0, 0, {}};
    f.server.KepAddDeviceNotificationInd(&f.peer, 500, 0xF005, method, &cyclic);
    const std::vector<uint8_t> added = f.server.Answer(500);
    ASSERT_EQ(Word(added, 0), 0u);
    uint32_t other = 0;
    for (int i = 0; i < 300 && other != method; ++i) {
        if (other) {
            ASSERT_EQ(f.Release(other), 0u);
        }
        const uint32_t at = ++f.invoke;
        f.server.KepWriteInd(&f.peer, at, 0xF00D, 0, uint32_t(f.block.size()), f.block.data());
        ASSERT_EQ(Word(f.server.Answer(at), 0), 0u);
        other = f.Handle("X.obj.value");
    }
    ASSERT_EQ(other, method) << "the handle's number never came round";
    EXPECT_EQ(f.server.CheckWatchTable(10, 0), 0u);
    f.server.KepDelDeviceNotificationInd(&f.peer, 600, Word(added, 4));
    EXPECT_EQ(Word(f.server.Answer(600), 0), 0u);
    const std::vector<uint8_t> read = f.Read(other);
    EXPECT_EQ(Word(read, 0), 0u) << "the notification released another client's handle";
    EXPECT_EQ(Word(read, 8), 0x0B1u);
    EXPECT_EQ(f.Release(other), 0u);
    EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    f.server.DeleteWatchTables();
}
}  // namespace
