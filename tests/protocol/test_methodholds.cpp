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
#include <set>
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
    // A table swapped in as the owner's changes do: the old one retired.
    using CKepWatchServerR0::SwapIn;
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
    // The 4-byte values each notification sent.
    std::map<uint32_t, std::vector<uint32_t>> Values() {
        std::lock_guard<std::mutex> hold(mu_);
        return values_;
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
                if (word(at + 4) == 4) values_[word(at)].push_back(word(at + 8));
                at += 8 + word(at + 4);
            }
        }
    }

    std::map<uint32_t, int> sent_;
    std::map<uint32_t, std::vector<uint32_t>> values_;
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
constexpr uint32_t kObjGroup = 0x4080, kValueGroup = 0x4081, kObj2Group = 0x4082, kArrGroup = 0x4084;
constexpr uint32_t kElements = 64;

// X.obj and X.obj2 FB {value UDINT} with the three methods; X.n DINT; X.arr
// ARRAY [0..63] OF UDINT.
struct Table {
    GUID g = kepfixture::TestGuid(310);
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype udint{"UDINT", 4, 19, 19, nullptr, 0, nullptr};
    CKepAddDataitem items[1] = {CKepAddDataitem("value", &udint, offsetof(Obj, value))};
    CKepAddStructDatatype fb{"FB", &g, 1, items, sizeof(Obj), 0, nullptr};
    CKepAddArrayDatatype arr{&udint, kElements, 0, nullptr, 0, nullptr};
    CKepAddSymbol symbols[4] = {{"X.", "obj", &fb, kObjGroup, 0, 0, nullptr},
                                {"X.", "n", &dint, kValueGroup, 0, 0, nullptr},
                                {"X.", "obj2", &fb, kObj2Group, 0, 0, nullptr},
                                {"X.", "arr", &arr, kArrGroup, 0, 0, nullptr}};

    std::vector<uint8_t> Block() {
        CKepAddSymbol* list[4] = {&symbols[0], &symbols[1], &symbols[2], &symbols[3]};
        void* raw = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(4, list, &raw), S_OK);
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
    Obj obj2{nullptr, 0x0B2};
    int32_t n = 7;
    uint32_t arr[kElements] = {};
    const uint8_t peerNet[6] = {10, 0, 0, 7, 1, 1};
    LumAddress peer = LumAddress::Make(peerNet, 30000);
    std::atomic<uint32_t> invoke{0};

