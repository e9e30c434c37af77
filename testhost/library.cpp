// A deliverable loaded with dlopen, and the reader of its dynamic symbol table.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "testhost/outputfile.h"
#include "testhost/testhost.h"

namespace qxtest {

Library::~Library() { Unload(); }

namespace {

// Where an ELF file's loadable segments reach past its end (a copy cut
// short), the loader maps them all the same, and the first touch of the
// missing part ends the process (SIGBUS). The reason, or "" for a file whose
// segments all lie within it (and for anything that is no ELF file of this
// word size: the loader names what is wrong with it).
std::string CutShort(int fd, uint64_t size) {
    ElfW(Ehdr) eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(ElfW(Phdr)))
        return {};
    const uint64_t table = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(ElfW(Phdr));
    uint64_t needed = std::max<uint64_t>(table, sizeof eh);
    for (uint32_t i = 0; i < eh.e_phnum && table <= size; ++i) {
        ElfW(Phdr) ph;
        if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof(ElfW(Phdr)))) !=
            static_cast<ssize_t>(sizeof ph))
            return std::string("its program headers cannot be read: ") + std::strerror(errno ? errno : EIO);
        if (ph.p_type == PT_LOAD) needed = std::max<uint64_t>(needed, uint64_t{ph.p_offset} + ph.p_filesz);
    }
    if (needed <= size) return {};
    return "the file is cut short: " + std::to_string(size) + " bytes, where its headers need " +
           std::to_string(needed);
}

// Whether the library finds a file of its own through its folder: `$ORIGIN`
// in its RUNPATH, RPATH or a needed name. The loader makes that folder of
// the name it is given, so such a library loaded through its descriptor's
// name would look in /proc/self/fd. From its dynamic section, through the
// descriptor (a file Refusal passed: its segments lie within it).
bool FindsBesideItself(int fd) {
    ElfW(Ehdr) eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(ElfW(Phdr)))
        return false;
    std::vector<ElfW(Phdr)> ph(eh.e_phnum);
    const auto phBytes = static_cast<ssize_t>(ph.size() * sizeof(ElfW(Phdr)));
    if (::pread(fd, ph.data(), static_cast<size_t>(phBytes), static_cast<off_t>(eh.e_phoff)) != phBytes) return false;
    // A virtual address of the file's, as an offset in it.
    auto offset = [&](uint64_t address, uint64_t* out) {
        for (const auto& p : ph)
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
                return *out = address - p.p_vaddr + p.p_offset, true;
        return false;
    };
    const auto dynamic = std::find_if(ph.begin(), ph.end(), [](const auto& p) { return p.p_type == PT_DYNAMIC; });
    if (dynamic == ph.end() || dynamic->p_filesz > (1u << 20)) return false;
    std::vector<ElfW(Dyn)> dyn(dynamic->p_filesz / sizeof(ElfW(Dyn)));
    const auto dynBytes = static_cast<ssize_t>(dyn.size() * sizeof(ElfW(Dyn)));
    if (::pread(fd, dyn.data(), static_cast<size_t>(dynBytes), static_cast<off_t>(dynamic->p_offset)) != dynBytes)
        return false;
    uint64_t strtab = 0, strsz = 0;
    std::vector<uint64_t> named;  // string table offsets
    for (const auto& d : dyn) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
        if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH || d.d_tag == DT_NEEDED) named.push_back(d.d_un.d_val);
    }
    uint64_t at = 0;
    if (named.empty() || strsz == 0 || strsz > (16u << 20) || !offset(strtab, &at)) return false;
    std::string strings(strsz, '\0');
    if (::pread(fd, strings.data(), strings.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(strings.size()))
        return false;
    return std::any_of(named.begin(), named.end(), [&](uint64_t n) {
        const std::string text = n < strings.size() ? strings.c_str() + n : "";
        return text.find("$ORIGIN") != std::string::npos || text.find("${ORIGIN}") != std::string::npos;
    });
}

