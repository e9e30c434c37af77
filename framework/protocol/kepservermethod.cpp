// Method calls through the symbol server: methods and properties of objects
// behind dynamic entries, called only on objects the owner registered and
// only through records of the owner's own symbol areas.
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

namespace {

uint32_t U32(const uint8_t* p) noexcept { return KepEntryU32(p); }
uint16_t U16(const uint8_t* p) noexcept { return KepEntryU16(p); }

// A notification pair's argument buffer: {first, second, bytes1, bytes2,
// result size, 0}, the first list and its working area, the second list and its.
struct PairArguments {
    const uint8_t* method[2];
    uint32_t bytes[2];
    uint32_t resultSize;
    uint8_t* list[2];
};

bool Pair(const KepDynSymbol* entry, PairArguments* pair) noexcept {
    if (!(entry->flags & KEP_DYNFLAG_OWNSARGS)) return false;
    uint8_t* b = nullptr;
    std::memcpy(&b, entry->area, sizeof b);
    if (!b) return false;
    std::memcpy(&pair->method[0], b, sizeof pair->method[0]);
    std::memcpy(&pair->method[1], b + 8, sizeof pair->method[1]);
    std::memcpy(&pair->bytes[0], b + 16, 4);
    std::memcpy(&pair->bytes[1], b + 20, 4);
    std::memcpy(&pair->resultSize, b + 24, 4);
    pair->list[0] = b + 32;
    pair->list[1] = b + 32 + 2 * size_t{pair->bytes[0]};
    return true;
}

// The set method of a property sits in the entry's area.
const uint8_t* SetMethod(const KepDynSymbol* entry) noexcept {
    if (!(entry->flags & KEP_DYNFLAG_SETTER)) return nullptr;
    const uint8_t* record = nullptr;
    std::memcpy(&record, entry->area, sizeof record);
    return record;
}

// The type name of a method's first parameter, and its size.
const char* FirstParamType(const uint8_t* record, uint32_t* size) noexcept {
    const uint32_t length = U32(record);
    if (U16(record + 54) == 0) return nullptr;
    const uint64_t at = uint64_t{kKepMethodHead} + U16(record + 48) + 1 + U16(record + 50) + 1 + U16(record + 52) + 1;
    if (at + kKepParamHead > length) return nullptr;
    const uint8_t* param = record + at;
    const uint64_t typeAt = uint64_t{kKepParamHead} + U16(param + 42) + 1;
    if (at + typeAt >= length || typeAt >= U32(param)) return nullptr;
    *size = U32(param + 4);
    return reinterpret_cast<const char*>(param + typeAt);
}

}  // namespace

void* CKepWatchServerR0::GetMethodContext() noexcept { return nullptr; }

// Records from a download are the peer's; only areas the owner added may
// name methods. The table may hold a copy of an area's entries: a record
// counts when it lies in an area or equals one of an area's records.
bool CKepWatchServerR0::OwnerRecord(const uint8_t* record) noexcept {
    if (!record || !table) return false;
    const uint32_t length = U32(record);
    for (uint32_t i = 0; i < table->areaCount; ++i) {
        const KepSymbolArea* area = table->areas ? table->areas[i] : nullptr;
        if (!area || !area->datatypes) continue;
        const uint8_t* begin = area->datatypes;
        const uint8_t* end = begin + area->datatypeBytes;
        if (record >= begin && record < end) return length <= uint64_t(end - record);
        const uint8_t* type = begin;
        for (uint32_t t = 0;
             t < area->datatypeCount && end - type >= 4 && U32(type) && U32(type) <= uint64_t(end - type);
             ++t, type += U32(type)) {
            uint32_t size = 0;
            for (uint16_t m = 0; const uint8_t* own = KepTypeMethod(type, m, &size); ++m) {
                if (size == length && std::memcmp(own, record, length) == 0) return true;
            }
        }
    }
    return false;
}

namespace {

// The link that carries the called record: a method at the end of a chain,
// else the entry itself.
KepDynSymbol* CallingLink(KepDynSymbol* entry) noexcept {
    KepDynSymbol* link = KepMethodLink(entry);
    return link ? link : entry;
}

}  // namespace

