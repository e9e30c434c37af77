// The qxhost command as a process: an --out file that is replaced whole or
// not at all, a run stopped by a signal (the learned set still saved), an
// output that cannot be written, and what its command line tells.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testhost/testhost.h"
#include "tests/heldfile.h"
#include "tests/kernel/chainfiles.h"

// A named namespace: the kernel tests compile in batches, with
// test_chainrun.cpp's helpers beside these.
namespace qxhostcommand_test {

namespace fs = std::filesystem;

namespace cf = chainfiles;

// A qxhost process with its standard output in a pipe (or a file) and its
// standard error in a pipe.
class Process {
public:
    // args after "qxhost"; env NAME=VALUE added; stdoutFile "": a pipe;
    // fileSizeLimit RLIMIT_FSIZE in bytes; workDir "": the test's own.
    struct Options {
        std::vector<std::string> args, env;
        std::string stdoutFile;
        rlim_t fileSizeLimit = RLIM_INFINITY;
        std::string workDir;
        bool appendStdout = false;  // stdoutFile opened as a shell's >> does
        bool closeStdout = false;   // >&-
        bool unprivileged = false;  // as nobody (uid and gid 65534), no other groups
        gid_t group = 0;            // as nobody: this one further group (0: none)
        bool terminal = false;      // standard output a terminal of its own (its controlling one), read here
        bool socket = false;        // standard output a socket, read here
        bool errorsToOutput = false;  // standard error the same as standard output (2>&1)
        bool alarmBlocked = false;    // started with SIGALRM blocked, as a parent may leave it
        bool noQueuedSignals = false;  // no signal may be queued for its user (ulimit -i 0)
        bool noThreads = false;        // no thread may start for its user (ulimit -u 0; not for root)
        std::string program;        // "": qxhost; else argv[0] of another program, args after it
    };
    explicit Process(std::vector<std::string> args, std::vector<std::string> env = {}, std::string stdoutFile = "",
                     rlim_t fileSizeLimit = RLIM_INFINITY, std::string workDir = "")
        : Process(With(std::move(args), std::move(env), std::move(stdoutFile), fileSizeLimit, std::move(workDir))) {}
    static Options With(std::vector<std::string> args, std::vector<std::string> env = {}, std::string stdoutFile = "",
                        rlim_t fileSizeLimit = RLIM_INFINITY, std::string workDir = "") {
        Options o;
        o.args = std::move(args);
        o.env = std::move(env);
        o.stdoutFile = std::move(stdoutFile);
        o.fileSizeLimit = fileSizeLimit;
        o.workDir = std::move(workDir);
        return o;
    }
    explicit Process(const Options& o) {
        int out[2] = {-1, -1}, err[2];
        // The pipes' own ends never reach qxhost: a reader that closes its end
        // must leave the writer alone with a closed pipe.
        if (o.terminal) {
            out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) return;
        } else if (o.socket) {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return;
        } else if (o.stdoutFile.empty() && pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string terminal = o.terminal ? ptsname(out[0]) : "";
        if (pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            unsetenv("QX_LEARNED_DATA_ROOT");
            for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
            // A session of its own, whose terminal this is: closing the other
            // end hangs it up.
            if (o.terminal) setsid();
            const int mode = O_WRONLY | (o.appendStdout ? O_APPEND : O_TRUNC);
            const int to = o.terminal               ? open(terminal.c_str(), O_RDWR)
                           : o.stdoutFile.empty() ? out[1]
                                                  : open(o.stdoutFile.c_str(), mode);
            dup2(to, 1);
            dup2(o.errorsToOutput ? 1 : err[1], 2);
            if (o.closeStdout) close(1);
            if (o.unprivileged && (setgroups(o.group ? 1 : 0, &o.group) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                   setresuid(65534, 65534, 65534) != 0))
                _exit(122);
            if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) _exit(120);
            struct rlimit limit = {o.fileSizeLimit, o.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGXFSZ}) signal(s, SIG_DFL);
            struct rlimit none = {0, 0};
            if (o.noQueuedSignals) setrlimit(RLIMIT_SIGPENDING, &none);
            if (o.noThreads) setrlimit(RLIMIT_NPROC, &none);
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            sigprocmask(o.alarmBlocked ? SIG_BLOCK : SIG_UNBLOCK, &alarm, nullptr);
            std::vector<std::string> argv{o.program.empty() ? cf::QxhostPath() : o.program};
            argv.insert(argv.end(), o.args.begin(), o.args.end());
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(121);
        }
        if (out[1] >= 0) close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseOut();
        if (err_ >= 0) close(err_);
    }

    // Reads standard output until it has this many bytes (or it ends): the
    // run is cycling then. False after the watchdog's time.
    bool ReadAtLeast(size_t bytes, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (output.size() < bytes && out_ >= 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            Drain(out_, &output, 100);
        }
        return output.size() >= bytes;
    }
    void CloseOut() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    void Signal(int sig) const { kill(pid_, sig); }
    pid_t Pid() const { return pid_; }
    int OutputDescriptor() const { return out_; }
    // Waits until the program catches the signal (its handler is set): a
    // signal sent then is its own to handle. False after the watchdog's time.
    bool Catches(int sig, int seconds = 20) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Reads both streams to their end (standard output not, for a reader
    // that never reads) and waits; the watchdog kills a run that does not end
    // in time (the test fails then).
    int Wait(int seconds = 60, bool readOutput = true) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (true) {
            if (out_ >= 0 && readOutput) Drain(out_, &output, 10);
            if (err_ >= 0) Drain(err_, &errors, 10);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "qxhost did not end within " << seconds << " s";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
        }
        waited_ = true;
        while (out_ >= 0 && readOutput && Drain(out_, &output, 0)) {
        }
        while (err_ >= 0 && Drain(err_, &errors, 0)) {
        }
        return status;
    }

    std::string output, errors;

private:
    // One read when data comes within the time; false at the stream's end.
    bool Drain(int& fd, std::string* to, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            close(fd);
            fd = -1;
            return false;
        }
        to->append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool waited_ = false;
};

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits until the process's writes make no progress: two of them ended
// without a byte written (its output tries again at least every 100 ms), as
// writes do only while the output holds all it takes, nobody reading it (a
// write that only waited for a terminal to pass its bytes on writes them).
// False after the watchdog's time.
bool OutputStalls(pid_t pid, int seconds = 20) {
    const auto sample = [&](uint64_t* calls, uint64_t* bytes) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        for (std::string name; io >> name;) {
            if (name == "wchar:") io >> *bytes;
            else if (name == "syscw:") io >> *calls;
        }
    };
    uint64_t baseCalls = 0, baseBytes = 0;
    sample(&baseCalls, &baseBytes);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t calls = 0, bytes = 0;
        sample(&calls, &bytes);
        if (bytes != baseBytes) {
            baseCalls = calls;
            baseBytes = bytes;
        } else if (calls >= baseCalls + 2) {
            return true;
        }
    }
    return false;
}

// Waits until the pipe read at fd holds all it takes: its writer cannot go
// on until someone reads. False after the watchdog's time.
bool PipeFull(int fd, int seconds = 20) {
    const int size = fcntl(fd, F_GETPIPE_SZ);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (size > 0 && std::chrono::steady_clock::now() < end) {
        int held = 0;
        if (ioctl(fd, FIONREAD, &held) == 0 && held >= size) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}


class QxhostCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(cf::QxhostPath())) GTEST_SKIP() << "qxhost not built at " << cf::QxhostPath();
        char pattern[] = "/tmp/qxcommandXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* f :
             {"vibration.json", "vibration.csv", "teach.json", "teach.csv", "envelope.json", "envelope.csv"})
            fs::copy_file(cf::ExamplesDir() / f, dir / f);
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A teach run of one long run of samples (no stop): rows enough that its
    // output fills a pipe many times.
    void LongTeach(size_t rows) {
        std::string csv = "time_ns,signal,start,stop,enable\n";
        for (size_t i = 0; i < rows; ++i)
            csv += std::to_string((i + 1) * 1000000) + "," + std::to_string((i % 50) * 0.1) + "," +
                   (i == 0 ? "1" : "0") + ",0,1\n";
        cf::WriteFile(dir / "long.csv", csv);
        cf::WriteFile(dir / "long.json",
                      cf::Replaced(cf::ReadFile(dir / "teach.json"), "\"teach.csv\"", "\"long.csv\""));
    }
    // Files of the folder whose name marks an output's temporary file.
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".qxhost-") != std::string::npos)
                found.push_back(e.path().filename());
        return found;
    }
    std::string Path(const char* name) const { return (dir / name).string(); }

    fs::path dir;
};

// Whole lines only, each with the header's number of fields.
void ExpectWholeRows(const std::string& text, size_t* rows) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the output ends with a whole row";
    std::istringstream in(text);
    std::string line;
    size_t fields = 0, n = 0;
    while (std::getline(in, line)) {
        const size_t f = static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
        if (n++ == 0)
            fields = f;
        else
            ASSERT_EQ(f, fields) << "row " << n << ": " << line;
    }
    *rows = n - 1;
}

// What a FIFO's reader holds once its writers are gone; the reader is
// closed. "" for none (-1).
std::string Drained(int reader) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; reader >= 0 && (n = read(reader, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    if (reader >= 0) close(reader);
    return text;
}

// The count in "stopped after N of M rows".
size_t RowsSaid(const std::string& errors) {
    const size_t at = errors.find("stopped after ");
    return at == std::string::npos ? SIZE_MAX : std::strtoull(errors.c_str() + at + 14, nullptr, 10);
}

// ---------------------------------------------------------------------------
// --out: replaced whole or not at all
// ---------------------------------------------------------------------------
TEST_F(QxhostCommand, OutReplacesTheFileOnlyWhenTheRunSucceeds) {
    const std::string out = Path("out.csv");
    cf::WriteFile(out, "previous\n");
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    SCOPED_TRACE("a configuration that fails");
    cf::WriteFile(dir / "bad.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"areas\": [16]", "\"areas\": []"));
    Process bad({"run", Path("bad.json"), "--out", out});
    EXPECT_EQ(ExitCode(bad.Wait()), 1) << bad.errors;
    EXPECT_EQ(cf::ReadFile(out), "previous\n");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});

    SCOPED_TRACE("a good run through a link: the file it names is replaced, its mode kept");
    fs::create_symlink("out.csv", dir / "link.csv");
    Process good({"run", Path("vibration.json"), "--out=" + Path("link.csv")});
    EXPECT_EQ(ExitCode(good.Wait()), 0) << good.errors;
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    size_t rows = 0;
    ExpectWholeRows(cf::ReadFile(out), &rows);
    EXPECT_EQ(rows, 2000u);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// Every file under the folder with what it holds; a large one (the copies of
// the library and of qxhost, tens of MB under a sanitizer) by its inode, size
// and modification time, which any write or replacement changes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && st.st_size > (1 << 16))
            files[e.path().string()] = "inode " + std::to_string(st.st_ino) + " size " + std::to_string(st.st_size) +
                                       " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                                       std::to_string(st.st_mtim.tv_nsec);
        else
            files[e.path().string()] = cf::ReadFile(e.path());
    }
    return files;
}

