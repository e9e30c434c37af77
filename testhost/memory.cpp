// Counting allocator and the system services that hand it out.
#include <cstdlib>

#include "testhost/testhost.h"

namespace qxtest {

// Frees whatever callers never gave back, so blocks left live at the end are not leaked, and a
// pointer still held to one dangles afterwards. The map keys are const pointers, hence the cast.
CountingAllocator::~CountingAllocator() {
    for (auto& [block, size] : live_) std::free(const_cast<void*>(block));
}

// Needs mu_ held by the caller. A countdown of 0 means off: after FailNth(3) two requests drop it
// to 1, the third brings it to 0 and fails, and later ones pass again. While failAll_ is on the
// countdown stands still.
bool CountingAllocator::ShouldFail() {
    if (failAll_) return true;
    if (failCountdown_ != 0 && --failCountdown_ == 0) return true;
    return false;
}

void* CountingAllocator::Allocate(size_t size, uint64_t, uint32_t) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    // Noted before any failure is decided, so a refused request counts towards the largest too.
    if (size > largest_) largest_ = size;
    if (ShouldFail()) return nullptr;
    // A zero-size request still gets one byte, so null only means failure; live_ keeps the asked
    // size of 0.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    try {
        live_[p] = size;
    } catch (...) {
        // A block that cannot be entered in live_ is given back, since Free would later refuse it
        // as unknown.
        std::free(p);
        return nullptr;
    }
    ++allocs_;
    return p;
}

void* CountingAllocator::AllocFrame(size_t size) noexcept {
    void* p = Allocate(size, 0, 0);
    // Allocate has released mu_ by now; TagFrame takes it again, and the mutex is not recursive.
    if (p) TagFrame(p);
    return p;
}

void CountingAllocator::TagFrame(const void* block) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a live block can be tagged, which keeps frames_ a subset of live_.
    if (live_.count(block)) frames_.insert(block);
}

size_t CountingAllocator::LiveFrames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

void CountingAllocator::Free(void* block) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (!block) {
        ++nullFrees_;
        return;
    }
    auto it = live_.find(block);
    // A second free of the same block also ends here, because the first one removed it from live_.
    if (it == live_.end()) {
        ++badFrees_;  // not ours: never hand it to the C heap
        return;
    }
    live_.erase(it);
    frames_.erase(block);
    std::free(block);
    ++frees_;
}

// Null behaves as a plain allocation. On a null answer for a live block, the old block stays live,
// unchanged in size and still the caller's.
void* CountingAllocator::Reallocate(void* block, size_t size, uint64_t a, uint32_t b) noexcept {
    if (!block) return Allocate(size, a, b);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(block);
    if (it == live_.end()) {
        ++badFrees_;
        return nullptr;
    }
    if (size > largest_) largest_ = size;
    if (ShouldFail()) return nullptr;
    void* moved = std::realloc(block, size ? size : 1);
    if (!moved) return nullptr;
    // The frame tag does not survive a resize, even when the block stays at its address.
    frames_.erase(block);
    auto node = live_.extract(it);  // reuse the node: no allocation after realloc succeeded
    node.key() = moved;
    node.mapped() = size;
    live_.insert(std::move(node));
    ++reallocs_;
    return moved;
}

size_t CountingAllocator::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.size();
}
uint64_t CountingAllocator::LiveBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t bytes = 0;
    for (const auto& block : live_) bytes += block.second;
    return bytes;
}
// Takes the counter by reference so that its value is read only once the lock is held; by value it
// would be read in the caller, outside the lock.
uint64_t CountingAllocator::Read(const uint64_t& counter) const {
    std::lock_guard<std::mutex> lock(mu_);
    return counter;
}
uint64_t CountingAllocator::Allocations() const { return Read(allocs_); }
uint64_t CountingAllocator::Reallocations() const { return Read(reallocs_); }
uint64_t CountingAllocator::Frees() const { return Read(frees_); }
uint64_t CountingAllocator::NullFrees() const { return Read(nullFrees_); }
uint64_t CountingAllocator::BadFrees() const { return Read(badFrees_); }
uint64_t CountingAllocator::LargestRequest() const { return Read(largest_); }
void CountingAllocator::ResetLargestRequest() {
    std::lock_guard<std::mutex> lock(mu_);
    largest_ = 0;
}
bool CountingAllocator::Owns(const void* block) const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.count(block) != 0;
}

// The first block starting above the address is found, then one step back gives the only
// candidate. For a block at 0x1000 of 0x20 bytes, 0x101F is inside and 0x1020 is not; a block of
// size 0 covers its one byte.
bool CountingAllocator::Contains(const void* address) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.upper_bound(address);
    if (it == live_.begin()) return false;
    --it;
    auto at = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(it->first);
    return at >= base && at < base + (it->second ? it->second : 1);
}

// Answers 0 for an unknown block as well as for a live one of size 0; Owns tells them apart.
size_t CountingAllocator::BlockSize(const void* block) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(block);
    return it == live_.end() ? 0 : it->second;
}

bool CountingAllocator::FreeContaining(const void* address) {
    void* start = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = live_.upper_bound(address);
        if (it == live_.begin()) return false;
        --it;
        auto base = reinterpret_cast<uintptr_t>(it->first);
        auto at = reinterpret_cast<uintptr_t>(address);
        // With a block at 0x1000 of 0x20 bytes, 0x1020 still passes and 0x1021 does not. If
        // another live block starts right at 0x1020, the lookup picks that one instead.
        if (at - base > it->second) return false;  // one past the end still names the block
        start = const_cast<void*>(it->first);
    }
    // Called outside the scope above because Free locks mu_ itself and would deadlock under it.
    Free(start);
    return true;
}

void CountingAllocator::FailNth(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    failCountdown_ = n;
}
void CountingAllocator::FailAll(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    failAll_ = on;
}

// ---------------------------------------------------------------------------

SystemServices::SystemServices(CountingAllocator& allocator) : alloc_(allocator) {
    p1_.owner = this;
    p2_.owner = this;
}

HRESULT SystemServices::QueryInterface(const GUID* iid, void** out) noexcept {
    // A provider that is switched off stays in the table with a null pointer instead of an object.
    return AnswerPart(iid, out,
                      {{&IID_IQxUnknown, this},
                       {&IID_IQxSystemServices, this},
                       {&IID_IQxMemoryProvider2, provider2On_ ? &p2_ : nullptr},
                       {&IID_IQxMemoryProvider, provider1On_ ? &p1_ : nullptr}});
}

void* SystemServices::AllocMem(size_t size) noexcept { return alloc_.Allocate(size, 0, 0); }
void SystemServices::FreeMem(void* block) noexcept { alloc_.Free(block); }
uint32_t SystemServices::ProviderRefs() const { return providerRefs_.Count(); }

}  // namespace qxtest
