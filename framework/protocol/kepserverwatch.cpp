// Indications, notifications and watch tables of the symbol server. Every
// indication runs under the server lock.
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

namespace {

// The indications below tell requests apart by these index groups. A group that none of their
// branches tests for goes on to the base class CKep.
constexpr uint32_t kGroupDownload = 0xF00D;
constexpr uint32_t kGroupUploadSymbols = 0xF00B;
constexpr uint32_t kGroupUploadInfo = 0xF00C;
constexpr uint32_t kGroupUploadTypes = 0xF00E;
constexpr uint32_t kGroupUploadInfo2 = 0xF00F;
constexpr uint32_t kGroupTypeByName = 0xF011;
constexpr uint32_t kGroupAddress = 0xF012;
constexpr uint32_t kGroupSymbolByName = 0xF009;
constexpr uint32_t kGroupDownloadArea = 0xF01C;
constexpr uint32_t kGroupLinked = 0xF01D;
constexpr uint32_t kGroupLink = 0xF01E;
constexpr uint32_t kGroupJson = 0xF070;
constexpr uint32_t kGroupSumRead = 0xF080;
constexpr uint32_t kGroupSumReadLengths = 0xF083;
constexpr uint32_t kGroupLevels = 0xF088;
constexpr uint32_t kGroupKnowsClient = 0xF090;
constexpr uint32_t kGroupClients = 0xF091;

// TypeByName copies the name into a buffer of this size, so the longest name it takes is 499
// bytes, with one left for the null.
constexpr uint32_t kNameLimit = 500;

// Fields of symbol entries, type entries and requests can start at any byte, since texts of any
// length stand before them; copying avoids an unaligned access.
uint32_t U32(const void* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t U16(const void* p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void Put32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// The most a read of a handle's value can deliver: a bit one byte, a symbol
// or element its size; a method's output is known only once it is called.
uint64_t ValueRoom(const KepSymbolSlot* slot, KepDynSymbol* entry) noexcept {
    if (entry && KepMethodLink(entry)) return kKepWatchStreamLimit;
    uint64_t room = slot ? KepEntryU32(slot->entry + 12) : entry->size;
    if (slot && (KepEntryU16(slot->entry + 20) & KEP_SYMFLAG_BIT)) room = 1;
    return room < 1 ? 1 : room;
}

// A failure that comes as a result code goes out as its protocol code.
uint32_t Wire(uint32_t code) noexcept { return (code & 0x80000000u) ? KepResultToCode(static_cast<HRESULT>(code)) : code; }

// For these groups the read and read-write indications answer "symbol not found" before any branch
// runs, so the branches can use the table unasked. Group 0xF011 is not among them, which is why
// TypeByName tests the table itself.
bool NeedsTable(uint32_t group) noexcept { return (group >= 0xF005 && group <= 0xF00F) || group == kGroupAddress; }

bool Refused(uint32_t group) noexcept { return group == 0xF014 || group == 0xF016 || group == 0xF01A || group == 0xF01B; }

// Levels are kept per client address, so a client can read or clear only the level set from the
// same address.
uint64_t LevelKey(const LumAddress* addr) noexcept { return static_cast<uint64_t>(addr->Key()); }

// The text of a data-type entry's name (the first of its texts).
const char* TypeName(const uint8_t* type, uint16_t* length) noexcept {
    *length = U16(type + 32);
    return reinterpret_cast<const char*>(type + 42);
}

}  // namespace

// ---- what the watch objects need of the server ----

uint32_t KepServerWatchHost::WatchRead(uint32_t group, uint32_t offset, uint32_t* length, void* buffer) noexcept {
    return server_.ReadByGroup(group, offset, length, buffer);
}
// Tells how many bytes to set aside per sample, never more than the client asked for. A plain
// 4-byte element watched with length 100 gives 4, and with length 2 gives 2. A group it does not
// know, or a handle that fails the check, keeps the length asked for.
uint32_t KepServerWatchHost::WatchSize(uint32_t group, uint32_t offset, uint32_t length) noexcept {
    uint64_t room = length;
    if (group == KEPIG_SYM_VERSION) {
        room = 1;
    } else if (group == KEPIG_SYM_VALBYHND) {
        KepSymbolSlot* slot = nullptr;
        KepDynSymbol* entry = nullptr;
        // A plain element's size is its value's; one reached through a chain
        // or anysize dimensions is known only once it is read, and an array
        // run's length is that of each sample.
        if (server_.CheckHandle(offset, &slot, &entry) == 0 &&
            (slot || (!entry->next && (entry->flags & KEP_DYNFLAG_ANYSIZE_MASK) == 0 && U32(entry->area) == 0)))
            room = ValueRoom(slot, entry);
    }
    return room < length ? static_cast<uint32_t>(room) : length;
}
uint64_t KepServerWatchHost::WatchNow() noexcept { return server_.CurrentTime(); }
// The table index is not used: all watch tables get the same time.
uint64_t KepServerWatchHost::WatchTableTime(uint32_t) noexcept { return server_.WatchTime(); }
// The number is raised before each send, so two notifications in a row do not carry the same one.
uint32_t KepServerWatchHost::WatchSend(const LumAddress& client, uint32_t length, const void* stream) noexcept {
    return server_.KepDeviceNotificationReq(&client, ++sequence_, length, stream);
}
bool KepServerWatchHost::WatchBusy() noexcept { return server_.downloading != 0; }
// Null for a static handle, with no table loaded, for a handle of an earlier table and for an
// entry nobody references any more. Callers can therefore use the result without further checks.
KepDynSymbol* KepServerWatchHost::WatchDynamic(uint32_t handle) noexcept {
    if (!KepIsDynamicHandle(handle) || !server_.IsLoaded() || server_.EarlierHandle(handle, server_.table))
        return nullptr;
    KepDynSymbol* entry = server_.KepGetDynSymbolArrayEntry(handle, server_.table);
    return entry && entry->references ? entry : nullptr;
}
// Takes a reference only on an entry that is still in use; anything else is passed over silently.
// WatchRelease gives the reference back.
void KepServerWatchHost::WatchRetain(uint32_t dynamicHandle) noexcept {
    if (KepDynSymbol* entry = WatchDynamic(dynamicHandle)) ++entry->references;
}
void KepServerWatchHost::WatchRelease(uint32_t dynamicHandle) noexcept {
    server_.ReleaseHandle(dynamicHandle, server_.table);
}
void* KepServerWatchHost::WatchMap(uint32_t group, uint32_t offset, uint32_t* length) noexcept {
    return server_.MapAddress(group, offset, length);
}
void KepServerWatchHost::WatchLock() noexcept { server_.Lock(); }
void KepServerWatchHost::WatchUnlock() noexcept { server_.Unlock(); }
uint32_t KepServerWatchHost::WatchPairResultSize(KepDynSymbol* entry) noexcept {
    return server_.PairResultSize(entry);
}
uint32_t KepServerWatchHost::WatchCall(KepDynSymbol* entry, KepWatchCall which, bool takeLock, void* output,
                                       uint32_t* outputLength, uint32_t* callResult) noexcept {
    return server_.CallWatchMethod(entry, which, takeLock, output, outputLength, callResult);
}

// ---- write ----

uint32_t CKepWatchServerR0::KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                        uint32_t indexOffset, uint32_t length, const void* data) noexcept {
    // The scope holds until the answer is out. Each branch handled here only sets a code, and the
    // one response at the end sends it; a group not handled here goes to the base class, which
    // answers by itself.
    RequestScope hold(*this);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t code = 0;
    if (Refused(indexGroup)) {
        code = KEPERR_INVALIDACCESS;
    } else if (indexGroup == KEPIG_SYM_PROPERTY) {
        code = KEPERR_INCOMPATIBLE;
    } else if (indexGroup == KEPIG_SYM_VALBYHND || indexGroup == KEPIG_SYM_TYPEDBYHND) {
        KepDynSymbol* method = MethodEntry(indexOffset);
        // A handle that names a method or property calls it with the data; any other handle is a
        // plain value write. Both can fail with an HRESULT, so the code is translated before it
        // goes out.
        code = Wire(method ? CallEntryWrite(method, length, data) : WriteValue(indexGroup, indexOffset, length, data));
    } else if (indexGroup == KEPIG_SYM_RELEASEHND) {
        // The handle comes in one of two ways: as the index offset with no data, or as 4 bytes of
        // data, which then win over the offset. Any other length is refused. Each later check runs
        // only while the code is still 0, so the first failure is the one reported.
        uint32_t handle = indexOffset;
        if (length == 4)
            handle = U32(bytes);
        else if (length != 0)
            code = KEPERR_INVALIDSIZE;
        if (code == 0 && !IsLoaded()) code = KEPERR_SYMBOLNOTFOUND;
        // Asked before the release: a handle from an earlier table gets the version code, and no
        // entry of the present table is touched.
        if (code == 0 && EarlierHandle(handle, table)) code = KEPERR_SYMBOLVERSIONINVALID;
        if (code == 0) code = ReleaseHandle(handle, table);
    } else if (indexGroup == kGroupDownload) {
        code = DownloadBlock(length, bytes);
    } else if (indexGroup == kGroupDownloadArea) {
        code = DownloadDescriptor(length, bytes);
    } else if (indexGroup == kGroupLink) {
        code = LinkHandle(indexOffset, length, bytes);
    } else if (indexGroup == kGroupLevels) {
        code = WriteLevel(addr, indexOffset, length);
    } else {
        return CKep::KepWriteInd(addr, invoke, indexGroup, indexOffset, length, data);
    }
    return KepWriteRes(addr, invoke, code);
}

// The block is a head of 24 bytes, then the symbols, the data types and whatever is left over. The
// head gives the symbol bytes at offset 4 and the type bytes at offset 12.
uint32_t CKepWatchServerR0::DownloadBlock(uint32_t length, const uint8_t* block) noexcept {
    if (length < 24) return KEPERR_INVALIDDATA;
    TableChange change(*this);
    const uint32_t symbolBytes = U32(block + 4);
    const uint32_t typeBytes = U32(block + 12);
    // Signed 64-bit arithmetic lets sizes that are too large show up as a negative rest instead of
    // wrapping. Length 100 with 40 symbol bytes and 30 type bytes leaves 6; with 50 and 30 it
    // gives -4 and the block is refused.
    const int64_t extra = int64_t{length} - 24 - symbolBytes - typeBytes;
    if (extra < 0) return KEPERR_NOMEMORY;
    const uint8_t* symbols = block + 24;
    const uint8_t* types = symbols + symbolBytes;
    // With nothing left over, the builder gets a null pointer rather than one just past the end of
    // the block.
    KepSymbolTable* fresh = BuildFromBlock(block, symbols, types, static_cast<uint32_t>(extra),
                                           extra > 0 ? types + typeBytes : nullptr);
    return Install(fresh);
}

// Unlike DownloadBlock, the head gives its own length, at offset 2, and nothing may be left over:
// a head of 64, 100 symbol bytes and 36 type bytes fit only a length of 200. The sum is taken in
// 64 bits so that large sizes cannot wrap round to a matching length.
uint32_t CKepWatchServerR0::DownloadDescriptor(uint32_t length, const uint8_t* descriptor) noexcept {
    if (length < 64) return KEPERR_INVALIDSIZE;
    TableChange change(*this);
    if (descriptor[0] != 3 && descriptor[0] != 4) return KEPERR_INVALIDDATA;
    const uint64_t head = U16(descriptor + 2);
    const uint64_t symbolBytes = U32(descriptor + 8);
    const uint64_t typeBytes = U32(descriptor + 16);
    if (head + symbolBytes + typeBytes != length) return KEPERR_INVALIDSIZE;
    const uint8_t* symbols = descriptor + head;
    return Install(AllocSymbolData(descriptor, symbols, symbols + symbolBytes));
}

// Both kinds of download end here. A null table means that building it failed; the current table
// then stays in place. The new one is prepared before the swap, so it is not the current table
// while PrepareTable works on it.
uint32_t CKepWatchServerR0::Install(KepSymbolTable* fresh) noexcept {
    if (!fresh) return KEPERR_NOMEMORY;
    PrepareTable(fresh);
    return SwapIn(fresh);
}

// Links a static symbol of group 0xF01D to another handle, or cuts the link when the data is 0.
// Cutting succeeds even when nothing was linked. The slot owns a reference to a dynamic handle it
// links to and gives it back when the link changes.
uint32_t CKepWatchServerR0::LinkHandle(uint32_t handle, uint32_t length, const uint8_t* data) noexcept {
    KepSymbolSlot* slot = nullptr;
    if (KepIsDynamicHandle(handle)) return KEPERR_INVALIDGRP;  // only a static symbol of 0xF01D links
    if (const uint32_t code = CheckHandle(handle, &slot, nullptr)) return code;
    if (U32(slot->entry + 4) != kGroupLinked) return KEPERR_INVALIDGRP;
    if (length != 4) return KEPERR_INVALIDSIZE;
    const uint32_t linked = U32(data);
    if (linked == 0) {
        if (slot->linkedHandle) ReleaseHandle(slot->linkedHandle, table);
        slot->linkedHandle = 0;
        return 0;
    }
    if (EarlierHandle(linked, table)) return KEPERR_SYMBOLVERSIONINVALID;
    if (KepIsDynamicHandle(linked)) {
        KepDynSymbol* entry = KepGetDynSymbolArrayEntry(linked, table);
        if (!entry || !entry->references || !entry->slot) return KEPERR_SYMBOLNOTACTIVE;
        // The new reference is taken before the old link is released. Linking the same handle
        // again with one reference left goes 1, 2, 1; the other way round it would reach 0 in
        // between, and the entry could be lost.
        ++entry->references;
    } else {
        KepSymbolSlot* target = nullptr;
        if (const uint32_t code = CheckHandle(linked, &target, nullptr)) return code;
    }
    if (slot->linkedHandle) ReleaseHandle(slot->linkedHandle, table);
    slot->linkedHandle = linked;
    return 0;
}

// ---- client levels ----

void CKepWatchServerR0::DropListenerWhenUnused() noexcept {
    if (levels.Count() == 0 && globalLevel == 0 && listener) {
        listener->Release();
        listener = nullptr;
    }
}

// The offset carries both parts of the request: the low byte is the level, 0 to 3, and the rest
// tells whose it is. Offset 0x402 sets the global level to 2, and offset 0x003 sets the calling
// client's own level to 3. No data may come with it.
uint32_t CKepWatchServerR0::WriteLevel(const LumAddress* addr, uint32_t offset, uint32_t length) noexcept {
    const uint32_t kind = offset & 0xFFFFFF00u;
    const uint32_t level = offset & 0xFF;
    if (kind != 0 && kind != 0x400) return KEPERR_INVALIDOFFSET;
    if (length != 0) return KEPERR_INVALIDSIZE;
    if (level > 3) return KEPERR_INVALIDOFFSET;
    if (level == 0) {
        // A client that has no level gets "not found" when it clears one, while clearing the
        // global level succeeds even if it is 0 already.
        if (kind == 0 && !levels.Remove(LevelKey(addr))) return KEPERR_NOTFOUND;
        if (kind == 0x400) globalLevel = 0;
        DropListenerWhenUnused();
        return 0;
    }
    // The listener is fetched before the level is stored, so a level is never kept without one.
    // Failure and a null pointer count the same, and the member is reset so that the next request
    // tries again.
    if (!listener && (QueryListener(&listener) < 0 || !listener)) {
        listener = nullptr;
        return KEPERR_NOINTERFACE;
    }
    if (kind == 0x400) {
        globalLevel = level;
        return 0;
    }
    return levels.InsertGrow(LevelKey(addr), level, 0) ? 0 : KEPERR_NOMEMORY;
}

uint32_t CKepWatchServerR0::ReadLevel(const LumAddress* addr, uint32_t offset, uint32_t length,
                                      uint8_t* answer, uint32_t* answered) noexcept {
    const uint32_t kind = offset & 0xFFFFFF00u;
    const uint32_t nn = offset & 0xFF;
    // Offsets 0x200 to 0x203 read a time, not a level: the current time plus one of four shifts,
    // as 8 bytes. The shift starts at 0, so the plain time is the fallback.
    if (kind == 0x200) {
        if (nn >= 4) return KEPERR_INVALIDOFFSET;
        if (length < 8) return KEPERR_INVALIDSIZE;
        uint64_t shift = 0;
        GetTimeOffset(nn, &shift);
        const uint64_t now = CurrentTime() + shift;
        std::memcpy(answer, &now, 8);
        *answered = 8;
        return 0;
    }
    if (kind != 0 && kind != 0x400) return KEPERR_INVALIDOFFSET;
    if (length < 4) return KEPERR_INVALIDSIZE;
    // A client that never set a level reads 0, since the lookup then leaves this start value
    // alone.
    uint32_t level = 0;
    if (kind == 0)
        levels.Find(LevelKey(addr), &level);
    else
        level = globalLevel;
    Put32(answer, level);
    *answered = 4;
    return 0;
}

// ---- read ----

uint32_t CKepWatchServerR0::KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                       uint32_t indexOffset, uint32_t length) noexcept {
    RequestScope hold(*this);
    // Holds the short answers, up to the 64 bytes of the longest upload information. Longer ones
    // have methods of their own that send the response themselves, hence the early returns.
    uint8_t small[64] = {};
    uint32_t answered = 0;
    uint32_t code = 0;
    if (NeedsTable(indexGroup) && !IsLoaded()) {
        code = KEPERR_SYMBOLNOTFOUND;
    } else if (indexGroup == KEPIG_SYM_VALBYHND) {
        KepReplyFrame* frame = ReadHandleReply(indexOffset, length);
        if (!frame) return KepReadRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
        return SendReply(false, addr, invoke, frame);
    } else if (indexGroup == KEPIG_SYM_VERSION) {
        small[0] = symbolVersion;
        answered = 1;
    } else if (indexGroup == kGroupUploadSymbols) {
        return UploadSymbols(addr, invoke, indexOffset, length);
    } else if (indexGroup == kGroupUploadTypes) {
        return UploadDatatypes(addr, invoke, indexOffset, length);
    } else if (indexGroup == kGroupUploadInfo || indexGroup == kGroupUploadInfo2) {
        // Picks the longest form that fits the read length. Under 0xF00F a read of 40 bytes gets
        // the 24-byte form and one of 20 is refused; under 0xF00C it is 8 bytes or nothing.
        const uint32_t form = indexGroup == kGroupUploadInfo ? (length >= 8 ? 8 : 0)
                              : length >= 64                 ? 64
                              : length >= 24                 ? 24
                                                             : 0;
        if (form == 0)
            code = KEPERR_INVALIDSIZE;
        else
            UploadInfo(form, small);
        answered = form;
    } else if (indexGroup == kGroupAddress) {
        code = DataAddress(addr, indexOffset, small);
        answered = code ? 0 : 8;
    } else if (indexGroup == 0xF013 || indexGroup == 0xF015) {
    } else if (Refused(indexGroup)) {
        code = KEPERR_INVALIDACCESS;
    } else if (indexGroup == KEPIG_SYM_PROPERTY) {
        code = KEPERR_INCOMPATIBLE;
    } else if (indexGroup == kGroupLevels) {
        code = ReadLevel(addr, indexOffset, length, small, &answered);
    } else if (indexGroup == kGroupClients) {
        return ReadClients(addr, invoke, length);
    } else {
        return CKep::KepReadInd(addr, invoke, indexGroup, indexOffset, length);
    }
    // On failure no data goes out, whatever the branch had counted. Groups 0xF013 and 0xF015 leave
    // both values at 0 and so succeed with an empty answer.
    return KepReadRes(addr, invoke, code, code ? 0 : answered, small);
}