    Fixture() {
        EXPECT_TRUE(server.AddMemoryArea(kObjGroup, 0, &obj, sizeof obj));
        EXPECT_TRUE(server.AddMemoryArea(kValueGroup, 0, &n, sizeof n));
        EXPECT_TRUE(server.AddMemoryArea(kObj2Group, 0, &obj2, sizeof obj2));
        for (uint32_t i = 0; i < kElements; ++i) arr[i] = 0xA000 + i;
        EXPECT_TRUE(server.AddMemoryArea(kArrGroup, 0, arr, sizeof arr));
        EXPECT_EQ(server.EnsureTable(&area), 0u);
        static const KepKnownMethod methods[] = {{kOutA, reinterpret_cast<void*>(&OutA)},
                                                 {kOutB, reinterpret_cast<void*>(&OutB)},
                                                 {kUnder, reinterpret_cast<void*>(&Under)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = 3;
        EXPECT_EQ(server.methodRegistry.Register(&obj, description), 0u);
        EXPECT_EQ(server.methodRegistry.Register(&obj2, description), 0u);
    }
    ~Fixture() {
        for (auto& body : g_bodies) body = nullptr;
    }

    // Requests of the peer, or of another one.
    uint32_t Handle(const char* path, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepReadWriteInd(from ? from : &peer, at, 0xF003, 0, 4, uint32_t(std::strlen(path) + 1), path);
        const std::vector<uint8_t> a = server.Answer(at);
        EXPECT_EQ(Word(a, 0), 0u) << path;
        return Word(a, 8);
    }
    std::vector<uint8_t> Read(uint32_t handle, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepReadInd(from ? from : &peer, at, 0xF005, handle, 4);
        return server.Answer(at);
    }
    uint32_t Write(uint32_t handle, uint32_t value, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepWriteInd(from ? from : &peer, at, 0xF005, handle, 4, &value);
        return Word(server.Answer(at), 0);
    }
    uint32_t Release(uint32_t handle, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepWriteInd(from ? from : &peer, at, 0xF006, handle, 0, nullptr);
        return Word(server.Answer(at), 0);
    }
    // A read-write request of a group; its answer.
    std::vector<uint8_t> ReadWrite(uint32_t group, uint32_t offset, const void* data, uint32_t length,
                                   uint32_t readLength = 4096, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepReadWriteInd(from ? from : &peer, at, group, offset, readLength, length, data);
        return server.Answer(at);
    }
    uint32_t Change() { return server.ReplaceSymbolArea(&area, &area); }
    // The block as an online-change table, built and prepared (slots 71 and
    // 84) to be swapped in later; null when either fails.
    KepSymbolTable* PreparedOnlineChange() {
        std::vector<uint8_t> online = block;
        const uint32_t onlineFlag = 1;
        std::memcpy(online.data() + 20, &onlineFlag, 4);
        const uint8_t* entries = online.data() + 24;
        KepSymbolTable* t =
            server.BuildFromBlock(online.data(), entries, entries + KepEntryU32(online.data() + 4), 0, nullptr);
        if (t && server.PrepareTable(t) != 0) server.FreeSymbolTable(&t);
        return t;
    }
    // A notification of `length` bytes on a handle; its handle, 0 when refused.
    uint32_t Watch(uint32_t handle, uint32_t length, uint32_t mode = 3, const LumAddress* from = nullptr,
                   uint32_t maxDelay = 0) {
        const uint32_t at = ++invoke;
        KepNotificationAttrib attributes{length, mode, maxDelay, 0, {}};
        server.KepAddDeviceNotificationInd(from ? from : &peer, at, 0xF005, handle, &attributes);
        const std::vector<uint8_t> added = server.Answer(at);
        EXPECT_EQ(Word(added, 0), 0u);
        return Word(added, 0) ? 0 : Word(added, 4);
    }
    uint32_t Unwatch(uint32_t notification, const LumAddress* from = nullptr) {
        const uint32_t at = ++invoke;
        server.KepDelDeviceNotificationInd(from ? from : &peer, at, notification);
        EXPECT_EQ(server.Sends(at), 1);
        return Word(server.Answer(at), 0);
    }
    uint32_t Download(const std::vector<uint8_t>& bytes) {
        const uint32_t at = ++invoke;
        server.KepWriteInd(&peer, at, 0xF00D, 0, uint32_t(bytes.size()), bytes.data());
        return Word(server.Answer(at), 0);
    }
    // Until that many table changes wait for their turn and calls wait behind them.
    void WaitForTurns(uint32_t changes, uint32_t calls) {
        for (uint32_t c = ~0u, k = ~0u; c != changes || k != calls;) {
            std::this_thread::sleep_for(1ms);
            server.Turns(&c, &k);
        }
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
    enum Act {
        Self, SelfFromInner, SelfBesideOther, OtherAfter, OtherBefore, Add, AddSmall, CheckAgain, Returned, DropAll
    };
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
        {"adds one the stream has room for: it sends from the next check on", AddSmall, 4, -1, 3},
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
                case AddSmall: added = f.Watch(value, 4); break;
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
        const bool deletes =
            c.act != Add && c.act != AddSmall && c.act != CheckAgain && c.act != Returned && c.act != DropAll;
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
// waits for the long call, or not; calls that would leave the lock wait
// behind a waiting download, so then they keep it): what the server keeps
// of the old tables does not grow with the number of changes, and all of it
// goes once the long call is back.
TEST(MethodHoldTest, ManyChangesWhileACallStaysOutKeepMemoryBounded) {
    qxprotocoltest::Watchdog watchdog(30s);
    for (const bool downloadWaits : {false, true}) {
        SCOPED_TRACE(downloadWaits ? "a download waits" : "nothing else");
        Fixture f;
        const uint32_t stay = f.Handle("X.obj#outA");
        const uint32_t change = f.Handle(downloadWaits ? "X.obj#under" : "X.obj#outB");
        std::atomic<bool> inside{false}, letGo{false};
        g_bodies[0] = [&] {
            inside = true;
            for (auto until = Clock::now() + 20s; !letGo && Clock::now() < until;)
                std::this_thread::sleep_for(1ms);
        };
        g_bodies[downloadWaits ? 2 : 1] = [&] { EXPECT_EQ(f.Change(), 0u); };
        std::thread staying([&] { f.server.KepReadInd(&f.peer, 100, 0xF005, stay, 4); });
        for (auto until = Clock::now() + 10s; !inside && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(inside.load());
        std::thread download;
        if (downloadWaits) {
            download = std::thread([&] {
                f.server.KepWriteInd(&f.peer, 90000, 0xF00D, 0, uint32_t(f.block.size()), f.block.data());
            });
            f.WaitForTurns(1, 0);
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
        g_bodies[0] = g_bodies[1] = g_bodies[2] = nullptr;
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

// ---- handles that start again ----

// A block of no symbols, as a peer downloads it: answered 0, the version stays.
std::vector<uint8_t> NoSymbols() {
    std::vector<uint8_t> block(24, 0);
    const uint32_t dynamic = 100;
    std::memcpy(block.data() + 16, &dynamic, 4);
    return block;
}

enum class Restart { NoSymbols, Cleared, AreaAgain, Full, VersionRound };

// The event; true when the owner's area, whose methods may be called, is in the table after it.
bool StartAgain(Fixture& f, Restart r) {
    switch (r) {
        case Restart::NoSymbols:
            EXPECT_EQ(f.Download(NoSymbols()), 0u);
            EXPECT_EQ(f.server.EnsureTable(&f.area), 0u);
            return true;
        case Restart::Cleared:
            f.server.ClearTable();
            EXPECT_EQ(f.server.EnsureTable(&f.area), 0u);
            return true;
        case Restart::AreaAgain:
            EXPECT_EQ(f.server.RemoveSymbolArea(&f.area), 0u);
            EXPECT_EQ(f.server.EnsureTable(&f.area), 0u);
            return true;
        case Restart::Full: EXPECT_EQ(f.Download(f.block), 0u); return false;
        case Restart::VersionRound:
            for (int i = 0; i < 255; ++i) EXPECT_EQ(f.Download(f.block), 0u);
            return false;
    }
    return false;
}

// Peer A holds handles of a symbol, an element and a method with a
// notification on it; something starts the handles again and peer B takes
// the same kinds of handles, in the same order, on its own object. From two
// threads A's old handles are read, written, called, summed, watched and
// released while B reads its own from a third and the watch tables are
// checked: each answers what the row says (0x711 where the handles started
// again), and nothing of B's is read, written, sent to A or released.
TEST(HandleRestartTest, AHandleFromBeforeTheHandlesStartAgainNamesNothingOfAnotherClient) {
    qxprotocoltest::Watchdog watchdog(120s);
    const struct {
        const char* what;
        Restart restart;
        uint32_t symbol, element;  // what A's symbol and its element and method answer
    } rows[] = {
        {"a download of no symbols, then the area again", Restart::NoSymbols, 0x711, 0x711},
        {"the table cleared, then the area again", Restart::Cleared, 0x711, 0x711},
        {"the area removed and added again (an online change)", Restart::AreaAgain, 0x710, 0x722},
        {"a full download", Restart::Full, 0x711, 0x711},
        {"255 full downloads: the version byte comes round", Restart::VersionRound, 0x711, 0x711},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        qxprotocoltest::HeapBase base(f.heap);
        ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
        const LumAddress a = f.peer;
        const LumAddress b = LumAddress::Make(f.peerNet, 30001);
        const uint32_t aSymbol = f.Handle("X.n"), aValue = f.Handle("X.obj.value"), aMethod = f.Handle("X.obj#outA");
        const uint32_t aWatch = f.Watch(aMethod, 4);
        const uint8_t version = f.server.symbolVersion;
        const bool methods = StartAgain(f, r.restart);
        if (r.restart == Restart::VersionRound) {
            EXPECT_EQ(f.server.symbolVersion, version);
        }
        const uint32_t bSymbol = f.Handle("X.n", &b), bValue = f.Handle("X.obj2.value", &b);
        const uint32_t bMethod = f.Handle("X.obj2#outA", &b);
        const uint32_t bWatch = f.Watch(bMethod, 4, 3, &b);
        const bool startedAgain = r.element == KEPERR_SYMBOLVERSIONINVALID;

        std::atomic<bool> stop{false};
        std::thread stale([&] {
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(Word(f.Read(aSymbol, &a), 0), r.symbol);
                EXPECT_EQ(Word(f.Read(aValue, &a), 0), r.element);
                EXPECT_EQ(f.Write(aValue, 0xBAD, &a), r.element);
                EXPECT_EQ(Word(f.ReadWrite(0xF005, aMethod, nullptr, 0, 4, &a), 0), r.element);
                const uint32_t sum[3] = {0xF005, aValue, 4};
                EXPECT_EQ(Word(f.ReadWrite(0xF080, 1, sum, sizeof sum, 8, &a), 8), r.element) << "its result word";
                const uint32_t at = ++f.invoke;
                KepNotificationAttrib attributes{4, 3, 0, 0, {}};
                f.server.KepAddDeviceNotificationInd(&a, at, 0xF005, aValue, &attributes);
                EXPECT_EQ(Word(f.server.Answer(at), 0), r.element);
            }
        });
        std::thread releases([&] {
            for (int i = 0; startedAgain && i < 40; ++i) {
                EXPECT_EQ(f.Release(aValue, &a), r.element);
                EXPECT_EQ(f.Release(aMethod, &a), r.element);
            }
        });
        std::thread owner([&] {
            while (!stop) {
                const std::vector<uint8_t> symbol = f.Read(bSymbol, &b), value = f.Read(bValue, &b);
                EXPECT_EQ(Word(symbol, 0), 0u);
                EXPECT_EQ(Word(symbol, 8), 7u);
                EXPECT_EQ(Word(value, 0), 0u);
                EXPECT_EQ(Word(value, 8), 0x0B2u);
                if (methods) {
                    EXPECT_EQ(Word(f.Read(bMethod, &b), 8), 0x0B2u);
                }
            }
        });
        for (uint64_t t = 10; t <= 300; t += 10) EXPECT_EQ(f.server.CheckWatchTable(t, 0), 0u);
        stale.join();
        releases.join();
        stop = true;
        owner.join();

        EXPECT_EQ(f.obj.value, 0x0B1u);
        EXPECT_EQ(f.obj2.value, 0x0B2u);
        std::map<uint32_t, std::vector<uint32_t>> values = f.server.Values();
        for (const uint32_t v : values[aWatch]) EXPECT_EQ(v, 0x0B1u) << "A's notification sent another object";
        if (methods) {
            EXPECT_FALSE(values[bWatch].empty());
        }
        for (const uint32_t v : values[bWatch]) EXPECT_EQ(v, 0x0B2u);
        // A's notification goes; B's handles are B's alone to give back, once.
        const uint32_t deleted = f.Unwatch(aWatch, &a);
        EXPECT_TRUE(deleted == 0 || deleted == KEPERR_NOTIFYHNDINVALID) << deleted;
        EXPECT_EQ(f.Unwatch(bWatch, &b), 0u);
        for (const uint32_t h : {bValue, bMethod}) {
            EXPECT_EQ(f.Release(h, &b), 0u);
            EXPECT_EQ(f.Release(h, &b), KEPERR_INVALIDOFFSET);
        }
        if (!startedAgain) {
            // Where A's entries only moved, they are A's to give back.
            EXPECT_EQ(f.Release(aValue, &a), 0u);
            EXPECT_EQ(f.Release(aMethod, &a), 0u);
        }
        EXPECT_EQ(f.server.table->pools.InUse(), 0u);
        f.server.DeleteWatchTables();
    }
}

// A method with flag 0x2 read by name (0xF004) or through a JSON request
// starts the handles again from its body, on the request's thread, and peer
// B takes handles then and reads them from another thread while the method
// is out: the temporary handle the request gives back when it ends is not
// B's, however its number came round.
TEST(HandleRestartTest, ARequestWhoseMethodStartsTheHandlesAgainGivesBackNoHandleOfAnother) {
    qxprotocoltest::Watchdog watchdog(120s);
    const struct {
        const char* what;
        bool json;
        Restart restart;
    } rows[] = {
        {"read by name, the table cleared", false, Restart::Cleared},
        {"read by name, a download of no symbols", false, Restart::NoSymbols},
        {"read by name, 255 full downloads", false, Restart::VersionRound},
        {"JSON, the table cleared", true, Restart::Cleared},
        {"JSON, 255 full downloads", true, Restart::VersionRound},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        const LumAddress b = LumAddress::Make(f.peerNet, 30001);
        std::vector<uint32_t> taken;
        std::atomic<int> reads{0};
        std::atomic<bool> stop{false};
        std::thread reader;
        g_bodies[0] = [&] {
            if (!taken.empty()) return;
            StartAgain(f, r.restart);
            for (const char* path : {"X.obj2.value", "X.obj2#outB", "X.obj2#under", "X.obj2#outA"})
                taken.push_back(f.Handle(path, &b));
            reader = std::thread([&] {
                for (; !stop; ++reads) EXPECT_EQ(Word(f.Read(taken[0], &b), 8), 0x0B2u);
            });
            while (reads < 20) std::this_thread::sleep_for(1ms);
        };
        const std::string json = R"({"symbol":"X.obj#outA"})";
        const char* path = "X.obj#outA";
        const std::vector<uint8_t> answer =
            r.json ? f.ReadWrite(0xF070, 0, json.c_str(), uint32_t(json.size() + 1))
                   : f.ReadWrite(0xF004, 0, path, uint32_t(std::strlen(path) + 1), 4);
        stop = true;
        if (reader.joinable()) reader.join();
        g_bodies[0] = nullptr;
        EXPECT_EQ(Word(answer, 0), 0u);
        ASSERT_EQ(taken.size(), 4u);
        EXPECT_EQ(Word(f.Read(taken[0], &b), 8), 0x0B2u);
        for (const uint32_t h : taken) {
            EXPECT_EQ(f.Release(h, &b), 0u) << "the request gave back B's handle";
            EXPECT_EQ(f.Release(h, &b), KEPERR_INVALIDOFFSET);
        }
        EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    }
}

// A table the owner builds and prepares ahead (slot 84) and swaps in later
// (slot 85), while peers are served between the two: P holds X.arr[0..3]
// and releases [0], Q takes [10..13], S takes [20] (the number P gave back
// may come round to it), N watches [50] cyclically, and R takes [30..37]
// after the swap. Between the two the handles may also start again (the
// table cleared and the area added again, or a peer's full download). The
// swap answers 0; every handle given out since it was prepared reads its
// own element, from several threads while the swap is made; no number is
// given out twice; N sends [50] alone; one peer's releases free nothing of
// another's. Handles from before the handles started again answer 0x711.
TEST(HandleRestartTest, ATableSwappedLaterNumbersAfterEveryHandleGivenOutSinceItWasPrepared) {
    qxprotocoltest::Watchdog watchdog(120s);
    enum class Between { Nothing, Cleared, FullDownload };
    const struct {
        const char* what;
        Between between;
    } rows[] = {
        {"served between the two", Between::Nothing},
        {"the table cleared and the area added again", Between::Cleared},
        {"a peer's full download", Between::FullDownload},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        qxprotocoltest::HeapBase base(f.heap);
        ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
        const auto peer = [&](uint16_t port) { return LumAddress::Make(f.peerNet, port); };
        const LumAddress p = peer(30010), q = peer(30011), s = peer(30012), n = peer(30013), rr = peer(30014);
        const auto element = [&](uint32_t i, const LumAddress& from) {
            return f.Handle(("X.arr[" + std::to_string(i) + "]").c_str(), &from);
        };
        // Each handle with the element it names.
        std::vector<std::pair<uint32_t, uint32_t>> held;
        for (uint32_t i = 0; i < 4; ++i) held.emplace_back(element(i, p), i);

        KepSymbolTable* prepared = f.PreparedOnlineChange();
        ASSERT_NE(prepared, nullptr);

        const bool startedAgain = r.between != Between::Nothing;
        if (r.between == Between::Cleared) {
            f.server.ClearTable();
            ASSERT_EQ(f.server.EnsureTable(&f.area), 0u);
        } else if (r.between == Between::FullDownload) {
            ASSERT_EQ(f.Download(f.block), 0u);
        }
        const uint32_t pAnswer = startedAgain ? KEPERR_SYMBOLVERSIONINVALID : 0u;
        std::vector<std::pair<uint32_t, uint32_t>> taken[3];
        uint32_t watch = 0, watched = 0;
        {
            std::thread ps([&] {
                EXPECT_EQ(f.Release(held[0].first, &p), pAnswer);
                for (uint32_t i = 20; i < 21; ++i) taken[0].emplace_back(element(i, s), i);
            });
            std::thread qs([&] {
                for (uint32_t i = 10; i < 14; ++i) taken[1].emplace_back(element(i, q), i);
            });
            std::thread ns([&] {
                watched = element(50, n);
                watch = f.Watch(watched, 4, 3, &n);
            });
            ps.join();
            qs.join();
            ns.join();
        }
        if (startedAgain) {
            held.clear();
        } else {
            held.erase(held.begin());
        }
        for (const auto& t : taken)
            held.insert(held.end(), t.begin(), t.end());
        held.emplace_back(watched, 50);
        ASSERT_NE(watch, 0u);

        // Read from two threads while the swap is made.
        std::atomic<bool> stop{false};
        const auto reads = [&](const LumAddress& from) {
            while (!stop) {
                for (const auto& [h, i] : held) {
                    const std::vector<uint8_t> a = f.Read(h, &from);
                    EXPECT_EQ(Word(a, 0), 0u) << std::hex << h;
                    EXPECT_EQ(Word(a, 8), 0xA000u + i) << std::hex << h << " read another element";
                }
            }
        };
        std::thread reader1(reads, q), reader2(reads, s);
        EXPECT_EQ(f.server.SwapIn(prepared), 0u);
        stop = true;
        reader1.join();
        reader2.join();

        std::vector<std::pair<uint32_t, uint32_t>> late;
        for (uint32_t i = 30; i < 38; ++i) late.emplace_back(element(i, rr), i);
        std::set<uint32_t> numbers;
        for (const auto& [h, i] : held) numbers.insert(h);
        for (const auto& [h, i] : late) {
            EXPECT_EQ(numbers.count(h), 0u) << std::hex << h << " given out twice";
            numbers.insert(h);
        }
        for (const auto& [h, i] : held) EXPECT_EQ(Word(f.Read(h, &q), 8), 0xA000u + i) << std::hex << h;
        for (const auto& [h, i] : late) EXPECT_EQ(Word(f.Read(h, &rr), 8), 0xA000u + i) << std::hex << h;
        for (uint64_t t = 10; t <= 50; t += 10) EXPECT_EQ(f.server.CheckWatchTable(t, 0), 0u);
        const std::vector<uint32_t> sent = f.server.Values()[watch];
        EXPECT_FALSE(sent.empty());
        for (const uint32_t v : sent) EXPECT_EQ(v, 0xA000u + 50) << "the notification sent another element";

        // Q's releases leave R's entries alone; everybody gives back their own once.
        for (const auto& [h, i] : taken[1]) EXPECT_EQ(f.Release(h, &q), 0u);
        for (const auto& [h, i] : late) {
            EXPECT_EQ(Word(f.Read(h, &rr), 8), 0xA000u + i) << std::hex << h;
            EXPECT_EQ(f.Release(h, &rr), 0u);
            EXPECT_EQ(f.Release(h, &rr), KEPERR_INVALIDOFFSET);
        }
        EXPECT_EQ(f.Unwatch(watch, &n), 0u);
        EXPECT_EQ(f.Release(watched, &n), 0u);
        EXPECT_EQ(f.Release(taken[0][0].first, &s), 0u);
        for (uint32_t k = 1; !startedAgain && k < 4; ++k) EXPECT_EQ(f.Release(held[k - 1].first, &p), 0u);
        EXPECT_EQ(f.server.table->pools.InUse(), 0u);
        f.server.DeleteWatchTables();
    }

    // A swap that cannot keep the handles peers hold (memory out) is
    // refused; the table in place stays, and so do the handles.
    Fixture f;
    std::vector<uint32_t> handles;
    for (const uint32_t i : {1u, 2u, 3u})
        handles.push_back(f.Handle(("X.arr[" + std::to_string(i) + "]").c_str()));
    KepSymbolTable* prepared = f.PreparedOnlineChange();
    ASSERT_NE(prepared, nullptr);
    KepSymbolTable* before = f.server.table;
    f.heap.FailAll(true);
    EXPECT_EQ(f.server.SwapIn(prepared), KEPERR_NOMEMORY);
    f.heap.FailAll(false);
    EXPECT_EQ(f.server.table, before);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Word(f.Read(handles[k]), 8), 0xA001u + k);
    EXPECT_EQ(f.Change(), 0u);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Word(f.Read(handles[k]), 8), 0xA001u + k);
}

// Peers take, read, watch and give back handles without pause while the
// owner swaps in tables prepared ahead, two prepared before each first swap
// of a pair: every handle reads its own element while it is held, its
// release answers 0, and once all are given back no entry stays.
TEST(HandleRestartTest, PeersServedThroughManySwapsKeepTheirOwnElements) {
    qxprotocoltest::Watchdog watchdog(120s);
    Fixture f;
    qxprotocoltest::HeapBase base(f.heap);
    ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
    constexpr uint32_t kPeers = 3, kSwaps = 200, kRounds = 100;
    std::atomic<uint32_t> rounds[kPeers] = {};
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    for (uint32_t p = 0; p < kPeers; ++p) {
        peers.emplace_back([&, p] {
            const LumAddress from = LumAddress::Make(f.peerNet, uint16_t(30100 + p));
            for (uint32_t round = 0; !stop; ++round) {
                std::vector<std::pair<uint32_t, uint32_t>> held;
                for (uint32_t k = 0; k < 4; ++k) {
                    const uint32_t i = (p * 20 + round * 3 + k * 5) % kElements;
                    held.emplace_back(f.Handle(("X.arr[" + std::to_string(i) + "]").c_str(), &from), i);
                }
                const uint32_t watch = round % 2 ? f.Watch(held[0].first, 4, 3, &from) : 0;
                for (const auto& [h, i] : held)
                    EXPECT_EQ(Word(f.Read(h, &from), 8), 0xA000u + i) << std::hex << h << " peer " << p;
                if (watch) {
                    EXPECT_EQ(f.Unwatch(watch, &from), 0u);
                }
                for (const auto& [h, i] : held) EXPECT_EQ(f.Release(h, &from), 0u) << std::hex << h << " peer " << p;
                if (::testing::Test::HasFailure()) stop = true;
                ++rounds[p];
            }
        });
    }
    const auto served = [&] {
        for (const auto& r : rounds)
            if (r < kRounds) return false;
        return true;
    };
    // Until the peers were served many times between swaps.
    for (uint32_t s = 0; (s < kSwaps || !served()) && !stop; s += 2) {
        KepSymbolTable* first = f.PreparedOnlineChange();
        KepSymbolTable* second = f.PreparedOnlineChange();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(f.server.SwapIn(first), 0u);
        EXPECT_EQ(f.server.CheckWatchTable(10 * (s + 1), 0), 0u);
        EXPECT_EQ(f.server.SwapIn(second), 0u);
    }
    stop = true;
    for (auto& t : peers) t.join();
    EXPECT_EQ(f.server.table->pools.InUse(), 0u);
    f.server.DeleteWatchTables();
}

// An owner's area of many symbols B.s<i> (DINT i at offset 4 i of its group).
struct ManySymbols {
    static constexpr uint32_t kGroup = 0x4090;
    explicit ManySymbols(uint32_t count) : values(count) {
        CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
        std::vector<std::string> names(count);
        std::vector<CKepAddSymbol> symbols;
        std::vector<CKepAddSymbol*> list;
        symbols.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = int32_t(i);
            names[i] = "s" + std::to_string(i);
            symbols.emplace_back("B.", names[i].c_str(), &dint, kGroup, 4 * i, 0, nullptr);
        }
        for (auto& symbol : symbols) list.push_back(&symbol);
        void* raw = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(count, list.data(), &raw), S_OK);
        if (raw) {
            const auto* bytes = static_cast<const uint8_t*>(raw);
            block.assign(bytes, bytes + 24 + KepEntryU32(bytes + 4) + KepEntryU32(bytes + 12));
            MemFree(raw);
        }
        area = kepfixture::AreaOf(block);
    }
    std::vector<int32_t> values;
    std::vector<uint8_t> block;
    KepSymbolArea area{};
};

// The owner's area added to a table started afresh again and again (the
// table cleared, or a download of no symbols, then EnsureTable), or removed
// and added again beside symbols that stay: each time its names take new
// numbers under the same version, until that version has no room for them.
// Then the handles start under the next version (every handle from before
// answers 0x711, also of a name that stayed) and the area is added as
// before: the table never stays without it, and peers' new handles read.
TEST(HandleNumbersTest, AnAreaAddedAgainAndAgainStartsUnderTheNextVersionOnceTheNumbersRunOut) {
    constexpr uint32_t kSymbols = 1u << 10;
    // As if earlier tables had given out the version's numbers up to here:
    // room for the area three more times.
    constexpr uint32_t kGivenOut = (1u << 23) - 3 * kSymbols - 100;
    constexpr uint32_t kRounds = 8;
    ManySymbols many(kSymbols);
    ASSERT_FALSE(many.block.empty());
    enum class Again { Cleared, NoSymbols, RemovedAndAdded };
    const struct {
        const char* what;
        Again again;
    } rows[] = {
        {"the table cleared", Again::Cleared},
        {"a download of no symbols", Again::NoSymbols},
        {"removed and added again beside names that stay", Again::RemovedAndAdded},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        ASSERT_TRUE(f.server.AddMemoryArea(ManySymbols::kGroup, 0, many.values.data(), kSymbols * 4));
        ASSERT_EQ(f.server.EnsureTable(&many.area), 0u);
        const LumAddress a = f.peer, b = LumAddress::Make(f.peerNet, 30020);
        const uint32_t stays = f.Handle("X.n", &a);
        f.server.staticHandleCount = kGivenOut;
        const uint8_t version = f.server.symbolVersion;
        uint32_t rounds = 0, before = f.Handle("B.s1", &a);
        for (; rounds < kRounds && f.server.symbolVersion == version; ++rounds) {
            before = f.Handle("B.s1", &a);
            switch (r.again) {
                case Again::Cleared: f.server.ClearTable(); break;
                case Again::NoSymbols: ASSERT_EQ(f.Download(NoSymbols()), 0u); break;
                case Again::RemovedAndAdded: ASSERT_EQ(f.server.RemoveSymbolArea(&many.area), 0u); break;
            }
            ASSERT_EQ(f.server.EnsureTable(&many.area), 0u) << "round " << rounds;
            const uint32_t k = (rounds * 7919) % kSymbols;
            const std::vector<uint8_t> read = f.Read(f.Handle(("B.s" + std::to_string(k)).c_str(), &b), &b);
            ASSERT_EQ(Word(read, 0), 0u) << "round " << rounds;
            EXPECT_EQ(Word(read, 8), k);
            if (r.again == Again::RemovedAndAdded && f.server.symbolVersion == version) {
                EXPECT_EQ(Word(f.Read(stays, &a), 8), 7u) << "a name that stayed keeps its handle";
            }
        }
        EXPECT_NE(f.server.symbolVersion, version) << "no version change in " << rounds << " rounds";
        EXPECT_EQ(rounds, 4u) << "the version moved before its numbers ran out, or late";
        EXPECT_EQ(Word(f.Read(before, &a), 0), KEPERR_SYMBOLVERSIONINVALID);
        EXPECT_EQ(Word(f.Read(stays, &a), 0), KEPERR_SYMBOLVERSIONINVALID);
        // The numbering goes on under the new version as before.
        for (uint32_t again = 0; again < 3; ++again) {
            ASSERT_EQ(f.server.RemoveSymbolArea(&many.area), 0u);
            ASSERT_EQ(f.server.EnsureTable(&many.area), 0u);
            EXPECT_EQ(Word(f.Read(f.Handle("B.s5", &b), &b), 8), 5u);
        }
    }
}

// Whole versions' worth of numbers, without a head start: an area of 2^19
// symbols added to a table cleared 17 times, one of 8,192 symbols 1,025
// times (each time a version's numbers are 16 and 1,024 such areas). Every
// EnsureTable answers 0, the version moves once, when its numbers run out,
// and another peer's handles, taken after each, read their symbol.
TEST(HandleNumbersTest, WholeVersionsOfNumbersUsedUpByOneAreaAddedAgain) {
    const struct {
        uint32_t symbols, rounds;
    } rows[] = {{1u << 19, 17}, {8192, 1025}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.symbols);
        ManySymbols many(r.symbols);
        ASSERT_FALSE(many.block.empty());
        Fixture f;
        ASSERT_TRUE(f.server.AddMemoryArea(ManySymbols::kGroup, 0, many.values.data(), r.symbols * 4));
        const LumAddress a = f.peer, b = LumAddress::Make(f.peerNet, 30021);
        const uint32_t first = f.Handle("X.n", &a);
        uint8_t version = f.server.symbolVersion;
        uint32_t moved = 0, moves = 0;
        for (uint32_t round = 1; round <= r.rounds; ++round) {
            f.server.ClearTable();
            ASSERT_EQ(f.server.EnsureTable(&many.area), 0u) << "round " << round;
            const uint32_t k = (round * 7919) % r.symbols;
            const std::vector<uint8_t> read = f.Read(f.Handle(("B.s" + std::to_string(k)).c_str(), &b), &b);
            ASSERT_EQ(Word(read, 0), 0u) << "round " << round;
            ASSERT_EQ(Word(read, 8), k) << "round " << round;
            if (f.server.symbolVersion != version) {
                moved = round;
                ++moves;
                version = f.server.symbolVersion;
            }
        }
        // The fixture's own table took a few numbers of the first version.
        EXPECT_EQ(moved, (KEP_HANDLE_DYNAMIC / r.symbols)) << "the version moved early or late";
        EXPECT_EQ(moves, 1u);
        EXPECT_EQ(Word(f.Read(first, &a), 0), KEPERR_SYMBOLVERSIONINVALID);
    }
}

// ---- returned streams ----

// Streams of two peers come back 0x502 from two threads while the tables
// are checked (at the time of the last flush: nobody asks for another).
// Each return stretches the heartbeat of the notification that first asked
// for its client's last flush, found where it is now (a notification before
// it was deleted); past 1000 returns the client goes, one returned a time
// less stays.
TEST(WatchReturnTest, AReturnedStreamStretchesTheFlushingNotificationWhereverItMoved) {
    qxprotocoltest::Watchdog watchdog(60s);
    Fixture f;
    qxprotocoltest::HeapBase base(f.heap);
    ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
    const uint32_t value = f.Handle("X.n");
    const LumAddress peers[2] = {f.peer, LumAddress::Make(f.peerNet, 30001)};
    uint32_t first[2];
    for (int p = 0; p < 2; ++p) {
        // Two that never ask for a flush, then one that asks at every check.
        first[p] = f.Watch(value, 4, 3, &peers[p], 0xFFFFFFFF);
        f.Watch(value, 4, 3, &peers[p], 0xFFFFFFFF);
        f.Watch(value, 4, 3, &peers[p], 10);
    }
    ASSERT_EQ(f.server.CheckWatchTable(10, 0), 0u);
    for (int p = 0; p < 2; ++p) EXPECT_EQ(f.Unwatch(first[p], &peers[p]), 0u);
    std::atomic<int> running{2};
    std::vector<std::thread> returns;
    for (int p = 0; p < 2; ++p) {
        returns.emplace_back([&, p] {
            for (int i = 0; i < (p == 0 ? 1000 : 999); ++i) f.server.KepDeviceNotificationCon(&peers[p], 0, 0x502);
            --running;
        });
    }
    while (running) EXPECT_EQ(f.server.CheckWatchTable(10, 0), 0u);
    for (auto& t : returns) t.join();
    for (int p = 0; p < 2; ++p) {
        const std::vector<uint8_t> known = f.ReadWrite(0xF090, 0, &peers[p], 8, 4);
        EXPECT_EQ(Word(known, 8), p == 0 ? 0u : 1u) << (p == 0 ? "returned 1000 times" : "returned 999 times");
    }
    f.server.DeleteWatchTables();
}

// ---- table changes and calls take turns ----

// Four peers call methods with flag 0x2 back to back, each call staying out
// of the lock until a newer one came in (50 ms at the most), so that some
// call is always out: a download, and the owner's online change, still come
// through while they go on.
TEST(TableTurnTest, CallsThatKeepOverlappingDoNotKeepAChangeWaiting) {
    qxprotocoltest::Watchdog watchdog(60s);
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "a download" : "the owner's online change");
        Fixture f;
        const uint32_t method = f.Handle("X.obj#outB");
        std::atomic<int> started{0};
        g_bodies[1] = [&] {
            const int me = ++started;
            for (auto until = Clock::now() + 50ms; started == me && Clock::now() < until;)
                std::this_thread::sleep_for(100us);
        };
        std::atomic<bool> changed{false};
        std::atomic<int> before{0}, after{0};
        std::vector<std::thread> callers;
        for (uint16_t c = 0; c < 4; ++c) {
            callers.emplace_back([&, c] {
                const LumAddress from = LumAddress::Make(f.peerNet, static_cast<uint16_t>(30010 + c));
                for (int late = 0; late < 5;) {
                    const bool was = changed;
                    f.Read(method, &from);
                    if (was) {
                        ++late;
                        ++after;
                    } else {
                        ++before;
                    }
                }
            });
        }
        while (before < 20) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(download ? f.Download(f.block) : f.Change(), 0u);
        changed = true;
        for (auto& t : callers) t.join();
        g_bodies[1] = nullptr;
        EXPECT_EQ(after.load(), 20);
    }
}

