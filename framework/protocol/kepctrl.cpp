/*
 * Runs a control as a protocol server: indications go to the object registered for their index
 * group, then to the control's own configuration values, then to the base class. Requests sent for
 * objects wait in a table under an invoke id until their confirmation takes them out. Retain data
 * is saved and loaded through blocking calls to the archive service, which its confirmations wake.
 * tableLock_ guards the two tables, archiveLock_ the state shared with archive answers.
 * CreateTables has to run before objects or requests can be registered. CCtrl adds the host link
 * and the opening and closing of the port.
 */
#include "framework/protocol/kepctrl.h"

#include <cstdio>
#include <cstring>

#include "framework/classfactory.h"
#include "framework/ctrlservices.h"
#include "framework/osservices.h"
#include "framework/platform/os_handle.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keputil.h"
#include "framework/qxmem.h"
#include "framework/registry.h"

namespace {

constexpr size_t kHeader = sizeof(KepFrameHeader);
constexpr uint32_t kTableNodes = 128;
constexpr uint32_t kTableBuckets = 97;
// The steps of the archive service. Every request has an invoke id of its
// own, 0x40000000 | (running number << 3) | step, so an answer is taken only
// by the request it was sent for, however late or in whatever order it comes.
constexpr uint32_t kArchiveOpenSave = 1;
constexpr uint32_t kArchiveSaveData = 2;
constexpr uint32_t kArchiveCloseSave = 3;
constexpr uint32_t kArchiveOpenLoad = 4;
constexpr uint32_t kArchiveLoadData = 5;
constexpr uint32_t kArchiveCloseLoad = 6;
// The kind is in the top two bits, the step in the low three, the running number between: number 5
// with step 2 gives 0x4000002A. AddRequest hands out 0x10000 to 0x1FFFF, where the top two bits
// are 00, so the two id ranges cannot meet.
constexpr uint32_t kArchiveInvoke = 0x40000000;
constexpr uint32_t kArchiveInvokeKind = 0xC0000000;
constexpr uint32_t kArchiveStepBits = 7;
// The index offset of the data and close steps. It has the same value as kNoHandle but stands in
// another field: the handle goes in the index group.
constexpr uint32_t kArchiveWhole = 0xFFFFFFFF;
constexpr uint32_t kNoHandle = 0xFFFFFFFF;
constexpr uint32_t kRouterErrorLength = 14;
constexpr uint32_t kWatchTick = 10000;
constexpr uint32_t kWatchMaxIndex = 16;
constexpr uint32_t kObjectRealtime = 0x02000000;
constexpr uint32_t kObjectSystem = 0x01000000;
constexpr const char* kSymbolVersionsKey = "SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions";
constexpr const char16_t* kSymbolVersionsKeyW = u"SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions";
// An array rather than a pointer, so sizeof counts the terminator: 32 bytes, which in the event
// record fill offsets 44 to 75, right up to the text length at 76.
constexpr const char kFormatter[] = "QxEventFormatter.QxXmlFormatter";

constexpr HRESULT kNoTables = static_cast<HRESULT>(0x98110718);
constexpr HRESULT kTableFull = static_cast<HRESULT>(0x9811070A);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x9811070C);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x9811071A);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x98110701);
constexpr HRESULT kNoMoreHandles = static_cast<HRESULT>(0x98110716);

inline uint32_t Word(const void* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutWord(uint8_t* p, size_t at, uint32_t v) noexcept { std::memcpy(p + at, &v, 4); }

bool SameNetId(const LumAddress* addr, const uint8_t* netId) noexcept {
    return addr && std::memcmp(addr->netId, netId, sizeof addr->netId) == 0;
}

// The step an archive request's invoke id names; 0 for any other invoke id.
uint32_t ArchiveStep(uint32_t invoke) noexcept {
    const uint32_t step = invoke & kArchiveStepBits;
    // Both the kind bits and the step must fit: 0x4000002A gives 2, while 0x40000007 has the kind
    // but no such step and gives 0.
    return (invoke & kArchiveInvokeKind) == kArchiveInvoke && step >= kArchiveOpenSave && step <= kArchiveCloseLoad
               ? step
               : 0;
}

}  // namespace

// ---- construction ----

CKepCtrl::CKepCtrl(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
    : port_(*this, port, name, kind, flags), log_(*this) {
    Bind(&port_, &port_, &log_);
    // A null name leaves the device name as initialised. The loop copies no terminator, so the
    // member's own zeros must end the string that strlen later reads.
    for (size_t i = 0; name && i < KEP_DEVICE_NAME_BYTES && name[i]; ++i) deviceName_[i] = name[i];
    uint32_t type = 0;
    RegReadDwordOrDefault(QX_REG_SYSTEM_KEY, "LogMessageType", &type, 0);
    logMessageType = type;
    // The archive events live as long as the object: an answer may still be
    // setting one while the save or load it belongs to finishes.
    EventEnsure(&save_.event, 0);
    EventEnsure(&load_.event, 0);
}

// For a CCtrl the derived destructor has already run ReleaseServerState and closed the port, so
// both must bear a second call. The events go last, because an answer still being handled could
// set one until the port is closed.
CKepCtrl::~CKepCtrl() {
    ReleaseServerState();
    port_.Close();
    EventClose(&save_.event);
    EventClose(&load_.event);
}

void CKepCtrl::ReleaseServerState() noexcept {
    // Nothing may reach the server through the port while it goes, and what
    // it holds goes back while the port can still free frames.
    port_.StopReceiveThread();
    DestroyTables();
    DeleteWatchTables();
    ClearTable();
}

uint64_t CKepCtrl::ServerTime() noexcept { return CtrlBaseGetCurrentTime(); }

// ---- router control frames ----

void CKepCtrl::OnRouterFrame(void* frame) noexcept {
    const auto* h = static_cast<const KepFrameHeader*>(frame);
    const uint16_t command = h->command;
    if (command != LUM_CMD_SYMBOLVERSION && command != LUM_CMD_RETAINMODE && command != LUM_CMD_CONFIGVALUE) {
        port_.Unhandled(frame);
        return;
    }
    // These change the server's own settings: only the router's own side may.
    if (!SameNetId(&h->source, port_.GetNetId())) {
        port_.Unhandled(frame);
        return;
    }
    if (command == LUM_CMD_SYMBOLVERSION) {
        // No answer is sent for this command, and outside the Windows context or without write
        // permission the frame is dropped. The invoke field of the header is the value written,
        // and the source port completes its name: port 851 writes SymbolVersion851.
        if (!IsWindowsContext() || !IsRegistryWriteAllowed()) return;
        const CountedWString key(kSymbolVersionsKeyW);
        if (!RegKeyExistsW(key)) RegCreateKeyW(key);
        char name[32];
        std::snprintf(name, sizeof name, "SymbolVersion%d", static_cast<int>(h->source.port));
        RegWriteDword(kSymbolVersionsKey, name, h->invoke);
        return;
    }
    uint32_t error = kRouterErrorLength;
    // A wrong length changes neither value but is still answered, with the error. A right one is
    // stored before the success answer goes out.
    if (h->length == 4) {
        const uint32_t value = Word(static_cast<const uint8_t*>(frame) + kHeader);
        (command == LUM_CMD_RETAINMODE ? retainMode : configValue).store(value);
        error = 0;
    }
    if (void* answer = port_.NewResponseHeader(frame)) {
        port_.SetError(answer, error);
        port_.SendFrame(answer);
    }
}

// ---- indications ----

IQxComObjInd* CKepCtrl::FindGroupObject(uint32_t indexGroup) noexcept {
    // The object comes with a reference taken under the table lock, so another thread can
    // unregister the group meanwhile. The caller releases it after the call.
    IQxComObjInd* object = nullptr;
    return QX_SUCCEEDED(admin_.FindIndexGroup(indexGroup, &object)) ? object : nullptr;
}

uint32_t CKepCtrl::KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                               uint32_t length, const void* data) noexcept {
    // A registered object is asked before the control's own groups, so one registered for
    // KEPIG_CTRL_CONFIG would hide the configuration values. The object answers through res_
    // itself; the 0 returned here says that the indication was handed over, not that it succeeded.
    if (IQxComObjInd* object = FindGroupObject(indexGroup)) {
        object->WriteInd(&res_, addr, invoke, indexGroup, indexOffset, length, data);
        object->Release();
        return 0;
    }
    if (indexGroup == KEPIG_CTRL_CONFIG && (indexOffset == 4 || indexOffset == 5))
        return ConfigWrite(addr, invoke, indexOffset, length, data);
    return CKepRouterServer::KepWriteInd(addr, invoke, indexGroup, indexOffset, length, data);
}

