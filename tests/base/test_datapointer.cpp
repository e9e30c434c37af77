/*
 * Checks three things against a small in-process host: how DataPointer links borrow memory from a
 * producer, the range check on a data area, and the check of a list of area sizes. The link tests
 * share one fixture, whose producer counts references and lent pointers, so each test can compare
 * those counts with a baseline after binding, failing, moving or unbinding. A link is configured
 * with SetLink, bound through the server, read, and then unbound or destroyed. The range and
 * size-list tests need no host; they run tables of cases over plain arrays.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>

#include "qxorvantakernel/base/datapointer.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "testhost/testhost.h"

using namespace QxOrvantaKernelQxCom;

namespace {

constexpr uint32_t kProducerId = 0x01010010;
constexpr uint32_t kMissingId = 0x01010099;

std::array<uint32_t, 4> LinkValue(uint32_t objectId, uint32_t area, uint32_t offset) {
    // Four 32-bit words make the 16 bytes that SetLink accepts; the filler is non-zero, so it
    // would show up if it were taken for one of the three real fields.
    return {objectId, area, offset, 0xDEADBEEF};  // the fourth word is not read
}

HRESULT SetLink(DataPointer& link, uint32_t objectId, uint32_t area, uint32_t offset) {
    const auto v = LinkValue(objectId, area, offset);
    return link.SetLink(v.data(), sizeof v);
}

// A producer with areas of 16 and 300 bytes, listed with the object server.
class DataPointerTest : public testing::Test {
protected:
    void SetUp() override {
        host.server.AddObject(kProducerId, static_cast<IQxADI*>(&producer));
        // Read after AddObject, so whatever listing the producer does to its count is already part
        // of the baseline.
        baseRefs = producer.Refs();
    }
    // Members are destroyed in reverse order, so the producer goes before the host. Removing it
    // here keeps the server from listing an object that no longer exists.
    void TearDown() override { host.server.RemoveObject(kProducerId); }

    // Everything the links took has been given back.
    void ExpectNothingHeld() {
        // Both counts are needed: a bind takes a lent pointer and a reference, and a leak of
        // either one alone would escape the other check.
        EXPECT_EQ(producer.OutstandingPointers(), 0);
        EXPECT_EQ(producer.Refs(), baseRefs);
    }

    qxtest::TestHost host;
    qxtest::Producer producer{{16, 300}};
    uint32_t baseRefs = 0;
};

TEST_F(DataPointerTest, BindsIntoTheProducerAreaAndUnbinds) {
    DataPointer value, flag, text;
    // Offset 8 leaves exactly 8 bytes in the 16-byte area, just enough for the value that ReadU64
    // reads. Offset 44 leaves 256 of the 300 bytes in area 1.
    ASSERT_EQ(SetLink(value, kProducerId, 0, 8), S_OK);
    ASSERT_EQ(SetLink(flag, kProducerId, 0, 3), S_OK);
    ASSERT_EQ(SetLink(text, kProducerId, 1, 44), S_OK);
    EXPECT_EQ(value.ObjectId(), kProducerId);
    EXPECT_EQ(value.Area(), 0u);
    EXPECT_EQ(value.Offset(), 8u);
    EXPECT_TRUE(value.IsConfigured());
    EXPECT_FALSE(value.IsBound());

    ASSERT_EQ(value.Bind(&host.server), S_OK);
    ASSERT_EQ(flag.BindByte(&host.server), S_OK);
    ASSERT_EQ(text.BindText(&host.server), S_OK);
    // One lent pointer and one reference per bound link, whichever of the three bind calls was
    // used.
    EXPECT_EQ(producer.OutstandingPointers(), 3);
    EXPECT_EQ(producer.Refs(), baseRefs + 3);
    EXPECT_EQ(value.Pointer(), producer.Area(0) + 8);
    EXPECT_EQ(text.Pointer(), producer.Area(1) + 44);

    // No copy lies between: later writes of the producer are read.
    producer.Write<uint64_t>(0, 8, 0x1122334455667788ull);
    // The flag is set to the opposite of the default passed to ReadByte, here 0 against 1 and
    // below 1 against 0, so a link that fell back to its default would fail the check.
    producer.Write<uint8_t>(0, 3, 0);
    EXPECT_EQ(value.ReadU64(), 0x1122334455667788ull);
    uint8_t slot[8];
    value.ReadValue(slot);
    EXPECT_EQ(std::memcmp(slot, producer.Area(0) + 8, 8), 0);
    EXPECT_EQ(flag.ReadByte(1), 0);
    producer.Write<uint8_t>(0, 3, 1);
    EXPECT_EQ(flag.ReadByte(0), 1);

    value.Unbind();
    flag.Unbind();
    EXPECT_FALSE(value.IsBound());
    EXPECT_EQ(value.ObjectId(), kProducerId);  // the link stays configured
    // Three were lent and two have been returned; the text link still holds its own, so unbinding
    // one link must not disturb another.
    EXPECT_EQ(producer.OutstandingPointers(), 1);
    text.Unbind();
    text.Unbind();  // a second unbind does nothing
    ExpectNothingHeld();
}

TEST_F(DataPointerTest, UnboundLinksReadTheirDefaults) {
    DataPointer link;
    uint8_t slot[8];
    // Filling the slot first shows that ReadValue writes zeros to all 8 bytes when unbound, rather
    // than leaving the caller's buffer as it was.
    std::memset(slot, 0xAB, sizeof slot);
    link.ReadValue(slot);
    for (uint8_t b : slot) EXPECT_EQ(b, 0);
    EXPECT_EQ(link.ReadU64(), 0u);
    // The argument is the result for an unbound link, so each caller chooses which state a missing
    // link stands for.
    EXPECT_EQ(link.ReadByte(1), 1);  // enable
    EXPECT_EQ(link.ReadByte(0), 0);  // reset
    EXPECT_EQ(link.Pointer(), nullptr);
    EXPECT_FALSE(link.IsConfigured());
}

TEST_F(DataPointerTest, SecondBindIsRefusedAndKeepsTheFirst) {
    DataPointer link;
    ASSERT_EQ(SetLink(link, kProducerId, 0, 0), S_OK);
    ASSERT_EQ(link.Bind(&host.server), S_OK);
    const void* first = link.Pointer();
    // A bound link refuses either kind of bind. Overwriting the first pointer would lose the only
    // record of what must be given back, so the counts below must still show one.
    EXPECT_EQ(link.Bind(&host.server), QX_E_INVALIDSTATE);
    EXPECT_EQ(link.BindByte(&host.server), QX_E_INVALIDSTATE);
    EXPECT_EQ(link.Pointer(), first);
    EXPECT_EQ(producer.OutstandingPointers(), 1);
    EXPECT_EQ(producer.Refs(), baseRefs + 1);
    link.Unbind();
    ExpectNothingHeld();
}

// Any failure gives back what was taken; the link can be bound again later.
TEST_F(DataPointerTest, FailedBindLeavesNothingHeld) {
    DataPointer missing;
    ASSERT_EQ(SetLink(missing, kMissingId, 0, 0), S_OK);
    // Only the sign is checked, since a negative HRESULT means failure and the exact code is not
    // fixed here.
    EXPECT_LT(missing.Bind(&host.server), 0);
    EXPECT_FALSE(missing.IsBound());

    DataPointer unconfigured;  // object id 0 is bound as it is, and fails
    EXPECT_LT(unconfigured.Bind(&host.server), 0);

    DataPointer refused;
    ASSERT_EQ(SetLink(refused, kProducerId, 0, 0), S_OK);
    // The producer is listed, so this bind gets as far as asking for the pointer and is refused
    // there. The reference taken on the way must then be released, and the producer's own code
    // must reach the caller.
    producer.RefuseImagePtr(QX_E_INVALIDSIZE);
    EXPECT_EQ(refused.Bind(&host.server), QX_E_INVALIDSIZE);
    EXPECT_FALSE(refused.IsBound());
    ExpectNothingHeld();

    // Zero lifts the refusal, and the same link object is used again without a new SetLink.
    producer.RefuseImagePtr(0);
    EXPECT_EQ(refused.Bind(&host.server), S_OK);  // nothing stale blocks the retry
    refused.Unbind();

    DataPointer noServer;
    ASSERT_EQ(SetLink(noServer, kProducerId, 0, 0), S_OK);
    EXPECT_EQ(noServer.Bind(nullptr), E_POINTER);
    ExpectNothingHeld();
}

TEST_F(DataPointerTest, SetLinkGivesBackTheBoundPointerFirst) {
    DataPointer link;
    ASSERT_EQ(SetLink(link, kProducerId, 0, 0), S_OK);
    ASSERT_EQ(link.Bind(&host.server), S_OK);

    // A wrong length or a null value changes nothing.
    const auto v = LinkValue(kProducerId, 1, 4);
    // The value names area 1, offset 4, while the link is bound to area 0, offset 0. An offset
    // still at 0 therefore shows that the rejected calls stored nothing, and the link stays bound.
    EXPECT_EQ(link.SetLink(v.data(), 15), QX_E_INVALIDSIZE);
    EXPECT_EQ(link.SetLink(nullptr, 16), E_POINTER);
    EXPECT_TRUE(link.IsBound());
    EXPECT_EQ(link.Offset(), 0u);

    // An accepted value ends the old binding but does not start a new one; the caller has to bind
    // again to reach area 1.
    EXPECT_EQ(link.SetLink(v.data(), 16), S_OK);
    ExpectNothingHeld();
    EXPECT_FALSE(link.IsBound());
    EXPECT_EQ(link.Area(), 1u);
    EXPECT_EQ(link.Offset(), 4u);

    // Unaligned parameter data is fine.
    alignas(8) uint8_t raw[17];
    // The buffer is aligned to 8, so one byte further on is certain to be misaligned for a 32-bit
    // word. The 17 bytes are that one plus the 16 of the value.
    std::memcpy(raw + 1, v.data(), 16);
    EXPECT_EQ(link.SetLink(raw + 1, 16), S_OK);
    EXPECT_EQ(link.ObjectId(), kProducerId);
}

TEST_F(DataPointerTest, DestructionAndMoveKeepOwnershipRight) {
    {
        DataPointer a;
        ASSERT_EQ(SetLink(a, kProducerId, 0, 0), S_OK);
        ASSERT_EQ(a.Bind(&host.server), S_OK);
        DataPointer b(std::move(a));
        // Reading the moved-from link is intended: it must report unbound, or its destructor would
        // give back a pointer that now belongs to the new link.
        EXPECT_FALSE(a.IsBound());
        EXPECT_TRUE(b.IsBound());
        DataPointer c;
        ASSERT_EQ(SetLink(c, kProducerId, 1, 0), S_OK);
        ASSERT_EQ(c.BindByte(&host.server), S_OK);
        c = std::move(b);  // c gives back its own pointer first
        // Before the assignment two pointers were out, area 0 in b and area 1 in c. One remains,
        // and the area shows that it is the one taken over from b.
        EXPECT_EQ(producer.OutstandingPointers(), 1);
        EXPECT_EQ(c.Area(), 0u);
    }
    // All three links have been destroyed by now, but only c still held something, so the counts
    // return to the baseline exactly once.
    ExpectNothingHeld();
}

// A source that answers success without an interface, or without a pointer,
// is a failure rather than a link that silently reads defaults.
struct HollowADI final : IQxADI {
    int releases = 0, imageReleases = 0;
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        // Both interface ids are accepted, so a lookup through the base interface gets as far as
        // one that asks for the data interface directly.
        if (std::memcmp(iid, &IID_IQxADI, sizeof(GUID)) != 0 && std::memcmp(iid, &IID_IQxUnknown, sizeof(GUID)) != 0) {
            *out = nullptr;
            return QX_E_NOINTERFACE;
        }
        *out = giveInterface ? static_cast<IQxADI*>(this) : nullptr;
        return S_OK;
    }
    uint32_t Release() noexcept override {
        ++releases;
        return 1;
    }
    HRESULT GetImagePtr(uint32_t, uint32_t, uint32_t, void** out) noexcept override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT ReleaseImagePtr(void*) noexcept override {
        ++imageReleases;
        return S_OK;
    }
    HRESULT GetImageSize(uint32_t, uint32_t* size) noexcept override {
        *size = 0;
        return S_OK;
    }
    // Selects the stage that comes back empty: true lets the bind reach GetImagePtr, which yields
    // null, and false makes QueryInterface itself yield null.
    bool giveInterface = true;
};

TEST_F(DataPointerTest, HollowSuccessIsAFailure) {
    constexpr uint32_t kHollowId = 0x01010020;
    HollowADI hollow;
    host.server.AddObject(kHollowId, &hollow);
    DataPointer link;
    ASSERT_EQ(SetLink(link, kHollowId, 0, 0), S_OK);

    EXPECT_EQ(link.Bind(&host.server), E_POINTER);  // success without a pointer
    EXPECT_FALSE(link.IsBound());
    EXPECT_EQ(hollow.imageReleases, 0);  // nothing was lent, nothing given back
    const int releasesAfterFirst = hollow.releases;
    // A lower bound, because the counter records Release calls from any caller, not just the link.
    EXPECT_GE(releasesAfterFirst, 1);    // the source was released

    hollow.giveInterface = false;        // success without an interface
    // The same link is tried again; getting E_POINTER rather than QX_E_INVALIDSTATE also shows
    // that the first failure left it unbound.
    EXPECT_EQ(link.Bind(&host.server), E_POINTER);
    EXPECT_FALSE(link.IsBound());
    // The object is a local and is gone before TearDown runs, which removes only the fixture's
    // producer.
    host.server.RemoveObject(kHollowId);
}

// ---------------------------------------------------------------------------
// Range check.
// ---------------------------------------------------------------------------
TEST(DataAreaRange, Table) {
    uint8_t area[16] = {};
    struct Case {
        const char* what;
        // A null start is also passed with an area size of 0.
        bool nullStart;
        uint32_t offset, length, mode;
        bool withPointer;
        HRESULT hr;
        // The length is both input and output: a size query returns the bytes left after the
        // offset, and a read that is cut returns the shortened length.
        uint32_t lengthAfter;
        int pointerOffset;  // -1: pointer untouched
    };
    // Length 0 in mode 0 without a pointer is a size query: offset 16 of 16 leaves 0 and succeeds,
    // 17 fails. Otherwise the end decides: 8 + 8 = 16 just fits, while 8 + 9 = 17 is refused for
    // pointer and write but cut to 16 - 8 = 8 for read. An offset of 16 with length 1 gets the
    // offset error, not the size error. In the write row, 8 + 0xFFFFFFF9 would be 1 in 32 bits and
    // seem to fit.
    const Case cases[] = {
        {"size query", false, 0, 0, 0, false, S_OK, 16, -1},
        {"size query at the end", false, 16, 0, 0, false, S_OK, 0, -1},
        {"size query beyond the end", false, 17, 0, 0, false, QX_E_INVALIDPARAM, 0, -1},
        {"size query with a pointer", false, 0, 0, 0, true, QX_E_INVALIDPARAM, 0, -1},
        {"size query of an empty area", true, 0, 0, 0, false, S_OK, 0, -1},
        {"null start", true, 0, 4, 0, true, E_POINTER, 4, -1},
        {"null pointer argument", false, 0, 4, 0, false, E_POINTER, 4, -1},
        {"offset at the end", false, 16, 1, 1, true, QX_E_INVALIDOFFSET, 1, -1},
        {"inside", false, 8, 8, 0, true, S_OK, 8, 8},
        {"past the end, pointer", false, 8, 9, kDataAreaPointer, true, QX_E_INVALIDSIZE, 9, -1},
        {"past the end, write", false, 8, 9, kDataAreaWrite, true, QX_E_INVALIDSIZE, 9, -1},
        {"past the end, read is cut", false, 8, 9, kDataAreaRead, true, S_OK, 8, 8},
        // 8 + 0xFFFFFFF8 is 2^32: zero in 32 bits, refused in 64.
        {"wrap of 2^32, pointer", false, 8, 0xFFFFFFF8u, kDataAreaPointer, true, QX_E_INVALIDSIZE, 0xFFFFFFF8u, -1},
        {"wrap of 2^32, write", false, 8, 0xFFFFFFF9u, kDataAreaWrite, true, QX_E_INVALIDSIZE, 0xFFFFFFF9u, -1},
        {"wrap of 2^32, read is cut", false, 8, 0xFFFFFFF8u, kDataAreaRead, true, S_OK, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t length = c.length;
        void* p = nullptr;
        EXPECT_EQ(CheckDataAreaRange(c.nullStart ? nullptr : area, c.nullStart ? 0 : 16, c.offset, &length,
                                     c.withPointer ? &p : nullptr, c.mode),
                  c.hr);
        EXPECT_EQ(length, c.lengthAfter);
        EXPECT_EQ(p, c.pointerOffset < 0 ? nullptr : static_cast<void*>(area + c.pointerOffset));
    }
    void* p = nullptr;
    // Kept out of the table because each row there passes a valid length address.
    EXPECT_EQ(CheckDataAreaRange(area, 16, 0, nullptr, &p, 0), E_POINTER);
}

// ---------------------------------------------------------------------------
// Data-area size list.
// ---------------------------------------------------------------------------
TEST(DataAreaSizeList, CountAndEntries) {
    // The host's list for a module with three channels: areas 2 and 3 of 3 x 8 bytes.
    const uint32_t list[] = {0, 16, 1, 12, 2, 24, 3, 24};
    const uint32_t bytes = sizeof list;
    EXPECT_EQ(CheckDataAreaSizeCount(list, bytes, 4, ORV_E_AREASIZELIST), S_OK);
    // The count must match exactly, so a list with more entries than expected fails too. The code
    // returned is the one the caller passes in.
    EXPECT_EQ(CheckDataAreaSizeCount(list, bytes, 3, ORV_E_AREASIZELIST), ORV_E_AREASIZELIST);
    // 30 bytes is not a whole number of 8-byte entries.
    EXPECT_EQ(CheckDataAreaSizeCount(list, bytes - 2, 4, ORV_E_AREASIZELIST), ORV_E_AREASIZELIST);
    EXPECT_EQ(CheckDataAreaSizeCount(nullptr, 0, 4, ORV_E_AREASIZELIST), ORV_E_AREASIZELIST);  // none held
    EXPECT_EQ(CheckDataAreaSizeCount(nullptr, 0, 0, ORV_E_AREASIZELIST), S_OK);

    struct Case {
        const char* what;
        uint32_t index, area;
        // Wider than the 32-bit size in the list: 2^32 + 24 cut to 32 bits would be 24 and wrongly
        // match the fourth entry.
        uint64_t size;
        HRESULT hr;
    };
    // A wrong area and a wrong size give different codes. For index 0xFFFFFFFF, index + 1 is zero
    // in 32 bits, so an end computed that way would seem to lie inside the list.
    const Case cases[] = {
        {"third entry", 2, 2, 24, S_OK},
        {"fourth entry", 3, 3, 24, S_OK},
        {"wrong area", 2, 3, 24, ORV_E_AREASIZELIST},
        {"wrong size", 3, 3, 32, ORV_E_AREASIZEMISMATCH},
        {"no wrap of a large expected size", 3, 3, (1ull << 32) + 24, ORV_E_AREASIZEMISMATCH},
        {"beyond the list", 4, 4, 24, ORV_E_AREASIZELIST},
        {"far beyond the list", 0xFFFFFFFFu, 0, 16, ORV_E_AREASIZELIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckDataAreaSizeEntry(list, bytes, c.index, c.area, c.size, ORV_E_AREASIZELIST,
                                         ORV_E_AREASIZEMISMATCH),
                  c.hr);
    }
    EXPECT_EQ(CheckDataAreaSizeEntry(nullptr, 0, 0, 0, 16, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH),
              ORV_E_AREASIZELIST);
    // An entry is read only when the whole 8 bytes lie inside the list.
    EXPECT_EQ(CheckDataAreaSizeEntry(list, 12, 1, 1, 12, ORV_E_AREASIZELIST, ORV_E_AREASIZEMISMATCH),
              ORV_E_AREASIZELIST);
}

}  // namespace
