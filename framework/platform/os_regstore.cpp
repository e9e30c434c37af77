#include "framework/platform/os_regstore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kFileHeader[] = "QxRegistry 1";
constexpr long kMaxFileSize = 64L << 20;

struct Value {
    std::string name;  // as first written
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
struct Key {
    std::string path;  // as first created
    std::map<std::string, Value> values;  // by folded name
};
using Store = std::map<std::string, Key>;  // by folded path

std::mutex g_lock;
Store g_store;
bool g_loaded = false;    // the first use has looked at QX_REGISTRY_FILE
bool g_fileSet = false;   // OsRegSetStoreFile named a file (or none)
std::string g_file;

std::string Fold(const std::string& s) {
    std::string f = s;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

// No control character, path separator or "..".
bool ValidText(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
        if (c == '.' && i + 1 < n && p[i + 1] == '.') return false;
    }
    return true;
}

// Splits a key path into its components; a single trailing "\" is allowed.
bool SplitKey(const char* key, std::vector<std::string>* parts) {
    if (!key) return false;
    const char* p = key;
    while (*p) {
        const char* e = std::strchr(p, '\\');
        size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (n == 0 || n > OS_REG_MAX_COMPONENT || !ValidText(p, n)) return false;
        if (parts) parts->emplace_back(p, n);
        if (!e) break;
        p = e + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i) s += '\\';
        s += parts[i];
    }
    return s;
}

std::string StoreFile() {
    if (g_fileSet) return g_file;
    const char* env = std::getenv("QX_REGISTRY_FILE");
    return env ? env : "";
}

// ---------------------------------------------------------------------------
// File form: the header line, then "K <path>" per key and
// "V <type> <hex name> <hex data>" per value of the key above it.
// ---------------------------------------------------------------------------
const char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out += kHexDigits[p[i] >> 4];
        out += kHexDigits[p[i] & 15];
    }
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out->clear();
    out->reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool ParseFile(const std::string& text, Store* store) {
    size_t pos = 0;
    auto nextLine = [&](std::string* line) {
        if (pos >= text.size()) return false;
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        line->assign(text, pos, e - pos);
        pos = e + 1;
        return true;
    };
    std::string line;
    if (!nextLine(&line) || line != kFileHeader) return false;
    Key* current = nullptr;
    while (nextLine(&line)) {
        if (line.empty()) continue;
        if (line.compare(0, 2, "K ") == 0) {
            std::string path = line.substr(2);
            std::vector<std::string> parts;
            if (path.empty() || !SplitKey(path.c_str(), &parts)) return false;
            // Parents exist whenever a child does.
            for (size_t i = 1; i <= parts.size(); ++i) {
                std::string p = Join(parts, i);
                Key& k = (*store)[Fold(p)];
                if (k.path.empty()) k.path = p;
                current = &k;
            }
        } else if (line.compare(0, 2, "V ") == 0 && current) {
            char* end = nullptr;
            unsigned long type = std::strtoul(line.c_str() + 2, &end, 10);
            if (end == line.c_str() + 2 || *end != ' ' || type > 0xFFFFFFFFul) return false;
            std::string rest(end + 1);
            size_t space = rest.find(' ');
            if (space == std::string::npos) return false;
            std::vector<uint8_t> name, data;
            if (!ParseHex(rest.substr(0, space), &name) || !ParseHex(rest.substr(space + 1), &data)) return false;
            std::string nameText(name.begin(), name.end());
            if (nameText.find('\0') != std::string::npos || !OsRegValidValueName(nameText.c_str()) ||
                data.size() > OS_REG_MAX_DATA)
                return false;
            Value& v = current->values[Fold(nameText)];
            v.name = nameText;
            v.type = static_cast<uint32_t>(type);
            v.data = std::move(data);
        } else {
            return false;
        }
    }
    return true;
}

// Loads the file into the store; false (store unchanged) when it cannot be read.
bool LoadLocked(const std::string& file) {
    if (file.empty()) return false;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    std::string text;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && size <= kMaxFileSize && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        text.resize(static_cast<size_t>(size));
        ok = std::fread(text.data(), 1, text.size(), f) == text.size();
    }
    std::fclose(f);
    Store loaded;
    if (!ok || !ParseFile(text, &loaded)) return false;
    g_store.swap(loaded);
    return true;
}

void EnsureLoaded() {
    if (g_loaded) return;
    g_loaded = true;
    std::string file = StoreFile();
    struct stat st;
    if (!file.empty() && stat(file.c_str(), &st) == 0) LoadLocked(file);
}

bool SaveLocked() {
    std::string file = StoreFile();
    if (file.empty()) return false;
    std::string text = kFileHeader;
    text += '\n';
    for (const auto& [folded, key] : g_store) {
        text += "K " + key.path + '\n';
        for (const auto& [vf, v] : key.values) {
            text += "V " + std::to_string(v.type) + ' ';
            AppendHex(text, reinterpret_cast<const uint8_t*>(v.name.data()), v.name.size());
            text += ' ';
            AppendHex(text, v.data.data(), v.data.size());
            text += '\n';
        }
    }
    std::string temp = file + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(temp.c_str(), file.c_str()) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

Key* FindKey(const char* key) {
    std::vector<std::string> parts;
    if (!SplitKey(key, &parts) || parts.empty()) return nullptr;
    auto it = g_store.find(Fold(Join(parts, parts.size())));
    return it == g_store.end() ? nullptr : &it->second;
}

// Runs f on the store under its lock (after the first-use load unless told
// otherwise); onError when memory runs out.
template <class R, class F>
R UnderLock(R onError, F f, bool load = true) noexcept {
    try {
        std::lock_guard<std::mutex> lk(g_lock);
        if (load) EnsureLoaded();
        return f();
    } catch (...) {
        return onError;
    }
}

}  // namespace