// The method or property entry a handle names, or null.
KepDynSymbol* CKepWatchServerR0::MethodEntry(uint32_t handle) noexcept {
    KepDynSymbol* entry = nullptr;
    if (!KepIsDynamicHandle(handle) || CheckHandle(handle, nullptr, &entry) != 0 || !entry) return nullptr;
    return KepMethodLink(entry) ? entry : nullptr;
}

// The answer is at most the value's size: a huge read length reserves no more.
// Past one frame it could not go out: refused before anything is reserved.
KepReplyFrame* CKepWatchServerR0::ReadHandleReply(uint32_t handle, uint32_t length) noexcept {
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    if (const uint32_t code = CheckHandle(handle, &slot, &entry)) return AllocReply(0, code);
    KepDynSymbol* method = entry && KepMethodLink(entry) ? entry : nullptr;
    uint64_t room = ValueRoom(slot, entry);
    // A 4-byte symbol read with length 1000000 reserves 4 bytes, and read with length 2 it
    // reserves 2. A method's room is the frame limit, so for it the read length decides up to
    // there.
    if (length < room) room = length;
    if (room > kKepWatchStreamLimit) return AllocReply(0, KEPERR_INVALIDSIZE);
    KepReplyFrame* frame = AllocReply(static_cast<uint32_t>(room), 0);
    if (!frame) return nullptr;
    // Goes in as the room and comes back as the bytes written; the frame is then cut to that, so a
    // short value sends no unused bytes.
    uint32_t got = static_cast<uint32_t>(room);
    frame->result = Wire(method ? CallEntryRead(method, &got, frame->Data()) : ReadValue(handle, &got, frame->Data()));
    frame->length = frame->result ? 0 : got;
    return frame;
}

