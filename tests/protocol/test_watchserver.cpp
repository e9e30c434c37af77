// Symbol server core: handle checks, values by handle and by index group,
// dynamic entries, replies and the entries a caller asks for by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/platform/os_regstore.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "framework/registry.h"
#include "protocoltest.h"
#include "kepsymbolfixture.h"
#include "testhost/keptestserver.h"

namespace {

using kepfixture::kGroup;

// Drives a symbol server through its calls: handles are resolved, values read and written through
// them, entries and type names fetched, replies delivered and handles released. The base fixture
// supplies a counting heap. The derived one adds a server with a loaded table and a pointer
// variable registered as memory, and its helpers build dynamic entries by hand, so chains can be
// tested without parsing a path. A handle carries the table version in its top byte and an index
// below it, with 0x00800000 marking a dynamic entry. Expected values rest on the fixture's fixed
// byte offsets, so moving a symbol there breaks several tests at once.
class WatchServerTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    // Built from heap, so it must stay declared after it; members are destroyed in reverse order,
    // which lets the heap outlive its use.
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(WatchServerTest, HandleChecksBeforeAndAfterATable) {
    {
        // The inner block ends the server's life before the live blocks are counted; without it
        // the table would still be allocated at that check.
        kepfixture::FixtureServer fx;
        qxtest::KepTestServer& server = fx.server;
        EXPECT_FALSE(server.IsLoaded());
        // A static handle, a dynamic one and zero all get the same answer while there is no table,
        // so neither the version nor the index is judged yet.
        for (uint32_t handle : {0x01000003u, 0x01800000u, 0u})
            EXPECT_EQ(server.CheckHandle(handle, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND) << std::hex << handle;

        ASSERT_EQ(fx.Load(), 0u);
        ASSERT_TRUE(server.IsLoaded());
        KepSymbolSlot* slot = nullptr;
        ASSERT_EQ(server.CheckHandle(0x01000003, &slot, nullptr), 0u);
        // The name starts at byte 30 of a symbol entry. Index 3 is MAIN.i16 because the order is
        // arr, b, d, i16, st, x3.
        EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(slot->entry + 30), "MAIN.i16"), 0) << "name order";
        // The top byte is 2 while the first loaded table has version 1. Index 3 itself would be
        // valid, so the version alone causes the refusal.
        EXPECT_EQ(server.CheckHandle(0x02000003, nullptr, nullptr), KEPERR_SYMBOLVERSIONINVALID);
        // The six static symbols take indexes 0 to 5, so 6 is the first one past the end.
        EXPECT_EQ(server.CheckHandle(0x01000006, nullptr, nullptr), KEPERR_INVALIDOFFSET);
        EXPECT_EQ(server.CheckHandle(0x01800000, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND) << "a free entry";
        // The fourth argument replaces the answer for a free dynamic entry; left out, the answer
        // is KEPERR_SYMBOLNOTFOUND as in the check before.
        EXPECT_EQ(server.CheckHandle(0x01800000, nullptr, nullptr, KEPERR_INVALIDOFFSET), KEPERR_INVALIDOFFSET)
            << "a free entry in add notification";
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "the table goes with the server";
}

// Static handles in name order.
constexpr uint32_t kArr = 0x01000000, kB = 0x01000001, kD = 0x01000002, kI16 = 0x01000003, kSt = 0x01000004,
                   kX3 = 0x01000005;

class LoadedServerTest : public WatchServerTest {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests may rely on both the
    // pointer area and the table being there.
    void SetUp() override {
        ASSERT_TRUE(server.AddMemoryArea(kGroup, kPointerAt, pointerVariable, sizeof pointerVariable));
        ASSERT_EQ(fx.Load(), 0u);
    }

    // The buffer is prefilled with 0xEE so that bytes the server did not write do not pass for
    // zeros. On success it is cut to the length the server reported; on failure it keeps the
    // requested length, so only the result code is meaningful then.
    uint32_t Read(uint32_t handle, uint32_t length, std::vector<uint8_t>* out) {
        out->assign(length, 0xEE);
        uint32_t n = length;
        const uint32_t r = server.ReadByGroup(KEPIG_SYM_VALBYHND, handle, &n, out->data());
        if (r == 0) out->resize(n);
        return r;
    }
    // The length sent is the number of bytes in data, so a test picks a size case just by the
    // length of its list.
    uint32_t Write(uint32_t group, uint32_t handle, std::vector<uint8_t> data) {
        return server.WriteByGroup(group, handle, static_cast<uint32_t>(data.size()), data.data());
    }
    // A dynamic entry made by hand (the parser makes them in the server),
    // belonging to MAIN.d's slot.
    KepDynSymbol* Entry(uint32_t group, uint32_t offset, uint32_t size) {
        KepDynSymbol* e = server.AllocDynSymbol(nullptr, nullptr);
        EXPECT_NE(e, nullptr);
        // One reference means a single ReleaseHandle gives the entry back; a test that needs a
        // shared entry raises this itself.
        e->references = 1;
        e->group = group;
        e->offset = offset;
        e->size = size;
        // Masking off the version byte leaves index 2, the place of MAIN.d in the handle array. A
        // null slot would make reads answer KEPERR_SYMBOLNOTACTIVE.
        e->slot = server.table->handles[kD & 0xFFFFFF];
        e->pathLength = 1;  // as published: its number names it
        return e;
    }
    // Copies out of the fixture's own values only; the pointer variable is separate storage
    // although its offset follows directly behind them.
    std::vector<uint8_t> Memory(uint32_t at, uint32_t n) { return {fx.values + at, fx.values + at + n}; }
    // Stores the address itself, not what it points to. The variable is a byte array, hence the
    // memcpy instead of a pointer assignment.
    void Point(const void* target) { std::memcpy(pointerVariable, &target, sizeof target); }

    // A pointer variable of its own behind the fixture's values.
    static constexpr uint32_t kPointerAt = kepfixture::kAreaBytes;
    kepfixture::FixtureServer fx;
    // Refers into fx, so it has to be declared after it.
    qxtest::KepTestServer& server = fx.server;
    uint8_t pointerVariable[sizeof(void*)] = {};
};

TEST_F(WatchServerTest, BeforeATableEveryValueAnswersNotFound) {
    // Hides the fixture's loaded server; this one has no table, which is the state under test.
    qxtest::KepTestServer server;
    uint8_t buffer[8];
    uint32_t n = sizeof buffer;
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_VALBYHND, kI16, &n, buffer), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_VERSION, 0, &n, buffer), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(server.WriteByGroup(KEPIG_SYM_VALBYHND, kI16, 2, buffer), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(server.GetSymbolEntries("", &n, buffer), KEPERR_SYMBOLNOTFOUND);
    uint32_t gos[3];
    EXPECT_EQ(server.GetGroupOffsetSize(kI16, gos), KEPERR_SYMBOLNOTFOUND);
}

TEST_F(LoadedServerTest, ValuesByHandle) {
    // Each byte holds its own offset, so an expected value shows where it was read: Memory(48, 3)
    // is {48, 49, 50}.
    for (uint8_t i = 0; i < kepfixture::kAreaBytes; ++i) fx.values[i] = i;
    std::vector<uint8_t> got;
    ASSERT_EQ(Read(kX3, 8, &got), 0u);
    EXPECT_EQ(got, Memory(48, 3)) << "a 3-byte symbol answers 3 bytes";
    ASSERT_EQ(Read(kSt, 5, &got), 0u);
    EXPECT_EQ(got, Memory(32, 5)) << "the read length cuts";

    // Reads and writes treat a wrong length differently: a read that is too long is shortened to
    // the symbol, a write that is too long is refused whole. Five bytes for the 4-byte MAIN.d must
    // therefore leave 20 to 23 as they were.
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kD, {1, 2, 3, 4, 5}), KEPERR_INVALIDSIZE);
    EXPECT_EQ(Memory(20, 4), (std::vector<uint8_t>{20, 21, 22, 23}));
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kD, {0xA1, 0xA2}), 0u);
    EXPECT_EQ(Memory(20, 4), (std::vector<uint8_t>{0xA1, 0xA2, 22, 23})) << "two bytes change, two stay";

    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kX3, {9, 8, 7}), 0u);
    EXPECT_EQ(Memory(48, 3), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(LoadedServerTest, OneBitSymbol) {
    // All bits but bit 0 are set, so a write that touched its neighbours would show.
    fx.values[16] = 0xFE;  // MAIN.b is bit 0 of byte 16
    std::vector<uint8_t> got;
    ASSERT_EQ(Read(kB, 4, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{0}));
    // Bit 0 of 0x03 is 1, so 0xFE becomes 0xFF. Storing the whole byte would leave 0x03 instead.
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kB, {0x03}), 0u);
    EXPECT_EQ(fx.values[16], 0xFF) << "only the bit changes, from bit 0 of the data";
    ASSERT_EQ(Read(kB, 1, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{1}));
    // A bit still needs one byte in the caller's buffer, so length 0 is refused, and so is a write
    // of two bytes.
    EXPECT_EQ(Read(kB, 0, &got), KEPERR_INVALIDSIZE);
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kB, {0, 0}), KEPERR_INVALIDSIZE);
    // Bit 0 of 0x02 is 0, so this clears the symbol; treating any nonzero byte as true would set
    // it.
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kB, {0x02}), 0u);
    EXPECT_EQ(fx.values[16], 0xFE);
}

