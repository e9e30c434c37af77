/*
 * Finds a loaded image by base address or by name, builds length-prefixed UTF-16 strings from
 * UTF-8, and formats bounded text. Both lookups fill a Search with one key and hand it to
 * dl_iterate_phdr, which calls Visit for one image after another until one matches. Visit measures
 * the image with Describe, settles its file path and copies a match into the Search; Answer then
 * passes the result to the caller's optional outputs. The string functions share one layout, a
 * BstrHeader directly before the characters, so a string must be freed and measured by the
 * functions here.
 */
#include "framework/platform/moduleinfo.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/platform/loadedfile.h"

namespace {

// Decodes one UTF-8 sequence at s (n bytes left); 0 on a malformed one.
size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* cp) {
    unsigned char c = s[0];
    size_t len;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    // The lead byte alone fixes the length, so this check keeps the loop below from reading past
    // the n bytes given.
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x02, becomes 0x82, then
        // 0x20AC.
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong. Surrogates and values above 0x10FFFF are refused too.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// A counted string: 4-byte length in bytes, then the characters and a NUL.
struct BstrHeader {
    // Excludes the terminating NUL.
    uint32_t bytes;
};

struct Image {
    // Stays 0 when no PT_LOAD segment spans any memory; Visit skips such an image.
    uint64_t base = 0;
    uint32_t size = 0;
    const char* path = nullptr;
};

// The first PT_LOAD segment's address is the image base; the size spans every
// PT_LOAD segment.
Image Describe(const dl_phdr_info* info) {
    Image im;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        uintptr_t end = start + ph.p_memsz;
        if (start < lo) lo = start;
        if (end > hi) hi = end;
    }
    if (hi <= lo) return im;
    // Page-align the start the way the loader maps it.
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Done before the span is taken, so the size counts from the aligned base: with 4096-byte
    // pages, 0x1234 to 0x5678 gives base 0x1000 and size 0x4678.
    lo &= ~(page - 1);
    im.base = lo;
    uint64_t span = hi - lo;
    im.size = span > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(span);
    im.path = info->dlpi_name;
    return im;
}

struct Search {
    const void* module = nullptr;  // by base
    const char* name = nullptr;    // or by name
    Image found;
    bool hit = false;
    char file[PATH_MAX];  // the found image's
};

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The main program reports an empty name; its file is /proc/self/exe.
const char* MainProgramPath() {
    static char buf[PATH_MAX];
    static bool done = false;
    if (!done) {
        // readlink adds no NUL, hence the byte kept back. A failure leaves an empty path, which is
        // kept for later calls as well.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = '\0';
        done = true;
    }
    return buf;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<Search*>(data);
    Image im = Describe(info);
    if (!im.base) return 0;
    // A library loaded through a descriptor is the file it names, not the
    // loader's name of it.
    char file[PATH_MAX];
    im.path = !im.path || !*im.path ? MainProgramPath() : LoadedFile(im.path, file);
    bool match;
    if (s->module) {
        match = im.base == reinterpret_cast<uintptr_t>(s->module);
    } else {
        bool whole = std::strchr(s->name, '/') != nullptr;
        // An empty path never matches. The bare name libm.so.6 matches /usr/lib/libm.so.6, while a
        // name with a slash must equal the whole path.
        match = *im.path && std::strcmp(whole ? im.path : BaseName(im.path), s->name) == 0;
    }
    if (!match) return 0;
    // im.path may point into this call's local buffer, so the text is copied into the Search,
    // which outlives the iteration.
    FormatText(s->file, sizeof s->file, "%s", im.path);
    s->found = im;
    s->found.path = s->file;
    s->hit = true;
    // A nonzero return ends dl_iterate_phdr, so the first match wins.
    return 1;
}

uint64_t Answer(const Search& s, uint32_t* size, char* path, size_t pathSize) {
    if (!s.hit) return 0;
    if (size) *size = s.found.size;
    if (path && pathSize) FormatText(path, pathSize, "%s", s.found.path);
    return s.found.base;
}

}  // namespace

char16_t* MultiByteToBstr(const char* text, uint32_t length) noexcept {
    if (!text || length == 0) return nullptr;
    // Empty text with the all-ones length passes the check above and yields an allocated string of
    // 0 units, not null.
    size_t n = length == 0xFFFFFFFFu ? std::strlen(text) : length;
    // At most one UTF-16 unit per input byte.
    if (n > (UINT32_MAX - sizeof(BstrHeader)) / sizeof(char16_t) - 1) return nullptr;
    void* raw = std::malloc(sizeof(BstrHeader) + (n + 1) * sizeof(char16_t));
    if (!raw) return nullptr;
    auto* out = reinterpret_cast<char16_t*>(static_cast<char*>(raw) + sizeof(BstrHeader));
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t used = DecodeUtf8(s + i, n - i, &cp);
        if (!used) {
            std::free(raw);
            return nullptr;
        }
        i += used;
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and
            // DE00, two units from four input bytes.
            cp -= 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[units++] = static_cast<char16_t>(cp);
        }
    }
    out[units] = u'\0';
    static_cast<BstrHeader*>(raw)->bytes = static_cast<uint32_t>(units * sizeof(char16_t));
    return out;
}

void FreeBstr(char16_t* text) noexcept {
    // The allocation starts at the header, so that address, not the text pointer, goes to free.
    if (text) std::free(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

uint32_t BstrLength(const char16_t* text) noexcept {
    if (!text) return 0;
    const auto* h = reinterpret_cast<const BstrHeader*>(reinterpret_cast<const char*>(text) - sizeof(BstrHeader));
    // Counts UTF-16 units, so a surrogate pair counts as 2, and NULs inside the text are included.
    return h->bytes / sizeof(char16_t);
}

uint64_t GetModuleInfo(const void* module, uint32_t* size, char* path, size_t pathSize) noexcept {
    if (!module) return 0;
    Search s;
    s.module = module;
    dl_iterate_phdr(Visit, &s);
    return Answer(s, size, path, pathSize);
}

uint64_t GetModuleInfoByName(const char* name, uint32_t* size, char* path, size_t pathSize) noexcept {
    if (!name || !*name) return 0;
    Search s;
    s.name = name;
    dl_iterate_phdr(Visit, &s);
    return Answer(s, size, path, pathSize);
}

int FormatTextV(char* buffer, size_t size, const char* format, va_list args) noexcept {
    if (!buffer || size == 0 || !format) return -1;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the full text needs: "abcd" into 4 bytes returns 4, leaves
    // "abc" and answers -1.
    if (static_cast<size_t>(n) >= size) return -1;
    return n;
}

int FormatText(char* buffer, size_t size, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    int n = FormatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}
