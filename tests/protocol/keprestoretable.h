// A symbol table over 64 bytes of memory for restore tests and the restore
// fuzz target: the entries a download leaves, a small path resolver in place
// of the name parser, and an old and a new version of one set of symbols.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/keprestore.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "kepbytestream.h"

namespace qxrestoretest {

using Bytes = std::vector<uint8_t>;

uint16_t U16(const uint8_t* p) { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) { return KepEntryU32(p); }
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

constexpr uint32_t kGroup = 0x4020, kBitGroup = 0x4021;
// The two handle kinds differ in bit 0x800000, which Describe and WriteValue test; the low bits
// are an index into the symbol slots or into elements_.
constexpr uint32_t kDynamic = 0x01800000, kStatic = 0x01000000;

// A symbol table the way a download leaves it, over 64 bytes of memory, with
// a small path resolver standing in for the name parser.
class Table final : public KepRestoreHost {
public:
    // Appends the entry and returns its index for the flag setters. All types and symbols must be
    // added before Build, because the indexes are built over the vectors' current storage and a
    // later resize can move it.
    size_t AddType(CKepAddDatatype& t) {
        const size_t at = types_.size();
        types_.resize(at + t.GetEntrySize());
        t.WriteEntry(types_.data() + at);
        typeStarts_.push_back(at);
        return typeStarts_.size() - 1;
    }
    void SetTypeFlags(size_t type, uint32_t flags) { Put32(types_, typeStarts_[type] + 28, flags); }
    // Steps over the 42-byte head, three terminated strings and 8 bytes per array dimension to
    // reach the first item, then from item to item by the length in each one's first word. The
    // item number must be below the entry's item count, as nothing here checks it.
    void SetItemFlags(size_t type, int item, uint32_t flags) {
        uint8_t* e = &types_[typeStarts_[type]];
        uint8_t* at = e + 42 + U16(e + 32) + 1 + U16(e + 34) + 1 + U16(e + 36) + 1 + U16(e + 38) * 8;
        for (int i = 0; i < item; ++i) at += U32(at);
        std::memcpy(at + 28, &flags, 4);
    }
    void AddSymbol(CKepAddSymbol& s) {
        const size_t at = symbols_.size();
        symbols_.resize(at + s.GetEntrySize());
        s.WriteEntry(symbols_.data() + at);
        ++symbolCount_;
    }
    // The order matters: both areas are checked before an index walks their lengths, and the
    // symbol index is built last because it takes the finished type index.
    bool Build() {
        return KepCheckDatatypeArea(types_.data(), types_.size(), static_cast<uint32_t>(typeStarts_.size())) &&
               KepCheckSymbolArea(symbols_.data(), symbols_.size(), symbolCount_) &&
               index_.Build(types_.data(), static_cast<uint32_t>(typeStarts_.size())) &&
               symbolIndex_.Build(symbols_.data(), symbolCount_, &index_);
    }
    // The description block of the table (as KepCreateSymbolBlock lays it out,
    // with 2048 dynamic symbols).
    Bytes Block() const {
        // Head words are symbol count, symbol bytes, type count, type bytes and the dynamic limit,
        // with the last word left 0. The symbol entries come before the type entries, although the
        // types were needed first in Build.
        Bytes out(24, 0);
        Put32(out, 16, 2048);
        Put32(out, 0, symbolCount_);
        Put32(out, 4, static_cast<uint32_t>(symbols_.size()));
        Put32(out, 8, static_cast<uint32_t>(typeStarts_.size()));
        Put32(out, 12, static_cast<uint32_t>(types_.size()));
        out.insert(out.end(), symbols_.begin(), symbols_.end());
        out.insert(out.end(), types_.begin(), types_.end());
        return out;
    }
    // The data-type entries as they are saved beside the persistent data.
    Bytes SavedTypes() const {
        // An 8-byte head of entry count and byte count, the same shape that Archive puts before
        // value records.
        Bytes out(8);
        Put32(out, 0, static_cast<uint32_t>(typeStarts_.size()));
        Put32(out, 4, static_cast<uint32_t>(types_.size()));
        out.insert(out.end(), types_.begin(), types_.end());
        return out;
    }
    const KepSymbolIndex& Symbols() const { return symbolIndex_; }

