#include "testhost/outputfile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

namespace qxtest {
namespace {

// The open temporary file, for a signal handler: its folder's descriptor and
// its name there.
char g_temp[NAME_MAX + 1];
volatile std::sig_atomic_t g_tempFolder = -1;
volatile std::sig_atomic_t g_tempLive = 0;

// The first stop signal's number.
volatile std::sig_atomic_t g_stop = 0;

// Standard descriptors found closed at the start, one bit each.
unsigned g_closedStandard = 0;

// An output stream gave up on its reader after a stop signal.
bool g_unread = false;

// Signals stay pending on this thread while the name changes hands, so a
// handler never sees half a name or removes a file after it was renamed.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

std::string Reason(int error) { return std::strerror(error); }

// The name under which an open descriptor of this process is reached.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The last part of a path ("" when it ends in a slash).
std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number of an entry of a descriptor folder (/proc/<pid>/fd, which
// /dev/fd, /dev/stdout and /dev/stderr lead to), -1 for any other path;
// *own: the folder is this process's.
int DescriptorOf(const std::string& path, bool* own) {
    char real[PATH_MAX];
    if (!::realpath(FolderOf(path).c_str(), real)) return -1;
    const std::string folder = real;
    const std::string mine = "/proc/" + std::to_string(::getpid()) + "/";
    if (!folder.starts_with("/proc/") || !folder.ends_with("/fd")) return -1;
    const std::string name = NameOf(path);
    int fd = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || fd < 0) return -1;
    *own = folder.starts_with(mine);
    return fd;
}

// Whether the caller may act as any file's owner (root's CAP_FOWNER).
bool ActsAsAnyOwner() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32) & 1u) != 0;
}

// What an entry is, for messages.
const char* KindOf(mode_t mode) {
    return S_ISFIFO(mode) ? "FIFO" : S_ISCHR(mode) || S_ISBLK(mode) ? "device" : S_ISSOCK(mode) ? "socket" : "file";
}

// Why an entry of a folder (a link to follow, a file to replace, a FIFO or
// device to write) is not used, "" when it may be. In a sticky folder that
// others may write (/tmp) only the caller's own entries and the folder
// owner's are, whatever their kind, by root too: a name another user planted
// there leads no one's rows anywhere, as the system's protected-links,
// -regular and -fifos settings have it (whether they are on or not; links
// are read here, not opened, so they would not apply anyway). In any sticky
// folder a file is replaced only by its owner, the folder's or who may act
// as any owner, as the rename itself has it; what is written in place the
// open decides.
std::string StickyRefused(int folder, const struct stat& entry) {
    struct stat fs;
    if (::fstat(folder, &fs) != 0 || !(fs.st_mode & S_ISVTX)) return {};
    const uid_t me = ::geteuid();
    const std::string uid = "(uid " + std::to_string(entry.st_uid) + ")";
    if ((fs.st_mode & S_IWOTH) && entry.st_uid != me && entry.st_uid != fs.st_uid)
        return S_ISLNK(entry.st_mode) ? "a link of another user " + uid +
                                            " in a sticky folder others may write, which is not followed"
               : S_ISREG(entry.st_mode) ? Reason(EACCES) + " (the file is another user's " + uid +
                                              " in a sticky folder others may write, where only its owner or the "
                                              "folder's replaces it, root neither)"
                                        : Reason(EACCES) + " (the " + KindOf(entry.st_mode) + " is another user's " +
                                              uid +
                                              " in a sticky folder others may write, where only one's own and the "
                                              "folder owner's are written, by root neither)";
    // Who made a name its file does not tell: one of several names may be
    // another user's hard link to it (the system's protected-hardlinks
    // setting, if on, forbids that). A file is replaced, which leaves its
    // other names as they were; what is followed or written in place is not.
    if ((fs.st_mode & S_IWOTH) && !S_ISREG(entry.st_mode) && entry.st_nlink > 1) {
        const std::string names = std::to_string(entry.st_nlink) + " names";
        return S_ISLNK(entry.st_mode) ? "a link of " + names +
                                            " in a sticky folder others may write (any user may have linked it "
                                            "there), which is not followed"
                                      : Reason(EACCES) + " (the " + KindOf(entry.st_mode) + " has " + names +
                                            ": in a sticky folder others may write any user may have linked it "
                                            "there, so it is not written, by root neither)";
    }
    if (!S_ISREG(entry.st_mode) || entry.st_uid == me || fs.st_uid == me || ActsAsAnyOwner()) return {};
    return Reason(EPERM) + " (the file is another user's " + uid +
           " in a sticky folder, where only its owner, the folder's or root may)";
}