// Why the loader must not be given this open file, "" when it may: a file
// cut short, or no regular file (a FIFO, whose open would wait for good).
std::string Refusal(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return CutShort(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace

// Named apart: the test host's files share translation units in a unity build.
namespace loaderfind {

// Every file is looked at without waiting: a FIFO's open would wait for good.
constexpr int kLook = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// The machine this program is built for, as an ELF header names it; 0 when
// not known here (any is then taken).
constexpr uint16_t kMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#else
    0;
#endif

// Whether the loader passes over this file in its search: an ELF file of the
// other word size or another machine (a 32-bit copy in a 64-bit path). Any
// other file ends its search there, loaded or refused (one shorter than an
// ELF header of this word size: "file too short").
bool Skips(int fd) {
    ElfW(Ehdr) eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return false;
    if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return true;
    if (eh.e_ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB))
        return false;
    return kMachine != 0 && eh.e_machine != kMachine;
}

// The folders the loader searches for a bare name loaded by this object, in
// its order: the program's RPATH, LD_LIBRARY_PATH, the object's RUNPATH and
// its default folders, as the loader itself read them (its own `$ORIGIN`,
// empty entries as the working folder).
std::vector<std::string> Folders(void* object) {
    std::vector<std::string> folders;
    Dl_serinfo size;
    if (!object || dlinfo(object, RTLD_DI_SERINFOSIZE, &size) != 0) return folders;
    std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(room.data());
    *info = size;
    if (dlinfo(object, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    return folders;
}

// The object the loader searches for when this code calls dlopen: the
// program it is linked into or, where a library puts a dlopen of its own
// before the C library's (a sanitizer's runtime), that library, which calls
// the loader in its stead: the loader then searches its folders, not the
// program's RUNPATH.
void* Caller() {
    Dl_info reached, c;
    void* dl = dlsym(RTLD_DEFAULT, "dlopen");
    void* version = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");  // the C library's, taken over by none
    if (dl && version && dladdr(dl, &reached) != 0 && dladdr(version, &c) != 0 &&
        reached.dli_fbase != c.dli_fbase && reached.dli_fname)
        return dlopen(reached.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return dlopen(nullptr, RTLD_LAZY);
}

// How many of the caller's folders come before the loader's cache: the
// entries of LD_LIBRARY_PATH (each once) and of the caller's RUNPATH; the
// default folders come after it. The list has no mark of its own for where
// they begin; the loader itself, which has no RUNPATH, tells how many are
// the caller's RUNPATH.
size_t BeforeCache(const std::vector<std::string>& folders) {
    const char* list = getauxval(AT_SECURE) ? nullptr : std::getenv("LD_LIBRARY_PATH");
    std::vector<std::string> seen;  // each entry once, in the loader's own form
    for (const char* p = list && *list ? list : nullptr; p && seen.size() < folders.size();) {
        const char* end = p + std::strcspn(p, ":;");
        // An empty entry stays empty (the working folder, apart from "./");
        // any other ends with one slash. Its list shows "." for both.
        std::string entry(p, end);
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        if (!entry.empty() && entry.back() != '/') entry += '/';
        if (std::find(seen.begin(), seen.end(), entry) == seen.end()) {
            const std::string shown = entry.size() < 2 ? (entry.empty() ? "." : "/") : entry.substr(0, entry.size() - 1);
            if (shown != folders[seen.size()] && entry.find('$') == std::string::npos) break;
            seen.push_back(entry);
        }
        p = *end ? end + 1 : nullptr;
    }
    Dl_info loader;
    void* own = dladdr(reinterpret_cast<void*>(getauxval(AT_BASE)), &loader) != 0 && loader.dli_fname
                    ? dlopen(loader.dli_fname, RTLD_LAZY | RTLD_NOLOAD)
                    : nullptr;
    const size_t loaders = Folders(own).size();
    if (own) dlclose(own);
    const size_t runpath = own && folders.size() > loaders ? folders.size() - loaders : 0;
    return std::min(folders.size(), seen.size() + runpath);
}

#if defined(__x86_64__)
// The x86-64 levels by the processor's own answers, as the loader reads them
// (every compiler: not all know the levels' names): each level needs all of
// the one below, and the vector registers its state the system saves.
struct X86Levels {
    bool v2 = false, v3 = false, v4 = false;
};
X86Levels ReadX86Levels() {
    X86Levels l;
    unsigned a = 0, b = 0, c1 = 0, d = 0, c81 = 0, b7 = 0;
    if (!__get_cpuid(1, &a, &b, &c1, &d)) return l;
    unsigned c = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c81, &d) == 0) c81 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a, b7, c, d);
    auto all = [](unsigned word, std::initializer_list<int> bits) {
        for (const int bit : bits)
            if (!(word >> bit & 1u)) return false;
        return true;
    };
    // cmpxchg16b, popcnt, sse3, sse4.1, sse4.2, ssse3; lahf in 64-bit mode.
    l.v2 = all(c1, {13, 23, 0, 19, 20, 9}) && all(c81, {0});
    uint64_t saved = 0;  // the register state the system saves (XCR0)
    if (all(c1, {27})) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        saved = uint64_t(hi) << 32 | lo;
    }
    // avx, f16c, fma, movbe; lzcnt; avx2, bmi1, bmi2; SSE and AVX state.
    l.v3 = l.v2 && all(c1, {28, 29, 12, 22}) && all(c81, {5}) && all(b7, {5, 3, 8}) && (saved & 0x6) == 0x6;
    // avx512f, dq, cd, bw, vl; opmask and upper ZMM state.
    l.v4 = l.v3 && all(b7, {16, 17, 28, 30, 31}) && (saved & 0xe6) == 0xe6;
    return l;
}
#endif

// The glibc-hwcaps subfolders the loader searches first in every folder on
// this CPU, the best first.
std::vector<std::string> HwcapsLevels() {
    std::vector<std::string> levels;
#if defined(__x86_64__)
    const X86Levels l = ReadX86Levels();
    if (l.v4) levels.push_back("x86-64-v4");
    if (l.v3) levels.push_back("x86-64-v3");
    if (l.v2) levels.push_back("x86-64-v2");
#endif
    return levels;
}

// The legacy subfolders the loader searches in every folder after its
// glibc-hwcaps ones and before the folder itself, in C libraries before
// 2.37: nestings of tls (first only), the platform's name and, on x86, the
// names of the hardware capabilities it knows, those under tls first, the
// deepest first. Only those that exist: each ends with a slash.
std::vector<std::string> LegacySubfolders(const std::string& at) {
    std::vector<std::string> found;
    unsigned major = 0, minor = 0;
    if (std::sscanf(gnu_get_libc_version(), "%u.%u", &major, &minor) != 2 || major > 2 || (major == 2 && minor >= 37))
        return found;
    std::vector<std::string> names;
    if (const auto* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM))) names.emplace_back(platform);
