// Paths into published symbols: members, indices, pointers, references,
// redirects and bits, the sharing of equal entries, and the way back from an
// entry or an address to a path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/protocol/kepwatchserver.h"
#include "protocoltest.h"
#include "testhost/keptestserver.h"

namespace {

// Gives each number its own Data1 and leaves the rest zero, so Guid(17) is 0x5011 followed by
// zeros. Equal numbers give equal GUIDs, which lets UseRecords and UseMethods write an FB entry
// with the same GUID as the one they replace.
GUID Guid(uint32_t n) {
    GUID g{};
    g.Data1 = 0x5000 + n;
    return g;
}

// Entries written byte by byte, for what the description classes do not write.
struct Bytes {
    // The append methods return the object itself, so an entry reads as one chain in the order of
    // its fields. Values are copied in the machine's own byte order, and nothing is padded or
    // aligned: a wrong field width shifts whatever follows it.
    std::vector<uint8_t> b;
    Bytes& U16(uint16_t v) { return Raw(&v, 2); }
    Bytes& U32(uint32_t v) { return Raw(&v, 4); }
    // The terminating NUL is written too, while the length fields of the entries hold strlen
    // without it. Walking an entry therefore adds one per text, as Item does.
    Bytes& Text(const char* t) { return Raw(t, std::strlen(t) + 1); }
    Bytes& Zero(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& Raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    // Must come last, once the size is final, and needs at least four bytes in the buffer. The
    // chains therefore begin with U32(0), a placeholder that this call overwrites.
    Bytes& Length() {  // the entry's length into its first word
        const uint32_t n = static_cast<uint32_t>(b.size());
        std::memcpy(b.data(), &n, 4);
        return *this;
    }
};

// One parameter of a made method: its size in bytes and its kKepParam flags. {2, kKepParamIn}
// takes two bytes, written in a path as four hex digits such as (0A1b).
struct Param {
    uint32_t size, flags;
};
// Builds one method record. The fields before the texts fill 56 bytes: the return size is at 12,
// the flags at 44, the name length at 48, the return type length at 50 and the parameter count at
// 54. The name then starts at 56. The test with damaged records patches offsets 48 and 54
// directly, so a change of layout here must be carried over there.
std::vector<uint8_t> MethodRecord(const char* name, const char* returnType, uint32_t returnSize, uint32_t flags,
                                  std::vector<Param> params) {
    Bytes m;
    m.U32(0).U32(0).U32(7).U32(returnSize).U32(0).Zero(20).U32(3).U32(flags);
    m.U16(static_cast<uint16_t>(std::strlen(name))).U16(static_cast<uint16_t>(std::strlen(returnType))).U16(0);
    m.U16(static_cast<uint16_t>(params.size())).Text(name).Text(returnType).Text("");
    // Each parameter is a record with its own length in front, built apart so that Length counts
    // only its own bytes, then appended whole. The type text is DINT whatever size the Param
    // gives.
    for (const Param& p : params) {
        Bytes r;
        r.U32(0).U32(p.size).U32(0).U32(3).U32(p.flags).U32(0).Zero(16).U16(0).U16(1).Zero(4).Text("x").Text("DINT");
        r.Length();
        m.Raw(r.b.data(), r.b.size());
    }
    // The length is taken after the parameters are appended, so it covers them and a reader can
    // step from one method record to the next.
    return m.Length().b;
}

// Builds a data type entry with the field offsets that TypeEntry, Item and Patch rely on: flags at
// 28, the three text lengths at 32, 34 and 36, the array dimension count at 38, the member count
// at 40 and the texts from 42. Members, GUID and methods follow in that order.
std::vector<uint8_t> MadeType(const char* name, const char* typeName, uint32_t size, uint32_t offset,
                               uint32_t flags, std::vector<std::vector<uint8_t>> items,
                               std::vector<std::vector<uint8_t>> methods, const GUID* guid = nullptr) {
    // The flag bits tell a reader which optional parts follow the members, so they are set from
    // the arguments themselves. A bit without its part, or a part without its bit, would make the
    // rest of the entry read at the wrong place.
    if (guid) flags |= KEP_TYPEFLAG_GUID;
    if (!methods.empty()) flags |= KEP_TYPEFLAG_METHODS;
    Bytes e;
    e.U32(0).U32(1).Zero(8).U32(size).U32(offset).U32(65).U32(flags);
    e.U16(static_cast<uint16_t>(std::strlen(name))).U16(static_cast<uint16_t>(std::strlen(typeName))).U16(0);
    e.U16(0).U16(static_cast<uint16_t>(items.size())).Text(name).Text(typeName).Text("");
    for (const auto& i : items) e.Raw(i.data(), i.size());
    if (guid) e.Raw(guid, 16);
    if (!methods.empty()) {
        // The method count stands directly before the records and is written only when there are
        // any, in step with KEP_TYPEFLAG_METHODS.
        e.U16(static_cast<uint16_t>(methods.size()));
        for (const auto& m : methods) e.Raw(m.data(), m.size());
    }
    return e.Length().b;
}

// Symbols at (0x4020, offset) and the types they need, built as a download
// would build them; handles as the server gives them (version 1).
class ParseTable : public KepParseHost {
public:
    // Describes the types and symbols, turns them into one block, then edits the copied type
    // entries in place for what the description classes do not write. Patch and Rename keep entry
    // lengths and run before the first Build. Replace may change a length and builds again by
    // itself, so it comes after.
    ParseTable() {
        CKepAddBaseDatatype boolType("BOOL", 1, 33, 0x21, nullptr, 0, nullptr);
        CKepAddBaseDatatype byteType("BYTE", 1, 17, 0x11, nullptr, 0, nullptr);
        CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
        CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
        CKepAddBaseDatatype lreal("LREAL", 8, 5, 5, nullptr, 0, nullptr);
        // One number per type, none used twice. The two aliases below take 27 and 28.
        const GUID gx3 = Guid(1), gst = Guid(2), garr = Guid(3), gm2 = Guid(4), ginner = Guid(5), gaa = Guid(6),
                   g5a = Guid(7), g5b = Guid(8), g5c = Guid(9), gp = Guid(10), gflags = Guid(11), gloopq = Guid(12),
                   gloop = Guid(13), gst2 = Guid(14), gst3 = Guid(15), gref = Guid(16), gfb = Guid(17),
                   gdyn = Guid(18), gany = Guid(19), gpdyn = Guid(20), gdyns = Guid(21), ganys = Guid(22),
                   gpdyns = Guid(23), gholder = Guid(24), grst = Guid(25);
        // Three bytes without members: an address inside it can only be named by the symbol
        // itself, which the address test uses with offset 41.
        CKepAddBaseDatatype x3("X3", 3, 99, 0, &gx3, 0, nullptr);
        CKepAddDataitem stItems[] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
        // Member a takes bytes 0 to 3 and b starts at 8, so the size is 16. Paths to MAIN.st.b and
        // MAIN.p^.b depend on this offset.
        CKepAddStructDatatype st("ST", &gst, 2, stItems, 16, 0, nullptr);
        // Five INTs counted from 1, ten bytes in all. Element 5 lies at (5 - 1) * 2 = 8.
        CKepAddArrayDatatype arr(&intType, 5, 1, &garr, 0, nullptr);
        // Bounds are 0 to 2 and 1 to 2. [2,1] is linear index 2 * 2 + 0 = 4, so it lies 8 bytes
        // in, at 48 + 8 = 56.
        CKepAddArray2Datatype m2(&intType, 3, 0, 2, 1, &gm2, 0, nullptr);
        CKepAddArrayDatatype inner(&intType, 4, 0, &ginner, 0, nullptr);
        // Two rows counted from 1, each of four INTs counted from 0. [2,3] lies at 8 + 6 = 14 from
        // the start, at offset 78 for MAIN.aa.
        CKepAddArrayDatatype aa(&inner, 2, 1, &gaa, 0, nullptr);
        // Five dimensions over three levels of arrays.
        CKepAddArrayDatatype l3(&byteType, 2, 0, &g5c, 0, nullptr);
        CKepAddArray2Datatype l2(&l3, 2, 0, 2, 0, &g5b, 0, nullptr);
        CKepAddArray2Datatype l1(&l2, 2, 0, 2, 0, &g5a, 0, nullptr);
        CKepAddPointerDatatype pst(&st, &gp, 0, nullptr);
        CKepAddReferenceDatatype rint(&intType, &gref, 0, nullptr);
        // The item offsets 0 and 5 become bit numbers once Patch has set flag 0x20 on both
        // members. Then f5 of the symbol at byte 120 has the bit address 120 * 8 + 5 = 965.
        CKepAddDataitem flagItems[] = {CKepAddDataitem("f0", &boolType, 0), CKepAddDataitem("f5", &boolType, 5)};
        CKepAddStructDatatype flags("FLAGS", &gflags, 2, flagItems, 1, 0, nullptr);
        // "LOOQ" becomes "LOOP" below: a structure that holds itself.
        CKepAddBaseDatatype loopq("LOOQ", 8, 65, 0, &gloopq, 0, nullptr);
        // The member has the same size, 8, and the same name length as the structure that later
        // takes its place, so renaming its type leaves the entry's lengths valid.
        CKepAddDataitem loopItems[] = {CKepAddDataitem("me", &loopq, 0)};
        CKepAddStructDatatype loop("LOOP", &gloop, 1, loopItems, 8, 0, nullptr);
        // Members kept elsewhere: "d" is MAIN.d; "q" names itself again.
        const KepAttributePair ownerMain[] = {{"QxDataItemOwner", "MAIN"}};
        const KepAttributePair ownerSelf[] = {{"QxDataItemOwner", "MAIN.q"}};
        CKepAddDataitem st2Items[] = {CKepAddDataitem("d", &dint, 0), CKepAddDataitem("y", &dint, 4)};
        CKepAddStructDatatype st2("ST2", &gst2, 2, st2Items, 8, 0, nullptr, 1, ownerMain);
        CKepAddDataitem st3Items[] = {CKepAddDataitem("q", &dint, 0)};
        CKepAddStructDatatype st3("ST3", &gst3, 1, st3Items, 4, 0, nullptr, 1, ownerSelf);
        // Replaced by an entry with methods and a property (UseMethods).
        CKepAddBaseDatatype fb("FB", 8, 65, 0, &gfb, 0, nullptr);
        // Anysize arrays, their length in the member beside them; and one inside another.
        const KepAttributePair lengthIsN[] = {{"QxArrayLengthIs", "n"}};
        // Zero elements mark an array whose length is known only at run time. The attribute on the
        // data member names n as the place to read it.
        CKepAddArrayDatatype any(&intType, 0, 0, &gany, 0, nullptr);
        CKepAddDataitem dynItems[] = {CKepAddDataitem("n", &dint, 0),
                                      CKepAddDataitem("data", &any, 4, 0, nullptr, 1, lengthIsN)};
        CKepAddStructDatatype dyn("DYN", &gdyn, 2, dynItems, 8, 0, nullptr);
        CKepAddPointerDatatype pdyn(&dyn, &gpdyn, 0, nullptr);
        CKepAddArrayDatatype anys(&dyn, 0, 0, &ganys, 0, nullptr);
        CKepAddDataitem dynsItems[] = {CKepAddDataitem("n", &dint, 0),
                                       CKepAddDataitem("data", &anys, 4, 0, nullptr, 1, lengthIsN)};
        CKepAddStructDatatype dyns("DYNS", &gdyns, 2, dynsItems, 8, 0, nullptr);
        CKepAddPointerDatatype pdyns(&dyns, &gpdyns, 0, nullptr);
        CKepAddReferenceDatatype rst(&st, &grst, 0, nullptr);
        // Replaced below by two aliases naming each other.
        const GUID ga1 = Guid(27), ga2 = Guid(28);
        CKepAddBaseDatatype a1("A1", 4, 3, 0, &ga1, 0, nullptr);
        CKepAddBaseDatatype a2("A2", 4, 3, 0, &ga2, 0, nullptr);
        CKepAddDataitem holderItems[] = {CKepAddDataitem("r", &rst, 0)};
        CKepAddStructDatatype holder("HOLDER", &gholder, 1, holderItems, 8, 0, nullptr);

        // The offsets are laid out by hand and repeated as numbers in the tests. For example aa at
        // 64 takes 2 * 8 bytes, so a5 starts at 80, and its 2 * 2 * 2 * 2 * 2 bytes end at 112,
        // where p begins. Moving a symbol means changing the expected rows too.
        CKepAddSymbol symbols[] = {
            {"MAIN.", "arr", &arr, 0x4020, 0, 0, nullptr},    {"MAIN.", "b", &boolType, 0x4020, 80, 0x2, nullptr},
            {"MAIN.", "d", &dint, 0x4020, 12, 0, nullptr},    {"MAIN.", "i16", &intType, 0x4020, 16, 0, nullptr},
            {"MAIN.", "st", &st, 0x4020, 24, 0, nullptr},     {"MAIN.", "x3", &x3, 0x4020, 40, 0, nullptr},
            {"MAIN.", "m2", &m2, 0x4020, 48, 0, nullptr},     {"MAIN.", "aa", &aa, 0x4020, 64, 0, nullptr},
            {"MAIN.", "a5", &l1, 0x4020, 80, 0, nullptr},     {"MAIN.", "p", &pst, 0x4020, 112, 0, nullptr},
            {"MAIN.", "fl", &flags, 0x4020, 120, 0, nullptr}, {"MAIN.", "loop", &loop, 0x4020, 128, 0, nullptr},
            {"MAIN.", "r", &st2, 0x4020, 136, 0, nullptr},    {"MAIN.", "q", &st3, 0x4020, 144, 0, nullptr},
            {"MAIN.", "ref", &rint, 0x4020, 152, 0x4, nullptr},
            {"MAIN.", "fb", &fb, 0x4020, 160, 0x10, nullptr},  {"MAIN.", "fb2", &fb, 0x4020, 168, 0, nullptr},
            {"MAIN.", "pd", &pdyn, 0x4020, 176, 0, nullptr},    {"MAIN.", "pds", &pdyns, 0x4020, 184, 0, nullptr},
            {"MAIN.", "h", &holder, 0x4020, 200, 0, nullptr},   {"MAIN.", "al", &a2, 0x4020, 208, 0, nullptr},
            {"MAIN.", "al1", &a1, 0x4020, 212, 0, nullptr},
            {"MAIN.", "badref", &intType, 0x4020, 216, 0x4, nullptr},
        };
        std::vector<CKepAddSymbol*> list;
        for (CKepAddSymbol& s : symbols) list.push_back(&s);
        void* block = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function in a way
        // a constructor does not allow.
        EXPECT_EQ(KepCreateSymbolBlock(static_cast<uint32_t>(list.size()), list.data(), &block), S_OK);
        block_ = static_cast<uint8_t*>(block);
        // The block begins with the symbol count, symbol bytes, type count and type bytes. The
        // symbol entries start at byte 24 and the type entries follow them directly.
        nSym_ = KepEntryU32(block_);
        symBytes_ = KepEntryU32(block_ + 4);
        nTypes_ = KepEntryU32(block_ + 8);
        typeBytes_ = KepEntryU32(block_ + 12);
        // The type entries are copied into a vector because Replace may put in an entry of another
        // length. The symbol entries are left as they are and stay in the block.
        typeArea_.assign(block_ + 24 + symBytes_, block_ + 24 + symBytes_ + typeBytes_);
        // Patch only adds flag bits. It has to run before Build, which checks the entries and
        // makes the index from them.
        Patch("FLAGS", "f0", 0x20);
        Patch("FLAGS", "f5", 0x20);
        Patch("ST2", "d", KEP_TYPEFLAG_NOSTORAGE);
        Patch("ST3", "q", KEP_TYPEFLAG_NOSTORAGE);
        Rename("LOOP", "me", "LOOQ", "LOOP");
        Build(256);
        // After both replacements A1 is a DINT-sized alias of A2 and A2 one of A1, so looking for
        // the real type behind either goes round in a circle. A path such as MAIN.al[1] must still
        // end with an error.
        Replace("A1", MadeType("A1", "A2", 4, 0, 3, {}, {}));
        Replace("A2", MadeType("A2", "A1", 4, 0, 3, {}, {}));
    }
    ~ParseTable() {
        // The indexes go before the block they were built over, and the block is released last.
        // The type area goes after this body, with the vector member.
        types.Clear();
        symbols.Clear();
        pools.Clear();
        MemFree(block_);
    }

