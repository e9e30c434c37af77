// Lifetimes around the uses of a module: nothing of a module (or of the
// external caller) is touched once the call that let go of its last reference
// ends; the undo of a failed step into OP gives nothing back under a copy; a
// host thread's leave of OP decides again, under the step lock, whether to
// wait; a removal the task refuses keeps the registration. Each case is made
// certain by hooks: a copy held at a protected page, a lender that holds the
// step while its task id is read, a task that holds it right after
// registering, and a heap that keeps freed blocks, so that a write into a
// freed object shows in every build.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/classfactory.h"
#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternaljobcaller.h"
#include "qxtesselmodules/tesselmethodinvoker.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "tests/tessel/leavingopfixture.h"

namespace lifetime {

using namespace leavingop;

namespace {

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

// A framework heap that keeps every freed block, filled with a mark, until it
// goes: a write into a freed object changes the mark, and a pointer read from
// one leads nowhere.
class QuarantineHeap final : public IQxMemoryAllocator, public IQxMemoryReallocator {
public:
    static constexpr uint8_t kMark = 0xDD;

    ~QuarantineHeap() {
        for (auto& [block, size] : live_) std::free(block);
        for (auto& [block, size] : freed_) std::free(block);
    }
    void* Allocate(size_t size, uint64_t, uint32_t) noexcept override {
        void* p = std::malloc(size ? size : 1);
        if (!p) return nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        live_[p] = size;
        return p;
    }
    void* AllocFrame(size_t size) noexcept override { return Allocate(size, 0, 0); }
    void Free(void* block) noexcept override {
        if (!block) return;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = live_.find(block);
        if (it == live_.end()) return;
        std::memset(block, kMark, it->second);
        freed_.emplace_back(block, it->second);
        live_.erase(it);
    }
    uint32_t Reserved3() noexcept override { return 0; }
    uint32_t Service4(uint8_t value) noexcept override { return value; }
    uint32_t Reserved0() noexcept override { return 0; }
    uint32_t Reserved1() noexcept override { return 0; }
    uint32_t Reserved2() noexcept override { return 0; }
    uint32_t Reserved4() noexcept override { return 0; }
    void* Reallocate(void* block, size_t size, uint64_t a, uint32_t b) noexcept override {
        if (!block) return Allocate(size, a, b);
        size_t old = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = live_.find(block);
            if (it == live_.end()) return nullptr;
            old = it->second;
        }
        void* fresh = Allocate(size, a, b);
        if (!fresh) return nullptr;
        std::memcpy(fresh, block, std::min(old, size));
        Free(block);
        return fresh;
    }

    size_t Live() const {
        std::lock_guard<std::mutex> lock(mu_);
        return live_.size();
    }
    // Freed blocks written since they were freed.
    size_t WrittenAfterFree() const {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto& [block, size] : freed_) {
            const auto* p = static_cast<const uint8_t*>(block);
            for (size_t i = 0; i < size; ++i) {
                if (p[i] != kMark) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }

private:
    mutable std::mutex mu_;
    std::map<void*, size_t> live_;
    std::vector<std::pair<void*, size_t>> freed_;
};

// A page of the application's: while held, a copy into or out of it stops at
// its first touch (a fault whose handler waits) until Release.
class HeldPage {
public:
    HeldPage() {
        s_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, s_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        s_start = static_cast<uint8_t*>(p);
        s_stopped = false;
        s_go = false;
        struct sigaction sa {};
        sa.sa_sigaction = &OnFault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &s_old);
        mprotect(s_start, s_size, PROT_NONE);
    }
    ~HeldPage() {
        sigaction(SIGSEGV, &s_old, nullptr);
        munmap(s_start, s_size);
        s_start = nullptr;
    }
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;

