// Symbol tables coming and going: downloads (full and refused), uploads,
// online changes by areas, dynamic pools, the persistent image and the
// interfaces a table's symbols hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "kepbytestream.h"
#include "kepsymbolfixture.h"

namespace {

using kepfixture::FixtureServer;

// The name's length is the 16-bit field at offset 24 of a symbol entry and the characters follow
// the fixed head. The string is cut by that length, not by its NUL.
std::string NameOf(const uint8_t* symbolEntry) {
    return std::string(reinterpret_cast<const char*>(symbolEntry + KEP_SYMBOL_HEAD_BYTES), KepEntryU16(symbolEntry + 24));
}

// A read answer the server sent: result and data.
struct ReadAnswer {
    // Starts as a value no test expects, so a missing or short answer cannot pass for success or
    // for an expected error.
    uint32_t result = 0xFFFFFFFF;
    std::vector<uint8_t> data;
};
// Reads the newest packet sent: result in bytes 0 to 3, data length in 4 to 7, data from 8. With
// nothing sent, or fewer than 8 bytes, the default result stays. A length larger than the payload
// keeps the result but leaves the data empty.
ReadAnswer LastAnswer(const qxtest::KepTestServer& server) {
    ReadAnswer a;
    if (server.sent.empty()) return a;
    const std::vector<uint8_t>& p = server.sent.back().payload;
    if (p.size() < 8) return a;
    a.result = KepEntryU32(p.data());
    const uint32_t length = KepEntryU32(p.data() + 4);
    // Widened before adding, because in 32 bits a length of 0xFFFFFFFF plus 8 would wrap to 7 and
    // pass the check.
    if (p.size() >= 8 + size_t{length}) a.data.assign(p.begin() + 8, p.begin() + 8 + length);
    return a;
}

// Flags the description classes do not write: the type's own and its items'.
void SetFlags(std::vector<uint8_t>& block, const char* typeName, uint32_t typeFlags, int item, uint32_t itemFlags) {
    // A block is a 24-byte header (symbol count at 0, symbol bytes at 4, type count at 8, type
    // bytes at 12, dynamic symbols at 16), then the symbol entries, then the type entries.
    // Skipping header and symbols therefore lands on the first type.
    const uint32_t symBytes = KepEntryU32(block.data() + 4);
    uint8_t* at = block.data() + 24 + symBytes;
    // Each type entry begins with its own length, which is the step to the next one. The continue
    // statements below still run this step.
    for (uint32_t i = 0; i < KepEntryU32(block.data() + 8); ++i, at += KepEntryU32(at)) {
        if (std::string(reinterpret_cast<char*>(at + KEP_TYPE_HEAD_BYTES)) != typeName) continue;
        // Or-ed in, so the flags the description class wrote itself are kept. memcpy is used
        // because the field need not be aligned.
        const uint32_t flags = KepEntryU32(at + 28) | typeFlags;
        std::memcpy(at + 28, &flags, 4);
        if (!itemFlags) continue;
        // The items start behind the type's head, its three NUL-terminated strings and 8 bytes for
        // each array dimension. The three lengths do not count their NUL, hence the + 1 after
        // each.
        uint8_t* e = at + KEP_TYPE_HEAD_BYTES + KepEntryU16(at + 32) + 1 + KepEntryU16(at + 34) + 1 +
                     KepEntryU16(at + 36) + 1 + size_t{KepEntryU16(at + 38)} * 8;
        // The item number counts from 0 and must exist in the type, as the walk goes by entry
        // lengths alone. In HOLDER below, item 1 is the member x.
        for (int k = 0; k < item; ++k) e += KepEntryU32(e);
        const uint32_t own = KepEntryU32(e + 28) | itemFlags;
        std::memcpy(e + 28, &own, 4);
    }
}

// Returns the handle, or 0 when the name is not found, with the reason in error. A found dynamic
// symbol gains a reference with each call, so a test that counts references must release as often
// as it resolves.
uint32_t Resolve(CKepWatchServerR0& server, const char* path, uint32_t* error = nullptr) {
    uint32_t ignored = 0;
    return server.KepGetHandleByName(path, static_cast<uint32_t>(std::strlen(path)), error ? error : &ignored,
                                     nullptr, nullptr, false, 0);
}

// gtest builds a new fixture for each test, so each starts with no table and its first full
// download gets version 1.
class SymbolDownloadTest : public ::testing::Test {
protected:
    // Declared ahead of the reference below, which binds to its server; members are initialised in
    // declaration order.
    FixtureServer f;
    qxtest::KepTestServer& server = f.server;
    const LumAddress client{{5, 6, 7, 8, 1, 1}, 32905};
};

// The handle layout the other tests build on: version in the top byte, bit 23 set for dynamic
// symbols, index in the low 23 bits. 0x01000003 is thus static symbol 3 of version 1, and
// 0x01800005 dynamic symbol 5 of the same version.
TEST_F(SymbolDownloadTest, FullDownloadPublishesHandlesInNameOrder) {
    EXPECT_FALSE(server.IsLoaded());
    ASSERT_EQ(f.Load(), 0u);
    ASSERT_TRUE(server.IsLoaded());
    EXPECT_EQ(server.symbolVersion, 1);
    EXPECT_EQ(server.staticHandleCount, 6u);
    const char* names[] = {"MAIN.arr", "MAIN.b", "MAIN.d", "MAIN.i16", "MAIN.st", "MAIN.x3"};
    for (uint32_t i = 0; i < 6; ++i) {
        KepSymbolSlot* slot = server.table->handles[i];
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(NameOf(slot->entry), names[i]);
        EXPECT_EQ(slot->handle, 0x01000000u + i);
        EXPECT_NE(slot->type, nullptr) << names[i];
    }
    // Written in another case than the declared MAIN.i16: the lookup ignores case and gives the
    // handle of index 3.
    EXPECT_EQ(f.HandleOf("main.I16"), 0x01000003u);
    EXPECT_EQ(server.table->pools.Maximum(), kepfixture::kMaxDyn);
    EXPECT_EQ(server.table->pools.Reach(0x01800005)->handle, 0x01800005u) << "dynamic handles carry the version";

    // A second full download: every handle from before is of another version.
    const uint32_t before = f.HandleOf("MAIN.d");
    ASSERT_EQ(f.Load(), 0u);
    EXPECT_EQ(server.symbolVersion, 2);
    KepSymbolSlot* slot = nullptr;
    // The index is still in range, but the handle's top byte is 1 while the table is at 2, and
    // that alone refuses it.
    EXPECT_EQ(server.CheckHandle(before, &slot, nullptr), KEPERR_SYMBOLVERSIONINVALID);
    EXPECT_EQ(server.CheckHandle(f.HandleOf("MAIN.d"), &slot, nullptr), 0u);
    // Full downloads are not counted here, the counter goes up for online changes.
    EXPECT_EQ(server.onlineChangeCount, 0u);
}

// The version is one byte of the handle. Going from 255 to 0 would give the first static symbol
// the handle 0, which is what a failed lookup returns, so 1 follows 255.
TEST_F(SymbolDownloadTest, VersionWrapsToOneNeverZero) {
    const std::vector<uint8_t> block = f.set.Block();
    for (int i = 0; i < 255; ++i) ASSERT_EQ(kepfixture::Download(server, block), 0u);
    EXPECT_EQ(server.symbolVersion, 255);
    ASSERT_EQ(kepfixture::Download(server, block), 0u);
    EXPECT_EQ(server.symbolVersion, 1) << "the 256th download";
    // Its handles come after the six version 1 gave out before: none of those names a symbol now.
    EXPECT_EQ(f.HandleOf("MAIN.arr"), 0x01000006u);
    KepSymbolSlot* slot = nullptr;
    // Its version byte equals the current one again, so the version alone could not tell it from a
    // new handle. It is refused because the indexes went on from 6 when version 1 came round.
    EXPECT_EQ(server.CheckHandle(0x01000000u, &slot, nullptr), KEPERR_SYMBOLVERSIONINVALID);
}

// Blocks a peer may send that must not become a table: the build answers
// null and the table in place stays, with its handles.
TEST_F(SymbolDownloadTest, HostileBlocksLeaveTheOldTable) {
    ASSERT_EQ(f.Load(), 0u);
    // Compared by address after each refused block: the same table object has to stay, not an
    // equal one built anew.
    KepSymbolTable* const installed = server.table;
    const uint32_t i16 = f.HandleOf("MAIN.i16");
    const std::vector<uint8_t> good = f.set.Block();
    const uint32_t symBytes = KepEntryU32(good.data() + 4);
    // Writes one 32-bit field at a byte offset of the block. It is handed to the rows as a
    // parameter since they capture nothing, which is what lets them be plain function pointers.
    auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    struct Row {
        const char* what;
        void (*mutate)(std::vector<uint8_t>&, uint32_t symBytes, decltype(put)&);
    };
    // Offset 24 is the length of the first symbol entry; 0 there would keep a walk on the same
    // spot. 0x800001 is one more than the 0x800000 values a 23-bit index has. The row that runs
    // into the types adds the size of the whole symbol part to that first entry. The last row
    // overwrites the byte right behind the first name: 24 for the header, 30 for the entry's head,
    // plus the name length read at 48.
    const Row rows[] = {
        {"first entry length 0", [](auto& b, uint32_t, auto& p) { p(b, 24, 0); }},
        {"symbol count above the entries", [](auto& b, uint32_t, auto& p) { p(b, 0, KepEntryU32(b.data()) + 1); }},
        {"type count below the entries", [](auto& b, uint32_t, auto& p) { p(b, 8, KepEntryU32(b.data() + 8) - 1); }},
        {"maxDyn 0xFFFFFFFF", [](auto& b, uint32_t, auto& p) { p(b, 16, 0xFFFFFFFF); }},
        {"maxDyn above the 23-bit index", [](auto& b, uint32_t, auto& p) { p(b, 16, 0x800001); }},
        {"symbol length past the data", [](auto& b, uint32_t, auto& p) { p(b, 4, 0xFFFFFF00); }},
        {"last symbol runs into the types",
         [](auto& b, uint32_t s, auto& p) { p(b, 24, KepEntryU32(b.data() + 24) + s); }},
        {"symbol name without its NUL", [](auto& b, uint32_t, auto& p) { b[24 + 30 + KepEntryU16(b.data() + 48)] = 'x'; }},
    };
    for (const Row& r : rows) {
        // A new copy for each row, so a refusal comes from that row's damage alone.
        std::vector<uint8_t> bad = good;
        r.mutate(bad, symBytes, put);
        // A block that cannot be built gets the same code whatever is wrong with it, so the row's
        // text is what tells the failures apart.
        EXPECT_EQ(kepfixture::Download(server, bad), KEPERR_NOMEMORY) << r.what;
        EXPECT_EQ(server.table, installed) << r.what;
        EXPECT_EQ(server.symbolVersion, 1) << r.what;
        EXPECT_EQ(server.CheckHandle(i16, nullptr, nullptr), 0u) << r.what;
    }
    EXPECT_NE(server.log.texts.end(), std::find(server.log.texts.begin(), server.log.texts.end(),
                                                 std::string("CKepWatchServerR0::AllocSymbolData, failed!")));
    // A packed download needs a server that can expand it.
    std::vector<uint8_t> packed = good;
    packed.resize(packed.size() + 64, 0);
    // The 64 bytes added are the optional tail of the descriptor. A size in its field at offset 32
    // marks the block as packed.
    put(packed, packed.size() - 64 + 32, symBytes);
    EXPECT_EQ(kepfixture::Download(server, packed), KEPERR_NOMEMORY);
    EXPECT_EQ(server.table, installed);
}

// A type that is a large array of itself: the table builds, and its walks
// end within their budget however the rows nest.
TEST_F(SymbolDownloadTest, ArrayOfItselfEndsTheWalks) {
    // K is first described as an array of J because a type cannot be passed to its own
    // constructor. Both names are one character long, so the element name can be changed later
    // without moving a byte or touching a length.
    CKepAddBaseDatatype j("J", 8, 21, 21, nullptr, 0, nullptr);
    const GUID kGuid = kepfixture::TestGuid(4);
    CKepAddArrayDatatype k("K", &j, 1000000, 0, &kGuid, 0, nullptr);
    CKepAddSymbol s("MAIN.", "k", &k, 0x4040, 0, 0, nullptr);
    f.set.symbols.push_back(&s);
    std::vector<uint8_t> block = f.set.Block();
    // K's elements become K itself.
    uint8_t* at = block.data() + 24 + KepEntryU32(block.data() + 4);
    for (uint32_t i = 0; i < KepEntryU32(block.data() + 8); ++i, at += KepEntryU32(at))
        if (std::string(reinterpret_cast<char*>(at + KEP_TYPE_HEAD_BYTES)) == "K") at[KEP_TYPE_HEAD_BYTES + 2] = 'K';
    // The flag also used in InterfacesOfTheTable, set here so that the pointer walk has a reason
    // to enter K. A million elements, each holding a million again, could not be walked in full.
    SetFlags(block, "K", 0x400, 0, 0);
    ASSERT_EQ(kepfixture::Download(server, block), 0u);
    EXPECT_EQ(server.table->interfaceCount, 0u);
    // In name order MAIN.k comes after MAIN.i16 at index 3 and before MAIN.st, which gives it
    // index 4.
    EXPECT_EQ(f.HandleOf("MAIN.k"), 0x01000004u);
}

TEST_F(SymbolDownloadTest, DescriptorFieldsReachTheTable) {
    // The first argument is the number of dynamic symbols asked for, the second tells a full
    // download (0) from an online change (1).
    std::vector<uint8_t> block = f.set.Block(100, 0);
    std::vector<uint8_t> extra(64, 0);
    const uint32_t codePage = 65001, flags = 0x3 | 0x8, area = 7;
    std::memcpy(extra.data(), &codePage, 4);
    std::memcpy(extra.data() + 4, &flags, 4);
    std::memcpy(extra.data() + 40, &area, 4);
    // Byte 16 of the tail is the first one kept in descriptorExtra, as the check below shows.
    extra[16] = 0xAB;
    block.insert(block.end(), extra.begin(), extra.end());
    ASSERT_EQ(kepfixture::Download(server, block), 0u);
    EXPECT_EQ(server.table->codePage, 65001u);
    EXPECT_EQ(server.table->flags, 0xBu) << "bits 0, 1 and 3 of the extra flags";
    EXPECT_EQ(server.table->areaFilter, 7u);
    EXPECT_EQ(server.table->descriptorExtra[0], 0xAB);
    EXPECT_EQ(server.table->maxDynRequested, 100u);

    // A later download asking for fewer dynamic symbols keeps the larger pools.
    server.CountNewDynSymbol(server.table);
    const uint32_t grown = server.table->pools.Maximum();
    EXPECT_GT(grown, 100u);
    ASSERT_EQ(kepfixture::Download(server, f.set.Block(10, 0)), 0u);
    // The request for 10 is less than the pools already have, so the grown size is carried over to
    // the new table.
    EXPECT_EQ(server.table->pools.Maximum(), grown);
}

TEST_F(SymbolDownloadTest, UploadsAnswerTheClient) {
    // Sends one upload request and checks what holds for each of them, refused ones too: exactly
    // one answer goes out, and its result equals the code the method returned. The sent list is
    // cleared first so that this count is of the one request.
    auto upload = [&](bool types, uint32_t offset, uint32_t length) {
        server.sent.clear();
        const uint32_t code = types ? server.UploadDatatypes(&client, 9, offset, length)
                                    : server.UploadSymbols(&client, 9, offset, length);
        ReadAnswer a = LastAnswer(server);
        EXPECT_EQ(server.sent.size(), 1u);
        EXPECT_EQ(a.result, code);
        return a;
    };
    EXPECT_EQ(upload(false, 0, 4096).result, KEPERR_INVALIDOFFSET) << "no table";
    ASSERT_EQ(f.Load(), 0u);
    const std::vector<uint8_t> block = f.set.Block();
    // The expected bytes are cut from the downloaded block itself: the symbol entries behind the
    // 24-byte header and the type entries behind those. An upload of everything has to give back
    // the same bytes in the same order.
    const uint32_t symBytes = KepEntryU32(block.data() + 4), typeBytes = KepEntryU32(block.data() + 12);
    const std::vector<uint8_t> symbols(block.begin() + 24, block.begin() + 24 + symBytes);
    const std::vector<uint8_t> types(block.begin() + 24 + symBytes, block.begin() + 24 + symBytes + typeBytes);

    EXPECT_EQ(upload(false, 0, symBytes).data, symbols) << "all entries in one piece";
    EXPECT_EQ(upload(true, 0, 0xFFFF).data, types);
    // One byte short is refused as a whole; no truncated list goes out.
    EXPECT_EQ(upload(false, 0, symBytes - 1).result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(upload(true, 0, typeBytes - 1).result, KEPERR_INVALIDSIZE);

    const uint8_t* i16 = server.table->symbols.Slots()[3].entry;
    const uint32_t i16Bytes = KepEntryU32(i16);
    // Offset 0 asks for all entries and a small number for one entry, counted from 1. So 4 is the
    // entry in slot 3.
    ReadAnswer one = upload(false, 4, i16Bytes);
    EXPECT_EQ(one.result, 0u);
    EXPECT_EQ(one.data, std::vector<uint8_t>(i16, i16 + i16Bytes)) << "the 4th entry in name order";
    EXPECT_EQ(upload(false, 4, i16Bytes - 1).result, KEPERR_INVALIDSIZE);

    // From a start index: whole entries while they fit.
    const uint8_t* st = server.table->symbols.Slots()[4].entry;
    const uint32_t two = i16Bytes + KepEntryU32(st);
    // With the top bit set the rest is a start index counted from 0: 3 begins at MAIN.i16. The
    // buffer holds that entry, MAIN.st and 5 bytes more, too few for MAIN.x3, so exactly two
    // entries come back.
    ReadAnswer run = upload(false, 0x80000003, two + 5);
    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(run.data.size(), two);
    EXPECT_EQ(std::memcmp(run.data.data() + i16Bytes, st, KepEntryU32(st)), 0);
    // When not even the first entry fits it is an error, not an empty success; a client could
    // otherwise take it for the end of the list.
    EXPECT_EQ(upload(false, 0x80000003, i16Bytes - 1).result, KEPERR_INVALIDSIZE);
    // Index 6 is just past the six symbols. That is the regular end of a stepwise upload: success
    // with no data.
    ReadAnswer none = upload(false, 0x80000006, 100);
    EXPECT_EQ(none.result, 0u);
    EXPECT_TRUE(none.data.empty());
    EXPECT_EQ(upload(false, 7, 100).data.size(), 0u) << "7 is a start index beyond the six";
}

TEST_F(SymbolDownloadTest, PoolGrowsWhenFewerThanHundredRemain) {
    ASSERT_EQ(f.Load(), 0u);
    KepSymbolTable* t = server.table;
    // 1947 calls leave 101 of the 2048 places free and nothing grows. The next call leaves 100 and
    // triggers the growth.
    for (uint32_t i = 1; i < 1948; ++i) server.CountNewDynSymbol(t);
    EXPECT_EQ(t->pools.Maximum(), 2048u);
    server.CountNewDynSymbol(t);
    EXPECT_EQ(t->pools.InUse(), 1948u);
    // Growth adds four times the present size: 2048 * 4 = 8192, for 10240 in all.
    EXPECT_EQ(t->pools.Maximum(), 10240u) << "8192 more at once";
    EXPECT_EQ(t->pools.PoolSize(1), 8192u);
    // Index 10000 lies in the second pool, at 10000 - 2048 = 7952. Reach has to cross from one
    // pool to the next, and the new entries must already carry their handles.
    KepDynSymbol* grown = t->pools.Reach(0x01800000 | 10000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->handle, 0x01800000u | 10000);
    const std::vector<std::string> expected = {"CKepWatchServerR0::KepIncreaseDynSymPool Req nNewDynSymbols(8192)",
                                               "CKepWatchServerR0::KepIncreaseDynSymPool Con"};
    // Compared as a whole list, so the growth has to log these two lines once and the download
    // before it nothing.
    EXPECT_EQ(server.log.texts, expected);

    // The pools are the server's own: nothing went out, and an answer under
    // the old pool request's invoke id carrying an address writes nothing.
    EXPECT_TRUE(server.sent.empty());
    uint8_t guard[1600];
    std::memset(guard, 0x5A, sizeof guard);
    // Shaped like a pool answer: an 8-byte address, then a 4-byte length. The address is that of
    // guard, so a handler that used it would change the 0x5A bytes.
    uint8_t answer[16] = {};
    const uint64_t address = reinterpret_cast<uintptr_t>(guard);
    const uint32_t length = sizeof guard;
    std::memcpy(answer, &address, 8);
    std::memcpy(answer + 8, &length, 4);
    const LumAddress memory{{127, 0, 0, 1, 1, 1}, 1};
    server.KepReadCon(&memory, 0xFE0000, 0, sizeof answer, answer);
    for (uint8_t b : guard) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(t->pools.Maximum(), 10240u);
    EXPECT_EQ(server.poolRequestPending, 0u);

    // Freeing a table with grown pools sends nothing either.
    ASSERT_EQ(f.Load(), 0u);
    EXPECT_TRUE(server.sent.empty());
}

TEST_F(SymbolDownloadTest, NoPoolPlaceLeftIsLogged) {
    // Starting from one place, each growth makes the total five times as large: 1, 5, 25 and so on
    // up to 78125 after seven. Pool 7 is the last step, 78125 - 15625 = 62500 entries.
    ASSERT_EQ(kepfixture::Download(server, f.set.Block(1)), 0u);
    KepSymbolTable* t = server.table;
    for (int i = 0; i < 7; ++i) server.KepIncreaseDynSymPool(t);
    EXPECT_EQ(t->pools.PoolSize(7), 78125u - 15625u);
    server.log.texts.clear();
    // Pools 0 to 7 are all taken by now, so an eighth growth finds no place and only logs. The log
    // was cleared because the seven before it wrote their own lines.
    server.KepIncreaseDynSymPool(t);
    EXPECT_EQ(server.log.texts, std::vector<std::string>{"CKepWatchServerR0::KepIncreaseDynSymPool no pool available"});
}

// ---- online change by areas ----

struct AreaSymbols {
    // The types are declared before the symbols because a and w are constructed with their
    // addresses.
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype word{"WORD", 2, 18, 18, nullptr, 0, nullptr};
    CKepAddSymbol a{"AREA.", "a", &dint, kepfixture::kGroup, 40, 0, nullptr};
    CKepAddSymbol w{"AREA.", "w", &word, kepfixture::kGroup, 44, 0, nullptr};
    // Returns the block as a vector, which frees the caller from MemFree; the allocated original
    // is released here. Its size is the header plus the two byte counts in it. A failed build
    // gives an empty vector.
    std::vector<uint8_t> Block() {
        CKepAddSymbol* list[] = {&a, &w};
        void* raw = nullptr;
        if (KepCreateSymbolBlock(2, list, &raw) != S_OK) return {};
        const auto* p = static_cast<const uint8_t*>(raw);
        std::vector<uint8_t> out(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        MemFree(raw);
        return out;
    }
};

TEST_F(SymbolDownloadTest, AreasComeAndGoKeepingHandles) {
    AreaSymbols x;
    const std::vector<uint8_t> block = x.Block();
    // The area refers to the bytes of block and does not own them. The table goes on using the
    // types in place, so block must stay unchanged while the area is installed.
    KepSymbolArea area = kepfixture::AreaOf(block);
    EXPECT_EQ(server.PerformSymbolOnlineChange(&area, nullptr), 0x98110718u) << "no table";
    EXPECT_EQ(server.RemoveSymbolArea(&area), 0x98110718u);

    ASSERT_EQ(f.Load(), 0u);
    const uint32_t d = f.HandleOf("MAIN.d");
    ASSERT_EQ(server.EnsureTable(&area), 0u);
    EXPECT_EQ(server.symbolVersion, 1) << "an online change keeps the version";
    EXPECT_EQ(f.HandleOf("MAIN.d"), d);
    EXPECT_EQ(server.CheckHandle(d, nullptr, nullptr), 0u);
    // New symbols are numbered behind the six there are, 6 and 7, instead of being sorted in among
    // them. This is what leaves the handles given out earlier unchanged.
    EXPECT_EQ(f.HandleOf("AREA.a"), 0x01000006u);
    EXPECT_EQ(f.HandleOf("AREA.w"), 0x01000007u);
    EXPECT_EQ(server.table->symbols.Count(), 8u);
    EXPECT_EQ(server.table->types.Count(), server.table->header->datatypeCount + 1) << "DINT once, WORD added";
    EXPECT_EQ(server.table->typeCountsFromSlots, 1u);
    // The owner's types stay where the owner keeps them: their method records are trusted there.
    const uint8_t* word = server.table->types.Find("WORD");
    EXPECT_TRUE(word >= area.datatypes && word < area.datatypes + area.datatypeBytes);
    EXPECT_EQ(server.onlineChangeCount, 1u);
    const uint32_t a = f.HandleOf("AREA.a");

    AreaSymbols other;
    const std::vector<uint8_t> otherBlock = other.Block();
    KepSymbolArea unknown = kepfixture::AreaOf(otherBlock);
    // Same contents, but another buffer: an area is recognised by where it lies, not by what it
    // says.
    EXPECT_EQ(server.RemoveSymbolArea(&unknown), 0x9811070Cu);

    ASSERT_EQ(server.RemoveSymbolArea(&area), 0u);
    EXPECT_EQ(f.HandleOf("AREA.a"), 0u) << "its names are gone";
    // The version in the handle still matches, so the answer is that the symbol is missing, not
    // that the version is wrong.
    EXPECT_EQ(server.CheckHandle(a, nullptr, nullptr), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(server.CheckHandle(d, nullptr, nullptr), 0u);
    EXPECT_EQ(server.table->areaCount, 0u);

    // Put back, it is a new symbol: a new handle.
    ASSERT_EQ(server.ReplaceSymbolArea(nullptr, &area), 0u);
    // Indexes 6 and 7 stay unused after the removal. If they were given out again, a client still
    // holding the old handle would reach a new symbol without noticing.
    EXPECT_EQ(f.HandleOf("AREA.a"), 0x01000008u);
    // Added, removed, added again; the refused removal of the unknown area does not count.
    EXPECT_EQ(server.onlineChangeCount, 3u);
}

TEST_F(SymbolDownloadTest, EnsureTableStartsFromNothing) {
    AreaSymbols x;
    const std::vector<uint8_t> block = x.Block();
    KepSymbolArea area = kepfixture::AreaOf(block);
    // With no table installed EnsureTable makes one from the area alone, with the default of 2048
    // dynamic symbols.
    ASSERT_EQ(server.EnsureTable(&area), 0u);
    ASSERT_TRUE(server.IsLoaded());
    EXPECT_EQ(server.table->symbols.Count(), 2u);
    EXPECT_EQ(server.table->pools.Maximum(), 2048u);
    const uint32_t a = f.HandleOf("AREA.a");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(server.CheckHandle(a, nullptr, nullptr), 0u);

    // An area whose entries do not add up is refused; the table stays.
    std::vector<uint8_t> broken = block;
    // Made from a copy, so the area already installed keeps its own bytes. The count says 3 while
    // the entries are 2.
    KepSymbolArea bad = kepfixture::AreaOf(broken);
    bad.symbolCount = 3;
    KepSymbolTable* before = server.table;
    EXPECT_EQ(server.EnsureTable(&bad), 0x80004005u);
    EXPECT_EQ(server.table, before);
}

// An online-change download with no table yet, prepared ahead as the
// dispatch does: installed as it is, its symbols numbered, none with handle 0.
TEST_F(SymbolDownloadTest, OnlineChangeWithoutTableIsInstalledAsItIs) {
    const std::vector<uint8_t> block = f.set.Block(kepfixture::kMaxDyn, 1);
    const uint8_t* symbols = block.data() + 24;
    // Header, symbols and types are passed as separate pointers, here all into one block: the
    // types start where the symbol bytes end.
    KepSymbolTable* t = server.BuildFromBlock(block.data(), symbols, symbols + KepEntryU32(block.data() + 4), 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(server.PrepareTable(t), 0u);
    // The call exchanges tables through its argument: t goes in as the new table and comes back as
    // the one it replaced, which the caller then has to free.
    EXPECT_EQ(server.KepSymbolDownload2(&t), 0u);
    EXPECT_EQ(t, nullptr) << "there was no table before";
    EXPECT_EQ(server.symbolVersion, 1);
    EXPECT_EQ(f.HandleOf("MAIN.arr"), 0x01000000u);
    EXPECT_EQ(server.CheckHandle(f.HandleOf("MAIN.x3"), nullptr, nullptr), 0u);
    // The mask keeps the version byte and the dynamic bit and drops the index, whose value does
    // not matter here.
    EXPECT_EQ(Resolve(server, "MAIN.arr[2]") & 0xFF800000u, 0x01800000u);
}

// A table of no symbols prepared ahead, swapped in later, then the owner's
// area added again (the handles start again under the same version): a
// dynamic handle taken of the old table between the two, or of a full
// download's table made between them, names none of the new table's entries.
TEST_F(SymbolDownloadTest, ATableOfNoSymbolsPreparedAheadNumbersAfterWhatCameBetween) {
    const std::vector<uint8_t> areaBlock = f.set.Block();
    KepSymbolArea area = kepfixture::AreaOf(areaBlock);
    // A valid block can be the header alone: all counts are 0, and only the number of dynamic
    // symbols at offset 16 is filled in.
    std::vector<uint8_t> empty(24, 0);
    const uint32_t dynamic = 100;
    std::memcpy(empty.data() + 16, &dynamic, 4);
    for (const bool fullBetween : {false, true}) {
        SCOPED_TRACE(fullBetween ? "a full download between" : "a handle of the old table between");
        // A server for each round, so the versions and handles of the first do not carry over into
        // the second.
        FixtureServer g;
        qxtest::KepTestServer& s = g.server;
        ASSERT_EQ(g.Load(), 0u);
        // One dynamic handle is taken before the table is prepared, so the numbering settled at
        // that point is already behind once the three handles below are taken.
        ASSERT_NE(Resolve(s, "MAIN.arr[1]"), 0u);
        KepSymbolTable* t = s.BuildFromBlock(empty.data(), empty.data() + 24, empty.data() + 24, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(s.PrepareTable(t), 0u);
        if (fullBetween) {
            ASSERT_EQ(g.Load(), 0u);
        }
        std::vector<uint32_t> between;
        for (const char* path : {"MAIN.arr[2]", "MAIN.arr[3]", "MAIN.arr[4]"}) between.push_back(Resolve(s, path));
        // The swap happens under the server's lock. The old table returned in t is freed after the
        // lock is given up.
        s.Lock();
        ASSERT_EQ(s.KepSymbolDownload2(&t), 0u);
        s.Unlock();
        s.FreeSymbolTable(&t);
        ASSERT_EQ(s.EnsureTable(&area), 0u);
        std::vector<uint32_t> fresh;
        // Partly the same elements as before, in another order, so a reused index would show up as
        // an old handle naming a different element.
        for (const char* path : {"MAIN.arr[5]", "MAIN.arr[1]", "MAIN.arr[2]"}) fresh.push_back(Resolve(s, path));
        for (const uint32_t h : between) {
            ASSERT_NE(h, 0u);
            EXPECT_EQ(s.CheckHandle(h, nullptr, nullptr), KEPERR_SYMBOLVERSIONINVALID) << std::hex << h;
            // A release has to be refused as well: had it been accepted, it would have dropped a
            // reference that belongs to one of the fresh handles, which the loop below would show.
            EXPECT_NE(s.ReleaseHandle(h, nullptr), 0u) << std::hex << h;
        }
        for (const uint32_t h : fresh) EXPECT_EQ(s.CheckHandle(h, nullptr, nullptr), 0u) << "released by an old handle";
    }
}

// ---- persistent image, archives, interfaces ----

TEST_F(SymbolDownloadTest, PersistentImageAndSavedTypes) {
    // MAIN.p is persistent as a whole; MAIN.h holds one persistent member.
    CKepAddBaseDatatype word("WORD", 2, 18, 18, nullptr, 0, nullptr);
    CKepAddDataitem items[2] = {CKepAddDataitem("k", &word, 0), CKepAddDataitem("x", &word, 4)};
    const GUID holderGuid = kepfixture::TestGuid(2);
    CKepAddStructDatatype holder("HOLDER", &holderGuid, 2, items, 8, 0, nullptr);
    CKepAddSymbol p("MAIN.", "p", &f.set.dintType, 0x4020, 100, 0x1, nullptr);
    CKepAddSymbol h("MAIN.", "h", &holder, 0x4020, 200, 0, nullptr);
    f.set.symbols.push_back(&p);
    f.set.symbols.push_back(&h);
    std::vector<uint8_t> block = f.set.Block();
    // Marks the type HOLDER and its item 1, the member x. Member k stays unmarked and must not
    // appear in the image.
    SetFlags(block, "HOLDER", 0x100, 1, 0x100);
    ASSERT_EQ(kepfixture::Download(server, block), 0u);
    const KepTableHeader* header = server.table->header;
    ASSERT_EQ(header->persistentCount, 3u) << "MAIN.h container, its .x, MAIN.p";
    // A record holds its length at 0, its data size at 4, level and container bit at 8, the name
    // from 12, then the data. The records follow each other without gaps, so each length leads to
    // the next.
    const uint8_t* r = header->persistent;
    // MAIN.h: a container record, level 0, name 6 + NUL padded to 8.
    EXPECT_EQ(KepEntryU32(r), 20u);
    // The top bit marks a container, the low bits hold the level, here 0.
    EXPECT_EQ(KepEntryU16(r + 8), 0x8000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 12)), "MAIN.h");
    r += KepEntryU32(r);
    EXPECT_EQ(KepEntryU32(r), 20u) << "12 + name \".x\" 4 + data 4";
    EXPECT_EQ(KepEntryU32(r + 4), 2u);
    EXPECT_EQ(KepEntryU16(r + 8), 1) << "level 1";
    r += KepEntryU32(r);
    EXPECT_EQ(KepEntryU32(r + 4), 4u) << "MAIN.p as a whole";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 12)), "MAIN.p");
    // Behind the records comes one 16-byte address record for each, in the same order, with the
    // group at 0 and the offset at 4. The second gives 200 + 4 = 204 for member x; the third, at
    // 32, gives 100 for MAIN.p.
    const uint8_t* addresses = header->persistent + header->persistentBytes;
    EXPECT_EQ(KepEntryU32(addresses), 0u) << "a container's address record is zero";
    EXPECT_EQ(KepEntryU32(addresses + 16), 0x4020u);
    EXPECT_EQ(KepEntryU32(addresses + 20), 204u);
    EXPECT_EQ(KepEntryU32(addresses + 36), 100u);

    qxprotocoltest::ByteStream stream;
    {
        CR0Archive archive(&stream, KEP_ARCHIVE_STORING, 256);
        EXPECT_EQ(server.SavePersistent(&archive, nullptr), 0u);
        EXPECT_EQ(server.SaveDatatypes(&archive, nullptr), 0u);
    }
    ASSERT_GE(stream.bytes.size(), 8u + header->persistentBytes + 8u);
    EXPECT_EQ(KepEntryU32(stream.bytes.data()), 3u);
    EXPECT_EQ(KepEntryU32(stream.bytes.data() + 4), header->persistentBytes);
    EXPECT_EQ(std::memcmp(stream.bytes.data() + 8, header->persistent, header->persistentBytes), 0);
    // Each section is a count, a byte length and the bytes, so the types begin 8 bytes plus the
    // persistent records into the stream.
    const uint8_t* saved = stream.bytes.data() + 8 + header->persistentBytes;
    EXPECT_EQ(KepEntryU32(saved), header->datatypeCount) << "no marked types: every type";
    EXPECT_EQ(KepEntryU32(saved + 4), header->datatypeBytes);
    // The sum leaves no room for the address records: they belong to the running table and are not
    // saved.
    EXPECT_EQ(stream.bytes.size(), 8u + header->persistentBytes + 8u + header->datatypeBytes);
}

// An interface pointer below a symbol: referenced by an online change that
// keeps it, released by ReleaseInterfaces.
class CountedObject final : public IQxUnknown {
public:
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOINTERFACE; }
    uint32_t Release() noexcept override { return --refs; }
    uint32_t refs = 1;
};