// While a download waits for a call that is out of the lock, a call of
// another thread that asks to leave the lock waits behind the download (its
// handle released meanwhile), and the long call's body gets the reads,
// writes, JSON requests and notifications of a third that it waits for.
TEST(TableTurnTest, ACallAskedAfterAWaitingChangeWaitsBehindItWhileOthersAreServed) {
    qxprotocoltest::Watchdog watchdog(60s);
    Fixture f;
    qxprotocoltest::HeapBase base(f.heap);
    ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
    const uint32_t stay = f.Handle("X.obj#outA"), later = f.Handle("X.obj#outB"), value = f.Handle("X.obj.value");
    std::atomic<bool> inside{false}, served{false}, laterRan{false};
    g_bodies[0] = [&] {
        inside = true;
        while (!served) std::this_thread::sleep_for(1ms);
    };
    g_bodies[1] = [&] { laterRan = true; };
    constexpr uint32_t kDownload = 90000;
    std::thread staying([&] { f.Read(stay); });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::thread download([&] {
        f.server.KepWriteInd(&f.peer, kDownload, 0xF00D, 0, uint32_t(f.block.size()), f.block.data());
    });
    f.WaitForTurns(1, 0);
    const LumAddress c = LumAddress::Make(f.peerNet, 30002);
    std::vector<uint8_t> laterAnswer;
    std::thread asking([&] { laterAnswer = f.Read(later, &c); });
    f.WaitForTurns(1, 1);
    // The waiting call's handle released meanwhile: its entry stays for the call.
    EXPECT_EQ(f.Release(later, &c), 0u);
    // The third peer's requests, while the change and the call wait.
    const LumAddress d = LumAddress::Make(f.peerNet, 30003);
    const std::vector<uint8_t> read = f.Read(value, &d);
    EXPECT_EQ(Word(read, 0), 0u);
    EXPECT_EQ(Word(read, 8), 0x0B1u);
    EXPECT_EQ(f.Write(value, 0x0B1, &d), 0u);
    const std::string json = R"({"symbol":"X.n"})";
    EXPECT_EQ(Word(f.ReadWrite(0xF070, 0, json.c_str(), uint32_t(json.size() + 1), 4096, &d), 0), 0u);
    const uint32_t watched = f.Watch(value, 4, 3, &d);
    EXPECT_EQ(f.server.CheckWatchTable(10, 0), 0u);
    EXPECT_EQ(f.Unwatch(watched, &d), 0u);
    EXPECT_FALSE(f.server.Answered(kDownload));
    served = true;
    staying.join();
    download.join();
    asking.join();
    g_bodies[0] = g_bodies[1] = nullptr;
    EXPECT_EQ(Word(f.server.Answer(kDownload), 0), 0u);
    EXPECT_FALSE(laterRan.load()) << "the call ran before the download it asked after";
    EXPECT_EQ(Word(laterAnswer, 0), KEPERR_SYMBOLNOTFOUND) << "after the download its method is not the owner's";
    f.server.DeleteWatchTables();
}