// The 8-, 24- or 64-byte form of the upload information.
void CKepWatchServerR0::UploadInfo(uint32_t form, uint8_t* answer) noexcept {
    // Clears 64 bytes for every form, so the buffer must be that large even for the 8-byte one. In
    // the 64-byte form the bytes from 36 on stay zero. The table is used without a check because
    // KepReadInd has made sure that one is loaded.
    std::memset(answer, 0, 64);
    Put32(answer, GetSymbolCount(table));
    Put32(answer + 4, GetSymbolBytes(table));
    if (form >= 24) {
        Put32(answer + 8, GetDatatypeCount(table));
        Put32(answer + 12, GetDatatypeBytes(table));
        Put32(answer + 16, table->pools.Maximum());
        Put32(answer + 20, table->pools.InUse());
    }
    if (form == 64) {
        Put32(answer + 24, invalidatedCount);
        Put32(answer + 28, table->codePage);
        Put32(answer + 32, table->flags & 0x3);
    }
}

uint32_t CKepWatchServerR0::DataAddress(const LumAddress* addr, uint32_t handle, uint8_t* answer) noexcept {
    // Raw addresses are for the server's own net only.
    const LumAddress* own = GetPortAddress();
    if (!own || !addr || !own->NetIdEqual(*addr)) return KEPERR_INVALIDACCESS;
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    if (const uint32_t code = CheckHandle(handle, &slot, &entry)) return code;
    void* pointer = nullptr;
    if (slot) {
        pointer = slot->data;
        if (!pointer) {
            uint32_t size = U32(slot->entry + 12);
            // A static symbol is mapped on the first request and the address kept in its slot for
            // later ones. When mapping fails the slot stays null, so the next request tries again.
            pointer = slot->data = MapAddress(U32(slot->entry + 4), U32(slot->entry + 8), &size);
        }
    } else {
        uint32_t length = 0, size = 0;
        // A dynamic element is resolved anew each time, and its address is not kept.
        if (ResolveDynamic(entry, &pointer, &length, &size) != 0) pointer = nullptr;
    }
    if (!pointer) return KEPERR_INVALIDDATA;
    // Widened to 64 bits so that the answer is 8 bytes whatever the pointer size of the build.
    const uint64_t value = reinterpret_cast<uintptr_t>(pointer);
    std::memcpy(answer, &value, 8);
    return 0;
}