uint32_t CKepCtrl::ConfigWrite(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset, uint32_t length,
                               const void* data) noexcept {
    if (length != 4 || !data) return KepWriteRes(addr, invoke, KEPERR_INVALIDSIZE);
    if (indexOffset == 4) {
        configValue.store(Word(data));
        return KepWriteRes(addr, invoke, 0);
    }
    KepVersion need;
    std::memcpy(&need, data, sizeof need);
    const KepVersion own = kepVersion;
    // Major above minor above build lets one comparison order the versions: 3.1.24 required
    // (0x03010018) against 3.2.0 found (0x03020000) is accepted, 3.2.1 against 3.2.0 is answered
    // as incompatible.
    const uint64_t required = (uint64_t{need.major} << 24) | (uint64_t{need.minor} << 16) | need.build;
    const uint64_t found = (uint64_t{own.major} << 24) | (uint64_t{own.minor} << 16) | own.build;
    if (required <= found) return KepWriteRes(addr, invoke, 0);
    Log(52, "Invalid server version (%d.%d.%d required and %d.%d.%d found)", need.major, need.minor, need.build,
        own.major, own.minor, own.build);
    return KepWriteRes(addr, invoke, KEPERR_INCOMPATIBLE);
}

uint32_t CKepCtrl::KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                              uint32_t length) noexcept {
    if (IQxComObjInd* object = FindGroupObject(indexGroup)) {
        object->ReadInd(&res_, addr, invoke, indexGroup, indexOffset, length);
        object->Release();
        return 0;
    }
    if (indexGroup == KEPIG_CTRL_CONFIG && indexOffset == 4) {
        if (length != 4) return KepReadRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
        const uint32_t value = configValue.load();
        return KepReadRes(addr, invoke, 0, sizeof value, &value);
    }
    return CKepRouterServer::KepReadInd(addr, invoke, indexGroup, indexOffset, length);
}

uint32_t CKepCtrl::KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                   uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                   const void* data) noexcept {
    if (IQxComObjInd* object = FindGroupObject(indexGroup)) {
        object->ReadWriteInd(&res_, addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
        object->Release();
        return 0;
    }
    return CKepRouterServer::KepReadWriteInd(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
}

uint32_t CKepCtrl::KepWriteControlInd(const LumAddress* addr, uint32_t invoke, uint16_t state, uint16_t deviceState,
                                      uint32_t length, const void* data) noexcept {
    if (state != 7 && state != 8)
        return CKepRouterServer::KepWriteControlInd(addr, invoke, state, deviceState, length, data);
    ArchiveWait& wait = state == 7 ? save_ : load_;
    // One save and one load at a time, also when frames are dispatched on
    // several threads: a request that finds its direction taken is answered
    // busy, and the requester's record stays the first one's until it is answered.
    uint32_t idle = 0;
    if (!wait.claimed.compare_exchange_strong(idle, 1, std::memory_order_acquire))
        return KepWriteControlRes(addr, invoke, KEPERR_BUSY);
    // Without an address the record's port is 0, and AnswerRequester then returns the result
    // instead of sending it. From the claim on, a path has to end in FinishSave or FinishLoad, or
    // this direction would go on answering busy.
    wait.requester = addr ? *addr : LumAddress{};
    wait.requesterInvoke = invoke;
    // Modes 1 to 3 save, modes 2 and 3 load. In another mode the request does nothing and is
    // answered 0, so success here does not prove that data was moved.
    const uint32_t mode = retainMode.load();
    uint32_t result = 0;
    if (state == 7) {
        if (mode >= 1 && mode <= 3) {
            result = OpenArchiveForSave(nullptr);
            if (result == 0) {
                {
                    // The block ends the archive before the close is sent, so nothing is written
                    // after the commit. The explicit Flush sends the buffered rest while its error
                    // can still be read; the destructor's flush would come too late for GetError.
                    CR0Archive archive(&archive_, 0, KEP_ARCHIVE_STORING, KEP_ARCHIVE_BUFFER);
                    Serialize(archive);
                    archive.Flush();
                    result = archive.GetError();
                }
                // The close commits the save: only one whose every write
                // succeeded is closed. Any other stays open at the service,
                // which discards it, so the last whole save stays in place.
                // The close's code is the save's, as a data step's reaches us.
                if (result == 0) result = KepResultToCode(KepCodeToResult(CloseArchiveForSave()));
            }
        }
        return FinishSave(result);
    }
    if (mode == 2 || mode == 3) {
        result = OpenArchiveForLoad(nullptr, true);
        if (result != 0) {
            // In mode 3 a load whose open failed counts as done: the code is logged and 0
            // answered, for a timeout as for a missing file. Mode 2 answers the code. Either way
            // no value has changed.
            if (mode == 3) {
                Log(20, "Retain Data not found (Error/WarningCode: 0x%x)", result);
                result = 0;
            } else {
                Log(20, "Retain Data not found (ErrorCode: 0x%x)", result);
            }
        } else {
            // A read that fails or never comes is the load's answer; the
            // values change only when all of them were read.
            {
                CR0Archive archive(&archive_, 0, KEP_ARCHIVE_LOADING, KEP_ARCHIVE_BUFFER);
                Serialize(archive);
                result = archive.GetError();
            }
            CloseArchiveForLoad();
        }
    }
    return FinishLoad(result);
}

// ---- confirmations ----

uint32_t CKepCtrl::KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                              const void* data) noexcept {
    KepCtrlRequest entry{};
    // Taking the entry out hands its reference to this call, and a repeated confirmation finds
    // nothing. The object gets its own cookie back in place of the invoke id and is called without
    // the table lock.
    if (TakeRequest(invoke, &entry)) {
        entry.object->ReadCon(addr, entry.cookie, result, length, data);
        entry.object->Release();
        return 0;
    }
    if (ArchiveStep(invoke)) {
        ArchiveConfirm(addr, invoke, result, length, data);
        return 0;
    }
    return CKepRouterServer::KepReadCon(addr, invoke, result, length, data);
}

uint32_t CKepCtrl::KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    KepCtrlRequest entry{};
    if (TakeRequest(invoke, &entry)) {
        entry.object->WriteCon(addr, entry.cookie, result);
        entry.object->Release();
        return 0;
    }
    // The return value of ArchiveConfirm is not looked at: an archive answer that comes too late
    // ends here as well and does not reach the base class.
    if (ArchiveStep(invoke)) {
        ArchiveConfirm(addr, invoke, result, 0, nullptr);
        return 0;
    }
    if (invoke == KEP_INVOKE_LOGRECORD) return 0;
    return CKepRouterServer::KepWriteCon(addr, invoke, result);
}

