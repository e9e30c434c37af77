#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "framework/osservices.h"
#include "framework/registry.h"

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

// Runs role in a forked child that then ends normally; its exit code, or -1
// when it did not exit.
int RunChild(int (*role)()) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(role());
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
    std::string file_;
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
// A process that keeps flushing the same file with a large value of its own.
char g_saver = 'a';
int SaveOften() {
    OsRegLoad();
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

TEST_F(OsRegistry, ProcessesSavingOneFileAtOnceNeverLeaveItTorn) {
    CreateKey(QX_REG_SYSTEM_KEY);
    ASSERT_TRUE(OsRegSave());
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (const char who : {'a', 'b', 'r'}) {
        g_saver = who;
        const pid_t pid = fork();
        if (pid == 0) std::_Exit(who == 'r' ? LoadOften() : SaveOften());
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
    OsRegClear();
    EXPECT_TRUE(OsRegLoad());
    for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir()))
        EXPECT_EQ(entry.path().string().rfind(file_ + ".tmp", 0), std::string::npos) << "left behind: " << entry.path();
}
