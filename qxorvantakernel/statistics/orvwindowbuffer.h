// What the window modules (BatchNShift, downsampling buffer) share: the
// window of n values, newest first, moved by one or filled as a block, and
// the module's array of them in data area 3 that other objects bind to.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// The published window and the block being collected. The window is copied
// to the module's array only when it changed since the last copy there, so
// that a step which takes nothing or only fills the block costs O(1).
class ShiftWindow {
public:
    // A window whose array (n x 8 bytes) is addressable with 32 bits.
    static constexpr uint32_t kMaxLength = UINT32_MAX / sizeof(double);

    // Both vectors to n elements, new ones 0.0; no memory: 0xA2042001 with
    // the vectors as they were.
    HRESULT SetLength(uint32_t n) noexcept;
    uint32_t Length() const noexcept { return n_; }

    // Every published value 0.0 (the block is kept).
    void ClearOutputs() noexcept {
        for (double& v : outputs_) v = 0.0;
        dirty_ = true;
    }
    // Mode 1: every value one place older, x the newest.
    void Push(double x) noexcept {
        if (n_ > 1) std::memmove(outputs_.data() + 1, outputs_.data(), (n_ - 1) * sizeof(double));
        outputs_[0] = x;
        dirty_ = true;
    }
    // Mode 2: the count-th value of the block (from 1) goes to element n - count.
    void Collect(double x, uint32_t count) noexcept { batch_[n_ - count] = x; }
    // The full block becomes the window.
    void PublishBlock() noexcept {
        std::memcpy(outputs_.data(), batch_.data(), n_ * sizeof(double));
        dirty_ = true;
    }
    // Values given with exponent `from` to exponent `to`: the window, or the
    // `count` newest-placed values of the block collected so far.
    void RescaleOutputs(int32_t from, int32_t to) noexcept;
    void RescaleBlock(int32_t from, int32_t to, uint32_t count) noexcept;

    // The window into [out, out + n) unless that range already holds it.
    void Publish(double* out) noexcept {
        if (!dirty_ && out == copiedTo_) return;
        std::memcpy(out, outputs_.data(), n_ * sizeof(double));
        copiedTo_ = out;
        dirty_ = false;
    }
    // The window into a caller's buffer, always.
    void CopyTo(double* out) const noexcept { std::memcpy(out, outputs_.data(), n_ * sizeof(double)); }
    const double* Outputs() const noexcept { return outputs_.data(); }

private:
    Vector<double> outputs_;
    Vector<double> batch_;
    uint32_t n_ = 0;
    bool dirty_ = true;
    const double* copiedTo_ = nullptr;
};

// Base of the window algorithms: their window and its checks.
class WindowAlgorithm : public virtual OrvBase {
public:
    uint32_t Length() const noexcept { return window_.Length(); }
    // Window and block to n values, every value 0.0. Length 0 or past 32 bits
    // 0xA2042024, no memory 0xA2042001; initialised on success, not
    // configured either way.
    HRESULT SizeWindow(uint32_t n) noexcept;

protected:
    // Not configured 0xA2043007; a range not n values long 0xA2043004.
    HRESULT CheckRange(const double* outBegin, const double* outEnd) const noexcept {
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (outEnd - outBegin != static_cast<ptrdiff_t>(window_.Length())) return ORV_E_OUTPUTSIZE;
        return S_OK;
    }
    // The window as it stands into [outBegin, outEnd), checked as CheckRange.
    HRESULT PublishTo(double* outBegin, const double* outEnd) noexcept {
        const HRESULT hr = CheckRange(outBegin, outEnd);
        if (QX_SUCCEEDED(hr)) window_.Publish(outBegin);
        return hr;
    }

    ShiftWindow window_;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// The module's side: the array behind area 3 and what touches it.
class QxWindowArray {
public:
    // Length 0 or an array past 32 bits: 0xA2042024.
    static HRESULT CheckLength(uint32_t n) noexcept {
        return (n == 0 || n > QxOrvantaLibrary::ShiftWindow::kMaxLength) ? ORV_E_INVALIDVALUE : S_OK;
    }
    // A new length n while `lent` pointers into area 3 are out: 0x98110712
    // when the area would change its size (a length that is refused anyway
    // does not count).
    HRESULT CheckResize(uint32_t n, uint32_t lent) const noexcept {
        return (lent != 0 && n != Count() && QX_SUCCEEDED(CheckLength(n))) ? QX_E_INVALIDSTATE : S_OK;
    }
    // n elements, all 0.0; no memory: `noMemory` with the array as it was.
    HRESULT Size(uint32_t n, HRESULT noMemory) noexcept;
    void Clear() noexcept {
        for (double& v : m_values) v = 0.0;
    }
    uint32_t Count() const noexcept { return static_cast<uint32_t>(m_values.size()); }
    double* Begin() noexcept { return m_values.data(); }
    double* End() noexcept { return m_values.data() + m_values.size(); }
    QxAreaView Area() noexcept { return QxArrayArea(m_values.data(), m_values.size()); }

