// A deliverable loaded with dlopen, and the reader of its dynamic symbol table.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "testhost/testhost.h"

namespace qxtest {

Library::~Library() { Unload(); }

namespace {

// Where an ELF file's loadable segments reach past its end (a copy cut
// short), the loader maps them all the same, and the first touch of the
// missing part ends the process (SIGBUS). The reason, or "" for a file whose
// segments all lie within it (and for anything that is no ELF file of this
// word size: the loader names what is wrong with it).
template <class Ehdr, class Phdr>
std::string CutShort(int fd, uint64_t size) {
    Ehdr eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(Phdr))
        return {};
    const uint64_t table = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Phdr);
    uint64_t needed = std::max<uint64_t>(table, sizeof eh);
    for (uint32_t i = 0; i < eh.e_phnum && table <= size; ++i) {
        Phdr ph;
        if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof(Phdr))) !=
            static_cast<ssize_t>(sizeof ph))
            return std::string("its program headers cannot be read: ") + std::strerror(errno ? errno : EIO);
        if (ph.p_type == PT_LOAD) needed = std::max<uint64_t>(needed, uint64_t{ph.p_offset} + ph.p_filesz);
    }
    if (needed <= size) return {};
    return "the file is cut short: " + std::to_string(size) + " bytes, where its headers need " +
           std::to_string(needed);
}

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
// other word size or another machine (a 32-bit copy in a 64-bit path).
bool LoaderSkips(int fd) {
    unsigned char ident[EI_NIDENT + 4];  // e_type and e_machine follow the identification
    if (::pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;  // no ELF file: the loader stops there and says so
    if (ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return true;
    uint16_t machine;
    std::memcpy(&machine, ident + EI_NIDENT + 2, sizeof machine);
    if (ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB))
        return false;  // the loader refuses it, named
    return kMachine != 0 && machine != kMachine;
}

// The file the loader takes for a name without a slash, open (-1: none): the
// first of its search folders (the library path, the program's own) that
// holds one it can open and of this program's kind, as the loader passes
// over a file it cannot read or of another word size or machine. The
// loader's cache of system libraries is left to it. *file: its path.
int LoaderOpens(const std::string& name, std::string* file) {
    void* self = dlopen(nullptr, RTLD_NOW);
    if (!self) return -1;
    int fd = -1;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(room.data());
        *info = size;
        const unsigned folders = dlinfo(self, RTLD_DI_SERINFO, info) == 0 ? info->dls_cnt : 0;
        for (unsigned i = 0; i < folders && fd < 0; ++i) {
            const std::string at = std::string(info->dls_serpath[i].dls_name) + "/" + name;
            fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && LoaderSkips(fd)) {
                ::close(fd);
                fd = -1;
            }
            if (fd >= 0) *file = at;
        }
    }
    dlclose(self);
    return fd;
}

// Why the loader must not be given a library file, "" when it may: a file
// cut short, or no regular file (a FIFO, whose open would wait for good).
// *file: the file looked at and to be loaded (for a bare name, the one the
// loader's search finds; the name itself when it finds none, left to the
// loader's cache of system libraries).
std::string Refusal(const std::string& path, std::string* file) {
    *file = path;
    const int fd = path.find('/') == std::string::npos ? LoaderOpens(path, file)
                                                       : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    std::string why;
    errno = 0;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (errno == 0) {
        const auto size = static_cast<uint64_t>(st.st_size);
        why = sizeof(void*) == 8 ? CutShort<Elf64_Ehdr, Elf64_Phdr>(fd, size)
                                 : CutShort<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
    ::close(fd);
    return why;
}

}  // namespace

bool Library::Load(const std::string& path) {
    Unload();
    error_.clear();
    std::string file;
    if (const std::string why = Refusal(path, &file); !why.empty()) {
        error_ = file + ": " + why + "; not loaded";
        return false;
    }
    dlerror();
    // The file checked, not the name: for a bare name the loader would
    // search again and could prefer another copy (one in a glibc-hwcaps
    // folder for this CPU), never checked.
    void* handle = dlopen(file.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (!handle) {
        const char* why = dlerror();
        error_ = why ? why : ("cannot load " + path);
        return false;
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
            return false;
        }
    }
    handle_ = handle;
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