    // The data type "FB" with the given method records and no members.
    void UseRecords(std::vector<std::vector<uint8_t>> records) {
        const GUID g = Guid(17);
        Replace("FB", MadeType("FB", "", 8, 0, 1, {}, std::move(records), &g));
    }

    // The data type "FB" with a property, methods and a notification pair.
    void UseMethods() {
        Bytes v, speed;
        v.U32(0).U32(1).Zero(8).U32(4).U32(0).U32(3).U32(3).U16(1).U16(4).U16(0).U16(0).U16(0).Text("v").Text("DINT").Text("");
        // Unlike v, speed carries KEP_TYPEFLAG_KEEP and has __getspeed and __setspeed beside it.
        // Its path therefore gives an entry for the getter with the setter flag, while v stays
        // plain memory.
        speed.U32(0).U32(1).Zero(8).U32(4).U32(4).U32(3).U32(3 | KEP_TYPEFLAG_KEEP).U16(5).U16(4).U16(0).U16(0).U16(0);
        speed.Text("speed").Text("DINT").Text("");
        const GUID g = Guid(17);
        // The methods cover one case each: run has neither parameters nor result, odd returns a
        // type that does not exist, m1 takes two bytes, and m2 takes one byte and hands back a
        // DINT and a two-byte output. The pair test combines m1 and m2.
        Replace("FB", MadeType("FB", "", 8, 0, 1, {v.Length().b, speed.Length().b},
                                {MethodRecord("__getspeed", "DINT", 4, 0, {}),
                                 MethodRecord("__setspeed", "", 0, 0, {{4, kKepParamIn}}),
                                 MethodRecord("run", "", 0, 0, {}), MethodRecord("odd", "NOSUCH", 4, 0, {}),
                                 MethodRecord("m1", "", 0, kKepMethodUnlocked, {{2, kKepParamIn}}),
                                 MethodRecord("m2", "DINT", 4, 0, {{1, kKepParamIn}, {2, kKepParamOut}})},
                                &g));
    }

