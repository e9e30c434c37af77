#include "qxorvantakernel/base/xmlwriterbuffer.h"

#include <cstring>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelQxCom {

static_assert(kXmlCallbackFormat == (pugi::format_raw | pugi::format_no_empty_element_tags));

namespace {

// pugixml's pages and strings come from the framework allocator. Its hooks are
// global to the copy of pugixml they live in; that copy is linked statically
// and hidden inside this library, so no other library sees them. They are set
// while the library loads, before any document exists, so every block goes
// back to the allocator that made it.
struct XmlAllocationHooks {
    XmlAllocationHooks() noexcept { pugi::set_memory_management_functions(QxObjAlloc, QxObjFree); }
} g_xmlAllocationHooks;

uint64_t AddSaturated(uint64_t a, uint64_t b) noexcept { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

void XmlWriterBuffer::write(const void* data, size_t size) noexcept {
    if (status_ < 0) {
        // Keep counting, so the size field ends as what the whole text needs.
        size_ = AddSaturated(size_, size);
        return;
    }
    const uint64_t needed = AddSaturated(written_, size);
    if (!buffer_ || size_ == 0 || (!data && size != 0)) {
        status_ = ORV_E_INVALIDSTATE;
        size_ = needed;
        return;
    }
    if (needed > size_) {
        status_ = ORV_E_OUTPUTSIZE;
        size_ = needed;
        return;
    }
    if (size) std::memcpy(buffer_ + written_, data, size);
    written_ = needed;
}

HRESULT XmlWriterBuffer::SaveDocument(const pugi::xml_document& document, void* buffer, uint32_t& length) noexcept {
    // pugixml hands a longer text over in blocks: a buffer that holds only the
    // first ones would keep a prefix. Measure first, write only a text that fits.
    struct Counter : pugi::xml_writer {
        uint64_t bytes = 0;
        void write(const void*, size_t size) noexcept override { bytes = AddSaturated(bytes, size); }
    } counter;
    document.save(counter, "", kXmlCallbackFormat, pugi::encoding_utf8);
    const auto clamp = [](uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); };
    if (!buffer || length == 0 || counter.bytes > length) {
        const HRESULT hr = !buffer || length == 0 ? ORV_E_INVALIDSTATE : ORV_E_OUTPUTSIZE;
        length = clamp(counter.bytes);
        return hr;
    }
    XmlWriterBuffer writer(buffer, length);
    document.save(writer, "", kXmlCallbackFormat, pugi::encoding_utf8);
    length = clamp(writer.Size());
    return writer.Status();
}

}  // namespace QxOrvantaKernelQxCom
