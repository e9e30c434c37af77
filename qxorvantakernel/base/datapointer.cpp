/*
 * Keeps a link to memory that another object lends, and checks lists of area sizes. SetLink stores
 * the address, BindSize turns it into an interface and then a pointer, and Unbind gives both back.
 * SetLink also unbinds, so a link needs a new bind after it. The list checks hold no state and
 * share ReadEntry.
 */
#include "qxorvantakernel/base/datapointer.h"

namespace QxOrvantaKernelQxCom {

DataPointer::DataPointer(DataPointer&& other) noexcept
    : area_(other.area_), offset_(other.offset_), pointer_(other.pointer_), source_(other.source_),
      objectId_(other.objectId_) {
    // The source keeps its address but owns nothing now, so its destructor releases nothing twice.
    other.pointer_ = nullptr;
    other.source_ = nullptr;
}

DataPointer& DataPointer::operator=(DataPointer&& other) noexcept {
    // Without this test a self-move would unbind the link and lose its binding.
    if (this != &other) {
        Unbind();
        area_ = other.area_;
        offset_ = other.offset_;
        pointer_ = other.pointer_;
        source_ = other.source_;
        objectId_ = other.objectId_;
        other.pointer_ = nullptr;
        other.source_ = nullptr;
    }
    return *this;
}

HRESULT DataPointer::BindSize(IQxComObjectServer* server, uint32_t size) noexcept {
    if (source_ || pointer_) return QX_E_INVALIDSTATE;
    if (!server) return E_POINTER;
    void* itf = nullptr;
    HRESULT hr = server->QueryObjectInterface(objectId_, &IID_IQxADI, &itf);
    // Stored before hr is looked at, so that Unbind below also releases an interface that came
    // with a failure code.
    source_ = static_cast<IQxADI*>(itf);
    // A success without an interface or without a pointer would leave a link
    // that reads defaults forever; treat it as the failure it is.
    if (QX_SUCCEEDED(hr) && !source_) hr = E_POINTER;
    if (QX_SUCCEEDED(hr)) {
        void* p = nullptr;
        hr = source_->GetImagePtr(size, offset_, area_, &p);
        pointer_ = p;
        if (QX_SUCCEEDED(hr) && !pointer_) hr = E_POINTER;
    }
    if (QX_FAILED(hr)) Unbind();
    return hr;
}

HRESULT DataPointer::SetLink(const void* value, uint32_t length) noexcept {
    if (length != kLinkParameterBytes) return QX_E_INVALIDSIZE;
    if (!value) return E_POINTER;
    // Runs after both checks, so a refused parameter leaves a bound link working.
    Unbind();
    uint32_t words[3];
    std::memcpy(words, value, sizeof words);
    objectId_ = words[0];
    area_ = words[1];
    offset_ = words[2];
    return S_OK;
}

void DataPointer::Unbind() noexcept {
    if (pointer_) {
        // The pointer goes back through source_, so this must come before the source's Release.
        if (source_) source_->ReleaseImagePtr(pointer_);
        pointer_ = nullptr;
    }
    if (source_) {
        source_->Release();
        source_ = nullptr;
    }
}

namespace {

bool ReadEntry(const void* list, uint32_t length, uint32_t index, uint32_t* area, uint32_t* size) noexcept {
    // The division drops a partial entry: 20 bytes hold entries 0 and 1, and index 2 is refused.
    if (!list || static_cast<uint64_t>(index) >= length / kDataAreaSizeEntryBytes) return false;
    const auto* p = static_cast<const uint8_t*>(list) + static_cast<size_t>(index) * kDataAreaSizeEntryBytes;
    std::memcpy(area, p, 4);
    std::memcpy(size, p + 4, 4);
    return true;
}

}  // namespace

HRESULT CheckDataAreaSizeCount(const void* list, uint32_t length, uint32_t pairs, HRESULT countCode) noexcept {
    if (length % kDataAreaSizeEntryBytes != 0) return countCode;
    // A null list counts as empty whatever its length, so it passes only when pairs is 0.
    const uint32_t held = list ? length / kDataAreaSizeEntryBytes : 0;
    return held == pairs ? S_OK : countCode;
}

HRESULT CheckDataAreaSizeEntry(const void* list, uint32_t length, uint32_t index, uint32_t area, uint64_t size,
                               HRESULT areaCode, HRESULT sizeCode) noexcept {
    uint32_t a = 0, s = 0;
    // A wrong area is answered before the size is looked at, so sizeCode implies that the entry
    // names the right area.
    if (!ReadEntry(list, length, index, &a, &s) || a != area) return areaCode;
    return s == size ? S_OK : sizeCode;
}

}  // namespace QxOrvantaKernelQxCom