// The object behind the entry under Lock: resolved through the entry, whose
// method link then decides (a chain's head adds no dereference of its own),
// or the one reached so far by a chain, for a link inside it. Dereferenced
// for the link's 0x4 and replaced by its interface when the link names one
// (*itf holds it for release after the call).
uint32_t CKepWatchServerR0::PrepareObject(KepDynSymbol* entry, void** object, void** itf, void* reached) noexcept {
    *object = nullptr;
    *itf = nullptr;
    void* pointer = reached;
    if (!pointer) {
        uint32_t length = 8, size = 0;
        if (const uint32_t code = ResolveDynamic(entry, &pointer, &length, &size)) return code;
        entry = CallingLink(entry);
    }
    if (!pointer) return KEPERR_INVALIDACCESS;
    if (entry->flags & KEP_DYNFLAG_DEREF) {
        uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
        if (!LoadAddress(&at)) return KEPERR_INVALIDACCESS;
        pointer = reinterpret_cast<void*>(at);
    }
    if (!methodRegistry.Contains(pointer)) return KEPERR_INVALIDACCESS;
    const uint8_t* type = entry->interfaceType;
    if (!type) {
        *object = pointer;
        return 0;
    }
    const uint16_t number = U16(type + 10);
    if (number != 0) {
        // The type's second method hands out the interface of that number.
        uint32_t recordLength = 0;
        const uint8_t* record = KepTypeMethod(type, 1, &recordLength);
        uint8_t input[12] = {};
        std::memcpy(input, &number, 2);
        uint8_t answer = 0;
        uint32_t answered = 1;
        if (!record || !OwnerRecord(record)) return KEPERR_NOINTERFACE;
        const uint32_t code = CallMethod(methodRegistry, record, recordLength, pointer, sizeof input, input, &answered,
                                         &answer, GetMethodContext(), false, false);
        void* found = nullptr;
        std::memcpy(&found, input + 4, sizeof found);
        if (code || !answer || !found) return KEPERR_NOINTERFACE;
        if (!methodRegistry.Contains(found)) return KEPERR_INVALIDACCESS;
        *object = found;
        return 0;
    }
    if (entry->flags & KEP_DYNFLAG_SETTER) {
        *object = pointer;
        return 0;
    }
    GUID guid{};
    KepTypeGuid(type, &guid);
    if (const uint32_t code = methodRegistry.QueryInterface(pointer, guid, itf)) return code;
    *object = *itf;
    return 0;
}

// One call of a record on the entry's object, the lock held as the record
// asks. A record with flag 0x2 also leaves the server lock for the call when
// a request alone holds it: others are served meanwhile, the request's entry
// stays and no table change of another thread comes before the call is back.
// Such a call first takes its turn behind the table changes asked before it.
uint32_t CKepWatchServerR0::CallRecord(KepDynSymbol* entry, const uint8_t* record, bool takeLock, uint32_t inputLength,
                                       const void* input, uint32_t* outputLength, void* output, void* reached,
                                       KepDynSymbol* held) noexcept {
    if (!record) return KEPERR_NOTSUPPORTED;
    const bool unlocked = (U32(record + 44) & kKepMethodUnlocked) != 0;
    KepDynSymbol* keep = reached ? held : entry;
    LeftCall away{};
    const bool leaving = unlocked && keep && MayLeaveForCall(0);
    if (leaving) TakeTurn(away, keep);
    if (!OwnerRecord(record)) {
        if (leaving) DropTurn(away);
        return KEPERR_SYMBOLNOTFOUND;
    }
    if (takeLock) Lock();
    // What runs here under the lock (the interface look-up, a call that keeps
    // it, the release of the interface) keeps it for all its body asks too.
    const bool holding = serverLock.HeldHere();
    if (holding) ++held_.pinned;
    void* object = nullptr;
    void* itf = nullptr;
    uint32_t code = PrepareObject(entry, &object, &itf, reached);
    const bool early = takeLock && unlocked;
    if (early) Unlock();
    const bool dereferenced = ((reached ? entry : CallingLink(entry))->flags & KEP_DYNFLAG_DEREF) != 0;
    if (code == 0) {
        CallMark running(*this);
        if (leaving) LeaveForCall(away);
        code = CallMethod(methodRegistry, record, U32(record), object, inputLength, input, outputLength, output,
                          GetMethodContext(), dereferenced, false);
        if (leaving) ReturnFromCall(away);
    } else if (leaving) {
        DropTurn(away);
    }
    if (itf) methodRegistry.ReleaseInterface(itf);
    if (holding) --held_.pinned;
    if (takeLock && !early) Unlock();
    return code;
}

uint32_t CKepWatchServerR0::CallOn(KepDynSymbol* entry, const uint8_t* record, uint32_t inputLength,
                                   const void* input, uint32_t* outputLength, void* output, void* reached) noexcept {
    if (!reached) return CallRecord(entry, record, true, inputLength, input, outputLength, output);
    return CallRecord(CallingLink(entry), record, true, inputLength, input, outputLength, output, reached, entry);
}

uint32_t CKepWatchServerR0::CallEntryRead(KepDynSymbol* entry, uint32_t* length, void* buffer, void* reached) noexcept {
    return CallOn(entry, CallingLink(entry)->method, 0, nullptr, length, buffer, reached);
}

