// Router address: 6-byte net id and a little-endian port number.
#pragma once

#include <cstddef>
#include <cstdint>

struct LumAddress {
    uint8_t netId[6];
    uint16_t port;

    static LumAddress Make(const uint8_t* netId, uint16_t port) noexcept;
    void Clear() noexcept;

    // The whole address compares as one signed little-endian 64-bit number,
    // so the port number weighs most.
    int64_t Key() const noexcept;
    bool operator==(const LumAddress& o) const noexcept { return Key() == o.Key(); }
    bool operator!=(const LumAddress& o) const noexcept { return Key() != o.Key(); }
    bool operator<(const LumAddress& o) const noexcept { return Key() < o.Key(); }
    bool operator>(const LumAddress& o) const noexcept { return Key() > o.Key(); }

    // The net id alone, byte by byte.
    int CompareNetId(const LumAddress& o) const noexcept;
    bool NetIdEqual(const LumAddress& o) const noexcept { return CompareNetId(o) == 0; }
    bool NetIdNotEqual(const LumAddress& o) const noexcept { return CompareNetId(o) != 0; }
    bool NetIdLess(const LumAddress& o) const noexcept { return CompareNetId(o) < 0; }
    bool NetIdGreater(const LumAddress& o) const noexcept { return CompareNetId(o) > 0; }

    // Bucket of the address in a table of the given size (0: bucket 0).
    uint32_t Hash(uint32_t tableSize) const noexcept;

    // A partial net id names only the last two bytes: the first four are those
    // of the local net id.
    bool IsPartialNetId() const noexcept;
    void CompleteNetId(const uint8_t* localNetId) noexcept;
    void MakePartialNetId(const uint8_t* localNetId) noexcept;

    // "a.b.c.d.e.f" or "[a.b.c.d].e.f" (partial); empty or anything else: zeros.
    void ParseNetId(const char16_t* text) noexcept;
};
static_assert(sizeof(LumAddress) == 8, "router address is 8 bytes");