TEST_F(SymbolDownloadTest, InterfacesOfTheTable) {
    CKepAddBaseDatatype itf("ITFPTR", sizeof(void*), 21, 21, nullptr, 0, nullptr);
    CKepAddDataitem items[1] = {CKepAddDataitem("obj", &itf, 0)};
    const GUID ownerGuid = kepfixture::TestGuid(3);
    CKepAddStructDatatype owner("OWNER", &ownerGuid, 1, items, sizeof(void*), 0, nullptr);
    alignas(8) uint8_t memory[sizeof(void*)];
    CountedObject object;
    IQxUnknown* pointer = &object;
    std::memcpy(memory, &pointer, sizeof pointer);
    // Makes the local buffer readable as group 0x4030 from offset 0, where the symbol MAIN.o is
    // placed. The server finds the interface pointer there, not in the symbol table.
    server.AddMemoryArea(0x4030, 0, memory, sizeof memory);
    CKepAddSymbol o("MAIN.", "o", &owner, 0x4030, 0, 0, nullptr);
    f.set.symbols.push_back(&o);
    std::vector<uint8_t> withObject = f.set.Block();
    SetFlags(withObject, "OWNER", 0x400, 0, 0x400);
    ASSERT_EQ(kepfixture::Download(server, withObject), 0u);
    ASSERT_EQ(server.table->interfaceCount, 1u);
    EXPECT_EQ(server.table->interfaces[0], 0x4030u);

    AreaSymbols x;
    const std::vector<uint8_t> block = x.Block();
    KepSymbolArea area = kepfixture::AreaOf(block);
    ASSERT_EQ(server.EnsureTable(&area), 0u);
    // The order matters: released first, the count would fall to 0 in between, and a real object
    // would be gone before the new table took its reference.
    EXPECT_EQ(object.refs, 1u) << "the new table's reference taken, the old one's given back";

    server.ReleaseInterfaces(true);
    EXPECT_EQ(object.refs, 0u);
    std::memcpy(&pointer, memory, sizeof pointer);
    EXPECT_EQ(pointer, nullptr) << "cleared";
    // The pointer in memory is null now, so a second call has nothing to release; otherwise the
    // unsigned count would wrap below 0.
    server.ReleaseInterfaces(true);
    EXPECT_EQ(object.refs, 0u);
}

}  // namespace