// While a download waits for a call out of the lock, that call's body calls
// methods with flag 0x2 again (its own and another object's, by handle and
// in a sum) and repeats them: they go on under the call's turn, never
// behind the download, which comes once the call is back.
TEST(TableTurnTest, ACallOutOfTheLockCallsOtherCallsWhileAChangeWaits) {
    qxprotocoltest::Watchdog watchdog(30s);
    Fixture f;
    const uint32_t outer = f.Handle("X.obj#outA"), inner = f.Handle("X.obj2#outB"), self = f.Handle("X.obj#outB");
    std::atomic<bool> inside{false}, go{false};
    std::vector<uint32_t> innerAnswers;
    g_bodies[0] = [&] {
        inside = true;
        while (!go) std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 3; ++i) {
            innerAnswers.push_back(Word(f.Read(inner), 8));
            innerAnswers.push_back(Word(f.Read(self), 8));
            const uint32_t sum[6] = {0xF005, inner, 4, 0xF005, self, 4};
            const std::vector<uint8_t> a = f.ReadWrite(0xF080, 2, sum, sizeof sum, 16);
            innerAnswers.push_back(Word(a, 16));
            innerAnswers.push_back(Word(a, 20));
        }
    };
    constexpr uint32_t kDownload = 90000;
    std::vector<uint8_t> answer;
    std::thread calling([&] { answer = f.Read(outer); });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::thread download([&] {
        f.server.KepWriteInd(&f.peer, kDownload, 0xF00D, 0, uint32_t(f.block.size()), f.block.data());
    });
    f.WaitForTurns(1, 0);
    go = true;
    calling.join();
    download.join();
    g_bodies[0] = nullptr;
    EXPECT_EQ(Word(answer, 8), 0x0B1u);
    EXPECT_EQ(innerAnswers, (std::vector<uint32_t>{0x0B2, 0x0B1, 0x0B2, 0x0B1, 0x0B2, 0x0B1, 0x0B2, 0x0B1,
                                                   0x0B2, 0x0B1, 0x0B2, 0x0B1}));
    EXPECT_EQ(Word(f.server.Answer(kDownload), 0), 0u);
}