    uint8_t* Bytes() const { return s_start; }
    void WaitStopped() const {
        while (!s_stopped.load()) std::this_thread::yield();
    }
    // A copy stands at the page now.
    bool Holding() const { return s_stopped.load() && !s_go.load(); }
    void Release() { s_go = true; }

private:
    static void OnFault(int, siginfo_t* info, void*) {
        auto* at = static_cast<uint8_t*>(info->si_addr);
        if (!s_start || at < s_start || at >= s_start + s_size) {
            sigaction(SIGSEGV, &s_old, nullptr);  // not ours: the fault comes again to the old handler
            return;
        }
        s_stopped = true;
        while (!s_go.load()) sched_yield();
        mprotect(s_start, s_size, PROT_READ | PROT_WRITE);
    }
    static inline uint8_t* s_start = nullptr;
    static inline size_t s_size = 0;
    static inline std::atomic<bool> s_stopped{false}, s_go{false};
    static inline struct sigaction s_old {};
};

// Holds a thread at a point until the test lets it go.
struct Gate {
    std::atomic<bool> armed{false}, reached{false}, go{false};
    void Pass() {
        if (!armed.load()) return;
        reached = true;
        reached.notify_all();
        go.wait(false);
    }
    void WaitReached() const { reached.wait(false); }
    void Open() {
        go = true;
        go.notify_all();
    }
};

// A host object with one 8-byte area it lends and the task id of each of its
// contexts; a gate in the read of that id, a hook in its parameter writes and
// in the lookup of its IQxADI, and a note whether a pointer came back while a
// copy stood at a held page.
class Lender final : public IQxComObject, public IQxADI {
public:
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (iid && *iid == IID_IQxADI && onAdiQuery) {
            *out = nullptr;
            const HRESULT hr = onAdiQuery();
            if (QX_FAILED(hr)) return hr;
        }
        return qxtest::AnswerPart(iid, out,
                                  {{&IID_IQxUnknown, static_cast<IQxComObject*>(this)},
                                   {&IID_IQxComObject, static_cast<IQxComObject*>(this)},
                                   {&IID_IQxADI, static_cast<IQxADI*>(this)}});
    }
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT GetClassId(GUID* out) noexcept override { return qxtest::Answer(out, GUID{}); }
    HRESULT GetObjectId(uint32_t* out) noexcept override { return qxtest::Answer(out, 0u); }
    HRESULT GetObjectName(char*, uint32_t) noexcept override { return S_OK; }
    HRESULT SetObjectId(uint32_t) noexcept override { return S_OK; }
    HRESULT SetObjectName(const char*) noexcept override { return S_OK; }
    HRESULT QxSetObjState(uint32_t, IQxComObjectServer*, const QxInitParaListHeader*) noexcept override {
        return S_OK;
    }
    HRESULT GetObjState(uint32_t* out) noexcept override { return qxtest::Answer(out, uint32_t(QX_STATE_OP)); }
    HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) noexcept override {
        if ((id & ~1u) != TESSEL_PID_TASKOID || !length || !data || *length < 4) return QX_E_INVALIDPARAID;
        taskRead.Pass();
        std::memcpy(*data, &taskId, 4);
        *length = 4;
        return S_OK;
    }
    HRESULT QxSetObjPara(uint32_t, uint32_t, const void*, uint32_t) noexcept override {
        if (onWrite) onWrite();
        return S_OK;
    }
    HRESULT GetParentObjectId(uint32_t* out) noexcept override { return qxtest::Answer(out, 0u); }
    HRESULT SetParentObjectId(uint32_t) noexcept override { return S_OK; }
    HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept override {
        if (!out) return E_POINTER;
        if (area != 0 || offset + size > sizeof bytes) return QX_E_INVALIDSIZE;
        *out = bytes + offset;
        ++lent;
        return S_OK;
    }
    HRESULT ReleaseImagePtr(void*) noexcept override {
        if (page && page->Holding()) givenBackUnderACopy = true;
        --lent;
        return S_OK;
    }
    HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept override {
        if (area != 0) return QX_E_INVALIDPARAM;
        return qxtest::Answer(size, uint32_t(sizeof bytes));
    }

    uint8_t bytes[8] = {};
    uint32_t taskId = 0;
    Gate taskRead;
    std::function<void()> onWrite;
    std::function<HRESULT()> onAdiQuery;
    const HeldPage* page = nullptr;
    std::atomic<bool> givenBackUnderACopy{false};
    std::atomic<int> lent{0};
    uint32_t Refs() const { return refs_.Count(); }

private:
    qxtest::HostRefCount refs_;
};

// The I/O caller of a host task with a gate right after AddModule; it
// registers with the task, or refuses with `refuse`; it removes, or refuses
// with `refuseRemove`.
class GatedTask final : public IQxIoCyclicCaller {
public:
    explicit GatedTask(qxtest::Task& task) : task_(task) {}
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxIoCyclicCaller, this}});
    }
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT AddModule(CallerEntry* entry, IQxIoCyclic* module, QxCallerContext context, uint32_t key) noexcept override {
        const HRESULT hr = refuse != S_OK ? refuse : task_.Io()->AddModule(entry, module, context, key);
        added.Pass();
        return hr;
    }
    HRESULT RemoveModule(CallerEntry* entry) noexcept override {
        return refuseRemove != S_OK ? refuseRemove : task_.Io()->RemoveModule(entry);
    }

    Gate added;
    HRESULT refuse = S_OK, refuseRemove = S_OK;

private:
    qxtest::Task& task_;
    qxtest::HostRefCount refs_;
};

// A job's callee: counts its references and runs `body`.
struct JobCallee final : IQxJobCallee {
    uint32_t AddRef() noexcept override { return ++refs; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxJobInterface, this}});
    }
    HRESULT Execute(uint32_t, IQxJobCalleeInfo_*, uint32_t, uint32_t, uint32_t) override { return body(); }
    std::atomic<uint32_t> refs{0};
    std::function<HRESULT()> body;
};

// Waits until `done` or the condition holds.
template <class C>
void Until(const std::atomic<bool>& done, C&& condition) {
    while (!done.load() && !condition()) std::this_thread::yield();
}

IQxTesselPortReadWrite* PortOf(IQxComObject* caller) {
    void* p = nullptr;
    EXPECT_EQ(caller->QueryInterface(&IID_IQxTesselPortReadWrite, &p), S_OK);
    static_cast<IQxUnknown*>(p)->Release();
    return static_cast<IQxTesselPortReadWrite*>(p);
}

CTesselFrame* Frame(IQxComObject* m) { return static_cast<CTesselFrame*>(m); }

constexpr uint32_t kCallerId = 0x07300001, kHostTaskId = 0x07300002, kOtherTaskId = 0x07300003;
constexpr uint32_t kLenderId = 0x07300010, kX = 0x07300011, kY = 0x07300012;
constexpr uint32_t kUnknownTask = 0x073000FF;
constexpr uint32_t kIdStep = 0x100;  // ids of one case apart from the next's

}  // namespace

class LifetimeTest : public LeavingOpTest {
protected:
    void SetUp() override {
        LeavingOpTest::SetUp();
        QxMemSetHostAllocator(&heap, &heap);
    }
    void TearDown() override {
        LeavingOpTest::TearDown();
        EXPECT_EQ(heap.WrittenAfterFree(), 0u) << "an object was written after it was freed";
        EXPECT_EQ(heap.Live(), 0u) << "blocks of the framework allocator left over";
    }