#if defined(__x86_64__)
    names.insert(names.end(), {"x86_64", "haswell", "xeon_phi", "avx512_1"});
#elif defined(__i386__)
    names.insert(names.end(), {"i386", "i486", "i586", "i686", "sse2"});
#endif
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.insert(names.begin(), "tls");
    auto walk = [&](auto& self, const std::string& sub, size_t depth) -> void {
        for (const std::string& n : names) {
            struct stat st;
            const std::string next = sub + n + "/";
            if ((n == "tls" && depth > 0) || ::stat((at + "/" + next).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            found.push_back(next);
            if (depth < 3) self(self, next, depth + 1);
        }
    };
    walk(walk, "", 0);
    std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        const bool ta = a.rfind("tls/", 0) == 0, tb = b.rfind("tls/", 0) == 0;
        return ta != tb ? ta : std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return found;
}

// The files the loader's cache (ldconfig's /etc/ld.so.cache) gives for the
// name: those of this CPU's glibc-hwcaps levels, the best first, then the
// plain ones, into *ordered; the others (of levels or hardware this CPU
// lacks) into *others. Any word size: the files' own headers tell.
void CacheFiles(const std::string& name, const std::vector<std::string>& levels, std::vector<std::string>* ordered,
                std::vector<std::string>* others) {
    struct Header {
        char magic[20];
        uint32_t count, stringsSize;
        uint8_t flags, unused[3];
        uint32_t extensions, more[3];
    };
    struct Entry {
        int32_t flags;
        uint32_t key, value, osVersion;
        uint64_t hwcap;
    };
    static_assert(sizeof(Header) == 48 && sizeof(Entry) == 24);
    constexpr char kMagic[] = "glibc-ld.so.cache1.1";
    constexpr uint64_t kNamedLevel = uint64_t{1} << 62;  // hwcap: a glibc-hwcaps subfolder by its index
    std::vector<uint8_t> file;
    const int fd = ::open("/etc/ld.so.cache", kLook);
    struct stat st;
    if (fd < 0) return;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (64 << 20)) {
        file.resize(static_cast<size_t>(st.st_size));
        if (::pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) file.clear();
    }
    ::close(fd);
    // The format ldconfig writes since 2.32; a cache of the old one gives
    // nothing here, and a name the loader finds there is refused, said.
    Header h;
    if (file.size() < sizeof h) return;
    std::memcpy(&h, file.data(), sizeof h);
    if (std::memcmp(h.magic, kMagic, 20) != 0) return;
    const uint8_t* base = file.data();
    const size_t size = file.size();
    auto text = [&](uint64_t offset) -> std::string {
        if (offset >= size) return {};
        const char* s = reinterpret_cast<const char*>(base + offset);
        return std::string(s, strnlen(s, size - offset));
    };
    auto word = [&](uint64_t offset) {
        uint32_t w = 0;
        if (offset + sizeof w <= size) std::memcpy(&w, base + offset, sizeof w);
        return w;
    };
    // The extension naming glibc-hwcaps subfolders, where the cache has one.
    std::vector<std::string> named;
    if (h.extensions != 0 && word(h.extensions) == 0xEAA42174u) {
        for (uint32_t i = 0, n = word(h.extensions + 4); i < n && i < 64; ++i) {
            const uint64_t section = h.extensions + 8 + uint64_t{i} * 16;
            if (word(section) != 1) continue;
            for (uint32_t k = 0; k < word(section + 12) / 4 && k < 1024; ++k)
                named.push_back(text(word(word(section + 8) + uint64_t{k} * 4)));
        }
    }
    std::vector<std::pair<size_t, std::string>> ranked;  // level index (levels.size(): plain), file
    for (uint64_t i = 0; i < h.count && sizeof h + (i + 1) * sizeof(Entry) <= size; ++i) {
        Entry e;
        std::memcpy(&e, base + sizeof h + i * sizeof e, sizeof e);
        if (text(e.key) != name) continue;
        const std::string path = text(e.value);
        size_t rank = levels.size() + 1;
        if (e.hwcap == 0) {
            rank = levels.size();
        } else if ((e.hwcap & kNamedLevel) != 0 && static_cast<uint32_t>(e.hwcap) < named.size()) {
            const auto level = std::find(levels.begin(), levels.end(), named[static_cast<uint32_t>(e.hwcap)]);
            if (level != levels.end()) rank = static_cast<size_t>(level - levels.begin());
        }
        if (path.empty()) continue;
        if (rank <= levels.size()) ranked.emplace_back(rank, path);
        else others->push_back(path);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& r : ranked) ordered->push_back(std::move(r.second));
}

