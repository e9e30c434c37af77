// Persistent values saved with one symbol table and restored into the next:
// records found again by name, values of changed types converted by member,
// element and enumeration name, and hostile archives read no further than
// they reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keprestoretable.h"
#include "kepsymbolfixture.h"
#include "testhost/keptestserver.h"
#include "protocoltest.h"

namespace {

using namespace qxrestoretest;

class RestoreTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    // The old table and the renewed one, and a test server over memory laid
    // out as theirs.
    Schema before{false}, after{true};
    Table old, now;
    qxtest::KepTestServer server;
    uint8_t memory[64] = {};

    // Both tables; the old one with MAIN.gone or without it.
    void BuildTables(bool oldWithGone = true) {
        ASSERT_TRUE(before.Into(old, oldWithGone));
        ASSERT_TRUE(after.Into(now, false));
    }
    // The server's memory filled and mapped as a table maps its own: group
    // 0x4020 from 0, MAIN.flag's bit 83 onto byte 10.
    void MapMemory(uint8_t fill) {
        std::memset(memory, fill, sizeof(memory));
        ASSERT_TRUE(server.AddMemoryArea(kGroup, 0, memory, sizeof(memory)));
        ASSERT_TRUE(server.AddMemoryArea(kBitGroup, 83, memory + 10, 1));
    }
    void Install(const Table& t) {
        const Bytes block = t.Block();
        ASSERT_EQ(server.InstallBlock(block.data(), block.size()), 0u);
    }
    // The old table's data types as saved beside its persistent data, loaded
    // by the server into a table of their own (null when refused).
    KepSymbolTable* LoadOldTypes() {
        Stream typeStream(old.SavedTypes());
        CR0Archive typeArchive(&typeStream, KEP_ARCHIVE_LOADING, 64);
        return server.LoadDatatypes(&typeArchive);
    }
};

TEST_F(RestoreTest, RecordsOfAnOlderTableFindTheirSymbolsAgain) {
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    Set<int32_t>(old, 0, 0x11223344);
    Set<int16_t>(old, 4, 0x5566);
    Set<int16_t>(old, 8, 1);  // GREEN
    old.mem[10] = 0x08;       // MAIN.flag is bit 3 of byte 10
    Set<int32_t>(old, 16, 0x01020304);
    Set<int32_t>(old, 20, 0x0A0B0C0D);
    Set<int32_t>(old, 24, 99);
    Set<int32_t>(old, 28, 101);
    Set<int32_t>(old, 36, 202);
    Set<int32_t>(old, 44, 7);
    Set<int16_t>(old, 48, 21);
    Set<int16_t>(old, 50, 22);
    std::memset(now.mem, 0xEE, sizeof(now.mem));
    now.mem[10] = 0xF0;
    Set<int16_t>(now, 4, 0x7777);  // the member the old table lacked

    uint32_t count = 0;
    const Bytes image = SaveImage(old, &count);
    Stream typeStream(old.SavedTypes());
    CR0Archive typeArchive(&typeStream, KEP_ARCHIVE_LOADING, 64);
    KepOldDatatypes oldTypes;
    ASSERT_TRUE(oldTypes.Load(typeArchive));

    // Record by record, in the order the image holds them.
    struct Row {
        const char* path;
        uint32_t result;
    };
    const Row rows[] = {{"MAIN.arr", 0},        {"MAIN.arr[1]", 0},   {"MAIN.arr[1].v", 0},
                        {"MAIN.arr[2]", 0},     {"MAIN.arr[2].v", 0}, {"MAIN.box", 0},
                        {"MAIN.box.v", 0},      {"MAIN.color", 0},    {"MAIN.d", 0},
                        {"MAIN.flag", 0},       {"MAIN.gone", KEP_RESTORE_NOT_FOUND},
                        {"MAIN.ints", KEP_RESTORE_PARTLY}, {"MAIN.st", KEP_RESTORE_PARTLY}};
    ASSERT_EQ(count, std::size(rows));
    KepRestorePath path;
    size_t at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const Bytes record(image.begin() + at, image.begin() + at + U32(&image[at]));
        EXPECT_EQ(RestoreRecord(now, record.data(), record.size(), path, &oldTypes.Index()), row.result);
        EXPECT_EQ(std::string(path.text), row.path);
        at += record.size();
    }
    EXPECT_EQ(now.open, 0) << "every handle released";
    EXPECT_EQ(Get<int32_t>(now, 0), 0x11223344);
    EXPECT_EQ(Get<int16_t>(now, 4), 0x7777) << "an added member keeps its value";
    EXPECT_EQ(Get<int16_t>(now, 6), 0x5566) << "b found by name at its new place";
    EXPECT_EQ(Get<int16_t>(now, 8), 11) << "GREEN by name";
    EXPECT_EQ(now.mem[10], 0xF8) << "one bit set from bit 0, the others kept";
    EXPECT_EQ(Get<int32_t>(now, 16), 0x01020304);
    EXPECT_EQ(Get<int32_t>(now, 20), 0x0A0B0C0D);
    EXPECT_EQ(Get<uint32_t>(now, 24), 0xEEEEEEEEu) << "w is not persistent";
    EXPECT_EQ(Get<int32_t>(now, 28), 101);
    EXPECT_EQ(Get<int32_t>(now, 36), 202);
    EXPECT_EQ(Get<uint32_t>(now, 32), 0xEEEEEEEEu);
    EXPECT_EQ(Get<int16_t>(now, 48), 21) << "elements by index";
    EXPECT_EQ(Get<int16_t>(now, 50), 22);
    EXPECT_EQ(Get<uint16_t>(now, 52), 0xEEEEu) << "the added element keeps its value";

    // The same through the archive loop: one message for each kind.
    Stream stream(Archive(image, count));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary summary = KepRestoreArchive(archive, now, &oldTypes.Index());
    EXPECT_EQ(summary.records, count);
    EXPECT_EQ(summary.notRestored, 1u);
    EXPECT_EQ(summary.partly, 2u);
    EXPECT_EQ(now.reports, (std::vector<std::string>{
                               "Persistent data of symbol 'MAIN.gone' not restored. Symbol not found.",
                               "Persistent data of symbol 'MAIN.ints' partly restored. Another symbol also partly "
                               "restored."}));
    EXPECT_EQ(now.open, 0);
}