// A method with flag 0x2 whose body changes the table 200 times, by the
// owner's online changes or by downloads, on its own thread while another
// peer reads: the tables its request can no longer reach go as it runs, so
// what the server holds does not grow with the changes.
TEST(TableTurnTest, ABodyThatChangesTheTableAgainAndAgainKeepsOnlyWhatItsRequestReaches) {
    qxprotocoltest::Watchdog watchdog(60s);
    for (const bool downloads : {false, true}) {
        SCOPED_TRACE(downloads ? "downloads" : "online changes");
        Fixture f;
        const uint32_t method = f.Handle("X.obj#outA");
        const LumAddress b = LumAddress::Make(f.peerNet, 30001);
        size_t after40 = 0, after200 = 0;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            const char* name = "X.n";
            while (!stop) EXPECT_EQ(Word(f.ReadWrite(0xF004, 0, name, 4, 4, &b), 8), 7u);
        });
        g_bodies[0] = [&] {
            for (int i = 1; i <= 200; ++i) {
                EXPECT_EQ(downloads ? f.Download(f.block) : f.Change(), 0u);
                if (i == 40) after40 = f.heap.LiveBlocks();
            }
            after200 = f.heap.LiveBlocks();
        };
        const std::vector<uint8_t> answer = f.Read(method);
        stop = true;
        reader.join();
        g_bodies[0] = nullptr;
        EXPECT_EQ(Word(answer, 0), 0u);
        EXPECT_EQ(Word(answer, 8), 0x0B1u);
        EXPECT_LE(after200, after40 + 20) << "tables kept that the request no longer reaches";
    }
}

