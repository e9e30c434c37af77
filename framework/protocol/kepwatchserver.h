// The symbol and notification server of the protocol: resolves names to
// handles, reads and writes values by handle or by index group and offset,
// uploads and downloads symbol tables and links notifications to handles.
// Its operations are split over several files by subject:
//   kepwatchserver.cpp      handles, values, dynamic entries, replies, entries by name
//   kepserverdownload.cpp   table build, download, online change, uploads, pools, walks
//   kepserverparse.cpp      name parser, paths by address
//   kepserverrestore.cpp    persistent data restore, conversions
//   kepserverwatch.cpp      indications, notifications, watch tables
//   kepservermethod.cpp     method calls
//   kepserverjson.cpp       JSON requests and forms
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/osservices.h"
#include "framework/protocol/hashtable.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/protocol/kepwatch.h"
#include "framework/protocol/nodepoolhashmap.h"
#include "framework/qxhost.h"

class CKepLog;
class CR0Archive;
struct IQxJsonSaxWriter;
struct KepRestoreSummary;

// Handle layout: version in the top byte, bit 23 marks a dynamic handle.
constexpr uint32_t KEP_HANDLE_DYNAMIC = 0x800000;
constexpr uint32_t KEP_HANDLE_INDEX = 0x7FFFFF;
constexpr uint32_t KEP_HANDLE_STATIC_INDEX = 0xFFFFFF;
constexpr uint32_t KepHandleVersion(uint32_t handle) { return handle >> 24; }
constexpr bool KepIsDynamicHandle(uint32_t handle) { return (handle & KEP_HANDLE_DYNAMIC) != 0; }

// Index groups the server answers itself.
constexpr uint32_t KEPIG_SYM_HNDBYNAME = 0xF003;
constexpr uint32_t KEPIG_SYM_VALBYNAME = 0xF004;
constexpr uint32_t KEPIG_SYM_VALBYHND = 0xF005;
constexpr uint32_t KEPIG_SYM_RELEASEHND = 0xF006;
constexpr uint32_t KEPIG_SYM_INFOBYNAME = 0xF007;
constexpr uint32_t KEPIG_SYM_VERSION = 0xF008;
constexpr uint32_t KEPIG_SYM_DEREF = 0xF016;
constexpr uint32_t KEPIG_SYM_TYPEDBYHND = 0xF018;
constexpr uint32_t KEPIG_SYM_PROPERTY = 0xF019;

// Symbol entry flags the server core reads.
constexpr uint16_t KEP_SYMFLAG_PERSISTENT = 0x1;
constexpr uint16_t KEP_SYMFLAG_BIT = 0x2;
constexpr uint16_t KEP_SYMFLAG_REFERENCE = 0x4;
constexpr uint16_t KEP_SYMFLAG_TYPEGUID = 0x8;
constexpr uint16_t KEP_SYMFLAG_READONLY = 0x20;

// Dynamic entry flags (the parser's names under the server's).
constexpr uint32_t KEP_DYNFLAG_BIT = KEP_DYN_BIT;
constexpr uint32_t KEP_DYNFLAG_METHOD = KEP_DYN_METHOD;
constexpr uint32_t KEP_DYNFLAG_DEREF = KEP_DYN_DEREFERENCE;
constexpr uint32_t KEP_DYNFLAG_SETTER = KEP_DYN_SETTER;
constexpr uint32_t KEP_DYNFLAG_ANYSIZE_SHIFT = KEP_DYN_ANYSIZE_SHIFT;
constexpr uint32_t KEP_DYNFLAG_ANYSIZE_MASK = 0x600;
constexpr uint32_t KEP_DYNFLAG_OWNSARGS = KEP_DYN_OWNS_ARGUMENTS;
constexpr uint32_t KEP_DYNFLAG_PAIRCALL = KEP_DYN_PAIR_NOTIFY;

constexpr uint32_t KEP_SCRATCH_BYTES = 500;
constexpr uint32_t KEP_PATH_BYTES = 512;
constexpr uint32_t KEP_REDIRECT_BYTES = 1024;
constexpr uint32_t KEP_MIN_WATCH_SIZE = 4096;
constexpr uint32_t kServerLogLevel = 18;

// The block a table's entries live in; shared between a table and the tables
// an online change makes from it.
struct KepTableHeader {
    uint32_t references;
    uint32_t symbolCount;
    uint32_t symbolBytes;
    uint32_t datatypeCount;
    uint32_t datatypeBytes;
    uint8_t* symbols;
    uint8_t* datatypes;
    uint8_t* persistent;  // records, then their address records; null when none
    uint32_t persistentCount;
    uint32_t persistentBytes;
};

// A symbol area added by an online change: the counts are added to the
// header's in every count the server reports.
struct KepSymbolArea {
    uint32_t symbolCount;
    uint32_t symbolBytes;
    uint32_t datatypeCount;
    uint32_t datatypeBytes;
    const uint8_t* symbols;
    const uint8_t* datatypes;
};

