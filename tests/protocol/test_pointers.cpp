// Served values reached in place, through a POINTER TO and through a
// REFERENCE TO: elements of arrays whose length a member holds, single bits
// of structures and of bit arrays, and the address a property answers. Asked
// as a client asks: through a router port, and over the loopback bridge.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"
#include "tests/protocol/kepblockentries.h"
#include "tests/protocol/kepfixture.h"
#include "tests/protocol/kepmethodrecord.h"
#include "tests/protocol/kepsymbolfixture.h"
#include "tests/protocol/protocoltest.h"
#include "testhost/keptestserver.h"

namespace {

using kepclient::Frame;
using kepclient::Payload;
using kepfixture::BlockEntries;

constexpr uint32_t kGroup = 0x4020;
constexpr uint16_t kServerPort = 851;
const kepclient::Address kServer{kepclient::kLocalNetId, kServerPort};

// Where the values lie in the served bytes.
enum : uint32_t {
    kDyn = 0, kPd = 16, kRd = 24, kPo = 32, kOuter = 48, kD1 = 64, kD2 = 72, kD8 = 80, kPd8 = 96, kM = 104,
    kPm = 128, kBits = 136, kPb = 144, kRb = 152, kBa = 160, kPba = 168, kRba = 176, kPs = 184, kDp = 192,
    kBytes = 224,
};

void Put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
uint16_t Get16(const uint8_t* at) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}
void PutAddress(uint8_t* at, const void* target) { std::memcpy(at, &target, sizeof target); }