// Where the loader may find a bare name, in its order as read here; after
// them (*ordered: how many are in that order) the files it takes only where
// this reading of its order is off: subfolders and cache entries of
// glibc-hwcaps levels this CPU lacks, the cache's entries for other hardware.
std::vector<std::string> Places(const std::string& name, size_t* ordered) {
    void* caller = Caller();
    const std::vector<std::string> folders = Folders(caller), levels = HwcapsLevels();
    if (caller) dlclose(caller);
    std::vector<std::string> places, others;
    auto folder = [&](const std::string& dir) {
        const std::string at = dir == "/" ? "" : dir;
        for (const std::string& level : levels) places.push_back(at + "/glibc-hwcaps/" + level + "/" + name);
        if (DIR* d = ::opendir((at + "/glibc-hwcaps").c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string level = e->d_name;
                if (level != "." && level != ".." && std::find(levels.begin(), levels.end(), level) == levels.end())
                    others.push_back(at + "/glibc-hwcaps/" + level + "/" + name);
            }
            ::closedir(d);
        }
        for (const std::string& sub : LegacySubfolders(at)) places.push_back(at + "/" + sub + name);
        places.push_back(at + "/" + name);
    };
    const size_t before = BeforeCache(folders);
    for (size_t i = 0; i < before; ++i) folder(folders[i]);
    CacheFiles(name, levels, &places, &others);
    for (size_t i = before; i < folders.size(); ++i) folder(folders[i]);
    *ordered = places.size();
    places.insert(places.end(), others.begin(), others.end());
    return places;
}

