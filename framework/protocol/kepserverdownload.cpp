// Symbol tables of the server: built from a download or from the areas its
// owner adds, installed by a full download or an online change, handed back
// to clients by upload; the dynamic pools; the storage walks, archives and
// interfaces of a table; the restore of persistent data from an archive.
#include <algorithm>
#include <cstring>
#include <new>

#include "framework/osservices.h"
#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/keprestore.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/kepsymboltable.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

namespace {

constexpr uint32_t kLogFailure = 20;
constexpr uint32_t kLogWarning = 18;
constexpr uint32_t kLogInfo = 17;
constexpr uint32_t kNoTable = 0x98110718;
constexpr uint32_t kUnknownArea = 0x9811070C;
constexpr uint32_t kFailed = 0x80004005;
constexpr uint32_t kMarkedType = 0x200000;
constexpr uint32_t kDescriptorOnlineChange = 0x1;
constexpr uint32_t kLinkedGroup = 0xF01D;

const char* SymbolName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_SYMBOL_HEAD_BYTES); }
uint16_t SymbolNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 24); }

int CompareSlots(const KepSymbolSlot& a, const KepSymbolSlot& b) noexcept {
    return KepCompareNames(SymbolName(a.entry), SymbolNameLength(a.entry), SymbolName(b.entry),
                           SymbolNameLength(b.entry));
}

void PushList(KepDynSymbol** head, KepDynSymbol* entry) noexcept {
    entry->node.left = *head ? &(*head)->node : nullptr;
    entry->node.right = nullptr;
    entry->node.height = 0;
    if (*head) (*head)->node.right = &entry->node;
    *head = entry;
}

}  // namespace

// ---- building ----

namespace {

bool FillTable(CKepWatchServerR0& s, KepSymbolTable* t, const KepEntryRun& symbols, const KepEntryRun* types,
               uint32_t maxDynamic) noexcept;

// A table over a copy of the entries (the header block), with its
// persistent image; null when memory is out.
KepSymbolTable* BuildTable(CKepWatchServerR0& s, const KepEntryRun& symbols, const KepEntryRun& types,
                           uint32_t maxDynamic) noexcept {
    const uint64_t bytes = uint64_t{sizeof(KepTableHeader)} + symbols.bytes + types.bytes;
    if (bytes > SIZE_MAX) return nullptr;
    auto* header = static_cast<KepTableHeader*>(s.AllocTableMemory(static_cast<size_t>(bytes)));
    if (!header) return nullptr;
    std::memset(header, 0, sizeof *header);
    header->references = 1;
    header->symbolCount = symbols.count;
    header->symbolBytes = symbols.bytes;
    header->datatypeCount = types.count;
    header->datatypeBytes = types.bytes;
    header->symbols = reinterpret_cast<uint8_t*>(header + 1);
    header->datatypes = header->symbols + symbols.bytes;
    if (symbols.bytes) std::memcpy(header->symbols, symbols.entries, symbols.bytes);
    if (types.bytes) std::memcpy(header->datatypes, types.entries, types.bytes);
    KepSymbolTable* t = s.NewTable();
    if (!t) {
        s.FreeTableMemory(header);
        return nullptr;
    }
    t->header = header;
    const KepEntryRun copied{header->datatypes, header->datatypeCount, header->datatypeBytes};
    if (!FillTable(s, t, KepEntryRun{header->symbols, header->symbolCount, header->symbolBytes}, &copied,
                   maxDynamic) ||
        !KepBuildPersistentImage(t->symbols, t->types, &header->persistent, &header->persistentCount,
                                 &header->persistentBytes)) {
        s.FreeSymbolTable(&t);
        return nullptr;
    }
    return t;
}

// Indexes, pools, handle table and interface list of a table over entries
// that passed the checks (types: null when its type index is built).
bool FillTable(CKepWatchServerR0& s, KepSymbolTable* t, const KepEntryRun& symbols, const KepEntryRun* types,
               uint32_t maxDynamic) noexcept {
    if ((types && !t->types.Build(types->entries, types->count)) ||
        !t->symbols.Build(symbols.entries, symbols.count, &t->types) || !t->pools.Init(maxDynamic))
        return false;
    // Room for a handle per symbol; the numbering grows it for the handles
    // an online change keeps.
    const uint64_t capacity = symbols.count;
    if (capacity > KEP_HANDLE_DYNAMIC) return false;
    const size_t slots = static_cast<size_t>(capacity ? capacity : 1);
    t->handles = static_cast<KepSymbolSlot**>(s.AllocTableMemory(QxArrayBytes(slots, sizeof(KepSymbolSlot*))));
    if (!t->handles) return false;
    std::memset(t->handles, 0, slots * sizeof(KepSymbolSlot*));
    t->handleCapacity = static_cast<uint32_t>(capacity);
    const uint64_t interfaces = KepCountSymbolInterfaces(t->symbols, t->types);
    if (interfaces > UINT32_MAX / 2) return false;
    if (interfaces) {
        t->interfaces = static_cast<uint32_t*>(s.AllocTableMemory(static_cast<size_t>(interfaces) * 8));
        if (!t->interfaces) return false;
        KepWriteSymbolInterfaces(t->symbols, t->types, t->interfaces);
        t->interfaceCount = static_cast<uint32_t>(interfaces);
    }
    return true;
}

}  // namespace

