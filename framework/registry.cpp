/*
 * Reads and writes values in the platform's registry store, resolves install folders from it, and
 * implements the counted UTF-16 string the wide functions use. The store takes key and value names
 * as UTF-8, so the wide functions first convert their names through Utf8Text and then query it.
 * Text values travel the other way: they are stored as UTF-16 and converted on each narrow read or
 * write. The folder lookups sit on top: they find the current version's key, then try a list of
 * value and suffix pairs in order. Buffers come from MemAlloc through AllocZeroed or Utf8Text and
 * go back through MemFree.
 */
#include "framework/registry.h"

#include <cstring>

#include "framework/platform/moduleinfo.h"
#include "framework/platform/os_wstring.h"
#include "framework/qxmem.h"

// ---------------------------------------------------------------------------
// CountedWString
// ---------------------------------------------------------------------------
namespace {

constexpr size_t kMaxBytes = 0xFFFE;  // even byte counts that fit 16 bits
// 0x7FFF characters. The NUL is not counted in this limit, so the largest buffer holds 0x8000
// characters while its byte capacity still fits 16 bits.
constexpr uint32_t kMaxCharacters = kMaxBytes / 2;

// The zero fill is what terminates texts copied in later: callers ask for one character more than
// they copy. A count whose byte size would overflow becomes SIZE_MAX in QxArrayBytes, which
// MemAlloc refuses, so memset never runs with a wrapped size.
char16_t* AllocZeroed(size_t characters) {
    auto* p = static_cast<char16_t*>(MemAlloc(QxArrayBytes(characters, sizeof(char16_t))));
    if (p) std::memset(p, 0, characters * sizeof(char16_t));
    return p;
}

}  // namespace

CountedWString::CountedWString(uint32_t capacityCharacters) noexcept {
    if (capacityCharacters > kMaxCharacters) return;
    buffer_ = AllocZeroed(capacityCharacters + 1u);
    if (buffer_) capacity_ = static_cast<uint16_t>(capacityCharacters * 2u);
}

CountedWString::CountedWString(const char16_t* text) noexcept {
    if (!text) return;
    // The scan stops one character past the limit, so a result of 0x8000 means "too long" without
    // reading the rest of the text.
    size_t n = OsWideLengthBounded(text, kMaxCharacters + 1);
    if (n > kMaxCharacters) return;
    buffer_ = AllocZeroed(n + 1);
    if (!buffer_) return;
    std::memcpy(buffer_, text, n * sizeof(char16_t));
    length_ = capacity_ = static_cast<uint16_t>(n * 2);
}

// Keeps the capacity of the source, not just its length, so the copy has the same spare room. A
// source without a buffer, or a failed allocation, gives an empty text with both counts 0.
CountedWString::CountedWString(const CountedWString& other) noexcept {
    if (!other.buffer_) return;
    buffer_ = AllocZeroed(other.capacity_ / 2u + 1u);
    if (!buffer_) return;
    std::memcpy(buffer_, other.buffer_, other.length_);
    length_ = other.length_;
    capacity_ = other.capacity_;
}

CountedWString& CountedWString::operator=(const CountedWString& other) noexcept {
    if (this != &other) {
        // The copy is made before the old buffer is released, then its buffer is taken over. If
        // memory runs out the copy is empty, and so is this text afterwards.
        CountedWString copy(other);
        Clear();
        length_ = copy.length_;
        capacity_ = copy.capacity_;
        buffer_ = copy.buffer_;
        // Ownership has moved to this object; without the reset the destructor of copy would free
        // the buffer now in use here.
        copy.buffer_ = nullptr;
        copy.length_ = copy.capacity_ = 0;
    }
    return *this;
}

// Resets pointer and counts together, so a second call, or the destructor after it, finds no
// buffer to release again.
void CountedWString::Clear() noexcept {
    MemFree(buffer_);
    buffer_ = nullptr;
    length_ = capacity_ = 0;
}