// ---- requests that go on after each item while tables change ----

enum class Turn { Online, Download, Cleared };

void ChangeBy(Fixture& f, Turn how) {
    switch (how) {
        case Turn::Online: EXPECT_EQ(f.Change(), 0u); break;
        case Turn::Download: EXPECT_EQ(f.Download(f.block), 0u); break;
        case Turn::Cleared:
            f.server.ClearTable();
            EXPECT_EQ(f.server.EnsureTable(&f.area), 0u);
            break;
    }
}

// A sum read of methods, or a JSON array of them, on `peer`'s handle.
std::vector<uint8_t> Requests(Fixture& f, bool json, const char* path, uint32_t handle, uint32_t items,
                              const LumAddress* from = nullptr) {
    std::vector<uint32_t> sum;
    std::string text = "[";
    for (uint32_t i = 0; i < items; ++i) {
        sum.insert(sum.end(), {0xF005u, handle, 4u});
        text += std::string(i ? "," : "") + R"({"symbol":")" + path + R"("})";
    }
    text += "]";
    return json ? f.ReadWrite(0xF070, 0, text.c_str(), uint32_t(text.size() + 1), 64 * 1024, from)
                : f.ReadWrite(0xF080, items, sum.data(), uint32_t(sum.size() * 4), items * 8, from);
}