KepSymbolTable* CKepWatchServerR0::AllocSymbolData(const uint8_t* descriptor, const uint8_t* symbols,
                                                   const uint8_t* datatypes) noexcept {
    if (!descriptor) return nullptr;
    CKepLog* log = GetLog();
    uint32_t maxDynamic = KepEntryU32(descriptor + 20);
    if (table && table->pools.Maximum() > maxDynamic) maxDynamic = table->pools.Maximum();
    KepEntryRun symbolRun{symbols, KepEntryU32(descriptor + 4), KepEntryU32(descriptor + 8)};
    KepEntryRun typeRun{datatypes, KepEntryU32(descriptor + 12), KepEntryU32(descriptor + 16)};
    uint8_t* expanded[2] = {};
    bool ok = maxDynamic <= KEP_DYN_MAX;
    // Packed entries are expanded by a server that knows the packing (slot 72).
    // The expanded length is the peer's word: the packed entries must show it
    // (asked without a destination) before a block of that length is.
    KepEntryRun* runs[2] = {&symbolRun, &typeRun};
    for (int k = 0; k < 2 && ok; ++k) {
        const uint32_t length = KepEntryU32(descriptor + 32 + 4 * k);
        if (!length) continue;
        ok = ExpandPacked(runs[k]->entries, runs[k]->bytes, nullptr, length);
        expanded[k] = ok ? static_cast<uint8_t*>(MemAlloc(length)) : nullptr;
        ok = expanded[k] && ExpandPacked(runs[k]->entries, runs[k]->bytes, expanded[k], length);
        *runs[k] = KepEntryRun{expanded[k], runs[k]->count, length};
    }
    if (ok && !KepCheckDatatypeArea(typeRun.entries, typeRun.bytes, typeRun.count)) {
        if (log) log->Log(kLogFailure, "CKepWatchServerR0::AllocSymbolData, offs != m_nDataTSize!");
        ok = false;
    }
    if (ok && !KepCheckSymbolArea(symbolRun.entries, symbolRun.bytes, symbolRun.count)) {
        if (log) log->Log(kLogFailure, "CKepWatchServerR0::AllocSymbolData, offs != m_nSymSize!");
        ok = false;
    }
    KepSymbolTable* t = ok ? BuildTable(*this, symbolRun, typeRun, maxDynamic) : nullptr;
    MemFree(expanded[0]);
    MemFree(expanded[1]);
    if (!t) {
        if (log) log->Log(kLogFailure, "CKepWatchServerR0::AllocSymbolData, failed!");
        return nullptr;
    }
    const uint32_t flags = KepEntryU32(descriptor + 28);
    t->maxDynRequested = KepEntryU32(descriptor + 20);
    t->onlineChange = flags & kDescriptorOnlineChange;
    t->flags = (flags >> 1) & 0xF;
    t->codePage = KepEntryU32(descriptor + 24);
    t->areaFilter = KepEntryU32(descriptor + 40);
    std::memcpy(t->descriptorExtra, descriptor + 48, sizeof t->descriptorExtra);
    return t;
}

KepSymbolTable* CKepWatchServerR0::BuildFromBlock(const uint8_t* block, const uint8_t* symbols,
                                                  const uint8_t* datatypes, uint32_t extraLength,
                                                  const uint8_t* extra) noexcept {
    if (!block) return nullptr;
    uint8_t descriptor[KEP_DESCRIPTOR_BYTES];
    KepDescriptorFromBlock(block, extraLength, extra, descriptor);
    return AllocSymbolData(descriptor, symbols, datatypes);
}

bool CKepWatchServerR0::ExpandPacked(const void*, uint32_t, void*, uint32_t) noexcept { return false; }

// ---- storage walks ----
// The walks below a data type are the index's own (one walker for count and
// write passes, with their depth and visit limits). An array walk goes from
// the given dimension of the type on; its dimension records are the type's.

namespace {

constexpr uint64_t kMaxElements = 0x100000;  // as many as a walk lists at most

// Elements of the dimensions from d on, and the size of one element.
uint64_t RowElements(const uint8_t* type, uint32_t d, uint32_t* elementSize) noexcept {
    const uint16_t n = KepEntryU16(type + 38);
    const uint8_t* dims = KepTypeFirstItem(type) - size_t{n} * 8;
    uint64_t elements = 1, all = 1;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t e = KepEntryU32(dims + size_t{k} * 8 + 4);
        if (k >= d) elements = elements * e < kMaxElements ? elements * e : kMaxElements;
        all = all * (e ? e : 1) < UINT32_MAX ? all * (e ? e : 1) : UINT32_MAX;
    }
    *elementSize = static_cast<uint32_t>(KepEntryU32(type + 16) / all);
    return d < n ? elements : 0;
}

}  // namespace

void CKepWatchServerR0::CountArrayPersistent(const char* name, const uint8_t* type, const uint8_t*,
                                             uint32_t dimension, KepSymbolTable* t, uint32_t* count,
                                             uint64_t* size) noexcept {
    if (!t) t = table;
    if (t && type && count && size && dimension <= UINT16_MAX)
        ::CountArrayPersistent(t->types, name ? name : "[", type, static_cast<uint16_t>(dimension), count, size);
}

void CKepWatchServerR0::CountPersistent(const uint8_t* type, KepSymbolTable* t, uint32_t* count,
                                        uint64_t* size) noexcept {
    if (!t) t = table;
    if (t && type && count && size) ::CountPersistent(t->types, type, count, size);
}

void CKepWatchServerR0::WriteArrayPersistent(uint32_t level, const char* name, const uint8_t* type,
                                             const uint8_t*, uint32_t dimension, KepSymbolTable* t,
                                             uint32_t indexGroup, uint32_t indexOffset, uint8_t** records,
                                             uint8_t** addresses) noexcept {
    if (!t) t = table;
    if (!t || !type || !records || !addresses || !*records || !*addresses || dimension > UINT16_MAX) return;
    KepPersistentCursor cursor{*records, *addresses};
    ::WriteArrayPersistent(t->types, level, name ? name : "[", type, static_cast<uint16_t>(dimension), indexGroup,
                           indexOffset, &cursor);
    *records = cursor.record;
    *addresses = cursor.address;
}

