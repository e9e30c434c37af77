// Restore of persistent symbol data: the server's side of the restore
// functions, its table's own image, and data types read back from an archive.
#include <cstring>
#include <new>

#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/keprestore.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"

namespace {

constexpr uint32_t kRestoreLogLevel = 18;

// The restore's view of the server and one of its tables.
class ServerHost final : public KepRestoreHost {
public:
    ServerHost(CKepWatchServerR0& server, KepSymbolTable* table) noexcept : server_(server), table_(table) {}

    const KepDatatypeIndex& Types() noexcept override { return table_->types; }
    // The length is not passed on, so the name has to end in a null.
    KepSymbolSlot* FindSymbol(const char* name, size_t) noexcept override {
        return server_.FindSymbolEntry(name, table_, false);
    }
    void* MapAddress(uint32_t group, uint32_t offset, uint32_t* length) noexcept override {
        return server_.MapAddress(group, offset, length);
    }
    void Lock() noexcept override { server_.Lock(); }
    void Unlock() noexcept override { server_.Unlock(); }
    // The error code stays here: the restore sees only the handle, with 0 for a path that did not
    // resolve. A handle it gets this way is given back through Release.
    uint32_t GetHandle(const char* path, size_t length) noexcept override {
        uint32_t error = KEPERR_SYMBOLNOTFOUND;
        return server_.KepGetHandleByName(path, static_cast<uint32_t>(length), &error, table_, nullptr, false, 0);
    }
    // Fills in type, size and bit flag for a handle of either kind. A dynamic handle must name an
    // entry that is still referenced and has a slot; a static one is an index into the table, and
    // its size and flags are read from the raw symbol entry at offsets 12 and 20. On false, the
    // output is left untouched.
    bool Describe(uint32_t handle, KepRestoreElement* out) noexcept override {
        if (KepIsDynamicHandle(handle)) {
            const KepDynSymbol* e = server_.KepGetDynSymbolArrayEntry(handle, table_);
            if (!e || e->references == 0 || !e->slot) return false;
            *out = KepRestoreElement{e->type, e->size, (e->flags & KEP_DYNFLAG_BIT) != 0};
            return true;
        }
        const KepSymbolSlot* slot = KepStaticSlot(table_, handle & KEP_HANDLE_STATIC_INDEX);
        if (!slot || !slot->entry) return false;
        *out = KepRestoreElement{slot->type, KepEntryU32(slot->entry + 12),
                                 (KepEntryU16(slot->entry + 20) & KEP_SYMFLAG_BIT) != 0};
        return true;
    }
    uint32_t WriteValue(uint32_t handle, const void* data, uint32_t length) noexcept override {
        return server_.WriteValue(KEPIG_SYM_TYPEDBYHND, handle, length, data);
    }
    void Release(uint32_t handle) noexcept override { server_.ReleaseHandle(handle, table_); }
    // Does not look at the log gate, so the restore's own messages still come out while QuietLog
    // holds the parser's back.
    void Report(const char* text) noexcept override {
        if (CKepLog* log = server_.GetLog()) log->Log(kRestoreLogLevel, "%s", text);
    }

private:
    CKepWatchServerR0& server_;
    KepSymbolTable* table_;
};

// Parser messages stay quiet while records are looked up.
class QuietLog {
public:
    // Counts up instead of setting a flag, so that nested scopes work: the gate opens again only
    // when the last of them has ended.
    explicit QuietLog(CKepWatchServerR0& server) noexcept : server_(server) { ++server_.logGate; }
    ~QuietLog() { --server_.logGate; }

private:
    CKepWatchServerR0& server_;
};

}  // namespace

// A null table means the server's current one. A table without a persistent image is no error:
// there is nothing to refresh and the answer is 0. The callback and its context go through to
// KepRefreshImage unchanged.
uint32_t CKepWatchServerR0::RefreshPersistentImage(KepSymbolTable* t, void (*before)(void*), void* context) noexcept {
    if (!t) t = table;
    if (!t || !t->header) return KEPERR_SYMBOLNOTFOUND;
    KepTableHeader& h = *t->header;
    if (!h.persistent) return 0;
    ServerHost host(*this, t);
    KepRefreshImage(host, h.persistent, h.persistent + h.persistentBytes, h.persistentCount, h.persistentBytes,
                    before, context);
    return 0;
}

uint32_t CKepWatchServerR0::RestorePersistentImage(KepSymbolTable* t) noexcept {
    if (!t) t = table;
    if (!t || !t->header) return KEPERR_SYMBOLNOTFOUND;
    const KepTableHeader& h = *t->header;
    if (!h.persistent) return 0;
    ServerHost host(*this, t);
    // Stays in force until the method returns, so the whole restore runs with the parser quiet.
    QuietLog quiet(*this);
    KepRestoreImage(host, h.persistent, h.persistentCount, h.persistentBytes);
    return 0;
}

// Builds a table that holds data types only, with no symbols, for use as the old types in
// RestoreArchive. Null means failure, and what was allocated up to then has been given back. On
// success the table belongs to the caller.
KepSymbolTable* CKepWatchServerR0::LoadDatatypes(CR0Archive* archive) noexcept {
    if (!archive) return nullptr;
    KepOldDatatypes read;
    if (!read.Load(*archive)) return nullptr;
    const uint32_t count = read.Index().Count(), bytes = read.Bytes();
    KepSymbolTable* t = NewTable();
    if (!t) return nullptr;
    // The entries live in the header block, as a download leaves them.
    void* block = AllocTableMemory(sizeof(KepTableHeader) + size_t{bytes});
    if (!block) {
        DeleteTable(t);
        return nullptr;
    }
    auto* h = static_cast<KepTableHeader*>(block);
    std::memset(h, 0, sizeof(KepTableHeader));
    h->references = 1;
    h->datatypeCount = count;
    h->datatypeBytes = bytes;
    h->datatypes = reinterpret_cast<uint8_t*>(h + 1);
    // The entries belong to the local reader, which is gone on return. They are copied behind the
    // header first, and the index is built over the copy so that its slots stay good.
    if (bytes) std::memcpy(h->datatypes, read.Entries(), bytes);
    t->header = h;
    if (!t->types.Build(h->datatypes, count)) {
        FreeTableMemory(h);
        DeleteTable(t);
        return nullptr;
    }
    return t;
}

// Works on the server's current table; oldTypes lends only its type index and may be null. With no
// archive or no loaded table the summary comes back empty and nothing is read.
KepRestoreSummary CKepWatchServerR0::RestoreArchive(CR0Archive* archive, KepSymbolTable* oldTypes) noexcept {
    if (!archive || !IsLoaded()) return KepRestoreSummary{};
    ServerHost host(*this, table);
    QuietLog quiet(*this);
    return KepRestoreArchive(*archive, host, oldTypes ? &oldTypes->types : nullptr);
}