TEST_F(LoadedServerTest, TypedWriteKeepsWhatNoMemberCovers) {
    std::vector<uint8_t> value(16, 0xAA);
    // MAIN.st covers bytes 32 to 47: the DINT a in 32 to 35 and the LREAL b in 40 to 47. Bytes 36
    // to 39 belong to no member, and a typed write leaves them at their old zeros.
    EXPECT_EQ(Write(KEPIG_SYM_TYPEDBYHND, kSt, value), 0u);
    EXPECT_EQ(Memory(32, 16), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                                    0xAA, 0xAA, 0xAA}))
        << "the gap between a and b is no member";
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, kSt, value), 0u);
    EXPECT_EQ(Memory(32, 16), value) << "an untyped write copies every byte";
}

TEST_F(LoadedServerTest, GroupsAndVersion) {
    uint8_t buffer[4] = {};
    uint32_t n = sizeof buffer;
    ASSERT_EQ(server.ReadByGroup(KEPIG_SYM_VERSION, 0, &n, buffer), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buffer[0], 1);
    // The version read cut n down to 1, so the capacity is put back before the next call.
    n = sizeof buffer;
    // A symbol group that does not support the operation answers KEPERR_INCOMPATIBLE, while a
    // group this call does not serve answers KEPERR_INVALIDGRP. The latter holds for kGroup even
    // though memory is registered under it.
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_DEREF, 0, &n, buffer), KEPERR_INCOMPATIBLE);
    EXPECT_EQ(server.ReadByGroup(kGroup, 0, &n, buffer), KEPERR_INVALIDGRP);
    EXPECT_EQ(server.WriteByGroup(KEPIG_SYM_PROPERTY, 0, 1, buffer), KEPERR_INCOMPATIBLE);
    EXPECT_EQ(server.WriteByGroup(kGroup, 0, 1, buffer), KEPERR_INVALIDGRP);

    // A second full download: handles of the first answer 0x711.
    ASSERT_EQ(fx.Load(), 0u);
    n = sizeof buffer;
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_VALBYHND, kI16, &n, buffer), KEPERR_SYMBOLVERSIONINVALID);
    // Adding 0x01000000 raises the version byte from 1 to 2, giving 0x02000003, the same symbol in
    // the second table.
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_VALBYHND, kI16 + 0x01000000, &n, buffer), 0u);
}

