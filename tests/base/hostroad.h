// The host road the module suites stand on: modules made through their
// creators on a test host, a producer whose area 0 feeds their inputs and a
// task that cycles them. An area's fixture says where its producer holds what
// (HostRoad) and adds only what its modules need beyond that.
//
// Bench programs include it with QX_PROBE_NO_GTEST defined: the creation and
// parameter helpers only, without the GoogleTest fixture.
#pragma once

#ifndef QX_PROBE_NO_GTEST
#include <gtest/gtest.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvframe.h"
#include "testhost/testhost.h"

namespace qxprobe {

using namespace QxOrvantaKernelQxCom;

// Creates a module through its creator (framework allocator, default
// constructor, QueryInterface). The caller holds the only reference.
template <class M>
M* CreateModule() {
    void* itf = nullptr;
    if (QX_FAILED(QxCreateInstance<M>(&IID_IQxComObject, &itf))) return nullptr;
    return static_cast<M*>(static_cast<IQxComObject*>(itf));
}

template <class T>
HRESULT SetPara(IQxComObject* com, uint32_t id, const T& value) {
    return com->QxSetObjPara(id, sizeof(T), &value, 0);
}

// A link parameter: source object, area, offset (and a fourth word nobody reads).
inline HRESULT SetLinkPara(IQxComObject* com, uint32_t linkId, uint32_t objectId, uint32_t area, uint32_t offset) {
    const uint32_t link[4] = {objectId, area, offset, 0xDEADBEEF};
    return com->QxSetObjPara(linkId, sizeof link, link, 0);
}

// The slot of a virtual member function: g++ encodes a pointer to one as
// 1 + the byte offset of its slot in the virtual table (Itanium C++ ABI).
template <class F>
size_t SlotOf(F pmf) {
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
    uintptr_t word;
    std::memcpy(&word, &pmf, sizeof word);
    return word % sizeof(void*) == 1 ? (word - 1) / sizeof(void*) : SIZE_MAX;
}

#ifndef QX_PROBE_NO_GTEST

template <class M>
IQxComObject* Com(M* m) {
    return static_cast<IQxComObject*>(m);
}

// A data area of a module, read in place.
template <class T, class M>
T* AreaOf(M* m, uint32_t area) {
    void* p = nullptr;
    uint32_t length = sizeof(T);
    EXPECT_EQ(m->GetDataArea(area, 0, &length, &p, 0), S_OK);
    return static_cast<T*>(p);
}

// The bytes of a data area, `bytes` long, read in place.
template <class M>
uint8_t* AreaOf(M* m, uint32_t area, uint32_t bytes) {
    void* p = nullptr;
    uint32_t length = bytes;
    EXPECT_EQ(m->GetDataArea(area, 0, &length, &p, 0), S_OK);
    return static_cast<uint8_t*>(p);
}

template <class Out, class M>
Out& Area1(M* m) {
    return *AreaOf<Out>(m, 1);
}

// The parameter as read back (0x98110705 and friends as a failed expectation).
template <class T>
T GetPara(IQxComObject* com, uint32_t id) {
    T value{};
    uint32_t length = sizeof value;
    void* data = &value;
    EXPECT_EQ(com->QxGetObjPara(id, &length, &data, 0), S_OK) << std::hex << id;
    return value;
}

// The slot a member of a module interface stands in, and where it belongs.
struct SlotCase {
    const char* name;
    size_t actual, expected;
};
#define QX_SLOT(I, M, n) ::qxprobe::SlotCase{#I "::" #M, ::qxprobe::SlotOf(&I::M), n}

inline void ExpectSlots(std::span<const SlotCase> cases) {
    for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Where a suite's producer holds the inputs of the module frame in its area
// 0, and the ids and name of the modules the suite makes.
struct HostRoad {
    uint32_t producerId = 0, taskId = 0;
    std::vector<uint32_t> areas;  // the producer's area sizes
    uint32_t timeAt = 0, enableAt = 0, resetAt = 0;
    uint32_t valueAt = 0;        // value c (f64) at valueAt + 8 c
    uint32_t textAt = 0;         // text c at textAt + 256 c, where a module reads texts
    uint32_t firstModuleId = 0;  // the n-th module made gets firstModuleId + n
    const char* name = nullptr;  // object name of the modules made (none when null)
};

// A test host whose allocator backs the framework allocator, with a producer
// and a task registered as host objects. Modules listed in `made` are taken
// down and released at the end; nothing may be left lent, registered or
// allocated.
class HostRoadTest : public ::testing::Test {
protected:
    explicit HostRoadTest(HostRoad road, bool expectFreed = true)
        : producer(road.areas), road_(std::move(road)), expectFreed_(expectFreed) {}
    // For suites that link their modules themselves.
    HostRoadTest(uint32_t producerId, uint32_t taskId, std::vector<uint32_t> producerAreas, uint32_t enableAt,
                 bool expectFreed)
        : HostRoadTest(HostRoad{.producerId = producerId,
                                .taskId = taskId,
                                .areas = std::move(producerAreas),
                                .enableAt = enableAt},
                       expectFreed) {}

    void SetUp() override {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        liveBefore = host.allocator.LiveBlocks();
        host.server.AddObject(road_.producerId, static_cast<IQxComObject*>(&producer));
        host.server.AddObject(road_.taskId, &task);
        producer.Write<uint8_t>(0, road_.enableAt, 1);
    }
    void TearDown() override {
        for (IQxComObject* com : made) {
            com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
            const uint32_t left = com->Release();
            if (expectFreed_) {
                EXPECT_EQ(left, 0u);
            }
        }
        made.clear();
        EXPECT_EQ(producer.OutstandingPointers(), 0);
        EXPECT_EQ(task.CyclicModules(), 0u);
        host.server.RemoveObject(road_.taskId);
        host.server.RemoveObject(road_.producerId);
        EXPECT_EQ(host.allocator.LiveBlocks(), liveBefore) << "blocks of the framework allocator left over";
        QxMemSetHostAllocator(nullptr, nullptr);
    }

    using ParaWrites = std::function<void(IQxComObject*)>;

    // A module through its creator, with the suite's next id and its name;
    // taken down at the end.
    template <class M>
    M* Make() {
        M* m = CreateModule<M>();
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        made.push_back(Com(m));
        Com(m)->SetObjectId(road_.firstModuleId + static_cast<uint32_t>(made.size()));
        if (road_.name) Com(m)->SetObjectName(road_.name);
        return m;
    }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
    // Takes a module down and releases it before the end.
    template <class M>
    void Remove(M* m) {
        IQxComObject* com = Com(m);
        com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        com->Release();
        made.erase(std::find(made.begin(), made.end(), com));
    }

    // Cyclic mode on the suite's task.
    void ToTask(IQxComObject* com) {
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, road_.taskId), S_OK);
    }
    // Link `linkId` to byte `at` of area 0 of `source` (0: the suite's producer).
    void Link(IQxComObject* com, uint32_t linkId, uint32_t at, uint32_t source = 0) {
        EXPECT_EQ(SetLinkPara(com, linkId, source ? source : road_.producerId, 0, at), S_OK);
    }
    // Every value input of M on the producer: f64 values, or texts.
    template <class M>
    void LinkValues(IQxComObject* com) {
        for (uint32_t c = 0; c < M::kValues; ++c) {
            if constexpr (M::kTyped) {
                EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
                Link(com, kParaValueLink1 + c, road_.valueAt + 8 * c);
            } else {
                Link(com, kParaValueLink1 + c, road_.textAt + 256 * c);
            }
        }
    }
    // The time, the flags at `flagsAt` (first flag first), enable (unless
    // `enable` is false) and reset on the producer.
    void LinkFrame(IQxComObject* com, std::initializer_list<uint32_t> flagsAt = {}, bool enable = true) {
        Link(com, kParaTimeLink, road_.timeAt);
        uint32_t flag = 0;
        for (uint32_t at : flagsAt) Link(com, kParaFlagLink1 + flag++, at);
        if (enable) Link(com, kParaEnableLink, road_.enableAt);
        Link(com, kParaResetLink, road_.resetAt);
    }
    // An M in cyclic mode on the task with every input linked to the producer.
    template <class M>
    M* MakeLinked(std::initializer_list<uint32_t> flagsAt = {}, bool enable = true) {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        ToTask(com);
        LinkValues<M>(com);
        LinkFrame(com, flagsAt, enable);
        return m;
    }
    // The same, with `setup` writing the module's own parameters before OP,
    // where it configures itself; OP answers `toOp`.
    template <class M>
    M* MakeOnTask(const ParaWrites& setup, HRESULT toOp = S_OK, std::initializer_list<uint32_t> flagsAt = {},
                  bool enable = true) {
        M* m = MakeLinked<M>(flagsAt, enable);
        if (setup) setup(Com(m));
        EXPECT_EQ(GoTo(m, QX_STATE_OP), toOp);
        return m;
    }