// ---- through the name parser and the value access ----

namespace {

// Reads four bytes through a handle and hands the result code back separately. The value starts at
// 0, which is also a possible value, so callers that care have to check the code.
int32_t ReadDint(CKepWatchServerR0& server, uint32_t handle, uint32_t* code) {
    int32_t v = 0;
    uint32_t length = 4;
    *code = server.ReadValue(handle, &length, &v);
    return v;
}

}  // namespace

TEST_F(SymbolDownloadTest, FixtureThroughNamesAndValues) {
    uint32_t error = 0;
    EXPECT_EQ(Resolve(server, "MAIN.i16", &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);
    uint8_t version = 0;
    uint32_t length = 1;
    EXPECT_EQ(server.ReadByGroup(0xF008, 0, &length, &version), KEPERR_SYMBOLNOTFOUND);
    ASSERT_EQ(f.Load(), 0u);
    // The length is passed by address and may have been changed by the failed read, so it is set
    // again before the next one.
    length = 1;
    ASSERT_EQ(server.ReadByGroup(0xF008, 0, &length, &version), 0u);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(Resolve(server, "MAIN.i16"), 0x01000003u);
    int16_t i16 = 0;
    length = 2;
    ASSERT_EQ(server.ReadValue(0x01000003, &length, &i16), 0u);
    EXPECT_EQ(i16, 7);
    const uint32_t arr5 = Resolve(server, "main.ARR[5]");
    EXPECT_EQ(arr5 & 0xFF800000u, 0x01800000u) << "a dynamic handle of version 1";
}

// Online change {A, B} to {A}: A's handles, static and dynamic, go on; B's
// dynamic handle answers 0x722 until its client releases it.
TEST_F(SymbolDownloadTest, OnlineChangeKeepsSurvivorsAndInvalidatesTheRest) {
    ASSERT_EQ(f.Load(), 0u);
    // Placed on the same bytes as the fixture's MAIN.st, so a single write below is seen through
    // both symbols and a difference can only come from the handles.
    CKepAddSymbol areaSt("AREA.", "st", &f.set.stType, kepfixture::kGroup, 32, 0, nullptr);
    CKepAddSymbol* list[] = {&areaSt};
    void* raw = nullptr;
    ASSERT_EQ(KepCreateSymbolBlock(1, list, &raw), S_OK);
    const auto* p = static_cast<const uint8_t*>(raw);
    const std::vector<uint8_t> block(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
    MemFree(raw);
    KepSymbolArea b = kepfixture::AreaOf(block);
    ASSERT_EQ(server.EnsureTable(&b), 0u);

    const int32_t value = 0x12345678;
    std::memcpy(f.values + kepfixture::kSt, &value, 4);
    const uint32_t st = f.HandleOf("MAIN.st");
    const uint32_t ax = Resolve(server, "MAIN.st.a");
    const uint32_t bx = Resolve(server, "AREA.st.a");
    ASSERT_TRUE(KepIsDynamicHandle(ax));
    ASSERT_TRUE(KepIsDynamicHandle(bx));
    // The same path gives the same handle and raises its reference count to 2, which the online
    // change has to carry over and two releases have to undo.
    EXPECT_EQ(Resolve(server, "MAIN.st.a"), ax) << "shared: two references";
    uint32_t code = 0;
    EXPECT_EQ(ReadDint(server, bx, &code), value);

    ASSERT_EQ(server.RemoveSymbolArea(&b), 0u);
    // Only the entry of AREA.st.a lost its symbol. It stays taken so that its index is not given
    // to someone else while a client still holds the handle.
    EXPECT_EQ(server.invalidatedCount, 1u);
    EXPECT_EQ(ReadDint(server, ax, &code), value);
    EXPECT_EQ(code, 0u) << "A.x still reads";
    EXPECT_EQ(server.KepGetDynSymbolArrayEntry(ax, nullptr)->references, 2u);
    uint8_t whole[16];
    uint32_t length = sizeof whole;
    EXPECT_EQ(server.ReadValue(st, &length, whole), 0u);
    ReadDint(server, bx, &code);
    EXPECT_EQ(code, KEPERR_SYMBOLNOTACTIVE);
    uint32_t error = 0;
    EXPECT_EQ(Resolve(server, "AREA.st", &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(server.ReleaseHandle(bx, nullptr), 0u);
    EXPECT_EQ(server.invalidatedCount, 0u);
    // The last reference went with the release before, so the entry is free and the handle names
    // nothing.
    EXPECT_EQ(server.ReleaseHandle(bx, nullptr), KEPERR_INVALIDOFFSET);

    // A client's online-change download of the same symbols keeps them too.
    ASSERT_EQ(kepfixture::Download(server, f.set.Block(kepfixture::kMaxDyn, 1)), 0u);
    EXPECT_EQ(server.symbolVersion, 1);
    EXPECT_EQ(ReadDint(server, ax, &code), value);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(server.ReleaseHandle(ax, nullptr), 0u);
    EXPECT_EQ(server.ReleaseHandle(ax, nullptr), 0u);
    EXPECT_EQ(server.ReleaseHandle(ax, nullptr), KEPERR_INVALIDOFFSET);
    EXPECT_EQ(server.table->pools.InUse(), 0u) << "nothing left taken";
}

// Persistent data saved from one table and restored into the next, which
// lost one of the symbols.
TEST_F(SymbolDownloadTest, RestoreFromTheOldTablesArchive) {
    CKepAddSymbol kept("MAIN.", "kept", &f.set.dintType, kepfixture::kGroup, 40, 0x1, nullptr);
    CKepAddSymbol gone("MAIN.", "gone", &f.set.dintType, kepfixture::kGroup, 44, 0x1, nullptr);
    f.set.symbols.push_back(&kept);
    f.set.symbols.push_back(&gone);
    ASSERT_EQ(f.Load(), 0u);
    const int32_t saved = 4711;
    std::memcpy(f.values + 40, &saved, 4);
    // The value was written after the download, so the image is brought up to date before it is
    // saved.
    ASSERT_EQ(server.RefreshPersistentImage(nullptr, nullptr, nullptr), 0u);
    qxprotocoltest::ByteStream stream;
    {
        CR0Archive archive(&stream, KEP_ARCHIVE_STORING, 256);
        ASSERT_EQ(server.SavePersistent(&archive, nullptr), 0u);
    }
    // Takes out MAIN.gone, the symbol added last. The archive still has its record.
    f.set.symbols.pop_back();
    ASSERT_EQ(f.Load(), 0u);
    // Cleared, so that 4711 can only come back from the archive.
    std::memset(f.values + 40, 0, 4);
    server.log.texts.clear();
    stream.Rewind();
    uint32_t flag = 0;
    {
        CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 256);
        // A record without a symbol does not fail the restore: it is logged and skipped, and
        // MAIN.kept still gets its value.
        EXPECT_EQ(server.RestorePersistent(&archive, &flag, nullptr), 0u);
    }
    int32_t restored = 0;
    std::memcpy(&restored, f.values + 40, 4);
    EXPECT_EQ(restored, 4711);
    EXPECT_EQ(flag, 1u);
    EXPECT_NE(std::find(server.log.texts.begin(), server.log.texts.end(),
                        std::string("Persistent data of symbol 'MAIN.gone' not restored. Symbol not found.")),
              server.log.texts.end());
}

// The storage walks entered at an array dimension: from the first, what the
// whole type gives; from a later one, that row's elements only.
TEST_F(SymbolDownloadTest, ArrayWalksFromADimension) {
    CKepAddBaseDatatype word("WORD", 2, 18, 18, nullptr, 0, nullptr);
    CKepAddDataitem items[2] = {CKepAddDataitem("k", &word, 0), CKepAddDataitem("x", &word, 4)};
    const GUID holderGuid = kepfixture::TestGuid(5), gridGuid = kepfixture::TestGuid(6);
    CKepAddStructDatatype holder("HOLDER", &holderGuid, 2, items, 8, 0, nullptr);
    // Two rows numbered from 1 and three columns numbered from 0, with HOLDER elements of 8 bytes:
    // indexes [1,0] to [2,2], 24 bytes a row.
    CKepAddArray2Datatype grid("GRID", &holder, 2, 1, 3, 0, &gridGuid, 0, nullptr);
    CKepAddSymbol g("MAIN.", "g", &grid, 0x4020, 100, 0, nullptr);
    f.set.symbols.push_back(&g);
    std::vector<uint8_t> block = f.set.Block();
    SetFlags(block, "HOLDER", 0x100, 1, 0x100);
    ASSERT_EQ(kepfixture::Download(server, block), 0u);
    const uint8_t* type = server.table->types.Find("GRID");
    ASSERT_NE(type, nullptr);
    // The dimensions lie directly in front of the first item, 8 bytes each, so two of them start
    // 16 bytes before it.
    const uint8_t* dims = KepTypeFirstItem(type) - 16;

    uint32_t whole = 0, fromFirst = 0, row = 0;
    uint64_t wholeBytes = 0, firstBytes = 0, rowBytes = 0;
    server.CountPersistent(type, nullptr, &whole, &wholeBytes);
    server.CountArrayPersistent("[", type, dims, 0, nullptr, &fromFirst, &firstBytes);
    // The text is the part of the name already fixed, here row 2, and the 1 is the dimension to go
    // on from. Three elements remain, each a container record and a record for x, 6 in all.
    server.CountArrayPersistent("[2,", type, dims, 1, nullptr, &row, &rowBytes);
    EXPECT_EQ(whole, 12u) << "6 element containers, 6 members";
    EXPECT_EQ(fromFirst, whole);
    EXPECT_EQ(firstBytes, wholeBytes);
    EXPECT_EQ(row, 6u);
    // Sized exactly by the counting walk. The writing walk must produce the same records, and the
    // cursors at the very end of both buffers prove it.
    std::vector<uint8_t> records(rowBytes), addresses(row * KEP_ADDRESS_RECORD_BYTES);
    uint8_t* r = records.data();
    uint8_t* a = addresses.data();
    // The start offset is taken as the caller gives it; the walk only adds the offsets below it.
    // Element [2,0] thus begins at 148 and its member x lies at 148 + 4 = 152, found in the second
    // address record.
    server.WriteArrayPersistent(0, "[2,", type, dims, 1, nullptr, 0x4020, 148, &r, &a);
    EXPECT_EQ(r, records.data() + records.size());
    EXPECT_EQ(a, addresses.data() + addresses.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records.data() + 12)), "[2,0]");
    EXPECT_EQ(KepEntryU32(addresses.data() + 16 + 4), 152u) << "the row's first element, its member x";

    uint32_t pointers = 0;
    server.CountInterfaceArray(type, dims, 0, &pointers);
    EXPECT_EQ(pointers, 6u);
    // The counter is added to, not set: 6 from the whole array plus 3 for one row gives 9.
    server.CountInterfaceArray(type, dims, 1, &pointers);
    EXPECT_EQ(pointers, 9u);
    std::vector<uint8_t> pairs(3 * 8);
    uint8_t* cursor = pairs.data();
    // Each pointer is written as a pair of group and offset, 8 bytes. The third pair starts at 16
    // and its offset is at 20, with the value 100 + 2 * 8 = 116.
    server.WriteInterfaceArray(type, dims, 1, 0x4020, 100, &cursor);
    EXPECT_EQ(cursor, pairs.data() + pairs.size());
    EXPECT_EQ(KepEntryU32(pairs.data() + 20), 116u) << "third element of the row, 8 bytes each";
}