    // Checks both areas, then builds the types before the symbols, since the symbol index is given
    // the type index. It runs again after each Replace, because changing the vector may move the
    // entries. Here dynamic is the number handed to the pools for their entries. A failed ASSERT
    // leaves only this function, so the caller goes on with a partly built table.
    void Build(uint32_t dynamic) {
        types.Clear();
        symbols.Clear();
        EXPECT_TRUE(KepCheckSymbolArea(block_ + 24, symBytes_, nSym_));
        ASSERT_TRUE(KepCheckDatatypeArea(typeArea_.data(), typeArea_.size(), nTypes_));
        ASSERT_TRUE(types.Build(typeArea_.data(), nTypes_));
        ASSERT_TRUE(symbols.Build(block_ + 24, nSym_, &types));
        // Version 1 stands in the top byte and the slot number below it. Dynamic handles, also
        // given version 1 by AssignHandles, differ by bit 0x800000.
        for (uint32_t i = 0; i < symbols.Count(); ++i) symbols.Slots()[i].handle = 0x01000000 | i;
        ASSERT_TRUE(pools.Init(dynamic));
        pools.AssignHandles(1);
        // The tables point at members of this very object, so a copy of a ParseTable would still
        // refer to the original.
        tables = KepParseTables{&symbols, &types, &pools, redirect, sizeof redirect};
    }

    KepDynSymbol* TakeEntry(KepDynSymbol*) noexcept override {
        // Counts down and refuses exactly one request: with refuse at 2 the first entry is granted
        // and the second is not. At 0 the counter is off, so later requests succeed again.
        if (refuse > 0 && --refuse == 0) return nullptr;
        KepDynSymbol* e = pools.Take();
        if (e) pools.CountNew();
        return e;
    }
    // Keeps the finished message text so that tests can compare it whole. The format comes from
    // the parser, and text longer than the line buffer is cut off.
    void LogParse(const char* format, const char* text) noexcept override {
        char line[600];
        std::snprintf(line, sizeof line, format, text);
        log.push_back(line);
    }

    // Passes the string's own size, so NUL characters inside or at the end of a path reach the
    // parser. A success adds a reference to a dynamic entry, which the test gives back with
    // Release.
    uint32_t Resolve(const std::string& path, uint32_t* error, bool forceNew = false) {
        return KepResolveName(tables, *this, path.c_str(), path.size(), error, nullptr, forceNew);
    }
    KepDynSymbol* Entry(uint32_t handle) const { return pools.Get(handle); }
    // Gives back one reference, with the result codes the server test expects from ReleaseHandle.
    // An entry without references is refused, which catches one release too many.
    uint32_t Release(uint32_t handle) {
        KepDynSymbol* e = pools.Get(handle);
        if (!e || e->references == 0) return KEPERR_INVALIDOFFSET;
        if (--e->references == 0) {
            // The tree node lies inside the entry, so the entry leaves its symbol's tree before it
            // goes back to the pool. In the other order the tree would still lead to an entry that
            // may be handed out again.
            AvlDelete(&e->slot->dynamics, &e->node, CompareDynSymbols);
            KepDropDynEntry(pools, e);
        }
        return 0;
    }
    const KepSymbolSlot* Slot(const char* name) const { return symbols.Find(name, std::strlen(name)); }

    KepDatatypeIndex types;
    KepSymbolIndex symbols;
    KepDynPools pools;
    KepParseTables tables{};
    // Work space for a path that is redirected to its owner's name. The redirect test expects it
    // to be empty again afterwards.
    char redirect[1024] = {};
    std::vector<std::string> log;
    int refuse = 0;  // the n-th entry asked for is refused

private:
    // Exchanges one entry, which may have another length, and builds the indexes again. The number
    // of types does not change, so nTypes_ stays valid.
    void Replace(const char* name, const std::vector<uint8_t>& entry) {
        uint8_t* old = TypeEntry(name);
        ASSERT_NE(old, nullptr);
        const size_t at = static_cast<size_t>(old - typeArea_.data());
        // The old length is read before the erase. Afterwards old no longer points at the replaced
        // entry, and only the offset kept in at may be used.
        typeArea_.erase(typeArea_.begin() + at, typeArea_.begin() + at + KepEntryU32(old));
        typeArea_.insert(typeArea_.begin() + at, entry.begin(), entry.end());
        Build(256);
    }
    // Walks entry by entry, using the length word at the start of each. The name comparison minds
    // case, unlike path lookups.
    uint8_t* TypeEntry(const char* name) {
        uint8_t* at = typeArea_.data();
        for (uint32_t i = 0; i < nTypes_; ++i, at += KepEntryU32(at))
            if (std::strcmp(reinterpret_cast<char*>(at + 42), name) == 0) return at;
        return nullptr;
    }
    uint8_t* Item(const char* type, const char* item) {
        uint8_t* e = TypeEntry(type);
        if (!e) return nullptr;
        // Members start after the fixed 42 bytes, the three texts with their NULs and 8 bytes for
        // each array dimension. They have the same head as a type, so the name is again at 42 and
        // the flags at 28.
        uint8_t* at = e + 42 + KepEntryU16(e + 32) + 1 + KepEntryU16(e + 34) + 1 + KepEntryU16(e + 36) + 1 +
                      size_t{KepEntryU16(e + 38)} * 8;
        for (uint16_t i = 0; i < KepEntryU16(e + 40); ++i, at += KepEntryU32(at))
            if (std::strcmp(reinterpret_cast<char*>(at + 42), item) == 0) return at;
        return nullptr;
    }
    void Patch(const char* type, const char* item, uint32_t flags) {
        uint8_t* at = Item(type, item);
        ASSERT_NE(at, nullptr) << type << "." << item;
        const uint32_t f = KepEntryU32(at + 28) | flags;
        std::memcpy(at + 28, &f, 4);
    }
    // Overwrites the type name where it stands, without its NUL. Both names must have the same
    // length, as LOOQ and LOOP do, or the text length and the members behind it would no longer
    // fit.
    void Rename(const char* type, const char* item, const char* from, const char* to) {
        uint8_t* at = Item(type, item);
        ASSERT_NE(at, nullptr);
        char* typeName = reinterpret_cast<char*>(at + 42 + KepEntryU16(at + 32) + 1);
        // Makes sure the offset really leads to the type name before bytes are overwritten there.
        ASSERT_STREQ(typeName, from);
        std::memcpy(typeName, to, std::strlen(to));
    }

