// Method calls through the symbol server as clients meet them: a method whose
// record asks for it (flag 0x2) runs without the server's lock, so that other
// requests are served meanwhile, while a table change waits for it; a method
// named on an element of anysize dimensions is called on that element; a get
// method inside a chain runs once per JSON request.
#include <gtest/gtest.h>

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
#include "tests/protocol/protocoltest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A symbol server whose requests may come from several threads: each answer
// is kept by its invoke id. A name a test gives stands for an entry it built
// by hand (the parser makes no chain with a get method inside).
class CallServer final : public CKepWatchServerR0 {
public:
    ~CallServer() { ClearTable(); }
    void Destroy(bool) noexcept override {}
    uint32_t KepSendRequest(const LumAddress*, uint32_t, uint16_t, uint32_t, const void*) noexcept override {
        return 0;
    }
    uint32_t KepSendRequestFrom(const LumAddress*, const LumAddress*, uint32_t, uint16_t, uint32_t,
                                const void*) noexcept override {
        return 0;
    }
    uint32_t KepSendResponse(const LumAddress*, uint32_t invoke, uint16_t, uint32_t length,
                             const void* payload) noexcept override {
        std::lock_guard<std::mutex> hold(mu_);
        const auto* p = static_cast<const uint8_t*>(payload);
        try {
            answers_[invoke].assign(p, p + length);
        } catch (...) {
            return KEPERR_NOMEMORY;
        }
        answered_.notify_all();
        return 0;
    }
    uint64_t CurrentTime() noexcept override { return 0; }
    void* MapAddress(uint32_t group, uint32_t offset, uint32_t* length) noexcept override {
        return FindMemoryArea(group, offset, length ? *length : 1);
    }
    uint32_t SendPortFrame(void* frame) noexcept override {
        KepFreeData(frame);
        return 0;
    }
    const LumAddress* GetPortAddress() noexcept override { return &address_; }
    uint64_t WatchTime() noexcept override { return 0; }
    uint32_t KepGetHandleByName(const char* name, uint32_t length, uint32_t* error, KepSymbolTable* t,
                                KepDynSymbol* previous, bool forceNew, uint32_t area) noexcept override {
        if (built && std::string(name, strnlen(name, length)) == builtName) {
            ++built->references;
            if (error) *error = 0;
            return built->handle;
        }
        return CKepWatchServerR0::KepGetHandleByName(name, length, error, t, previous, forceNew, area);
    }

    // The answer to a request: its result word, then what it carries.
    std::vector<uint8_t> Answer(uint32_t invoke) {
        std::unique_lock<std::mutex> hold(mu_);
        answered_.wait_for(hold, 10s, [&] { return answers_.count(invoke) != 0; });
        return answers_.count(invoke) ? answers_[invoke] : std::vector<uint8_t>{};
    }
    bool Answered(uint32_t invoke) {
        std::lock_guard<std::mutex> hold(mu_);
        return answers_.count(invoke) != 0;
    }

    KepDynSymbol* built = nullptr;
    std::string builtName;

private:
    LumAddress address_{{1, 2, 3, 4, 1, 1}, 851};
    std::mutex mu_;
    std::condition_variable answered_;
    std::map<uint32_t, std::vector<uint8_t>> answers_;
};

uint32_t Word(const std::vector<uint8_t>& v, size_t at) {
    uint32_t w = 0;
    if (v.size() >= at + 4) std::memcpy(&w, v.data() + at, 4);
    return w;
}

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

// FB's methods: m1 and the property P answer the value, "slow" is a long call
// with flag 0x2 and "ordered" one without, Target's get method points on
// (SlowTarget's after a long call, with flag 0x2).
constexpr uint32_t kValue = 1, kLong = 2, kPointTo = 4, kSlowPointTo = 5;
constexpr uint32_t kGetTarget = 4, kGetSlowTarget = 5;  // their records' places
std::vector<std::vector<uint8_t>> FbMethods() {
    return {MethodRecord(kValue, 4, 19, 0, {}, 4, "m1", "UDINT"),
            MethodRecord(kValue, 4, 19, 0, {}, 4, "__getP", "UDINT"),
            MethodRecord(kLong, 4, 19, kKepMethodUnlocked, {}, 4, "slow", "UDINT"),
            MethodRecord(kLong, 4, 19, 0, {}, 4, "ordered", "UDINT"),
            MethodRecord(kPointTo, sizeof(void*), 0, 0, {}, sizeof(void*), "__getTarget"),
            MethodRecord(kSlowPointTo, sizeof(void*), 0, kKepMethodUnlocked, {}, sizeof(void*), "__getSlowTarget")};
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
                                                 {kSlowPointTo, reinterpret_cast<void*>(&SlowPointTo)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = 4;
        EXPECT_EQ(server.methodRegistry.Register(&obj, description), 0u);
        for (Obj& o : elements.fbs) EXPECT_EQ(server.methodRegistry.Register(&o, description), 0u);
        g_inside = false;
        g_letGo = false;
        g_longMs = 400;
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
