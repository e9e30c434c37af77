// Notification entries, their clients and the watch tables of the symbol
// server. A table check reads every due value and packs each client's values
// into notification streams. What the objects need of their server goes
// through KepWatchHost, so they also run beside a small test host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/ctrlservices.h"
#include "framework/kepptrarray.h"
#include "framework/osservices.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keparray.h"
#include "framework/protocol/lumaddress.h"

struct KepDynSymbol;

// Objects of the watch tables live on the control base's memory.
struct CIrqMem {
    static void* operator new(size_t size) noexcept { return IrqMemAlloc(size); }
    static void operator delete(void* block) noexcept { IrqMemFree(block); }
};

// The listener a client with a level holds (the one the server's listener
// query gives): it may move the time of a stamp.
struct IKepWatchListener : IQxUnknown {
    virtual HRESULT AdjustTime(uint32_t word, uint64_t* time) noexcept = 0;
};

enum class KepWatchCall : uint32_t {
    Value,       // the method (or get method) of a method or property entry, for a cyclic check
    PairSecond,  // second method of a notification-method pair: has the value changed
    PairFirst,   // first method of the pair: the value
};

// The server side of the watch objects.
class KepWatchHost {
public:
    // Read by index group and offset; *length in: room, out: bytes read.
    virtual uint32_t WatchRead(uint32_t group, uint32_t offset, uint32_t* length, void* buffer) noexcept = 0;
    // The most a read of length bytes at (group, offset) can deliver, where
    // the value's size is known without reading it; length where it is not.
    virtual uint32_t WatchSize(uint32_t group, uint32_t offset, uint32_t length) noexcept {
        (void)group, (void)offset;
        return length;
    }
    virtual uint64_t WatchNow() noexcept = 0;
    // The time a check of the given table runs at when none is given.
    virtual uint64_t WatchTableTime(uint32_t table) noexcept { (void)table; return WatchNow(); }
    // Hands a finished stream to the client (the notification send).
    virtual uint32_t WatchSend(const LumAddress& client, uint32_t length, const void* stream) noexcept = 0;
    // True while a download keeps the tables from being checked.
    virtual bool WatchBusy() noexcept { return false; }

    // A live dynamic entry of the current table, or null.
    virtual KepDynSymbol* WatchDynamic(uint32_t handle) noexcept { (void)handle; return nullptr; }
    virtual void WatchRetain(uint32_t dynamicHandle) noexcept { (void)dynamicHandle; }
    virtual void WatchRelease(uint32_t dynamicHandle) noexcept { (void)dynamicHandle; }
    // Where the value of (group, offset) lies; *length in: wanted, out: what is there.
    virtual void* WatchMap(uint32_t group, uint32_t offset, uint32_t* length) noexcept {
        (void)group, (void)offset, (void)length;
        return nullptr;
    }
    virtual void WatchLock() noexcept {}
    virtual void WatchUnlock() noexcept {}
    // Sampling within a check; 0 keeps one sample per check.
    virtual uint64_t WatchSamplePeriod() noexcept { return 0; }
    // Result size of a notification-method pair with a second method; 0 when it has none.
    virtual uint32_t WatchPairResultSize(KepDynSymbol* entry) noexcept { (void)entry; return 0; }
    // Resolves the object behind the entry and calls a method on it. The
    // answer is the resolution's code; the call's own code is *callResult.
    virtual uint32_t WatchCall(KepDynSymbol* entry, KepWatchCall which, bool takeLock, void* output,
                               uint32_t* outputLength, uint32_t* callResult) noexcept {
        (void)entry, (void)which, (void)takeLock, (void)output, (void)outputLength, (void)callResult;
        return KEPERR_NOTSUPPORTED;
    }

protected:
    ~KepWatchHost() = default;
};

class CKepWatchClient;

// Result bits of a check.
constexpr uint32_t kKepWatchWritten = 0x1;
constexpr uint32_t kKepWatchFlush = 0x2;
constexpr uint32_t kKepWatchRemoved = 0x10;

// Stream head (stamp count) + stamp head + sample head, and one byte more.
constexpr uint64_t kKepWatchStreamExtra = 25;
// A stream goes out in one frame of at most 16 MiB: header and length word in front.
constexpr uint64_t kKepWatchStreamLimit = 0x1000000 - sizeof(KepFrameHeader) - 4;
constexpr uint32_t kKepWatchMinStream = 4096;