void CKepWatchServerR0::WritePersistent(uint32_t level, const uint8_t* type, KepSymbolTable* t, uint32_t indexGroup,
                                        uint32_t indexOffset, uint8_t** records, uint8_t** addresses) noexcept {
    if (!t) t = table;
    if (!t || !type || !records || !addresses || !*records || !*addresses) return;
    KepPersistentCursor cursor{*records, *addresses};
    ::WritePersistent(t->types, level, type, indexGroup, indexOffset, &cursor);
    *records = cursor.record;
    *addresses = cursor.address;
}

void CKepWatchServerR0::CountArrayInterfaces(const uint8_t* type, const uint8_t*, uint32_t dimension,
                                             KepSymbolTable* t, uint32_t* count) noexcept {
    if (!t) t = table;
    if (!t || !type || !count) return;
    uint32_t elementSize = 0;
    const uint64_t elements = RowElements(type, dimension, &elementSize);
    const uint8_t* element = t->types.Find(KepTypeTypeName(type), KepTypeTypeNameLength(type));
    const uint64_t each = element && elements ? ::CountInterfaces(t->types, element) : 0;
    // As many elements as keep the list within a walk's limit; the write pass takes as many.
    if (each) *count += static_cast<uint32_t>(std::min(elements, kMaxElements / each) * each);
}

void CKepWatchServerR0::CountInterfaceArray(const uint8_t* type, const uint8_t*, uint32_t dimension,
                                            uint32_t* count) noexcept {
    // Every element of the dimensions from this one on holds an interface pointer.
    uint32_t elementSize = 0;
    if (type && count) *count += static_cast<uint32_t>(RowElements(type, dimension, &elementSize));
}

void CKepWatchServerR0::CountInterfaces(const uint8_t* type, KepSymbolTable* t, uint32_t* count) noexcept {
    if (!t) t = table;
    if (t && type && count) *count += ::CountInterfaces(t->types, type);
}

void CKepWatchServerR0::WriteArrayInterfaces(const uint8_t* type, const uint8_t*, uint32_t dimension,
                                             KepSymbolTable* t, uint32_t indexGroup, uint32_t indexOffset,
                                             uint8_t** cursor) noexcept {
    if (!t) t = table;
    if (!t || !type || !cursor || !*cursor) return;
    uint32_t elementSize = 0;
    const uint64_t elements = RowElements(type, dimension, &elementSize);
    const uint8_t* element = t->types.Find(KepTypeTypeName(type), KepTypeTypeNameLength(type));
    const uint64_t each = element ? ::CountInterfaces(t->types, element) : 0;
    if (!each) return;
    for (uint64_t i = 0; i < std::min(elements, kMaxElements / each); ++i)
        ::WriteInterfaces(t->types, element, indexGroup, indexOffset + static_cast<uint32_t>(i) * elementSize, cursor);
}

void CKepWatchServerR0::WriteInterfaceArray(const uint8_t* type, const uint8_t*, uint32_t dimension,
                                            uint32_t indexGroup, uint32_t indexOffset, uint8_t** cursor) noexcept {
    if (!type || !cursor || !*cursor) return;
    uint32_t elementSize = 0;
    const uint64_t elements = RowElements(type, dimension, &elementSize);
    for (uint64_t i = 0; i < elements; ++i) {
        const uint32_t offset = indexOffset + static_cast<uint32_t>(i) * elementSize;
        std::memcpy(*cursor, &indexGroup, 4);
        std::memcpy(*cursor + 4, &offset, 4);
        *cursor += 8;
    }
}

void CKepWatchServerR0::WriteInterfaces(const uint8_t* type, KepSymbolTable* t, uint32_t indexGroup,
                                        uint32_t indexOffset, uint8_t** cursor) noexcept {
    if (!t) t = table;
    if (t && type && cursor && *cursor) ::WriteInterfaces(t->types, type, indexGroup, indexOffset, cursor);
}

// ---- release ----

void CKepWatchServerR0::FreeSymbolTable(KepSymbolTable** t) noexcept {
    if (!t || !*t) return;
    KepSymbolTable* x = *t;
    *t = nullptr;
    // The pools are the table's own memory: nothing is sent to free them.
    if (KepTableHeader* header = x->header; header && --header->references == 0) {
        MemFree(header->persistent);
        FreeTableMemory(header);
    }
    // Argument buffers of entries still in use go with their table (also of
    // one its clients released while a call held it: a free entry has no flags).
    for (uint32_t i = 0; i < x->pools.Made(); ++i) {
        KepDynSymbol* e = x->pools.At(i);
        if (!(e->flags & KEP_DYNFLAG_OWNSARGS)) continue;
        void* buffer = nullptr;
        std::memcpy(&buffer, e->area, sizeof buffer);
        MemFree(buffer);
    }
    MemFree(x->merged);
    DeleteTable(x);
}

uint32_t CKepWatchServerR0::SavePersistent(CR0Archive* archive, KepSymbolTable* t) noexcept {
    if (!archive) return KEPERR_INVALIDPARM;
    if (!t) t = table;
    const KepTableHeader* header = t ? t->header : nullptr;
    if (!header) {
        archive->InsertUInt32(0).InsertUInt32(0);
        return 0;
    }
    archive->InsertUInt32(header->persistentCount).InsertUInt32(header->persistentBytes);
    if (header->persistentBytes) archive->Write(header->persistent, header->persistentBytes);
    return archive->GetError();
}