struct KepSymbolTable {
    KepTableHeader* header;
    uint32_t maxDynRequested;
    // maximum dynamic symbols: pools.Maximum(); static symbols: symbols.Count()
    KepDatatypeIndex types;
    uint32_t interfaceCount;
    uint32_t* interfaces;  // {group, offset} pairs
    uint32_t onlineChange;
    KepSymbolIndex symbols;        // sorted by name, case ignored
    KepSymbolSlot** handles;       // static handle index less staticFirst to slot
    uint32_t handleCapacity;
    uint32_t staticFirst;          // the first static handle index of the table's numbering
    KepDynPools pools;             // pools, entries in use, free list
    char scratch[KEP_SCRATCH_BYTES];
    char path[KEP_PATH_BYTES];
    char redirect[KEP_REDIRECT_BYTES];  // first byte 0: none
    uint32_t prepared;
    uint32_t active;
    uint32_t typeCountsFromSlots;
    uint32_t areaCount;
    KepSymbolArea** areas;
    uint32_t codePage;
    uint32_t flags;
    uint32_t areaFilter;
    uint8_t descriptorExtra[16];
    // An online change with areas: the entries of header and areas in one
    // block (null without areas); entries its swap invalidated.
    uint8_t* merged;
    KepDynSymbol* carried;
    uint32_t carriedCount;
    // A table replaced while a thread inside the server may still use it:
    // freed once every thread that came in before it was replaced is out.
    KepSymbolTable* retiredNext;
    uint64_t retiredAt;
    uint64_t installedAt;  // the retirement count when it became the table
};

// The slot of a static handle index in a table, or null.
inline KepSymbolSlot* KepStaticSlot(const KepSymbolTable* t, uint32_t index) noexcept {
    const uint32_t at = index - t->staticFirst;
    return index >= t->staticFirst && at < t->handleCapacity ? t->handles[at] : nullptr;
}

// 32 bytes left for the frame header, result and length, then the data.
struct KepReplyFrame {
    uint8_t head[32];
    uint32_t result;
    uint32_t length;
    uint8_t* Data() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(KepReplyFrame) == 40, "reply frame head is 40 bytes");

// Where the answer to one sub-request of a batch goes.
struct KepBatchRecord {
    uint32_t result;
    uint32_t length;  // its capacity until filled
    void* data;
};

// Where a dynamic entry's value lies at one moment.
struct KepValueAt {
    void* data;     // null: not mapped here (the entry's own index group may serve it)
    uint32_t size;  // bytes of the value
    int32_t bit;    // 0 to 7: the value is that bit of the byte at data; -1: bytes
};

// The server's own lock: recursive, and it knows how deep the calling thread
// holds it, so that a method call can leave it entirely and take it back as
// deep as before.
class KepServerLock {
public:
    void Enter() noexcept;
    void Leave() noexcept;
    bool HeldHere() const noexcept;
    // The levels held, and the holding thread: the holder's to ask.
    uint32_t Depth() const noexcept { return depth_; }
    uint32_t Owner() const noexcept { return owner_.load(std::memory_order_relaxed); }
    // Every level the calling thread holds, given up; 0 when it holds none.
    uint32_t LeaveAll() noexcept;
    void EnterAgain(uint32_t depth) noexcept;

private:
    CCritSec cs_;
    std::atomic<uint32_t> owner_{0};  // thread id, 0 while free
    uint32_t depth_ = 0;              // the owner's alone
};

using KepBatchTable = CHashTable<uint32_t, KepBatchRecord*, 10>;
using KepLevelMap = CNodePoolHashMap<uint64_t, uint32_t>;