struct Opened {
    std::string path;
    int fd;
    struct stat st;
    bool ordered;
};

// What SeenOpened answers where the loader's search cannot be watched (the
// user's inotify instances or watches all in use).
constexpr long kUnwatched = -2;

// The file the loader takes among the watched ones, by the inotify watch on
// each file's own inode while it searches for the name without loading it
// (RTLD_NOLOAD maps nothing and runs no code): the first in its order that
// was opened meanwhile, as the loader stops at the first file it can take;
// any later one was opened by another (an event names no process). *loaded:
// the object when the name is loaded already, *error the loader's reason
// where it finds none it can load. -1 when it opened none of them.
long SeenOpened(const std::string& name, const std::vector<Opened>& files, void** loaded, std::string* error) {
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::vector<std::pair<int, size_t>> watched;  // watch, file
    size_t unwatched = files.size();  // the first file a watch could not be made for
    for (size_t i = 0; i < files.size() && in >= 0; ++i) {
        if (!S_ISREG(files[i].st.st_mode)) continue;
        struct stat now;
        const int wd = inotify_add_watch(in, files[i].path.c_str(), IN_OPEN);
        // No watch for want of room: where the loader opens this file is not seen.
        if (wd < 0 && errno != ENOENT && errno != ENOTDIR) unwatched = std::min(unwatched, i);
        // The watch is on the inode the name led to then: the file looked at, or none.
        if (wd >= 0 && ::stat(files[i].path.c_str(), &now) == 0 && now.st_dev == files[i].st.st_dev &&
            now.st_ino == files[i].st.st_ino)
            watched.emplace_back(wd, i);
    }
    dlerror();
    *loaded = dlopen(name.c_str(), RTLD_LOCAL | RTLD_NOW | RTLD_NOLOAD);
    const char* failed = *loaded ? nullptr : dlerror();
    if (failed) *error = failed;
    if (in < 0) return kUnwatched;
    size_t first = files.size();
    bool lost = false;  // events the queue had no room for
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(in, events, sizeof events)) > 0;) {
        for (const char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            lost |= (e->mask & IN_Q_OVERFLOW) != 0;
            if (e->mask & IN_OPEN)
                for (const auto& [wd, file] : watched)
                    if (e->wd == wd) {
                        first = std::min(first, file);
                        break;
                    }
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(in);
    if (lost) return -1;
    // A file before any unwatched one is the loader's; past one, it may
    // have taken that one unseen.
    if (first > unwatched) return kUnwatched;
    return first == files.size() ? -1 : static_cast<long>(first);
}

}  // namespace loaderfind

