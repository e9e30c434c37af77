/*
 * Builds one memory block that describes symbols and the data types they use: a head with counts
 * and byte totals, then the symbol entries, then the type entries. Each description object can
 * report the size of its entry and write it, and the block function uses that in two passes: it
 * sums sizes and collects types into a map keyed by GUID, allocates once, then writes everything
 * back to back. Sizing and writing must therefore agree byte for byte. Type entries share one
 * sequence of head, texts, tail, attributes and enumeration values, and derived types replace just
 * the tail and its share of the size.
 */
#include "framework/protocol/kepsymboldesc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/qxmem.h"

namespace {

// Texts are cut at these limits because their lengths are stored in u16 and u8 fields. Measuring
// with the limit keeps the later narrowing casts lossless.
constexpr size_t kMaxText16 = 0xFFFF;
constexpr size_t kMaxText8 = 0xFF;  // attribute and enumeration texts carry u8 lengths
// Worst case of the fixed part: "ARRAY [" 7, two numbers of 11 characters such as -2147483648,
// ".." 2, "] OF " 5, which makes 36, plus 1 for the NUL.
constexpr size_t kArrayNameExtra = 37;
constexpr size_t kArray2NameExtra = 63;  // two dimensions of 11-character numbers

// A null text counts as empty, so callers can measure and write optional texts without checking
// them first.
size_t TextLength(const char* text, size_t limit) noexcept { return text ? strnlen(text, limit) : 0; }
uint16_t Len16(const char* text) noexcept { return static_cast<uint16_t>(TextLength(text, kMaxText16)); }
uint8_t Len8(const char* text) noexcept { return static_cast<uint8_t>(TextLength(text, kMaxText8)); }

// Sizes are summed in 64 bits and clamped here, so a huge sum becomes UINT32_MAX instead of
// wrapping round to a small length.
uint32_t Saturate(uint64_t v) noexcept { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Copies in the byte order of the machine. memcpy is used because entries follow texts of
// arbitrary length, so a field may sit at an unaligned address.
void Put16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// The text (cut to n) and its NUL; the position behind them.
uint8_t* PutText(uint8_t* at, const char* text, size_t n) noexcept {
    // The text may be null when n is 0, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (n) std::memcpy(at, text, n);
    at[n] = 0;
    return at + n + 1;
}

bool IsZero(const GUID& g) noexcept {
    static const GUID zero{};
    return std::memcmp(&g, &zero, sizeof(g)) == 0;
}

// Size of what PutAttributes writes: a u16 count, then for each pair two length bytes, both texts
// and two NULs. One pair "a" = "bc" takes 2 + 1 + 2 + 4 = 9 bytes. Without pairs even the count is
// left out, so callers skip PutAttributes in that case.
uint64_t AttributeBytes(uint16_t count, const KepAttributePair* pairs) noexcept {
    if (count == 0 || !pairs) return 0;
    uint64_t n = 2;
    for (uint16_t i = 0; i < count; ++i) n += Len8(pairs[i].name) + Len8(pairs[i].value) + 4;
    return n;
}

// Both lengths stand in front of both texts, so a reader knows where the value starts before it
// walks the name. Any change here has to be repeated in AttributeBytes.
uint8_t* PutAttributes(uint8_t* at, uint16_t count, const KepAttributePair* pairs) noexcept {
    Put16(at, count);
    at += 2;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t nl = Len8(pairs[i].name), vl = Len8(pairs[i].value);
        *at++ = nl;
        *at++ = vl;
        at = PutText(at, pairs[i].name, nl);
        at = PutText(at, pairs[i].value, vl);
    }
    return at;
}

// "<prefix><name>" in a block of the framework allocator; null when it failed.
char* GenerateName(size_t extra, const char* element, const char* format, ...) noexcept {
    const size_t n = TextLength(element, kMaxText16) + extra;
    char* text = static_cast<char*>(MemAlloc(n));
    if (!text) return nullptr;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, n, format, args);
    va_end(args);
    return text;
}