class CKepWatchServerR0 : public CKep {
public:
    // Overridden protocol slots.
    uint32_t KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                         uint32_t length, const void* data) noexcept override;  // 13
    uint32_t KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                        uint32_t length) noexcept override;  // 14
    uint32_t KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                             uint32_t readLength, uint32_t writeLength, const void* data) noexcept override;  // 15
    uint32_t KepAddDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                         uint32_t indexOffset,
                                         const KepNotificationAttrib* attrib) noexcept override;  // 16
    uint32_t KepDelDeviceNotificationInd(const LumAddress* addr, uint32_t invoke,
                                         uint32_t handle) noexcept override;  // 17
    uint32_t KepWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept override;  // 31
    uint32_t KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override;  // 32
    uint32_t KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                             const void* data) noexcept override;  // 33
    uint32_t KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept override;  // 39
    uint32_t KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override;  // 40
    uint32_t KepDeviceNotificationCon(const LumAddress* addr, uint32_t invoke,
                                      uint32_t firstWord) noexcept override;  // 44

    // Slots 52 on, in table order.
    virtual uint32_t AddWatch(const LumAddress* client, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                              const KepNotificationAttrib* attrib, uint32_t* handle,
                              uint32_t dynamicHandle) noexcept;                                    // 52
    virtual uint32_t DeleteWatch(const LumAddress* client, uint32_t handle) noexcept;               // 53
    virtual uint32_t ReadByGroup(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length,
                                 void* buffer) noexcept;                                            // 54
    virtual uint32_t WriteByGroup(uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                                  const void* data) noexcept;                                       // 55
    virtual uint64_t CurrentTime() noexcept = 0;                                                    // 56
    virtual uint32_t GetTick() noexcept;                                                            // 57
    virtual void SetTick(uint32_t tick) noexcept;                                                   // 58
    virtual uint32_t WatchHook() noexcept;                                                          // 59
    virtual uint32_t CreateWatchTables(uint32_t tick, uint32_t maxIndex) noexcept;                  // 60
    virtual uint32_t GrowWatchTables(uint32_t maxIndex) noexcept;                                   // 61
    virtual uint32_t DeleteWatchTables() noexcept;                                                  // 62
    virtual uint32_t DeliverLocal(uint32_t invoke, uint32_t result, uint32_t length,
                                  const void* data) noexcept;                                       // 63
    virtual void* MapAddress(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length) noexcept;  // 64
    virtual uint32_t EnsureTable(KepSymbolArea* area) noexcept;                                     // 65
    virtual uint32_t RemoveSymbolArea(KepSymbolArea* area) noexcept;                                // 66
    virtual uint32_t ReplaceSymbolArea(KepSymbolArea* oldArea, KepSymbolArea* newArea) noexcept;    // 67
    virtual KepReplyFrame* AllocReply(uint32_t length, uint32_t result) noexcept;                   // 68
    virtual uint32_t SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke,
                               KepReplyFrame* frame) noexcept;                                      // 69
    virtual KepSymbolTable* AllocSymbolData(const uint8_t* descriptor, const uint8_t* symbols,
                                            const uint8_t* datatypes) noexcept;                     // 70
    virtual KepSymbolTable* BuildFromBlock(const uint8_t* block, const uint8_t* symbols, const uint8_t* datatypes,
                                           uint32_t extraLength, const uint8_t* extra) noexcept;    // 71
    // True when the packed source expands to exactly destinationLength bytes
    // (a null destination: answered from the source alone, before the
    // destination is allocated). No packing is known here: false.
    virtual bool ExpandPacked(const void* source, uint32_t sourceLength, void* destination,
                              uint32_t destinationLength) noexcept;                                 // 72
    virtual void CountArrayPersistent(const char* name, const uint8_t* type, const uint8_t* dimensions,
                                      uint32_t dimension, KepSymbolTable* table, uint32_t* count,
                                      uint64_t* size) noexcept;                                     // 73
    virtual void CountPersistent(const uint8_t* type, KepSymbolTable* table, uint32_t* count,
                                 uint64_t* size) noexcept;                                          // 74
    virtual void WriteArrayPersistent(uint32_t level, const char* name, const uint8_t* type,
                                      const uint8_t* dimensions, uint32_t dimension, KepSymbolTable* table,
                                      uint32_t indexGroup, uint32_t indexOffset, uint8_t** records,
                                      uint8_t** addresses) noexcept;                                // 75
    virtual void WritePersistent(uint32_t level, const uint8_t* type, KepSymbolTable* table, uint32_t indexGroup,
                                 uint32_t indexOffset, uint8_t** records, uint8_t** addresses) noexcept;  // 76
    virtual void CountArrayInterfaces(const uint8_t* type, const uint8_t* dimensions, uint32_t dimension,
                                      KepSymbolTable* table, uint32_t* count) noexcept;             // 77
    virtual void CountInterfaceArray(const uint8_t* type, const uint8_t* dimensions, uint32_t dimension,
                                     uint32_t* count) noexcept;                                     // 78
    virtual void CountInterfaces(const uint8_t* type, KepSymbolTable* table, uint32_t* count) noexcept;  // 79
    virtual void WriteArrayInterfaces(const uint8_t* type, const uint8_t* dimensions, uint32_t dimension,
                                      KepSymbolTable* table, uint32_t indexGroup, uint32_t indexOffset,
                                      uint8_t** cursor) noexcept;                                   // 80
    virtual void WriteInterfaceArray(const uint8_t* type, const uint8_t* dimensions, uint32_t dimension,
                                     uint32_t indexGroup, uint32_t indexOffset, uint8_t** cursor) noexcept;  // 81
    virtual void WriteInterfaces(const uint8_t* type, KepSymbolTable* table, uint32_t indexGroup,
                                 uint32_t indexOffset, uint8_t** cursor) noexcept;                  // 82
    virtual void FreeSymbolTable(KepSymbolTable** table) noexcept;                                  // 83
    virtual uint32_t PrepareTable(KepSymbolTable* table) noexcept;                                  // 84
    virtual uint32_t KepSymbolDownload2(KepSymbolTable** table) noexcept;                           // 85
    virtual uint32_t UploadSymbols(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset,
                                   uint32_t readLength) noexcept;                                   // 86
    virtual uint32_t UploadDatatypes(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset,
                                     uint32_t readLength) noexcept;                                 // 87
    virtual void ClearTable() noexcept;                                                             // 88
    virtual uint32_t GetDynSymbolPath(const KepDynSymbol* entry, char* buffer, uint32_t size,
                                      KepSymbolTable* table) noexcept;                              // 89
    virtual uint32_t GetSymbolPath(uint32_t indexGroup, uint32_t indexOffset, uint32_t size, char* buffer,
                                   uint32_t bufferSize, KepSymbolTable* table) noexcept;            // 90
    virtual uint32_t GetElementPath(const uint8_t* type, uint32_t offset, uint32_t size, char* buffer,
                                    uint32_t bufferSize, KepSymbolTable* table) noexcept;           // 91
    virtual uint32_t ResolveDynamic(KepDynSymbol* entry, void** pointer, uint32_t* length,
                                    uint32_t* size) noexcept;                                       // 92
    virtual const KepDatatypeSlot* FindDatatype(const char* name, KepSymbolTable* table) noexcept;  // 93
    virtual KepDynSymbol* KepGetDynSymbolArrayEntry(uint32_t handle, KepSymbolTable* table) noexcept;  // 94
    virtual KepDynSymbol* AllocDynSymbol(KepSymbolTable* table, KepDynSymbol* hint) noexcept;      // 95
    virtual uint32_t KepGetHandleByName(const char* name, uint32_t length, uint32_t* error, KepSymbolTable* table,
                                        KepDynSymbol* previous, bool forceNew, uint32_t area) noexcept;  // 96
    virtual KepDynSymbol* KepParseSymbol(KepSymbolSlot* slot, const char* fullName, const char* typeName,
                                         uint32_t flags, const char* rest, uint32_t indexGroup,
                                         uint32_t indexOffset, uint32_t* error, KepSymbolTable* table,
                                         KepDynSymbol* previous, uint32_t area) noexcept;           // 97
    // dimensions: {lower bound, elements} per dimension
    virtual uint32_t LinearIndex(const uint32_t* dimensions, uint32_t count, const int32_t* indices,
                                 uint32_t* linear) noexcept;                                        // 98
    virtual uint32_t ArrayIndices(const uint32_t* dimensions, uint32_t count, uint32_t linear,
                                  int32_t* indices) noexcept;                                       // 99
    virtual uint32_t ReleaseHandle(uint32_t handle, KepSymbolTable* table) noexcept;                // 100
    virtual uint32_t CountNewDynSymbol(KepSymbolTable* table) noexcept;                             // 101
    virtual uint32_t KepIncreaseDynSymPool(KepSymbolTable* table) noexcept;                         // 102
    virtual KepSymbolSlot* FindSymbolEntry(const char* name, KepSymbolTable* table,
                                           bool prefixAllowed) noexcept;                            // 103
    virtual CKepLog* GetLog() noexcept;                                                             // 104
    virtual HRESULT QueryListener(IQxUnknown** listener) noexcept;                                  // 105
    virtual void AfterFullDownload() noexcept;                                                      // 106
    virtual uint32_t GetSymbolTypeInfo(uint32_t handle, GUID* guid, uint32_t* size, uint32_t* indexOffset,
                                       uint32_t* indexGroup, KepSymbolTable* table) noexcept;       // 107
    virtual void* GetMethodContext() noexcept;                                                      // 108
    virtual uint32_t PerformSymbolOnlineChange(KepSymbolArea* add, KepSymbolArea* remove) noexcept;  // 109
    virtual uint32_t GetTimeOffset(uint32_t base, uint64_t* value) noexcept;                        // 110
    virtual const uint8_t* TypeAtOffset(const uint8_t* type, uint32_t offset, KepSymbolTable* table) noexcept;  // 111
    virtual const uint8_t* TypeAtAddress(uint32_t indexGroup, uint32_t indexOffset,
                                         KepSymbolTable* table) noexcept;                           // 112
    virtual bool IsLoaded() noexcept;                                                               // 113
    virtual uint32_t GetSymbolCount(KepSymbolTable* table) noexcept;                                // 114
    virtual uint32_t GetDatatypeCount(KepSymbolTable* table) noexcept;                              // 115
    virtual uint32_t GetSymbolBytes(KepSymbolTable* table) noexcept;                                // 116
    virtual uint32_t GetDatatypeBytes(KepSymbolTable* table) noexcept;                              // 117
    virtual const uint8_t* GetSymbolArea(KepSymbolTable* table) noexcept;                           // 118
    virtual const uint8_t* GetDatatypeArea(KepSymbolTable* table) noexcept;                         // 119
    virtual uint32_t SendPortFrame(void* frame) noexcept = 0;                                       // 120
    virtual const LumAddress* GetPortAddress() noexcept = 0;                                        // 121
    virtual void Lock() noexcept;                                                                   // 122
    virtual void Unlock() noexcept;                                                                 // 123
    virtual void* AllocTableMemory(size_t size) noexcept;                                           // 124
    virtual void FreeTableMemory(void* block) noexcept;                                             // 125
    virtual uint32_t RefreshPersistentImage(KepSymbolTable* table, void (*before)(void*),
                                            void* context) noexcept;                                // 126
    virtual uint32_t RestorePersistentImage(KepSymbolTable* table) noexcept;                        // 127
    virtual uint32_t SavePersistent(CR0Archive* archive, KepSymbolTable* table) noexcept;           // 128
    virtual uint32_t SaveDatatypes(CR0Archive* archive, KepSymbolTable* table) noexcept;            // 129
    virtual KepSymbolTable* LoadDatatypes(CR0Archive* archive) noexcept;                            // 130
    virtual uint32_t RestorePersistent(CR0Archive* archive, uint32_t* flag, KepSymbolTable* oldTypes) noexcept;  // 131
    virtual void ReleaseInterfaces(bool clear) noexcept;                                            // 132
    virtual HRESULT ExtensionHook() noexcept;                                                       // 133
    virtual uint32_t SendMethodNotification(const LumAddress* target, uint32_t notificationHandle,
                                            uint32_t maxSample, uint64_t timestamp,
                                            uint32_t dynamicHandle) noexcept;                       // 134
    virtual uint32_t AllowPairMethod(const uint8_t* method) noexcept;                               // 135
    virtual uint32_t JsonRequest(const LumAddress* addr, uint32_t invoke, uint32_t readLength, uint32_t writeLength,
                                 const void* text) noexcept;                                        // 136
    virtual uint32_t JsonRequestToBuffer(char* text, uint32_t* size, char* buffer) noexcept;        // 137
    virtual uint32_t ReservedHook() noexcept;                                                       // 138
    virtual uint32_t GetTypeNameAt(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length,
                                   char* buffer) noexcept;                                          // 139
    virtual uint32_t GetValueJson(const char* typeName, uint32_t size, const void* data, uint32_t* bufferSize,
                                  char* buffer) noexcept;                                           // 140
    virtual uint32_t WriteValueJson(IQxJsonSaxWriter* writer, const char* typeName, uint32_t size,
                                    const void* data) noexcept;                                     // 141
    virtual uint32_t GetAttributesJson(const char* typeName, const uint8_t* attributes, uint32_t* bufferSize,
                                       char* buffer) noexcept;                                      // 142
    virtual uint32_t WriteAttributesJson(IQxJsonSaxWriter* writer, const char* typeName,
                                         const uint8_t* attributes) noexcept;                       // 143
    virtual uint32_t JsonToValue(const char* text, const char* typeName, uint32_t size, void* buffer) noexcept;  // 144
    virtual uint32_t GetSymbolEntries(const char* name, uint32_t* length, void* buffer) noexcept;   // 145
    virtual uint32_t GetDatatypeEntries(const char* name, uint32_t* length, void* buffer) noexcept;  // 146
    virtual uint32_t GetDependentTypeNames(const char* name, uint32_t* count, uint32_t* length,
                                           char* buffer) noexcept;                                  // 147
    virtual uint32_t GetTypeName(const char* path, uint32_t* length, char* buffer) noexcept;        // 148
    virtual uint32_t GetGroupOffsetSize(uint32_t handle, uint32_t* out) noexcept;                   // 149
    // The time a watch table is checked with; every concrete server supplies it.
    virtual uint64_t WatchTime() noexcept = 0;                                                      // 150

    // Server fields, in order.
    uint32_t staticHandleCount = 0;
    uint8_t symbolVersion = 0;
    uint32_t invalidatedCount = 0;
    uint32_t poolRequestPending = 0;
    uint32_t downloading = 0;
    uint32_t onlineChangeCount = 0;
    KepSymbolTable* table = nullptr;
    KepDynSymbol* invalidated = nullptr;  // list through node.left (next) / node.right (previous)
    KepBatchTable batches;
    std::atomic<uint32_t> batchId{0};
    KepLevelMap levels{4, 97};
    IQxUnknown* listener = nullptr;
    uint32_t levelReserved = 0;
    uint32_t globalLevel = 0;
    CCritSec bitLock;
    // Next notification handle, the watch tables and their count, the tick.
    KepServerWatchHost watchHost{*this};
    KepWatchTables watch{watchHost};
    uint32_t minWatchSize = KEP_MIN_WATCH_SIZE;
    uint32_t logGate = 0;
    // Held by every request, table change and watch check. A method whose
    // record asks for it (flag 0x2) is called with it left when every level
    // its thread holds is a read, write or read-write request's and nothing
    // else of that thread runs under it; a table change waits for such calls.
    KepServerLock serverLock;

    // Table changes waiting for their turn, and method calls waiting behind them.
    void Turns(uint32_t* changes, uint32_t* calls) noexcept;
    // A handle of a numbering before the table's: of another version, or
    // below the first index the table's numbering gave out.
    bool EarlierHandle(uint32_t handle, const KepSymbolTable* t) const noexcept;
    // The handle checks: 0 with the static slot or the dynamic entry set;
    // freeCode is what a free dynamic entry answers (0x703 in add notification).
    uint32_t CheckHandle(uint32_t handle, KepSymbolSlot** slot, KepDynSymbol** entry, uint32_t freeCode = 0x710,
                         KepSymbolTable* in = nullptr) noexcept;
    // Value by handle (0xF005 read; 0xF005 or 0xF018 write).
    uint32_t ReadValue(uint32_t handle, uint32_t* length, void* buffer) noexcept;
    uint32_t WriteValue(uint32_t indexGroup, uint32_t handle, uint32_t length, const void* data) noexcept;
    // The value of a dynamic entry: its chain followed, its anysize indices
    // checked against the lengths read now, a last link in a bit group (or
    // an element of one bit) as a bit. Every access by handle, by name or
    // by notification goes through it.
    uint32_t LocateValue(KepDynSymbol* entry, KepValueAt* at) noexcept;
    // A dynamic entry's value read or written as by handle: methods and
    // properties by a call, a bit as one byte 0 or 1 (written alone, from
    // bit 0 of a 1-byte write), group 0xF018 typed where the type is known.
    uint32_t ReadEntry(KepDynSymbol* entry, uint32_t* length, void* buffer) noexcept;
    uint32_t WriteEntry(uint32_t indexGroup, KepDynSymbol* entry, uint32_t length, const void* data) noexcept;
    // The same at a place LocateValue found before: a chain is not followed
    // again, so its get methods are not called again.
    uint32_t ReadAt(const KepDynSymbol* entry, const KepValueAt& at, uint32_t* length, void* buffer) noexcept;
    uint32_t WriteAt(uint32_t indexGroup, KepDynSymbol* entry, const KepValueAt& at, uint32_t length,
                     const void* data) noexcept;

    // The list of entries whose symbol vanished in an online change (through
    // node.left, node.right), with its count.
    void LinkInvalidated(KepDynSymbol* entry) noexcept;
    void UnlinkInvalidated(KepDynSymbol* entry) noexcept;

    // A table with empty indexes and pools in memory from slot 124 (null
    // without memory); DeleteTable destroys one with what it owns except its
    // header, which FreeSymbolTable releases.
    KepSymbolTable* NewTable() noexcept;
    void DeleteTable(KepSymbolTable* table) noexcept;

    // Memory that a derived server maps for (group, offset) and that a
    // followed pointer must land in. False without memory.
    bool AddMemoryArea(uint32_t indexGroup, uint32_t indexOffset, void* memory, uint32_t length) noexcept;
    // The memory of (group, offset) when all length bytes lie in one area; a
    // bit address (group after a byte group, offset = byte x 8 + bit) gives
    // the byte that holds its bit.
    void* FindMemoryArea(uint32_t indexGroup, uint32_t indexOffset, uint32_t length) const noexcept;
    // True when all length bytes at address lie in one area; never for a
    // range that would pass the end of the address space.
    bool InMemoryArea(uintptr_t address, uint64_t length) const noexcept;
    bool InMemoryArea(const void* pointer, uint32_t length) const noexcept {
        return InMemoryArea(reinterpret_cast<uintptr_t>(pointer), length);
    }
    // *address replaced by the pointer stored there, when its bytes lie in
    // one area; false, nothing read, otherwise.
    bool LoadAddress(uintptr_t* address) const noexcept;

    // Saved persistent records restored into the current table, values of
    // changed types converted through oldTypes (slot 130's table, may be
    // null); the first record not restored and the first partly restored
    // go to the log. The body of slot 131's loop.
    KepRestoreSummary RestoreArchive(CR0Archive* archive, KepSymbolTable* oldTypes) noexcept;

    // Watch tables (kepserverwatch.cpp): a check of table index + 1 under
    // the server mutex; and every client of table 0 sent what is due now
    // (a full download's last step).
    uint32_t CheckWatchTable(uint64_t time, uint32_t index) noexcept;
    // Every table but table 0 (which a full download sends), the count read under the lock.
    void CheckWatchTables(uint64_t time) noexcept;
    void SendWatchTableZero() noexcept;

    // Method calls (kepservermethod.cpp). Only objects registered here are
    // called, and only their registered methods.
    KepMethodRegistry methodRegistry;
    // A method or property entry read (get method, or the method without
    // input), written (set method, or the method with the data as input;
    // 0x701 for a property without one) or read and written (0xF005).
    // Reached: where the entry's chain led when the request looked before
    // (the object of its method link); null: the chain is followed now.
    uint32_t CallEntryRead(KepDynSymbol* entry, uint32_t* length, void* buffer, void* reached = nullptr) noexcept;
    uint32_t CallEntryWrite(KepDynSymbol* entry, uint32_t length, const void* data, void* reached = nullptr) noexcept;
    uint32_t CallEntryReadWrite(KepDynSymbol* entry, uint32_t writeLength, const void* data, uint32_t* length,
                                void* buffer, void* reached = nullptr) noexcept;
    // Notification-method pairs for the watch entries: result size (0: no
    // second method) and one call of either method.
    uint32_t PairResultSize(KepDynSymbol* entry) noexcept;
    uint32_t CallWatchMethod(KepDynSymbol* entry, KepWatchCall which, bool takeLock, void* output,
                             uint32_t* outputLength, uint32_t* callResult) noexcept;
    // The calling thread's innermost scope goes on holding nothing of what it
    // took since it began (one item of a request done, the next to come):
    // only the tables current when it began and now stay for it.
    void GoOnAfresh() noexcept;
    // The same, where since is Afresh() when the scope began or last went on:
    // while no table was retired since then, and none waited to be freed
    // then, its reaches are already those and nothing is to drop.
    uint64_t Afresh() const noexcept { return retired_ ? ~uint64_t{0} : retirements_; }
    void GoOnAfresh(uint64_t& since) noexcept {
        if (since == retirements_) return;
        GoOnAfresh();
        since = Afresh();
    }