namespace {

// The file the dynamic loader takes for a bare name, open, through the
// loader's own search: the places it may look are opened here (passing
// over, as it does, a file of another word size or machine and one the user
// cannot read) and kept open, then the loader searches without loading, and
// the first of them in its order that it opened is the one. A FIFO or other
// non-regular file the loader would meet first is refused at once: its
// search would wait there or fail. The search is done again once where the loader took none of them (a
// file replaced meanwhile). *loaded: the object when the name is loaded
// already. -1 with *error when there is no file to check.
int LoaderTakes(const std::string& name, std::string* file, void** loaded, std::string* error) {
    using loaderfind::Opened;
    std::string first;
    for (int round = 0; round < 2; ++round) {
        first.clear();
        size_t ordered = 0;
        std::vector<Opened> files;
        struct Closer {
            std::vector<Opened>& files;
            ~Closer() {
                for (const Opened& f : files)
                    if (f.fd >= 0) ::close(f.fd);
            }
        } closer{files};
        const std::vector<std::string> places = loaderfind::Places(name, &ordered);
        for (size_t i = 0; i < places.size(); ++i) {
            if (std::any_of(files.begin(), files.end(), [&](const Opened& f) { return f.path == places[i]; })) continue;
            Opened f{places[i], ::open(places[i].c_str(), loaderfind::kLook), {}, i < ordered};
            if (f.fd < 0) continue;
            if (::fstat(f.fd, &f.st) != 0 || (S_ISREG(f.st.st_mode) && loaderfind::Skips(f.fd))) {
                ::close(f.fd);
                continue;
            }
            files.push_back(f);
        }
        if (!files.empty() && files[0].ordered) {
            first = files[0].path;
            if (!S_ISREG(files[0].st.st_mode)) {
                *error = first + ": not a regular file; not loaded";
                return -1;
            }
        }
        long seen = loaderfind::SeenOpened(name, files, loaded, error);
        if (*loaded || !error->empty()) return -1;
        // Unwatched, the first of the loader's order as read here.
        if (seen == loaderfind::kUnwatched) seen = first.empty() ? -1 : 0;
        if (seen >= 0) {
            *file = files[static_cast<size_t>(seen)].path;
            return std::exchange(files[static_cast<size_t>(seen)].fd, -1);
        }
    }
    *error = name + ": the dynamic loader takes a file qxhost does not look at (" +
             (first.empty() ? "it finds none" : "it finds " + first + " first") + "); name the library by its path";
    return -1;
}

// Whether a loaded object is known to the loader by this name as its own.
bool Bears(const std::string& name) {
    std::pair<const std::string*, bool> find{&name, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* f = static_cast<std::pair<const std::string*, bool>*>(data);
            f->second = info->dlpi_name && *f->first == info->dlpi_name;
            return f->second ? 1 : 0;
        },
        &find);
    return find.second;
}

// Closes the descriptor the loader's name of a library goes through once no
// object bears that name: the loader answers a name it was given with its
// object before it opens anything, so another file's descriptor of that
// number would be answered with this one. A file loaded already gave its
// object (owner: its own name) one more name, which lives as long as it.
// Kept for good otherwise.
void LetGo(int fd, const std::string& name, const std::string& owner) {
    if (fd >= 0 && !Bears(name) && !Bears(owner)) ::close(fd);
}