// Keeps a null pointer away from the %s conversions, where it would be undefined behaviour.
const char* OrEmpty(const char* text) noexcept { return text ? text : ""; }

// Element codes of base types and the codes of arrays of them.
struct ArrayCode {
    uint8_t element, array;
};
// An element code that has no row here gets no derived array GUID.
constexpr ArrayCode kArrayCodes[] = {{1, 3},   {2, 9},   {3, 8},   {4, 4},   {5, 11},  {6, 10},
                                     {7, 5},   {8, 13},  {9, 12},  {10, 6},  {11, 15}, {12, 14},
                                     {13, 23}, {14, 24}, {16, 32}, {48, 33}};

}  // namespace

// Puts the mark in Data1 and the code in the last byte, the two places that DeriveArrayGuid reads
// back from an element type. Both sides have to keep the same layout.
GUID KepBaseTypeGuid(uint8_t code) noexcept {
    GUID g{};
    g.Data1 = KEP_BASETYPE_GUID_MARK;
    g.Data4[7] = code;
    return g;
}

// ---- CKepAddDatatype ----

CKepAddDatatype::CKepAddDatatype(const char* name, const char* typeName, uint32_t size, const GUID* guid,
                                 uint32_t dataTypeId, uint32_t flags, const char* comment, uint16_t attributeCount,
                                 const KepAttributePair* attributes, uint16_t enumCount,
                                 const KepEnumPair* enums) noexcept
    : name_(name),
      typeName_(typeName),
      comment_(comment),
      guid_(guid ? *guid : GUID{}),
      size_(size),
      dataTypeId_(dataTypeId),
      flags_(flags | KEP_TYPEFLAG_DESCRIBED),
      attributeCount_(attributes ? attributeCount : 0),
      attributes_(attributes),
      enumCount_(enums ? enumCount : 0),
      enums_(enums) {
    // The flag, not the GUID itself, decides whether a type entry reserves and writes the 16 GUID
    // bytes.
    if (!IsZero(guid_)) flags_ |= KEP_TYPEFLAG_GUID;
}

// As this operator is noexcept, a failed allocation makes the new expression yield null without
// running the constructor. Callers have to test the result.
void* CKepAddDatatype::operator new(size_t size) noexcept { return MemAlloc(size); }
void CKepAddDatatype::operator delete(void* block) noexcept { MemFree(block); }

void CKepAddDatatype::SetAttributes(uint16_t count, const KepAttributePair* pairs) noexcept {
    attributeCount_ = pairs ? count : 0;
    attributes_ = pairs;
}

void CKepAddDatatype::SetEnumInfos(uint16_t count, const KepEnumPair* pairs) noexcept {
    enumCount_ = pairs ? count : 0;
    enums_ = pairs;
}

// Covers everything except the extra tail data of derived types. The 3 stands for the NULs of the
// three texts, which are written even when a text is empty.
uint32_t CKepAddDatatype::CommonEntrySize() const noexcept {
    uint64_t n = KEP_TYPE_HEAD_BYTES + uint64_t{Len16(name_)} + Len16(typeName_) + Len16(comment_) + 3;
    if (flags_ & KEP_TYPEFLAG_GUID) n += sizeof(GUID);
    n += AttributeBytes(attributeCount_, attributes_);
    if (enumCount_) {
        n += 2;
        // Per enumeration value: a length byte, the name, its NUL and a value as wide as the type.
        // The name "On" in a 4-byte type takes 2 + 4 + 2 = 8 bytes.
        for (uint16_t i = 0; i < enumCount_; ++i) n += uint64_t{Len8(enums_[i].name)} + size_ + 2;
    }
    return Saturate(n);
}

uint32_t CKepAddDatatype::GetEntrySize() noexcept { return CommonEntrySize(); }