uint32_t CKepCtrl::KepReadWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                   const void* data) noexcept {
    KepCtrlRequest entry{};
    if (TakeRequest(invoke, &entry)) {
        entry.object->ReadWriteCon(addr, entry.cookie, result, length, data);
        entry.object->Release();
        return 0;
    }
    return CKepRouterServer::KepReadWriteCon(addr, invoke, result, length, data);
}

// ---- retain data ----

void CKepCtrl::Serialize(CKepArchive& archive) noexcept {
    // Writes 8 bytes: the version 1, then the configuration value. Loading reads the same order,
    // so a new field has to be added to both branches at the same place.
    if (archive.IsStoring()) {
        archive.InsertUInt32(1).InsertUInt32(configValue.load());
        return;
    }
    // Both words go into locals and the error is checked after each, so a broken load leaves
    // configValue as it was.
    uint32_t version = 0;
    archive.ExtractUInt32(version);
    if (archive.GetError() != 0) return;
    uint32_t value = 0;
    archive.ExtractUInt32(value);
    if (archive.GetError() != 0) return;
    // The value the load replaced, even when a write came in meanwhile.
    previousValue.store(configValue.exchange(value));
}

const char* CKepCtrl::FileName(const char* given, char* buffer) const noexcept {
    if (given) return given;
    std::memcpy(buffer, deviceName_, sizeof deviceName_);
    return buffer;
}

uint32_t CKepCtrl::NextArchiveInvoke(uint32_t step) noexcept {
    // The mask keeps bits 3 to 29, so the running number has 27 bits and repeats after 134217728
    // requests. Number 1 with step 1 gives 0x40000009.
    return kArchiveInvoke | ((++archiveInvokes_ << 3) & ~(kArchiveInvokeKind | kArchiveStepBits)) | step;
}

// A load handle goes back; nobody waits for the close's answer.
void CKepCtrl::CloseLate(uint32_t handle) noexcept {
    const LumAddress target = LumAddress::Make(port_.GetNetId(), KEP_ARCHIVE_PORT);
    // No pending id is set for this request, so ArchiveConfirm finds no match for the answer and
    // drops it.
    KepWriteReq(&target, NextArchiveInvoke(kArchiveCloseLoad), handle, kArchiveWhole, 0, nullptr);
}

// Turns a request and its confirmation into one blocking call that waits up to archiveWaitMs. The
// answer has to come in on another thread, as this one is blocked. A direction has one pending id
// and one event, so two calls in the same direction must not overlap, while a save and a load can
// run side by side.
uint32_t CKepCtrl::ArchiveCall(ArchiveWait& wait, uint32_t step, bool read, uint32_t indexGroup,
                               uint32_t indexOffset, uint32_t length, const void* data) noexcept {
    const bool dataStep = step == kArchiveSaveData || step == kArchiveLoadData;
    {
        CLockScope<CCritSec> hold(archiveLock_);
        if (step == kArchiveOpenSave || step == kArchiveOpenLoad) wait.gaveUp = false;
        // Going on would read or write on from wherever the service now is
        // (an answer given up on may have taken a chunk): data with a gap.
        if (dataStep && wait.gaveUp) return KEPERR_TIMEOUT;
    }
    const uint32_t invoke = NextArchiveInvoke(step);
    const LumAddress target = LumAddress::Make(port_.GetNetId(), KEP_ARCHIVE_PORT);
    // All of this comes before the send, because an answer can arrive before KepReadReq returns. A
    // pending id stored later would not match it, and a later reset would wipe out its signal.
    EventReset(&wait.event);
    wait.result = 0;
    wait.pending.store(invoke);
    const uint32_t sent = read ? KepReadReq(&target, invoke, indexGroup, indexOffset, length)
                               : KepWriteReq(&target, invoke, indexGroup, indexOffset, length, data);
    if (sent != 0) {
        wait.pending.store(0);
        return sent;
    }
    if (EventWait(&wait.event, archiveWaitMs) != 0) {
        CLockScope<CCritSec> hold(archiveLock_);
        // A confirmation that made it in before the lock still counts.
        if (wait.pending.exchange(0) == invoke) {
            // Later data steps in this direction now fail at once, until an open starts over.
            wait.gaveUp = true;
            // A late answer must not write into a buffer its reader gave up.
            if (read) {
                readBuffer_ = nullptr;
                readLength_ = 0;
            }
            return KEPERR_TIMEOUT;
        }
    }
    // ArchiveConfirm wrote this before it set the event. After a wait that ran out, the exchange
    // above has shown that the answer was taken in time.
    return wait.result;
}

