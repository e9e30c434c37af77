#include "framework/platform/os_regstore.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "framework/osservices.h"
#include "framework/platform/os_file.h"

namespace {

constexpr char kFileHeader[] = "QxRegistry 1";
constexpr size_t kHeaderBytes = sizeof kFileHeader;  // its line feed in place of the NUL
// "<file>.refused", then ".refused.2" up to this number.
constexpr int kAsideNames = 100;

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

struct State;
void SaveAtEnd(State& s);

// Whose copy of the store this is, and who builds it: by process
// generation, so a fork child's copy is told apart however it was made, and a
// build its parent left unfinished reads as none. Nothing runs at a fork.
constinit std::atomic<uint32_t> g_building{0};      // the generation whose thread builds the store, or 0
constinit std::atomic<uint32_t> g_startingOver{0};  // the generation whose thread starts over

// Everything the store holds. Built at first use, in room of its own rather
// than as a function's static: a child forked while another thread builds it
// would inherit that static's guard held by a thread it does not have.
// Destroyed when the process ends normally or the library is unloaded: then
// the writes not yet saved go to the file.
struct State {
    std::mutex lock;
    Store store;
    size_t bytes = kHeaderBytes;  // the size of the store's file form
    // The store stands for its file: the file loaded, is missing or did not
    // parse, or the caller chose so (OsRegSetStoreFile, OsRegClear). Until
    // then no value is read or written and nothing is saved.
    bool loaded = false;
    bool fileSet = false;   // OsRegSetStoreFile named a file (or none)
    std::string file;
    bool dirty = false;     // written since the last save or load
    std::string refused;    // why the named file did not parse; it is moved aside before a save
    bool stuck = false;     // the refused file could not be moved: no save replaces it
    std::string failed;     // why the last load could not read the file; traced once per reason
    // Lines for the debug trace, sent once the lock is given up: a trace sink
    // may do anything, a call of the store included.
    std::string traces;
    // A child's copy is dropped unsaved at its first call, which loads the
    // file as a new process does.
    std::atomic<uint32_t> owner{OsProcessGeneration()};
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { SaveAtEnd(*this); }
};

// The descriptor through which a save holds its temporary file's lock, and
// that file's identity; under the store's lock. The lock belongs to the open
// file, which a fork child shares: a child whose parent was saving lets go of
// its copy before it saves, or it would wait for ever for a lock only its
// own copy still holds.
struct SavingFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
SavingFile g_saving;

alignas(State) unsigned char g_room[sizeof(State)];
std::atomic<bool> g_built{false};

State* Built() {
    return g_built.load(std::memory_order_acquire) ? std::launder(reinterpret_cast<State*>(g_room)) : nullptr;
}

State& S() {
    if (State* s = Built()) [[likely]]
        return *s;
    const uint32_t self = OsProcessGeneration();
    for (;;) {
        if (State* s = Built()) return *s;
        uint32_t seen = g_building.load(std::memory_order_acquire);
        if (seen == self) {
            sched_yield();  // another thread of this process builds it
            continue;
        }
        // None yet, or one a parent process left unfinished in this copy of
        // its memory: the thread that built it is not here.
        if (!g_building.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) continue;
        new (g_room) State();
        g_built.store(true, std::memory_order_release);
        return *Built();
    }
}

// Saves what is pending when the process ends normally or the library goes.
struct StoreEnd {
    ~StoreEnd() {
        if (State* s = Built()) {
            s->~State();
            g_built.store(false, std::memory_order_release);
            g_building.store(0, std::memory_order_release);
        }
    }
} g_storeEnd;

bool IsCopy(const State& s) {
    return s.owner.load(std::memory_order_acquire) != OsProcessGeneration();
}

// Drops the copy of another process's store, pending writes and all. A
// thread of the parent may have held the lock mid-change at the fork: then
// the lock is made anew and the copy left alone, unfreed.
void StartOver(State& s) {
    if (g_saving.fd >= 0) {
        struct stat held;
        if (fstat(g_saving.fd, &held) == 0 && held.st_dev == g_saving.dev && held.st_ino == g_saving.ino)
            close(g_saving.fd);
        g_saving.fd = -1;
    }
    if (!s.lock.try_lock()) {
        new (&s.lock) std::mutex();
        new (&s.store) Store();
        new (&s.refused) std::string();
        new (&s.failed) std::string();
        new (&s.traces) std::string();
    } else {
        s.lock.unlock();
        Store().swap(s.store);
        s.refused.clear();
        s.failed.clear();
        s.traces.clear();
    }
    s.bytes = kHeaderBytes;
    s.dirty = false;
    s.loaded = false;
    s.stuck = false;
    s.owner.store(OsProcessGeneration(), std::memory_order_release);
}

// Before any thread of a child takes the lock, one of them starts over.
void StartOverIfCopy(State& s) {
    const uint32_t self = OsProcessGeneration();
    while (IsCopy(s)) {
        uint32_t seen = g_startingOver.load(std::memory_order_acquire);
        if (seen == self) {
            sched_yield();  // until the thread that starts over has done
            continue;
        }
        if (g_startingOver.compare_exchange_strong(seen, self, std::memory_order_acq_rel) && IsCopy(s)) StartOver(s);
    }
}

// A line for the debug trace, sent when the call gives up the lock.
void Note(State& s, const std::string& line) {
    s.traces += line;
    s.traces += '\n';
}

void SendTraces(const std::string& lines) {
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        DebugTrace(u"%hs", line.c_str());
        at = end == std::string::npos ? lines.size() : end + 1;
    }
}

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