uint32_t CKepWatchServerR0::ReadClients(const LumAddress* addr, uint32_t invoke, uint32_t length) noexcept {
    if (!watch.Count()) return KepReadRes(addr, invoke, KEPERR_NOTINIT, 0, nullptr);
    uint32_t clients = 0, sum = 0;
    watch.Describe(&clients, &sum);
    const uint32_t head[2] = {sum, clients};
    // Short reads get only the head: 4 bytes give the sum, 8 bytes the sum and the number of
    // clients. A client can use this to find the length for the full read.
    if (length == 4 || length == 8) return KepReadRes(addr, invoke, 0, length, head);
    // The head and 12 bytes per client: 3 clients need 8 + 36 = 44 bytes. A longer read is fine
    // and still gets just these 44.
    const uint64_t need = 8 + uint64_t{clients} * sizeof(KepWatchClientInfo);
    if (length < need) return KepReadRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    auto* answer = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(need)));
    if (!answer) return KepReadRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
    std::memcpy(answer, head, 8);
    static_assert(sizeof(KepWatchClientInfo) == 12, "a client record is 12 bytes");
    // The second call fills the records and is told how many fit. The request scope of KepReadInd
    // spans both calls.
    watch.Describe(&clients, &sum, reinterpret_cast<KepWatchClientInfo*>(answer + 8), clients);
    const uint32_t sent = KepReadRes(addr, invoke, 0, static_cast<uint32_t>(need), answer);
    MemFree(answer);
    return sent;
}