    // An external caller in OP whose only reference the test holds.
    IQxComObject* OwnCaller(uint32_t id) {
        auto* c = new CTesselExternalCaller();
        c->AddRef();
        c->SetObjectId(id);
        EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        return c;
    }
    Lender& AddLender(uint32_t id, uint32_t taskId) {
        Lender& l = lenders.emplace_back();
        l.taskId = taskId;
        host.server.AddObject(id, static_cast<IQxComObject*>(&l));
        hostObjects.push_back(id);
        return l;
    }
    GatedTask& AddGatedTask(uint32_t id) {
        GatedTask& g = gated.emplace_back(AddTaskOnly());
        host.server.AddObject(id, &g);
        hostObjects.push_back(id);
        return g;
    }
    qxtest::Task& AddTaskOnly() { return tasks.emplace_back(1000000); }
    // A module of class C with these 4-byte parameters, in SAFEOP; held by
    // the fixture, or with `own` by the test alone.
    template <class C>
    IQxComObject* Configured(std::initializer_list<std::pair<uint32_t, uint32_t>> params, bool own = false) {
        IQxComObject* m = own ? static_cast<IQxComObject*>(new C()) : Make<C>();
        if (own) m->AddRef();
        for (auto [id, value] : params) EXPECT_EQ(Set(m, id, value), S_OK) << std::hex << id;
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // A source or sink on 8 bytes of area 0 of `object`, in SAFEOP, with a
    // client whose callback runs inside[slot].
    IQxComObject* InSafeop(bool source, uint32_t object, int slot) { return Io(source, object, slot, false, false); }
    // The application's copy: a source's Write or a sink's Read of 8 bytes.
    static HRESULT Copy(IQxComObject* m, bool source, uint8_t* bytes) {
        return source ? SourceServer(m)->Write(8, bytes) : SinkServer(m)->Read(8, bytes);
    }
    // The references on the client of the module made last.
    std::function<uint32_t()> ClientRefsOfLast(bool source) const {
        if (source) return [c = &sourceClients.back()] { return c->Refs(); };
        return [c = &sinkClients.back()] { return c->Refs(); };
    }

    QuarantineHeap heap;
    std::deque<Lender> lenders;
    std::deque<GatedTask> gated;
};

// ---------------------------------------------------------------------------
// Nothing of a module is touched after the use that let it go
// ---------------------------------------------------------------------------

// The application copies (Write, Read) or the task runs the module's phase;
// meanwhile a callback on another task asks the module for SAFEOP (pending:
// the use holds it) and the test lets go of its only reference. The end of
// the use settles the leave, the task lets go of the module and it is freed;
// nothing of it is written after. The copy is held at a protected page, the
// phase in its client's callback.
TEST_F(LifetimeTest, TheUseThatLetsTheModuleGoTouchesNothingAfter) {
    enum class Use { Write, Read, SourcePhase, SinkPhase };
    const struct {
        const char* what;
        Use use;
    } kUses[] = {{"Write", Use::Write},
                 {"Read", Use::Read},
                 {"source's phase", Use::SourcePhase},
                 {"sink's phase", Use::SinkPhase}};
    uint32_t ids = 0;
    for (TaskKind kind : {TaskKind::Caller, TaskKind::Host}) {
        for (const auto& u : kUses) {
            SCOPED_TRACE(std::string(u.what) + " under " + NameOf(kind));
            watchdog.Round(std::string(u.what) + " under " + NameOf(kind));
            ids += kIdStep;
            const bool source = u.use == Use::Write || u.use == Use::SourcePhase;
            const bool copy = u.use == Use::Write || u.use == Use::Read;
            TaskRef task = NewTask(kind, kCallerId + ids);
            Bound({8}, kCallerId + ids, kX + ids);
            IQxComObject* m = Io(source, kX + ids, 0, /*own*/ true);
            const auto clientRefs = ClientRefsOfLast(source);
            const size_t writtenBefore = heap.WrittenAfterFree();
            TaskRef other = NewTask(TaskKind::Host, kOtherTaskId + ids);
            Bound({8}, kOtherTaskId + ids, kY + ids);
            Io(false, kY + ids, 1);

            HRESULT asked = E_FAIL, used = E_FAIL;
            auto askAndLetGo = [&] {
                inside[1] = [&] { asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr); };
                other.Run();
                inside[1] = nullptr;
                EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_OP)) << "pending while the use holds it";
                m->Release();
            };
            if (copy) {
                HeldPage page;
                std::thread app([&] { used = Copy(m, source, page.Bytes()); });
                page.WaitStopped();
                askAndLetGo();
                page.Release();
                app.join();
            } else {
                std::atomic<bool> entered{false}, go{false};
                inside[0] = [&] {
                    entered = true;
                    entered.notify_all();
                    go.wait(false);
                };
                std::thread phase([&] { task.Run(); });
                entered.wait(false);
                askAndLetGo();
                go = true;
                go.notify_all();
                phase.join();
                inside[0] = nullptr;
                used = S_OK;
            }
            EXPECT_EQ(asked, S_OK) << Hex(asked);
            EXPECT_EQ(used, S_OK) << Hex(used);
            EXPECT_EQ(clientRefs(), 0u) << "the module outlived its last reference";
            EXPECT_EQ(heap.WrittenAfterFree(), writtenBefore) << "the module was written after it was freed";
        }
    }
}

