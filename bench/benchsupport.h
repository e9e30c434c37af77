// What a stretch of steady-state cycles did besides computing: allocations of
// the framework allocator (through the test host's counting allocator), heap
// calls of the whole program (replacement operator new and, outside sanitizer
// builds, malloc), and lock calls (the real-time services' critical-section
// counter). The cyclic road must show none of them.
//
// A bench program expands QX_BENCH_COUNTING_HEAP() once at global scope. The
// replacements stay out of line so the compiler does not pair a new with a free.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "framework/qxmem.h"
#include "testhost/testhost.h"

namespace qxbench {

inline std::atomic<bool> g_heapArmed{false};
inline std::atomic<uint64_t> g_heapCalls{0};

inline void CountHeapCall() noexcept {
    if (g_heapArmed.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}

struct Usage {
    uint64_t frameworkAllocations = 0;
    uint64_t heapCalls = 0;
    uint64_t lockCalls = 0;
    bool Clean() const { return frameworkAllocations == 0 && heapCalls == 0 && lockCalls == 0; }
};

// Counts from Start to Stop on one host.
class UsageMeter {
public:
    explicit UsageMeter(qxtest::TestHost& host) : host_(host) {}
    void Start() {
        allocations_ = FrameworkAllocations();
        locks_ = host_.realtime.CriticalSectionCalls();
        heap_ = g_heapCalls.load();
        g_heapArmed = true;
    }
    Usage Stop() {
        g_heapArmed = false;
        return Usage{FrameworkAllocations() - allocations_, g_heapCalls.load() - heap_,
                     host_.realtime.CriticalSectionCalls() - locks_};
    }

private:
    uint64_t FrameworkAllocations() const { return host_.allocator.Allocations() + host_.allocator.Reallocations(); }
    qxtest::TestHost& host_;
    uint64_t allocations_ = 0, locks_ = 0, heap_ = 0;
};

inline void PrintUsage(const char* what, uint64_t cycles, const Usage& u) {
    std::printf("%-40s %llu cycles: %llu framework allocations, %llu heap calls, %llu lock calls%s\n", what,
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(u.frameworkAllocations),
                static_cast<unsigned long long>(u.heapCalls), static_cast<unsigned long long>(u.lockCalls),
                u.Clean() ? "" : "  <-- not clean");
}

// The meter must see what it is there to see, or a clean result means nothing.
inline bool MeterSeesAllocationsAndLocks() {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    UsageMeter meter(host);
    meter.Start();
    MemFree(MemAlloc(16));
    delete new int(1);
    QxCriticalSectionRecord cs{};
    host.realtime.InitCriticalSection(&cs);
    host.realtime.DeleteCriticalSection(&cs);
    const Usage u = meter.Stop();
    QxMemSetHostAllocator(nullptr, nullptr);
    const bool seen = u.frameworkAllocations > 0 && u.heapCalls > 0 && u.lockCalls > 0;
    if (!seen) PrintUsage("meter self-check (must not be clean)", 0, u);
    return seen;
}

}  // namespace qxbench

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc; operator new is still counted.
#define QX_BENCH_COUNTING_MALLOC()
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
#define QX_BENCH_COUNTING_MALLOC()                            \
    extern "C" void* malloc(size_t n) {                       \
        qxbench::CountHeapCall();                             \
        return __libc_malloc(n);                              \
    }                                                         \
    extern "C" void* calloc(size_t n, size_t s) {             \
        qxbench::CountHeapCall();                             \
        return __libc_calloc(n, s);                           \
    }                                                         \
    extern "C" void* realloc(void* p, size_t n) {             \
        qxbench::CountHeapCall();                             \
        return __libc_realloc(p, n);                          \
    }
#endif

#define QX_BENCH_COUNTING_HEAP()                                                                  \
    QX_BENCH_COUNTING_MALLOC()                                                                    \
    [[gnu::noinline]] void* operator new(std::size_t n) {                                                           \
        qxbench::CountHeapCall();                                                                 \
        if (void* p = std::malloc(n ? n : 1)) return p;                                           \
        throw std::bad_alloc();                                                                   \
    }                                                                                             \
    void* operator new[](std::size_t n) { return operator new(n); }                               \
    [[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                           \
        qxbench::CountHeapCall();                                                                 \
        return std::malloc(n ? n : 1);                                                            \
    }                                                                                             \
    void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); } \
    [[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {                                       \
        qxbench::CountHeapCall();                                                                 \
        const size_t al = static_cast<size_t>(a);                                                 \
        if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;                   \
        throw std::bad_alloc();                                                                   \
    }                                                                                             \
    void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }        \
    [[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }                                      \
    void operator delete[](void* p) noexcept { std::free(p); }                                    \
    [[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }                         \
    void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                       \
    [[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }                    \
    void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }                  \
    [[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }       \
    void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
