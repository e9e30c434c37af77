/*
 * Sizes and rescales an algorithm's window and the block collected for it, and sizes and reads the
 * module's own array behind area 3. Window and array are separate memory of the same intended
 * length; Publish carries values across when the dirty flag is set or the target changes, so code
 * here that alters the window sets that flag.
 */
#include "qxorvantakernel/statistics/orvwindowbuffer.h"

#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaLibrary {

HRESULT ShiftWindow::SetLength(uint32_t n) noexcept {
    const size_t before = outputs_.size();
    try {
        outputs_.resize(n, 0.0);
        batch_.resize(n, 0.0);
    } catch (const LibraryException&) {
        // If batch_ fails to grow, outputs_ already has; this brings it back in line with n_,
        // which is still the old length.
        if (outputs_.size() > before) outputs_.resize(before);  // shrinking never allocates
        return ORV_E_NOMEMORY;
    }
    n_ = n;
    dirty_ = true;
    return S_OK;
}

HRESULT WindowAlgorithm::SizeWindow(uint32_t n) noexcept {
    // Cleared first, so a refused length leaves the algorithm uninitialised.
    initialized_ = 0;
    configured_ = 0;
    const HRESULT hr = QxOrvantaKernelQxCom::QxWindowArray::CheckLength(n);
    if (QX_FAILED(hr)) return hr;
    if (QX_FAILED(window_.SetLength(n))) return ORV_E_NOMEMORY;
    initialized_ = 1;
    return S_OK;
}

void ShiftWindow::RescaleOutputs(int32_t from, int32_t to) noexcept {
    for (double& v : outputs_) QxOrvantaKernelQxCom::ScaleByPowerOfTen(&v, from, to);
    dirty_ = true;
}

void ShiftWindow::RescaleBlock(int32_t from, int32_t to, uint32_t count) noexcept {
    // Collect fills from the back: with n_ = 8 and count = 3 the values are in elements 5 to 7. A
    // count above n_ would wrap the start index.
    for (uint32_t i = n_ - count; i < n_; ++i) QxOrvantaKernelQxCom::ScaleByPowerOfTen(&batch_[i], from, to);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

HRESULT QxWindowArray::Size(uint32_t n, HRESULT noMemory) noexcept {
    try {
        m_values.resize(n, 0.0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return noMemory;
    }
    Clear();
    return S_OK;
}

HRESULT QxWindowArray::Read(uint32_t index, uint32_t limit, void* out, uint32_t size, uint16_t type) const noexcept {
    if (!out) return ORV_E_NULLARG;
    // index starts at 1, and the array's real size is tested besides the caller's limit.
    if (index == 0 || index > limit || index > m_values.size()) return ORV_E_OUTPUTCHANNEL;
    if (size != sizeof(double)) return ORV_E_OUTPUTSIZE;
    if (type != kTypeFloat64) return ORV_E_TYPENOTSUPPORTED;
    std::memcpy(out, &m_values[index - 1], sizeof(double));
    return S_OK;
}

HRESULT QxWindowArray::TakeSizeList(const QxAreaSizeList& sizes, uint32_t n) noexcept {
    const QxAreaSizeRule rule{2, 3, static_cast<uint64_t>(n) * sizeof(double)};
    const HRESULT hr = sizes.Check(3, {&rule, 1});
    if (QX_FAILED(hr)) return hr;
    return Size(n, ORV_E_CHANNELMEMORY);
}

}  // namespace QxOrvantaKernelQxCom