// The link's own address says nothing here: the object is where the chain got to.
uint32_t CKepWatchServerR0::CallLinkGet(KepDynSymbol* link, void* object, uintptr_t* next) noexcept {
    if (!object) return KEPERR_INVALIDACCESS;
    uint64_t value = 0;
    uint32_t length = sizeof value;
    if (const uint32_t code = CallRecord(link, link->method, true, 0, nullptr, &length, &value, object)) return code;
    if constexpr (sizeof(uintptr_t) < sizeof value) {
        if (value > UINTPTR_MAX) return KEPERR_INVALIDACCESS;
    }
    *next = static_cast<uintptr_t>(value);
    return 0;
}

uint32_t CKepWatchServerR0::CallEntryWrite(KepDynSymbol* entry, uint32_t length, const void* data,
                                           void* reached) noexcept {
    uint32_t none = 0;
    const KepDynSymbol* link = CallingLink(entry);
    if (!KepIsProperty(link)) return CallOn(entry, link->method, length, data, &none, nullptr, reached);
    const uint8_t* setter = SetMethod(link);
    if (!setter) return KEPERR_NOTSUPPORTED;
    if (!OwnerRecord(setter)) return KEPERR_SYMBOLNOTFOUND;
    // A text parameter longer than what was written gets the whole text, zero-filled.
    uint32_t size = 0;
    const char* typeName = FirstParamType(setter, &size);
    if (typeName && std::strncmp(typeName, "STRING(", 7) == 0 && size > length) {
        auto* text = static_cast<uint8_t*>(MemAlloc(size));
        if (!text) return KEPERR_NOMEMORY;
        std::memset(text, 0, size);
        if (length) std::memcpy(text, data, length);
        const uint32_t code = CallOn(entry, setter, size, text, &none, nullptr, reached);
        MemFree(text);
        return code;
    }
    return CallOn(entry, setter, length, data, &none, nullptr, reached);
}

uint32_t CKepWatchServerR0::CallEntryReadWrite(KepDynSymbol* entry, uint32_t writeLength, const void* data,
                                               uint32_t* length, void* buffer, void* reached) noexcept {
    const KepDynSymbol* link = CallingLink(entry);
    if (!KepIsProperty(link)) return CallOn(entry, link->method, writeLength, data, length, buffer, reached);
    if ((link->flags & KEP_DYNFLAG_SETTER) && *length == 0) return CallEntryWrite(entry, writeLength, data, reached);
    if (writeLength == 0) return CallEntryRead(entry, length, buffer, reached);
    return KEPERR_INVALIDSIZE;
}

uint32_t CKepWatchServerR0::PairResultSize(KepDynSymbol* entry) noexcept {
    PairArguments pair;
    return Pair(CallingLink(entry), &pair) && pair.method[1] ? pair.resultSize : 0;
}

uint32_t CKepWatchServerR0::CallWatchMethod(KepDynSymbol* entry, KepWatchCall which, bool takeLock, void* output,
                                            uint32_t* outputLength, uint32_t* callResult) noexcept {
    PairArguments pair;
    if (!Pair(CallingLink(entry), &pair)) {
        // A method or a property's get method, without input.
        *callResult = which == KepWatchCall::Value
                          ? CallRecord(entry, CallingLink(entry)->method, takeLock, 0, nullptr, outputLength, output)
                          : KEPERR_NOTSUPPORTED;
        return 0;
    }
    // The chosen list is copied into its working area, which the method takes as input.
    const int m = which == KepWatchCall::PairSecond ? 1 : 0;
    const uint32_t bytes = pair.bytes[m];
    uint8_t* working = pair.list[m] + bytes;
    if (bytes) std::memcpy(working, pair.list[m], bytes);
    *callResult = CallRecord(entry, pair.method[m], takeLock, bytes, bytes ? working : nullptr, outputLength, output);
    return 0;
}

uint32_t CKepWatchServerR0::SendMethodNotification(const LumAddress* target, uint32_t, uint32_t, uint64_t,
                                                   uint32_t dynamicHandle) noexcept {
    // Only an entry whose pair's first method may be called this way
    // (flag 0x1000, which slot 135 never grants here) is sent.
    if (!target || !IsLoaded() || !KepIsDynamicHandle(dynamicHandle)) return 1;
    const KepDynSymbol* entry = KepGetDynSymbolArrayEntry(dynamicHandle, table);
    const uint32_t needed = KEP_DYNFLAG_OWNSARGS | KEP_DYNFLAG_PAIRCALL;
    if (!entry || !entry->references || (entry->flags & needed) != needed) return 1;
    return 1;
}