// Loads the very file checked, through its descriptor: the loader's name
// of it (*name) is the descriptor's, *held; by its name only where /proc is
// not mounted (the descriptor is closed then). A library that finds files
// of its own beside itself is loaded by its name in its folder held open,
// which the loader then takes for its `$ORIGIN`: the file there is checked
// to be the one checked, and a copy put in its place after that may be
// mapped. *owner: the loaded object's own name. The loader's message names
// the file.
void* LoadThrough(int fd, const std::string& file, int* held, std::string* name, std::string* owner,
                  std::string* error) {
    struct statfs fs;
    const bool proc = ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    *held = proc ? fd : -1;
    *name = proc ? "/proc/self/fd/" + std::to_string(fd) : file;
    if (proc && FindsBesideItself(fd)) {
        const int folder = ::open(FolderOf(file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string base = file.substr(file.rfind('/') + 1);
        struct stat checked, there;
        const bool same = folder >= 0 && ::fstat(fd, &checked) == 0 &&
                          ::fstatat(folder, base.c_str(), &there, 0) == 0 && there.st_dev == checked.st_dev &&
                          there.st_ino == checked.st_ino;
        ::close(fd);
        *held = -1;
        if (!same) {
            if (folder >= 0) ::close(folder);
            *error = file + ": replaced while it was checked; not loaded";
            return nullptr;
        }
        *held = folder;
        *name = "/proc/self/fd/" + std::to_string(folder) + "/" + base;
    }
    if (!proc) ::close(fd);
    dlerror();
    void* handle = dlopen(name->c_str(), RTLD_LOCAL | RTLD_NOW);
    if (!handle) {
        const char* why = dlerror();
        *error = why ? why : "cannot load " + file;
        for (size_t at; *name != file && (at = error->find(*name)) != std::string::npos;)
            error->replace(at, name->size(), file);
        LetGo(*held, *name, *name);
        *held = -1;
        return nullptr;
    }
    link_map* map = nullptr;
    *owner = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name ? map->l_name : *name;
    return handle;
}

}  // namespace

bool Library::Load(const std::string& path) {
    Unload();
    error_.clear();
    std::string file = path;
    void* handle = nullptr;
    int fd = -1;
    if (path.find('/') == std::string::npos) {
        fd = LoaderTakes(path, &file, &handle, &error_);
        if (fd < 0 && !handle) return false;
    } else if ((fd = ::open(path.c_str(), loaderfind::kLook)) < 0) {
        error_ = path + ": cannot open shared object file: " + std::strerror(errno);
        return false;
    }
    int held = -1;
    std::string name, owner;
    if (fd >= 0) {
        if (const std::string why = Refusal(fd); !why.empty()) {
            ::close(fd);
            error_ = file + ": " + why + "; not loaded";
            return false;
        }
        if (!(handle = LoadThrough(fd, file, &held, &name, &owner, &error_))) return false;
    }
    struct Export {
        const char* name;
        void** slot;
    };
    void* found[5] = {};
    const Export exports[] = {{"DllCanUnloadNow", &found[0]},
                              {"DllGetClassObject", &found[1]},
                              {"DllGetQxCtrl", &found[2]},
                              {"DllRegisterServer", &found[3]},
                              {"DllUnregisterServer", &found[4]}};
    for (const Export& e : exports) {
        *e.slot = dlsym(handle, e.name);
        if (!*e.slot) {
            error_ = path + ": export " + e.name + " is missing";
            dlclose(handle);
            LetGo(held, name, owner);
            return false;
        }
    }
    handle_ = handle;
    fd_ = held;
    name_ = std::move(name);
    owner_ = std::move(owner);
    DllCanUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(found[0]);
    DllGetClassObject = reinterpret_cast<PFN_DllGetClassObject>(found[1]);
    DllGetQxCtrl = reinterpret_cast<PFN_DllGetQxCtrl>(found[2]);
    DllRegisterServer = reinterpret_cast<PFN_DllRegisterServer>(found[3]);
    DllUnregisterServer = reinterpret_cast<PFN_DllUnregisterServer>(found[4]);
    return true;
}

void Library::Unload() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    LetGo(fd_, name_, owner_);
    fd_ = -1;
    name_.clear();
    owner_.clear();
    DllCanUnloadNow = nullptr;
    DllGetClassObject = nullptr;
    DllGetQxCtrl = nullptr;
    DllRegisterServer = nullptr;
    DllUnregisterServer = nullptr;
}

namespace {

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
};
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
};

