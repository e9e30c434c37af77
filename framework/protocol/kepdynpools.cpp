#include "framework/protocol/kepdynpools.h"

#include <cstring>

#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"

KepDynSymbol* KepLastLink(KepDynSymbol* entry) noexcept {
    for (uint32_t links = 0; entry && entry->next && links < KEP_DYN_MAX_LINKS; ++links) entry = entry->next;
    return entry;
}

KepDynSymbol* KepMethodLink(KepDynSymbol* entry) noexcept {
    KepDynSymbol* last = KepLastLink(entry);
    return last && !last->next && (last->flags & KEP_DYN_METHOD) ? last : nullptr;
}

bool KepIsProperty(const KepDynSymbol* entry) noexcept {
    if (!entry || !(entry->flags & KEP_DYN_METHOD)) return false;
    if (entry->flags & KEP_DYN_SETTER) return true;
    const uint8_t* get = entry->method;
    return get && KepEntryU16(get + 48) >= 5 && std::memcmp(get + kKepMethodHead, "__get", 5) == 0;
}

bool KepArrayRun(const KepDynSymbol* entry, uint32_t* count, uint32_t* size) noexcept {
    constexpr uint32_t kOther = KEP_DYN_METHOD | KEP_DYN_OWNS_ARGUMENTS | (3u << KEP_DYN_ANYSIZE_SHIFT);
    if (!entry || entry->next || (entry->flags & kOther)) return false;
    uint32_t n, each;
    std::memcpy(&n, entry->area, 4);
    std::memcpy(&each, entry->area + 4, 4);
    if (n == 0) return false;
    *count = n;
    *size = each;
    return true;
}

KepDynPools::~KepDynPools() { Clear(); }

void KepDynPools::Clear() noexcept {
    for (uint32_t p = 0; p < KEP_DYN_POOLS; ++p) {
        MemFree(pools_[p]);
        pools_[p] = nullptr;
        sizes_[p] = 0;
    }
    maximum_ = inUse_ = 0;
    free_ = nullptr;
}

void KepDynPools::PushFree(KepDynSymbol* entry) noexcept {
    entry->node.left = free_ ? &free_->node : nullptr;
    entry->node.right = nullptr;
    entry->node.height = 0;
    if (free_) free_->node.right = &entry->node;
    free_ = entry;
}

bool KepDynPools::AddPool(uint32_t pool, uint32_t count) noexcept {
    if (count == 0 || uint64_t{maximum_} + count > KEP_DYN_MAX) return false;
    auto* entries = static_cast<KepDynSymbol*>(MemAlloc(QxArrayBytes(count, sizeof(KepDynSymbol))));
    if (!entries) return false;
    std::memset(entries, 0, size_t{count} * sizeof(KepDynSymbol));
    pools_[pool] = entries;
    sizes_[pool] = count;
    // Later entries first on the list, so the lowest numbers are taken first.
    for (uint32_t j = count; j-- > 0;) {
        entries[j].handle = (uint32_t{version_} << 24) | KEP_DYN_HANDLE | (maximum_ + j);
        PushFree(&entries[j]);
    }
    maximum_ += count;
    return true;
}

bool KepDynPools::Init(uint32_t count) noexcept {
    Clear();
    if (count > KEP_DYN_MAX) return false;
    return count == 0 || AddPool(0, count);
}

void KepDynPools::AssignHandles(uint8_t version) noexcept {
    version_ = version;
    uint32_t number = 0;
    for (uint32_t p = 0; p < KEP_DYN_POOLS && sizes_[p]; ++p)
        for (uint32_t j = 0; j < sizes_[p]; ++j, ++number)
            pools_[p][j].handle = (uint32_t{version} << 24) | KEP_DYN_HANDLE | number;
}

KepDynSymbol* KepDynPools::Get(uint32_t handle) const noexcept {
    uint32_t i = handle & (KEP_DYN_HANDLE - 1);
    for (uint32_t p = 0; p < KEP_DYN_POOLS && sizes_[p]; ++p) {
        if (i < sizes_[p]) return &pools_[p][i];
        i -= sizes_[p];
    }
    return nullptr;
}

KepDynSymbol* KepDynPools::Take() noexcept {
    KepDynSymbol* entry = free_;
    if (!entry) return nullptr;
    free_ = reinterpret_cast<KepDynSymbol*>(entry->node.left);
    if (free_) free_->node.right = nullptr;
    entry->node.left = entry->node.right = nullptr;
    return entry;
}

KepDynSymbol* KepDynPools::TakeEntry(KepDynSymbol* entry) noexcept {
    if (!entry || entry->references || (entry != free_ && !entry->node.right)) return nullptr;
    auto* next = reinterpret_cast<KepDynSymbol*>(entry->node.left);
    auto* previous = reinterpret_cast<KepDynSymbol*>(entry->node.right);
    if (previous)
        previous->node.left = entry->node.left;
    else
        free_ = next;
    if (next) next->node.right = entry->node.right;
    entry->node.left = entry->node.right = nullptr;
    return entry;
}

void KepDynPools::Release(KepDynSymbol* entry) noexcept {
    if (!entry) return;
    const uint32_t handle = entry->handle;
    std::memset(entry, 0, sizeof(*entry));
    entry->handle = handle;
    PushFree(entry);
    if (inUse_) --inUse_;
}

bool KepDynPools::CountNew() noexcept {
    ++inUse_;
    if (uint64_t{inUse_} + KEP_DYN_RESERVE < maximum_) return true;
    return Grow();
}

bool KepDynPools::Grow() noexcept {
    uint32_t pool = 1;
    while (pool < KEP_DYN_POOLS && sizes_[pool]) ++pool;
    if (pool == KEP_DYN_POOLS) return false;
    const uint64_t grown = uint64_t{maximum_} * 4;
    const uint32_t room = KEP_DYN_MAX - maximum_;
    return AddPool(pool, static_cast<uint32_t>(grown < room ? grown : room));
}
