// Sorted interface lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "qxtesselmodules/itflistsorted.h"

namespace {

// A cyclic module that only counts references.
struct Module final : IQxCyclic {
    // Counting starts at zero and nothing is freed when it returns there, so the tests can read
    // this value directly as the number of links that hold the module.
    std::atomic<uint32_t> refs{0};
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return QX_E_NOINTERFACE; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept override { return S_OK; }
};

using List = CTesselItfList<IQxCyclic>;

// Entries are packed: their fields are compared by value.
template <class T>
T Val(T v) {
    return v;
}

// The walk starts from a null cursor, which GetNext moves on from entry to entry. When it returns
// false the cursor must be null again, so the same variable could start another walk.
std::vector<CallerEntry*> Forward(List& list) {
    std::vector<CallerEntry*> out;
    CallerEntry* pos = nullptr;
    while (list.GetNext(&pos)) out.push_back(pos);
    EXPECT_EQ(pos, nullptr);
    return out;
}

std::vector<CallerEntry*> Backward(List& list) {
    std::vector<CallerEntry*> out;
    CallerEntry* pos = nullptr;
    while (list.GetPrev(&pos)) out.push_back(pos);
    return out;
}

class SortedListTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the entries and modules go before the list. The
    // tests that link into this list unlink their entries before they end.
    List list;
    Module mods[5];
    CallerEntry e[5] = {};
};

TEST_F(SortedListTest, KeysAscendEqualKeysKeepTheirOrderAndZeroCountsAsHundred) {
    // Key 0 on an entry without a stored key is filed as 100, so the keys become 50, 100, 100, 50,
    // 200. The walk then gives entries 0, 3, 1, 2, 4: entry 3 goes behind entry 0, and entry 2
    // behind entry 1.
    const uint32_t keys[] = {50, 0, 100, 50, 200};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(list.Add(&e[i], &mods[i], QxCallerContext(i + 1), keys[i]), S_OK);
    const std::vector<CallerEntry*> order = {&e[0], &e[3], &e[1], &e[2], &e[4]};
    EXPECT_EQ(Forward(list), order);
    EXPECT_EQ(Backward(list), std::vector<CallerEntry*>(order.rbegin(), order.rend()));
    EXPECT_EQ(Val(e[1].sortKey), 100u);
    EXPECT_EQ(Val(e[3].context), 4u);
    EXPECT_EQ(Val(e[3].itf), static_cast<void*>(&mods[3]));
    EXPECT_EQ(list.GetCount(), 5);
    for (auto& m : mods) EXPECT_EQ(m.refs.load(), 1u);

    // Array order differs from list order: after the head is gone, entry 1 is taken out of the
    // middle of 3, 1, 2, 4.
    for (auto& x : e) EXPECT_EQ(list.Remove(&x), S_OK);
    EXPECT_EQ(list.GetCount(), 0);
    for (auto& m : mods) EXPECT_EQ(m.refs.load(), 0u);
    CallerEntry* pos = nullptr;
    EXPECT_FALSE(list.GetNext(&pos));
    EXPECT_FALSE(list.GetPrev(&pos));
}

TEST_F(SortedListTest, LinkedEntriesAndNullInterfacesAreRefused) {
    List other;
    ASSERT_EQ(list.Add(&e[0], &mods[0], 0, 10), S_OK);
    // The refusal has to come before anything changes: the stored key stays 10, the count stays 1
    // and module 1 gains no reference.
    EXPECT_EQ(list.Add(&e[0], &mods[1], 0, 5), E_FAIL);
    EXPECT_EQ(other.Add(&e[0], &mods[1], 0, 5), E_FAIL);
    // The qualified name calls the plain layer directly, so the check for a linked entry is needed
    // there as well as in the sorted Add.
    EXPECT_EQ(other.CItfList::Add(&e[0], &mods[1]), E_FAIL);
    EXPECT_EQ(Val(e[0].sortKey), 10u);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(other.GetCount(), 0);
    EXPECT_EQ(mods[1].refs.load(), 0u);

    // Not linked, but the key is kept.
    EXPECT_EQ(list.Add(&e[1], nullptr, 0, 70), E_NOINTERFACE);
    EXPECT_EQ(Val(e[1].sortKey), 70u);
    EXPECT_EQ(Val(e[1].owner), nullptr);
    EXPECT_FALSE(list.Contains(&e[1]));
    EXPECT_EQ(list.GetCount(), 1);

    // Removing an entry of another list or of none.
    EXPECT_EQ(other.Remove(&e[0]), E_FAIL);
    EXPECT_EQ(list.Remove(&e[1]), E_FAIL);
    EXPECT_TRUE(list.Contains(&e[0]));
    EXPECT_FALSE(other.Contains(&e[0]));
    EXPECT_EQ(list.Remove(&e[0]), S_OK);
    EXPECT_EQ(mods[0].refs.load(), 0u);
    EXPECT_EQ(Val(e[0].itf), nullptr);
}