uint32_t CKepWatchServerR0::SaveDatatypes(CR0Archive* archive, KepSymbolTable* t) noexcept {
    if (!archive) return KEPERR_INVALIDPARM;
    if (!t) t = table;
    if (!t) {
        archive->InsertUInt32(0).InsertUInt32(0);
        return 0;
    }
    uint32_t marked = 0, all = 0;
    uint64_t markedBytes = 0, allBytes = 0;
    for (uint32_t i = 0; i < t->types.Count(); ++i) {
        const uint8_t* e = t->types.Slots()[i].entry;
        allBytes += KepEntryU32(e);
        ++all;
        if (KepEntryU32(e + 28) & kMarkedType) {
            ++marked;
            markedBytes += KepEntryU32(e);
        }
    }
    // Without marked types a restore needs every type the persistent records may name.
    const bool every = marked == 0 && t->header && t->header->persistentCount;
    archive->InsertUInt32(every ? all : marked)
        .InsertUInt32(static_cast<uint32_t>(every ? allBytes : markedBytes));
    for (uint32_t i = 0; (every || marked) && i < t->types.Count(); ++i) {
        const uint8_t* e = t->types.Slots()[i].entry;
        if (every || (KepEntryU32(e + 28) & kMarkedType)) archive->Write(e, KepEntryU32(e));
    }
    return archive->GetError();
}

// ---- installing ----

namespace {

// Every interface pointer a table's symbols hold gains (add) or loses a reference.
void TouchInterfaces(CKepWatchServerR0& s, KepSymbolTable* t, bool add, bool clear) noexcept {
    for (uint32_t i = 0; t && i < t->interfaceCount; ++i) {
        uint32_t length = sizeof(void*);
        void* at = s.MapAddress(t->interfaces[2 * i], t->interfaces[2 * i + 1], &length);
        if (!at) continue;
        IQxUnknown* object = nullptr;
        std::memcpy(&object, at, sizeof object);
        if (!object) continue;
        if (add) {
            object->AddRef();
        } else {
            object->Release();
            if (clear) std::memset(at, 0, sizeof object);
        }
    }
}

// Static handles: a name the old table has keeps its handle, any other
// takes the next one. NoRoom (nothing given out) when the version's numbers
// cannot hold the new names.
enum class Assigned { Done, NoRoom, NoMemory };
Assigned AssignStaticHandles(CKepWatchServerR0& s, KepSymbolTable* fresh, const KepSymbolTable* old) noexcept {
    const uint32_t n = fresh->symbols.Count();
    // Room for the handles up to the last one it may give out.
    const uint64_t need = std::min<uint64_t>(uint64_t{s.staticHandleCount} + n, KEP_HANDLE_DYNAMIC) - fresh->staticFirst;
    if (need > fresh->handleCapacity) {
        auto* grown = static_cast<KepSymbolSlot**>(
            s.AllocTableMemory(QxArrayBytes(static_cast<size_t>(need), sizeof(KepSymbolSlot*))));
        if (!grown) return Assigned::NoMemory;
        s.FreeTableMemory(fresh->handles);
        fresh->handles = grown;
        fresh->handleCapacity = static_cast<uint32_t>(need);
    }
    std::memset(fresh->handles, 0, size_t{fresh->handleCapacity} * sizeof(KepSymbolSlot*));
    const uint32_t first = s.staticHandleCount;
    const uint32_t m = old ? old->symbols.Count() : 0;
    uint32_t j = 0;
    for (uint32_t i = 0; i < n; ++i) {
        KepSymbolSlot& slot = fresh->symbols.Slots()[i];
        int c = 1;
        while (j < m && (c = CompareSlots(old->symbols.Slots()[j], slot)) < 0) ++j;
        if (j < m && c == 0) {
            slot.handle = old->symbols.Slots()[j++].handle;
        } else if (s.staticHandleCount < KEP_HANDLE_DYNAMIC) {
            slot.handle = (uint32_t{s.symbolVersion} << 24) | s.staticHandleCount++;
        } else {
            s.staticHandleCount = first;
            return Assigned::NoRoom;
        }
        const uint32_t at = (slot.handle & KEP_HANDLE_STATIC_INDEX) - fresh->staticFirst;
        if (at < fresh->handleCapacity) fresh->handles[at] = &slot;
    }
    return Assigned::Done;
}

// Where the tree holds the node (the root or a child link), or null.
KepTreeNode** LinkTo(KepTreeNode** at, const KepTreeNode* node) noexcept {
    while (*at) {
        if (*at == node) return at;
        if (KepTreeNode** found = LinkTo(&(*at)->left, node)) return found;
        at = &(*at)->right;
    }
    return nullptr;
}

bool SameSizes(const KepDynSymbol* a, const KepDynSymbol* b) noexcept {
    for (; a && b; a = a->next, b = b->next)
        if (a->size != b->size) return false;
    return !a && !b;
}

// Carries a table's dynamic entries into the next one (an online change):
// each keeps its handle and reference count in the new table, re-resolved by
// its path, or stays reserved as invalidated until its client releases it.
class Carrier {
public:
    Carrier(CKepWatchServerR0& s, KepSymbolTable* fresh, KepSymbolTable* old) noexcept
        : s_(s), fresh_(fresh), old_(old), log_(s.GetLog()) {}