// An --out (or a standard output) that is a file the run reads or writes,
// however it is spelt or linked, is refused before anything is written:
// exit 2, the file named, every file as it was.
TEST_F(QxhostCommand, OutThatNamesAFileOfTheRunIsRefused) {
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "root");
    fs::create_symlink("vibration.json", dir / "config-link.json");
    fs::create_symlink("vibration.csv", dir / "csv-link.csv");
    fs::create_hard_link(dir / "vibration.json", dir / "config-hard.json");
    // Copies of the library and of qxhost: a refusal that failed would destroy only them.
    fs::copy_file(qxtest::DeliverablePath("QxOrvantaKernel"), dir / "lib" / "libQxOrvantaKernel.so");
    fs::create_hard_link(dir / "lib" / "libQxOrvantaKernel.so", dir / "lib-hard.so");
    fs::copy_file(cf::QxhostPath(), dir / "qxhost-copy");
    cf::WriteFile(dir / "copylib.json", cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"",
                                                      "\"lib/libQxOrvantaKernel.so\""));
    // A link to a set file that does not exist yet.
    fs::create_symlink("root/Teach.tay", dir / "set-link.tay");
    const std::string root = "QX_LEARNED_DATA_ROOT=" + Path("root");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string says;
        std::string env = "";
        std::string stdoutFile = "";  // appended to, as >> does
        std::string program = "";
    };
    auto refused = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto before = Snapshot(dir);
            Process::Options o = Process::With(c.args, {}, c.stdoutFile);
            if (!c.env.empty()) o.env.push_back(c.env);
            o.appendStdout = true;
            o.program = c.program;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), 2) << r.errors;
            EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
            EXPECT_NE(r.errors.find("refused, it would be overwritten"), std::string::npos) << r.errors;
            EXPECT_TRUE(Snapshot(dir) == before) << "a file changed or was made (a learned set saved)";
            EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        }
    };
    const std::string run = "run", vib = Path("vibration.json"), teach = Path("teach.json");
    refused({
        {"the configuration", {run, vib, "--out", vib}, "is the configuration"},
        {"the configuration, spelt otherwise", {run, vib, "--out", Path("sub/../vibration.json")},
         "is the configuration"},
        {"a link to the configuration", {run, vib, "--out", Path("config-link.json")}, "is the configuration"},
        {"a hard link to the configuration", {run, vib, "--out", Path("config-hard.json")}, "is the configuration"},
        {"the input CSV", {run, vib, "--out", Path("vibration.csv")}, "is the input CSV"},
        {"a link to the input CSV", {run, vib, "--out", Path("csv-link.csv")}, "is the input CSV"},
        {"the library", {run, Path("copylib.json"), "--out", Path("lib/libQxOrvantaKernel.so")},
         "is the library " + Path("lib/libQxOrvantaKernel.so") + " (library of"},
        {"a hard link to the library", {run, Path("copylib.json"), "--out", Path("lib-hard.so")}, "is the library"},
        {"the program itself", {run, Path("copylib.json"), "--out", Path("qxhost-copy")}, "a file this process runs",
         "", "",
         Path("qxhost-copy")},
        {"a learned-set file before it exists", {run, teach, "--out", Path("root/Teach.tad")},
         "is a file of the learned set " + Path("root/Teach.tas") + " of objects[0] 'teach'", root},
        {"its partial name", {run, teach, "--out", Path("root/Teach.partial.tay")}, "a file of the learned set",
         root},
        {"spelt otherwise", {run, teach, "--out", Path("sub/../root/Teach.tas")}, "a file of the learned set", root},
        {"a link to a set file that does not exist", {run, teach, "--out", Path("set-link.tay")},
         "a file of the learned set", root},
        {"the set's commit record", {run, teach, "--out", Path("root/Teach.commit")}, "a file of the learned set",
         root},
        {"standard output appended to the input CSV", {run, vib, "--csv"},
         "standard output is the input CSV " + Path("vibration.csv"), "", Path("vibration.csv")},
        {"standard output appended to the configuration", {run, vib, "--csv"}, "standard output is the configuration",
         "", Path("vibration.json")},
        {"--out /dev/stdout appended to the input CSV", {run, vib, "--out", "/dev/stdout"},
         "--out /dev/stdout is the input CSV", "", Path("vibration.csv")},
    });

    // Once the set exists: its files, and the envelope that reads them.
    Process taught({run, teach, "--out", Path("taught.csv")}, {root});
    ASSERT_EQ(ExitCode(taught.Wait()), 0) << taught.errors;
    refused({
        {"a set file that exists", {run, teach, "--out", Path("root/Teach.tay")}, "a file of the learned set", root},
        {"through a link", {run, teach, "--out", Path("set-link.tay")}, "a file of the learned set", root},
        {"a set the envelope reads", {run, Path("envelope.json"), "--out", Path("root/Teach.tad")},
         "a file of the learned set", root},
        {"standard output appended to a set file", {run, Path("envelope.json"), "--csv"},
         "standard output is a file of the learned set", root, Path("root/Teach.tad")},
        {"the commit record of a set the envelope reads", {run, Path("envelope.json"), "--out",
                                                            Path("root/Teach.commit")},
         "a file of the learned set", root},
        {"the commit record's own partial name", {run, Path("envelope.json"), "--out",
                                                   Path("root/Teach.partial.commit")},
         "a file of the learned set", root},
    });
    // A shell's >> makes the record's name before the run starts.
    cf::WriteFile(dir / "root" / "Teach.commit", "");
    refused({{"standard output appended to the commit record", {run, teach, "--csv"},
              "standard output is a file of the learned set", root, Path("root/Teach.commit")}});
}