bool CKepCtrl::IsArchiveAnswer(const void* frame) noexcept {
    const auto* h = static_cast<const KepFrameHeader*>(frame);
    // All bits of the response mask must be set, not just one of them. Step and address are tested
    // as in ArchiveConfirm, but from the frame header alone, so an answer can be told apart before
    // it is dispatched.
    return (h->flags & KEP_FLAGS_RESPONSE) == KEP_FLAGS_RESPONSE && ArchiveStep(h->invoke) != 0 &&
           h->source.port == KEP_ARCHIVE_PORT && SameNetId(&h->source, port_.GetNetId());
}

bool CKepCtrl::ArchiveConfirm(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                              const void* data) noexcept {
    // Only the host's archive service of our own router answers here.
    if (!addr || addr->port != KEP_ARCHIVE_PORT || !SameNetId(addr, port_.GetNetId())) return false;
    const uint32_t step = ArchiveStep(invoke);
    if (step == 0) return false;
    ArchiveWait& wait = step <= kArchiveCloseSave ? save_ : load_;
    uint32_t late = kNoHandle;
    {
        CLockScope<CCritSec> hold(archiveLock_);
        // Clearing the id in the same step makes the first answer the only one taken: a duplicate,
        // or one whose waiter gave up, fails the exchange.
        uint32_t expected = invoke;
        if (wait.pending.compare_exchange_strong(expected, 0)) {
            // Opens answer a handle; every other step answers the service's code.
            uint32_t answer = result;
            switch (step) {
                // The result field carries the handle, so 0 is reported as the code. A result of
                // 0xFFFFFFFF shows as kNoHandle in writeHandle_, which OpenArchiveForSave checks.
                case kArchiveOpenSave:
                    writeHandle_ = result;
                    answer = 0;
                    break;
                case kArchiveCloseSave: writeHandle_ = 0; break;
                case kArchiveOpenLoad:
                    // The low 31 bits are the handle and bit 31 is kept apart: 0x80000005 gives
                    // handle 5 with flag 1. Only 0xFFFFFFFF means no handle.
                    if (result < kNoHandle) {
                        readHandle_ = result & 0x7FFFFFFF;
                        readHandleFlag_ = result >> 31;
                    } else {
                        readHandle_ = kNoHandle;
                    }
                    answer = 0;
                    break;
                case kArchiveLoadData: {
                    // At most the reader's room is copied, and the count goes back in readLength_:
                    // room for 4096 and 100 bytes delivered give 100. An error or missing data
                    // gives 0.
                    const uint32_t n =
                        result == 0 && data && readBuffer_ ? (length < readLength_ ? length : readLength_) : 0;
                    if (n) std::memcpy(readBuffer_, data, n);
                    readLength_ = n;
                    break;
                }
                case kArchiveCloseLoad: readHandle_ = 0; break;
                default: break;
            }
            // The result goes in before the event is set, because the woken thread reads it
            // without the lock.
            wait.result = answer;
            EventSet(&wait.event);
            return true;
        }
        // The answer of a request that gave up writes nothing. Every load
        // handle such an answer gives goes back, however many opens gave up;
        // the one the load reads with stays (a copy of the answer it took),
        // and closing one already closed changes nothing (the service does not
        // give a number out again soon). A save handle is left open, since its
        // close would commit it: the service discards an unfinished save.
        if (step == kArchiveOpenLoad && result < kNoHandle && (result & 0x7FFFFFFF) != readHandle_)
            late = result & 0x7FFFFFFF;
    }
    if (late != kNoHandle) CloseLate(late);
    return false;
}

// Takes the save direction by setting busy, which stays set when the open fails as well;
// FinishSave clears it. A null file name means the device name.
uint32_t CKepCtrl::OpenArchiveForSave(const char* fileName) noexcept {
    uint32_t idle = 0;
    if (!save_.busy.compare_exchange_strong(idle, 1)) return KEPERR_BUSY;
    EventEnsure(&save_.event, 0);
    char buffer[sizeof deviceName_];
    const char* file = FileName(fileName, buffer);
    const uint32_t length = static_cast<uint32_t>(std::strlen(file) + 1);
    writeHandle_ = kNoHandle;
    // The name goes out with its terminator, under offset 3 first and, when the service answers
    // without a handle, once more under offset 2. A call that failed is not repeated.
    uint32_t result = ArchiveCall(save_, kArchiveOpenSave, false, 100, 3, length, file);
    if (result == 0 && writeHandle_ == kNoHandle)
        result = ArchiveCall(save_, kArchiveOpenSave, false, 100, 2, length, file);
    // No handle: nothing can be saved, and the requester must hear it.
    return result == 0 && writeHandle_ == kNoHandle ? KEPERR_INVALIDACCESS : result;
}

uint32_t CKepCtrl::WriteArchive(const void* data, uint32_t length) noexcept {
    // An empty write sends nothing and counts as done. Otherwise the handle from the open is the
    // index group the data goes to.
    if (length == 0) return 0;
    return ArchiveCall(save_, kArchiveSaveData, false, writeHandle_, kArchiveWhole, length, data);
}

uint32_t CKepCtrl::CloseArchiveForSave() noexcept {
    // After a step gave up the save is not whole: a close would commit it.
    {
        CLockScope<CCritSec> hold(archiveLock_);
        if (save_.gaveUp) return KEPERR_TIMEOUT;
    }
    return ArchiveCall(save_, kArchiveCloseSave, false, writeHandle_, kArchiveWhole, 0, nullptr);
}

uint32_t CKepCtrl::FinishSave(uint32_t result) noexcept {
    // busy is cleared before AnswerRequester frees the claim: a new requester that gets the claim
    // must not find busy still set, or its open would fail.
    save_.busy.store(0);
    return AnswerRequester(save_, result);
}

uint32_t CKepCtrl::AnswerRequester(ArchiveWait& wait, uint32_t result) noexcept {
    // Without a claim the save or load was not started by a control request, and the code just
    // goes back to the caller.
    if (!wait.claimed.load(std::memory_order_acquire)) return result;
    // Taken out before the direction is freed: the next requester may write
    // the record while this answer goes out.
    const LumAddress requester = wait.requester;
    const uint32_t invoke = wait.requesterInvoke;
    wait.requester = LumAddress{};
    wait.requesterInvoke = 0;
    // The release pairs with the acquire in KepWriteControlInd, so the next requester writes the
    // record only after this one was copied out.
    wait.claimed.store(0, std::memory_order_release);
    if (requester.port == 0) return result;
    return KepWriteControlRes(&requester, invoke, result);
}