TEST_F(RestoreTest, ChangedTypesWithoutTheOldTypesAndChangedSizes) {
    ASSERT_NO_FATAL_FAILURE(BuildTables(false));
    Set<int16_t>(old, 8, 2);
    Set<int32_t>(old, 16, 0x12345678);
    uint32_t count = 0;
    const Bytes image = SaveImage(old, &count);
    std::memset(now.mem, 0xEE, sizeof(now.mem));

    Stream stream(Archive(image, count));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary summary = KepRestoreArchive(archive, now, nullptr);
    EXPECT_EQ(summary.notRestored, 3u) << "MAIN.color, MAIN.ints and MAIN.st need their old types";
    EXPECT_EQ(now.reports, (std::vector<std::string>{"Persistent data of symbol 'MAIN.color' not restored. Symbol "
                                                     "type incompatible. 2 further symbols also not restored."}));
    EXPECT_EQ(Get<uint16_t>(now, 8), 0xEEEEu);
    EXPECT_EQ(Get<uint32_t>(now, 0), 0xEEEEEEEEu);
    EXPECT_EQ(Get<int32_t>(now, 28), 0) << "unchanged types restore";

    // A symbol no longer persistent, a value of another size.
    KepRestorePath path;
    const Bytes box = Record(0, 0, "MAIN.box", 4);
    EXPECT_EQ(RestoreRecord(now, box.data(), box.size(), path, nullptr), KEP_RESTORE_NOT_PERSISTENT);
    const Bytes d = Record(0, 0, "MAIN.d", 2);
    EXPECT_EQ(RestoreRecord(now, d.data(), d.size(), path, nullptr), KEP_RESTORE_DIFFERENT_SIZE);
    EXPECT_EQ(Get<int32_t>(now, 16), 0x12345678);
    EXPECT_EQ(now.open, 0);
}