// The output becomes a link to a file of the run after that file was told:
// what is refused is the file the output replaces, not its name at the
// check. The input CSV is a FIFO, so the link is made while the run waits
// for it (after the configuration was read and checked).
TEST_F(QxhostCommand, OutLinkedToAFileOfTheRunWhileItStartsIsRefused) {
    const std::string fifo = Path("in.fifo"), config = Path("fifo.json"), out = Path("late.csv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"vibration.csv\"", "\"in.fifo\"");
    cf::WriteFile(config, text);
    Process r({"run", config, "--out", out});
    // Opens once the run reads it.
    int writer = -1;
    for (int tries = 0; writer < 0 && tries < 2000; ++tries)
        if ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) poll(nullptr, 0, 10);
    ASSERT_GE(writer, 0) << r.Wait() << r.errors;
    fcntl(writer, F_SETFL, 0);
    ASSERT_EQ(symlink("fifo.json", out.c_str()), 0);
    const std::string csv = cf::ReadFile(dir / "vibration.csv");
    EXPECT_EQ(write(writer, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
    close(writer);
    EXPECT_EQ(ExitCode(r.Wait()), 2) << r.errors;
    EXPECT_NE(r.errors.find("--out " + out + " is the configuration"), std::string::npos) << r.errors;
    EXPECT_TRUE(cf::ReadFile(config) == text) << "the configuration was overwritten";
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A process that holds a file open for reading until it is ended, as nobody
// when asked; Name() is the file's name through that descriptor
// (/proc/<pid>/fd/<n>).
class Holder {
public:
    Holder(const std::string& path, bool unprivileged) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                 setresuid(65534, 65534, 65534) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
                _exit(1);  // dumpable: its descriptors are its user's to reach again
            const int fd = open(path.c_str(), O_RDONLY);
            char name[64];
            const int n = std::snprintf(name, sizeof name, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
            if (fd < 0 || write(ready[1], name, static_cast<size_t>(n)) != n) _exit(1);
            close(ready[1]);
            for (;;) pause();
        }
        close(ready[1]);
        char buffer[64];
        ssize_t got = 0;
        while ((got = read(ready[0], buffer, sizeof buffer)) > 0) name_.append(buffer, static_cast<size_t>(got));
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A file that only another process's descriptor leads to (/proc/<pid>/fd/N)
// has no name to put a new file under: it is refused, named, before the run
// starts (a file of mode 0444 too, for root as well, and a file of the
// learned set), and stays as it was. A pipe reached that
// way is written directly. As the test's user and, for root, as an
// unprivileged one (the holder its own).
TEST_F(QxhostCommand, AnotherProcesssDescriptorOfAFileIsRefused) {
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const bool unprivileged : users) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as the test's user");
        const fs::path work = dir / (unprivileged ? "nobody" : "self");
        fs::create_directories(work / "root");
        const std::string root = "QX_LEARNED_DATA_ROOT=" + (work / "root").string();
        const std::string previous(100000, 'p');
        cf::WriteFile(work / "kept.csv", previous);
        cf::WriteFile(work / "readonly.csv", previous);
        if (unprivileged) {
            for (const fs::path& p : {work, work / "root", work / "kept.csv", work / "readonly.csv"})
                ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        }
        fs::permissions(work / "readonly.csv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        auto run = [&](std::vector<std::string> args) {
            Process::Options o = Process::With(std::move(args), {root});
            o.unprivileged = unprivileged;
            Process r(o);
            const int code = ExitCode(r.Wait());
            return std::make_pair(code, r.errors);
        };
        ASSERT_EQ(run({"run", Path("teach.json"), "--out", (work / "taught.csv").string()}).first, 0);
        const char* const refused = "it leads to a file only through another process's descriptor";
        const struct {
            const char* what;
            fs::path file;
            const char* config;
            int code;
            const char* says;
        } cases[] = {
            {"a file of the learned set", work / "root" / "Teach.tay", "teach.json", 1, refused},
            {"a file", work / "kept.csv", "vibration.json", 1, refused},
            {"a file of mode 0444", work / "readonly.csv", "vibration.json", 1, refused},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string before = cf::ReadFile(c.file);
            Holder holder(c.file.string(), unprivileged);
            ASSERT_NE(holder.Name(), "");
            const auto [code, errors] = run({"run", Path(c.config), "--out", holder.Name()});
            EXPECT_EQ(code, c.code) << errors;
            EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
            EXPECT_NE(errors.find(holder.Name()), std::string::npos) << errors;
            EXPECT_EQ(errors.find("rows"), std::string::npos) << "no cycle ran: " << errors;
            EXPECT_TRUE(cf::ReadFile(c.file) == before) << "the file was cut or written";
        }
    }
    SCOPED_TRACE("a pipe of this process's");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Process r({"run", Path("vibration.json"), "--every=1000", "--out",
               "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[1])});
    EXPECT_EQ(ExitCode(r.Wait()), 0) << r.errors;
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    size_t rows = 0;
    ExpectWholeRows(text, &rows);
    EXPECT_EQ(rows, 2u);
}

// A library file cut short (a copy that did not finish) is refused, named,
// before it is loaded: the loader would map it and the first touch of the
// missing part would end the process without a word. So is a library that
// is no file (a FIFO), which the loader's open would wait on for good, and a
// name without a slash found nowhere, with the folders looked in.
TEST_F(QxhostCommand, ALibraryCutShortOrNoFileIsNamed) {
    const std::string whole = cf::ReadFile(qxtest::DeliverablePath("QxOrvantaKernel"));
    ASSERT_GT(whole.size(), 1u << 20);
    const std::string cut = Path("cut.so");
    cf::WriteFile(cut, whole.substr(0, 1u << 20));
    cf::WriteFile(dir / "cut.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"", "\"./cut.so\""));
    const std::string says = cut + ": the file is cut short: 1048576 bytes, where its headers need ";
    const std::string fifo = Path("lib.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cf::WriteFile(dir / "fifolib.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"", "\"./lib.fifo\""));
    const struct {
        std::vector<std::string> args, env;
        std::string says;
    } cases[] = {
        {{"classes", cut}, {}, says},
        {{"classes", cut, "CQxOrvStandardDeviation"}, {}, says},
        {{"run", Path("cut.json"), "--csv"}, {}, Path("./cut.so") + says.substr(cut.size())},
        // Without a slash, the name in the folder the library path names.
        {{"classes", "cut.so"}, {"LD_LIBRARY_PATH=" + dir.string()}, says},
        {{"classes", "libQxNoSuch.so"}, {"LD_LIBRARY_PATH=" + dir.string()},
         "libQxNoSuch.so: not found in " + dir.string() + ", "},
        {{"classes", fifo}, {}, fifo + ": not a regular file; not loaded"},
        {{"exports", fifo}, {}, fifo + ": not a regular file"},
        {{"run", Path("fifolib.json"), "--csv"}, {}, ": not a regular file; not loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Process r(c.args, c.env);
        EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

// A name without a slash is looked for in the folders of the library path,
// the program's RUNPATH and the default folders, the name itself in each;
// the first that leads to something decides, for `classes` and `exports`
// alike, and answers at once: a FIFO, a folder, a cut copy, a copy of the
// other word size or one the caller cannot read there is refused, named,
// though a whole copy lies in the next folder, and so is a folder the caller
// may not look in; a link to nothing is nothing.
// Subfolders (those a loader may search by hardware or level) are not looked
// in, and a name found nowhere is refused naming the folders looked in. As
// the test's user and, for root, as nobody.
TEST_F(QxhostCommand, ANameWithoutASlashIsTheFirstEntryOfThatNameInTheSearchFolders) {
    const std::string whole = cf::ReadFile(qxtest::DeliverablePath("QxOrvantaKernel"));
    ASSERT_GT(whole.size(), 1u << 20);
    std::string otherClass = whole;
    otherClass[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path first = dir / "first", second = dir / "second";
    enum Kind { kNone, kWhole, kCut, kOtherClass, kOwnersOnly, kFifo, kFolder, kLinkToNothing, kInOwnersFolder };
    const auto put = [&](const fs::path& file, Kind kind) {
        fs::create_directories(file.parent_path());
        if (kind == kFifo) return mkfifo(file.c_str(), 0644) == 0;
        if (kind == kFolder) return fs::create_directory(file);
        if (kind == kLinkToNothing) return symlink((file.string() + ".gone").c_str(), file.c_str()) == 0;
        if (kind == kNone) return true;
        cf::WriteFile(file, kind == kCut ? whole.substr(0, 1u << 20) : kind == kOtherClass ? otherClass : whole);
        fs::permissions(file, kind == kOwnersOnly ? fs::perms::owner_read | fs::perms::owner_write
                                                  : fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
        if (kind == kInOwnersFolder) fs::permissions(file.parent_path(), fs::perms::owner_all);
        return true;
    };
    // The subfolders a loader may search by hardware or level, as a layout
    // of a library built for several machines may have them.
    const std::pair<const char*, Kind> subfolders[] = {
        {"x86_64", kFifo}, {"tls", kFifo}, {"haswell", kWhole}, {"avx512_1", kWhole},
        {"glibc-hwcaps/x86-64-v4", kWhole}, {"glibc-hwcaps/x86-64-v3", kWhole}, {"glibc-hwcaps/x86-64-v2", kWhole},
    };
    const struct {
        const char* what;
        Kind first, second;     // libsh.so in the library path's first and second folder
        bool inSubfolders;      // the first folder's subfolders hold copies and FIFOs
        int decides;            // the folder whose entry decides: 1, 2, or 0 for none
        std::string says;       // what `classes` says after the entry's path; "": it loads
    } cases[] = {
        {"a whole copy in the second folder", kNone, kWhole, false, 2, ""},
        {"a FIFO first", kFifo, kWhole, false, 1, ": not a regular file; not loaded"},
        {"a folder first", kFolder, kWhole, false, 1, ": not a regular file; not loaded"},
        {"a cut copy first", kCut, kWhole, false, 1, ": the file is cut short: 1048576 bytes"},
        {"a whole copy first, a cut one second", kWhole, kCut, false, 1, ""},
        {"a copy of the other word size first", kOtherClass, kWhole, false, 1, ": wrong ELF class"},
        {"a copy only its owner reads first", kOwnersOnly, kWhole, false, 1, ""},
        {"a link to nothing first", kLinkToNothing, kWhole, false, 2, ""},
        {"a whole copy first in a folder only its owner may search", kInOwnersFolder, kWhole, false, 1, ""},
        {"copies in subfolders only", kNone, kNone, true, 0, ""},
        {"copies in subfolders, a whole one second", kNone, kWhole, true, 2, ""},
    };
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    for (const auto& c : cases) {
        fs::remove_all(first);
        fs::remove_all(second);
        ASSERT_TRUE(put(first / "libsh.so", c.first) && put(second / "libsh.so", c.second)) << c.what;
        if (c.inSubfolders) {
            for (const auto& [sub, kind] : subfolders) {
                ASSERT_TRUE(put(first / sub / "libsh.so", kind)) << sub;
            }
        }
        const std::string entry = ((c.decides == 1 ? first : second) / "libsh.so").string();
        for (const bool nobody : users) {
            // Nobody cannot open the owner's copy (the loader's own reason), nor
            // look in the owner's folder, which might hold the name.
            const std::string says =
                !nobody                      ? c.says
                : c.first == kOwnersOnly     ? ": cannot open shared object file: Permission denied"
                : c.first == kInOwnersFolder ? ": cannot be looked at: Permission denied; not loaded"
                                             : c.says;
            for (const char* command : {"classes", "exports"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + command + (nobody ? ", as nobody" : ""));
                Process::Options o =
                    Process::With({command, "libsh.so"}, {"LD_LIBRARY_PATH=" + first.string() + ":" + second.string()});
                o.unprivileged = nobody;
                Process r(o);
                const int code = ExitCode(r.Wait(20));
                if (c.decides == 0) {
                    EXPECT_EQ(code, 1);
                    EXPECT_NE(r.errors.find("libsh.so: not found in " + first.string() + ", " + second.string() + ", "),
                              std::string::npos)
                        << r.errors;
                    EXPECT_NE(r.errors.find("; name the library by its path"), std::string::npos) << r.errors;
                } else if (command == std::string("exports")) {
                    // The same entry: read whole, or refused by its path.
                    EXPECT_TRUE(code == 0 ? r.output.find("exports of " + entry + " ") != std::string::npos
                                          : code == 1 && r.errors.find(entry) != std::string::npos)
                        << code << "\n" << r.output << r.errors;
                } else if (says.empty()) {
                    EXPECT_EQ(code, 0) << r.errors;
                    EXPECT_NE(r.output.find("classes of " + entry + ":"), std::string::npos) << r.output;
                    EXPECT_NE(r.output.find("66 class ids registered"), std::string::npos) << r.output;
                } else {
                    EXPECT_EQ(code, 1) << r.output;
                    EXPECT_NE(r.errors.find(entry + says), std::string::npos) << r.errors;
                }
            }
        }
    }
}

// `classes`, `exports` and a configuration's `library` take a library alike:
// a deliverable's name (in the build tree, or in --lib-dir), a name with a
// dot looked for in the search folders (after "--" where it begins with a
// dash), a path with a slash (a configuration's relative to its file). The
// file a name without a slash finds is one the run reads, so no --out; a
// library that finds its dependency beside itself through `$ORIGIN` loads
// by such a name too.
TEST_F(QxhostCommand, ALibraryIsNamedAlikeByEveryCommand) {
    const fs::path lib = dir / "lib";
    fs::create_directories(lib);
    fs::copy_file(qxtest::DeliverablePath("QxOrvantaKernel"), lib / "libsh.so");
    fs::copy_file(qxtest::DeliverablePath("QxTesselModules"), lib / "libQxTesselModules.so");
    fs::copy_file(QX_BESIDE_ITSELF, lib / "libqxtest_besideitself.so");
    fs::copy_file(lib / "libsh.so", lib / "-x.so");
    const std::string path = "LD_LIBRARY_PATH=" + lib.string();
    const std::string tessel = qxtest::DeliverablePath("QxTesselModules");
    const std::string buildTree = fs::path(tessel).parent_path().parent_path().string();
    const struct {
        std::vector<std::string> args;
        std::string output;  // in what the command prints
    } cases[] = {
        {{"classes", "QxTesselModules"}, "classes of " + tessel + ":"},
        {{"exports", "QxTesselModules"}, "exports of " + tessel + " (5):"},
        {{"classes", "--lib-dir", buildTree, "QxTesselModules"}, "classes of " + buildTree + "/qxtesselmodules/"},
        {{"exports", "--lib-dir", buildTree, "QxTesselModules"}, "exports of " + buildTree + "/qxtesselmodules/"},
        {{"classes", "libsh.so"}, "classes of " + (lib / "libsh.so").string() + ":"},
        {{"exports", "libsh.so"}, "exports of " + (lib / "libsh.so").string() + " (5):"},
        {{"classes", "libqxtest_besideitself.so"}, "classes of " + (lib / "libqxtest_besideitself.so").string()},
        {{"classes", "--", "-x.so"}, "classes of " + (lib / "-x.so").string() + ":"},
        {{"exports", "--", "-x.so"}, "exports of " + (lib / "-x.so").string() + " (5):"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Process r(c.args, {path});
        EXPECT_EQ(ExitCode(r.Wait()), 0) << r.errors;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
    cf::WriteFile(dir / "bare.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"", "\"libsh.so\""));
    cf::WriteFile(dir / "none.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"", "\"libQxNoSuch.so\""));
    Process ran({"run", Path("bare.json"), "--csv"}, {path});
    EXPECT_EQ(ExitCode(ran.Wait()), 0) << ran.errors;
    EXPECT_EQ(ran.output.rfind("time_ns,", 0), 0u) << ran.output;
    Process none({"run", Path("none.json"), "--csv"}, {path});
    EXPECT_EQ(ExitCode(none.Wait()), 1) << none.errors;
    EXPECT_NE(none.errors.find("library: libQxNoSuch.so: not found in " + lib.string() + ", "), std::string::npos)
        << none.errors;
    const std::string before = cf::ReadFile(lib / "libsh.so");
    Process out({"run", Path("bare.json"), "--out", (lib / "libsh.so").string()}, {path});
    EXPECT_EQ(ExitCode(out.Wait()), 2) << out.errors;
    EXPECT_TRUE(cf::ReadFile(lib / "libsh.so") == before) << "the library was written";
}

// The program's RUNPATH is searched after the library path: a FIFO in the
// library path decides before a whole copy in the RUNPATH; a whole copy
// there decides before a cut one in the RUNPATH; alone, the RUNPATH's copy
// is taken, whole or cut (refused). By a program of the tests' own, with a
// RUNPATH of its own, that loads the name as qxhost does.
TEST_F(QxhostCommand, AProgramsRunpathIsSearchedAfterTheLibraryPath) {
    const std::string whole = cf::ReadFile(qxtest::DeliverablePath("QxOrvantaKernel"));
    const fs::path program = dir / "program" / "loadbyname", runpath = dir / "program" / "runpath" / "libsh.so";
    const fs::path inPath = dir / "path" / "libsh.so";
    fs::create_directories(runpath.parent_path());
    fs::create_directories(inPath.parent_path());
    fs::copy_file(QX_LOAD_BY_NAME, program);
    const struct {
        const char* what;
        std::string inPath, inRunpath;  // "whole", "cut", "fifo" or "" (none)
        std::string says;               // "": loaded
    } cases[] = {
        {"a whole copy in the RUNPATH", "", "whole", ""},
        {"a cut copy in the RUNPATH", "", "cut", runpath.string() + ": the file is cut short"},
        {"a FIFO in the library path, a whole copy in the RUNPATH", "fifo", "whole",
         inPath.string() + ": not a regular file"},
        {"a whole copy in the library path, a cut one in the RUNPATH", "whole", "cut", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [file, what] : {std::pair{inPath, c.inPath}, std::pair{runpath, c.inRunpath}}) {
            fs::remove(file);
            if (what == "fifo")
                ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            else if (!what.empty())
                cf::WriteFile(file, what == "whole" ? whole : whole.substr(0, 1u << 20));
        }
        Process::Options o = Process::With({"libsh.so"}, {"LD_LIBRARY_PATH=" + inPath.parent_path().string()});
        o.program = program.string();
        Process r(o);
        EXPECT_EQ(ExitCode(r.Wait(20)), c.says.empty() ? 0 : 1) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

// The environment that preloads the tests' library into qxhost (a
// sanitizer's runtime wants to come first; a preloaded library comes before it).
std::vector<std::string> Preloading(std::vector<std::string> env) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("LD_PRELOAD=") + QX_PRELOADED);
    env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    return env;
}

// The file loaded is the very file checked: a cut copy put in its place
// while it is loaded is never mapped, whether it was named by its path or
// found by its name. A library that finds what it needs beside itself is
// loaded by its path once that is seen to lead to the file checked: another
// library put there before the loader opens it is unloaded and refused. By
// a library preloaded into qxhost that renames the copy over the file at
// the dlopen call that loads it.
TEST_F(QxhostCommand, ALibraryReplacedWhileItIsLoadedIsNeverMapped) {
    const std::string whole = cf::ReadFile(qxtest::DeliverablePath("QxOrvantaKernel"));
    const fs::path lib = dir / "swap" / "libsw.so", cut = dir / "swap" / "cut.so";
    const fs::path beside = dir / "swap" / "libqxtest_besideitself.so", other = dir / "swap" / "other.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(qxtest::DeliverablePath("QxTesselModules"), dir / "swap" / "libQxTesselModules.so");
    const struct {
        std::string name, to, from, at;  // what is named; the file replaced, by what, at the load of which name
        std::string says;                // "": loaded whole
    } cases[] = {
        {lib.string(), lib.string(), cut.string(), "", ""},
        {"libsw.so", lib.string(), cut.string(), "", ""},
        {beside.string(), beside.string(), other.string(), beside.string(),
         beside.string() + ": replaced while it was loaded; not loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf::WriteFile(lib, whole);
        cf::WriteFile(cut, whole.substr(0, 1u << 20));
        fs::remove(beside);
        fs::copy_file(QX_BESIDE_ITSELF, beside);
        cf::WriteFile(other, whole);  // another library, whole
        std::vector<std::string> env{"LD_LIBRARY_PATH=" + lib.parent_path().string(), "QX_SWAP_FROM=" + c.from,
                                     "QX_SWAP_TO=" + c.to};
        if (!c.at.empty()) env.push_back("QX_SWAP_AT=" + c.at);
        Process r({"classes", c.name}, Preloading(env));
        EXPECT_EQ(ExitCode(r.Wait()), c.says.empty() ? 0 : 1) << r.errors;
        EXPECT_FALSE(fs::exists(c.from)) << "the copy was not put in place";
        if (c.says.empty())
            EXPECT_NE(r.output.find("66 class ids registered"), std::string::npos) << r.output << r.errors;
        else
            EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

// A library whose dependency the loader finds beside it through its
// RUNPATH's `$ORIGIN` (QxTesselModules, beside one that is no more than
// that) runs a configuration; the dependency is a file the process runs, and
// an --out naming it is refused, the file named by its path, not by the
// descriptor of the folder it was loaded through.
TEST_F(QxhostCommand, ALibraryThatFindsItsDependencyBesideItselfRunsAndTheDependencyIsNoOut) {
    fs::create_directories(dir / "lib");
    const fs::path dependency = dir / "lib" / "libQxTesselModules.so";
    fs::copy_file(qxtest::DeliverablePath("QxTesselModules"), dependency);
    fs::copy_file(QX_BESIDE_ITSELF, dir / "lib" / "libqxtest_besideitself.so");
    cf::WriteFile(dir / "beside.json",
                  cf::ExternalCallerConfig("lib/libqxtest_besideitself.so", "vibration.csv", "signal"));
    Process ran({"run", Path("beside.json"), "--out", Path("out.csv")});
    EXPECT_EQ(ExitCode(ran.Wait()), 0) << ran.errors;
    EXPECT_EQ(cf::ReadFile(dir / "out.csv").rfind("time_ns,signal\n", 0), 0u);
    const auto before = Snapshot(dir / "lib");
    Process refused({"run", Path("beside.json"), "--out", dependency.string()});
    EXPECT_EQ(ExitCode(refused.Wait()), 2) << refused.errors;
    EXPECT_NE(refused.errors.find("is " + fs::canonical(dependency).string() + ", a file this process runs"),
              std::string::npos)
        << refused.errors;
    EXPECT_TRUE(Snapshot(dir / "lib") == before) << "the dependency was overwritten";
}

// Without /proc (a mount namespace that hides it) the files the process runs
// from are still told: an --out naming the program or its library is
// refused, and an --out elsewhere is made (with a name from the start), or
// written when it is a FIFO (opened by its name then). As
// root and as nobody; root only, which may make the namespace. A sanitizer's
// runtime needs /proc to start at all.
TEST_F(QxhostCommand, WithoutProcTheProgramAndItsLibraryAreRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime does not start without /proc";
#endif
    if (geteuid() != 0 || !fs::exists("/usr/bin/unshare") || std::system("unshare --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare for a mount namespace of its own";
    fs::create_directories(dir / "lib");
    fs::copy_file(qxtest::DeliverablePath("QxOrvantaKernel"), dir / "lib" / "libQxOrvantaKernel.so");
    fs::copy_file(cf::QxhostPath(), dir / "lib" / "qxhost-copy");
    cf::WriteFile(dir / "copylib.json", cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"QxOrvantaKernel\"",
                                                      "\"lib/libQxOrvantaKernel.so\""));
    fs::create_directories(dir / "out");
    fs::permissions(dir / "out", fs::perms::all);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string program = Path("lib/qxhost-copy"), config = Path("copylib.json");
    const struct {
        const char* who;
        std::string as;
    } users[] = {{"root", ""}, {"nobody", "setpriv --reuid=65534 --regid=65534 --clear-groups "}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.who);
        if (!u.as.empty() && !fs::exists("/usr/bin/setpriv")) continue;
        const std::string who = u.who, out = Path("out") + "/" + who + ".csv", fifo = Path("out") + "/" + who + ".fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The user's own: files it could replace, were they not guarded.
        if (!u.as.empty()) {
            for (const fs::path& f :
                 {dir / "lib", dir / "lib" / "qxhost-copy", dir / "lib" / "libQxOrvantaKernel.so", fs::path(fifo)})
                ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        }
        auto run = [&](const std::string& to, const std::string& name, const std::string& more = "") {
            return u.as + program + " run " + config + more + " --out " + to + " 2>" + Path("out") + "/" + who + name +
                   "; echo $? >>" + Path("out") + "/" + who + "-codes\n";
        };
        // Read here: rows few enough for the FIFO to hold them all.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const auto before = Snapshot(dir / "lib");
        Process::Options o = Process::With(
            {"--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs -o size=64k tmpfs /proc || exit 9\n" + run(program, "-program.err") +
                 run(Path("lib/libQxOrvantaKernel.so"), "-library.err") + run(out, "-out.err") +
                 run(fifo, "-fifo.err", " --every=1000") + "exit 0\n"});
        o.program = "/usr/bin/unshare";
        Process r(o);
        ASSERT_EQ(ExitCode(r.Wait()), 0) << r.errors;
        const std::string programSaid = cf::ReadFile(dir / "out" / (who + "-program.err")),
                          librarySaid = cf::ReadFile(dir / "out" / (who + "-library.err"));
        EXPECT_EQ(cf::ReadFile(dir / "out" / (who + "-codes")), "2\n2\n0\n0\n") << programSaid << librarySaid;
        EXPECT_NE(programSaid.find("a file this process runs"), std::string::npos) << programSaid;
        EXPECT_NE(librarySaid.find("is the library"), std::string::npos) << librarySaid;
        EXPECT_EQ(cf::ReadFile(dir / "out" / (who + "-out.err")), "");
        EXPECT_TRUE(Snapshot(dir / "lib") == before) << "the program or the library was overwritten";
        EXPECT_EQ(cf::ReadFile(out).rfind("time_ns,", 0), 0u);
        EXPECT_EQ(cf::ReadFile(dir / "out" / (who + "-fifo.err")), "");
        size_t rows = 0;
        ExpectWholeRows(Drained(reader), &rows);
        EXPECT_EQ(rows, 2u);
    }
}

// A configuration nested deeper than any stack holds is a configuration
// error, not a crash.
TEST_F(QxhostCommand, DeeplyNestedConfigurationIsAnError) {
    const size_t depth = 2000000;
    const struct {
        const char* what;
        std::string text;
        const char* says;
    } cases[] = {
        {"arrays", std::string(depth, '[') + std::string(depth, ']'), "expected an object"},
        {"objects in a field", "{\"library\": " + [&] {
             std::string t;
             for (size_t i = 0; i < depth; ++i) t += "{\"a\": ";
             return t + "1" + std::string(depth, '}');
         }() + "}", "library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cf::WriteFile(dir / "deep.json", c.text);
        Process r({"run", Path("deep.json")});
        EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
}

// A file or folder whose mode lets no one write is not replaced, by root
// neither; what else a user may replace the system says. As root and as an
// unprivileged user.
TEST_F(QxhostCommand, OutWithoutWritePermissionIsNotReplaced) {
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    for (const bool unprivileged : users) {
        SCOPED_TRACE(unprivileged ? "as nobody" : geteuid() == 0 ? "as root" : "as the test's user");
        const fs::path work = dir / (unprivileged ? "nobody" : "self");
        fs::create_directories(work / "locked");
        for (const char* f : {"vibration.json", "vibration.csv"}) fs::copy_file(dir / f, work / f);
        cf::WriteFile(work / "readonly.csv", "previous\n");
        cf::WriteFile(work / "locked" / "out.csv", "previous\n");
        cf::WriteFile(work / "open.csv", "previous\n");
        if (unprivileged) {
            ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
            for (const auto& e : fs::recursive_directory_iterator(work))
                ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0);
        }
        fs::permissions(work / "readonly.csv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

        const struct {
            const char* out;
            const char* says;
        } cases[] = {
            {"readonly.csv", "(its mode 0444 lets no one write, so it is not replaced)"},
            {"locked/out.csv", "(its mode 0505 lets no one write)"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.out);
            Process::Options o =
                Process::With({"run", (work / "vibration.json").string(), "--out", (work / c.out).string()});
            o.unprivileged = unprivileged;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
            EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
            EXPECT_EQ(cf::ReadFile(work / c.out), "previous\n");
        }
        // The other user's file, mode 0644: root may replace it, nobody may not.
        std::vector<std::pair<std::string, bool>> writable{{"open.csv", true}};
        if (geteuid() == 0) {
            cf::WriteFile(work / "others.csv", "previous\n");
            ASSERT_EQ(chown((work / "others.csv").c_str(), unprivileged ? 0 : 65534, unprivileged ? 0 : 65534), 0);
            writable.emplace_back("others.csv", !unprivileged);
        }
        for (const auto& [out, replaced] : writable) {
            SCOPED_TRACE(out);
            Process::Options o = Process::With(
                {"run", (work / "vibration.json").string(), "--every=1000", "--out", (work / out).string()});
            o.unprivileged = unprivileged;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), replaced ? 0 : 1) << r.errors;
            if (replaced) {
                EXPECT_EQ(cf::ReadFile(work / out).rfind("time_ns,", 0), 0u);
            } else {
                EXPECT_NE(r.errors.find(std::strerror(EACCES)), std::string::npos) << r.errors;
                EXPECT_EQ(cf::ReadFile(work / out), "previous\n");
            }
        }
        fs::permissions(work / "locked", fs::perms::owner_all);
    }
}

// A FIFO or device whose mode lets no one write is not written, by root
// neither, as a file of that mode is not replaced: refused, named, before
// any reader is waited for, read or not. A descriptor the user named is
// written as it is: standard output that is such a FIFO, opened by the
// shell, and another process's descriptor of one (root only: nobody may not
// reach the test's descriptors).
TEST_F(QxhostCommand, OutAtAFifoOrDeviceNoOneMayWriteIsRefused) {
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    enum class Out { Name, Stdout, OthersDescriptor };
    const struct {
        const char* what;
        bool device, read;
        Out out;
    } cases[] = {
        {"a FIFO of 0444, read", false, true, Out::Name},
        {"a FIFO of 0444, unread", false, false, Out::Name},
        {"a device of 0444", true, false, Out::Name},
        {"standard output that is a FIFO of 0444", false, true, Out::Stdout},
        {"another process's descriptor of a FIFO of 0444", false, true, Out::OthersDescriptor},
    };
    for (const bool unprivileged : users) {
        const fs::path work = dir / (unprivileged ? "nobody" : "self");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (unprivileged ? ", as nobody" : ""));
            // The shell's open for writing, and another process's descriptor reached, are root's here.
            if (c.out != Out::Name && geteuid() != 0) continue;
            if (c.out == Out::OthersDescriptor && unprivileged) continue;
            fs::remove_all(work);
            fs::create_directories(work);
            const fs::path out = work / "results.csv";
            if (c.device && mknod(out.c_str(), S_IFCHR | 0444, makedev(1, 3)) != 0) {
                ASSERT_EQ(errno, EPERM) << "mknod";
                continue;  // no device nodes may be made here (a container)
            }
            if (!c.device) {
                ASSERT_EQ(mkfifo(out.c_str(), 0444), 0);
            }
            if (unprivileged) {
                ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
                ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(chmod(out.c_str(), 0444), 0);
            const int reader = c.read ? open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            ASSERT_EQ(reader >= 0, c.read);
            const std::string named = c.out == Out::Stdout ? "/dev/stdout"
                                      : c.out == Out::OthersDescriptor
                                          ? "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(reader)
                                          : out.string();
            Process::Options o = Process::With({"run", Path("vibration.json"), "--every=1000", "--out", named});
            if (c.out == Out::Stdout) o.stdoutFile = out.string();
            o.unprivileged = unprivileged;
            Process r(o);
            const bool written = c.out != Out::Name;
            EXPECT_EQ(ExitCode(r.Wait()), written ? 0 : 1) << r.errors;
            const std::string text = Drained(reader);
            if (written) {
                EXPECT_EQ(r.errors, "");
                size_t rows = 0;
                ExpectWholeRows(text, &rows);
                EXPECT_EQ(rows, 2u);
                continue;
            }
            EXPECT_NE(r.errors.find("cannot write " + out.string() + ": " + std::strerror(EACCES) +
                                    " (its mode 0444 lets no one write, so it is not written)"),
                      std::string::npos)
                << r.errors;
            EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
            EXPECT_EQ(text, "");
        }
    }
}

// Where users share folders: in a sticky folder others may write (as /tmp)
// a link is followed, and a file replaced, only when it is the caller's own
// or the folder owner's (a link on the way to the folder too), by root too;
// in any sticky folder another user's file is replaced only by its owner, the
// folder's or root; each refusal comes before the run. A file of a
// shared group keeps its group where the caller is a member, its owner where
// the caller may set it (root), and no bit of an owner or group not kept is
// handed on. As root and as nobody (a member of the team's group); root
// only, which makes the files of other users.
TEST_F(QxhostCommand, OutWhereUsersShareFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files and links of other users";
    constexpr uid_t kNobody = 65534, kOther = 65533, kFolderOwner = 65532;
    constexpr gid_t kTeam = 65530;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
        const uid_t me = unprivileged ? kNobody : 0;
        const fs::path work = dir / (unprivileged ? "nobody" : "root");
        const fs::path shared = work / "shared", own = work / "own", team = work / "team";
        enum class At {
            OthersLink,
            OthersFolderLink,
            OwnLink,
            FolderOwnersLink,
            OthersFile,
            FolderOwnersFile,
            OthersFileInTeamSticky,
            TeamFile,
            OthersGroupFile
        };
        const struct {
            const char* what;
            At at;
            bool replaced;
            const char* says;  // when refused
        } cases[] = {
            {"another user's link in a sticky folder", At::OthersLink, false,
             "it is a link of another user (uid 65533) in a sticky folder others may write, which is not followed"},
            // The system follows a link on the way to the folder unless its
            // protected-links setting is on: the rule holds there too.
            {"another user's link to a folder in a sticky folder", At::OthersFolderLink, false,
             "is a link of another user (uid 65533) in a sticky folder others may write, which is not followed"},
            {"the caller's own link there", At::OwnLink, true, ""},
            {"the folder owner's link there", At::FolderOwnersLink, true, ""},
            // Root's rows would go to whoever planted the file: refused, root too.
            {"another user's file there", At::OthersFile, false,
             "Permission denied (the file is another user's (uid 65533) in a sticky folder others may write, where "
             "only its owner or the folder's replaces it, root neither)"},
            {"the folder owner's file there", At::FolderOwnersFile, !unprivileged,
             "Operation not permitted (the file is another user's (uid 65532) in a sticky folder, where only its "
             "owner, the folder's or root may)"},
            {"another user's file in a sticky team folder others may not write", At::OthersFileInTeamSticky,
             !unprivileged,
             "Operation not permitted (the file is another user's (uid 65532) in a sticky folder, where only its "
             "owner, the folder's or root may)"},
            {"a file of the team's group in the team's folder", At::TeamFile, true, ""},
            {"a setgid file of a group the caller is not in, others may write", At::OthersGroupFile, true, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(work);
            for (const fs::path& f : {work, shared, own, team}) fs::create_directories(f);
            // The caller's own folder, which only it may reach, and a file of it.
            ASSERT_EQ(chown(own.c_str(), me, me), 0);
            fs::permissions(own, fs::perms::owner_all);
            const fs::path secret = own / "secret.conf";
            cf::WriteFile(secret, "secret\n");
            ASSERT_EQ(chown(secret.c_str(), me, me), 0);
            ASSERT_EQ(chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
            fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
            ASSERT_EQ(chown(team.c_str(), kOther, kTeam), 0);
            fs::permissions(team, fs::perms::owner_all | fs::perms::group_all);
            fs::path out = shared / "results.csv", file = secret;
            auto link = [&](uid_t owner) {
                fs::create_symlink(secret, out);
                ASSERT_EQ(lchown(out.c_str(), owner, owner), 0);
            };
            switch (c.at) {
                case At::OthersLink: link(kOther); break;
                case At::OthersFolderLink:
                    fs::create_symlink(own, shared / "dir");
                    ASSERT_EQ(lchown((shared / "dir").c_str(), kOther, kOther), 0);
                    out = shared / "dir" / "secret.conf";
                    break;
                case At::OwnLink: link(me); break;
                case At::FolderOwnersLink: link(kFolderOwner); break;
                case At::OthersFile:
                    file = out;
                    cf::WriteFile(out, "secret\n");
                    ASSERT_EQ(chown(out.c_str(), kOther, kOther), 0);
                    fs::permissions(out, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                             ~fs::perms::others_exec);
                    break;
                case At::FolderOwnersFile:
                    file = out;
                    cf::WriteFile(out, "secret\n");
                    ASSERT_EQ(chown(out.c_str(), kFolderOwner, kFolderOwner), 0);
                    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
                    break;
                case At::OthersFileInTeamSticky:
                    fs::permissions(team, fs::perms::sticky_bit, fs::perm_options::add);
                    out = file = team / "shared.csv";
                    cf::WriteFile(out, "secret\n");
                    ASSERT_EQ(chown(out.c_str(), kFolderOwner, kTeam), 0);
                    ASSERT_EQ(chmod(out.c_str(), 0660), 0);
                    break;
                case At::TeamFile:
                    out = file = team / "shared.csv";
                    cf::WriteFile(out, "secret\n");
                    ASSERT_EQ(chown(out.c_str(), kOther, kTeam), 0);
                    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::group_write);
                    break;
                case At::OthersGroupFile:
                    out = file = team / "shared.csv";
                    cf::WriteFile(out, "secret\n");
                    ASSERT_EQ(chown(out.c_str(), kOther, kOther), 0);
                    ASSERT_EQ(chmod(out.c_str(), 02662), 0);
                    break;
            }
            Process::Options o =
                Process::With({"run", Path("vibration.json"), "--every=1000", "--out", out.string()});
            o.unprivileged = unprivileged;
            o.group = kTeam;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), c.replaced ? 0 : 1) << r.errors;
            if (!c.replaced) {
                EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
                EXPECT_NE(r.errors.find(out.string()), std::string::npos) << r.errors;
                EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
                EXPECT_EQ(cf::ReadFile(file), "secret\n");
                continue;
            }
            EXPECT_EQ(cf::ReadFile(file).rfind("time_ns,", 0), 0u) << r.errors;
            if (c.at == At::TeamFile) {
                struct stat st {};
                ASSERT_EQ(stat(file.c_str(), &st), 0);
                EXPECT_EQ(st.st_gid, kTeam) << "the team keeps the file";
                EXPECT_EQ(st.st_uid, unprivileged ? kNobody : kOther) << "its owner, where the caller may keep it";
                EXPECT_EQ(st.st_mode & 07777, 0660u);
            }
            if (c.at == At::FolderOwnersFile || c.at == At::OthersFileInTeamSticky) {
                // Root's replacement keeps the owner and mode.
                struct stat st {};
                ASSERT_EQ(stat(file.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kFolderOwner);
                EXPECT_EQ(st.st_mode & 07777, c.at == At::FolderOwnersFile ? 0666u : 0660u);
            }
            if (c.at == At::OthersGroupFile) {
                // Root keeps owner, group and mode; the caller's own file is
                // given to its group no more than others had, and no setgid.
                struct stat st {};
                ASSERT_EQ(stat(file.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, unprivileged ? kNobody : kOther);
                EXPECT_EQ(st.st_gid, unprivileged ? kNobody : kOther);
                EXPECT_EQ(st.st_mode & 07777, unprivileged ? 0622u : 02662u) << std::oct << (st.st_mode & 07777);
            }
        }
    }
}

// A FIFO or a device where users share folders: in a sticky folder others
// may write (as /tmp) only the caller's own and the folder owner's are
// written, by root too; another user's is refused before the run, whether
// it is read or not (nothing reaches its reader, and no reader is waited
// for). Elsewhere, a sticky folder of a team's too, the system's permissions
// decide. As root and as nobody (a member of the team's group); root only,
// which makes the entries of other users.
TEST_F(QxhostCommand, OutAtAFifoOrDeviceWhereUsersShareFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make FIFOs and devices of other users";
    constexpr uid_t kNobody = 65534, kOther = 65533, kFolderOwner = 65532;
    constexpr gid_t kTeam = 65530;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    enum class In { Shared, Open, Team };  // 1777 of the folder owner's; 0777 of another's; 1770 of the team's
    constexpr uid_t kCaller = 0;           // for the entry's owner: whoever runs it
    const struct {
        const char* what;
        In in;
        uid_t owner;
        bool device, read, written;
    } cases[] = {
        {"another user's FIFO in a sticky folder, read", In::Shared, kOther, false, true, false},
        {"another user's FIFO there, unread", In::Shared, kOther, false, false, false},
        {"another user's device there", In::Shared, kOther, true, false, false},
        {"the caller's own FIFO there", In::Shared, kCaller, false, true, true},
        {"the folder owner's FIFO there", In::Shared, kFolderOwner, false, true, true},
        {"the folder owner's device there", In::Shared, kFolderOwner, true, false, true},
        {"another user's FIFO in a folder others may write, not sticky", In::Open, kOther, false, true, true},
        {"another user's FIFO in a sticky team folder others may not write", In::Team, kOther, false, true, true},
    };
    for (const bool unprivileged : {false, true}) {
        const uid_t me = unprivileged ? kNobody : 0;
        const fs::path work = dir / (unprivileged ? "nobody" : "root");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (unprivileged ? ", as nobody" : ", as root"));
            fs::remove_all(work);
            const fs::path folder = work / (c.in == In::Shared ? "shared" : c.in == In::Open ? "open" : "team");
            fs::create_directories(folder);
            struct Owned {
                uid_t uid;
                gid_t gid;
                mode_t mode;
            };
            const Owned owned = c.in == In::Shared ? Owned{kFolderOwner, kFolderOwner, 01777}
                                : c.in == In::Open ? Owned{kOther, kOther, 0777}
                                                   : Owned{kOther, kTeam, 01770};
            ASSERT_EQ(chown(folder.c_str(), owned.uid, owned.gid), 0);
            ASSERT_EQ(chmod(folder.c_str(), owned.mode), 0);
            const fs::path out = folder / "results.csv";
            const uid_t owner = c.owner == kCaller ? me : c.owner;
            if (c.device && mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                ASSERT_EQ(errno, EPERM) << "mknod";
                continue;  // no device nodes may be made here (a container)
            }
            if (!c.device) {
                ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
            }
            ASSERT_EQ(chown(out.c_str(), owner, c.in == In::Team ? kTeam : owner), 0);
            ASSERT_EQ(chmod(out.c_str(), c.in == In::Team ? 0660 : owner == me ? 0600 : 0666), 0);
            const int reader = c.read ? open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            ASSERT_EQ(reader >= 0, c.read);
            Process::Options o =
                Process::With({"run", Path("vibration.json"), "--every=1000", "--out", out.string()});
            o.unprivileged = unprivileged;
            o.group = kTeam;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), c.written ? 0 : 1) << r.errors;
            const std::string text = Drained(reader);
            if (c.written) {
                EXPECT_EQ(r.errors, "");
                if (!c.read) continue;
                size_t rows = 0;
                ExpectWholeRows(text, &rows);
                EXPECT_EQ(rows, 2u);
                continue;
            }
            EXPECT_NE(r.errors.find("cannot write " + out.string() + ": " + std::strerror(EACCES) + " (the " +
                                    (c.device ? "device" : "FIFO") + " is another user's (uid 65533) in a sticky " +
                                    "folder others may write, where only one's own and the folder owner's are " +
                                    "written, by root neither)"),
                      std::string::npos)
                << r.errors;
            EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
            EXPECT_EQ(text, "") << "the planter read the rows";
        }
    }
}

// Who made a name is not told by its file: a hard link put in a sticky folder
// others may write makes a FIFO, device or link elsewhere the caller's own or
// the folder owner's entry there (where the system's protected-hardlinks
// setting is off anyone may link what they can reach). Such an entry with a
// second name is neither written nor followed, by root neither; refused before
// the run, named, and the file elsewhere is left alone. A file there is
// replaced, which leaves its other name as it was; in a folder not shared so
// the second name does not count. As root and as nobody; root only, which
// makes the hard links an attacker would.
TEST_F(QxhostCommand, OutWithASecondNameInASharedFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the links of another user";
    constexpr uid_t kNobody = 65534, kFolderOwner = 65532;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    enum class Kind { Fifo, Device, Link, File };
    const struct {
        const char* what;
        Kind kind;
        bool folderOwners, sticky, written;
        const char* says;  // after "cannot write <out>: "
    } cases[] = {
        {"the caller's own FIFO", Kind::Fifo, false, true, false,
         "Permission denied (the FIFO has 2 names: in a sticky folder others may write any user may have linked it "
         "there, so it is not written, by root neither)"},
        {"the folder owner's FIFO", Kind::Fifo, true, true, false, "(the FIFO has 2 names"},
        {"the folder owner's device", Kind::Device, true, true, false, "(the device has 2 names"},
        {"the caller's own link to a file of theirs", Kind::Link, false, true, false,
         "it is a link of 2 names in a sticky folder others may write (any user may have linked it there), which is "
         "not followed"},
        {"the caller's own file", Kind::File, false, true, true, ""},
        {"the caller's own FIFO in a folder that is not sticky", Kind::Fifo, false, false, true, ""},
    };
    for (const bool unprivileged : {false, true}) {
        const uid_t me = unprivileged ? kNobody : 0;
        const fs::path work = dir / (unprivileged ? "nobody" : "root");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " with a second name" + (unprivileged ? ", as nobody" : ", as root"));
            fs::remove_all(work);
            const fs::path shared = work / "shared", own = work / "own";
            fs::create_directories(shared);
            fs::create_directories(own);
            ASSERT_EQ(chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.sticky ? 01777 : 0755), 0);
            ASSERT_EQ(chown(own.c_str(), me, me), 0);
            const uid_t owner = c.folderOwners ? kFolderOwner : me;
            const fs::path elsewhere = own / "entry", out = shared / "results.csv", secret = own / "secret.csv";
            cf::WriteFile(secret, "secret\n");
            ASSERT_EQ(chown(secret.c_str(), me, me), 0);
            switch (c.kind) {
                case Kind::Fifo: ASSERT_EQ(mkfifo(elsewhere.c_str(), 0666), 0); break;
                case Kind::Device:
                    if (mknod(elsewhere.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                        ASSERT_EQ(errno, EPERM) << "mknod";
                        continue;  // no device nodes may be made here (a container)
                    }
                    break;
                case Kind::Link: fs::create_symlink(secret, elsewhere); break;
                case Kind::File: cf::WriteFile(elsewhere, "kept\n"); break;
            }
            ASSERT_EQ(lchown(elsewhere.c_str(), owner, owner), 0);
            if (c.kind != Kind::Link) {
                ASSERT_EQ(chmod(elsewhere.c_str(), 0666), 0);
            }
            // The second name: a hard link of the entry itself, not of where a link leads.
            ASSERT_EQ(linkat(AT_FDCWD, elsewhere.c_str(), AT_FDCWD, out.c_str(), 0), 0);
            const int reader = c.kind == Kind::Fifo ? open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            ASSERT_EQ(reader >= 0, c.kind == Kind::Fifo);
            Process::Options o =
                Process::With({"run", Path("vibration.json"), "--every=1000", "--out", out.string()});
            o.unprivileged = unprivileged;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), c.written ? 0 : 1) << r.errors;
            const std::string text = Drained(reader);
            EXPECT_EQ(cf::ReadFile(secret), "secret\n");
            if (c.kind == Kind::File) {
                EXPECT_EQ(cf::ReadFile(elsewhere), "kept\n");
            }
            if (c.written) {
                EXPECT_EQ(r.errors, "");
                continue;
            }
            EXPECT_NE(r.errors.find("cannot write " + out.string() + ": "), std::string::npos) << r.errors;
            EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
            EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
            EXPECT_EQ(text, "") << "the rows went to the entry's other name";
        }
    }
}

