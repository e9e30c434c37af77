#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/osservices.h"
#include "framework/registry.h"

// Faults laid on the system calls of a save. These definitions stand before
// the C library's for the whole test program; they pass every call on until
// a test arms a step, which only forked children do.
namespace faults {
enum Step { kNone, kWrite, kFileSync, kRename, kFolderSync };
std::atomic<int> g_step{kNone};
std::atomic<int> g_error{0};      // the step fails with it; 0: the process is killed there; -1: it passes
std::atomic<int> g_interrupts{0}; // the step first fails this often with EINTR
std::atomic<size_t> g_writeCap{0};  // a write takes at most this many bytes; 0: no limit
bool Hit(Step step) {
    if (g_step.load() != step) return false;
    if (g_interrupts.load() > 0) {
        --g_interrupts;
        errno = EINTR;
        return true;
    }
    if (g_error.load() < 0) return false;
    if (g_error.load() == 0) raise(SIGKILL);
    errno = g_error.load();
    return true;
}
template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
bool IsFolder(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace faults

extern "C" ssize_t write(int fd, const void* data, size_t n) {
    static const auto real = faults::Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd > 2 && faults::Hit(faults::kWrite)) return -1;
    const size_t cap = faults::g_writeCap.load();
    return real(fd, data, cap && n > cap ? cap : n);
}
namespace pinned {
void AtFileSync(int fd);
void AtRename();
}  // namespace pinned
extern "C" int fsync(int fd) {
    static const auto real = faults::Next<int (*)(int)>("fsync");
    if (faults::g_step.load() != faults::kNone &&
        faults::Hit(faults::IsFolder(fd) ? faults::kFolderSync : faults::kFileSync))
        return -1;
    pinned::AtFileSync(fd);
    return real(fd);
}
extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = faults::Next<int (*)(const char*, const char*)>("rename");
    if (faults::Hit(faults::kRename)) return -1;
    pinned::AtRename();
    return real(from, to);
}

// Two users' savers held at set points of their saves, in child processes
// of a test: the order of their steps is pinned through words both share.
// Root's saver (kRoot) takes another user's leftover temporary file; that
// user's saver (kOther) then waits for the leftover's lock.
namespace pinned {
enum Role { kNone, kRoot, kOther };
// Each point is passed once: the leftover's inode may come again for a
// file made after it is gone.
struct Shared {
    std::atomic<ino_t> leftover{0};     // the other user's leftover temporary file
    std::atomic<bool> rootHolds{false}; // root's saver has the leftover's lock
    std::atomic<bool> leftoverClosed{false}, otherAtRename{false}, rootAtSync{false}, otherDone{false};
};
Role g_role = kNone;
Shared* g_shared = nullptr;
void WaitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) usleep(1000);
}
ino_t InodeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}
// A process waits for the flock lock of inode `ino` (/proc/locks marks waiters "->").
bool SomeoneWaitsFor(ino_t ino) {
    std::ifstream locks("/proc/locks");
    const std::string tail = ":" + std::to_string(ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
    return false;
}
// Root's saver syncs its own file only once the other user's save is done;
// that save renames only once root's saver is there.
void AtFileSync(int fd) {
    if (g_role == kRoot && !faults::IsFolder(fd) && !g_shared->rootAtSync.exchange(true)) WaitFor(g_shared->otherDone);
}
void AtRename() {
    if (g_role != kOther || g_shared->otherAtRename.exchange(true)) return;
    WaitFor(g_shared->rootAtSync);
}
}  // namespace pinned

// Called once, in the next lock taken, right after it is had.
std::atomic<void (*)()> g_onLock{nullptr};

extern "C" int flock(int fd, int operation) noexcept {
    static const auto real = faults::Next<int (*)(int, int)>("flock");
    const int r = real(fd, operation);
    if (r == 0 && !(operation & LOCK_UN))
        if (const auto hook = g_onLock.exchange(nullptr)) hook();
    using namespace pinned;
    if (g_role == kRoot && r == 0 && !(operation & LOCK_UN) && !g_shared->rootHolds.load() &&
        InodeOf(fd) == g_shared->leftover.load()) {
        g_shared->rootHolds = true;
        while (!SomeoneWaitsFor(g_shared->leftover.load())) usleep(1000);
    }
    return r;
}
extern "C" int close(int fd) {
    static const auto real = faults::Next<int (*)(int)>("close");
    using namespace pinned;
    const bool leftover = g_role == kRoot && fd > 2 && g_shared->rootHolds.load() &&
                          !g_shared->leftoverClosed.load() && InodeOf(fd) == g_shared->leftover.load();
    const int r = real(fd);
    if (leftover) {
        g_shared->leftoverClosed = true;
        WaitFor(g_shared->otherAtRename);
    }
    return r;
}

// Where a process's first registry call asks for its pid, the thread that
// makes it may be armed to wait there until another thread has forked.
namespace firstcall {
thread_local bool t_forkHere = false;
std::atomic<int> g_asked{0}, g_forked{0};
}  // namespace firstcall
extern "C" pid_t getpid() noexcept {
    static const auto real = faults::Next<pid_t (*)()>("getpid");
    if (firstcall::t_forkHere) {
        const int n = ++firstcall::g_asked;
        while (firstcall::g_forked.load() < n) sched_yield();
    }
    return real();
}

namespace {

std::u16string U16(const CountedWString& s) { return std::u16string(s.Buffer(), s.Characters()); }

const char* kVersionKey = "SOFTWARE\\Ostravel\\Quexal3\\3.1";
const char16_t* kSystemKeyW = u"SOFTWARE\\Ostravel\\Quexal3\\System";
const char* kEmptyKey = "SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions";
const char kText[] = "Gr\xc3\xbc\xc3\x9f" "e";
const uint8_t kBlob[] = {0, 0x0A, 0xFF, '\n', ' '};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

long long SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Changes when the file is replaced or written.
std::string Identity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

std::mutex g_traceLock;
std::vector<std::u16string> g_traces;
void CaptureTrace(const char16_t* line) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_traces.emplace_back(line);
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Child processes, forked from a test: each starts with the test's empty
// store and its file, and loads the file as a new process does at first use.
// ---------------------------------------------------------------------------

// Writes of every kind, none flushed; the process then ends normally.
int WriteWithoutFlush() {
    OsRegLoad();
    const CountedWString system(kSystemKeyW);
    int failed = 0;
    if (!RegCreateKeyW(system)) failed |= 1;
    if (OsRegCreateKey(kEmptyKey) != OsRegStatus::Ok) failed |= 2;
    if (!RegWriteDword(QX_REG_SYSTEM_KEY, "SymbolVersion851", 0x1234)) failed |= 4;
    if (!RegWriteValue(QX_REG_SYSTEM_KEY, "Name", QX_REG_SZ, kText, sizeof kText)) failed |= 8;
    if (!RegWriteBinary(QX_REG_SYSTEM_KEY, "Blob", kBlob, sizeof kBlob)) failed |= 16;
    if (!RegWriteDwordW(system, CountedWString(u"Wide"), 7)) failed |= 32;
    return failed;
}

int ReadWritten() {
    if (!OsRegLoad()) return 64;
    int failed = 0;
    uint32_t v = 0;
    if (!RegReadDwordValue(QX_REG_SYSTEM_KEY, "SymbolVersion851", &v) || v != 0x1234) failed |= 1;
    char text[16] = {};
    uint32_t size = sizeof text;
    if (!RegReadString(QX_REG_SYSTEM_KEY, "Name", text, &size) || std::strcmp(text, kText) != 0) failed |= 2;
    uint8_t blob[8] = {};
    size = sizeof blob;
    if (!RegReadBinary(QX_REG_SYSTEM_KEY, "Blob", blob, &size) || size != sizeof kBlob ||
        std::memcmp(blob, kBlob, size) != 0)
        failed |= 4;
    if (!RegReadDwordValue(QX_REG_SYSTEM_KEY, "Wide", &v) || v != 7) failed |= 8;
    if (!OsRegKeyExists(kEmptyKey)) failed |= 16;
    return failed;
}

// A flushed write, then one that is not, then a crash: no exit handling runs.
int FlushThenCrash() {
    OsRegLoad();
    const CountedWString system(kSystemKeyW);
    bool ok = RegCreateKeyW(system) && RegWriteDwordFlushW(system, CountedWString(u"Flushed"), 5) &&
              RegWriteDword(QX_REG_SYSTEM_KEY, "Unflushed", 6);
    _exit(ok ? 0 : 1);
}

int ReadFlushed() {
    if (!OsRegLoad()) return 64;
    uint32_t v = 0;
    int failed = 0;
    if (!RegReadDwordValue(QX_REG_SYSTEM_KEY, "Flushed", &v) || v != 5) failed |= 1;
    if (RegReadDwordValue(QX_REG_SYSTEM_KEY, "Unflushed", &v)) failed |= 2;
    return failed;
}

// Removes what saves killed before their rename left beside file: the
// names of their own (file.tmp-...), which no later save takes back.
void RemoveKilledSavesFiles(const std::string& file) {
    const std::filesystem::path path(file);
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec))
        if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
}

// Runs role in a forked child that then ends normally; its exit code, or -1
// when it did not exit (a hang ends by the watchdog's alarm).
template <class Role>
int RunChild(Role role, unsigned watchdogSeconds = 60) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(watchdogSeconds);
        std::exit(role());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test starts from an empty store that saves to a file of its own.
class OsRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ::testing::TempDir() + "qx_registry_" + std::to_string(getpid()) + ".txt";
        std::remove(file_.c_str());
        OsRegSetStoreFile(file_.c_str());
        OsRegClear();
    }
    void TearDown() override {
        OsRegClear();
        OsRegSetStoreFile(nullptr);
        for (const char* suffix : {"", ".tmp", ".refused", ".refused.2"}) std::remove((file_ + suffix).c_str());
        RemoveKilledSavesFiles(file_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    static void CreateKey(const char* key) { ASSERT_EQ(OsRegCreateKey(key), OsRegStatus::Ok) << key; }
    static void WriteText(const char* key, const char* name, const char* text) {
        ASSERT_TRUE(RegWriteValue(key, name, QX_REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1)));
    }
    // The installed version 3.1 with the given folder values.
    static void Install(std::initializer_list<std::pair<const char*, const char*>> values) {
        CreateKey(kVersionKey);
        WriteText(QX_REG_PRODUCT_KEY, "CurrentVersion", "3.1");
        for (const auto& [name, text] : values) WriteText(kVersionKey, name, text);
    }
    // A folder of the test's own beside the file, for link targets.
    std::string Folder() {
        folder_ = file_ + ".d";
        std::filesystem::create_directory(folder_);
        return folder_;
    }
    std::string file_, folder_;
};

}  // namespace

TEST(OsCountedWString, ConstructionCopyAndLimits) {
    CountedWString sized(10);
    EXPECT_EQ(sized.Length(), 0);
    EXPECT_EQ(sized.Capacity(), 20);
    ASSERT_NE(sized.Buffer(), nullptr);
    EXPECT_EQ(sized.Buffer()[0], 0);

    CountedWString text(u"abc");
    EXPECT_EQ(text.Length(), 6);
    EXPECT_EQ(text.Capacity(), 6);
    CountedWString copy(text);
    EXPECT_NE(copy.Buffer(), text.Buffer());
    EXPECT_EQ(U16(copy), u"abc");
    sized = text;
    EXPECT_EQ(U16(sized), u"abc");
    EXPECT_EQ(sized.Capacity(), 6);

    // Byte counts must fit 16 bits: checked before they are narrowed.
    CountedWString tooBig(40000);
    EXPECT_EQ(tooBig.Capacity(), 0);
    EXPECT_EQ(tooBig.Buffer(), nullptr);
    std::u16string longText(32767, u'x');
    CountedWString largest(longText.c_str());
    EXPECT_EQ(largest.Length(), 65534);
    EXPECT_FALSE(largest.Append(u"y"));
    EXPECT_EQ(largest.Length(), 65534) << "a failed append changes nothing";
    std::u16string tooLong(32768, u'x');
    CountedWString refused(tooLong.c_str());
    EXPECT_EQ(refused.Length(), 0);
    EXPECT_EQ(refused.Buffer(), nullptr);

    text.Clear();
    EXPECT_EQ(text.Length(), 0);
    EXPECT_EQ(text.Buffer(), nullptr);
}

TEST(OsCountedWString, AppendResizeAndAssign) {
    CountedWString s(8);
    ASSERT_TRUE(s.Append(u"abc"));
    EXPECT_EQ(s.Capacity(), 16) << "fits: the buffer stays";
    ASSERT_TRUE(s.Append(CountedWString(u"defghij")));
    EXPECT_EQ(U16(s), u"abcdefghij");
    EXPECT_EQ(s.Capacity(), 20) << "grown to exactly both texts";
    ASSERT_TRUE(s.Append(s));
    EXPECT_EQ(U16(s), u"abcdefghijabcdefghij");
    EXPECT_EQ(s.Buffer()[s.Characters()], 0);

    ASSERT_TRUE(s.Resize(4));
    EXPECT_EQ(U16(s), u"abcd");
    EXPECT_EQ(s.Capacity(), 8);
    ASSERT_TRUE(s.Resize(6));
    EXPECT_EQ(U16(s), u"abcd");
    EXPECT_EQ(s.Capacity(), 12);

    EXPECT_TRUE(s.AssignMultiByte("h\xc3\xa9llo"));
    EXPECT_EQ(U16(s), u"h\u00e9llo");
    EXPECT_FALSE(s.AssignMultiByte("0123456789")) << "cut to the capacity";
    EXPECT_EQ(U16(s), u"012345");
    EXPECT_FALSE(s.AssignMultiByte("bad \xff"));
    EXPECT_EQ(s.Length(), 0);
    CountedWString none;
    EXPECT_FALSE(none.AssignMultiByte("x"));
}

TEST_F(OsRegistry, NumbersTextAndBinaryReadBack) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "MinKepWatchSize", 4096));
    uint32_t v = 0;
    ASSERT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "MinKepWatchSize", &v));
    EXPECT_EQ(v, 4096u);
    v = 0;
    ASSERT_TRUE(RegReadValue("software\\ostravel\\QUEXAL3\\system", "minkepwatchsize", &v)) << "names ignore case";
    EXPECT_EQ(v, 4096u);

    WriteText(QX_REG_SYSTEM_KEY, "Name", "Gr\xc3\xbc\xc3\x9f" "e");
    char text[16];
    uint32_t size = sizeof text;
    ASSERT_TRUE(RegReadString(QX_REG_SYSTEM_KEY, "Name", text, &size));
    EXPECT_STREQ(text, "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(size, 8u) << "UTF-8 length with its NUL";
    uint32_t stored = 0, bytes = 0;
    ASSERT_EQ(OsRegQueryValue(QX_REG_SYSTEM_KEY, "Name", &stored, nullptr, &bytes), OsRegStatus::Ok);
    EXPECT_EQ(bytes, 12u) << "kept as UTF-16 with its NUL";

    // A text that does not fit is a failure, not an empty success.
    size = 7;
    std::memset(text, '#', sizeof text);
    EXPECT_FALSE(RegReadString(QX_REG_SYSTEM_KEY, "Name", text, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(text[7], '#');

    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Blob", blob, sizeof blob));
    uint8_t back[8] = {};
    size = sizeof back;
    ASSERT_TRUE(RegReadBinary(QX_REG_SYSTEM_KEY, "Blob", back, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(back, blob, 5), 0);
    size = 4;
    EXPECT_FALSE(RegReadBinary(QX_REG_SYSTEM_KEY, "Blob", back, &size));

    // Types must match.
    WriteText(QX_REG_SYSTEM_KEY, "Number", "42");
    EXPECT_FALSE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Number", &v));
    size = sizeof text;
    EXPECT_FALSE(RegReadString(QX_REG_SYSTEM_KEY, "MinKepWatchSize", text, &size));
    EXPECT_FALSE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Missing", &v));
}

TEST_F(OsRegistry, WritesNeedAnExistingKey) {
    EXPECT_FALSE(RegWriteDword(QX_REG_SYSTEM_KEY, "LogMessageType", 1));
    EXPECT_FALSE(RegKeyExistsW(CountedWString(u"SOFTWARE\\Ostravel")));
    ASSERT_TRUE(RegCreateKeyW(CountedWString(u"SOFTWARE\\Ostravel\\Quexal3\\System")));
    EXPECT_TRUE(RegKeyExistsW(CountedWString(u"SOFTWARE\\Ostravel")));
    EXPECT_TRUE(RegWriteDwordW(CountedWString(u"SOFTWARE\\Ostravel\\Quexal3\\System"), CountedWString(u"LogMessageType"), 1));
}

TEST_F(OsRegistry, PathComponentsThatCouldLeaveTheStoreAreRefused) {
    const char* badKeys[] = {"..\\x", "SOFTWARE\\..\\x", "SOFTWARE\\a..b", "a/b", "a\\\\b", "\\a", "a\\b\n"};
    for (const char* key : badKeys) {
        EXPECT_FALSE(OsRegValidKeyPath(key)) << key;
        EXPECT_NE(OsRegCreateKey(key), OsRegStatus::Ok) << key;
        char16_t wide[32];
        size_t i = 0;
        for (; key[i]; ++i) wide[i] = static_cast<char16_t>(key[i]);
        wide[i] = 0;
        EXPECT_FALSE(RegCreateKeyW(CountedWString(wide))) << key;
    }
    EXPECT_TRUE(OsRegValidKeyPath("SOFTWARE\\Ostravel\\Quexal3\\3.1\\")) << "one trailing separator";
    CreateKey(QX_REG_SYSTEM_KEY);
    for (const char* name : {"..", "a\\b", "../etc", "x/y"})
        EXPECT_FALSE(RegWriteDword(QX_REG_SYSTEM_KEY, name, 1)) << name;
    uint32_t v;
    EXPECT_FALSE(RegReadDwordValue("..\\x", "v", &v));
}

TEST_F(OsRegistry, SubkeysAndWideReads) {
    CreateKey(QX_REG_SYSTEM_KEY);
    CreateKey(kVersionKey);
    CreateKey("SOFTWARE\\Ostravel\\Quexal3\\System\\SymbolVersions");
    CountedWString product(u"SOFTWARE\\Ostravel\\Quexal3");
    char16_t name[16];
    ASSERT_TRUE(RegEnumSubKeyW(product, 0, name, 16));
    EXPECT_EQ(std::u16string(name), u"3.1");
    ASSERT_TRUE(RegEnumSubKeyW(product, 1, name, 16));
    EXPECT_EQ(std::u16string(name), u"System");
    EXPECT_FALSE(RegEnumSubKeyW(product, 2, name, 16)) << "deeper keys are not listed";
    EXPECT_FALSE(RegEnumSubKeyW(product, 1, name, 6)) << "name does not fit";

    CountedWString key(u"SOFTWARE\\Ostravel\\Quexal3\\System");
    ASSERT_TRUE(RegWriteDwordW(key, CountedWString(u"Level"), 7));
    uint32_t type = 0, value = 0;
    ASSERT_TRUE(RegReadValueW(key, CountedWString(u"Level"), &type, &value, nullptr, 0));
    EXPECT_EQ(type, QX_REG_DWORD);
    EXPECT_EQ(value, 7u);

    const uint32_t fallback = 99;
    type = QX_REG_BINARY;
    value = 0;
    ASSERT_TRUE(RegReadValueW(key, CountedWString(u"Level"), &type, &value, &fallback, sizeof fallback))
        << "of another type: the default";
    EXPECT_EQ(value, 99u);
    value = 0;
    type = 0;
    ASSERT_TRUE(RegReadValueW(key, CountedWString(u"Missing"), &type, &value, &fallback, sizeof fallback));
    EXPECT_EQ(value, 99u);
    EXPECT_FALSE(RegReadValueW(key, CountedWString(u"Missing"), &type, &value, nullptr, 0));
}

TEST_F(OsRegistry, InstallFolderLookups) {
    Install({{"InstallDir", "C:\\Quexal\\3.1\\"}});
    using Lookup = bool (*)(char*, uint32_t*) noexcept;
    struct {
        Lookup lookup;
        const char* expected;
    } cases[] = {
        {GetBootDir, "C:\\Quexal\\3.1\\Boot\\"},
        {GetBootRepositoryDir, "C:\\Quexal\\3.1\\Boot\\Repository\\"},
        {GetInstallDir, "C:\\Quexal\\3.1\\"},
        {GetTargetDir, "C:\\Quexal\\3.1\\Target\\"},
        {GetDriverAutoLoadDir, "C:\\Quexal\\3.1\\Driver\\AutoLoad\\"},
    };
    for (const auto& c : cases) {
        char out[64];
        uint32_t size = sizeof out;
        ASSERT_TRUE(c.lookup(out, &size)) << c.expected;
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(size, std::strlen(c.expected) + 1);
    }

    // An earlier pair wins; one that does not fit gives way to the next.
    WriteText(kVersionKey, "BootDir", "D:\\A\\Very\\Long\\Boot\\Folder\\");
    char out[64];
    uint32_t size = sizeof out;
    ASSERT_TRUE(GetBootDir(out, &size));
    EXPECT_STREQ(out, "D:\\A\\Very\\Long\\Boot\\Folder\\");
    size = 21;
    ASSERT_TRUE(GetBootDir(out, &size));
    EXPECT_STREQ(out, "C:\\Quexal\\3.1\\Boot\\");
    size = 19;
    EXPECT_FALSE(GetBootDir(out, &size));

    CountedWString wide(u"=>");
    ASSERT_TRUE(GetTargetDirW(wide));
    EXPECT_EQ(U16(wide), u"=>C:\\Quexal\\3.1\\Target\\");
    CountedWString boot;
    ASSERT_TRUE(GetBootDirW(boot));
    EXPECT_EQ(U16(boot), u"D:\\A\\Very\\Long\\Boot\\Folder\\");
}

TEST_F(OsRegistry, LookupsWithoutAnInstalledVersionFail) {
    CreateKey(kVersionKey);
    WriteText(kVersionKey, "InstallDir", "C:\\Quexal\\3.1\\");
    char out[64];
    uint32_t size = sizeof out;
    EXPECT_FALSE(GetBootDir(out, &size));
    CountedWString wide;
    EXPECT_FALSE(GetDriverAutoLoadDirW(wide));
    WriteText(QX_REG_PRODUCT_KEY, "CurrentVersion", "..\\..");
    EXPECT_FALSE(GetBootDir(out, &size)) << "a version that leaves the product key";
}

TEST_F(OsRegistry, SavedStoreLoadsBack) {
    Install({{"InstallDir", "C:\\Quexal\\3.1\\"}});
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "LogMessageType", 0xDEADBEEF));
    const uint8_t blob[3] = {0, 0x0A, 0xFF};
    ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Odd name = x", blob, sizeof blob));
    ASSERT_TRUE(OsRegSave());

    OsRegClear();
    uint32_t v = 0;
    EXPECT_FALSE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "LogMessageType", &v));
    ASSERT_TRUE(OsRegLoad());
    ASSERT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "LogMessageType", &v));
    EXPECT_EQ(v, 0xDEADBEEFu);
    uint8_t back[3];
    uint32_t size = sizeof back;
    ASSERT_TRUE(RegReadBinary(QX_REG_SYSTEM_KEY, "odd NAME = x", back, &size));
    EXPECT_EQ(std::memcmp(back, blob, 3), 0);
    char out[64];
    size = sizeof out;
    ASSERT_TRUE(GetBootDir(out, &size));
    EXPECT_STREQ(out, "C:\\Quexal\\3.1\\Boot\\");

    // A flushed write reaches the file.
    ASSERT_TRUE(RegWriteDwordFlushW(CountedWString(u"SOFTWARE\\Ostravel\\Quexal3\\System"), CountedWString(u"Flushed"), 5));
    OsRegClear();
    ASSERT_TRUE(OsRegLoad());
    ASSERT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Flushed", &v));
    EXPECT_EQ(v, 5u);
}

