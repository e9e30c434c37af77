#include "qxorvantakernel/base/learneddata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framework/platform/os_file.h"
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
// throws, which the callers below turn into a result code.
struct JsonAllocator {
    [[maybe_unused]] static constexpr bool kNeedFree = true;  // part of the allocator concept
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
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
using JsonDocument = json::GenericDocument<json::UTF8<>, JsonPool, JsonAllocator>;
using JsonValue = json::GenericValue<json::UTF8<>, JsonPool>;
using JsonBuffer = json::GenericStringBuffer<json::UTF8<>, JsonAllocator>;
using JsonWriter = json::Writer<JsonBuffer, json::UTF8<>, json::UTF8<>, JsonAllocator>;

// fopen with "rb", "wb" or "r+b", except that a link in the last component
// is never followed: a set's files are its own, wherever a link would lead.
FILE* OpenOwnFile(const char* path, const char* mode) {
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = update ? O_RDWR : O_RDONLY;
    if (mode[0] == 'w') flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, mode);
    if (!file) ::close(fd);
    return file;
}

// A C stream that is closed on every path.
class CFile {
public:
    CFile(const char* path, const char* mode) : file_(OpenOwnFile(path, mode)) {}
    ~CFile() {
        if (file_) std::fclose(file_);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    explicit operator bool() const { return file_ != nullptr; }
    bool Seek(uint64_t offset) { return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0; }
    bool ReadAll(void* buffer, size_t length) { return std::fread(buffer, 1, length, file_) == length; }
    size_t ReadItems(void* buffer, size_t size, size_t count) { return std::fread(buffer, size, count, file_); }
    size_t WriteItems(const void* buffer, size_t size, size_t count) { return std::fwrite(buffer, size, count, file_); }
    // Makes the file no longer than size bytes.
    bool CutTo(uint64_t size) {
        struct stat st;
        const int fd = ::fileno(file_);
        if (::fstat(fd, &st) != 0) return false;
        return static_cast<uint64_t>(st.st_size) <= size || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    }
    // Flushes and closes; false when buffered data could not be written.
    bool Close() {
        const int r = std::fclose(file_);
        file_ = nullptr;
        return r == 0;
    }

private:
    FILE* file_;
};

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

bool FileSize(const char* path, uint64_t* size) {
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool SyncFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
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

// Checks of a partial file before it may replace a final one.
bool SymbolicFileComplete(const char* path, uint64_t size) {
    constexpr uint64_t kLargest = 64 + 0xFFFF;
    if (size < sizeof(SymbolicHeader) || size > kLargest) return false;
    uint8_t* image = static_cast<uint8_t*>(MemAlloc(size));
    if (!image) return false;
    bool ok = false;
    {
        CFile f(path, "rb");
        if (f && f.ReadAll(image, size)) {
            SymbolicHeader h;
            std::memcpy(&h, image, sizeof h);
            if (h.headerLength == sizeof h && uint64_t(h.headerLength) + h.symbolBytes + h.typeBytes == size) {
                uint8_t digest[16];
                std::memset(image + offsetof(SymbolicHeader, digest), 0, 16);
                QxOrvantaLibrary::Md5Digest(digest, image, static_cast<uint32_t>(size));
                ok = std::memcmp(digest, h.digest, 16) == 0;
            }
        }
    }
    MemFree(image);
    return ok;
}

bool DataFileComplete(const char* path, uint64_t size) {
    if (size < kDataHeaderBytes) return false;
    DataHeader h;
    CFile f(path, "rb");
    if (!f || !f.ReadAll(&h, sizeof h)) return false;
    return h.headerLength == 32 && h.elementSize == 8 && h.recordSize == 8 && h.version == 1 &&
           (size - kDataHeaderBytes) % 8 == 0;
}

}  // namespace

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
char* FileText::Reserve(size_t length) noexcept {
    Clear();
    char* p = static_cast<char*>(MemAlloc(length + 1));
    if (!p) return nullptr;
    std::memset(p, 0, length + 1);
    text_ = p;
    length_ = length;
    return p;
}

bool FileText::Assign(const char* text, size_t length) noexcept {
    char* p = Reserve(length);
    if (!p) return false;
    if (length) std::memcpy(p, text, length);
    return true;
}

void FileText::Clear() noexcept {
    MemFree(text_);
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

HRESULT SetNames::Make(const char* symbolicPath) noexcept {
    Clear();
    HRESULT hr = MakeSetFileName(&symbolic, symbolicPath, ".tas");
    if (hr >= 0) hr = MakeSetFileName(&data, symbolicPath, ".tay");
    if (hr >= 0) hr = MakeSetFileName(&description, symbolicPath, ".tad");
    if (hr >= 0) hr = MakePartialFileName(&partialData, data);
    if (hr >= 0) hr = MakePartialFileName(&partialSymbolic, symbolic);
    if (hr >= 0) hr = MakePartialFileName(&partialDescription, description);
    if (hr < 0) Clear();
    return hr;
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
    // A link in place of one of the files would take the set elsewhere.
    for (const char* name : {symbolic, data, description, partialSymbolic, partialData, partialDescription}) {
        struct stat st;
        if (hr >= 0 && name && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) hr = ORV_E_FILEPATH;
    }
    if (hr < 0) Clear();
    return hr;
}

void SetNames::Clear() noexcept {
    for (char** p : {&symbolic, &data, &description, &partialSymbolic, &partialData, &partialDescription})
        FreeFileName(p);
}

void SetNames::RemovePartials() const noexcept {
    for (const char* p : {partialDescription, partialSymbolic, partialData})
        if (p) std::remove(p);
}

// ---------------------------------------------------------------------------
// FileSyncReplace
// ---------------------------------------------------------------------------
HRESULT FileSyncReplace::CheckComplete(const char* path) noexcept {
    uint64_t size = 0;
    if (!path || !FileSize(path, &size)) return E_FAIL;
    const char* ext = FinalExtension(path, std::strlen(path));
    bool ok = true;
    if (ext && std::strcmp(ext, ".tas") == 0) {
        ok = SymbolicFileComplete(path, size);
    } else if (ext && std::strcmp(ext, ".tay") == 0) {
        ok = DataFileComplete(path, size);
    } else if (ext && std::strcmp(ext, ".tad") == 0) {
        FileSyncReadDescription reader;
        ok = reader.Read(path) == S_OK;
    }
    return ok ? S_OK : E_FAIL;
}

HRESULT FileSyncReplace::Replace(const char* partialPath, const char* finalPath) noexcept {
    if (!partialPath || !finalPath) return ORV_E_NULLARG;
    if (CheckComplete(partialPath) < 0 || !SyncFile(partialPath)) return E_FAIL;
    if (std::rename(partialPath, finalPath) != 0) return E_FAIL;
    OsSyncFolderOf(finalPath);
    return S_OK;
}

HRESULT FileSyncReplace::ReplaceSet(const SetNames& names) noexcept {
    if (!names.Made()) return ORV_E_NULLARG;
    const char* moves[3][2] = {{names.partialDescription, names.description},
                               {names.partialSymbolic, names.symbolic},
                               {names.partialData, names.data}};
    for (auto& m : moves)
        if (CheckComplete(m[0]) < 0) return E_FAIL;
    for (auto& m : moves)
        if (HRESULT hr = Replace(m[0], m[1]); hr < 0) return hr;
    return S_OK;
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

    CFile f(path, "wb");
    if (!f) return E_FAIL;
    if (f.WriteItems(image, 1, total) != total) return ORV_E_FILEDATA;
    return f.Close() ? S_OK : ORV_E_FILEDATA;
}

namespace {
// Reads length + 1 bytes (the text and its zero byte) into text.
HRESULT ReadText(CFile& f, FileText& text, uint16_t length) {
    char* p = text.Reserve(length);
    if (!p) return ORV_E_STEPFAILED;
    if (!f.ReadAll(p, size_t(length) + 1)) return ORV_E_FILEDATA;
    p[length] = '\0';
    return S_OK;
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

    CFile f(path, "rb");
    if (!f) return E_FAIL;
    auto* h = reinterpret_cast<uint8_t*>(&header);
    if (!f.ReadAll(h, 4)) return ORV_E_FILEDATA;
    const uint32_t L = header.headerLength;
    const size_t rest = L < 4 ? 60 : (L - 4 < 60 ? L - 4 : 60);
    if (!f.ReadAll(h + 4, rest)) return ORV_E_FILEDATA;

    if (!f.Seek(L) || !f.ReadAll(&symbolHead, sizeof symbolHead)) return ORV_E_FILEDATA;
    HRESULT hr = ReadText(f, symbolName, symbolHead.nameLength);
    if (hr >= 0) hr = ReadText(f, symbolTypeName, symbolHead.typeLength);
    if (hr >= 0) hr = ReadText(f, symbolComment, symbolHead.commentLength);
    if (hr < 0) return hr;

    if (!f.Seek(uint64_t(L) + symbolHead.entryLength) || !f.ReadAll(&typeHead, sizeof typeHead))
        return ORV_E_FILEDATA;
    hr = ReadText(f, typeName, typeHead.nameLength);
    if (hr >= 0) hr = ReadText(f, typeTypeName, typeHead.typeLength);
    if (hr >= 0) hr = ReadText(f, typeComment, typeHead.commentLength);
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
        CFile f(path, "wb");
        if (!f) return E_FAIL;
        if (f.WriteItems(text.GetString(), 1, n) != n) return ORV_E_FILEDATA;
        return f.Close() ? S_OK : ORV_E_FILEDATA;
    } catch (const JsonOutOfMemory&) {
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
    if (!r.source.Assign(v->GetString(), v->GetStringLength())) return ORV_E_STEPFAILED;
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
    uint64_t size = 0;
    if (!FileSize(path, &size)) size = 0;
    const size_t n = size < kDescriptionLimit ? static_cast<size_t>(size) : kDescriptionLimit;
    if (n == 0) return ORV_E_FILEDATA;

    char* text = static_cast<char*>(MemAlloc(n + 1));
    if (!text) return ORV_E_STEPFAILED;
    HRESULT hr = S_OK;
    {
        CFile f(path, "rb");
        if (!f)
            hr = E_FAIL;
        else if (!f.ReadAll(text, n))
            hr = ORV_E_FILEDATA;
    }
    if (hr < 0) {
        MemFree(text);
        return hr;
    }
    text[n] = '\0';
    parseErrorCode = 0;
    parseErrorOffset = 0;

    try {
        JsonAllocator base;
        JsonPool pool(1024, &base);
        JsonDocument doc(&pool, 256, &base);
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
    MemFree(text);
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
    CFile f(path, create ? "wb" : "r+b");
    if (!f) return E_FAIL;
    if (f.WriteItems(&header, 1, sizeof header) != sizeof header) return ORV_E_FILEDATA;
    return f.Close() ? S_OK : ORV_E_FILEDATA;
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

    CFile f(path, "r+b");
    if (!f) return E_FAIL;
    if (!f.Seek(offset)) return ORV_E_FILEDATA;
    if (f.WriteItems(first, sizeof(T), n) != n || !f.Close()) return ORV_E_FILEDATA;
    valuesDone += n;
    return S_OK;
}

template <class T, class A>
HRESULT FileSyncWriteData<T, A>::KeepRecords(const char* path, uint64_t count) noexcept {
    if (!ready) return ORV_E_NOTCONFIGURED;
    if (!path) return ORV_E_NULLARG;
    // No value lies at or past the offset limit, so a larger count keeps all.
    const uint64_t record = header.recordSize ? header.recordSize : sizeof(T);
    const uint64_t limit = (kDataOffsetLimit - kDataHeaderBytes) / record;
    const uint64_t keep = kDataHeaderBytes + record * (count < limit ? count : limit);
    CFile f(path, "r+b");
    if (!f) return E_FAIL;
    return f.CutTo(keep) && f.Close() ? S_OK : ORV_E_FILEDATA;
}

template <class T, class A>
HRESULT FileSyncReadData<T, A>::ReadHeader(const char* path) noexcept {
    if (!path) return ORV_E_NULLARG;
    std::memset(&header, 0, 32);
    CFile f(path, "rb");
    if (!f) return E_FAIL;
    auto* h = reinterpret_cast<uint8_t*>(&header);
    if (!f.ReadAll(h, 3)) return ORV_E_FILEDATA;
    const uint32_t L = header.headerLength;
    if (L == 32) {
        if (!f.ReadAll(h + 3, 37)) return ORV_E_FILEDATA;
    } else {
        const size_t m = L < 3 ? 37 : (L - 3 < 37 ? L - 3 : 37);
        if (!f.ReadAll(h + 3, m)) return ORV_E_FILEDATA;
        if (header.version == 1 && (!f.Seek(L) || !f.ReadAll(&header.saveTime, 8))) return ORV_E_FILEDATA;
    }
    if (header.version != 1 || header.elementSize != sizeof(T)) return ORV_E_FILEDATA;
    return S_OK;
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

    CFile f(path, "rb");
    if (!f) return E_FAIL;
    if (!f.Seek(offset)) return S_OK;
    lastRead = f.ReadItems(first, sizeof(T), n);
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