// A FIFO the run waits on for a reader is written only while it stands at
// its name: another file put there meanwhile (a file renamed over it, a FIFO
// that is read, a link to a file of the caller's) is refused, named, and is
// not written; a FIFO removed ends the wait, named. In a sticky folder others may write, the FIFO the folder
// owner's, who may replace it; in a folder others may write, the caller's
// own, which any user may replace. As root and as nobody; root only, which
// makes the entries of other users.
TEST_F(QxhostCommand, AFifoReplacedWhileTheRunWaitsIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    constexpr uid_t kNobody = 65534, kOther = 65533, kFolderOwner = 65532;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    enum class By { File, ReadFifo, Link, Removed };
    for (const bool unprivileged : {false, true}) {
        const uid_t me = unprivileged ? kNobody : 0;
        const fs::path work = dir / (unprivileged ? "nobody" : "root");
        for (const bool sticky : {true, false}) {
            for (const By by : {By::File, By::ReadFifo, By::Link, By::Removed}) {
                SCOPED_TRACE(std::string(sticky ? "the folder owner's FIFO in a sticky folder"
                                                : "the caller's own FIFO in a folder others may write") +
                             (by == By::File       ? ", a file put in its place"
                              : by == By::ReadFifo ? ", a read FIFO"
                              : by == By::Link     ? ", a link"
                                                   : ", removed") +
                             (unprivileged ? ", as nobody" : ", as root"));
                fs::remove_all(work);
                const fs::path folder = work / "shared", own = work / "own";
                fs::create_directories(folder);
                fs::create_directories(own);
                const uid_t fifoOwner = sticky ? kFolderOwner : me, swapper = sticky ? kFolderOwner : kOther;
                ASSERT_EQ(chown(folder.c_str(), kFolderOwner, kFolderOwner), 0);
                ASSERT_EQ(chmod(folder.c_str(), sticky ? 01777 : 0777), 0);
                ASSERT_EQ(chown(own.c_str(), me, me), 0);
                const fs::path out = folder / "results.csv", swap = folder / "swap", secret = own / "secret.csv";
                cf::WriteFile(secret, "secret\n");
                ASSERT_EQ(chown(secret.c_str(), me, me), 0);
                ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
                ASSERT_EQ(chown(out.c_str(), fifoOwner, fifoOwner), 0);
                ASSERT_EQ(chmod(out.c_str(), 0666), 0);
                int reader = -1;
                switch (by) {
                    case By::File: cf::WriteFile(swap, "planted\n"); break;
                    case By::ReadFifo:
                        ASSERT_EQ(mkfifo(swap.c_str(), 0666), 0);
                        reader = open(swap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                        ASSERT_GE(reader, 0);
                        break;
                    case By::Link: fs::create_symlink(secret, swap); break;
                    case By::Removed: break;
                }
                if (by != By::Removed) {
                    ASSERT_EQ(lchown(swap.c_str(), swapper, swapper), 0);
                }
                if (by == By::File || by == By::ReadFifo) {
                    ASSERT_EQ(chmod(swap.c_str(), 0666), 0);
                }
                Process::Options o =
                    Process::With({"run", Path("vibration.json"), "--every=1000", "--out", out.string()});
                o.unprivileged = unprivileged;
                Process r(o);
                if (!heldfile::Holds(r.Pid(), out)) {
                    r.Signal(SIGTERM);
                    r.Wait();
                    FAIL() << "the run does not wait on the FIFO: " << r.errors;
                }
                ASSERT_EQ(by == By::Removed ? unlink(out.c_str()) : rename(swap.c_str(), out.c_str()), 0);
                EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
                EXPECT_NE(r.errors.find("cannot write " + out.string() + ": " +
                                        (by == By::Removed
                                             ? std::strerror(ENOENT)
                                             : "another file took its place while it was opened, and is not written")),
                          std::string::npos)
                    << r.errors;
                EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
                EXPECT_EQ(cf::ReadFile(secret), "secret\n");
                if (by == By::File) {
                    EXPECT_EQ(cf::ReadFile(out), "planted\n");
                }
                if (reader >= 0) {
                    char c;
                    EXPECT_EQ(read(reader, &c, 1), 0) << "the FIFO put in its place was written";
                    close(reader);
                }
            }
        }
    }
}

// A qxhost run traced from its start until its first open for writing that
// does not wait (O_WRONLY | O_NONBLOCK, as a FIFO that may have no reader is
// opened): `at` runs while that call is held at its entry, then the run goes
// on untraced. False when the run cannot be traced here, or ended first.
bool RunHeldAtItsOpen(const std::vector<std::string>& args, const std::function<void()>& at, int* status,
                      std::string* errors) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGXFSZ}) signal(s, SIG_DFL);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(123);
        raise(SIGSTOP);
        std::vector<std::string> argv{cf::QxhostPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(121);
    }
    close(err[1]);
    bool held = false;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFSTOPPED(st) &&
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0) {
        for (int pass = 0; !held && ptrace(PTRACE_SYSCALL, pid, nullptr, pass) == 0;) {
            pass = 0;
            if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) break;
            if (WSTOPSIG(st) == SIGTRAP) continue;  // the exec
            if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
                pass = WSTOPSIG(st);  // the run's own signal
                continue;
            }
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
            const uint64_t flags = info.entry.args[2];
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_openat &&
                (flags & O_ACCMODE) == O_WRONLY && (flags & O_NONBLOCK)) {
                at();
                held = ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
            }
        }
    }
    if (pid > 0 && !held) kill(pid, SIGKILL);
    for (char buffer[4096];;) {
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        errors->append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    if (pid > 0) waitpid(pid, status, 0);
    return held;
}

