// A client's path, any bytes, against a small table: arrays, a structure
// ending in an array whose length a member holds, a pointer to it, bits, a
// reference, a redirect that names itself and a structure that holds
// itself. Whatever the text: the parser puts it back as it was, every entry
// it made goes back to the free list when its handle is released, and a path
// rebuilt from an entry names the same element. Then
// the same path on a server whose pointer a peer has set to anything: a
// value is only ever read inside the registered area.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

GUID Guid(uint32_t n) {
    GUID g{};
    g.Data1 = 0x5000 + n;
    return g;
}

void OrItemFlags(uint8_t* types, uint32_t count, const char* type, const char* item, uint32_t flags,
                 const char* retype = nullptr) {
    uint8_t* at = types;
    for (uint32_t i = 0; i < count; ++i, at += KepEntryU32(at)) {
        if (std::strcmp(reinterpret_cast<char*>(at + 42), type) != 0) continue;
        uint8_t* it = at + 42 + KepEntryU16(at + 32) + 1 + KepEntryU16(at + 34) + 1 + KepEntryU16(at + 36) + 1 +
                      size_t{KepEntryU16(at + 38)} * 8;
        for (uint16_t k = 0; k < KepEntryU16(at + 40); ++k, it += KepEntryU32(it)) {
            if (std::strcmp(reinterpret_cast<char*>(it + 42), item) != 0) continue;
            const uint32_t f = KepEntryU32(it + 28) | flags;
            std::memcpy(it + 28, &f, 4);
            // Same length: the item's type name is swapped in place.
            if (retype) std::memcpy(it + 42 + KepEntryU16(it + 32) + 1, retype, std::strlen(retype));
        }
    }
}