// The external caller's cycle, port calls and removals hold the caller: its
// last other reference may go inside them. In the cycle, a module leaves OP
// in its own phase (asked under a host task, which could not take the
// caller's lock) and gives back the caller's reference; in a port call, the
// object written lets go of an async mapping whose caller interfaces are the
// caller's last; in a removal, the list lets go of a host module that holds
// the caller.
TEST_F(LifetimeTest, TheCallerOutlivesTheCallsThatLetItGo) {
    {
        SCOPED_TRACE("cycle");
        TaskRef hostTask = NewTask(TaskKind::Host, kHostTaskId);
        Bound({8}, kHostTaskId, kX);
        Io(true, kX, 0);
        IQxComObject* caller = OwnCaller(kCallerId);
        Bound({8}, kCallerId, kY);
        IQxComObject* module = Io(true, kY, 1);
        HRESULT asked = E_FAIL;
        inside[0] = [&] { asked = module->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr); };
        hostTask.Run();
        inside[0] = nullptr;
        EXPECT_EQ(asked, S_OK) << Hex(asked);
        EXPECT_EQ(StateOf(module), uint32_t(QX_STATE_OP)) << "due in its own phase on the caller";
        IQxRTimeTask* cycle = Part<IQxRTimeTask>(caller, IID_IQxTask);
        EXPECT_EQ(caller->Release(), 1u) << "the module's registration holds the caller";
        EXPECT_EQ(cycle->RunCycle(), S_OK);
        EXPECT_EQ(StateOf(module), uint32_t(QX_STATE_SAFEOP));
        host.server.UnregisterObject(kCallerId);
    }
    {
        SCOPED_TRACE("port call");
        IQxComObject* caller = OwnCaller(kCallerId + kIdStep);
        Bound({8}, kCallerId + kIdStep, kX + kIdStep);
        Bound({8}, kCallerId + kIdStep, kY + kIdStep);
        auto* mapping = new CTesselAsyncMapping();
        mapping->AddRef();
        for (auto [id, value] : {std::pair{0x03002030u, kX + kIdStep},
                                 {0x03002031u, kY + kIdStep},
                                 {1u, kArea0},
                                 {4u, kArea0},
                                 {7u, 4u}})
            EXPECT_EQ(Set(mapping, id, value), S_OK);
        ASSERT_EQ(To(mapping, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(mapping, QX_STATE_OP), S_OK);
        ASSERT_EQ(To(mapping, QX_STATE_SAFEOP), S_OK);  // keeps the caller interfaces
        Lender& object = AddLender(kLenderId, 0);
        object.onWrite = [&] { static_cast<IQxComObject*>(mapping)->Release(); };
        IQxTesselPortReadWrite* port = PortOf(caller);
        EXPECT_EQ(caller->Release(), 2u) << "the mapping holds the caller twice";
        const uint32_t v = 1;
        EXPECT_EQ(port->WriteObjPara(kLenderId, 1, 4, &v), S_OK);
        host.server.UnregisterObject(kCallerId + kIdStep);
    }
    {
        SCOPED_TRACE("removal");
        // A host module whose last release lets go of the caller it holds.
        struct HoldingModule final : IQxCyclic {
            IQxComObject* caller = nullptr;
            CallerEntry entry{};
            qxtest::HostRefCount refs;
            uint32_t AddRef() noexcept override { return refs.Add(); }
            HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
                return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxCyclic, this}});
            }
            uint32_t Release() noexcept override {
                const uint32_t n = refs.Sub();
                if (n == 0 && caller) std::exchange(caller, nullptr)->Release();
                return n;
            }
            HRESULT CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept override { return S_OK; }
        } module;
        IQxComObject* caller = OwnCaller(kCallerId + 2 * kIdStep);
        auto* cyclic = Part<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
        ASSERT_EQ(cyclic->AddModule(&module.entry, &module, 0, 0), S_OK);
        module.caller = caller;  // the test's reference
        EXPECT_EQ(cyclic->RemoveModule(&module.entry), S_OK);
        EXPECT_EQ(module.caller, nullptr) << "the list let go of the module";
        host.server.UnregisterObject(kCallerId + 2 * kIdStep);
    }
}

// A leave asked under another host task falls due on a module that only its
// own task runs, and the test lets go of its reference: the module's own
// phase settles the leave, its task lets go of it and it is freed inside the
// phase. No class's phase touches the module after.
TEST_F(LifetimeTest, APhaseThatSettlesTheLeaveTouchesNothingAfter) {
    TaskRef asking = NewTask(TaskKind::Host, kHostTaskId);
    Bound({8}, kHostTaskId, kX);
    Io(true, kX, 0);
    uint32_t ids = 0;
    for (TaskKind kind : {TaskKind::Host, TaskKind::Caller}) {
        ids += kIdStep;
        const uint32_t task = kOtherTaskId + ids, y = kY + ids;
        TaskRef own = NewTask(kind, task);
        Bound({8, 8}, task, y);
        const struct {
            const char* what;
            std::function<IQxComObject*()> make;
        } kCases[] = {
            {"sync mapping",
             [&] {
                 return Configured<CTesselSyncMapping>({{TESSEL_PID_TASKOID, task},
                                                        {0x03002030, y},
                                                        {0x03002031, y},
                                                        {1, 0x81000000},
                                                        {2, 0x81000004},
                                                        {3, 4}},
                                                       true);
             }},
            {"async mapping",
             [&] {
                 return Configured<CTesselAsyncMapping>(
                     {{0x03002030, y}, {0x03002031, y}, {1, 0x81000000}, {4, 0x81000004}, {7, 4}}, true);
             }},
            {"method invoker", [&] { return Configured<CTesselMethodInvoker>({{TESSEL_PID_TASKOID, task}}, true); }},
            {"sink without client",
             [&] {
                 return Configured<CTesselExternalSink>({{kPidBoundObject, y}, {kPidAddress, kArea0}, {kPidSize, 8}},
                                                        true);
             }},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + " on " + NameOf(kind));
            watchdog.Round(std::string(c.what) + " on " + NameOf(kind));
            const size_t live = heap.Live(), written = heap.WrittenAfterFree();
            IQxComObject* m = c.make();
            ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
            HRESULT asked = E_FAIL;
            inside[0] = [&] { asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr); };
            asking.Run();
            inside[0] = nullptr;
            EXPECT_EQ(asked, S_OK) << Hex(asked);
            EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_OP)) << "due in its own phase";
            m->Release();
            own.Run();
            EXPECT_EQ(heap.Live(), live) << "the module went in its phase";
            EXPECT_EQ(heap.WrittenAfterFree(), written) << "the module was written after it was freed";
        }
    }
}