// Shared by both Append forms; units counts characters, while length_ and capacity_ count bytes.
// Example: length 6, capacity 8 and 2 units need 10 bytes, so a buffer of 6 characters is made and
// the capacity becomes 10. Appending nothing to a text without a buffer still creates one that
// holds just the NUL.
bool CountedWString::AppendUnits(const char16_t* text, size_t units) noexcept {
    // Checking units first keeps units * 2 from wrapping in the sum that follows.
    if (units > kMaxCharacters || length_ + units * 2 > kMaxBytes) return false;
    size_t newLength = length_ + units * 2;
    if (!buffer_ || newLength > capacity_) {
        char16_t* bigger = AllocZeroed(newLength / 2 + 1);
        if (!bigger) return false;
        if (buffer_) std::memcpy(bigger, buffer_, length_);
        if (units) std::memcpy(bigger + length_ / 2, text, units * 2);
        // The old buffer is released only after both copies, because text may point into it when a
        // string is appended to itself.
        MemFree(buffer_);
        buffer_ = bigger;
        capacity_ = static_cast<uint16_t>(newLength);
    } else if (units) {
        std::memcpy(buffer_ + length_ / 2, text, units * 2);
    }
    length_ = static_cast<uint16_t>(newLength);
    buffer_[length_ / 2] = 0;
    return true;
}

bool CountedWString::Append(const CountedWString& other) noexcept {
    return AppendUnits(other.buffer_, other.length_ / 2u);
}

bool CountedWString::Append(const char16_t* text) noexcept {
    if (!text) return false;
    // An unterminated or overlong text yields 0x8000 here, which AppendUnits rejects before it
    // copies.
    return AppendUnits(text, OsWideLengthBounded(text, kMaxCharacters + 1));
}

bool CountedWString::AssignMultiByte(const char* text) noexcept {
    if (!buffer_ || !text) return false;
    // The first call only measures the full converted length. The second writes what fits, so
    // comparing the two results tells a complete conversion from a cut one. A cut text stays in
    // the buffer although the result is false.
    ptrdiff_t needed = OsUtf8ToWide(text, OS_TEXT_TO_NUL, nullptr, 0);
    ptrdiff_t n = OsUtf8ToWide(text, OS_TEXT_TO_NUL, buffer_, capacity_ / 2u + 1u, true);
    if (n < 0) {
        buffer_[0] = 0;
        length_ = 0;
        return false;
    }
    length_ = static_cast<uint16_t>(n * 2);
    return n == needed;
}

