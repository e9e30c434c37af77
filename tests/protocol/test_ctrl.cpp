// The protocol control object: its control base and host link, the
// configuration group, sum commands, router commands, host objects' index
// groups and requests, retain data through the archive port and the log
// destinations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/ctrlservices.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepctrl.h"
#include "framework/protocol/kepwatch.h"
#include "framework/registry.h"
#include "kepfixture.h"
#include "tests/protocol/watchdog.h"

namespace {

using kepclient::Address;
using kepclient::Frame;
using kepclient::kLocalNetId;
using kepclient::Payload;

uint32_t WordAt(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
uint32_t WordAt(const std::vector<uint8_t>& b, size_t at) { return at + 4 <= b.size() ? WordAt(b.data(), at) : 0; }

std::vector<uint8_t> U32(std::initializer_list<uint32_t> words) {
    Payload p;
    for (uint32_t w : words) p.U32(w);
    return p.Get();
}

std::vector<uint32_t> g_announced;
HRESULT RecordAnnounce(void*, uint16_t port, uint32_t value) {
    g_announced.push_back(port);
    g_announced.push_back(value);
    return S_OK;
}

class CtrlTest : public kepclient::KepFixture {
protected:
    void TearDown() override {
        ctrl.reset();
        KepFixture::TearDown();
    }
    CCtrl& Open(uint16_t port = 900) {
        ctrl = std::make_unique<CCtrl>(port, "Dev");
        EXPECT_EQ(ctrl->Open(&table), S_OK);
        return *ctrl;
    }
    Address Target() const { return Address{kLocalNetId, ctrl->Port().GetPort()}; }
    uint32_t Result(const std::optional<Frame>& f) { return f ? f->Word(0) : 0xDEAD; }
    uint32_t WriteControl(uint16_t state) {
        return Result(client->Request(Target(), kepclient::kWriteControl, Payload().U16(state).U16(0).U32(0).Get()));
    }
    // Frames the stub ports got: their data part.
    std::vector<std::vector<uint8_t>> DataAt(uint16_t port) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : host.lum.Received(port)) out.emplace_back(f.begin() + 32, f.end());
        return out;
    }


    QxLumRouterFunctions table = [this] {
        QxLumRouterFunctions t = *host.Router();
        t.AnnouncePort = RecordAnnounce;
        return t;
    }();
    std::unique_ptr<CCtrl> ctrl;
};

// ---- control base, open, connect ----

TEST_F(CtrlTest, ControlBaseLinkAndConnect) {
    UseFactory();  // an older control base that the object replaces
    g_announced.clear();
    ctrl = std::make_unique<CCtrl>(500, "Dev");
    EXPECT_EQ(QxCurrentCtrlBase(), static_cast<CCtrlBase*>(ctrl.get()));
    EXPECT_EQ(ctrl->AllocMem(16), nullptr) << "no router table before the port opens";
    ASSERT_EQ(ctrl->Open(&table), S_OK);
    EXPECT_EQ(g_announced, (std::vector<uint32_t>{500, 0}));
    void* block = ctrl->AllocMem(16);
    EXPECT_NE(block, nullptr);
    ctrl->FreeMem(block);
    // Pass-throughs: router entries 14 and 9, and the port record's function.
    EXPECT_EQ(ctrl->PassThrough1(2, 3), 5u);
    EXPECT_EQ(ctrl->PassThrough3(4, 3), 7u);
    EXPECT_EQ(ctrl->PassThrough4(5, 3), 8u);
    EXPECT_EQ(host.lum.PassThroughCalls(14), 1u);
    EXPECT_EQ(host.lum.PassThroughCalls(0), 1u);
    EXPECT_EQ(host.lum.PassThroughCalls(9), 1u);

    uint32_t version = 0;
    ctrl->GetVersion(nullptr, &version);
    EXPECT_EQ(version, 0x00050103u);

    // A port record older than version 2: nothing is set up.
    host.PortRecord()->version = 1;
    uint32_t status = 0;
    ctrl->Connect(nullptr, &status);
    EXPECT_EQ(status, 2u);
    EXPECT_FALSE(ctrl->HoldsHostLink());

    host.PortRecord()->version = 2;
    const int32_t connections = QxConnectionCount();
    const uint32_t references = QxHostReferenceCount();
    ctrl->Connect(nullptr, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_GT(ctrl->watch.Count(), 0u) << "watch tables made at connect";
    EXPECT_TRUE(ctrl->HoldsHostLink());
    EXPECT_EQ(QxConnectionCount(), connections + 1) << "port 500 counts as a connection";
    EXPECT_EQ(QxHostReferenceCount(), references + 1);
    host.realtime.SetTime(777);
    EXPECT_EQ(ctrl->GetCurrentTime(), 777u) << "the link is kept and answers the host's time";
    EXPECT_EQ(CtrlBaseGetCurrentTime(), 777u);

    ctrl->Disconnect();
    EXPECT_EQ(ctrl->watch.Count(), 0u);
    EXPECT_FALSE(ctrl->HoldsHostLink());
    EXPECT_EQ(ctrl->GetCurrentTime(), 0u);
    EXPECT_EQ(QxConnectionCount(), connections);
    EXPECT_EQ(QxHostReferenceCount(), references);

    ctrl.reset();
    EXPECT_EQ(QxCurrentCtrlBase(), nullptr) << "cleared even though a factory was made before";
}

TEST_F(CtrlTest, ThreadContextByPriority) {
    Open();
    std::atomic<uint32_t> realtime{9}, ordinary{9};
    std::thread([&] {
        OsSetCurrentThreadPriority(2);
        realtime = ctrl->IsWindowsContext();
    }).join();
    std::thread([&] { ordinary = ctrl->IsWindowsContext(); }).join();
    EXPECT_EQ(realtime.load(), 0u);
    EXPECT_EQ(ordinary.load(), 1u);
}

// ---- configuration group ----

TEST_F(CtrlTest, ConfigurationValueAndVersionCheck) {
    Open();
    ctrl->kepVersion = KepVersion{1, 2, 3};
    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 5, {1, 2, 3, 0})), 0u);
    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 5, {1, 1, 0xFF, 0xFF})), 0u) << "minor decides before build";
    EXPECT_TRUE(host.lum.Received(100).empty());

    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 5, {1, 3, 0, 0})), 0x70Eu);
    const auto logged = DataAt(100);
    ASSERT_EQ(logged.size(), 1u);
    const auto& m = logged[0];
    EXPECT_EQ(WordAt(m, 24), 52u) << "message type";
    const char* text = "Invalid server version (%d.%d.%d required and %d.%d.%d found)";
    ASSERT_GE(m.size(), 48 + std::strlen(text) + 1 + 24);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.data() + 48), text);
    const size_t args = 48 + std::strlen(text) + 1;
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(WordAt(m, args + 4 * i), (std::vector<uint32_t>{1, 3, 0, 1, 2, 3}[i]));

    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 4, {1, 2, 3})), 0x705u);
    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 5, {1, 2})), 0x705u);
    EXPECT_EQ(Result(client->Write(Target(), 0xF100, 4, U32({0xCAFE}))), 0u);
    const auto read = client->Read(Target(), 0xF100, 4, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Word(0), 0u);
    EXPECT_EQ(read->Word(1), 4u);
    EXPECT_EQ(read->Word(2), 0xCAFEu);
    EXPECT_EQ(Result(client->Read(Target(), 0xF100, 4, 8)), 0x705u);
}