TEST_F(SortedListTest, ReAddingWithKeyZeroRestoresTheOldPlace) {
    ASSERT_EQ(list.Add(&e[0], &mods[0], 7, 10), S_OK);
    ASSERT_EQ(list.Add(&e[1], &mods[1], 0, 20), S_OK);
    ASSERT_EQ(list.Add(&e[2], &mods[2], 0, 30), S_OK);
    ASSERT_EQ(list.Remove(&e[1]), S_OK);
    EXPECT_EQ(Val(e[1].sortKey), 20u);
    // Key 0 means "use the stored key" here, because Remove left 20 in the entry. It goes back
    // between 10 and 30; filed as 100 it would have ended up last.
    ASSERT_EQ(list.Add(&e[1], &mods[1], 0, 0), S_OK);
    EXPECT_EQ(Forward(list), (std::vector<CallerEntry*>{&e[0], &e[1], &e[2]}));
    // The context is kept when 0 is given.
    ASSERT_EQ(list.Remove(&e[0]), S_OK);
    ASSERT_EQ(list.Add(&e[0], &mods[0], 0, 0), S_OK);
    EXPECT_EQ(Val(e[0].context), 7u);
    for (int i = 0; i < 3; ++i) list.Remove(&e[i]);
}

TEST_F(SortedListTest, PlainAndDataLayersAppendIgnoringTheKey) {
    e[0].sortKey = 90;
    ASSERT_EQ(list.Add(&e[0], &mods[0], 0, 90), S_OK);
    // The qualified calls pass by the sorted placement. Entry 1 with key 0 therefore stands behind
    // entry 0 with key 90, and the list is no longer in key order.
    ASSERT_EQ(list.CItfList::Add(&e[1], &mods[1]), S_OK);           // key 0 stays 0
    ASSERT_EQ(list.CItfListData::Add(&e[2], &mods[2], 5), S_OK);    // appended, context kept
    EXPECT_EQ(Forward(list), (std::vector<CallerEntry*>{&e[0], &e[1], &e[2]}));
    EXPECT_EQ(Val(e[1].sortKey), 0u);
    EXPECT_EQ(Val(e[2].context), 5u);

    CallerEntry* head = nullptr;
    // RemoveHead unlinks the first entry, drops its module reference and hands the entry out.
    // After three calls the list is empty, and the fourth must also set the output to null.
    ASSERT_EQ(list.RemoveHead(&head), S_OK);
    EXPECT_EQ(head, &e[0]);
    EXPECT_EQ(Val(e[0].owner), nullptr);
    EXPECT_EQ(mods[0].refs.load(), 0u);
    ASSERT_EQ(list.RemoveHead(&head), S_OK);
    ASSERT_EQ(list.RemoveHead(&head), S_OK);
    EXPECT_EQ(list.RemoveHead(&head), E_FAIL);
    EXPECT_EQ(head, nullptr);
}