    // False, the old table untouched, when a handle a client holds cannot
    // be kept (memory out): the new table would give its number out again.
    bool Run() noexcept {
        // Every entry a client or a link holds is taken first, wherever it
        // sits (its tree, the invalidated list, beside an equal entry of its
        // tree, a link's), so no path resolved below can take its number.
        bool kept = true;
        for (uint32_t n = 0; n < old_->pools.Made() && kept; ++n) {
            KepDynSymbol* e = old_->pools.At(n);
            if (!Held(e)) continue;
            KepDynSymbol* t = Reserve(e);
            kept = t != nullptr;
            if (t && !e->slot) Invalidate(t);
        }
        if (!kept) return false;
        for (uint32_t n = 0; n < old_->pools.Made(); ++n) {
            KepDynSymbol* e = old_->pools.At(n);
            if (Held(e) && e->slot) Carry(e);
        }
        for (uint32_t i = 0; i < old_->symbols.Count(); ++i) CarryLink(old_->symbols.Slots()[i]);
        return true;
    }

private:
    // The entry of e's handle in the new table, taken with e's reference
    // count; e itself when no client holds it (nothing to keep); null when
    // it cannot be taken.
    KepDynSymbol* Reserve(KepDynSymbol* e) noexcept {
        if (!e->references) return e;
        KepDynSymbol* t = fresh_->pools.Reach(e->handle);
        if (!t || t->handle != e->handle || !s_.AllocDynSymbol(fresh_, t)) return nullptr;
        s_.CountNewDynSymbol(fresh_);
        t->references = e->references;
        return t;
    }

    void Invalidate(KepDynSymbol* t) noexcept {
        const uint32_t handle = t->handle, references = t->references;
        std::memset(t, 0, sizeof *t);
        t->handle = handle;
        t->references = references;
        PushList(&fresh_->carried, t);
        ++fresh_->carriedCount;
    }

    void Log(const char* format) noexcept {
        if (log_) log_->Log(kLogWarning, format, fresh_->path);
    }

    void Carry(KepDynSymbol* e) noexcept {
        KepDynSymbol* t = fresh_->pools.Get(e->handle);
        if (!e->references || !t || t->references != e->references || t->slot) return;
        // A path that does not fit the buffer cannot be resolved again.
        char* path = fresh_->path;
        path[0] = 0;
        const uint32_t code = s_.GetDynSymbolPath(e, path, KEP_PATH_BYTES, old_);
        const size_t length = code ? KEP_PATH_BYTES : strnlen(path, KEP_PATH_BYTES);
        if (length == 0 || length >= KEP_PATH_BYTES || length != e->pathLength) {
            if (length < KEP_PATH_BYTES) Log("CKepWatchServerR0::KepSymbolDownload2 (Online Change) Symbol '%s' removed");
            Invalidate(t);
            return;
        }
        // With its NUL: the look-up's limit is for names that come without one.
        uint32_t error = 0;
        const uint32_t h =
            s_.KepGetHandleByName(path, static_cast<uint32_t>(length + 1), &error, fresh_, nullptr, true, 0);
        if (!h) {
            Log("CKepWatchServerR0::KepSymbolDownload2 (Online Change) Symbol '%s' removed");
            Invalidate(t);
            return;
        }
        if (!KepIsDynamicHandle(h)) {
            Log("CKepWatchServerR0::KepSymbolDownload2 (Online Change) Symbol '%s' changed from dynamic to static");
            s_.ReleaseHandle(h, fresh_);
            Invalidate(t);
            return;
        }
        KepDynSymbol* r = fresh_->pools.Get(h);
        if (!r || !r->slot || !SameSizes(e, r)) {
            s_.ReleaseHandle(h, fresh_);
            Invalidate(t);
            return;
        }
        MoveOnto(r, t);
    }

    // The resolved entry's content under the kept handle, in the resolved
    // entry's place in its tree (the tree's order does not look at handles).
    void MoveOnto(KepDynSymbol* r, KepDynSymbol* t) noexcept {
        const uint32_t handle = t->handle, references = t->references;
        KepTreeNode** link = r->node.height ? LinkTo(&r->slot->dynamics, &r->node) : nullptr;
        *t = *r;
        t->handle = handle;
        t->references = references;
        t->data = nullptr;
        if (link) {
            *link = &t->node;
        } else {
            t->node = KepTreeNode{};
        }
        // What r held (chain, secondary entry, argument buffer) is t's now.
        r->next = r->secondary = nullptr;
        r->flags = 0;
        r->node = KepTreeNode{};
        fresh_->pools.Release(r);
    }

    static bool Held(const KepDynSymbol* e) noexcept { return e->references && KepNamedByHandle(e); }

    // A link symbol keeps what it links to while that still resolves alike:
    // its reference was carried with the entry, under the same number.
    void CarryLink(KepSymbolSlot& slot) noexcept {
        const uint32_t linked = slot.linkedHandle;
        if (!linked || KepEntryU32(slot.entry + 4) != kLinkedGroup) return;
        KepSymbolSlot* kept = KepStaticSlot(fresh_, slot.handle & KEP_HANDLE_STATIC_INDEX);
        if (!KepIsDynamicHandle(linked)) {
            if (kept) kept->linkedHandle = linked;
            return;
        }
        KepDynSymbol* t = fresh_->pools.Get(linked);
        const bool held = t && t->handle == linked && t->references;
        if (kept && held && t->slot) {
            kept->linkedHandle = linked;
        } else if (held) {
            s_.ReleaseHandle(linked, fresh_);
        }
        // The old table's reference goes with the old table.
        s_.ReleaseHandle(linked, old_);
        slot.linkedHandle = 0;
    }

    CKepWatchServerR0& s_;
    KepSymbolTable* fresh_;
    KepSymbolTable* old_;
    CKepLog* log_;
};

}  // namespace

void CKepWatchServerR0::ReleaseInterfaces(bool clear) noexcept {
    TableChange change(*this);
    TouchInterfaces(*this, table, false, clear);
}

uint32_t CKepWatchServerR0::PrepareTable(KepSymbolTable* fresh) noexcept {
    if (!fresh) return KEPERR_INVALIDPARM;
    // Nothing is numbered or carried ahead: clients served between this and
    // the swap take and give back handles of the table current then, so the
    // swap numbers and carries against that table as it is at that moment.
    fresh->prepared = 1;
    return 0;
}