// Needs the flags already stored at offset 28 of the entry, since the GUID is written only if both
// the object and the entry carry the flag. Returns the position behind the GUID, or the unchanged
// position without one.
uint8_t* CKepAddDatatype::WriteGuidArea(uint8_t* entry, uint8_t* at) noexcept {
    if ((flags_ & KEP_TYPEFLAG_GUID) && (KepEntryU32(entry + 28) & KEP_TYPEFLAG_GUID)) {
        std::memcpy(at, &guid_, sizeof(guid_));
        at += sizeof(guid_);
    }
    return at;
}

// Recomputes where the three texts end from their lengths, so that a tail writer needs nothing but
// the start of the entry. It must match the texts that WriteEntry puts behind the head.
uint8_t* CKepAddDatatype::TextsEnd(uint8_t* entry) const noexcept {
    return entry + KEP_TYPE_HEAD_BYTES + Len16(name_) + Len16(typeName_) + Len16(comment_) + 3;
}

// Plain types have no data of their own between texts and GUID. Overrides insert theirs there and
// must still finish with the GUID area, because WriteEntry continues with the attributes at the
// returned position.
uint8_t* CKepAddDatatype::WriteTypeTail(uint8_t* entry) noexcept {
    return WriteGuidArea(entry, TextsEnd(entry));
}

uint32_t CKepAddDatatype::WriteEntry(uint8_t* buffer) noexcept {
    const uint16_t nl = Len16(name_), tl = Len16(typeName_), cl = Len16(comment_);
    // The virtual call makes the stored length include nested items or array dimensions, so a
    // reader can step over the whole entry by this value.
    const uint32_t length = GetEntrySize();
    // Head fields that are not set below read as zero. The dimension count at 38 and the item
    // count at 40 are filled in later by the tail writers, so clearing has to come first.
    std::memset(buffer, 0, KEP_TYPE_HEAD_BYTES);
    Put32(buffer + 0, length);
    Put32(buffer + 4, 1);
    Put32(buffer + 16, size_);
    Put32(buffer + 20, offset_);
    Put32(buffer + 24, dataTypeId_);
    uint32_t flags = flags_;
    // Stored before the tail is written because WriteGuidArea reads it back. The final value, with
    // the bits for attributes and enumerations, replaces it at the end.
    Put32(buffer + 28, flags);
    Put16(buffer + 32, nl);
    Put16(buffer + 34, tl);
    Put16(buffer + 36, cl);
    uint8_t* at = PutText(buffer + KEP_TYPE_HEAD_BYTES, name_, nl);
    at = PutText(at, typeName_, tl);
    PutText(at, comment_, cl);
    at = WriteTypeTail(buffer);
    if (attributeCount_) {
        flags |= KEP_TYPEFLAG_ATTRIBUTES;
        at = PutAttributes(at, attributeCount_, attributes_);
    }
    if (enumCount_) {
        flags |= KEP_TYPEFLAG_ENUMS;
        Put16(at, enumCount_);
        at += 2;
        for (uint16_t i = 0; i < enumCount_; ++i) {
            const uint8_t el = Len8(enums_[i].name);
            *at++ = el;
            at = PutText(at, enums_[i].name, el);
            // The pair holds 8 bytes: a wider type gets them and zeros behind.
            const uint32_t copied = size_ < 8 ? size_ : 8;
            // Takes the leading bytes of the stored value: a 2-byte type copies the first two of
            // the eight.
            std::memcpy(at, enums_[i].value, copied);
            if (size_ > copied) std::memset(at + copied, 0, size_ - copied);
            at += size_;
        }
    }
    Put32(buffer + 28, flags);
    return length;
}

// Each dimension is a pair of u32 values, lower bound and then element count, so [1..10] is stored
// as 1, 10. These 8 bytes per dimension are what the array classes add in GetEntrySize.
uint8_t* CKepAddDatatype::WriteDimensions(uint8_t* entry, const uint32_t* records, uint16_t count) noexcept {
    uint8_t* at = TextsEnd(entry);
    Put16(entry + 38, count);
    for (uint16_t i = 0; i < 2 * count; ++i, at += 4) Put32(at, records[i]);
    return WriteGuidArea(entry, at);
}

