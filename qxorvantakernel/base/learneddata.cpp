#include "qxorvantakernel/base/learneddata.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/platform/os_file.h"
#include "framework/platform/os_handle.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/md5.h"
#include "qxorvantakernel/base/orvresultcodes.h"

// RapidJSON lives in a namespace of its own in this file: its assertions throw
// here (caught below, never leaving this file) and no other translation unit
// can pick up these instantiations.
namespace QxOrvantaKernelFileIo {
namespace {
struct JsonFault {};
struct JsonOutOfMemory {};
[[noreturn]] void ThrowJsonFault() { throw JsonFault(); }
}  // namespace
}  // namespace QxOrvantaKernelFileIo

#define RAPIDJSON_NAMESPACE QxOrvLearnedDataJson
#define RAPIDJSON_NAMESPACE_BEGIN namespace QxOrvLearnedDataJson {
#define RAPIDJSON_NAMESPACE_END }
#define RAPIDJSON_HAS_CXX11_NOEXCEPT 0
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::QxOrvantaKernelFileIo::ThrowJsonFault())
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace QxOrvantaKernelFileIo {
namespace json = QxOrvLearnedDataJson;

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// RapidJSON's base allocator on the framework allocator; running out of memory
// throws, which the callers below turn into a result code. Without heap
// every request runs out (a read that must take no memory).
struct JsonAllocator {
    [[maybe_unused]] static constexpr bool kNeedFree = true;  // part of the allocator concept
    bool heap = true;
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
        if (!heap) throw JsonOutOfMemory();
        void* p = MemAlloc(size);
        if (!p) throw JsonOutOfMemory();
        return p;
    }
    void* Realloc(void* original, size_t originalSize, size_t newSize) {
        if (newSize == 0) {
            MemFree(original);
            return nullptr;
        }
        void* p = Malloc(newSize);
        if (original) {
            std::memcpy(p, original, originalSize < newSize ? originalSize : newSize);
            MemFree(original);
        }
        return p;
    }
    static void Free(void* p) { MemFree(p); }
};
using JsonPool = json::MemoryPoolAllocator<JsonAllocator>;
// A parse's values and stack in pools over the reader's room first.
using JsonDocument = json::GenericDocument<json::UTF8<>, JsonPool, JsonPool>;
using JsonValue = json::GenericValue<json::UTF8<>, JsonPool>;
using JsonBuffer = json::GenericStringBuffer<json::UTF8<>, JsonAllocator>;
using JsonWriter = json::Writer<JsonBuffer, json::UTF8<>, json::UTF8<>, JsonAllocator>;

std::atomic<FileCallHook> g_hook{nullptr};

// What the hook makes of a call: 0 to run it, an errno value, or kFileCallShort.
int Asked(FileCall call, const char* path) {
    const FileCallHook hook = g_hook.load(std::memory_order_relaxed);
    return hook ? hook(call, path) : 0;
}
// Runs a system call f unless the hook fails it; an interrupted call is
// tried again, up to a bound.
template <class F>
auto Call(FileCall call, const char* path, F f) {
    for (int tries = 0;; ++tries) {
        decltype(f(0)) r;
        const int asked = Asked(call, path);
        if (asked > 0) {
            errno = asked;
            r = -1;
        } else {
            r = f(asked);
        }
        if (r >= 0 || errno != EINTR || tries == 64) return r;
    }
}

// What a file system says of a file's handle: read, none given (the file
// system has none, or the call is not let through), or failed now.
enum class Handle { kRead, kNone, kFailed };
// The handle of the file open at fd where name is "", else of name (a link
// not followed), into id; errno where it failed.
Handle ReadHandle(int fd, const char* name, const char* path, FileIdentity* id) {
    static_assert(kFileHandleRoom >= MAX_HANDLE_SZ);
    alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + kFileHandleRoom];
    auto* h = reinterpret_cast<struct file_handle*>(room);
    h->handle_bytes = kFileHandleRoom;
    int mount = 0;
    const int flags = *name ? 0 : AT_EMPTY_PATH;
    if (Call(FileCall::Status, path, [&](int) { return ::name_to_handle_at(fd, name, h, &mount, flags); }) != 0) {
        const int e = errno;
        return e == EOPNOTSUPP || e == ENOSYS || e == EPERM || e == EOVERFLOW || e == EINVAL ? Handle::kNone
                                                                                             : Handle::kFailed;
    }
    id->handleBytes = h->handle_bytes;
    id->handleType = h->handle_type;
    std::memcpy(id->handle, h->f_handle, h->handle_bytes);
    return Handle::kRead;
}
bool SameHandle(const FileIdentity& a, const FileIdentity& b) {
    return a.handleBytes == b.handleBytes && a.handleType == b.handleType &&
           std::memcmp(a.handle, b.handle, a.handleBytes) == 0;
}

