// Dynamic symbol entries: the entries a path into a symbol creates, kept in
// up to eight pools. Pool 0 is sized by the download; when fewer than 100
// entries remain free the server adds a pool four times the size so far
// (the server allocates it itself: no peer hands it memory).
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/protocol/kepsymbolrules.h"

struct KepSymbolSlot;

struct KepDynSymbol {
    KepTreeNode node;  // a slot's tree, or next/previous in the free or invalidated list
    uint32_t handle;
    uint32_t references;  // 0: free
    uint32_t group;
    uint32_t offset;
    uint32_t addedOffset;
    uint32_t size;
    uint32_t pathLength;
    void* data;
    KepSymbolSlot* slot;
    const uint8_t* type;
    KepDynSymbol* next;       // dereferencing chain
    // Of a reference; of an element of anysize dimensions, the member that
    // holds their lengths; of a method or property on such an element, that
    // element, whose place it is called at.
    KepDynSymbol* secondary;
    const uint8_t* interfaceType;
    const uint8_t* method;
    uint8_t area[16];
    uint32_t flags;
};

// An entry a handle names: one published under its path, or one invalidated.
// A link of another entry's chain (or its secondary) is none: its number was
// never given to a client.
inline bool KepNamedByHandle(const KepDynSymbol* e) noexcept { return e->pathLength != 0 || e->slot == nullptr; }

// A chain is one link per "^" or reference of a path: longer ones are not walked.
constexpr uint32_t KEP_DYN_MAX_LINKS = 64;

// The last link of an entry's dereferencing chain (the entry itself without one).
KepDynSymbol* KepLastLink(KepDynSymbol* entry) noexcept;
// The link whose method an access to the entry calls: the last link, when it
// is a method or property (called on the object the chain reaches); else null.
KepDynSymbol* KepMethodLink(KepDynSymbol* entry) noexcept;
// A method entry that is a property: it has a set method, or its get method
// is named "__get" and the property's name.
bool KepIsProperty(const KepDynSymbol* entry) noexcept;
// What an entry was reached through anysize dimensions by: the entry itself,
// or for a method or property the element it is called on; null when neither was.
const KepDynSymbol* KepAnysizeHolder(const KepDynSymbol* entry) noexcept;
uint32_t KepAnysizeCount(const KepDynSymbol* entry) noexcept;
// An array named as a run of elements ("[T]"): true with its element count
// and element size. Elements of anysize dimensions keep other words there.
bool KepArrayRun(const KepDynSymbol* entry, uint32_t* count, uint32_t* size) noexcept;

constexpr uint32_t KEP_DYN_POOLS = 8;
constexpr uint32_t KEP_DYN_MAX = 0x800000;  // the 23-bit index of a dynamic handle
constexpr uint32_t KEP_DYN_HANDLE = 0x800000;
constexpr uint32_t KEP_DYN_RESERVE = 100;
constexpr uint32_t KEP_DYN_BLOCK = 1024;  // entries made at once

class KepDynPools {
public:
    KepDynPools() noexcept = default;
    ~KepDynPools();
    KepDynPools(const KepDynPools&) = delete;
    KepDynPools& operator=(const KepDynPools&) = delete;

    // Pool 0 with count entries, all free; false (nothing allocated) above
    // 0x800000 entries or without memory.
    bool Init(uint32_t count) noexcept;
    void Clear() noexcept;
    // Every entry gets (version << 24) | 0x800000 | (first + its running
    // number): a numbering that starts at first names none of the entries of
    // one that ended below it. The maximum shrinks to what fits below 0x800000.
    void AssignHandles(uint8_t version, uint32_t first = 0) noexcept;
    uint8_t Version() const noexcept { return version_; }
    uint32_t First() const noexcept { return first_; }
    // One past the highest number handed out so far (first when none was).
    uint32_t End() const noexcept { return first_ + issued_; }

    // The entry of a dynamic handle's number, or null (also below first).
    KepDynSymbol* Get(uint32_t handle) const noexcept;
    // The entries made so far, in number order.
    uint32_t Made() const noexcept { return made_; }
    KepDynSymbol* At(uint32_t n) const noexcept { return &blocks_[n / KEP_DYN_BLOCK][n % KEP_DYN_BLOCK]; }
    // A free entry (references still 0), or null; Release puts one back.
    KepDynSymbol* Take() noexcept;
    void Release(KepDynSymbol* entry) noexcept;
    // That entry off the free list; null when it is not on it.
    KepDynSymbol* TakeEntry(KepDynSymbol* entry) noexcept;
    // A new entry is in use: when fewer than 100 remain, a further pool of
    // min(0x800000 - maximum, 4 x maximum) entries. False when a pool was
    // due and none could be added.
    bool CountNew() noexcept;
    // A further pool now (the growth CountNew makes when due); false when all
    // eight exist, the handle range is full or memory is out.
    bool Grow() noexcept;

    uint32_t Maximum() const noexcept { return maximum_; }
    uint32_t InUse() const noexcept { return inUse_; }
    uint32_t PoolSize(uint32_t pool) const noexcept { return pool < KEP_DYN_POOLS ? sizes_[pool] : 0; }

    // The entry of a handle's running number, its memory made when it has
    // none yet (with every entry numbered below it); null beyond the maximum
    // or without memory. For handles a table is to keep (an online change).
    KepDynSymbol* Reach(uint32_t handle) noexcept;

private:
    bool AddPool(uint32_t pool, uint32_t count) noexcept;
    void Issued(const KepDynSymbol* entry) noexcept;
    void PushFree(KepDynSymbol* entry) noexcept;
    // Entries of the next block, or of the part of the last block that a
    // larger maximum now covers, onto the free list; false when none.
    bool MakeEntries() noexcept;

    // The maximum is a limit, not a reservation: entries are made in blocks
    // of KEP_DYN_BLOCK as they are taken, numbered from 0 without a gap.
    KepDynSymbol** blocks_ = nullptr;
    uint32_t blockRoom_ = 0;  // places in blocks_
    uint32_t made_ = 0;       // entries made (on the list or in use)
    uint32_t sizes_[KEP_DYN_POOLS] = {};
    uint32_t maximum_ = 0;
    uint32_t inUse_ = 0;
    uint8_t version_ = 0;
    uint32_t first_ = 0;   // the number of entry 0
    uint32_t issued_ = 0;  // entries up to the highest one handed out
    KepDynSymbol* free_ = nullptr;
    KepDynSymbol* freeLast_ = nullptr;  // new entries join behind released ones
};
