// Restore of persistent values saved with an older symbol table: each record
// is found again by name in the current table and its value written back;
// values whose data type changed (another type GUID) are converted member by
// member, element by element and enumeration value by name, with the data
// types that were saved beside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/protocol/keptypeindex.h"

struct KepSymbolSlot;
class CKepArchive;

// Result of one record: 0 restored, 1 partly restored, else one of these.
constexpr uint32_t KEP_RESTORE_PARTLY = 1;
constexpr uint32_t KEP_RESTORE_DIFFERENT_SIZE = 0x98110705;
constexpr uint32_t KEP_RESTORE_INCOMPATIBLE = 0x98110706;
constexpr uint32_t KEP_RESTORE_NOT_FOUND = 0x9811070C;
constexpr uint32_t KEP_RESTORE_NOT_PERSISTENT = 0x98110712;

constexpr uint32_t KEP_RESTORE_PATH_BYTES = 500;  // path text with its NUL
constexpr uint32_t KEP_RESTORE_MAX_LEVEL = 1023;  // the record's 10-bit level

// What a handle names, as far as a restore needs it.
struct KepRestoreElement {
    const uint8_t* type;  // its data-type entry; null when not in the table
    uint32_t size;        // bytes
    bool bit;             // a single bit
};

// The server side of a restore: the current table and its value access.
class KepRestoreHost {
public:
    virtual const KepDatatypeIndex& Types() noexcept = 0;
    // The symbol whose whole name this is (no prefixes; name ends with a NUL); null when none.
    virtual KepSymbolSlot* FindSymbol(const char* name, size_t length) noexcept = 0;
    // Where a symbol's value lies (*length in: bytes wanted); null when unmapped.
    virtual void* MapAddress(uint32_t group, uint32_t offset, uint32_t* length) noexcept = 0;
    virtual void Lock() noexcept {}
    virtual void Unlock() noexcept {}
    // The handle of a path in the current table; 0 when it does not resolve.
    virtual uint32_t GetHandle(const char* path, size_t length) noexcept = 0;
    // False for a handle that names no element.
    virtual bool Describe(uint32_t handle, KepRestoreElement* out) noexcept = 0;
    // A typed write through the handle (protocol code, 0 on success); a bit
    // element takes one byte and its bit 0.
    virtual uint32_t WriteValue(uint32_t handle, const void* data, uint32_t length) noexcept = 0;
    virtual void Release(uint32_t handle) noexcept = 0;
    // A finished restore message (protocol log, level 18).
    virtual void Report(const char* text) noexcept {}

protected:
    ~KepRestoreHost() = default;
};

// One record, its fields checked against the bytes that hold it.
struct KepRestoreRecord {
    uint32_t length;
    uint32_t dataSize;
    uint16_t flags;
    uint16_t level;
    const char* name;
    uint16_t nameLength;
    const uint8_t* data;
    uint32_t dataRoom;    // bytes from data to the GUID or the end
    const uint8_t* guid;  // null without flag 0x4000
};
// False when the record is under 12 bytes, longer than available, or its
// name, data or GUID leave it.
bool KepReadRestoreRecord(const uint8_t* bytes, size_t available, KepRestoreRecord* out) noexcept;

// Where the records met so far put the path: the current symbol, the text,
// and per level its length behind the item's own name and behind an element
// of that item (element records carry their owner's level).
struct KepRestorePath {
    KepSymbolSlot* slot = nullptr;
    uint32_t depth = 0;
    uint32_t length = 0;
    char text[KEP_RESTORE_PATH_BYTES] = {};
    uint16_t owner[KEP_RESTORE_MAX_LEVEL + 1] = {};
    uint16_t element[KEP_RESTORE_MAX_LEVEL + 1] = {};
};

// One record of an archive or a table's image. Old types may be null (no
// conversion then). Afterwards path.text names what the record was for.
uint32_t RestoreRecord(KepRestoreHost& host, const uint8_t* record, size_t available, KepRestorePath& path,
                       const KepDatatypeIndex* oldTypes) noexcept;

// Conversions of a stored value of an old type into what path names now.
// Both answer how many leaf items they restored.
struct KepConversion {
    KepRestoreHost& host;
    const KepDatatypeIndex& oldTypes;
    KepRestorePath& path;
    uint32_t visits = 0;  // a budget: old types may hold themselves
};
uint32_t ConvertValue(KepConversion& c, const uint8_t* guid, const uint8_t* value, uint32_t length) noexcept;
uint32_t ConvertArray(KepConversion& c, const uint8_t* arrayType, uint16_t dimension, const uint8_t* value,
                      uint32_t length) noexcept;
// Leaf items of a type of the current table: what a full conversion restores.
uint64_t KepLeafCount(const KepDatatypeIndex& types, const uint8_t* type) noexcept;

// Data types saved beside persistent data: u32 count, u32 bytes, the entries.
class KepOldDatatypes {
public:
    KepOldDatatypes() noexcept = default;
    ~KepOldDatatypes() { Clear(); }
    KepOldDatatypes(const KepOldDatatypes&) = delete;
    KepOldDatatypes& operator=(const KepOldDatatypes&) = delete;

    // False (and empty) when the archive runs dry, memory is out or the
    // entries do not check.
    bool Load(CKepArchive& archive) noexcept;
    void Clear() noexcept;
    const KepDatatypeIndex& Index() const noexcept { return index_; }
    const uint8_t* Entries() const noexcept { return entries_; }
    uint32_t Bytes() const noexcept { return bytes_; }

private:
    uint8_t* entries_ = nullptr;
    uint32_t bytes_ = 0;
    KepDatatypeIndex index_;
};

// Records read from an archive (u32 count, u32 bytes, then the records) and
// restored one by one; the first not restored and the first partly restored
// are reported with the number of further ones.
struct KepRestoreSummary {
    uint32_t records = 0;  // records restored or tried
    uint32_t notRestored = 0;
    uint32_t partly = 0;
};
KepRestoreSummary KepRestoreArchive(CKepArchive& archive, KepRestoreHost& host,
                                    const KepDatatypeIndex* oldTypes) noexcept;

// A table's own image (count records in bytes): records flagged 0x2000 are
// left out.
KepRestoreSummary KepRestoreImage(KepRestoreHost& host, const uint8_t* records, uint32_t count,
                                  uint32_t bytes) noexcept;
// The image brought up to the symbols' current values: each value record's
// data pointer is mapped once and kept in its address record (bytes 8-15);
// records without one get a zeroed data area.
// beforeCopy, when given, runs once between the mapping and the copy.
void KepRefreshImage(KepRestoreHost& host, uint8_t* records, uint8_t* addresses, uint32_t count, uint32_t bytes,
                     void (*beforeCopy)(void* context) = nullptr, void* context = nullptr) noexcept;
