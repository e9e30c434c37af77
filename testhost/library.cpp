// A deliverable loaded with dlopen, and the reader of its dynamic symbol table.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "testhost/testhost.h"

namespace qxtest {

Library::~Library() { Unload(); }

namespace {

// Where an ELF file's loadable segments reach past its end (a copy cut
// short), the loader maps them all the same, and the first touch of the
// missing part ends the process (SIGBUS). The reason, or "" for a file whose
// segments all lie within it (and for an ELF file of another word size: the
// loader names what is wrong with it). A file that gives no
// ELF header now is refused here: the loader would open it again and wait
// where this read did not.
std::string CutShort(int fd, uint64_t size) {
    ElfW(Ehdr) eh;
    const ssize_t got = ::pread(fd, &eh, sizeof eh, 0);
    if (got < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (got != static_cast<ssize_t>(sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    if (eh.e_phentsize != sizeof(ElfW(Phdr))) return {};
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
// in its RUNPATH, RPATH, a needed name or a filter's. The loader makes that folder of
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
        if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH || d.d_tag == DT_NEEDED || d.d_tag == DT_FILTER ||
            d.d_tag == DT_AUXILIARY)
            named.push_back(d.d_un.d_val);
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

// Every file is opened without waiting: a FIFO's open would wait for good.
constexpr int kOpenNoWait = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// The folders the loader reports for the program's own loads, in its order:
// the program's RPATH, the library path, its RUNPATH, the default folders.
std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders;
    void* program = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size;
    if (program && dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(room.data());
        *info = size;
        if (dlinfo(program, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    if (program) dlclose(program);
    return folders;
}

}  // namespace

std::string SearchLibrary(const std::string& name, std::string* error) {
    const std::vector<std::string> folders = SearchFolders();
    std::string looked;
    for (const std::string& folder : folders) {
        const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) return path;
            *error = path + ": not a regular file; not loaded";
            return {};
        }
        // Nothing there (or no such folder): the next folder. Anything else
        // may hide a file, which decides.
        if (errno != ENOENT && errno != ENOTDIR) {
            *error = path + ": cannot be looked at: " + std::strerror(errno) + "; not loaded";
            return {};
        }
        looked += (looked.empty() ? "" : ", ") + folder;
    }
    *error = name + ": not found in " + (looked.empty() ? "no folder" : looked) +
             "; name the library by its path (with a slash, such as ./" + name + ")";
    return {};
}

std::string LibraryFile(const std::string& name, const std::string& base, const std::string& libDir,
                        std::string* error) {
    if (name.find('\0') != std::string::npos) {
        *error = "a library name may not hold a NUL byte (\\0)";
        return {};
    }
    if (name.find('/') != std::string::npos)
        return base.empty() || name[0] == '/' ? name : base + "/" + name;
    if (name.empty()) {
        *error = "no library named";
        return {};
    }
    if (name.find('.') != std::string::npos) return SearchLibrary(name, error);
    if (libDir.empty()) return DeliverablePath(name);
    std::string lower;
    for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return libDir + "/" + lower + "/lib" + name + ".so";
}

namespace {

// The name the loader is given for the file open at fd.
std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the loader answers the descriptor's name with an object it has
// loaded. It matches the name against its objects' names before it opens
// anything: none answers where the name is borne by no object (also where
// the open fails). Else it opens the file and answers with an object loaded
// from it, if any, which takes the name from then on.
bool LoaderKnowsName(int fd) {
    void* known = dlopen(DescriptorName(fd).c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (known) dlclose(known);
    dlerror();
    return known != nullptr;
}

// A descriptor at the lowest free number at or above `from` holding an empty
// file no object is loaded from, -1 with errno where none is made.
int EmptyFileAt(int from) {
    const int empty = ::memfd_create("qxtest-unloaded", MFD_CLOEXEC);
    if (empty < 0 || empty >= from) return empty;
    const int moved = ::fcntl(empty, F_DUPFD_CLOEXEC, from);
    const int saved = errno;
    ::close(empty);
    errno = saved;
    return moved;
}

// Why `path` is not loaded where no descriptor is left for it (errno).
std::string NoDescriptor(const std::string& path) {
    return path + ": no descriptor the loader may know it by: " + std::strerror(errno) + "; not loaded";
}

// Whether /proc/self/fd holds this thread's descriptors (1; 0 where not, -1
// with errno where no file could tell): it holds the main thread's, which a
// thread with descriptors of its own does not share (nor any thread once the
// main thread has ended). Told by a file only this call made.
int DescriptorNamesAreOwn() {
    const int made = EmptyFileAt(0);
    if (made < 0) return -1;
    struct stat file, named;
    const bool own = ::fstat(made, &file) == 0 && ::stat(DescriptorName(made).c_str(), &named) == 0 &&
                     file.st_dev == named.st_dev && file.st_ino == named.st_ino;
    ::close(made);
    return own ? 1 : 0;
}

// The descriptors the loader knows libraries by, "/proc/self/fd/N". The
// loader answers a name it knows with its object before it opens anything:
// a file is given a number whose name the loader knows no object by, asked
// while the number holds an empty file, and N stays open while a library
// holds it or the loader knows an object by its name (the object loaded by
// it, or one loaded from the file by another name, which takes the name
// too), so that another file never gets the number meanwhile. A file loaded
// again is given the name of a descriptor of it there is already, which
// always leads to that file: a library that stays loaded holds no more
// descriptors however often it is loaded. The loader is never asked with the
// registry locked: its constructors and destructors may load and unload.
class LoaderNames {
public:
    // Never destroyed: libraries are unloaded up to the process's end.
    static LoaderNames& Get() {
        static LoaderNames* names = new LoaderNames;
        return *names;
    }

    // The name for the checked file at `path` open at fd (taken over), ""
    // where no descriptor is left for it (*error says why).
    std::string Take(int fd, const struct stat& file, const std::string& path, std::string* error) {
        std::vector<Unheld> unheld;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            if (std::string name = Held(fd, file); !name.empty()) return name;
            // Before a new descriptor, those whose objects are gone are closed.
            for (Entry& e : entries_)
                if (e.holders == 0) unheld.push_back(Asking(e));
        }
        CloseUnborne(unheld);
        int number = EmptyFileAt(0);
        while (number >= 0 && LoaderKnowsName(number)) {
            const int next = EmptyFileAt(number + 1);
            ::close(number);
            number = next;
        }
        if (number < 0 || ::dup3(fd, number, O_CLOEXEC) < 0) {
            *error = NoDescriptor(path);
            if (number >= 0) ::close(number);
            ::close(fd);
            return {};
        }
        ::close(fd);
        const std::lock_guard<std::mutex> lock(mu_);
        if (std::string name = Held(number, file); !name.empty()) return name;  // taken meanwhile
        entries_.push_back({number, file.st_dev, file.st_ino, 1, ++serial_, DescriptorName(number), path});
        return entries_.back().name;
    }
    // One holder less; the descriptor is closed where then no one holds it
    // and the loader knows no object by its name.
    // A thread whose descriptors are not the ones these name (its own, see
    // DescriptorNamesAreOwn) closes none: a later load closes it.
    void Release(const std::string& name) {
        const bool own = DescriptorNamesAreOwn() == 1;
        std::vector<Unheld> unheld;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            for (Entry& e : entries_)
                if (e.name == name && e.holders > 0) {
                    if (--e.holders == 0 && own) unheld.push_back(Asking(e));
                    break;
                }
        }
        CloseUnborne(unheld);
    }
    // The loader's message with each of these names put back as its file's
    // path: where it is the whole name (not the start of a longer number's).
    std::string Named(std::string text) {
        const std::lock_guard<std::mutex> lock(mu_);
        for (const Entry& e : entries_) text = NamedAs(std::move(text), e.name, e.path);
        return text;
    }
    static std::string NamedAs(std::string text, const std::string& loaderName, const std::string& file) {
        for (size_t at = 0; (at = text.find(loaderName, at)) != std::string::npos;) {
            const size_t end = at + loaderName.size();
            if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                at = end;
                continue;
            }
            text.replace(at, loaderName.size(), file);
            at += file.size();
        }
        return text;
    }

private:
    struct Entry {
        int fd;
        dev_t dev;
        ino_t ino;
        unsigned holders;
        uint64_t given;  // the serial of the last time it was given
        std::string name, path;
        unsigned askers = 0;      // threads asking the loader of it: it stays open meanwhile
        uint64_t answerFor = 0;   // the `given` the last answer was asked under (0: none)
        bool unborne = false;     // that answer: the loader knows no object by its name
    };
    struct Unheld {
        int fd;
        uint64_t given;
    };

    // The name of the descriptor of the file there is already, one holder
    // more; fd is closed then. "" where there is none. With mu_ held.
    std::string Held(int fd, const struct stat& file) {
        for (Entry& e : entries_)
            if (e.dev == file.st_dev && e.ino == file.st_ino) {
                ::close(fd);
                ++e.holders;
                e.given = ++serial_;
                return e.name;
            }
        return {};
    }

    // One more thread asks the loader of e. With mu_ held.
    Unheld Asking(Entry& e) {
        ++e.askers;
        return {e.fd, e.given};
    }

    // Asks the loader of each of these descriptors (this thread one of their
    // askers); the last asker of one closes it where no one holds it and the
    // answer asked since it was last given says the loader knows no object by
    // its name. No descriptor is closed while a thread asks of it, so the
    // loader is asked of this registry's files only.
    void CloseUnborne(const std::vector<Unheld>& unheld) {
        if (unheld.empty()) return;
        std::vector<int> unborne;
        for (const Unheld& u : unheld)
            if (!LoaderKnowsName(u.fd)) unborne.push_back(u.fd);
        const std::lock_guard<std::mutex> lock(mu_);
        std::erase_if(entries_, [&](Entry& e) {
            const auto mine = std::find_if(unheld.begin(), unheld.end(), [&](const Unheld& u) { return u.fd == e.fd; });
            if (mine == unheld.end() || e.askers == 0) return false;
            --e.askers;
            if (mine->given == e.given) {
                e.answerFor = e.given;
                e.unborne = std::find(unborne.begin(), unborne.end(), e.fd) != unborne.end();
            }
            const bool close = e.askers == 0 && e.holders == 0 && e.answerFor == e.given && e.unborne;
            if (close) ::close(e.fd);
            return close;
        });
    }

    std::mutex mu_;
    std::vector<Entry> entries_;
    uint64_t serial_ = 0;
};

// The load biases of the loaded objects, which tell them apart.
std::vector<uintptr_t> LoadedObjects() {
    std::vector<uintptr_t> objects;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<uintptr_t>*>(data)->push_back(info->dlpi_addr);
            return 0;
        },
        &objects);
    return objects;
}

// Why a library may not be given to the loader by its path, "" when it may:
// the loader reads a '$' in a name it is given as the start of a token of its
// own (`$ORIGIN`, `$LIB`, `$PLATFORM`) and opens another path.
std::string ByPathRefusal(const std::string& file) {
    if (file.find('$') == std::string::npos) return {};
    return file + ": loaded by its path, which holds a '$' the loader may read as its own token; not loaded";
}

// Loads the very file checked, through its descriptor (taken over): by the
// name LoaderNames gives it, by its path only where /proc/self/fd does not
// lead to this thread's descriptors (no /proc; a thread with descriptors of
// its own, or one of a process whose main thread has ended).
// A library that finds files of its own beside itself, which the loader
// looks for in the folder of the name it is given, is taken so only where
// the loader has its file loaded already; else it is loaded by its path,
// which is seen to lead to the file checked just before, and what the
// loader then gave is asked of the loader by the descriptor's name: any
// other file is closed and refused, also one the loader had loaded by that
// path already. *name: the loader's name of the descriptor ("" where it is
// loaded by its path). The loader's message names the file.
void* LoadThrough(int fd, const std::string& file, std::string* name, std::string* error) {
    struct statfs fs;
    struct stat checked;
    const int own = ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && ::fstat(fd, &checked) == 0
                        ? DescriptorNamesAreOwn()
                        : 0;
    if (own < 0) {
        *error = NoDescriptor(file);
        ::close(fd);
        return nullptr;
    }
    const bool proc = own == 1;
    const bool beside = proc && FindsBesideItself(fd);
    const int mode = RTLD_LOCAL | RTLD_NOW;
    void* handle = nullptr;
    name->clear();
    dlerror();
    if (!proc) {
        ::close(fd);
        if (std::string refused = ByPathRefusal(file); !refused.empty()) return *error = std::move(refused), nullptr;
        handle = dlopen(file.c_str(), mode);
    } else {
        *name = LoaderNames::Get().Take(fd, checked, file, error);
        if (name->empty()) return nullptr;
        handle = dlopen(name->c_str(), mode | (beside ? RTLD_NOLOAD : 0));
    }
    if (!handle && beside) {
        struct stat there;
        const std::vector<uintptr_t> before = LoadedObjects();
        if (std::string refused = ByPathRefusal(file); !refused.empty()) {
            *error = std::move(refused);
        } else if (::stat(file.c_str(), &there) != 0 || there.st_dev != checked.st_dev ||
                   there.st_ino != checked.st_ino) {
            *error = file + ": replaced while it was checked; not loaded";
        } else if (void* loaded = dlopen(file.c_str(), mode)) {
            // The loader's own identity of the checked file: its object or none.
            dlerror();
            handle = dlopen(name->c_str(), mode | RTLD_NOLOAD);
            link_map* map = nullptr;
            if (const char* why = handle ? nullptr : dlerror()) {
                *error = file + ": cannot be told from another file: " + LoaderNames::Get().Named(why) +
                         "; not loaded";
            } else if (handle != loaded) {
                const bool known = dlinfo(loaded, RTLD_DI_LINKMAP, &map) == 0 && map &&
                                   std::find(before.begin(), before.end(), map->l_addr) != before.end();
                *error = file + (known ? ": the loader has another file loaded by that path (" +
                                             std::string(map->l_name ? map->l_name : "") + "); not loaded"
                                       : ": replaced while it was loaded; not loaded");
                if (handle) dlclose(handle);
                handle = nullptr;
            }
            dlclose(loaded);
        } else {
            const char* why = dlerror();
            *error = why ? LoaderNames::Get().Named(why) : "cannot load " + file;
        }
        if (!handle) {
            LoaderNames::Get().Release(*name);
            name->clear();
            return nullptr;
        }
    }
    if (!handle) {
        const char* why = dlerror();
        *error = !why ? "cannot load " + file
               : name->empty() ? std::string(why)
                               : LoaderNames::Get().Named(LoaderNames::NamedAs(why, *name, file));
        if (!name->empty()) LoaderNames::Get().Release(*name);
        name->clear();
        return nullptr;
    }
    return handle;
}

}  // namespace