// ---- sums ----

TEST_F(CtrlTest, SumLengthsAreCheckedWithoutWrapping) {
    Open();
    // Two writes to the configuration value, lengths 4 and 2: 24 + 6 bytes.
    Payload sum;
    sum.U32(0xF100).U32(4).U32(4).U32(0xF100).U32(4).U32(2).U32(0xBEEF).U16(7);
    auto answer = client->ReadWrite(Target(), 0xF081, 2, 8, sum.Get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Word(0), 0u);
    EXPECT_EQ(answer->Word(1), 8u);
    EXPECT_EQ(answer->Word(2), 0u);
    EXPECT_EQ(answer->Word(3), 0x705u) << "the second write has 2 bytes";
    EXPECT_EQ(ctrl->configValue.load(), 0xBEEFu);

    struct Row {
        uint32_t group, count, readLength;
        std::vector<uint8_t> data;
    };
    const Row rows[] = {
        {0xF081, 2, 8, [&] { auto b = sum.Get(); b.push_back(0); return b; }()},  // 31 bytes
        {0xF081, 2, 7, sum.Get()},                                                     // read length below 4n
        {0xF086, 3, 8, U32({1, 2, 3})},                                                // read length below 4n
        {0xF085, 0x20000000, 0, {}},                                                   // 40n wraps to 0
        {0xF086, 0x40000000, 0, {}},                                                   // 4n wraps to 0
        {0xF084, 1, 100, U32({0xF100, 4})},                                            // not a multiple of 12
        {0xF084, 2, 100, U32({0xF100, 4, 4})},                                         // heads missing
        {0xF082, 1, 4, U32({0xF100, 4, 4, 0})},                                        // below 8n + reads
        {0xF082, 0x10000000, 0xFFFFFFFF, U32({0xF100, 4, 4, 0})},                      // 16n wraps
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        answer = client->ReadWrite(Target(), r.group, r.count, r.readLength, r.data);
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->Word(0), 0x705u) << "row " << i;
    }
    EXPECT_EQ(ctrl->batches.Count(), 0u);
}

TEST_F(CtrlTest, SumReadsPackTheirData) {
    Open();
    ctrl->configValue = 0x11223344;
    // Two reads: one that fits, one refused; read length leaves room for both.
    const auto answer = client->ReadWrite(Target(), 0xF084, 2, 8 * 2 + 4 + 3, U32({0xF100, 4, 4, 0xF100, 4, 3}));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Word(0), 0u);
    ASSERT_EQ(answer->Word(1), 20u) << "pairs and the data that was read, nothing more";
    EXPECT_EQ(answer->Word(2), 0u);
    EXPECT_EQ(answer->Word(3), 4u);
    EXPECT_EQ(answer->Word(4), 0x705u);
    EXPECT_EQ(answer->Word(5), 0u);
    EXPECT_EQ(answer->Word(6), 0x11223344u);

    // Read-write sum: a write and then a read of the same value.
    const auto rw = client->ReadWrite(Target(), 0xF082, 2, 16 + 4,
                                      U32({0xF100, 4, 0, 4, 0xF100, 4, 4, 0, 0x55}));
    ASSERT_TRUE(rw);
    ASSERT_EQ(rw->Word(0), 0u);
    EXPECT_EQ(rw->Word(1), 16u);
    EXPECT_EQ(rw->Word(2), 0x701u) << "a read-write on the configuration group goes to the symbol server";
    EXPECT_EQ(rw->Word(4), 0x701u);

    // A JSON request that does not parse reports its own code in its pair.
    const char json[] = R"({"symbol":)";
    std::vector<uint8_t> sum = U32({0xF070, 0, 100, sizeof json});
    sum.insert(sum.end(), json, json + sizeof json);
    const auto failed = client->ReadWrite(Target(), 0xF082, 1, 8 + 100, sum);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->Word(0), 0u);
    EXPECT_EQ(failed->Word(1), 8u);
    EXPECT_EQ(failed->Word(2), 0x700u);
    EXPECT_EQ(failed->Word(3), 0u);
}

