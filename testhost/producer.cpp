// A host object with data areas that modules bind to.
#include <algorithm>

#include "testhost/testhost.h"

namespace qxtest {

// Keeps one host object in memory: an id, a name, a parent id, a state, a table of parameter
// values and a set of byte areas that modules read and write directly. The constructor makes the
// areas, zeroed; the code here does not resize them later, so a lent pointer keeps its place while
// the object lives. GetImagePtr lends a pointer into an area and notes it in lent_ and
// outstanding_, and ReleaseImagePtr takes it back. The mutex guards the parameter table and the
// list of lent pointers, not the bytes in the areas.
Producer::Producer(std::vector<uint32_t> sizes) {
    for (uint32_t size : sizes) areas_.emplace_back(size, uint8_t{0});
}

Producer::~Producer() = default;

HRESULT Producer::QueryInterface(const GUID* iid, void** out) noexcept {
    // The first three ids share this one pointer, so callers can compare it to tell whether two
    // interfaces belong to one object.
    IQxUnknown* object = static_cast<IQxComObject*>(this);
    return AnswerPart(iid, out,
                      {{&IID_IQxUnknown, object},
                       {&IID_IQxPersist, object},
                       {&IID_IQxComObject, object},
                       {&IID_IQxADI, static_cast<IQxADI*>(this)}});
}

HRESULT Producer::GetClassId(GUID* out) noexcept { return Answer(out, GUID{}); }
HRESULT Producer::GetObjectId(uint32_t* out) noexcept { return Answer(out, oid_); }
HRESULT Producer::GetObjectName(char* buffer, uint32_t size) noexcept {
    if (!buffer || size == 0) return S_OK;
    // One byte is kept for the terminator: "motor" into a buffer of 4 gives "mot".
    size_t n = std::min<size_t>(name_.size(), size - 1);
    std::memcpy(buffer, name_.data(), n);
    buffer[n] = '\0';
    return S_OK;
}
HRESULT Producer::SetObjectId(uint32_t id) noexcept {
    oid_ = id;
    return S_OK;
}
HRESULT Producer::SetObjectName(const char* name) noexcept {
    try {
        name_ = name ? name : "";
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
HRESULT Producer::QxSetObjState(uint32_t target, IQxComObjectServer*, const QxInitParaListHeader*) noexcept {
    state_ = target;
    return S_OK;
}
HRESULT Producer::GetObjState(uint32_t* out) noexcept { return Answer(out, state_); }

HRESULT Producer::QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (!length || !data) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = params_.find(id);
    if (it == params_.end()) return QX_E_INVALIDPARAID;
    auto size = static_cast<uint32_t>(it->second.size());
    // A refusal tells the size needed: a value of 8 bytes asked for with 4 sets the length to 8.
    // With exactSize_ a length of 16 is refused too.
    if (*length < size || (exactSize_ && *length != size)) {
        *length = size;
        return QX_E_INVALIDSIZE;
    }
    if (size) {
        if (!*data) return E_POINTER;
        std::memcpy(*data, it->second.data(), size);
    }
    *length = size;
    return S_OK;
}

HRESULT Producer::QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (length && !data) return E_POINTER;
    try {
        std::lock_guard<std::mutex> lock(mu_);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes are copied, and a length of 0 stores an empty value, which is still found by
        // its id.
        params_[id].assign(bytes, bytes + length);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Producer::GetParentObjectId(uint32_t* out) noexcept { return Answer(out, parent_); }
HRESULT Producer::SetParentObjectId(uint32_t id) noexcept {
    parent_ = id;
    return S_OK;
}

HRESULT Producer::GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT refuse = refuse_.load()) return refuse;
    if (area >= areas_.size()) return QX_E_INVALIDPARAM;
    uint64_t areaSize = areas_[area].size();
    if (offset >= areaSize) return QX_E_INVALIDOFFSET;
    // The sum is taken in 64 bits: offset 8 with size 0xFFFFFFFC would wrap to 4 in 32 bits and
    // pass.
    if (uint64_t{offset} + size > areaSize) return QX_E_INVALIDSIZE;
    void* p = areas_[area].data() + offset;
    try {
        std::lock_guard<std::mutex> lock(mu_);
        // A pointer lent twice is listed twice and needs two releases. If the list cannot grow,
        // the count is untouched and *out stays null.
        lent_.push_back(p);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ++outstanding_;
    *out = p;
    return S_OK;
}

HRESULT Producer::ReleaseImagePtr(void* pointer) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(lent_.begin(), lent_.end(), pointer);
    if (!pointer || it == lent_.end()) return QX_E_INVALIDPARAM;
    lent_.erase(it);
    --outstanding_;
    return S_OK;
}

HRESULT Producer::GetImageSize(uint32_t area, uint32_t* size) noexcept {
    if (!size) return E_POINTER;
    if (area >= areas_.size()) return QX_E_INVALIDPARAM;
    return Answer(size, static_cast<uint32_t>(areas_[area].size()));
}

uint8_t* Producer::Area(uint32_t area) { return area < areas_.size() ? areas_[area].data() : nullptr; }

}  // namespace qxtest