// Hostile records, each in a buffer of its own exact size.
TEST_F(RestoreTest, HostileRecordsAreNotRestoredAndReadNothingBeyondThemselves) {
    Schema schema(false);
    Table t;
    ASSERT_TRUE(schema.Into(t, false));
    const std::string longName(600, 'x');
    struct Row {
        const char* what;
        Bytes bytes;
        size_t available;  // 0: the record's own size
    };
    const Row rows[] = {
        {"8-byte record", Record(8, 0, "", 0), 0},
        {"length field past the bytes", Record(0, 0, "MAIN.d", 4), 20},
        {"name past the record", Record(16, 0, "MAIN.d.............", 0), 0},
        {"data past the record", Record(24, 0, "MAIN.d", 5), 0},
        {"GUID past the record", Record(36, KEP_RECORD_GUID, "MAIN.d", 4), 0},
        {"level 2 below a symbol", Record(0, 2, ".v", 4), 0},
        {"an element with no owner at its level", Record(0, 1 | KEP_RECORD_CONTAINER, "[1]", 0), 0},
        {"path over 500 bytes", Record(12 + 604, 0, longName, 0), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KepRestorePath path;
        const Bytes box = Record(0, KEP_RECORD_CONTAINER, "MAIN.box", 0);
        ASSERT_EQ(RestoreRecord(t, box.data(), box.size(), path, nullptr), 0u);
        const size_t available = row.available ? row.available : row.bytes.size();
        EXPECT_EQ(RestoreRecord(t, row.bytes.data(), available, path, nullptr), KEP_RESTORE_NOT_FOUND);
    }
    EXPECT_EQ(t.writes, 0);
    EXPECT_EQ(t.open, 0);

    // In an archive: the 8-byte record is stepped over, a record reaching
    // past the end ends the loop.
    Bytes records = Record(8, 0, "", 0);
    Bytes d = Record(0, 0, "MAIN.d", 4);
    Put32(d, 20, 0x05060708);
    records.insert(records.end(), d.begin(), d.end());
    Bytes cut = Record(40, 0, "MAIN.d", 4);
    cut.resize(30);
    records.insert(records.end(), cut.begin(), cut.end());
    Stream stream(Archive(records, 3));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 16);
    const KepRestoreSummary summary = KepRestoreArchive(archive, t, nullptr);
    EXPECT_EQ(summary.records, 1u);
    EXPECT_EQ(summary.notRestored, 0u);
    EXPECT_EQ(Get<int32_t>(t, 16), 0x05060708);
    EXPECT_TRUE(t.reports.empty());
}

TEST_F(RestoreTest, TheTablesOwnImageRefreshedAndRestored) {
    Schema schema(false);
    Table t;
    ASSERT_TRUE(schema.Into(t, false));
    Set<int32_t>(t, 16, 42);
    Set<int32_t>(t, 20, 43);
    uint32_t count = 0;
    Bytes image = SaveImage(t, &count);
    Set<int32_t>(t, 16, 0);
    Set<int32_t>(t, 20, 0);
    // MAIN.d's record is marked: it stays as it is.
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i, at += U32(&image[at]))
        if (std::string(reinterpret_cast<const char*>(&image[at + 12])) == "MAIN.d")
            Put16(image, at + 8, KEP_RECORD_MARK);
    const KepRestoreSummary summary = KepRestoreImage(t, image.data(), count, static_cast<uint32_t>(image.size()));
    EXPECT_EQ(summary.records, count - 1);
    EXPECT_EQ(summary.notRestored + summary.partly, 0u);
    EXPECT_EQ(Get<int32_t>(t, 16), 0);
    EXPECT_EQ(Get<int32_t>(t, 20), 43);
}

