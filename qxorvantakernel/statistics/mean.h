// The cascaded mean: the mean of every value added since the last reset in a
// fixed number of levels. Level 0 sums the values; once a level holds B
// entries it hands its mean on as one entry of the level above, so an entry
// of level k stands for B^k values and the sums stay of the size of the
// values. The last level never hands on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaLibrary {

template <class T>
class Mean {
public:
    static constexpr size_t kLevels = 6;
    static constexpr T kBlockSize = T(500);

    // The three level arrays come from the framework allocator; without
    // memory the mean stays uninitialised and every operation answers 0xA2043007.
    explicit Mean(T blockSize = kBlockSize, size_t levels = kLevels) noexcept : blockSize_(blockSize) {
        try {
            sums_.assign(levels, T(0));
            counts_.assign(levels, T(0));
            means_.assign(levels, T(0));
            initialized_ = 1;
        } catch (const LibraryException&) {
        }
    }
    Mean(const Mean&) = delete;
    Mean& operator=(const Mean&) = delete;

    bool IsInitialized() const noexcept { return initialized_ != 0; }
    size_t Levels() const noexcept { return sums_.size(); }
    const T* Sums() const noexcept { return sums_.data(); }
    const T* Counts() const noexcept { return counts_.data(); }
    T LastMean() const noexcept { return lastMean_; }

    HRESULT Add(T x, T* mean) noexcept {
        if (!initialized_) return ORV_E_NOTCONFIGURED;
        const size_t levels = sums_.size();
        // Level 0 in locals: its mean is the start of the combination too.
        const T s0 = sums_[0] + x;
        const T c0 = counts_[0] + T(1);
        const T m0 = s0 / c0;
        sums_[0] = s0;
        counts_[0] = c0;
        means_[0] = m0;
        const bool handed = levels > 1 && c0 >= blockSize_;
        for (size_t k = 0; k + 1 < levels && counts_[k] >= blockSize_; ++k) {
            sums_[k + 1] += means_[k];
            counts_[k + 1] += T(1);
            sums_[k] = counts_[k] = means_[k] = T(0);
            means_[k + 1] = sums_[k + 1] / counts_[k + 1];
            if (top_ < k + 1) top_ = k + 1;
        }
        // Down to level 0: the weights carried are in entries of the level
        // combined. A level 0 that handed on is empty.
        T m = handed ? T(0) : m0;
        T w = handed ? T(0) : c0;
        for (size_t k = 1; k <= top_; ++k) {
            if (w > T(0)) {
                w = w / blockSize_;
                if (counts_[k] > T(0)) {
                    m = (counts_[k] * means_[k] + w * m) / (counts_[k] + w);
                    w = counts_[k] + w;
                }
            } else {
                m = means_[k];
                w = counts_[k];
            }
        }
        lastMean_ = m;
        *mean = m;
        return S_OK;
    }

    HRESULT Reset() noexcept {
        if (!initialized_) return ORV_E_NOTCONFIGURED;
        top_ = 0;
        lastMean_ = T(0);
        for (size_t k = 0; k < sums_.size(); ++k) sums_[k] = counts_[k] = means_[k] = T(0);
        return S_OK;
    }

    // Loads the levels from outside; *nonEmpty tells whether any count is above 0.
    HRESULT SetState(const T* sums, size_t sumCount, const T* counts, size_t countCount, bool* nonEmpty) noexcept {
        if (!initialized_) return ORV_E_NOTCONFIGURED;
        *nonEmpty = false;
        const size_t levels = sums_.size();
        if (sumCount != levels || countCount != levels) return ORV_E_INPUTRANGE;
        for (size_t k = 0; k < levels; ++k) {
            sums_[k] = sums[k];
            counts_[k] = counts[k];
            if (counts_[k] > T(0)) {
                *nonEmpty = true;
                means_[k] = sums_[k] / counts_[k];
                if (top_ < k) top_ = k;
            } else {
                means_[k] = T(0);
            }
        }
        return S_OK;
    }

    // Sums and means of the levels that hold entries, from decimal exponent
    // `from` to `to`, `times` over (2 for a mean of squares).
    void Rescale(int32_t from, int32_t to, int times) noexcept {
        for (size_t k = 0; k < sums_.size(); ++k) {
            if (!(counts_[k] > T(0))) continue;
            for (int i = 0; i < times; ++i) {
                QxOrvantaKernelQxCom::ScaleByPowerOfTen(&sums_[k], from, to);
                QxOrvantaKernelQxCom::ScaleByPowerOfTen(&means_[k], from, to);
            }
        }
    }

private:
    T blockSize_;
    uint8_t initialized_ = 0;
    size_t top_ = 0;
    T lastMean_ = T(0);
    Vector<T> sums_;
    Vector<T> counts_;
    Vector<T> means_;
};

}  // namespace QxOrvantaLibrary