TEST_F(OsRegistry, BrokenFilesLeaveTheStoreAsItWas) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Kept", 1));
    const char* broken[] = {
        "not a registry\n",
        "QxRegistry 1\nK ..\\x\nV 4 6869 01000000\n",
        "QxRegistry 1\nV 4 6869 01000000\n",
        "QxRegistry 1\nK A\nV 4 2e2e2f78 01000000\n",
        "QxRegistry 1\nK A\nV 4 6869 0g\n",
        "QxRegistry 1\nK A\nV x 6869 00\n",
    };
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        g_traces.clear();
    }
    DebugTraceSink previous = SetDebugTraceSink(CaptureTrace);
    for (const char* text : broken) {
        FILE* f = std::fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        EXPECT_FALSE(OsRegLoad()) << text;
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Kept", &v)) << text;
    }
    SetDebugTraceSink(previous);
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        EXPECT_EQ(g_traces.size(), std::size(broken)) << "each refusal is traced";
    }
    std::remove(file_.c_str());
    EXPECT_FALSE(OsRegLoad()) << "no file";
    OsRegSetStoreFile(nullptr);
    EXPECT_FALSE(OsRegSave()) << "no file named";
}

TEST_F(OsRegistry, WritesReachTheFileWhenTheProcessEnds) {
    ASSERT_EQ(RunChild(WriteWithoutFlush), 0);
    EXPECT_EQ(RunChild(ReadWritten), 0) << "bits of the values missing in a new process";

    // Writes made for one file go there when another is named.
    ASSERT_TRUE(OsRegLoad());
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Switched", 9));
    std::string other = file_ + ".tmp";
    OsRegSetStoreFile(other.c_str());
    OsRegSetStoreFile(file_.c_str());
    OsRegClear();
    ASSERT_TRUE(OsRegLoad());
    uint32_t v = 0;
    EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Switched", &v));
    EXPECT_EQ(v, 9u);
}

TEST_F(OsRegistry, AFlushedWriteSurvivesACrash) {
    ASSERT_EQ(RunChild(FlushThenCrash), 0);
    EXPECT_EQ(RunChild(ReadFlushed), 0) << "1: the flushed value is missing, 2: an unflushed one is there";
}

TEST_F(OsRegistry, TheStoreNeverGrowsBeyondWhatLoads) {
    CreateKey(QX_REG_SYSTEM_KEY);
    // Fill it: values of 1 MiB, then ever smaller ones, until not even an empty one fits.
    std::vector<uint8_t> data(OS_REG_MAX_DATA);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    int count = 0;
    for (uint32_t size = OS_REG_MAX_DATA;;) {
        std::string name = "Blob" + std::to_string(count);
        OsRegStatus status = OsRegSetValue(QX_REG_SYSTEM_KEY, name.c_str(), QX_REG_BINARY, data.data(), size);
        if (status == OsRegStatus::Ok) {
            ++count;
            continue;
        }
        ASSERT_EQ(status, OsRegStatus::Full) << name << " of " << size << " bytes";
        if (size == 0) break;
        size /= 2;
    }
    ASSERT_TRUE(OsRegFlush());
    const long long full = SizeOf(file_);
    EXPECT_LE(full, static_cast<long long>(OS_REG_MAX_FILE));
    EXPECT_GT(full, static_cast<long long>(OS_REG_MAX_FILE) - 64) << "filled to the limit";
    const std::string saved = Identity(file_);

    // Nothing that grows the store goes in, and the file stays as it was.
    EXPECT_EQ(OsRegSetValue(QX_REG_SYSTEM_KEY, "One", QX_REG_DWORD, &count, 4), OsRegStatus::Full);
    EXPECT_FALSE(RegWriteDword(QX_REG_SYSTEM_KEY, "One", 1));
    EXPECT_FALSE(RegWriteDwordFlushW(CountedWString(kSystemKeyW), CountedWString(u"One"), 1));
    EXPECT_EQ(OsRegCreateKey("SOFTWARE\\More"), OsRegStatus::Full);
    EXPECT_FALSE(RegCreateKeyW(CountedWString(u"SOFTWARE\\More")));
    EXPECT_EQ(Identity(file_), saved);
    // A value replaced by one of its own size still fits.
    EXPECT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Blob0", data.data(), OS_REG_MAX_DATA));

    // What was saved loads back, all of it.
    OsRegClear();
    ASSERT_TRUE(OsRegLoad());
    std::vector<uint8_t> back(OS_REG_MAX_DATA);
    uint32_t size = OS_REG_MAX_DATA;
    ASSERT_TRUE(RegReadBinary(QX_REG_SYSTEM_KEY, "Blob0", back.data(), &size));
    EXPECT_EQ(back, data);
    size = OS_REG_MAX_DATA;
    EXPECT_TRUE(RegReadBinary(QX_REG_SYSTEM_KEY, ("Blob" + std::to_string(count - 1)).c_str(), back.data(), &size));
    EXPECT_FALSE(RegReadBinary(QX_REG_SYSTEM_KEY, ("Blob" + std::to_string(count)).c_str(), back.data(), &size));
}

