// Growable array of plain values on the current control base's memory, with
// the pointer array's growth rule and its own critical section around every
// operation.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/ctrlservices.h"
#include "framework/kepptrarray.h"
#include "framework/osservices.h"
#include "framework/qxmem.h"

template <class T>
class CKepArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved bytewise");

public:
    CKepArray() noexcept = default;
    ~CKepArray() { IrqMemFree(data_); }
    CKepArray(const CKepArray&) = delete;
    CKepArray& operator=(const CKepArray&) = delete;

    int32_t GetSize() noexcept {
        Guard g(lock_);
        return size_;
    }
    // false outside 0 .. size - 1.
    bool GetAt(int32_t index, T* out) noexcept {
        Guard g(lock_);
        if (index < 0 || index >= size_ || !out) return false;
        *out = data_[index];
        return true;
    }
    // Grows to index + 1 when needed (new elements zeroed); false when it could not.
    bool SetAtGrow(int32_t index, const T& value) noexcept {
        Guard g(lock_);
        if (index < 0 || index == 0x7FFFFFFF) return false;
        if (index >= size_ && !Resize(index + 1)) return false;
        data_[index] = value;
        return true;
    }
    // The index of the new last element, -1 when memory is out.
    int32_t Add(const T& value) noexcept {
        Guard g(lock_);
        const int32_t at = size_;
        return SetAtGrow(at, value) ? at : -1;
    }
    // false for a range outside the array; the capacity is kept.
    bool RemoveAt(int32_t index, int32_t count = 1) noexcept {
        Guard g(lock_);
        if (index < 0 || count < 0 || index > size_ - count) return false;
        std::memmove(data_ + index, data_ + index + count, static_cast<size_t>(size_ - index - count) * sizeof(T));
        size_ -= count;
        return true;
    }
    void RemoveAll() noexcept {
        Guard g(lock_);
        IrqMemFree(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void SetGrowBy(int32_t growBy) noexcept {
        Guard g(lock_);
        growBy_ = growBy < 0 ? 0 : growBy;
    }

private:
    using Guard = CLockScope<CCritSec>;

    // Under the lock.
    bool Resize(int32_t newSize) noexcept {
        if (newSize > capacity_) {
            const int32_t capacity = KepArrayGrownCapacity(size_, capacity_, growBy_, newSize);
            auto* fresh = static_cast<T*>(IrqMemAlloc(QxArrayBytes(static_cast<size_t>(capacity), sizeof(T))));
            if (!fresh) return false;
            if (size_) std::memcpy(fresh, data_, static_cast<size_t>(size_) * sizeof(T));
            IrqMemFree(data_);
            data_ = fresh;
            capacity_ = capacity;
        }
        std::memset(static_cast<void*>(data_ + size_), 0, static_cast<size_t>(newSize - size_) * sizeof(T));
        size_ = newSize;
        return true;
    }

    T* data_ = nullptr;
    int32_t size_ = 0;
    int32_t capacity_ = 0;
    int32_t growBy_ = 0;
    CCritSec lock_;
};