// A pointer lent by a module (the method invoker's area) is the last use
// keeping a pending leave, and the task's reference the last one: the
// borrower's ReleaseImagePtr settles the leave and frees the module.
// Replacing a client whose last reference held the module frees it inside
// RegisterCallback. Neither touches the module after.
TEST_F(LifetimeTest, AReleaseThatLetsTheModuleGoTouchesNothingAfter) {
    {
        SCOPED_TRACE("ReleaseImagePtr");
        IQxComObject* caller = OwnCaller(kCallerId);
        auto* invoker = new CTesselMethodInvoker();
        invoker->AddRef();
        EXPECT_EQ(Set(invoker, TESSEL_PID_TASKOID, kCallerId), S_OK);
        ASSERT_EQ(To(invoker, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(invoker, QX_STATE_OP), S_OK);
        IQxADI* adi = Part<IQxADI>(invoker, IID_IQxADI);
        void* p = nullptr;
        ASSERT_EQ(adi->GetImagePtr(1, 0, 0, &p), S_OK);
        EXPECT_EQ(To(invoker, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(StateOf(invoker), uint32_t(QX_STATE_OP)) << "pending while the pointer is lent";
        EXPECT_EQ(invoker->Release(), 1u) << "the caller's list holds the invoker";
        EXPECT_EQ(adi->ReleaseImagePtr(p), S_OK);
        EXPECT_EQ(caller->Release(), 0u) << "the invoker gave back its reference on the caller";
        host.server.UnregisterObject(kCallerId);
    }
    {
        SCOPED_TRACE("RegisterCallback");
        // A client whose last release lets go of the module it serves.
        struct HoldingClient final : IQxTesselExternalSinkClient {
            IQxComObject* module = nullptr;
            qxtest::HostRefCount refs;
            uint32_t AddRef() noexcept override { return refs.Add(); }
            HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
                return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}});
            }
            uint32_t Release() noexcept override {
                const uint32_t n = refs.Sub();
                if (n == 0 && module) std::exchange(module, nullptr)->Release();
                return n;
            }
            HRESULT OnData(uint64_t, uint32_t) noexcept override { return S_OK; }
        } holding;
        auto* sink = new CTesselExternalSink();
        sink->AddRef();
        holding.module = sink;
        IQxTesselExternalSinkServer* server = SinkServer(sink);
        EXPECT_EQ(server->RegisterCallback(&holding), S_OK);
        SinkClient& next = NewSinkClient();
        EXPECT_EQ(server->RegisterCallback(&next), S_OK);
        EXPECT_EQ(next.Refs(), 0u) << "the sink went with the client it replaced";
    }
}

// ---------------------------------------------------------------------------
// A failed step into OP gives nothing back under a copy
// ---------------------------------------------------------------------------

