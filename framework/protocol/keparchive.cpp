/*
 * Turns typed values into a byte stream and back through a buffer. Write and Read copy between the
 * caller and the space from pos_ to end_, and ask for a flush or a fill when it runs out.
 * CR0Archive owns such a buffer and exchanges its content with a reference-counted stream object.
 * The first error stays in error_ and stops further transfers, so a chain of calls can be checked
 * once at its end.
 */
#include "framework/protocol/keparchive.h"

#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/qxmem.h"

CKepArchive& CKepArchive::InsertInt(int32_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertInt64(int64_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertBool(bool v) noexcept { return Put(static_cast<uint8_t>(v ? 1 : 0)); }
CKepArchive& CKepArchive::InsertDouble(double v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertFloat(float v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertInt32(int32_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertUInt32(uint32_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertInt16(int16_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertUInt16(uint16_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertInt8(int8_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertUInt8(uint8_t v) noexcept { return Put(v); }
// Long is fixed at 32 bits here, so the stream does not depend on the platform's own long.
CKepArchive& CKepArchive::InsertLong(int32_t v) noexcept { return Put(v); }
CKepArchive& CKepArchive::InsertULong(uint32_t v) noexcept { return Put(v); }

CKepArchive& CKepArchive::ExtractInt(int32_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractInt64(int64_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractBool(bool& v) noexcept {
    uint8_t b = 0;
    // Any non-zero byte counts as true. If the read fails, v keeps its old value.
    if (Read(&b, 1) == 1) v = b != 0;
    return *this;
}
CKepArchive& CKepArchive::ExtractDouble(double& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractFloat(float& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractInt32(int32_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractUInt32(uint32_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractInt16(int16_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractUInt16(uint16_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractInt8(int8_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractUInt8(uint8_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractLong(int32_t& v) noexcept { return Get(v); }
CKepArchive& CKepArchive::ExtractULong(uint32_t& v) noexcept { return Get(v); }

uint32_t CKepArchive::Write(const void* source, uint32_t n) noexcept {
    const auto* src = static_cast<const uint8_t*>(source);
    uint32_t done = 0;
    // With 4 bytes of room, an 8-byte buffer and n = 10, this copies 4, flushes, then copies 6. On
    // an error the result is smaller than n.
    while (n > done && error_ == 0) {
        const uint32_t room = static_cast<uint32_t>(end_ - pos_);
        const uint32_t chunk = n - done < room ? n - done : room;
        if (chunk) std::memcpy(pos_, src + done, chunk);
        pos_ += chunk;
        done += chunk;
        if (n > done) {
            FlushBuffer();
            // A flush that made no room would be called for ever.
            if (error_ == 0 && pos_ == end_) error_ = KEPERR_NOMEMORY;
        }
    }
    return done;
}

uint32_t CKepArchive::Read(void* destination, uint32_t n) noexcept {
    auto* dst = static_cast<uint8_t*>(destination);
    uint32_t done = 0;
    while (n > done && error_ == 0) {
        const uint32_t have = static_cast<uint32_t>(end_ - pos_);
        const uint32_t chunk = n - done < have ? n - done : have;
        // A null destination skips the bytes: they are consumed and counted but not copied.
        if (chunk && dst) std::memcpy(dst + done, pos_, chunk);
        pos_ += chunk;
        done += chunk;
        if (n > done) {
            FillBuffer();
            if (error_ == 0 && pos_ == end_) error_ = KEPERR_NOMEMORY;
        }
    }
    return done;
}

bool CKepArchive::IsBufferEmpty() noexcept { return IsLoading() ? pos_ == end_ : pos_ == start_; }

// ---- CR0Archive ----

CR0Archive::CR0Archive(IQxComArchiveServer* stream, uint32_t streamId, uint32_t mode, uint32_t bufferSize) noexcept
    : CKepArchive(mode), stream_(stream), streamId_(streamId) {
    if (stream_) stream_->AddRef();
    start_ = bufferSize ? static_cast<uint8_t*>(MemAlloc(bufferSize)) : nullptr;
    // Without a buffer the size is 0, so the first transfer of a byte or more ends in an error
    // instead of touching memory.
    size_ = start_ ? bufferSize : 0;
    if (IsLoading()) {
        // When loading, end_ marks the end of the data received, so an empty range makes the first
        // read fill. When storing, it marks the end of the buffer.
        pos_ = end_ = start_;
    } else {
        pos_ = start_;
        end_ = start_ + size_;
    }
}

CR0Archive::~CR0Archive() {
    // Has to run before the buffer is freed and the stream released. An error here can no longer
    // be seen, so call Flush beforehand if the outcome matters.
    if ((mode_ & KEP_ARCHIVE_STORING) && !(mode_ & KEP_ARCHIVE_NOFLUSH)) Flush();
    MemFree(start_);
    start_ = pos_ = end_ = nullptr;
    if (stream_) stream_->Release();
}

void CR0Archive::Flush() noexcept {
    if (error_ != 0) return;
    if (stream_) error_ = KepResultToCode(stream_->WriteArchive(streamId_, start_, GetUsed()));
    // Also done after a failed write: those bytes are not kept for another try.
    pos_ = start_;
}

uint32_t CR0Archive::Fill() noexcept {
    if (error_ != 0) return 0;
    const uint32_t unread = Buffered();
    // Old and new place may overlap, hence memmove. With size 16 and 6 unread bytes at offset 10,
    // they move to offset 0 and leave room for 10.
    if (unread && pos_ != start_) std::memmove(start_, pos_, unread);
    pos_ = start_;
    end_ = start_ + unread;
    const uint32_t room = size_ - unread;
    if (room == 0) {
        // Nothing can be added: the caller would wait for ever.
        error_ = KEPERR_NOMEMORY;
        return 0;
    }
    uint32_t delivered = room;
    if (!stream_) {
        delivered = 0;
    } else {
        error_ = KepResultToCode(stream_->ReadArchive(streamId_, end_, &delivered));
        // A count larger than the room offered is treated as nothing delivered, which keeps end_
        // inside the buffer.
        if (error_ != 0 || delivered > room) delivered = 0;
    }
    if (error_ == 0 && delivered == 0) error_ = KEPERR_NOTFOUND;
    end_ += delivered;
    return delivered;
}

bool CR0Archive::EnsureCapacity(uint32_t n) noexcept {
    if (n <= size_) return true;
    if (!IsLoading()) return false;
    auto* grown = static_cast<uint8_t*>(MemAlloc(n));
    if (!grown) return false;
    const uint32_t unread = Buffered();
    // Unread bytes go to the tail: growing to 32 with 6 unread puts pos_ at offset 26. The next
    // Fill moves them to the front.
    if (unread) std::memcpy(grown + n - unread, pos_, unread);
    MemFree(start_);
    start_ = grown;
    size_ = n;
    end_ = start_ + n;
    pos_ = end_ - unread;
    return true;
}

bool CR0Archive::EnsureAvailable(uint32_t n) noexcept {
    if (!IsLoading() || !EnsureCapacity(n)) return false;
    // Only one fill is tried. If it delivers too little the call returns false, and the bytes
    // received stay buffered.
    if (Buffered() < n) Fill();
    return Buffered() >= n;
}

const uint8_t* CR0Archive::Take(uint32_t n) noexcept {
    if (!EnsureAvailable(n)) return nullptr;
    // Points into the archive's own buffer, so it is valid only until the next fill, growth or
    // destruction.
    const uint8_t* p = pos_;
    pos_ += n;
    return p;
}

// Leaves pos_ on the same data and, unlike Take, never grows the buffer, so n above size_ cannot
// succeed.
bool CR0Archive::Peek(void* destination, uint32_t n) noexcept {
    if (Buffered() < n) Fill();
    if (Buffered() < n) return false;
    if (n) std::memcpy(destination, pos_, n);
    return true;
}

// Discards unread or unflushed bytes; error_ stays as it is.
void CR0Archive::Reset() noexcept { pos_ = IsLoading() ? end_ : start_; }

// ---- CKepObject ----

void CKepObject::Serialize(CKepArchive& archive) noexcept {
    // Both branches must keep the same order, word1 before word0, or the two values come back
    // swapped.
    if (archive.IsStoring()) {
        archive.InsertUInt32(word1).InsertUInt32(word0);
    } else {
        archive.ExtractUInt32(word1).ExtractUInt32(word0);
    }
}