TEST_F(OsRegistry, ARefusedFileIsKeptAside) {
    DebugTraceSink previous = SetDebugTraceSink(CaptureTrace);
    // Over the limit: the next process starts empty, and its save does not
    // replace the file but moves it aside first.
    {
        std::ofstream(file_, std::ios::binary) << "QxRegistry 1\n";
    }
    ASSERT_EQ(truncate(file_.c_str(), static_cast<off_t>(OS_REG_MAX_FILE) + 1), 0);
    ASSERT_EQ(RunChild(WriteWithoutFlush), 0);
    EXPECT_EQ(SizeOf(file_ + ".refused"), static_cast<long long>(OS_REG_MAX_FILE) + 1);
    EXPECT_EQ(RunChild(ReadWritten), 0);

    // A file that is not a registry: untouched until a save would replace it,
    // then kept beside the first one, which stays as it was.
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        g_traces.clear();
    }
    WriteAll(file_, "not a registry\n");
    EXPECT_FALSE(OsRegLoad());
    EXPECT_EQ(ReadAll(file_), "not a registry\n");
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDwordFlushW(CountedWString(kSystemKeyW), CountedWString(u"New"), 1));
    SetDebugTraceSink(previous);
    EXPECT_EQ(ReadAll(file_ + ".refused.2"), "not a registry\n");
    EXPECT_EQ(SizeOf(file_ + ".refused"), static_cast<long long>(OS_REG_MAX_FILE) + 1);
    OsRegClear();
    ASSERT_TRUE(OsRegLoad());
    uint32_t v = 0;
    EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "New", &v));

    std::lock_guard<std::mutex> lk(g_traceLock);
    ASSERT_EQ(g_traces.size(), 2u);
    EXPECT_NE(g_traces[0].find(Widen("\"" + file_ + "\" not loaded")), std::u16string::npos);
    EXPECT_NE(g_traces[1].find(Widen("kept as \"" + file_ + ".refused.2\"")), std::u16string::npos);
}

// Every name a refused file could be moved to is taken: the store is never
// saved over it, and naming another file lets saves go on.
TEST_F(OsRegistry, ARefusedFileThatCannotBeMovedIsNeverSavedOver) {
    std::vector<std::string> taken;
    for (int n = 1; n <= 100; ++n) {
        taken.push_back(file_ + ".refused" + (n > 1 ? "." + std::to_string(n) : ""));
        WriteAll(taken.back(), "taken\n");
    }
    WriteAll(file_, "not a registry\n");
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        g_traces.clear();
    }
    DebugTraceSink previous = SetDebugTraceSink(CaptureTrace);
    EXPECT_FALSE(OsRegLoad());
    CreateKey(QX_REG_SYSTEM_KEY);
    EXPECT_FALSE(RegWriteDwordFlushW(CountedWString(kSystemKeyW), CountedWString(u"New"), 1));
    EXPECT_FALSE(OsRegSave()) << "still stuck";
    EXPECT_EQ(ReadAll(file_), "not a registry\n");
    for (const std::string& name : taken) EXPECT_EQ(ReadAll(name), "taken\n") << name;
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        ASSERT_FALSE(g_traces.empty());
        EXPECT_NE(g_traces.back().find(u"cannot be moved aside"), std::u16string::npos);
    }

    const std::string other = file_ + ".other";
    OsRegSetStoreFile(other.c_str());
    SetDebugTraceSink(previous);
    EXPECT_TRUE(OsRegSave()) << "another file named";
    EXPECT_GT(SizeOf(other), 0);
    for (const std::string& name : taken) std::remove(name.c_str());
    std::remove(other.c_str());
}

namespace {
// A process that keeps flushing the same file with a large value of its own,
// as the user `uid` (when it is not this process's).
char g_saver = 'a';
uid_t g_saverUid = 0;
int SaveOften() {
    if (g_saverUid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(g_saverUid, g_saverUid, g_saverUid) != 0 ||
                                    setresuid(g_saverUid, g_saverUid, g_saverUid) != 0))
        return 3;
    if (!OsRegLoad()) return 4;
    const CountedWString system(kSystemKeyW);
    if (!RegCreateKeyW(system)) return 1;
    std::vector<uint8_t> data(96 * 1024, static_cast<uint8_t>(g_saver));
    const std::string name = std::string("Data") + g_saver;
    for (int round = 0; round < 60; ++round) {
        data[0] = static_cast<uint8_t>(round);
        if (!RegWriteBinary(QX_REG_SYSTEM_KEY, name.c_str(), data.data(), static_cast<uint32_t>(data.size())) ||
            !RegWriteDwordFlushW(system, CountedWString(u"Round"), static_cast<uint32_t>(round)))
            return 2;
    }
    return 0;
}
// Loads the file over and over while the savers run: every load must take it.
int LoadOften() {
    for (int round = 0; round < 200; ++round)
        if (!OsRegLoad()) return 1;
    return 0;
}
}  // namespace

// Savers of one user, and savers of two users (root and nobody, in a folder
// both may write), flushing one file at once beside a loader: every flush
// answers true, every load takes the file whole, and no temporary file is
// left behind.
TEST_F(OsRegistry, ProcessesSavingOneFileAtOnceNeverLeaveItTorn) {
    constexpr uid_t kNobody = 65534;
    const uid_t me = geteuid();
    struct Case {
        const char* what;
        std::vector<std::pair<char, uid_t>> savers;
    } cases[] = {
        {"two savers of one user", {{'a', me}, {'b', me}}},
        {"savers of two users", {{'a', 0}, {'b', 0}, {'c', kNobody}, {'d', kNobody}}},
    };
    for (const Case& c : cases) {
        if (c.savers.back().second != me && me != 0) continue;
        SCOPED_TRACE(c.what);
        const std::string folder = file_ + "." + c.savers.back().first;
        const std::string file = folder + "/reg.txt";
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        OsRegSetStoreFile(file.c_str());
        OsRegClear();
        CreateKey(QX_REG_SYSTEM_KEY);
        ASSERT_TRUE(OsRegSave());
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        std::fflush(nullptr);
        std::vector<pid_t> children;
        std::vector<std::pair<char, uid_t>> runs = c.savers;
        runs.emplace_back('r', me);  // the loader
        for (const auto& [who, uid] : runs) {
            g_saver = who;
            g_saverUid = uid;
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(120);
                std::_Exit(who == 'r' ? LoadOften() : SaveOften());
            }
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << pid << " status " << status << " (2: a flush failed, 1 of the loader: a load failed)";
        }
        OsRegClear();
        EXPECT_TRUE(OsRegLoad());
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename(), "reg.txt") << "left behind: " << entry.path();
        std::filesystem::remove_all(folder);
    }
}

// ---------------------------------------------------------------------------
// A file that cannot be read now, forks, killed saves and links
// ---------------------------------------------------------------------------
namespace {

constexpr uint32_t kKeptValue = 0x4B455054;
constexpr int kBlobs = 1;  // 1 MiB each: a file of 2 MiB in hex

// A store of kBlobs large values and one number, saved to the file.
void SaveLargeStore() {
    ASSERT_EQ(OsRegCreateKey(QX_REG_SYSTEM_KEY), OsRegStatus::Ok);
    std::vector<uint8_t> data(OS_REG_MAX_DATA, 0x5A);
    for (int i = 0; i < kBlobs; ++i)
        ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, ("Blob" + std::to_string(i)).c_str(), data.data(),
                                   static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Kept", kKeptValue));
    ASSERT_TRUE(OsRegSave());
}

bool HoldsLargeStore() {
    uint32_t v = 0;
    if (!RegReadDwordValue(QX_REG_SYSTEM_KEY, "Kept", &v) || v != kKeptValue) return false;
    uint32_t type = 0, size = 0;
    return OsRegQueryValue(QX_REG_SYSTEM_KEY, ("Blob" + std::to_string(kBlobs - 1)).c_str(), &type, nullptr,
                           &size) == OsRegStatus::Ok &&
           size == OS_REG_MAX_DATA;
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// Ways a first call finds the file unreadable for a while; each is undone by
// the same child later.
struct Shortage {
    const char* what;
    OsRegStatus status;  // what the first call answers
    bool (*apply)(const std::string& file);
    void (*undo)(const std::string& file);
};

rlimit g_savedLimit;

bool NoDescriptors(const std::string&) {
    // The lowest free descriptor becomes the limit: the next open fails.
    const int probe = open("/dev/null", O_RDONLY);
    if (probe < 0 || getrlimit(RLIMIT_NOFILE, &g_savedLimit) != 0) return false;
    close(probe);
    rlimit low = g_savedLimit;
    low.rlim_cur = static_cast<rlim_t>(probe);
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
}
void DescriptorsBack(const std::string&) { setrlimit(RLIMIT_NOFILE, &g_savedLimit); }

// Address space for a few MiB more than the process maps now, all of it
// and whatever the heap holds free taken, but for a little for small blocks.
std::vector<void*> g_hoard;
bool NoMemory(const std::string&) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    if (!(statm >> pages) || getrlimit(RLIMIT_AS, &g_savedLimit) != 0) return false;
    g_hoard.reserve(1 << 16);
    rlimit low = g_savedLimit;
    low.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    if (setrlimit(RLIMIT_AS, &low) != 0) return false;
    while (g_hoard.size() < g_hoard.capacity())
        if (void* p = std::malloc(64 << 10)) {
            g_hoard.push_back(p);
        } else {
            break;
        }
    for (int i = 0; i < 8 && !g_hoard.empty(); ++i) {
        std::free(g_hoard.back());
        g_hoard.pop_back();
    }
    return g_hoard.size() < g_hoard.capacity();
}
void MemoryBack(const std::string&) {
    for (void* p : g_hoard) std::free(p);
    g_hoard.clear();
    setrlimit(RLIMIT_AS, &g_savedLimit);
}

bool NoPermission(const std::string& file) {
    if (chmod(file.c_str(), 0600) != 0) return false;
    if (geteuid() == 0) return seteuid(65534) == 0;  // root reads anything
    return chmod(file.c_str(), 0) == 0;
}
void PermissionBack(const std::string& file) {
    if (seteuid(0) != 0) chmod(file.c_str(), 0600);
}

}  // namespace