constexpr int kMaxHops = 40;  // links followed for one path, as the system allows

// The folder a path names (relative to base), opened O_PATH one name at a
// time, never through a link the rule above refuses (also one on the way,
// such as a link to a folder): a link is opened itself and read from its
// descriptor, so what is checked is what is followed. A link of /proc (a
// process's cwd or root) names no path: the system follows that one.
// -1 with *why. *hops: links followed so far.
int OpenFolder(int base, const std::string& path, int* hops, std::string* why) {
    std::string rest = path, walked = path[0] == '/' ? "" : ".";
    int at = ::openat(path[0] == '/' ? AT_FDCWD : base, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto fail = [&](const std::string& text) {
        if (at >= 0) ::close(at);
        *why = text;
        return -1;
    };
    if (at < 0) return fail(Reason(errno));
    for (size_t pos = 0;;) {
        pos = rest.find_first_not_of('/', pos);
        if (pos == std::string::npos) return at;
        const size_t end = std::min(rest.find('/', pos), rest.size());
        const std::string part = rest.substr(pos, end - pos);
        pos = end;
        if (part == ".") continue;
        walked += "/" + part;
        const int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next < 0 || ::fstat(next, &st) != 0) {
            const int error = errno;
            if (next >= 0) ::close(next);
            return fail(Reason(error));
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(at);
            at = next;
            continue;
        }
        char to[PATH_MAX];
        ssize_t n = -1;
        std::string refused;
        struct statfs fs;
        const bool proc = S_ISLNK(st.st_mode) && ::fstatfs(at, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
        if (S_ISLNK(st.st_mode) && ++*hops <= kMaxHops && (refused = StickyRefused(at, st)).empty() && !proc)
            n = ::readlinkat(next, "", to, sizeof to);
        const int error = !S_ISLNK(st.st_mode) ? ENOTDIR : *hops > kMaxHops ? ELOOP : errno;
        ::close(next);
        if (!refused.empty()) return fail(walked + " is " + refused);
        if (proc) {
            const int jumped = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (jumped < 0) return fail(Reason(errno));
            ::close(at);
            at = jumped;
            continue;
        }
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof to)) return fail(Reason(n < 0 ? error : n == 0 ? ENOENT : ENAMETOOLONG));
        const std::string link(to, static_cast<size_t>(n));
        rest = link + "/" + rest.substr(pos);
        pos = 0;
        if (link[0] == '/') {
            const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0) return fail(Reason(errno));
            ::close(at);
            at = top;
        }
    }
}

// The number of the descriptor a name in an opened folder is, when that
// folder is a descriptor folder (/proc/<pid>/fd, which /dev/fd, /dev/stdout
// and /dev/stderr lead to), -1 for any other; *own: it is this process's.
int DescriptorIn(int folder, const std::string& name, bool* own) {
    char real[PATH_MAX];
    const ssize_t n = ::readlink(DescriptorPath(folder).c_str(), real, sizeof real - 1);
    if (n <= 0) return -1;
    return DescriptorOf(std::string(real, static_cast<size_t>(n)) + "/" + name, own);
}