// Anysize arrays, whose array type names the member holding their length
// ("QxArrayLengthIs"), with length members of 1, 2, 4 and 8 bytes and one
// of two dimensions, also inside a structure; a structure of bits (item
// flags 0x23, offsets in bits) and an ARRAY [0..15] OF BIT; a structure
// with a property; an anysize array of pointers. Each is a symbol of the X.
// program over served bytes, and most are reached again through a POINTER
// TO and a REFERENCE TO (symbol flag 0x4) that hold the address of the same
// bytes.
struct PointerTable {
    // Types are collected by GUID: each has its own, set before any type takes its copy.
    std::array<GUID, 24> g = [] {
        std::array<GUID, 24> guids;
        for (uint32_t i = 0; i < guids.size(); ++i) guids[i] = kepfixture::TestGuid(100 + i);
        return guids;
    }();
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype usint{"USINT", 1, 17, 17, nullptr, 0, nullptr};
    CKepAddBaseDatatype uintType{"UINT", 2, 18, 18, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype ulint{"ULINT", 8, 21, 21, nullptr, 0, nullptr};
    CKepAddBaseDatatype bit{"BIT", 1, 33, 33, nullptr, 0, nullptr};
    const KepAttributePair lengthIsN[1] = {{"QxArrayLengthIs", "n"}};

    CKepAddArrayDatatype anyInt{"ARRAY [0..0] OF INT", &intType, 0, 0, &g[0], 0, nullptr};
    CKepAddDataitem dynItems[2] = {CKepAddDataitem("n", &dint, 0), CKepAddDataitem("data", &anyInt, 4)};
    CKepAddStructDatatype dyn{"DYN", &g[1], 2, dynItems, 8, 0, nullptr};
    CKepAddDataitem dyn1Items[2] = {CKepAddDataitem("n", &usint, 0), CKepAddDataitem("data", &anyInt, 2)};
    CKepAddStructDatatype dyn1{"DYN1", &g[2], 2, dyn1Items, 6, 0, nullptr};
    CKepAddDataitem dyn2Items[2] = {CKepAddDataitem("n", &uintType, 0), CKepAddDataitem("data", &anyInt, 2)};
    CKepAddStructDatatype dyn2{"DYN2", &g[3], 2, dyn2Items, 6, 0, nullptr};
    CKepAddDataitem dyn8Items[2] = {CKepAddDataitem("n", &ulint, 0), CKepAddDataitem("data", &anyInt, 8)};
    CKepAddStructDatatype dyn8{"DYN8", &g[4], 2, dyn8Items, 12, 0, nullptr};
    CKepAddArrayDatatype twoLengths{&dint, 2, 0, &g[5], 0, nullptr};
    CKepAddArray2Datatype anyInt2{"ARRAY [0..0, 0..0] OF INT", &intType, 0, 0, 0, 0, &g[6], 0, nullptr};
    CKepAddDataitem dyn2dItems[2] = {CKepAddDataitem("n", &twoLengths, 0), CKepAddDataitem("data", &anyInt2, 8)};
    CKepAddStructDatatype dyn2d{"DYN2D", &g[7], 2, dyn2dItems, 8, 0, nullptr};
    CKepAddDataitem outerItems[2] = {CKepAddDataitem("k", &intType, 0), CKepAddDataitem("d", &dyn, 4)};
    CKepAddStructDatatype outer{"OUTER", &g[8], 2, outerItems, 12, 0, nullptr};
    CKepAddDataitem bitsItems[4] = {CKepAddDataitem("f0", &bit, 0), CKepAddDataitem("f1", &bit, 1),
                                    CKepAddDataitem("f9", &bit, 9), CKepAddDataitem("f15", &bit, 15)};
    CKepAddStructDatatype bits{"BITS", &g[9], 4, bitsItems, 2, 0, nullptr};
    CKepAddArrayDatatype bitArray{"ARRAY [0..15] OF BIT", &bit, 16, 0, &g[10], 0, nullptr};
    CKepAddDataitem psItems[1] = {CKepAddDataitem("pr", &intType, 0)};
    CKepAddStructDatatype ps{"PS", &g[11], 1, psItems, 2, 0, nullptr};
    CKepAddPointerDatatype pInt{&intType, &g[21], 0, nullptr};
    CKepAddArrayDatatype anyPointer{"ARRAY [0..0] OF POINTER TO INT", &pInt, 0, 0, &g[22], 0, nullptr};
    CKepAddDataitem dynpItems[2] = {CKepAddDataitem("n", &dint, 0), CKepAddDataitem("data", &anyPointer, 8)};
    CKepAddStructDatatype dynp{"DYNP", &g[23], 2, dynpItems, 8, 0, nullptr};
    CKepAddPointerDatatype pDyn{&dyn, &g[12], 0, nullptr};
    CKepAddReferenceDatatype rDyn{&dyn, &g[13], 0, nullptr};
    CKepAddPointerDatatype pOuter{&outer, &g[14], 0, nullptr};
    CKepAddPointerDatatype pDyn8{&dyn8, &g[15], 0, nullptr};
    CKepAddPointerDatatype pDyn2d{&dyn2d, &g[16], 0, nullptr};
    CKepAddPointerDatatype pBits{&bits, &g[17], 0, nullptr};
    CKepAddReferenceDatatype rBits{&bits, &g[18], 0, nullptr};
    CKepAddPointerDatatype pBitArray{&bitArray, &g[19], 0, nullptr};
    CKepAddReferenceDatatype rBitArray{&bitArray, &g[20], 0, nullptr};

    CKepAddSymbol symbols[19] = {
        {"X.", "dyn", &dyn, kGroup, kDyn, 0, nullptr},         {"X.", "pd", &pDyn, kGroup, kPd, 0, nullptr},
        {"X.", "rd", &rDyn, kGroup, kRd, 0x4, nullptr},        {"X.", "po", &pOuter, kGroup, kPo, 0, nullptr},
        {"X.", "outer", &outer, kGroup, kOuter, 0, nullptr},   {"X.", "d1", &dyn1, kGroup, kD1, 0, nullptr},
        {"X.", "d2", &dyn2, kGroup, kD2, 0, nullptr},          {"X.", "d8", &dyn8, kGroup, kD8, 0, nullptr},
        {"X.", "pd8", &pDyn8, kGroup, kPd8, 0, nullptr},       {"X.", "m", &dyn2d, kGroup, kM, 0, nullptr},
        {"X.", "pm", &pDyn2d, kGroup, kPm, 0, nullptr},        {"X.", "bits", &bits, kGroup, kBits, 0, nullptr},
        {"X.", "pb", &pBits, kGroup, kPb, 0, nullptr},         {"X.", "rb", &rBits, kGroup, kRb, 0x4, nullptr},
        {"X.", "ba", &bitArray, kGroup, kBa, 0, nullptr},      {"X.", "pba", &pBitArray, kGroup, kPba, 0, nullptr},
        {"X.", "rba", &rBitArray, kGroup, kRba, 0x4, nullptr}, {"X.", "ps", &ps, kGroup, kPs, 0, nullptr},
        {"X.", "dp", &dynp, kGroup, kDp, 0, nullptr},
    };

    PointerTable() {
        anyInt.SetAttributes(1, lengthIsN);
        anyInt2.SetAttributes(1, lengthIsN);
        anyPointer.SetAttributes(1, lengthIsN);
    }

    // The block as write 0xF00D sends it.
    std::vector<uint8_t> Block() {
        std::vector<CKepAddSymbol*> list;
        for (CKepAddSymbol& s : symbols) list.push_back(&s);
        void* raw = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(static_cast<uint32_t>(list.size()), list.data(), &raw), S_OK);
        if (!raw) return {};
        BlockEntries entries(static_cast<const uint8_t*>(raw));
        MemFree(raw);
        for (const char* f : {"f0", "f1", "f9", "f15"}) entries.SetItemFlags(entries.Type("BITS"), f, 0x23);
        // Sixteen one-bit elements in two bytes.
        std::vector<uint8_t>& array = entries.Type("ARRAY [0..15] OF BIT");
        Put32(array.data() + 16, 2);
        Put32(array.data() + 28, KepEntryU32(array.data() + 28) | KEP_TYPEFLAG_BITITEM);
        std::vector<uint8_t>& property = entries.Type("PS");
        entries.SetItemFlags(property, "pr", 0x43);
        entries.AddMethods(property, {MethodRecord(1, 2, 2, 0, {}, 2, "__getpr", "INT")});
        return entries.Join();
    }