uint32_t CKepWatchServerR0::CarryNumbers(KepSymbolTable* fresh, KepSymbolTable* old, bool* carried) noexcept {
    *carried = false;
    // Every number the old table may have given out is one the new one can keep.
    if (fresh->pools.Maximum() < old->pools.Maximum() && !fresh->pools.Init(old->pools.Maximum()))
        return KEPERR_NOMEMORY;
    fresh->staticFirst = old->staticFirst;
    fresh->pools.AssignHandles(symbolVersion, old->pools.First());
    switch (AssignStaticHandles(*this, fresh, old)) {
        case Assigned::NoRoom: return 0;
        case Assigned::NoMemory: return KEPERR_NOMEMORY;
        case Assigned::Done: break;
    }
    if (!Carrier(*this, fresh, old).Run()) return KEPERR_NOMEMORY;
    *carried = true;
    return 0;
}

uint32_t CKepWatchServerR0::KepSymbolDownload2(KepSymbolTable** swap) noexcept {
    if (!swap || !*swap) return KEPERR_INVALIDPARM;
    TableChange change(*this);
    KepSymbolTable* fresh = *swap;
    KepSymbolTable* old = table;
    const bool onlineChange = fresh->onlineChange && old;
    // Numbered here, against the table it replaces as it is now: its new
    // handles come after every one given out so far. An online change
    // whose version has no room for its new names starts the handles again
    // under the next version, as a full download.
    bool carried = false;
    if (onlineChange) {
        if (const uint32_t code = CarryNumbers(fresh, old, &carried)) return code;
    }
    const bool full = !carried && fresh->symbols.Count() && (!fresh->onlineChange || onlineChange);
    CKepLog* log = GetLog();
    KeepNumbers(old);
    if (!carried) StartNumbers(fresh, full);
    table = fresh;
    fresh->installedAt = retirements_;
    downloading = 1;
    if (log) onlineChangeCount = fresh->onlineChange ? onlineChangeCount + 1 : 0;
    // Entries invalidated before belong to the old table; an online change
    // carried them into the new one.
    invalidated = nullptr;
    invalidatedCount = 0;
    if (!carried) {
        if (full) AfterFullDownload();
        std::memset(fresh->handles, 0, size_t{fresh->handleCapacity} * sizeof(KepSymbolSlot*));
        for (uint32_t i = 0; i < fresh->symbols.Count(); ++i) {
            KepSymbolSlot& slot = fresh->symbols.Slots()[i];
            slot.handle = (uint32_t{symbolVersion} << 24) | staticHandleCount++;
            fresh->handles[i] = &slot;
        }
    } else {
        invalidated = fresh->carried;
        invalidatedCount = fresh->carriedCount;
        fresh->carried = nullptr;
        fresh->carriedCount = 0;
    }
    if (onlineChange) {
        TouchInterfaces(*this, fresh, true, false);
        TouchInterfaces(*this, old, false, false);
    }
    if (full) SendWatchTableZero();
    downloading = 0;
    fresh->prepared = 0;
    fresh->active = 1;
    *swap = old;
    return 0;
}

// ---- numbering ----

void CKepWatchServerR0::KeepNumbers(const KepSymbolTable* t) noexcept {
    staticFloor_[symbolVersion] = std::max(staticFloor_[symbolVersion], staticHandleCount);
    if (t) dynamicFloor_[t->pools.Version()] = std::max(dynamicFloor_[t->pools.Version()], t->pools.End());
}

void CKepWatchServerR0::StartNumbers(KepSymbolTable* fresh, bool newVersion) noexcept {
    KeepNumbers(table);
    const uint64_t statics = fresh->symbols.Count();
    const uint64_t dynamics = std::min(fresh->pools.Maximum(), KEP_DYN_BLOCK);
    const auto room = [&](uint8_t v) {
        return staticFloor_[v] + statics <= KEP_HANDLE_DYNAMIC && dynamicFloor_[v] + dynamics <= KEP_DYN_MAX;
    };
    // No handle may be 0, the answer for "no handle": version 0 is never used.
    const auto next = [](uint8_t v) { return static_cast<uint8_t>(v == 255 ? 1 : v + 1); };
    uint8_t v = newVersion || symbolVersion == 0 ? next(symbolVersion) : symbolVersion;
    for (int tries = 0; tries < 255 && !room(v); ++tries) v = next(v);
    if (!room(v)) {
        // Every number of every version given out: only now do they start again.
        std::memset(staticFloor_, 0, sizeof staticFloor_);
        std::memset(dynamicFloor_, 0, sizeof dynamicFloor_);
    }
    symbolVersion = v;
    staticHandleCount = staticFloor_[v];
    fresh->staticFirst = staticHandleCount;
    fresh->pools.AssignHandles(v, dynamicFloor_[v]);
}

// ---- uploads ----

