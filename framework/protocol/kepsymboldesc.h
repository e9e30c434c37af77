// Descriptions of symbols and their data types, and the description block
// that packs a set of symbols with every data type they need. A module that
// publishes symbols describes them with these objects; the entries they write
// are the symbol server's own binary form (packed, little-endian, each text
// NUL-terminated with its length in the head).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/protocol/nodepoolhashmap.h"
#include "framework/qxhost.h"

constexpr uint32_t KEP_TYPE_HEAD_BYTES = 42;
constexpr uint32_t KEP_SYMBOL_HEAD_BYTES = 30;
constexpr uint32_t KEP_SYMBOL_BLOCK_HEAD_BYTES = 24;

constexpr uint32_t KEP_TYPEFLAG_DESCRIBED = 0x1;
constexpr uint32_t KEP_TYPEFLAG_ITEM = 0x2;
constexpr uint32_t KEP_TYPEFLAG_GUID = 0x80;
constexpr uint32_t KEP_TYPEFLAG_COPYMASK = 0x200;
constexpr uint32_t KEP_TYPEFLAG_METHODS = 0x800;
constexpr uint32_t KEP_TYPEFLAG_ATTRIBUTES = 0x1000;
constexpr uint32_t KEP_TYPEFLAG_ENUMS = 0x2000;
constexpr uint32_t KEP_TYPEFLAG_EXTENSIONS = 0x1000000;
constexpr uint16_t KEP_SYMFLAG_GUID = 0x8;
constexpr uint16_t KEP_SYMFLAG_ATTRIBUTES = 0x1000;
constexpr uint32_t KEP_TYPEID_STRUCT = 65;
constexpr uint32_t KEP_BASETYPE_GUID_MARK = 0x18071995;