protected:
    CKepWatchServerR0() noexcept;
    ~CKepWatchServerR0();

    // A thread inside the server, from the first level it takes until it
    // gives up the last (a method call out of the lock included), and what
    // its open scopes may still use of the tables: each one the table current
    // when it began and each one current when its own code went on after
    // something else ran on the thread (a method call, a scope of its own).
    // Tables current only while it ran elsewhere (a method body that changed
    // the table again and again) are none of its.
    struct Reach {
        uint64_t from, to;  // retirement counts: the tables current at any of them
    };
    static constexpr uint32_t kReaches = 4;  // a scope's own; beyond, its last one is stretched
    struct Reaches {
        uint32_t count;
        Reach reach[kReaches];
        Reaches* outer;  // the scope around it on its thread
    };
    struct Inside {
        uint32_t thread;
        uint32_t depth;      // scopes open
        uint32_t callDepth;  // the scope whose method call runs now (0: none)
        Reaches* top;        // the innermost scope's
        Inside* next;
    };
    // The server lock for one scope, and what the scope may still use.
    class Visit {
    public:
        explicit Visit(CKepWatchServerR0& server) noexcept;
        ~Visit();
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;

    protected:
        CKepWatchServerR0& s_;

    private:
        Inside own_;  // set when the thread comes in with this scope
        Inside* in_;
        Reaches mine_;
        uint32_t depth_;  // its place among the thread's open scopes
    };
    // The server lock for something a thread does under it (a watch check, a
    // notification added or deleted), or for a read, write or read-write
    // request, whose method calls may leave it (flag 0x2).
    class HoldScope : private Visit {
    public:
        explicit HoldScope(CKepWatchServerR0& server, bool request = false) noexcept
            : Visit(server), request_(request) {
            if (request_) ++s_.held_.requests;
        }
        ~HoldScope() {
            if (request_) --s_.held_.requests;
        }

    private:
        bool request_;
    };
    class RequestScope : public HoldScope {
    public:
        explicit RequestScope(CKepWatchServerR0& server) noexcept : HoldScope(server, true) {}
    };
    // A table that a swap gave back, or that was dropped: freed now when no
    // thread is inside the server, else once no thread inside may use it.
    void RetireTable(KepSymbolTable* old) noexcept;
    // The table swapped in (slot 85, between Lock and Unlock); what the swap
    // gives back goes: the old table retired, or the new one it did not
    // take freed. The swap's answer.
    uint32_t SwapIn(KepSymbolTable* fresh) noexcept;

    // A change of the table or of what it holds: the server lock. A thread
    // that holds nothing else (at most the request that asks for the change)
    // takes its turn: it waits for the method calls of other threads that
    // were out of the lock, or had asked to leave it, when it asked, and for
    // the changes asked before it; calls that ask to leave the lock after it
    // wait for it (every other request is served meanwhile). A thread
    // already inside the server (a request under way, a call out of the
    // lock, a watch check) makes its change at once and never waits, and
    // what it still uses of the old table stays until it is out.
    class TableChange : private Visit {
    public:
        explicit TableChange(CKepWatchServerR0& server) noexcept;
        ~TableChange();
    };