std::string StoreFile(const State& s) {
    if (s.fileSet) return s.file;
    const char* env = std::getenv("QX_REGISTRY_FILE");
    return env ? env : "";
}

// ---------------------------------------------------------------------------
// File form: the header line, then "K <path>" per key and
// "V <type> <hex name> <hex data>" per value of the key above it.
// ---------------------------------------------------------------------------
const char kHexDigits[] = "0123456789abcdef";

size_t KeyLineBytes(size_t path) { return path + 3; }

size_t ValueLineBytes(uint32_t type, size_t name, size_t data) {
    size_t digits = 1;
    for (uint32_t t = type; t >= 10; t /= 10) ++digits;
    return digits + 5 + 2 * name + 2 * data;
}

size_t ValueLineBytes(const Value& v) { return ValueLineBytes(v.type, v.name.size(), v.data.size()); }

size_t StoreBytes(const Store& store) {
    size_t n = kHeaderBytes;
    for (const auto& [folded, key] : store) {
        n += KeyLineBytes(key.path.size());
        for (const auto& [vf, v] : key.values) n += ValueLineBytes(v);
    }
    return n;
}

// Room for `added` more bytes of file form.
bool Fits(const State& s, size_t added) { return added <= OS_REG_MAX_FILE - s.bytes; }

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
    size_t at = out.size();
    out.resize(at + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        out[at++] = kHexDigits[p[i] >> 4];
        out[at++] = kHexDigits[p[i] & 15];
    }
}