class Table : public KepParseHost {
public:
    Table() {
        CKepAddBaseDatatype boolType("BOOL", 1, 33, 0x21, nullptr, 0, nullptr);
        CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
        CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
        CKepAddBaseDatatype lreal("LREAL", 8, 5, 5, nullptr, 0, nullptr);
        const GUID g[] = {Guid(1), Guid(2), Guid(3), Guid(4), Guid(5), Guid(6),
                          Guid(7), Guid(8), Guid(9), Guid(10), Guid(11)};
        CKepAddBaseDatatype x3("X3", 3, 99, 0, &g[0], 0, nullptr);
        // "data" takes no bytes of its own: as many INTs follow ST as "a" says.
        const KepAttributePair lengthIsA[] = {{"QxArrayLengthIs", "a"}};
        CKepAddArrayDatatype any("ARRAY [0..0] OF INT", &intType, 0, 0, &g[10], 0, nullptr);
        any.SetAttributes(1, lengthIsA);
        CKepAddDataitem stItems[] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8),
                                     CKepAddDataitem("data", &any, 16)};
        CKepAddStructDatatype st("ST", &g[1], 3, stItems, 16, 0, nullptr);
        CKepAddArrayDatatype arr(&intType, 5, 1, &g[2], 0, nullptr);
        CKepAddArray2Datatype m2(&st, 2, 0, 3, 1, &g[3], 0, nullptr);
        CKepAddPointerDatatype pst(&st, &g[4], 0, nullptr);
        CKepAddDataitem flagItems[] = {CKepAddDataitem("f0", &boolType, 0), CKepAddDataitem("f5", &boolType, 5)};
        CKepAddStructDatatype flags("FLAGS", &g[5], 2, flagItems, 1, 0, nullptr);
        CKepAddBaseDatatype loopq("LOOQ", 8, 65, 0, &g[6], 0, nullptr);
        CKepAddDataitem loopItems[] = {CKepAddDataitem("me", &loopq, 0)};
        CKepAddStructDatatype loop("LOOP", &g[7], 1, loopItems, 8, 0, nullptr);
        const KepAttributePair owner[] = {{"QxDataItemOwner", "MAIN.q"}};
        CKepAddDataitem qItems[] = {CKepAddDataitem("q", &dint, 0), CKepAddDataitem("d", &dint, 4)};
        CKepAddStructDatatype q("STQ", &g[8], 2, qItems, 8, 0, nullptr, 1, owner);
        CKepAddReferenceDatatype rint(&intType, &g[9], 0, nullptr);
        CKepAddSymbol symbols[] = {
            {"MAIN.", "arr", &arr, 0x4020, 0, 0, nullptr},    {"MAIN.", "b", &boolType, 0x4020, 80, 0x2, nullptr},
            {"MAIN.", "d", &dint, 0x4020, 12, 0, nullptr},    {"MAIN.", "i16", &intType, 0x4020, 16, 0, nullptr},
            {"MAIN.", "st", &st, 0x4020, 24, 0, nullptr},     {"MAIN.", "x3", &x3, 0x4020, 40, 0, nullptr},
            {"MAIN.", "m2", &m2, 0x4020, 48, 0, nullptr},     {"MAIN.", "p", &pst, 0x4020, 160, 0, nullptr},
            {"MAIN.", "fl", &flags, 0x4020, 168, 0, nullptr}, {"MAIN.", "loop", &loop, 0x4020, 176, 0, nullptr},
            {"MAIN.", "q", &q, 0x4020, 184, 0, nullptr},      {"MAIN.", "ref", &rint, 0x4020, 192, 0x4, nullptr},
        };
        std::vector<CKepAddSymbol*> list;
        for (CKepAddSymbol& s : symbols) list.push_back(&s);
        void* made = nullptr;
        Check(KepCreateSymbolBlock(static_cast<uint32_t>(list.size()), list.data(), &made) == S_OK);
        block_ = static_cast<uint8_t*>(made);
        const uint32_t nSym = KepEntryU32(block_), symBytes = KepEntryU32(block_ + 4);
        const uint32_t nTypes = KepEntryU32(block_ + 8), typeBytes = KepEntryU32(block_ + 12);
        uint8_t* typeArea = block_ + 24 + symBytes;
        OrItemFlags(typeArea, nTypes, "FLAGS", "f0", 0x20);
        OrItemFlags(typeArea, nTypes, "FLAGS", "f5", 0x20);
        OrItemFlags(typeArea, nTypes, "STQ", "q", KEP_TYPEFLAG_NOSTORAGE);
        OrItemFlags(typeArea, nTypes, "LOOP", "me", 0, "LOOP");
        Check(KepCheckSymbolArea(block_ + 24, symBytes, nSym) && KepCheckDatatypeArea(typeArea, typeBytes, nTypes));
        Check(server.AddMemoryArea(0x4020, 0, memory.data(), static_cast<uint32_t>(memory.size())));
        Check(server.InstallBlock(block_, 24 + size_t{symBytes} + typeBytes, 64) == 0);
        server.logEnabled = false;
        Check(types_.Build(typeArea, nTypes) && symbols_.Build(block_ + 24, nSym, &types_));
        for (uint32_t i = 0; i < symbols_.Count(); ++i) symbols_.Slots()[i].handle = 0x01000000 | i;
        Check(pools_.Init(64));
        pools_.AssignHandles(1);
        tables = KepParseTables{&symbols_, &types_, &pools_, redirect_, sizeof redirect_};
    }

    KepDynSymbol* TakeEntry(KepDynSymbol*) noexcept override { return pools_.Take(); }

    void Release(uint32_t handle) {
        if (!(handle & KEP_DYN_HANDLE)) return;
        KepDynSymbol* e = pools_.Get(handle);
        Check(e && e->references > 0);
        if (--e->references) return;
        Check(e->node.height == 0 || AvlDelete(&e->slot->dynamics, &e->node, CompareDynSymbols));
        KepDropDynEntry(pools_, e);
    }
    // Every entry back on the free list: as many can be taken as there are.
    bool AllFree() {
        KepDynSymbol* taken[64];
        uint32_t n = 0;
        while (n < 64 && (taken[n] = pools_.Take()) != nullptr) ++n;
        for (uint32_t i = 0; i < n; ++i) pools_.Release(taken[i]);
        return n == 64;
    }
    const KepDynSymbol* Entry(uint32_t handle) const { return pools_.Get(handle); }
    KepDynPools& Pools() { return pools_; }

    KepParseTables tables{};
    qxtest::KepTestServer server;
    std::vector<uint8_t> memory = std::vector<uint8_t>(256);  // a block of its own: ASan sees past its end