// A file that exists but cannot be read at the first call is no bad file: no
// value is read or written meanwhile, nothing is saved over it or moved
// aside, and the next call after the shortage loads it.
TEST_F(OsRegistry, AFileUnreadableForAWhileIsRetriedAndNeverSavedOver) {
    SaveLargeStore();
    const Shortage shortages[] = {
        {"no descriptors", OsRegStatus::NotLoaded, NoDescriptors, DescriptorsBack},
        {"no memory", OsRegStatus::NoMemory, NoMemory, MemoryBack},
        {"no permission", OsRegStatus::NotLoaded, NoPermission, PermissionBack},
    };
    for (const Shortage& c : shortages) {
        SCOPED_TRACE(c.what);
        if (c.apply == NoMemory && UnderSanitizer()) continue;  // the sanitizer's own mappings pass any such limit
        const std::string before = Identity(file_);
        const int failed = RunChild([&] {
            if (!c.apply(file_)) return 128;
            int bits = 0;
            uint32_t type = 0, size = 0;
            if (OsRegQueryValue(QX_REG_SYSTEM_KEY, "Kept", &type, nullptr, &size) != c.status) bits |= 1;
            if (OsRegSetValue(QX_REG_SYSTEM_KEY, "New", QX_REG_DWORD, &kKeptValue, 4) == OsRegStatus::Ok) bits |= 2;
            if (OsRegFlush() || OsRegSave()) bits |= 4;
            if (OsRegCreateKey("SOFTWARE\\Other") == OsRegStatus::Ok) bits |= 8;
            c.undo(file_);
            if (Identity(file_) != before) bits |= 16;
            if (!HoldsLargeStore()) bits |= 32;
            if (!RegWriteDword(QX_REG_SYSTEM_KEY, "New", 1) || !OsRegFlush()) bits |= 64;
            return bits;
        });
        if (failed == 128) {
            std::printf("%s: cannot be arranged on this machine\n", c.what);
            continue;
        }
        EXPECT_EQ(failed, 0) << "1: first answer, 2-8: a write or save went through, 16: the file changed, "
                                "32: not loaded afterwards, 64: no save afterwards";
        EXPECT_FALSE(std::filesystem::exists(file_ + ".refused")) << "no bad file";
        OsRegClear();
        ASSERT_TRUE(OsRegLoad());
        EXPECT_TRUE(HoldsLargeStore());
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "New", &v)) << "the write after the shortage";
        EXPECT_FALSE(OsRegKeyExists("SOFTWARE\\Other"));
        ASSERT_EQ(OsRegSetValue(QX_REG_SYSTEM_KEY, "New", QX_REG_DWORD, &kKeptValue, 0), OsRegStatus::Ok);
        ASSERT_TRUE(OsRegSave());
        OsRegClear();
    }
}

// A child of a fork starts over from the file: what its parent had not saved
// is neither read nor saved by it, and it saves only when it made calls.
TEST_F(OsRegistry, AChildOfAForkNeverSavesItsParentsWrites) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "A", 1));
    ASSERT_TRUE(OsRegFlush());
    for (const bool childCalls : {false, true}) {
        SCOPED_TRACE(childCalls ? "the child reads and writes" : "the child makes no call");
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "A", 2));  // not saved
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(100);
            if (!childCalls) std::exit(0);
            uint32_t v = 0;
            if (!RegReadDwordValue(QX_REG_SYSTEM_KEY, "A", &v) || v != 3) std::exit(1);  // the file's, not 2
            std::exit(RegWriteDword(QX_REG_SYSTEM_KEY, "Child", 5) ? 0 : 2);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "A", 3));
        ASSERT_TRUE(OsRegFlush());
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[0]);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        OsRegClear();
        ASSERT_TRUE(OsRegLoad());
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "A", &v));
        EXPECT_EQ(v, 3u) << "the parent's flushed write stands";
        EXPECT_EQ(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Child", &v), childCalls) << "the child's own write";
    }
}

// A fork while a save holds its temporary file's lock: the child's copy of
// the descriptor shares that lock, and its own save must not wait for it.
pid_t g_lockChild = -1;
TEST_F(OsRegistry, AChildForkedWhileASaveHoldsItsLockSavesToo) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "A", 1));
    g_lockChild = -1;
    g_onLock = [] {
        std::fflush(nullptr);
        g_lockChild = fork();
        if (g_lockChild == 0) {
            alarm(60);  // a child that waits for ever ends by it
            // Its copy starts over from the file, which this first save has not made yet.
            if (OsRegCreateKey(QX_REG_SYSTEM_KEY) != OsRegStatus::Ok || !RegWriteDword(QX_REG_SYSTEM_KEY, "Child", 2))
                std::_Exit(1);
            std::_Exit(OsRegFlush() ? 0 : 2);
        }
    };
    EXPECT_TRUE(OsRegFlush());
    g_onLock = nullptr;
    ASSERT_GT(g_lockChild, 0);
    int status = 0;
    ASSERT_EQ(waitpid(g_lockChild, &status, 0), g_lockChild);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " (1: no write, 2: no save, else ended by its watchdog: it waited for the lock its copy holds)";
}

// Forks while another thread keeps writing and saving: every child finds the
// store usable (no lock left held) and ends normally.
TEST_F(OsRegistry, AForkDuringACallLeavesTheChildAWorkingStore) {
#if defined(__SANITIZE_ADDRESS__)
    // This sanitizer's allocator and leak check are not fork-safe while
    // another thread runs: the child can hang in them, not in the store.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    CreateKey(QX_REG_SYSTEM_KEY);
    std::vector<uint8_t> data(64 * 1024, 1);
    ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Data", data.data(), static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(OsRegFlush());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t round = 0; !stop; ++round) {
            RegWriteDword(QX_REG_SYSTEM_KEY, "Round", round);
            OsRegFlush();
        }
    });
    int hung = 0;
    for (int i = 0; i < 32 && hung == 0; ++i) {
        const int code = RunChild(
            [] {
                uint32_t type = 0, size = 0;
                return OsRegQueryValue(QX_REG_SYSTEM_KEY, "Data", &type, nullptr, &size) == OsRegStatus::Ok &&
                               RegWriteDword(QX_REG_SYSTEM_KEY, "Child", 1) && OsRegFlush()
                           ? 0
                           : 1;
            },
            10);
        hung += code != 0;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(hung, 0);
    OsRegClear();
    EXPECT_TRUE(OsRegLoad());
}

namespace {
// A process running role(ready): `kill` is the one to kill, `wait` the one to
// wait for (the same unless it runs in a pid namespace of its own).
struct Spawned {
    pid_t wait = -1, kill = -1;
};
// With ownPidSpace, role runs as pid 1 of a fresh pid namespace; kill is -1
// when this machine does not let a process make one.
Spawned Spawn(int (*role)(int), int ready, bool ownPidSpace) {
    std::fflush(nullptr);
    int pids[2];
    if (pipe(pids) != 0) return {};
    const pid_t outer = fork();
    if (outer == 0) {
        alarm(60);
        close(pids[0]);
        if (!ownPidSpace) _exit(role(ready));
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(120);
        const pid_t inner = fork();
        if (inner == 0) {
            alarm(60);
            _exit(getpid() == 1 ? role(ready) : 121);
        }
        if (inner < 0 || write(pids[1], &inner, sizeof inner) != sizeof inner) _exit(122);
        int status = 0;
        if (waitpid(inner, &status, 0) != inner) _exit(123);
        if (WIFSIGNALED(status)) raise(WTERMSIG(status));
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
    }
    close(pids[1]);
    Spawned s{outer, ownPidSpace ? -1 : outer};
    pid_t inner = -1;
    if (outer > 0 && ownPidSpace && read(pids[0], &inner, sizeof inner) == sizeof inner) s.kill = inner;
    close(pids[0]);
    return s;
}
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
// Saves over and over, after telling `ready` it has started.
int SaveForever(int ready) {
    if (!OsRegLoad()) return 1;
    if (write(ready, "r", 1) != 1) return 2;
    for (uint32_t round = 0;; ++round)
        if (!RegWriteDword(QX_REG_SYSTEM_KEY, "Round", round) || !OsRegFlush()) return 3;
}
int SaveOnce(int) {
    if (!OsRegLoad()) return 1;
    return RegWriteDword(QX_REG_SYSTEM_KEY, "Next", 1) && OsRegFlush() ? 0 : 2;
}
}  // namespace

