/*
 * Stores pointers in one block that grows by allocating a larger one, copying under the lock and
 * swapping. Allocating and freeing stay outside the critical section. Inserting, appending and
 * copying resize through SetSize first and fill the slots afterwards, taking the lock anew for
 * each step, so a reader may see the new size before the final elements. The pointed-to objects
 * are never touched or freed here.
 */
#include "framework/kepptrarray.h"

#include <cstring>

#include "framework/ctrlservices.h"
#include "framework/qxmem.h"

namespace {

constexpr int32_t kMaxSize = 0x7FFFFFFF;

void** AllocElements(int32_t n) {
    return static_cast<void**>(IrqMemAlloc(QxArrayBytes(static_cast<size_t>(n), sizeof(void*))));
}

void ZeroElements(void** p, int32_t from, int32_t to) {
    if (to > from) std::memset(p + from, 0, static_cast<size_t>(to - from) * sizeof(void*));
}

using Locked = CLockScope<CCritSec>;

}  // namespace

// With size 100, capacity 100 and growBy 0, the step is 100 / 8 = 12, so a request for 101 gives
// 112. A request for 500 exceeds that and gets exactly 500.
int32_t KepArrayGrownCapacity(int32_t size, int32_t capacity, int32_t growBy, int32_t newSize) noexcept {
    int32_t grow = growBy;
    if (grow == 0) {
        grow = size / 8;
        grow = grow < 4 ? 4 : grow > 1024 ? 1024 : grow;
    }
    // Added in 64 bits, because a capacity near the maximum plus the step would overflow int32_t
    // before the clamp.
    int64_t wanted = static_cast<int64_t>(capacity) + grow;
    return wanted > newSize ? (wanted > kMaxSize ? kMaxSize : static_cast<int32_t>(wanted)) : newSize;
}

CKepPtrArray::CKepPtrArray() noexcept = default;

CKepPtrArray::~CKepPtrArray() { IrqMemFree(data_); }

int32_t CKepPtrArray::GetSize() const noexcept {
    Locked lk(lock_);
    return size_;
}

int32_t CKepPtrArray::GetCapacity() const noexcept {
    Locked lk(lock_);
    return capacity_;
}

void* CKepPtrArray::GetAt(int32_t index) const noexcept {
    Locked lk(lock_);
    return index >= 0 && index < size_ ? data_[index] : nullptr;
}

int32_t CKepPtrArray::SetAt(int32_t index, void* element) noexcept {
    Locked lk(lock_);
    if (index < 0 || index >= size_) return 0;
    data_[index] = element;
    return 1;
}

int32_t CKepPtrArray::SetAtGrow(int32_t index, void* element) noexcept {
    // The largest index is refused because index + 1 would overflow.
    if (index < 0 || index == kMaxSize) return 0;
    if (index >= GetSize() && !SetSize(index + 1)) return 0;
    return SetAt(index, element);
}

bool CKepPtrArray::SetSize(int32_t newSize, int32_t growBy) noexcept {
    if (newSize < 0) return false;
    // Negative steps other than kKeepGrowBy mean automatic growth. The new step stays even if the
    // allocation below fails.
    if (growBy != kKeepGrowBy) growBy_ = growBy < 0 ? 0 : growBy;
    void** old = nullptr;
    if (newSize == 0) {
        {
            Locked lk(lock_);
            old = data_;
            data_ = nullptr;
            size_ = capacity_ = 0;
        }
        IrqMemFree(old);
        return true;
    }
    // The first block is sized exactly; the growth step applies only to later growth.
    if (!data_) {
        void** fresh = AllocElements(newSize);
        if (!fresh) return false;
        ZeroElements(fresh, 0, newSize);
        Locked lk(lock_);
        data_ = fresh;
        size_ = capacity_ = newSize;
        return true;
    }
    if (newSize > capacity_) {
        int32_t newCapacity = KepArrayGrownCapacity(size_, capacity_, growBy_, newSize);
        void** fresh = AllocElements(newCapacity);
        if (!fresh) return false;
        {
            // Copied under the lock so that no store into the old buffer is lost.
            Locked lk(lock_);
            std::memcpy(fresh, data_, static_cast<size_t>(size_) * sizeof(void*));
            ZeroElements(fresh, size_, newCapacity);
            old = data_;
            data_ = fresh;
            size_ = newSize;
            capacity_ = newCapacity;
        }
        // Freed only after the swap, when readers taking the lock can no longer reach the old
        // block.
        IrqMemFree(old);
        return true;
    }
    Locked lk(lock_);
    // Slots beyond the size may hold stale pointers from a removal or a shrink, so regrowth clears
    // them. When shrinking, the call does nothing.
    ZeroElements(data_, size_, newSize);
    size_ = newSize;
    return true;
}