    uint8_t* block_ = nullptr;
    uint32_t nSym_ = 0, symBytes_ = 0, nTypes_ = 0, typeBytes_ = 0;
    std::vector<uint8_t> typeArea_;
};

class NameParserTest : public ::testing::Test {
protected:
    // The heap is declared first because FrameworkHeap is given a reference to it. Members go in
    // reverse order, so use ends before heap does, and tables made in a test body are gone before
    // both.
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(NameParserTest, PathsGiveTheirElementOrACode) {
    ParseTable t;
    struct Row {
        const char* path;
        uint32_t error;  // 0: a dynamic entry at (group, offset) of size, flags
        uint32_t group = 0, offset = 0, size = 0, flags = 0;
    };
    // Expected offsets are the symbol's offset plus the path's share: MAIN.ST.b is 24 + 8 = 32.
    // For paths through a pointer or reference the row describes the first link only, the 8-byte
    // pointer itself. What lies behind it is checked in the test of chains.
    const Row rows[] = {
        {"main.ARR[5]", 0, 0x4020, 8, 2, 0},
        {"MAIN.arr[1]", 0, 0x4020, 0, 2, 0},
        {"MAIN.arr[6]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[0]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[-1]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[2", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[1,1]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.arr[99999999999]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.st.A", 0, 0x4020, 24, 4, 0},
        {"MAIN.ST.b", 0, 0x4020, 32, 8, 0},
        {"MAIN.st.c", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.st.", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.st.a.x", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.zz.a", KEPERR_SYMBOLNOTFOUND},
        // An index on a value that is no array names the value itself.
        {"MAIN.i16[3]", 0, 0x4020, 16, 2, 0},
        // Two dimensions, last fastest, either separator.
        {"MAIN.m2[2,1]", 0, 0x4020, 56, 2, 0},
        {"MAIN.m2[1, 2]", 0, 0x4020, 54, 2, 0},
        {"MAIN.m2[2,3]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.m2[1]", KEPERR_INVALIDARRAYIDX},
        // Arrays of arrays: one index list across both, or one list each.
        {"MAIN.aa[2,3]", 0, 0x4020, 78, 2, 0},
        {"MAIN.aa[2][3]", 0, 0x4020, 78, 2, 0},
        {"MAIN.aa[1]", 0, 0x4020, 64, 8, 0},
        {"MAIN.aa[1,4]", KEPERR_INVALIDARRAYIDX},
        {"MAIN.a5[0,0]", KEPERR_INVALIDARRAYIDX},
        // Bits by bit address.
        {"MAIN.fl.f5", 0, 0x4021, 120 * 8 + 5, 1, KEP_DYN_BIT},
        {"MAIN.fl.f0", 0, 0x4021, 120 * 8, 1, KEP_DYN_BIT},
        // Behind a pointer: a chain from the pointer.
        {"MAIN.p^", 0, 0x4020, 112, 8, 0},
        {"MAIN.p^.b", 0, 0x4020, 112, 8, 0},
        {"MAIN.p^.c", KEPERR_SYMBOLNOTFOUND},
        // A reference member is followed implicitly.
        {"MAIN.h.r.b", 0, 0x4020, 200, 8, 0},
        {"MAIN.h.r", 0, 0x4020, 200, 8, 0},
        {"MAIN.i16^", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.st.a<tag>", 0, 0x4020, 24, 4, 0},
        {"MAIN.st<<tag>>.b", 0, 0x4020, 32, 8, 0},
        {"MAIN.st<open", KEPERR_SYMBOLNOTFOUND},
        // The array as a run of elements.
        {"MAIN.arr[T]", 0, 0x4020, 0, 2, 0},
        {"MAIN.arr[t5]x", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.st#nomethod", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.loop.me.me", 0, 0x4020, 128, 8, 0},
        {"MAIN.al[1]", KEPERR_SYMBOLNOTFOUND},
        // A reference symbol whose type is no reference.
        {"MAIN.badref", KEPERR_NOTFOUND},
        {"MAIN.badref[1]", KEPERR_NOTFOUND},
    };
    // One table serves all rows, and each successful row releases its handle. The check for zero
    // entries in use therefore tells which path left something behind.
    for (const Row& r : rows) {
        // A value that is no expected code, so a success must really write 0 and a failure its own
        // code.
        uint32_t error = 0x12345;
        const uint32_t h = t.Resolve(r.path, &error);
        if (r.error) {
            EXPECT_EQ(h, 0u) << r.path;
            EXPECT_EQ(error, r.error) << r.path;
            EXPECT_EQ(t.pools.InUse(), 0u) << r.path << ": a failed parse leaves no entry";
            continue;
        }
        ASSERT_NE(h, 0u) << r.path << " error " << std::hex << error;
        EXPECT_EQ(error, 0u) << r.path;
        EXPECT_EQ(h >> 24, 1u) << r.path;
        EXPECT_TRUE(h & 0x800000) << r.path;
        const KepDynSymbol* e = t.Entry(h);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->group, r.group) << r.path;
        EXPECT_EQ(e->offset, r.offset) << r.path;
        EXPECT_EQ(e->size, r.size) << r.path;
        EXPECT_EQ(e->flags, r.flags) << r.path;
        EXPECT_EQ(e->references, 1u) << r.path;
        // The length kept is that of the path as asked for, tags and index included, not that of
        // the published symbol.
        EXPECT_EQ(e->pathLength, std::strlen(r.path)) << r.path;
        EXPECT_EQ(t.Release(h), 0u);
        EXPECT_EQ(t.pools.InUse(), 0u) << r.path;
    }
    // The log has gathered the messages of all rows by now, so the search does not depend on their
    // order.
    EXPECT_NE(std::find(t.log.begin(), t.log.end(),
                        "CKepWatchServerR0::KepParseSymbol('MAIN.arr[6]') invalid array index!"),
              t.log.end());
    EXPECT_NE(std::find(t.log.begin(), t.log.end(),
                        "CKepWatchServerR0::KepParseSymbol('MAIN.a5[0,0]') array dimensions to high!"),
              t.log.end());
    EXPECT_NE(std::find(t.log.begin(), t.log.end(),
                        "CKepWatchServerR0::KepParseSymbol invalid type name ('INT' missing REFERENCE TO)!"),
              t.log.end());
}

// A plain symbol name gives the handle stored in its slot and takes no entry from the pool, which
// the count of zero in use confirms. Only a path into a symbol, such as the element further down,
// needs one.
TEST_F(NameParserTest, PublishedNamesAnswerStaticHandles) {
    ParseTable t;
    uint32_t error = 0;
    EXPECT_EQ(t.Resolve("MAIN.i16", &error), t.Slot("MAIN.i16")->handle);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(t.Resolve(std::string("main.I16\0\0", 10), &error), t.Slot("MAIN.i16")->handle) << "trailing NULs";
    EXPECT_EQ(t.Resolve("MAIN", &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(KepResolveName(t.tables, t, "MAIN.d", 0, &error), 0u) << "length 0";
    EXPECT_EQ(t.pools.InUse(), 0u);

    // 500 bytes or more without a NUL fail; with a NUL they are a name like any other.
    std::string longName = "MAIN.st.a" + std::string(491, ' ');
    ASSERT_EQ(longName.size(), 500u);
    EXPECT_EQ(KepResolveName(t.tables, t, longName.data(), longName.size(), &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);
    // 11 characters and 600 NULs make 611 bytes, well past the limit, yet the name ends at its
    // first NUL. The entry therefore keeps a path length of 11 and the offset (2 - 1) * 2 = 2.
    std::string terminated = "MAIN.arr[2]" + std::string(600, '\0');
    const uint32_t h = KepResolveName(t.tables, t, terminated.data(), terminated.size(), &error);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(t.Entry(h)->offset, 2u);
    EXPECT_EQ(t.Entry(h)->pathLength, 11u);
}

// Sharing is counted: each Resolve that finds an equal entry returns the same handle and adds a
// reference, so it takes as many releases as there were resolves before the entry goes back.
TEST_F(NameParserTest, EqualPathsShareOneEntry) {
    ParseTable t;
    uint32_t error = 0;
    const uint32_t h = t.Resolve("main.ARR[5]", &error);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(t.Resolve("MAIN.arr[5]", &error), h) << "names compare without case";
    EXPECT_EQ(t.Entry(h)->references, 2u);
    EXPECT_EQ(t.pools.InUse(), 1u);
    const uint32_t other = t.Resolve("MAIN.arr[4]", &error);
    EXPECT_NE(other, h);
    // Both start with the same pointer at offset 112 and have equally long paths. Only the second
    // link differs, offset 0 against 8, so the comparison must go down the chain.
    const uint32_t p1 = t.Resolve("MAIN.p^.a", &error), p2 = t.Resolve("MAIN.p^.b", &error);
    EXPECT_NE(p1, p2) << "chains that part behind the pointer are different entries";
    EXPECT_EQ(t.Resolve("MAIN.p^.b", &error), p2);
    // Forcing skips the sharing even though an equal entry exists. The forced entry has its own
    // single reference, and h keeps its two.
    const uint32_t forced = t.Resolve("MAIN.arr[5]", &error, true);
    EXPECT_NE(forced, h) << "a new entry when one is forced";
    EXPECT_EQ(t.Release(forced), 0u);

    EXPECT_EQ(t.Release(h), 0u);
    EXPECT_EQ(t.Release(h), 0u);
    EXPECT_EQ(t.Release(h), KEPERR_INVALIDOFFSET) << "a third release";
    // p2 stands twice because it was resolved twice.
    for (uint32_t x : {other, p1, p2, p2}) EXPECT_EQ(t.Release(x), 0u);
    EXPECT_EQ(t.pools.InUse(), 0u);
}

TEST_F(NameParserTest, ChainsReferencesAndRedirects) {
    ParseTable t;
    uint32_t error = 0;
    // Behind the pointer the chain starts at 0xF014, offset 0.
    const uint32_t h = t.Resolve("MAIN.p^.b", &error);
    ASSERT_NE(h, 0u);
    const KepDynSymbol* e = t.Entry(h);
    ASSERT_NE(e->next, nullptr);
    EXPECT_EQ(e->next->group, KEP_GROUP_DEREFERENCE);
    EXPECT_EQ(e->next->offset, 8u);
    EXPECT_EQ(e->next->size, 8u);
    EXPECT_EQ(e->next->next, nullptr);
    // One entry for the pointer and one for the member behind it. Releasing the handle must give
    // back both.
    EXPECT_EQ(t.pools.InUse(), 2u);

    // A symbol that is a reference: the reference, then what it refers to.
    const uint32_t r = t.Resolve("MAIN.ref", &error);
    ASSERT_NE(r, 0u);
    EXPECT_TRUE(r & 0x800000);
    const KepDynSymbol* re = t.Entry(r);
    // The symbol's own place holds an address of 8 bytes. The two bytes of the INT belong to the
    // second link.
    EXPECT_EQ(re->offset, 152u);
    EXPECT_EQ(re->size, 8u);
    ASSERT_NE(re->next, nullptr);
    EXPECT_EQ(re->next->group, KEP_GROUP_REFERENCE);
    EXPECT_EQ(re->next->size, 2u);
    EXPECT_EQ(t.Resolve("MAIN.ref", &error), r);

    // A member kept elsewhere resolves under its owner's name.
    EXPECT_EQ(t.Resolve("MAIN.r.D", &error), t.Slot("MAIN.d")->handle);
    EXPECT_EQ(error, 0u);
    const uint32_t y = t.Resolve("MAIN.r.y", &error);
    ASSERT_NE(y, 0u);
    // Member y does not carry the flag for missing storage, so it is found in place at 136 + 4 =
    // 140.
    EXPECT_EQ(t.Entry(y)->offset, 140u);
    // A redirect that names itself again ends.
    EXPECT_EQ(t.Resolve("MAIN.q.q", &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(t.redirect[0], 0);
    for (uint32_t x : {h, r, r, y}) EXPECT_EQ(t.Release(x), 0u);
    EXPECT_EQ(t.pools.InUse(), 0u);
}

TEST_F(NameParserTest, WalksEndOnSelfContainingTypesAndWhenEntriesRunOut) {
    ParseTable t;
    uint32_t error = 0;
    std::string deep = "MAIN.loop";
    // Two levels of .me resolve in the table of paths above. Forty go past what the walk accepts
    // and must end with an error instead of following the type for ever.
    for (int i = 0; i < 40; ++i) deep += ".me";
    EXPECT_EQ(t.Resolve(deep, &error), 0u);
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);

    // No entry for the last link: the inner ones go back too.
    for (int n = 1; n <= 2; ++n) {
        t.refuse = n;
        EXPECT_EQ(t.Resolve("MAIN.p^.a", &error), 0u) << n;
        EXPECT_EQ(error, KEPERR_NOMOREHDLS) << n;
        EXPECT_EQ(t.pools.InUse(), 0u) << n;
    }
    t.refuse = 0;
    EXPECT_EQ(t.log.back(), "CKepWatchServerR0::KepParseSymbol no more handles!");
}

// The parser gets a writable text and may change it while it works. Paths that succeed and paths
// that fail must both leave it as it was, since callers use the same text afterwards.
TEST_F(NameParserTest, TheParserPutsItsTextBack) {
    ParseTable t;
    const KepSymbolSlot* st = t.Slot("MAIN.st");
    for (const char* rest : {"<<tag>>.b", "<tag>.a", "#m(0A1b)#n(00)", "#m(0G)", ".a<x>"}) {
        char text[64];
        std::snprintf(text, sizeof text, "MAIN.st%s", rest);
        const std::string before = text;
        uint32_t error = 0;
        // Calls the walk directly, as if the symbol had been found already. text + 7 is the part
        // behind "MAIN.st", "ST" with length 2 is its type, and 0x4020 and 24 are its address.
        KepDynSymbol* e = KepParsePath(t.tables, t, const_cast<KepSymbolSlot*>(st), text, "ST", 2, 0, text + 7,
                                       0x4020, 24, &error);
        EXPECT_EQ(before, text);
        if (e) KepDropDynEntry(t.pools, e);
        EXPECT_EQ(t.pools.InUse(), 0u) << before;
    }
}

// Goes from a path to an entry, back to a path and to an entry again. The text need not come back
// the same, but it must lead to the same element.
TEST_F(NameParserTest, PathsOfEntriesAndAddressesResolveAgain) {
    ParseTable t;
    for (const char* path : {"MAIN.arr[5]", "MAIN.st.b", "MAIN.m2[2,1]", "MAIN.aa[2,3]", "MAIN.p^.b", "MAIN.p^",
                             "MAIN.ref", "MAIN.h.r.b", "MAIN.arr[T]"}) {
        uint32_t error = 0;
        const uint32_t h = t.Resolve(path, &error);
        ASSERT_NE(h, 0u) << path;
        char text[512];
        size_t n = 0;
        ASSERT_EQ(KepPathOfEntry(t.tables, t.Entry(h), text, sizeof text, &n), 0u) << path;
        EXPECT_EQ(n, std::strlen(text));
        const KepDynSymbol* e = t.Entry(h);
        // Equal entries need equal path lengths; a rebuilt path names the same element.
        const uint32_t again = t.Resolve(text, &error);
        ASSERT_NE(again, 0u) << path << " -> " << text;
        const KepDynSymbol* a = t.Entry(again);
        EXPECT_EQ(a->offset, e->offset) << text;
        EXPECT_EQ(a->size, e->size) << text;
        EXPECT_EQ(a->group, e->group) << text;
        EXPECT_EQ(a->next != nullptr, e->next != nullptr) << text;
        // The area holds what address and size do not show, such as the indices of anysize
        // elements, so equal addresses alone would not be enough.
        EXPECT_EQ(std::memcmp(a->area, e->area, sizeof a->area), 0) << text;
        EXPECT_EQ(KepPathOfEntry(t.tables, e, text, 5, &n), KEPERR_INVALIDSIZE) << "a buffer too small";
    }

    struct Row {
        uint32_t group, offset, size;
        const char* path;
    };
    // The size decides how deep the path goes: at offset 72, eight bytes are the row MAIN.aa[2],
    // while two bytes at 78 are one element of it. Arrays inside arrays come back with one index
    // list each, although [2,3] is accepted as input too.
    const Row rows[] = {
        {0x4020, 8, 2, "MAIN.arr[5]"},    {0x4020, 0, 10, "MAIN.arr"},     {0x4020, 32, 8, "MAIN.st.b"},
        {0x4020, 56, 2, "MAIN.m2[2,1]"},  {0x4020, 78, 2, "MAIN.aa[2][3]"}, {0x4020, 72, 8, "MAIN.aa[2]"},
        {0x4020, 41, 1, "MAIN.x3"},       {0x4020, 112, 8, "MAIN.p"},
    };
    for (const Row& r : rows) {
        char text[64];
        size_t n = 0;
        ASSERT_EQ(KepPathOfAddress(t.tables, r.group, r.offset, r.size, text, sizeof text, &n), 0u) << r.path;
        EXPECT_STREQ(text, r.path);
    }
    char text[64];
    size_t n = 0;
    // 300 lies behind the last symbol, and group 0x4030 has none. The third call finds
    // MAIN.arr[5], whose 11 characters do not fit into 8.
    EXPECT_EQ(KepPathOfAddress(t.tables, 0x4020, 300, 1, text, sizeof text, &n), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(KepPathOfAddress(t.tables, 0x4030, 8, 2, text, sizeof text, &n), KEPERR_SYMBOLNOTFOUND);
    EXPECT_EQ(KepPathOfAddress(t.tables, 0x4020, 8, 2, text, 8, &n), KEPERR_INVALIDSIZE);
}

TEST_F(NameParserTest, LinearIndicesAndBack) {
    // Each dimension is a pair of lower bound and element count.
    const uint32_t dims[] = {1, 3, 0, 4};  // [1..3, 0..3]
    struct Row {
        int32_t i, j;
        bool inside;
        uint32_t linear;
    };
    // KepLinearIndex takes indices counted from zero, with the last dimension fastest: (2, 3)
    // gives 2 * 4 + 3 = 11. (0, 4) is refused although 4 would be a valid linear index, because
    // each index is held against its own dimension.
    for (const Row& r : {Row{0, 0, true, 0}, Row{2, 3, true, 11}, Row{1, 2, true, 6}, Row{3, 0, false, 12},
                         Row{0, 4, false, 4}, Row{0, -1, false, 0}}) {
        const int32_t idx[] = {r.i, r.j};
        uint32_t linear = 99;
        EXPECT_EQ(KepLinearIndex(dims, 2, idx, &linear), r.inside) << r.i << "," << r.j;
        if (r.inside) {
            EXPECT_EQ(linear, r.linear);
        }
        int32_t back[2];
        if (r.inside) {
            ASSERT_TRUE(KepArrayIndices(dims, 2, linear, back));
            // The way back adds the lower bounds, so the first index is higher by 1 and the
            // second, whose bound is 0, stays the same.
            EXPECT_EQ(back[0], static_cast<int32_t>(r.i + 1));
            EXPECT_EQ(back[1], static_cast<int32_t>(r.j));
        }
    }
    int32_t back[2];
    // There are 3 * 4 = 12 elements, so 11 is the last linear index and 12 the first one outside.
    EXPECT_FALSE(KepArrayIndices(dims, 2, 12, back));
}

TEST_F(NameParserTest, BaseTypesByName) {
    struct Row {
        const char* name;
        uint32_t size, id;
    };
    // Strings count their terminator: STRING is 80 + 1 bytes, STRING(10) is 11, and the wide ones
    // take twice that, 162 and 22. A length that is no number keeps the string's type id but gets
    // size 4. A name that is no base type gives 4 and 65.
    for (const Row& r : {Row{"BOOL", 1, 33}, Row{"USINT", 1, 17}, Row{"INT", 2, 2}, Row{"UDINT", 4, 19},
                         Row{"LREAL", 8, 5}, Row{"LTIME", 8, 65}, Row{"STRING", 81, 30}, Row{"STRING(10)", 11, 30},
                         Row{"WSTRING", 162, 31}, Row{"WSTRING(10)", 22, 31}, Row{"STRING(x)", 4, 30},
                         Row{"ST", 4, 65}}) {
        EXPECT_EQ(KepBaseTypeSize(r.name, std::strlen(r.name)), r.size) << r.name;
        EXPECT_EQ(KepBaseTypeId(r.name, std::strlen(r.name)), r.id) << r.name;
    }
}

}  // namespace

namespace {

TEST_F(NameParserTest, MethodsPropertiesAndNotificationPairs) {
    ParseTable t;
    t.UseMethods();
    struct Row {
        const char* path;
        uint32_t error;
        uint32_t flags = 0, size = 0;
        const char* method = nullptr;
    };
    // A method entry has the size of the result, 0 for run. With arguments in the path it is 8,
    // since the entry then holds a pointer to its argument buffer. One byte for a two-byte
    // parameter ends in KEPERR_NOMEMORY, and a character that is no hex digit in
    // KEPERR_SYMBOLNOTFOUND.
    const Row rows[] = {
        {"MAIN.fb.speed", 0, KEP_DYN_METHOD | KEP_DYN_SETTER, 4, "__getspeed"},
        {"MAIN.fb.SPEED", 0, KEP_DYN_METHOD | KEP_DYN_SETTER, 4, "__getspeed"},
        {"MAIN.fb.speed.x", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.fb.v", 0, 0, 4},
        {"MAIN.fb#run", 0, KEP_DYN_METHOD, 0, "run"},
        {"MAIN.fb#RUN", 0, KEP_DYN_METHOD, 0, "run"},
        {"MAIN.fb#walk", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.fb#odd", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.fb#FB.run", 0, KEP_DYN_METHOD, 0, "run"},
        {"MAIN.fb2#FB.run", KEPERR_NOTFOUND},
        {"MAIN.fb#ST.run", KEPERR_SYMBOLNOTFOUND},
        {"MAIN.fb#NOSUCH.run", KEPERR_NOTFOUND},
        {"MAIN.fb#m1(0A1b)", 0, KEP_DYN_METHOD | KEP_DYN_OWNS_ARGUMENTS, 8, "m1"},
        {"MAIN.fb#m1(0A1b)#m2(7f)", 0, KEP_DYN_METHOD | KEP_DYN_OWNS_ARGUMENTS, 8, "m1"},
        {"MAIN.fb#m1(0A)", KEPERR_NOMEMORY},
        {"MAIN.fb#m1(0A1b)#m3(7f)", KEPERR_NOMEMORY},
        {"MAIN.fb#m1(0G1b)", KEPERR_SYMBOLNOTFOUND},
    };
    for (const Row& r : rows) {
        uint32_t error = 0;
        const uint32_t h = t.Resolve(r.path, &error);
        if (r.error) {
            EXPECT_EQ(h, 0u) << r.path;
            EXPECT_EQ(error, r.error) << r.path;
            EXPECT_EQ(t.pools.InUse(), 0u) << r.path;
            continue;
        }
        ASSERT_NE(h, 0u) << r.path << " " << std::hex << error;
        const KepDynSymbol* e = t.Entry(h);
        EXPECT_EQ(e->flags, r.flags) << r.path;
        EXPECT_EQ(e->size, r.size) << r.path;
        if (r.method) {
            ASSERT_NE(e->method, nullptr) << r.path;
            EXPECT_STREQ(reinterpret_cast<const char*>(e->method + kKepMethodHead), r.method) << r.path;
        }
        char text[256];
        size_t n = 0;
        ASSERT_EQ(KepPathOfEntry(t.tables, e, text, sizeof text, &n), 0u) << r.path;
        // The rebuilt path has to give the very same handle, which adds a second reference. That
        // is why two releases follow.
        EXPECT_EQ(t.Resolve(text, &error), h) << r.path << " came back as " << text;
        EXPECT_EQ(t.Release(h), 0u);
        EXPECT_EQ(t.Release(h), 0u);
        EXPECT_EQ(t.pools.InUse(), 0u) << r.path;
    }

    // The pair's argument buffer: both methods, both lists, result size 4 + 2.
    uint32_t error = 0;
    const uint32_t h = t.Resolve("MAIN.fb#m1(0A1b)#m2(7f)", &error);
    ASSERT_NE(h, 0u);
    const uint8_t* args;
    // The first bytes of the area are the address of the argument buffer. It belongs to the entry,
    // so it may be read only until the handle is released below.
    std::memcpy(&args, t.Entry(h)->area, sizeof args);
    // The two list lengths stand at 16 and 20 and the result size at 24. The first list starts at
    // 32, and the second at 36 rather than directly behind the two bytes 0A 1B. The result size is
    // m2's DINT plus its two-byte output.
    EXPECT_EQ(KepEntryU32(args + 16), 2u);
    EXPECT_EQ(KepEntryU32(args + 20), 1u);
    EXPECT_EQ(KepEntryU32(args + 24), 6u);
    EXPECT_EQ(args[32], 0x0A);
    EXPECT_EQ(args[33], 0x1B);
    EXPECT_EQ(args[36], 0x7F);
    EXPECT_NE(t.Resolve("MAIN.fb#m1(0A1c)#m2(7f)", &error), h) << "other arguments, another entry";
    EXPECT_EQ(t.Release(h), 0u);
    // A count rather than a search: the failing pair must be reported exactly once.
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(),
                         "CKepWatchServerR0::KepParseSymbol('MAIN.fb#m1(0A1b)#m3(7f)') notification methods not found!"),
              1);
}

TEST_F(NameParserTest, AnysizeElementsCarryTheirIndicesAndLengthMember) {
    ParseTable t;
    uint32_t error = 0;
    const uint32_t h = t.Resolve("MAIN.pd^.data[3]", &error);
    ASSERT_NE(h, 0u) << std::hex << error;
    // The head entry is the pointer MAIN.pd. The index and the length member hang on the link
    // behind it.
    const KepDynSymbol* link = t.Entry(h)->next;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->group, KEP_GROUP_DEREFERENCE);
    EXPECT_EQ(link->offset, 4u) << "the array's own offset; the index is applied when the length is known";
    EXPECT_EQ(link->size, 2u);
    EXPECT_EQ((link->flags >> KEP_DYN_ANYSIZE_SHIFT) & 3, 1u);
    EXPECT_EQ(KepEntryU32(link->area), 3u);
    EXPECT_EQ(KepEntryU32(link->area + 12), 2u);
    // The secondary entry says where the length is read: member n at offset 0, four bytes, behind
    // the same pointer.
    ASSERT_NE(link->secondary, nullptr);
    EXPECT_EQ(link->secondary->group, KEP_GROUP_DEREFERENCE);
    EXPECT_EQ(link->secondary->offset, 0u);
    EXPECT_EQ(link->secondary->size, 4u);
    EXPECT_NE(t.Resolve("MAIN.pd^.data[4]", &error), h);
    // Each of the two paths takes three entries: the pointer, the link and the length member.
    EXPECT_EQ(t.pools.InUse(), 6u);
    char text[64];
    size_t n = 0;
    ASSERT_EQ(KepPathOfEntry(t.tables, t.Entry(h), text, sizeof text, &n), 0u);
    EXPECT_STREQ(text, "MAIN.pd^.data[3]") << "the path comes back for an online change";

    EXPECT_EQ(t.Resolve("MAIN.pds^.data[1].data[2]", &error), 0u);
    EXPECT_EQ(error, KEPERR_OUTOFRANGE) << "anysize below anysize";
    const uint32_t inner = t.Resolve("MAIN.pds^.data[1].n", &error);
    ASSERT_NE(inner, 0u);
    ASSERT_EQ(KepPathOfEntry(t.tables, t.Entry(inner), text, sizeof text, &n), 0u);
    EXPECT_STREQ(text, "MAIN.pds^.data[1].n");
    // Three more for the last path, so the refused path before it has left none behind.
    EXPECT_EQ(t.pools.InUse(), 9u);
}

}  // namespace

namespace {

// The six symbols of the issue (MAIN.arr/b/d/i16/st/x3) with a pointer to ST
// and five dimensions over arrays of arrays, on a 96-byte area.
struct ServerSymbols {
    // The order of the members matters: the descriptions take the addresses of those above them,
    // and members are made in the order they are declared. For the same reason the object must not
    // be copied.
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 0x21, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    CKepAddBaseDatatype byteType{"BYTE", 1, 17, 0x11, nullptr, 0, nullptr};
    GUID g[8] = {Guid(1), Guid(2), Guid(3), Guid(4), Guid(5), Guid(6), Guid(7), Guid(8)};
    CKepAddBaseDatatype x3{"X3", 3, 99, 0, &g[0], 0, nullptr};
    CKepAddArrayDatatype arr{&intType, 5, 1, &g[1], 0, nullptr};
    CKepAddDataitem items[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
    CKepAddStructDatatype st{"ST", &g[2], 2, items, 16, 0, nullptr};
    CKepAddPointerDatatype pst{&st, &g[3], 0, nullptr};
    CKepAddArrayDatatype l3{&byteType, 2, 0, &g[4], 0, nullptr};
    CKepAddArray2Datatype l2{&l3, 2, 0, 2, 0, &g[5], 0, nullptr};
    CKepAddArray2Datatype l1{&l2, 2, 0, 2, 0, &g[6], 0, nullptr};
    CKepAddSymbol symbols[8] = {
        {"MAIN.", "arr", &arr, 0x4020, 0, 0, nullptr},   {"MAIN.", "b", &boolType, 0x4020, 16, 0x2, nullptr},
        {"MAIN.", "d", &dint, 0x4020, 20, 0, nullptr},   {"MAIN.", "i16", &intType, 0x4020, 24, 0, nullptr},
        {"MAIN.", "st", &st, 0x4020, 32, 0, nullptr},    {"MAIN.", "x3", &x3, 0x4020, 48, 0, nullptr},
        {"MAIN.", "p", &pst, 0x4020, 56, 0, nullptr},    {"MAIN.", "x5", &l1, 0x4020, 64, 0, nullptr},
    };
    // The symbols reach exactly to the end: x5 starts at 64 and has 32 bytes. The alignment suits
    // the pointer at 56, which the tests overwrite with real addresses.
    alignas(8) uint8_t memory[96] = {};

    // Registers the memory for group 0x4020 and then installs the symbols that point into it. The
    // server holds on to this object's memory, so the object must live longer than the server.
    void Install(qxtest::KepTestServer& server) {
        ASSERT_TRUE(server.AddMemoryArea(0x4020, 0, memory, sizeof memory));
        CKepAddSymbol* list[8];
        for (int i = 0; i < 8; ++i) list[i] = &symbols[i];
        void* block = nullptr;
        ASSERT_EQ(KepCreateSymbolBlock(8, list, &block), S_OK);
        const auto* p = static_cast<const uint8_t*>(block);
        // The length is the 24-byte head plus the symbol bytes and the type bytes, both read from
        // the head.
        const uint32_t r = server.InstallBlock(block, 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        // Released before the result is checked, because a failing ASSERT would leave the function
        // and skip it.
        MemFree(block);
        ASSERT_EQ(r, 0u);
    }
};

class ServerParseTest : public NameParserTest {
protected:
    uint32_t Handle(const std::string& name, uint32_t* error) {
        *error = 0x12345;
        return server.KepGetHandleByName(name.c_str(), static_cast<uint32_t>(name.size()), error, nullptr, nullptr,
                                         false, 0);
    }
    // The length is passed by address but is only this function's copy, so a test sees the result
    // code and not how many bytes were read.
    uint32_t Read(uint32_t handle, void* buffer, uint32_t length) {
        return server.ReadByGroup(KEPIG_SYM_VALBYHND, handle, &length, buffer);
    }
    bool Logged(const std::string& text) const {
        return std::find(server.log.texts.begin(), server.log.texts.end(), text) != server.log.texts.end();
    }

    // Declared before the server so that it is destroyed after it, since the server uses the
    // memory inside.
    ServerSymbols fx;
    qxtest::KepTestServer server;
};

TEST_F(ServerParseTest, NamesToHandlesOnTheServer) {
    uint32_t error = 0;
    EXPECT_EQ(Handle("MAIN.i16", &error), 0u) << "before a download";
    EXPECT_EQ(error, KEPERR_SYMBOLNOTFOUND);

    fx.Install(server);
    // Version 1 in the top byte and slot 3 below it, without the dynamic bit.
    EXPECT_EQ(Handle("MAIN.i16", &error), 0x01000003u);
    EXPECT_EQ(error, 0u);

    const int16_t five = 555;
    // Byte 8 is element 5 of the array, (5 - 1) * 2 from its start.
    std::memcpy(fx.memory + 8, &five, 2);
    const uint32_t h = Handle("main.ARR[5]", &error);
    EXPECT_EQ(h >> 24, 1u);
    EXPECT_TRUE(h & KEP_HANDLE_DYNAMIC);
    EXPECT_EQ(Handle("MAIN.arr[5]", &error), h) << "again the same one";
    int16_t value = 0;
    EXPECT_EQ(Read(h, &value, 2), 0u);
    EXPECT_EQ(value, five);
    EXPECT_EQ(server.ReleaseHandle(h, nullptr), 0u);
    EXPECT_EQ(server.ReleaseHandle(h, nullptr), 0u);
    EXPECT_EQ(server.ReleaseHandle(h, nullptr), KEPERR_INVALIDOFFSET) << "a third release";
    // Once the last reference is gone the handle stops working, even though the memory behind it
    // is still there.
    EXPECT_EQ(Read(h, &value, 2), KEPERR_SYMBOLNOTFOUND);

    struct Row {
        const char* path;
        uint32_t error;
    };
    for (const Row& r : {Row{"MAIN.arr[6]", KEPERR_INVALIDARRAYIDX}, Row{"MAIN.arr[0]", KEPERR_INVALIDARRAYIDX},
                         Row{"MAIN.st.c", KEPERR_SYMBOLNOTFOUND}, Row{"MAIN.x5[1,1]", KEPERR_INVALIDARRAYIDX},
                         Row{"MAIN.zz", KEPERR_SYMBOLNOTFOUND}}) {
        EXPECT_EQ(Handle(r.path, &error), 0u) << r.path;
        EXPECT_EQ(error, r.error) << r.path;
    }
    EXPECT_TRUE(Logged("CKepWatchServerR0::KepParseSymbol('MAIN.arr[6]') invalid array index!"));
    EXPECT_TRUE(Logged("CKepWatchServerR0::KepParseSymbol('MAIN.x5[1,1]') array dimensions to high!"));
    // These are the digit '0', not NUL characters. The 500 bytes therefore hold no end and are
    // refused.
    const std::string unterminated = "MAIN.st.a" + std::string(491, '0');
    EXPECT_EQ(server.KepGetHandleByName(unterminated.data(), 500, &error, nullptr, nullptr, false, 0), 0u);

    const int32_t a = -77;
    std::memcpy(fx.memory + 32, &a, 4);
    const uint32_t member = Handle("MAIN.st.A", &error);
    ASSERT_NE(member, 0u);
    int32_t read = 0;
    EXPECT_EQ(Read(member, &read, 4), 0u);
    EXPECT_EQ(read, a);

    // Paths back, by entry and by address.
    char text[64];
    ASSERT_EQ(server.GetDynSymbolPath(server.KepGetDynSymbolArrayEntry(member, nullptr), text, sizeof text, nullptr),
              0u);
    // The path comes back in the published spelling, with a small a, although the handle was asked
    // for with a capital one.
    EXPECT_STREQ(text, "MAIN.st.a");
    ASSERT_EQ(server.GetSymbolPath(0x4020, 8, 2, text, sizeof text, nullptr), 0u);
    EXPECT_STREQ(text, "MAIN.arr[5]");
    EXPECT_EQ(server.GetSymbolPath(0x4030, 8, 2, text, sizeof text, nullptr), KEPERR_SYMBOLNOTFOUND);
    const KepDatatypeSlot* stType = server.FindDatatype("ST", nullptr);
    ASSERT_NE(stType, nullptr);
    // The path is relative to the type and begins with its dot, so it can be put behind the name
    // of a variable of that type.
    ASSERT_EQ(server.GetElementPath(stType->entry, 8, 8, text, sizeof text, nullptr), 0u);
    EXPECT_STREQ(text, ".b");

    const uint32_t dims[] = {1, 5};
    const int32_t four = 4;
    uint32_t linear = 0;
    EXPECT_EQ(server.LinearIndex(dims, 1, &four, &linear), 1u);
    EXPECT_EQ(linear, 4u);
    int32_t back = 0;
    EXPECT_EQ(server.ArrayIndices(dims, 1, 4, &back), 1u);
    EXPECT_EQ(back, 5);
    EXPECT_EQ(server.ArrayIndices(dims, 1, 5, &back), 0u);
    EXPECT_EQ(server.AllowPairMethod(nullptr), 1u);
}

TEST_F(ServerParseTest, AFollowedPointerMustLandInARegisteredArea) {
    fx.Install(server);
    uint32_t error = 0;
    // The handle is made while the pointer is still null. Resolving only notes the way, and the
    // pointer is read at each access, so this one handle serves the three targets below.
    const uint32_t h = Handle("MAIN.p^.a", &error);
    ASSERT_NE(h, 0u) << std::hex << error;
    int32_t read = 0;
    // Outside every area: refused, nothing read there.
    alignas(8) int32_t outside[4] = {11, 12, 13, 14};
    void* p = outside;
    std::memcpy(fx.memory + 56, &p, sizeof p);
    EXPECT_EQ(Read(h, &read, 4), KEPERR_INVALIDACCESS);
    // The last bytes of the area: the element would run past it.
    p = fx.memory + sizeof fx.memory - 2;
    std::memcpy(fx.memory + 56, &p, sizeof p);
    EXPECT_EQ(Read(h, &read, 4), KEPERR_INVALIDACCESS);
    // Inside: MAIN.st.
    const int32_t a = 4242;
    std::memcpy(fx.memory + 32, &a, 4);
    p = fx.memory + 32;
    std::memcpy(fx.memory + 56, &p, sizeof p);
    EXPECT_EQ(Read(h, &read, 4), 0u);
    EXPECT_EQ(read, a);
}

// A peer may set the pointer to the last addresses there are: the member
// behind it would wrap round to the bottom of memory. Refused like any
// address outside the areas, by handle and by name.
TEST_F(ServerParseTest, APointerAtTheTopOfMemoryLeadsNowhere) {
    fx.Install(server);
    const struct {
        uintptr_t pointer;
        const char* path;
    } cases[] = {
        {UINTPTR_MAX, "MAIN.p^.b"},       // b at +8 would wrap to 7
        {UINTPTR_MAX - 7, "MAIN.p^.b"},   // to exactly 0
        {UINTPTR_MAX - 15, "MAIN.p^.b"},  // its 8 bytes end at the very top
        {UINTPTR_MAX, "MAIN.p^.a"},       // at the pointer itself, its 4 bytes past the top
    };
    const LumAddress peer{{5, 6, 7, 8, 1, 1}, 30000};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " through " << std::hex << c.pointer);
        std::memcpy(fx.memory + 56, &c.pointer, sizeof c.pointer);
        uint32_t error = 0;
        // Getting the handle succeeds for these pointers too. The refusal belongs to the access.
        const uint32_t h = Handle(c.path, &error);
        ASSERT_NE(h, 0u) << std::hex << error;
        uint8_t value[8] = {};
        EXPECT_EQ(Read(h, value, sizeof value), KEPERR_INVALIDACCESS);
        // Writing goes through the same pointer and must be refused as reading is.
        EXPECT_EQ(server.WriteByGroup(KEPIG_SYM_VALBYHND, h, 4, value), KEPERR_INVALIDACCESS);
        EXPECT_EQ(server.ReleaseHandle(h, nullptr), 0u);
        // Emptied so that the count below refers to this one request.
        server.sent.clear();
        // The same path by name, sent as a request from a peer. The error is expected in the first
        // word of the answer's payload.
        server.KepReadWriteInd(&peer, 1, KEPIG_SYM_VALBYNAME, 0, sizeof value,
                               static_cast<uint32_t>(std::strlen(c.path)), c.path);
        ASSERT_EQ(server.sent.size(), 1u);
        EXPECT_EQ(KepEntryU32(server.sent[0].payload.data()), KEPERR_INVALIDACCESS) << "the answer on the wire";
    }
}

}  // namespace

namespace {

TEST_F(NameParserTest, MethodRecordsThatDoNotHoldTheirTextsAreNeverMatched) {
    ParseTable t;
    std::vector<uint8_t> shortRecord = MethodRecord("m1", "", 0, 0, {});
    // The length word is set to 40 as well, so stepping to the next record still works although
    // this one ends before its name field at 48.
    shortRecord.resize(40);  // shorter than a record's head
    const uint32_t forty = 40;
    std::memcpy(shortRecord.data(), &forty, 4);
    std::vector<uint8_t> longName = MethodRecord("m2", "", 0, 0, {});
    const uint16_t past = 300;  // the name would run past the record
    // Offset 48 is the name length in the layout that MethodRecord writes.
    std::memcpy(longName.data() + 48, &past, 2);
    std::vector<uint8_t> missingParams = MethodRecord("m3", "", 0, 0, {{2, kKepParamIn}});
    const uint16_t five = 5;  // five parameters, one written
    // Offset 54 is the parameter count. The name is intact, so m3 is found by name, and the
    // failure comes only when its parameters are needed for the arguments.
    std::memcpy(missingParams.data() + 54, &five, 2);
    // The sound record stands last. Finding it shows that the three before it do not stop the
    // search.
    t.UseRecords({shortRecord, longName, missingParams, MethodRecord("ok", "", 0, 0, {})});

    struct Row {
        const char* path;
        uint32_t error;
    };
    // ok has no parameters, so two bytes of arguments for it are refused as well. In the last row
    // m3 stands as the second method of a pair, where it must fail without leaving an entry for
    // ok.
    for (const Row& r : {Row{"MAIN.fb#m1", KEPERR_SYMBOLNOTFOUND}, Row{"MAIN.fb#m2", KEPERR_SYMBOLNOTFOUND},
                         Row{"MAIN.fb#m3(0a0b)", KEPERR_NOMEMORY}, Row{"MAIN.fb#ok(0a0b)", KEPERR_NOMEMORY},
                         Row{"MAIN.fb#ok", 0}, Row{"MAIN.fb#ok#m3", KEPERR_NOMEMORY}}) {
        uint32_t error = 0;
        const uint32_t h = t.Resolve(r.path, &error);
        EXPECT_EQ(error, r.error) << r.path;
        if (h) {
            EXPECT_EQ(t.Release(h), 0u);
        }
        EXPECT_EQ(t.pools.InUse(), 0u) << r.path;
    }
}

}  // namespace