// The read length must hold the answer; the server reserves no more than
// one frame for it whatever the items claim, and answers 0x705 past that.
TEST_F(CtrlTest, SumAnswersAreBoundedByOneFrame) {
    Open();
    ctrl->configValue = 0x11223344;
    const uint32_t frame = static_cast<uint32_t>(kKepWatchStreamLimit);
    struct Row {
        uint32_t group, readLength;
        std::vector<uint8_t> data;
        uint32_t code;
    };
    const Row rows[] = {
        // Two reads of a 4-byte value claiming 1 GiB each: a 48-byte request.
        {0xF084, 16 + 2 * 0x40000000u, U32({0xF100, 4, 0x40000000, 0xF100, 4, 0x40000000}), 0x705},
        {0xF082, 16 + 2 * 0x40000000u, U32({0xF100, 4, 0x40000000, 0, 0xF100, 4, 0x40000000, 0}), 0x705},
        {0xF084, 0xFFFFFFFF, U32({0xF100, 4, 4, 0xF100, 4, frame - 20 + 1}), 0x705},
        {0xF082, frame + 1, U32({0xF100, 4, frame - 8 + 1, 0}), 0x705},
        // One frame exactly still fits.
        {0xF084, 0xFFFFFFFF, U32({0xF100, 4, 4, 0xF100, 4, frame - 20}), 0},
        {0xF082, frame, U32({0xF100, 4, frame - 8, 0}), 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const uint32_t n = r.group == 0xF084 ? static_cast<uint32_t>(r.data.size() / 12) : 1;
        host.allocator.ResetLargestRequest();
        const auto answer = client->ReadWrite(Target(), r.group, n, r.readLength, r.data);
        ASSERT_TRUE(answer) << "row " << i;
        EXPECT_EQ(answer->Word(0), r.code) << "row " << i;
        EXPECT_LE(host.allocator.LargestRequest(), uint64_t{frame} + 64) << "row " << i;
        if (r.code == 0 && r.group == 0xF084) {
            ASSERT_EQ(answer->Word(1), 8 * n + 4) << "pairs and the value read, nothing more";
            EXPECT_EQ(answer->Word(2), 0u);
            EXPECT_EQ(answer->Word(3), 4u);
            EXPECT_EQ(answer->Word(2 + 2 * n), 0x11223344u);
        }
    }
    EXPECT_EQ(ctrl->batches.Count(), 0u);
}

TEST_F(CtrlTest, SumNotificationsBelongToTheirRequester) {
    Open();
    ASSERT_EQ(ctrl->CreateWatchTables(10, 5), 0u);
    // Adds of the symbol version, cyclic (mode 3), 1 byte.
    Payload item;
    item.U32(0xF008).U32(0).U32(1).U32(3).U32(0).U32(0).Bytes(std::vector<uint8_t>(16));
    auto add = [&] {
        const auto added = client->ReadWrite(Target(), 0xF085, 1, 8, item.Get());
        EXPECT_TRUE(added && added->Word(0) == 0 && added->Word(2) == 0);
        return added ? added->Word(3) : 0;
    };
    const uint32_t handle = add();
    EXPECT_NE(handle, 0u);

    // Another peer cannot delete it; its owner can.
    kepclient::KepClient other(host.Router());
    const auto refused = other.ReadWrite(Target(), 0xF086, 1, 4, U32({handle}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Word(0), 0u);
    EXPECT_EQ(refused->Word(2), KEPERR_NOTIFYHNDINVALID);
    const auto deleted = client->ReadWrite(Target(), 0xF086, 1, 4, U32({handle}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->Word(2), 0u);

    // The stream goes to the peer that sent the sum.
    EXPECT_NE(add(), 0u);
    ASSERT_EQ(ctrl->CheckWatchTable(1000, 0), 0u);
    ASSERT_EQ(client->WaitNotifications(1), 1u);
    EXPECT_EQ(client->Notifications()[0].target.port, client->Port());
    EXPECT_TRUE(other.Notifications().empty());
}

// A host object whose read-write indication sends a sum back into the server:
// each level holds one batch open.
class NestingObject final : public IQxComObjInd {
public:
    explicit NestingObject(CKepCtrl& ctrl) : ctrl_(ctrl) {}
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT Reserved3() noexcept override { return S_OK; }
    HRESULT Reserved6() noexcept override { return S_OK; }
    HRESULT ReadInd(IQxComObjRes*, const LumAddress*, uint32_t, uint32_t, uint32_t, uint32_t) noexcept override {
        return S_OK;
    }
    HRESULT WriteInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t, uint32_t,
                     const void*) noexcept override {
        return res->WriteRes(addr, invoke, 0x777);
    }
    HRESULT ReadWriteInd(IQxComObjRes*, const LumAddress* addr, uint32_t invoke, uint32_t group, uint32_t,
                         uint32_t readLength, uint32_t, const void*) noexcept override {
        ++calls;
        const uint32_t head[4] = {group, 0, readLength - 8, 0};
        ctrl_.KepReadWriteInd(addr, invoke, 0xF082, 1, readLength, sizeof head, head);
        return S_OK;
    }
    std::atomic<uint32_t> refs{0};
    int calls = 0;

private:
    CKepCtrl& ctrl_;
};

TEST_F(CtrlTest, NestedSumsHoldAtMostTenBatches) {
    Open();
    ASSERT_EQ(ctrl->CreateTables(), 0u);
    NestingObject object(*ctrl);
    ASSERT_EQ(ctrl->ComServer()->RegisterIndexGroup(0x5000, &object), S_OK);
    const uint32_t room = 1024;
    const uint64_t before = host.allocator.Allocations();
    const auto answer = client->ReadWrite(Target(), 0xF082, 1, 8 + room, U32({0x5000, 0, room, 0}));
    ASSERT_TRUE(answer);
    // The request, the one answer frame and its cut to the length sent: the
    // nested sums answer in place, however deep they go.
    EXPECT_LE(host.allocator.Allocations() - before, 3u);
    ASSERT_EQ(answer->Word(0), 0u);
    // Each level's answer is its one pair, then the answer of the level inside.
    uint32_t zeroPairs = 0;
    size_t at = 2;
    while (answer->Word(at) == 0 && answer->Word(at + 1) != 0) {
        ++zeroPairs;
        at += 2;
    }
    EXPECT_EQ(zeroPairs, 9u) << "the wire sum and eight nested ones answered in full";
    EXPECT_EQ(answer->Word(at), 0x708u) << "the eleventh batch found the table full";
    EXPECT_EQ(object.calls, 10);
    EXPECT_EQ(ctrl->batches.Count(), 0u);
    // Answers of host objects reach the batch too.
    const auto writes = client->ReadWrite(Target(), 0xF081, 1, 4, U32({0x5000, 0, 0}));
    ASSERT_TRUE(writes);
    EXPECT_EQ(writes->Word(2), 0x777u);
    ctrl->DestroyTables();
    EXPECT_EQ(object.refs.load(), 0u);
}

// ---- router commands ----

TEST_F(CtrlTest, RouterCommandsOnlyFromTheOwnNetId) {
    Open();
    auto command = [&](uint16_t cmd, std::vector<uint8_t> data, uint8_t firstNetByte = 127) {
        Frame f;
        f.target = Target();
        f.source = client->Self();
        f.source.netId.b[0] = firstNetByte;
        f.command = cmd;
        f.flags = 0;
        f.invoke = client->NextInvoke();
        f.data = std::move(data);
        return f;
    };
    ASSERT_EQ(client->SendRaw(command(253, U32({1, 2})).Encode()), S_OK);
    ASSERT_EQ(client->WaitOthers(1), 1u);
    EXPECT_EQ(client->Others()[0].error, 14u);
    EXPECT_EQ(client->Others()[0].length, 0u);
    EXPECT_EQ(ctrl->retainMode.load(), 0u);

    ASSERT_EQ(client->SendRaw(command(253, U32({3})).Encode()), S_OK);
    ASSERT_EQ(client->WaitOthers(2), 2u);
    EXPECT_EQ(client->Others()[1].error, 0u);
    EXPECT_EQ(ctrl->retainMode.load(), 3u);
    ASSERT_EQ(client->SendRaw(command(254, U32({42})).Encode()), S_OK);
    ASSERT_EQ(client->WaitOthers(3), 3u);
    EXPECT_EQ(ctrl->configValue.load(), 42u);

    // From another net id: refused with error 11 (its answer goes back there).
    const uint64_t unknown = host.lum.UnknownTargets();
    const Frame foreign = command(253, U32({1}), 10);
    ASSERT_TRUE(host.lum.Inject(foreign.Encode().data(), foreign.Encode().size()));
    EXPECT_EQ(ctrl->retainMode.load(), 3u);
    EXPECT_EQ(host.lum.UnknownTargets(), unknown + 1);
    const Frame foreign250 = command(250, {}, 10);
    ASSERT_TRUE(host.lum.Inject(foreign250.Encode().data(), foreign250.Encode().size()));

    // Symbol version: the key is made when missing, the value is the invoke id.
    const CountedWString key(u"SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions");
    EXPECT_FALSE(RegKeyExistsW(key)) << "the foreign command wrote nothing";
    Frame version = command(250, {});
    version.invoke = 0x1234;
    ASSERT_EQ(client->SendRaw(version.Encode()), S_OK);
    uint32_t value = 0;
    const std::string name = "SymbolVersion" + std::to_string(client->Port());
    ASSERT_TRUE(RegReadDwordValue("SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions", name.c_str(), &value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(client->Others().size(), 3u) << "no answer to command 250";

    // Write control 5, 6 and 15 stay open to every peer.
    EXPECT_EQ(WriteControl(5), 0u);
    EXPECT_EQ(ctrl->kepState, 5u);
}

// ---- host objects ----

class Recorder final : public IQxComObjInd, public IQxComObjCon {
public:
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT Reserved3() noexcept override { return S_OK; }
    HRESULT Reserved6() noexcept override { return S_OK; }
    HRESULT ReadInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t offset,
                    uint32_t) noexcept override {
        return res->ReadRes(addr, invoke, 0, sizeof offset, &offset);
    }
    HRESULT ReadWriteInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t,
                         uint32_t, uint32_t, const void*) noexcept override {
        return res->ReadWriteRes(addr, invoke, 0x123, 0, nullptr);
    }
    HRESULT WriteInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t,
                     uint32_t length, const void*) noexcept override {
        written += length;
        return res->WriteRes(addr, invoke, 0);
    }
    HRESULT ReadCon(const LumAddress*, uint32_t cookie, uint32_t result, uint32_t length,
                    const void*) noexcept override {
        confirmations.push_back({cookie, result, length});
        return S_OK;
    }
    HRESULT ReadWriteCon(const LumAddress*, uint32_t cookie, uint32_t result, uint32_t length,
                         const void*) noexcept override {
        confirmations.push_back({cookie, result, length});
        return S_OK;
    }
    HRESULT WriteCon(const LumAddress*, uint32_t cookie, uint32_t result) noexcept override {
        confirmations.push_back({cookie, result, 0});
        return S_OK;
    }
    std::atomic<int> refs{0};
    uint32_t written = 0;
    std::vector<std::vector<uint32_t>> confirmations;
};

TEST_F(CtrlTest, InterfacesShareOneCountAndAnswerEachOther) {
    Open();
    const GUID parts[] = {IID_IQxComServer, IID_IQxUnknown,    IID_IQxComAdmin,          IID_IQxComObjRes,
                          IID_IQxComObjReq, IID_IQxComObjFrw, IID_IQxComArchiveServer};
    for (const GUID& from : parts) {
        IQxUnknown* start = nullptr;
        ASSERT_EQ(ctrl->QueryPart(&from, reinterpret_cast<void**>(&start)), S_OK);
        for (const GUID& to : parts) {
            void* other = nullptr;
            EXPECT_EQ(start->QueryInterface(&to, &other), S_OK);
            static_cast<IQxUnknown*>(other)->Release();
        }
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(start->QueryInterface(&IID_IQxComObjectServer, &none), static_cast<HRESULT>(0x9811071A));
        EXPECT_EQ(none, nullptr);
        start->Release();
    }
    EXPECT_EQ(ctrl->InterfaceRefs(), 0u);
    EXPECT_EQ(ctrl->ComArchive()->Reserved3(), E_NOTIMPL);
    EXPECT_EQ(ctrl->ComServer()->Reserved5(), static_cast<HRESULT>(0x98110701));
    EXPECT_EQ(ctrl->ComAdmin()->Reserved8(), S_OK);
    uint16_t port = 0;
    EXPECT_EQ(ctrl->ComObjRes()->GetPort(&port), S_OK);
    EXPECT_EQ(port, 900u);
}

TEST_F(CtrlTest, IndexGroupsOfHostObjects) {
    Open();
    Recorder a, b;
    uint32_t invoke = 0;
    const HRESULT noTables = static_cast<HRESULT>(0x98110718);
    EXPECT_EQ(ctrl->ComServer()->RegisterIndexGroup(0x4000, &a), noTables);
    EXPECT_EQ(ctrl->ComServer()->RegisterRequest(&a, 1, 100, &invoke), noTables);
    ASSERT_EQ(ctrl->CreateTables(), 0u);

    ASSERT_EQ(ctrl->ComServer()->RegisterIndexGroup(0x4000, &a), S_OK);
    EXPECT_EQ(a.refs.load(), 1);
    const auto read = client->Read(Target(), 0x4000, 9, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Word(0), 0u);
    EXPECT_EQ(read->Word(2), 9u) << "the object answered through IQxComObjRes";
    EXPECT_EQ(Result(client->Write(Target(), 0x4000, 0, {1, 2, 3})), 0u);
    EXPECT_EQ(a.written, 3u);
    EXPECT_EQ(Result(client->ReadWrite(Target(), 0x4000, 0, 4, {})), 0x123u);

    // Replacing releases the old object; the find hands out a reference.
    ASSERT_EQ(ctrl->ComServer()->RegisterIndexGroup(0x4000, &b), S_OK);
    EXPECT_EQ(a.refs.load(), 0);
    IQxComObjInd* found = nullptr;
    ASSERT_EQ(ctrl->ComAdmin()->FindIndexGroup(0x4000, &found), S_OK);
    EXPECT_EQ(found, static_cast<IQxComObjInd*>(&b));
    EXPECT_EQ(b.refs.load(), 2);
    found->Release();
    EXPECT_EQ(ctrl->ComServer()->UnregisterIndexGroup(0x4000), S_OK);
    EXPECT_EQ(b.refs.load(), 0);
    EXPECT_EQ(ctrl->ComServer()->UnregisterIndexGroup(0x4000), static_cast<HRESULT>(0x9811070C));
    EXPECT_EQ(ctrl->ComAdmin()->FindIndexGroup(0x4000, &found), static_cast<HRESULT>(0x9811070C));
}

TEST_F(CtrlTest, RequestsOnBehalfOfHostObjects) {
    Open();
    ASSERT_EQ(ctrl->CreateTables(), 0u);
    Recorder object;
    const LumAddress peer = LumAddress::Make(kLocalNetId.b, client->Port());

    ASSERT_EQ(ctrl->ComObjReq()->ReadReq(&object, 7, &peer, 100, 0x10, 0x20, 4), S_OK);
    ASSERT_EQ(client->WaitOthers(1), 1u);
    const Frame sent = client->Others()[0];
    EXPECT_EQ(sent.command, kepclient::kRead);
    EXPECT_EQ(sent.invoke, 0x10001u);
    EXPECT_EQ(object.refs.load(), 1);
    IQxComObjCon* found = nullptr;
    uint32_t cookie = 0;
    ASSERT_EQ(ctrl->ComAdmin()->FindRequest(0x10001, &found, &cookie), S_OK);
    EXPECT_EQ(cookie, 7u);
    found->Release();

    // The confirmation reaches the object with its cookie and ends the entry.
    const uint8_t data[4] = {1, 2, 3, 4};
    ctrl->KepReadCon(&peer, 0x10001, 0, sizeof data, data);
    ASSERT_EQ(object.confirmations.size(), 1u);
    EXPECT_EQ(object.confirmations[0], (std::vector<uint32_t>{7, 0, 4}));
    EXPECT_EQ(object.refs.load(), 0);
    EXPECT_EQ(ctrl->ComAdmin()->FindRequest(0x10001, &found, &cookie), static_cast<HRESULT>(0x9811070C));

    // A send that fails removes its entry again.
    const LumAddress nowhere{};
    EXPECT_EQ(ctrl->ComObjReq()->WriteReq(&object, 8, &nowhere, 100, 1, 2, 3, nullptr),
              KepCodeToResult(KEPERR_LENGTHWITHOUTDATA));
    EXPECT_EQ(object.refs.load(), 0);

    // Forwarded requests carry the given source and keep no entry.
    const LumAddress source = LumAddress::Make(kLocalNetId.b, 4321);
    ASSERT_EQ(ctrl->ComObjFrw()->WriteReq(&source, &peer, 99, 1, 2, 1, data), S_OK);
    ASSERT_EQ(client->WaitOthers(2), 2u);
    EXPECT_EQ(client->Others()[1].source.port, 4321u);
    EXPECT_EQ(client->Others()[1].invoke, 99u);
}

// ---- retain data ----

// The archive service's steps, told apart as the service tells them: by
// what a request carries (its invoke id is the control object's own). A
// close is an empty write to a handle: the save's when it names the save
// handle the script gives.
constexpr uint32_t kOpenSave = 1, kSaveData = 2, kCloseSave = 3, kOpenLoad = 4, kLoadData = 5, kCloseLoad = 6;
uint32_t StepOf(const Frame& f, uint32_t writeHandle) {
    if (f.command == kepclient::kRead) return kLoadData;
    if (f.Word(1) != 0xFFFFFFFFu) return f.Word(0) == 100 ? kOpenSave : kOpenLoad;
    if (f.Word(2) != 0) return kSaveData;
    return f.Word(0) == writeHandle ? kCloseSave : kCloseLoad;
}

// The archive port's script: handles by step, a save's data kept apart and
// made the stored data only by its close (none of its writes refused), read
// back from its start after each open. A step can be answered with a code
// of its own, or not at all; `before` runs as a step arrives. Every request
// must come with an invoke id no other request had. It may be called from
// several threads.
struct ArchiveScript {
    uint32_t writeHandle = 5;
    uint32_t readHandle = 7;
    std::vector<uint8_t> stored;
    std::vector<uint32_t> steps;
    std::map<uint32_t, uint32_t> invokes;               // the last invoke id of each step
    std::vector<std::pair<uint32_t, uint32_t>> closes;  // {step, handle} of every close
    std::map<uint32_t, uint32_t> codes;
    std::set<uint32_t> silent;
    std::function<void(uint32_t step)> before;
    qxtest::LumRouter::Script Make() {
        return [this](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload, uint32_t*) {
            const Frame f = Frame::Decode(frame.data(), frame.size());
            std::lock_guard<std::mutex> hold(mu_);
            const uint32_t step = StepOf(f, writeHandle);
            EXPECT_TRUE(seen_.insert(f.invoke).second) << "invoke id " << std::hex << f.invoke << " used again";
            steps.push_back(step);
            invokes[step] = f.invoke;
            if (step == kCloseSave || step == kCloseLoad) closes.emplace_back(step, f.Word(0));
            if (before) before(step);
            if (silent.count(step)) return false;
            if (const auto code = codes.find(step); code != codes.end()) {
                if (step == kSaveData) refused_ = true;
                *payload = step == kLoadData ? U32({code->second, 0}) : U32({code->second});
                return true;
            }
            switch (step) {
                case kOpenSave:
                    saving_.clear();
                    refused_ = false;
                    *payload = U32({writeHandle});
                    break;
                case kSaveData:
                    saving_.insert(saving_.end(), f.data.begin() + 12, f.data.end());
                    *payload = U32({0});
                    break;
                case kCloseSave:
                    if (!refused_) stored = saving_;
                    *payload = U32({0});
                    break;
                case kOpenLoad:
                    readAt_ = 0;
                    *payload = U32({readHandle});
                    break;
                case kLoadData: {
                    const size_t n = std::min<size_t>(f.Word(2), stored.size() - readAt_);
                    *payload = U32({0, static_cast<uint32_t>(n)});
                    payload->insert(payload->end(), stored.begin() + readAt_, stored.begin() + readAt_ + n);
                    readAt_ += n;
                    break;
                }
                default: *payload = U32({0}); break;
            }
            return true;
        };
    }

private:
    std::mutex mu_;
    std::set<uint32_t> seen_;
    std::vector<uint8_t> saving_;
    bool refused_ = false;
    size_t readAt_ = 0;
};

TEST_F(CtrlTest, RetainDataSavedAndLoaded) {
    Open();
    ctrl->configValue = 0x77;
    EXPECT_EQ(WriteControl(7), 0u);
    EXPECT_TRUE(host.lum.Received(KEP_ARCHIVE_PORT).empty()) << "retain mode 0 saves nothing";

    ArchiveScript script;
    host.lum.SetScript(KEP_ARCHIVE_PORT, script.Make());
    ctrl->retainMode = 1;
    EXPECT_EQ(WriteControl(7), 0u);
    EXPECT_EQ(script.steps, (std::vector<uint32_t>{kOpenSave, kSaveData, kCloseSave}));
    const auto frames = DataAt(KEP_ARCHIVE_PORT);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(WordAt(frames[0], 0), 100u);
    EXPECT_EQ(WordAt(frames[0], 4), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(frames[0].data() + 12), "Dev");
    EXPECT_EQ(WordAt(frames[1], 0), 5u) << "the write handle";
    EXPECT_EQ(WordAt(frames[1], 4), 0xFFFFFFFFu);
    EXPECT_EQ(script.stored, U32({1, 0x77}));
    EXPECT_EQ(WordAt(frames[2], 8), 0u) << "close carries no data";

    // Load at retain mode 2 brings the saved value back.
    ctrl->retainMode = 2;
    ctrl->configValue = 5;
    script.steps.clear();
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(script.steps, (std::vector<uint32_t>{kOpenLoad, kLoadData, kCloseLoad}));
    EXPECT_EQ(ctrl->configValue.load(), 0x77u);
    EXPECT_EQ(ctrl->previousValue.load(), 5u);
    EXPECT_EQ(WordAt(DataAt(KEP_ARCHIVE_PORT)[3], 4), 3u) << "boot-data flag: offset 3";

    // No handle: the load open fails, logged; at mode 3 the answer is 0.
    script.readHandle = 0xFFFFFFFF;
    EXPECT_EQ(WriteControl(8), KEPERR_NOTFOUND);
    ctrl->retainMode = 3;
    EXPECT_EQ(WriteControl(8), 0u);
    const auto logged = DataAt(100);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(WordAt(logged[0], 24), 180u);
    EXPECT_STREQ(reinterpret_cast<const char*>(logged[1].data() + 48), "Retain Data not found (ErrorCode: 0x%x)");
    EXPECT_EQ(WordAt(logged[2], 24), 178u);
    EXPECT_STREQ(reinterpret_cast<const char*>(logged[3].data() + 48),
                 "Retain Data not found (Error/WarningCode: 0x%x)");

    // No handle for a save, retain data then boot project: nothing is
    // saved, and the requester hears it.
    script.writeHandle = 0xFFFFFFFF;
    script.steps.clear();
    ctrl->configValue = 0x78;
    EXPECT_EQ(WriteControl(7), KEPERR_INVALIDACCESS);
    EXPECT_EQ(script.steps, (std::vector<uint32_t>{kOpenSave, kOpenSave}));
    EXPECT_EQ(WordAt(DataAt(KEP_ARCHIVE_PORT).back(), 4), 2u) << "the second try: offset 2";
    EXPECT_EQ(script.stored, U32({1, 0x77}));
}

// Whatever the archive service answers, the requester gets the failure: the
// service's own code, 0x700 for one outside the protocol's, 0x719 for an
// answer that never comes, 0x70C for data that ends early. A load's handle
// goes back (0 is a handle too). A save is closed, and so committed, only
// when every write of it succeeded: the stored data stays the last whole
// save. A failed load changes no value, also when the answer it gave up on
// comes late.
TEST_F(CtrlTest, RetainFailuresAnswerTheirCodeAndLeaveTheLastWholeSave) {
    Open();
    ctrl->retainMode = 2;
    ctrl->archiveWaitMs = 50;
    const std::vector<uint8_t> saved = U32({1, 0x99});
    const std::vector<uint8_t> half(saved.begin(), saved.begin() + 6);
    struct Row {
        const char* what;
        uint16_t state;
        uint32_t handle;
        std::map<uint32_t, uint32_t> codes;
        std::set<uint32_t> silent;
        std::vector<uint8_t> stored;
        uint32_t result;
        std::vector<uint32_t> steps;
    };
    const Row rows[] = {
        {"save to handle 0", 7, 0, {}, {}, saved, 0, {kOpenSave, kSaveData, kCloseSave}},
        {"data write refused", 7, 5, {{kSaveData, 0x70B}}, {}, saved, 0x70B, {kOpenSave, kSaveData}},
        {"code outside the protocol's", 7, 5, {{kSaveData, 0x80004005}}, {}, saved, KEPERR_GENERIC,
         {kOpenSave, kSaveData}},
        {"data write never answered", 7, 0, {}, {kSaveData}, saved, KEPERR_TIMEOUT, {kOpenSave, kSaveData}},
        {"close refused", 7, 5, {{kCloseSave, 0x704}}, {}, saved, 0x704, {kOpenSave, kSaveData, kCloseSave}},
        {"load from handle 0", 8, 0, {}, {}, saved, 0, {kOpenLoad, kLoadData, kCloseLoad}},
        {"read refused", 8, 7, {{kLoadData, 0x710}}, {}, saved, 0x710, {kOpenLoad, kLoadData, kCloseLoad}},
        {"read never answered", 8, 0, {}, {kLoadData}, saved, KEPERR_TIMEOUT, {kOpenLoad, kLoadData, kCloseLoad}},
        {"no data", 8, 7, {}, {}, {}, KEPERR_NOTFOUND, {kOpenLoad, kLoadData, kCloseLoad}},
        {"half a value", 8, 7, {}, {}, half, KEPERR_NOTFOUND, {kOpenLoad, kLoadData, kLoadData, kCloseLoad}},
    };
    const LumAddress archive = LumAddress::Make(ctrl->Port().GetNetId(), KEP_ARCHIVE_PORT);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ArchiveScript script;
        (r.state == 7 ? script.writeHandle : script.readHandle) = r.handle;
        script.codes = r.codes;
        script.silent = r.silent;
        // The step that was given up on answers while the close is under way.
        script.before = [&](uint32_t step) {
            if (step == kCloseLoad && r.silent.count(kLoadData))
                ctrl->KepReadCon(&archive, script.invokes[kLoadData], 0, 8, saved.data());
        };
        host.lum.SetScript(KEP_ARCHIVE_PORT, script.Make());
        host.lum.ClearReceived();
        ctrl->configValue = 0x33;
        ctrl->previousValue = 0x44;
        script.stored = r.stored;

        EXPECT_EQ(WriteControl(r.state), r.result);
        EXPECT_EQ(script.steps, r.steps);
        const auto frames = DataAt(KEP_ARCHIVE_PORT);
        ASSERT_EQ(frames.size(), r.steps.size());
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(WordAt(frames[i], 0), r.handle) << "data and close address the handle";
        // A save's data step answered after its wait writes nothing either.
        if (r.silent.count(kSaveData)) ctrl->KepWriteCon(&archive, script.invokes[kSaveData], 0);
        if (r.state == 8) {
            EXPECT_EQ(ctrl->configValue.load(), r.result == 0 ? 0x99u : 0x33u);
            EXPECT_EQ(ctrl->previousValue.load(), r.result == 0 ? 0x33u : 0x44u);
        } else {
            EXPECT_EQ(script.stored, r.result == 0 ? U32({1, 0x33}) : saved) << "what the service holds";
        }
        EXPECT_EQ(host.lum.Received(KEP_ARCHIVE_PORT).size(), r.steps.size()) << "nothing sent after the answer";
        host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
    }
}