private:
    KepDatatypeIndex types_;
    KepSymbolIndex symbols_;
    KepDynPools pools_;
    char redirect_[1024] = {};
    uint8_t* block_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Table* table = new Table();
    if (size == 0) return 0;
    Table& t = *table;
    // The text in memory of exactly its size, without a NUL: ASan sees one byte too far.
    std::vector<char> text(data, data + size);
    uint32_t error = 0;
    const uint32_t h1 = KepResolveName(t.tables, t, text.data(), size, &error);
    Check(std::memcmp(text.data(), data, size) == 0);
    Check((h1 == 0) == (error != 0));
    // The same path terminated: the same answer.
    std::vector<char> terminated(data, data + size);
    terminated.push_back(0);
    const uint32_t h2 = KepResolveName(t.tables, t, terminated.data(), terminated.size(), &error);
    if (size < KEP_NAME_LIMIT && !std::memchr(data, 0, size)) Check(h1 == h2);

    // A path rebuilt from the entry names the same element.
    if (h1 & KEP_DYN_HANDLE) {
        char path[600];
        size_t n = 0;
        if (KepPathOfEntry(t.tables, t.Entry(h1), path, sizeof path, &n) == 0) {
            const uint32_t again = KepResolveName(t.tables, t, path, n, &error);
            if (again & KEP_DYN_HANDLE) {
                Check(t.Entry(again)->offset == t.Entry(h1)->offset);
                Check(t.Entry(again)->group == t.Entry(h1)->group);
            }
            t.Release(again);
        }
    }
    t.Release(h1);
    t.Release(h2);
    Check(t.AllFree());

    // The parser itself works in the text it is given and puts it back.
    const size_t n = strnlen(terminated.data(), terminated.size());
    size_t used = 0;
    KepSymbolSlot* slot = t.tables.symbols->Find(terminated.data(), n, true, &used);
    if (slot && used < n) {
        std::vector<char> work(terminated);
        const char* typeName = reinterpret_cast<const char*>(slot->entry + KEP_SYMBOL_HEAD_BYTES) +
                               KepEntryU16(slot->entry + 24) + 1;
        KepDynSymbol* e = KepParsePath(t.tables, t, slot, work.data(), typeName, KepEntryU16(slot->entry + 26), 0,
                                       work.data() + used, KepEntryU32(slot->entry + 4),
                                       KepEntryU32(slot->entry + 8), &error);
        Check(work == terminated);
        if (e) KepDropDynEntry(t.Pools(), e);
        Check(t.AllFree());
    }

    // MAIN.p (offset 160) as a peer may set it: into the area, just past it, or any bits at all.
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = sum * 31 + data[i];
    uintptr_t pointer = reinterpret_cast<uintptr_t>(t.memory.data()) + sum % 320 - 16;
    if (sum % 7 == 0) {
        const size_t n = std::min(size, sizeof pointer);
        std::memcpy(&pointer, data + size - n, n);
    }
    std::memcpy(t.memory.data() + 160, &pointer, sizeof pointer);
    const uint32_t h = t.server.KepGetHandleByName(text.data(), static_cast<uint32_t>(size), &error, nullptr, nullptr,
                                                   false, 0);
    if (h) {
        uint8_t value[32];
        uint32_t length = sizeof value;
        const uint32_t r = t.server.ReadByGroup(0xF005, h, &length, value);
        Check(r != 0 || length <= sizeof value);
        Check(t.server.ReleaseHandle(h, nullptr) == 0);
    }
    return 0;
}
