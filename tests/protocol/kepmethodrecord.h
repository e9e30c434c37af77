// Method and parameter records as a data-type entry carries them, for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/protocol/kepmethodcall.h"
#include "framework/qxhost.h"

// Builds the bytes of one method record for tests: a 56-byte head, then the name, return-type name
// and empty comment with their terminators, then one record per ParamSpec. The method record and
// each parameter record begin with their own byte length, so a reader can step over them.
struct ParamSpec {
    uint32_t size;
    uint32_t align;
    uint32_t type;
    uint32_t flags;
    uint16_t countParam = 0;
    GUID guid{};
};

inline std::vector<uint8_t> MethodRecord(uint32_t number, uint32_t returnSize, uint32_t returnType,
                                         uint32_t methodFlags, const std::vector<ParamSpec>& params,
                                         uint32_t returnAlign = 4, const char* name = "m",
                                         const char* returnTypeName = "") {
    std::vector<uint8_t> r(56, 0);
    auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); };
    auto put16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); };
    put32(r, 8, number);
    put32(r, 12, returnSize);
    put32(r, 16, returnAlign);
    put32(r, 40, returnType);
    put32(r, 44, methodFlags);
    put16(r, 54, uint16_t(params.size()));
    // Its name, return-type name and empty comment.
    put16(r, 48, uint16_t(std::strlen(name)));
    put16(r, 50, uint16_t(std::strlen(returnTypeName)));
    for (const char* text : {name, returnTypeName, ""}) r.insert(r.end(), text, text + std::strlen(text) + 1);
    for (const ParamSpec& p : params) {
        // A parameter record is 51 bytes here: a 48-byte head, the name "p" with its terminator,
        // and one more zero byte.
        std::vector<uint8_t> q(48, 0);
        put32(q, 4, p.size);
        put32(q, 8, p.align);
        put32(q, 12, p.type);
        put32(q, 16, p.flags);
        std::memcpy(&q[24], &p.guid, 16);
        put16(q, 40, p.countParam);
        put16(q, 42, 1);
        q.push_back('p');
        q.push_back(0);
        q.push_back(0);
        put32(q, 0, uint32_t(q.size()));
        for (uint8_t c : q) r.push_back(c);
    }
    // Written last because the total is known only now: with the default name and no parameters 56
    // + 2 + 1 + 1 = 60, with one parameter 111.
    put32(r, 0, uint32_t(r.size()));
    return r;
}