// Where a path leads, as opening it would: the folder of its last part,
// opened once, and the name there, every link of the last part followed
// (a relative link from the folder it is in). What is made, checked and
// renamed later is reached through that folder, never through the path
// again, so a folder swapped for a link meanwhile changes nothing. A link
// of a descriptor folder is not followed: it names an open file (a pipe, a
// terminal, the file a shell redirected to, perhaps for appending), not a
// path to replace (*descriptor: its number, -1 for any other path). *entry:
// what stands at the name, opened O_PATH once the links are followed, so
// that it is judged and written as it was seen (-1: nothing there, or a
// descriptor's link). *text: the path followed, for messages.
bool Follow(const std::string& path, int* folder, std::string* name, std::string* text, int* descriptor, bool* own,
            int* entry, std::string* error) {
    *folder = -1;
    *descriptor = -1;
    *entry = -1;
    *text = path;
    std::string at = path;  // relative to base
    int base = AT_FDCWD;
    for (int hops = 0;;) {
        std::string why;
        const int next = OpenFolder(base, FolderOf(at), &hops, &why);
        if (*folder >= 0) ::close(*folder);
        *folder = next;
        if (next < 0) {
            *error = why.find(" is a link of ") != std::string::npos
                         ? "cannot write " + *text + ": " + why
                         : "cannot make a file in " + FolderOf(*text) + " for " + *text + ": " + why;
            return false;
        }
        *name = NameOf(at);
        if (!name->empty() && (*descriptor = DescriptorIn(next, *name, own)) >= 0) return true;
        // The last part itself, opened: what is checked is what is read,
        // and what is no link is what stands at the name.
        const int link = name->empty() ? -1 : ::openat(next, name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        const bool isLink = link >= 0 && ::fstat(link, &st) == 0 && S_ISLNK(st.st_mode);
        if (!isLink) {
            *entry = link;
            return true;
        }
        const std::string refused = StickyRefused(next, st);
        char to[PATH_MAX];
        const ssize_t n = refused.empty() ? ::readlinkat(link, "", to, sizeof to - 1) : -1;
        const int readError = errno;
        ::close(link);
        if (!refused.empty()) {
            *error = "cannot write " + *text + ": it is " + refused;
            break;
        }
        if (++hops > kMaxHops) {
            *error = *text + ": " + Reason(ELOOP);
            break;
        }
        if (n <= 0) {
            *error = *text + ": " + Reason(n == 0 ? ENOENT : readError);
            break;
        }
        at.assign(to, static_cast<size_t>(n));
        *text = at[0] == '/' ? at : FolderOf(*text) + "/" + at;
        base = at[0] == '/' ? AT_FDCWD : next;
    }
    ::close(*folder);
    *folder = -1;
    return false;
}

// Some file systems cannot sync a folder; there is nothing to sync then.
bool SyncFolder(int folder, int* error) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    *error = errno;
    ::close(fd);
    return ok;
}

// Whether a mode lets anyone write: a file or folder none of whose write bits
// is set is kept as it is, by root too (who may write anything else).
bool AnyoneWrites(mode_t mode) { return (mode & 0222) != 0; }

// Why a file or folder of this mode is not written: EACCES, and its mode.
std::string NoOneWrites(mode_t mode, const char* then) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return Reason(EACCES) + " (its mode " + text + " lets no one write" + then + ")";
}

// Whether two looks at an entry saw the same one: while a descriptor holds
// it no new file can take its number, and kind and owner are what was judged.
bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_uid == b.st_uid;
}

