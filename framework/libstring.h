// The algorithm library's exception, allocator and small string. They live in
// the framework because the protocol server keys its string map with the
// same string; qxorvantakernel/base/orvlibrary.h builds on them.
//
// Exhausted memory and bad indices are not returned as results: SmallString
// throws LibraryException with code kLibNoMemory (0xE8910102) or kLibBadIndex
// (0xE8910202). Whoever calls an operation that can throw catches it before
// its interface slot returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/qxmem.h"

namespace QxOrvantaLibrary {

constexpr uint32_t kLibNoMemory = 0xE8910102;
constexpr uint32_t kLibBadIndex = 0xE8910202;

class LibraryException {
public:
    explicit constexpr LibraryException(uint32_t code) noexcept : code_(code) {}
    constexpr uint32_t Code() const noexcept { return code_; }

private:
    uint32_t code_;
};

[[noreturn]] void RaiseNoMemory();
[[noreturn]] void RaiseBadIndex();

// Stateless allocator of the library: every block comes from the framework allocator.
struct LibraryAllocator {
    static void* Allocate(size_t bytes) noexcept { return MemAlloc(bytes, 0, 0); }
    static void Free(void* block) noexcept { MemFree(block); }
};

// ---------------------------------------------------------------------------
// SmallString: text with an 8-byte inline buffer. length counts the
// terminating zero (an empty text has length 1); capacity is the room at the
// text pointer, terminator included.
// ---------------------------------------------------------------------------
template <class C, class A = LibraryAllocator>
class SmallStringT {
    static constexpr size_t kInline = 8;
    static constexpr size_t kNoSize = static_cast<size_t>(-1);

public:
    SmallStringT() noexcept { SetInline(); }

    explicit SmallStringT(const C* text) {
        SetInline();
        const size_t n = text ? Measure(text) : 0;
        Init(n);
        if (text && capacity_ - 1 >= n) {
            std::memcpy(text_, text, n * sizeof(C));
            text_[n] = C(0);
            length_ = n + 1;
        }
    }

    SmallStringT(const SmallStringT&) = delete;
    SmallStringT& operator=(const SmallStringT&) = delete;

    ~SmallStringT() { FreeHeap(); }

    const C* c_str() const noexcept { return text_; }
    C* data() noexcept { return text_; }
    size_t size() const noexcept { return length_ - 1; }  // characters without the terminator
    size_t length() const noexcept { return length_; }    // characters with the terminator
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return length_ == 1; }
    bool IsInline() const noexcept { return text_ == inline_; }

    // Prepares storage for n characters and empties the text.
    void Init(size_t n) {
        if (n == kNoSize) n = 0;
        if (n < kInline) {
            FreeHeap();
            SetInline();
        } else {
            C* buffer = AllocateOrRaise(n + 1);
            FreeHeap();
            text_ = buffer;
            capacity_ = n + 1;
        }
        text_[0] = C(0);
        length_ = 1;
    }

    // Replaces the text; a null text leaves the string unchanged. The text
    // may be a part of this string.
    void assign(const C* text) {
        if (text) assign(text, Measure(text));
    }

    // Counted form: n characters from text, then the terminator.
    void assign(const C* text, size_t n) {
        if (!text) return;
        if (n == kNoSize) RaiseNoMemory();
        if (n > capacity_ - 1) Grow(n + 1);  // a text inside this string never needs growth
        std::memmove(text_, text, n * sizeof(C));
        text_[n] = C(0);
        length_ = n + 1;
    }

    // Makes room for n characters, keeping the text.
    void reserve(size_t n) {
        if (n < kNoSize && n > capacity_ - 1) Grow(n + 1);
    }

    // Replaces count characters at position by k characters of text; count 0
    // inserts, position length-1 appends, a position beyond raises kLibBadIndex.
    void replace(size_t position, size_t count, const C* text, size_t k) {
        if (position > length_ - 1) RaiseBadIndex();
        if (count > length_ - position - 1) count = length_ - position - 1;
        if (!text || k > kNoSize - (length_ - count)) return;
        const size_t newLength = length_ - count + k;
        const size_t tail = length_ - position - count;  // characters behind the replaced part, terminator included
        if (newLength <= capacity_) {
            std::memmove(text_ + position + k, text_ + position + count, tail * sizeof(C));
            std::memmove(text_ + position, text, k * sizeof(C));
        } else {
            C* buffer = AllocateOrRaise(newLength);
            std::memcpy(buffer, text_, position * sizeof(C));
            std::memcpy(buffer + position, text, k * sizeof(C));
            std::memcpy(buffer + position + k, text_ + position + count, tail * sizeof(C));
            FreeHeap();
            text_ = buffer;
            capacity_ = newLength;
        }
        length_ = newLength;
        text_[length_ - 1] = C(0);
    }

    // Empties the text and gives back heap storage: the text returns to the
    // inline buffer.
    void ClearAndFree() noexcept {
        FreeHeap();
        SetInline();
    }

    // Turns A-Z into a-z in place; every other character stays.
    void ToLower() noexcept {
        for (size_t i = 0; i + 1 < length_; ++i)
            if (text_[i] >= C('A') && text_[i] <= C('Z')) text_[i] = static_cast<C>(text_[i] - C('A') + C('a'));
    }

private:
    static size_t Measure(const C* text) noexcept {
        size_t n = 0;
        while (text[n] != C(0)) ++n;
        return n;
    }

    static C* AllocateOrRaise(size_t n) {
        const size_t bytes = QxArrayBytes(n, sizeof(C));
        void* block = bytes == kNoSize ? nullptr : A::Allocate(bytes);
        if (!block) RaiseNoMemory();
        return static_cast<C*>(block);
    }

    // New heap storage of `capacity` characters holding the current text.
    void Grow(size_t capacity) {
        C* buffer = AllocateOrRaise(capacity);
        std::memcpy(buffer, text_, length_ * sizeof(C));
        FreeHeap();
        text_ = buffer;
        capacity_ = capacity;
    }

    void SetInline() noexcept {
        text_ = inline_;
        inline_[0] = C(0);
        length_ = 1;
        capacity_ = kInline;
    }

    void FreeHeap() noexcept {
        if (text_ != inline_) A::Free(text_);
        text_ = inline_;
    }

    C* text_;
    size_t length_;
    size_t capacity_;
    C inline_[kInline];
};

using SmallString = SmallStringT<char>;

}  // namespace QxOrvantaLibrary
