// The registry of this platform: an in-process store of keys and values that
// stands in for HKEY_LOCAL_MACHINE. Key paths are UTF-8 components separated
// by "\" and compared without regard to ASCII case. Components that contain
// ".." or "/" are refused, as are control characters; value names are held to
// the same rule and may not contain "\" either.
//
// The store can be kept in a file:
//   - OsRegSetStoreFile(path) names it; until then the environment variable
//     QX_REGISTRY_FILE does.
//   - On first use the store loads the file named by QX_REGISTRY_FILE when
//     it exists. A file that exists but cannot be read now (descriptors,
//     memory, permission, I/O) is tried again at every call; until it loads,
//     calls answer NotLoaded (or false) and nothing is saved over it.
//   - OsRegLoad replaces the store with the file's contents; OsRegSave writes
//     the whole store (through "<file>.tmp", locked while it is written and
//     then renamed over the file, which keeps its mode; through a name of its
//     own where what lies at "<file>.tmp" can be neither written nor
//     removed, or is another's file held locked); OsRegFlush saves when a file is named. Either answers true only once the file and its
//     folder are synced. A file that is a link is followed: the file it ends
//     in is replaced.
//   - Writes since the last save reach the file when the process ends
//     normally or the library is unloaded, and the old file when another one
//     is named. A crash loses them; a save is never half done.
//   - The child of a fork, or of a clone without fork handlers, also one
//     made while another thread makes the first call, starts over at its
//     first call: it loads the file as a new process does, without
//     the parent's unsaved writes, and saves only what it wrote itself; one
//     that makes no call saves nothing.
//   - The file, and so the store, is at most OS_REG_MAX_FILE bytes: a write
//     that would pass it answers Full. A file that was read and does not
//     parse (or passes the limit) is named in the debug trace and, before a
//     save would replace it, renamed to "<file>.refused" (".refused.2" and on
//     when taken); when it cannot be renamed, saves fail and leave it as it is.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_REG_SZ = 1;
constexpr uint32_t OS_REG_BINARY = 3;
constexpr uint32_t OS_REG_DWORD = 4;

enum class OsRegStatus {
    Ok,
    NotFound,   // key or value missing
    MoreData,   // the value is larger than the buffer (*size holds its size)
    Invalid,    // a refused path or name, or bad arguments
    NoMemory,
    Full,       // the store's file would pass OS_REG_MAX_FILE
    NotLoaded,  // the store's file exists but cannot be read now: nothing was read or written
};

constexpr size_t OS_REG_MAX_COMPONENT = 255;
constexpr size_t OS_REG_MAX_VALUE_NAME = 16383;
constexpr uint32_t OS_REG_MAX_DATA = 1u << 20;
// The one limit of saver and loader: the file's size in bytes.
constexpr size_t OS_REG_MAX_FILE = size_t{64} << 20;

bool OsRegValidKeyPath(const char* key) noexcept;
bool OsRegValidValueName(const char* name) noexcept;

// An empty path is the root, which always exists.
bool OsRegKeyExists(const char* key) noexcept;
// Creates the key and every missing parent.
OsRegStatus OsRegCreateKey(const char* key) noexcept;
// The subkey names of key in ascending order; the name at index into name
// (size bytes, NUL included).
OsRegStatus OsRegEnumKey(const char* key, uint32_t index, char* name, size_t size) noexcept;
// The value's type and data; *size in: buffer size, out: the value's size.
// With data null only type and size are answered.
OsRegStatus OsRegQueryValue(const char* key, const char* name, uint32_t* type, void* data, uint32_t* size) noexcept;
// Sets a value in an existing key (not the root).
OsRegStatus OsRegSetValue(const char* key, const char* name, uint32_t type, const void* data, uint32_t size) noexcept;

// Null: back to QX_REGISTRY_FILE.
bool OsRegSetStoreFile(const char* path) noexcept;
bool OsRegLoad() noexcept;
bool OsRegSave() noexcept;
bool OsRegFlush() noexcept;
// Empties the store and forgets its pending writes (the file is not touched).
void OsRegClear() noexcept;