// Saves killed at random moments, each in a process with the same pid (pid 1
// of a fresh pid namespace where this machine allows one): the file always
// loads, and the next process's save is never blocked by what a killed one
// left behind.
TEST_F(OsRegistry, WhatAKilledSaveLeavesNeverBlocksTheNextSave) {
    CreateKey(QX_REG_SYSTEM_KEY);
    std::vector<uint8_t> data(OS_REG_MAX_DATA / 4, 7);
    ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Data", data.data(), static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(OsRegFlush());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(OsRegFlush());
    const auto span = std::chrono::steady_clock::now() - start;

    // A leftover as a killed save leaves it, then one that is a link: neither
    // blocks a save, and the link's target is never written.
    WriteAll(file_ + ".tmp", "QxRegistry 1\nK half");
    EXPECT_TRUE(OsRegFlush());
    const std::string victim = Folder() + "/victim";
    WriteAll(victim, "keep");
    std::filesystem::create_symlink(victim, file_ + ".tmp");
    EXPECT_TRUE(OsRegFlush());
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file_ + ".tmp")));

    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 3);
    bool ownPidSpace = true;
    int leftovers = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        Spawned saver = Spawn(SaveForever, ready[1], ownPidSpace);
        if (saver.kill < 0) {
            ASSERT_EQ(Wait(saver.wait), 120) << "no pid namespace here: plain children";
            ownPidSpace = false;
            saver = Spawn(SaveForever, ready[1], false);
        }
        ASSERT_GT(saver.kill, 0);
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        usleep(static_cast<useconds_t>(delay(random)));
        kill(saver.kill, SIGKILL);
        EXPECT_EQ(Wait(saver.wait), -1);
        leftovers += std::filesystem::exists(file_ + ".tmp");
        OsRegClear();
        EXPECT_TRUE(OsRegLoad()) << "a torn file";
        const Spawned next = Spawn(SaveOnce, -1, ownPidSpace);
        EXPECT_EQ(Wait(next.wait), 0) << "the next save failed";
        EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
    }
    std::printf("killed saves: %d of 8 left a temporary file (%s)\n", leftovers,
                ownPidSpace ? "each as pid 1 of its own pid namespace" : "plain children");
    OsRegClear();
    ASSERT_TRUE(OsRegLoad());
    uint32_t v = 0;
    EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Next", &v));
}

// A registry file that is a link stays one: the file it leads to (through a
// chain, or not there yet) is replaced, a refused one is kept aside beside it.
TEST_F(OsRegistry, ALinkIsFollowedAndItsTargetReplaced) {
    const std::string folder = Folder();
    struct Case {
        const char* what;
        std::string target;     // where the values must land
        std::string linkText;   // what file_ points to
        std::string also;       // a second link in the chain, when not empty
        const char* contents;   // the target's text before, null: none
    } cases[] = {
        {"relative", folder + "/reg.txt", std::filesystem::path(folder).filename().string() + "/reg.txt", "", ""},
        {"absolute", folder + "/reg.txt", folder + "/reg.txt", "", ""},
        {"a chain", folder + "/reg.txt", folder + "/middle", folder + "/middle", ""},
        {"dangling", folder + "/new.txt", folder + "/new.txt", "", nullptr},
        {"a refused target", folder + "/reg.txt", folder + "/reg.txt", "", "not a registry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsRegClear();
        std::filesystem::remove(file_);
        for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove(e.path());
        if (c.contents && *c.contents) {
            WriteAll(c.target, c.contents);
        } else if (c.contents) {
            OsRegSetStoreFile(c.target.c_str());
            CreateKey(QX_REG_SYSTEM_KEY);
            ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Old", 1));
            ASSERT_TRUE(OsRegSave());
            OsRegSetStoreFile(file_.c_str());
            OsRegClear();
        }
        if (!c.also.empty()) std::filesystem::create_symlink("reg.txt", c.also);
        std::filesystem::create_symlink(c.linkText, file_);
        const bool refused = c.contents && *c.contents;
        EXPECT_EQ(OsRegLoad(), c.contents && !refused);
        CreateKey(QX_REG_SYSTEM_KEY);
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "New", 2));
        ASSERT_TRUE(OsRegFlush());
        EXPECT_TRUE(std::filesystem::is_symlink(file_)) << "the link stays";
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(c.target)));
        if (!c.also.empty()) {
            EXPECT_TRUE(std::filesystem::is_symlink(c.also));
        }
        if (refused) {
            EXPECT_EQ(ReadAll(c.target + ".refused"), c.contents);
        }
        EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
        EXPECT_FALSE(std::filesystem::exists(c.target + ".tmp"));
        OsRegClear();
        OsRegSetStoreFile(c.target.c_str());
        ASSERT_TRUE(OsRegLoad());
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "New", &v));
        EXPECT_EQ(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Old", &v), c.contents && !refused);
        OsRegSetStoreFile(file_.c_str());
    }
}

// What stands at the file's name when a save comes (planted after the load,
// or where a link now leads) is replaced only when it is a plain file: a
// FIFO, a folder or a loop stays as it is, the save answers false and leaves
// no temporary file.
TEST_F(OsRegistry, ASaveReplacesOnlyAPlainFile) {
    const std::string folder = Folder();
    const std::string fifo = folder + "/fifo", dir = folder + "/dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string linkTo;   // file_ becomes a link to it; empty: a FIFO at file_ itself
        std::string planted;  // what must stay as it was
    } cases[] = {
        {"a FIFO in the file's place", "", file_},
        {"a link to a FIFO", fifo, fifo},
        {"a link to a folder", dir, dir},
        {"a link to itself", file_, file_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file_);
        const int flushed = RunChild(
            [&] {
                OsRegLoad();  // no file yet: the store stands for a new one
                if (OsRegCreateKey(QX_REG_SYSTEM_KEY) != OsRegStatus::Ok || !RegWriteDword(QX_REG_SYSTEM_KEY, "A", 1))
                    return 2;
                const bool planted = c.linkTo.empty() ? mkfifo(file_.c_str(), 0600) == 0
                                                      : symlink(c.linkTo.c_str(), file_.c_str()) == 0;
                if (!planted) return 3;
                const bool saved = OsRegFlush();
                _exit(saved ? 1 : 0);  // no save at the end either
            },
            10);
        EXPECT_EQ(flushed, 0) << "1: saved over it, -1: hung";
        const auto type = std::filesystem::symlink_status(c.planted).type();
        EXPECT_EQ(type, c.planted == dir    ? std::filesystem::file_type::directory
                        : c.planted == fifo || c.linkTo.empty() ? std::filesystem::file_type::fifo
                                                               : std::filesystem::file_type::symlink);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.planted + ".tmp")));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file_ + ".tmp")));
        std::filesystem::remove(file_);
    }
}

// ---------------------------------------------------------------------------
// What another process or user may leave at the temporary name, the file's
// mode and owner, forks from a trace sink and clones without fork handlers
// ---------------------------------------------------------------------------
namespace {

// A child that writes one value and flushes; the flush's result, or -1 when
// it did not end within the watchdog's time.
int FlushInChild() {
    return RunChild([] { return RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 2) && OsRegFlush() ? 1 : 0; }, 10);
}

uint32_t StepValue() {
    uint32_t v = 0;
    OsRegClear();
    if (!OsRegLoad() || !RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v)) return 0;
    return v;
}

bool RunsAsRoot() { return geteuid() == 0; }

}  // namespace

namespace {
int g_lockedTemp = -1;  // a planted file held locked while a save runs
}  // namespace

// Whatever lies at "<file>.tmp" is never written, truncated or waited on
// unless it is a plain file of this user with no other name; what can be
// taken back is, and the save goes on, through a name of its own where it
// cannot be.
TEST_F(OsRegistry, TheTemporaryNameHoldsOnlyTheSavesOwnFile) {
    const std::string folder = Folder();
    const std::string temp = file_ + ".tmp";
    const std::string victim = folder + "/victim";
    struct Case {
        const char* what;
        bool (*plant)(const std::string& temp, const std::string& victim);
        bool saves;
    } cases[] = {
        {"a FIFO nobody reads", [](const std::string& t, const std::string&) { return mkfifo(t.c_str(), 0600) == 0; },
         true},
        {"a second name of another file",
         [](const std::string& t, const std::string& v) { return link(v.c_str(), t.c_str()) == 0; }, true},
        {"a file of another user",
         [](const std::string& t, const std::string&) {
             WriteAll(t, "theirs");
             return RunsAsRoot() && chown(t.c_str(), 65534, 65534) == 0 && chmod(t.c_str(), 0666) == 0;
         },
         true},
        // Neither usable nor to be taken back: the save writes through a name of its own.
        {"a folder", [](const std::string& t, const std::string&) { return mkdir(t.c_str(), 0700) == 0; }, true},
        // Its holder may never let go: not waited for, the save writes through a name of its own.
        {"a file of another user that someone holds locked",
         [](const std::string& t, const std::string&) {
             WriteAll(t, "theirs");
             if (!RunsAsRoot() || chown(t.c_str(), 65534, 65534) != 0) return false;
             g_lockedTemp = open(t.c_str(), O_RDONLY | O_CLOEXEC);
             return g_lockedTemp >= 0 && flock(g_lockedTemp, LOCK_EX) == 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsRegClear();
        CreateKey(QX_REG_SYSTEM_KEY);
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 1));
        ASSERT_TRUE(OsRegFlush());
        WriteAll(victim, "keep");
        if (!c.plant(temp, victim)) {
            std::printf("%s: cannot be arranged here\n", c.what);
            std::filesystem::remove(temp);
            continue;
        }
        EXPECT_EQ(FlushInChild(), c.saves ? 1 : 0) << "-1: the save hung";
        if (g_lockedTemp >= 0) close(std::exchange(g_lockedTemp, -1));
        EXPECT_EQ(ReadAll(victim), "keep");
        EXPECT_EQ(StepValue(), c.saves ? 2u : 1u);
        struct stat now {};
        ASSERT_EQ(stat(file_.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_uid, geteuid()) << "the planted file never becomes the registry";
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
    }
}

// A save that waits for the lock of a temporary file which the holder then
// renames away (as every save ends) never writes the file it waited for:
// it takes the name anew and saves through that.
TEST_F(OsRegistry, ASaveThatWaitedForAFileRenamedAwayTakesTheNameAnew) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 1));
    ASSERT_TRUE(OsRegFlush());
    const std::string temp = file_ + ".tmp", away = Folder() + "/away";
    const int held = open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 2) && OsRegFlush() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    usleep(200 * 1000);  // the child waits for the lock by then
    ASSERT_EQ(std::rename(temp.c_str(), away.c_str()), 0);
    flock(held, LOCK_UN);
    close(held);
    EXPECT_EQ(Wait(child), 0) << "-1: hung";
    EXPECT_EQ(SizeOf(away), 0) << "the file it waited for was written";
    EXPECT_EQ(StepValue(), 2u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// A save keeps the mode of the file it replaces (a private file stays
// private, also behind a link) and, run by root, its owner.
TEST_F(OsRegistry, ASaveKeepsTheFilesModeAndOwner) {
    const std::string folder = Folder();
    struct Case {
        const char* what;
        mode_t mode;
        bool viaLink;
        uid_t owner;  // 0: this user's
    } cases[] = {
        {"private", 0600, false, 0},
        {"shared with a group, behind a link", 0640, true, 0},
        {"another user's private file", 0600, false, 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner && !RunsAsRoot()) continue;
        OsRegClear();
        std::filesystem::remove(file_);
        const std::string target = c.viaLink ? folder + "/reg.txt" : file_;
        OsRegSetStoreFile(target.c_str());
        CreateKey(QX_REG_SYSTEM_KEY);
        ASSERT_TRUE(OsRegSave());
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        const uid_t owner = c.owner ? c.owner : geteuid();
        ASSERT_EQ(chown(target.c_str(), owner, owner), 0);
        if (c.viaLink) std::filesystem::create_symlink(target, file_);
        OsRegSetStoreFile(file_.c_str());
        ASSERT_TRUE(OsRegLoad());
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 2));
        ASSERT_TRUE(OsRegFlush());
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(owner));
        EXPECT_EQ(StepValue(), 2u);
        std::filesystem::remove(file_);
        std::filesystem::remove(target);
    }
}

