/*
 * Samples watched values for peers and sends them as streams. KepWatchTables picks a table by
 * transmission mode; a table holds the clients, and a client holds its entries and one stream
 * buffer. A check walks one table: the due entries write their values into the client's buffer,
 * which is sent when an entry asks for a flush or room runs out. Entries are worked on as copies,
 * so a change counts only once stored back. As a sampled value may be a method that calls back in
 * here, removals are only marked during a use and carried out when the outermost one leaves.
 */
#include "framework/protocol/kepwatch.h"

#include <cstring>
#include <new>

#include "framework/protocol/kepdynpools.h"

namespace {

constexpr uint32_t kDynPair = 0x800;
constexpr uint32_t kDynBit = 0x1;

bool OnChangeMode(uint32_t mode) noexcept { return mode == 4 || mode == 6; }
bool OwnTableMode(uint32_t mode) noexcept { return mode >= 16 && mode <= 31; }
// The modes that CheckSampled accepts for array runs and whose entries AddEntry brings into step;
// the on-change modes 4 and 6 are in neither group.
bool CyclicLikeMode(uint32_t mode) noexcept { return mode == 3 || mode == 5 || OwnTableMode(mode); }

// Copied bytewise because stream positions have no alignment: a value of 3 bytes puts the next
// record at an odd address.
void PutU32(uint8_t* at, uint32_t v) noexcept { std::memcpy(at, &v, 4); }
void PutU64(uint8_t* at, uint64_t v) noexcept { std::memcpy(at, &v, 8); }
uint32_t GetU32(const uint8_t* at) noexcept {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// Euclid's steps: 4 and 6 go through (6, 4), (4, 2) and (2, 0) and give 2. A zero b gives a back.
uint64_t Gcd(uint64_t a, uint64_t b) noexcept {
    while (b) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

// ---- entry ----

uint32_t CKepWatchEntry::Init(uint32_t handle, uint32_t clientWord, uint32_t indexGroup, uint32_t indexOffset,
                              const KepNotificationAttrib& attributes, KepWatchHost* server, CKepWatchClient* client,
                              uint32_t dynamicHandle, uint32_t tick) noexcept {
    // Clears the fields not set below as well, so shadow_, pairSize_ and dynamicHandle_ mean
    // "none" and Release and Dispose can run after a failure at any later step.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    handle_ = handle;
    clientWord_ = clientWord;
    group_ = indexGroup;
    offset_ = indexOffset;
    mode_ = attributes.transMode;
    length_ = attributes.length;
    std::memcpy(reserved_, attributes.reserved, sizeof(reserved_));
    server_ = server;
    client_ = client;
    bitOffset_ = -1;

    KepDynSymbol* dynamic = dynamicHandle ? server->WatchDynamic(dynamicHandle) : nullptr;
    // A method or notification pair, also at the end of a chain, is called.
    const KepDynSymbol* called = dynamic ? KepMethodLink(dynamic) : nullptr;
    // An array run: element count and element size.
    if (dynamic && !called && KepArrayRun(dynamic, &samples_, &stride_)) {
        // For bits the run may begin inside a byte; the low three bits of the added offset say
        // where. A bitOffset_ of -1 means whole bytes.
        if (dynamic->flags & kDynBit) bitOffset_ = static_cast<int32_t>(dynamic->addedOffset & 7);
    }
    const uint32_t cycle = attributes.cycleTime;
    // Half a tick is taken off so that a check arriving slightly early still counts: cycle 100
    // with tick 10 gives 95, so 96 after the last check is due and 90 is not. Modes 5 and 6 need
    // no threshold, as ChooseTable turns their cycle time into a table number.
    threshold_ = (mode_ == 5 || mode_ == 6 || cycle <= tick) ? 0 : cycle - tick / 2;
    maxDelay_ = attributes.maxDelay;
    multiplier_ = 1;
    lastCheck_ = lastHeartbeat_ = server->WatchNow();

    uint32_t code = 0;
    // A cyclic entry keeps no shadow. With length 0 it makes one empty read, so that a bad address
    // fails here; with a length, the first read is left to the checks.
    if (!OnChangeMode(mode_)) {
        if (length_ == 0) {
            uint8_t none = 0;
            uint32_t zero = 0;
            code = server->WatchRead(group_, offset_, &zero, &none);
        }
    } else if (called && (called->flags & kDynPair)) {
        code = InitPair(dynamic);
    } else {
        code = InitShadow();
    }
    // On failure the dynamic handle is not yet retained, and dynamicHandle_ stays 0 so that
    // Release gives back nothing. A shadow already allocated is left to Dispose, which runs when
    // the dropped entry is settled.
    if (code) return code;
    if (called) {
        dynamicHandle_ = dynamicHandle;
        server->WatchRetain(dynamicHandle);
    }
    return 0;
}

// Watches a pair of methods: the answer of PairSecond tells whether something changed, and
// CheckOnChange calls PairFirst for the value only then. The shadow has two halves, the last
// answer in front and room for the next one behind it.
uint32_t CKepWatchEntry::InitPair(KepDynSymbol* dynamic) noexcept {
    const uint32_t size = server_->WatchPairResultSize(dynamic);
    if (size == 0) return KEPERR_INVALIDPARM;
    // Doubled in 64 bits: where size_t has 32 bits, 0x90000000 would wrap to 0x20000000 and the
    // block would be too small for the two halves. SIZE_MAX is asked for instead.
    shadow_ = static_cast<uint8_t*>(IrqMemAlloc(uint64_t{size} * 2 > SIZE_MAX ? SIZE_MAX : size_t{size} * 2));
    if (!shadow_) return KEPERR_NOMEMORY;
    pairSize_ = size;
    std::memset(shadow_, 0xFF, size);
    std::memset(shadow_ + size, 0, size);
    uint32_t length = size;
    uint32_t called = 0;
    const uint32_t code = server_->WatchCall(dynamic, KepWatchCall::PairSecond, true, shadow_, &length, &called);
    if (code) return code;
    // The inverted answer differs from the next one if that is unchanged, so the first comparison
    // reports a change. Setting the heartbeat back by a full period makes it due at once, and
    // changed_ lets it flush.
    if (called == 0) {
        for (uint32_t i = 0; i < size; ++i) shadow_[i] = static_cast<uint8_t>(~shadow_[i]);
        lastHeartbeat_ -= maxDelay_;
        changed_ = 1;
    }
    return 0;
}

// The shadow keeps what the first read delivered, not the length asked: a
// length beyond the value would otherwise hold memory for nothing.
uint32_t CKepWatchEntry::InitShadow() noexcept {
    // At least one byte is asked for, so length 0 still gets a block; CheckOnChange takes a null
    // shadow as a reason to end the entry.
    const uint32_t room = length_ ? length_ : 1;
    shadow_ = static_cast<uint8_t*>(IrqMemAlloc(room));
    if (!shadow_) return KEPERR_NOMEMORY;
    uint32_t size = length_;
    const uint32_t code = server_->WatchRead(group_, offset_, &size, shadow_);
    if (code) return code;
    // The reported size may be larger than the block; the loops below must stay inside it.
    if (size > length_) size = length_;
    // When the smaller block cannot be had, the larger one is kept, since its content is just as
    // good. length_ is not changed here, only shadowSize_.
    if (size < room) {
        // Where the value's size was not known beforehand.
        if (auto* fitted = static_cast<uint8_t*>(IrqMemAlloc(size ? size : 1))) {
            std::memcpy(fitted, shadow_, size);
            IrqMemFree(shadow_);
            shadow_ = fitted;
        }
    }
    shadowSize_ = size;
    // Inverted, so the first due check finds a change and sends.
    for (uint32_t i = 0; i < size; ++i) shadow_[i] = static_cast<uint8_t>(~shadow_[i]);
    // Counts the heartbeat as already due, so the first sample does not wait a whole maximum delay
    // in the buffer.
    lastHeartbeat_ -= maxDelay_;
    changed_ = 1;
    return 0;
}

// Copies of an entry share one shadow block, so this may run on one of them only; RemoveEntry does
// it just before the stored entry disappears.
void CKepWatchEntry::Dispose() noexcept {
    IrqMemFree(shadow_);
    shadow_ = nullptr;
}

void CKepWatchEntry::Release() noexcept {
    // One of a table gone names no entry of now: the release finds none.
    if (dynamicHandle_ && server_) server_->WatchRelease(dynamicHandle_);
    dynamicHandle_ = 0;
}

void CKepWatchEntry::Reset() noexcept {
    handle_ = 0xFFFFFFFFu;
    Dispose();
}

// Tells whether the stream should go out now. For on-change entries a period that passes without a
// written sample restarts the clock but asks for nothing. With maxDelay_ 100 and multiplier_ 3, a
// flush comes at most every 300.
uint32_t CKepWatchEntry::Heartbeat(uint64_t t, bool onChange) noexcept {
    const uint32_t period = maxDelay_ * multiplier_;
    if (t - lastHeartbeat_ < period) return 0;
    lastHeartbeat_ = t;
    if (!onChange) return kKepWatchFlush;
    const bool was = changed_ != 0;
    changed_ = 0;
    return was ? kKepWatchFlush : 0;
}

uint32_t CKepWatchEntry::ReadValue(uint32_t* size, void* output) noexcept {
    // An empty sample stands for a failed read: Pass puts it into the stream with size 0, so the
    // peer learns of it, and then drops the entry.
    if (server_->WatchRead(group_, offset_, size, output) != 0) {
        *size = 0;
        return kKepWatchWritten | kKepWatchFlush;
    }
    return 0;
}

// Chooses the check by mode; a mode outside these groups yields no samples. On entry *size is the
// room at output, on return the bytes written if kKepWatchWritten is set. Bits together with size
// 0 make Pass drop the entry.
uint32_t CKepWatchEntry::Check(uint64_t t, uint32_t* size, void* output) noexcept {
    if (IsFree()) return 0;
    if (mode_ == 3 || OwnTableMode(mode_)) return CheckCyclic(t, size, output);
    if (OnChangeMode(mode_)) return CheckOnChange(t, size, output);
    if (mode_ == 5) return CheckEvery(t, size, output);
    return 0;
}

// Steps before the value is read: false ends the check with *bits. A gated
// check waits for its threshold since the last check.
bool CKepWatchEntry::Due(uint64_t t, uint32_t* size, const void* output, bool onChange, bool gated,
                         uint32_t threshold, uint32_t* bits) noexcept {
    *bits = 0;
    // AddEntry may have rounded the last check up to a time still to come. The differences below
    // are unsigned and would turn huge, so such a check ends here.
    if (t < lastCheck_) return false;
    if (!output) {
        *size = 0;
        *bits = kKepWatchWritten | kKepWatchFlush;
        return false;
    }
    *bits = Heartbeat(t, onChange);
    // The heartbeat has been asked before this gate, so a check that is not yet due can still
    // return a flush for samples gathered earlier. Callers therefore return bits even when this
    // answers false.
    if (!gated) return true;
    if (t - lastCheck_ < threshold) return false;
    lastCheck_ = t;
    return true;
}

uint32_t CKepWatchEntry::CheckCyclic(uint64_t t, uint32_t* size, void* output) noexcept {
    uint32_t bits;
    if (!Due(t, size, output, false, true, threshold_, &bits)) return bits;
    KepDynSymbol* dynamic = Dynamic();
    // Unlike a failed read, a failed call leaves *size as it was and writes nothing, so the entry
    // is kept and tried again at a later check.
    if (dynamic) {
        uint32_t called = 0;
        uint32_t length = *size;
        if (server_->WatchCall(dynamic, KepWatchCall::Value, true, output, &length, &called) == 0 && called == 0 &&
            length > 0) {
            *size = length;
            bits |= kKepWatchWritten;
        }
        return bits;
    }
    if (const uint32_t failed = ReadValue(size, output)) return failed;
    if (*size) bits |= kKepWatchWritten;
    return bits;
}

// Without a gate, each check of the entry's table reads the value. ChooseTable has already placed
// the entry in the table that belongs to its cycle time, so the pace comes from the table.
uint32_t CKepWatchEntry::CheckEvery(uint64_t t, uint32_t* size, void* output) noexcept {
    uint32_t bits;
    if (!Due(t, size, output, false, false, 0, &bits)) return bits;
    if (const uint32_t failed = ReadValue(size, output)) return failed;
    if (*size) bits |= kKepWatchWritten;
    return bits;
}

uint32_t CKepWatchEntry::CheckOnChange(uint64_t t, uint32_t* size, void* output) noexcept {
    uint32_t bits;
    if (!Due(t, size, output, true, true, threshold_, &bits)) return bits;
    if (!shadow_) {
        // Its shadow could not be had: an empty sample, and the entry goes.
        *size = 0;
        return kKepWatchWritten | kKepWatchFlush;
    }
    // The new answer goes into the second half of the shadow, so a failed call leaves the last
    // good answer in front intact and the comparison is simply skipped.
    if (pairSize_) {
        KepDynSymbol* dynamic = Dynamic();
        if (!dynamic) return bits;
        uint32_t called = 0;
        uint32_t length = pairSize_;
        if (server_->WatchCall(dynamic, KepWatchCall::PairSecond, false, shadow_ + pairSize_, &length, &called) ||
            called)
            return bits;
        if (std::memcmp(shadow_, shadow_ + pairSize_, pairSize_) == 0) return bits;
        // The new answer has to become the old one here, or the same change would be reported
        // again at the next check.
        std::memcpy(shadow_, shadow_ + pairSize_, pairSize_);
        length = *size;
        if (server_->WatchCall(dynamic, KepWatchCall::PairFirst, false, output, &length, &called) == 0 &&
            called == 0) {
            *size = length;
            bits |= kKepWatchWritten;
            changed_ = 1;
        }
        return bits;
    }
    if (const uint32_t failed = ReadValue(size, output)) return failed;
    // The value may have become shorter or longer than at the first read; only the part that both
    // hold is compared. The value read stays at output even when it is unchanged, but without
    // kKepWatchWritten Pass does not advance and the next entry overwrites it.
    const uint32_t n = *size < shadowSize_ ? *size : shadowSize_;
    if (std::memcmp(shadow_, output, n) != 0) {
        std::memcpy(shadow_, output, n);
        bits |= kKepWatchWritten;
        changed_ = 1;
    }
    return bits;
}

// Finds the start of an array run: the dynamic entry's own pointer if it has one, otherwise a
// mapping of the whole run. The result is kept in data_ for the sample indexes after 0.
const void* CKepWatchEntry::SampleData() noexcept {
    KepDynSymbol* dynamic = server_->WatchDynamic(offset_);
    if (dynamic && dynamic->data) return data_ = dynamic->data;
    uint64_t want = uint64_t{length_} * samples_;
    // For bits the product counts bits and is rounded up to bytes: 12 bits need (12 + 7) / 8 = 2.
    if (bitOffset_ >= 0) want = (want + 7) / 8;
    data_ = nullptr;
    if (want > 0xFFFFFFFFu) return nullptr;
    uint32_t got = static_cast<uint32_t>(want);
    void* at = server_->WatchMap(group_, offset_, &got);
    // A shorter mapping is refused, since CheckSampled reads at positions across the whole run.
    if (at && got == want) data_ = at;
    return data_;
}

// Whether the first `end` bytes at the sample data lie in served memory. A
// run mapped here covers size x samples bytes, which the callers keep to; a
// dynamic entry's cached data pointer only the entry's own size, and a
// peer's length may ask for more.
bool CKepWatchEntry::Mapped(uint64_t end) noexcept {
    const KepDynSymbol* dynamic = server_->WatchDynamic(offset_);
    // A pointer other than the dynamic entry's came from WatchMap in SampleData, which has already
    // insisted on the full length.
    if (!dynamic || !dynamic->data || dynamic->data != data_) return true;
    const uint64_t want = uint64_t{dynamic->addedOffset} + end;
    // WatchMap takes a 32-bit length. Without this test the cast would cut a larger one down, and
    // the comparison with got would fail to notice a range never mapped.
    if (want > 0xFFFFFFFFu) return false;
    uint32_t got = static_cast<uint32_t>(want);
    return server_->WatchMap(dynamic->group, dynamic->offset, &got) && got == want;
}

// One sample of an array run: element by element over the sample indexes of a check, with
// sampleCount the common multiple of the clients' runs. An entry that is no run is handled at
// index 0 by the ordinary check.
uint32_t CKepWatchEntry::CheckSampled(uint64_t t, uint32_t* size, void* output, uint32_t sampleIndex,
                                      uint32_t sampleCount) noexcept {
    if (samples_ == 0) return sampleIndex == 0 ? Check(t, size, output) : 0;
    if (IsFree() || !CyclicLikeMode(mode_) || group_ != 0xF005 || sampleCount == 0) return 0;
    uint32_t bits;
    // Each sample gets its share of the threshold: 95 over 10 samples makes 9.
    if (!Due(t, size, output, false, true, threshold_ / samples_, &bits)) return bits;
    const uint8_t* data = static_cast<const uint8_t*>(sampleIndex == 0 ? SampleData() : data_);
    const uint64_t step = uint64_t{samples_} * sampleIndex;
    // A run with fewer samples than sampleCount takes part only at indexes that fall on one of its
    // elements. With 2 samples out of 4, index 1 gives step 2 and is skipped, while index 2 gives
    // step 4 and so element 1.
    if (!data || step % sampleCount != 0) return bits;
    const uint64_t position = uint64_t{stride_} * step / sampleCount;
    if (bitOffset_ >= 0) {
        // Positions of bit runs count bits. Position 6 behind bitOffset_ 3 is bit 9, which is bit
        // 1 of byte 1; the sample sent is one byte holding 0 or 1.
        const uint64_t bit = position + static_cast<uint64_t>(bitOffset_);
        if (bit >= uint64_t{samples_} * (length_ ? length_ : 1) || !Mapped(bit / 8 + 1)) return bits;
        static_cast<uint8_t*>(output)[0] = static_cast<uint8_t>((data[bit / 8] >> (bit % 8)) & 1);
        *size = 1;
        return bits | kKepWatchWritten;
    }
    const uint32_t n = *size < length_ ? *size : length_;
    // Checks the end of the element against the run as declared and against the memory served,
    // before a byte is copied.
    if (position + n > uint64_t{length_} * samples_ || !Mapped(position + n)) return bits;
    server_->WatchLock();
    std::memcpy(output, data + position, n);
    server_->WatchUnlock();
    *size = n;
    return bits | kKepWatchWritten;
}

// ---- client ----

CKepWatchClient::CKepWatchClient(const LumAddress& address, KepWatchHost* server, uint64_t maxStream) noexcept
    : address_(address), server_(server) {
    entries_ = new CKepWatchArray;
    // Both early returns leave the client without a buffer. Add asks Valid() and deletes such a
    // client before it gets into a table.
    if (maxStream + kKepWatchStreamExtra > kKepWatchStreamLimit) return;
    buffer_ = static_cast<uint8_t*>(IrqMemAlloc(static_cast<size_t>(maxStream + kKepWatchStreamExtra)));
    if (!buffer_) return;
    // The stamp count at the stream's start has to begin at zero, because closeStamp adds to what
    // it finds there.
    std::memset(buffer_, 0, kKepWatchStreamExtra);
    maxStream_ = maxStream;
    bufferSize_ = maxStream + kKepWatchStreamExtra;
}

CKepWatchClient::~CKepWatchClient() {
    if (entries_) {
        // From the back, as each removal moves the entries behind it down. RemoveEntry also gives
        // back the dynamic handle and the shadow, which deleting the array alone would not do.
        for (int32_t i = entries_->GetSize() - 1; i >= 0; --i) RemoveEntry(i);
        delete entries_;
    }
    IrqMemFree(buffer_);
    IrqMemFree(pending_);
    if (listener_) listener_->Release();
}

void CKepWatchClient::SetListener(IKepWatchListener* listener, uint32_t word) noexcept {
    // Taken before the old one is let go, so that setting the same listener again cannot release
    // its last reference in between.
    if (listener) listener->AddRef();
    if (listener_) listener_->Release();
    listener_ = listener;
    listenerWord_ = word;
}

bool CKepWatchClient::Grow(uint64_t maxStream) noexcept {
    // Enough room now, or a larger buffer already waiting for Settle. On failure below, both
    // buffers stay as they were.
    if (maxStream <= maxStream_ || maxStream <= pendingMax_) return true;
    if (maxStream + kKepWatchStreamExtra > kKepWatchStreamLimit) return false;
    auto* fresh = static_cast<uint8_t*>(IrqMemAlloc(static_cast<size_t>(maxStream + kKepWatchStreamExtra)));
    if (!fresh) return false;
    // A walk of this client may be writing into the buffer it has now.
    IrqMemFree(pending_);
    pending_ = fresh;
    pendingMax_ = maxStream;
    return true;
}

// Carries out what was put off: removes the dropped entries and puts the larger buffer in place.
// It may run only when no walk uses this client, because indexes shift and buffer_ changes.
void CKepWatchClient::Settle() noexcept {
    if (entries_) {
        for (int32_t i = entries_->GetSize() - 1; i >= 0 && dropped_; --i) {
            CKepWatchEntry entry{};
            if (entries_->GetAt(i, &entry) && entry.Dropped()) {
                RemoveEntry(i);
                --dropped_;
            }
        }
    }
    dropped_ = 0;
    if (!pending_) return;
    CLockScope<CCritSec> hold(lock_);
    // Samples gathered but not yet sent move along. position_ stays valid because the new buffer
    // is larger than the old one.
    std::memcpy(pending_, buffer_, static_cast<size_t>(position_));
    IrqMemFree(buffer_);
    buffer_ = pending_;
    pending_ = nullptr;
    maxStream_ = pendingMax_;
    bufferSize_ = pendingMax_ + kKepWatchStreamExtra;
    pendingMax_ = 0;
}

// Marks the client and its entries as gone without freeing anything. Find skips it from now on,
// the change of touched_ tells a running Pass to look at its entry again, and Sweep deletes the
// client later.
void CKepWatchClient::Doom() noexcept {
    doomed_ = true;
    ++touched_;
    CKepWatchEntry entry{};
    for (int32_t i = 0, n = entries_ ? entries_->GetSize() : 0; i < n; ++i) {
        if (entries_->GetAt(i, &entry) && !entry.Dropped()) {
            entry.Drop();
            entries_->SetAtGrow(i, entry);
            ++dropped_;
        }
    }
}

uint32_t CKepWatchClient::AddEntry(uint32_t handle, uint32_t clientWord, uint32_t indexGroup, uint32_t indexOffset,
                                   const KepNotificationAttrib& attributes, uint32_t dynamicHandle,
                                   uint32_t tick) noexcept {
    CKepWatchEntry entry{};
    // Its place, free and empty (never checked, never found by a delete)
    // while Init may run a method whose body comes back here.
    entry.SetHandle(0xFFFFFFFFu);
    // The index stays right throughout Init, because entries are removed only in Settle and others
    // are added behind this one.
    const int32_t at = entries_->Add(entry);
    if (at < 0) return KEPERR_NOMEMORY;
    const uint32_t code =
        entry.Init(handle, clientWord, indexGroup, indexOffset, attributes, server_, this, dynamicHandle, tick);
    if (code) {
        // A failed entry would only ever answer with an empty sample: it goes.
        entry.Drop();
        entries_->SetAtGrow(at, entry);
        ++dropped_;
        return code;
    }
    const uint32_t mode = entry.GetMode();
    // On-change entries are left as they are: rounding would undo the heartbeat that Init has set
    // back for their first sample.
    if (CyclicLikeMode(mode)) {
        // Entries of the same period check together.
        bool aligned = false;
        CKepWatchEntry other{};
        for (int32_t i = 0; i < at && !aligned; ++i) {
            if (entries_->GetAt(i, &other) && !other.Dropped() && !other.IsFree() &&
                other.GetMaxDelay() == entry.GetMaxDelay()) {
                entry.SetLastCheck(other.GetLastCheck());
                entry.SetLastHeartbeat(other.GetLastHeartbeat());
                aligned = true;
            }
        }
        const uint32_t delay = entry.GetMaxDelay();
        // Without a partner the times are rounded up to a multiple of the delay, so entries added
        // later meet on the same grid: with delay 100, 1234 becomes 1300. A delay of 0 must stay
        // out, as it would divide by zero.
        if (!aligned && delay >= 1 && delay <= 5000000) {
            auto up = [delay](uint64_t t) { return (t + delay - 1) / delay * delay; };
            entry.SetLastCheck(up(entry.GetLastCheck()));
            entry.SetLastHeartbeat(up(entry.GetLastHeartbeat()));
        }
    }
    // Its client dropped meanwhile (a returned stream, the tables deleted): it goes with it.
    CKepWatchEntry now{};
    if (entries_->GetAt(at, &now) && now.Dropped()) entry.Drop();
    entries_->SetAtGrow(at, entry);
    return 0;
}

// The copy holds the same handle and shadow pointer as the stored entry; both are given back
// before the slot goes, since afterwards nothing names them.
void CKepWatchClient::RemoveEntry(int32_t index) noexcept {
    CKepWatchEntry entry{};
    if (!entries_->GetAt(index, &entry)) return;
    entry.Release();
    entry.Dispose();
    entries_->RemoveAt(index);
}

// Answers 0 when notifications are left, 4 when this was the last one, so that the caller dooms
// the client, and 8 when the handle is not known here. The entry is only marked, as a walk may be
// standing on it.
uint32_t CKepWatchClient::DeleteEntry(uint32_t handle) noexcept {
    CKepWatchEntry entry{};
    for (int32_t i = 0, n = entries_->GetSize(); i < n; ++i) {
        if (entries_->GetAt(i, &entry) && !entry.Dropped() && !entry.IsFree() && entry.GetHandle() == handle) {
            entry.Drop();
            entries_->SetAtGrow(i, entry);
            ++dropped_;
            ++touched_;
            return Count() ? 0 : 4;
        }
    }
    return 8;
}

// Slows down the entry that last asked for a flush: its multiplier lengthens the period in
// Heartbeat. False once the multiplier passes 1000, upon which Returned gives the client up. With
// no such entry there is nothing to slow, and the client stays.
bool CKepWatchClient::StretchHeartbeat() noexcept {
    if (!flushHandle_) return true;
    CKepWatchEntry entry{};
    // Found by its handle: deletions before it move it to another index.
    for (int32_t i = 0, n = entries_->GetSize(); i < n; ++i) {
        if (!entries_->GetAt(i, &entry) || entry.Dropped() || entry.IsFree() || entry.GetHandle() != flushHandle_)
            continue;
        const uint32_t multiplier = entry.AddHeartbeatMultiplier(1);
        entries_->SetAtGrow(i, entry);
        ++touched_;
        return multiplier <= 1000;
    }
    return true;
}

void CKepWatchClient::Send() noexcept {
    // A client deleted during its own walk goes with its stream, as any deleted client.
    if (!doomed_) server_->WatchSend(address_, static_cast<uint32_t>(position_), buffer_);
    // The stream starts over even when nothing was sent, because Pass goes on writing and relies
    // on an empty buffer: the count is 4 bytes, so the first stamp begins at 4.
    PutU32(buffer_, 0);
    position_ = 4;
}

// One round over the entries at one sample index. The stamp count sits at
// the stream's start; position_ is behind the last closed stamp.
uint32_t CKepWatchClient::Pass(uint64_t time, uint32_t sampleIndex, uint32_t sampleCount, int32_t count,
                               bool* removed) noexcept {
    // A stream is the stamp count, then for each stamp the time (8 bytes) and sample count (4),
    // then for each sample handle, size and data. For one sample of 2 bytes in an empty stream the
    // stamp is at 4, the sample at 16, its data at 24, and closing sets position_ to 26.
    uint32_t result = 0;
    bool flush = false;
    uint32_t firstFlush = 0;
    uint64_t stamp = position_;
    uint64_t at = stamp + 12;
    uint32_t samples = 0;
    auto openStamp = [&] {
        PutU64(buffer_ + stamp, time);
        PutU32(buffer_ + stamp + 8, 0);
    };
    auto closeStamp = [&] {
        // Leaving position_ alone is enough to drop it: the next stamp is written over the same
        // bytes.
        if (samples == 0) return;  // an empty stamp is dropped
        PutU32(buffer_ + stamp + 8, samples);
        PutU32(buffer_, GetU32(buffer_) + 1);
        position_ = at;
        result |= kKepWatchWritten;
    };
    openStamp();
    CKepWatchEntry entry{};
    for (int32_t i = 0; i < count; ++i) {
        if (!entries_->GetAt(i, &entry) || entry.GetLength() == 0 || entry.Dropped()) continue;
        const uint64_t length = entry.GetLength();
        // The entry's full length is reserved together with the 8 bytes of its sample head, so the
        // check can write a whole value without asking for room again.
        if (at + 8 + length > bufferSize_) {
            closeStamp();
            if (GetU32(buffer_) == 0) continue;  // even an empty stream has no room for it
            Send();
            stamp = position_;
            at = stamp + 12;
            samples = 0;
            openStamp();
            // Tries the same entry again in the emptied stream. This cannot go on forever: if it
            // still does not fit, the stamp count is 0 and the test above moves on to the next
            // entry.
            --i;
            continue;
        }
        uint32_t size = entry.GetLength();
        // entry is a copy, and storing it back would undo what a called method changed in the
        // stored one. A different touched_ after the check shows that this has happened.
        const uint32_t touched = touched_;
        const uint32_t bits = entry.CheckSampled(time, &size, buffer_ + at + 8, sampleIndex, sampleCount);
        // The check may have called a method whose body deleted this
        // notification or stretched its heartbeat: what it wrote is not sent.
        if (touched != touched_) {
            CKepWatchEntry now{};
            if (entries_->GetAt(i, &now)) entry.KeepShared(now);
            if (entry.Dropped()) {
                entries_->SetAtGrow(i, entry);
                continue;
            }
        }
        // The first entry that asked is remembered as the one StretchHeartbeat slows down if the
        // peer returns the stream.
        if ((bits & kKepWatchFlush) && !firstFlush) firstFlush = entry.GetHandle();
        if (bits & kKepWatchFlush) flush = true;
        if (bits & kKepWatchWritten) {
            PutU32(buffer_ + at, entry.GetHandle());
            PutU32(buffer_ + at + 4, size);
            at += 8 + size;
            ++samples;
        }
        if (bits && size == 0) {
            // Settled once the walk is over: an add further out holds its place.
            entry.Drop();
            ++dropped_;
            *removed = true;
        }
        // Stores the new times, the changed mark and data_; without this the next check would
        // start from the old state.
        entries_->SetAtGrow(i, entry);
    }
    closeStamp();
    if (firstFlush) flushHandle_ = firstFlush;
    // No further stamp head would fit, so the stream goes out without waiting for a heartbeat.
    if (position_ + 12 >= bufferSize_) flush = true;
    if (flush && !doomed_) {
        if (GetU32(buffer_) != 0)
            Send();
        else
            result |= kKepWatchFlush;
    }
    return result;
}

uint32_t CKepWatchClient::CheckAndSend(uint64_t time) noexcept {
    if (!Valid()) return 0;
    if (listener_) listener_->AdjustTime(listenerWord_, &time);
    CLockScope<CCritSec> hold(lock_);
    bool removed = false;
    // Taken once for the whole check, so that entries added by a called method wait for the next
    // one in the later passes too.
    const int32_t count = entries_->GetSize();
    uint32_t result = Pass(time, 0, 1, count, &removed);

    // Several samples per check: the common multiple of the entries' counts.
    uint64_t lcm = 1;
    CKepWatchEntry entry{};
    for (int32_t i = 0, n = entries_->GetSize(); i < n; ++i) {
        if (entries_->GetAt(i, &entry) && entry.GetSamples() > 1) {
            // Divided first to keep the product small: 4 and 6 give 4 / 2 * 6 = 12. A multiple
            // beyond 32 bits ends the search, and then only the pass at index 0 is made.
            lcm = lcm / Gcd(lcm, entry.GetSamples()) * entry.GetSamples();
            if (lcm > 0xFFFFFFFFu) break;
        }
    }
    if (lcm > 1 && lcm <= 0xFFFFFFFFu) {
        const uint64_t period = server_->WatchSamplePeriod();
        if (period) {
            // Spreads the passes over the sample period: with a multiple of 12 and a period of
            // 12000, pass 3 is stamped 3000 after the first.
            for (uint32_t k = 1; k < lcm; ++k)
                result |= Pass(time + period / lcm * k, k, static_cast<uint32_t>(lcm), count, &removed);
        }
    }
    return result | (removed ? kKepWatchRemoved : 0);
}

// ---- tables ----

void KepWatchTables::SetMinStreamSize(uint32_t value) noexcept {
    // Held between the smallest stream and the limit less the extra bytes, so a client's buffer of
    // this size passes its own limit test. Clients that already exist keep their buffers.
    uint64_t size = value < kKepWatchMinStream ? kKepWatchMinStream : value;
    if (size + kKepWatchStreamExtra > kKepWatchStreamLimit) size = kKepWatchStreamLimit - kKepWatchStreamExtra;
    minStream_ = static_cast<uint32_t>(size);
}

uint32_t KepWatchTables::Create(uint32_t tick, uint32_t maxIndex) noexcept {
    // Tables deleted while in use are still there until that use ends.
    if (deleteLater_) return KEPERR_BUSY;
    // Tables already there are left alone: neither their number nor the tick changes, and the
    // answer is still 0.
    if (tables_) return 0;
    if (const uint32_t code = Grow(maxIndex)) return code;
    nextHandle_ = 1;
    tick_ = tick;
    return 0;
}

// Makes the tables 0 to maxIndex exist and never shrinks. Only the pointer array is replaced; the
// table objects stay where they are, so a walk that holds one is not disturbed.
uint32_t KepWatchTables::Grow(uint32_t maxIndex) noexcept {
    if (deleteLater_) return KEPERR_BUSY;
    const uint64_t count = uint64_t{maxIndex} + 1;
    if (count <= count_) return 0;
    if (count > 0x7FFFFFFF) return KEPERR_NOMEMORY;
    auto** tables = static_cast<CKepWatchClients**>(IrqMemAlloc(QxArrayBytes(count, sizeof(CKepWatchClients*))));
    if (!tables) return KEPERR_NOMEMORY;
    for (uint64_t i = count_; i < count; ++i) {
        void* block = IrqMemAlloc(sizeof(CKepWatchClients));
        tables[i] = block ? new (block) CKepWatchClients : nullptr;
        if (!tables[i]) {
            // Undoes only the tables made in this call; those before count_ still belong to the
            // old array, which remains in use.
            for (uint64_t j = count_; j < i; ++j) DestroyTable(tables[j]);
            IrqMemFree(tables);
            return KEPERR_NOMEMORY;
        }
    }
    if (count_) std::memcpy(tables, tables_, sizeof(CKepWatchClients*) * count_);
    IrqMemFree(tables_);
    tables_ = tables;
    count_ = static_cast<uint32_t>(count);
    return 0;
}

void KepWatchTables::DestroyTable(CKepWatchClients* table) noexcept {
    if (!table) return;
    for (int32_t i = 0, n = table->GetSize(); i < n; ++i) delete table->GetAt(i);
    // The table was built by placement in an IrqMemAlloc block, so its destructor is called by
    // hand and the block goes back the same way.
    table->~CKepWatchClients();
    IrqMemFree(table);
}

// Goes through the uses now running, from the innermost outwards, since a walk may be hidden below
// an add or a delete made by its methods.
bool KepWatchTables::Walking(uint32_t table) const noexcept {
    for (const Frame* f = frames_; f; f = f->outer)
        if (f->table == table) return true;
    return false;
}

void KepWatchTables::Leave(Frame& frame) noexcept {
    // The outermost one settles, still counted as running: what the
    // settling itself sets off (a listener or an entry let go) is marked
    // again and settled in the next round.
    while (!frame.outer && (deleteLater_ || unsettled_)) {
        if (deleteLater_)
            DestroyAll();
        else
            Sweep();
    }
    frames_ = frame.outer;
}

void KepWatchTables::Sweep() noexcept {
    // Cleared before the work, so that a mark set while clients are let go survives and brings
    // another round in Leave.
    unsettled_ = false;
    for (uint32_t t = 0; t < count_; ++t) {
        CKepWatchClients* table = tables_[t];
        for (int32_t i = table ? table->GetSize() - 1 : -1; i >= 0; --i) {
            CKepWatchClient* client = table->GetAt(i);
            if (!client) continue;
            if (client->Doomed()) {
                // Out of the table before it is deleted, so that calls set off by its destructor
                // do not find a half-destroyed client.
                table->RemoveAt(i);
                delete client;
            } else if (client->Unsettled()) {
                client->Settle();
            }
            // A removal set off above may have shrunk the table.
            if (i > table->GetSize()) i = table->GetSize();
        }
    }
}

void KepWatchTables::DestroyAll() noexcept {
    // Both marks are cleared first: a mark set while the clients go then belongs to the next
    // round.
    deleteLater_ = false;
    unsettled_ = false;
    // Taken out first: whatever the clients' going sets off finds no tables.
    CKepWatchClients** tables = tables_;
    const uint32_t count = count_;
    tables_ = nullptr;
    count_ = 0;
    nextHandle_ = 1;
    for (uint32_t i = 0; i < count; ++i) DestroyTable(tables[i]);
    IrqMemFree(tables);
}

// Dooms the clients at once but leaves the tables in place; DestroyAll frees them when the
// outermost use ends. Until then Create, Grow, Add and walks answer KEPERR_BUSY.
uint32_t KepWatchTables::Delete() noexcept {
    Busy busy(*this, kNoTable);
    uint32_t code = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        if (!tables_[i]) {
            code = KEPERR_NOMEMORY;
            continue;
        }
        for (int32_t c = 0, n = tables_[i]->GetSize(); c < n; ++c)
            if (CKepWatchClient* client = tables_[i]->GetAt(c)) client->Doom();
    }
    if (tables_) deleteLater_ = true;
    nextHandle_ = 1;
    return code;
}

uint32_t KepWatchTables::Check(uint64_t time, uint32_t index) noexcept {
    if (host_.WatchBusy()) return KEPERR_BUSY;
    if (!tables_) return KEPERR_NOTINIT;
    // Callers count from 0 while table 0 is not walked from here, so index 0 means table 1. The
    // sum is made in 64 bits so that 0xFFFFFFFF does not come out as 0.
    const uint64_t table = uint64_t{index} + 1;
    if (table >= count_) return KEPERR_INVALIDPARM;
    CKepWatchClients* clients = tables_[table];
    if (!tables_[0] || !clients) return KEPERR_NOTINIT;
    if (clients->GetSize() == 0) return 0;
    if (time == 0) time = host_.WatchTableTime(static_cast<uint32_t>(table));
    return Walk(static_cast<uint32_t>(table), time);
}

// Checks the clients of one table in order. The answer is 0 even when single entries fail, since
// those failures travel in the streams.
uint32_t KepWatchTables::Walk(uint32_t table, uint64_t time) noexcept {
    // A check that a body of this walk asks for again would write into the
    // streams this one has open.
    if (Walking(table) || deleteLater_) return KEPERR_BUSY;
    CKepWatchClients* clients = Table(table);
    if (!clients) return KEPERR_NOTINIT;
    Busy busy(*this, table);
    // Clients added meanwhile wait for the next check; none is removed before the end.
    for (int32_t i = 0, n = clients->GetSize(); i < n; ++i) {
        CKepWatchClient* client = clients->GetAt(i);
        if (!client || client->Doomed()) continue;
        client->CheckAndSend(time);
        if (client->Unsettled()) unsettled_ = true;  // entries whose read failed
        if (deleteLater_) break;
    }
    return 0;
}

// Modes 5 and 6 use the cycle time as the index that Check is called with, so 2 leads to table 3.
// Modes 16 to 31 get tables 1 to 16, and the remaining ones share table 1.
uint32_t KepWatchTables::ChooseTable(uint32_t mode, uint32_t cycleTime, uint32_t* table) const noexcept {
    if (deleteLater_) return KEPERR_BUSY;
    if (!tables_) return KEPERR_NOTINIT;
    uint64_t index = 1;
    if (mode == 5 || mode == 6)
        index = uint64_t{cycleTime} + 1;  // 0xFFFFFFFF must not wrap to table 0
    else if (OwnTableMode(mode))
        index = mode - 15;
    if (index >= count_) return KEPERR_INVALIDPARM;
    if (!tables_[index]) return KEPERR_NOTINIT;
    *table = static_cast<uint32_t>(index);
    return 0;
}

CKepWatchClient* KepWatchTables::Find(CKepWatchClients* table, const LumAddress& client, int32_t* at) noexcept {
    for (int32_t i = 0, n = table ? table->GetSize() : 0; i < n; ++i) {
        CKepWatchClient* c = table->GetAt(i);
        // Doomed clients are passed over, so an address can subscribe again while its old client
        // still waits to be swept.
        if (c && !c->Doomed() && c->Address() == client) {
            if (at) *at = i;
            return c;
        }
    }
    return nullptr;
}

uint32_t KepWatchTables::Add(const LumAddress& client, uint32_t indexGroup, uint32_t indexOffset,
                             const KepNotificationAttrib& attributes, uint32_t dynamicHandle,
                             IKepWatchListener* listener, uint32_t level, uint32_t* handle) noexcept {
    // Keeps clients and entries in place while Init may run a method that comes back in here.
    Busy busy(*this, kNoTable);
    uint32_t index = 0;
    if (const uint32_t code = ChooseTable(attributes.transMode, attributes.cycleTime, &index)) return code;
    CKepWatchClients* table = tables_[index];
    if (uint64_t{attributes.length} + kKepWatchStreamExtra > kKepWatchStreamLimit) return KEPERR_INVALIDWATCHSIZE;
    // What the notification holds, its client's stream buffer included, is
    // sized by what it can send: never more than the value where its size is known.
    KepNotificationAttrib fitted = attributes;
    if (fitted.length) {
        const uint32_t size = host_.WatchSize(indexGroup, indexOffset, fitted.length);
        // A size of 0 becomes 1, because Pass skips entries of length 0 and the notification would
        // stay silent.
        if (size < fitted.length) fitted.length = size ? size : 1;
    }
    const uint64_t length = fitted.length;
    int32_t at = -1;
    CKepWatchClient* watcher = Find(table, client, &at);
    const bool fresh = watcher == nullptr;
    if (fresh) {
        // Room for the longest value or the minimum stream, whichever is larger; with the larger
        // stream, several samples can gather before a send.
        watcher = new CKepWatchClient(client, &host_, length > minStream_ ? length : minStream_);
        if (!watcher || !watcher->Valid()) {
            delete watcher;
            return KEPERR_NOMEMORY;
        }
        at = table->GetSize();
        if (!table->SetAtGrow(at, watcher)) {
            delete watcher;
            return KEPERR_NOMEMORY;
        }
    } else if (length == 0 || !watcher->Grow(length)) {
        return KEPERR_INVALIDWATCHSIZE;
    }
    // 0 means "no handle" in Pass and StretchHeartbeat, so a counter that has wrapped to it
    // answers KEPERR_NOMOREHDLS. A handle drawn for an add that then fails is not handed back.
    const uint32_t drawn = nextHandle_++;
    uint32_t code = drawn == 0 ? KEPERR_NOMOREHDLS : 0;
    if (code == 0) {
        if (listener && level) watcher->SetListener(listener, level);
        code = watcher->AddEntry(drawn, 0, indexGroup, indexOffset, fitted, dynamicHandle, tick_);
    }
    if (code && watcher->Count() == 0) {
        // Also one that Init's method emptied of its other notifications.
        watcher->Doom();
        unsettled_ = true;
    } else if (watcher->Unsettled()) {
        unsettled_ = true;
    }
    if (code == 0) *handle = drawn;
    return code;
}

// One address may have a client in several tables, so an answer of 8 only moves the search on to
// the next table.
uint32_t KepWatchTables::Remove(const LumAddress& client, uint32_t handle) noexcept {
    if (!tables_) return KEPERR_NOTINIT;
    Busy busy(*this, kNoTable);
    for (uint32_t t = 0; t < count_; ++t) {
        CKepWatchClient* watcher = Find(tables_[t], client, nullptr);
        if (!watcher) continue;
        const uint32_t answer = watcher->DeleteEntry(handle);
        if (answer == 8) continue;
        if (answer == 4) watcher->Doom();
        unsettled_ = true;
        return 0;
    }
    return KEPERR_NOTIFYHNDINVALID;
}

// Handles a stream that came back from the peer. The word 0x502 slows the heartbeat and keeps the
// client until its multiplier runs out; another word dooms it. Only the first table that holds the
// address is treated.
void KepWatchTables::Returned(const LumAddress& client, uint32_t firstWord) noexcept {
    Busy busy(*this, kNoTable);
    for (uint32_t t = 0; t < count_; ++t) {
        CKepWatchClient* watcher = Find(tables_[t], client, nullptr);
        if (!watcher) continue;
        if (firstWord == 0x502 && watcher->StretchHeartbeat()) return;
        watcher->Doom();
        unsettled_ = true;
        return;
    }
}

bool KepWatchTables::Knows(const LumAddress& client) noexcept {
    for (uint32_t t = 0; t < count_; ++t) {
        if (Find(tables_[t], client, nullptr)) return true;
    }
    return false;
}

void KepWatchTables::Describe(uint32_t* clients, uint32_t* notifications, KepWatchClientInfo* list,
                              uint32_t room) noexcept {
    uint32_t c = 0;
    uint32_t sum = 0;
    for (uint32_t t = 0; t < count_; ++t) {
        CKepWatchClients* table = tables_[t];
        for (int32_t i = 0, n = table ? table->GetSize() : 0; i < n; ++i) {
            CKepWatchClient* watcher = table->GetAt(i);
            if (!watcher || watcher->Doomed()) continue;
            const uint32_t count = static_cast<uint32_t>(watcher->Count());
            // Packs the notification count above the low 8 bits of the table number: 3
            // notifications in table 1 give 0x301. Clients beyond room are still counted, so a
            // call without a list tells how much room is needed.
            if (list && c < room) list[c] = KepWatchClientInfo{watcher->Address(), (count << 8) | (t & 0xFF)};
            ++c;
            sum += count;
        }
    }
    *clients = c;
    *notifications = sum;
}