// A value converted onto a bit lands on that bit alone, in the test table as
// in the server: MAIN.flag (bit 83 of group 0x4021) saved with an old alias of
// BOOL, and the bit members of a structure whose type changed.
TEST_F(RestoreTest, ConvertedValuesLandOnTheirBitAlone) {
    // Old types: the schema's, an alias of BOOL with a GUID of its own, and
    // BITS {f0 at bit 0, f5 at bit 5}; the new BITS has another GUID.
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 33, nullptr, 0, nullptr};
    const GUID aliasGuid = Guid(40), oldBitsGuid = Guid(41), newBitsGuid = Guid(42);
    CKepAddDatatype flagAlias{"FLAGALIAS", "BOOL", 1, &aliasGuid, 33, 0, nullptr};
    CKepAddDataitem bitItems[2] = {CKepAddDataitem("f0", &boolType, 0), CKepAddDataitem("f5", &boolType, 5)};
    CKepAddStructDatatype oldBits{"BITS", &oldBitsGuid, 2, bitItems, 1, 0, nullptr};
    CKepAddStructDatatype newBits{"BITS", &newBitsGuid, 2, bitItems, 1, 0, nullptr};
    CKepAddSymbol bitsSymbol{"MAIN.", "bits", &newBits, kGroup, 12, 0x1, nullptr};
    const auto addBits = [](Table& t, CKepAddDatatype& bits) {
        const size_t e = t.AddType(bits);
        for (int i = 0; i < 2; ++i) t.SetItemFlags(e, i, 0x23);  // offset and size in bits
    };
    Table saved;
    saved.AddType(flagAlias);
    addBits(saved, oldBits);
    ASSERT_TRUE(before.Into(saved, false));
    addBits(now, newBits);
    now.AddSymbol(bitsSymbol);
    ASSERT_TRUE(after.Into(now, false));

    // MAIN.flag = 1 through the alias; MAIN.bits = f0 1, f5 1 (other bits of the byte set too).
    Bytes flag = Record(44, KEP_RECORD_GUID, "MAIN.flag", 1);
    flag[24] = 0x01;
    std::memcpy(&flag[28], &aliasGuid, 16);
    Bytes bits = Record(44, KEP_RECORD_GUID, "MAIN.bits", 1);
    bits[24] = 0xFF;
    std::memcpy(&bits[28], &oldBitsGuid, 16);
    Bytes records = flag;
    records.insert(records.end(), bits.begin(), bits.end());
    Bytes expected(64, 0xEE);
    expected[10] = 0xF8;  // bit 3 set, the others kept
    expected[12] = 0x21 | 0xC0;

    KepOldDatatypes oldTypes;
    Stream typeStream(saved.SavedTypes());
    CR0Archive typeArchive(&typeStream, KEP_ARCHIVE_LOADING, 64);
    ASSERT_TRUE(oldTypes.Load(typeArchive));
    std::memset(now.mem, 0xEE, sizeof(now.mem));
    now.mem[10] = 0xF0;
    now.mem[12] = 0xC0;
    Stream tableStream(Archive(records, 2));
    CR0Archive tableArchive(&tableStream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary table = KepRestoreArchive(tableArchive, now, &oldTypes.Index());
    EXPECT_EQ(table.notRestored + table.partly, 0u);
    EXPECT_EQ(Bytes(now.mem, now.mem + 64), expected);
    EXPECT_EQ(now.open, 0);

    ASSERT_NO_FATAL_FAILURE(MapMemory(0xEE));
    memory[10] = 0xF0;
    memory[12] = 0xC0;
    ASSERT_NO_FATAL_FAILURE(Install(now));
    Stream serverTypeStream(saved.SavedTypes());
    CR0Archive serverTypeArchive(&serverTypeStream, KEP_ARCHIVE_LOADING, 64);
    KepSymbolTable* serverOldTypes = server.LoadDatatypes(&serverTypeArchive);
    ASSERT_NE(serverOldTypes, nullptr);
    Stream stream(Archive(records, 2));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary served = server.RestoreArchive(&archive, serverOldTypes);
    server.FreeSymbolTable(&serverOldTypes);
    EXPECT_EQ(served.records, 2u);
    EXPECT_EQ(served.notRestored + served.partly, 0u) << (server.log.texts.empty() ? "" : server.log.texts[0]);
    EXPECT_EQ(Bytes(memory, memory + 64), expected);
    EXPECT_EQ(server.table->pools.InUse(), 0u);
}