TEST_F(LoadedServerTest, UnmappedSymbolAnswersNoData) {
    // Installs the same symbols as the fixture's server but registers no area. The handle
    // resolves, its address does not, and that must be told apart from an unknown symbol.
    qxtest::KepTestServer bare;  // no memory registered
    const std::vector<uint8_t> block = fx.set.Block();
    ASSERT_EQ(bare.InstallBlock(block.data(), block.size()), 0u);
    uint8_t buffer[4];
    uint32_t n = sizeof buffer;
    EXPECT_EQ(bare.ReadByGroup(KEPIG_SYM_VALBYHND, kD, &n, buffer), KEPERR_INVALIDDATA);
    EXPECT_EQ(bare.WriteByGroup(KEPIG_SYM_VALBYHND, kD, 4, buffer), KEPERR_INVALIDDATA);
}

TEST_F(LoadedServerTest, DynamicElementsAndChains) {
    // arr[3]: bytes 4..5 of MAIN.arr.
    fx.values[4] = 0x34;
    fx.values[5] = 0x12;
    // The array starts at offset 0 and its first index is 1, so arr[3] lies at (3 - 1) * 2 = 4.
    // Asking for 8 bytes returns the two of the element.
    KepDynSymbol* element = Entry(kGroup, 4, 2);
    std::vector<uint8_t> got;
    ASSERT_EQ(Read(element->handle, 8, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, element->handle, {1, 2, 3}), KEPERR_INVALIDSIZE);

    // The pointer variable followed to a 4-byte element at offset 2 behind where it points.
    KepDynSymbol* chain = Entry(kGroup, kPointerAt, 8);
    // The first link says where the pointer is stored. In the 0xF014 link behind it the offset
    // counts from the address found there, and its size is what a read returns.
    KepDynSymbol* target = Entry(0xF014, 2, 4);
    chain->next = target;
    uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    auto point = [&](const void* p) { Point(p); };

    // With the pointer at byte 20 and offset 2 the element is bytes 22 to 25. It runs past the end
    // of MAIN.d, which is accepted because the check is against the memory area, not against a
    // symbol.
    point(fx.values + 20);  // MAIN.d, inside the area
    std::memcpy(fx.values + 22, "\x01\x02\x03\x04", 4);
    ASSERT_EQ(Read(chain->handle, 8, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
    uint32_t gos[3];
    ASSERT_EQ(server.GetGroupOffsetSize(chain->handle, gos), 0u);
    EXPECT_EQ(gos[0], 0xF014u);
    EXPECT_EQ(gos[2], 4u) << "the last link of the chain";

    // The element would cover bytes 2 to 5 of words, the end of words[0] and the start of
    // words[1], which is why both are checked after the refused write.
    point(words);  // a peer pointed it outside every registered area
    EXPECT_EQ(Read(chain->handle, 4, &got), KEPERR_INVALIDACCESS);
    EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, chain->handle, {0, 0, 0, 0}), KEPERR_INVALIDACCESS);
    EXPECT_EQ(words[0], 0x11111111u);
    EXPECT_EQ(words[1], 0x22222222u) << "nothing written behind the pointer";
    // Four bytes from offset 2 behind this address end two bytes past the area, although the
    // pointer itself lies inside it.
    point(fx.values + kepfixture::kAreaBytes - 4);  // the element would run past the area
    EXPECT_EQ(Read(chain->handle, 4, &got), KEPERR_INVALIDACCESS);
    // Null gets no answer of its own: with the offset added it is just another address outside the
    // areas.
    point(nullptr);
    EXPECT_EQ(Read(chain->handle, 4, &got), KEPERR_INVALIDACCESS);
}