    // ---- host ----
    const KepDatatypeIndex& Types() noexcept override { return index_; }
    KepSymbolSlot* FindSymbol(const char* name, size_t length) noexcept override {
        return symbolIndex_.Find(name, length);
    }
    // Offsets in the bit group count bits, so bit 83 maps to byte 10. The sum is made in 64 bits
    // so that a huge offset cannot wrap back into range; anything reaching past the 64 bytes gives
    // null.
    void* MapAddress(uint32_t group, uint32_t offset, uint32_t* length) noexcept override {
        const uint64_t at = group == kBitGroup ? offset / 8 : offset;
        if ((group != kGroup && group != kBitGroup) || at + *length > sizeof(mem)) return nullptr;
        return mem + at;
    }
    // Looks up the symbol at the front of the path first; used tells how many characters it took.
    // If that is the whole path, the handle names the symbol's slot. Otherwise the loop follows
    // the remaining ".member" and "[index]" parts, narrowing type, offset and size, and stores the
    // result as a new element. 0 means the path does not resolve.
    uint32_t GetHandle(const char* path, size_t length) noexcept override {
        const std::string p(path, length);
        size_t used = 0;
        KepSymbolSlot* slot = symbolIndex_.Find(p.data(), p.size(), true, &used);
        if (!slot) return 0;
        // Counted before the rest of the path is resolved, so each failure below has to leave
        // through Fail, which takes the count back.
        ++open;
        if (used == p.size()) return kStatic | static_cast<uint32_t>(slot - symbolIndex_.Slots());
        const uint8_t* s = slot->entry;
        Element e{slot->type, U32(s + 8), U32(s + 12)};
        // A bit symbol becomes an element of one byte plus a bit number, since elements hold byte
        // offsets: bit 83 gives offset 10, bit 3.
        if (U32(s + 4) == kBitGroup) e = Element{slot->type, U32(s + 8) / 8, 1, static_cast<int>(U32(s + 8) % 8)};
        for (size_t at = used; at < p.size();) {
            const uint8_t* t = e.type;
            // An entry without dimensions or items that names another type is an alias and is
            // followed to the type it names. A name the table does not have gives null and ends
            // the lookup.
            while (t && U16(t + 38) == 0 && U16(t + 40) == 0 && U16(t + 34))
                t = index_.Find(TypeName(t).c_str());
            if (!t) return Fail();
            if (p[at] == '.') {
                // With no further separator end is npos; the count passed to substr is then huge
                // and is clipped to the end of the path.
                const size_t end = p.find_first_of(".[", at + 1);
                const std::string name = p.substr(at + 1, end - at - 1);
                const KepDatatypeSlot* ts = index_.FindSlot(Name(t).c_str(), U16(t + 32));
                const uint8_t* item = ts ? KepDatatypeIndex::FindItem(*ts, name.c_str(), name.size()) : nullptr;
                // A single bit has no members, so a path that goes on below one fails.
                if (!item || e.bit >= 0) return Fail();
                if (U32(item + 28) & KEP_TYPEFLAG_BITITEM) {
                    // Offset and size in bits: a single bit is served as one.
                    if (U32(item + 16) != 1) return Fail();
                    // For example, an item at bit 10 of a structure at byte 4 is bit 4 * 8 + 10 =
                    // 42, which is byte 5, bit 2.
                    const uint64_t bit = uint64_t{e.offset} * 8 + U32(item + 20);
                    e.offset = static_cast<uint32_t>(bit / 8);
                    e.bit = static_cast<int>(bit % 8);
                    e.size = 1;
                } else {
                    e.offset += U32(item + 20);
                    e.size = U32(item + 16);
                }
                e.type = index_.Find(TypeName(item).c_str());
                // When the item's type name is not in the table, the item entry itself serves as
                // the type. It is read with the same offsets, so an item with dimensions of its
                // own can still be indexed.
                if (!e.type) e.type = item;
                at = end == std::string::npos ? p.size() : end;
            } else if (p[at] == '[' && U16(t + 38) != 0) {
                const size_t end = p.find(']', at);
                if (end == std::string::npos) return Fail();
                uint64_t linear = 0, product = 1;
                const char* c = p.c_str() + at + 1;
                // Each dimension holds a lower bound and an element count, and the last index runs
                // fastest: with counts 2 and 3, zero-based indexes 1 and 2 give 1 * 3 + 2 = 5. An
                // index that is missing, not a number or out of bounds fails. A count of 0 fails
                // too, so product is not 0 in the division below.
                for (uint16_t d = 0; d < U16(t + 38); ++d) {
                    const uint8_t* dim = t + 42 + U16(t + 32) + 1 + U16(t + 34) + 1 + U16(t + 36) + 1 + d * 8;
                    char* next = nullptr;
                    const long i = std::strtol(c, &next, 10) - static_cast<int32_t>(U32(dim));
                    if (next == c || i < 0 || i >= static_cast<long>(U32(dim + 4))) return Fail();
                    linear = linear * U32(dim + 4) + static_cast<uint64_t>(i);
                    product *= U32(dim + 4);
                    c = *next == ',' ? next + 1 : next;
                }
                if (e.bit >= 0) return Fail();
                if (U32(t + 28) & KEP_TYPEFLAG_BITITEM) {
                    // A bit array: its elements are bits, counted from its first.
                    if (uint64_t{U32(t + 16)} * 8 != product) return Fail();
                    const uint64_t bit = uint64_t{e.offset} * 8 + linear;
                    e.offset = static_cast<uint32_t>(bit / 8);
                    e.bit = static_cast<int>(bit % 8);
                    e.size = 1;
                } else {
                    // The element size comes from the array's total: INTS [1..3] has 6 bytes, so
                    // each element has 2, and index 3 lies 2 * 2 = 4 bytes in.
                    e.size = static_cast<uint32_t>(U32(t + 16) / product);
                    e.offset += static_cast<uint32_t>(linear * e.size);
                }
                // May be null for an element type the table lacks; any further path part then
                // fails at the check for a null type.
                e.type = index_.Find(TypeName(t).c_str());
                at = end + 1;
            } else {
                return Fail();
            }
        }
        // Elements are never removed, so a dynamic handle keeps its meaning for the table's
        // lifetime, even after Release.
        elements_.push_back(e);
        return kDynamic | static_cast<uint32_t>(elements_.size() - 1);
    }
    // A symbol is described from its entry, where flag 0x2 marks a bit symbol; an element is
    // described from what GetHandle stored. Handles must come from GetHandle: at() throws on an
    // unknown element, and out of a noexcept function that ends the program.
    bool Describe(uint32_t handle, KepRestoreElement* out) noexcept override {
        if (!(handle & 0x800000)) {
            const KepSymbolSlot& slot = symbolIndex_.Slots()[handle & 0xFFFF];
            *out = {slot.type, U32(slot.entry + 12), (U16(slot.entry + 20) & 0x2) != 0};
            return true;
        }
        const Element& e = elements_.at(handle & 0x7FFFFF);
        *out = {e.type, e.size, e.bit >= 0};
        return true;
    }
    // As the server writes: a bit symbol or element from bit 0 of one byte,
    // its byte where the symbol's address maps; anything else typed.
    uint32_t WriteValue(uint32_t handle, const void* data, uint32_t length) noexcept override {
        // Counts attempts, including those refused below.
        ++writes;
        uint32_t group = kGroup, offset, size;
        const uint8_t* type;
        int bit = -1;
        if (!(handle & 0x800000)) {
            const KepSymbolSlot& slot = symbolIndex_.Slots()[handle & 0xFFFF];
            // A bit symbol keeps its own group and bit offset, and MapAddress turns that into a
            // byte. Elements already hold byte offsets and therefore stay in kGroup.
            group = U32(slot.entry + 4), offset = U32(slot.entry + 8), size = U32(slot.entry + 12), type = slot.type;
            if (U16(slot.entry + 20) & 0x2) bit = static_cast<int>(offset % 8);
        } else {
            const Element& e = elements_.at(handle & 0x7FFFFF);
            offset = e.offset, size = e.size, type = e.type, bit = e.bit;
        }
        if (bit >= 0) {
            uint32_t one = 1;
            auto* bitByte = static_cast<uint8_t*>(MapAddress(group, offset, &one));
            if (!bitByte) return KEPERR_INVALIDDATA;
            if (length != 1) return KEPERR_INVALIDSIZE;
            // Only the addressed bit changes and its seven neighbours are kept. MAIN.flag at bit
            // 83 uses mask 8 on byte 10, and only bit 0 of the source byte counts.
            const uint8_t mask = static_cast<uint8_t>(1u << bit);
            *bitByte = (*static_cast<const uint8_t*>(data) & 1) ? (*bitByte | mask) : (*bitByte & ~mask);
            return 0;
        }
        // Shorter data is passed on with its own length, longer data is refused. The address is
        // mapped with the full size, so the whole value must lie inside the memory even for a
        // short write.
        if (length > size) return KEPERR_INVALIDSIZE;
        uint8_t* at = static_cast<uint8_t*>(MapAddress(group, offset, &size));
        if (!at) return KEPERR_INVALIDDATA;
        const uint32_t code = WriteTyped(index_, type, at, static_cast<const uint8_t*>(data), length);
        return KepResultToCode(static_cast<HRESULT>(code));
    }
    // Only the balance is kept, whichever handle is given; a test can expect open to be 0 once all
    // handles are returned.
    void Release(uint32_t) noexcept override { --open; }
    void Report(const char* text) noexcept override { reports.emplace_back(text); }