// One notification. Held by value in its client's array (moved bytewise), so
// the shadow it owns is freed by Dispose, not by a destructor.
class CKepWatchEntry : public CIrqMem {
public:
    uint32_t Init(uint32_t handle, uint32_t clientWord, uint32_t indexGroup, uint32_t indexOffset,
                  const KepNotificationAttrib& attributes, KepWatchHost* server, CKepWatchClient* client,
                  uint32_t dynamicHandle, uint32_t tick) noexcept;
    void Dispose() noexcept;
    // Gives the dynamic handle back.
    void Release() noexcept;
    uint32_t CheckSampled(uint64_t t, uint32_t* size, void* output, uint32_t sampleIndex,
                          uint32_t sampleCount) noexcept;
    uint32_t Check(uint64_t t, uint32_t* size, void* output) noexcept;
    bool IsFree() const noexcept { return (handle_ & 0x80000000u) != 0; }
    void SetHandle(uint32_t handle) noexcept { handle_ = handle; }
    void Reset() noexcept;
    uint32_t GetHandle() const noexcept { return handle_; }
    uint32_t GetLength() const noexcept { return length_; }
    uint32_t AddHeartbeatMultiplier(uint32_t n) noexcept { return multiplier_ += n; }
    uint64_t GetLastCheck() const noexcept { return lastCheck_; }
    void SetLastCheck(uint64_t t) noexcept { lastCheck_ = t; }
    uint64_t GetLastHeartbeat() const noexcept { return lastHeartbeat_; }
    void SetLastHeartbeat(uint64_t t) noexcept { lastHeartbeat_ = t; }
    uint32_t GetMaxDelay() const noexcept { return maxDelay_; }
    uint32_t GetSamples() const noexcept { return samples_; }
    uint32_t CheckCyclic(uint64_t t, uint32_t* size, void* output) noexcept;
    uint32_t CheckEvery(uint64_t t, uint32_t* size, void* output) noexcept;
    uint32_t CheckOnChange(uint64_t t, uint32_t* size, void* output) noexcept;

    // Deleted while a walk or an add still used it: skipped, and it goes
    // (dynamic handle, shadow) once they are done.
    bool Dropped() const noexcept { return dropped_ != 0; }
    void Drop() noexcept { dropped_ = 1; }
    // What others may change while a check runs on a copy: kept over the copy.
    void KeepShared(const CKepWatchEntry& now) noexcept {
        dropped_ = now.dropped_;
        multiplier_ = now.multiplier_;
    }

    uint32_t GetMode() const noexcept { return mode_; }
    uint32_t GetThreshold() const noexcept { return threshold_; }
    uint32_t GetMultiplier() const noexcept { return multiplier_; }
    uint32_t GetDynamicHandle() const noexcept { return dynamicHandle_; }

private:
    uint32_t Heartbeat(uint64_t t, bool onChange) noexcept;
    bool Due(uint64_t t, uint32_t* size, const void* output, bool onChange, bool gated, uint32_t threshold,
             uint32_t* bits) noexcept;
    uint32_t ReadValue(uint32_t* size, void* output) noexcept;
    uint32_t InitPair(KepDynSymbol* dynamic) noexcept;
    // The entry of the dynamic handle while it is one of the table's (a
    // handle of before names none once handles started again).
    KepDynSymbol* Dynamic() noexcept {
        return dynamicHandle_ && server_ ? server_->WatchDynamic(dynamicHandle_) : nullptr;
    }
    uint32_t InitShadow() noexcept;
    const void* SampleData() noexcept;
    bool Mapped(uint64_t end) noexcept;

    uint32_t handle_;
    uint32_t mode_;
    uint32_t length_;
    uint32_t clientWord_;
    uint32_t threshold_;
    uint32_t multiplier_;
    uint64_t lastCheck_;
    uint32_t maxDelay_;
    uint64_t lastHeartbeat_;
    uint32_t group_;
    uint32_t offset_;
    uint8_t* shadow_;
    uint8_t reserved_[16];
    uint8_t changed_;
    KepWatchHost* server_;
    CKepWatchClient* client_;
    uint32_t samples_;
    uint32_t stride_;
    int32_t bitOffset_;
    void* data_;
    uint32_t dynamicHandle_;
    uint32_t pairSize_;    // result size of a notification-method pair, 0 otherwise
    uint32_t shadowSize_;  // bytes of the value the shadow holds (on-change, without a pair)
    uint8_t dropped_;
};

class CKepWatchArray : public CKepArray<CKepWatchEntry>, public CIrqMem {};

class CKepWatchClient : public CIrqMem {
public:
    // A client with room for streams of maxStream bytes (+ 25); Valid() tells
    // whether its array and buffer could be had.
    CKepWatchClient(const LumAddress& address, KepWatchHost* server, uint64_t maxStream) noexcept;
    ~CKepWatchClient();
    CKepWatchClient(const CKepWatchClient&) = delete;
    CKepWatchClient& operator=(const CKepWatchClient&) = delete;
    bool Valid() const noexcept { return entries_ && buffer_; }

