#include "testhost/outputfile.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qxtest {
namespace {

// The open temporary file's name, for a signal handler.
char g_temp[PATH_MAX];
volatile std::sig_atomic_t g_tempLive = 0;

// The first stop signal's number.
volatile std::sig_atomic_t g_stop = 0;

// Standard descriptors found closed at the start, one bit each.
unsigned g_closedStandard = 0;

// A pipe stream gave up on its reader after a stop signal.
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

// The number of an entry of a descriptor folder (/proc/<pid>/fd, which
// /dev/fd, /dev/stdout and /dev/stderr lead to), -1 for any other path;
// *own: the folder is this process's.
int DescriptorOf(const std::string& path, bool* own) {
    char real[PATH_MAX];
    if (!::realpath(FolderOf(path).c_str(), real)) return -1;
    const std::string folder = real;
    const std::string mine = "/proc/" + std::to_string(::getpid()) + "/";
    if (!folder.starts_with("/proc/") || !folder.ends_with("/fd")) return -1;
    const std::string name = path.substr(path.rfind('/') + 1);
    int fd = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || fd < 0) return -1;
    *own = folder.starts_with(mine);
    return fd;
}

// The path with every link of its last part followed (as opening it would);
// a dangling link gives the file it names. A link of a descriptor folder is
// not followed: it names an open file (a pipe, a terminal, the file a shell
// redirected to, perhaps for appending), not a path to replace.
bool Followed(std::string path, std::string* out, bool* descriptor, std::string* error) {
    *descriptor = false;
    for (int hops = 0; hops < 40; ++hops) {
        bool own = false;
        if (DescriptorOf(path, &own) >= 0) {
            *out = path;
            *descriptor = true;
            return true;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = path;
            return true;
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
        if (n <= 0) {
            *error = path + ": " + Reason(errno);
            return false;
        }
        path = to[0] == '/' ? std::string(to, static_cast<size_t>(n))
                            : FolderOf(path) + "/" + std::string(to, static_cast<size_t>(n));
    }
    *error = path + ": " + Reason(ELOOP);
    return false;
}

// Some file systems cannot sync a folder; there is nothing to sync then.
bool SyncFolder(const std::string& folder, int* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// A FIFO opened for writing once it has a reader; until then its open would
// wait in the system, where no signal ends it. -1 with errno; EINTR when a
// stop signal came first.
int OpenFifo(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const int status = ::fcntl(fd, F_GETFL);
            if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (errno != ENXIO) return -1;  // ENXIO: nobody reads it yet
        if (g_stop != 0) {
            errno = EINTR;
            return -1;
        }
        ::poll(nullptr, 0, 20);  // a signal ends the wait at once
    }
}

// A device or FIFO, written directly; a FIFO waits for its reader.
int OpenDirect(const std::string& path, int flags) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return OpenFifo(path, flags);
    return ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
}

// How long a stopped run waits for a reader that does not read.
constexpr auto kUnreadGrace = std::chrono::seconds(2);

// Waits until the pipe takes more (or the write would fail: it says why).
// False when a stop signal came and the wait lasted kUnreadGrace past it.
bool WaitForRoom(int fd) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point giveUp{};
    for (;;) {
        // The stop may land on a library thread and not end the poll: the
        // flag is looked at every 100 ms.
        auto wait = std::chrono::milliseconds(100);
        if (g_stop != 0) {
            const auto now = Clock::now();
            if (giveUp == Clock::time_point{}) giveUp = now + kUnreadGrace;
            if (now >= giveUp) return false;
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(giveUp - now));
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) return true;
    }
}

// Writes a non-blocking descriptor, waiting for room as WaitForRoom does.
ssize_t PipeWrite(void* cookie, const char* data, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        if (g_unread) {
            errno = ETIMEDOUT;
            break;
        }
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!WaitForRoom(fd)) g_unread = true;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

