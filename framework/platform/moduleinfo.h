// What the library learns about loaded images: its own and others'.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A counted UTF-16 string from UTF-8 text. length is a byte count, or all ones
// for "up to the NUL". Null for null text, length 0 or text that is not UTF-8.
// The result is terminated; free it with FreeBstr.
char16_t* MultiByteToBstr(const char* text, uint32_t length = 0xFFFFFFFFu) noexcept;
void FreeBstr(char16_t* text) noexcept;
// Characters of a string made by MultiByteToBstr (0 for null).
uint32_t BstrLength(const char16_t* text) noexcept;

// Base address of the loaded image whose base is module (a module instance
// handle), 0 when there is none. Writes the image size when size is given, and
// the image's full file name, bounded and terminated, when path is given.
uint64_t GetModuleInfo(const void* module, uint32_t* size, char* path, size_t pathSize) noexcept;
// The same for the loaded image of that file name: a bare name matches an
// image's file name, a name with a '/' its whole path. 0, and nothing written,
// when no image of the process carries the name.
uint64_t GetModuleInfoByName(const char* name, uint32_t* size, char* path, size_t pathSize) noexcept;

// Formatted text bounded by size; the character count, or -1 on an error or
// when the text did not fit (the buffer then holds what fitted, terminated).
int FormatText(char* buffer, size_t size, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
int FormatTextV(char* buffer, size_t size, const char* format, va_list args) noexcept;