    // The values: lengths 2 (3 in OUTER, 2 x 3 in X.m) with one element
    // more behind each array, which an index at the length must not reach.
    static void Fill(uint8_t* m) {
        std::memset(m, 0, kBytes);
        Put32(m + kDyn, 2);
        for (uint16_t i = 0; i < 3; ++i) Put16(m + kDyn + 4 + 2 * i, uint16_t(0x1111 * (i + 1)));
        PutAddress(m + kPd, m + kDyn);
        PutAddress(m + kRd, m + kDyn);
        PutAddress(m + kPo, m + kOuter);
        Put16(m + kOuter, 0x7777);
        Put32(m + kOuter + 4, 3);
        for (uint16_t i = 0; i < 4; ++i) Put16(m + kOuter + 8 + 2 * i, uint16_t(0xA1 + i));
        m[kD1] = 2;
        Put16(m + kD2, 2);
        const uint64_t highBitsSet = 0x100000002;  // only the low four bytes count
        std::memcpy(m + kD8, &highBitsSet, 8);
        for (uint16_t i = 0; i < 3; ++i) {
            Put16(m + kD1 + 2 + 2 * i, uint16_t(0x0101 * (i + 1)));
            Put16(m + kD2 + 2 + 2 * i, uint16_t(0x0101 * (i + 4)));
            Put16(m + kD8 + 8 + 2 * i, uint16_t(0x0101 * (i + 7)));
        }
        PutAddress(m + kPd8, m + kD8);
        Put32(m + kM, 2);
        Put32(m + kM + 4, 3);
        for (uint16_t i = 0; i < 7; ++i) Put16(m + kM + 8 + 2 * i, uint16_t(0x100 + (i / 3) * 16 + i % 3));
        PutAddress(m + kPm, m + kM);
        PutAddress(m + kPb, m + kBits);
        PutAddress(m + kRb, m + kBits);
        PutAddress(m + kPba, m + kBa);
        PutAddress(m + kRba, m + kBa);
        Put32(m + kDp, 2);
        for (uint32_t i = 0; i < 3; ++i) PutAddress(m + kDp + 8 + 8 * i, m + kDyn + 4 + 2 * i);
    }
};