bool OsRegValidKeyPath(const char* key) noexcept {
    try {
        return SplitKey(key, nullptr);
    } catch (...) {
        return false;
    }
}

bool OsRegValidValueName(const char* name) noexcept {
    if (!name) return false;
    size_t n = std::strlen(name);
    return n <= OS_REG_MAX_VALUE_NAME && ValidText(name, n);
}

bool OsRegKeyExists(const char* key) noexcept {
    return UnderLock(false, [&] { return (key && *key == 0) || FindKey(key) != nullptr; });
}

OsRegStatus OsRegCreateKey(const char* key) noexcept {
    return UnderLock(OsRegStatus::NoMemory, [&] {
        std::vector<std::string> parts;
        if (!SplitKey(key, &parts) || parts.empty()) return OsRegStatus::Invalid;
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string p = Join(parts, i);
            Key& k = g_store[Fold(p)];
            if (k.path.empty()) k.path = p;
        }
        return OsRegStatus::Ok;
    });
}

OsRegStatus OsRegEnumKey(const char* key, uint32_t index, char* name, size_t size) noexcept {
    return UnderLock(OsRegStatus::NoMemory, [&] {
        std::vector<std::string> parts;
        if (!name || size == 0 || !SplitKey(key, &parts)) return OsRegStatus::Invalid;
        std::string prefix = parts.empty() ? std::string() : Fold(Join(parts, parts.size())) + '\\';
        if (!parts.empty() && !g_store.count(prefix.substr(0, prefix.size() - 1))) return OsRegStatus::NotFound;
        uint32_t i = 0;
        for (auto it = g_store.lower_bound(prefix); it != g_store.end(); ++it) {
            const std::string& f = it->first;
            if (f.compare(0, prefix.size(), prefix) != 0) break;
            if (f.find('\\', prefix.size()) != std::string::npos) continue;  // a deeper key
            if (i++ != index) continue;
            const std::string child = it->second.path.substr(prefix.size());
            if (child.size() + 1 > size) return OsRegStatus::MoreData;
            std::memcpy(name, child.c_str(), child.size() + 1);
            return OsRegStatus::Ok;
        }
        return OsRegStatus::NotFound;
    });
}

OsRegStatus OsRegQueryValue(const char* key, const char* name, uint32_t* type, void* data, uint32_t* size) noexcept {
    if (!OsRegValidValueName(name) || (data && !size)) return OsRegStatus::Invalid;
    return UnderLock(OsRegStatus::NoMemory, [&] {
        Key* k = FindKey(key);
        if (!k) return OsRegStatus::NotFound;
        auto it = k->values.find(Fold(name));
        if (it == k->values.end()) return OsRegStatus::NotFound;
        const Value& v = it->second;
        if (type) *type = v.type;
        uint32_t have = size ? *size : 0;
        if (size) *size = static_cast<uint32_t>(v.data.size());
        if (!data) return OsRegStatus::Ok;
        if (v.data.size() > have) return OsRegStatus::MoreData;
        if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
        return OsRegStatus::Ok;
    });
}

OsRegStatus OsRegSetValue(const char* key, const char* name, uint32_t type, const void* data, uint32_t size) noexcept {
    if (!OsRegValidValueName(name) || (!data && size > 0) || size > OS_REG_MAX_DATA) return OsRegStatus::Invalid;
    if (!OsRegValidKeyPath(key)) return OsRegStatus::Invalid;
    return UnderLock(OsRegStatus::NoMemory, [&] {
        Key* k = FindKey(key);
        if (!k) return OsRegStatus::NotFound;
        const auto* bytes = static_cast<const uint8_t*>(data);
        Value v;
        v.name = name;
        v.type = type;
        v.data.assign(bytes, bytes + size);
        k->values[Fold(name)] = std::move(v);
        return OsRegStatus::Ok;
    });
}

bool OsRegSetStoreFile(const char* path) noexcept {
    return UnderLock(
        false,
        [&] {
            g_fileSet = path != nullptr;
            g_file = path ? path : "";
            g_loaded = true;  // the caller decides when to load
            return true;
        },
        false);
}

bool OsRegLoad() noexcept {
    return UnderLock(
        false,
        [] {
            g_loaded = true;
            return LoadLocked(StoreFile());
        },
        false);
}

bool OsRegSave() noexcept {
    return UnderLock(false, [] { return SaveLocked(); });
}

bool OsRegFlush() noexcept {
    return UnderLock(false, [] { return StoreFile().empty() || SaveLocked(); });
}

void OsRegClear() noexcept {
    std::lock_guard<std::mutex> lk(g_lock);
    g_loaded = true;
    g_store.clear();
}