// SAFEOP to OP has bound the lender's area and taken the OP usage; while it
// reads the lender's task id (a task the server does not know), or while the
// task refuses the registration, the application's copy starts and is held
// at a protected page. The step fails; its undo gives the pointer back only
// after the copy ended, and a copy that starts meanwhile answers 0x98110712.
TEST_F(LifetimeTest, TheUndoOfAFailedStepIntoOpWaitsForTheCopy) {
    uint32_t ids = 0;
    for (bool source : {true, false}) {
        for (bool refused : {false, true}) {
            const std::string what = std::string(source ? "Write" : "Read") +
                                     (refused ? ", the task refuses" : ", the task is unknown");
            SCOPED_TRACE(what);
            watchdog.Round(what);
            ids += kIdStep;
            GatedTask& task = AddGatedTask(kHostTaskId + ids);
            task.refuse = QX_E_INVALIDSTATE;
            Lender& lender = AddLender(kLenderId + ids, refused ? kHostTaskId + ids : kUnknownTask);
            IQxComObject* m = InSafeop(source, kLenderId + ids, 0);
            Gate& gate = refused ? task.added : lender.taskRead;
            gate.armed = true;

            HRESULT toOp = E_FAIL, used = E_FAIL;
            std::atomic<bool> stepDone{false};
            std::thread step([&] {
                toOp = m->QxSetObjState(QX_STATE_OP, nullptr, nullptr);
                stepDone = true;
            });
            gate.WaitReached();
            HeldPage page;
            lender.page = &page;
            std::thread app([&] { used = Copy(m, source, page.Bytes()); });
            page.WaitStopped();
            gate.Open();
            Until(stepDone, [&] { return Frame(m)->UsesClosed() != 0; });
            if (!stepDone.load()) {
                uint8_t bytes[8] = {};
                EXPECT_EQ(Copy(m, source, bytes), QX_E_INVALIDSTATE) << "a copy during the undo";
            }
            page.Release();
            JoinAll({&step, &app});
            lender.page = nullptr;

            EXPECT_EQ(toOp, refused ? QX_E_INVALIDSTATE : QX_E_NOTFOUND) << Hex(toOp);
            EXPECT_EQ(used, S_OK) << Hex(used);
            EXPECT_FALSE(lender.givenBackUnderACopy.load()) << "the pointer went back while the copy ran";
            EXPECT_EQ(lender.lent.load(), 0);
            EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
            EXPECT_EQ(Frame(m)->OpUsage(), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// A host thread's leave of OP while another thread's step takes it to OP
// ---------------------------------------------------------------------------

// Host thread A takes the module to OP and is held right after it registered
// with the task; the task's cycle starts the module's phase (held in its
// client's callback); host thread B asks for SAFEOP and waits for A's step
// lock, having read SAFEOP. Once A is done B finds the module in OP: it waits
// for the phase and returns in SAFEOP, so INIT follows at once.
TEST_F(LifetimeTest, AHostLeaveDecidesAgainUnderTheStepLock) {
    uint32_t ids = 0;
    for (bool source : {true, false}) {
        SCOPED_TRACE(source ? "source" : "sink");
        watchdog.Round(source ? "source" : "sink");
        ids += kIdStep;
        GatedTask& gatedTask = AddGatedTask(kHostTaskId + ids);
        qxtest::Task& task = tasks.back();
        Bound({8}, kHostTaskId + ids, kX + ids);
        IQxComObject* m = InSafeop(source, kX + ids, 0);
        gatedTask.added.armed = true;
        std::atomic<bool> entered{false}, go{false}, bDone{false};
        inside[0] = [&] {
            entered = true;
            entered.notify_all();
            go.wait(false);
        };
        HRESULT fromA = E_FAIL, fromB = E_FAIL;
        uint32_t afterB = 0;
        std::thread a([&] { fromA = m->QxSetObjState(QX_STATE_OP, nullptr, nullptr); });
        gatedTask.added.WaitReached();
        std::thread phase([&] { task.RunCycle(); });
        entered.wait(false);
        std::thread b([&] {
            fromB = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
            afterB = StateOf(m);
            bDone = true;
        });
        while (Frame(m)->StepLockWaiters() == 0) std::this_thread::yield();
        gatedTask.added.Open();
        a.join();
        EXPECT_EQ(fromA, S_OK) << Hex(fromA);
        Until(bDone, [&] { return Frame(m)->UsesClosed() != 0; });
        go = true;
        go.notify_all();
        JoinAll({&phase, &b});
        inside[0] = nullptr;

        EXPECT_EQ(fromB, S_OK) << Hex(fromB);
        EXPECT_EQ(afterB, uint32_t(QX_STATE_SAFEOP)) << "the host's SAFEOP returned with the module in OP";
        EXPECT_EQ(m->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
        EXPECT_EQ(task.IoModules(), 0u);
    }
}

// ---------------------------------------------------------------------------
// A removal the task refuses
// ---------------------------------------------------------------------------

// The external caller's host lock refuses while a module leaves OP: asked by
// the host, the leave fails with the lock's code, and the module stays in OP,
// registered and bound; asked from its own callback (pending until the cycle
// ends), it stays in OP likewise. Once the lock takes again, SAFEOP leaves,
// and OP registers again. Every class that registers with a task.
TEST_F(LifetimeTest, ARefusedRemovalKeepsTheModuleRegisteredInOp) {
    constexpr HRESULT kRefused = QX_HR(0x80004005);
    IQxComObject* caller = Make<CTesselExternalCaller>(kCallerId);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    IQxRTimeTask* cycle = Part<IQxRTimeTask>(caller, IID_IQxTask);
    qxtest::Producer& x = Bound({8, 8}, kCallerId, kX);
    Bound({8, 8}, kCallerId, kY);
    const struct {
        const char* what;
        IQxComObject* module;
    } kCases[] = {
        {"source", Io(true, kX, 0, false, false)},
        {"sink", Io(false, kY, 1, false, false)},
        {"sync mapping", Configured<CTesselSyncMapping>({{TESSEL_PID_TASKOID, kCallerId},
                                                         {0x03002030, kX},
                                                         {0x03002031, kY},
                                                         {1, 0x81000000},
                                                         {2, 0x81000000},
                                                         {3, 4}})},
        {"async mapping", Configured<CTesselAsyncMapping>(
                              {{0x03002030, kX}, {0x03002031, kY}, {1, 0x81000000}, {4, 0x81000000}, {7, 4}})},
        {"method invoker", Configured<CTesselMethodInvoker>({{TESSEL_PID_TASKOID, kCallerId}})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        IQxComObject* m = c.module;
        const uint32_t alone = Refs(m);
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
        const uint32_t registered = Refs(m);
        ASSERT_GT(registered, alone);

        host.realtime.FailEnter(kRefused);
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), kRefused);
        host.realtime.FailEnter(S_OK);
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_OP));
        EXPECT_EQ(Refs(m), registered) << "the caller's list still holds the module";
        EXPECT_EQ(Frame(m)->PendingState(), 0);
        EXPECT_EQ(cycle->RunCycle(), S_OK);
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(Refs(m), alone);
        EXPECT_EQ(To(m, QX_STATE_OP), S_OK) << "registers again";
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    }
    EXPECT_EQ(x.OutstandingPointers(), 0);

    // A leave asked from the source's own callback settles when the cycle
    // has let go of the lock, which then refuses.
    IQxComObject* source = kCases[0].module;
    ASSERT_EQ(To(source, QX_STATE_OP), S_OK);
    const uint32_t registered = Refs(source);
    HRESULT asked = E_FAIL;
    inside[0] = [&] {
        asked = source->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        host.realtime.FailEnter(kRefused);
    };
    EXPECT_EQ(cycle->RunCycle(), S_OK);
    inside[0] = nullptr;
    host.realtime.FailEnter(S_OK);
    EXPECT_EQ(asked, S_OK) << Hex(asked);
    EXPECT_EQ(StateOf(source), uint32_t(QX_STATE_OP));
    EXPECT_EQ(Frame(source)->PendingState(), 0);
    EXPECT_EQ(Refs(source), registered);
    EXPECT_EQ(To(source, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Refs(source), registered - 1);
}

// The task lets go of its modules itself (its host deletes or changes it):
// a removal then finds no entry, which is no refusal. The module leaves OP,
// gives back what it bound and goes down to INIT. One the test released
// while registered lives on in OP, held by the task, until the task lets it
// go: then it goes, and gives back what it bound. Every class that registers.
TEST_F(LifetimeTest, AModuleItsTaskLetGoOfLeavesOp) {
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& x = Bound({8, 8}, kHostTaskId, kX);
    qxtest::Producer& y = Bound({8, 8}, kHostTaskId, kY);
    const struct {
        const char* what;
        std::function<IQxComObject*(bool own)> make;
    } kCases[] = {
        {"source", [&](bool own) { return Io(true, kX, 0, own, false); }},
        {"sink", [&](bool own) { return Io(false, kY, 1, own, false); }},
        {"sync mapping",
         [&](bool own) {
             return Configured<CTesselSyncMapping>({{TESSEL_PID_TASKOID, kHostTaskId},
                                                    {0x03002030, kX},
                                                    {0x03002031, kY},
                                                    {1, 0x81000000},
                                                    {2, 0x81000000},
                                                    {3, 4}},
                                                   own);
         }},
        {"async mapping",
         [&](bool own) {
             return Configured<CTesselAsyncMapping>(
                 {{0x03002030, kX}, {0x03002031, kY}, {1, 0x81000000}, {4, 0x81000000}, {7, 4}}, own);
         }},
        {"method invoker",
         [&](bool own) { return Configured<CTesselMethodInvoker>({{TESSEL_PID_TASKOID, kHostTaskId}}, own); }},
    };
    const auto lent = [&] { return x.OutstandingPointers() + y.OutstandingPointers(); };
    const auto listed = [&] { return task.CyclicModules() + task.IoModules(); };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        IQxComObject* m = c.make(false);
        const uint32_t alone = Refs(m);
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
        ASSERT_GT(listed(), 0u);
        task.DropModules();
        EXPECT_EQ(Refs(m), alone);
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
        EXPECT_EQ(lent(), 0);
        EXPECT_EQ(To(m, QX_STATE_INIT), S_OK);

        IQxComObject* released = c.make(true);
        ASSERT_EQ(To(released, QX_STATE_OP), S_OK);
        const long bound = lent();
        EXPECT_EQ(released->Release(), uint32_t(listed())) << "the task's references are left";
        EXPECT_EQ(lent(), bound) << "held by its task, it stays in OP";
        task.DropModules();
        EXPECT_EQ(lent(), 0) << "gone, it gave back what it bound";
        EXPECT_EQ(listed(), 0u);
    }
}

// An async mapping registers with two tasks; when one of them refuses the
// removal as it leaves OP, the mapping stays in OP on both (a side let go of
// alone would leave the other task's data standing still). Asked by the host,
// or asked from a callback under another task and settled by the phases: the
// source's phase finds its task refusing, and the destination's phase must
// not let its side go alone; or the source's phase lets its own side go and
// the destination's phase then finds its task refusing: the destination side
// stays in OP, the source side cannot come back from there (that phase takes
// no other task's lock) until the next SAFEOP lets both go.
TEST_F(LifetimeTest, ARefusedRemovalOfOneSideKeepsBothSides) {
    constexpr HRESULT kRefused = QX_HR(0x80004005);
    const struct {
        const char* what;
        bool sourceRefuses, fromCallback;
    } kCases[] = {{"the source's task refuses", true, false},
                  {"the destination's task refuses", false, false},
                  {"asked from a callback, the destination's task refuses", false, true},
                  {"asked from a callback, the source's task refuses", true, true}};
    uint32_t ids = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ids += kIdStep;
        GatedTask& sourceTask = AddGatedTask(kHostTaskId + ids);
        qxtest::Task& sourceHost = tasks.back();
        GatedTask& destinationTask = AddGatedTask(kOtherTaskId + ids);
        qxtest::Task& destinationHost = tasks.back();
        Lender& from = AddLender(kLenderId + ids, kHostTaskId + ids);
        Lender& to = AddLender(kLenderId + ids + 1, kOtherTaskId + ids);
        IQxComObject* m = Configured<CTesselAsyncMapping>({{0x03002030, kLenderId + ids},
                                                           {0x03002031, kLenderId + ids + 1},
                                                           {1, 0x80000000},
                                                           {4, 0x80000000},
                                                           {7, 4}});
        const auto registrations = [&] {
            return std::pair{sourceHost.IoModules(), destinationHost.IoModules()};
        };
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
        ASSERT_EQ(registrations(), (std::pair<size_t, size_t>{1, 1}));

        GatedTask& refusing = c.sourceRefuses ? sourceTask : destinationTask;
        refusing.refuseRemove = kRefused;
        if (c.fromCallback) {
            TaskRef other = NewTask(TaskKind::Host, kCallerId + ids);
            Bound({8}, kCallerId + ids, kX + ids);
            Io(false, kX + ids, 0);
            HRESULT asked = E_FAIL;
            inside[0] = [&] { asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr); };
            other.Run();
            inside[0] = nullptr;
            EXPECT_EQ(asked, S_OK) << Hex(asked);
            sourceHost.RunCycle();
            EXPECT_EQ(registrations(), (std::pair<size_t, size_t>{c.sourceRefuses ? 1 : 0, 1}))
                << "the source's phase let its side go, unless refused";
            destinationHost.RunCycle();
        } else {
            EXPECT_EQ(To(m, QX_STATE_SAFEOP), kRefused);
        }
        const bool sourceGone = c.fromCallback && !c.sourceRefuses;
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_OP));
        EXPECT_EQ(registrations(), (std::pair<size_t, size_t>{sourceGone ? 0 : 1, 1})) << "both sides stay registered";
        EXPECT_EQ(from.lent.load() + to.lent.load(), 2);

        refusing.refuseRemove = S_OK;
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(registrations(), (std::pair<size_t, size_t>{0, 0}));
        EXPECT_EQ(from.lent.load() + to.lent.load(), 0);
    }
}

