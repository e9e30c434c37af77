// The record a port (or a route) hands to the router when it registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Inside each port: the router calls function(context, frame) for each frame
// addressed to it.
struct LumReceiveCallback {
    void* context;
    void (*function)(void* context, void* frame);
};

constexpr uint32_t kLumKindControl = 2;
constexpr uint32_t kLumKindTask = 3;
constexpr uint32_t kLumKindR0Default = 4;
constexpr uint32_t kLumKindRoute = 5;
constexpr uint32_t kLumKindInvalid = 0xFFFFFFFF;

struct LumPortRegistration {
    uint32_t version;  // 1 port, 0 route record
    uint16_t port;     // the router may change it
    uint16_t size;     // 80
    uint32_t kind;
    uint32_t flags;
    char name[32];  // NUL-terminated, at most 31 characters
    union {
        LumReceiveCallback* callback;  // port record
        uint8_t raw[32];               // route: u32 0, then the routed net id at byte 52
    } tail;

    static LumPortRegistration Default() noexcept {
        LumPortRegistration r{};
        r.size = sizeof(LumPortRegistration);
        r.kind = 1;
        r.flags = 4;
        return r;
    }
    static LumPortRegistration Invalid() noexcept {
        LumPortRegistration r = Default();
        r.kind = kLumKindInvalid;
        r.flags = 0;
        std::memcpy(r.name, "INVALID_PORT", sizeof("INVALID_PORT"));
        return r;
    }
    void SetName(const char* text) noexcept {
        std::memset(name, 0, sizeof(name));
        for (size_t i = 0; text && text[i] && i < sizeof(name) - 1; ++i) name[i] = text[i];
    }
    void SetRouteNetId(const uint8_t* netId) noexcept {
        std::memset(tail.raw, 0, sizeof(tail.raw));
        std::memcpy(tail.raw + 4, netId, 6);
    }
};
static_assert(sizeof(LumPortRegistration) == 80, "registration record is 80 bytes");
static_assert(offsetof(LumPortRegistration, name) == 16 && offsetof(LumPortRegistration, tail) == 48,
              "registration layout");
