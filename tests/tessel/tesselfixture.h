// Shared set-up of the tessel suites: one test host whose counting allocator
// backs the framework allocator, modules made here and driven back to INIT at
// the end, and host objects (producers with data areas, host tasks, modules
// that record their calls) listed with the object server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qxmem.h"
#include "qxtesselmodules/tesselframe.h"
#include "qxtesselmodules/tesselitf.h"
#include "testhost/testhost.h"

namespace qxtessel {

// A host-side module on every caller interface: it records each call with
// what the caller handed it, the task time it read, and whether the calling
// thread held a host critical section at the time.
class Recorder final : public IQxCyclic, public IQxIoCyclic, public IQxPostCyclic, public IQxPreInputCyclic {
public:
    struct Call {
        std::string what;  // name + ":" + phase
        QxCallerContext context;
        uint32_t stateIn;  // InputUpdate's state, or *state before OutputUpdate wrote it
        uint64_t time;     // the task's current time, all ones without a task
        bool held;         // inside a held critical section
    };

    Recorder(std::string name, std::vector<Call>* log, std::mutex* mu) : name_(std::move(name)), log_(log), mu_(mu) {}

    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out,
                                  {{&IID_IQxUnknown, static_cast<IQxCyclic*>(this)},
                                   {&IID_IQxCyclic, static_cast<IQxCyclic*>(this)},
                                   {&IID_IQxIoCyclic, static_cast<IQxIoCyclic*>(this)}});
    }
    uint32_t Release() noexcept override { return refs_.Sub(); }

    HRESULT CycleUpdate(IQxTask* task, IQxUnknown*, QxCallerContext context) noexcept override {
        return Note("Cycle", task, context, 0);
    }
    HRESULT InputUpdate(IQxTask* task, IQxUnknown*, uint32_t state, QxCallerContext context) noexcept override {
        return Note("In", task, context, state);
    }
    HRESULT OutputUpdate(IQxTask* task, IQxUnknown*, uint32_t* state, QxCallerContext context) noexcept override {
        const HRESULT hr = Note("Out", task, context, state ? *state : 0xFFFFFFFFu);
        if (state) *state = 0xBAD;  // the caller must reset it before the next call
        return hr;
    }
    HRESULT PostCyclicUpdate(IQxTask* task, IQxUnknown*, QxCallerContext context) noexcept override {
        return Note("Post", task, context, 0);
    }
    HRESULT PreInputUpdate(IQxTask* task, IQxUnknown*, QxCallerContext context) noexcept override {
        return Note("Pre", task, context, 0);
    }

    uint32_t Refs() const { return refs_.Count(); }
    CallerEntry entry{};  // the registration record a module would own

private:
    HRESULT Note(const char* phase, IQxTask* task, QxCallerContext context, uint32_t state) {
        uint64_t time = ~uint64_t{0};
        if (task) task->GetCurrentTime(&time);
        const bool held = qxtest::RealtimeServices::HeldByThisThread() > 0;
        std::lock_guard<std::mutex> lock(*mu_);
        log_->push_back({name_ + ":" + phase, context, state, time, held});
        return S_OK;
    }
    std::string name_;
    std::vector<Call>* log_;
    std::mutex* mu_;
    qxtest::HostRefCount refs_;
};

class TesselTest : public ::testing::Test {
protected:
    void SetUp() override {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        baseline = host.allocator.LiveBlocks();
    }
    void TearDown() override {
        // Last made first: mappings leave OP before the objects they bind.
        for (auto it = made.rbegin(); it != made.rend(); ++it) Retire(*it);
        made.clear();
        for (uint32_t oid : hostObjects) host.server.RemoveObject(oid);
        hostObjects.clear();
        EXPECT_EQ(host.allocator.LiveBlocks(), baseline) << "blocks of the framework allocator left over";
        EXPECT_EQ(host.server.Refs(), 0u);
        for (const qxtest::Producer& p : producers) EXPECT_EQ(p.OutstandingPointers(), 0);
        QxMemSetHostAllocator(nullptr, nullptr);
    }

    // Back to INIT, then the fixture's reference goes.
    static void Retire(IQxComObject* o) {
        uint32_t s = 0;
        o->GetObjState(&s);
        if (s == QX_STATE_OP) o->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        o->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        o->Release();
    }

    // A module of class C with one reference held by the fixture.
    template <class C>
    C* Make(uint32_t objectId = 0) {
        auto* o = new C();
        o->AddRef();
        o->SetObjectId(objectId);
        made.push_back(o);
        return o;
    }

    HRESULT To(IQxComObject* o, uint32_t target, const std::vector<uint8_t>* list = nullptr) {
        auto* header = list ? reinterpret_cast<const QxInitParaListHeader*>(list->data()) : nullptr;
        return o->QxSetObjState(target, &host.server, header);
    }
    static uint32_t StateOf(IQxComObject* o) {
        uint32_t s = 0;
        o->GetObjState(&s);
        return s;
    }
    static HRESULT Set(IQxComObject* o, uint32_t id, uint32_t value) { return o->QxSetObjPara(id, 4, &value, 0); }
    static uint32_t Get(IQxComObject* o, uint32_t id, HRESULT* hr = nullptr) {
        uint32_t value = 0, size = 4;
        void* data = &value;
        const HRESULT r = o->QxGetObjPara(id, &size, &data, 0);
        if (hr) *hr = r;
        return value;
    }
    template <class I>
    static I* Part(IQxComObject* o, const GUID& iid) {
        void* p = nullptr;
        if (QX_FAILED(o->QueryInterface(&iid, &p))) return nullptr;
        static_cast<I*>(p)->Release();  // the fixture's reference keeps the object
        return static_cast<I*>(p);
    }

    // Host objects, listed with the server until the end of the test.
    qxtest::Producer& AddProducer(uint32_t objectId, std::vector<uint32_t> sizes) {
        qxtest::Producer& p = producers.emplace_back(std::move(sizes));
        p.SetObjectId(objectId);
        host.server.AddObject(objectId, static_cast<IQxComObject*>(&p));
        hostObjects.push_back(objectId);
        return p;
    }
    qxtest::Task& AddTask(uint32_t objectId, uint32_t cycleTime = 1000000) {
        qxtest::Task& t = tasks.emplace_back(cycleTime);
        host.server.AddObject(objectId, &t);
        hostObjects.push_back(objectId);
        return t;
    }
    Recorder& AddRecorder(const std::string& name) { return recorders.emplace_back(name, &calls, &callsMu); }
    std::vector<std::string> CallNames() {
        std::lock_guard<std::mutex> lock(callsMu);
        std::vector<std::string> out;
        for (const Recorder::Call& c : calls) out.push_back(c.what);
        return out;
    }
    std::vector<qxtest::LogLine> Logs(bool trace) {
        std::vector<qxtest::LogLine> out;
        for (auto& l : host.server.Lines())
            if (l.trace == trace) out.push_back(l);
        return out;
    }

    qxtest::TestHost host;
    size_t baseline = 0;
    std::vector<IQxComObject*> made;
    std::deque<qxtest::Producer> producers;
    std::deque<qxtest::Task> tasks;
    std::deque<Recorder> recorders;
    std::vector<Recorder::Call> calls;
    std::mutex callsMu;
    std::vector<uint32_t> hostObjects;
};

}  // namespace qxtessel