    uint32_t AddEntry(uint32_t handle, uint32_t clientWord, uint32_t indexGroup, uint32_t indexOffset,
                      const KepNotificationAttrib& attributes, uint32_t dynamicHandle, uint32_t tick) noexcept;
    uint32_t CheckAndSend(uint64_t time) noexcept;
    // 0: deleted, entries remain; 4: deleted, none remain; 8: no such handle.
    // The entry is only marked: Settle removes it.
    uint32_t DeleteEntry(uint32_t handle) noexcept;
    // Every entry marked deleted, and the client with them: it sends nothing more.
    void Doom() noexcept;
    bool Doomed() const noexcept { return doomed_; }
    bool Unsettled() const noexcept { return dropped_ != 0 || pending_ != nullptr; }
    // Marked entries go and a grown buffer takes the stream's place; only
    // when no walk or add uses the client.
    void Settle() noexcept;

    // A larger maximum stream; false (buffer kept) when it cannot be had. The
    // new buffer is taken by Settle.
    bool Grow(uint64_t maxStream) noexcept;
    // Takes a reference on the listener (null: none) and keeps its word.
    void SetListener(IKepWatchListener* listener, uint32_t word) noexcept;
    // Heartbeat of the entry that first asked for the last flush stretched
    // by one more maximum delay, wherever it is now; false when the client is
    // to go (no longer worth keeping).
    bool StretchHeartbeat() noexcept;

    const LumAddress& Address() const noexcept { return address_; }
    // Notifications not deleted.
    int32_t Count() noexcept { return entries_ ? entries_->GetSize() - dropped_ : 0; }
    bool GetEntry(int32_t index, CKepWatchEntry* out) noexcept { return entries_ && entries_->GetAt(index, out); }
    uint64_t MaxStream() const noexcept { return maxStream_; }
    uint64_t BufferSize() const noexcept { return bufferSize_; }
    uint64_t WritePosition() const noexcept { return position_; }

private:
    // Entries added during the check (by a method it calls) wait for the next: count is the number before.
    uint32_t Pass(uint64_t time, uint32_t sampleIndex, uint32_t sampleCount, int32_t count, bool* removed) noexcept;
    void Send() noexcept;
    void RemoveEntry(int32_t index) noexcept;

    LumAddress address_;
    CKepWatchArray* entries_ = nullptr;
    uint8_t* buffer_ = nullptr;
    uint64_t position_ = 4;  // behind the stamp count
    KepWatchHost* server_;
    uint32_t flushHandle_ = 0;  // the notification that first asked for the last flush; 0: none
    uint64_t maxStream_ = 0;
    uint64_t bufferSize_ = 0;
    IKepWatchListener* listener_ = nullptr;
    uint32_t listenerWord_ = 0;
    CCritSec lock_;
    int32_t dropped_ = 0;        // entries marked deleted
    uint32_t touched_ = 0;       // raised whenever an entry is marked or stretched from outside a check
    bool doomed_ = false;        // deleted as a whole
    uint8_t* pending_ = nullptr;  // a grown buffer not taken yet
    uint64_t pendingMax_ = 0;
};

using CKepWatchClients = CKepTypedPtrArray<CKepPtrArray, CKepWatchClient*>;

class CKepWatchServerR0;

// The symbol server as the watch objects see it (kepserverwatch.cpp).
class KepServerWatchHost final : public KepWatchHost {
public:
    explicit KepServerWatchHost(CKepWatchServerR0& server) noexcept : server_(server) {}
    uint32_t WatchRead(uint32_t group, uint32_t offset, uint32_t* length, void* buffer) noexcept override;
    uint32_t WatchSize(uint32_t group, uint32_t offset, uint32_t length) noexcept override;
    uint64_t WatchNow() noexcept override;
    uint64_t WatchTableTime(uint32_t table) noexcept override;
    uint32_t WatchSend(const LumAddress& client, uint32_t length, const void* stream) noexcept override;
    bool WatchBusy() noexcept override;
    KepDynSymbol* WatchDynamic(uint32_t handle) noexcept override;
    void WatchRetain(uint32_t dynamicHandle) noexcept override;
    void WatchRelease(uint32_t dynamicHandle) noexcept override;
    void* WatchMap(uint32_t group, uint32_t offset, uint32_t* length) noexcept override;
    void WatchLock() noexcept override;
    void WatchUnlock() noexcept override;
    uint32_t WatchPairResultSize(KepDynSymbol* entry) noexcept override;
    uint32_t WatchCall(KepDynSymbol* entry, KepWatchCall which, bool takeLock, void* output, uint32_t* outputLength,
                       uint32_t* callResult) noexcept override;

private:
    CKepWatchServerR0& server_;
    uint32_t sequence_ = 0;
};

