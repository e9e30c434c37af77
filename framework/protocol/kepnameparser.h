// Paths into published symbols: a symbol name followed by member, index,
// dereference and method steps, turned into dynamic symbol entries over a
// table's indexes; and the way back, from an address to a path.
#pragma once

#include <cstddef>
#include <cstdint>

struct KepSymbolSlot;
struct KepDynSymbol;
class KepSymbolIndex;
class KepDatatypeIndex;
class KepDynPools;

// Parse flags, taken from the base symbol's flags.
constexpr uint32_t KEP_PARSE_REFERENCE = 0x4;    // symbol flag 0x4: the value is a reference
constexpr uint32_t KEP_PARSE_DEREFERENCE = 0x8;  // symbol flag 0x80: methods work on a pointer
constexpr uint32_t KEP_PARSE_INTERFACE = 0x400;  // symbol flag 0x10: an interface may be named

// Entry flags.
constexpr uint32_t KEP_DYN_BIT = 0x1;
constexpr uint32_t KEP_DYN_METHOD = 0x2;
constexpr uint32_t KEP_DYN_DEREFERENCE = 0x4;
constexpr uint32_t KEP_DYN_SETTER = 0x8;
constexpr uint32_t KEP_DYN_ANYSIZE_SHIFT = 9;  // bits 9 and 10: anysize dimensions
constexpr uint32_t KEP_DYN_OWNS_ARGUMENTS = 0x800;
constexpr uint32_t KEP_DYN_PAIR_NOTIFY = 0x1000;

constexpr uint32_t KEP_GROUP_DEREFERENCE = 0xF014;
constexpr uint32_t KEP_GROUP_REFERENCE = 0xF016;
constexpr uint32_t KEP_GROUP_PROPERTY = 0xF019;
constexpr size_t KEP_NAME_LIMIT = 500;       // a name without its NUL must be shorter
constexpr uint32_t KEP_MAX_REDIRECTS = 8;

// The parts of a symbol table the parser reads and writes.
struct KepParseTables {
    const KepSymbolIndex* symbols;
    const KepDatatypeIndex* types;
    KepDynPools* pools;
    char* redirect;  // a redirected name is handed back here; first byte 0 when none
    size_t redirectSize;
};

struct KepParseTables;

// What the parser asks of its server.
class KepParseHost {
public:
    // A free entry, counted as in use; null when none is left.
    virtual KepDynSymbol* TakeEntry(KepDynSymbol* previous) noexcept = 0;
    // One failure message; text is the path or, where the format names a type, the type name.
    virtual void LogParse(const char* format, const char* text) noexcept {}
    // Asked for a notification pair whose first method has method flag 0x2.
    virtual uint32_t PairHook(const uint8_t* method) noexcept { return 1; }
    // The path behind a symbol (KepParsePath unless the server parses otherwise).
    virtual KepDynSymbol* ParseRest(const KepParseTables& tables, KepSymbolSlot* slot, const char* fullName,
                                    const char* typeName, size_t typeNameLength, uint32_t flags, char* rest,
                                    uint32_t group, uint32_t offset, uint32_t* error) noexcept;

protected:
    ~KepParseHost() = default;
};

// The entry for rest (the path behind the symbol, changed while parsing and
// restored before the answer) with the type, index group and offset reached;
// null with *error set. A failed parse leaves no entry behind.
KepDynSymbol* KepParsePath(const KepParseTables& tables, KepParseHost& host, KepSymbolSlot* slot,
                           const char* fullName, const char* typeName, size_t typeNameLength, uint32_t flags,
                           char* rest, uint32_t group, uint32_t offset, uint32_t* error,
                           KepDynSymbol* previous = nullptr) noexcept;

// The handle of a name: a published symbol's static handle, or the dynamic
// handle of a path (an equal entry of the same symbol is shared unless a new
// one is forced; with previous free, the path's entry takes its place and
// handle). 0 with *error set (0x710 when nothing better is known).
uint32_t KepResolveName(const KepParseTables& tables, KepParseHost& host, const char* name, size_t length,
                        uint32_t* error, KepDynSymbol* previous = nullptr, bool forceNew = false) noexcept;

// An entry that is in no tree back to the free list, with its chain, its
// secondary entry and the buffer it owns.
void KepDropDynEntry(KepDynPools& pools, KepDynSymbol* entry) noexcept;

// The order of a slot's tree of dynamic entries: -1, 0 or 1.
int CompareDynSymbols(const void* a, const void* b) noexcept;

// Sizes and ids of base types by name, for types that are not in the table.
uint32_t KepBaseTypeSize(const char* name, size_t length) noexcept;
uint32_t KepBaseTypeId(const char* name, size_t length) noexcept;

// dims holds {lower bound, elements} per dimension. Zero-based indices to a
// linear index (last dimension fastest): true when each lies below its count.
bool KepLinearIndex(const uint32_t* dims, uint32_t count, const int32_t* indices, uint32_t* linear) noexcept;
// A linear index to indices with their lower bounds added: true when it lies in the array.
bool KepArrayIndices(const uint32_t* dims, uint32_t count, uint32_t linear, int32_t* indices) noexcept;

// The path of the published element that holds (group, offset, size): the
// symbol, then members and "[i,j]" indices downwards. 0 and the text (its
// length in *length), 0x710 when no symbol holds the range, 0x705 when the
// buffer is too small.
uint32_t KepPathOfAddress(const KepParseTables& tables, uint32_t group, uint32_t offset, uint32_t size,
                          char* buffer, size_t bufferSize, size_t* length) noexcept;
// The member and index part of a path below a data type, down to the element
// at [offset, offset + size). Codes as above.
uint32_t KepPathInType(const KepDatatypeIndex* types, const uint8_t* type, uint32_t offset, uint32_t size,
                       char* buffer, size_t bufferSize, size_t* length) noexcept;
// The path of a dynamic entry, as the parser would take it back (argument
// lists as two hexadecimal digits a byte). Codes as above.
uint32_t KepPathOfEntry(const KepParseTables& tables, const KepDynSymbol* entry, char* buffer, size_t bufferSize,
                        size_t* length) noexcept;

// A notification pair's argument buffer: {method 1, method 2, bytes1, bytes2,
// result size, 0}, then the first list and its working area, then the second
// list and its working area. Null when a list does not match its method's
// input parameters or memory is out. Freed with MemFree.
struct KepMethodArguments;
void* BuildMethodArguments(const KepMethodArguments& parsed, const uint8_t* first, const uint8_t* second) noexcept;