std::vector<uint8_t> Name(const std::string& path) {
    std::vector<uint8_t> text(path.begin(), path.end());
    text.push_back(0);
    return text;
}

// The answer of a read or read-write: its code and, on success, its data.
struct Answer {
    uint32_t code = 0xFFFFFFFF;
    std::vector<uint8_t> data;
};
Answer AnswerOf(const std::optional<Frame>& f) {
    Answer a;
    if (!f) return a;
    a.code = f->Word(0);
    if (a.code == 0 && f->data.size() >= 8) a.data.assign(f->data.begin() + 8, f->data.end());
    return a;
}
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words) v.insert(v.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
    return v;
}
std::vector<uint8_t> Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

class PointerTest : public kepclient::KepFixture {
protected:
    void SetUp() override {
        KepFixture::SetUp();
        base.emplace(heap);  // watch tables live on the control base's memory
        PointerTable::Fill(memory);
        ASSERT_TRUE(server.AddMemoryArea(kGroup, 0, memory, sizeof memory));
        ASSERT_EQ(server.CreateWatchTables(10, 5), 0u);
        ASSERT_TRUE(QX_SUCCEEDED(port.Open(&host.server, kServerPort, kLumKindInvalid, false)));
        const auto written = client->Write(kServer, 0xF00D, 0, table.Block());
        ASSERT_TRUE(written);
        ASSERT_EQ(written->Word(0), 0u);
    }
    void TearDown() override {
        port.Close();
        server.DeleteWatchTables();
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "notifications give back what they held";
        base.reset();
        KepFixture::TearDown();
    }

    uint32_t Handle(const std::string& path) {
        const Answer a = AnswerOf(client->ReadWrite(kServer, 0xF003, 0, 4, Name(path)));
        EXPECT_EQ(a.code, 0u) << path;
        return a.data.size() == 4 ? KepEntryU32(a.data.data()) : 0;
    }
    Answer ByHandle(uint32_t handle, uint32_t length = 2) {
        return AnswerOf(client->Read(kServer, 0xF005, handle, length));
    }
    Answer ByName(const std::string& path, uint32_t length = 2) {
        return AnswerOf(client->ReadWrite(kServer, 0xF004, 0, length, Name(path)));
    }
    uint32_t Write(uint32_t handle, const std::vector<uint8_t>& data) {
        const auto f = client->Write(kServer, 0xF005, handle, data);
        return f ? f->Word(0) : 0xFFFFFFFF;
    }
    void Release(uint32_t handle) {
        const auto f = client->Write(kServer, 0xF006, handle, {});
        EXPECT_TRUE(f && f->Word(0) == 0);
    }
    std::vector<uint8_t> Memory() const { return {memory, memory + kBytes}; }

    // The samples of the notifications sent by one check of watch table 1:
    // {notification handle, value} in stream order.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Check(uint64_t time) {
        std::lock_guard<std::mutex> hold(port.lock);
        server.time = time;
        server.CheckWatchTable(time, 0);
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> samples;
        for (const qxtest::KepSentFrame& f : server.sent) {
            const uint8_t* p = f.payload.data() + 4;
            const uint32_t stamps = KepEntryU32(p);
            p += 4;
            for (uint32_t s = 0; s < stamps; ++s) {
                const uint32_t count = KepEntryU32(p + 8);
                p += 12;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint32_t size = KepEntryU32(p + 4);
                    samples.emplace_back(KepEntryU32(p), std::vector<uint8_t>(p + 8, p + 8 + size));
                    p += 8 + size;
                }
            }
        }
        server.sent.clear();
        return samples;
    }
    uint32_t Notify(const std::string& path, uint32_t length, uint32_t mode) {
        const auto f = client->AddNotification(kServer, 0xF005, Handle(path), length, mode, 0, 0);
        EXPECT_TRUE(f && f->Word(0) == 0) << path;
        return f ? f->Word(1) : 0;
    }

    qxtest::CountingAllocator heap;
    std::optional<qxprotocoltest::HeapBase> base;
    alignas(8) uint8_t memory[kBytes] = {};
    PointerTable table;
    qxtest::KepTestServer server;
    qxtest::KepTestServerPort port{server, kServerPort};
};