// Pointers a peer set near the last address there is: what a chain adds
// behind them would wrap round to the bottom of memory. Each answers as an
// address outside the areas does.
TEST_F(LoadedServerTest, ChainsThatWouldWrapPastTheTopOfMemory) {
    const uint32_t kHeld = 40;  // a pointer-sized word in the area, in MAIN.st
    // The pointer will be UINTPTR_MAX, and adding the offset 2 would wrap to address 1.
    KepDynSymbol* member = Entry(kGroup, kPointerAt, 8);
    member->next = Entry(0xF014, 2, 4);
    KepDynSymbol* twice = Entry(kGroup, kPointerAt, 8);
    // With this flag the address found in the pointer variable is read as a pointer once more. The
    // variable leads to byte 40, which holds UINTPTR_MAX - 1, and offset 2 behind that would wrap
    // to 0.
    twice->flags = KEP_DYNFLAG_DEREF;
    twice->next = Entry(0xF014, 2, 4);
    // Two-byte elements, index 3, their count the u32 at 20 (4).
    const uint32_t anysize[4] = {3, 0, 0, 2};
    const uint32_t four = 4;
    // A count of 4 lets index 3 pass the length check, so the address calculation is what has to
    // refuse the access.
    std::memcpy(fx.values + 20, &four, 4);
    // The index adds 3 * 2 = 6 bytes to UINTPTR_MAX - 3, which would wrap to 2.
    KepDynSymbol* indexed = Entry(kGroup, kPointerAt, 8);
    indexed->next = Entry(0xF014, 0, 2);
    indexed->next->flags = 1u << KEP_DYNFLAG_ANYSIZE_SHIFT;
    std::memcpy(indexed->next->area, anysize, sizeof anysize);
    indexed->next->secondary = Entry(kGroup, 20, 4);
    // The element's own pointer is good; its count sits behind the peer's pointer.
    KepDynSymbol* counted = Entry(kGroup, kHeld, 8);
    counted->next = Entry(0xF014, 0, 2);
    counted->next->flags = 1u << KEP_DYNFLAG_ANYSIZE_SHIFT;
    std::memcpy(counted->next->area, anysize, sizeof anysize);
    counted->next->secondary = Entry(kGroup, kPointerAt, 8);
    counted->next->secondary->next = Entry(0xF014, 4, 4);

    const uintptr_t values = reinterpret_cast<uintptr_t>(fx.values);
    const struct {
        const char* what;
        KepDynSymbol* chain;
        uintptr_t pointer;  // in the pointer variable
        uintptr_t held;     // at kHeld
    } cases[] = {
        {"a member behind the pointer", member, UINTPTR_MAX, 0},
        {"a pointer dereferenced once more", twice, values + kHeld, UINTPTR_MAX - 1},
        {"an anysize index", indexed, UINTPTR_MAX - 3, 0},
        {"the length member of an anysize element", counted, UINTPTR_MAX, values},
    };
    // Both pointers are rewritten for each case, so no case depends on the one before. Bytes 40 to
    // 47 do not touch the count at 20.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied as integers because these addresses point to no object.
        std::memcpy(pointerVariable, &c.pointer, sizeof c.pointer);
        std::memcpy(fx.values + kHeld, &c.held, sizeof c.held);
        std::vector<uint8_t> got;
        EXPECT_EQ(Read(c.chain->handle, 4, &got), KEPERR_INVALIDACCESS);
        EXPECT_EQ(Write(KEPIG_SYM_VALBYHND, c.chain->handle, {0, 0}), KEPERR_INVALIDACCESS);
    }
}

