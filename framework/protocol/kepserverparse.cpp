// Symbol names and paths: handles by name, the path parser, paths by address.
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

namespace {

constexpr uint32_t kParseLogLevel = 20;

// The result holds addresses of the table's own members and copies nothing, so it must not outlive
// the table. Each caller builds it anew for one call.
KepParseTables Tables(KepSymbolTable* t) noexcept {
    return KepParseTables{&t->symbols, &t->types, &t->pools, t->redirect, sizeof t->redirect};
}

// The server as the parser sees it: entries through slots 95 and 101, the
// path behind a symbol through slot 97, failures to the protocol log.
class ServerHost final : public KepParseHost {
public:
    ServerHost(CKepWatchServerR0& server, KepSymbolTable* table, uint32_t area) noexcept
        : server_(server), table_(table), area_(area) {}

    KepDynSymbol* TakeEntry(KepDynSymbol* previous) noexcept override {
        KepDynSymbol* e = server_.AllocDynSymbol(table_, previous);
        // An entry is counted only once the server has handed one out; a failed allocation passes
        // null to the parser and leaves the count alone.
        if (e) server_.CountNewDynSymbol(table_);
        return e;
    }
    void LogParse(const char* format, const char* text) noexcept override {
        // The gate is a counter that QuietLog raises during a restore; while it is not zero, parse
        // messages are dropped before the log is even asked for.
        if (server_.logGate != 0) return;
        if (CKepLog* log = server_.GetLog()) log->Log(kParseLogLevel, format, text);
    }
    uint32_t PairHook(const uint8_t* method) noexcept override { return server_.AllowPairMethod(method); }
    // Sends the remaining path back into the server's KepParseSymbol with the same table and area
    // but no previous entry. The parser's tables and type name length are dropped because that
    // method works them out again, the length with strlen, so typeName must end in a null or be
    // null itself.
    KepDynSymbol* ParseRest(const KepParseTables&, KepSymbolSlot* slot, const char* fullName, const char* typeName,
                            size_t, uint32_t flags, char* rest, uint32_t group, uint32_t offset,
                            uint32_t* error) noexcept override {
        return server_.KepParseSymbol(slot, fullName, typeName, flags, rest, group, offset, error, table_, nullptr,
                                      area_);
    }

private:
    CKepWatchServerR0& server_;
    KepSymbolTable* table_;
    uint32_t area_;
};

}  // namespace

uint32_t CKepWatchServerR0::GetDynSymbolPath(const KepDynSymbol* entry, char* buffer, uint32_t size,
                                             KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return KEPERR_SYMBOLNOTFOUND;
    // The path length goes into a local and is dropped; the caller gets the result code and the
    // text in the buffer.
    size_t n = 0;
    return KepPathOfEntry(Tables(t), entry, buffer, size, &n);
}

uint32_t CKepWatchServerR0::GetSymbolPath(uint32_t indexGroup, uint32_t indexOffset, uint32_t size, char* buffer,
                                          uint32_t bufferSize, KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return KEPERR_SYMBOLNOTFOUND;
    size_t n = 0;
    return KepPathOfAddress(Tables(t), indexGroup, indexOffset, size, buffer, bufferSize, &n);
}

uint32_t CKepWatchServerR0::GetElementPath(const uint8_t* type, uint32_t offset, uint32_t size, char* buffer,
                                           uint32_t bufferSize, KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return KEPERR_SYMBOLNOTFOUND;
    size_t n = 0;
    return KepPathInType(&t->types, type, offset, size, buffer, bufferSize, &n);
}

uint32_t CKepWatchServerR0::KepGetHandleByName(const char* name, uint32_t length, uint32_t* error,
                                               KepSymbolTable* given, KepDynSymbol* previous, bool forceNew,
                                               uint32_t area) noexcept {
    uint32_t ignored = 0;
    // A caller may pass no error pointer; the local stands in so that the code below can write
    // without asking. The code is preset to "not found", which is what a caller sees when there is
    // no table to look in.
    if (!error) error = &ignored;
    *error = KEPERR_SYMBOLNOTFOUND;
    KepSymbolTable* t = UseTable(given);
    if (!t) return 0;
    ServerHost host(*this, t, area);
    return KepResolveName(Tables(t), host, name, length, error, previous, forceNew);
}

// Parses the rest of a path from a known symbol slot on. Besides direct callers, the parser itself
// comes back here through ServerHost::ParseRest, so calls can nest, each with its own copy of the
// text and its own host.
KepDynSymbol* CKepWatchServerR0::KepParseSymbol(KepSymbolSlot* slot, const char* fullName, const char* typeName,
                                                uint32_t flags, const char* rest, uint32_t indexGroup,
                                                uint32_t indexOffset, uint32_t* error, KepSymbolTable* given,
                                                KepDynSymbol* previous, uint32_t area) noexcept {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    KepSymbolTable* t = UseTable(given);
    if (!t || !slot || !rest) {
        *error = KEPERR_SYMBOLNOTFOUND;
        return nullptr;
    }
    // The parser marks separators while it works: it gets a copy of its own.
    const size_t n = std::strlen(rest);
    char local[1024];
    // A rest of up to 1023 characters fits the stack buffer with its null; one of 1024 characters
    // takes 1025 bytes from the heap.
    char* text = n < sizeof local ? local : static_cast<char*>(MemAlloc(n + 1));
    if (!text) {
        *error = KEPERR_NOMEMORY;
        return nullptr;
    }
    // The length n + 1 takes the closing null along, which the parser needs to find the end.
    std::memcpy(text, rest, n + 1);
    ServerHost host(*this, t, area);
    KepDynSymbol* e = KepParsePath(Tables(t), host, slot, fullName, typeName, typeName ? std::strlen(typeName) : 0,
                                   flags, text, indexGroup, indexOffset, error, previous);
    // Only a heap copy is freed. The copy lives just for the parser call, on success and on
    // failure alike.
    if (text != local) MemFree(text);
    return e;
}

// Gives 1 when the indices could be turned into a linear index and 0 otherwise, also for null
// arrays. The linear result may be null when the caller only wants to know whether the indices
// fit.
uint32_t CKepWatchServerR0::LinearIndex(const uint32_t* dimensions, uint32_t count, const int32_t* indices,
                                        uint32_t* linear) noexcept {
    uint32_t ignored = 0;
    if (!dimensions || !indices) return 0;
    return KepLinearIndex(dimensions, count, indices, linear ? linear : &ignored) ? 1 : 0;
}

uint32_t CKepWatchServerR0::ArrayIndices(const uint32_t* dimensions, uint32_t count, uint32_t linear,
                                         int32_t* indices) noexcept {
    if (!dimensions || !indices) return 0;
    return KepArrayIndices(dimensions, count, linear, indices) ? 1 : 0;
}

// ServerHost::PairHook asks here about a method; this answer does not look at the method and
// accepts it.
uint32_t CKepWatchServerR0::AllowPairMethod(const uint8_t*) noexcept { return 1; }