bool Library::Load(const std::string& path) {
    Unload();
    error_.clear();
    const std::string file = path.find('/') == std::string::npos ? SearchLibrary(path, &error_) : path;
    if (file.empty()) return false;
    const int fd = ::open(file.c_str(), kOpenNoWait);
    if (fd < 0) {
        error_ = file + ": cannot open shared object file: " + std::strerror(errno);
        return false;
    }
    if (const std::string why = Refusal(fd); !why.empty()) {
        ::close(fd);
        error_ = file + ": " + why + "; not loaded";
        return false;
    }
    std::string name;
    void* const handle = LoadThrough(fd, file, &name, &error_);
    if (!handle) return false;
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
            error_ = file + ": export " + e.name + " is missing";
            dlclose(handle);
            if (!name.empty()) LoaderNames::Get().Release(name);
            return false;
        }
    }
    handle_ = handle;
    name_ = std::move(name);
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
    if (!name_.empty()) LoaderNames::Get().Release(name_);
    name_.clear();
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

// A file read where its headers point, never whole: every offset and size
// comes from the file and is checked against its end.
class ElfFile {
public:
    ElfFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    // Whether [offset, offset + bytes) lies within the file.
    bool Holds(uint64_t offset, uint64_t bytes) const { return offset <= size_ && bytes <= size_ - offset; }
    bool Read(uint64_t offset, void* out, uint64_t bytes) const {
        if (!Holds(offset, bytes)) return false;
        for (uint64_t done = 0; done < bytes;) {
            const ssize_t n = ::pread(fd_, static_cast<char*>(out) + done, static_cast<size_t>(bytes - done),
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<uint64_t>(n);
        }
        return true;
    }
    template <class T>
    bool ReadAt(uint64_t offset, T* out) const {
        return Read(offset, out, sizeof(T));
    }
    // The text at `at` in the table [start, start + length) the file holds,
    // to its NUL or the table's end.
    bool Text(uint64_t start, uint64_t length, uint64_t at, std::string* out) const {
        out->clear();
        char chunk[256];
        for (uint64_t p = start + at; p < start + length;) {
            const uint64_t want = std::min<uint64_t>(sizeof chunk, start + length - p);
            if (!Read(p, chunk, want)) return false;
            const auto* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(want)));
            out->append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(want));
            if (end) break;
            p += want;
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

// The most a symbol table, its strings, or the names listed from it may
// take: far above any library's, and what a crafted file may cost.
constexpr uint64_t kMostTable = uint64_t{256} << 20;

// The dynamic symbols the file defines and exports, or (`imports`) those it
// leaves undefined for another object to define.
template <class E>
bool DynamicSymbols(const ElfFile& file, bool imports, std::vector<std::string>& names, std::string& error) {
    using Sym = typename E::Sym;
    typename E::Ehdr eh;
    if (!file.ReadAt(0, &eh)) return error = "truncated ELF header", false;
    if (eh.e_shoff == 0 || eh.e_shnum == 0) return error = "no section headers", false;
    if (eh.e_shentsize < sizeof(typename E::Shdr)) return error = "bad section header size", false;
    auto section = [&](uint32_t index, typename E::Shdr* out) {
        return index < eh.e_shnum && file.ReadAt(uint64_t{eh.e_shoff} + uint64_t{index} * eh.e_shentsize, out);
    };
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        typename E::Shdr sh;
        if (!section(i, &sh)) return error = "truncated section headers", false;
        if (sh.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr strtab;
        if (!section(sh.sh_link, &strtab) || strtab.sh_type != SHT_STRTAB)
            return error = "dynamic symbol table without string table", false;
        const uint64_t entsize = sh.sh_entsize ? sh.sh_entsize : sizeof(Sym);
        if (entsize < sizeof(Sym) || sh.sh_size % entsize != 0) return error = "bad symbol size", false;
        if (!file.Holds(sh.sh_offset, sh.sh_size)) return error = "truncated symbol table", false;
        if (!file.Holds(strtab.sh_offset, strtab.sh_size)) return error = "truncated string table", false;
        if (sh.sh_size > kMostTable || strtab.sh_size > kMostTable)
            return error = "symbol table larger than 256 MiB", false;
        uint64_t listed = 0;  // bytes of the names
        std::vector<uint8_t> block(std::min<uint64_t>(sh.sh_size, 4096 * entsize));
        for (uint64_t at = 0; at < sh.sh_size; at += block.size()) {
            const uint64_t bytes = std::min<uint64_t>(block.size(), sh.sh_size - at);
            if (!file.Read(sh.sh_offset + at, block.data(), bytes)) return error = "truncated symbol table", false;
            for (uint64_t k = 0; k + entsize <= bytes; k += entsize) {
                if (at + k == 0) continue;  // entry 0 is the null symbol
                Sym sym;
                std::memcpy(&sym, block.data() + k, sizeof sym);
                unsigned bind = sym.st_info >> 4;
                unsigned visibility = sym.st_other & 0x3;
                if ((sym.st_shndx == SHN_UNDEF) != imports) continue;
                if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
                if (!imports && visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
                if (sym.st_name >= strtab.sh_size) return error = "symbol name outside the string table", false;
                std::string name;
                if (!file.Text(strtab.sh_offset, strtab.sh_size, sym.st_name, &name))
                    return error = "truncated string table", false;
                if ((listed += name.size()) > kMostTable) return error = "symbol names pass 256 MiB", false;
                names.push_back(std::move(name));
            }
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
    unsigned char ident[EI_NIDENT] = {};
    bool ok = false;
    const int fd = ::open(path.c_str(), kOpenNoWait);
    struct stat st;
    ssize_t got = 0;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
    } else if ((got = ::pread(fd, ident, sizeof ident, 0)) < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (got < static_cast<ssize_t>(sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        why = path + ": not an ELF file";
    } else if (ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB)) {
        why = path + ": byte order differs from this machine's";
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        ok = DynamicSymbols<Elf64>(ElfFile(fd, static_cast<uint64_t>(st.st_size)), imports, names, why);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        ok = DynamicSymbols<Elf32>(ElfFile(fd, static_cast<uint64_t>(st.st_size)), imports, names, why);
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