// Element i of an anysize dimension is element i; its length is read from
// its member at each access, and an index at that length answers 0x721
// by handle (made all the same), by name and on a write, which then
// changes nothing.
TEST_F(PointerTest, AnysizeElementsInPlaceAndThroughPointersAndReferences) {
    const struct {
        const char* what;
        const char* path;
        uint32_t code;
        uint32_t at;  // the element's bytes in served memory
        uint16_t value;
    } rows[] = {
        {"in place, first", "X.dyn.data[0]", 0, kDyn + 4, 0x1111},
        {"in place, last", "X.dyn.data[1]", 0, kDyn + 6, 0x2222},
        {"in place, index = length", "X.dyn.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"pointer, first", "X.pd^.data[0]", 0, kDyn + 4, 0x1111},
        {"pointer, last", "X.pd^.data[1]", 0, kDyn + 6, 0x2222},
        {"pointer, index = length", "X.pd^.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"reference, first", "X.rd.data[0]", 0, kDyn + 4, 0x1111},
        {"reference, last", "X.rd.data[1]", 0, kDyn + 6, 0x2222},
        {"reference, index = length", "X.rd.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"in a structure in place, last", "X.outer.d.data[2]", 0, kOuter + 12, 0xA3},
        {"in a structure behind a pointer, first", "X.po^.d.data[0]", 0, kOuter + 8, 0xA1},
        {"in a structure behind a pointer, last", "X.po^.d.data[2]", 0, kOuter + 12, 0xA3},
        {"in a structure behind a pointer, index = length", "X.po^.d.data[3]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"1-byte length", "X.d1.data[1]", 0, kD1 + 4, 0x0202},
        {"1-byte length, index = length", "X.d1.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"2-byte length", "X.d2.data[1]", 0, kD2 + 4, 0x0505},
        {"2-byte length, index = length", "X.d2.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"8-byte length", "X.d8.data[1]", 0, kD8 + 10, 0x0808},
        {"8-byte length, its high bytes do not count", "X.d8.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"8-byte length behind a pointer", "X.pd8^.data[1]", 0, kD8 + 10, 0x0808},
        {"8-byte length behind a pointer, index = length", "X.pd8^.data[2]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"two dimensions, last of both", "X.m.data[1,2]", 0, kM + 8 + 10, 0x0112},
        {"two dimensions, row 0", "X.m.data[0, 1]", 0, kM + 8 + 2, 0x0101},
        {"two dimensions, first index = its length", "X.m.data[2,0]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"two dimensions, second index = its length", "X.m.data[0,3]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"two dimensions behind a pointer", "X.pm^.data[1,2]", 0, kM + 8 + 10, 0x0112},
        {"two dimensions behind a pointer, index = length", "X.pm^.data[1,3]", KEPERR_INVALIDARRAYIDX, 0, 0},
        {"the pointer followed is an anysize element", "X.dp.data[1]^", 0, kDyn + 6, 0x2222},
        {"the pointer followed is an anysize element, index = length", "X.dp.data[2]^", KEPERR_INVALIDARRAYIDX, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.path);
        const uint32_t handle = Handle(r.path);
        ASSERT_NE(handle, 0u);
        const Answer byHandle = ByHandle(handle);
        const Answer byName = ByName(r.path);
        EXPECT_EQ(byHandle.code, r.code);
        EXPECT_EQ(byName.code, r.code);
        std::vector<uint8_t> expected = Memory();
        if (r.code == 0) {
            EXPECT_EQ(byHandle.data, Le16(r.value));
            EXPECT_EQ(byName.data, Le16(r.value));
            Put16(expected.data() + r.at, uint16_t(~r.value));
        }
        EXPECT_EQ(Write(handle, Le16(uint16_t(~r.value))), r.code);
        EXPECT_EQ(Memory(), expected) << "the element alone is written";
        PointerTable::Fill(memory);
        Release(handle);
    }
}

// A handle made while its index lay inside: the length shrinks under it and
// grows back; with two dimensions the inner length also moves the element.
TEST_F(PointerTest, AnysizeLengthIsReadAtEveryAccess) {
    for (const char* path : {"X.dyn.data[1]", "X.pd^.data[1]", "X.rd.data[1]"}) {
        SCOPED_TRACE(path);
        const uint32_t handle = Handle(path);
        EXPECT_EQ(ByHandle(handle).data, Le16(0x2222));
        Put32(memory + kDyn, 1);
        EXPECT_EQ(ByHandle(handle).code, KEPERR_INVALIDARRAYIDX);
        EXPECT_EQ(Write(handle, {0, 0}), KEPERR_INVALIDARRAYIDX);
        EXPECT_EQ(Get16(memory + kDyn + 6), 0x2222);
        Put32(memory + kDyn, 3);
        EXPECT_EQ(ByHandle(handle).data, Le16(0x2222));
        PointerTable::Fill(memory);
        Release(handle);
    }
    const uint32_t handle = Handle("X.pm^.data[1,0]");
    EXPECT_EQ(ByHandle(handle).data, Le16(0x0110)) << "three to a row";
    Put32(memory + kM + 4, 2);
    EXPECT_EQ(ByHandle(handle).data, Le16(0x0102)) << "two to a row: linear index 2";
}

// An anysize array named whole takes no bytes: the path an online change
// rebuilds for it names the array, not the member that ends where it starts.
TEST_F(PointerTest, AnysizeArrayNamedWholeKeepsItsPath) {
    for (const char* path : {"X.dyn.data", "X.outer.d.data"}) {
        const uint32_t handle = Handle(path);
        char rebuilt[64] = {};
        std::lock_guard<std::mutex> hold(port.lock);
        EXPECT_EQ(server.GetDynSymbolPath(server.KepGetDynSymbolArrayEntry(handle, nullptr), rebuilt, sizeof rebuilt,
                                          nullptr),
                  0u);
        EXPECT_STREQ(rebuilt, path);
    }
}

// Notifications read the element as the requests do: on change only when
// the element itself changes; cyclic at every check.
TEST_F(PointerTest, AnysizeElementNotifications) {
    const uint32_t onChange = Notify("X.pd^.data[1]", 2, 4);
    const uint32_t cyclic = Notify("X.dyn.data[1]", 2, 3);
    using Samples = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
    EXPECT_EQ(Check(10), (Samples{{onChange, Le16(0x2222)}, {cyclic, Le16(0x2222)}}));
    Put16(memory + kDyn + 4, 0x0BAD);  // element 0
    EXPECT_EQ(Check(20), (Samples{{cyclic, Le16(0x2222)}}));
    Put16(memory + kDyn + 6, 0x0202);
    EXPECT_EQ(Check(30), (Samples{{onChange, Le16(0x0202)}, {cyclic, Le16(0x0202)}}));
}

// A bit in a structure or a bit array, in place, behind a pointer and behind
// a reference: its address {group, bit offset, 1}, read as one byte 0 or 1,
// written alone from bit 0 of a 1-byte write, over 00 and over FF.
TEST_F(PointerTest, BitsInPlaceAndThroughPointersAndReferences) {
    const struct {
        const char* what;
        const char* path;
        uint32_t byte, bit;
        uint32_t group, offset;  // as 0xF007 answers them
    } rows[] = {
        {"structure in place", "X.bits.f1", kBits, 1, 0x4021, kBits * 8 + 1},
        {"structure in place, first bit", "X.bits.f0", kBits, 0, 0x4021, kBits * 8},
        {"structure in place, last bit", "X.bits.f15", kBits + 1, 7, 0x4021, kBits * 8 + 15},
        {"structure behind a pointer", "X.pb^.f9", kBits + 1, 1, 0xF01A, 9},
        {"structure behind a pointer, first bit", "X.pb^.f0", kBits, 0, 0xF01A, 0},
        {"structure behind a pointer, last bit", "X.pb^.f15", kBits + 1, 7, 0xF01A, 15},
        {"structure behind a reference", "X.rb.f1", kBits, 1, 0xF01B, 1},
        {"structure behind a reference, last bit", "X.rb.f15", kBits + 1, 7, 0xF01B, 15},
        {"bit array in place", "X.ba[10]", kBa + 1, 2, 0x4021, kBa * 8 + 10},
        {"bit array in place, first bit", "X.ba[0]", kBa, 0, 0x4021, kBa * 8},
        {"bit array behind a pointer", "X.pba^[10]", kBa + 1, 2, 0xF01A, 10},
        {"bit array behind a pointer, last bit of a byte", "X.pba^[7]", kBa, 7, 0xF01A, 7},
        {"bit array behind a pointer, first bit of a byte", "X.pba^[8]", kBa + 1, 0, 0xF01A, 8},
        {"bit array behind a reference", "X.rba[15]", kBa + 1, 7, 0xF01B, 15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.path);
        const Answer info = AnswerOf(client->ReadWrite(kServer, 0xF007, 0, 12, Name(r.path)));
        EXPECT_EQ(info.code, 0u);
        EXPECT_EQ(info.data, Words({r.group, r.offset, 1}));
        const uint32_t handle = Handle(r.path);
        const uint8_t mask = uint8_t(1u << r.bit);
        for (const uint8_t before : {uint8_t(0x00), uint8_t(0xFF)}) {
            const bool set = before != 0;
            memory[r.byte] = before;
            std::vector<uint8_t> expected = Memory();
            EXPECT_EQ(ByHandle(handle, 4).data, std::vector<uint8_t>{uint8_t(set)});
            EXPECT_EQ(ByName(r.path, 4).data, std::vector<uint8_t>{uint8_t(set)});
            // Bit 0 of the data is the value; the others are ignored.
            EXPECT_EQ(Write(handle, {uint8_t(set ? 0xFE : 0x01)}), 0u);
            expected[r.byte] = uint8_t(set ? before & ~mask : before | mask);
            EXPECT_EQ(Memory(), expected) << "the neighbouring bits stay";
            EXPECT_EQ(ByHandle(handle).data, std::vector<uint8_t>{uint8_t(!set)});
        }
        EXPECT_EQ(Write(handle, {1, 1}), KEPERR_INVALIDSIZE);
        EXPECT_EQ(ByHandle(handle, 0).code, KEPERR_INVALIDSIZE);
        PointerTable::Fill(memory);
        Release(handle);
    }
}

// An on-change notification on a bit sends the bit's own changes only.
TEST_F(PointerTest, BitNotificationsFollowTheBitAlone) {
    uint64_t time = 0;
    for (const char* path : {"X.pb^.f9", "X.bits.f9"}) {
        SCOPED_TRACE(path);
        server.time = time;
        const uint32_t n = Notify(path, 1, 4);
        using Samples = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
        EXPECT_EQ(Check(time += 10), (Samples{{n, {0}}}));
        memory[kBits + 1] = 0xFD;  // every bit of its byte but its own
        memory[kBits] = 0xFF;
        EXPECT_EQ(Check(time += 10), Samples{});
        memory[kBits + 1] = 0xFF;
        // A change is sent with the next check's stream.
        EXPECT_EQ(Check(time += 10), Samples{});
        EXPECT_EQ(Check(time += 10), (Samples{{n, {1}}}));
        const auto deleted = client->DelNotification(kServer, n);
        EXPECT_TRUE(deleted && deleted->Word(0) == 0);
        PointerTable::Fill(memory);
    }
}

// A property reached without a pointer answers the property group, offset 0
// and its size on 0xF007, as its composed symbol entry (0xF009) does.
TEST_F(PointerTest, PropertyWithoutAChainAnswersThePropertyGroup) {
    const Answer info = AnswerOf(client->ReadWrite(kServer, 0xF007, 0, 12, Name("X.ps.pr")));
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.data, Words({0xF019, 0, 2}));
    const Answer entry = AnswerOf(client->ReadWrite(kServer, 0xF009, 0, 1000, Name("X.ps.pr")));
    ASSERT_EQ(entry.code, 0u);
    ASSERT_GE(entry.data.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(entry.data.begin() + 4, entry.data.begin() + 16), Words({0xF019, 0, 2}));
}

// The cases as a client outside the process sends them, over the loopback
// bridge: a download, an anysize element behind a pointer, a bit behind a
// pointer written and read, and the property's address.
TEST_F(PointerTest, OverTheBridge) {
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    const int fd = kepclient::Connect(tcp);
    ASSERT_GE(fd, 0);
    uint32_t invoke = 500;
    auto ask = [&](uint16_t command, const std::vector<uint8_t>& payload) {
        Frame f;
        f.target = kServer;
        f.source = {kepclient::kLocalNetId, 40000};
        f.command = command;
        f.flags = kepclient::kFlagKep;
        f.invoke = ++invoke;
        f.data = payload;
        EXPECT_TRUE(kepclient::SendAll(fd, f.Encode()));
        std::optional<Frame> answer = kepclient::ReadFrame(fd);
        EXPECT_TRUE(answer && answer->invoke == invoke);
        return answer;
    };
    auto readWrite = [&](uint32_t group, uint32_t readLength, const std::string& path) {
        const std::vector<uint8_t> name = Name(path);
        return AnswerOf(ask(kepclient::kReadWrite,
                            Payload().U32(group).U32(0).U32(readLength).U32(uint32_t(name.size())).Bytes(name).Get()));
    };
    auto write = [&](uint32_t group, uint32_t offset, const std::vector<uint8_t>& data) {
        const auto f = ask(kepclient::kWrite, Payload().U32(group).U32(offset).U32(uint32_t(data.size())).Bytes(data).Get());
        return f ? f->Word(0) : 0xFFFFFFFF;
    };

    EXPECT_EQ(write(0xF00D, 0, table.Block()), 0u);
    EXPECT_EQ(readWrite(0xF004, 2, "X.pd^.data[1]").data, Le16(0x2222));
    EXPECT_EQ(readWrite(0xF004, 2, "X.pd^.data[2]").code, KEPERR_INVALIDARRAYIDX);

    // The bridge's thread serves the port: the served bytes are touched under the port's lock.
    {
        std::lock_guard<std::mutex> hold(port.lock);
        memory[kBits + 1] = 0x00;
    }
    const Answer handle = readWrite(0xF003, 4, "X.pb^.f9");
    ASSERT_EQ(handle.data.size(), 4u);
    EXPECT_EQ(write(0xF005, KepEntryU32(handle.data.data()), {1}), 0u);
    {
        std::lock_guard<std::mutex> hold(port.lock);
        EXPECT_EQ(memory[kBits + 1], 0x02);
    }
    const Answer bit = AnswerOf(ask(kepclient::kRead, Payload().U32(0xF005).U32(KepEntryU32(handle.data.data())).U32(4).Get()));
    EXPECT_EQ(bit.data, std::vector<uint8_t>{1});

    EXPECT_EQ(readWrite(0xF007, 12, "X.ps.pr").data, Words({0xF019, 0, 2}));
    ::close(fd);
}

}  // namespace