void CKepAddDatatype::Collect(CKepAddDatatype* type, KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    if (!type || (skipBaseTypes && type->IsBaseType())) return;
    // A type whose GUID is already in the map is not entered again, so a type shared by many
    // symbols is described once.
    if (map.Find(type->Guid(), nullptr)) return;
    // Insertion has to come before the descent. A structure holding a pointer to itself is then
    // found in the map on the second visit, which ends the recursion.
    if (!map.InsertGrow(type->Guid(), type, 0)) return;
    type->CollectDatatypes(map, skipBaseTypes);
}

// Copies the values as they are at this moment, so the source type must be fully set up before an
// alias or item is built on it. With a null type the defaults of the constructor remain.
void CKepAddDatatype::TakeFrom(const CKepAddDatatype* type) noexcept {
    if (!type) return;
    typeName_ = type->Name();
    size_ = type->Size();
    guid_ = type->Guid();
    dataTypeId_ = type->DataTypeId();
}

// ---- base, alias, item ----

CKepAddBaseDatatype::CKepAddBaseDatatype(const char* name, uint32_t size, uint32_t dataTypeId, uint8_t code,
                                         const GUID* guid, uint32_t flags, const char* comment) noexcept
    : CKepAddDatatype(name, "", size, guid, dataTypeId, flags, comment) {
    // A nonzero code wins over a GUID passed by the caller. With code 0 that GUID, if there is
    // one, stays in force.
    if (code != 0) {
        guid_ = KepBaseTypeGuid(code);
        flags_ |= KEP_TYPEFLAG_GUID;
    }
}

CKepAddAliasDatatype::CKepAddAliasDatatype(const char* name, CKepAddDatatype* aliased, uint32_t flags,
                                           const char* comment, uint16_t attributeCount,
                                           const KepAttributePair* attributes, uint16_t enumCount,
                                           const KepEnumPair* enums) noexcept
    : CKepAddDatatype(name, "", 0, nullptr, 0, flags, comment, attributeCount, attributes, enumCount, enums),
      aliased_(aliased) {
    TakeFrom(aliased);
    flags_ = KEP_TYPEFLAG_DESCRIBED | KEP_TYPEFLAG_ITEM;
}

void CKepAddAliasDatatype::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    Collect(aliased_, map, skipBaseTypes);
}

CKepAddDataitem::CKepAddDataitem(const char* name, CKepAddDatatype* type, uint32_t offset, uint32_t flags,
                                 const char* comment, uint16_t attributeCount, const KepAttributePair* attributes,
                                 uint16_t enumCount, const KepEnumPair* enums) noexcept
    : CKepAddDatatype(name, "", 0, nullptr, 0, flags, comment, attributeCount, attributes, enumCount, enums),
      type_(type) {
    TakeFrom(type);
    // Replaces the flags the base constructor computed. The GUID bit is thus off and the entry
    // carries no GUID bytes, although guid_ holds that of the item's type.
    flags_ = KEP_TYPEFLAG_DESCRIBED | KEP_TYPEFLAG_ITEM;
    offset_ = offset;
}

void CKepAddDataitem::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    Collect(type_, map, skipBaseTypes);
}

// ---- structure ----

CKepAddStructDatatype::CKepAddStructDatatype(const char* name, const GUID* guid, uint16_t itemCount,
                                             CKepAddDataitem* items, uint32_t size, uint32_t flags,
                                             const char* comment, uint16_t attributeCount,
                                             const KepAttributePair* attributes) noexcept
    : CKepAddDatatype(name, "", size, guid, KEP_TYPEID_STRUCT, flags, comment, attributeCount, attributes),
      itemCount_(items ? itemCount : 0),
      items_(items) {
    // A size of 0 asks for the sum of the item sizes: items of 4 and 2 bytes give 6. Offsets and
    // padding are not considered, so a layout with gaps needs an explicit size.
    if (size_ == 0) {
        uint64_t sum = 0;
        for (uint16_t i = 0; i < itemCount_; ++i) sum += items_[i].Size();
        size_ = Saturate(sum);
    }
}