bool ParseHex(const char* s, size_t n, std::vector<uint8_t>* out) {
    if (n % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out->resize(n / 2);
    for (size_t i = 0; i < n; i += 2) {
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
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
            const char* rest = end + 1;
            const char* space = std::strchr(rest, ' ');
            if (!space) return false;
            const char* stop = line.c_str() + line.size();
            std::vector<uint8_t> name, data;
            if (!ParseHex(rest, static_cast<size_t>(space - rest), &name) ||
                !ParseHex(space + 1, static_cast<size_t>(stop - space - 1), &data))
                return false;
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

// A descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

// Loaded: the store holds the file now. Missing: there is no file.
// Refused: the file was read and is not a store this limit allows.
// Failed: the file could not be read now (descriptors, memory, permission,
// I/O); it is tried again at the next call and never saved over.
enum class LoadResult { Loaded, Missing, Refused, Failed };

// Loads the file into the store; the store is unchanged unless it loaded. A
// file over the limit is refused unread, and so is one whose store would save
// larger than the limit (its keys' parents are written out as keys of their
// own). Running out of memory throws, which counts as Failed.
LoadResult LoadFile(State& s, const std::string& file, const char** why) {
    *why = "";
    if (file.empty()) return LoadResult::Missing;
    // Non-blocking: a FIFO in the file's place must not hang the call.
    Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return LoadResult::Missing;
        *why = std::strerror(errno);
        return LoadResult::Failed;
    }
    struct stat st;
    if (fstat(f.Get(), &st) != 0) {
        *why = std::strerror(errno);
        return LoadResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return LoadResult::Failed;
    }
    if (static_cast<uint64_t>(st.st_size) > OS_REG_MAX_FILE) {
        *why = "it is larger than the limit";
        return LoadResult::Refused;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = read(f.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = n < 0 ? std::strerror(errno) : "it grew shorter while it was read";
            return LoadResult::Failed;
        }
        done += static_cast<size_t>(n);
    }
    f.Close();
    Store loaded;
    if (!ParseFile(text, &loaded)) {
        *why = "it is not a registry file";
        return LoadResult::Refused;
    }
    size_t bytes = StoreBytes(loaded);
    if (bytes > OS_REG_MAX_FILE) {
        *why = "its store is larger than the limit";
        return LoadResult::Refused;
    }
    s.store.swap(loaded);
    s.bytes = bytes;
    s.dirty = false;
    s.refused.clear();
    s.stuck = false;
    return LoadResult::Loaded;
}

// Where a save must write: the file, or the file a chain of links ends in
// (which need not exist yet). False for a loop or a name that cannot be read.
bool SaveTarget(const std::string& file, std::string* target) {
    std::string at = file;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *target = at;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = at;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
        const std::string to(link, static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        at = to[0] == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    return false;
}

// Moves the refused file to the first free "<file>.refused[.n]", so that no
// save replaces it. When it cannot be moved, saves are refused until a file
// loads or another one is named.
bool KeepAside(State& s, const std::string& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 && errno == ENOENT) return true;  // gone meanwhile
    for (int n = 1; n <= kAsideNames; ++n) {
        std::string name = file + ".refused";
        if (n > 1) name += "." + std::to_string(n);
        // A hard link never replaces a name that exists.
        bool moved = link(file.c_str(), name.c_str()) == 0;
        if (moved) {
            unlink(file.c_str());
        } else {
            if (errno == EEXIST || lstat(name.c_str(), &st) == 0) continue;
            if (errno != ENOENT || std::rename(file.c_str(), name.c_str()) != 0) break;
        }
        Note(s, "registry file \"" + file + "\" kept as \"" + name + "\"");
        return true;
    }
    s.stuck = true;
    Note(s, "registry file \"" + file + "\" cannot be moved aside: the store is not saved over it");
    return false;
}

// Loads the named file. Unless it failed, the store stands for the file
// afterwards; until a load gets that far (running out of memory throws) it
// stands for nothing, so that no save replaces a file it could not read.
LoadResult Load(State& s, const std::string& file) {
    s.loaded = false;
    const char* why = "";
    const LoadResult r = LoadFile(s, file, &why);
    if (r == LoadResult::Failed) {
        if (s.failed != why) {
            s.failed = why;
            Note(s, "registry file \"" + file + "\" cannot be loaded now: " + why + "; tried again at the next call");
        }
        return r;
    }
    s.loaded = true;
    s.failed.clear();
    if (r == LoadResult::Refused) {
        s.refused = why;
        Note(s, "registry file \"" + file + "\" not loaded: " + why +
                    "; it is moved aside before the store is saved");
    }
    return r;
}

bool EnsureLoaded(State& s) { return s.loaded || Load(s, StoreFile(s)) != LoadResult::Failed; }

bool WriteWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncWhole(int fd) {
    int r;
    while ((r = fsync(fd)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

// The one temporary file of a target, opened and locked. Every save of the
// target, in any process, writes through this name under this lock, so saves
// take turns and a file left by a crash is simply written over. After the
// lock is taken the name must still lead to the locked file: the save that
// held it before renamed or removed it. Only a plain file of this user that
// has no other name and that it may write is written: anything else in its
// place (a link, a FIFO, a second name of another file, a file another user
// left, a read-only leftover) is never written or waited on, and its name is
// taken back, a file under its lock (taken through reading where this user
// may not write it). kOwnName when what lies there can be neither used nor
// taken back, or is such a file held locked (a folder, a file this user may not read, a name in a folder
// that keeps other users' files): the save then writes through a name of
// its own. -1 when no file can be had.
constexpr int kOwnName = -2;
int LockTemporary(const std::string& temp, mode_t createMode) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, createMode);
        const bool writable = fd >= 0;
        if (fd < 0) {
            if (errno == EINTR) continue;
            // A link, or a FIFO nobody reads.
            if (errno == ELOOP || errno == ENXIO) {
                if (unlink(temp.c_str()) == 0) continue;
                return kOwnName;
            }
            if (errno == EISDIR) return kOwnName;
            if (errno != EACCES && errno != EPERM) return -1;
            fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ENOENT) continue;  // gone meanwhile: take the name
                return kOwnName;
            }
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            if (unlink(temp.c_str()) == 0) continue;
            return kOwnName;
        }
        // A file this save will not write is never waited on: whoever holds
        // it may never let go.
        const bool usable = writable && held.st_nlink == 1 && held.st_uid == geteuid();
        g_saving = {fd, held.st_dev, held.st_ino};  // before it can be locked
        int locked;
        while ((locked = flock(fd, usable ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno == EWOULDBLOCK) {
            g_saving.fd = -1;
            close(fd);
            return kOwnName;
        }
        if (locked == 0 && fstat(fd, &held) == 0 && lstat(temp.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            if (writable && held.st_nlink == 1 && held.st_uid == geteuid()) return fd;
            // Taken back before its lock goes: a save waiting for that lock
            // then finds the name gone, never the file it is about to lose.
            const bool removed = unlink(temp.c_str()) == 0;
            g_saving.fd = -1;
            close(fd);
            if (removed) continue;
            return kOwnName;
        }
        g_saving.fd = -1;
        close(fd);
        if (locked != 0) return -1;
    }
    return -1;
}

// A new file beside the target under a name nobody used before, for a save
// that cannot have the shared temporary name. Saves through such names do
// not take turns, but each still replaces the file whole.
int OwnTemporary(const std::string& target, mode_t createMode, std::string* name) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char tail[64];
        std::snprintf(tail, sizeof tail, ".tmp-%x-%x-%lx", static_cast<unsigned>(getpid()), counter.fetch_add(1),
                      static_cast<unsigned long>(now.tv_nsec));
        *name = target + tail;
        const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

// Renames the save's file at the shared temporary name over the target. It
// goes to a name of this save's own first, and on from there only when it is
// the very file the save wrote and holds locked: whatever took or replaced
// the shared name meanwhile, the target never receives another save's file,
// and a save answers true only with its own store in place. Whatever fails
// leaves the target as it was and nothing of this save behind.
bool PublishOwn(int fd, const std::string& temp, const std::string& target) {
    std::string mine;
    const int place = OwnTemporary(target, 0600, &mine);  // a free name, replaced by the move
    if (place >= 0) close(place);
    if (place < 0 || std::rename(temp.c_str(), mine.c_str()) != 0) {
        if (place >= 0) unlink(mine.c_str());
        unlink(temp.c_str());  // not moved: still the save's own file under its lock
        return false;
    }
    struct stat held, moved;
    const bool own = fstat(fd, &held) == 0 && lstat(mine.c_str(), &moved) == 0 && held.st_dev == moved.st_dev &&
                     held.st_ino == moved.st_ino;
    if (own && std::rename(mine.c_str(), target.c_str()) == 0) return true;
    unlink(mine.c_str());  // another save's file, whose own move then fails, or this save's unpublished
    return false;
}

// Best effort: where a mode or owner cannot be given, the file stays private
// to this user.
void TakeModeAndOwner(int fd, const struct stat& was) {
    if (geteuid() == 0 && fchown(fd, was.st_uid, was.st_gid) != 0) return;
    if (fchmod(fd, was.st_mode & 07777) != 0) return;
}

bool SaveLocked(State& s) {
    std::string file = StoreFile(s);
    // Never over a file that could not be loaded: its values are not here.
    if (file.empty() || s.stuck || !s.loaded) return false;
    std::string target;
    if (!SaveTarget(file, &target)) return false;
    if (!s.refused.empty()) {
        if (!KeepAside(s, target)) return false;
        s.refused.clear();
    }
    std::string text;
    text.reserve(s.bytes);
    text += kFileHeader;
    text += '\n';
    for (const auto& [folded, key] : s.store) {
        text += "K " + key.path + '\n';
        for (const auto& [vf, v] : key.values) {
            text += "V " + std::to_string(v.type) + ' ';
            AppendHex(text, reinterpret_cast<const uint8_t*>(v.name.data()), v.name.size());
            text += ' ';
            AppendHex(text, v.data.data(), v.data.size());
            text += '\n';
        }
    }
    // Never a file that the next load would refuse.
    if (text.size() > OS_REG_MAX_FILE) return false;
    // The new file takes the mode and owner of the one it replaces, and is
    // no wider than that while it is written.
    struct stat was;
    const bool replaces = stat(target.c_str(), &was) == 0;
    if (replaces && !S_ISREG(was.st_mode)) {
        // A FIFO, a device (a link to /dev/null) or a folder is never replaced.
        Note(s, "registry file \"" + target + "\" is not a regular file: not saved over");
        return false;
    }
    std::string temp = target + ".tmp";
    const mode_t createMode = replaces ? 0600 : 0666;
    int made = LockTemporary(temp, createMode);
    const bool ownName = made == kOwnName;
    if (ownName) {
        Note(s, "registry file \"" + target + "\": \"" + temp + "\" cannot be used or removed; saved through a name of its own");
        made = OwnTemporary(target, createMode, &temp);
    }
    Fd fd(made);
    if (fd.Get() < 0) return false;
    struct Forget {
        ~Forget() { g_saving.fd = -1; }
    } forget;  // before the descriptor closes
    // The temporary file reaches the disk before it replaces the file, so
    // that the replace never leaves a short one; the folder after it, so
    // that a save answered true outlives a crash. It takes the file's mode
    // once written, so that a killed save of a read-only file leaves one its
    // user may still write.
    bool ok = ftruncate(fd.Get(), 0) == 0 && WriteWhole(fd.Get(), text);
    if (ok && replaces) TakeModeAndOwner(fd.Get(), was);
    ok = ok && SyncWhole(fd.Get());
    if (ok)
        ok = ownName ? std::rename(temp.c_str(), target.c_str()) == 0 : PublishOwn(fd.Get(), temp, target);
    else
        unlink(temp.c_str());  // still under the lock (or a name of its own): no other save holds it
    g_saving.fd = -1;
    if (!fd.Close() || !ok) return false;
    if (!OsSyncFolderOf(target.c_str())) return false;  // the file is new, the save not yet durable
    s.dirty = false;
    return true;
}

// Pending writes to the file named now; a trace when they cannot go there.
void SavePending(State& s) {
    if (!s.dirty || !s.loaded || StoreFile(s).empty()) return;
    if (!SaveLocked(s)) Note(s, "registry file \"" + StoreFile(s) + "\": writes not saved");
}

// Only the process whose store it is saves at its end: a child of a fork
// ends without touching the file unless it made calls of its own.
void SaveAtEnd(State& s) {
    if (IsCopy(s)) return;
    try {
        std::string traces;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            SavePending(s);
            traces.swap(s.traces);
        }
        SendTraces(traces);
    } catch (...) {
    }
}

Key* FindKey(State& s, const char* key) {
    std::vector<std::string> parts;
    if (!SplitKey(key, &parts) || parts.empty()) return nullptr;
    auto it = s.store.find(Fold(Join(parts, parts.size())));
    return it == s.store.end() ? nullptr : &it->second;
}

// Runs f on the store under its lock, after the first-use load unless told
// otherwise; onError when memory runs out, notLoaded when the store's file
// cannot be loaded now.
template <class R, class F>
R UnderLock(R onError, R notLoaded, F f, bool load = true) noexcept {
    R result = onError;
    try {
        State& s = S();
        StartOverIfCopy(s);
        std::string traces;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            result = load && !EnsureLoaded(s) ? notLoaded : f(s);
            traces.swap(s.traces);
        }
        SendTraces(traces);
    } catch (...) {
    }
    return result;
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
    return UnderLock(false, false, [&](State& s) { return (key && *key == 0) || FindKey(s, key) != nullptr; });
}

OsRegStatus OsRegCreateKey(const char* key) noexcept {
    return UnderLock(OsRegStatus::NoMemory, OsRegStatus::NotLoaded, [&](State& s) {
        std::vector<std::string> parts;
        if (!SplitKey(key, &parts) || parts.empty()) return OsRegStatus::Invalid;
        size_t added = 0;
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string p = Join(parts, i);
            if (!s.store.count(Fold(p))) added += KeyLineBytes(p.size());
        }
        if (!Fits(s, added)) return OsRegStatus::Full;
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string p = Join(parts, i);
            Key& k = s.store[Fold(p)];
            if (k.path.empty()) k.path = p;
        }
        if (added) {
            s.bytes += added;
            s.dirty = true;
        }
        return OsRegStatus::Ok;
    });
}