// A save asked for on a real-time thread runs on the receive thread, and the
// archive's answers come back on real-time threads too: they must not queue
// behind the save that waits for them.
TEST_F(CtrlTest, ArchiveAnswersDoNotQueueBehindTheWaitingSave) {
    Open();
    ctrl->retainMode = 1;
    ctrl->archiveWaitMs = 10000;
    ArchiveScript script;
    host.lum.SetScript(KEP_ARCHIVE_PORT, script.Make());
    host.lum.SetRealtimeDelivery(true, 2);
    const auto answer = client->Request(Target(), kepclient::kWriteControl, Payload().U16(7).U16(0).U32(0).Get(),
                                        std::chrono::milliseconds(20000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Word(0), 0u);
    EXPECT_EQ(script.steps, (std::vector<uint32_t>{kOpenSave, kSaveData, kCloseSave}));
    host.lum.SetRealtimeDelivery(false);
}

TEST_F(CtrlTest, SilentArchiveTimesOutAndLateAnswersWriteNothing) {
    Open();
    ctrl->archiveWaitMs = 20;
    ctrl->retainMode = 1;
    EXPECT_EQ(WriteControl(7), KEPERR_TIMEOUT);

    // A load whose data step never answers: the buffer is given up, and
    // neither a late answer nor one from another port writes into it.
    ArchiveScript script;
    host.lum.SetScript(KEP_ARCHIVE_PORT, script.Make());
    ASSERT_EQ(ctrl->OpenArchiveForLoad("file", false), 0u);
    EXPECT_EQ(WordAt(DataAt(KEP_ARCHIVE_PORT).back(), 4), 2u) << "no boot-data flag: offset 2";
    const LumAddress archive = LumAddress::Make(ctrl->Port().GetNetId(), KEP_ARCHIVE_PORT);
    const LumAddress foreign = LumAddress::Make(ctrl->Port().GetNetId(), 10001);
    const uint8_t late[4] = {9, 9, 9, 9};
    uint32_t read = 0;
    host.lum.SetScript(KEP_ARCHIVE_PORT, [&](const std::vector<uint8_t>& frame, std::vector<uint8_t>*, uint32_t*) {
        read = Frame::Decode(frame.data(), frame.size()).invoke;
        ctrl->KepReadCon(&foreign, read, 0, sizeof late, late);
        return false;
    });
    uint8_t buffer[4] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(ctrl->ComArchive()->ReadArchive(0, buffer, &length), static_cast<HRESULT>(0x98110719));
    EXPECT_EQ(length, 0u);
    ctrl->KepReadCon(&archive, read, 0, sizeof late, late);
    EXPECT_EQ(buffer[0], 0u);

    // The late answer may have taken a chunk: the open goes on no further,
    // and nothing more of it is asked of the service; its close goes out,
    // its answer not waited for.
    int reads = 0, closes = 0;
    host.lum.SetScript(KEP_ARCHIVE_PORT, [&](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                             uint32_t*) {
        const Frame f = Frame::Decode(frame.data(), frame.size());
        const uint32_t step = StepOf(f, 0xFFFFFFFF);
        if (step == kLoadData) {
            ++reads;
            const uint8_t answer[2] = {7, 8};
            ctrl->KepReadCon(&archive, f.invoke, 0, 2, answer);
            return false;
        }
        closes += step == kCloseLoad;
        *payload = U32({step == kOpenLoad ? 7u : 0u});
        return true;
    });
    length = sizeof buffer;
    EXPECT_EQ(ctrl->ComArchive()->ReadArchive(0, buffer, &length), static_cast<HRESULT>(0x98110719));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(ctrl->CloseArchiveForLoad(), KEPERR_TIMEOUT) << "sent without a wait";
    EXPECT_EQ(closes, 1);
    ctrl->FinishLoad(KEPERR_TIMEOUT);

    // The next open starts afresh: the matching answer inside the wait is taken.
    ASSERT_EQ(ctrl->OpenArchiveForLoad("file", false), 0u);
    length = sizeof buffer;
    EXPECT_EQ(ctrl->ComArchive()->ReadArchive(0, buffer, &length), S_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buffer[0], 7u);
    EXPECT_EQ(ctrl->OpenArchiveForLoad("file", false), KEPERR_BUSY) << "one load at a time";
    ctrl->FinishLoad(0);
}

// An archive service that answers out of order: each answer carries the data
// of the moment it was asked, some are held and come after later ones, some
// never. Answers go out on a thread of their own.
class UnorderedArchive {
public:
    UnorderedArchive(CCtrl& ctrl, ArchiveScript& script)
        : ctrl_(ctrl), script_(script), serve_(script.Make()), thread_([this] { Run(); }) {}
    ~UnorderedArchive() {
        {
            std::lock_guard<std::mutex> hold(mu_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    qxtest::LumRouter::Script Make() {
        return [this](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload, uint32_t* error) {
            const Frame f = Frame::Decode(frame.data(), frame.size());
            const uint32_t step = StepOf(f, script_.writeHandle);
            if (!serve_(frame, payload, error)) return false;
            {
                std::lock_guard<std::mutex> hold(mu_);
                Answer a{f.invoke, f.command == kepclient::kRead, *payload, hold_.count(step) != 0};
                hold_.erase(step);
                if (lose_.count(step)) {
                    lose_.erase(step);
                } else {
                    queue_.push_back(std::move(a));
                }
            }
            changed_.notify_all();
            return false;
        };
    }
    // The next answer of a step is held until Release, or lost.
    void Hold(uint32_t step) {
        std::lock_guard<std::mutex> hold(mu_);
        hold_.insert(step);
    }
    void Lose(uint32_t step) {
        std::lock_guard<std::mutex> hold(mu_);
        lose_.insert(step);
    }
    // Until that many answers are held.
    void WaitHeld(size_t n) {
        std::unique_lock<std::mutex> hold(mu_);
        changed_.wait(hold, [&] {
            return size_t(std::count_if(queue_.begin(), queue_.end(), [](const Answer& a) { return a.held; })) == n;
        });
    }
    // Held answers go; back once all is delivered.
    void Release() {
        std::unique_lock<std::mutex> hold(mu_);
        for (Answer& a : queue_) a.held = false;
        changed_.notify_all();
        changed_.wait(hold, [&] { return queue_.empty() && !delivering_; });
    }

private:
    struct Answer {
        uint32_t invoke;
        bool read;
        std::vector<uint8_t> payload;
        bool held;
    };
    void Run() {
        const LumAddress archive = LumAddress::Make(ctrl_.Port().GetNetId(), KEP_ARCHIVE_PORT);
        std::unique_lock<std::mutex> hold(mu_);
        for (;;) {
            // The first answer not held: those behind a held one overtake it.
            auto next = queue_.end();
            changed_.wait(hold, [&] {
                next = std::find_if(queue_.begin(), queue_.end(), [](const Answer& a) { return !a.held; });
                return stop_ || next != queue_.end();
            });
            if (stop_) return;
            Answer a = std::move(*next);
            queue_.erase(next);
            delivering_ = true;
            hold.unlock();
            if (a.read)
                ctrl_.KepReadCon(&archive, a.invoke, WordAt(a.payload, 0), WordAt(a.payload, 4), a.payload.data() + 8);
            else
                ctrl_.KepWriteCon(&archive, a.invoke, WordAt(a.payload, 0));
            hold.lock();
            delivering_ = false;
            changed_.notify_all();
        }
    }

    CCtrl& ctrl_;
    ArchiveScript& script_;
    qxtest::LumRouter::Script serve_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Answer> queue_;
    std::set<uint32_t> hold_, lose_;
    bool delivering_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Answers of the archive service come late (after their request gave up)
// and out of order, while two peers save and load: no answer is ever taken
// by a request it was not sent for. A load never takes the data of an
// earlier one; a late or lost answer costs its own request a failure,
// 0x719, with no value changed, and the next request goes on at once; a
// load handle an open answered late gives is closed, a save handle is not
// (its close would commit it).
TEST_F(CtrlTest, ALateArchiveAnswerIsNeverTakenByAnotherRequest) {
    qxprotocoltest::Watchdog watchdog;
    Open();
    ctrl->retainMode = 2;
    // Long beside what a step takes on a busy machine: only the answers held here come late.
    ctrl->archiveWaitMs = 1000;
    ArchiveScript script;
    UnorderedArchive service(*ctrl, script);
    host.lum.SetScript(KEP_ARCHIVE_PORT, service.Make());
    struct Unscript {
        qxtest::LumRouter& lum;
        ~Unscript() { lum.SetScript(KEP_ARCHIVE_PORT, nullptr); }
    } unscript{host.lum};
    auto other = std::make_unique<kepclient::KepClient>(host.Router());
    const auto from = [&](bool fromOther) -> kepclient::KepClient& { return fromOther ? *other : *client; };
    const auto save = [&](uint32_t value, bool fromOther = false) {
        ctrl->configValue = value;
        return Result(from(fromOther).Request(Target(), kepclient::kWriteControl, Payload().U16(7).U16(0).U32(0).Get()));
    };
    const auto load = [&](bool fromOther = false) {
        ctrl->configValue = 5;
        return Result(from(fromOther).Request(Target(), kepclient::kWriteControl, Payload().U16(8).U16(0).U32(0).Get()));
    };

    ASSERT_EQ(save(0xA), 0u);
    // A data read answered after its wait, while the next load (of another
    // peer, after a save) waits for its own read.
    service.Hold(kLoadData);
    EXPECT_EQ(load(), KEPERR_TIMEOUT);
    EXPECT_EQ(ctrl->configValue.load(), 5u);
    EXPECT_EQ(save(0xB, true), 0u) << "the other direction goes on";
    service.Hold(kLoadData);
    uint32_t second = 0xDEAD;
    std::thread loader([&] { second = load(true); });
    service.WaitHeld(2);
    service.Release();
    loader.join();
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0xBu) << "what was saved since, not the late answer";

    // A lost answer costs its own load alone.
    service.Lose(kLoadData);
    EXPECT_EQ(load(), KEPERR_TIMEOUT);
    EXPECT_EQ(save(0xE), 0u);
    EXPECT_EQ(load(true), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0xEu);

    // Each step answered late in turn, while the other peer's request of
    // the other direction is answered at once. A load whose close comes
    // late has its value already.
    for (const uint32_t step : {kOpenSave, kSaveData, kCloseSave, kOpenLoad, kLoadData, kCloseLoad}) {
        SCOPED_TRACE(step);
        const bool saving = step <= kCloseSave;
        script.closes.clear();
        service.Hold(step);
        EXPECT_EQ(saving ? save(0x10 + step) : load(), step == kCloseLoad ? 0u : KEPERR_TIMEOUT);
        EXPECT_EQ(saving ? load(true) : save(0x20 + step, true), 0u);
        service.Release();
        std::map<uint32_t, int> closes;
        for (const auto& c : script.closes) ++closes[c.first];
        EXPECT_EQ(closes[kCloseLoad], 1) << "every load handle goes back";
        EXPECT_EQ(closes[kCloseSave], step == kOpenSave || step == kSaveData ? 0 : 1) << "a save given up is never closed";
        if (step == kOpenSave || step == kSaveData) {
            EXPECT_EQ(script.stored, U32({1, 0xE})) << "a save that gave up was committed";
        } else if (step == kCloseSave) {
            EXPECT_EQ(script.stored, U32({1, 0x10 + kCloseSave})) << "its close, answered late, committed it whole";
        }
        EXPECT_EQ(save(0xE), 0u);
        EXPECT_EQ(load(true), 0u);
        EXPECT_EQ(ctrl->configValue.load(), 0xEu);
    }

    // Two loads whose opens both gave up: the handle each late answer
    // brings goes back, not only the last one's.
    script.closes.clear();
    service.Hold(kOpenLoad);
    EXPECT_EQ(load(), KEPERR_TIMEOUT);
    service.Hold(kOpenLoad);
    EXPECT_EQ(load(true), KEPERR_TIMEOUT);
    service.WaitHeld(2);
    service.Release();
    EXPECT_EQ(std::count_if(script.closes.begin(), script.closes.end(),
                            [](const std::pair<uint32_t, uint32_t>& c) { return c.first == kCloseLoad; }),
              2);
}

// Saves and loads from many connections at once, dispatched on their
// threads: each request is answered once, to its own sender, with its own
// invoke id; one that arrives while its direction is taken is answered busy.
TEST_F(CtrlTest, SavesAndLoadsAtOnceAnswerEachSenderOnce) {
    Open();
    host.lum.SetScript(KEP_ARCHIVE_PORT, [](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                            uint32_t*) {
        *payload = U32({StepOf(Frame::Decode(frame.data(), frame.size()), 5) == kOpenSave ? 5u : 0u});
        return true;
    });
    constexpr int kClients = 8;
    constexpr int kEach = 100;
    for (const uint32_t mode : {0u, 1u}) {  // 1: saves go through the archive, loads do nothing
        SCOPED_TRACE(mode);
        ctrl->retainMode = mode;
        std::vector<std::unique_ptr<kepclient::KepClient>> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(std::make_unique<kepclient::KepClient>(host.Router()));
            // Invoke ids of their own, so an answer to the wrong client cannot pass for its own.
            for (int k = 0; k < (c + 1) * 1000; ++k) clients.back()->NextInvoke();
        }
        std::atomic<int> answered{0}, busy{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < kEach; ++i) {
                    const uint16_t state = (i + c) % 2 ? 7 : 8;
                    const auto a = clients[c]->Request(Target(), kepclient::kWriteControl,
                                                       Payload().U16(state).U16(0).U32(0).Get());
                    if (!a) continue;
                    ++answered;
                    if (a->Word(0) == KEPERR_BUSY)
                        ++busy;
                    else if (a->Word(0) != 0)
                        ++wrong;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(answered.load(), kClients * kEach);
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_LT(busy.load(), kClients * kEach);
        for (auto& client : clients) EXPECT_TRUE(client->Others().empty()) << "an answer nobody waited for";
    }
    host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
}

// The retain mode and the configuration value are written by router
// commands and configuration writes and read by reads, saves and loads, each
// dispatched on the thread of its sender.
TEST_F(CtrlTest, SettingsWrittenAndReadFromSeveralThreads) {
    Open();
    constexpr uint32_t kTag = 0xC0DE0000;
    constexpr uint32_t kRounds = 200;
    ArchiveScript script;
    script.stored = U32({1, kTag});
    host.lum.SetScript(KEP_ARCHIVE_PORT, script.Make());
    ctrl->configValue = kTag;
    auto tagged = [&](uint32_t v) { return (v & 0xFFFF0000) == kTag; };
    std::atomic<int> faults{0};
    auto fault = [&](bool bad) {
        if (bad) ++faults;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // router commands 253 and 254
        kepclient::KepClient c(host.Router());
        for (uint32_t i = 0; i < kRounds; ++i) {
            for (const uint16_t command : {uint16_t{253}, uint16_t{254}}) {
                Frame f;
                f.target = Target();
                f.source = c.Self();
                f.command = command;
                f.invoke = c.NextInvoke();
                f.data = U32({command == 253 ? i % 4 : kTag | i});
                fault(c.Send(f) != S_OK);
            }
        }
        fault(c.WaitOthers(2 * kRounds) != 2 * kRounds);
        for (const Frame& a : c.Others()) fault(a.error != 0);
    });
    threads.emplace_back([&] {  // configuration writes
        kepclient::KepClient c(host.Router());
        for (uint32_t i = 0; i < kRounds; ++i) fault(Result(c.Write(Target(), 0xF100, 4, U32({kTag | i}))) != 0);
    });
    threads.emplace_back([&] {  // configuration reads
        kepclient::KepClient c(host.Router());
        for (uint32_t i = 0; i < kRounds; ++i) {
            const auto read = c.Read(Target(), 0xF100, 4, 4);
            fault(!read || read->Word(0) != 0 || !tagged(read->Word(2)));
        }
    });
    threads.emplace_back([&] {  // saves and loads by whichever retain mode holds
        kepclient::KepClient c(host.Router());
        for (uint32_t i = 0; i < kRounds; ++i) {
            const uint16_t state = i % 2 ? 8 : 7;
            fault(Result(c.Request(Target(), kepclient::kWriteControl, Payload().U16(state).U16(0).U32(0).Get())) !=
                  0);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_TRUE(tagged(ctrl->configValue.load()));
    EXPECT_TRUE(ctrl->previousValue.load() == 0 || tagged(ctrl->previousValue.load()));
    host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
}

// ---- log destinations ----

TEST_F(CtrlTest, LogDestinationsByMessageType) {
    Open();
    ctrl->logMessageType = 2;
    ASSERT_EQ(ctrl->Log(2, "x=%d", 5), 0u);
    const auto events = DataAt(KEP_EVENTLOG_PORT);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(WordAt(e, 0), 2u) << "group";
    EXPECT_EQ(WordAt(e, 4), 6u) << "severity of type 2";
    ASSERT_EQ(WordAt(e, 8), 141u);
    const uint8_t* r = e.data() + 12;
    EXPECT_EQ(WordAt(r, 0), 1u);
    EXPECT_EQ(WordAt(r, 12), 1u) << "message id 0 is sent as 1";
    EXPECT_EQ(WordAt(r, 16), 0x301u);
    EXPECT_EQ(WordAt(r, 28), 900u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 44), "QxEventFormatter.QxXmlFormatter");
    EXPECT_EQ(r[76], 5u) << "the signature with its NUL";
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 78), "%s%d");
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 83), "x=%d");
    EXPECT_EQ(WordAt(r, 88), 5u);
    EXPECT_EQ(DataAt(100).size(), 1u);

    // Types of 128 and above carry the device name after the first text.
    ASSERT_EQ(ctrl->Log(0x93, "%s:%d", "ab", 7), 0u);
    const auto high = DataAt(KEP_EVENTLOG_PORT).at(1);
    const uint8_t* h = high.data() + 12;
    EXPECT_EQ(WordAt(high, 4), 6u) << "severity of type 0x93 (bit 0x2)";
    EXPECT_EQ(WordAt(h, 16), 0x10341u);
    EXPECT_EQ(h[76], 4u);
    EXPECT_EQ(std::memcmp(h + 78, "%s%s", 4), 0) << "four characters, no NUL";
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 82), "%s:%d");
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 88), "Dev");
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 92), "ab");

    ctrl->logMessageType = 3;
    host.lum.ClearReceived();
    ASSERT_EQ(ctrl->Log(1, "y"), 0u);
    const auto writes = DataAt(KEP_LOGWRITE_PORT);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WordAt(writes[0], 0), 100u);
    EXPECT_EQ(WordAt(writes[0], 4), 810u);
    EXPECT_TRUE(DataAt(100).empty());
    EXPECT_TRUE(DataAt(KEP_EVENTLOG_PORT).empty());

    ctrl->logMessageType = 9;
    EXPECT_EQ(ctrl->Log(1, "z"), 0u);
    EXPECT_TRUE(DataAt(KEP_LOGWRITE_PORT).size() == 1u);
}

}  // namespace