    uint8_t mem[64] = {};
    int open = 0;  // handles not released
    int writes = 0;
    std::vector<std::string> reports;

private:
    struct Element {
        const uint8_t* type;
        uint32_t offset, size;  // bytes into mem
        int bit = -1;           // 0 to 7: the element is that bit of the byte at offset
    };
    static std::string Name(const uint8_t* e) { return {reinterpret_cast<const char*>(e + 42), U16(e + 32)}; }
    static std::string TypeName(const uint8_t* e) {
        return {reinterpret_cast<const char*>(e + 42 + U16(e + 32) + 1), U16(e + 34)};
    }
    // The caller gets 0 and so has nothing to release, which is why the count from GetHandle is
    // undone here.
    uint32_t Fail() {
        --open;
        return 0;
    }

    Bytes types_, symbols_;
    // Offsets rather than pointers, because types_ may move each time an entry is appended.
    std::vector<size_t> typeStarts_;
    uint32_t symbolCount_ = 0;
    KepDatatypeIndex index_;
    KepSymbolIndex symbolIndex_;
    std::vector<Element> elements_;
};

// The persistent image of a table: a value record per persistent symbol, a
// container record and the walk below it for a symbol of a persistent type,
// filled from the table's memory.
Bytes SaveImage(Table& t, uint32_t* count, Bytes* addressRecords = nullptr) {
    Bytes records, addresses;
    *count = 0;
    for (uint32_t i = 0; i < t.Symbols().Count(); ++i) {
        const KepSymbolSlot& slot = t.Symbols().Slots()[i];
        const uint8_t* s = slot.entry;
        const uint16_t flags = U16(s + 20), nameLength = U16(s + 24);
        const bool value = flags & 0x1;
        // Flag 0x1 makes the symbol itself persistent and gives it a value record. Without it the
        // symbol is saved only if its type is marked persistent, and then through a container
        // record.
        if (!value && !(slot.type && (U32(slot.type + 28) & KEP_TYPEFLAG_PERSISTENT))) continue;
        const uint32_t size = (flags & 0x2) ? 1 : U32(s + 12);
        // The name area includes the terminator and both areas are rounded up to 4 bytes: a
        // 9-character name takes 12 and 6 bytes of data take 8, so with the 12-byte head the
        // record has 32 bytes before any GUID.
        const uint32_t nameArea = (nameLength + 1 + 3) & ~3u, dataArea = value ? (size + 3) & ~3u : 0;
        const bool guid = value && (flags & KEP_SYMFLAG_GUID);
        Bytes r(12 + nameArea + dataArea + (guid ? 16 : 0), 0);
        Put32(r, 0, static_cast<uint32_t>(r.size()));
        Put32(r, 4, value ? size : 0);
        Put16(r, 8, static_cast<uint16_t>((value ? 0 : KEP_RECORD_CONTAINER) | (guid ? KEP_RECORD_GUID : 0)));
        Put16(r, 10, nameLength);
        std::memcpy(&r[12], s + 30, nameLength);
        // In the symbol entry the GUID follows the three terminated strings; in the record it
        // takes the last 16 bytes, behind the padded data.
        if (guid) std::memcpy(&r[r.size() - 16], s + 30 + nameLength + 1 + U16(s + 26) + 1 + U16(s + 28) + 1, 16);
        records.insert(records.end(), r.begin(), r.end());
        // Every record has a 16-byte address record at the same position in the other list, so
        // both stay in step; a container's remains zero.
        Bytes a(16, 0);
        if (value) Put32(a, 0, U32(s + 4)), Put32(a, 4, U32(s + 8));
        addresses.insert(addresses.end(), a.begin(), a.end());
        ++*count;
        if (value) continue;
        uint32_t n = 0;
        uint64_t bytes = 0;
        // The walk below a container runs twice: this pass only counts records and bytes, so that
        // both vectors can be sized before WritePersistent fills them.
        CountPersistent(t.Types(), slot.type, &n, &bytes);
        const size_t r0 = records.size(), a0 = addresses.size();
        records.resize(r0 + bytes);
        addresses.resize(a0 + size_t{n} * 16);
        // Taken after the resizes, which may move the storage these pointers refer to.
        KepPersistentCursor cursor{records.data() + r0, addresses.data() + a0};
        WritePersistent(t.Types(), 0, slot.type, U32(s + 4), U32(s + 8), &cursor);
        *count += n;
    }
    // Has to follow the last resize, as it gets raw pointers into both vectors. Until here the
    // value records made above have names and sizes but zero data.
    KepRefreshImage(t, records.data(), addresses.data(), *count, static_cast<uint32_t>(records.size()));
    if (addressRecords) *addressRecords = addresses;
    return records;
}

// The name the restore tests and fuzz_restore know it by.
using Stream = qxprotocoltest::ByteStream;

Bytes Archive(const Bytes& records, uint32_t count) {
    Bytes out(8);
    Put32(out, 0, count);
    Put32(out, 4, static_cast<uint32_t>(records.size()));
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

// A record head and name in length bytes (cut where they do not fit);
// length 0: the length the name and data need.
Bytes Record(uint32_t length, uint16_t flags, const std::string& name, uint32_t dataSize) {
    // Length 0 computes the padded size: a 5-character name and 6 data bytes give 12 + 8 + 8 = 28.
    if (length == 0) length = 12 + ((static_cast<uint32_t>(name.size()) + 4) & ~3u) + ((dataSize + 3) & ~3u);
    Bytes r(length, 0);
    // Each head field is written only if it fits completely. The data size and name length keep
    // their full values even when the record is cut, so a test can make a record that claims more
    // than it holds.
    if (length >= 4) Put32(r, 0, length);
    if (length >= 8) Put32(r, 4, dataSize);
    if (length >= 10) Put16(r, 8, flags);
    if (length >= 12) Put16(r, 10, static_cast<uint16_t>(name.size()));
    if (length > 12) std::memcpy(&r[12], name.data(), std::min<size_t>(name.size(), length - 12));
    return r;
}

GUID Guid(uint32_t n) { return GUID{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// Old table: ST {a DINT, b INT}, COLOR {RED 0, GREEN 1, BLUE 2}, BOX {v DINT
// persistent, w DINT}, INTS [1..2] OF INT. New table: ST gained c before b,
// COLOR renumbered, INTS grew to [1..3], MAIN.gone vanished; those GUIDs
// changed.
struct Schema {
    // Members are initialised in the order they are declared below, not in the order of this list.
    // Each type must therefore stay declared after the GUID, members and element type it is given.
    explicit Schema(bool renewed)
        : stGuid(Guid(renewed ? 2 : 1)),
          colorGuid(Guid(renewed ? 4 : 3)),
          color("COLOR", "INT", 2, &colorGuid, 2, 0, nullptr, 0, nullptr, 3, renewed ? newColors : oldColors),
          st("ST", &stGuid, renewed ? 3 : 2, renewed ? newMembers : oldMembers, 8, 0, nullptr),
          arr("ARR", &box, 2, 1, nullptr, 0, nullptr),
          intsGuid(Guid(renewed ? 6 : 5)),
          ints("INTS", &intType, renewed ? 3 : 2, 1, &intsGuid, 0, nullptr) {}

    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 33, nullptr, 0, nullptr};
    GUID stGuid, colorGuid;
    KepEnumPair oldColors[3] = {{"RED", {0}}, {"GREEN", {1}}, {"BLUE", {2}}};
    // Both values and order differ from the old set, so only the names connect them: a stored 1 is
    // GREEN in the old table, while GREEN is 11 in the new one.
    KepEnumPair newColors[3] = {{"BLUE", {12}}, {"RED", {10}}, {"GREEN", {11}}};
    CKepAddDatatype color;
    CKepAddDataitem oldMembers[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &intType, 4)};
    // b moves from byte 4 to byte 6 and c takes its old place, while ST stays 8 bytes long. A
    // plain copy of the old bytes would put b's value into c.
    CKepAddDataitem newMembers[3] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("c", &intType, 4),
                                     CKepAddDataitem("b", &intType, 6)};
    CKepAddStructDatatype st;
    CKepAddDataitem boxMembers[2] = {CKepAddDataitem("v", &dint, 0), CKepAddDataitem("w", &dint, 4)};
    CKepAddStructDatatype box{"BOX", nullptr, 2, boxMembers, 8, 0, nullptr};
    CKepAddArrayDatatype arr;
    GUID intsGuid;
    CKepAddArrayDatatype ints;

    // Writes the entries into the table, sets the persistent flags and builds the indexes, in that
    // order. The result is Build's.
    bool Into(Table& t, bool withGone) {
        for (CKepAddDatatype* type : {static_cast<CKepAddDatatype*>(&intType), static_cast<CKepAddDatatype*>(&dint),
                                      static_cast<CKepAddDatatype*>(&boolType), &color,
                                      static_cast<CKepAddDatatype*>(&st), static_cast<CKepAddDatatype*>(&ints)})
            t.AddType(*type);
        const size_t eBox = t.AddType(box), eArr = t.AddType(arr);
        // The setters replace the whole flag word, so 0x1 and 0x3 are given again next to the
        // persistent flag. Of BOX's items only item 0, v, is marked; w is not.
        t.SetTypeFlags(eBox, 0x1 | KEP_TYPEFLAG_PERSISTENT);
        t.SetItemFlags(eBox, 0, 0x3 | KEP_TYPEFLAG_PERSISTENT);
        t.SetTypeFlags(eArr, 0x1 | KEP_TYPEFLAG_PERSISTENT);
        // The symbols do not overlap in the 64 bytes: arr is two BOX of 8 bytes at 28 to 43, gone
        // is at 44 to 47, and ints at 48 has room to grow from 4 to 6 bytes. box and arr have no
        // flag 0x1, so they are saved only through their types.
        CKepAddSymbol symbols[] = {
            {"MAIN.", "st", &st, kGroup, 0, 0x1, nullptr},     {"MAIN.", "color", &color, kGroup, 8, 0x1, nullptr},
            {"MAIN.", "flag", &boolType, kBitGroup, 83, 0x3, nullptr}, {"MAIN.", "d", &dint, kGroup, 16, 0x1, nullptr},
            {"MAIN.", "box", &box, kGroup, 20, 0, nullptr},     {"MAIN.", "arr", &arr, kGroup, 28, 0, nullptr},
            {"MAIN.", "ints", &ints, kGroup, 48, 0x1, nullptr}, {"MAIN.", "gone", &dint, kGroup, 44, 0x1, nullptr}};
        for (CKepAddSymbol& s : symbols)
            if (withGone || &s != &symbols[7]) t.AddSymbol(s);
        return t.Build();
    }
};

template <class T>
void Set(Table& t, uint32_t at, T v) {
    // Copies bytes, so the offset need not be aligned for T. There is no range check: at +
    // sizeof(T) must not pass 64.
    std::memcpy(t.mem + at, &v, sizeof(v));
}
template <class T>
T Get(const Table& t, uint32_t at) {
    T v;
    std::memcpy(&v, t.mem + at, sizeof(v));
    return v;
}

}  // namespace qxrestoretest