    // getChannelOutputValue after the method checks: element index - 1 as a
    // double; null out 0xA2043002, index outside 1..limit 0xA2043013, size
    // not 8 0xA2043004, type not 14 0xA2043011.
    HRESULT Read(uint32_t index, uint32_t limit, void* out, uint32_t size, uint16_t type) const noexcept;

    // PREOP to SAFEOP in cyclic mode: exactly 3 entries, the third area 3 (else
    // 0xA204100B) of n x 8 bytes (else 0xA2041009); then the array sized to n
    // (0xA2041001).
    HRESULT TakeSizeList(const QxAreaSizeList& sizes, uint32_t n) noexcept;

private:
    QxOrvantaLibrary::Vector<double> m_values;
};

// The part of a window module that does not depend on how its window moves:
// one value input, the window length (its parameter taken only before
// SAFEOP, and Init), area 3, the size list, reset and entry to OP, and the
// interface methods of the value input and area 3. Algorithm is a
// WindowAlgorithm with Reset(): every published value 0.0, its counting from
// the start.
template <class Derived, class IModule, class Outputs, class Algorithm>
class CQxOrvWindowModule : public CQxOrvInputModule<Derived, IModule, QxInputs{.values = 1}, Outputs> {
public:
    using Frame = CQxOrvInputModule<Derived, IModule, QxInputs{.values = 1}, Outputs>;

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(1, data, size, type);
    }
    HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit) noexcept override {
        return this->SetChannelValueUnit(1, data, size, type, exponent, unit);
    }
    HRESULT getChannelOutputValue(uint32_t index, void* out, uint32_t size, uint16_t type) noexcept override {
        return this->RunMethod("getChannelOutputValue", kInputOrResultMethod,
                               [&] { return m_output.Read(index, m_length, out, size, type); });
    }
    HRESULT Init(uint32_t n) noexcept override {
        return this->RunInit("Init", [&] { return InitLength(n); });
    }

protected:
    using Frame::ClearOutputs;
    using Frame::In;
    using Frame::Out;
    using Frame::m_configured;
    using Frame::m_cyclicMode;
    using Frame::m_initialized;

    CQxOrvWindowModule() noexcept { SetupMemory(); }
    ~CQxOrvWindowModule() = default;

    QxAreaView Area(uint32_t area) noexcept { return area == 3 ? m_output.Area() : Frame::Area(area); }

    // The window length parameter: a new length sets the memory up again.
    HRESULT ReadLength(uint32_t* length, void* buffer) noexcept {
        return QxReadFixed(&m_length, sizeof m_length, length, buffer);
    }
    HRESULT WriteLength(uint32_t, const void* data) noexcept {
        uint32_t n;
        std::memcpy(&n, data, sizeof n);
        if (n == m_length) return S_OK;
        CQxOrvBase::AreaResize resize(*this);
        HRESULT hr = QxWindowArray::CheckLength(n);
        if (QX_SUCCEEDED(hr)) hr = m_output.CheckResize(n, this->AreaLent(3));
        if (QX_FAILED(hr)) return hr;
        m_length = n;
        return SetupMemory();
    }
    // Init: area 3 must not move under a reader that holds a pointer into it.
    HRESULT InitLength(uint32_t n) noexcept {
        CQxOrvBase::AreaResize resize(*this);
        const HRESULT hr = m_output.CheckResize(n, this->AreaLent(3));
        if (QX_FAILED(hr)) return hr;
        m_length = n;
        ClearOutputs();
        return SetupMemory();
    }
    // Algorithm and area 3 to the window length: initialised, not configured.
    HRESULT SetupMemory() noexcept {
        m_initialized = 0;
        m_configured = 0;
        HRESULT hr = m_algorithm.SizeWindow(m_length);
        if (QX_SUCCEEDED(hr)) {
            m_algorithm.Reset();
            hr = m_output.Size(m_length, ORV_E_NOMEMORY);
        }
        if (QX_FAILED(hr)) return hr;
        m_initialized = 1;
        return S_OK;
    }
    HRESULT OnPreopToSafeop() noexcept {
        if (m_cyclicMode) {
            const HRESULT hr = m_output.TakeSizeList(m_sizes, m_length);
            if (QX_FAILED(hr)) return hr;
        }
        return SetupMemory();
    }
    void OnEnterCyclicOp() noexcept {
        In().ClearKeepingEnable();
        Out() = Outputs{};
        ClearOutputs();
        m_algorithm.Reset();  // area 3 keeps its values until the next step
    }
    HRESULT OnReset() noexcept {
        ClearOutputs();
        m_algorithm.Reset();
        m_output.Clear();
        return S_OK;
    }

    uint32_t m_length = 1;
    Algorithm m_algorithm;
    QxWindowArray m_output;  // area 3
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