    // One task cycle on what the producer holds: the cyclic road allocates
    // nothing and (where `noMessage`) creates no message.
    HRESULT CheckedCycle(bool noMessage = true) {
        const uint64_t before = host.allocator.Allocations();
        const size_t created = host.logger.Created().size();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        if (noMessage) {
            EXPECT_EQ(host.logger.Created().size(), created) << "the cyclic road creates no message";
        }
        return hr;
    }
    // The same at `time` with the values (from the first) on the producer.
    HRESULT CycleAt(uint64_t time, std::initializer_list<double> values = {}) {
        uint32_t at = road_.valueAt;
        for (double v : values) {
            producer.Write(0, at, v);
            at += 8;
        }
        producer.Write(0, road_.timeAt, time);
        return CheckedCycle();
    }
    void SetEnable(uint8_t v) { producer.Write<uint8_t>(0, road_.enableAt, v); }
    void SetReset(uint8_t v) { producer.Write<uint8_t>(0, road_.resetAt, v); }

    // Event ids of the messages created so far.
    std::vector<uint32_t> CreatedIds() const {
        std::vector<uint32_t> ids;
        for (const auto& m : host.logger.Created()) ids.push_back(m.eventId);
        return ids;
    }

    // Runs `write(i)` `rounds` times here while the task cycles on another
    // thread, `feed(t)` filling the producer before the cycle at time t + 1:
    // every write succeeds, and the task did cycle.
    void WritesWhileCycling(int rounds, const std::function<void(uint64_t)>& feed,
                            const std::function<HRESULT(int)>& write) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> cycles{0};
        std::thread cycler([&] {
            uint64_t t = 0;
            while (!stop) {
                feed(t);
                producer.Write(0, road_.timeAt, ++t);
                task.RunCycle();
                ++cycles;
            }
        });
        // A loaded machine may start the cycler late: overlap needs it running first.
        while (cycles.load() == 0) std::this_thread::yield();
        HRESULT worst = S_OK;
        for (int i = 0; i < rounds; ++i)
            if (const HRESULT hr = write(i); QX_FAILED(hr)) worst = hr;
        stop = true;
        cycler.join();
        EXPECT_EQ(worst, S_OK);
        EXPECT_GT(cycles.load(), 0u);
    }

    // What the classes of the kernel share: class id and interface id begin
    // with one word, the class map creates the class, the interface answers
    // with its own part, areas 0 and 1 have their sizes and there is no area
    // 2. Once all of that held, `more` checks the module made.
    template <class M, class I>
    void ExpectClass(uint32_t word, const GUID& classMapId, uint32_t area0, uint32_t area1,
                     const std::function<void(M*)>& more, uint16_t version = 1) {
        EXPECT_TRUE(M::kClassId == QxClsId(word));
        EXPECT_TRUE(M::kClassId == classMapId);
        EXPECT_TRUE(I::kIid == (GUID{word, version, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
        M* m = Make<M>();
        ASSERT_NE(m, nullptr);
        void* itf = nullptr;
        ASSERT_EQ(Com(m)->QueryInterface(&I::kIid, &itf), S_OK);
        EXPECT_EQ(itf, static_cast<I*>(m));
        static_cast<I*>(itf)->Release();
        const uint32_t sizes[] = {area0, area1};
        for (uint32_t area : {0u, 1u, 2u}) {
            uint32_t size = 0;
            EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM) << area;
            EXPECT_EQ(size, area < 2 ? sizes[area] : 0u) << area;
        }
        more(m);
    }

public:
    qxtest::TestHost host;
    qxtest::Producer producer;
    qxtest::Task task;
    std::vector<IQxComObject*> made;
    size_t liveBefore = 0;

protected:
    const HostRoad& Road() const { return road_; }

private:
    HostRoad road_;
    bool expectFreed_;
};

#endif  // QX_PROBE_NO_GTEST

}  // namespace qxprobe