// Can shrink as well as grow. With 5 characters stored, Resize(3) copies 3, sets the capacity to 6
// bytes and the length to 6. The old buffer is given up only once the new one exists, so a failure
// changes nothing.
bool CountedWString::Resize(uint32_t characters) noexcept {
    if (characters > kMaxCharacters) return false;
    char16_t* fresh = AllocZeroed(characters + 1u);
    if (!fresh) return false;
    size_t keep = length_ / 2u < characters ? length_ / 2u : characters;
    if (buffer_ && keep) std::memcpy(fresh, buffer_, keep * sizeof(char16_t));
    MemFree(buffer_);
    buffer_ = fresh;
    capacity_ = static_cast<uint16_t>(characters * 2u);
    // Measured again rather than taken from keep: an embedded NUL ends the text here, even if more
    // characters were copied behind it.
    length_ = static_cast<uint16_t>(OsWideLengthBounded(fresh, characters) * 2);
    return true;
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
namespace {

// UTF-8 form of a counted text in a buffer of the framework allocator.
class Utf8Text {
public:
    // An empty text becomes "" and not null, so a null Get() tells callers that the conversion or
    // the allocation failed. The first conversion call measures, the second fills a buffer with
    // one extra byte for the NUL.
    explicit Utf8Text(const CountedWString& s) noexcept {
        size_t units = s.Characters();
        ptrdiff_t n = units ? OsWideToUtf8(s.Buffer(), units, nullptr, 0) : 0;
        if (n < 0) return;
        text_ = static_cast<char*>(MemAlloc(static_cast<size_t>(n) + 1));
        if (!text_) return;
        text_[0] = 0;
        if (n > 0) OsWideToUtf8(s.Buffer(), units, text_, static_cast<size_t>(n) + 1);
    }
    ~Utf8Text() { MemFree(text_); }
    // The object owns text_, so a copy would free the same block twice.
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    const char* Get() const { return text_; }

private:
    char* text_ = nullptr;
};

// Asks for type and size first, so a value of the wrong type or too large is refused before data
// is passed on. The type is compared again after the real read, since the value may have changed
// between the two queries. *size is updated only on success.
bool ReadTyped(const char* key, const char* name, uint32_t type, void* data, uint32_t* size) {
    uint32_t stored = 0, storedSize = 0;
    if (OsRegQueryValue(key, name, &stored, nullptr, &storedSize) != OsRegStatus::Ok) return false;
    if (stored != type || storedSize > *size) return false;
    uint32_t got = *size;
    if (OsRegQueryValue(key, name, &stored, data, &got) != OsRegStatus::Ok || stored != type) return false;
    *size = got;
    return true;
}

// A text value as UTF-16 up to its first NUL, in a buffer of the framework
// allocator; null when missing, of another type or longer than maxCharacters.
char16_t* ReadWideText(const char* key, const char* name, size_t maxCharacters, size_t* characters) {
    uint32_t type = 0, bytes = 0;
    if (OsRegQueryValue(key, name, &type, nullptr, &bytes) != OsRegStatus::Ok || type != OS_REG_SZ) return nullptr;
    if (bytes > maxCharacters * 2) return nullptr;
    // The extra character leaves room for a NUL, as the stored data need not end with one. The
    // caller must release the result with MemFree.
    char16_t* text = AllocZeroed(bytes / 2 + 1);
    if (!text) return nullptr;
    uint32_t got = bytes;
    if (OsRegQueryValue(key, name, &type, text, &got) != OsRegStatus::Ok || type != OS_REG_SZ) {
        MemFree(text);
        return nullptr;
    }
    text[got / 2] = 0;
    *characters = OsWideLengthBounded(text, got / 2);
    return text;
}

}  // namespace

bool RegReadValue(const char* key, const char* name, uint32_t type, void* data, uint32_t* size) noexcept {
    if (!data || !size) return false;
    if (type != OS_REG_SZ) return ReadTyped(key, name, type, data, size);
    // Text: stored as UTF-16, handed out as UTF-8 with its NUL.
    size_t characters = 0;
    // The whole value is fetched as UTF-16 first; whether it fits the caller's buffer is decided
    // by its UTF-8 length, not its stored size.
    char16_t* wide = ReadWideText(key, name, OS_REG_MAX_DATA / 2, &characters);
    if (!wide) return false;
    ptrdiff_t n = OsWideToUtf8(wide, characters, static_cast<char*>(data), *size);
    MemFree(wide);
    if (n < 0) return false;  // does not fit or does not convert
    *size = static_cast<uint32_t>(n) + 1;
    return true;
}

bool RegReadString(const char* key, const char* name, char* data, uint32_t* size) noexcept {
    return RegReadValue(key, name, OS_REG_SZ, data, size);
}

bool RegReadBinary(const char* key, const char* name, void* data, uint32_t* size) noexcept {
    return RegReadValue(key, name, OS_REG_BINARY, data, size);
}

bool RegReadDwordValue(const char* key, const char* name, uint32_t* out) noexcept {
    // The buffer size is fixed at 4 bytes, so a larger stored value is refused.
    uint32_t size = sizeof(uint32_t);
    return RegReadValue(key, name, OS_REG_DWORD, out, &size);
}

bool RegReadValue(const char* key, const char* name, uint32_t* out) noexcept {
    return RegReadDwordValue(key, name, out);
}

bool RegWriteValue(const char* key, const char* name, uint32_t type, const void* data, uint32_t size) noexcept {
    if (type != OS_REG_SZ) return OsRegSetValue(key, name, type, data, size) == OsRegStatus::Ok;
    if (!data && size > 0) return false;
    const char* text = static_cast<const char*>(data);
    size_t length = 0;
    if (text) {
        // Text ends at the first NUL within size, or at size if there is none. "ab" passed with
        // size 10 gives length 2 and is stored as 6 bytes: two characters and a NUL. Null data
        // with size 0 stores just the NUL.
        const void* nul = std::memchr(text, 0, size);
        length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    }
    ptrdiff_t units = length ? OsUtf8ToWide(text, length, nullptr, 0) : 0;
    // The limit is checked with the NUL included, which also keeps the byte count passed to the
    // store within OS_REG_MAX_DATA.
    if (units < 0 || static_cast<size_t>(units) + 1 > OS_REG_MAX_DATA / 2) return false;
    char16_t* wide = AllocZeroed(static_cast<size_t>(units) + 1);
    if (!wide) return false;
    if (units > 0) OsUtf8ToWide(text, length, wide, static_cast<size_t>(units) + 1);
    bool ok = OsRegSetValue(key, name, OS_REG_SZ, wide, static_cast<uint32_t>((units + 1) * 2)) == OsRegStatus::Ok;
    MemFree(wide);
    return ok;
}

bool RegWriteBinary(const char* key, const char* name, const void* data, uint32_t size) noexcept {
    return RegWriteValue(key, name, OS_REG_BINARY, data, size);
}

bool RegWriteDword(const char* key, const char* name, uint32_t value) noexcept {
    return RegWriteValue(key, name, OS_REG_DWORD, &value, sizeof value);
}

bool RegCreateKeyW(const CountedWString& key) noexcept {
    Utf8Text k(key);
    return k.Get() && OsRegCreateKey(k.Get()) == OsRegStatus::Ok;
}

bool RegEnumSubKeyW(const CountedWString& key, uint32_t index, char16_t* name, uint32_t size) noexcept {
    if (!name || size == 0) return false;
    Utf8Text k(key);
    // Room for the longest key component and its NUL.
    char child[OS_REG_MAX_COMPONENT + 1];
    if (!k.Get() || OsRegEnumKey(k.Get(), index, child, sizeof child) != OsRegStatus::Ok) return false;
    return OsUtf8ToWide(child, OS_TEXT_TO_NUL, name, size) >= 0;
}

bool RegKeyExistsW(const CountedWString& key) noexcept {
    Utf8Text k(key);
    return k.Get() && OsRegKeyExists(k.Get());
}

bool RegReadValueW(const CountedWString& key, const CountedWString& name, uint32_t* type, void* data,
                   const void* defaultValue, uint32_t defaultSize) noexcept {
    if (!data) return false;
    // A default counts only with both a pointer and a non-zero size. Its size is also the limit
    // for the stored value; without one the limit is 4 bytes, enough for a DWORD. data must have
    // room for that many bytes.
    bool withDefault = defaultValue && defaultSize > 0;
    uint32_t wanted = type ? *type : 0;
    Utf8Text k(key), n(name);
    uint32_t stored = 0, size = withDefault ? defaultSize : 4;
    if (k.Get() && n.Get() && OsRegQueryValue(k.Get(), n.Get(), &stored, nullptr, &size) == OsRegStatus::Ok &&
        (wanted == 0 || stored == wanted) && size <= (withDefault ? defaultSize : 4u)) {
        // A failure of this second read falls through to the default, just like a missing value, a
        // wrong type or one that is too large. *type is written only when a stored value is
        // returned, so it keeps the wanted type when the default is used.
        if (OsRegQueryValue(k.Get(), n.Get(), &stored, data, &size) == OsRegStatus::Ok) {
            if (type) *type = stored;
            return true;
        }
    }
    if (!withDefault) return false;
    std::memcpy(data, defaultValue, defaultSize);
    return true;
}

bool RegWriteDwordW(const CountedWString& key, const CountedWString& name, uint32_t value) noexcept {
    Utf8Text k(key), n(name);
    return k.Get() && n.Get() && OsRegSetValue(k.Get(), n.Get(), OS_REG_DWORD, &value, sizeof value) == OsRegStatus::Ok;
}

bool RegWriteBinaryW(const CountedWString& key, const CountedWString& name, const void* data, uint32_t size) noexcept {
    Utf8Text k(key), n(name);
    return k.Get() && n.Get() && OsRegSetValue(k.Get(), n.Get(), OS_REG_BINARY, data, size) == OsRegStatus::Ok;
}

bool RegWriteDwordFlushW(const CountedWString& key, const CountedWString& name, uint32_t value) noexcept {
    // The flush runs only after a successful write. If the flush fails the result is false, though
    // the value is already set in the store.
    return RegWriteDwordW(key, name, value) && OsRegFlush();
}

// ---------------------------------------------------------------------------
// Install folders
// ---------------------------------------------------------------------------
namespace {

// One candidate for a folder: the value to read and the text to put behind it. The order within a
// list is the priority, from the folder's own value down to one derived from a parent folder.
// Suffixes carry no leading backslash, so the stored folder has to end with one.
struct DirPair {
    const char* value;
    const char* suffix;
};
constexpr DirPair kDriverAutoLoad[] = {
    {"DriverAutoLoadDir", ""}, {"DriverDir", "AutoLoad\\"}, {"InstallDir", "Driver\\AutoLoad\\"}};
constexpr DirPair kBoot[] = {{"BootDir", ""}, {"InstallDir", "Boot\\"}};
constexpr DirPair kBootRepository[] = {{"BootDir", "Repository\\"}, {"InstallDir", "Boot\\Repository\\"}};
constexpr DirPair kInstall[] = {{"InstallDir", ""}};
constexpr DirPair kTarget[] = {{"TargetDir", ""}, {"InstallDir", "Target\\"}};
constexpr size_t kTextBuffer = 260;
constexpr size_t kWideTextBuffer = 520;

// The installed version's key: product key, "\" and "CurrentVersion".
bool VersionKey(char* key, size_t size) {
    char version[kTextBuffer];
    uint32_t length = sizeof version;
    if (!RegReadString(QX_REG_PRODUCT_KEY, "CurrentVersion", version, &length)) return false;
    // The product key has 25 characters and the version at most 259, so with the backslash and the
    // NUL at most 286 bytes are needed; the callers' buffers have 324.
    return FormatText(key, size, "%s\\%s", QX_REG_PRODUCT_KEY, version) >= 0;
}

// A candidate that is missing, too long for the local buffer or too long for out is skipped and
// the next one tried. Without BootDir, an InstallDir of "C:\X\" gives "C:\X\Boot\" for kBoot, and
// *size becomes 11 with the NUL. *size changes only on success, so each candidate is measured
// against the full buffer.
template <size_t N>
bool LookupDir(const DirPair (&pairs)[N], char* out, uint32_t* size) {
    if (!out || !size || *size == 0) return false;
    char key[kTextBuffer + 64];
    if (!VersionKey(key, sizeof key)) return false;
    for (const DirPair& pair : pairs) {
        char value[kTextBuffer];
        uint32_t length = sizeof value;
        if (!RegReadString(key, pair.value, value, &length)) continue;
        int n = FormatText(out, *size, "%s%s", value, pair.suffix);
        if (n >= 0 && static_cast<uint32_t>(n) < *size) {
            *size = static_cast<uint32_t>(n) + 1;
            return true;
        }
    }
    return false;
}

// Each candidate is put together in its own string and joined to out only when complete, so a
// failed one leaves out as it was. The result goes behind whatever out already holds; a caller
// wanting only the folder passes an empty string.
template <size_t N>
bool LookupDirW(const DirPair (&pairs)[N], CountedWString& out) {
    char key[kTextBuffer + 64];
    if (!VersionKey(key, sizeof key)) return false;
    for (const DirPair& pair : pairs) {
        size_t characters = 0;
        char16_t* value = ReadWideText(key, pair.value, kWideTextBuffer, &characters);
        if (!value) continue;
        CountedWString folder(value);
        // folder has its own copy by now, so value is released before the checks below can skip to
        // the next pair.
        MemFree(value);
        // The longest suffix in the tables, "Driver\AutoLoad\", takes 17 characters with its NUL;
        // a new suffix must fit in 32, or its pair is skipped.
        char16_t suffix[32];
        if (!folder.Buffer() || OsUtf8ToWide(pair.suffix, OS_TEXT_TO_NUL, suffix, 32) < 0 || !folder.Append(suffix))
            continue;
        if (out.Append(folder)) return true;
    }
    return false;
}

}  // namespace

bool GetDriverAutoLoadDir(char* out, uint32_t* size) noexcept { return LookupDir(kDriverAutoLoad, out, size); }
bool GetBootDir(char* out, uint32_t* size) noexcept { return LookupDir(kBoot, out, size); }
bool GetBootRepositoryDir(char* out, uint32_t* size) noexcept { return LookupDir(kBootRepository, out, size); }
bool GetInstallDir(char* out, uint32_t* size) noexcept { return LookupDir(kInstall, out, size); }
bool GetTargetDir(char* out, uint32_t* size) noexcept { return LookupDir(kTarget, out, size); }
bool GetDriverAutoLoadDirW(CountedWString& out) noexcept { return LookupDirW(kDriverAutoLoad, out); }
bool GetBootDirW(CountedWString& out) noexcept { return LookupDirW(kBoot, out); }
bool GetTargetDirW(CountedWString& out) noexcept { return LookupDirW(kTarget, out); }
