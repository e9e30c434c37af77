/*
 * Hands out symbol entries from a table that grows in blocks while the entries themselves stay at
 * fixed addresses. Adding a pool only raises a limit; Take and Reach create the memory through
 * MakeEntries, which numbers entries and appends them to a doubly linked free list. Taking an
 * entry and counting it as used are separate steps: Take unlinks it, CountNew raises the use count
 * and may add a pool, and Release lowers the count and relinks the entry. The free functions at
 * the top only read entries and their chains.
 */
#include "framework/protocol/kepdynpools.h"

#include <algorithm>
#include <cstring>

#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"

KepDynSymbol* KepLastLink(KepDynSymbol* entry) noexcept {
    for (uint32_t links = 0; entry && entry->next && links < KEP_DYN_MAX_LINKS; ++links) entry = entry->next;
    return entry;
}

// A walk cut off at KEP_DYN_MAX_LINKS ends on a link that still has a successor, so the test of
// next turns an overlong or circular chain into null instead of a wrong method.
KepDynSymbol* KepMethodLink(KepDynSymbol* entry) noexcept {
    KepDynSymbol* last = KepLastLink(entry);
    return last && !last->next && (last->flags & KEP_DYN_METHOD) ? last : nullptr;
}

bool KepIsProperty(const KepDynSymbol* entry) noexcept {
    if (!entry || !(entry->flags & KEP_DYN_METHOD)) return false;
    if (entry->flags & KEP_DYN_SETTER) return true;
    const uint8_t* get = entry->method;
    // The 16-bit word at 48 is tested first, so the five bytes are compared only when it is at
    // least 5.
    return get && KepEntryU16(get + 48) >= 5 && std::memcmp(get + kKepMethodHead, "__get", 5) == 0;
}

uint32_t KepAnysizeCount(const KepDynSymbol* entry) noexcept {
    return entry ? (entry->flags >> KEP_DYN_ANYSIZE_SHIFT) & 3 : 0;
}

const KepDynSymbol* KepAnysizeHolder(const KepDynSymbol* entry) noexcept {
    if (!entry) return nullptr;
    if (KepAnysizeCount(entry)) return entry;
    const KepDynSymbol* place = (entry->flags & KEP_DYN_METHOD) ? entry->secondary : nullptr;
    // A null place is fine here, since KepAnysizeCount answers 0 for it.
    return KepAnysizeCount(place) ? place : nullptr;
}

bool KepArrayRun(const KepDynSymbol* entry, uint32_t* count, uint32_t* size) noexcept {
    // An entry with one of these flags is turned down before area is read as a count and a size.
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
    // Frees the entries only; whatever their data pointers refer to is left alone. version_ also
    // survives, while first_ returns to 0, so handles are assigned after Init.
    for (uint32_t b = 0; b < blockRoom_; ++b) MemFree(blocks_[b]);
    MemFree(blocks_);
    blocks_ = nullptr;
    blockRoom_ = made_ = 0;
    for (uint32_t p = 0; p < KEP_DYN_POOLS; ++p) sizes_[p] = 0;
    maximum_ = inUse_ = 0;
    first_ = issued_ = 0;
    free_ = freeLast_ = nullptr;
}

void KepDynPools::PushFree(KepDynSymbol* entry) noexcept {
    // In the free list, left leads to the entry taken next and right back towards the head.
    // Released entries go in at the head and are therefore reused first.
    entry->node.left = free_ ? &free_->node : nullptr;
    entry->node.right = nullptr;
    entry->node.height = 0;
    if (free_) free_->node.right = &entry->node;
    if (!free_) freeLast_ = entry;
    free_ = entry;
}

// A pool only raises the maximum: a download's or a growth's count asks for
// no memory until its entries are taken.
bool KepDynPools::AddPool(uint32_t pool, uint32_t count) noexcept {
    if (count == 0 || uint64_t{first_} + maximum_ + count > KEP_DYN_MAX) return false;
    // Rounds up to whole blocks: a maximum of 1500 needs (1500 + 1023) / 1024 = 2 places.
    const uint32_t blocks = static_cast<uint32_t>((uint64_t{maximum_} + count + KEP_DYN_BLOCK - 1) / KEP_DYN_BLOCK);
    if (blocks > blockRoom_) {
        auto** grown = static_cast<KepDynSymbol**>(MemAlloc(QxArrayBytes(blocks, sizeof(KepDynSymbol*))));
        if (!grown) return false;
        std::memset(grown, 0, size_t{blocks} * sizeof(KepDynSymbol*));
        // Only the block pointers move, so pointers to entries held elsewhere stay valid.
        if (blockRoom_) std::memcpy(grown, blocks_, size_t{blockRoom_} * sizeof(KepDynSymbol*));
        MemFree(blocks_);
        blocks_ = grown;
        blockRoom_ = blocks;
    }
    sizes_[pool] = count;
    maximum_ += count;
    return true;
}

