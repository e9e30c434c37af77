// MD5 message digest (RFC 1321): the layout identifier of a learned-data set
// and the digest the hash module hands out.
#pragma once

#include <cstdint>

namespace QxOrvantaLibrary {

struct Md5Context {
    uint32_t state[4];   // chaining values A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // partial block
};

void Md5Init(Md5Context* context) noexcept;
void Md5Update(Md5Context* context, const void* data, uint32_t length) noexcept;
// Pads, writes the 16 digest bytes and wipes the context.
void Md5Final(uint8_t digest[16], Md5Context* context) noexcept;
void Md5Transform(uint32_t state[4], const uint8_t block[64]) noexcept;

// Digest of a buffer. A null out pointer computes and keeps nothing; returns out.
uint8_t* Md5Digest(uint8_t* out, const void* data, uint32_t length) noexcept;

}  // namespace QxOrvantaLibrary