// The area check itself must not wrap: the bytes from an address near the
// top, as many as would reach round to an area low in memory, are in none.
TEST_F(WatchServerTest, AreaCheckNeverWrapsRoundTheTop) {
    qxtest::KepTestServer server;
    // Never read: the check only compares addresses.
    const auto at = [](uintptr_t address) { return reinterpret_cast<void*>(address); };
    // The area check needs no symbol table, only the registered range 0x1000 to 0x10FF.
    ASSERT_TRUE(server.AddMemoryArea(kGroup, 0, at(0x1000), 0x100));
    // 0x10F0 + 0x10 is 0x1100, exactly the end of the area, which still fits; one byte more does
    // not.
    EXPECT_TRUE(server.InMemoryArea(at(0x10F0), 0x10));
    EXPECT_FALSE(server.InMemoryArea(at(0x10F0), 0x11));
    // The start lies 0x2000 below the area, modulo the width of an address. A check that adds the
    // length to that difference gets 0x10, which is under 0x100, and would wrongly accept the
    // range.
    EXPECT_FALSE(server.InMemoryArea(at(UINTPTR_MAX - 0xFFF), 0x2010))
        << "0x2010 bytes from there come round to 0x10 in 64 bits";
}

TEST_F(LoadedServerTest, AnysizeIndexBeyondItsLength) {
    // Two-byte elements behind a pointer; their count is the u32 at 20.
    KepDynSymbol* chain = Entry(kGroup, kPointerAt, 8);
    KepDynSymbol* element = Entry(0xF014, 0, 2);
    KepDynSymbol* count = Entry(kGroup, 20, 4);
    chain->next = element;
    // The secondary entry says where the element count is found. It is resolved on its own, here
    // directly in kGroup, and not through the pointer of the chain.
    element->secondary = count;
    element->flags = 1u << KEP_DYNFLAG_ANYSIZE_SHIFT;
    const uint32_t anysize[4] = {3, 0, 0, 2};  // index 3, element size 2
    std::memcpy(element->area, anysize, sizeof anysize);
    Point(fx.values);
    // Indexes behind the pointer count from 0, so element 3 starts at 3 * 2 = 6.
    fx.values[6] = 0x66;

    struct Case {
        uint32_t length;
        uint32_t expected;
    };
    // Index 3 needs a count of at least 4. With 3 the last valid index is 2, and with 0 there is
    // none, although the memory itself could be read in each case.
    for (const Case& c : {Case{4, 0u}, Case{3, KEPERR_INVALIDARRAYIDX}, Case{0, KEPERR_INVALIDARRAYIDX}}) {
        std::memcpy(fx.values + 20, &c.length, 4);
        std::vector<uint8_t> got;
        EXPECT_EQ(Read(chain->handle, 2, &got), c.expected) << c.length;
        if (c.expected == 0) {
            EXPECT_EQ(got[0], 0x66) << "index 3 of 2-byte elements";
        }
    }
}