int PipeClose(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

// A stream on fd, which it takes: a pipe's through PipeStream.
std::FILE* DirectStream(int fd) {
    if (std::FILE* pipe = PipeStream(fd)) {
        ::close(fd);
        return pipe;
    }
    return ::fdopen(fd, "w");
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
    const size_t slash = at.rfind('/');
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    char real[PATH_MAX];
    if (!::realpath(FolderOf(at).c_str(), real)) return at;
    return std::string(real) + "/" + name;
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

std::FILE* PipeStream(int fd) {
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return nullptr;
    // A description of its own: the one fd shares stays blocking for
    // whoever else writes it (a shell, the next command).
    const int own = ::open(DescriptorPath(fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return nullptr;
    cookie_io_functions_t io{};
    io.write = PipeWrite;
    io.close = PipeClose;
    std::FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(own)), "w", io);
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
    bool descriptor = false;
    if (!Followed(target, &target_, &descriptor, error)) return false;
    if (descriptor) {
        // This process's own descriptor is written as it is (a shell's >>
        // appends); another process's is opened afresh.
        bool own = false;
        const int number = DescriptorOf(target_, &own);
        if (own && StandardDescriptorClosed(number)) {
            *error = "cannot write " + target + ": " + WriteFailure(number, EBADF);
            return false;
        }
        const int fd = own ? ::fcntl(number, F_DUPFD_CLOEXEC, 3) : OpenDirect(target_, O_CREAT | O_TRUNC);
        const int mode = fd >= 0 ? ::fcntl(fd, F_GETFL) & O_ACCMODE : -1;
        stream_ = fd >= 0 && mode != O_RDONLY ? DirectStream(fd) : nullptr;
        if (!stream_) {
            *error = "cannot write " + target + ": " +
                     (mode == O_RDONLY ? "the descriptor is open for reading only" : Reason(errno));
            if (fd >= 0) ::close(fd);
        }
        return stream_ != nullptr;
    }
    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = target_ + " is a folder";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        const int fd = OpenDirect(target_, O_TRUNC);
        stream_ = fd >= 0 ? DirectStream(fd) : nullptr;
        if (!stream_) {
            *error = errno == EINTR ? "stopped while waiting for a reader of " + target_
                                    : "cannot write " + target_ + ": " + Reason(errno);
            if (fd >= 0) ::close(fd);
        }
        return stream_ != nullptr;
    }
    // A file the user keeps read-only is not replaced behind their back.
    if (exists && !AnyoneWrites(st.st_mode)) {
        *error = "cannot write " + target_ + ": " + NoOneWrites(st.st_mode, ", so it is not replaced");
        return false;
    }
    if (exists && ::access(target_.c_str(), W_OK) != 0) {
        *error = "cannot write " + target_ + ": " + Reason(errno);
        return false;
    }
    const std::string folder = FolderOf(target_);
    struct stat fs;
    if (::stat(folder.c_str(), &fs) == 0 && S_ISDIR(fs.st_mode) && !AnyoneWrites(fs.st_mode)) {
        *error = "cannot make a file in " + folder + " for " + target_ + ": " + NoOneWrites(fs.st_mode, "");
        return false;
    }
    std::string name = target_ + ".qxhost-XXXXXX";
    const size_t slash = target_.rfind('/');
    if (target_.size() - (slash == std::string::npos ? 0 : slash + 1) + 14 > NAME_MAX)
        name = folder + "/.qxhost-XXXXXX";
    if (name.size() >= sizeof g_temp) {
        *error = "cannot write " + target_ + ": " + Reason(ENAMETOOLONG);
        return false;
    }
    // A file without a name, where the file system makes one, so that not
    // even a kill leaves it behind; it is named only at Commit. It is made
    // only when it can be named later (through /proc).
    int fd = named_ ? -1 : ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && ::access(DescriptorPath(fd).c_str(), F_OK) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        pattern_ = name;
    } else {
        char made[PATH_MAX];
        std::memcpy(made, name.c_str(), name.size() + 1);
        {
            // From the moment the file exists a signal handler can remove it.
            SignalsHeld held;
            fd = ::mkostemp(made, O_CLOEXEC);
            if (fd >= 0) {
                std::memcpy(g_temp, made, name.size() + 1);
                g_tempLive = 1;
            }
        }
        if (fd < 0) {
            *error = "cannot make a file in " + folder + " for " + target_ + ": " + Reason(errno);
            return false;
        }
        temp_ = made;
    }
    // The new file keeps the old one's permissions and, where allowed, its
    // owner; a new target gets what creating it would have given.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not allowed: the file is ours, as a new one would be.
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    stream_ = ::fchmod(fd, mode) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (!stream_) {
        *error = "cannot write a new file in " + folder + " for " + target_ + ": " + Reason(errno);
        ::close(fd);
        Discard();
        return false;
    }
    return true;
}

// Gives the unnamed file a new name of the pattern, for the rename; signals
// are held by the caller. False with errno.
bool OutputFile::Name() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A name no file has: made, then given back to be linked to.
        char made[PATH_MAX];
        std::memcpy(made, pattern_.c_str(), pattern_.size() + 1);
        const int fd = ::mkostemp(made, O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(made);
        if (::linkat(AT_FDCWD, DescriptorPath(fileno(stream_)).c_str(), AT_FDCWD, made, AT_SYMLINK_FOLLOW) == 0) {
            std::memcpy(g_temp, made, pattern_.size() + 1);
            g_tempLive = 1;
            temp_ = made;
            pattern_.clear();
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool OutputFile::Commit(std::string* error) {
    if (!stream_) return true;
    errno = 0;
    bool ok = std::fflush(stream_) == 0;
    int err = errno;
    if (ok && Replaces() && ::fsync(fileno(stream_)) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && !pattern_.empty()) {
        SignalsHeld held;
        if (!Name()) {
            err = errno;
            const std::string folder = FolderOf(target_);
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
    if (temp_.empty()) return true;
    {
        SignalsHeld held;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            err = errno;
            g_tempLive = 0;
            ::unlink(temp_.c_str());
            temp_.clear();
            *error = "cannot replace " + target_ + ": " + Reason(err) + "; it is left as it was";
            return false;
        }
        g_tempLive = 0;
    }
    temp_.clear();
    if (!SyncFolder(FolderOf(target_), &err)) {
        *error = target_ + " was written, but syncing its folder failed: " + Reason(err);
        return false;
    }
    return true;
}

void OutputFile::Discard() noexcept {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    pattern_.clear();
    if (temp_.empty()) return;
    {
        SignalsHeld held;
        g_tempLive = 0;
        ::unlink(temp_.c_str());
    }
    temp_.clear();
}

void OutputFile::RemoveForSignal() noexcept {
    if (!g_tempLive) return;
    g_tempLive = 0;
    ::unlink(g_temp);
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