uint32_t CKepAddStructDatatype::GetEntrySize() noexcept {
    uint64_t n = CommonEntrySize();
    // Items are complete entries nested inside the structure's entry, so their full entry sizes
    // count here, matching the WriteEntry calls in WriteTypeTail.
    for (uint16_t i = 0; i < itemCount_; ++i) n += items_[i].GetEntrySize();
    return Saturate(n);
}

void CKepAddStructDatatype::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    // The items themselves do not enter the map, only the types they refer to, since the items are
    // already written inside the structure.
    for (uint16_t i = 0; i < itemCount_; ++i) items_[i].CollectDatatypes(map, skipBaseTypes);
}

uint8_t* CKepAddStructDatatype::WriteTypeTail(uint8_t* entry) noexcept {
    uint8_t* at = TextsEnd(entry);
    Put16(entry + 40, itemCount_);
    for (uint16_t i = 0; i < itemCount_; ++i) at += items_[i].WriteEntry(at);
    return WriteGuidArea(entry, at);
}

// ---- arrays ----

CKepAddArrayDatatype::CKepAddArrayDatatype(CKepAddDatatype* element, uint32_t elements, uint32_t lowerBound,
                                           const GUID* guid, uint32_t flags, const char* comment) noexcept
    : CKepAddArrayDatatype(nullptr, element, elements, lowerBound, guid, flags, comment) {
    generatedName_ = GenerateName(kArrayNameExtra, typeName_, "ARRAY [%d..%d] OF %s", static_cast<int32_t>(lowerBound),
                                  static_cast<int32_t>(lowerBound + elements - 1), OrEmpty(typeName_));
    name_ = generatedName_ ? generatedName_ : "";
}

CKepAddArrayDatatype::CKepAddArrayDatatype(const char* name, CKepAddDatatype* element, uint32_t elements,
                                           uint32_t lowerBound, const GUID* guid, uint32_t flags,
                                           const char* comment) noexcept
    : CKepAddDatatype(name, element ? element->Name() : "",
                      element ? Saturate(uint64_t{element->Size()} * elements) : 0, guid,
                      element ? element->DataTypeId() : 0, flags, comment),
      element_(element),
      lowerBound_(lowerBound),
      elements_(elements) {
    DeriveArrayGuid();
}

CKepAddArrayDatatype::~CKepAddArrayDatatype() { MemFree(generatedName_); }

uint32_t CKepAddArrayDatatype::GetEntrySize() noexcept { return Saturate(uint64_t{CommonEntrySize()} + 8); }

void CKepAddArrayDatatype::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    Collect(element_, map, skipBaseTypes);
}

uint8_t* CKepAddArrayDatatype::WriteTypeTail(uint8_t* entry) noexcept {
    const uint32_t dims[] = {lowerBound_, elements_};
    return WriteDimensions(entry, dims, 1);
}

void CKepAddArrayDatatype::DeriveArrayGuid() noexcept {
    // A GUID given by the caller is kept. Derivation also needs an element whose GUID carries the
    // base type mark.
    if (!IsZero(guid_) || !element_ || element_->Guid().Data1 != KEP_BASETYPE_GUID_MARK) return;
    const uint8_t code = element_->Guid().Data4[7];
    for (const ArrayCode& c : kArrayCodes) {
        if (c.element != code) continue;
        GUID g{};
        g.Data1 = KEP_BASETYPE_GUID_MARK;
        // The array code goes into byte 3 and the last zero-based index into bytes 4 to 7, highest
        // byte first. For element code 2 and 300 elements that is code 9 and index 299, stored as
        // 00 00 01 2B.
        g.Data4[3] = c.array;
        const uint32_t last = elements_ - 1;
        g.Data4[4] = static_cast<uint8_t>(last >> 24);
        g.Data4[5] = static_cast<uint8_t>(last >> 16);
        g.Data4[6] = static_cast<uint8_t>(last >> 8);
        g.Data4[7] = static_cast<uint8_t>(last);
        guid_ = g;
        return;
    }
}

