// The data types of a symbol table looked up by name, and the storage walk
// below a data type that lists its persistent items: the count pass sizes the
// persistent image, the write pass fills it with one record per item (and an
// address record beside each), in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

// One per data-type entry of a table (three pointers).
struct KepDatatypeSlot {
    const uint8_t* entry;
    const uint8_t** items;    // sub-items sorted by name (built by the table)
    const uint8_t** methods;  // method records sorted by name (built by the table)
};

constexpr uint32_t KEP_TYPEFLAG_BITITEM = 0x20;  // offset and size counted in bits
constexpr uint32_t KEP_TYPEFLAG_KEEP = 0x40;
constexpr uint32_t KEP_TYPEFLAG_PERSISTENT = 0x100;
constexpr uint32_t KEP_TYPEFLAG_NOSTORAGE = 0x20000;
constexpr uint32_t KEP_TYPEFLAG_INTERFACE = 0x400;  // the item holds an interface pointer
constexpr uint32_t KEP_TYPEFLAG_PERSISTENT_MARK = 0x400000;  // becomes record flag 0x2000
constexpr uint32_t KEP_TYPEFLAG_NOWRITE = 0x80000;
constexpr uint32_t KEP_RESULT_TYPENOTFOUND = 0x9811070C;
constexpr uint16_t KEP_RECORD_MARK = 0x2000;
constexpr uint16_t KEP_RECORD_GUID = 0x4000;
constexpr uint16_t KEP_RECORD_CONTAINER = 0x8000;
constexpr uint32_t KEP_RECORD_HEAD_BYTES = 12;
constexpr uint32_t KEP_ADDRESS_RECORD_BYTES = 16;

class KepDatatypeIndex {
public:
    KepDatatypeIndex() noexcept = default;
    ~KepDatatypeIndex();
    KepDatatypeIndex(const KepDatatypeIndex&) = delete;
    KepDatatypeIndex& operator=(const KepDatatypeIndex&) = delete;

    // Slots for count entries back to back (already checked), sorted by name
    // without regard to case, each with its sub-items sorted by name. False
    // when memory is out (the index stays empty).
    bool Build(const uint8_t* area, uint32_t count) noexcept;
    // The same over entries that need not lie back to back (checked each).
    bool Build(const uint8_t* const* entries, uint32_t count) noexcept;
    void Clear() noexcept;
    // The entry whose name equals the text (case ignored), or null.
    const uint8_t* Find(const char* name, size_t length) const noexcept;
    const uint8_t* Find(const char* name) const noexcept;
    const KepDatatypeSlot* FindSlot(const char* name, size_t length) const noexcept;
    // The sub-item of the slot's type with that name (case ignored), or null.
    static const uint8_t* FindItem(const KepDatatypeSlot& slot, const char* name, size_t length) noexcept;
    uint32_t Count() const noexcept { return count_; }
    const KepDatatypeSlot* Slots() const noexcept { return slots_; }

private:
    template <class Next>
    bool Build(uint32_t count, Next next) noexcept;

    KepDatatypeSlot* slots_ = nullptr;
    const uint8_t** items_ = nullptr;  // every slot's sorted sub-items, one block
    uint32_t count_ = 0;
};

// Fields of a checked data-type entry: name, type name (what it aliases or
// holds), the first sub-item entry, and the type GUID (null without one).
const char* KepTypeName(const uint8_t* type) noexcept;
uint16_t KepTypeNameLength(const uint8_t* type) noexcept;
const char* KepTypeTypeName(const uint8_t* type) noexcept;
uint16_t KepTypeTypeNameLength(const uint8_t* type) noexcept;
const uint8_t* KepTypeFirstItem(const uint8_t* type) noexcept;
const uint8_t* KepTypeGuid(const uint8_t* type) noexcept;

// Where the write pass puts the next record and the next address record.
struct KepPersistentCursor {
    uint8_t* record;
    uint8_t* address;
};

// Persistent items below a data type: records and their byte length. Walks
// stop 32 levels down (a type that contains itself) and at a type that
// cannot be found by name; the write pass writes exactly what was counted.
void CountPersistent(const KepDatatypeIndex& types, const uint8_t* type, uint32_t* count, uint64_t* size) noexcept;
void WritePersistent(const KepDatatypeIndex& types, uint32_t level, const uint8_t* type, uint32_t group,
                     uint32_t offset, KepPersistentCursor* cursor) noexcept;

// The same from one array dimension of an array type on, element names
// behind name ("[" at the first dimension).
void CountArrayPersistent(const KepDatatypeIndex& types, const char* name, const uint8_t* type, uint16_t dimension,
                          uint32_t* count, uint64_t* size) noexcept;
void WriteArrayPersistent(const KepDatatypeIndex& types, uint32_t level, const char* name, const uint8_t* type,
                          uint16_t dimension, uint32_t group, uint32_t offset, KepPersistentCursor* cursor) noexcept;

// A value written item by item through its data type: aliases followed,
// arrays element by element, structures member by member (bit members bit by
// bit; members flagged 0x40, 0x20000 or 0x80000 keep their value; members
// outside length are left alone). 0; 0x9811070C without a type; 0x706 for a
// type nested deeper than 32 levels (one that contains itself).
uint32_t WriteTyped(const KepDatatypeIndex& types, const uint8_t* type, uint8_t* destination, const uint8_t* source,
                    uint32_t length) noexcept;

// Interface pointers below a data type: their count, and their addresses
// {index group, offset} (8 bytes each) written at *cursor, in the same order.
// The same limits as the persistent walk.
uint32_t CountInterfaces(const KepDatatypeIndex& types, const uint8_t* type) noexcept;
void WriteInterfaces(const KepDatatypeIndex& types, const uint8_t* type, uint32_t group, uint32_t offset,
                     uint8_t** cursor) noexcept;