uint32_t CKepCtrl::OpenArchiveForLoad(const char* fileName, bool bootData) noexcept {
    uint32_t idle = 0;
    if (!load_.busy.compare_exchange_strong(idle, 1)) return KEPERR_BUSY;
    EventEnsure(&load_.event, 0);
    char buffer[sizeof deviceName_];
    const char* file = FileName(fileName, buffer);
    const uint32_t length = static_cast<uint32_t>(std::strlen(file) + 1);
    readHandle_ = kNoHandle;
    readHandleFlag_ = 0;
    const uint32_t result = ArchiveCall(load_, kArchiveOpenLoad, false, 101, bootData ? 3 : 2, length, file);
    if (result != 0) return result;
    if (readHandle_ != kNoHandle) return 0;
    // The open was answered, but without a handle. In mode 3 the type has bit 0x2 (178, 146),
    // otherwise 0x4 (180, 148), the bits from which SendEventRecord picks the severity.
    const bool mode3 = retainMode.load() == 3;
    if (bootData)
        Log(mode3 ? 178 : 180, "Boot data not found (file: %s)", file);
    else
        Log(mode3 ? 146 : 148, "Boot project not found (file: %s)", file);
    return KEPERR_NOTFOUND;
}

uint32_t CKepCtrl::ReadArchive(void* buffer, uint32_t* length) noexcept {
    if (!length) return KEPERR_INVALIDPARM;
    if (*length && !buffer) return KEPERR_LENGTHWITHOUTDATA;
    {
        CLockScope<CCritSec> hold(archiveLock_);
        // Set under the lock before the request goes out, since ArchiveConfirm copies straight
        // into this buffer. The buffer has to stay valid until this call returns; the pointer is
        // withdrawn before that.
        readBuffer_ = buffer;
        readLength_ = *length;
    }
    const uint32_t result = ArchiveCall(load_, kArchiveLoadData, true, readHandle_, kArchiveWhole, *length, nullptr);
    // After a good read readLength_ holds the bytes ArchiveConfirm copied, no longer the room. A
    // failed read reports 0 bytes.
    CLockScope<CCritSec> hold(archiveLock_);
    *length = result == 0 ? readLength_ : 0;
    readBuffer_ = nullptr;
    readLength_ = 0;
    return result;
}

uint32_t CKepCtrl::CloseArchiveForLoad() noexcept {
    // After a step gave up the handle goes back without a wait: the service
    // was slow to answer already.
    bool gaveUp;
    {
        CLockScope<CCritSec> hold(archiveLock_);
        gaveUp = load_.gaveUp;
    }
    if (!gaveUp) return ArchiveCall(load_, kArchiveCloseLoad, false, readHandle_, kArchiveWhole, 0, nullptr);
    CloseLate(readHandle_);
    return KEPERR_TIMEOUT;
}

uint32_t CKepCtrl::FinishLoad(uint32_t result) noexcept {
    load_.busy.store(0);
    return AnswerRequester(load_, result);
}

HRESULT CKepCtrl::ArchivePart::WriteArchive(uint32_t, const void* data, uint32_t length) noexcept {
    // The stream id is not used. A protocol code reaches the archive as a result, so a timeout of
    // 0x719 is seen there as 0x98110719.
    return KepCodeToResult(owner.WriteArchive(data, length));
}

HRESULT CKepCtrl::ArchivePart::ReadArchive(uint32_t, void* buffer, uint32_t* length) noexcept {
    return KepCodeToResult(owner.ReadArchive(buffer, length));
}

// ---- log ----

uint32_t CKepCtrl::Log(uint32_t type, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const uint32_t result = LogV(type, format, args);
    va_end(args);
    return result;
}

uint32_t CKepCtrl::LogV(uint32_t type, const char* format, va_list args) noexcept {
    return log_.Pack(type & ~KEP_LOG_TYPE_FORMATTED, 0, true, format, args);
}

uint32_t CKepCtrl::LogMessageV(uint32_t type, uint32_t id, const char* format, va_list args) noexcept {
    return log_.Pack(type, id, false, format, args);
}

uint32_t CKepCtrl::CtrlLog::Pack(uint32_t type, uint32_t id, bool packFormat, const char* format,
                                 va_list args) noexcept {
    if (!format) return KEPERR_INVALIDPARM;
    KepLogMessage message(type, id);
    va_list copy;
    // PackFormatted works on a copy, so the caller's va_list stays usable and is ended by the
    // caller. A packing error is returned and nothing is sent.
    va_copy(copy, args);
    const uint32_t code = PackFormatted(message, packFormat, format, copy);
    va_end(copy);
    return code ? code : SendLogMessage(message);
}

uint32_t CKepCtrl::CtrlLog::SendLogMessage(KepLogMessage& message) noexcept { return owner_.SendLog(message); }

uint32_t CKepCtrl::SendLog(KepLogMessage& message) noexcept {
    const uint32_t type = logMessageType;
    // 0 notifies, 1 sends an event record, 2 does both, 3 writes to the log port, 4 writes there
    // and notifies. With another value the message is dropped and 0 returned.
    const bool toEvents = type == 1 || type == 2;
    const bool toWrite = type == 3 || type == 4;
    const bool toNotify = type == 0 || type == 2 || type == 4;
    if (!toEvents && !toWrite && !toNotify) return 0;
    message.SetDeviceName(deviceName_);
    message.SetTime(ServerTime());
    // The first error is the one returned, yet a target that fails does not keep the others from
    // being tried.
    uint32_t result = 0;
    if (toEvents) result = SendEventRecord(message);
    if (toWrite) {
        const LumAddress target = LumAddress::Make(port_.GetNetId(), KEP_LOGWRITE_PORT);
        const uint32_t sent = KepWriteReq(&target, 0, 100, 810, message.GetLength(), message.Head());
        if (!result) result = sent;
    }
    if (toNotify) {
        const uint32_t sent = KepLogSendOnPort(port_, message, deviceName_, ServerTime());
        if (!result) result = sent;
    }
    return result;
}