CKepAddArray2Datatype::CKepAddArray2Datatype(CKepAddDatatype* element, uint32_t elements1, uint32_t lowerBound1,
                                             uint32_t elements2, uint32_t lowerBound2, const GUID* guid,
                                             uint32_t flags, const char* comment) noexcept
    : CKepAddArray2Datatype(nullptr, element, elements1, lowerBound1, elements2, lowerBound2, guid, flags, comment) {
    generatedName_ = GenerateName(kArray2NameExtra, typeName_, "ARRAY [%d..%d, %d..%d] OF %s",
                                  static_cast<int32_t>(lowerBound1), static_cast<int32_t>(lowerBound1 + elements1 - 1),
                                  static_cast<int32_t>(lowerBound2), static_cast<int32_t>(lowerBound2 + elements2 - 1),
                                  OrEmpty(typeName_));
    name_ = generatedName_ ? generatedName_ : "";
}

CKepAddArray2Datatype::CKepAddArray2Datatype(const char* name, CKepAddDatatype* element, uint32_t elements1,
                                             uint32_t lowerBound1, uint32_t elements2, uint32_t lowerBound2,
                                             const GUID* guid, uint32_t flags, const char* comment) noexcept
    : CKepAddDatatype(name, element ? element->Name() : "",
                      element ? Saturate(uint64_t{element->Size()} * elements1 * elements2) : 0, guid,
                      element ? element->DataTypeId() : 0, flags, comment),
      element_(element),
      lowerBound1_(lowerBound1),
      elements1_(elements1),
      lowerBound2_(lowerBound2),
      elements2_(elements2) {}

CKepAddArray2Datatype::~CKepAddArray2Datatype() { MemFree(generatedName_); }

// Two dimensions of 8 bytes each, as written by WriteDimensions.
uint32_t CKepAddArray2Datatype::GetEntrySize() noexcept { return Saturate(uint64_t{CommonEntrySize()} + 16); }

void CKepAddArray2Datatype::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    Collect(element_, map, skipBaseTypes);
}

uint8_t* CKepAddArray2Datatype::WriteTypeTail(uint8_t* entry) noexcept {
    const uint32_t dims[] = {lowerBound1_, elements1_, lowerBound2_, elements2_};
    return WriteDimensions(entry, dims, 2);
}

// ---- pointer, reference ----

CKepAddPointerDatatype::CKepAddPointerDatatype(const char* prefix, const char* name, CKepAddDatatype* target,
                                               const GUID* guid, uint32_t flags, const char* comment) noexcept
    : CKepAddDatatype(name, target ? target->Name() : "", 8, guid, target ? target->DataTypeId() : 0, flags,
                      comment),
      target_(target) {
    // Only a null name asks for a generated one. The public constructors that take a name turn
    // null into an empty string, so they never reach the generation below.
    if (name) return;
    generatedName_ = GenerateName(std::strlen(prefix) + 1, typeName_, "%s%s", prefix, OrEmpty(typeName_));
    name_ = generatedName_ ? generatedName_ : "";
}

CKepAddPointerDatatype::CKepAddPointerDatatype(CKepAddDatatype* target, const GUID* guid, uint32_t flags,
                                               const char* comment) noexcept
    : CKepAddPointerDatatype("POINTER TO ", nullptr, target, guid, flags, comment) {}

