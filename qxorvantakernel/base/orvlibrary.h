// Algorithm-library core: the growable array, the small string, the library's
// result codes and the base of every algorithm class.
//
// Exhausted memory and bad indices are not returned as results: Vector and
// SmallString throw LibraryException with code kLibNoMemory (0xE8910102) or
// kLibBadIndex (0xE8910202). The exception must never leave a module through
// an interface slot (every slot is noexcept, so it would end the process).
// Whoever calls an operation that can throw catches it before its slot
// returns: a module method, parameter writer or state transition answers the
// code its own rules give for the failure (typically 0xA2042001 for a failed
// resize); the string comparators answer false. An uncaught one is a defect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "framework/libstring.h"
#include "framework/qxhost.h"
#include "framework/qxmem.h"

namespace QxOrvantaLibrary {

// ---------------------------------------------------------------------------
// Library result codes (16 bits; 0 is success).
// ---------------------------------------------------------------------------
constexpr uint32_t LIB_OK = 0x0;
constexpr uint32_t LIB_E_FAIL = 0x100;
constexpr uint32_t LIB_E_NOTINITIALIZED = 0x110;
constexpr uint32_t LIB_E_NAN = 0x1800;
constexpr uint32_t LIB_E_OUTPUTTOOLONG = 0x2032;   // output range longer than the result allows
constexpr uint32_t LIB_E_OUTPUTLENGTH = 0x2033;    // output range not of the required length
constexpr uint32_t LIB_I_TOOFEWSAMPLES = 0xB103;   // information, not a failure

struct LibraryResult {
    uint32_t code = LIB_OK;

    constexpr LibraryResult() noexcept = default;
    constexpr LibraryResult(uint32_t c) noexcept : code(c) {}
    constexpr bool Ok() const noexcept { return code == LIB_OK; }
};
static_assert(sizeof(LibraryResult) == 4);

// The code itself when it is one of the library's known codes, else 0x100.
uint32_t NormalizeResultCode(uint32_t code) noexcept;

// Module result code of a library code: 0 stays 0, 0xBxxx becomes the
// success-with-information code 0x1851xxxx, anything else the failure 0x9851xxxx.
constexpr HRESULT LibraryCodeToResult(uint32_t code) noexcept {
    if (code == 0) return S_OK;
    const uint32_t low = code & 0xFFFFu;  // only 16 bits belong to the library code
    return (low & 0xF000u) == 0xB000u ? QX_HR(0x18510000u | low) : QX_HR(0x98510000u | low);
}

// ---------------------------------------------------------------------------
// OrvBase: base of every algorithm class. Objects live on the framework
// allocator; `new` answers null when memory is out, `delete` gives it back.
// ---------------------------------------------------------------------------
class OrvBase {
public:
    virtual ~OrvBase() = default;

    bool IsConfigured() const noexcept { return configured_ != 0; }
    bool IsInitialized() const noexcept { return initialized_ != 0; }

    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

protected:
    OrvBase() = default;
    OrvBase(const OrvBase&) = default;
    OrvBase& operator=(const OrvBase&) = default;

    uint8_t configured_ = 0;
    uint8_t initialized_ = 0;
};

// ---------------------------------------------------------------------------
// LibraryObject: base of the strategy objects an algorithm owns (count modes,
// timer modes, logic operators, clocks). They live on the framework
// allocator: `new` answers null when memory is out; owners hold them in
// std::unique_ptr.
// ---------------------------------------------------------------------------
class LibraryObject {
public:
    virtual ~LibraryObject() = default;

    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }

protected:
    LibraryObject() = default;
    LibraryObject(const LibraryObject&) = default;
    LibraryObject& operator=(const LibraryObject&) = default;
};

// Whether at least `length` has passed from `start` to `t` (unsigned times):
// a time before the start has not, and no sum can wrap.
constexpr bool ElapsedAtLeast(uint64_t start, uint64_t length, uint64_t t) noexcept {
    return t >= start && t - start >= length;
}
// The strict form: more than `length` has passed from `start` to `t`.
constexpr bool ElapsedMoreThan(uint64_t start, uint64_t length, uint64_t t) noexcept {
    return t > start && t - start > length;
}