// The server's slots over the same archive: data types loaded into a table
// of their own, records restored into the installed table.
TEST_F(RestoreTest, TheServerRestoresAnArchiveIntoItsTable) {
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    Set<int32_t>(old, 16, 0x01020304);
    old.mem[10] = 0x08;
    Set<int32_t>(old, 28, 101);
    uint32_t count = 0;
    const Bytes image = SaveImage(old, &count);
    // Whole symbols of unchanged types, behind a record too short to be one (stepped over).
    Bytes records = Record(8, 0, "", 0);
    uint32_t kept = 0;
    for (size_t at = 0; at < image.size(); at += U32(&image[at])) {
        const std::string name(reinterpret_cast<const char*>(&image[at + 12]));
        if (name != "MAIN.d" && name != "MAIN.flag" && name != "MAIN.gone") continue;
        records.insert(records.end(), image.begin() + at, image.begin() + at + U32(&image[at]));
        ++kept;
    }
    ASSERT_EQ(kept, 3u);

    ASSERT_NO_FATAL_FAILURE(MapMemory(0xEE));
    memory[10] = 0xF0;
    ASSERT_NO_FATAL_FAILURE(Install(now));

    KepSymbolTable* oldTypes = LoadOldTypes();
    ASSERT_NE(oldTypes, nullptr);
    EXPECT_NE(oldTypes->types.Find("ST"), nullptr);
    Stream stream(Archive(records, kept + 1));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary summary = server.RestoreArchive(&archive, oldTypes);
    server.FreeSymbolTable(&oldTypes);
    EXPECT_EQ(oldTypes, nullptr);

    EXPECT_EQ(summary.records, kept);
    EXPECT_EQ(server.logGate, 0u);
    EXPECT_EQ(server.log.texts,
              std::vector<std::string>{"Persistent data of symbol 'MAIN.gone' not restored. Symbol not found."});
    EXPECT_EQ(memory[10], 0xF8) << "a bit from bit 0";
    int32_t d;
    std::memcpy(&d, memory + 16, 4);
    EXPECT_EQ(d, 0x01020304);

    // A broken archive of types gives no table.
    Stream broken(Bytes{2, 0, 0, 0, 40, 0, 0, 0, 1, 2, 3});
    CR0Archive brokenArchive(&broken, KEP_ARCHIVE_LOADING, 64);
    EXPECT_EQ(server.LoadDatatypes(&brokenArchive), nullptr);
}

TEST_F(RestoreTest, TheServerConvertsChangedTypesThroughItsParser) {
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    Set<int32_t>(old, 0, 0x11223344);
    Set<int16_t>(old, 4, 0x5566);
    Set<int16_t>(old, 8, 1);  // GREEN
    Set<int32_t>(old, 20, 0x0A0B0C0D);
    Set<int32_t>(old, 28, 101);
    Set<int32_t>(old, 36, 202);
    Set<int16_t>(old, 48, 21);
    Set<int16_t>(old, 50, 22);
    uint32_t count = 0;
    const Bytes image = SaveImage(old, &count);

    ASSERT_NO_FATAL_FAILURE(MapMemory(0xEE));
    ASSERT_NO_FATAL_FAILURE(Install(now));
    KepSymbolTable* oldTypes = LoadOldTypes();
    ASSERT_NE(oldTypes, nullptr);
    Stream stream(Archive(image, count));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    const KepRestoreSummary summary = server.RestoreArchive(&archive, oldTypes);
    server.FreeSymbolTable(&oldTypes);

    EXPECT_EQ(summary.records, count);
    EXPECT_EQ(server.table->pools.InUse(), 0u) << "every dynamic handle released";
    EXPECT_EQ(server.log.texts, (std::vector<std::string>{
                                    "Persistent data of symbol 'MAIN.gone' not restored. Symbol not found.",
                                    "Persistent data of symbol 'MAIN.ints' partly restored. Another symbol also "
                                    "partly restored."}));
    const auto get16 = [&](size_t at) {
        int16_t v;
        std::memcpy(&v, memory + at, 2);
        return v;
    };
    const auto get32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, memory + at, 4);
        return v;
    };
    EXPECT_EQ(get32(0), 0x11223344);
    EXPECT_EQ(get16(4), -4370) << "the added member keeps its value";
    EXPECT_EQ(get16(6), 0x5566);
    EXPECT_EQ(get16(8), 11) << "a renumbered enumeration by name";
    EXPECT_EQ(get32(20), 0x0A0B0C0D);
    EXPECT_EQ(get32(28), 101);
    EXPECT_EQ(get32(36), 202);
    EXPECT_EQ(get16(48), 21);
    EXPECT_EQ(get16(50), 22);
}

