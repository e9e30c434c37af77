// Small hash table with N embedded entries and 97 buckets: nothing is ever
// allocated after construction, so a full table refuses the next key.
#pragma once

#include <cstdint>

#include "framework/osservices.h"
#include "framework/qxmem.h"

using ULONG = uint32_t;
// The table's default lock.
using CSyncDefault = CCritSec;

template <class K, class V, int N, class Sync = CSyncDefault>
class CHashTable {
public:
    static constexpr uint32_t kBuckets = 97;

    struct Entry {
        Entry* chain;    // next in the bucket
        Entry* nextFree;
        Entry* nextAll;  // next in the list of all entries in use
        K key;
        V value;
    };

    CHashTable() noexcept {
        for (int i = 0; i < N; ++i) {
            entries_[i] = Entry{};
            entries_[i].nextFree = i + 1 < N ? &entries_[i + 1] : nullptr;
        }
        free_ = N > 0 ? &entries_[0] : nullptr;
        for (Entry*& b : buckets_) b = nullptr;
    }
    virtual ~CHashTable() = default;
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;

    // Tables made with new live on the framework allocator (null when out of memory).
    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }

    int Find(K key, V* out) noexcept {
        Guard g(sync_);
        for (Entry* e = buckets_[Bucket(key)]; e; e = e->chain) {
            if (e->key == key) {
                if (out) *out = e->value;
                return 1;
            }
        }
        return 0;
    }

    // 1; an existing key gets the new value. 0 when all N entries are in use.
    int Insert(K key, V value) noexcept {
        Guard g(sync_);
        const uint32_t b = Bucket(key);
        for (Entry* e = buckets_[b]; e; e = e->chain) {
            if (e->key == key) {
                e->value = value;
                return 1;
            }
        }
        Entry* e = free_;
        if (!e) return 0;
        free_ = e->nextFree;
        e->nextFree = nullptr;
        e->key = key;
        e->value = value;
        e->chain = buckets_[b];
        buckets_[b] = e;
        e->nextAll = all_;
        all_ = e;
        ++count_;
        return 1;
    }

    // 1, or 0 when the key is absent.
    int Remove(K key) noexcept {
        Guard g(sync_);
        const uint32_t b = Bucket(key);
        for (Entry** link = &buckets_[b]; *link; link = &(*link)->chain) {
            Entry* e = *link;
            if (e->key != key) continue;
            *link = e->chain;
            for (Entry** a = &all_; *a; a = &(*a)->nextAll) {
                if (*a == e) {
                    *a = e->nextAll;
                    break;
                }
            }
            e->chain = e->nextAll = nullptr;
            e->nextFree = free_;
            free_ = e;
            --count_;
            return 1;
        }
        return 0;
    }

    uint32_t Count() noexcept {
        Guard g(sync_);
        return count_;
    }

private:
    using Guard = CLockScope<Sync>;

    static uint32_t Bucket(K key) noexcept { return static_cast<uint32_t>(key) % kBuckets; }

    Entry entries_[N];
    Entry* free_;
    Entry* all_ = nullptr;
    Entry* buckets_[kBuckets];
    uint32_t count_ = 0;
    Sync sync_;
};

// The symbol server's table of sum-command batches: batch id -> result record.
using CKepBatchTable = CHashTable<ULONG, void*, 10, CSyncDefault>;
