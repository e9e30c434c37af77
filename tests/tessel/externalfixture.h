// Set-up of the external source and sink suites: a fed or watched host object
// whose task context names a host task, application clients whose callbacks
// run what the test gives them, and the steps that bring a module to OP.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "qxtesselmodules/tesselexternalsink.h"
#include "qxtesselmodules/tesselexternalsource.h"
#include "tests/tessel/tesselfixture.h"

namespace qxtessel {

constexpr uint32_t kBoundObjectId = 0x07000010;
constexpr uint32_t kHostTaskId = 0x07000020;
constexpr uint32_t kArea0 = 0x80000000;

// Parameters of both modules.
constexpr uint32_t kPidAddress = 2, kPidSize = 3, kPidContext = 4, kPidBlock = 0x10;
constexpr uint32_t kPidTaskObject = 0x03002020, kPidBoundObject = 0x03002030;
// The sink's.
constexpr uint32_t kPidSinkCapacity = 1, kPidDivisor = 5;
// The source's.
constexpr uint32_t kPidInitialCapacity = 0x20, kPidMaximum = 0x21, kPidMode = 0x22, kPidPolicy = 0x23,
                   kPidOption = 0x24, kPidCurrentCapacity = 0x41;

// A client whose callback runs `onCall` (null: answers S_OK) and counts.
template <class Itf>
class ClientT : public Itf {
public:
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, static_cast<Itf*>(this)}});
    }
    uint32_t Release() noexcept override { return refs_.Sub(); }
    uint32_t Refs() const { return refs_.Count(); }

protected:
    qxtest::HostRefCount refs_;
};

class SourceClient final : public ClientT<IQxTesselExternalSourceClient> {
public:
    struct Call {
        uint64_t time;
        uint32_t freeCount;
        int32_t room;
    };
    HRESULT OnDataRequest(uint64_t time, uint32_t freeCount, int32_t room) noexcept override {
        {
            std::lock_guard<std::mutex> lock(mu);
            calls.push_back({time, freeCount, room});
        }
        return onCall ? onCall(time) : S_OK;
    }
    std::function<HRESULT(uint64_t)> onCall;
    std::vector<Call> calls;
    std::mutex mu;
};

class SinkClient final : public ClientT<IQxTesselExternalSinkClient> {
public:
    struct Call {
        uint64_t time;
        uint32_t count;
    };
    HRESULT OnData(uint64_t time, uint32_t count) noexcept override {
        {
            std::lock_guard<std::mutex> lock(mu);
            calls.push_back({time, count});
        }
        return onCall ? onCall(time, count) : S_OK;
    }
    std::function<HRESULT(uint64_t, uint32_t)> onCall;
    std::vector<Call> calls;
    std::mutex mu;
};

class ExternalIoTest : public TesselTest {
protected:
    // The bound object, its context 0 run by a host task.
    qxtest::Producer& Bound(std::vector<uint32_t> sizes, uint32_t taskId = kHostTaskId, uint32_t objectId = kBoundObjectId) {
        qxtest::Producer& p = AddProducer(objectId, std::move(sizes));
        p.QxSetObjPara(TESSEL_PID_TASKOID, 4, &taskId, 0);
        return p;
    }
    // A module bound to area 0 of the bound object, parameters as given, in SAFEOP.
    template <class M>
    M* Module(uint32_t size, std::vector<std::pair<uint32_t, uint32_t>> params = {}, HRESULT psResult = S_OK) {
        auto* m = Make<M>();
        EXPECT_EQ(Set(m, kPidBoundObject, kBoundObjectId), S_OK);
        EXPECT_EQ(Set(m, kPidAddress, kArea0), S_OK);
        EXPECT_EQ(Set(m, kPidSize, size), S_OK);
        for (auto [id, value] : params) {
            if (id == kPidMaximum || id == kPidMode || id == kPidPolicy) {
                const uint16_t v = uint16_t(value);
                EXPECT_EQ(m->QxSetObjPara(id, 2, &v, 0), S_OK);
            } else if (id == kPidOption) {
                const uint8_t v = uint8_t(value);
                EXPECT_EQ(m->QxSetObjPara(id, 1, &v, 0), S_OK);
            } else {
                EXPECT_EQ(Set(m, id, value), S_OK);
            }
        }
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), psResult);
        return m;
    }
    static IQxIoCyclic* Io(IQxComObject* o) { return Part<IQxIoCyclic>(o, IID_IQxIoCyclic); }
    static IQxTesselExternalSourceServer* SourceServer(IQxComObject* o) {
        return Part<IQxTesselExternalSourceServer>(o, IID_IQxTesselExternalSourceServer);
    }
    static IQxTesselExternalSinkServer* SinkServer(IQxComObject* o) {
        return Part<IQxTesselExternalSinkServer>(o, IID_IQxTesselExternalSinkServer);
    }
    // Clients outlive the modules: the fixture owns them.
    SourceClient& NewSourceClient() { return sourceClients.emplace_back(); }
    SinkClient& NewSinkClient() { return sinkClients.emplace_back(); }
    void TearDown() override {
        TesselTest::TearDown();
        for (const SourceClient& c : sourceClients) EXPECT_EQ(c.Refs(), 0u) << "a source kept its client";
        for (const SinkClient& c : sinkClients) EXPECT_EQ(c.Refs(), 0u) << "a sink kept its client";
    }
    std::deque<SourceClient> sourceClients;
    std::deque<SinkClient> sinkClients;
};

}  // namespace qxtessel