private:
    KepSymbolTable* UseTable(KepSymbolTable* given) noexcept;
    void* SlotData(KepSymbolSlot* slot) noexcept;
    uint32_t FollowChain(KepDynSymbol* entry, void** pointer, uint32_t* size) noexcept;
    uint32_t AnysizePart(const KepDynSymbol* link, uint32_t count, uintptr_t base, uint32_t* answered,
                         uint64_t* extra) noexcept;
    uint32_t PlaceAnysize(const KepDynSymbol* entry, uint32_t* answered, void** pointer) noexcept;
    uint32_t ReadBytes(const void* data, uint32_t size, uint32_t* length, void* buffer) noexcept;
    uint32_t ReadBit(const void* data, uint32_t bit, uint32_t* length, void* buffer) noexcept;
    uint32_t WriteBit(void* data, uint32_t bit, uint32_t length, const void* value) noexcept;
    uint32_t WriteBytes(uint32_t indexGroup, void* data, uint32_t size, const uint8_t* type, uint32_t length,
                        const void* value) noexcept;
    uint32_t ReadThroughGroup(const KepDynSymbol* entry, uint32_t* length, void* buffer) noexcept;

    // What belongs to the thread that holds the server lock; put aside while
    // a method call has left it.
    struct HolderState {
        uint32_t groupDepth = 0;     // value reads and writes that went back through an index group
        uint32_t resolveDepth = 0;   // anysize lengths resolved while following a chain
        uint32_t requests = 0;       // request scopes open
        uint32_t pinned = 0;         // method calls running under the lock
    };
    HolderState held_;
    // A method call out of the server lock, or waiting for its turn to leave
    // it: its thread and the entry of the request's handle, which stays until
    // the call is back (a release meanwhile leaves it to the call). Calls and
    // table changes take turns by ticket.
    struct LeftCall {
        uint32_t thread;
        KepDynSymbol* held;
        uint64_t ticket;
        bool out;  // false while it waits for its turn
        HolderState state;
        uint32_t depth;
        LeftCall* next;
    };
    // A table change waiting for its turn.
    struct ChangeTurn {
        uint64_t ticket;
        ChangeTurn* next;
    };
    LeftCall* leftCalls_ = nullptr;
    ChangeTurn* changeTurns_ = nullptr;
    uint64_t tickets_ = 0;
    uint32_t parked_ = 0;        // calls waiting for their turn
    uint32_t tableChanger_ = 0;  // the thread whose table change is under way
    uint32_t tableChanges_ = 0;  // its scopes
    OsEvent gate_;               // manual reset: a call came back or a table change ended
    // Per version byte, the first static and dynamic index never given out
    // under it. Handles start again (a download, the table cleared, areas
    // added to an empty table) after every handle of their version so far,
    // so none from before names an entry of after, also once the version
    // byte came round.
    uint32_t staticFloor_[256] = {};
    uint32_t dynamicFloor_[256] = {};
    Inside* inside_ = nullptr;
    uint64_t retirements_ = 0;
    KepSymbolTable* retired_ = nullptr;
    // ownPins: the calling call's own mark, which leaves with it.
    bool MayLeaveForCall(uint32_t ownPins) const noexcept;
    // Calls of other threads with an earlier ticket; changes waiting with one.
    bool CallsBefore(uint64_t ticket) const noexcept;
    bool ChangesBefore(uint64_t ticket) const noexcept;
    // The calling thread's innermost call out of the lock, or null.
    const LeftCall* OwnCall() const noexcept;
    bool HeldByCall(const KepDynSymbol* entry) const noexcept;
    // A call that may leave the lock takes its turn (the ticket of its
    // thread's call out, or a new one behind the changes waiting: it gives
    // up the lock until they are made), holding its entry from then on;
    // then leaves the lock entirely, or gives its turn up; and comes back
    // as deep as it was, the entry given back.
    void TakeTurn(LeftCall& call, KepDynSymbol* held) noexcept;
    void LeaveForCall(LeftCall& call) noexcept;
    void DropTurn(LeftCall& call) noexcept;
    void ReturnFromCall(LeftCall& call) noexcept;
    // The lock given up entirely until the gate opens (or a short while),
    // then taken back as deep; the holder's state kept over it.
    void WaitAtGate() noexcept;
    // An entry no reference and no call holds leaves its tree or list and its pool.
    void DropEntry(KepSymbolTable* t, KepDynSymbol* entry) noexcept;
    // The calling thread's mark, or null when it is not inside.
    Inside* OwnInside() const noexcept;
    // The table current now added to what the thread's innermost scope may use.
    void Touch(Inside* in) noexcept;
    // A method call of the calling thread's innermost scope, while it runs:
    // scopes its body opens end without touching for that scope, which
    // touches once the call is back.
    class CallMark {
    public:
        explicit CallMark(CKepWatchServerR0& server) noexcept;
        ~CallMark();
        CallMark(const CallMark&) = delete;
        CallMark& operator=(const CallMark&) = delete;

    private:
        CKepWatchServerR0& s_;
        Inside* in_;
        uint32_t outer_;
    };
    static void Add(Reaches& r, uint64_t now) noexcept;
    bool MayHold(const KepSymbolTable* t) const noexcept;
    void FreeRetired() noexcept;

    // The numbers a table gave out, kept with its version.
    void KeepNumbers(const KepSymbolTable* t) noexcept;
    // An online change's numbering at its swap: the old table's static
    // handles kept by name, new names after every handle given out, and the
    // old table's dynamic entries carried. Carried false, the old table as
    // it was, when the version has no room for the new names; a code (the
    // old table as it was) when memory is out.
    uint32_t CarryNumbers(KepSymbolTable* fresh, KepSymbolTable* old, bool* carried) noexcept;
    // A fresh table whose handles start again: numbered behind every handle
    // of its version so far, under the next version for a full download (or
    // when the numbers of this one are used up).
    void StartNumbers(KepSymbolTable* fresh, bool newVersion) noexcept;

    // Dispatch pieces (kepserverwatch.cpp).
    uint32_t DownloadBlock(uint32_t length, const uint8_t* block) noexcept;
    uint32_t DownloadDescriptor(uint32_t length, const uint8_t* descriptor) noexcept;
    uint32_t Install(KepSymbolTable* fresh) noexcept;
    uint32_t LinkHandle(uint32_t handle, uint32_t length, const uint8_t* data) noexcept;
    void DropListenerWhenUnused() noexcept;
    uint32_t WriteLevel(const LumAddress* addr, uint32_t offset, uint32_t length) noexcept;
    uint32_t ReadLevel(const LumAddress* addr, uint32_t offset, uint32_t length, uint8_t* answer,
                       uint32_t* answered) noexcept;
    KepDynSymbol* MethodEntry(uint32_t handle) noexcept;
    KepReplyFrame* ReadHandleReply(uint32_t handle, uint32_t length) noexcept;
    void UploadInfo(uint32_t form, uint8_t* answer) noexcept;
    uint32_t DataAddress(const LumAddress* addr, uint32_t handle, uint8_t* answer) noexcept;
    uint32_t ReadClients(const LumAddress* addr, uint32_t invoke, uint32_t length) noexcept;
    uint32_t HandleByName(const LumAddress* addr, uint32_t invoke, uint32_t readLength, uint32_t writeLength,
                          const uint8_t* name) noexcept;
    uint32_t CallByHandle(const LumAddress* addr, uint32_t invoke, uint32_t handle, uint32_t readLength,
                          uint32_t writeLength, const uint8_t* data) noexcept;
    uint32_t InfoByName(const LumAddress* addr, uint32_t invoke, uint32_t group, uint32_t readLength,
                        uint32_t writeLength, const uint8_t* name) noexcept;
    uint32_t SymbolEntryByHandle(const LumAddress* addr, uint32_t invoke, uint32_t handle,
                                 uint32_t readLength) noexcept;
    uint32_t SymbolEntryOfElement(KepDynSymbol* entry, uint32_t readLength, const LumAddress* addr,
                                  uint32_t invoke) noexcept;
    uint32_t TypeByName(const LumAddress* addr, uint32_t invoke, uint32_t readLength, uint32_t writeLength,
                        const uint8_t* name) noexcept;
    uint32_t SumRead(const LumAddress* addr, uint32_t invoke, uint32_t group, uint32_t expected,
                     uint32_t readLength, uint32_t writeLength, const uint8_t* requests) noexcept;
    // JSON requests (kepserverjson.cpp).
    uint32_t AnswerJsonRequest(const LumAddress* addr, uint32_t invoke, uint32_t readLength, uint32_t writeLength,
                               const char* text) noexcept;
    // Method calls (kepservermethod.cpp).
    bool OwnerRecord(const uint8_t* record) noexcept;
    uint32_t PrepareObject(KepDynSymbol* entry, void** object, void** itf, void* reached = nullptr) noexcept;
    // One call of a record. Reached: the object a chain got to (entry is then
    // the link the record belongs to); held: the entry of the handle the
    // request names, kept while the call leaves the server lock (none: the
    // call keeps the lock).
    uint32_t CallRecord(KepDynSymbol* entry, const uint8_t* record, bool takeLock, uint32_t inputLength,
                        const void* input, uint32_t* outputLength, void* output, void* reached = nullptr,
                        KepDynSymbol* held = nullptr) noexcept;

    struct MemoryArea {
        uint32_t indexGroup;
        uint32_t indexOffset;
        uint8_t* memory;
        uint32_t length;
    };
    MemoryArea* memoryAreas_ = nullptr;
    uint32_t memoryAreaCount_ = 0;

    // A record of the entry's method link on its object: found through the
    // entry now, or where the request found it before (reached).
    uint32_t CallOn(KepDynSymbol* entry, const uint8_t* record, uint32_t inputLength, const void* input,
                    uint32_t* outputLength, void* output, void* reached) noexcept;
    // A method or property link inside a chain: its get method on the object
    // reached so far, always under the server lock.
    uint32_t CallLinkGet(KepDynSymbol* link, void* object, uintptr_t* next) noexcept;
};