// The source's phase has let its side go; the destination's phase then finds
// its task refusing the removal. That phase holds the destination task's
// lock and takes no other task's: it must end while another thread holds the
// source task's lock (here the source task's own cycle, held in a callback).
TEST_F(LifetimeTest, ARefusedRemovalInAPhaseTakesNoOtherTasksLock) {
    constexpr HRESULT kRefused = QX_HR(0x80004005);
    watchdog.Round("the destination's phase while the source task's lock is held");
    AddGatedTask(kHostTaskId);
    qxtest::Task& sourceHost = tasks.back();
    GatedTask& destinationTask = AddGatedTask(kOtherTaskId);
    qxtest::Task& destinationHost = tasks.back();
    AddLender(kLenderId, kHostTaskId);
    AddLender(kLenderId + 1, kOtherTaskId);
    IQxComObject* m = Configured<CTesselAsyncMapping>(
        {{0x03002030, kLenderId}, {0x03002031, kLenderId + 1}, {1, 0x80000000}, {4, 0x80000000}, {7, 4}});
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    Bound({8}, kHostTaskId, kX);
    Io(false, kX, 1);  // runs in the source task's cycle
    TaskRef other = NewTask(TaskKind::Host, kCallerId);
    Bound({8}, kCallerId, kY);
    Io(false, kY, 0);
    inside[0] = [&] { EXPECT_EQ(m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK); };
    other.Run();
    inside[0] = nullptr;
    sourceHost.RunCycle();
    ASSERT_EQ(sourceHost.IoModules(), 1u) << "the source's phase let its side go";

    destinationTask.refuseRemove = kRefused;
    Gate held;
    held.armed = true;
    inside[1] = [&] { held.Pass(); };
    std::atomic<bool> destinationDone{false};
    std::thread source([&] { sourceHost.RunCycle(); });
    held.WaitReached();
    std::thread destination([&] {
        destinationHost.RunCycle();
        destinationDone = true;
    });
    Until(destinationDone, [] { return false; });  // the watchdog ends a wait for the source task's lock
    held.Open();
    JoinAll({&source, &destination});
    inside[1] = nullptr;

    destinationTask.refuseRemove = S_OK;
    EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(destinationHost.IoModules(), 0u);
}