// Opens for writing in place the entry judged (a device, a FIFO, the pipe
// another process's descriptor leads to) through held, the descriptor that
// has held it since it was judged, so that nothing put at its name meanwhile
// is ever opened; where /proc is not mounted, by its name (never through a
// link but a descriptor's of /proc, follow), kept only when it is the one
// judged. It is written only while it stands at its name: removed, or with
// another file in its place, it is refused, unwritten. A FIFO is opened once
// it has a reader, as a blocking open would wait where no signal ends it. -1
// with *why; EINTR in errno when a stop signal came first.
int OpenJudged(int at, const std::string& name, int held, const struct stat& judged, bool follow, std::string* why) {
    const bool fifo = S_ISFIFO(judged.st_mode);
    const int flags = O_WRONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0);
    const std::string through = DescriptorPath(held);
    const bool reopen = ::access(through.c_str(), F_OK) == 0;
    const std::string replaced = "another file took its place while it was opened, and is not written";
    auto stands = [&] {
        struct stat now;
        const bool there = ::fstatat(at, name.c_str(), &now, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
        if (there && SameEntry(now, judged)) return true;
        *why = there ? replaced : Reason(errno);
        return false;
    };
    for (;;) {
        if (!stands()) return -1;
        const int fd = reopen ? ::open(through.c_str(), flags)
                              : ::openat(at, name.c_str(), flags | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0 && fifo && errno == ENXIO) {  // nobody reads it yet
            if (g_stop != 0) {
                errno = EINTR;
                return -1;
            }
            ::poll(nullptr, 0, 20);  // a signal ends the wait at once
            continue;
        }
        if (fd < 0) {
            *why = Reason(errno);
            return -1;
        }
        // Opened as another file took its place: refused as one put there before.
        struct stat now;
        const bool same = ::fstat(fd, &now) == 0 && SameEntry(now, judged);
        if (!same) *why = replaced;
        const bool kept = same && stands();
        const int status = kept && fifo ? ::fcntl(fd, F_GETFL) : 0;
        if (kept && (!fifo || (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0))) return fd;
        if (kept) *why = Reason(errno);
        ::close(fd);
        return -1;
    }
}

// A new name of the pattern (its last six characters replaced) that make
// takes: make answers false with errno, EEXIST when the name is in use.
template <class Make>
bool Unique(const std::string& pattern, std::string* made, Make make) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            // No randomness now: the names still differ, only less surprisingly.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(::getpid()) << 20 ^
                           ++counter;
            for (unsigned char& r : random) r = static_cast<unsigned char>(mix >>= 5);
        }
        std::string name = pattern.substr(0, pattern.size() - 6);
        for (unsigned char r : random) name += kChars[r % 62];
        if (make(name)) {
            *made = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// ---------------------------------------------------------------------------
// Writing an output that may wait for its reader
// ---------------------------------------------------------------------------
// How often a write that waits for its reader looks at the stop flag, and
// how long a stopped run waits for readers that do not read: one time for
// all its outputs (standard error may be the same pipe), counted from when a
// write that could not finish first saw the stop.
constexpr auto kLook = std::chrono::milliseconds(100);
constexpr auto kUnreadGrace = std::chrono::seconds(2);
std::chrono::steady_clock::time_point g_giveUp{};

// Installed without SA_RESTART: it only ends the system call it lands in.
extern "C" void OnLook(int) {}

void InstallOnLook() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction a {};
        sigemptyset(&a.sa_mask);
        a.sa_handler = OnLook;
        ::sigaction(SIGALRM, &a, nullptr);
    });
}