CKepAddPointerDatatype::CKepAddPointerDatatype(const char* name, CKepAddDatatype* target, const GUID* guid,
                                               uint32_t flags, const char* comment) noexcept
    : CKepAddPointerDatatype("POINTER TO ", name ? name : "", target, guid, flags, comment) {}

CKepAddPointerDatatype::~CKepAddPointerDatatype() { MemFree(generatedName_); }

void CKepAddPointerDatatype::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    Collect(target_, map, skipBaseTypes);
}

CKepAddReferenceDatatype::CKepAddReferenceDatatype(CKepAddDatatype* target, const GUID* guid, uint32_t flags,
                                                   const char* comment) noexcept
    : CKepAddPointerDatatype("REFERENCE TO ", nullptr, target, guid, flags, comment) {}

CKepAddReferenceDatatype::CKepAddReferenceDatatype(const char* name, CKepAddDatatype* target, const GUID* guid,
                                                   uint32_t flags, const char* comment) noexcept
    : CKepAddPointerDatatype("REFERENCE TO ", name ? name : "", target, guid, flags, comment) {}

// ---- symbol ----

CKepAddSymbol::CKepAddSymbol(const char* prefix, const char* name, CKepAddDatatype* type, uint32_t indexGroup,
                             uint32_t indexOffset, uint16_t flags, const char* comment, uint16_t attributeCount,
                             const KepAttributePair* attributes) noexcept
    : attributeCount_(attributes ? attributeCount : 0), attributes_(attributes) {
    CKepAddSymbol::Set(prefix, name, type, indexGroup, indexOffset, flags, comment);
}

// Leaves the attributes alone, so a symbol can be pointed at another variable while keeping them.
// They change only through SetAttributes.
void CKepAddSymbol::Set(const char* prefix, const char* name, CKepAddDatatype* type, uint32_t indexGroup,
                        uint32_t indexOffset, uint16_t flags, const char* comment) noexcept {
    prefix_ = prefix;
    name_ = name;
    type_ = type;
    indexGroup_ = indexGroup;
    indexOffset_ = indexOffset;
    flags_ = flags;
    comment_ = comment;
}

void CKepAddSymbol::SetAttributes(uint16_t count, const KepAttributePair* pairs) noexcept {
    attributeCount_ = pairs ? count : 0;
    attributes_ = pairs;
}

namespace {
// Prefix and name joined, cut together to the u16 length of the head.
struct JoinedName {
    size_t prefix, name;
    uint16_t Total() const noexcept { return static_cast<uint16_t>(prefix + name); }
};
// The prefix is served first and the name gets what remains: a prefix of 5 characters leaves 65530
// for the name. The sum therefore fits the u16 that Total returns.
JoinedName Join(const char* prefix, const char* name) noexcept {
    const size_t p = TextLength(prefix, kMaxText16);
    return {p, TextLength(name, kMaxText16 - p)};
}
}  // namespace

uint32_t CKepAddSymbol::GetEntrySize() noexcept {
    uint64_t n = KEP_SYMBOL_HEAD_BYTES + uint64_t{Join(prefix_, name_).Total()} + 1 + Len16(comment_) + 1 + 1;
    if (type_) {
        n += Len16(type_->Name());
        // Symbols test the GUID of the type directly and not its flag word. WriteEntry uses the
        // same condition, and the two must stay alike.
        if (!IsZero(type_->Guid())) n += sizeof(GUID);
    }
    n += AttributeBytes(attributeCount_, attributes_);
    return Saturate(n);
}

void CKepAddSymbol::CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {
    CKepAddDatatype::Collect(type_, map, skipBaseTypes);
}

