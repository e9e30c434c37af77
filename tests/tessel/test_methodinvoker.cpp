// The method invoker: its stored configuration, its two one-byte areas and
// its registration with a task.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselmethodinvoker.h"
#include "tests/tessel/tesselfixture.h"

namespace {

// Drives one CTesselMethodInvoker, made afresh by SetUp for each test, through raw parameter
// writes and reads, area borrowing and state steps. Write and Read wrap the parameter calls, and
// the tests compare the returned code as well as the size handed back. Out-of-memory cases come
// from the fixture's host allocator, which is told to fail and then to work again. For OP the
// invoker also needs a CTesselExternalCaller: its object id is set on the invoker, and the caller
// is brought to SAFEOP or further before the invoker follows.
constexpr uint32_t kCallerId = 0x07000001;
constexpr uint32_t kBlock = 0x00000001;
constexpr uint32_t kFirst = 0x03007000, kSecond = 0x03007001, kThird = 0x03000029;

class InvokerTest : public qxtessel::TesselTest {
protected:
    void SetUp() override {
        TesselTest::SetUp();
        inv = Make<CTesselMethodInvoker>();
    }
    HRESULT Write(uint32_t id, uint32_t bytes, uint8_t fill = 0x11) {
        std::vector<uint8_t> data(bytes, fill);
        return inv->QxSetObjPara(id, bytes, data.data(), 0);
    }
    // out is sized from *size before the call, so after a short read it is still as long as the
    // buffer that was offered; the stored length comes back in *size.
    HRESULT Read(uint32_t id, uint32_t* size, std::vector<uint8_t>* out) {
        out->assign(*size, 0);
        void* data = out->data();
        return inv->QxGetObjPara(id, size, &data, 0);
    }
    CTesselMethodInvoker* inv = nullptr;
};

TEST_F(InvokerTest, EntryTablesFixTheirLengthOnTheFirstWrite) {
    struct Step {
        uint32_t id;
        uint32_t bytes;
        HRESULT hr;
    };
    // The rows run in order on one invoker and build on each other. A write of 0 bytes fixes no
    // length, which is why kSecond still takes 48 bytes right after it.
    const Step steps[] = {
        {kFirst, 48, S_OK},               // 3 entries
        {kFirst, 48, S_OK},               // new content
        {kFirst, 32, QX_E_INVALIDSIZE},   // another count
        {kFirst, 40, QX_E_INVALIDSIZE},   // no multiple of 16
        {kSecond, 40, QX_E_INVALIDSIZE},  // also as the first write
        {kSecond, 0, S_OK},               // allocates nothing
        {kSecond, 48, S_OK},
        {kThird, 12, QX_E_INVALIDSIZE},
        {kThird, 0, S_OK},
        {kBlock, 275, QX_E_INVALIDSIZE},
        {kBlock, 276, S_OK},
    };
    // The fill byte is the low byte of the length: 48 for 48 bytes, 20 for 276. The reads below
    // can then tell an accepted write from the refused ones of 32, 40 or 275 bytes.
    for (const Step& s : steps) EXPECT_EQ(Write(s.id, s.bytes, uint8_t(s.bytes)), s.hr) << std::hex << s.id << " " << std::dec << s.bytes;

    struct ReadCase {
        uint32_t id;
        uint32_t size;
        HRESULT hr;
        uint32_t sizeAfter;
    };
    // A buffer larger than the stored length is accepted and its size lowered, 64 to 48. One that
    // is too small is refused but still learns the length it needs, 40 to 48.
    const ReadCase reads[] = {
        {kFirst, 64, S_OK, 48},
        {kSecond, 40, QX_E_INVALIDSIZE, 48},
        {kThird, 16, QX_E_INVALIDOFFSET, 16},  // written with 0 bytes: no memory
        {kBlock, 275, QX_E_INVALIDSIZE, 276},
        {kBlock, 300, S_OK, 276},
    };
    for (const ReadCase& r : reads) {
        uint32_t size = r.size;
        std::vector<uint8_t> out;
        EXPECT_EQ(Read(r.id, &size, &out), r.hr) << std::hex << r.id;
        EXPECT_EQ(size, r.sizeAfter) << std::hex << r.id;
        if (r.hr == S_OK) {
            EXPECT_EQ(out[0], uint8_t(r.sizeAfter)) << "the last write's content";
        }
    }

    // kThird holds no memory after its write of 0 bytes, so this write has to allocate. The same
    // write passing afterwards shows that the failure left nothing behind.
    host.allocator.FailAll(true);
    EXPECT_EQ(Write(kThird, 16), QX_E_NOMEMORY);
    host.allocator.FailAll(false);
    EXPECT_EQ(Write(kThird, 16), S_OK);
}

// A write that fails fixes no length and keeps no memory: the array still
// reads as never written, and a first valid write of any length is taken.
TEST_F(InvokerTest, AFailedWriteChangesNothing) {
    struct Case {
        const char* what;
        uint32_t id, bytes;
        bool noMemory;  // else the data pointer is null
        HRESULT hr;
        uint32_t validBytes;
    };
    // validBytes differs from the failed length in each row, 32 against 48 in the first, so an
    // array that had kept the failed length would refuse the later write.
    const Case cases[] = {
        {"first table, null data", kFirst, 48, false, E_POINTER, 32},
        {"third table, null data", kThird, 8, false, E_POINTER, 16},
        {"second table, no memory", kSecond, 48, true, QX_E_NOMEMORY, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each row, because the valid write that ends a row keeps its memory.
        const size_t live = host.allocator.LiveBlocks();
        std::vector<uint8_t> data(c.bytes, 0x5A);
        host.allocator.FailAll(c.noMemory);
        EXPECT_EQ(inv->QxSetObjPara(c.id, c.bytes, c.noMemory ? data.data() : nullptr, 0), c.hr);
        host.allocator.FailAll(false);
        EXPECT_EQ(host.allocator.LiveBlocks(), live) << "nothing kept";

        uint32_t size = 64;
        std::vector<uint8_t> out;
        EXPECT_EQ(Read(c.id, &size, &out), QX_E_INVALIDOFFSET);
        EXPECT_EQ(size, 64u);
        void* p = nullptr;
        size = 1;
        EXPECT_EQ(inv->GetAddressPointer(c.id, &size, &p), E_POINTER) << "no entries to lend as an area";
        EXPECT_EQ(p, nullptr);

        ASSERT_EQ(Write(c.id, c.validBytes, 0x77), S_OK);
        size = 64;
        ASSERT_EQ(Read(c.id, &size, &out), S_OK);
        EXPECT_EQ(size, c.validBytes);
        EXPECT_EQ(out[0], 0x77);
        EXPECT_EQ(out[c.validBytes - 1], 0x77);
    }
}

TEST_F(InvokerTest, AreasAndParametersAsAreas) {
    void* p = nullptr;
    ASSERT_EQ(Write(kFirst, 32), S_OK);
    uint32_t size = 0;
    EXPECT_EQ(inv->GetAddressPointer(kFirst, &size, &p), QX_E_INVALIDPARAM) << "size query with a pointer";
    size = 32;
    EXPECT_EQ(inv->GetAddressPointer(kFirst, &size, &p), S_OK);
    size = 276;
    EXPECT_EQ(inv->GetAddressPointer(kBlock, &size, &p), S_OK);
    size = 8;
    EXPECT_EQ(inv->GetAddressPointer(kSecond, &size, &p), E_POINTER) << "no entries yet";
    EXPECT_EQ(inv->GetAddressPointer(0x00000005, &size, &p), QX_E_INVALIDPARAID);

    ASSERT_EQ(Set(inv, TESSEL_PID_TASKOID, kCallerId), S_OK);
    auto* caller = Make<CTesselExternalCaller>(kCallerId);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(inv, QX_STATE_SAFEOP), S_OK);
    struct Case {
        uint32_t size, area;
        HRESULT hr;
    };
    const Case cases[] = {{1, 0, S_OK}, {1, 1, S_OK}, {2, 0, QX_E_INVALIDSIZE}, {1, 2, QX_E_INVALIDPARAM}};
    // p is cleared for each row, so a pointer is given back just when this row's call delivered
    // one. The first row brings the invoker to OP, and neither a release nor a refused request
    // takes it out again.
    for (const Case& c : cases) {
        p = nullptr;
        EXPECT_EQ(inv->GetImagePtr(c.size, 0, c.area, &p), c.hr) << c.size << " bytes of area " << c.area;
        EXPECT_EQ(StateOf(inv), QX_STATE_OP) << "the first borrower brings it to OP";
        if (p) inv->ReleaseImagePtr(p);
    }
    EXPECT_EQ(inv->OpUsage(), 1);

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(inv->QueryInterface(&IID_IQxIoCyclic, &none), QX_E_NOINTERFACE);
    EXPECT_NE(Part<IQxCyclic>(inv, IID_IQxCyclic), nullptr);
    EXPECT_NE(Part<IQxWatchSource>(inv, IID_IQxWatchSource), nullptr);
}

TEST_F(InvokerTest, RegistersWithItsTaskForOp) {
    // SAFEOP is reached without any task. The step to OP is the one that looks for it: with no id
    // set it gives TESSEL_E_NOTASK, and with an id that has no object behind it QX_E_NOTFOUND.
    EXPECT_EQ(To(inv, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(To(inv, QX_STATE_OP), TESSEL_E_NOTASK);
    EXPECT_EQ(StateOf(inv), QX_STATE_SAFEOP);
    ASSERT_EQ(Set(inv, TESSEL_PID_TASKOID, kCallerId), S_OK);
    EXPECT_EQ(To(inv, QX_STATE_OP), QX_E_NOTFOUND);

    auto* caller = Make<CTesselExternalCaller>(kCallerId);
    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    // AddRef returns the new count, so one less is the count before the call; the Release that
    // follows restores it.
    const uint32_t refs = inv->AddRef() - 1;
    inv->Release();
    ASSERT_EQ(To(inv, QX_STATE_OP), S_OK);
    EXPECT_EQ(inv->AddRef() - 1, refs + 1) << "the caller's list holds it";
    inv->Release();
    EXPECT_EQ(Part<IQxRTimeTask>(caller, IID_IQxTask)->RunCycle(), S_OK);
    // Leaving OP takes the invoker off the caller's list, which gives the extra reference back.
    ASSERT_EQ(To(inv, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(inv->AddRef() - 1, refs);
    inv->Release();
}

}  // namespace
