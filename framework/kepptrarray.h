// Growable array of pointers on the current control base's memory
// (IrqMemAlloc / IrqMemFree). Element stores, buffer swaps and reads take the
// array's critical section, so a reader on another thread never touches a
// buffer that a resize has freed. Callers that insert, remove or resize from
// several threads serialise those calls themselves.
//
// Without a current control base there is no memory: every operation that
// needs some fails and leaves the array as it was.
#pragma once

#include <cstdint>

#include "framework/osservices.h"

// The growth rule of the framework's arrays: the capacity for newSize
// elements when it exceeds the current capacity, growing by growBy, or by
// size / 8 bounded to 4..1,024 elements when growBy is 0; at most 0x7FFFFFFF.
int32_t KepArrayGrownCapacity(int32_t size, int32_t capacity, int32_t growBy, int32_t newSize) noexcept;

class CKepPtrArray {
public:
    static constexpr int32_t kKeepGrowBy = -1;

    CKepPtrArray() noexcept;
    ~CKepPtrArray();
    CKepPtrArray(const CKepPtrArray&) = delete;
    CKepPtrArray& operator=(const CKepPtrArray&) = delete;

    int32_t GetSize() const noexcept;
    int32_t GetCapacity() const noexcept;
    // Null outside 0 .. size - 1.
    void* GetAt(int32_t index) const noexcept;
    // 1 when the index is below the size, else 0 and nothing stored.
    int32_t SetAt(int32_t index, void* element) noexcept;
    // Grows to index + 1 when needed; 0 when it could not.
    int32_t SetAtGrow(int32_t index, void* element) noexcept;
    // growBy replaces the growth step unless it is kKeepGrowBy (0 = automatic:
    // size / 8, from 4 to 1,024 elements). false when memory is out or n < 0.
    bool SetSize(int32_t newSize, int32_t growBy = kKeepGrowBy) noexcept;
    // Room for count elements at index (growing to index + count past the
    // end), each set to element.
    bool InsertAt(int32_t index, void* element, int32_t count = 1) noexcept;
    // Inserts the other's elements at index; answers the other's size (0 when
    // it is empty, -1 on failure).
    int32_t InsertAt(int32_t index, const CKepPtrArray& other) noexcept;
    // false for a range outside the array; the capacity is kept.
    bool RemoveAt(int32_t index, int32_t count = 1) noexcept;
    // The other's elements behind this array's; answers the old size, -1 on failure.
    int32_t Append(const CKepPtrArray& other) noexcept;
    bool Copy(const CKepPtrArray& other) noexcept;
    // Capacity down to the size.
    bool FreeExtra() noexcept;

private:
    void** data_ = nullptr;
    int32_t size_ = 0;
    int32_t capacity_ = 0;
    int32_t growBy_ = 0;
    mutable CCritSec lock_;
};

// The typed view: only the element type is added.
template <class Base, class T>
class CKepTypedPtrArray : public Base {
public:
    T GetAt(int32_t index) const noexcept { return static_cast<T>(Base::GetAt(index)); }
    int32_t SetAt(int32_t index, T element) noexcept { return Base::SetAt(index, element); }
    int32_t SetAtGrow(int32_t index, T element) noexcept { return Base::SetAtGrow(index, element); }
    bool InsertAt(int32_t index, T element, int32_t count = 1) noexcept { return Base::InsertAt(index, element, count); }
};