uint32_t CKepAddSymbol::WriteEntry(uint8_t* buffer) noexcept {
    const uint32_t length = GetEntrySize();
    const JoinedName joined = Join(prefix_, name_);
    const uint16_t tl = type_ ? Len16(type_->Name()) : 0, cl = Len16(comment_);
    const bool withGuid = type_ && !IsZero(type_->Guid());
    uint16_t flags = flags_;
    if (withGuid) flags |= KEP_SYMFLAG_GUID;
    if (attributeCount_) flags |= KEP_SYMFLAG_ATTRIBUTES;
    // Without a type the size, id and type name stay zero.
    std::memset(buffer, 0, KEP_SYMBOL_HEAD_BYTES);
    Put32(buffer + 0, length);
    Put32(buffer + 4, indexGroup_);
    Put32(buffer + 8, indexOffset_);
    Put32(buffer + 12, type_ ? type_->Size() : 0);
    Put32(buffer + 16, type_ ? type_->DataTypeId() : 0);
    Put16(buffer + 20, flags);
    Put16(buffer + 24, joined.Total());
    Put16(buffer + 26, tl);
    Put16(buffer + 28, cl);
    uint8_t* at = buffer + KEP_SYMBOL_HEAD_BYTES;
    // The prefix is copied without a NUL so that the name follows directly and both read as one
    // text, with the joined length in the head.
    if (joined.prefix) std::memcpy(at, prefix_, joined.prefix);
    at = PutText(at + joined.prefix, name_, joined.name);
    at = PutText(at, type_ ? type_->Name() : nullptr, tl);
    at = PutText(at, comment_, cl);
    if (withGuid) {
        std::memcpy(at, &type_->Guid(), sizeof(GUID));
        at += sizeof(GUID);
    }
    if (attributeCount_) PutAttributes(at, attributeCount_, attributes_);
    return length;
}

// ---- the block ----

HRESULT KepCreateSymbolBlock(uint32_t count, CKepAddSymbol* const* symbols, void** block) noexcept {
    // The result is cleared before any work, so the caller sees null after each later failure. On
    // success it receives a block from MemAlloc.
    if (!block) return E_POINTER;
    *block = nullptr;
    KepDatatypeMap map(20, 97);
    uint64_t symbolBytes = 0, typeBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Null symbols are skipped, and the write loop must skip the same ones. A null array gives
        // a valid block with just the head and zero counts.
        if (!symbols || !symbols[i]) continue;
        symbolBytes += symbols[i]->GetEntrySize();
        // Passing false keeps base types in the collection, so the block also describes the
        // elementary types.
        symbols[i]->CollectDatatypes(map, false);
    }
    void* position = nullptr;
    CKepAddDatatype* type = nullptr;
    uint32_t types = 0;
    while (map.Next(&type, &position)) {
        typeBytes += type->GetEntrySize();
        ++types;
    }
    const uint64_t total = KEP_SYMBOL_BLOCK_HEAD_BYTES + symbolBytes + typeBytes;
    // Both byte totals are stored as u32 in the head, and the total must also fit size_t where
    // that is 32 bits wide.
    if (symbolBytes > UINT32_MAX || typeBytes > UINT32_MAX || total > SIZE_MAX) return QX_HR(0x9811070A);
    auto* out = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(total)));
    if (!out) return QX_HR(0x9811070A);
    std::memset(out, 0, static_cast<size_t>(total));
    uint32_t symbolCount = 0;
    uint8_t* at = out + KEP_SYMBOL_BLOCK_HEAD_BYTES;
    for (uint32_t i = 0; i < count; ++i) {
        if (!symbols || !symbols[i]) continue;
        at += symbols[i]->WriteEntry(at);
        ++symbolCount;
    }
    // Starts the walk over the map again. The map is not changed after the sizing pass, so the
    // same types are written that were counted.
    position = nullptr;
    while (map.Next(&type, &position)) at += type->WriteEntry(at);
    Put32(out + 0, symbolCount);
    Put32(out + 4, static_cast<uint32_t>(symbolBytes));
    Put32(out + 8, types);
    Put32(out + 12, static_cast<uint32_t>(typeBytes));
    Put32(out + 16, 0);
    Put32(out + 20, 1);
    *block = out;
    return S_OK;
}