// Blocks a plain request frees once it is done: tables that waited for
// nobody (none is inside but it), so 0 when every request freed what it no
// longer reached as it ended.
size_t LeftWaiting(Fixture& f) {
    const size_t before = f.heap.LiveBlocks();
    const char* name = "X.n";
    const LumAddress other = LumAddress::Make(f.peerNet, 30099);
    EXPECT_EQ(Word(f.ReadWrite(0xF004, 0, name, 4, 4, &other), 0), 0u);
    const size_t after = f.heap.LiveBlocks();
    return before > after ? before - after : 0;
}

// A sum read of 200 items, or a JSON array of 200 request objects, each a
// method with flag 0x2 whose body makes one online change: the request goes
// on after every call, yet the tables current only between its calls go as
// it runs.
TEST(TableTurnTest, ARequestOfManyCallsThatEachChangeTheTableKeepsOnlyWhatItReaches) {
    qxprotocoltest::Watchdog watchdog(60s);
    constexpr uint32_t kItems = 200;
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON array" : "sum read");
        Fixture f;
        const uint32_t method = f.Handle("X.obj#outA");
        int calls = 0;
        size_t after40 = 0, after200 = 0;
        g_bodies[0] = [&] {
            EXPECT_EQ(f.Change(), 0u);
            if (++calls == 40) after40 = f.heap.LiveBlocks();
            if (calls == int(kItems)) after200 = f.heap.LiveBlocks();
        };
        const std::vector<uint8_t> answer = Requests(f, json, "X.obj#outA", method, kItems);
        g_bodies[0] = nullptr;
        EXPECT_EQ(Word(answer, 0), 0u);
        EXPECT_EQ(calls, int(kItems));
        for (uint32_t i = 0; !json && i < kItems; ++i) EXPECT_EQ(Word(answer, 8 + 4 * i), 0u) << i;
        EXPECT_LE(after200, after40 + 20) << "tables kept that the request no longer reaches";
    }
}
}  // namespace