// ---- read-write ----

uint32_t CKepWatchServerR0::KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                            uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                            const void* data) noexcept {
    RequestScope hold(*this);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (NeedsTable(indexGroup) && !IsLoaded())
        return KepReadWriteRes(addr, invoke, KEPERR_SYMBOLNOTFOUND, 0, nullptr);
    switch (indexGroup) {
    case KEPIG_SYM_HNDBYNAME:
        return HandleByName(addr, invoke, readLength, writeLength, bytes);
    case KEPIG_SYM_VALBYNAME: {
        uint32_t error = 0;
        // The handle exists just for this request: it is made from the name, read once and
        // released again. The client does not get to see it.
        const uint32_t handle = KepGetHandleByName(reinterpret_cast<const char*>(bytes), writeLength, &error, table,
                                                   nullptr, false, 0);
        if (!handle) return KepReadWriteRes(addr, invoke, error ? Wire(error) : KEPERR_SYMBOLNOTFOUND, 0, nullptr);
        KepReplyFrame* frame = ReadHandleReply(handle, readLength);
        // By now the value is in the frame, so the handle is not needed for sending. Releasing it
        // before the frame is tested covers the case without memory too.
        ReleaseHandle(handle, table);
        if (!frame) return KepReadWriteRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
        return SendReply(true, addr, invoke, frame);
    }
    case KEPIG_SYM_VALBYHND:
        return CallByHandle(addr, invoke, indexOffset, readLength, writeLength, bytes);
    case KEPIG_SYM_INFOBYNAME:
    case kGroupSymbolByName:
        return InfoByName(addr, invoke, indexGroup, readLength, writeLength, bytes);
    case kGroupTypeByName:
        return TypeByName(addr, invoke, readLength, writeLength, bytes);
    case kGroupJson:
        return JsonRequest(addr, invoke, readLength, writeLength, data);
    case kGroupSumRead:
    case kGroupSumReadLengths:
        return SumRead(addr, invoke, indexGroup, indexOffset, readLength, writeLength, bytes);
    case kGroupKnowsClient: {
        if (writeLength != 8) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
        LumAddress client;
        // The data is a client address of 8 bytes; the answer is a 4-byte 1 or 0 that tells
        // whether the watches know this client.
        std::memcpy(&client, bytes, 8);
        const uint32_t known = watch.Knows(client) ? 1 : 0;
        return KepReadWriteRes(addr, invoke, 0, 4, &known);
    }
    default:
        if (Refused(indexGroup)) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDACCESS, 0, nullptr);
        return CKep::KepReadWriteInd(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
    }
}

// A read length of 4 asks for the handle alone, a longer one for the handle with size and type
// name. On success the client owns the handle and has to release it through KEPIG_SYM_RELEASEHND;
// on every failure after it was made, it is released here.
uint32_t CKepWatchServerR0::HandleByName(const LumAddress* addr, uint32_t invoke, uint32_t readLength,
                                         uint32_t writeLength, const uint8_t* name) noexcept {
    if (readLength < 4) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    uint32_t error = 0;
    const uint32_t handle =
        KepGetHandleByName(reinterpret_cast<const char*>(name), writeLength, &error, table, nullptr, false, 0);
    if (!handle) return KepReadWriteRes(addr, invoke, error ? Wire(error) : KEPERR_SYMBOLNOTFOUND, 0, nullptr);
    if (readLength == 4) return KepReadWriteRes(addr, invoke, 0, 4, &handle);

    // Size and type name: the data type's when the table has it, else the entry's.
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    uint32_t code = CheckHandle(handle, &slot, &entry);
    const uint8_t* type = slot ? slot->type : entry ? entry->type : nullptr;
    uint32_t size = slot ? U32(slot->entry + 12) : entry ? entry->size : 0;
    const char* typeName = "";
    uint16_t nameLength = 0;
    if (slot && !type) {
        nameLength = U16(slot->entry + 26);
        // Two texts follow the 30-byte head of a symbol entry, each with a null: the name, then
        // the type name. With a name of 5 characters the type name starts at 30 + 5 + 1 = 36.
        typeName = reinterpret_cast<const char*>(slot->entry + 30 + U16(slot->entry + 24) + 1);
        if (const KepDatatypeSlot* found = FindDatatype(typeName, table)) type = found->entry;
    }
    if (type) {
        // A data type entry overrules the size and name taken from the symbol or the dynamic
        // entry.
        size = U32(type + 16);
        typeName = TypeName(type, &nameLength);
    }
    // Handle, size and a zero word make 12 bytes, the name length 2 and the closing null 1. For
    // the type name INT that is 15 + 3 = 18 bytes. Read lengths from 5 to 14 are therefore too
    // short for any name.
    const uint32_t need = 15 + uint32_t{nameLength};
    if (code == 0 && readLength < need) code = KEPERR_INVALIDSIZE;
    if (code) {
        ReleaseHandle(handle, table);  // the entry made for this answer goes with it
        return KepReadWriteRes(addr, invoke, code, 0, nullptr);
    }
    KepReplyFrame* frame = AllocReply(need, 0);
    if (!frame) {
        ReleaseHandle(handle, table);
        return KepReadWriteRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
    }
    uint8_t* out = frame->Data();
    Put32(out, handle);
    Put32(out + 4, size);
    Put32(out + 8, 0);
    std::memcpy(out + 12, &nameLength, 2);
    std::memcpy(out + 14, typeName, nameLength);
    out[14 + nameLength] = 0;
    return SendReply(true, addr, invoke, frame);
}

// Reads and writes in one request are method calls: the written data goes in and the answer comes
// out. A static symbol is answered with "not found", and a dynamic entry without a method with a
// syntax error.
uint32_t CKepWatchServerR0::CallByHandle(const LumAddress* addr, uint32_t invoke, uint32_t handle,
                                         uint32_t readLength, uint32_t writeLength, const uint8_t* data) noexcept {
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    uint32_t code = CheckHandle(handle, &slot, &entry);
    if (code == 0 && slot) code = KEPERR_SYMBOLNOTFOUND;
    if (code == 0 && !KepMethodLink(entry)) code = KEPERR_SYNTAX;
    if (code) return KepReadWriteRes(addr, invoke, code, 0, nullptr);
    // An answer goes out in one frame: no more room than that is reserved.
    uint32_t length = readLength < kKepWatchStreamLimit ? readLength : static_cast<uint32_t>(kKepWatchStreamLimit);
    KepReplyFrame* frame = AllocReply(length, 0);
    if (!frame) return KepReadWriteRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
    // The length goes in as the room of the frame and comes back as the bytes the method
    // delivered; the frame is shortened to it, or to 0 on failure.
    frame->result = CallEntryReadWrite(entry, writeLength, data, &length, frame->Data());
    frame->length = frame->result ? 0 : length;
    return SendReply(true, addr, invoke, frame);
}

