// Output sink between pugixml's document save and a buffer the caller of a
// parameter callback provides. Successive blocks are appended; once one does
// not fit, nothing more is copied and the size field counts the bytes the
// whole text needs, so a caller can ask for the size with an empty buffer.
//
// pugixml is linked statically into the deliverable and its allocation hooks
// are set to the framework allocator when the library loads (see the .cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <pugixml.hpp>

#include "framework/qxhost.h"

namespace QxOrvantaKernelQxCom {

class XmlWriterBuffer : public pugi::xml_writer {
public:
    XmlWriterBuffer(void* buffer, uint64_t size) noexcept
        : buffer_(static_cast<uint8_t*>(buffer)), size_(size) {}

    void write(const void* data, size_t size) noexcept override;

    // 0, 0xA2043004 (buffer too small) or 0xA2043014 (no buffer).
    HRESULT Status() const noexcept { return status_; }
    // The caller's buffer size after a save without failure, else the bytes needed.
    uint64_t Size() const noexcept { return size_; }
    // Bytes copied into the buffer so far.
    uint64_t Written() const noexcept { return written_; }

    // Saves a document the way the parameter callbacks hand it out: no
    // indentation, raw output without empty-element tags, UTF-8. The length
    // is the buffer size on the way in and, after a failure, the bytes
    // needed on the way out. No terminating zero is written, and a buffer
    // too small for the whole text is left untouched.
    static HRESULT SaveDocument(const pugi::xml_document& document, void* buffer, uint32_t& length) noexcept;

private:
    HRESULT status_ = S_OK;
    uint8_t* buffer_;
    uint64_t size_;
    uint64_t written_ = 0;
};

// Format flags of SaveDocument: format_raw | format_no_empty_element_tags.
constexpr unsigned int kXmlCallbackFormat = 132;

}  // namespace QxOrvantaKernelQxCom