// What stands at the output's name when the open of a FIFO starts is what it
// opens, through the descriptor that held it since it was judged, never the
// name looked up again: a FIFO that is read, renamed over it at that moment,
// sees no writer come, and the run is refused, named.
TEST_F(QxhostCommand, AFifoReplacedAtItsOpenIsNeverOpened) {
    const fs::path out = dir / "results.csv", planted = dir / "planted";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    const int reader = open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int status = -1;
    std::string errors;
    bool swapped = false;
    const bool held = RunHeldAtItsOpen({"run", Path("vibration.json"), "--out", out.string()},
                                       [&] { swapped = rename(planted.c_str(), out.c_str()) == 0; }, &status, &errors);
    if (!held && errors.empty()) {
        close(reader);
        GTEST_SKIP() << "qxhost cannot be traced here";
    }
    ASSERT_TRUE(held) << errors;
    EXPECT_TRUE(swapped);
    EXPECT_EQ(ExitCode(status), 1) << errors;
    EXPECT_NE(errors.find("cannot write " + out.string() +
                          ": another file took its place while it was opened, and is not written"),
              std::string::npos)
        << errors;
    pollfd p{reader, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a writer came to the FIFO put in its place (revents " << p.revents << ")";
    close(reader);
}

// A file-size limit stands for a full disk: the write fails part-way.
TEST_F(QxhostCommand, OutOnAFullDiskLeavesThePreviousFile) {
    const std::string out = Path("out.csv");
    cf::WriteFile(out, "previous\n");
    Process r({"run", Path("vibration.json"), "--out", out}, {}, "", 16384);
    EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
    EXPECT_NE(r.errors.find("qxhost: writing " + out + " failed after"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(std::strerror(EFBIG)), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("is left as it was"), std::string::npos) << r.errors;
    EXPECT_EQ(cf::ReadFile(out), "previous\n");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A target that cannot become the output fails the run before its first
// cycle, naming the target and why; nothing is left in the folder.
TEST_F(QxhostCommand, OutThatCannotBeMadeFailsBeforeTheRun) {
    fs::create_directory(dir / "folder");
    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
    struct Case {
        std::string out;
        std::string says;
    };
    std::vector<Case> cases{
        {Path("folder"), Path("folder") + " is a folder"},
        {Path("folder") + "/", "is a folder"},
        {Path("missing/out.csv"), "cannot make a file in " + Path("missing") + " for "},
        {Path("loop1"), std::strerror(ELOOP)},
        {"/dev/fd/987", std::string("cannot write /dev/fd/987: ") + std::strerror(EBADF)},
        // A name no folder takes fails before the run, not at the rename.
        {Path("") + std::string(256, 'n'), std::strerror(ENAMETOOLONG)},
    };
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({Path("locked/out.csv"), std::string(": ") + std::strerror(EACCES)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Process r({"run", Path("vibration.json"), "--out", c.out});
        EXPECT_EQ(ExitCode(r.Wait()), 1) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find("rows"), std::string::npos) << "no cycle ran: " << r.errors;
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
    }
    if (fs::exists(dir / "locked")) fs::permissions(dir / "locked", fs::perms::owner_all);
}

// An --out that names an open descriptor writes to what it leads to, as the
// shell set it up: a pipe whose reader goes away ends quietly, a file the
// shell appends to keeps what it held.
TEST_F(QxhostCommand, OutThatIsAnOpenDescriptorIsWrittenAsItIs) {
    for (const char* out : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(out);
        {
            SCOPED_TRACE("a pipe read to its end");
            Process r({"run", Path("vibration.json"), "--out", out});
            EXPECT_EQ(ExitCode(r.Wait()), 0) << r.errors;
            size_t rows = 0;
            ExpectWholeRows(r.output, &rows);
            EXPECT_EQ(rows, 2000u);
        }
        {
            SCOPED_TRACE("a pipe whose reader goes away (| head)");
            Process r({"run", Path("vibration.json"), "--out", out});
            ASSERT_TRUE(r.ReadAtLeast(1));
            r.CloseOut();
            EXPECT_EQ(ExitCode(r.Wait()), 141);
            EXPECT_EQ(r.errors, "") << "quietly";
        }
        {
            SCOPED_TRACE("a file the shell appends to (>>)");
            cf::WriteFile(dir / "log.csv", "kept\n");
            Process::Options o = Process::With({"run", Path("vibration.json"), "--every=1000", "--out", out}, {},
                                               Path("log.csv"));
            o.appendStdout = true;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), 0) << r.errors;
            const std::string text = cf::ReadFile(dir / "log.csv");
            EXPECT_EQ(text.rfind("kept\ntime_ns,", 0), 0u) << text;
            size_t rows = 0;
            ExpectWholeRows(text.substr(5), &rows);
            EXPECT_EQ(rows, 2u);
        }
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    }

    SCOPED_TRACE("a FIFO whose reader goes away");
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Process r({"run", Path("vibration.json"), "--out", fifo});
    pollfd p{reader, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1) << "no output within 20 s";
    close(reader);
    EXPECT_EQ(ExitCode(r.Wait()), 141);
    EXPECT_EQ(r.errors, "") << "quietly";
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// SIGINT and SIGTERM stop a teach run after the current row: the set is saved
// and the envelope loads it.
// ---------------------------------------------------------------------------
// SIGHUP (a closed terminal) stops it the same way, also when it comes twice.
TEST_F(QxhostCommand, StopSignalDuringATeachRunSavesTheSet) {
    LongTeach(10000);  // its output is many times what a pipe holds
    const struct {
        const char* name;
        std::vector<int> signals;
    } cases[] = {
        {"SIGINT", {SIGINT}}, {"SIGTERM", {SIGTERM}}, {"SIGHUP", {SIGHUP}}, {"SIGHUP twice", {SIGHUP, SIGHUP}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sig = c.signals[0];
        const fs::path root = dir / c.name;
        fs::create_directories(root);
        Process teach({"run", Path("long.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        // Output comes, and then the pipe is full: the run waits in a row.
        ASSERT_TRUE(teach.ReadAtLeast(8192));
        for (int s : c.signals) teach.Signal(s);
        const int status = teach.Wait();
        EXPECT_EQ(ExitCode(status), 128 + sig) << teach.errors;
        size_t rows = 0;
        ExpectWholeRows(teach.output, &rows);
        EXPECT_LT(rows, 10000u) << "stopped before the end";
        EXPECT_EQ(RowsSaid(teach.errors), rows) << teach.errors;
        const std::string stopped = std::string("qxhost: SIG") + sigabbrev_np(sig) + ": stopped after";
        EXPECT_NE(teach.errors.find(stopped), std::string::npos) << teach.errors;
        EXPECT_NE(teach.errors.find(" of 10000 rows; every object went down as at a normal end"), std::string::npos)
            << teach.errors;
        for (const char* f : {"Teach.tas", "Teach.tay", "Teach.tad"}) EXPECT_TRUE(fs::exists(root / f)) << f;

        Process envelope({"run", Path("envelope.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        EXPECT_EQ(ExitCode(envelope.Wait()), 0) << envelope.errors;
        EXPECT_EQ(envelope.errors, "");
    }
}

// An --out at a FIFO nobody opens waits for a reader; the first stop signal
// ends the wait and the run, as before its first row.
TEST_F(QxhostCommand, OutAtAFifoNobodyOpensEndsAtTheFirstSignal) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        Process r({"run", Path("vibration.json"), "--out", fifo});
        ASSERT_TRUE(r.Catches(sig));
        r.Signal(sig);
        EXPECT_EQ(ExitCode(r.Wait(20)), 128 + sig) << r.errors;
        EXPECT_EQ(r.errors, std::string("qxhost: SIG") + sigabbrev_np(sig) + ": stopped before the first row\n");
    }
}

// A reader of the output that stays but never reads (`| sleep 1000`, a FIFO
// nobody empties, the socket or terminal of a hung remote login): the first
// stop signal still ends the run, 2 s later, with the set saved; the rows the
// reader did not take are named as lost. Also when the run could not open its
// output a second time (a FIFO of another user's, given as standard output).
TEST_F(QxhostCommand, OutputNobodyReadsEndsAtTheFirstSignal) {
    LongTeach(10000);  // its output is many times what a pipe, socket or terminal holds
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    enum class Out { Pipe, FifoOut, Socket, Terminal, OthersFifo };
    const struct {
        int sig;
        Out out;
        const char* what;
    } cases[] = {
        {SIGINT, Out::Pipe, "standard output a pipe"},
        {SIGTERM, Out::Pipe, "standard output a pipe"},
        {SIGHUP, Out::Pipe, "standard output a pipe"},
        {SIGTERM, Out::FifoOut, "--out FIFO"},
        {SIGINT, Out::Socket, "standard output a socket"},
        {SIGTERM, Out::Terminal, "standard output a terminal"},
        {SIGINT, Out::OthersFifo, "standard output a FIFO of root's, run as nobody"},
    };
    // The unprivileged run reads the configuration and saves its set here.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + ", " + c.what);
        if (c.out == Out::OthersFifo && geteuid() != 0) continue;
        const fs::path root = dir / ("root" + std::to_string(n++));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::all);
        Process::Options o =
            Process::With({"run", Path("long.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        if (c.out == Out::FifoOut) o.args.insert(o.args.end(), {"--out", fifo});
        const bool fifoRead = c.out == Out::FifoOut || c.out == Out::OthersFifo;
        const int reader = fifoRead ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (c.out == Out::OthersFifo) {
            o.stdoutFile = fifo;
            o.unprivileged = true;
        }
        o.socket = c.out == Out::Socket;
        o.terminal = c.out == Out::Terminal;
        Process teach(o);
        ASSERT_TRUE(OutputStalls(teach.Pid()));
        teach.Signal(c.sig);
        EXPECT_EQ(ExitCode(teach.Wait(30, false)), 128 + c.sig) << teach.errors;
        if (reader >= 0) close(reader);
        const std::string name = c.out == Out::FifoOut ? fifo : "standard output";
        EXPECT_EQ(teach.errors.rfind(std::string("qxhost: SIG") + sigabbrev_np(c.sig) + ": stopped after ", 0), 0u)
            << teach.errors;
        EXPECT_TRUE(teach.errors.ends_with(" of 10000 rows; " + name +
                                           " was not read for 2 s, so the rows it did not take are lost; every object "
                                           "went down as at a normal end\n"))
            << teach.errors;
        EXPECT_EQ(std::count(teach.errors.begin(), teach.errors.end(), '\n'), 1) << teach.errors;
        for (const char* f : {"Teach.tas", "Teach.tay", "Teach.tad"}) EXPECT_TRUE(fs::exists(root / f)) << f;
        // Played back by the set's user: another user's set decides nothing.
        Process::Options e =
            Process::With({"run", Path("envelope.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        e.unprivileged = c.out == Out::OthersFifo;
        Process envelope(e);
        EXPECT_EQ(ExitCode(envelope.Wait()), 0) << envelope.errors;
    }
}

// The same stop, where more than standard output waits for the reader: its
// standard error is the same pipe, socket or terminal (2>&1, the terminal of
// a hung remote login), so what the run says at its end cannot be written
// either; or the process started with what its writes' wake-up needs taken
// away (SIGALRM blocked by its parent, no signal queued or no thread started
// for its user). The first stop signal still ends it, the set saved.
TEST_F(QxhostCommand, AStalledOutputEndsAtTheFirstSignalWhateverItsStandardErrorAndWhatItInherits) {
    LongTeach(10000);
    enum class Out { Pipe, Socket, Terminal };
    const struct {
        const char* what;
        Out out;
        bool joined, alarmBlocked, noQueuedSignals, noThreads;
    } cases[] = {
        {"standard error the same pipe", Out::Pipe, true, false, false, false},
        {"standard error the same socket", Out::Socket, true, false, false, false},
        {"standard error the same terminal", Out::Terminal, true, false, false, false},
        {"SIGALRM blocked when it started", Out::Pipe, false, true, false, false},
        {"no signal may be queued (ulimit -i 0)", Out::Pipe, false, false, true, false},
        {"no thread may start (ulimit -u 0)", Out::Pipe, false, false, false, true},
    };
    // The unprivileged run reads the configuration here.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir / ("root" + std::to_string(n++));
        fs::create_directories(root);
        // A limit on threads holds for a user without root's rights only.
        const bool unprivileged = c.noThreads && geteuid() == 0;
        if (unprivileged) {
            ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
        }
        Process::Options o =
            Process::With({"run", Path("long.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        o.unprivileged = unprivileged;
        o.socket = c.out == Out::Socket;
        o.terminal = c.out == Out::Terminal;
        o.errorsToOutput = c.joined;
        o.alarmBlocked = c.alarmBlocked;
        o.noQueuedSignals = c.noQueuedSignals;
        o.noThreads = c.noThreads;
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at exit runs in a thread of its own, which cannot start then.
        const char* asan = getenv("ASAN_OPTIONS");
        if (c.noThreads) o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
#endif
        Process teach(o);
        // A pipe full: the run cannot write on (whether or not its writes wake up to look).
        ASSERT_TRUE(c.out == Out::Pipe ? PipeFull(teach.OutputDescriptor()) : OutputStalls(teach.Pid()));
        teach.Signal(SIGINT);
        EXPECT_EQ(ExitCode(teach.Wait(30, false)), 128 + SIGINT) << teach.errors;
        if (!c.joined) {
            EXPECT_NE(teach.errors.find(" was not read for 2 s, so the rows it did not take are lost"),
                      std::string::npos)
                << teach.errors;
        }
        for (const char* f : {"Teach.tas", "Teach.tay", "Teach.tad"}) EXPECT_TRUE(fs::exists(root / f)) << f;
    }
}

// The configuration or the input CSV is a FIFO whose writer does not come
// (or stalls): the first signal ends the wait, as for an output FIFO.
TEST_F(QxhostCommand, InputAtAFifoNobodyWritesEndsAtTheFirstSignal) {
    const std::string fifo = Path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cf::WriteFile(dir / "fifo.json",
                  cf::Replaced(cf::ReadFile(dir / "vibration.json"), "\"vibration.csv\"", "\"in.fifo\""));
    const struct {
        const char* what;
        std::string config;
        bool writerStalls;
    } cases[] = {
        {"the configuration", fifo, false},
        {"the input CSV", Path("fifo.json"), false},
        {"the input CSV, its writer stalled", Path("fifo.json"), true},
    };
    for (const auto& c : cases) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.what) + " " + sigabbrev_np(sig));
            Process r({"run", c.config, "--out", Path("out.csv")});
            int writer = -1;
            for (int tries = 0; c.writerStalls && writer < 0 && tries < 2000; ++tries)
                if ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) poll(nullptr, 0, 10);
            if (c.writerStalls) {
                ASSERT_GE(writer, 0);
                EXPECT_EQ(write(writer, "time_ns,", 8), 8);
            }
            ASSERT_TRUE(r.Catches(sig));
            r.Signal(sig);
            EXPECT_EQ(ExitCode(r.Wait(20)), 128 + sig) << r.errors;
            EXPECT_EQ(r.errors, std::string("qxhost: SIG") + sigabbrev_np(sig) + ": stopped before the first row\n");
            if (writer >= 0) close(writer);
            EXPECT_FALSE(fs::exists(dir / "out.csv"));
        }
    }
}

// The terminal goes away (a closed window or ssh session): the system hangs
// it up, SIGHUP stops the run as SIGTERM does, the set is saved, exit 129;
// the rows the terminal no longer takes are no failure then.
TEST_F(QxhostCommand, AHangUpOfItsTerminalStopsATeachRunAndSavesTheSet) {
    LongTeach(10000);
    const fs::path root = dir / "hangup";
    fs::create_directories(root);
    Process::Options o = Process::With({"run", Path("long.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
    o.terminal = true;
    Process teach(o);
    ASSERT_TRUE(teach.ReadAtLeast(8192));
    teach.CloseOut();
    EXPECT_EQ(ExitCode(teach.Wait()), 129) << teach.errors;
    EXPECT_EQ(teach.errors.rfind("qxhost: SIGHUP: stopped after ", 0), 0u) << teach.errors;
    EXPECT_EQ(teach.errors.find("failed"), std::string::npos) << teach.errors;
    for (const char* f : {"Teach.tas", "Teach.tay", "Teach.tad"}) EXPECT_TRUE(fs::exists(root / f)) << f;
    Process envelope({"run", Path("envelope.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
    EXPECT_EQ(ExitCode(envelope.Wait()), 0) << envelope.errors;
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written
// ---------------------------------------------------------------------------
// Each failure named, exit 1: a full device, a closed standard output (also
// for --help and --version); a run whose rows go elsewhere does not need it.
// As the test's user and, for root, as an unprivileged one.
TEST_F(QxhostCommand, StandardOutputClosedOrFull) {
    const std::string vib = Path("vibration.json");
    fs::create_directories(dir / "out");
    fs::permissions(dir / "out", fs::perms::all);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string out = (dir / "out" / "out.csv").string();
    const struct {
        std::vector<std::string> args;
        bool closed;  // >&-, else >/dev/full
        int code;
        std::string says;
    } cases[] = {
        {{"--help"}, false, 1, "qxhost: writing standard output failed: " + std::string(std::strerror(ENOSPC))},
        {{"--version"}, false, 1, "qxhost: writing standard output failed: " + std::string(std::strerror(ENOSPC))},
        {{"run", "--help"}, false, 1, "qxhost: writing standard output failed: " + std::string(std::strerror(ENOSPC))},
        {{"--help"}, true, 1, "qxhost: writing standard output failed: standard output is closed"},
        {{"--version"}, true, 1, "qxhost: writing standard output failed: standard output is closed"},
        {{"classes", "QxTesselModules"}, true, 1, "qxhost: writing standard output failed: standard output is closed"},
        {{"run", vib, "--csv"}, true, 1,
         "qxhost: standard output is closed (give --out <file> for the rows)"},
        {{"run", vib, "--out", "/dev/stdout"}, true, 1, "qxhost: cannot write /dev/stdout: standard output is closed"},
        {{"run", vib, "--out", out}, true, 0, ""},
    };
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    for (const bool unprivileged : users) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as the test's user");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.back() + (c.closed ? " >&-" : " >/dev/full"));
            if (!c.closed && !fs::exists("/dev/full")) continue;
            Process::Options o = Process::With(c.args, {}, c.closed ? "" : "/dev/full");
            o.closeStdout = c.closed;
            o.unprivileged = unprivileged;
            Process r(o);
            EXPECT_EQ(ExitCode(r.Wait()), c.code) << r.errors;
            EXPECT_EQ(r.errors, c.says.empty() ? "" : c.says + "\n");
        }
        EXPECT_EQ(cf::ReadFile(out).rfind("time_ns,", 0), 0u);
        fs::remove(out);
    }
}

// Standard output a terminal: the aligned table, a CSV with --csv.
TEST_F(QxhostCommand, ATerminalGetsTheTable) {
    for (const bool csv : {false, true}) {
        SCOPED_TRACE(csv ? "--csv" : "no format asked");
        Process::Options o = Process::With({"run", Path("vibration.json"), "--every=1000"});
        if (csv) o.args.push_back("--csv");
        o.terminal = true;
        Process r(o);
        EXPECT_EQ(ExitCode(r.Wait()), 0) << r.errors;
        EXPECT_EQ(r.output.find("----") != std::string::npos, !csv) << r.output;
        EXPECT_EQ(r.output.find("time_ns,signal,") != std::string::npos, csv) << r.output;
    }
}

TEST_F(QxhostCommand, StandardOutputThatCannotBeWritten) {
    if (fs::exists("/dev/full")) {
        Process full({"run", Path("vibration.json"), "--csv"}, {}, "/dev/full");
        EXPECT_EQ(ExitCode(full.Wait()), 1);
        EXPECT_NE(full.errors.find("qxhost: writing standard output failed after"), std::string::npos) << full.errors;
        EXPECT_NE(full.errors.find(std::strerror(ENOSPC)), std::string::npos) << full.errors;
    }
    SCOPED_TRACE("a reader that went away (| head)");
    Process closed({"run", Path("vibration.json"), "--csv"});
    ASSERT_TRUE(closed.ReadAtLeast(1));
    closed.CloseOut();
    EXPECT_EQ(ExitCode(closed.Wait()), 141);
    EXPECT_EQ(closed.errors, "") << "quietly";
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------
TEST_F(QxhostCommand, CommandLineNamesWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;  // on standard error
    } cases[] = {
        {{"run", Path("vibration.json"), "--stop-on-eror"}, 2, "qxhost run: unknown flag '--stop-on-eror'"},
        {{"run", Path("vibration.json"), "--csv=yes"}, 2, "qxhost run: --csv takes no value"},
        {{"run", Path("vibration.json"), "--every"}, 2, "qxhost run: --every needs a value"},
        {{"run", Path("vibration.json"), "--every=0"}, 2, "--every '0' is not a whole number"},
        {{"run", Path("vibration.json"), "b.json"}, 2, "takes one configuration, not also 'b.json'"},
        {{"run"}, 2, "qxhost run: needs a configuration"},
        {{"demo", "--lib-dir"}, 2, "qxhost demo: --lib-dir needs a value"},
        {{"exports"}, 2, "qxhost exports: needs one library (qxhost exports <library>)"},
        {{"--verbose"}, 2, "qxhost: unknown flag '--verbose'"},
        {{"run", Path("vibration.json"), "--every=500", "--csv", "--out=" + Path("out.csv")}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Process r(c.args);
        EXPECT_EQ(ExitCode(r.Wait()), c.code) << r.errors;
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    }
    EXPECT_EQ(cf::ReadFile(dir / "out.csv").substr(0, 8), "time_ns,");
}

// `make serve` after `make demo` builds the server only, with the demo's
// set-up: no full set-up, no tests or benchmarks (make's dry run, in a tree
// `make demo` configured); PORT= is its port.
TEST_F(QxhostCommand, MakeServeBuildsOnlyTheServer) {
    const fs::path source = cf::ExamplesDir().parent_path();
    if (std::system("make --version >/dev/null 2>&1") != 0 || !fs::exists(source / "Makefile"))
        GTEST_SKIP() << "needs make and the source tree's Makefile";
    fs::create_directories(dir / "build");
    cf::WriteFile(dir / "build" / "CMakeCache.txt", "QX_BUILD_TESTS:BOOL=OFF\nQX_BUILD_BENCH:BOOL=OFF\n");
    cf::WriteFile(dir / "build" / "build.ninja", "");
    const std::string plan = dir / "plan.txt";
    // Not the flags of a make this test may run under (`make test`).
    const std::string make = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C '" + source.string() +
                             "' serve BUILD='" + (dir / "build").string() + "' PORT=0 JOBS=2 >'" + plan + "' 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << cf::ReadFile(plan);
    std::istringstream lines(cf::ReadFile(plan));
    bool built = false, served = false;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("QX_BUILD_TESTS=ON"), std::string::npos) << "the full set-up";
        if (line.find("scripts/setup") != std::string::npos) {
            EXPECT_NE(line.find("scripts/setup demo"), std::string::npos) << "the full set-up";
        }
        if (line.rfind("cmake --build", 0) == 0) {
            EXPECT_NE(line.find("--target qxkepserver"), std::string::npos) << "builds more than the server";
            built = true;
        }
        if (line.find("testhost/qxkepserver --port 0") != std::string::npos) served = true;
    }
    EXPECT_TRUE(built && served) << cf::ReadFile(plan);
}

TEST_F(QxhostCommand, HelpAndVersion) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"run", "--help"}, {"run", Path("vibration.json"), "-h"}}) {
        SCOPED_TRACE(args.back());
        Process r(args);
        EXPECT_EQ(ExitCode(r.Wait()), 0);
        EXPECT_EQ(r.output.rfind("usage: qxhost", 0), 0u) << r.output;
        // Every exit code the README gives for a run.
        for (const char* code :
             {"0 done", "3 done, but steps failed", "1 bad configuration", "2 wrong", "130", "143", "141"})
            EXPECT_NE(r.output.find(code), std::string::npos) << code;
    }
    Process version({"--version"});
    EXPECT_EQ(ExitCode(version.Wait()), 0);
    EXPECT_EQ(version.output.rfind("qxhost ", 0), 0u) << version.output;
    // Under a file-size limit: the failed write is named, not a SIGXFSZ death.
    for (const char* arg : {"--version", "--help"}) {
        SCOPED_TRACE(arg);
        cf::WriteFile(dir / "limited.txt", "");
        Process limited({arg}, {}, Path("limited.txt"), 0);
        EXPECT_EQ(ExitCode(limited.Wait()), 1);
        EXPECT_EQ(limited.errors, "qxhost: writing standard output failed: File too large\n");
    }
}

// ---------------------------------------------------------------------------
// Learned data whose files are not where the module looks
// ---------------------------------------------------------------------------
TEST_F(QxhostCommand, LearnedDataErrorsNameTheFolderAndTheFiles) {
    SCOPED_TRACE("a learned-data root that does not exist");
    const std::string nowhere = Path("nowhere");
    Process teach({"run", Path("teach.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + nowhere});
    EXPECT_EQ(ExitCode(teach.Wait()), 1);
    EXPECT_NE(teach.errors.find("SAFEOP to OP answered 0x80004005"), std::string::npos) << teach.errors;
    EXPECT_NE(teach.errors.find("the folder " + nowhere + ": " + std::strerror(ENOENT)), std::string::npos)
        << teach.errors;

    SCOPED_TRACE("an envelope without its taught set");
    fs::create_directories(dir / "empty");
    Process envelope({"run", Path("envelope.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + Path("empty")});
    EXPECT_EQ(ExitCode(envelope.Wait()), 3);
    const std::string set = "its learned set " + Path("empty") + "/Teach.tas, .tay, .tad: all three files are missing";
    const size_t first = envelope.errors.find(set);
    EXPECT_NE(first, std::string::npos) << envelope.errors;
    EXPECT_EQ(envelope.errors.find(set, first + 1), std::string::npos) << "on the first report only";

    SCOPED_TRACE("no root set: the working folder");
    Process here({"run", Path("envelope.json"), "--csv"}, {}, "", RLIM_INFINITY, Path("empty"));
    EXPECT_EQ(ExitCode(here.Wait()), 3);
    EXPECT_NE(here.errors.find("the learned-data root is the working folder (QX_LEARNED_DATA_ROOT is not set)"),
              std::string::npos)
        << here.errors;

    SCOPED_TRACE("a root too long to be one: refused and named, no set in the working folder");
    const std::string tooLong = Path("empty") + "/" + std::string(200, 'r');
    Process refused({"run", Path("teach.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + tooLong}, "", RLIM_INFINITY,
                    Path("empty"));
    EXPECT_EQ(ExitCode(refused.Wait()), 1);
    EXPECT_NE(refused.errors.find("QX_LEARNED_DATA_ROOT=" + tooLong + " cannot be used"), std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("answered 0xA2042013"), std::string::npos) << refused.errors;
    EXPECT_TRUE(fs::is_empty(dir / "empty"));

    SCOPED_TRACE("a root that is a link to a folder not there: named");
    fs::create_symlink(Path("gone"), dir / "dangling");
    Process dangling({"run", Path("teach.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + Path("dangling")});
    EXPECT_EQ(ExitCode(dangling.Wait()), 1);
    EXPECT_NE(dangling.errors.find(Path("dangling")), std::string::npos) << dangling.errors;
}

// A teach run whose save can never succeed (a FIFO or a folder at the
// record's name): the module's message naming the loss is on standard
// error, and the run is no clean one (exit 3).
TEST_F(QxhostCommand, ALostSaveIsShownAndFailsTheRun) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO at the record's name" : "a folder there");
        const fs::path root = dir / (fifo ? "fifo-root" : "folder-root");
        fs::create_directories(root);
        const std::string record = (root / "Teach.commit").string();
        if (fifo)
            ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
        else
            fs::create_directory(record);
        Process teach({"run", Path("teach.json"), "--csv"}, {"QX_LEARNED_DATA_ROOT=" + root.string()});
        EXPECT_EQ(ExitCode(teach.Wait()), 3) << teach.errors;
        EXPECT_NE(teach.errors.find("learned set " + (root / "Teach.tas").string() + " not saved: "), std::string::npos)
            << teach.errors;
        EXPECT_NE(teach.errors.find("values of the phase lost"), std::string::npos) << teach.errors;
    }
}

// A learned-data root without room: the failure names it, for a teach from
// scratch and for one that continues a saved path, as root (who may use the
// blocks a file system keeps for it) and as an unprivileged user. The root is
// a small file system of its own, in a mount namespace of the run's own (root
// only).
TEST_F(QxhostCommand, NoRoomForTheLearnedSetIsNamed) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/unshare") || std::system("unshare --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare for a small file system of its own";
    cf::WriteFile(dir / "previous.json",
                  cf::Replaced(cf::ReadFile(dir / "teach.json"), R"({ "id": "0x02040186", "type": "u8", "value": 0 })",
                               R"({ "id": "0x02040186", "type": "u8", "value": 1 })"));
    // The unprivileged user reads the configurations and writes its output here.
    fs::create_directories(dir / "out");
    fs::permissions(dir / "out", fs::perms::all);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string root = Path("small"), qxhost = cf::QxhostPath(), fill = "dd if=/dev/zero of=" + root +
                                                                                 "/fill bs=4k 2>/dev/null\n";
    fs::create_directories(root);
    const struct {
        const char* who;
        std::string as;  // the command's prefix
    } users[] = {{"root", ""}, {"nobody", "setpriv --reuid=65534 --regid=65534 --clear-groups "}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.who);
        if (!u.as.empty() && !fs::exists("/usr/bin/setpriv")) continue;
        const std::string who = u.who, out = (dir / "out" / (who + ".csv")).string();
        auto teach = [&](const char* config, const std::string& name) {
            return u.as + qxhost + " run " + Path(config) + " --out " + out + " 2>" + (dir / name).string() + "\n";
        };
        // Full before any set is there; then a set taught with room, and full again.
        Process::Options o = Process::With(
            {"--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs -o size=64k,mode=0777 tmpfs " + root + " || exit 9\n" + "export QX_LEARNED_DATA_ROOT=" +
                 root + "\n" + fill + teach("teach.json", who + "-scratch.err") + "rm " + root + "/fill\n" +
                 teach("teach.json", who + "-taught.err") + fill + teach("previous.json", who + "-previous.err") +
                 "exit 0\n"});
        o.program = "/usr/bin/unshare";
        Process r(o);
        ASSERT_EQ(ExitCode(r.Wait()), 0) << r.errors;
        EXPECT_EQ(cf::ReadFile(dir / (who + "-taught.err")), "") << "with room the set is taught";
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.as.empty() ? 0u : 65534u) << "ran as " << who;
        for (const char* name : {"-scratch.err", "-previous.err"}) {
            SCOPED_TRACE(name);
            const std::string errors = cf::ReadFile(dir / (who + name));
            EXPECT_NE(errors.find("objects[0] 'teach': SAFEOP to OP answered 0xA204300C"), std::string::npos)
                << errors;
            EXPECT_NE(errors.find("its learned set " + root + "/Teach.tas: no room in " + root +
                                  " for the partial set (" + std::strerror(ENOSPC) + ": "),
                      std::string::npos)
                << errors;
        }
    }
}

}  // namespace qxhostcommand_test