uint32_t CKepWatchServerR0::InfoByName(const LumAddress* addr, uint32_t invoke, uint32_t group, uint32_t readLength,
                                       uint32_t writeLength, const uint8_t* name) noexcept {
    // Only this group has a fixed answer of 12 bytes and so a minimum length. A symbol entry is
    // cut to the read length instead.
    if (group == KEPIG_SYM_INFOBYNAME && readLength < 12)
        return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    uint32_t error = 0;
    const uint32_t handle =
        KepGetHandleByName(reinterpret_cast<const char*>(name), writeLength, &error, table, nullptr, false, 0);
    if (!handle) return KepReadWriteRes(addr, invoke, error ? Wire(error) : KEPERR_SYMBOLNOTFOUND, 0, nullptr);
    uint32_t sent;
    if (group == KEPIG_SYM_INFOBYNAME) {
        uint32_t info[3] = {};
        uint32_t code = GetGroupOffsetSize(handle, info);
        // A property reached without a pointer is served by its methods: it
        // answers the property group, as its symbol entry (0xF009) does.
        KepDynSymbol* entry = nullptr;
        // Four things must hold: the group and offset are refused as incompatible, the entry has
        // no further link, it has no added offset, and it is a property. Otherwise the code from
        // GetGroupOffsetSize stands.
        if (code == KEPERR_INCOMPATIBLE && CheckHandle(handle, nullptr, &entry) == 0 && entry && !entry->next &&
            !entry->addedOffset && KepIsProperty(entry)) {
            info[0] = KEPIG_SYM_PROPERTY;
            info[1] = 0;
            info[2] = entry->size;
            code = 0;
        }
        sent = KepReadWriteRes(addr, invoke, code, code ? 0 : 12, info);
    } else {
        sent = SymbolEntryByHandle(addr, invoke, handle, readLength);
    }
    // The client never sees this handle: whatever the answer, it goes.
    ReleaseHandle(handle, table);
    return sent;
}

// Static symbols are answered with their stored entry, dynamic elements with one composed by
// SymbolEntryOfElement.
uint32_t CKepWatchServerR0::SymbolEntryByHandle(const LumAddress* addr, uint32_t invoke, uint32_t handle,
                                                uint32_t readLength) noexcept {
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    uint32_t code = CheckHandle(handle, &slot, &entry);
    if (code == 0 && !slot) code = SymbolEntryOfElement(entry, readLength, addr, invoke);
    // SymbolEntryOfElement sends its answer itself when it succeeds. No code and no slot thus
    // means that the response is out already, and a second one must not follow; a code means that
    // nothing has been sent yet.
    if (code || !slot) return code ? KepReadWriteRes(addr, invoke, code, 0, nullptr) : 0;
    const uint32_t length = U32(slot->entry);
    // The entry begins with its full length, so a client whose read cut it short can see how much
    // it needs.
    return KepReadWriteRes(addr, invoke, 0, length < readLength ? length : readLength, slot->entry);
}

