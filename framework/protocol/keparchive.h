// Archives of the protocol server's retain data: a typed serialiser over a
// buffer (little-endian values, no tags, no padding), one bound to a stream
// interface that takes and gives blocks by stream id, and a two-word object
// that serialises itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/qxhost.h"

// The stream the archive writes to and reads from (the control object's own).
constexpr GUID IID_IQxComArchiveServer = {0x00000049, 0x0000, 0x0000, {0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64}};
struct IQxComArchiveServer : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    virtual HRESULT WriteArchive(uint32_t streamId, const void* data, uint32_t length) noexcept = 0;  // 5
    // length: in, the room of the buffer; out, the bytes delivered.
    virtual HRESULT ReadArchive(uint32_t streamId, void* buffer, uint32_t* length) noexcept = 0;  // 6
};

constexpr uint32_t KEP_ARCHIVE_STORING = 0x1;
constexpr uint32_t KEP_ARCHIVE_LOADING = 0x2;
constexpr uint32_t KEP_ARCHIVE_NOFLUSH = 0x4;  // no flush at destruction

class CKepArchive {
public:
    virtual ~CKepArchive() = default;

    // Insert: the value's bytes through Write. Paired kinds write the same bytes.
    virtual CKepArchive& InsertInt(int32_t v) noexcept;
    virtual CKepArchive& InsertInt64(int64_t v) noexcept;
    virtual CKepArchive& InsertBool(bool v) noexcept;
    virtual CKepArchive& InsertDouble(double v) noexcept;
    virtual CKepArchive& InsertFloat(float v) noexcept;
    virtual CKepArchive& InsertInt32(int32_t v) noexcept;
    virtual CKepArchive& InsertUInt32(uint32_t v) noexcept;
    virtual CKepArchive& InsertInt16(int16_t v) noexcept;
    virtual CKepArchive& InsertUInt16(uint16_t v) noexcept;
    virtual CKepArchive& InsertInt8(int8_t v) noexcept;
    virtual CKepArchive& InsertUInt8(uint8_t v) noexcept;
    virtual CKepArchive& InsertLong(int32_t v) noexcept;
    virtual CKepArchive& InsertULong(uint32_t v) noexcept;
    // Extract: the same kinds through Read; a target is left alone unless all
    // its bytes were read.
    virtual CKepArchive& ExtractInt(int32_t& v) noexcept;
    virtual CKepArchive& ExtractInt64(int64_t& v) noexcept;
    virtual CKepArchive& ExtractBool(bool& v) noexcept;
    virtual CKepArchive& ExtractDouble(double& v) noexcept;
    virtual CKepArchive& ExtractFloat(float& v) noexcept;
    virtual CKepArchive& ExtractInt32(int32_t& v) noexcept;
    virtual CKepArchive& ExtractUInt32(uint32_t& v) noexcept;
    virtual CKepArchive& ExtractInt16(int16_t& v) noexcept;
    virtual CKepArchive& ExtractUInt16(uint16_t& v) noexcept;
    virtual CKepArchive& ExtractInt8(int8_t& v) noexcept;
    virtual CKepArchive& ExtractUInt8(uint8_t& v) noexcept;
    virtual CKepArchive& ExtractLong(int32_t& v) noexcept;
    virtual CKepArchive& ExtractULong(uint32_t& v) noexcept;

    virtual uint8_t* GetBuffer() noexcept { return start_; }
    // Bytes copied (or skipped, for a null destination); stops at the first error.
    virtual uint32_t Read(void* destination, uint32_t n) noexcept;
    virtual uint32_t Write(const void* source, uint32_t n) noexcept;
    virtual void Flush() noexcept = 0;
    virtual uint32_t Fill() noexcept = 0;
    virtual uint32_t FillBuffer() noexcept = 0;
    virtual void FlushBuffer() noexcept = 0;
    virtual bool IsStoring() noexcept { return (mode_ & KEP_ARCHIVE_STORING) != 0; }
    virtual bool IsLoading() noexcept { return (mode_ & KEP_ARCHIVE_LOADING) != 0; }
    virtual uint32_t GetError() noexcept { return error_; }
    virtual bool IsBufferEmpty() noexcept;
    virtual uint32_t GetUsed() noexcept { return static_cast<uint32_t>(pos_ - start_); }

protected:
    explicit CKepArchive(uint32_t mode) noexcept : mode_(mode) {}
    CKepArchive(const CKepArchive&) = delete;
    CKepArchive& operator=(const CKepArchive&) = delete;

    template <class T>
    CKepArchive& Put(T v) noexcept {
        Write(&v, sizeof(v));
        return *this;
    }
    template <class T>
    CKepArchive& Get(T& v) noexcept {
        T read;
        if (Read(&read, sizeof(read)) == sizeof(read)) v = read;
        return *this;
    }

    uint32_t mode_;
    uint32_t size_ = 0;
    uint8_t* pos_ = nullptr;
    uint8_t* end_ = nullptr;
    uint8_t* start_ = nullptr;
    uint32_t error_ = 0;
};

class CR0Archive : public CKepArchive {
public:
    CR0Archive(IQxComArchiveServer* stream, uint32_t streamId, uint32_t mode, uint32_t bufferSize) noexcept;
    CR0Archive(IQxComArchiveServer* stream, uint32_t mode, uint32_t bufferSize) noexcept
        : CR0Archive(stream, 0, mode, bufferSize) {}
    // Flushes a storing archive (unless told not to), frees the buffer, releases the stream.
    ~CR0Archive() override;

    void Flush() noexcept override;
    uint32_t Fill() noexcept override;
    uint32_t FillBuffer() noexcept override { return Fill(); }
    void FlushBuffer() noexcept override { Flush(); }

    virtual bool EnsureCapacity(uint32_t n) noexcept;
    virtual bool EnsureAvailable(uint32_t n) noexcept;
    virtual const uint8_t* Take(uint32_t n) noexcept;
    virtual bool Peek(void* destination, uint32_t n) noexcept;
    virtual void Reset() noexcept;

    uint32_t BufferSize() const noexcept { return size_; }

protected:
    uint32_t Buffered() const noexcept { return static_cast<uint32_t>(end_ - pos_); }

    IQxComArchiveServer* stream_;
    uint64_t reserved_ = 0;
    uint32_t streamId_;
};

class CKepObject {
public:
    virtual ~CKepObject() = default;
    // Storing: the second word, then the first; loading the same order back.
    virtual void Serialize(CKepArchive& archive) noexcept;

    uint32_t word0 = 0;
    uint32_t word1 = 1;
};