uint32_t CKepCtrl::SendEventRecord(KepLogMessage& message) noexcept {
    uint32_t type;
    uint32_t id;
    std::memcpy(&type, message.Head() + 24, 4);
    std::memcpy(&id, message.Head() + 44, 4);
    // The highest of the three bits decides. A type of 20 (0x14) gives severity 7 and flags 0x301
    // | 0x40 = 0x341; a type of 128 or more adds 0x10000.
    const uint32_t severity = (type & 0x4) ? 7 : (type & 0x2) ? 6 : (type & 0x1) ? 3 : 0;
    uint32_t flags = type < 128 ? 0x301 : 0x10301;
    if (type & 0x10) flags |= 0x40;
    if (type & 0x20) flags |= 0x80;

    // Zeroed as a whole, so the gaps at offsets 20 to 27 and 32 to 43 go out as zeros.
    uint8_t record[78 + KEP_LOG_SIGNATURE_CHARS + 1 + KEP_LOG_DEVICE_NAME_CHARS + 1 + KEP_LOG_MESSAGE_BYTES] = {};
    PutWord(record, 0, 1);
    const uint64_t time = ServerTime();
    std::memcpy(record + 4, &time, 8);
    PutWord(record, 12, id ? id : 1);
    PutWord(record, 16, flags);
    PutWord(record, 28, port_.GetPort());
    std::memcpy(record + 44, kFormatter, sizeof kFormatter);
    const uint8_t* args = message.Args();
    const uint32_t dataBytes = message.DataBytes();
    size_t bytes;
    if (type < 128) {
        const uint16_t textLength = static_cast<uint16_t>(std::strlen(message.Signature()) + 1);
        std::memcpy(record + 76, &textLength, 2);
        std::memcpy(record + 78, message.Signature(), textLength);
        std::memcpy(record + 78 + textLength, args, dataBytes);
        bytes = 78 + size_t{textLength} + message.GetLength();
    } else {
        const uint16_t textLength = 4;
        std::memcpy(record + 76, &textLength, 2);
        // Four characters without a terminator, matching textLength; the arguments start right
        // behind them at offset 82.
        std::memcpy(record + 78, "%s%s", 4);
        // The first packed text, the device name, then the rest of the data.
        uint32_t first = 0;
        while (first < dataBytes && args[first] != 0) ++first;
        // Counts the terminator in, so the device name lands between whole texts: abc and its zero
        // make 4 bytes, then comes the name, then the rest. Without a zero all the data stands
        // before the name.
        if (first < dataBytes) ++first;
        const size_t nameBytes = std::strlen(deviceName_) + 1;
        uint8_t* at = record + 82;
        std::memcpy(at, args, first);
        at += first;
        std::memcpy(at, deviceName_, nameBytes);
        at += nameBytes;
        std::memcpy(at, args + first, dataBytes - first);
        bytes = 82 + nameBytes + message.GetLength();
    }
    if (bytes > sizeof record) bytes = sizeof record;
    const LumAddress target = LumAddress::Make(port_.GetNetId(), KEP_EVENTLOG_PORT);
    // The fixed invoke id lets KepWriteCon recognise the confirmation and drop it. The severity
    // travels as the index offset.
    return KepWriteReq(&target, KEP_INVOKE_LOGRECORD, 2, severity, static_cast<uint32_t>(bytes), record);
}

// ---- tables ----

uint32_t CKepCtrl::CreateTables() noexcept {
    CLockScope<CCritSec> hold(tableLock_);
    // A table that exists is kept with its entries, so the call can be repeated, also after one of
    // the two allocations failed.
    if (!groups_) groups_ = QxNew<GroupTable>(kTableNodes, kTableBuckets);
    if (!requests_) requests_ = QxNew<RequestTable>(kTableNodes, kTableBuckets);
    return groups_ && requests_ ? 0 : KEPERR_NOMEMORY;
}

void CKepCtrl::DestroyTables() noexcept {
    GroupTable* groups;
    RequestTable* requests;
    {
        // Both pointers are taken out under the lock, so later registrations get kNoTables. The
        // objects are released after it, since a Release can run object code, which would hold up
        // other users of the tables.
        CLockScope<CCritSec> hold(tableLock_);
        groups = groups_;
        requests = requests_;
        groups_ = nullptr;
        requests_ = nullptr;
    }
    if (groups) {
        void* at = nullptr;
        IQxComObjInd* object = nullptr;
        while (groups->Next(&object, &at)) object->Release();
        QxDelete(groups);
    }
    if (requests) {
        void* at = nullptr;
        KepCtrlRequest entry{};
        while (requests->Next(&entry, &at)) entry.object->Release();
        QxDelete(requests);
    }
}

void* CKepCtrl::AllocBuffer(size_t size) noexcept { return MemAlloc(size); }

void CKepCtrl::FreeBuffer(void* block) noexcept {
    if (block) MemFree(block);
}

HRESULT CKepCtrl::AddRequest(IQxComObjCon* object, uint32_t cookie, int32_t timeout, uint32_t* invoke) noexcept {
    if (!object || !invoke) return E_POINTER;
    CLockScope<CCritSec> hold(tableLock_);
    if (!requests_) return kNoTables;
    // Ids run from 0x10000 to 0x1FFFF: after counter 0xFFFF the next id is 0x10000 again.
    const uint16_t counter = static_cast<uint16_t>(requestCounter_.fetch_add(1) + 1);
    const uint32_t id = 0x10000u + counter;
    // A counter that came round to a request still open must not overwrite it.
    if (requests_->Find(id, nullptr)) return kTableFull;
    // The timeout is widened before the multiplication: 300000 times 10000 is 3000000000, too much
    // for an int32_t.
    const KepCtrlRequest entry{ServerTime() + static_cast<uint64_t>(static_cast<int64_t>(timeout) * 10000), cookie,
                               object};
    if (!requests_->Insert(id, entry)) return kTableFull;
    // Taken only after the insert worked and still under the lock, so a confirmation cannot take
    // the entry out before its reference exists.
    object->AddRef();
    *invoke = id;
    return S_OK;
}

bool CKepCtrl::TakeRequest(uint32_t invoke, KepCtrlRequest* entry) noexcept {
    // Find and remove share one hold of the lock, so a single caller gets the entry even when a
    // confirmation and an unregister race. The table's reference passes to that caller, who must
    // release it.
    CLockScope<CCritSec> hold(tableLock_);
    if (!requests_ || !requests_->Find(invoke, entry)) return false;
    requests_->Remove(invoke);
    return entry->object != nullptr;
}

void CKepCtrl::DropRequest(uint32_t invoke) noexcept {
    KepCtrlRequest entry{};
    if (TakeRequest(invoke, &entry)) entry.object->Release();
}

HRESULT CKepCtrl::QueryPart(const GUID* iid, void** out) noexcept {
    if (!iid || !out) return E_POINTER;
    IQxUnknown* part = nullptr;
    // Asking for IID_IQxUnknown gives the same part as IID_IQxComServer. For an iid that is not
    // listed *out becomes null; a part that is found comes with a reference the caller releases.
    if (*iid == IID_IQxComServer || *iid == IID_IQxUnknown)
        part = &server_;
    else if (*iid == IID_IQxComAdmin)
        part = &admin_;
    else if (*iid == IID_IQxComObjRes)
        part = &res_;
    else if (*iid == IID_IQxComObjReq)
        part = &req_;
    else if (*iid == IID_IQxComObjFrw)
        part = &frw_;
    else if (*iid == IID_IQxComArchiveServer)
        part = &archive_;
    *out = part;
    if (!part) return kNoInterface;
    part->AddRef();
    return S_OK;
}