// A dynamic element is described by a symbol entry composed for it: its
// group, offset and size, its path as name, its data type's name, id,
// comment, GUID and attributes. An element whose own type is not in the
// table is named by the type name of the member or array it came from, or,
// right behind the symbol's pointer or reference, by the symbol's type less
// its "POINTER TO " / "REFERENCE TO "; such a name has no entry to describe.
uint32_t CKepWatchServerR0::SymbolEntryOfElement(KepDynSymbol* entry, uint32_t readLength, const LumAddress* addr,
                                                 uint32_t invoke) noexcept {
    // An element with an added offset is refused before anything is composed.
    if (entry->addedOffset) return KEPERR_INCOMPATIBLE;
    const KepDynSymbol* method = KepMethodLink(entry);
    const KepDynSymbol* last = KepLastLink(entry);
    const uint8_t* type = last->type;
    uint16_t nameLength = 0;
    const char* typeName = type ? TypeName(type, &nameLength) : nullptr;
    uint32_t typeId = type ? U32(type + 24) : 0;
    if (type && !method) {
        const KepDatatypeSlot* own = table->types.FindSlot(typeName, nameLength);
        // The type is an array, yet the last link covers a different size, so the link is an
        // element of it. With an array type of 40 bytes and a link of 4, the entry must name the
        // element's type, not the array's.
        const bool element = U16(type + 38) != 0 && U32(type + 16) != last->size;
        if (!own || own->entry != type || element) {
            // Moves on to the second text of the type entry, behind the name and its null.
            // Dropping the type afterwards leaves out comment, GUID and attributes, which belong
            // to the outer type; the type id was read before and stays.
            typeName += nameLength + 1;
            nameLength = U16(type + 34);
            type = nullptr;
        }
    } else if (!type && !method && entry->next == last && last != entry) {
        const uint8_t* symbol = entry->slot->entry;
        const char* own = reinterpret_cast<const char*>(symbol + KEP_SYMBOL_HEAD_BYTES) + U16(symbol + 24) + 1;
        const size_t ownLength = U16(symbol + 26);
        for (const char* prefix : {"POINTER TO ", "REFERENCE TO "}) {
            const size_t n = std::strlen(prefix);
            // The prefix must match and leave some text behind it. From "POINTER TO INT", 14
            // characters, the prefix takes 11 and leaves INT with length 3. The id then follows
            // from that name.
            if (ownLength <= n || std::strncmp(own, prefix, n) != 0) continue;
            typeName = own + n;
            nameLength = static_cast<uint16_t>(ownLength - n);
            typeId = KepBaseTypeId(typeName, nameLength);
        }
    }
    if (!typeName) return KEPERR_SYMBOLNOTFOUND;
    uint32_t info[3] = {last->group, last->offset, last->size};
    // A method or property has no address to report, so the property group with offset 0 stands in
    // for it, along with the size of the method link.
    if (method) {
        info[0] = KEPIG_SYM_PROPERTY;
        info[1] = 0;
        info[2] = method->size;
    }
    char path[KEP_PATH_BYTES] = {};
    GetDynSymbolPath(entry, path, sizeof path, table);
    // The count stops one short of the buffer size, so the length fits the buffer even if no null
    // were found before.
    const uint16_t pathLength = static_cast<uint16_t>(strnlen(path, sizeof path - 1));
    const uint16_t commentLength = type ? U16(type + 36) : 0;
    const char* comment = type ? reinterpret_cast<const char*>(type + 42) + U16(type + 32) + 1 + U16(type + 34) + 1 : "";
    GUID guid{};
    const bool hasGuid = type && KepTypeGuid(type, &guid);
    uint32_t attributeBytes = 0;
    const uint8_t* attributes = type ? KepTypeAttributes(type, &attributeBytes) : nullptr;
    // Each of the three texts counts its null, even when it is empty. The GUID and the attributes
    // come behind them and count only if the type has them. The fill below must follow exactly
    // this sum.
    const uint32_t bytes = KEP_SYMBOL_HEAD_BYTES + pathLength + 1u + nameLength + 1u + commentLength + 1u +
                           (hasGuid ? 16u : 0u) + attributeBytes;
    KepReplyFrame* frame = AllocReply(bytes, 0);
    if (!frame) return KEPERR_NOMEMORY;
    uint8_t* out = frame->Data();
    std::memset(out, 0, KEP_SYMBOL_HEAD_BYTES);
    const uint32_t head[5] = {bytes, info[0], info[1], info[2], typeId};
    std::memcpy(out, head, sizeof head);
    const uint16_t lengths[3] = {pathLength, nameLength, commentLength};
    std::memcpy(out + 24, lengths, sizeof lengths);
    // The flags tell a reader which of the two optional parts follow the texts; the GUID comes
    // first.
    const uint16_t flags = (hasGuid ? KEP_SYMFLAG_TYPEGUID : 0) | (attributes ? KEP_SYMFLAG_ATTRIBUTES : 0);
    std::memcpy(out + 20, &flags, 2);
    uint8_t* at = out + KEP_SYMBOL_HEAD_BYTES;
    for (int i = 0; i < 3; ++i) {
        const char* text = i == 0 ? path : i == 1 ? typeName : comment;
        std::memcpy(at, text, lengths[i]);
        at[lengths[i]] = 0;
        at += lengths[i] + 1;
    }
    if (hasGuid) {
        std::memcpy(at, &guid, 16);
        at += 16;
    }
    if (attributes) std::memcpy(at, attributes, attributeBytes);
    // The entry is composed in full and then cut to the read length. Its first word keeps the full
    // length, as with a static symbol.
    frame->length = bytes < readLength ? bytes : readLength;
    SendReply(true, addr, invoke, frame);
    return 0;
}

// The table is tested here because group 0xF011 is not covered by NeedsTable.
uint32_t CKepWatchServerR0::TypeByName(const LumAddress* addr, uint32_t invoke, uint32_t readLength,
                                       uint32_t writeLength, const uint8_t* name) noexcept {
    if (writeLength >= kNameLimit) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDDATA, 0, nullptr);
    if (!table) return KepReadWriteRes(addr, invoke, KEPERR_SYMBOLNOTFOUND, 0, nullptr);
    char text[kNameLimit];
    // The request gives the name by length and need not end it with a null, so the lookup gets a
    // copy with one added.
    std::memcpy(text, name, writeLength);
    text[writeLength] = 0;
    const KepDatatypeSlot* found = FindDatatype(text, table);
    if (!found) return KepReadWriteRes(addr, invoke, KEPERR_SYMBOLNOTFOUND, 0, nullptr);
    const uint32_t length = U32(found->entry);
    // A read of 4 bytes asks just for the length of the entry, so that the client can come back
    // with enough room. Any other length must hold the whole entry; it is not cut.
    if (readLength == 4) return KepReadWriteRes(addr, invoke, 0, 4, &length);
    if (readLength < length) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    return KepReadWriteRes(addr, invoke, 0, length, found->entry);
}

// Requests of 12 bytes {group, offset, length}, read one after the other.
// The offset is 0 (data only; the first failure is the answer) or the
// request count (a result word per request; 0xF083 adds the length read).
uint32_t CKepWatchServerR0::SumRead(const LumAddress* addr, uint32_t invoke, uint32_t group, uint32_t expected,
                                    uint32_t readLength, uint32_t writeLength, const uint8_t* requests) noexcept {
    if (writeLength % 12) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    const uint32_t n = writeLength / 12;
    if (expected != 0 && expected != n) return KepReadWriteRes(addr, invoke, KEPERR_INVALIDOFFSET, 0, nullptr);
    if (group == kGroupSumReadLengths && expected == 0)
        return KepReadWriteRes(addr, invoke, KEPERR_INVALIDOFFSET, 0, nullptr);
    // Words kept per request in front of the data: none when the offset is 0, one for the code,
    // and two for code and length under 0xF083, where an offset of 0 has been refused above.
    const uint32_t words = expected == 0 ? 0 : group == kGroupSumReadLengths ? 2 : 1;
    // Three requests of 4, 8 and 2 bytes need 14 bytes without result words, 26 with one word each
    // and 38 with two. The sum is kept in 64 bits so that large lengths cannot wrap round to a
    // matching read length.
    uint64_t total = uint64_t{n} * 4 * words;
    for (uint32_t i = 0; i < n; ++i) total += U32(requests + 12 * i + 8);
    // The answer must be the read length and go out in one frame.
    if (total != readLength || total > kKepWatchStreamLimit)
        return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    KepReplyFrame* frame = AllocReply(readLength, 0);
    if (!frame) return KepReadWriteRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
    uint8_t* results = frame->Data();
    std::memset(results, 0, readLength);  // a short read leaves nothing of the heap behind it
    uint8_t* at = results + uint64_t{n} * 4 * words;
    uint64_t since = Afresh();
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = requests + 12 * i;
        const uint32_t length = U32(r + 8);
        uint32_t got = length;
        const uint32_t code = Wire(ReadByGroup(U32(r), U32(r + 4), &got, at));
        // Without result words there is no place to report a single failure, so the first one
        // becomes the result of the whole request and the loop ends.
        if (words == 0 && code) {
            frame->result = code;
            break;
        }
        // With result words a failed request does not stop the others. Its part of the answer is
        // cleared, so no half-written value goes out, and its length read is given as 0.
        if (code) {
            std::memset(at, 0, length);
            got = 0;
        }
        Put32(results + 4 * words * i, code);
        if (words == 2) Put32(results + 8 * i + 4, got);
        // Moves on by the length requested, not the length read. Each item thus has a fixed place
        // that the client can work out from its own requests.
        at += length;
        // The next item takes nothing of the table this one used.
        GoOnAfresh(since);
    }
    return SendReply(true, addr, invoke, frame);
}