TEST_F(LoadedServerTest, DynamicHandleBeyondThePoolsIsLogged) {
    // The existing entries have indexes 0 to 2047. 5000 is 0x1388, which gives the handle
    // 0x1801388 in the log text.
    EXPECT_EQ(server.CheckHandle(0x01800000 | 5000, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND);
    ASSERT_EQ(server.log.texts.size(), 1u);
    EXPECT_EQ(server.log.texts[0],
              "CKepWatchServerR0::KepGetDynSymbolArrayEntry, Handle(0x1801388), m_nDynSymbolPools(2048)\n");
    // A free entry inside the pools is an ordinary miss: null is returned and the log does not
    // grow.
    EXPECT_EQ(server.KepGetDynSymbolArrayEntry(0x01800000 | 2047, nullptr), nullptr) << "not taken yet";
    EXPECT_EQ(server.log.texts.size(), 1u) << "within the pools: not logged";
    server.logEnabled = false;
    // Reach makes the entry available under this very index, after which the lookup that just gave
    // null finds it.
    ASSERT_NE(server.table->pools.Reach(0x01800000 | 2047), nullptr);
    EXPECT_EQ(server.KepGetDynSymbolArrayEntry(0x01800000 | 2047, nullptr)->handle, 0x01800000u | 2047)
        << "the last entry of pool 0";
}

TEST_F(LoadedServerTest, HandleOfAVanishedSymbolAnswersInactive) {
    KepDynSymbol* e = Entry(kGroup, 4, 2);
    // The entry keeps its reference, so its handle is still taken. That is why the answer is
    // KEPERR_SYMBOLNOTACTIVE and not KEPERR_SYMBOLNOTFOUND.
    e->slot = nullptr;  // an online change invalidated it
    uint8_t buffer[2];
    uint32_t n = sizeof buffer;
    EXPECT_EQ(server.ReadByGroup(KEPIG_SYM_VALBYHND, e->handle, &n, buffer), KEPERR_SYMBOLNOTACTIVE);
}

TEST_F(LoadedServerTest, EntriesAndNamesAskedForDirectly) {
    uint32_t n = 0;
    ASSERT_EQ(server.GetSymbolEntries("", &n, nullptr), 0u) << "a null buffer asks for the length";
    EXPECT_EQ(n, server.GetSymbolBytes(nullptr));
    std::vector<uint8_t> all(n);
    // One byte too few is refused, and the needed length is written back so that the caller can
    // try again.
    uint32_t shortLength = n - 1;
    EXPECT_EQ(server.GetSymbolEntries("", &shortLength, all.data()), KEPERR_INVALIDSIZE);
    EXPECT_EQ(shortLength, n);
    ASSERT_EQ(server.GetSymbolEntries("", &n, all.data()), 0u);
    EXPECT_EQ(std::memcmp(all.data(), server.GetSymbolArea(nullptr), n), 0);

    uint8_t entry[256];
    n = sizeof entry;
    // Names are matched without regard to case, but the entry returned carries the spelling of the
    // table.
    ASSERT_EQ(server.GetSymbolEntries("main.I16", &n, entry), 0u);
    // The first 32-bit word of an entry is its own length, which is also the length reported.
    EXPECT_EQ(n, KepEntryU32(entry));
    EXPECT_STREQ(reinterpret_cast<const char*>(entry + 30), "MAIN.i16");
    EXPECT_EQ(server.GetSymbolEntries("MAIN.nothing", &n, entry), KEPERR_SYMBOLNOTFOUND);
    n = sizeof entry;
    ASSERT_EQ(server.GetDatatypeEntries("st", &n, entry), 0u);
    // In a data type entry the name starts at byte 42, not at 30 as in a symbol entry.
    EXPECT_STREQ(reinterpret_cast<const char*>(entry + 42), "ST");

    char names[64];
    uint32_t count = 0;
    n = sizeof names;
    ASSERT_EQ(server.GetDependentTypeNames("ST", &count, &n, names), 0u);
    EXPECT_EQ(count, 2u);
    // Each name ends in a null and one more null closes the list: 5 + 6 + 1 = 12 bytes. The
    // explicit length keeps the string from ending at the first null.
    EXPECT_EQ(std::string(names, n), std::string("DINT\0LREAL\0\0", 12));

    struct Case {
        uint32_t offset;
        const char* type;
    };
    // Offsets 33 and 41 are inside the members a and b, so the member's type is named. Offset 36
    // is in the gap between them, where the structure's own type is the answer.
    for (const Case& c : {Case{33, "DINT"}, Case{41, "LREAL"}, Case{36, "ST"}, Case{24, "INT"}}) {
        char text[16];
        n = sizeof text;
        ASSERT_EQ(server.GetTypeNameAt(kGroup, c.offset, &n, text), 0u) << c.offset;
        EXPECT_STREQ(text, c.type) << c.offset;
    }
    char tiny[2];
    n = sizeof tiny;
    // LREAL and its terminating null take 6 bytes.
    EXPECT_EQ(server.GetTypeNameAt(kGroup, 41, &n, tiny), KEPERR_INVALIDSIZE);
    EXPECT_EQ(n, 6u) << "the length needed";
    EXPECT_EQ(server.GetTypeNameAt(kGroup, 60, &n, tiny), KEPERR_NOTFOUND);

    GUID guid{};
    uint32_t size = 0, offset = 0, group = 0;
    ASSERT_EQ(server.GetSymbolTypeInfo(kSt, &guid, &size, &offset, &group, nullptr), 0u);
    EXPECT_TRUE(guid == fx.set.stGuid);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(offset, 32u);
    EXPECT_EQ(group, kGroup);
}

TEST_F(LoadedServerTest, TypeNameOfAPath) {
    struct Case {
        const char* path;
        uint32_t expected;
        const char* type;
    };
    // A missing member and an index past the array's end give different errors: arr[6] finds the
    // array but exceeds its last index 5.
    const Case cases[] = {{"MAIN.i16", 0, "INT"},       {"main.ST.b", 0, "LREAL"},
                          {"MAIN.arr[5]", 0, "INT"},    {"MAIN.st.c", KEPERR_SYMBOLNOTFOUND, ""},
                          {"MAIN.x3", 0, "X3"},         {"MAIN.arr[6]", KEPERR_INVALIDARRAYIDX, ""}};
    for (const Case& c : cases) {
        // Starts zeroed, so the empty string expected for the failing paths also shows that
        // nothing was written there.
        char text[32] = {};
        uint32_t n = sizeof text;
        EXPECT_EQ(server.GetTypeName(c.path, &n, text), c.expected) << c.path;
        EXPECT_STREQ(text, c.type) << c.path;
    }
    char tiny[3];
    uint32_t n = sizeof tiny;
    EXPECT_EQ(server.GetTypeName("MAIN.st.b", &n, tiny), KEPERR_INVALIDSIZE);
    EXPECT_EQ(n, 6u);
    // Checked after successes, failed paths and a buffer that was too small, so handles must be
    // given back on each of these ways out.
    EXPECT_EQ(server.table->pools.InUse(), 0u) << "the handles of the paths are released again";
}

TEST_F(LoadedServerTest, AnswersOfBatchesStayInTheServer) {
    uint8_t data[4] = {};
    KepBatchRecord record{0xFFFF, sizeof data, data};
    // The server keeps a pointer to this record, found by the id 77, and writes the answers
    // straight into it.
    ASSERT_TRUE(server.batches.Insert(77, &record));
    LumAddress local = LumAddress::Make(KEP_SERVER_NETID, 0);
    const uint8_t answer[4] = {1, 2, 3, 4};
    EXPECT_EQ(server.KepReadRes(&local, 77, 0, 4, answer), 0u);
    EXPECT_EQ(record.result, 0u);
    EXPECT_EQ(record.length, 4u);
    EXPECT_EQ(std::memcmp(data, answer, 4), 0);
    // Five bytes exceed the four the record can take. The record stays registered, as the next
    // answer for 77 is still accepted.
    EXPECT_EQ(server.KepReadWriteRes(&local, 77, 0, 5, answer), KEPERR_INVALIDSIZE) << "more than the capacity";
    // The return value says that the answer was delivered; the error it carries goes into the
    // record, with a length of 0.
    EXPECT_EQ(server.KepWriteRes(&local, 77, KEPERR_INVALIDGRP), 0u);
    EXPECT_EQ(record.result, KEPERR_INVALIDGRP);
    EXPECT_EQ(record.length, 0u);
    // Nobody waits under 78, so the answer is refused rather than sent anywhere.
    EXPECT_EQ(server.KepReadRes(&local, 78, 0, 4, answer), KEPERR_INVALIDCONTEXT);
    EXPECT_TRUE(server.sent.empty());

    const uint8_t client[6] = {5, 6, 7, 8, 1, 1};
    LumAddress remote = LumAddress::Make(client, 30000);
    KepReplyFrame* frame = server.AllocReply(3, 0);
    ASSERT_NE(frame, nullptr);
    std::memcpy(frame->Data(), "abc", 3);
    EXPECT_EQ(server.SendReply(false, &remote, 9, frame), 0u);
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0].command, KEPCMD_READ);
    // The payload is the result and the data length, each as a little-endian 32-bit word, followed
    // by the data.
    EXPECT_EQ(server.sent[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    frame = server.AllocReply(3, KEPERR_NOTFOUND);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(server.SendReply(true, &remote, 10, frame), 0u);
    ASSERT_EQ(server.sent.size(), 2u);
    // The bytes 0x0C, 7 are 0x070C, the low end of KEPERR_NOTFOUND. The frame was allocated for 3
    // bytes, yet the length sent is 0.
    EXPECT_EQ(server.sent[1].payload, (std::vector<uint8_t>{0x0C, 7, 0, 0, 0, 0, 0, 0})) << "a failure sends no data";
    // With a 32-bit size_t the frame's header plus this length would overflow; with a wider one
    // the sum fits, so the check does not apply.
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(server.AllocReply(0xFFFFFFF0u, 0), nullptr) << "no wrap to a small frame";
    }
}