// One 0xF091 record per client.
struct KepWatchClientInfo {
    LumAddress address;
    uint32_t countAndTable;  // (notification count << 8) | table index
};

// The server's watch tables with their handle counter, tick and minimum
// stream size. The server calls these under its own mutex, so only its
// holder is ever inside; but a check or an add calls methods whose bodies
// may come back on that thread to delete, add, check or drop everything.
// So while any of them runs nothing of the tables is freed or moved: what is
// deleted is marked (it answers as deleted and sends nothing more) and goes
// when the outermost one ends.
class KepWatchTables {
public:
    explicit KepWatchTables(KepWatchHost& host) noexcept : host_(host) {}
    ~KepWatchTables() { Delete(); }
    KepWatchTables(const KepWatchTables&) = delete;
    KepWatchTables& operator=(const KepWatchTables&) = delete;

    // The registry value: at least 4096, at most what a frame can carry.
    void SetMinStreamSize(uint32_t value) noexcept;
    uint32_t MinStreamSize() const noexcept { return minStream_; }
    uint32_t GetTick() const noexcept { return tick_; }
    void SetTick(uint32_t tick) noexcept { tick_ = tick; }

    uint32_t Create(uint32_t tick, uint32_t maxIndex) noexcept;
    uint32_t Grow(uint32_t maxIndex) noexcept;
    // Every table with its clients; the handle counter starts again at 1.
    uint32_t Delete() noexcept;
    uint32_t Check(uint64_t time, uint32_t index) noexcept;

    // Table for a transmission mode and cycle time, or a code.
    uint32_t ChooseTable(uint32_t mode, uint32_t cycleTime, uint32_t* table) const noexcept;
    uint32_t Add(const LumAddress& client, uint32_t indexGroup, uint32_t indexOffset,
                 const KepNotificationAttrib& attributes, uint32_t dynamicHandle, IKepWatchListener* listener,
                 uint32_t level, uint32_t* handle) noexcept;
    uint32_t Remove(const LumAddress& client, uint32_t handle) noexcept;
    // A stream that came back with its first payload word.
    void Returned(const LumAddress& client, uint32_t firstWord) noexcept;
    bool Knows(const LumAddress& client) noexcept;
    // Clients over all tables and the sum of their notifications; with a
    // list of room entries, the first ones of them.
    void Describe(uint32_t* clients, uint32_t* notifications, KepWatchClientInfo* list = nullptr,
                  uint32_t room = 0) noexcept;

    uint32_t Count() const noexcept { return count_; }
    CKepWatchClients* Table(uint32_t index) const noexcept { return index < count_ ? tables_[index] : nullptr; }
    uint32_t NextHandle() const noexcept { return nextHandle_; }

    // Every client of a table checked at one time (the check's body of
    // CheckWatchTable, without its busy and index rules).
    uint32_t Walk(uint32_t table, uint64_t time) noexcept;

private:
    // One operation in progress on the holder's thread; the walk of a table
    // names it, others name none.
    static constexpr uint32_t kNoTable = 0xFFFFFFFFu;
    struct Frame {
        uint32_t table;
        Frame* outer;
    };
    class Busy {
    public:
        Busy(KepWatchTables& tables, uint32_t table) noexcept : t_(tables), f_{table, tables.frames_} {
            t_.frames_ = &f_;
        }
        ~Busy() { t_.Leave(f_); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        KepWatchTables& t_;
        Frame f_;
    };
    void Leave(Frame& frame) noexcept;
    bool Walking(uint32_t table) const noexcept;
    void Sweep() noexcept;
    void DestroyAll() noexcept;
    CKepWatchClient* Find(CKepWatchClients* table, const LumAddress& client, int32_t* at) noexcept;
    static void DestroyTable(CKepWatchClients* table) noexcept;

    Frame* frames_ = nullptr;
    bool unsettled_ = false;    // something marked waits for the outermost operation's end
    bool deleteLater_ = false;  // every table deleted while in use

    KepWatchHost& host_;
    CKepWatchClients** tables_ = nullptr;
    uint32_t count_ = 0;
    uint32_t nextHandle_ = 1;
    uint32_t tick_ = 0;
    uint32_t minStream_ = kKepWatchMinStream;
};
