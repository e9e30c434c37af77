/*
 * Builds, compares, hashes and parses 8-byte router addresses. Clear and Key work on the object's
 * raw bytes, so they rely on the struct having no padding. CompleteNetId and MakePartialNetId
 * convert between full and partial form, both against a local net id the caller supplies.
 */
#include "framework/protocol/lumaddress.h"

#include <cstdio>
#include <cstring>

LumAddress LumAddress::Make(const uint8_t* netId, uint16_t port) noexcept {
    LumAddress a{};
    if (netId) std::memcpy(a.netId, netId, sizeof(a.netId));
    a.port = port;
    return a;
}

void LumAddress::Clear() noexcept { std::memset(this, 0, sizeof(*this)); }

int64_t LumAddress::Key() const noexcept {
    uint64_t v = 0;
    // Walks from the last byte down, so byte 0 ends lowest: 1.2.3.4.5.6 with port 0x1234 gives
    // 0x1234060504030201. Ports from 0x8000 up make the key negative and sort first.
    for (int i = 7; i >= 0; --i) v = (v << 8) | reinterpret_cast<const uint8_t*>(this)[i];
    return static_cast<int64_t>(v);
}

int LumAddress::CompareNetId(const LumAddress& o) const noexcept { return std::memcmp(netId, o.netId, 6); }

// Only the third byte counts: 200 in a table of 64 gives bucket 8.
uint32_t LumAddress::Hash(uint32_t tableSize) const noexcept { return tableSize ? netId[2] % tableSize : 0; }

bool LumAddress::IsPartialNetId() const noexcept {
    return netId[0] == 0 && netId[1] == 0 && netId[2] == 0 && netId[3] == 0 && netId[4] != 0 && netId[5] != 0;
}

void LumAddress::CompleteNetId(const uint8_t* localNetId) noexcept {
    if (localNetId && IsPartialNetId()) std::memcpy(netId, localNetId, 4);
}

void LumAddress::MakePartialNetId(const uint8_t* localNetId) noexcept {
    if (localNetId && std::memcmp(netId, localNetId, 4) == 0) std::memset(netId, 0, 4);
}

void LumAddress::ParseNetId(const char16_t* text) noexcept {
    std::memset(netId, 0, sizeof(netId));
    if (!text || !*text) return;
    // Net ids are ASCII: anything else can only make the text fail to parse.
    char narrow[64];
    size_t n = 0;
    for (; text[n] && n < sizeof(narrow) - 1; ++n) narrow[n] = text[n] < 0x80 ? static_cast<char>(text[n]) : '?';
    narrow[n] = '\0';
    int v[6];
    if (std::sscanf(narrow, "%d.%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        for (int i = 0; i < 6; ++i) netId[i] = static_cast<uint8_t>(v[i]);
    } else if (std::sscanf(narrow, "[%d.%d.%d.%d].%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        netId[4] = static_cast<uint8_t>(v[4]);
        netId[5] = static_cast<uint8_t>(v[5]);
    }
}
