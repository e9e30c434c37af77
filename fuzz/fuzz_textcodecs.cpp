// Peer text into the text decoders: Base64, hex and the ISO date parsers.
// The text lies in a block of exactly its length and NUL, every output buffer
// is exactly as large as promised, and what decodes encodes back to the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/textenc.h"
#include "framework/timeconv.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A heap block of exactly n bytes, so ASan sees one byte too far.
std::unique_ptr<char[]> Exact(size_t n) { return std::unique_ptr<char[]>(new char[n ? n : 1]); }

// Only a is folded to lower case, so the peer's text must come first and the encoder's output
// second: "0aFF" matches "0aff", but the swapped call would fail.
bool SameIgnoringCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'F' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

void Base64(const char* text, bool urlSafe) {
    (void)IsBase64(text, urlSafe);
    // With no buffer the decoder only answers the size; the second call must then fill exactly
    // that many bytes.
    const size_t n = Base64Decode(text, nullptr, 0, urlSafe);
    auto bytes = Exact(n);
    const size_t got = Base64Decode(text, bytes.get(), n, urlSafe);
    Check(got == n);
    const size_t textSize = Base64EncodedLength(n, urlSafe);
    Check(textSize > 0);
    auto encoded = Exact(textSize);
    const size_t written = Base64Encode(bytes.get(), n, encoded.get(), textSize, urlSafe, urlSafe);
    Check(written > 0 || n == 0);
    // The promised size counts the terminating NUL, so the text must end at least one byte before
    // it.
    Check(written < textSize && encoded[written] == '\0');
    auto again = Exact(n);
    Check(Base64Decode(encoded.get(), again.get(), n, urlSafe) == n);
    // The round trip compares decoded bytes, not texts, so the encoder need not reproduce the
    // input's spelling.
    Check(n == 0 || std::memcmp(bytes.get(), again.get(), n) == 0);
}

void Hex(const char* text, size_t length) {
    (void)IsHex(text);
    const size_t n = HexDecodedLength(text);
    auto bytes = Exact(n);
    const size_t got = HexDecode(text, bytes.get(), n);
    // A result of 0 covers refused and empty text alike, and neither has anything to encode back.
    if (got == 0) return;
    Check(got == n && got == length / 2);
    // Two digits per byte plus the NUL: "0aFF" gives n = 2 and a buffer of 5.
    auto encoded = Exact(2 * n + 1);
    Check(HexEncode(bytes.get(), n, encoded.get(), 2 * n + 1) == 2 * n);
    Check(SameIgnoringCase(text, encoded.get(), 2 * n));
}

void Iso(const char* text) {
    (void)IsIsoDateTime(text);
    // Zero counts as no result here, so a text that parses to 0 skips its round trip, as does a
    // value the formatter declines. The numbers are compared, not the texts.
    if (uint32_t s = ParseIsoDateTimeToUnixSeconds(text)) {
        auto b = Exact(24);
        if (FormatIsoDateTimeFromUnixSeconds(s, b.get(), 24)) Check(ParseIsoDateTimeToUnixSeconds(b.get()) == s);
    }
    if (int64_t ns = ParseIsoDateTimeToUnixNanoseconds(text)) {
        auto b = Exact(32);
        if (FormatIsoDateTimeFromUnixNanoseconds(ns, b.get(), 32)) Check(ParseIsoDateTimeToUnixNanoseconds(b.get()) == ns);
    }
    if (uint64_t t = ParseIsoDateTimeToFileTime(text)) {
        auto b = Exact(32);
        if (FormatIsoDateTimeFromFileTime(t, b.get(), 32)) Check(ParseIsoDateTimeToFileTime(b.get()) == t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the decoder by its remainder and the Base64 alphabet by its top bit:
    // 0x81 is 129, remainder 0, so Base64 with urlSafe set. The empty input has returned before
    // this read, which also keeps size - 1 from wrapping.
    const uint8_t mode = data[0];
    const size_t length = size - 1;
    auto text = Exact(length + 1);
    std::memcpy(text.get(), data + 1, length);
    text[length] = '\0';
    // The payload may contain a NUL, where the decoders stop. Hex compares its result with half
    // the length, so it needs this measured length and not the payload's.
    const size_t measured = std::strlen(text.get());
    switch (mode % 3) {
        case 0: Base64(text.get(), mode & 0x80); break;
        case 1: Hex(text.get(), measured); break;
        default: Iso(text.get()); break;
    }
    return 0;
}
