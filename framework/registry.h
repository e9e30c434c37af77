// Registry values under HKEY_LOCAL_MACHINE, the product's install folders and
// counted UTF-16 strings. The registry is this platform's in-process store
// (framework/platform/os_regstore.h tells how it is kept in a file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/platform/os_regstore.h"

constexpr const char* QX_REG_PRODUCT_KEY = "SOFTWARE\\Ostravel\\Quexal3";
constexpr const char* QX_REG_SYSTEM_KEY = "SOFTWARE\\Ostravel\\Quexal3\\System";
constexpr uint32_t QX_REG_SZ = OS_REG_SZ;
constexpr uint32_t QX_REG_BINARY = OS_REG_BINARY;
constexpr uint32_t QX_REG_DWORD = OS_REG_DWORD;

// Counted UTF-16 text: length and capacity in bytes (16 bits each), the buffer
// from the framework allocator with room for a NUL after the capacity. Every
// operation that would need more than 16 bits fails and changes nothing.
class CountedWString {
public:
    CountedWString() noexcept = default;
    // Empty text with room for n characters; on failure length and capacity 0.
    explicit CountedWString(uint32_t capacityCharacters) noexcept;
    // A copy of the text, capacity its length; on failure both 0.
    explicit CountedWString(const char16_t* text) noexcept;
    CountedWString(const CountedWString& other) noexcept;
    CountedWString& operator=(const CountedWString& other) noexcept;
    ~CountedWString() { Clear(); }

    // Releases the buffer; length and capacity 0.
    void Clear() noexcept;
    // A too small buffer is replaced by one exactly large enough for both texts.
    bool Append(const CountedWString& other) noexcept;
    bool Append(const char16_t* text) noexcept;
    // UTF-8 text converted into the buffer, at most capacity / 2 characters
    // (whole characters). false when it was cut or is not UTF-8 (length 0).
    bool AssignMultiByte(const char* text) noexcept;
    // A new zeroed buffer of n + 1 characters holding at most n characters of
    // the text; capacity 2n, length from the text.
    bool Resize(uint32_t characters) noexcept;

    uint16_t Length() const noexcept { return length_; }
    uint16_t Capacity() const noexcept { return capacity_; }
    uint32_t Characters() const noexcept { return length_ / 2u; }
    const char16_t* Buffer() const noexcept { return buffer_; }
    char16_t* Buffer() noexcept { return buffer_; }

private:
    bool AppendUnits(const char16_t* text, size_t units) noexcept;

    uint16_t length_ = 0;
    uint16_t capacity_ = 0;
    char16_t* buffer_ = nullptr;
};

// Narrow functions: key paths and value names as UTF-8; text values are kept
// as UTF-16 and handed out as UTF-8.
// The value into data when its stored type is `type`; *size in: buffer size,
// out: bytes stored (text: the UTF-8 length with its NUL). false when the key
// or value is missing, of another type, or does not fit.
bool RegReadValue(const char* key, const char* name, uint32_t type, void* data, uint32_t* size) noexcept;
bool RegReadString(const char* key, const char* name, char* data, uint32_t* size) noexcept;
bool RegReadBinary(const char* key, const char* name, void* data, uint32_t* size) noexcept;
bool RegReadDwordValue(const char* key, const char* name, uint32_t* out) noexcept;
// The number form of the device-protocol server: RegReadDwordValue.
bool RegReadValue(const char* key, const char* name, uint32_t* out) noexcept;
// Sets a value in an existing key; false too when the store has no room left
// for it (OS_REG_MAX_FILE). Text (type 1) is taken as UTF-8 up to its first
// NUL or size bytes.
bool RegWriteValue(const char* key, const char* name, uint32_t type, const void* data, uint32_t size) noexcept;
bool RegWriteBinary(const char* key, const char* name, const void* data, uint32_t size) noexcept;
bool RegWriteDword(const char* key, const char* name, uint32_t value) noexcept;

// Wide functions: key and value name as counted UTF-16 text.
bool RegCreateKeyW(const CountedWString& key) noexcept;
// The subkey name at index (ascending order) into name (size characters, NUL included).
bool RegEnumSubKeyW(const CountedWString& key, uint32_t index, char16_t* name, uint32_t size) noexcept;
bool RegKeyExistsW(const CountedWString& key) noexcept;
// Reads into data with defaultSize as its size (4 without a default). *type
// in: the wanted type, 0 for any; out: the type stored. On failure a default
// of non-zero size is copied instead. true when a value or the default was stored.
bool RegReadValueW(const CountedWString& key, const CountedWString& name, uint32_t* type, void* data,
                   const void* defaultValue, uint32_t defaultSize) noexcept;
bool RegWriteDwordW(const CountedWString& key, const CountedWString& name, uint32_t value) noexcept;
bool RegWriteBinaryW(const CountedWString& key, const CountedWString& name, const void* data, uint32_t size) noexcept;
// Sets the value and flushes the store to its file.
bool RegWriteDwordFlushW(const CountedWString& key, const CountedWString& name, uint32_t value) noexcept;

// Install folders of the installed version ("CurrentVersion" of the product
// key): the first value of the lookup's list that exists and fits, with its
// suffix. *size in: buffer size, out: the length with its NUL.
bool GetDriverAutoLoadDir(char* out, uint32_t* size) noexcept;
bool GetBootDir(char* out, uint32_t* size) noexcept;
bool GetBootRepositoryDir(char* out, uint32_t* size) noexcept;
bool GetInstallDir(char* out, uint32_t* size) noexcept;
bool GetTargetDir(char* out, uint32_t* size) noexcept;
// The same, appended to out.
bool GetDriverAutoLoadDirW(CountedWString& out) noexcept;
bool GetBootDirW(CountedWString& out) noexcept;
bool GetTargetDirW(CountedWString& out) noexcept;