// The thread that interrupts a write waiting for its reader: while a thread
// is in such a write it sends it SIGALRM every kLook. A signal sent directly
// needs nothing queued ahead (a timer's signal does, which a user allowed no
// queued signals cannot make); the writing thread takes it whatever mask it
// inherited. One for the process, made at the first such write; where no
// thread can start (a limit on the user's processes), a timer of the
// writing thread's own sends it instead.
class Looker {
public:
    // Null when no thread can start: writes then wait as the system lets them.
    static Looker* Get() {
        static Looker* const looker = Start();
        return looker;
    }
    // One thread's write at a time: a run writes its outputs from one thread.
    void Watch(pid_t thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_ = thread;
        ++turn_;
        wake_.notify_one();
    }
    // After it no signal is sent to the thread.
    void Unwatch() {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_ = 0;
    }

private:
    static Looker* Start() {
        auto* looker = new (std::nothrow) Looker;
        if (!looker) return nullptr;
        // It takes no signal of the process's: they stay for the run's threads.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        pthread_t thread;
        const bool started = pthread_create(&thread, nullptr, Loop, looker) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!started) {
            delete looker;
            return nullptr;
        }
        pthread_detach(thread);
        return looker;
    }
    static void* Loop(void* self) {
        auto* l = static_cast<Looker*>(self);
        std::unique_lock<std::mutex> lock(l->mutex_);
        for (;;) {
            l->wake_.wait(lock, [l] { return l->watched_ != 0; });
            // A write that ends within kLook is left alone.
            const unsigned turn = l->turn_;
            if (!l->wake_.wait_for(lock, kLook, [l, turn] { return l->watched_ == 0 || l->turn_ != turn; }))
                ::syscall(SYS_tgkill, ::getpid(), l->watched_, SIGALRM);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    pid_t watched_ = 0;
    unsigned turn_ = 0;  // one more at each write watched
};

// A stream's descriptor, no regular file: a write may wait for a reader.
struct Writer {
    int fd = -1;
    bool unread = false;  // given up on after a stop
    timer_t timer{};
    pid_t timerThread = 0;  // the thread the timer interrupts; 0: none made
};

// A timer that, armed, sends SIGALRM to the calling thread every kLook (a
// process-wide one could land on any thread). False when none can be made.
bool TimerForThisThread(Writer* w, pid_t self) {
    if (w->timerThread == self) return true;
    if (w->timerThread != 0) ::timer_delete(w->timer);
    w->timerThread = 0;
    sigevent e{};
    e.sigev_notify = SIGEV_THREAD_ID;
    e.sigev_signo = SIGALRM;
#ifdef sigev_notify_thread_id
    e.sigev_notify_thread_id = self;
#else
    e._sigev_un._tid = self;
#endif
    if (::timer_create(CLOCK_MONOTONIC, &e, &w->timer) != 0) return false;
    w->timerThread = self;
    return true;
}

// One write that returns, whatever it took, within kLook when the reader
// takes nothing: the looker (or the timer) interrupts it. No descriptor
// flag is changed, so whoever shares the descriptor (a shell, a terminal's
// other programs) sees it as it was, and no second open is needed.
ssize_t LookingWrite(Writer* w, const char* data, size_t size) {
    InstallOnLook();
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    Looker* looker = Looker::Get();
    const bool timed = !looker && TimerForThisThread(w, self);
    static constexpr auto kNs = std::chrono::nanoseconds(kLook).count();
    static constexpr itimerspec kOn{{0, kNs}, {0, kNs}}, kOff{};
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, &old);
    if (looker) looker->Watch(self);
    if (timed) ::timer_settime(w->timer, 0, &kOn, nullptr);
    const ssize_t n = ::write(w->fd, data, size);
    const int error = errno;
    if (looker) looker->Unwatch();
    if (timed) ::timer_settime(w->timer, 0, &kOff, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Whether a stop signal came kUnreadGrace before (counted from when a
// write that could not finish first saw it).
bool GaveUp() {
    if (g_stop == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (g_giveUp == std::chrono::steady_clock::time_point{}) g_giveUp = now + kUnreadGrace;
    return now >= g_giveUp;
}

ssize_t WriterWrite(void* cookie, const char* data, size_t size) {
    auto* w = static_cast<Writer*>(cookie);
    if (w->unread) {
        errno = ETIMEDOUT;
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = LookingWrite(w, data + done, size - done);
        if (n > 0) done += static_cast<size_t>(n);
        if (done == size) break;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // errno says why
        if (n < 0 && errno == EAGAIN) {
            // Made non-blocking by someone else: poll instead.
            pollfd p{w->fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(kLook.count()));
        }
        // The reader did not take it all.
        if (GaveUp()) {
            w->unread = true;
            g_unread = true;
            errno = ETIMEDOUT;
            break;
        }
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

int WriterClose(void* cookie) {
    auto* w = static_cast<Writer*>(cookie);
    if (w->timerThread != 0) ::timer_delete(w->timer);
    const int result = ::close(w->fd);
    delete w;
    return result;
}

// A stream that takes fd (null, fd still open, when none can be made).
std::FILE* StreamOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return ::fdopen(fd, "w");
    auto* w = new (std::nothrow) Writer;
    if (!w) return nullptr;
    w->fd = fd;
    cookie_io_functions_t io{};
    io.write = WriterWrite;
    io.close = WriterClose;
    std::FILE* stream = ::fopencookie(w, "w", io);
    if (!stream) delete w;
    return stream;
}

// The place of a path that does not exist (yet): the links of its last part
// followed, then its folder's real path and its name.
std::string NamePlace(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char to[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), to, sizeof to - 1);
        if (n <= 0) break;
        const std::string link(to, static_cast<size_t>(n));
        at = link[0] == '/' ? link : FolderOf(at) + "/" + link;
    }
    char real[PATH_MAX];
    if (!::realpath(FolderOf(at).c_str(), real)) return at;
    return std::string(real) + "/" + NameOf(at);
}

}  // namespace

bool SamePlace(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa, sb;
    const bool hasA = ::stat(a.c_str(), &sa) == 0, hasB = ::stat(b.c_str(), &sb) == 0;
    if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return !hasA && !hasB && NamePlace(a) == NamePlace(b);
}

void HoldStandardDescriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held == fd) g_closedStandard |= 1u << fd;
        else if (held >= 0) ::close(held);
    }
}