// Slots 126 and 127 over the image a table keeps in its header: values taken
// from memory (the callback between mapping and copy), then put back.
TEST_F(RestoreTest, TheServerRefreshesAndRestoresItsTablesImage) {
    Schema schema(false);
    Table t;
    ASSERT_TRUE(schema.Into(t, false));
    uint32_t count = 0;
    Bytes addresses;
    const Bytes records = SaveImage(t, &count, &addresses);
    for (size_t a = 0; a < addresses.size(); a += 16) std::memset(&addresses[a + 8], 0, 8);

    ASSERT_NO_FATAL_FAILURE(MapMemory(0));
    ASSERT_NO_FATAL_FAILURE(Install(t));
    auto* image = static_cast<uint8_t*>(MemAlloc(records.size() + addresses.size()));
    ASSERT_NE(image, nullptr);
    std::memcpy(image, records.data(), records.size());
    std::memcpy(image + records.size(), addresses.data(), addresses.size());
    KepTableHeader& header = *server.table->header;
    header.persistent = image;
    header.persistentCount = count;
    header.persistentBytes = static_cast<uint32_t>(records.size());

    const int32_t d = 0x01020304, v = 77;
    std::memcpy(memory + 16, &d, 4);
    std::memcpy(memory + 20, &v, 4);
    memory[10] = 0x08;
    int calls = 0;
    EXPECT_EQ(server.RefreshPersistentImage(nullptr, [](void* c) { ++*static_cast<int*>(c); }, &calls), 0u);
    EXPECT_EQ(calls, 1);
    std::memset(memory, 0, sizeof(memory));
    EXPECT_EQ(server.RestorePersistentImage(nullptr), 0u);
    EXPECT_EQ(std::memcmp(memory + 16, &d, 4), 0);
    EXPECT_EQ(std::memcmp(memory + 20, &v, 4), 0) << "MAIN.box.v";
    EXPECT_EQ(memory[10], 0x08) << "the bit went to bit 0 and came back";
    EXPECT_EQ(server.logGate, 0u);

    header.persistent = nullptr;
    MemFree(image);
}

// The whole way through the server's slots: a download, its image refreshed
// and saved with its data types, a download of the changed symbols, then the
// types loaded (130) and the records restored (131).
TEST_F(RestoreTest, ARestartThroughTheServersSlots) {
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    ASSERT_NO_FATAL_FAILURE(MapMemory(0));
    ASSERT_EQ(kepfixture::Download(server, old.Block()), 0u);
    const int32_t a = 0x11223344, arr2 = 202;
    const int16_t b = 0x5566, green = 1;
    std::memcpy(memory, &a, 4);
    std::memcpy(memory + 4, &b, 2);
    std::memcpy(memory + 8, &green, 2);
    memory[10] = 0x08;
    std::memcpy(memory + 36, &arr2, 4);
    ASSERT_EQ(server.RefreshPersistentImage(nullptr, nullptr, nullptr), 0u);
    Stream records(Bytes{}), types(Bytes{});
    {
        CR0Archive recordArchive(&records, KEP_ARCHIVE_STORING, 256);
        CR0Archive typeArchive(&types, KEP_ARCHIVE_STORING, 256);
        ASSERT_EQ(server.SavePersistent(&recordArchive, nullptr), 0u);
        ASSERT_EQ(server.SaveDatatypes(&typeArchive, nullptr), 0u);
    }

    ASSERT_EQ(kepfixture::Download(server, now.Block()), 0u);
    std::memset(memory, 0xEE, sizeof(memory));
    memory[10] = 0xF0;
    server.log.texts.clear();
    CR0Archive typeArchive(&types, KEP_ARCHIVE_LOADING, 256);
    KepSymbolTable* oldTypes = server.LoadDatatypes(&typeArchive);
    ASSERT_NE(oldTypes, nullptr);
    CR0Archive recordArchive(&records, KEP_ARCHIVE_LOADING, 256);
    uint32_t flag = 0;
    EXPECT_EQ(server.RestorePersistent(&recordArchive, &flag, oldTypes), 0u);
    server.FreeSymbolTable(&oldTypes);

    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(server.log.texts, (std::vector<std::string>{
                                    "Persistent data of symbol 'MAIN.gone' not restored. Symbol not found.",
                                    "Persistent data of symbol 'MAIN.ints' partly restored. Another symbol also "
                                    "partly restored."}));
    int32_t a2 = 0, arr22 = 0;
    int16_t b2 = 0, c2 = 0, color = 0;
    std::memcpy(&a2, memory, 4);
    std::memcpy(&c2, memory + 4, 2);
    std::memcpy(&b2, memory + 6, 2);
    std::memcpy(&color, memory + 8, 2);
    std::memcpy(&arr22, memory + 36, 4);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(c2, -4370) << "the added member keeps its value";
    EXPECT_EQ(color, 11) << "GREEN by name";
    EXPECT_EQ(memory[10], 0xF8) << "bit 3 from bit 0 of the record, the others kept";
    EXPECT_EQ(arr22, arr2);
    EXPECT_EQ(server.table->pools.InUse(), 0u);
}

}  // namespace