// The whole of a regular file; false with errno.
bool ReadWhole(int fd, std::vector<uint8_t>* out) {
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->insert(out->end(), buffer, buffer + n);
    }
}

// Every offset and size comes from the file: each is checked against its end.
template <class T>
bool ReadAt(const std::vector<uint8_t>& file, uint64_t offset, T* out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// The dynamic symbols the file defines and exports, or (`imports`) those it
// leaves undefined for another object to define.
template <class E>
bool DynamicSymbols(const std::vector<uint8_t>& file, bool imports, std::vector<std::string>& names,
                    std::string& error) {
    typename E::Ehdr eh;
    if (!ReadAt(file, 0, &eh)) return error = "truncated ELF header", false;
    if (eh.e_shoff == 0 || eh.e_shnum == 0) return error = "no section headers", false;
    if (eh.e_shentsize < sizeof(typename E::Shdr)) return error = "bad section header size", false;
    auto section = [&](uint32_t index, typename E::Shdr* out) {
        return index < eh.e_shnum && ReadAt(file, uint64_t{eh.e_shoff} + uint64_t{index} * eh.e_shentsize, out);
    };
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        typename E::Shdr sh;
        if (!section(i, &sh)) return error = "truncated section headers", false;
        if (sh.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr strtab;
        if (!section(sh.sh_link, &strtab) || strtab.sh_type != SHT_STRTAB)
            return error = "dynamic symbol table without string table", false;
        if (strtab.sh_offset > file.size() || file.size() - strtab.sh_offset < strtab.sh_size)
            return error = "truncated string table", false;
        const char* strings = reinterpret_cast<const char*>(file.data() + strtab.sh_offset);
        uint64_t entsize = sh.sh_entsize ? sh.sh_entsize : sizeof(typename E::Sym);
        if (entsize < sizeof(typename E::Sym)) return error = "bad symbol size", false;
        for (uint64_t k = 1; k < sh.sh_size / entsize; ++k) {  // entry 0 is the null symbol
            typename E::Sym sym;
            if (!ReadAt(file, uint64_t{sh.sh_offset} + k * entsize, &sym)) return error = "truncated symbol table", false;
            unsigned bind = sym.st_info >> 4;
            unsigned visibility = sym.st_other & 0x3;
            if ((sym.st_shndx == SHN_UNDEF) != imports) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (!imports && visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            if (sym.st_name >= strtab.sh_size) return error = "symbol name outside the string table", false;
            const char* name = strings + sym.st_name;
            names.emplace_back(name, strnlen(name, strtab.sh_size - sym.st_name));
        }
        std::sort(names.begin(), names.end());
        return true;
    }
    return error = "no dynamic symbol table", false;
}

}  // namespace

std::vector<std::string> Library::ExportedSymbols(const std::string& path, std::string* error) {
    return DynamicSymbolsOf(path, false, error);
}

std::vector<std::string> Library::ImportedSymbols(const std::string& path, std::string* error) {
    return DynamicSymbolsOf(path, true, error);
}

std::vector<std::string> Library::DynamicSymbolsOf(const std::string& path, bool imports, std::string* error) {
    std::string why;
    std::vector<std::string> names;
    std::vector<uint8_t> file;
    bool ok = false;
    // Opened without waiting: a FIFO's open would wait for a writer for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
    } else if (!ReadWhole(fd, &file)) {
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        why = path + ": not an ELF file";
    } else if (file[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB)) {
        why = path + ": byte order differs from this machine's";
    } else if (file[EI_CLASS] == ELFCLASS64) {
        ok = DynamicSymbols<Elf64>(file, imports, names, why);
    } else if (file[EI_CLASS] == ELFCLASS32) {
        ok = DynamicSymbols<Elf32>(file, imports, names, why);
    } else {
        why = path + ": unknown ELF class";
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
        names.clear();
        if (why.find(path) == std::string::npos) why = path + ": " + why;
        if (error) *error = why;
    }
    return names;
}

}  // namespace qxtest