std::FILE* OutputStream(int fd) {
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    std::FILE* stream = StreamOf(own);
    if (!stream) ::close(own);
    return stream;
}

bool OutputUnread() noexcept { return g_unread; }

bool StandardDescriptorClosed(int fd) noexcept { return fd >= 0 && fd <= 2 && (g_closedStandard >> fd & 1u); }

std::string WriteFailure(int fd, int error) {
    static const char* const kNames[] = {"standard input", "standard output", "standard error"};
    if (StandardDescriptorClosed(fd)) return std::string(kNames[fd]) + " is closed";
    return Reason(error);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool OutputFile::Open(const std::string& target, std::string* error) {
    Discard();
    int number = -1;
    bool own = false;
    // What stands at the name, held while it is judged and opened, so that no
    // new file can take its number meanwhile.
    struct Held {
        int fd = -1;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } entry;
    if (!Follow(target, &folder_, &name_, &target_, &number, &own, &entry.fd, error)) return false;
    auto fail = [&](const std::string& why) {
        *error = why;
        Discard();
        return false;
    };
    if (number >= 0 && own) {
        // This process's own descriptor is written as it is (a shell's >>
        // appends).
        if (StandardDescriptorClosed(number))
            return fail("cannot write " + target + ": " + WriteFailure(number, EBADF));
        const int fd = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
        const int mode = fd >= 0 ? ::fcntl(fd, F_GETFL) & O_ACCMODE : -1;
        stream_ = fd >= 0 && mode != O_RDONLY ? StreamOf(fd) : nullptr;
        if (!stream_) {
            const int why = errno;
            if (fd >= 0) ::close(fd);
            return fail("cannot write " + target + ": " +
                        (mode == O_RDONLY ? "the descriptor is open for reading only" : Reason(why)));
        }
        return true;
    }
    // A name the folder cannot hold would fail only at the rename.
    long longest = ::fpathconf(folder_, _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    if (number < 0 && name_.size() > static_cast<size_t>(longest))
        return fail("cannot write " + target_ + ": " + Reason(ENAMETOOLONG) + " (its last name has " +
                    std::to_string(name_.size()) + " bytes, its folder takes " + std::to_string(longest) + ")");
    // Another process's descriptor is followed to what it leads to.
    if (number >= 0) entry.fd = ::openat(folder_, name_.c_str(), O_PATH | O_CLOEXEC);
    const int lookError = errno;
    struct stat st;
    const bool exists = entry.fd >= 0;
    // What cannot be looked at is not taken for nothing there.
    if (exists && ::fstat(entry.fd, &st) != 0) return fail("cannot write " + target_ + ": " + Reason(errno));
    // Written in place: the very entry judged, or nothing.
    auto direct = [&](const std::string& named) {
        std::string why;
        const int fd = OpenJudged(folder_, name_, entry.fd, st, number >= 0, &why);
        stream_ = fd >= 0 ? StreamOf(fd) : nullptr;
        if (stream_) return true;
        const int reason = errno;
        if (fd >= 0) ::close(fd);
        if (fd < 0 && why.empty() && reason == EINTR) return fail("stopped while waiting for a reader of " + target_);
        return fail("cannot write " + named + ": " + (why.empty() ? Reason(reason) : why));
    };
    if (number >= 0) {
        // Another process's descriptor is opened afresh. A file that only it
        // leads to has no name here to put a new file under, and writing it
        // in place could cut it: refused.
        if (!exists) return fail("cannot write " + target + ": " + Reason(lookError));
        if (S_ISREG(st.st_mode))
            return fail("cannot write " + target +
                        ": it leads to a file only through another process's descriptor, so it cannot be replaced "
                        "whole; name the file itself");
        return direct(target);
    }
    if (name_.empty() || (exists && S_ISDIR(st.st_mode))) return fail(target_ + " is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        // One rule for every kind written: what its mode lets no one write,
        // root leaves alone too.
        if (!AnyoneWrites(st.st_mode))
            return fail("cannot write " + target_ + ": " + NoOneWrites(st.st_mode, ", so it is not written"));
        if (const std::string why = StickyRefused(folder_, st); !why.empty())
            return fail("cannot write " + target_ + ": " + why);
        return direct(target_);
    }
    // A file the user keeps read-only is not replaced behind their back.
    if (exists && !AnyoneWrites(st.st_mode))
        return fail("cannot write " + target_ + ": " + NoOneWrites(st.st_mode, ", so it is not replaced"));
    if (exists && ::faccessat(folder_, name_.c_str(), W_OK, 0) != 0)
        return fail("cannot write " + target_ + ": " + Reason(errno));
    const std::string folder = FolderOf(target_);
    struct stat fs;
    const bool folderKnown = ::fstat(folder_, &fs) == 0;
    if (folderKnown && !AnyoneWrites(fs.st_mode))
        return fail("cannot make a file in " + folder + " for " + target_ + ": " + NoOneWrites(fs.st_mode, ""));
    if (const std::string why = exists ? StickyRefused(folder_, st) : ""; !why.empty())
        return fail("cannot replace " + target_ + ": " + why);
    // A file without a name, where the file system makes one, so that not
    // even a kill leaves it behind; it is named only at Commit. It is made
    // only when it can be named later (through /proc).
    int fd = named_ ? -1 : ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && ::access(DescriptorPath(fd).c_str(), F_OK) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        unnamed_ = true;
    } else {
        // From the moment the file exists a signal handler can remove it.
        SignalsHeld held;
        std::string made;
        if (!Unique(Pattern(), &made, [&](const std::string& name) {
                fd = ::openat(folder_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
                return fd >= 0;
            }))
            return fail("cannot make a file in " + folder + " for " + target_ + ": " + Reason(errno));
        Named(made);
    }
    // The new file keeps the old one's permissions and, where allowed, its
    // owner; a new target gets what creating it would have given.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
        // Where the owner cannot be kept the file is ours, as a new one
        // would be; its group still is kept where we may set it (a member
        // of that group), so that those who shared the file still do.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Not allowed either: the group is ours too.
        }
        // What the old owner or group was given is not handed on to another:
        // setuid only with its owner; a group that is not the old one gets
        // no more than others had, and no setgid.
        struct stat now;
        const bool known = ::fstat(fd, &now) == 0;
        if (!known || now.st_uid != st.st_uid) mode &= ~S_ISUID;
        if (!known || now.st_gid != st.st_gid) mode &= ~(S_ISGID | (070 & ~((mode & 07) << 3)));
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    stream_ = ::fchmod(fd, mode) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (!stream_) {
        const int why = errno;
        ::close(fd);
        return fail("cannot write a new file in " + folder + " for " + target_ + ": " + Reason(why));
    }
    return true;
}

std::string OutputFile::Pattern() const {
    // A name too long for a suffix gets a hidden name of its own.
    return name_.size() + 14 > NAME_MAX ? ".qxhost-XXXXXX" : name_ + ".qxhost-XXXXXX";
}

void OutputFile::Named(const std::string& name) {
    std::memcpy(g_temp, name.c_str(), name.size() + 1);
    g_tempFolder = folder_;
    g_tempLive = 1;
    temp_ = name;
    unnamed_ = false;
}

// Gives the unnamed file a name of the pattern, for the rename; signals are
// held by the caller. False with errno.
bool OutputFile::Name() {
    const std::string from = DescriptorPath(fileno(stream_));
    std::string made;
    if (!Unique(Pattern(), &made, [&](const std::string& name) {
            return ::linkat(AT_FDCWD, from.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }))
        return false;
    Named(made);
    return true;
}

bool OutputFile::Commit(std::string* error) {
    if (!stream_) return true;
    errno = 0;
    bool ok = std::fflush(stream_) == 0;
    int err = errno;
    const std::string folder = FolderOf(target_);
    if (ok && Replaces() && ::fsync(fileno(stream_)) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && unnamed_) {
        SignalsHeld held;
        if (!Name()) {
            err = errno;
            Discard();
            *error = "cannot name the new file in " + folder + ": " + Reason(err) + "; " + target_ +
                     " is left as it was";
            return false;
        }
    }
    errno = 0;
    if (std::fclose(stream_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    stream_ = nullptr;
    if (!ok) {
        const bool replaced = !Replaces();
        Discard();
        *error = "writing " + target_ + " failed: " + Reason(err ? err : EIO) +
                 (replaced ? "" : "; " + target_ + " is left as it was");
        return false;
    }
    if (temp_.empty()) {
        Discard();
        return true;
    }
    {
        // Within the folder opened at the start; a link now standing at the
        // name is replaced, not followed.
        SignalsHeld held;
        if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) {
            err = errno;
            Discard();
            *error = "cannot replace " + target_ + ": " + Reason(err) + "; it is left as it was";
            return false;
        }
        g_tempLive = 0;
    }
    temp_.clear();
    const bool synced = SyncFolder(folder_, &err);
    Discard();
    if (!synced) {
        *error = target_ + " was written, but syncing its folder failed: " + Reason(err);
        return false;
    }
    return true;
}

void OutputFile::Discard() noexcept {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    unnamed_ = false;
    if (!temp_.empty()) {
        SignalsHeld held;
        g_tempLive = 0;
        ::unlinkat(folder_, temp_.c_str(), 0);
        temp_.clear();
    }
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
}

void OutputFile::RemoveForSignal() noexcept {
    if (!g_tempLive) return;
    g_tempLive = 0;
    ::unlinkat(g_tempFolder, g_temp, 0);
}

namespace {

extern "C" void OnStopSignal(int sig) {
    if (g_stop == 0) {
        g_stop = sig;
        return;
    }
    if (sig == SIGHUP) return;
    OutputFile::RemoveForSignal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void CatchRunSignals() {
    struct sigaction a {};
    // One handler at a time: a second signal never lands inside the first.
    sigemptyset(&a.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&a.sa_mask, s);
    a.sa_flags = SA_RESTART;
    a.sa_handler = OnStopSignal;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &a, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

const volatile std::sig_atomic_t* RunStopFlag() { return &g_stop; }

}  // namespace qxtest
