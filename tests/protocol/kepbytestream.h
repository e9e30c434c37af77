// An archive stream over bytes in memory: a write appends, a read goes on
// where the last one ended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/protocol/keparchive.h"

namespace qxprotocoltest {

// Reads and writes share `bytes` but not a position: WriteArchive always extends the end, while
// ReadArchive moves `at`, which must never exceed bytes.size(). A read past the end still returns
// S_OK and reports the shortfall through *length: with 10 bytes held and `at` at 8, a request for
// 4 copies 2 and sets *length to 2, and the next one yields 0. AddRef and Release count nothing,
// so whoever created the object decides its lifetime.
class ByteStream final : public IQxComArchiveServer {
public:
    ByteStream() = default;
    explicit ByteStream(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOINTERFACE; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
    HRESULT WriteArchive(uint32_t, const void* data, uint32_t length) noexcept override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + length);
        return S_OK;
    }
    HRESULT ReadArchive(uint32_t, void* buffer, uint32_t* length) noexcept override {
        const uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(bytes.size() - at));
        if (n) std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        *length = n;
        return S_OK;
    }
    void Rewind() { at = 0; }

    std::vector<uint8_t> bytes;
    size_t at = 0;
};

}  // namespace qxprotocoltest