// A file of a set, opened without following a link in its last component:
// a set's files are its own, wherever a link would lead; nor waiting for a
// writer where a FIFO lies. Reads and writes go to offsets, whole or
// failing; the descriptor is closed on every path.
class CFile {
public:
    // kExclusive: read and written, made here and now (never one that exists);
    // kPrivate the same, for this user alone: a record's file, which no
    // other user may open, and so none may hold its lock.
    enum Mode { kRead, kCreate, kUpdate, kExclusive, kPrivate };
    // With a phase's file held (>= 0), a descriptor of its own on that file
    // (kCreate empties it); the name is not opened.
    CFile(const char* path, Mode mode, int held) : path_(path) {
        if (held >= 0) {
            fd_ = Call(FileCall::Open, path, [&](int) { return ::fcntl(held, F_DUPFD_CLOEXEC, 0); });
            if (fd_ >= 0 && mode == kCreate &&
                Call(FileCall::Truncate, path, [&](int) { return ::ftruncate(fd_, 0); }) != 0) {
                error_ = errno;
                ::close(fd_);
                fd_ = -1;
            } else if (fd_ < 0) {
                error_ = errno;
            }
            return;
        }
        const int flags = mode == kRead        ? O_RDONLY
                          : mode == kCreate    ? O_WRONLY | O_CREAT | O_TRUNC
                          : mode == kUpdate    ? O_RDWR
                                               : O_RDWR | O_CREAT | O_EXCL;
        const mode_t permissions = mode == kPrivate ? 0600 : 0666;
        fd_ = Call(FileCall::Open, path,
                   [&](int) { return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, permissions); });
        if (fd_ < 0) error_ = errno;
    }
    // The file a reader holds (FileIoBase::held): a descriptor of its own on
    // it; the name is never opened again. kHeldNone opens the name for reading.
    // With an identity, the name is read only while it leads to that file.
    CFile(const char* path, int held, const FileIdentity* identity = nullptr) : path_(path) {
        if (held == kHeldNone && identity) {
            if (!identity->there) {
                errno = ENOENT;
            } else {
                fd_ = Call(FileCall::Open, path,
                           [&](int) { return ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
                if (fd_ >= 0 && !Checked(*identity)) {
                    const int e = errno;
                    ::close(fd_);
                    fd_ = -1;
                    errno = e;
                }
            }
        } else if (held == kHeldNone) {
            fd_ = Call(FileCall::Open, path,
                       [&](int) { return ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
        } else if (held == kHeldMissing) {
            errno = ENOENT;
        } else {
            fd_ = Call(FileCall::Open, path, [&](int) { return ::fcntl(held, F_DUPFD_CLOEXEC, 0); });
        }
        if (fd_ < 0) error_ = errno;
    }
    ~CFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The descriptor handed over to the caller, who closes it.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The system's error of the last failure.
    int Error() const { return error_; }

    // Up to n bytes from offset into buffer; *got falls short of n only at the
    // file's end. False on an error.
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = Call(FileCall::Read, path_, [&](int asked) {
                const size_t want = Part(asked, n - done);
                return ::pread(fd_, static_cast<char*>(buffer) + done, want, static_cast<off_t>(offset + done));
            });
            if (r < 0) return Failed(got, done);
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        *got = done;
        return true;
    }
    // Exactly n bytes; a file that ends before is no error of the system (Error 0).
    bool ReadAllAt(uint64_t offset, void* buffer, size_t n) {
        size_t got = 0;
        if (!ReadAt(offset, buffer, n, &got)) return false;
        error_ = 0;
        return got == n;
    }
    // All n bytes at offset, or false.
    bool WriteAt(uint64_t offset, const void* data, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = Call(FileCall::Write, path_, [&](int asked) {
                const size_t want = Part(asked, n - done);
                return ::pwrite(fd_, static_cast<const char*>(data) + done, want, static_cast<off_t>(offset + done));
            });
            if (r <= 0) {
                if (r == 0) errno = ENOSPC;
                size_t ignored;
                return Failed(&ignored, done);
            }
            done += static_cast<size_t>(r);
        }
        return true;
    }
    static FileIdentity IdentityOf(const struct stat& st) {
        return {true,
                static_cast<uint64_t>(st.st_dev),
                static_cast<uint64_t>(st.st_ino),
                static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec),
                static_cast<int64_t>(st.st_mtim.tv_nsec),
                static_cast<int64_t>(st.st_ctim.tv_sec),
                static_cast<int64_t>(st.st_ctim.tv_nsec)};
    }
    static bool Same(const FileIdentity& a, const struct stat& st) {
        const FileIdentity b = IdentityOf(st);
        return a.there && a.device == b.device && a.inode == b.inode && a.size == b.size && a.seconds == b.seconds &&
               a.nanoseconds == b.nanoseconds && a.changeSeconds == b.changeSeconds &&
               a.changeNanoseconds == b.changeNanoseconds;
    }
    // A data file's save time as the file holds it: the bytes at its
    // header's length (byte 2), as many of the 8 as there are. False on a
    // read error.
    bool ReadStamp(uint8_t* bytes, uint64_t* stamp) {
        *bytes = 0;
        *stamp = 0;
        uint8_t at = 0;
        size_t got = 0;
        if (!ReadAt(2, &at, 1, &got)) return false;
        if (got == 1 && !ReadAt(at, stamp, sizeof *stamp, &got)) return false;
        *bytes = static_cast<uint8_t>(got);
        return true;
    }
    // The file system's handle of the file opened, into id (none: 0 bytes).
    bool TakeHandle(FileIdentity* id) {
        id->handleBytes = 0;
        if (ReadHandle(fd_, "", path_, id) != Handle::kFailed) return true;
        error_ = errno;
        return false;
    }
    // The file opened is the one identity names, its handle and save time
    // too where they are told; else false with errno (ESTALE: another file).
    bool Checked(const FileIdentity& identity) {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return false;
        bool same = Same(identity, st);
        if (same && identity.handleBytes != 0) {
            FileIdentity now;
            const Handle h = ReadHandle(fd_, "", path_, &now);
            if (h == Handle::kFailed) return false;  // cannot be told now
            same = h == Handle::kRead && SameHandle(identity, now);
        }
        if (same && identity.stamped) {
            uint8_t bytes = 0;
            uint64_t stamp = 0;
            if (!ReadStamp(&bytes, &stamp)) {
                errno = error_;  // the save time could not be read
                return false;
            }
            same = bytes == identity.stampBytes && stamp == identity.stamp;
        }
        if (!same) errno = ESTALE;
        return same;
    }
    // Waits for the file's exclusive lock, held until the file is closed;
    // kRecordLockWaitSeconds at most: a child forked while a holder had it shares
    // it for as long as it lives. With whileNamed, the wait also ends (true,
    // the lock not had) once the name no longer leads to the file: whoever
    // held it is done with it, though a child's copy may hold the lock on.
    bool Lock(bool whileNamed = false) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const time_t until = now.tv_sec + kRecordLockWaitSeconds;
        const long untilNs = now.tv_nsec;
        for (;;) {
            if (Call(FileCall::Lock, path_, [&](int) { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return true;
            if (errno != EWOULDBLOCK) break;
            if (whileNamed && !StillNamed()) return error_ == 0 || error_ == ENOENT;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > until || (now.tv_sec == until && now.tv_nsec >= untilNs)) break;
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        error_ = errno;
        return false;
    }
    // Whether the name still leads to the file opened (a save may have
    // moved or removed it before this caller had its lock).
    bool StillNamed() {
        struct stat held, named;
        if (!Status(&held)) return false;
        if (Call(FileCall::Status, path_, [&](int) { return ::lstat(path_, &named); }) != 0) {
            error_ = errno;
            return false;
        }
        return held.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
    bool Status(struct stat* st) {
        if (Call(FileCall::Status, path_, [&](int) { return ::fstat(fd_, st); }) == 0) return true;
        error_ = errno;
        return false;
    }
    // Makes the file no longer than size bytes.
    bool CutTo(uint64_t size) {
        struct stat st;
        if (!Status(&st)) return false;
        if (static_cast<uint64_t>(st.st_size) <= size) return true;
        if (Call(FileCall::Truncate, path_, [&](int) { return ::ftruncate(fd_, static_cast<off_t>(size)); }) == 0)
            return true;
        error_ = errno;
        return false;
    }
    bool Sync() {
        if (Call(FileCall::Sync, path_, [&](int) { return ::fsync(fd_); }) == 0) return true;
        error_ = errno;
        return false;
    }
    // False when the system reports a failure on closing.
    bool Close() {
        const int r = ::close(fd_);
        fd_ = -1;
        if (r != 0) error_ = errno;
        return r == 0;
    }

private:
    static size_t Part(int asked, size_t n) { return asked == kFileCallShort && n > 1 ? n / 2 : n; }
    bool Failed(size_t* got, size_t done) {
        error_ = errno;
        *got = done;
        return false;
    }

    const char* path_;
    int fd_ = -1;
    int error_ = 0;
};

bool Rename(const char* from, const char* to) {
    return Call(FileCall::Rename, from, [&](int) { return std::rename(from, to); }) == 0;
}
bool Remove(const char* path) {
    return Call(FileCall::Remove, path, [&](int) { return ::unlink(path); }) == 0;
}
// Syncs the folder of path, so that a rename or removal there is durable.
bool SyncFolder(const char* path) {
    return Call(FileCall::Sync, path, [&](int) { return OsSyncFolderOf(path) ? 0 : -1; }) == 0;
}

// The final extension (".tay", ".tad" or ".tas") of a path of length n, or null.
const char* FinalExtension(const char* path, size_t n) {
    if (n < 4) return nullptr;
    const char* tail = path + n - 4;
    for (const char* ext : {".tay", ".tad", ".tas"})
        if (std::memcmp(tail, ext, 4) == 0) return tail;
    return nullptr;
}

bool PathLengthUsable(size_t n) { return n >= 8 && n <= 248; }

char* AllocText(size_t bytes) {
    char* p = static_cast<char*>(MemAlloc(bytes));
    if (p) std::memset(p, 0, bytes);
    return p;
}

// Value of a JSON integer member as its 64 bits; false for any other type.
bool IntegerBits(const JsonValue& v, uint64_t* out) {
    if (v.IsUint64()) {
        *out = v.GetUint64();
        return true;
    }
    if (v.IsInt64()) {
        *out = static_cast<uint64_t>(v.GetInt64());
        return true;
    }
    return false;
}

const JsonValue* Member(const JsonValue& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Checks of a partial file before it may replace a final one, on the file
// opened: a symbolic file's size and digest, a data file's header and whole
// records.
bool SymbolicFileComplete(CFile& f, uint64_t size) {
    constexpr uint64_t kLargest = 64 + 0xFFFF;
    if (size < sizeof(SymbolicHeader) || size > kLargest) return false;
    uint8_t* image = static_cast<uint8_t*>(MemAlloc(size));
    if (!image) return false;
    bool ok = false;
    if (f.ReadAllAt(0, image, size)) {
        SymbolicHeader h;
        std::memcpy(&h, image, sizeof h);
        if (h.headerLength == sizeof h && uint64_t(h.headerLength) + h.symbolBytes + h.typeBytes == size) {
            uint8_t digest[16];
            std::memset(image + offsetof(SymbolicHeader, digest), 0, 16);
            QxOrvantaLibrary::Md5Digest(digest, image, static_cast<uint32_t>(size));
            ok = std::memcmp(digest, h.digest, 16) == 0;
        }
    }
    MemFree(image);
    return ok;
}

bool DataFileComplete(CFile& f, uint64_t size) {
    if (size < kDataHeaderBytes) return false;
    DataHeader h;
    if (!f.ReadAllAt(0, &h, sizeof h)) return false;
    return h.headerLength == 32 && h.elementSize == 8 && h.recordSize == 8 && h.version == 1 &&
           (size - kDataHeaderBytes) % 8 == 0;
}

// A partial file checked whole by its final extension (other names only
// have to be plain files) and, with sync, on the disk.
bool PartialWhole(const char* path, bool sync, int held = kHeldNone) {
    if (!path) return false;
    CFile f(path, held);
    struct stat st;
    if (!f || !f.Status(&st) || !S_ISREG(st.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const char* ext = FinalExtension(path, std::strlen(path));
    bool ok = true;
    if (ext && std::strcmp(ext, ".tas") == 0) {
        ok = SymbolicFileComplete(f, size);
    } else if (ext && std::strcmp(ext, ".tay") == 0) {
        ok = DataFileComplete(f, size);
    } else if (ext && std::strcmp(ext, ".tad") == 0) {
        FileSyncReadDescription reader;
        reader.held = held;
        ok = reader.Read(path) == S_OK;
    }
    return ok && (!sync || f.Sync());
}

}  // namespace

void SetFileCallHook(FileCallHook hook) noexcept { g_hook.store(hook); }

bool OwnedHere(uint32_t uid) noexcept { return uid == 0 || uid == static_cast<uint32_t>(::geteuid()); }

bool SetMissingOrRefused(int error) noexcept {
    return error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// ---------------------------------------------------------------------------
// Identifier texts
// ---------------------------------------------------------------------------
void GuidToText(const GUID& id, char out[37]) noexcept {
    std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
}

GUID GuidFromText(const char* text) noexcept {
    GUID id{};
    if (text)
        std::sscanf(text, "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &id.Data1, &id.Data2, &id.Data3,
                    &id.Data4[0], &id.Data4[1], &id.Data4[2], &id.Data4[3], &id.Data4[4], &id.Data4[5],
                    &id.Data4[6], &id.Data4[7]);
    return id;
}

// ---------------------------------------------------------------------------
// FileText
// ---------------------------------------------------------------------------
char* FileText::Reserve(size_t length, bool mayAllocate) noexcept {
    Clear();
    char* p = length <= kRoom ? room_ : mayAllocate ? static_cast<char*>(MemAlloc(length + 1)) : nullptr;
    if (!p) return nullptr;
    std::memset(p, 0, length + 1);
    text_ = p;
    length_ = length;
    return p;
}

bool FileText::Assign(const char* text, size_t length, bool mayAllocate) noexcept {
    char* p = Reserve(length, mayAllocate);
    if (!p) return false;
    if (length) std::memcpy(p, text, length);
    return true;
}

void FileText::Clear() noexcept {
    if (text_ != room_) MemFree(text_);
    text_ = nullptr;
    length_ = 0;
}

bool FileText::Equals(const char* text) const noexcept {
    const size_t n = std::strlen(text);
    return n == length_ && std::memcmp(c_str(), text, n) == 0;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
void FreeFileName(char** text) noexcept {
    if (!text) return;
    MemFree(*text);
    *text = nullptr;
}

HRESULT MakePartialFileName(char** text, const char* path) noexcept {
    if (!text) return ORV_E_NULLARG;
    const size_t n = path ? strnlen(path, 256) : 0;
    if (!PathLengthUsable(n)) return ORV_E_FILEPATH;
    FreeFileName(text);
    const char* ext = FinalExtension(path, n);
    if (!ext) return ORV_E_FILEPATH;
    char* p = AllocText(n + 9);
    if (!p) return ORV_E_NOMEMORY;
    const size_t stem = static_cast<size_t>(ext - path);
    std::memcpy(p, path, stem);
    std::memcpy(p + stem, ".partial", 8);
    std::memcpy(p + stem + 8, ext, 4);
    *text = p;
    return S_OK;
}

HRESULT CheckSetPath(const char* path) noexcept {
    const size_t n = path ? strnlen(path, 256) : 0;
    if (!PathLengthUsable(n) || std::memcmp(path + n - 4, ".tas", 4) != 0) return ORV_E_FILEPATH;
    return S_OK;
}

HRESULT MakeSetFileName(char** text, const char* path, const char* extension) noexcept {
    if (!text || !extension || std::strlen(extension) != 4) return ORV_E_NULLARG;
    if (HRESULT hr = CheckSetPath(path); hr < 0) return hr;
    FreeFileName(text);
    const size_t n = std::strlen(path);
    char* p = AllocText(n + 1);
    if (!p) return ORV_E_NOMEMORY;
    std::memcpy(p, path, n - 4);
    std::memcpy(p + n - 4, extension, 4);
    *text = p;
    return S_OK;
}

namespace {
// A copy of path's first stemLength characters followed by tail.
HRESULT CopyStem(char** text, const char* path, size_t stemLength, const char* tail) {
    const size_t t = std::strlen(tail);
    char* p = AllocText(stemLength + t + 1);
    if (!p) return ORV_E_NOMEMORY;
    std::memcpy(p, path, stemLength);
    std::memcpy(p + stemLength, tail, t);
    *text = p;
    return S_OK;
}
}  // namespace

HRESULT SetNames::Make(const char* symbolicPath) noexcept {
    Clear();
    HRESULT hr = MakeSetFileName(&symbolic, symbolicPath, ".tas");
    if (hr >= 0) hr = MakeSetFileName(&data, symbolicPath, ".tay");
    if (hr >= 0) hr = MakeSetFileName(&description, symbolicPath, ".tad");
    if (hr >= 0) hr = MakePartialFileName(&partialData, data);
    if (hr >= 0) hr = MakePartialFileName(&partialSymbolic, symbolic);
    if (hr >= 0) hr = MakePartialFileName(&partialDescription, description);
    if (hr >= 0) hr = CopyStem(&commit, symbolicPath, std::strlen(symbolicPath) - 4, ".commit");
    if (hr >= 0) hr = CopyStem(&partialCommit, symbolicPath, std::strlen(symbolicPath) - 4, ".partial.commit");
    if (hr < 0) Clear();
    return hr;
}

HRESULT SetNames::MakeResolved(const char* configuredPath) noexcept {
    Clear();
    if (HRESULT hr = CheckSetPath(configuredPath); hr < 0) return hr;
    char where[kResolvedPathCapacity];
    if (HRESULT hr = ResolveLearnedDataPath(configuredPath, where, sizeof where); hr < 0) return hr;
    const size_t n = std::strlen(where);
    if (n < 4 || std::memcmp(where + n - 4, ".tas", 4) != 0) return ORV_E_FILEPATH;
    const size_t stem = n - 4;
    HRESULT hr = CopyStem(&symbolic, where, stem, ".tas");
    if (hr >= 0) hr = CopyStem(&data, where, stem, ".tay");
    if (hr >= 0) hr = CopyStem(&description, where, stem, ".tad");
    if (hr >= 0) hr = CopyStem(&partialData, where, stem, ".partial.tay");
    if (hr >= 0) hr = CopyStem(&partialSymbolic, where, stem, ".partial.tas");
    if (hr >= 0) hr = CopyStem(&partialDescription, where, stem, ".partial.tad");
    if (hr >= 0) hr = CopyStem(&commit, where, stem, ".commit");
    if (hr >= 0) hr = CopyStem(&partialCommit, where, stem, ".partial.commit");
    // A link in place of one of the files would take the set elsewhere; one
    // at the record's name is replaced by the next record.
    for (const char* name : {symbolic, data, description, partialSymbolic, partialData, partialDescription}) {
        struct stat st;
        if (hr >= 0 && name && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) hr = ORV_E_FILEPATH;
    }
    if (hr < 0) Clear();
    return hr;
}

void SetNames::Clear() noexcept {
    for (char** p : {&symbolic, &data, &description, &partialSymbolic, &partialData, &partialDescription, &commit,
                     &partialCommit})
        FreeFileName(p);
}

void SetNames::RemovePartials() const noexcept {
    for (const char* p : {partialDescription, partialSymbolic, partialData, partialCommit})
        if (p) Remove(p);
}

// ---------------------------------------------------------------------------
// FileSyncReplace
// ---------------------------------------------------------------------------
HRESULT FileSyncReplace::CheckComplete(const char* path) noexcept { return PartialWhole(path, false) ? S_OK : E_FAIL; }

HRESULT FileSyncReplace::Replace(const char* partialPath, const char* finalPath) noexcept {
    if (!partialPath || !finalPath) return ORV_E_NULLARG;
    if (!PartialWhole(partialPath, true) || !Rename(partialPath, finalPath)) return E_FAIL;
    return SyncFolder(finalPath) ? S_OK : E_FAIL;
}

namespace {
// What stands at a set's record name: no record (nothing a save writes
// there, or no file), a record cut short before it was whole (its writer
// killed, or not yet holding it), or a whole record.
enum class Record { None, CutShort, Whole };
constexpr size_t kCommitRecordBytes = sizeof kCommitRecordText - 1;

// The record name opened for reading: true when it was, or when nothing a
// save writes lies there (no file, a link, or a file this user may not read
// whose size is not a whole record's: whatever it holds, it decides
// nothing); false when that cannot be told.
bool OpenedOrNone(const CFile& f, const char* name) {
    const int e = f.Error();
    if (f || e == ENOENT || e == ENOTDIR || e == ELOOP) return true;
    struct stat st;
    return e == EACCES && ::lstat(name, &st) == 0 &&
           (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kCommitRecordBytes);
}

// Reads what f holds; false when it cannot be told now.
bool ReadRecord(CFile& f, Record* kind) {
    *kind = Record::None;
    if (!f) return true;
    struct stat st;
    if (!f.Status(&st)) return false;
    // Another user's file at the record's name decides nothing, whatever it says.
    if (!S_ISREG(st.st_mode) || !OwnedHere(st.st_uid) || static_cast<uint64_t>(st.st_size) > kCommitRecordBytes)
        return true;
    char text[kCommitRecordBytes];
    size_t got = 0;
    if (!f.ReadAt(0, text, sizeof text, &got)) return false;
    if (std::memcmp(text, kCommitRecordText, got) == 0) *kind = got == sizeof text ? Record::Whole : Record::CutShort;
    return true;
}

// The moves of a decided commit, under its record's lock: each partial file
// still there was whole and on the disk before the record was written; one
// that is gone was moved already. Then the record goes.
HRESULT CompleteCommit(const SetNames& names) {
    const char* moves[3][2] = {{names.partialDescription, names.description},
                               {names.partialSymbolic, names.symbolic},
                               {names.partialData, names.data}};
    for (auto& m : moves) {
        // Another user's file (or no plain file) is never moved into the set.
        struct stat st;
        if (::lstat(m[0], &st) == 0 && (!S_ISREG(st.st_mode) || !OwnedHere(st.st_uid))) {
            errno = EPERM;
            return E_FAIL;
        }
        if (!Rename(m[0], m[1]) && errno != ENOENT) return E_FAIL;
    }
    if (!SyncFolder(names.commit)) return E_FAIL;
    if (!Remove(names.commit) && errno != ENOENT) return E_FAIL;
    return SyncFolder(names.commit) ? S_OK : E_FAIL;
}
}  // namespace

HRESULT FileSyncReplace::RecordThere(const SetNames& names, bool* there) noexcept {
    *there = false;
    if (!names.Made()) return ORV_E_NULLARG;
    CFile record(names.commit, kHeldNone);
    Record kind;
    if (!OpenedOrNone(record, names.commit) || !ReadRecord(record, &kind)) return E_FAIL;
    *there = kind != Record::None;
    return S_OK;
}

bool FileSyncReplace::RecordStands(const SetNames& names, uint64_t device, uint64_t inode) noexcept {
    struct stat st;
    if (!names.Made()) return false;
    if (Call(FileCall::Status, names.commit, [&](int) { return ::lstat(names.commit, &st); }) != 0)
        return errno != ENOENT && errno != ENOTDIR;  // what cannot be told stands
    return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

HRESULT FileSyncReplace::Settle(const SetNames& names) noexcept {
    if (!names.Made()) return ORV_E_NULLARG;
    CFile record(names.commit, kHeldNone);
    if (!OpenedOrNone(record, names.commit)) return E_FAIL;
    if (!record) return S_OK;
    struct stat st;
    if (!record.Status(&st)) return E_FAIL;
    // Nothing a save of this user writes: it decides nothing.
    if (!S_ISREG(st.st_mode) || !OwnedHere(st.st_uid)) return S_OK;
    // One settler at a time, under the record's lock, which its writer
    // holds from before it writes it until the set is moved: one that
    // found the record while another completed it must not move the
    // partial files of a phase started since.
    if (!record.Lock(true)) return E_FAIL;
    // Gone while this one waited for its lock: whoever held it completed
    // the commit, and the set moved on. A record written since is a later commit's: a
    // load that finds it reads again, and none stands beside a phase that
    // holds the set once this one is settled (only the set's phase writes one).
    if (!record.StillNamed()) return record.Error() == 0 || record.Error() == ENOENT ? S_OK : E_FAIL;
    Record kind;
    if (!ReadRecord(record, &kind)) return E_FAIL;
    switch (kind) {
        case Record::None: return S_OK;
        case Record::CutShort: return Remove(names.commit) || errno == ENOENT ? S_OK : E_FAIL;  // never decided
        case Record::Whole: return CompleteCommit(names);
    }
    return E_FAIL;
}

namespace {
// What stands at a set's record name before a save puts its record there:
// nothing it may not replace (no file, a link, a hard link, a file this user
// may not read that is too short to be a record), a record of another
// commit, something else, or what cannot be told now.
enum class RecordName { Free, Record, Other, Unknown };
RecordName LookAtRecordName(const char* name) {
    struct stat st;
    if (Call(FileCall::Status, name, [&](int) { return ::lstat(name, &st); }) != 0)
        return errno == ENOENT || errno == ENOTDIR ? RecordName::Free : RecordName::Unknown;
    // The name of a link is replaced, never what it leads to.
    // Nor is another user's file anything of this set's.
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_nlink > 1 || !OwnedHere(st.st_uid))))
        return RecordName::Free;
    if (!S_ISREG(st.st_mode)) return RecordName::Other;
    CFile f(name, kHeldNone);
    if (!f) {
        if (f.Error() == ENOENT) return RecordName::Free;
        if (f.Error() != EACCES || static_cast<uint64_t>(st.st_size) == kCommitRecordBytes) return RecordName::Unknown;
        return st.st_size == 0 ? RecordName::Free : RecordName::Other;
    }
    Record kind;
    if (!ReadRecord(f, &kind)) return RecordName::Unknown;
    return kind == Record::None ? RecordName::Other : RecordName::Record;
}
}  // namespace

HRESULT FileSyncReplace::ReplaceSet(const SetNames& names, bool* decided, const SetPhase* phase) noexcept {
    bool ignored;
    bool& recorded = decided ? *decided : ignored;
    recorded = false;
    occupied = false;
    why = "";
    error = 0;
    if (!names.Made()) return ORV_E_NULLARG;
    if (HRESULT hr = Settle(names); hr < 0) {
        error = errno;
        why = kUnsettledWhy;
        return hr;
    }
    const char* partials[3] = {names.partialDescription, names.partialSymbolic, names.partialData};
    for (int i = 0; i < 3; ++i) {
        // What is moved is what the phase wrote, under the name it made.
        if (phase && !phase->Named(names, i)) {
            occupied = true;
            why = "a partial file of the phase was removed or replaced by something else";
            return E_FAIL;
        }
        if (!PartialWhole(partials[i], true, phase ? phase->Held(i) : kHeldNone)) return E_FAIL;
    }
    // Their names too reach the disk before the record that moves them.
    if (!SyncFolder(names.commit)) return E_FAIL;
    // A file of something else at the record's name is never written over.
    switch (LookAtRecordName(names.commit)) {
        case RecordName::Free: break;
        case RecordName::Other:
            occupied = true;
            why = "something that is no commit record stands at the record's name";
            return E_FAIL;
        case RecordName::Record:  // another commit begun since: the next try settles it first
        case RecordName::Unknown: return E_FAIL;
    }
    // The record is written whole under a name of its own, made here and
    // nowhere else, and then renamed to the record's name: a settler never
    // finds it cut short, and it is never written through a link. Its lock,
    // held until the set is moved, keeps settlers from completing it meanwhile.
    // A phase's record is its own file, locked and its room taken since
    // the phase started.
    if (phase && !phase->Named(names, 3)) {
        occupied = true;
        why = "the phase's record file was removed or replaced by something else";
        return E_FAIL;
    }
    if (!phase && !Remove(names.partialCommit) && errno != ENOENT) return E_FAIL;
    CFile record(names.partialCommit, CFile::kPrivate, phase ? phase->Held(3) : kHeldNone);
    if (!record) {
        error = record.Error();
        return E_FAIL;
    }
    if ((!phase && !record.Lock()) || !record.WriteAt(0, kCommitRecordText, kCommitRecordBytes) ||
        !record.Sync()) {
        error = record.Error();
        if (!phase) Remove(names.partialCommit);
        return E_FAIL;
    }
    if (!Rename(names.partialCommit, names.commit)) {
        error = errno;
        // Another user's file at the record's name this user may not replace.
        struct stat st;
        if ((error == EPERM || error == EACCES) && ::lstat(names.commit, &st) == 0 && !OwnedHere(st.st_uid)) {
            occupied = true;
            why = "another user's file stands at the record's name, which may have been planted there";
        }
        if (!phase) Remove(names.partialCommit);
        return E_FAIL;
    }
    recorded = true;
    const HRESULT moved = SyncFolder(names.commit) ? CompleteCommit(names) : E_FAIL;
    if (moved < 0) {
        error = errno;
        why = "the save is decided, but its files cannot be moved now";
    }
    return moved;
}

// ---------------------------------------------------------------------------
// SetPhase
// ---------------------------------------------------------------------------
namespace {
// The name leads to the file open at fd (one that still has a name).
bool Leads(const char* name, int fd) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(name, &named) == 0 && held.st_nlink > 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
// Removes a leftover at a partial name; false (errno) when it stays.
bool RemoveLeftover(const char* name) { return Remove(name) || errno == ENOENT; }
}  // namespace

HRESULT SetPhase::Begin(const SetNames& names) noexcept {
    End();
    error = 0;
    why = "";
    if (!names.Made()) return ORV_E_NULLARG;
    // From here on whatever this phase leaves owed is this process's.
    m_generation = OsProcessGeneration();
    auto fail = [&](int e, const char* text) {
        error = e;
        why = text;
        End();
        return E_FAIL;
    };
    // The set is taken by the phase that makes the record's own name and
    // holds its lock; one found there unlocked is what a phase that ended
    // unsaved left. A file is the phase's only while it is locked and named.
    constexpr const char* kPlanted = "another user's file stands at a partial name, which may have been planted there";
    for (int tries = 0;; ++tries) {
        if (tries == 8) return fail(EBUSY, "other writers keep taking the set");
        CFile made(names.partialCommit, CFile::kPrivate, kHeldNone);
        if (!made && made.Error() != EEXIST) return fail(made.Error(), "the record's file cannot be made");
        CFile found(names.partialCommit, made ? kHeldMissing : kHeldNone);
        CFile& f = made ? made : found;
        if (!f) {
            if (f.Error() == ENOENT) continue;
            return fail(f.Error() == EACCES ? EPERM : f.Error(),
                        f.Error() == EACCES ? kPlanted : "something that is no file of a phase stands at a partial name");
        }
        struct stat st;
        if (!f.Status(&st)) return fail(f.Error(), "the record's file cannot be looked at");
        if (!S_ISREG(st.st_mode)) return fail(EPERM, "something that is no file of a phase stands at a partial name");
        if (Call(FileCall::Lock, names.partialCommit, [&](int) { return ::flock(f.Fd(), LOCK_EX | LOCK_NB); }) != 0) {
            if (errno == EWOULDBLOCK && !OwnedHere(st.st_uid))
                return fail(EBUSY, "another user's file at a partial name is locked, by that user's phase or to stop "
                                   "this one");
            if (errno == EWOULDBLOCK) return fail(EBUSY, "another writer's phase holds the set");
            return fail(errno, "the record's file cannot be locked");
        }
        if (!f.StillNamed()) continue;  // removed as a leftover meanwhile
        if (!made) {
            // What a phase that ended unsaved left (any user's: root may
            // remove it): removed under its lock, and made anew.
            if (!RemoveLeftover(names.partialCommit)) {
                const int e = errno;
                return fail(e == EACCES ? EPERM : e,
                            e == EPERM || e == EACCES ? kPlanted : "a leftover record file cannot be removed");
            }
            continue;
        }
        m_fd[3] = f.Release();
        std::snprintf(m_record, sizeof m_record, "%s", names.partialCommit);
        break;
    }
    // A commit of another writer decided before this phase took the set is
    // completed first: its partial files are the new set.
    if (FileSyncReplace::Settle(names) < 0) return fail(errno ? errno : EBUSY, "a commit found cannot be completed");
    const char* partials[3] = {names.partialDescription, names.partialSymbolic, names.partialData};
    for (int i = 0; i < 3; ++i) {
        if (!RemoveLeftover(partials[i])) {
            const int e = errno;
            return fail(e == EACCES ? EPERM : e,
                        e == EPERM || e == EACCES ? kPlanted : "a leftover partial file cannot be removed");
        }
        CFile f(partials[i], CFile::kExclusive, kHeldNone);
        if (!f) {
            const int e = f.Error();
            return fail(e == EEXIST ? EPERM : e, e == EEXIST ? "a file was laid at a partial name meanwhile"
                                                             : "a partial file cannot be made");
        }
        m_fd[i] = f.Release();
    }
    // The record's block, taken now: a full disk stops the data first.
    const int r = ::posix_fallocate(m_fd[3], 0, static_cast<off_t>(kCommitRecordBytes));
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
        fail(r, "no room for the commit record");
        return ORV_E_FILEDATA;  // as any write of a set that does not fit
    }
    return S_OK;
}

void SetPhase::End() noexcept {
    // A phase that ends unsaved takes its record file's name along while
    // the name still leads to it (its lock keeps others from taking it): a
    // child forked meanwhile then locks a file no later phase finds, and
    // the record's block is given back. A child's copy leads to the same
    // file while its parent's phase runs: the parent's name stays.
    if (Active() && Leads(m_record, m_fd[3])) Remove(m_record);
    for (int& fd : m_fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool SetPhase::Mine() const noexcept { return m_generation == OsProcessGeneration(); }

bool SetPhase::RecordFile(uint64_t* device, uint64_t* inode) const noexcept {
    struct stat st;
    if (!Active() || ::fstat(m_fd[3], &st) != 0) return false;
    *device = static_cast<uint64_t>(st.st_dev);
    *inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool SetPhase::Named(const SetNames& names, int i) const noexcept {
    const char* files[4] = {names.partialDescription, names.partialSymbolic, names.partialData, names.partialCommit};
    return Active() && m_fd[i] >= 0 && Leads(files[i], m_fd[i]);
}

// ---------------------------------------------------------------------------
// SetHold
// ---------------------------------------------------------------------------
HRESULT SetHold::Take(const SetNames& names) noexcept {
    Release();
    if (!names.Made()) return ORV_E_NULLARG;
    const char* files[3] = {names.description, names.symbolic, names.data};
    for (int i = 0; i < 3; ++i) {
        CFile f(files[i], kHeldNone);
        struct stat st;
        if (!f && f.Error() == ENOENT) continue;
        if (!f || !f.Status(&st)) {
            error = f.Error();
            return E_FAIL;
        }
        // Another user's file may have been planted: it decides nothing, and
        // the set is refused rather than taught over.
        if (!OwnedHere(st.st_uid)) {
            error = EPERM;
            return E_FAIL;
        }
        m_id[i] = CFile::IdentityOf(st);
        if (!f.TakeHandle(&m_id[i])) {
            error = f.Error();
            return E_FAIL;
        }
        if (i == 2) {
            m_id[i].stamped = true;
            if (!f.ReadStamp(&m_id[i].stampBytes, &m_id[i].stamp)) {
                error = f.Error();
                return E_FAIL;
            }
        }
    }
    return S_OK;
}

namespace {
// The name still leads to the file taken: a stamped one is opened and its
// handle and save time read again; another one's handle is read by name. A
// stamped file that cannot be told now shows no change: every read of it
// checks it again; another one is read no more, so it shows a change.
bool StillLeads(const char* name, const FileIdentity& id) {
    struct stat named;
    if (Call(FileCall::Status, name, [&](int) { return ::lstat(name, &named); }) != 0 || !CFile::Same(id, named))
        return false;
    if (id.stamped) {
        const CFile f(name, kHeldNone, &id);
        return f || f.Error() != ESTALE;
    }
    if (id.handleBytes == 0) return true;
    FileIdentity now;
    return ReadHandle(AT_FDCWD, name, name, &now) == Handle::kRead && SameHandle(id, now);
}
}  // namespace

bool SetHold::Changed(const SetNames& names, int i) const noexcept {
    const char* files[3] = {names.description, names.symbolic, names.data};
    if (!names.Made() || !m_id[i].there) return false;
    return !StillLeads(files[i], m_id[i]);
}

bool SetHold::Unchanged(const SetNames& names) noexcept {
    bool there = true;
    return names.Made() && FileSyncReplace::RecordThere(names, &there) >= 0 && !there && Unmoved(names);
}

bool SetHold::Unmoved(const SetNames& names) const noexcept {
    if (!names.Made()) return false;
    const char* files[3] = {names.description, names.symbolic, names.data};
    for (int i = 0; i < 3; ++i) {
        if (m_id[i].there) {
            if (!StillLeads(files[i], m_id[i])) return false;
            continue;
        }
        struct stat named;
        if (Call(FileCall::Status, files[i], [&](int) { return ::lstat(files[i], &named); }) == 0 || errno != ENOENT)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Symbolic file
// ---------------------------------------------------------------------------
template <class T, class A>
FileSyncWriteSymbolic<T, A>::FileSyncWriteSymbolic() noexcept {
    SetTypeName(kLrealTypeName);
    typeId = kLrealTypeId;
}

template <class T, class A>
HRESULT FileSyncWriteSymbolic<T, A>::SetTypeName(const char* name) noexcept {
    const size_t n = name ? std::strlen(name) : 0;
    if (n >= sizeof typeName_) return E_INVALIDARG;
    std::memcpy(typeName_, name ? name : "", n + 1);
    return S_OK;
}

template <class T, class A>
HRESULT FileSyncWriteSymbolic<T, A>::Write(const char* path, const char* name, const char* comment) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    const uint16_t N = static_cast<uint16_t>(name ? strnlen(name, 255) : 0);
    const uint16_t C = static_cast<uint16_t>(comment ? strnlen(comment, 255) : 0);
    const uint16_t Y = static_cast<uint16_t>(std::strlen(typeName_));
    const uint32_t S = 49u + N + Y + C;
    const uint32_t Tb = 61u + Y;

    header = SymbolicHeader{};
    header.format = 3;
    header.headerLength = sizeof(SymbolicHeader);
    header.symbolCount = 1;
    header.symbolBytes = S;
    header.typeCount = 1;
    header.typeBytes = Tb;
    symbolHead = SymbolHead{S, 0, 0, sizeof(T), kSymbolDataTypeDouble, kSymbolFlagTypeId, 0, N, Y, C};
    typeHead = TypeHead{Tb, 1, 0, 0, sizeof(T), 0, kSymbolDataTypeDouble, kTypeFlags, Y, 0, 0, 0, 0};

    // Largest image: 64 + (49 + 3 x 255) + (61 + 255) bytes.
    uint8_t image[64 + 49 + 3 * 255 + 61 + 255] = {};
    uint8_t* p = image + sizeof header;
    auto put = [&p](const void* src, size_t n) {
        if (n) std::memcpy(p, src, n);
        p += n;
    };
    auto putText = [&](const char* text, size_t n) {
        put(text, n);
        *p++ = 0;
    };
    put(&symbolHead, sizeof symbolHead);
    putText(name, N);
    putText(typeName_, Y);
    putText(comment, C);
    put(&typeId, sizeof typeId);
    put(&typeHead, sizeof typeHead);
    putText(typeName_, Y);
    putText(nullptr, 0);
    putText(nullptr, 0);
    put(&typeId, sizeof typeId);
    const size_t total = static_cast<size_t>(p - image);

    std::memcpy(image, &header, sizeof header);  // digest field still zero
    QxOrvantaLibrary::Md5Digest(header.digest, image, static_cast<uint32_t>(total));
    std::memcpy(image + offsetof(SymbolicHeader, digest), header.digest, 16);

    error = 0;
    CFile f(path, CFile::kCreate, held);
    HRESULT hr = S_OK;
    if (!f)
        hr = E_FAIL;
    else if (!f.WriteAt(0, image, total) || !f.Close())
        hr = ORV_E_FILEDATA;
    error = f.Error();
    return hr;
}

namespace {
// Reads length + 1 bytes (the text and its zero byte) at *at into text.
HRESULT ReadText(CFile& f, uint64_t* at, FileText& text, uint16_t length, int* error, bool mayAllocate) {
    char* p = text.Reserve(length, mayAllocate);
    if (!p) {
        *error = ENOMEM;
        return ORV_E_STEPFAILED;
    }
    if (!f.ReadAllAt(*at, p, size_t(length) + 1)) return ORV_E_FILEDATA;
    p[length] = '\0';
    *at += size_t(length) + 1;
    return S_OK;
}

// The parts of a symbolic file, read from f into r.
HRESULT ReadSymbolicFile(FileSyncReadSymbolic& r, CFile& f) {
    auto* h = reinterpret_cast<uint8_t*>(&r.header);
    if (!f.ReadAllAt(0, h, 4)) return ORV_E_FILEDATA;
    const uint32_t L = r.header.headerLength;
    const size_t rest = L < 4 ? 60 : (L - 4 < 60 ? L - 4 : 60);
    if (!f.ReadAllAt(4, h + 4, rest)) return ORV_E_FILEDATA;

    uint64_t at = L;
    if (!f.ReadAllAt(at, &r.symbolHead, sizeof r.symbolHead)) return ORV_E_FILEDATA;
    at += sizeof r.symbolHead;
    HRESULT hr = ReadText(f, &at, r.symbolName, r.symbolHead.nameLength, &r.error, !r.heapless);
    if (hr >= 0) hr = ReadText(f, &at, r.symbolTypeName, r.symbolHead.typeLength, &r.error, !r.heapless);
    if (hr >= 0) hr = ReadText(f, &at, r.symbolComment, r.symbolHead.commentLength, &r.error, !r.heapless);
    if (hr < 0) return hr;

    at = uint64_t(L) + r.symbolHead.entryLength;
    if (!f.ReadAllAt(at, &r.typeHead, sizeof r.typeHead)) return ORV_E_FILEDATA;
    at += sizeof r.typeHead;
    hr = ReadText(f, &at, r.typeName, r.typeHead.nameLength, &r.error, !r.heapless);
    if (hr >= 0) hr = ReadText(f, &at, r.typeTypeName, r.typeHead.typeLength, &r.error, !r.heapless);
    if (hr >= 0) hr = ReadText(f, &at, r.typeComment, r.typeHead.commentLength, &r.error, !r.heapless);
    return hr;
}
}  // namespace

HRESULT FileSyncReadSymbolic::Read(const char* path) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    header = SymbolicHeader{};
    symbolHead = SymbolHead{};
    typeHead = TypeHead{};
    for (FileText* t : {&symbolName, &symbolTypeName, &symbolComment, &typeName, &typeTypeName, &typeComment})
        t->Clear();

    error = 0;
    CFile f(path, held, identity);
    const HRESULT hr = f ? ReadSymbolicFile(*this, f) : E_FAIL;
    if (!error) error = f.Error();
    return hr;
}

bool FileSyncReadSymbolic::Accepted() const noexcept {
    return header.typeCount == 1 && header.reserved20 == 0 && symbolHead.dataType == kSymbolDataTypeDouble &&
           symbolHead.flags == kSymbolFlagTypeId;
}

// ---------------------------------------------------------------------------
// Description file
// ---------------------------------------------------------------------------
HRESULT FileSyncWriteDescription::Write(const char* path) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    char layoutText[37], systemText[37];
    GuidToText(layout, layoutText);
    GuidToText(systemId, systemText);
    try {
        JsonAllocator base;
        JsonBuffer text(&base);
        JsonWriter w(text, &base);
        w.StartObject();
        w.Key("source");
        w.String(kDescriptionSource);
        w.Key("layout");
        w.String(layoutText);
        w.Key("cycleTime");
        w.Uint(cycleTime);
        w.Key("dataSize");
        w.Uint(dataSize);
        w.Key("systemId");
        w.String(systemText);
        w.Key("metadata");
        w.StartObject();
        w.Key("isValid");
        w.Bool(valid != 0);
        w.Key("teachType");
        w.Int(teachType);
        w.Key("teachMode");
        w.Int(teachMode);
        w.Key("numCycles");
        w.Uint64(numCycles);
        w.Key("numValues");
        w.Uint64(numValues);
        w.EndObject();
        w.EndObject();

        const size_t n = text.GetSize();
        if (n == 0) return ORV_E_NULLARG;
        error = 0;
        CFile f(path, CFile::kCreate, held);
        HRESULT hr = S_OK;
        if (!f)
            hr = E_FAIL;
        else if (!f.WriteAt(0, text.GetString(), n) || !f.Close())
            hr = ORV_E_FILEDATA;
        error = f.Error();
        return hr;
    } catch (const JsonOutOfMemory&) {
        error = ENOMEM;
        return ORV_E_STEPFAILED;
    } catch (...) {
        return ORV_E_FILEDATA;
    }
}

namespace {
// Stores each member as soon as it is found; the first one missing or of the
// wrong type ends the walk.
HRESULT TakeMembers(FileSyncReadDescription& r, const JsonValue& doc) {
    uint64_t bits = 0;
    const JsonValue* v = Member(doc, "source");
    if (!v || !v->IsString()) return ORV_E_FILEDATA;
    if (!r.source.Assign(v->GetString(), v->GetStringLength(), !r.heapless)) return ORV_E_STEPFAILED;
    if (!(v = Member(doc, "layout")) || !v->IsString()) return ORV_E_FILEDATA;
    r.layout = GuidFromText(v->GetString());
    if (!(v = Member(doc, "cycleTime")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.cycleTime = static_cast<uint32_t>(bits);
    if (!(v = Member(doc, "dataSize")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.dataSize = static_cast<uint32_t>(bits);
    if (!(v = Member(doc, "systemId")) || !v->IsString()) return ORV_E_FILEDATA;
    r.systemId = GuidFromText(v->GetString());
    const JsonValue* meta = Member(doc, "metadata");
    if (!meta) return ORV_E_FILEDATA;
    // Any value is taken here; only true makes the set valid.
    if (!(v = Member(*meta, "isValid"))) return ORV_E_FILEDATA;
    r.valid = v->IsTrue() ? 1 : 0;
    if (!(v = Member(*meta, "teachType")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.teachType = static_cast<int16_t>(static_cast<uint16_t>(bits));
    if (!(v = Member(*meta, "teachMode")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.teachMode = static_cast<int16_t>(static_cast<uint16_t>(bits));
    if (!(v = Member(*meta, "numCycles")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.numCycles = bits;
    if (!(v = Member(*meta, "numValues")) || !IntegerBits(*v, &bits)) return ORV_E_FILEDATA;
    r.numValues = bits;
    return S_OK;
}
}  // namespace

HRESULT FileSyncReadDescription::Read(const char* path) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    error = 0;
    CFile f(path, held, identity);
    struct stat st;
    // A description that is not there, or not a plain file, is a bad one.
    if (!f || !f.Status(&st)) {
        error = f.Error();
        return ORV_E_FILEDATA;
    }
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    const size_t n = size < kDescriptionLimit ? static_cast<size_t>(size) : kDescriptionLimit;
    if (n == 0) return ORV_E_FILEDATA;

    char* text = m_text;
    if (!f.ReadAllAt(0, text, n)) {
        error = f.Error();
        return ORV_E_FILEDATA;
    }
    f.Close();
    text[n] = '\0';
    parseErrorCode = 0;
    parseErrorOffset = 0;

    HRESULT hr;
    try {
        JsonAllocator base;
        base.heap = !heapless;
        JsonPool pool(m_values, sizeof m_values, 1024, &base);
        JsonPool stack(m_stack, sizeof m_stack, 1024, &base);
        JsonDocument doc(&pool, 256, &stack);
        doc.ParseInsitu<json::kParseInsituFlag | json::kParseIterativeFlag>(text);
        if (doc.HasParseError()) {
            parseErrorCode = static_cast<uint32_t>(doc.GetParseError());
            parseErrorOffset = doc.GetErrorOffset();
            hr = ORV_E_FILEDATA;
        } else {
            hr = TakeMembers(*this, doc);
        }
    } catch (const JsonOutOfMemory&) {
        hr = ORV_E_STEPFAILED;
    } catch (...) {
        hr = ORV_E_FILEDATA;
    }
    if (hr == ORV_E_STEPFAILED) error = ENOMEM;
    return hr;
}

bool FileSyncReadDescription::Accepted() const noexcept {
    return valid && dataSize == 8 && source.Equals(kDescriptionSource);
}

// ---------------------------------------------------------------------------
// Data file
// ---------------------------------------------------------------------------
template <class T, class A>
FileSyncWriteData<T, A>::FileSyncWriteData() noexcept : FileIoBase(0) {
    header.format = 1;
    header.headerLength = 32;
    header.elementSize = sizeof(T);
    header.recordSize = sizeof(T);
    header.version = 1;
}

template <class T, class A>
HRESULT FileSyncWriteData<T, A>::WriteHeader(const char* path, bool create) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    error = 0;
    CFile f(path, create ? CFile::kCreate : CFile::kUpdate, held);
    HRESULT hr = S_OK;
    if (!f)
        hr = E_FAIL;
    else if (!f.WriteAt(0, &header, sizeof header) || !f.Close())
        hr = ORV_E_FILEDATA;
    error = f.Error();
    return hr;
}

template <class T, class A>
HRESULT FileSyncWriteData<T, A>::WriteRecords(const char* path, int32_t index, const T* first,
                                              const T* last) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!first || !last || last <= first) return ORV_E_INPUTRANGE;
    if (!path) return ORV_E_NULLARG;
    const uint64_t n = static_cast<uint64_t>(last - first);
    // Values live below offset 2^31; a range reaching past it is refused whole.
    if (index < 0) return ORV_E_INPUTRANGE;
    const uint64_t offset = kDataHeaderBytes + uint64_t(header.recordSize) * uint64_t(index);
    if (offset > kDataOffsetLimit || n > (kDataOffsetLimit - offset) / sizeof(T)) return ORV_E_INPUTRANGE;

    error = 0;
    CFile f(path, CFile::kUpdate, held);
    HRESULT hr = S_OK;
    if (!f)
        hr = E_FAIL;
    else if (!f.WriteAt(offset, first, n * sizeof(T)) || !f.Close())
        hr = ORV_E_FILEDATA;
    error = f.Error();
    if (hr >= 0) valuesDone += n;
    return hr;
}

template <class T, class A>
HRESULT FileSyncWriteData<T, A>::KeepRecords(const char* path, uint64_t count) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    // No value lies at or past the offset limit, so a larger count keeps all.
    const uint64_t record = header.recordSize ? header.recordSize : sizeof(T);
    const uint64_t limit = (kDataOffsetLimit - kDataHeaderBytes) / record;
    const uint64_t keep = kDataHeaderBytes + record * (count < limit ? count : limit);
    error = 0;
    CFile f(path, CFile::kUpdate, held);
    HRESULT hr = S_OK;
    if (!f)
        hr = E_FAIL;
    else if (!f.CutTo(keep) || !f.Close())
        hr = ORV_E_FILEDATA;
    error = f.Error();
    return hr;
}

template <class T, class A>
HRESULT FileSyncReadData<T, A>::ReadHeader(const char* path) noexcept {
    if (!path) return ORV_E_NULLARG;
    std::memset(&header, 0, 32);
    fileBytes = 0;
    error = 0;
    CFile f(path, held, identity);
    HRESULT hr = f ? S_OK : E_FAIL;
    auto* h = reinterpret_cast<uint8_t*>(&header);
    if (hr >= 0 && !f.ReadAllAt(0, h, 3)) hr = ORV_E_FILEDATA;
    const uint32_t L = header.headerLength;
    if (hr >= 0 && L == 32) {
        if (!f.ReadAllAt(3, h + 3, 37)) hr = ORV_E_FILEDATA;
    } else if (hr >= 0) {
        const size_t m = L < 3 ? 37 : (L - 3 < 37 ? L - 3 : 37);
        if (!f.ReadAllAt(3, h + 3, m)) hr = ORV_E_FILEDATA;
        if (hr >= 0 && header.version == 1 && !f.ReadAllAt(L, &header.saveTime, 8)) hr = ORV_E_FILEDATA;
    }
    if (hr >= 0 && (header.version != 1 || header.elementSize != sizeof(T))) return ORV_E_FILEDATA;
    struct stat st;
    if (hr >= 0 && !f.Status(&st)) hr = ORV_E_FILEDATA;
    if (hr >= 0) fileBytes = static_cast<uint64_t>(st.st_size);
    error = f.Error();
    return hr;
}

template <class T, class A>
HRESULT FileSyncReadData<T, A>::ReadRecords(const char* path, uint32_t index, T* first, T* last) noexcept {
    lastRead = 0;
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!first || !last || last <= first) return ORV_E_INPUTRANGE;
    if (header.recordSize != sizeof(T)) return ORV_E_OUTPUTSIZE;
    if (!path) return ORV_E_NULLARG;
    const uint64_t offset = uint64_t(header.headerLength) + 8 + uint64_t(header.recordSize) * index;
    if (offset + sizeof(T) > kDataOffsetLimit) return ORV_E_INPUTRANGE;
    uint64_t n = static_cast<uint64_t>(last - first);
    const uint64_t fits = (kDataOffsetLimit - offset) / sizeof(T);
    if (n > fits) n = fits;

    error = 0;
    CFile f(path, held, identity);
    size_t got = 0;
    HRESULT hr = S_OK;
    if (!f)
        hr = E_FAIL;
    else if (!f.ReadAt(offset, first, n * sizeof(T), &got))
        hr = ORV_E_FILEDATA;
    error = f.Error();
    if (hr < 0) return hr;
    lastRead = got / sizeof(T);
    valuesDone += lastRead;
    return S_OK;
}

template <class T, class A>
bool FileSyncReadData<T, A>::Accepted() const noexcept {
    return header.recordSize == 8 && header.elementSize == 8 && header.version == 1 && header.reserved == 0;
}

template class FileSyncWriteSymbolic<double, FrameworkAllocator>;
template class FileSyncWriteData<double, FrameworkAllocator>;
template class FileSyncReadData<double, FrameworkAllocator>;

}  // namespace QxOrvantaKernelFileIo