OsRegStatus OsRegEnumKey(const char* key, uint32_t index, char* name, size_t size) noexcept {
    return UnderLock(OsRegStatus::NoMemory, OsRegStatus::NotLoaded, [&](State& s) {
        std::vector<std::string> parts;
        if (!name || size == 0 || !SplitKey(key, &parts)) return OsRegStatus::Invalid;
        std::string prefix = parts.empty() ? std::string() : Fold(Join(parts, parts.size())) + '\\';
        if (!parts.empty() && !s.store.count(prefix.substr(0, prefix.size() - 1))) return OsRegStatus::NotFound;
        uint32_t i = 0;
        for (auto it = s.store.lower_bound(prefix); it != s.store.end(); ++it) {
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
    return UnderLock(OsRegStatus::NoMemory, OsRegStatus::NotLoaded, [&](State& s) {
        Key* k = FindKey(s, key);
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
    return UnderLock(OsRegStatus::NoMemory, OsRegStatus::NotLoaded, [&](State& s) {
        Key* k = FindKey(s, key);
        if (!k) return OsRegStatus::NotFound;
        auto it = k->values.find(Fold(name));
        size_t old = it == k->values.end() ? 0 : ValueLineBytes(it->second);
        size_t now = ValueLineBytes(type, std::strlen(name), size);
        if (now > old && !Fits(s, now - old)) return OsRegStatus::Full;
        const auto* bytes = static_cast<const uint8_t*>(data);
        Value v;
        v.name = name;
        v.type = type;
        v.data.assign(bytes, bytes + size);
        k->values[Fold(name)] = std::move(v);
        s.bytes = s.bytes - old + now;
        s.dirty = true;
        return OsRegStatus::Ok;
    });
}

bool OsRegSetStoreFile(const char* path) noexcept {
    return UnderLock(
        false, false,
        [&](State& s) {
            if (s.fileSet != (path != nullptr) || s.file != (path ? path : "")) {
                // What was written for the old file goes there.
                SavePending(s);
                s.refused.clear();
                s.stuck = false;
                s.failed.clear();
            }
            s.fileSet = path != nullptr;
            s.file = path ? path : "";
            s.loaded = true;  // the caller decides when to load
            return true;
        },
        false);
}

bool OsRegLoad() noexcept {
    return UnderLock(
        false, false, [](State& s) { return Load(s, StoreFile(s)) == LoadResult::Loaded; },
        false);
}

bool OsRegSave() noexcept {
    return UnderLock(false, false, [](State& s) { return SaveLocked(s); });
}

bool OsRegFlush() noexcept {
    return UnderLock(false, false, [](State& s) { return StoreFile(s).empty() || SaveLocked(s); });
}

void OsRegClear() noexcept {
    State& s = S();
    StartOverIfCopy(s);
    std::lock_guard<std::mutex> lk(s.lock);
    s.loaded = true;
    s.store.clear();
    s.bytes = kHeaderBytes;
    s.dirty = false;
}