// ---- IQxComServer ----

HRESULT CKepCtrl::ServerPart::RegisterRequest(IQxComObjCon* object, uint32_t cookie, int32_t timeout,
                                              uint32_t* invoke) noexcept {
    return owner.AddRequest(object, cookie, timeout, invoke);
}

HRESULT CKepCtrl::ServerPart::RegisterIndexGroup(uint32_t indexGroup, IQxComObjInd* object) noexcept {
    if (!object) return E_POINTER;
    IQxComObjInd* old = nullptr;
    {
        CLockScope<CCritSec> hold(owner.tableLock_);
        if (!owner.groups_) return kNoTables;
        // A group already registered gets the new object. The new reference is taken before the
        // old one is released, so registering the same object again cannot free it. When the
        // insert fails, no reference changes hands.
        const bool had = owner.groups_->Find(indexGroup, &old) != 0;
        if (!owner.groups_->Insert(indexGroup, object)) return kTableFull;
        object->AddRef();
        if (!had) old = nullptr;
    }
    if (old) old->Release();
    return S_OK;
}

HRESULT CKepCtrl::ServerPart::Reserved5() noexcept { return kNotSupported; }

HRESULT CKepCtrl::ServerPart::UnregisterRequest(uint32_t invoke) noexcept {
    KepCtrlRequest entry{};
    {
        CLockScope<CCritSec> hold(owner.tableLock_);
        if (!owner.requests_) return kNoTables;
    }
    if (!owner.TakeRequest(invoke, &entry)) return kNotFound;
    entry.object->Release();
    return S_OK;
}

HRESULT CKepCtrl::ServerPart::UnregisterIndexGroup(uint32_t indexGroup) noexcept {
    IQxComObjInd* old = nullptr;
    {
        CLockScope<CCritSec> hold(owner.tableLock_);
        if (!owner.groups_) return kNoTables;
        if (!owner.groups_->Find(indexGroup, &old)) return kNotFound;
        owner.groups_->Remove(indexGroup);
    }
    if (old) old->Release();
    return S_OK;
}

HRESULT CKepCtrl::ServerPart::LogMessage(uint32_t type, uint32_t id, const char* format, va_list args) noexcept {
    return KepCodeToResult(owner.LogMessageV(type, id, format, args));
}

HRESULT CKepCtrl::ServerPart::Log(uint32_t type, const char* format, va_list args) noexcept {
    return KepCodeToResult(owner.LogV(type, format, args));
}

// ---- IQxComAdmin ----

HRESULT CKepCtrl::AdminPart::Reserved3() noexcept { return kNotSupported; }
HRESULT CKepCtrl::AdminPart::Reserved6() noexcept { return kNotSupported; }
HRESULT CKepCtrl::AdminPart::Reserved7() noexcept { return kNotSupported; }

HRESULT CKepCtrl::AdminPart::FindRequest(uint32_t invoke, IQxComObjCon** object, uint32_t* cookie) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLockScope<CCritSec> hold(owner.tableLock_);
    if (!owner.requests_) return kNoTables;
    KepCtrlRequest entry{};
    // The entry stays in the table. The caller gets a reference of its own, taken under the lock
    // so that a confirmation on another thread cannot free the object first.
    if (!owner.requests_->Find(invoke, &entry) || !entry.object) return kNotFound;
    entry.object->AddRef();
    *object = entry.object;
    if (cookie) *cookie = entry.cookie;
    return S_OK;
}

HRESULT CKepCtrl::AdminPart::FindIndexGroup(uint32_t indexGroup, IQxComObjInd** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLockScope<CCritSec> hold(owner.tableLock_);
    if (!owner.groups_) return kNoTables;
    IQxComObjInd* found = nullptr;
    if (!owner.groups_->Find(indexGroup, &found) || !found) return kNotFound;
    found->AddRef();
    *object = found;
    return S_OK;
}

// ---- IQxComObjRes ----

HRESULT CKepCtrl::ResPart::GetPort(uint16_t* port) noexcept {
    if (!port) return E_POINTER;
    *port = owner.port_.GetPort();
    return S_OK;
}

HRESULT CKepCtrl::ResPart::ReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                   const void* data) noexcept {
    // Objects answer an indication here with the address and invoke id they were called with. The
    // return value tells how the sending went, not the result passed in.
    return KepCodeToResult(owner.KepReadRes(addr, invoke, result, length, data));
}

HRESULT CKepCtrl::ResPart::WriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    return KepCodeToResult(owner.KepWriteRes(addr, invoke, result));
}

HRESULT CKepCtrl::ResPart::ReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                        const void* data) noexcept {
    return KepCodeToResult(owner.KepReadWriteRes(addr, invoke, result, length, data));
}

// ---- IQxComObjReq ----

HRESULT CKepCtrl::ReqPart::ReadReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                                   uint32_t indexGroup, uint32_t indexOffset, uint32_t length) noexcept {
    uint32_t invoke = 0;
    // Entered before sending, as the confirmation can arrive before KepReadReq returns. When the
    // send fails, the entry and its reference are dropped at once instead of waiting for an
    // answer.
    const HRESULT hr = owner.AddRequest(object, cookie, timeout, &invoke);
    if (QX_FAILED(hr)) return hr;
    const uint32_t sent = owner.KepReadReq(addr, invoke, indexGroup, indexOffset, length);
    if (sent) owner.DropRequest(invoke);
    return KepCodeToResult(sent);
}

HRESULT CKepCtrl::ReqPart::WriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                                    uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                                    const void* data) noexcept {
    uint32_t invoke = 0;
    // Unlike in ReadReq, a failure to register is answered with kNoMoreHandles whatever its cause.
    if (QX_FAILED(owner.AddRequest(object, cookie, timeout, &invoke))) return kNoMoreHandles;
    const uint32_t sent = owner.KepWriteReq(addr, invoke, indexGroup, indexOffset, length, data);
    if (sent) owner.DropRequest(invoke);
    return KepCodeToResult(sent);
}

HRESULT CKepCtrl::ReqPart::ReadWriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr,
                                        int32_t timeout, uint32_t indexGroup, uint32_t indexOffset,
                                        uint32_t readLength, uint32_t writeLength, const void* data) noexcept {
    uint32_t invoke = 0;
    if (QX_FAILED(owner.AddRequest(object, cookie, timeout, &invoke))) return kNoMoreHandles;
    const uint32_t sent = owner.KepReadWriteReq(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
    if (sent) owner.DropRequest(invoke);
    return KepCodeToResult(sent);
}

// ---- IQxComObjFrw ----

HRESULT CKepCtrl::FrwPart::ReadReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                                   uint32_t indexGroup, uint32_t indexOffset, uint32_t length) noexcept {
    // Sends with the caller's source address and invoke id. No entry is made in the request table,
    // so nothing here matches a confirmation to an object.
    return KepCodeToResult(owner.KepReadReq(source, target, invoke, indexGroup, indexOffset, length));
}

