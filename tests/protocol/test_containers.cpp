// The server's containers: the node-pool hash map, the small hash table, the
// string-keyed map and the value array; then the two small helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/protocol/hashtable.h"
#include "framework/protocol/keparray.h"
#include "framework/protocol/keputil.h"
#include "framework/protocol/nodepoolhashmap.h"
#include "framework/protocol/stringkeymap.h"
#include "framework/registry.h"
#include "tests/protocol/protocoltest.h"

namespace {

using qxprotocoltest::FrameworkHeap;
using qxprotocoltest::HeapBase;

// ---------------------------------------------------------------------------
// Node-pool hash map
// ---------------------------------------------------------------------------
template <class Key>
Key MakeKey(uint32_t i);
// Distinct indexes must give distinct keys, because the tests count elements by index.
template <>
uint32_t MakeKey<uint32_t>(uint32_t i) { return i * 7u + 1u; }
// The index goes into both halves, so key 3 is 0x0000000300000009.
template <>
uint64_t MakeKey<uint64_t>(uint32_t i) { return (uint64_t{i} << 32) | (i * 3u); }
// Only the first and third fields vary with the index; the rest is the same in all keys.
template <>
GUID MakeKey<GUID>(uint32_t i) { return GUID{i, 0x1234, static_cast<uint16_t>(i), {1, 2, 3, 4, 5, 6, 7, 8}}; }

template <class Key>
class PoolMapKeys : public ::testing::Test {};
using KeyTypes = ::testing::Types<uint32_t, uint64_t, GUID>;
TYPED_TEST_SUITE(PoolMapKeys, KeyTypes);

TYPED_TEST(PoolMapKeys, PoolsFillGrowAndReplaceValues) {
    qxtest::CountingAllocator heap;
    FrameworkHeap use(heap);
    {
        // The inner scope ends the map's life before the last check, which expects no live block.
        CNodePoolHashMap<TypeParam, uint32_t> map(20, 97);
        EXPECT_EQ(heap.LiveBlocks(), 1u) << "nodes and buckets in one block";
        for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(map.Insert(MakeKey<TypeParam>(i), i), 1);
        // Insert does not allocate: with all 20 nodes taken it answers 0 and leaves the count
        // alone. InsertGrow is the call that may add a block.
        EXPECT_EQ(map.Insert(MakeKey<TypeParam>(20), 20u), 0);
        EXPECT_EQ(map.Count(), 20u);
        EXPECT_EQ(map.InsertGrow(MakeKey<TypeParam>(20), 20u, 0), 1);
        // 20 nodes plus 5 x 20 new ones make 120.
        EXPECT_EQ(map.NodeCount(), 120u) << "Grow(0) adds five times the nodes of all blocks";
        EXPECT_EQ(heap.LiveBlocks(), 2u);

        // A repeated key keeps one element and takes the second value.
        EXPECT_EQ(map.Insert(MakeKey<TypeParam>(3), 333u), 1);
        EXPECT_EQ(map.Count(), 21u);
        uint32_t v = 0;
        EXPECT_EQ(map.Find(MakeKey<TypeParam>(3), &v), 1);
        EXPECT_EQ(v, 333u);
        EXPECT_EQ(map.Find(MakeKey<TypeParam>(99), &v), 0);

        // Removal frees a node for the next key.
        EXPECT_EQ(map.Remove(MakeKey<TypeParam>(3)), 1);
        EXPECT_EQ(map.Remove(MakeKey<TypeParam>(3)), 0);
        EXPECT_EQ(map.Find(MakeKey<TypeParam>(3), &v), 0);
        EXPECT_EQ(map.Count(), 20u);
        // The other keys must still be found with their own values after one node was unlinked and
        // given back.
        for (uint32_t i = 0; i < 20; ++i) {
            if (i == 3) continue;
            ASSERT_EQ(map.Find(MakeKey<TypeParam>(i), &v), 1);
            EXPECT_EQ(v, i);
        }
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST(PoolMap, BlockSizesAreCountedIn64BitsAndOversizedBlocksRefused) {
    using Map = CNodePoolHashMap<uint32_t, uint32_t, CNoLock>;
    qxtest::CountingAllocator heap;
    FrameworkHeap use(heap);
    Map map(100, 97);
    ASSERT_EQ(heap.LiveBlocks(), 1u);
    // The flag asks for the bucket array to be counted in; a block added later is sized without
    // it, as in the last size check below.
    const uint64_t first = Map::BlockBytes(100, true, 97);
    // Head {next, u32 count, u32 0}, the nodes, the buckets.
    EXPECT_EQ(first, sizeof(void*) + 8 + 100 * sizeof(Map::Node) + 97 * sizeof(void*));
    // Too large for 32 bits: refused before anything is allocated.
    const uint64_t allocations = heap.Allocations();
    // A node holds at least a 4-byte key and a 4-byte value, so 0x20000000 nodes need 2^32 bytes
    // or more. Kept in 32 bits, 8 bytes each would wrap to 0 and pass for a tiny block.
    EXPECT_EQ(map.Grow(0x20000000), 0);
    EXPECT_EQ(map.Grow(0xFFFFFFFF), 0);
    EXPECT_EQ(heap.Allocations(), allocations);
    EXPECT_EQ(map.NodeCount(), 100u);
    EXPECT_GT(Map::BlockBytes(0x20000000, false, 97), 0xFFFFFFFFull);

    // Grow(0) of 5 x all nodes keeps counting what was added.
    EXPECT_EQ(map.Grow(0), 1);
    // 100 + 5 x 100 = 600, and the next call gives 600 + 5 x 600 = 3600: the factor applies to the
    // nodes of all blocks, not to the last block.
    EXPECT_EQ(map.NodeCount(), 600u);
    EXPECT_EQ(map.Grow(0), 1);
    EXPECT_EQ(map.NodeCount(), 3600u);
}

TEST(PoolMap, FailedConstructionLeavesNoNodeAndGrowRecovers) {
    qxtest::CountingAllocator heap;
    FrameworkHeap use(heap);
    // Set before the constructor runs, so the map starts with neither nodes nor buckets. It must
    // still be a valid object that refuses inserts.
    heap.FailAll(true);
    CNodePoolHashMap<uint64_t, uint32_t> map(20, 97);
    EXPECT_EQ(map.NodeCount(), 0u);
    EXPECT_EQ(map.Insert(1, 1u), 0);
    EXPECT_EQ(map.InsertGrow(1, 1u, 0), 0) << "no nodes: five times nothing";
    EXPECT_EQ(map.InsertGrow(1, 1u, 8), 0);
    heap.FailAll(false);
    // The constructor's block would have held the buckets, so the first growth that succeeds has
    // to bring them along with the eight nodes.
    EXPECT_EQ(map.InsertGrow(1, 11u, 8), 1);
    uint32_t v = 0;
    EXPECT_EQ(map.Find(1, &v), 1);
    EXPECT_EQ(v, 11u);
    void* pos = nullptr;
    EXPECT_EQ(map.Next(&v, &pos), 1);

    // With no buckets there is no chain to put a node on, and taking a key modulo 0 would be
    // undefined. Both calls must refuse.
    CNodePoolHashMap<uint64_t, uint32_t> noBuckets(20, 0);
    EXPECT_EQ(noBuckets.Insert(1, 1u), 0);
    EXPECT_EQ(noBuckets.Grow(4), 0);
}

std::vector<uint32_t> Walk(CNodePoolHashMap<uint32_t, uint32_t>& map) {
    std::vector<uint32_t> seen;
    // A null position starts a walk, and the end of the walk sets it back to null.
    void* pos = nullptr;
    uint32_t v = 0;
    while (map.Next(&v, &pos)) seen.push_back(v);
    EXPECT_EQ(pos, nullptr);
    return seen;
}

TEST(PoolMap, NextWalksBucketByBucketAndSurvivesRemovalOfItsNode) {
    CNodePoolHashMap<uint32_t, uint32_t> map(20, 97);
    // 200 % 97 is 6, so 200 shares a chain with 6 and, inserted later, stands before it.
    for (uint32_t k : {6u, 200u, 1u}) map.Insert(k, k);
    // Bucket 1 holds 1; bucket 6 holds 200 then 6 (new keys go to the head).
    EXPECT_EQ(Walk(map), (std::vector<uint32_t>{1, 200, 6}));

    struct Case {
        const char* what;
        uint32_t removeAfter;  // remove the current node once this value was seen
        std::vector<uint32_t> expected;
    };
    // The expected values are the same in all rows: removing the node just visited must neither
    // skip nor repeat a neighbour, wherever that node stood.
    const Case cases[] = {
        {"first node of the walk", 1, {1, 200, 6}},
        {"head of a chain", 200, {1, 200, 6}},
        {"last node", 6, {1, 200, 6}},
    };
    for (const Case& c : cases) {
        CNodePoolHashMap<uint32_t, uint32_t> m(20, 97);
        for (uint32_t k : {6u, 200u, 1u}) m.Insert(k, k);
        std::vector<uint32_t> seen;
        void* pos = nullptr;
        uint32_t v = 0;
        // Remove gives the current node back while the walk is still open, so the position must
        // lead on without that node.
        while (m.Next(&v, &pos)) {
            seen.push_back(v);
            if (v == c.removeAfter) {
                EXPECT_EQ(m.Remove(v), 1);
            }
        }
        EXPECT_EQ(seen, c.expected) << c.what;
        EXPECT_EQ(m.Count(), 2u) << c.what;
    }

    // Many keys, removing every other one as it is visited: each visited once.
    CNodePoolHashMap<uint32_t, uint32_t> big(500, 97);
    for (uint32_t k = 0; k < 500; ++k) big.Insert(k * 13, k * 13);
    // The multiset counts visits and the set built from it counts distinct keys. Both being 500
    // proves one visit per key; either alone would miss a skip or a repeat.
    std::multiset<uint32_t> seen;
    void* pos = nullptr;
    uint32_t v = 0;
    bool drop = false;
    while (big.Next(&v, &pos)) {
        seen.insert(v);
        // The flag flips on each visit, starting with a removal, so 250 of the 500 keys go.
        if ((drop = !drop)) big.Remove(v);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), 500u);
    EXPECT_EQ(big.Count(), 250u);
}

TEST(PoolMap, ServerTablesKeepTheirCapacity) {
    struct Request {
        uint64_t deadline;
        uint64_t cookie;
        void* object;
    };
    // Filled through Insert alone, the table stays at the four nodes it was made with, which makes
    // its size a limit on pending requests.
    CNodePoolHashMap<uint32_t, Request> requests(4, 97);
    for (uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(requests.Insert(id, Request{id, id, nullptr}), 1);
    EXPECT_EQ(requests.Insert(5, Request{}), 0) << "a fifth pending request is refused";

    CNodePoolHashMap<uint32_t, void*> groups(2, 97);
    int a = 0, b = 0;
    EXPECT_EQ(groups.Insert(0xF020, &a), 1);
    EXPECT_EQ(groups.Insert(0xF030, &a), 1);
    // Both nodes are in use here, so this succeeds only because the existing key is looked for
    // before a free node is needed.
    EXPECT_EQ(groups.Insert(0xF020, &b), 1) << "registering again replaces without a node";
    void* found = nullptr;
    EXPECT_EQ(groups.Find(0xF020, &found), 1);
    EXPECT_EQ(found, &b);
    EXPECT_EQ(groups.Count(), 2u);
}

// ---------------------------------------------------------------------------
// CHashTable
// ---------------------------------------------------------------------------
TEST(HashTable, SharedBucketsRemovalAndTheTenEntryLimit) {
    CKepBatchTable table;
    int x = 1, y = 2;
    EXPECT_EQ(table.Insert(1, &x), 1);
    EXPECT_EQ(table.Insert(98, &y), 1);  // 98 % 97 == 1
    void* v = nullptr;
    EXPECT_EQ(table.Find(1, &v), 1);
    EXPECT_EQ(v, &x);
    EXPECT_EQ(table.Find(98, &v), 1);
    EXPECT_EQ(v, &y);
    // Key 1 and key 98 share a bucket; removing one must leave the other reachable.
    EXPECT_EQ(table.Remove(1), 1);
    EXPECT_EQ(table.Find(1, &v), 0);
    EXPECT_EQ(table.Find(98, &v), 1);
    EXPECT_EQ(v, &y);
    EXPECT_EQ(table.Remove(1), 0);

    // Key 98 is still held, so nine keys, 200 to 208, bring the count to ten.
    for (ULONG k = 200; table.Count() < 10; ++k) ASSERT_EQ(table.Insert(k, &x), 1);
    EXPECT_EQ(table.Insert(999, &x), 0) << "the eleventh batch finds the table full";
    EXPECT_EQ(table.Insert(98, &x), 1) << "an existing key still takes a new value";
    EXPECT_EQ(table.Remove(98), 1);
    // The removal just before made room, so the key refused above now fits.
    EXPECT_EQ(table.Insert(999, &y), 1);
    EXPECT_EQ(table.Find(999, &v), 1);
    EXPECT_EQ(v, &y);

    qxtest::CountingAllocator heap;
    FrameworkHeap use(heap);
    // One live block covers the table with its entries, and delete must return it to the same
    // heap.
    auto* made = new CKepBatchTable;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 1u);
    delete made;
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST(SharedContainers, FourThreadsInsertFindAndRemoveAtOnce) {
    CNodePoolHashMap<uint32_t, uint32_t> map(64, 97);
    CKepBatchTable table;
    constexpr uint32_t kRounds = 100000;
    std::vector<std::thread> threads;
    // Workers only count faults; the assertions run on the main thread after the joins.
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kRounds; ++i) {
                // Thread 1 uses 1, 5, up to 29; the four threads share 32 keys in all. Each
                // removes its key before taking the next, so at most four entries exist at once,
                // below both the 64 nodes and the table's limit of ten.
                const uint32_t key = t + 4 * (i % 8);  // each thread its own keys
                uint32_t v = 0;
                void* p = nullptr;
                // Reading back a value other than i would mean that a node was handed to two
                // threads. A failed step skips the rest of its chain, so a key may also stay
                // behind and show in the final counts.
                if (!map.Insert(key, i) || !map.Find(key, &v) || v != i || !map.Remove(key)) ++wrong;
                if (!table.Insert(key, &v) || !table.Find(key, &p) || p != &v || !table.Remove(key)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(table.Count(), 0u);
}

// ---------------------------------------------------------------------------
// CStringKeyMap
// ---------------------------------------------------------------------------
TEST(StringKeyMap, CountedCompareOrdersByBytesThenLength) {
    QxOrvantaLibrary::SmallString s("abcd");
    struct Case {
        size_t start, length;
        const char* other;
        size_t otherLength;
        int sign;
    };
    // A length past the end is cut to what is left: start 1, length 99 compares "bcd". Start 4
    // equals the size and is an empty piece. Bytes compare unsigned, so 'a' (0x61) comes before
    // 0x80. A null text counts as equal whatever its length.
    const Case cases[] = {
        {0, 4, "abcd", 4, 0},  {0, 4, "abce", 4, -1}, {0, 4, "abc", 3, 1},   {0, 2, "abc", 3, -1},
        {1, 99, "bcd", 3, 0},  {4, 9, "", 0, 0},      {0, 4, "b", 1, -1},    {0, 4, "\x80", 1, -1},
        {0, 4, nullptr, 5, 0},
    };
    for (const Case& c : cases) {
        int r = CountedStringCompare(s, c.start, c.length, c.other, c.otherLength);
        // Only the sign is compared; the size of the result is not part of the check.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.start << " " << (c.other ? c.other : "null");
    }
    try {
        // Start 5 lies beyond the four characters, unlike start 4 above, and must raise a bad
        // index.
        CountedStringCompare(s, 5, 1, "a", 1);
        ADD_FAILURE() << "a start beyond the end must raise";
    } catch (const QxOrvantaLibrary::LibraryException& e) {
        EXPECT_EQ(e.Code(), QxOrvantaLibrary::kLibBadIndex);
    }
}

// Red-black rules of the tree under n: no red right child, no two reds in a
// row, the same number of black nodes on every path. Answers that number.
int CheckRedBlack(const CStringKeyMap::Node* n, bool parentRed, bool* ok) {
    // An empty subtree counts as one black node, so a missing child takes part in the height
    // comparison.
    if (!n) return 1;
    if (n->right && n->right->red) *ok = false;
    if (parentRed && n->red) *ok = false;
    int l = CheckRedBlack(n->left, n->red, ok);
    int r = CheckRedBlack(n->right, n->red, ok);
    if (l != r) *ok = false;
    // Both sides are equal when the rules hold, so the left height stands for the subtree; a
    // mismatch has already cleared ok.
    return l + (n->red ? 0 : 1);
}

TEST(StringKeyMap, InsertsStayOrderedAndBalanced) {
    CStringKeyMap* map = CStringKeyMap::Create();
    ASSERT_NE(map, nullptr);
    bool isNew = false;
    CStringKeyMap::Node* ab = map->Insert("ab", 2, &isNew);
    EXPECT_TRUE(isNew);
    CStringKeyMap::Node* a = map->Insert("a", 1, &isNew);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(map->First(), a) << "\"a\" orders before \"ab\"";
    EXPECT_EQ(map->NextInOrder(a), ab);
    // Inserting an existing key answers the node already there and clears the flag, so pointers to
    // nodes stay good across a repeated insert.
    EXPECT_EQ(map->Insert("ab", 2, &isNew), ab);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(ab->value, 0u);
    // Destroy also sets the caller's pointer to null.
    CStringKeyMap::Destroy(map);
    EXPECT_EQ(map, nullptr);

    map = CStringKeyMap::Create();
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::set<std::string> keys;
    for (int i = 0; i < 10000; ++i) {
        std::string k(1 + rng() % 12, '\0');
        for (char& ch : k) ch = static_cast<char>('a' + rng() % 4);  // many shared prefixes
        if (i % 50 == 0) k[0] = '\0';                                // counted: NULs are bytes too
        CStringKeyMap::Node* n = map->Insert(k.data(), k.size(), &isNew);
        ASSERT_NE(n, nullptr);
        // The standard set serves as the model: it tells whether the key is new, and later gives
        // the expected count and order.
        EXPECT_EQ(isNew, keys.insert(k).second);
        n->value = static_cast<uintptr_t>(k.size());
    }
    EXPECT_EQ(map->Count(), keys.size());
    EXPECT_FALSE(map->Root()->red);
    bool ok = true;
    CheckRedBlack(map->Root(), false, &ok);
    EXPECT_TRUE(ok) << "red-black rules broken";

    std::vector<std::string> walked;
    for (CStringKeyMap::Node* n = map->First(); n; n = map->NextInOrder(n))
        walked.emplace_back(n->key.c_str(), n->key.size());
    // std::string also orders by unsigned bytes and then by length, so the sorted set is the exact
    // sequence the tree must give.
    EXPECT_EQ(walked, std::vector<std::string>(keys.begin(), keys.end()));

    CStringKeyMap::Node* node = nullptr;
    CStringKeyMap::Node* parent = nullptr;
    const std::string some = *std::next(keys.begin(), 17);
    ASSERT_TRUE(map->Find(some.data(), some.size(), &node, &parent));
    EXPECT_EQ(node->value, some.size());
    // Find also reports the parent: null means that the node is the root, otherwise one of the
    // parent's two links must point to it.
    EXPECT_TRUE(parent == nullptr ? node == map->Root() : parent->left == node || parent->right == node);
    // The random keys use only the letters a to d and NUL, so "zzz" cannot be present.
    EXPECT_FALSE(map->Find("zzz", 3, &node, &parent));
    EXPECT_EQ(node, nullptr);
    CStringKeyMap::Destroy(map);
}

TEST(StringKeyMap, OutOfMemoryRaisesAndLeavesTheTreeAsItWas) {
    qxtest::CountingAllocator heap;
    FrameworkHeap use(heap);
    heap.FailAll(true);
    EXPECT_THROW(CStringKeyMap::Create(), QxOrvantaLibrary::LibraryException);
    heap.FailAll(false);

    CStringKeyMap* map = CStringKeyMap::Create();
    map->Insert("short", 5);
    // The second round matters most: the node already exists when its key fails, so it must be
    // freed and not linked. The check for live blocks at the end would show a leak.
    for (uint64_t nth : {1u, 2u}) {  // the node, then its long key
        heap.FailNth(nth);
        try {
            map->Insert("a key longer than the inline buffer", 35);
            ADD_FAILURE() << "expected an allocation exception";
        } catch (const QxOrvantaLibrary::LibraryException& e) {
            EXPECT_EQ(e.Code(), QxOrvantaLibrary::kLibNoMemory);
        }
        // The one earlier node must still be root, first and last.
        EXPECT_EQ(map->Count(), 1u);
        EXPECT_EQ(map->First(), map->Root());
        EXPECT_EQ(map->NextInOrder(map->Root()), nullptr);
    }
    // Zero switches the planned failure off.
    heap.FailNth(0);
    CStringKeyMap::Destroy(map);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

// ---------------------------------------------------------------------------
// CKepArray
// ---------------------------------------------------------------------------
TEST(KepArray, ValuesGrowByThePointerArraysRule) {
    struct Entry {
        uint32_t id;
        double value;
    };
    qxtest::CountingAllocator heap;
    HeapBase base(heap);
    {
        CKepArray<Entry> array;
        EXPECT_EQ(array.GetSize(), 0);
        // Setting index 2 of an empty array makes three elements, the first two of them zeroed.
        EXPECT_TRUE(array.SetAtGrow(2, Entry{7, 1.5}));
        EXPECT_EQ(array.GetSize(), 3);
        Entry e{};
        ASSERT_TRUE(array.GetAt(0, &e));
        EXPECT_EQ(e.id, 0u) << "elements added by growth are zero";
        ASSERT_TRUE(array.GetAt(2, &e));
        EXPECT_EQ(e.id, 7u);
        EXPECT_FALSE(array.GetAt(3, &e));
        EXPECT_FALSE(array.GetAt(-1, &e));
        // Add answers the index of the new element, here 3 to 42.
        for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(array.Add(Entry{i, 0}), static_cast<int32_t>(3 + i));
        EXPECT_LE(heap.Allocations(), 12u) << "growth is stepped, not one element at a time";
        // Dropping the three leading elements shifts the rest down, so the entry with id 39 moves
        // from index 42 to 39.
        EXPECT_TRUE(array.RemoveAt(0, 3));
        ASSERT_TRUE(array.GetAt(0, &e));
        EXPECT_EQ(e.id, 0u);
        ASSERT_TRUE(array.GetAt(39, &e));
        EXPECT_EQ(e.id, 39u);
        // 30 + 11 reaches past the 40 elements, so the whole removal is refused.
        EXPECT_FALSE(array.RemoveAt(30, 11));
        heap.FailAll(true);  // fills the spare capacity, then needs memory
        int32_t before = 0, added = 0;
        // The size is taken before each Add, so after the failing one it is the size that must be
        // unchanged. The bound of 4000 ends the loop should Add keep succeeding.
        do {
            before = array.GetSize();
            added = array.Add(Entry{});
        } while (added != -1 && before < 4000);
        EXPECT_EQ(added, -1);
        EXPECT_EQ(array.GetSize(), before) << "no memory: nothing changes";
        heap.FailAll(false);
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    // With no step given, an eighth of the size is used, held between 4 and 1024: 0 gives 4, 800
    // gives 800 + 100, and 20000 gives 20000 + 1024 rather than + 2500. A step of 3 would reach
    // only 13, so the needed 20 wins.
    EXPECT_EQ(KepArrayGrownCapacity(0, 0, 0, 1), 4);
    EXPECT_EQ(KepArrayGrownCapacity(800, 800, 0, 801), 900);
    EXPECT_EQ(KepArrayGrownCapacity(20000, 20000, 0, 20001), 21024);
    EXPECT_EQ(KepArrayGrownCapacity(10, 10, 3, 20), 20);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
class Counted final : public IQxUnknown {
public:
    explicit Counted(bool answers) : answers_(answers) {}
    uint32_t AddRef() noexcept override { return ++refs; }
    // Reaching zero deletes nothing: the objects live on the test's stack, and their counts are
    // read afterwards.
    uint32_t Release() noexcept override { return --refs; }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        *out = nullptr;
        // Exactly one interface is answered, and out is already null when the query is refused.
        if (!answers_ || !(*iid == IID_IQxSystemServices)) return QX_E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    // Starts at one, the reference its creator holds.
    uint32_t refs = 1;

private:
    bool answers_;
};

TEST(ServerHelpers, QueryAssignReplacesOrReleasesTheHeldInterface) {
    Counted old(true), source(true), refusing(false);
    IQxUnknown* held = &old;
    EXPECT_EQ(QueryAssign(&held, &source, IID_IQxSystemServices), S_OK);
    EXPECT_EQ(held, &source);
    // The old object's only reference is released. The source goes from 1 to 2 in the query and
    // back to 1 when the caller's reference is dropped.
    EXPECT_EQ(old.refs, 0u);
    EXPECT_EQ(source.refs, 1u) << "the query's reference stays, the caller's was handed over";

    // A refused query still uses up the caller's reference and releases the held interface, so
    // both counts end at 0 and the pointer is null.
    EXPECT_EQ(QueryAssign(&held, &refusing, IID_IQxSystemServices), QX_E_NOINTERFACE);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(source.refs, 0u);
    EXPECT_EQ(refusing.refs, 0u);

    Counted again(true);
    held = &again;
    // A null source also empties the pointer and releases what it held.
    EXPECT_EQ(QueryAssign(&held, nullptr, IID_IQxSystemServices), E_NOINTERFACE);
    EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80004002u);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(again.refs, 0u);
}

TEST(ServerHelpers, RegistryNumbersFallBackToTheirDefault) {
    // The registry is shared by the tests of this process, so it is cleared before use and again
    // at the end.
    OsRegClear();
    ASSERT_TRUE(RegCreateKeyW(CountedWString(u"SOFTWARE\\Ostravel\\Quexal3\\System")));
    ASSERT_TRUE(RegWriteDword(QX_REG_SYSTEM_KEY, "MinKepWatchSize", 64));
    // Three bytes are the two digits and the NUL. A text value is not converted to a number; the
    // reader falls back to its default.
    ASSERT_TRUE(RegWriteValue(QX_REG_SYSTEM_KEY, "AsText", QX_REG_SZ, "12", 3));
    struct Case {
        const char* name;
        uint32_t expected;
    };
    const Case cases[] = {{"MinKepWatchSize", 64}, {"Missing", 7}, {"AsText", 7}};
    for (const Case& c : cases) {
        // The odd start value shows whether the call wrote its output in each case.
        uint32_t v = 0xDEAD;
        RegReadDwordOrDefault(QX_REG_SYSTEM_KEY, c.name, &v, 7);
        EXPECT_EQ(v, c.expected) << c.name;
    }
    uint32_t v = 0xDEAD;
    // A missing key falls back just as a missing value does.
    RegReadDwordOrDefault("SOFTWARE\\Nowhere", "MinKepWatchSize", &v, 9);
    EXPECT_EQ(v, 9u);
    OsRegClear();
}

}  // namespace
