#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/registry.h"

namespace {

std::u16string U16(const CountedWString& s) { return std::u16string(s.Buffer(), s.Characters()); }

const char* kVersionKey = "SOFTWARE\\Ostravel\\Quexal3\\3.1";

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
        std::remove(file_.c_str());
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
    for (const char* text : broken) {
        FILE* f = std::fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        EXPECT_FALSE(OsRegLoad()) << text;
        uint32_t v = 0;
        EXPECT_TRUE(RegReadDwordValue(QX_REG_SYSTEM_KEY, "Kept", &v)) << text;
    }
    std::remove(file_.c_str());
    EXPECT_FALSE(OsRegLoad()) << "no file";
    OsRegSetStoreFile(nullptr);
    EXPECT_FALSE(OsRegSave()) << "no file named";
}