HRESULT CKepCtrl::FrwPart::ReadWriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                                        uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength,
                                        uint32_t writeLength, const void* data) noexcept {
    return KepCodeToResult(
        owner.KepReadWriteReq(source, target, invoke, indexGroup, indexOffset, readLength, writeLength, data));
}

HRESULT CKepCtrl::FrwPart::WriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                                    uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                                    const void* data) noexcept {
    return KepCodeToResult(owner.KepWriteReq(source, target, invoke, indexGroup, indexOffset, length, data));
}

// ---- CCtrl ----

CCtrl::CCtrl(uint16_t port, const char* name) noexcept : CKepCtrl(port, name, kLumKindControl, 9) {
    QxSetCurrentCtrlBase(this);
}

CCtrl::~CCtrl() {
    QxSetCurrentCtrlBase(nullptr);
    // Done here and not left to the base destructor, so the receive thread is stopped while link_
    // and the other CCtrl members still exist.
    ReleaseServerState();
    Close();
    if (holdsHostReference_ || link_) SetHostLink(nullptr);
    if (counted_) QxConnectionRemove();
    counted_ = false;
}

void CCtrl::Destroy(bool free) noexcept {
    if (free) QxDelete(this);
}

// A real-time thread runs at the highest Windows priority.
uint32_t CCtrl::IsWindowsContext() noexcept { return OsGetCurrentThreadPriority() == 2 ? 0 : 1; }

void* CCtrl::AllocMem(size_t size) noexcept { return Port().RouterAllocMem(size); }
uintptr_t CCtrl::PassThrough1(uintptr_t a, uintptr_t b) noexcept { return Port().Entry14(a, b); }
void CCtrl::FreeMem(void* block) noexcept { Port().RouterFreeMem(block); }
uintptr_t CCtrl::PassThrough3(uintptr_t a, uintptr_t b) noexcept {
    return Port().PortRecordCall(Port().PortRecord(), a, b);
}
uintptr_t CCtrl::PassThrough4(uintptr_t a, uintptr_t b) noexcept { return Port().Entry9(a, b); }

uint64_t CCtrl::GetCurrentTime() noexcept {
    uint64_t time = 0;
    // Without a host link, before Connect or after Detach, the time is 0.
    if (link_) link_->GetCurrentTime(&time);
    return time;
}

HRESULT CCtrl::Open(QxLumRouterFunctions* table) noexcept {
    if (!table || Port().Open(table) == 0) return kNoTables;
    // Announcing is optional in the table. Where it exists its result becomes the result of Open,
    // with the port already open.
    return table->AnnouncePort ? table->AnnouncePort(table->context, Port().GetPort(), 0) : S_OK;
}

void CCtrl::Close() noexcept {
    QxLumRouterFunctions* table = Port().Table();
    // The port is withdrawn before it is closed, while its handle and number can still be read.
    if (table && Port().GetHandle() && table->WithdrawPort) table->WithdrawPort(table->context, Port().GetPort());
    Port().Close();
}

HRESULT CCtrl::Connect(void*, uint32_t* status) noexcept {
    if (!status) return E_POINTER;
    *status = 2;
    // From here on status stays 2 on the early returns although S_OK comes back. It turns 0 only
    // when the real-time link was found, so a caller has to look at it.
    LumPortRecord* record = Port().PortRecord();
    if (!record || record->version < 2 || !record->object) return S_OK;
    IQxComObjectServer* server = nullptr;
    if (QX_FAILED(record->object->QueryInterface(&IID_IQxComObjectServer, reinterpret_cast<void**>(&server))) ||
        !server)
        return S_OK;
    IQxCtrlSystemLink* link = nullptr;
    if (QX_FAILED(server->QueryObjectInterface(kObjectRealtime, &IID_IQxCtrlSystemLink,
                                               reinterpret_cast<void**>(&link))))
        link = nullptr;
    if (link) {
        SetHostLink(link);
        // Counted once however often Connect is called, and only for port 500; Disconnect or the
        // destructor takes it back. A missing system service is passed on as null.
        if (Port().GetPort() == 500 && !counted_) {
            IQxSystemServices* system = nullptr;
            if (QX_FAILED(server->QueryObjectInterface(kObjectSystem, &IID_IQxSystemServices,
                                                       reinterpret_cast<void**>(&system))))
                system = nullptr;
            QxConnectionAdd(system);
            counted_ = true;
            if (system) system->Release();
        }
        *status = 0;
        CreateWatchTables(kWatchTick, kWatchMaxIndex);
        link->Release();
    }
    server->Release();
    return S_OK;
}

HRESULT CCtrl::GetVersion(void*, uint32_t* version) noexcept {
    if (!version) return E_POINTER;
    *version = CCTRL_VERSION;
    return S_OK;
}

HRESULT CCtrl::Disconnect() noexcept {
    // The receive thread stops first, so it handles no frame while the watch tables and the link
    // go. The port itself is not closed here.
    Port().StopReceiveThread();
    Detach();
    if (counted_) {
        counted_ = false;
        QxConnectionRemove();
    }
    return S_OK;
}

HRESULT CCtrl::Detach() noexcept {
    DeleteWatchTables();
    SetHostLink(nullptr);
    return S_OK;
}

uint32_t CCtrl::GetServerVersion() noexcept {
    uint32_t word;
    // The first 4 bytes of kepVersion as they lie in memory, the same layout in which ConfigWrite
    // takes a version.
    std::memcpy(&word, &kepVersion, sizeof word);
    return word;
}

HRESULT CCtrl::SetHostLink(IQxCtrlSystemLink* link) noexcept {
    // 1 says the hold was left as it was, for instance when one link replaces another. Otherwise
    // the code of HoldHostReference comes back.
    HRESULT result = 1;
    if (link && !holdsHostReference_) {
        result = HoldHostReference(link);
        holdsHostReference_ = true;
    } else if (!link && holdsHostReference_) {
        result = HoldHostReference(nullptr);
        holdsHostReference_ = false;
    }
    // Kept until the disconnect, so the control base answers the host's time.
    if (link) link->AddRef();
    // The new link's reference was taken before the old one goes, so passing the current link
    // again cannot free it.
    if (link_) link_->Release();
    link_ = link;
    return result;
}
