// UTF-16 text as the Windows wide-character services expect it, and the
// conversions to and from the narrow text of this platform (UTF-8 stands in
// for both the ANSI code page and the current locale).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr ptrdiff_t OS_CONV_FAILED = -1;
constexpr size_t OS_TEXT_TO_NUL = static_cast<size_t>(-1);

// Characters before the NUL; 0 for null.
size_t OsWideLength(const char16_t* text) noexcept;
// At most max characters.
size_t OsWideLengthBounded(const char16_t* text, size_t max) noexcept;

// UTF-8 -> UTF-16. length is in bytes, or OS_TEXT_TO_NUL. With out null the
// units needed (without NUL) are counted. Otherwise at most outCount units are
// written, the NUL included, and the units written (without NUL) answered.
// When the text does not fit: with truncate, the whole characters that fit;
// without, OS_CONV_FAILED. Malformed input: OS_CONV_FAILED. out always ends with
// a NUL when outCount > 0. Without terminate no NUL is written and all
// outCount units take text.
ptrdiff_t OsUtf8ToWide(const char* in, size_t length, char16_t* out, size_t outCount,
                       bool truncate = false, bool terminate = true) noexcept;

// UTF-16 -> UTF-8, the same rules (outSize in bytes). Unpaired surrogates are
// malformed.
ptrdiff_t OsWideToUtf8(const char16_t* in, size_t length, char* out, size_t outSize,
                       bool truncate = false, bool terminate = true) noexcept;

// Decodes one UTF-8 character at *p (at most end - *p bytes); malformed bytes
// give U+FFFD one byte at a time. Advances *p.
char32_t OsUtf8Next(const char** p, const char* end) noexcept;
// Writes c as one or two UTF-16 units into out[0..1]; answers the count.
size_t OsWideEncode(char32_t c, char16_t* out) noexcept;