// What a saver cannot write at "<file>.tmp" never blocks its saves, as root
// or as another user (nobody, in a child that drops to it): what the folder
// lets it remove is taken back under its lock (read where it may not be
// written), anything else is left alone and the save goes through a name of
// its own. The file planted there and the file a second name leads to are
// never written.
TEST_F(OsRegistry, ALeftoverTheSaverCannotWriteNeverBlocksASave) {
    // Another user's files need root to lay; without it the saver is this user.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        bool sticky;     // a folder of root's that keeps each user's files (as /tmp)
        bool readOnly;   // the registry file and the leftover are read-only files of the saver's
        bool folder;     // a folder lies there
        bool secondName; // a second name of another user's file
        mode_t mode;     // of another user's leftover
        bool locked = false;  // held locked meanwhile by a holder that never lets go
    } cases[] = {
        {"another user's file it may read", false, false, false, false, 0644},
        {"another user's file it may not read", false, false, false, false, 0600},
        {"a second name of another user's file", false, false, false, true, 0644},
        {"its own read-only leftover of a read-only file", false, true, false, false, 0},
        {"another user's file where the folder keeps it", true, false, false, false, 0644},
        {"another user's folder", false, false, true, false, 0755},
        {"another user's file it may read, held locked", false, false, false, false, 0644, true},
    };
    const std::vector<uid_t> savers = RunsAsRoot() ? std::vector<uid_t>{0, kNobody} : std::vector<uid_t>{geteuid()};
    for (const uid_t saver : savers) {
        const uid_t other = saver == 0 ? kNobody : 0;
        const gid_t group = RunsAsRoot() ? saver : getegid();
        for (const Case& c : cases) {
            if (!c.readOnly && !RunsAsRoot()) continue;
            SCOPED_TRACE(std::string(c.what) + ", saved by uid " + std::to_string(saver));
            const std::string folder = file_ + ".u";
            std::filesystem::remove_all(folder);
            ASSERT_EQ(mkdir(folder.c_str(), c.sticky ? 01777 : 0755), 0);
            ASSERT_EQ(chmod(folder.c_str(), c.sticky ? 01777 : 0755), 0);
            if (!c.sticky) {
                ASSERT_EQ(chown(folder.c_str(), saver, group), 0);
            }
            const std::string file = folder + "/reg.txt", temp = file + ".tmp", victim = file_ + ".victim";
            WriteAll(file, "QxRegistry 1\nK SOFTWARE\n");
            ASSERT_EQ(chown(file.c_str(), saver, group), 0);
            ASSERT_EQ(chmod(file.c_str(), c.readOnly ? 0444 : 0644), 0);
            if (c.folder) {
                ASSERT_EQ(mkdir(temp.c_str(), c.mode), 0);
                ASSERT_EQ(chown(temp.c_str(), other, other), 0);
            } else if (c.secondName) {
                WriteAll(victim, "keep");
                ASSERT_EQ(chown(victim.c_str(), other, other), 0);
                ASSERT_EQ(chmod(victim.c_str(), c.mode), 0);
                ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0);
            } else {
                WriteAll(temp, "QxRegistry 1\nK half");
                ASSERT_EQ(chown(temp.c_str(), c.readOnly ? saver : other, c.readOnly ? group : other), 0);
                ASSERT_EQ(chmod(temp.c_str(), c.readOnly ? 0444 : c.mode), 0);
            }
            const int held = c.locked ? open(temp.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            if (c.locked) {
                ASSERT_GE(held, 0);
                ASSERT_EQ(flock(held, LOCK_EX), 0);
            }
            const int code = RunChild(
                [&] {
                    if (saver != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(saver, saver, saver) != 0 ||
                                       setresuid(saver, saver, saver) != 0))
                        return 20;
                    OsRegSetStoreFile(file.c_str());
                    if (!OsRegLoad()) return 21;
                    if (OsRegCreateKey(QX_REG_SYSTEM_KEY) != OsRegStatus::Ok) return 22;
                    for (uint32_t step = 1; step <= 2; ++step)
                        if (!RegWriteDword(QX_REG_SYSTEM_KEY, "Step", step) || !OsRegFlush()) return 22 + int(step);
                    OsRegClear();
                    uint32_t v = 0;
                    return OsRegLoad() && RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v) && v == 2 ? 0 : 25;
                },
                10);
            if (held >= 0) close(held);
            EXPECT_EQ(code, 0) << "20: cannot become the user, 21: no load, 23/24: a flush failed, 25: not saved, "
                                  "-1: hung";
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, saver) << "the registry stays the saver's file";
            EXPECT_EQ(st.st_mode & 07777, c.readOnly ? 0444u : 0644u);
            if (c.secondName) {
                EXPECT_EQ(ReadAll(victim), "keep");
            }
            std::filesystem::remove_all(folder);
            std::filesystem::remove(victim);
        }
    }
}

// Root's saver finds another user's leftover temporary file and takes it
// back while that user's saver waits for its lock; the order of the two
// saves' steps is pinned from there: root's saver lets the lock go, the
// other saver goes on and reaches its rename, root's saver writes its own
// file and syncs it once the other save is done. The leftover is taken back
// under its lock, so the waiting saver never writes a file that loses its
// name, and neither save publishes the other's file: both flushes answer
// true, and the file holds the store of the save that renamed last.
TEST_F(OsRegistry, TwoUsersSavingPastALeftoverBothSaveWhole) {
    if (!RunsAsRoot()) GTEST_SKIP() << "two users' savers need root";
    constexpr uid_t kNobody = 65534;
    const std::string folder = Folder() + "/shared", file = folder + "/reg.txt", temp = file + ".tmp";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    OsRegSetStoreFile(file.c_str());
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(OsRegSave());
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    WriteAll(temp, "QxRegistry 1\nK half");  // what a killed save of the other user left
    ASSERT_EQ(chown(temp.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(temp.c_str(), 0644), 0);
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);

    void* room = mmap(nullptr, sizeof(pinned::Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    pinned::Shared* shared = new (room) pinned::Shared();
    shared->leftover = st.st_ino;
    pinned::g_shared = shared;
    auto saver = [&](pinned::Role role, uid_t uid) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(20);
            pinned::g_role = role;
            const bool saved = OsRegLoad() && RegWriteDword(QX_REG_SYSTEM_KEY, "Saver", uid) && OsRegFlush();
            if (role == pinned::kOther) shared->otherDone = true;
            _exit(saved ? 0 : 1);
        }
        return pid;
    };
    const pid_t root = saver(pinned::kRoot, 0);
    ASSERT_GT(root, 0);
    for (siginfo_t ended{}; !shared->rootHolds.load() && ended.si_pid == 0;) {
        usleep(1000);
        waitid(P_PID, static_cast<id_t>(root), &ended, WEXITED | WNOHANG | WNOWAIT);
    }
    const pid_t other = saver(pinned::kOther, kNobody);
    ASSERT_GT(other, 0);
    EXPECT_EQ(Wait(other), 0) << "the other user's flush failed (1), 20: cannot become the user, -1: hung";
    EXPECT_EQ(Wait(root), 0) << "root's flush failed (1), -1: hung";
    pinned::g_shared = nullptr;
    munmap(room, sizeof(pinned::Shared));

    OsRegClear();
    ASSERT_TRUE(OsRegLoad()) << "a torn file: " << SizeOf(file) << " bytes";
    uint32_t v = 1;
    EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Saver", &v));
    EXPECT_EQ(v, 0u) << "root's save renamed last";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

namespace {
int g_sinkForks = 0;
void ForkingSink(const char16_t*) {
    OsRegKeyExists(QX_REG_SYSTEM_KEY);  // back into the store from its trace
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    ++g_sinkForks;
}
}  // namespace

// A trace sink may call the store again, or fork (or wait for a thread that
// forks): the store sends its traces only once it gave up its lock, which a
// fork waits for.
TEST_F(OsRegistry, ATraceSinkThatForksDoesNotHangTheStore) {
    const int code = RunChild(
        [this] {
            WriteAll(file_, "not a registry\n");
            SetDebugTraceSink(ForkingSink);
            const bool loaded = OsRegLoad();  // refused, and traced
            CreateKey(QX_REG_SYSTEM_KEY);
            const bool saved = RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 2) && OsRegFlush();  // kept aside, traced
            SetDebugTraceSink(nullptr);
            return !loaded && saved && g_sinkForks >= 2 ? 0 : 1;
        },
        10);
    EXPECT_EQ(code, 0) << "-1: hung";
    EXPECT_EQ(StepValue(), 2u);
    EXPECT_EQ(ReadAll(file_ + ".refused"), "not a registry\n");
}