// ---------------------------------------------------------------------------
// Vector: growable array over the framework allocator.
//
// The vector owns its buffer exactly when capacity is non-zero; an adopted
// buffer with capacity 0 is never freed. Growth beyond the capacity allocates
// max(n, 2 x capacity) elements, and a new buffer is installed only once it is
// completely written, so a failed allocation leaves the vector as it was.
// Elements of trivially copyable types stay in the buffer when the size
// shrinks; other element types (vectors of vectors) are destroyed then.
// ---------------------------------------------------------------------------
template <class T, class A = LibraryAllocator>
class Vector {
    static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

public:
    Vector() noexcept = default;

    Vector(const Vector& other) {
        if (other.capacity_ == 0) return;
        data_ = BuildBuffer(other.capacity_, [&](T* b) { CopyInto(b, other.data_, other.size_); });
        size_ = other.size_;
        capacity_ = other.capacity_;
    }

    Vector(Vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

    Vector& operator=(const Vector& other) {
        if (this != &other) assign(other.data_, other.data_ + other.size_);
        return *this;
    }

    Vector& operator=(Vector&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    ~Vector() { Release(); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

    T& at(size_t index) {
        if (index >= size_) RaiseBadIndex();
        return data_[index];
    }
    const T& at(size_t index) const {
        if (index >= size_) RaiseBadIndex();
        return data_[index];
    }

    LibraryResult resize(size_t n, const T& value = T()) {
        if (n <= size_) {
            DestroyRange(data_ + n, data_ + size_);
            size_ = n;
        } else if (n <= capacity_) {
            UninitializedFill(data_ + size_, n - size_, value);
            size_ = n;
        } else {
            const size_t doubled = capacity_ > static_cast<size_t>(-1) / 2 ? static_cast<size_t>(-1) : 2 * capacity_;
            const size_t newCapacity = n > doubled ? n : doubled;
            // The value may be one of our own elements: fill before anything moves.
            T* buffer = BuildBuffer(newCapacity, [&](T* b) { UninitializedFill(b + size_, n - size_, value); });
            Relocate(buffer, data_, size_);
            Install(buffer, n, newCapacity);
        }
        return LibraryResult();
    }

    // Every element 0..n-1 becomes value; reallocates (exactly n) only when
    // the capacity is below n.
    void assign(size_t n, const T& value) {
        if (n > capacity_) {
            T* buffer = BuildBuffer(n, [&](T* b) { UninitializedFill(b, n, value); });
            DestroyRange(data_, data_ + size_);
            Install(buffer, n, n);
            return;
        }
        const T copy(value);
        const size_t kept = n < size_ ? n : size_;
        Fill(data_, data_ + kept, copy);
        if (n > size_)
            UninitializedFill(data_ + size_, n - size_, copy);
        else
            DestroyRange(data_ + n, data_ + size_);
        size_ = n;
    }

    // The elements become a copy of [first, last); reallocates (exactly the
    // range's length) only when the capacity is too small.
    void assign(const T* first, const T* last) {
        const size_t n = static_cast<size_t>(last - first);
        if (n > capacity_) {
            T* buffer = BuildBuffer(n, [&](T* b) { CopyInto(b, first, n); });
            DestroyRange(data_, data_ + size_);
            Install(buffer, n, n);
            return;
        }
        if constexpr (kTrivial) {
            if (n) std::memmove(data_, first, n * sizeof(T));  // the range may lie in this vector
        } else {
            const size_t kept = n < size_ ? n : size_;
            for (size_t i = 0; i < kept; ++i) data_[i] = first[i];
            if (n > size_) CopyInto(data_ + size_, first + size_, n - size_);
            DestroyRange(data_ + n, data_ + size_);
        }
        size_ = n;
    }

    // Appends an element made from args; grows as resize does. Works for
    // elements that cannot be copied (links holding a lent pointer).
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ < capacity_) {
            new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        } else {
            const size_t doubled = capacity_ > static_cast<size_t>(-1) / 2 ? static_cast<size_t>(-1) : 2 * capacity_;
            const size_t newCapacity = size_ + 1 > doubled ? size_ + 1 : doubled;
            T* buffer = BuildBuffer(newCapacity,
                                    [&](T* b) { new (static_cast<void*>(b + size_)) T(std::forward<Args>(args)...); });
            Relocate(buffer, data_, size_);
            Install(buffer, size_, newCapacity);
        }
        return data_[size_++];
    }

    // Ends every element; the storage stays.
    void clear() noexcept {
        DestroyRange(data_, data_ + size_);
        size_ = 0;
    }

    // Removes the element at index; the later ones move down, the storage stays.
    void erase(size_t index) {
        if (index >= size_) RaiseBadIndex();
        if constexpr (kTrivial) {
            std::memmove(data_ + index, data_ + index + 1, (size_ - index - 1) * sizeof(T));
        } else {
            for (size_t i = index; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
            data_[size_ - 1].~T();
        }
        --size_;
    }

    // Frees the current buffer when owned, then takes the three values as they are.
    void Adopt(T* buffer, size_t size, size_t capacity) noexcept {
        static_assert(kTrivial, "only buffers of plain values can be adopted");
        Install(buffer, size, capacity);
    }

    // Writes n copies of value into raw storage; answers the end of what it wrote.
    // When a copy fails, the ones already made are destroyed first.
    static T* UninitializedFill(T* destination, size_t n, const T& value) {
        if constexpr (kTrivial) {
            for (size_t i = 0; i < n; ++i) destination[i] = value;
        } else {
            size_t made = 0;
            try {
                for (; made < n; ++made) new (static_cast<void*>(destination + made)) T(value);
            } catch (...) {
                DestroyRange(destination, destination + made);
                throw;
            }
        }
        return destination + n;
    }

    static void Fill(T* first, T* last, const T& value) {
        for (; first != last; ++first) *first = value;
    }

private:
    static T* AllocateOrRaise(size_t n) {
        const size_t bytes = QxArrayBytes(n, sizeof(T));
        void* block = bytes == static_cast<size_t>(-1) ? nullptr : A::Allocate(bytes);
        if (!block) RaiseNoMemory();
        return static_cast<T*>(block);
    }

    static void DestroyRange(T* first, T* last) noexcept {
        if constexpr (!kTrivial)
            for (; first != last; ++first) first->~T();
    }

    // Copy-constructs n elements into raw storage; when one fails, the copies
    // already made are destroyed before the exception travels on.
    static void CopyInto(T* destination, const T* source, size_t n) {
        if constexpr (kTrivial) {
            if (n) std::memcpy(destination, source, n * sizeof(T));
        } else {
            size_t made = 0;
            try {
                for (; made < n; ++made) new (static_cast<void*>(destination + made)) T(source[made]);
            } catch (...) {
                DestroyRange(destination, destination + made);
                throw;
            }
        }
    }

    // A new buffer of `capacity` elements that `write` fills; freed again when
    // writing fails.
    template <class Write>
    static T* BuildBuffer(size_t capacity, Write write) {
        T* buffer = AllocateOrRaise(capacity);
        try {
            write(buffer);
        } catch (...) {
            A::Free(buffer);
            throw;
        }
        return buffer;
    }

    // Moves n elements into raw storage and ends them in the old place.
    static void Relocate(T* destination, T* source, size_t n) noexcept {
        if constexpr (kTrivial) {
            if (n) std::memcpy(destination, source, n * sizeof(T));
        } else {
            static_assert(std::is_nothrow_move_constructible_v<T>);
            for (size_t i = 0; i < n; ++i) {
                new (static_cast<void*>(destination + i)) T(std::move(source[i]));
                source[i].~T();
            }
        }
    }

    // Installs a buffer whose old elements are already ended or moved away.
    void Install(T* buffer, size_t size, size_t capacity) noexcept {
        if (capacity_ != 0 && data_) A::Free(data_);
        data_ = buffer;
        size_ = size;
        capacity_ = capacity;
    }

    void Release() noexcept {
        if (capacity_ != 0 && data_) {
            DestroyRange(data_, data_ + size_);
            A::Free(data_);
        }
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};


}  // namespace QxOrvantaLibrary