// A module may leave the list while a walk stands on it (or on its neighbours):
// the walk goes on with the entries that remain, each visited once.
TEST_F(SortedListTest, RemovalDuringAWalkKeepsTheWalkGoing) {
    struct Case {
        const char* what;
        int at;                    // remove while standing on this entry
        std::vector<int> remove;   // entries removed there, in order
        std::vector<int> visited;  // whole walk
    };
    // In the second case the walk stands on entry 1 while 1 and then 2 are removed. It must go on
    // with 3, although the entry that followed when the step began is gone too.
    const Case cases[] = {
        {"the current entry", 1, {1}, {0, 1, 2, 3, 4}},
        {"the current and the next", 1, {1, 2}, {0, 1, 3, 4}},
        {"the next, then the current", 1, {2, 1}, {0, 1, 3, 4}},
        {"the last while on it", 4, {4}, {0, 1, 2, 3, 4}},
        {"everything after the current", 2, {2, 3, 4}, {0, 1, 2}},
        {"the first while on it", 0, {0}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        List l;
        CallerEntry entries[5] = {};
        for (int i = 0; i < 5; ++i) ASSERT_EQ(l.Add(&entries[i], &mods[i], 0, uint32_t(10 * (i + 1))), S_OK);
        std::vector<int> visited;
        CallerEntry* pos = nullptr;
        while (l.GetNext(&pos)) {
            // The entries lie in one array, so the pointer difference is the index.
            const int idx = int(pos - entries);
            visited.push_back(idx);
            if (idx == c.at) {
                // The cursor may now point to an entry that is no longer linked, and the next
                // GetNext call has to go on from it.
                for (int r : c.remove) EXPECT_EQ(l.Remove(&entries[r]), S_OK);
            }
        }
        EXPECT_EQ(visited, c.visited);
        // The entries are declared after the list and are destroyed first, so the list is emptied
        // in each round. The modules are shared by the cases and must be back at zero for the next
        // one.
        while (l.RemoveHead(&pos) == S_OK) {
        }
        for (auto& m : mods) EXPECT_EQ(m.refs.load(), 0u);
    }
    // Backwards as well.
    List l;
    CallerEntry entries[3] = {};
    for (int i = 0; i < 3; ++i) l.Add(&entries[i], &mods[i], 0, uint32_t(i + 1));
    std::vector<int> visited;
    CallerEntry* pos = nullptr;
    while (l.GetPrev(&pos)) {
        visited.push_back(int(pos - entries));
        if (pos == &entries[1]) l.Remove(&entries[1]);
    }
    EXPECT_EQ(visited, (std::vector<int>{2, 1, 0}));
    while (l.RemoveHead(&pos) == S_OK) {
    }
}

TEST(SortedListRandom, OrderCountAndReferencesHoldUnderRandomAddAndRemove) {
    // Forty entries share a handful of keys, so runs of equal keys are common and the order within
    // them is tested too.
    constexpr int kEntries = 40;
    List list;
    Module mods[kEntries];
    CallerEntry entries[kEntries] = {};
    uint64_t addedAt[kEntries] = {};
    uint64_t clock = 0;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(12345);
    for (int step = 0; step < 4000; ++step) {
        const int i = int(rng() % kEntries);
        if (list.Contains(&entries[i])) {
            ASSERT_EQ(list.Remove(&entries[i]), S_OK);
        } else {
            const uint32_t key = uint32_t(rng() % 6) * 50;  // 0 (-> 100 or kept), 50, ..., 250
            ASSERT_EQ(list.Add(&entries[i], &mods[i], 0, key), S_OK);
            addedAt[i] = ++clock;
        }
        // Invariants: ascending keys, equal keys in order of adding, count, references.
        int linked = 0;
        const CallerEntry* prev = nullptr;
        CallerEntry* pos = nullptr;
        while (list.GetNext(&pos)) {
            ++linked;
            if (prev) {
                ASSERT_LE(Val(prev->sortKey), Val(pos->sortKey));
                // Entries with equal keys must show strictly rising add times. An entry that was
                // removed and added again gets a new time and so belongs behind its equals.
                if (prev->sortKey == pos->sortKey) {
                    ASSERT_LT(addedAt[prev - entries], addedAt[pos - entries]);
                }
            }
            prev = pos;
        }
        ASSERT_EQ(linked, list.GetCount());
        // A linked entry holds exactly one reference, an unlinked one none; a leaked or doubled
        // reference shows at the step that caused it.
        for (int k = 0; k < kEntries; ++k) ASSERT_EQ(mods[k].refs.load(), list.Contains(&entries[k]) ? 1u : 0u);
    }
    CallerEntry* pos = nullptr;
    while (list.RemoveHead(&pos) == S_OK) {
    }
    for (auto& m : mods) EXPECT_EQ(m.refs.load(), 0u);
}

}  // namespace