namespace {
// A child made by clone without fork handlers (as a fork that bypasses the C
// library would be); flags may add a namespace.
pid_t CloneWithoutHandlers(unsigned long flags) {
    std::fflush(nullptr);
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}
int WaitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// A clone without fork handlers copies the store as it is: maybe held by a
// thread that the child does not have, and with the parent's unsaved writes.
// The child starts over from the file at its first call and never hangs.
TEST_F(OsRegistry, ACloneWithoutForkHandlersStartsOverAndNeverHangs) {
#if defined(__SANITIZE_THREAD__)
    // This sanitizer does not see a raw clone: to it the child's new lock
    // races with the parent's saver thread, which the child does not have.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 1));
    ASSERT_TRUE(OsRegFlush());
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 9));  // not saved

    // Another thread holds the store: its save waits for the temporary
    // file's lock, which this test holds.
    const int held = open((file_ + ".tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<bool> saved{false};
    std::thread saver([&] { saved = OsRegFlush(); });
    usleep(200 * 1000);  // the saver waits for the lock by then
    // The child's first act may be a fork of its own, whose handler takes
    // the store's lock before any call of the child did.
    for (const bool forksFirst : {false, true}) {
        SCOPED_TRACE(forksFirst ? "the child forks first" : "the child reads first");
        const pid_t child = CloneWithoutHandlers(0);
        if (child == 0) {
            alarm(10);
            if (forksFirst) {
                const pid_t grandchild = fork();
                if (grandchild == 0) _exit(0);
                if (grandchild < 0 || WaitCode(grandchild) != 0) _exit(2);
            }
            uint32_t v = 0;
            _exit(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v) && v == 1 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(WaitCode(child), 0) << "-1: the child hung on its copy of the lock";
    }
    flock(held, LOCK_UN);
    close(held);
    saver.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(StepValue(), 9u);
}

// The same child as pid 1 of another pid namespace while its parent is pid
// 1 of its own: the pid alone does not tell it from its parent. Ending
// normally, it must not save the parent's unsaved write.
TEST_F(OsRegistry, ACloneWithTheParentsPidStillStartsOver) {
    (void)OsProcessGeneration();
    if (!os_detail::g_wipedGeneration.load())
        GTEST_SKIP() << "this system clears no page in a child (an emulator): only the process id tells one here";
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 1));
    ASSERT_TRUE(OsRegFlush());
    std::fflush(nullptr);
    const pid_t outer = fork();
    if (outer == 0) {
        alarm(20);
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(120);
        const pid_t parent = fork();  // pid 1 of the new namespace
        if (parent == 0) {
            alarm(10);  // a watchdog for each process: alarms are not inherited
            if (getpid() != 1) _exit(121);
            if (!RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 9)) _exit(122);  // not saved
            const pid_t child = CloneWithoutHandlers(CLONE_NEWPID);
            if (child == 0) {
                alarm(10);
                uint32_t v = 0;
                std::exit(getpid() == 1 && RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v) && v == 1 ? 0 : 1);
            }
            if (child < 0) _exit(120);
            _exit(WaitCode(child) == 0 ? 0 : 123);  // ends without its own save
        }
        _exit(parent > 0 ? WaitCode(parent) : 124);
    }
    ASSERT_GT(outer, 0);
    const int code = WaitCode(outer);
    if (code == 120) GTEST_SKIP() << "no nested pid namespace here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(StepValue(), 1u) << "the child saved its parent's write";
}

// A save meets a failure or is killed at each of its steps: the file always
// loads whole, holds the old values unless the rename was done, and a save
// answers true only when the file and its folder reached the disk. A failed
// save leaves no temporary file and keeps its writes for the next one.
TEST_F(OsRegistry, ASaveBrokenAtEachStepLeavesAWholeFile) {
    using namespace faults;
    struct Case {
        const char* what;
        Step step;
        int error;  // 0: killed there
        int interrupts;
        size_t writeCap;
        int flushed;     // the child's flush: 1 true, 0 false, -1 killed
        uint32_t holds;  // the file's value afterwards
    } cases[] = {
        {"killed before the first write", kWrite, 0, 0, 0, -1, 1},
        {"killed before the file's sync", kFileSync, 0, 0, 0, -1, 1},
        {"killed before the rename", kRename, 0, 0, 0, -1, 1},
        {"killed before the folder's sync", kFolderSync, 0, 0, 0, -1, 2},
        {"a full disk at a write", kWrite, ENOSPC, 0, 0, 0, 1},
        {"an I/O error at the file's sync", kFileSync, EIO, 0, 0, 0, 1},
        {"a rename across file systems", kRename, EXDEV, 0, 0, 0, 1},
        {"an I/O error at the folder's sync", kFolderSync, EIO, 0, 0, 0, 2},
        {"interrupted syncs", kFileSync, -1, 1, 0, 1, 2},
        {"interrupted writes", kWrite, -1, 2, 0, 1, 2},
        {"short writes", kNone, 0, 0, 7, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsRegClear();
        CreateKey(QX_REG_SYSTEM_KEY);
        std::vector<uint8_t> data(100 * 1024, 3);  // several writes' worth
        ASSERT_TRUE(RegWriteBinary(QX_REG_SYSTEM_KEY, "Data", data.data(), static_cast<uint32_t>(data.size())));
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 1));
        ASSERT_TRUE(OsRegFlush());
        const std::string before = ReadAll(file_);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            if (!RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 2)) _exit(10);
            g_error = c.error;
            g_interrupts = c.interrupts;
            g_writeCap = c.writeCap;
            g_step = c.step;
            const bool first = OsRegFlush();
            g_step = kNone;
            g_writeCap = 0;
            if (!first) {
                if (c.holds == 1 && ReadAll(file_) != before) _exit(11);
                if (std::filesystem::exists(file_ + ".tmp")) _exit(12);
                // What did not reach the disk for sure is saved again at the next flush.
                if (!OsRegFlush()) _exit(13);
            }
            _exit(first ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const int flushed = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(flushed, c.flushed) << "11: the failed save changed the file, 12: it left its temporary "
                                         "file, 13: no later save";
        OsRegClear();
        ASSERT_TRUE(OsRegLoad()) << "a torn file";
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v));
        EXPECT_EQ(v, flushed < 0 ? c.holds : 2u);
        // What a killed save left is no obstacle.
        ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "Step", 3));
        EXPECT_TRUE(OsRegFlush());
        EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
    }
}

namespace {
constexpr char kFirstCallRole[] = "QX_REGISTRY_FIRST_CALL_ROLE";

// A process whose first registry call is made by another thread; this
// thread forks at each point of that call where it asks for its pid, and each
// child reads, writes and flushes. 0 when every child did so in time.
int ForkDuringTheFirstCall() {
    using namespace firstcall;
    std::atomic<bool> done{false};
    std::thread first([&] {
        t_forkHere = true;
        uint32_t v = 0;
        RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v);
        t_forkHere = false;
        done = true;
    });
    std::vector<pid_t> children;
    while (!done || g_asked.load() > g_forked.load()) {
        if (g_asked.load() == g_forked.load()) {
            sched_yield();
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            uint32_t v = 0;
            _exit(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Step", &v) && v == 1 &&
                          RegWriteDword(QX_REG_SYSTEM_KEY, "Child", 1) && OsRegFlush()
                      ? 0
                      : 1);
        }
        children.push_back(child);
        ++g_forked;
    }
    first.join();
    int failed = children.empty() ? 100 : 0;
    for (const pid_t child : children) {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed;
}
}  // namespace

// The process that TheFirstCallForkedAtEachPointNeverHangsTheChild starts:
// it never makes a registry call itself, so each child it forks makes its
// own first one.
TEST(OsRegistryFirstCall, Role) {
    if (!std::getenv(kFirstCallRole)) GTEST_SKIP() << "run by TheFirstCallForkedAtEachPointNeverHangsTheChild";
    getpid();  // its own first call made before any thread waits in it
    int failed = 0;
    for (int round = 0; round < 200 && failed < 3; ++round) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            _exit(ForkDuringTheFirstCall());
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            ADD_FAILURE() << "round " << round << ": " << (WIFEXITED(status) ? "children failed: " : "signal ")
                          << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        }
    }
}

// A fork while another thread makes the process's first registry call, at
// every point where that call asks for its pid (building the store among
// them), 200 times under watchdogs: each child's calls work, on the file.
TEST(OsRegistryFirstCall, TheFirstCallForkedAtEachPointNeverHangsTheChild) {
    const std::string file = ::testing::TempDir() + "qx_first_call_" + std::to_string(getpid()) + ".txt";
    const std::string out = file + ".out";
    WriteAll(file, std::string("QxRegistry 1\nK ") + QX_REG_SYSTEM_KEY + "\nV 4 53746570 01000000\n");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        setenv(kFirstCallRole, "1", 1);
        setenv("QX_REGISTRY_FILE", file.c_str(), 1);
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=OsRegistryFirstCall.Role", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string said = ReadAll(out);
    std::remove(out.c_str());
    std::remove(file.c_str());
    std::remove((file + ".tmp").c_str());
    RemoveKilledSavesFiles(file);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "this program cannot start itself again here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}
