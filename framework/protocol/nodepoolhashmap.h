// Hash map whose nodes come from pre-allocated pools: Insert never allocates,
// so it may run where allocation is not allowed; only Grow (and InsertGrow)
// adds a block of nodes. Keys of 32 bits, 64 bits or GUIDs.
//
// Memory: one block per Grow from the framework allocator, a head {next
// block, node count, 0} followed by the nodes, and the bucket array in the
// first block. Block sizes are computed in 64 bits; a block that would not
// fit 32 bits is refused before anything is allocated.
//
// Lock: CCritSec for maps that several threads share, CNoLock for a map its
// owner already guards. Every operation holds it, values are copied under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/osservices.h"
#include "framework/qxmem.h"

// The lock of a map guarded by its caller.
struct CNoLock {
    void Enter() noexcept {}
    void Leave() noexcept {}
};

// Bucket hash of each key type (before the modulo).
inline uint32_t NodePoolHash(uint32_t key) noexcept { return key; }
inline uint32_t NodePoolHash(uint64_t key) noexcept {
    return static_cast<uint32_t>(key) ^ static_cast<uint32_t>(key >> 32);
}
inline uint32_t NodePoolHash(const GUID& key) noexcept {
    uint32_t w[4];
    std::memcpy(w, &key, sizeof w);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}