bool KepDynPools::MakeEntries() noexcept {
    if (made_ >= maximum_) return false;
    const uint32_t block = made_ / KEP_DYN_BLOCK;
    if (!blocks_[block]) {
        blocks_[block] = static_cast<KepDynSymbol*>(MemAlloc(QxArrayBytes(KEP_DYN_BLOCK, sizeof(KepDynSymbol))));
        if (!blocks_[block]) return false;
    }
    const uint32_t first = block * KEP_DYN_BLOCK;
    // With a maximum of 1500, the second call makes entries 1024 to 1499 in block 1. Once the
    // maximum is 7500, the next call finds that block allocated and fills 1500 to 2047, clearing
    // only this new part.
    const uint32_t end = maximum_ - first < KEP_DYN_BLOCK ? maximum_ : first + KEP_DYN_BLOCK;
    KepDynSymbol* entries = blocks_[block];
    std::memset(static_cast<void*>(entries + (made_ - first)), 0, size_t{end - made_} * sizeof(KepDynSymbol));
    // In number order at the end of the list: the lowest numbers are taken
    // first, after entries given back.
    for (uint32_t n = made_; n < end; ++n) {
        KepDynSymbol* entry = &entries[n - first];
        entry->handle = (uint32_t{version_} << 24) | KEP_DYN_HANDLE | (first_ + n);
        entry->node.right = freeLast_ ? &freeLast_->node : nullptr;
        if (freeLast_)
            freeLast_->node.left = &entry->node;
        else
            free_ = entry;
        freeLast_ = entry;
    }
    made_ = end;
    return true;
}

bool KepDynPools::Init(uint32_t count) noexcept {
    Clear();
    if (count > KEP_DYN_MAX) return false;
    return count == 0 || AddPool(0, count);
}

void KepDynPools::AssignHandles(uint8_t version, uint32_t first) noexcept {
    version_ = version;
    first_ = first < KEP_DYN_MAX ? first : KEP_DYN_MAX;
    // Above the handles' range nothing is numbered: the last pools shrink
    // (to no less than the entries made, which a fresh table has none of).
    for (uint32_t p = KEP_DYN_POOLS; p-- > 0 && uint64_t{first_} + maximum_ > KEP_DYN_MAX && maximum_ > made_;) {
        const uint64_t over = uint64_t{first_} + maximum_ - KEP_DYN_MAX;
        const uint32_t cut = static_cast<uint32_t>(std::min<uint64_t>({sizes_[p], over, maximum_ - made_}));
        sizes_[p] -= cut;
        maximum_ -= cut;
    }
    for (uint32_t n = 0; n < made_; ++n) At(n)->handle = (uint32_t{version} << 24) | KEP_DYN_HANDLE | (first_ + n);
}

// The mask drops the version byte, which is not compared, and free entries are returned as well as
// used ones.
KepDynSymbol* KepDynPools::Get(uint32_t handle) const noexcept {
    const uint32_t number = handle & (KEP_DYN_HANDLE - 1);
    if (number < first_) return nullptr;
    const uint32_t n = number - first_;
    return n < made_ ? At(n) : nullptr;
}

KepDynSymbol* KepDynPools::Reach(uint32_t handle) noexcept {
    const uint32_t number = handle & (KEP_DYN_HANDLE - 1);
    if (number < first_) return nullptr;
    while (number - first_ >= made_) {
        if (!MakeEntries()) return nullptr;
    }
    // The entry remains on the free list; TakeEntry can then unlink it.
    KepDynSymbol* entry = Get(handle);
    Issued(entry);
    return entry;
}

void KepDynPools::Issued(const KepDynSymbol* entry) noexcept {
    // With first_ 100, number 105 gives 6, so End() is 106. The mark is not lowered when entries
    // are released.
    const uint32_t n = (entry->handle & (KEP_DYN_HANDLE - 1)) - first_ + 1;
    if (n > issued_) issued_ = n;
}

KepDynSymbol* KepDynPools::Take() noexcept {
    if (!free_ && !MakeEntries()) return nullptr;
    KepDynSymbol* entry = free_;
    // The cast from node to entry relies on node being the first member of KepDynSymbol.
    free_ = reinterpret_cast<KepDynSymbol*>(entry->node.left);
    if (free_)
        free_->node.right = nullptr;
    else
        freeLast_ = nullptr;
    entry->node.left = entry->node.right = nullptr;
    Issued(entry);
    return entry;
}

KepDynSymbol* KepDynPools::TakeEntry(KepDynSymbol* entry) noexcept {
    // A listed entry is either the head or has a right neighbour; with neither, there is nothing
    // to unlink.
    if (!entry || entry->references || (entry != free_ && !entry->node.right)) return nullptr;
    auto* next = reinterpret_cast<KepDynSymbol*>(entry->node.left);
    auto* previous = reinterpret_cast<KepDynSymbol*>(entry->node.right);
    if (previous)
        previous->node.left = entry->node.left;
    else
        free_ = next;
    if (next)
        next->node.right = entry->node.right;
    else
        freeLast_ = previous;
    entry->node.left = entry->node.right = nullptr;
    Issued(entry);
    return entry;
}

void KepDynPools::Release(KepDynSymbol* entry) noexcept {
    if (!entry) return;
    // The handle outlives the wipe because it is tied to the entry's position, and zeroed
    // references mark the entry free.
    const uint32_t handle = entry->handle;
    std::memset(entry, 0, sizeof(*entry));
    entry->handle = handle;
    PushFree(entry);
    if (inUse_) --inUse_;
}

bool KepDynPools::CountNew() noexcept {
    ++inUse_;
    // With a maximum of 1000, the 899th entry still passes; the 900th leaves 100 and calls Grow.
    // The entry stays counted even when Grow fails.
    if (uint64_t{inUse_} + KEP_DYN_RESERVE < maximum_) return true;
    return Grow();
}

bool KepDynPools::Grow() noexcept {
    // Pool 0 belongs to Init, so growth looks for the first empty size from 1 on.
    uint32_t pool = 1;
    while (pool < KEP_DYN_POOLS && sizes_[pool]) ++pool;
    if (pool == KEP_DYN_POOLS) return false;
    const uint64_t grown = uint64_t{maximum_} * 4;
    const uint32_t room = KEP_DYN_MAX - first_ - maximum_;
    return AddPool(pool, static_cast<uint32_t>(grown < room ? grown : room));
}