namespace {

// The entries of a table in slot order, and the header's own when they are
// exactly those.
struct Entries {
    const KepSymbolTable* t;
    bool types;
    uint32_t Count() const noexcept { return types ? t->types.Count() : t->symbols.Count(); }
    const uint8_t* At(uint32_t i) const noexcept {
        return types ? t->types.Slots()[i].entry : t->symbols.Slots()[i].entry;
    }
    const uint8_t* HeaderArea(uint64_t total) const noexcept {
        const KepTableHeader* h = t->header;
        if (!h) return nullptr;
        const uint32_t bytes = types ? h->datatypeBytes : h->symbolBytes;
        const uint32_t count = types ? h->datatypeCount : h->symbolCount;
        return bytes == total && count == Count() ? (types ? h->datatypes : h->symbols) : nullptr;
    }
};

uint32_t Answer(CKepWatchServerR0& s, const LumAddress* addr, uint32_t invoke, uint32_t code) noexcept {
    if (KepReplyFrame* frame = s.AllocReply(0, code)) {
        s.SendReply(false, addr, invoke, frame);
    } else {
        s.KepReadRes(addr, invoke, code ? code : KEPERR_NOMEMORY, 0, nullptr);
    }
    return code;
}

uint32_t Upload(CKepWatchServerR0& s, const LumAddress* addr, uint32_t invoke, uint32_t offset,
                uint32_t readLength, bool types) noexcept {
    if (!s.table) return Answer(s, addr, invoke, KEPERR_INVALIDOFFSET);
    const Entries entries{s.table, types};
    const uint32_t n = entries.Count();
    uint32_t first = 0, last = 0;  // entries [first, last) are answered
    uint64_t bytes = 0;
    if (offset == 0) {
        for (uint32_t i = 0; i < n; ++i) bytes += KepEntryU32(entries.At(i));
        if (bytes > readLength) return Answer(s, addr, invoke, KEPERR_INVALIDSIZE);
        last = n;
    } else if (offset <= n) {
        first = offset - 1;
        last = offset;
        bytes = KepEntryU32(entries.At(first));
        if (bytes > readLength) return Answer(s, addr, invoke, KEPERR_INVALIDSIZE);
    } else {
        first = last = offset & 0x7FFFFFFF;
        if (first < n) {
            while (last < n && bytes + KepEntryU32(entries.At(last)) <= readLength) bytes += KepEntryU32(entries.At(last++));
            if (last == first) return Answer(s, addr, invoke, KEPERR_INVALIDSIZE);
        } else {
            first = last = n;
        }
    }
    KepReplyFrame* frame = s.AllocReply(static_cast<uint32_t>(bytes), 0);
    if (!frame) return Answer(s, addr, invoke, KEPERR_NOMEMORY);
    if (types) s.Lock();
    const uint8_t* whole = offset == 0 ? entries.HeaderArea(bytes) : nullptr;
    if (whole) {
        std::memcpy(frame->Data(), whole, static_cast<size_t>(bytes));
    } else {
        uint8_t* at = frame->Data();
        for (uint32_t i = first; i < last; ++i) {
            std::memcpy(at, entries.At(i), KepEntryU32(entries.At(i)));
            at += KepEntryU32(entries.At(i));
        }
    }
    if (types) s.Unlock();
    s.SendReply(false, addr, invoke, frame);
    return 0;
}

}  // namespace

uint32_t CKepWatchServerR0::UploadSymbols(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset,
                                          uint32_t readLength) noexcept {
    return Upload(*this, addr, invoke, indexOffset, readLength, false);
}

uint32_t CKepWatchServerR0::UploadDatatypes(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset,
                                            uint32_t readLength) noexcept {
    return Upload(*this, addr, invoke, indexOffset, readLength, true);
}

// ---- dynamic pools ----

uint32_t CKepWatchServerR0::CountNewDynSymbol(KepSymbolTable* t) noexcept {
    if (!t) return 0;
    if (uint64_t{t->pools.InUse()} + 1 + KEP_DYN_RESERVE >= t->pools.Maximum()) KepIncreaseDynSymPool(t);
    t->pools.CountNew();
    return 0;
}

uint32_t CKepWatchServerR0::KepIncreaseDynSymPool(KepSymbolTable* t) noexcept {
    if (poolRequestPending || !t) return 0;
    CKepLog* log = GetLog();
    uint32_t pool = 1;
    while (pool < KEP_DYN_POOLS && t->pools.PoolSize(pool)) ++pool;
    if (pool == KEP_DYN_POOLS) {
        if (log) log->Log(kLogWarning, "CKepWatchServerR0::KepIncreaseDynSymPool no pool available");
        return 0;
    }
    const uint32_t maximum = t->pools.Maximum();
    const uint64_t grown = uint64_t{maximum} * 4;
    const uint32_t room = KEP_DYN_MAX - t->pools.First() - maximum;
    const uint32_t count = static_cast<uint32_t>(grown < room ? grown : room);
    if (count == 0) return 0;
    // The pool is the server's own memory: no peer is asked for it.
    if (log) log->Log(kLogInfo, "CKepWatchServerR0::KepIncreaseDynSymPool Req nNewDynSymbols(%d)", count);
    if (t->pools.Grow()) {
        if (log) log->Log(kLogInfo, "CKepWatchServerR0::KepIncreaseDynSymPool Con");
        return 0;
    }
    if (log)
        log->Log(kLogFailure, "CKepWatchServerR0::KepIncreaseDynSymPool Con Failed! Result(%d), cbLength(%d)",
                 KEPERR_NOMEMORY, 0);
    return KEPERR_NOMEMORY;
}

// ---- online change by areas ----

namespace {

struct DuplicateLog {
    CKepLog* log;
};

void LogDuplicate(void* context, const uint8_t* dropped, bool differs) {
    CKepLog* log = static_cast<DuplicateLog*>(context)->log;
    if (!log || !differs) return;
    char name[256];
    const size_t n = KepEntryU16(dropped + 32) < sizeof name ? KepEntryU16(dropped + 32) : sizeof name - 1;
    std::memcpy(name, dropped + KEP_TYPE_HEAD_BYTES, n);
    name[n] = 0;
    log->Log(kLogFailure, "CKepWatchServerR0::PerformSymbolOnlineChange, different data type with same name '%s'",
             name);
}

}  // namespace

