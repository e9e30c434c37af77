// Base64 (standard and URL-safe alphabets), hexadecimal text and bounded wide
// formatted print. Every function writes only inside the buffer it is given.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Buffer size for the text of n bytes, NUL included: standard 4*(n/3)+5 when
// n is not a multiple of 3, else 4*(n/3)+1 (room for padding); URL-safe
// 4*(n/3)+1 plus 2 or 3 for a final group of 1 or 2 bytes (no padding).
// 0 when the size cannot be represented.
size_t Base64EncodedLength(size_t n, bool urlSafe) noexcept;
size_t Base64EncodedLengthOfString(const char* text, bool urlSafe) noexcept;

// Characters written (the NUL follows them); 0 when the text and its NUL do
// not fit outSize.
size_t Base64Encode(const void* bytes, size_t n, char* out, size_t outSize, bool noPadding, bool urlSafe) noexcept;
// Decodes up to the end, a "=" or a character outside the alphabet. Bytes
// decoded; with out null only counted; 0 when they do not fit outSize. A NUL
// follows the bytes when there is room for it.
size_t Base64Decode(const char* text, void* out, size_t outSize, bool urlSafe) noexcept;
// 0..63 in the chosen alphabet, 64 outside it.
uint32_t Base64CharValue(char c, bool urlSafe) noexcept;
// Alphabet characters, then optionally "=" up to the end; an empty text is valid.
bool IsBase64(const char* text, bool urlSafe) noexcept;

// 2n lower-case digits and a NUL; answers 2n, or 0 when outSize <= 2n.
size_t HexEncode(const void* bytes, size_t n, char* out, size_t outSize) noexcept;
// length/2 bytes; 0 for an odd length, an outSize below length/2 or a bad
// digit (the bytes before it stay written).
size_t HexDecode(const char* text, void* out, size_t outSize) noexcept;
bool IsHex(const char* text) noexcept;
size_t HexDecodedLength(const char* text) noexcept;

// Hex-dump lines, 16 bytes a line: "%02x " per byte (two more spaces before
// the ninth), three spaces per missing byte, " - ", the bytes 48..126 as
// characters and others as ".", a line feed. Characters written, 0 when the
// text and its NUL do not fit.
size_t HexDump(const void* bytes, size_t n, char* out, size_t outSize) noexcept;

// Formatted UTF-16 text into buffer[0..count), always NUL-terminated when
// count > 0. Answers the characters written, or -1 on a bad format or when
// the text was cut to fit (a cut never splits a surrogate pair). Wide conventions: %s and %c take UTF-16, %hs / %S
// and %hc / %C take narrow (UTF-8) text; %n is refused.
int FormatWide(char16_t* buffer, size_t count, const char16_t* format, ...) noexcept;
int FormatWideV(char16_t* buffer, size_t count, const char16_t* format, va_list args) noexcept;