bool CKepPtrArray::InsertAt(int32_t index, void* element, int32_t count) noexcept {
    if (index < 0 || count <= 0) return false;
    int32_t oldSize = GetSize();
    if (index >= oldSize) {
        // Inserting past the end leaves null slots in between: size 3, index 5, count 2 gives size
        // 7 with slots 3 and 4 null.
        if (index > kMaxSize - count || !SetSize(index + count)) return false;
    } else {
        if (oldSize > kMaxSize - count || !SetSize(oldSize + count)) return false;
        Locked lk(lock_);
        // The count comes from oldSize because size_ has already grown. The ranges can overlap,
        // hence memmove: with 5 elements, index 1 and count 2, four elements move from slot 1 to
        // slot 3.
        std::memmove(data_ + index + count, data_ + index, static_cast<size_t>(oldSize - index) * sizeof(void*));
        ZeroElements(data_, index, index + count);
    }
    Locked lk(lock_);
    for (int32_t i = 0; i < count; ++i) data_[index + i] = element;
    return true;
}

int32_t CKepPtrArray::InsertAt(int32_t index, const CKepPtrArray& other) noexcept {
    int32_t n = other.GetSize();
    if (n == 0) return 0;
    if (&other == this) {
        // Inserting into itself: take the elements before they move.
        void** copy = AllocElements(n);
        if (!copy) return -1;
        {
            Locked lk(lock_);
            std::memcpy(copy, data_, static_cast<size_t>(n) * sizeof(void*));
        }
        // Opens the gap with the first element as filler; the saved copy then overwrites it.
        bool ok = InsertAt(index, copy[0], n);
        if (ok) {
            Locked lk(lock_);
            std::memcpy(data_ + index, copy, static_cast<size_t>(n) * sizeof(void*));
        }
        IrqMemFree(copy);
        return ok ? n : -1;
    }
    if (!InsertAt(index, other.GetAt(0), n)) return -1;
    // Starts at 1 because the insertion already put element 0 in place.
    for (int32_t i = 1; i < n; ++i) SetAt(index + i, other.GetAt(i));
    return n;
}

bool CKepPtrArray::RemoveAt(int32_t index, int32_t count) noexcept {
    Locked lk(lock_);
    // Subtracting avoids the overflow that index + count could cause. A count of 0 at index ==
    // size_ is accepted.
    if (index < 0 || count < 0 || index > size_ - count) return false;
    std::memmove(data_ + index, data_ + index + count, static_cast<size_t>(size_ - index - count) * sizeof(void*));
    size_ -= count;
    return true;
}

int32_t CKepPtrArray::Append(const CKepPtrArray& other) noexcept {
    int32_t oldSize = GetSize();
    int32_t n = other.GetSize();
    if (n == 0) return oldSize;
    if (oldSize > kMaxSize - n || !SetSize(oldSize + n)) return -1;
    // From itself the first n elements are still the old ones.
    for (int32_t i = 0; i < n; ++i) SetAt(oldSize + i, other.GetAt(i));
    return oldSize;
}

bool CKepPtrArray::Copy(const CKepPtrArray& other) noexcept {
    if (&other == this) return true;
    int32_t n = other.GetSize();
    // On failure the old contents remain; this array's own growth step is kept.
    if (!SetSize(n)) return false;
    for (int32_t i = 0; i < n; ++i) SetAt(i, other.GetAt(i));
    return true;
}

bool CKepPtrArray::FreeExtra() noexcept {
    int32_t n;
    {
        Locked lk(lock_);
        if (size_ == capacity_) return true;
        n = size_;
    }
    void** fresh = nullptr;
    // An empty array needs no block: fresh stays null, and the next SetSize allocates as if for
    // the first time.
    if (n > 0 && !(fresh = AllocElements(n))) return false;
    void** old;
    {
        Locked lk(lock_);
        if (n > 0) std::memcpy(fresh, data_, static_cast<size_t>(n) * sizeof(void*));
        old = data_;
        data_ = fresh;
        capacity_ = n;
    }
    IrqMemFree(old);
    return true;
}
