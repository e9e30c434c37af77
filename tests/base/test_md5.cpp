#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qxorvantakernel/base/md5.h"

using namespace QxOrvantaLibrary;

namespace {

std::string Hex(const uint8_t* d) {
    std::string s;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string DigestOf(const std::string& text) {
    uint8_t d[16];
    Md5Digest(d, text.data(), static_cast<uint32_t>(text.size()));
    return Hex(d);
}

}  // namespace

// Lengths around the padding boundaries (55/56 bytes: the length still fits
// the last block or needs one more). The suite of RFC 1321 runs through the
// hash module (test_md5hash.cpp).
TEST(Md5, KnownDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& c : cases) EXPECT_EQ(DigestOf(c.input), c.digest) << "length " << c.input.size();
}

// Feeding a message in two pieces at any split gives the one-shot digest:
// catches faults in carrying a partial block between updates.
TEST(Md5, UpdateInPiecesMatchesOneShot) {
    std::vector<uint8_t> data(10240);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    uint8_t whole[16];
    Md5Digest(whole, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(Hex(whole), "c3cd26e07e555c0116db237fbc06d99c");

    for (uint32_t split : {1u, 55u, 56u, 63u, 64u, 65u, 127u, 5000u, 10239u}) {
        Md5Context ctx;
        Md5Init(&ctx);
        Md5Update(&ctx, data.data(), split);
        Md5Update(&ctx, data.data() + split, static_cast<uint32_t>(data.size()) - split);
        uint8_t d[16];
        Md5Final(d, &ctx);
        EXPECT_EQ(Hex(d), Hex(whole)) << "split " << split;
        // The context is wiped after use.
        const Md5Context zero{};
        EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
    }
}

TEST(Md5, NullOutComputesAndKeepsNothing) {
    EXPECT_EQ(Md5Digest(nullptr, "abc", 3), nullptr);
    uint8_t d[16];
    EXPECT_EQ(Md5Digest(d, "abc", 3), d);
}
