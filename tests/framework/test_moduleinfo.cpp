// Image information, UTF-16 strings and bounded formatting of the loader layer.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "framework/ctrlservices.h"
#include "framework/platform/moduleinfo.h"

namespace {

// Turns the result into a comparable string and frees it. A refused conversion becomes "<null>",
// which keeps it apart from a valid empty string; BstrLength, not a search for the NUL, sets the
// length, so embedded NULs survive.
std::u16string Bstr(const char* text, uint32_t length = 0xFFFFFFFFu) {
    char16_t* s = MultiByteToBstr(text, length);
    std::u16string out = s ? std::u16string(s, BstrLength(s)) : u"<null>";
    FreeBstr(s);
    return out;
}

TEST(MultiByteToBstr, ConvertsUtf8ToUtf16) {
    struct {
        const char* what;
        const char* text;
        // 0xFFFFFFFF means up to the NUL. Other values count bytes, not characters: length 1 cuts
        // the two-byte \xC3\xBC in half, and the whole conversion is refused.
        uint32_t length;
        std::u16string expect;
    } cases[] = {
        {"null text", nullptr, 0xFFFFFFFFu, u"<null>"},
        {"length 0", "abc", 0, u"<null>"},
        {"empty up to the NUL", "", 0xFFFFFFFFu, u""},
        {"ascii", "QxOrvantaKernelW32.dll", 0xFFFFFFFFu, u"QxOrvantaKernelW32.dll"},
        {"counted prefix", "abcdef", 3, u"abc"},
        {"two and three bytes", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 0xFFFFFFFFu, u"Gr\u00FC\u00DFe \u20AC"},
        {"four bytes become a surrogate pair", "\xF0\x9D\x84\x9E", 0xFFFFFFFFu, u"\U0001D11E"},
        {"embedded NUL when counted", "a\0b", 3, std::u16string(u"a\0b", 3)},
        {"cut sequence", "\xE2\x82", 0xFFFFFFFFu, u"<null>"},
        {"bad continuation", "\xC3\x28", 0xFFFFFFFFu, u"<null>"},
        {"overlong", "\xC0\xAF", 0xFFFFFFFFu, u"<null>"},
        {"surrogate code point", "\xED\xA0\x80", 0xFFFFFFFFu, u"<null>"},
        {"counted length splits a sequence", "\xC3\xBC", 1, u"<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Bstr(c.text, c.length), c.expect);
    }
    char16_t* s = MultiByteToBstr("ab");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[2], u'\0');  // terminated
    FreeBstr(s);
    // Null must be accepted, as Bstr passes on whatever the conversion returned, including null
    // for refused input.
    FreeBstr(nullptr);
}

// Besides giving the expected path, this function's address serves below as a known place inside
// the test's own image.
std::string ExePath() {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ModuleInfo, OwnImageByHandle) {
    void* handle = GetModuleInstanceHandle();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ExePath), &info), 0);
    // The handle is the load address itself, so it can be compared directly with what the loader
    // reports.
    EXPECT_EQ(handle, info.dli_fbase);

    uint32_t size = 0;
    char path[PATH_MAX];
    uint64_t base = GetModuleInfo(handle, &size, path, sizeof(path));
    EXPECT_EQ(base, reinterpret_cast<uintptr_t>(handle));
    EXPECT_LT(reinterpret_cast<uintptr_t>(&ExePath), base + size);
    EXPECT_EQ(std::string(path), ExePath());

    // Six bytes take five characters and the NUL. The size pointer may be null when only the path
    // is wanted.
    char small[6];
    EXPECT_EQ(GetModuleInfo(handle, nullptr, small, sizeof(small)), base);
    EXPECT_EQ(std::string(small), ExePath().substr(0, 5));
    EXPECT_EQ(GetModuleInfo(nullptr, &size, path, sizeof(path)), 0u);
    // The handle must be the exact base: one byte further still lies in the image, yet it is not
    // accepted.
    EXPECT_EQ(GetModuleInfo(reinterpret_cast<char*>(handle) + 1, &size, path, sizeof(path)), 0u);
}

TEST(ModuleInfo, ByNameMatchesFileNameOrWholePathAndWritesNothingWhenMissing) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::strlen), &info), 0);
    const std::string full = info.dli_fname;
    const std::string bare = full.substr(full.rfind('/') + 1);
    // Both forms must lead to the same image, and the path returned is the full one even when only
    // the file name was asked for.
    for (const std::string& name : {bare, full}) {
        SCOPED_TRACE(name);
        uint32_t size = 0;
        char path[PATH_MAX] = {};
        EXPECT_EQ(GetModuleInfoByName(name.c_str(), &size, path, sizeof(path)),
                  reinterpret_cast<uintptr_t>(info.dli_fbase));
        EXPECT_GT(size, 0u);
        EXPECT_EQ(std::string(path), full);
    }
    // The last entry has a common file name for the C library on Linux, but a wrong directory: a
    // name with a path must match as a whole, not by its last part.
    for (const char* missing : {"QxOrvantaKernelW32.dll", "", "/no/such/libc.so.6"}) {
        SCOPED_TRACE(missing);
        // The 7 and "keep" are markers that a failed lookup must leave untouched, unlike the debug
        // unit's GetModulePath, which empties its buffer.
        uint32_t size = 7;
        char path[8] = "keep";
        EXPECT_EQ(GetModuleInfoByName(missing, &size, path, sizeof(path)), 0u);
        EXPECT_EQ(size, 7u);
        EXPECT_STREQ(path, "keep");
    }
    EXPECT_EQ(GetModuleInfoByName(nullptr, nullptr, nullptr, 0), 0u);
}

TEST(FormatText, CountsOrAnswersMinusOne) {
    char buf[8];
    // The count leaves out the NUL: "42-ab" gives 5.
    EXPECT_EQ(FormatText(buf, sizeof(buf), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buf, "42-ab");
    // Eight characters need nine bytes, so the answer is -1, but the buffer still holds the first
    // seven and a NUL. Seven characters fill it exactly and succeed.
    EXPECT_EQ(FormatText(buf, sizeof(buf), "%s", "12345678"), -1);  // does not fit with its NUL
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(FormatText(buf, sizeof(buf), "%s", "1234567"), 7);
    // With no buffer or no room even for the NUL, the answer is -1 as well.
    EXPECT_EQ(FormatText(nullptr, 8, "x"), -1);
    EXPECT_EQ(FormatText(buf, 0, "x"), -1);
}

}  // namespace
