// Module texts: NUL-terminated, in fixed fields of 256 bytes. A text holds at
// most 255 characters; a field with no NUL in its 256 bytes reads as its
// first 255 characters. Nothing here reads more than 256 bytes of a text.
#pragma once

#include <cstdint>
#include <cstring>

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kTextFieldBytes = 256;
inline constexpr uint32_t kTextMaxChars = kTextFieldBytes - 1;

// The characters before the NUL, at most 255.
inline uint32_t QxTextLength(const char* text) noexcept {
    // memchr stops at the first NUL, and is far quicker than a byte loop on the cycle.
    const void* nul = std::memchr(text, '\0', kTextMaxChars);
    return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : kTextMaxChars;
}

// At most 255 characters of src, then NUL up to the end of the field.
inline void QxCopyText(char* field, const char* src) noexcept {
    const uint32_t n = QxTextLength(src);
    std::memmove(field, src, n);
    std::memset(field + n, 0, kTextFieldBytes - n);
}

// Equal as texts under the same bound: what follows the NUL does not count.
inline bool QxTextEquals(const char* a, const char* b) noexcept {
    const uint32_t n = QxTextLength(a);
    return n == QxTextLength(b) && std::memcmp(a, b, n) == 0;
}

}  // namespace QxOrvantaKernelQxCom
