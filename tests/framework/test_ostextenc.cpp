/*
 * Checks the Base64, hex, hex dump, wide formatting and UTF-8/UTF-16 routines against fixed texts,
 * short buffers and malformed input. The Base64 encode and decode tests read one table, so a row
 * is tried in both directions. Many buffers are filled with a marker first, so that a write past
 * the stated size or a missing NUL shows up. Sizes passed in include room for the NUL, while
 * returned lengths leave it out. The tests share only constant data and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/platform/os_wstring.h"
#include "framework/textenc.h"

namespace {

// Copies up to the first NUL, so a comparison checks the terminator as well as the text, and
// compares contents rather than pointers.
std::u16string U16(const char16_t* s) { return std::u16string(s); }

// The plain text is measured with strlen, so a row cannot hold a zero byte. noPadding steers only
// the encoder: the decoder must accept the padded and the bare form without being told which one
// it gets.
struct Base64Case {
    const char* plain;
    bool noPadding;
    bool urlSafe;
    const char* encoded;
};

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, so they use just the two
// characters in which the alphabets differ: "+/+/" against "-_-_".
const Base64Case kBase64Cases[] = {
    {"abc", false, false, "YWJj"},
    {"ab", false, false, "YWI="},
    {"ab", true, false, "YWI"},
    {"a", false, false, "YQ=="},
    {"a", true, true, "YQ"},
    {"", false, false, ""},
    {"\xfb\xff\xbf", false, false, "+/+/"},
    {"\xfb\xff\xbf", false, true, "-_-_"},
    {"hello world", false, false, "aGVsbG8gd29ybGQ="},
};

}  // namespace

TEST(OsTextEncoding, Base64EncodeTable) {
    for (const auto& c : kBase64Cases) {
        size_t n = std::strlen(c.plain);
        char out[64];
        // With no zero byte left in the buffer, the string comparison below passes only if the
        // encoder writes its own NUL.
        std::memset(out, 'X', sizeof out);
        size_t written = Base64Encode(c.plain, n, out, sizeof out, c.noPadding, c.urlSafe);
        EXPECT_EQ(written, std::strlen(c.encoded)) << c.encoded;
        EXPECT_STREQ(out, c.encoded);
    }
}

TEST(OsTextEncoding, Base64DecodeTable) {
    for (const auto& c : kBase64Cases) {
        uint8_t out[64];
        size_t n = Base64Decode(c.encoded, out, sizeof out, c.urlSafe);
        // Stops the test on a wrong count, because n is the length of the memcmp and the index
        // into out below.
        ASSERT_EQ(n, std::strlen(c.plain)) << c.encoded;
        EXPECT_EQ(std::memcmp(out, c.plain, n), 0) << c.encoded;
        EXPECT_EQ(out[n], 0) << "a NUL follows the data when there is room";
        EXPECT_EQ(Base64Decode(c.encoded, nullptr, 0, c.urlSafe), n) << "counting only";
    }
}

TEST(OsTextEncoding, Base64EncodedLengthAsCounted) {
    // Standard leaves room for padding, URL-safe counts the unpadded text.
    struct {
        size_t n;
        bool url;
        // Expected sizes include the NUL. Four bytes are 32 bits: padded that is 8 characters, so
        // 9, and unpadded 6 characters, so 7.
        size_t expected;
    } cases[] = {{4, false, 9}, {4, true, 7}, {3, false, 5}, {3, true, 5}, {0, false, 1},
                 {0, true, 1},  {5, true, 8}, {1, false, 5}, {2, false, 5}};
    for (const auto& c : cases) EXPECT_EQ(Base64EncodedLength(c.n, c.url), c.expected) << c.n << " " << c.url;
    EXPECT_EQ(Base64EncodedLengthOfString("abcd", false), 9u);
    EXPECT_EQ(Base64EncodedLength(static_cast<size_t>(-1), false), 0u) << "size does not fit";

    // The counted size is exactly enough: the text and its NUL fit.
    std::mt19937 rng(7);
    // The generator has a fixed seed, so each run tries the same bytes. Lengths 0 to 39 cover all
    // three remainders modulo 3, which decide the padding.
    for (size_t n = 0; n < 40; ++n) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        for (bool url : {false, true}) {
            size_t size = Base64EncodedLength(n, url);
            std::vector<char> out(size);
            // url is passed for noPadding too, since the URL-safe size only has room for unpadded
            // text.
            size_t written = Base64Encode(bytes.data(), n, out.data(), size, url, url);
            EXPECT_EQ(written + 1 <= size && (n == 0 || written > 0), true) << n;
            // One byte more than the data leaves room for the decoder's NUL and keeps the buffer
            // non-empty when n is 0.
            std::vector<uint8_t> back(n + 1);
            EXPECT_EQ(Base64Decode(out.data(), back.data(), back.size(), url), n);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
        }
    }
}

TEST(OsTextEncoding, EncodersAndDecodersStayInsideShortBuffers) {
    // Every size one short of what is needed: refused, nothing past the buffer.
    char guard[16];
    {
        std::memset(guard, '#', sizeof guard);
        EXPECT_EQ(Base64Encode("abc", 3, guard, 4, false, false), 0u) << "4 characters need 5 bytes";
        EXPECT_EQ(guard[4], '#');
    }
    {
        uint8_t out[8];
        std::memset(out, 0xEE, sizeof out);
        // Three bytes are needed and two are offered: the result is 0, not a partial count.
        EXPECT_EQ(Base64Decode("YWJj", out, 2, false), 0u);
        EXPECT_EQ(out[2], 0xEE);
        EXPECT_EQ(Base64Decode("YWJj", out, 3, false), 3u) << "exact size: no room for the NUL, none written";
        EXPECT_EQ(out[3], 0xEE);
    }
    {
        std::memset(guard, '#', sizeof guard);
        EXPECT_EQ(HexEncode("\x01\x02", 2, guard, 4), 0u);
        // The first byte is still the marker, so the size is checked before anything is written.
        // Two bytes need four digits and a NUL, hence 5 in the next call.
        EXPECT_EQ(guard[0], '#');
        EXPECT_EQ(HexEncode("\x01\x02", 2, guard, 5), 4u);
        EXPECT_STREQ(guard, "0102");
    }
    {
        uint8_t out[4];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(HexDecode("0aFf", out, 1), 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

TEST(OsTextEncoding, Base64DecodeStopsAtPaddingAndForeignCharacters) {
    uint8_t out[16];
    // Decoding ends at the first '=', so the valid group after it is ignored and the count is 2,
    // not 5.
    EXPECT_EQ(Base64Decode("YWI=YWJj", out, sizeof out, false), 2u);
    EXPECT_EQ(std::memcmp(out, "ab", 2), 0);
    EXPECT_EQ(Base64Decode("YWJj-_", out, sizeof out, false), 3u) << "URL-safe characters end a standard text";
    EXPECT_EQ(Base64Decode("Y", out, sizeof out, false), 0u) << "one character gives no byte";
    EXPECT_EQ(Base64Decode(nullptr, out, sizeof out, false), 0u);
}

TEST(OsTextEncoding, Base64Alphabets) {
    EXPECT_EQ(Base64CharValue('A', false), 0u);
    EXPECT_EQ(Base64CharValue('/', false), 63u);
    // 64 is one past the largest 6-bit value and marks a character outside the chosen alphabet.
    // Padding gets it as well.
    EXPECT_EQ(Base64CharValue('_', false), 64u);
    EXPECT_EQ(Base64CharValue('_', true), 63u);
    EXPECT_EQ(Base64CharValue('-', true), 62u);
    EXPECT_EQ(Base64CharValue('=', true), 64u);

    EXPECT_TRUE(IsBase64("", false));
    EXPECT_TRUE(IsBase64("YWI=", false));
    EXPECT_TRUE(IsBase64("YQ==", false));
    EXPECT_FALSE(IsBase64("YQ=a", false)) << "only padding may follow padding";
    EXPECT_FALSE(IsBase64("a-b", false));
    EXPECT_TRUE(IsBase64("a-b", true));
    EXPECT_FALSE(IsBase64(nullptr, false));
}

TEST(OsTextEncoding, Hex) {
    uint8_t out[4] = {};
    EXPECT_EQ(HexDecode("0aFf", out, sizeof out), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // An odd number of digits gives 0. An empty text gives 0 too, so the result alone does not
    // tell bad input from no input; IsHex does.
    EXPECT_EQ(HexDecode("0a1", out, sizeof out), 0u);
    // Clears the 0x0A left by the first decode, so that the 0x12 found below must come from the
    // failing call.
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(HexDecode("12zz", out, sizeof out), 0u);
    EXPECT_EQ(out[0], 0x12) << "bytes before a bad digit stay written";
    EXPECT_EQ(HexDecode("", out, 0), 0u);

    char text[8];
    EXPECT_EQ(HexEncode("\xab\x01", 2, text, sizeof text), 4u);
    EXPECT_STREQ(text, "ab01");

    EXPECT_TRUE(IsHex(""));
    EXPECT_TRUE(IsHex("aB09"));
    EXPECT_FALSE(IsHex("abc"));
    EXPECT_FALSE(IsHex("0g"));
    // The length is digits / 2 rounded down, here 5 / 2 = 2, even though IsHex refuses an odd
    // count.
    EXPECT_EQ(HexDecodedLength("abcde"), 2u);
}

TEST(OsTextEncoding, HexDumpLines) {
    const char* bytes = "0123456789ABCDEF\x01 z";
    char out[256];
    size_t n = HexDump(bytes, 19, out, sizeof out);
    // 19 bytes make a full row of 16 and a row of 3. The 13 absent bytes are filled with three
    // spaces each, but the extra gap after the eighth byte is not, so the short row's text starts
    // two columns further left. The space byte 20 is shown as a dot, like the control byte 01.
    const std::string expected =
        "30 31 32 33 34 35 36 37   38 39 41 42 43 44 45 46  - 0123456789ABCDEF\n"
        "01 20 7a " + std::string(13 * 3, ' ') + " - ..z\n";
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(HexDump(bytes, 19, out, expected.size()), 0u) << "no room for the NUL";
    // The failed dump still leaves a terminated text shorter than the buffer.
    EXPECT_LT(std::strlen(out), expected.size());
}

TEST(OsTextEncoding, FormatWideConversions) {
    char16_t buf[128];
    EXPECT_EQ(FormatWide(buf, 128, u"%d|%5d|%-4d|%05d", -12, 34, 5, 7), 20);
    EXPECT_EQ(U16(buf), u"-12|   34|5   |00007");

    EXPECT_EQ(FormatWide(buf, 128, u"%x %X %llu %zu %I64d", 255u, 255u, 1ull << 40, static_cast<size_t>(9),
                         static_cast<long long>(-5)),
              24);
    EXPECT_EQ(U16(buf), u"ff FF 1099511627776 9 -5");

    EXPECT_EQ(FormatWide(buf, 128, u"[%s|%6s|%-3s|%.2s]", u"wide", u"ab", u"c", u"xyz"), 20);
    EXPECT_EQ(U16(buf), u"[wide|    ab|c  |xy]");

    // %hs and %S both take narrow UTF-8 text, so the two bytes c3 a9 become one unit. %c takes a
    // wide character and %C a narrow one.
    EXPECT_GT(FormatWide(buf, 128, u"%hs %S %c %C", "n\xc3\xa9", "arrow", u'\u00e9', 'Z'), 0);
    EXPECT_EQ(U16(buf), u"n\u00e9 arrow \u00e9 Z");

    EXPECT_GT(FormatWide(buf, 128, u"%.3f %e %%", 1.5, 1000.0), 0);
    EXPECT_EQ(U16(buf), u"1.500 1.000000e+03 %");

    // Each star consumes an int ahead of its value: width 4 for the number 1, then precision 1 for
    // the string.
    EXPECT_GT(FormatWide(buf, 128, u"%*d|%.*s", 4, 1, 1, u"qq"), 0);
    EXPECT_EQ(U16(buf), u"   1|q");

    EXPECT_GT(FormatWide(buf, 128, u"%s %hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(U16(buf), u"(null) (null)");
}

TEST(OsTextEncoding, FormatWideIsBoundedAndRefusesBadFormats) {
    char16_t buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // Size 5 holds four units and the NUL. The cut text stays usable, and -1 is the only sign that
    // something was lost.
    EXPECT_EQ(FormatWide(buf, 5, u"%s", u"abcdefgh"), -1) << "cut to fit";
    EXPECT_EQ(U16(buf), u"abcd");
    EXPECT_EQ(buf[5], u'#');

    EXPECT_EQ(FormatWide(buf, 5, u"%d", 12345), -1);
    EXPECT_EQ(U16(buf), u"1234");
    EXPECT_EQ(FormatWide(buf, 6, u"%d", 12345), 5);

    int count = 0;
    EXPECT_EQ(FormatWide(buf, 8, u"a%n", &count), -1) << "%n is refused";
    // The argument behind %n must not be written to, even though the call fails.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FormatWide(buf, 8, u"a%"), -1);
    EXPECT_EQ(FormatWide(buf, 8, u"%q"), -1);
    EXPECT_EQ(FormatWide(buf, 0, u"x"), -1);
    EXPECT_EQ(FormatWide(nullptr, 8, u"x"), -1);

    // A width far beyond the buffer stays inside it.
    std::vector<char16_t> small(16, u'#');
    EXPECT_EQ(FormatWide(small.data(), 10, u"%2000d", 1), -1);
    // Of the 10 units offered, 9 are padding and the last is the NUL, so the width of 2000 is cut
    // like ordinary text.
    EXPECT_EQ(OsWideLength(small.data()), 9u);
    EXPECT_EQ(small[10], u'#');
}

TEST(OsTextEncoding, FormatWideCutsBetweenCharacters) {
    // Pairs at odd and even places, after text from a narrow argument too.
    const std::u16string full = u"a\U0001F600bc\U0001F600\U0001F600d\u00e9\U0001F600";
    // The same text as full without its leading 'a', in UTF-8. The literal is split because b, c
    // and d are hex digits and would otherwise be read as part of the \x80 before them.
    const char* narrowTail = "\xf0\x9f\x98\x80" "bc\xf0\x9f\x98\x80\xf0\x9f\x98\x80" "d\xc3\xa9\xf0\x9f\x98\x80";
    for (bool narrow : {false, true}) {
        for (size_t count = 1; count <= full.size() + 1; ++count) {
            // Two spare units keep buf[count] inside the vector, where the marker check below
            // reads it.
            std::vector<char16_t> buf(count + 2, u'#');
            int n = narrow ? FormatWide(buf.data(), count, u"a%hs", narrowTail)
                           : FormatWide(buf.data(), count, u"a%s", full.c_str() + 1);
            std::u16string got(buf.data());
            SCOPED_TRACE(testing::Message() << "count " << count << (narrow ? " narrow" : " wide"));
            // The full text has 13 units, so it first fits with its NUL at count 14; smaller
            // counts must report the cut.
            EXPECT_EQ(n, count > full.size() ? static_cast<int>(full.size()) : -1);
            EXPECT_EQ(full.compare(0, got.size(), got), 0) << "a prefix of the text";
            // With count 3 there is room for two units, 'a' and half a pair. The half is dropped,
            // leaving length 1, and 1 + 2 >= 3 holds.
            EXPECT_GE(got.size() + 2, count) << "at most the unit of a split pair dropped";
            // The conversion refuses a lone surrogate, so it serves here as the test for a split
            // pair.
            EXPECT_GE(OsWideToUtf8(got.c_str(), got.size(), nullptr, 0), 0) << "whole characters only";
            EXPECT_EQ(buf[count], u'#');
        }
    }
}

TEST(OsTextEncoding, Utf8AndUtf16Conversions) {
    char16_t wide[8];
    EXPECT_EQ(OsUtf8ToWide("a\xc3\xa9\xf0\x9f\x98\x80", OS_TEXT_TO_NUL, wide, 8), 4);
    EXPECT_EQ(U16(wide), u"a\u00e9\U0001F600");
    EXPECT_EQ(OsUtf8ToWide("\xc3", OS_TEXT_TO_NUL, wide, 8), OS_CONV_FAILED) << "cut sequence";
    EXPECT_EQ(OsUtf8ToWide("\xc0\x80", OS_TEXT_TO_NUL, wide, 8), OS_CONV_FAILED) << "overlong";
    EXPECT_EQ(OsUtf8ToWide("abcdef", OS_TEXT_TO_NUL, wide, 4), OS_CONV_FAILED);
    // Without the final flag, text that is too long is an error and leaves an empty string, not a
    // prefix.
    EXPECT_EQ(wide[0], 0);
    // The flag allows cutting. Size 4 leaves three units beside the NUL; after "ab" only one is
    // free, too few for the pair.
    EXPECT_EQ(OsUtf8ToWide("ab\xf0\x9f\x98\x80", OS_TEXT_TO_NUL, wide, 4, true), 2) << "no half of a pair";
    EXPECT_EQ(U16(wide), u"ab");

    char narrow[8];
    EXPECT_EQ(OsWideToUtf8(u"\u00e9x", OS_TEXT_TO_NUL, narrow, 8), 3);
    EXPECT_STREQ(narrow, "\xc3\xa9x");
    const char16_t lone[] = {0xD800, u'a', 0};
    EXPECT_EQ(OsWideToUtf8(lone, OS_TEXT_TO_NUL, narrow, 8), OS_CONV_FAILED);
    EXPECT_EQ(OsWideToUtf8(u"\u00e9", OS_TEXT_TO_NUL, nullptr, 0), 2) << "counting";
}