// ---- notifications ----

uint32_t CKepWatchServerR0::KepAddDeviceNotificationInd(const LumAddress* addr, uint32_t invoke,
                                                        uint32_t indexGroup, uint32_t indexOffset,
                                                        const KepNotificationAttrib* attrib) noexcept {
    // Watches on a handle or on the symbol version are added here; the base class takes the other
    // groups and answers them itself.
    HoldScope hold(*this);
    uint32_t handle = 0;
    uint32_t code = 0;
    if (indexGroup == KEPIG_SYM_VALBYHND) {
        KepDynSymbol* entry = nullptr;
        // A bad handle is to be reported as an invalid offset here, as the handle arrives in the
        // index offset.
        code = CheckHandle(indexOffset, nullptr, &entry, KEPERR_INVALIDOFFSET);
        if (code == 0)
            code = AddWatch(addr, invoke, indexGroup, indexOffset, attrib, &handle, entry ? entry->handle : 0);
    } else if (indexGroup == KEPIG_SYM_VERSION) {
        code = AddWatch(addr, invoke, indexGroup, indexOffset, attrib, &handle, 0);
    } else {
        return CKep::KepAddDeviceNotificationInd(addr, invoke, indexGroup, indexOffset, attrib);
    }
    // A watch handle goes out only with success; otherwise the client gets 0.
    return KepAddDeviceNotificationRes(addr, invoke, code, code ? 0 : handle);
}

uint32_t CKepWatchServerR0::KepDelDeviceNotificationInd(const LumAddress* addr, uint32_t invoke,
                                                        uint32_t handle) noexcept {
    HoldScope hold(*this);
    return KepDelDeviceNotificationRes(addr, invoke, DeleteWatch(addr, handle));
}

uint32_t CKepWatchServerR0::KepDeviceNotificationCon(const LumAddress* addr, uint32_t, uint32_t firstWord) noexcept {
    HoldScope hold(*this);
    // Passes the client's confirmation on to the watches with the first word that came back.
    // Without an address nobody can be matched, and it is ignored.
    if (addr) watch.Returned(*addr, firstWord);
    return 0;
}

// Takes the hold itself, although the indication that calls it holds already: the scopes nest, and
// direct callers are covered as well.
uint32_t CKepWatchServerR0::AddWatch(const LumAddress* client, uint32_t, uint32_t indexGroup, uint32_t indexOffset,
                                     const KepNotificationAttrib* attrib, uint32_t* handle,
                                     uint32_t dynamicHandle) noexcept {
    HoldScope hold(*this);
    if (!client || !attrib || !handle) return KEPERR_INVALIDPARM;
    // Handed over on every add, so a changed minimum takes effect with the next watch.
    watch.SetMinStreamSize(minWatchSize);
    uint32_t level = 0;
    // The client's own level comes before the global one: with 1 for the client and 3 globally,
    // the watch gets 1. The global level counts only for a client that has none.
    if (!levels.Find(LevelKey(client), &level)) level = 0;
    if (level == 0) level = globalLevel;
    // A listener goes along only when a level is in force; otherwise the watch gets null.
    auto* held = level && listener ? static_cast<IKepWatchListener*>(listener) : nullptr;
    return watch.Add(*client, indexGroup, indexOffset, *attrib, dynamicHandle, held, level, handle);
}

uint32_t CKepWatchServerR0::DeleteWatch(const LumAddress* client, uint32_t handle) noexcept {
    // The client is passed along with the handle, so a watch is looked up for the address that
    // asks.
    HoldScope hold(*this);
    if (!client) return KEPERR_INVALIDPARM;
    return watch.Remove(*client, handle);
}

uint32_t CKepWatchServerR0::GetTick() noexcept { return watch.GetTick(); }

void CKepWatchServerR0::SetTick(uint32_t tick) noexcept { watch.SetTick(tick); }

uint32_t CKepWatchServerR0::WatchHook() noexcept { return 0; }

uint32_t CKepWatchServerR0::CreateWatchTables(uint32_t tick, uint32_t maxIndex) noexcept {
    HoldScope hold(*this);
    return watch.Create(tick, maxIndex);
}

uint32_t CKepWatchServerR0::GrowWatchTables(uint32_t maxIndex) noexcept {
    HoldScope hold(*this);
    return watch.Grow(maxIndex);
}

// Drops the watches and the symbol table together. The watches go first, while the table is still
// set, because WatchRelease gives handles back through it. The numbers are kept before the old
// table is retired, and the list of invalidated entries is emptied. The code returned is that of
// the watches alone.
uint32_t CKepWatchServerR0::DeleteWatchTables() noexcept {
    TableChange change(*this);
    const uint32_t code = watch.Delete();
    KepSymbolTable* old = table;
    KeepNumbers(old);
    table = nullptr;
    RetireTable(old);
    invalidated = nullptr;
    invalidatedCount = 0;
    return code;
}

uint32_t CKepWatchServerR0::CheckWatchTable(uint64_t time, uint32_t index) noexcept {
    HoldScope hold(*this);
    return watch.Check(time, index);
}

void CKepWatchServerR0::CheckWatchTables(uint64_t time) noexcept {
    HoldScope hold(*this);
    // Read again after each check: a method it calls may grow or drop the tables.
    for (uint32_t index = 0; index + 1 < watch.Count(); ++index) CheckWatchTable(time, index);
}

void CKepWatchServerR0::SendWatchTableZero() noexcept {
    HoldScope hold(*this);
    CKepWatchClients* zero = watch.Table(0);
    // No table zero, or an empty one, means that there is nothing to send.
    if (!zero || zero->GetSize() == 0) return;
    // Walks with the server's time at this moment, since the caller gives none.
    watch.Walk(0, CurrentTime());
}