// SAFEOP to OP of a mapping registers first and then fails to bind (the
// source object refuses its IQxADI, after it made the caller's lock refuse):
// the undo's removal is refused too. The step answers its own failure, the
// registration stays, and the module's next step gives it back first,
// failing while the lock still refuses.
TEST_F(LifetimeTest, ARefusedRemovalInTheUndoIsOwedToTheNextStep) {
    constexpr HRESULT kRefused = QX_HR(0x80004005);
    IQxComObject* caller = Make<CTesselExternalCaller>(kCallerId);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    Lender& refusing = AddLender(kLenderId, kCallerId);
    Bound({8, 8}, kCallerId, kY);
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync mapping" : "async mapping");
        IQxComObject* m = sync ? static_cast<IQxComObject*>(Make<CTesselSyncMapping>())
                               : static_cast<IQxComObject*>(Make<CTesselAsyncMapping>());
        // The async mapping's source side registers first; its destination
        // refuses. The sync mapping registers, then binds its source.
        const uint32_t from = sync ? kLenderId : kY, to = sync ? kY : kLenderId;
        for (auto [id, value] : {std::pair{0x03002030u, from}, {0x03002031u, to}}) EXPECT_EQ(Set(m, id, value), S_OK);
        if (sync) {
            for (auto [id, value] : {std::pair{uint32_t(TESSEL_PID_TASKOID), kCallerId},
                                     {1u, 0x81000000u},
                                     {2u, 0x81000000u},
                                     {3u, 4u}})
                EXPECT_EQ(Set(m, id, value), S_OK);
        } else {
            for (auto [id, value] : {std::pair{1u, 0x81000000u}, {4u, 0x80000000u}, {7u, 4u}})
                EXPECT_EQ(Set(m, id, value), S_OK);
        }
        ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        const uint32_t alone = Refs(m);
        refusing.onAdiQuery = [&] {
            host.realtime.FailEnter(kRefused);
            return QX_E_NOINTERFACE;
        };
        EXPECT_EQ(To(m, QX_STATE_OP), QX_E_NOINTERFACE);
        refusing.onAdiQuery = nullptr;
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
        EXPECT_EQ(Refs(m), alone + 1) << "the registration stays while the removal is refused";
        EXPECT_EQ(To(m, QX_STATE_INIT), kRefused);
        EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
        host.realtime.FailEnter(S_OK);
        EXPECT_EQ(To(m, QX_STATE_INIT), S_OK);
        EXPECT_EQ(Refs(m), alone);
    }
}

// A job's callee asks a source for SAFEOP, as a host thread (it waits for the
// source's phase); in that phase the client lets go of the job caller's last
// reference. The release must not wait for the run, which waits for the
// phase: the run is cancelled and the worker frees the caller after it.
TEST_F(LifetimeTest, AJobCallerLetGoInAPhaseWaitsNotForItsRun) {
    watchdog.Round("the job caller let go of in a phase");
    TaskRef task = NewTask(TaskKind::Host, kHostTaskId);
    Bound({8}, kHostTaskId, kX);
    IQxComObject* m = Io(true, kX, 0);
    const int32_t locks = QxModule::LockCount();
    void* p = nullptr;
    ASSERT_EQ(QxCreateInstance<CTesselExternalJobCaller>(&IID_IQxJobCaller_, &p), S_OK);
    auto* jc = static_cast<CTesselExternalJobCaller*>(static_cast<IQxJobCaller_*>(p));
    ASSERT_EQ(To(jc, QX_STATE_SAFEOP), S_OK);
    JobCallee callee;
    std::atomic<HRESULT> asked{E_FAIL};
    callee.body = [&] { return asked = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr); };
    uint32_t id = 0;
    ASSERT_EQ(jc->CreateJob(&id, &callee), S_OK);
    std::atomic<bool> inPhase{false}, phaseDone{false};
    inside[0] = [&] {
        inPhase = true;
        inPhase.notify_all();
        Until(phaseDone, [&] { return Frame(m)->UsesClosed() != 0; });  // the job waits for this phase
        jc->Release();
    };
    std::thread phase([&] {
        task.Run();
        phaseDone = true;
    });
    inPhase.wait(false);
    ASSERT_EQ(jc->StartJob(id, 0, 0, 0, 0), S_OK);
    phase.join();
    inside[0] = nullptr;
    std::atomic<bool> never{false};
    Until(never, [&] { return QxModule::LockCount() == locks; });  // the worker freed the caller
    EXPECT_EQ(callee.refs.load(), 0u);
    EXPECT_EQ(asked.load(), S_OK) << Hex(asked.load());
    EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
}

}  // namespace lifetime