inline bool NodePoolKeyEqual(uint32_t a, uint32_t b) noexcept { return a == b; }
inline bool NodePoolKeyEqual(uint64_t a, uint64_t b) noexcept { return a == b; }
inline bool NodePoolKeyEqual(const GUID& a, const GUID& b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class Key, class Value, class Lock = CCritSec>
class CNodePoolHashMap {
public:
    struct Node {
        Node* next;
        Key key;
        Value value;
    };

    // One block of nodeCount nodes and bucketCount buckets. When it cannot be
    // allocated (or bucketCount is 0) the map has no block and no free node;
    // a later Grow still makes the bucket array.
    CNodePoolHashMap(uint32_t nodeCount, uint32_t bucketCount) noexcept : bucketCount_(bucketCount) {
        if (bucketCount_ != 0 && nodeCount != 0) Grow(nodeCount);
    }
    ~CNodePoolHashMap() {
        for (BlockHead* b = blocks_; b;) {
            BlockHead* next = b->next;
            MemFree(b);
            b = next;
        }
    }
    CNodePoolHashMap(const CNodePoolHashMap&) = delete;
    CNodePoolHashMap& operator=(const CNodePoolHashMap&) = delete;

    // 1; an existing key only gets the new value. 0 when no node is free.
    int Insert(const Key& key, const Value& value) noexcept {
        Guard g(lock_);
        return InsertLocked(key, value);
    }

    // Insert; when no node is free, Grow(count) and Insert once more.
    int InsertGrow(const Key& key, const Value& value, uint32_t count) noexcept {
        Guard g(lock_);
        if (InsertLocked(key, value)) return 1;
        return GrowLocked(count) ? InsertLocked(key, value) : 0;
    }

    // Adds a block of count nodes, 0 meaning five times the nodes of all
    // blocks. 0 when it cannot be allocated or would not fit 32 bits.
    int Grow(uint32_t count) noexcept {
        Guard g(lock_);
        return GrowLocked(count);
    }

    int Find(const Key& key, Value* out) noexcept {
        Guard g(lock_);
        Node* n = buckets_ ? buckets_[Bucket(key)] : nullptr;
        for (; n; n = n->next) {
            if (NodePoolKeyEqual(n->key, key)) {
                if (out) *out = n->value;
                return 1;
            }
        }
        return 0;
    }

    // 1, or 0 when absent. An iteration standing on the node moves back to
    // the node before it, so Next goes on with the node that followed.
    int Remove(const Key& key) noexcept {
        Guard g(lock_);
        if (!buckets_) return 0;
        const uint32_t b = Bucket(key);
        Node* prev = nullptr;
        for (Node* n = buckets_[b]; n; prev = n, n = n->next) {
            if (!NodePoolKeyEqual(n->key, key)) continue;
            if (cur_ == n) cur_ = prev ? prev : LastNodeBefore(b);
            (prev ? prev->next : buckets_[b]) = n->next;
            n->next = free_;
            free_ = n;
            --count_;
            return 1;
        }
        return 0;
    }

    // Iteration, bucket by bucket: a null *position starts at bucket 0, a
    // non-null one goes on from where the map's iteration stands. 1 with the
    // value (and key when asked); 0 and a null position after the last.
    // One thread iterates at a time.
    int Next(Value* out, void** position, Key* key = nullptr) noexcept {
        Guard g(lock_);
        if (!position) return 0;
        Node* n = nullptr;
        if (!buckets_) {
        } else if (!*position || !cur_) {
            n = FirstFrom(0);
        } else if (cur_->next) {
            n = cur_->next;
        } else {
            n = FirstFrom(Bucket(cur_->key) + 1);
        }
        cur_ = n;
        *position = n;
        if (!n) return 0;
        if (out) *out = n->value;
        if (key) *key = n->key;
        return 1;
    }

    uint32_t Count() noexcept {
        Guard g(lock_);
        return count_;
    }
    uint32_t NodeCount() noexcept {  // nodes of all blocks
        Guard g(lock_);
        return nodes_;
    }
    uint32_t BucketCount() const noexcept { return bucketCount_; }

    // Bytes of a block of n nodes (with the bucket array when asked), in 64 bits.
    static uint64_t BlockBytes(uint64_t nodes, bool withBuckets, uint32_t bucketCount) noexcept {
        return kNodesAt + nodes * sizeof(Node) + (withBuckets ? uint64_t{bucketCount} * sizeof(Node*) : 0);
    }

private:
    struct BlockHead {
        BlockHead* next;
        uint32_t nodeCount;
        uint32_t zero;
    };
    static constexpr size_t Align(size_t n, size_t a) { return (n + a - 1) / a * a; }
    static constexpr size_t kNodesAt = Align(sizeof(BlockHead), alignof(Node));

    using Guard = CLockScope<Lock>;

    uint32_t Bucket(const Key& key) const noexcept { return NodePoolHash(key) % bucketCount_; }

    int InsertLocked(const Key& key, const Value& value) noexcept {
        if (!buckets_) return 0;
        const uint32_t b = Bucket(key);
        for (Node* n = buckets_[b]; n; n = n->next) {
            if (NodePoolKeyEqual(n->key, key)) {
                n->value = value;
                return 1;
            }
        }
        Node* n = free_;
        if (!n) return 0;
        free_ = n->next;
        n->key = key;
        n->value = value;
        n->next = buckets_[b];
        buckets_[b] = n;
        ++count_;
        return 1;
    }

    int GrowLocked(uint32_t count) noexcept {
        if (bucketCount_ == 0) return 0;
        const uint64_t n = count ? uint64_t{count} : 5 * uint64_t{nodes_};
        const bool withBuckets = buckets_ == nullptr;
        const uint64_t bytes = BlockBytes(n, withBuckets, bucketCount_);
        if (n == 0 || n + nodes_ > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu) return 0;
        auto* raw = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(bytes)));
        if (!raw) return 0;
        auto* head = reinterpret_cast<BlockHead*>(raw);
        head->next = blocks_;
        head->nodeCount = static_cast<uint32_t>(n);
        head->zero = 0;
        blocks_ = head;
        Node* nodes = reinterpret_cast<Node*>(raw + kNodesAt);
        for (uint64_t i = 0; i < n; ++i) {
            new (&nodes[i]) Node{};
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : free_;
        }
        free_ = nodes;
        nodes_ += static_cast<uint32_t>(n);
        if (withBuckets) {
            buckets_ = reinterpret_cast<Node**>(raw + kNodesAt + n * sizeof(Node));
            std::memset(buckets_, 0, bucketCount_ * sizeof(Node*));
        }
        return 1;
    }

    Node* FirstFrom(uint32_t bucket) const noexcept {
        for (uint32_t b = bucket; b < bucketCount_; ++b)
            if (buckets_[b]) return buckets_[b];
        return nullptr;
    }

    // The last node of the nearest non-empty bucket before this one; null
    // when there is none (Next then starts again at bucket 0).
    Node* LastNodeBefore(uint32_t bucket) const noexcept {
        for (uint32_t b = bucket; b-- > 0;) {
            if (Node* n = buckets_[b]) {
                while (n->next) n = n->next;
                return n;
            }
        }
        return nullptr;
    }

    BlockHead* blocks_ = nullptr;
    Node* free_ = nullptr;
    Node** buckets_ = nullptr;
    uint32_t count_ = 0;
    uint32_t bucketCount_;
    Node* cur_ = nullptr;
    uint32_t nodes_ = 0;
    Lock lock_;
};
