// Symbol server core: handle checks, values by handle and by index group,
// dynamic entries, replies and the entries a caller asks for by name.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "protocoltest.h"
#include "testhost/keptestserver.h"

namespace {

constexpr uint32_t kGroup = 0x4020;

// The six symbols MAIN.arr/b/d/i16/st/x3 over one 64-byte area.
struct SixSymbols {
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    CKepAddBaseDatatype x3{"X3", 3, 99, 0, nullptr, 0, nullptr};
    CKepAddArrayDatatype arr{&intType, 5, 1, nullptr, 0, nullptr};
    CKepAddDataitem items[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
    GUID stGuid{0x51, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddStructDatatype st{"ST", &stGuid, 2, items, 16, 0, nullptr};
    CKepAddSymbol sArr{"MAIN.", "arr", &arr, kGroup, 0, 0, nullptr};
    CKepAddSymbol sB{"MAIN.", "b", &boolType, kGroup, 16, KEP_SYMFLAG_BIT, nullptr};
    CKepAddSymbol sD{"MAIN.", "d", &dint, kGroup, 20, 0, nullptr};
    CKepAddSymbol sI16{"MAIN.", "i16", &intType, kGroup, 24, 0, nullptr};
    CKepAddSymbol sSt{"MAIN.", "st", &st, kGroup, 32, 0, nullptr};
    CKepAddSymbol sX3{"MAIN.", "x3", &x3, kGroup, 48, 0, nullptr};
    uint8_t memory[64] = {};

    std::vector<uint8_t> Block() {
        CKepAddSymbol* symbols[] = {&sArr, &sB, &sD, &sI16, &sSt, &sX3};
        void* block = nullptr;
        EXPECT_EQ(KepCreateSymbolBlock(6, symbols, &block), S_OK);
        const auto* p = static_cast<const uint8_t*>(block);
        std::vector<uint8_t> bytes(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        MemFree(block);
        return bytes;
    }
    // The block installed on the server, the area registered.
    void Install(qxtest::KepTestServer& server) {
        ASSERT_TRUE(server.AddMemoryArea(kGroup, 0, memory, sizeof memory));
        const std::vector<uint8_t> block = Block();
        ASSERT_EQ(server.InstallBlock(block.data(), block.size()), 0u);
    }
};

class WatchServerTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(WatchServerTest, HandleChecksBeforeAndAfterATable) {
    {
        SixSymbols fx;
        qxtest::KepTestServer server;
        EXPECT_FALSE(server.IsLoaded());
        for (uint32_t handle : {0x01000003u, 0x01800000u, 0u})
            EXPECT_EQ(server.CheckHandle(handle, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND) << std::hex << handle;

        fx.Install(server);
        ASSERT_TRUE(server.IsLoaded());
        KepSymbolSlot* slot = nullptr;
        ASSERT_EQ(server.CheckHandle(0x01000003, &slot, nullptr), 0u);
        EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(slot->entry + 30), "MAIN.i16"), 0) << "name order";
        EXPECT_EQ(server.CheckHandle(0x02000003, nullptr, nullptr), KEPERR_SYMBOLVERSIONINVALID);
        EXPECT_EQ(server.CheckHandle(0x01000006, nullptr, nullptr), KEPERR_INVALIDOFFSET);
        EXPECT_EQ(server.CheckHandle(0x01800000, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND) << "a free entry";
        EXPECT_EQ(server.CheckHandle(0x01800000, nullptr, nullptr, KEPERR_INVALIDOFFSET), KEPERR_INVALIDOFFSET)
            << "a free entry in add notification";
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "the table goes with the server";
}

}  // namespace