// Entry fields are little-endian and unaligned.
inline uint16_t KepEntryU16(const uint8_t* p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t KepEntryU32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct KepAttributePair {
    const char* name;
    const char* value;
};
// The first size bytes of value (the owning type's size) are the value.
struct KepEnumPair {
    const char* name;
    uint8_t value[8];
};

// {18071995-0000-0000-0000-0000000000cc}
GUID KepBaseTypeGuid(uint8_t code) noexcept;

class CKepAddDatatype;
using KepDatatypeMap = CNodePoolHashMap<GUID, CKepAddDatatype*, CCritSec>;

class CKepAddDatatype {
public:
    CKepAddDatatype(const char* name, const char* typeName, uint32_t size, const GUID* guid, uint32_t dataTypeId,
                    uint32_t flags, const char* comment, uint16_t attributeCount = 0,
                    const KepAttributePair* attributes = nullptr, uint16_t enumCount = 0,
                    const KepEnumPair* enums = nullptr) noexcept;
    virtual ~CKepAddDatatype() = default;
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    virtual void SetAttributes(uint16_t count, const KepAttributePair* pairs) noexcept;
    virtual void SetEnumInfos(uint16_t count, const KepEnumPair* pairs) noexcept;
    virtual uint32_t GetEntrySize() noexcept;
    virtual void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept {}
    virtual uint32_t WriteEntry(uint8_t* buffer) noexcept;
    // The class's own part of the entry (dimensions, sub-items) and the GUID;
    // answers the position behind it.
    virtual uint8_t* WriteTypeTail(uint8_t* entry) noexcept;
    virtual bool IsBaseType() noexcept { return false; }

    const char* Name() const noexcept { return name_; }
    const GUID& Guid() const noexcept { return guid_; }
    uint32_t Size() const noexcept { return size_; }
    uint32_t DataTypeId() const noexcept { return dataTypeId_; }
    uint32_t Flags() const noexcept { return flags_; }
    uint32_t Offset() const noexcept { return offset_; }

protected:
    friend class CKepAddSymbol;
    // Head, texts and what follows the class's own part; the class adds its part.
    uint32_t CommonEntrySize() const noexcept;
    uint8_t* TextsEnd(uint8_t* entry) const noexcept;
    uint8_t* WriteGuidArea(uint8_t* entry, uint8_t* at) noexcept;
    // count records {lower bound, elements} behind the texts, then the GUID.
    uint8_t* WriteDimensions(uint8_t* entry, const uint32_t* records, uint16_t count) noexcept;
    // The referenced type into the map (and what it references), once per GUID.
    static void Collect(CKepAddDatatype* type, KepDatatypeMap& map, bool skipBaseTypes) noexcept;
    // The referring kinds take type name, size, GUID and id of the type they name.
    void TakeFrom(const CKepAddDatatype* type) noexcept;

    const char* name_;
    const char* typeName_;
    const char* comment_;
    GUID guid_;
    uint32_t size_;
    uint32_t dataTypeId_;
    uint32_t flags_;
    uint32_t offset_ = 0;
    uint16_t attributeCount_;
    const KepAttributePair* attributes_;
    uint16_t enumCount_;
    const KepEnumPair* enums_;
};

class CKepAddBaseDatatype : public CKepAddDatatype {
public:
    // A non-zero code gives the base-type GUID of that code (and flag 0x80).
    CKepAddBaseDatatype(const char* name, uint32_t size, uint32_t dataTypeId, uint8_t code, const GUID* guid,
                        uint32_t flags, const char* comment) noexcept;
    bool IsBaseType() noexcept override { return true; }
};

class CKepAddAliasDatatype : public CKepAddDatatype {
public:
    CKepAddAliasDatatype(const char* name, CKepAddDatatype* aliased, uint32_t flags = 0, const char* comment = nullptr,
                         uint16_t attributeCount = 0, const KepAttributePair* attributes = nullptr,
                         uint16_t enumCount = 0, const KepEnumPair* enums = nullptr) noexcept;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;

protected:
    CKepAddDatatype* aliased_;
};

class CKepAddDataitem : public CKepAddDatatype {
public:
    CKepAddDataitem(const char* name, CKepAddDatatype* type, uint32_t offset, uint32_t flags = 0,
                    const char* comment = nullptr, uint16_t attributeCount = 0,
                    const KepAttributePair* attributes = nullptr, uint16_t enumCount = 0,
                    const KepEnumPair* enums = nullptr) noexcept;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;

protected:
    CKepAddDatatype* type_;
};

class CKepAddStructDatatype : public CKepAddDatatype {
public:
    // items: a contiguous array of itemCount items; size 0: the sum of their sizes.
    CKepAddStructDatatype(const char* name, const GUID* guid, uint16_t itemCount, CKepAddDataitem* items,
                          uint32_t size, uint32_t flags, const char* comment, uint16_t attributeCount = 0,
                          const KepAttributePair* attributes = nullptr) noexcept;
    uint32_t GetEntrySize() noexcept override;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;
    uint8_t* WriteTypeTail(uint8_t* entry) noexcept override;

protected:
    uint16_t itemCount_;
    CKepAddDataitem* items_;
};

class CKepAddArrayDatatype : public CKepAddDatatype {
public:
    // Without a name: "ARRAY [lo..hi] OF <element>".
    CKepAddArrayDatatype(CKepAddDatatype* element, uint32_t elements, uint32_t lowerBound, const GUID* guid,
                         uint32_t flags, const char* comment) noexcept;
    CKepAddArrayDatatype(const char* name, CKepAddDatatype* element, uint32_t elements, uint32_t lowerBound,
                         const GUID* guid, uint32_t flags, const char* comment) noexcept;
    ~CKepAddArrayDatatype() override;
    uint32_t GetEntrySize() noexcept override;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;
    uint8_t* WriteTypeTail(uint8_t* entry) noexcept override;
    // An array of a known base type gets a GUID of its own (not written into its entry).
    virtual void DeriveArrayGuid() noexcept;

protected:
    CKepAddDatatype* element_;
    uint32_t lowerBound_;
    uint32_t elements_;
    char* generatedName_ = nullptr;
};

class CKepAddArray2Datatype : public CKepAddDatatype {
public:
    CKepAddArray2Datatype(CKepAddDatatype* element, uint32_t elements1, uint32_t lowerBound1, uint32_t elements2,
                          uint32_t lowerBound2, const GUID* guid, uint32_t flags, const char* comment) noexcept;
    CKepAddArray2Datatype(const char* name, CKepAddDatatype* element, uint32_t elements1, uint32_t lowerBound1,
                          uint32_t elements2, uint32_t lowerBound2, const GUID* guid, uint32_t flags,
                          const char* comment) noexcept;
    ~CKepAddArray2Datatype() override;
    uint32_t GetEntrySize() noexcept override;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;
    uint8_t* WriteTypeTail(uint8_t* entry) noexcept override;

protected:
    CKepAddDatatype* element_;
    uint32_t lowerBound1_, elements1_, lowerBound2_, elements2_;
    char* generatedName_ = nullptr;
};

// "POINTER TO <target>" / "REFERENCE TO <target>": 8 bytes, the target's id.
class CKepAddPointerDatatype : public CKepAddDatatype {
public:
    CKepAddPointerDatatype(CKepAddDatatype* target, const GUID* guid, uint32_t flags, const char* comment) noexcept;
    CKepAddPointerDatatype(const char* name, CKepAddDatatype* target, const GUID* guid, uint32_t flags,
                           const char* comment) noexcept;
    ~CKepAddPointerDatatype() override;
    void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept override;

protected:
    CKepAddPointerDatatype(const char* prefix, const char* name, CKepAddDatatype* target, const GUID* guid,
                           uint32_t flags, const char* comment) noexcept;
    CKepAddDatatype* target_;
    char* generatedName_ = nullptr;
};

class CKepAddReferenceDatatype : public CKepAddPointerDatatype {
public:
    CKepAddReferenceDatatype(CKepAddDatatype* target, const GUID* guid, uint32_t flags, const char* comment) noexcept;
    CKepAddReferenceDatatype(const char* name, CKepAddDatatype* target, const GUID* guid, uint32_t flags,
                             const char* comment) noexcept;
};

class CKepAddSymbol {
public:
    CKepAddSymbol(const char* prefix, const char* name, CKepAddDatatype* type, uint32_t indexGroup,
                  uint32_t indexOffset, uint16_t flags, const char* comment, uint16_t attributeCount = 0,
                  const KepAttributePair* attributes = nullptr) noexcept;

    virtual void Set(const char* prefix, const char* name, CKepAddDatatype* type, uint32_t indexGroup,
                     uint32_t indexOffset, uint16_t flags, const char* comment) noexcept;
    virtual void SetAttributes(uint16_t count, const KepAttributePair* pairs) noexcept;
    virtual uint32_t GetEntrySize() noexcept;
    virtual void CollectDatatypes(KepDatatypeMap& map, bool skipBaseTypes) noexcept;
    virtual uint32_t WriteEntry(uint8_t* buffer) noexcept;

private:
    const char* prefix_;
    const char* name_;
    CKepAddDatatype* type_;
    const char* comment_;
    uint16_t flags_;
    uint32_t indexGroup_;
    uint32_t indexOffset_;
    uint16_t attributeCount_;
    const KepAttributePair* attributes_;
};

// The symbols' entries, then every data type they need once, behind a 24-byte
// head. The caller frees the block with MemFree. 0, 0x80004003 (null out) or
// 0x9811070A (no memory).
HRESULT KepCreateSymbolBlock(uint32_t count, CKepAddSymbol* const* symbols, void** block) noexcept;