// A sum read or JSON array of four calls with flag 0x2, each body changing
// the table (online, by download, cleared and set up again) once, twice or
// 200 times on its own thread: every item answers, what the request holds
// does not grow from one item to the next, and once it is back no old table
// waits for anyone.
TEST(GoOnTest, ItemsWhoseCallsChangeTheTableLeaveNothingBehind) {
    qxprotocoltest::Watchdog watchdog(120s);
    constexpr uint32_t kItems = 4;
    for (const Turn how : {Turn::Online, Turn::Download, Turn::Cleared}) {
        for (const int changes : {1, 2, 200}) {
            for (const bool json : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "kind " << int(how) << ", " << changes << " changes, "
                                                  << (json ? "JSON" : "sum read"));
                Fixture f;
                const uint32_t method = f.Handle("X.obj#outA");
                std::vector<size_t> live;
                g_bodies[0] = [&] {
                    for (int i = 0; i < changes; ++i) ChangeBy(f, how);
                    live.push_back(f.heap.LiveBlocks());
                };
                const std::vector<uint8_t> answer = Requests(f, json, "X.obj#outA", method, kItems);
                g_bodies[0] = nullptr;
                EXPECT_EQ(Word(answer, 0), 0u);
                // Only online changes keep the handle and the owner's methods.
                ASSERT_EQ(live.size(), how == Turn::Online || (json && how == Turn::Cleared) ? kItems : 1u);
                if (how == Turn::Online) {
                    // From the third item on: what it began with (a count reaches the tables on
                    // both sides of a change), what the last item left, the current table.
                    EXPECT_LE(live.back(), live[2] + 4) << "tables of earlier items kept";
                }
                EXPECT_EQ(LeftWaiting(f), 0u) << "an old table outlived every scope that reached it";
            }
        }
    }
}

// Sum reads and JSON arrays of calls with flag 0x2 from threads that each
// live for one request (so thread ids come round), while calls of another
// peer change the table from their bodies (out of the lock, so between two
// items and while an item's call is out) and the owner
// changes online with nothing else held: each item answers, and no old
// table waits at the end.
TEST(GoOnTest, TablesChangedBetweenAndDuringItemsFromOtherThreads) {
    qxprotocoltest::Watchdog watchdog(120s);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "sum read");
        Fixture f;
        const uint32_t item = f.Handle("X.obj#outA");
        const LumAddress b = LumAddress::Make(f.peerNet, 30001);
        const uint32_t changer = f.Handle("X.obj2#outB", &b);
        g_bodies[0] = [] { std::this_thread::yield(); };
        g_bodies[1] = [&] { EXPECT_EQ(f.Change(), 0u); };
        std::atomic<bool> stop{false};
        std::thread changing([&] {
            while (!stop) EXPECT_EQ(Word(f.Read(changer, &b), 0), 0u);
        });
        std::thread plain([&] {
            while (!stop) {
                EXPECT_EQ(f.server.ReplaceSymbolArea(&f.area, &f.area), 0u);
                std::this_thread::sleep_for(200us);
            }
        });
        for (int round = 0; round < 30; ++round) {
            std::thread one([&] {
                const std::vector<uint8_t> a = Requests(f, json, "X.obj#outA", item, 6);
                EXPECT_EQ(Word(a, 0), 0u);
                for (uint32_t i = 0; !json && i < 6; ++i) EXPECT_EQ(Word(a, 8 + 4 * i), 0u) << i;
            });
            one.join();
        }
        stop = true;
        changing.join();
        plain.join();
        g_bodies[0] = g_bodies[1] = nullptr;
        EXPECT_EQ(LeftWaiting(f), 0u) << "an old table outlived every scope that reached it";
    }
}

// A call with flag 0x2 whose body makes a sum read or a JSON array itself,
// on its own thread or on a thread it waits for, of calls that change the
// table; the outer request is
// a sum read or a JSON array too, or the call is a notification's method
// checked under the lock: all answer, and no old table waits at the end.
TEST(GoOnTest, NestedRequestsWhoseItemsChangeTheTable) {
    qxprotocoltest::Watchdog watchdog(60s);
    enum Outer { Sum, Json, WatchCheck };
    for (const Outer outer : {Sum, Json, WatchCheck}) {
        for (const bool innerJson : {false, true}) {
            for (const bool ownThread : {false, true}) {
                // A check's method keeps the lock: it cannot wait for a request of another thread.
                if (outer == WatchCheck && ownThread) continue;
                const int changes = ownThread ? 1 : 3;
                SCOPED_TRACE(::testing::Message() << "outer " << int(outer) << (innerJson ? ", inner JSON" : ", inner sum")
                                                  << (ownThread ? " on a thread of its own" : ""));
                Fixture f;
                qxprotocoltest::HeapBase base(f.heap);
                ASSERT_EQ(f.server.CreateWatchTables(10, 3), 0u);
                const uint32_t calling = f.Handle(outer == WatchCheck ? "X.obj#under" : "X.obj#outA");
                const uint32_t changing = f.Handle("X.obj2#outB");
                std::vector<uint32_t> inner;
                const auto body = [&] {
                    std::vector<uint8_t> a;
                    const auto request = [&] { a = Requests(f, innerJson, "X.obj2#outB", changing, 3); };
                    if (ownThread) {
                        std::thread(request).join();
                    } else {
                        request();
                    }
                    inner.push_back(Word(a, 0));
                };
                g_bodies[outer == WatchCheck ? 2 : 0] = body;
                g_bodies[1] = [&] {
                    for (int i = 0; i < changes; ++i) EXPECT_EQ(f.Change(), 0u);
                };
                if (outer == WatchCheck) {
                    const uint32_t watched = f.Watch(calling, 4);
                    ASSERT_NE(watched, 0u);
                    const size_t first = inner.size();
                    EXPECT_EQ(f.server.CheckWatchTable(10, 0), 0u);
                    EXPECT_GT(inner.size(), first);
                    g_bodies[2] = nullptr;
                    EXPECT_EQ(f.Unwatch(watched), 0u);
                } else {
                    const std::vector<uint8_t> a = Requests(f, outer == Json, "X.obj#outA", calling, 3);
                    EXPECT_EQ(Word(a, 0), 0u);
                    EXPECT_EQ(inner.size(), 3u);
                }
                g_bodies[0] = g_bodies[1] = g_bodies[2] = nullptr;
                for (const uint32_t code : inner) EXPECT_EQ(code, 0u);
                EXPECT_EQ(LeftWaiting(f), 0u) << "an old table outlived every scope that reached it";
                f.server.DeleteWatchTables();
            }
        }
    }
}