TEST_F(LoadedServerTest, AnswerToThePoolRequestIsNeverTaken) {
    // The pool request went to a peer once; its answer carried memory to use.
    uint8_t guard[16] = {};
    const uint8_t* address = guard;
    uint8_t answer[12] = {};
    // The answer carries the address of a real buffer, so any use of it as memory would show in
    // the guard bytes.
    std::memcpy(answer, &address, sizeof address);
    const uint8_t peer[6] = {127, 0, 0, 1, 1, 1};
    LumAddress from = LumAddress::Make(peer, 1);
    const uint32_t before = server.table->pools.Maximum();
    // Both answers are accepted with 0 but change nothing: the pools keep their size, the guard
    // stays zero and nothing is sent back.
    EXPECT_EQ(server.KepReadCon(&from, 0xFE0000, 0, sizeof answer, answer), 0u);
    EXPECT_EQ(server.KepWriteCon(&from, 0xFE0000, 0), 0u);
    EXPECT_EQ(server.table->pools.Maximum(), before);
    EXPECT_EQ(std::count(guard, guard + sizeof guard, 0), 16);
    EXPECT_TRUE(server.sent.empty());
}

TEST_F(LoadedServerTest, ReleaseRules) {
    EXPECT_EQ(server.ReleaseHandle(kI16, nullptr), 0u) << "a static handle is never released";
    std::vector<uint8_t> got;
    EXPECT_EQ(Read(kI16, 2, &got), 0u);

    KepDynSymbol* shared = Entry(kGroup, 4, 2);
    // Stands for two holders of the same handle, so the first release must only count down.
    shared->references = 2;
    KepSymbolSlot* slot = shared->slot;
    // Put into its symbol's tree by hand, so that the last release has something to take out. As
    // it is the only node, the root must become null.
    ASSERT_TRUE(AvlInsert(&slot->dynamics, &shared->node, CompareDynSymbols));
    EXPECT_EQ(server.ReleaseHandle(shared->handle, nullptr), 0u);
    EXPECT_EQ(slot->dynamics, &shared->node) << "still referenced";
    EXPECT_EQ(server.ReleaseHandle(shared->handle, nullptr), 0u);
    EXPECT_EQ(slot->dynamics, nullptr) << "the last release takes it out of its symbol's tree";
    // For a freed entry, releasing answers KEPERR_INVALIDOFFSET while reading answers
    // KEPERR_SYMBOLNOTFOUND.
    EXPECT_EQ(server.ReleaseHandle(shared->handle, nullptr), KEPERR_INVALIDOFFSET);
    EXPECT_EQ(Read(shared->handle, 2, &got), KEPERR_SYMBOLNOTFOUND);

    // A chain with a secondary entry goes back to the free list as a whole.
    KepDynSymbol* chain = Entry(kGroup, kPointerAt, 8);
    KepDynSymbol* link = Entry(0xF014, 0, 2);
    KepDynSymbol* lengths = Entry(kGroup, 20, 4);
    chain->next = link;
    link->secondary = lengths;
    // Only the head is released; the release has to follow both next and secondary to reach the
    // other two entries.
    EXPECT_EQ(server.ReleaseHandle(chain->handle, nullptr), 0u);
    for (KepDynSymbol* e : {chain, link, lengths}) {
        EXPECT_EQ(e->references, 0u);
        // Each entry is asked for by its address, so the check does not depend on the order of the
        // free list.
        EXPECT_EQ(server.AllocDynSymbol(nullptr, e), e) << "back on the free list";
    }

    // An entry whose symbol vanished leaves the invalidated list.
    KepDynSymbol* gone = Entry(kGroup, 6, 2);
    KepDynSymbol* alsoGone = Entry(kGroup, 8, 2);
    server.LinkInvalidated(gone);
    server.LinkInvalidated(alsoGone);
    EXPECT_EQ(server.invalidatedCount, 2u);
    EXPECT_EQ(Read(gone->handle, 2, &got), KEPERR_SYMBOLNOTACTIVE);
    // Releases one of two linked entries first, so the list has to stay intact around the other,
    // then the last one, which must leave both the count and the head empty.
    EXPECT_EQ(server.ReleaseHandle(gone->handle, nullptr), 0u);
    EXPECT_EQ(server.invalidatedCount, 1u);
    EXPECT_EQ(server.invalidated, alsoGone);
    EXPECT_EQ(server.ReleaseHandle(alsoGone->handle, nullptr), 0u);
    EXPECT_EQ(server.invalidatedCount, 0u);
    EXPECT_EQ(server.invalidated, nullptr);

    server.ClearTable();
    // Without a table a release answers KEPERR_SYMBOLNOTACTIVE, unlike a read, which answers
    // KEPERR_SYMBOLNOTFOUND.
    EXPECT_EQ(server.ReleaseHandle(0x01800001, nullptr), KEPERR_SYMBOLNOTACTIVE) << "no table";
}

TEST(WatchServerRegistry, MinKepWatchSizeIsAtLeast4096) {
    struct Case {
        bool set;
        uint32_t value;
        uint32_t expected;
    };
    for (const Case& c : {Case{false, 0, 4096}, Case{true, 1000, 4096}, Case{true, 0, 4096}, Case{true, 4096, 4096},
                          Case{true, 8192, 8192}}) {
        // Emptied for each case, so the one without a value does not see an earlier setting.
        OsRegClear();
        if (c.set) {
            ASSERT_TRUE(RegCreateKeyW(CountedWString(u"SOFTWARE\\Ostravel\\Quexal3\\System")));
            ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "MinKepWatchSize", c.value));
        }
        // The server must be constructed after the registry is written, since the size is expected
        // right after construction. Values below 4096 are raised to it: 1000 becomes 4096, 8192
        // stays.
        qxtest::KepTestServer server;
        EXPECT_EQ(server.minWatchSize, c.expected) << c.value;
    }
    // Leaves no setting behind for servers made by later tests in the same process.
    OsRegClear();
}

}  // namespace