uint32_t CKepWatchServerR0::PerformSymbolOnlineChange(KepSymbolArea* add, KepSymbolArea* remove) noexcept {
    TableChange change(*this);
    KepSymbolTable* current = table;
    if (!current || !current->header) return kNoTable;
    uint32_t removeAt = current->areaCount;
    if (remove) {
        for (uint32_t i = 0; i < current->areaCount; ++i)
            if (current->areas[i] == remove) removeAt = i;
        if (removeAt == current->areaCount) return kUnknownArea;
    }
    CKepLog* log = GetLog();
    auto fail = [&](KepSymbolTable* t, const char* message) {
        if (log && message) log->Log(kLogFailure, message);
        FreeSymbolTable(&t);
        return kFailed;
    };
    if (add && (!KepCheckDatatypeArea(add->datatypes, add->datatypeBytes, add->datatypeCount)))
        return fail(nullptr, "CKepWatchServerR0::PerformSymbolOnlineChange, offs != m_nDataTSize!");
    if (add && (!KepCheckSymbolArea(add->symbols, add->symbolBytes, add->symbolCount)))
        return fail(nullptr, "CKepWatchServerR0::PerformSymbolOnlineChange, offs != m_nSymSize!");

    KepSymbolTable* fresh = NewTable();
    if (!fresh) return kFailed;
    fresh->header = current->header;
    ++current->header->references;
    fresh->onlineChange = 1;
    fresh->maxDynRequested = current->maxDynRequested;
    fresh->codePage = current->codePage;
    fresh->flags = current->flags;
    fresh->areaFilter = current->areaFilter;
    std::memcpy(fresh->descriptorExtra, current->descriptorExtra, sizeof fresh->descriptorExtra);
    const uint32_t areas = current->areaCount - (remove ? 1 : 0) + (add ? 1 : 0);
    if (areas) {
        fresh->areas = static_cast<KepSymbolArea**>(AllocTableMemory(QxArrayBytes(areas, sizeof(KepSymbolArea*))));
        if (!fresh->areas) return fail(fresh, nullptr);
        uint32_t k = 0;
        for (uint32_t i = 0; i < current->areaCount; ++i)
            if (i != removeAt) fresh->areas[k++] = current->areas[i];
        if (add) fresh->areas[k++] = add;
        fresh->areaCount = k;
    }
    const KepTableHeader* h = fresh->header;
    KepEntryRun symbols{h->symbols, h->symbolCount, h->symbolBytes};
    KepEntryRun types{h->datatypes, h->datatypeCount, h->datatypeBytes};
    if (areas) {
        // The header's entries and every area's, one block the table owns.
        KepEntryRun runs[2][64];
        KepEntryRun* symbolRuns = runs[0];
        KepEntryRun* typeRuns = runs[1];
        void* heapRuns = nullptr;
        if (areas + 1 > 64) {
            heapRuns = MemAlloc(QxArrayBytes(size_t{areas} + 1, 2 * sizeof(KepEntryRun)));
            if (!heapRuns) return fail(fresh, nullptr);
            symbolRuns = static_cast<KepEntryRun*>(heapRuns);
            typeRuns = symbolRuns + areas + 1;
        }
        symbolRuns[0] = symbols;
        typeRuns[0] = types;
        for (uint32_t i = 0; i < areas; ++i) {
            const KepSymbolArea* a = fresh->areas[i];
            symbolRuns[i + 1] = KepEntryRun{a->symbols, a->symbolCount, a->symbolBytes};
            typeRuns[i + 1] = KepEntryRun{a->datatypes, a->datatypeCount, a->datatypeBytes};
        }
        KepMergedEntries merged{};
        DuplicateLog context{log};
        const bool ok = KepMergeEntries(symbolRuns, typeRuns, areas + 1, &merged, LogDuplicate, &context);
        MemFree(heapRuns);
        if (!ok) return fail(fresh, nullptr);
        fresh->merged = merged.block;
        fresh->typeCountsFromSlots = merged.dropped ? 1 : 0;
        symbols = KepEntryRun{merged.SymbolArea(), merged.symbols, merged.symbolBytes};
        if (!fresh->types.Build(merged.TypeEntries(), merged.types)) return fail(fresh, nullptr);
    }
    if (!FillTable(*this, fresh, symbols, areas ? nullptr : &types, current->pools.Maximum()))
        return fail(fresh, "CKepWatchServerR0::PerformSymbolOnlineChange, failed!");
    if (PrepareTable(fresh) != 0) return fail(fresh, "CKepWatchServerR0::PerformSymbolOnlineChange, failed!");
    if (SwapIn(fresh) != 0) return fail(nullptr, "CKepWatchServerR0::PerformSymbolOnlineChange, failed!");
    return 0;
}

uint32_t CKepWatchServerR0::EnsureTable(KepSymbolArea* area) noexcept {
    TableChange change(*this);
    if (!table) {
        uint8_t descriptor[KEP_DESCRIPTOR_BYTES] = {3, 0, KEP_DESCRIPTOR_BYTES};
        const uint32_t maxDynamic = 2048;
        std::memcpy(descriptor + 20, &maxDynamic, 4);
        KepSymbolTable* empty = AllocSymbolData(descriptor, nullptr, nullptr);
        if (!empty) return kFailed;
        SwapIn(empty);
    }
    return PerformSymbolOnlineChange(area, nullptr);
}

uint32_t CKepWatchServerR0::RemoveSymbolArea(KepSymbolArea* area) noexcept {
    return PerformSymbolOnlineChange(nullptr, area);
}

uint32_t CKepWatchServerR0::ReplaceSymbolArea(KepSymbolArea* oldArea, KepSymbolArea* newArea) noexcept {
    return PerformSymbolOnlineChange(newArea, oldArea);
}

// ---- restore from an archive ----

uint32_t CKepWatchServerR0::RestorePersistent(CR0Archive* archive, uint32_t* flag, KepSymbolTable* oldTypes) noexcept {
    if (flag) *flag = 0;
    if (!archive) return KEPERR_INVALIDPARM;
    const KepRestoreSummary summary = RestoreArchive(archive, oldTypes);
    // Set when some record was not restored in full.
    if (flag) *flag = summary.notRestored || summary.partly ? 1 : 0;
    return 0;
}
