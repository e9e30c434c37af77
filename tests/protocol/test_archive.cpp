// Archives over a stream: what reaches the stream and when, loading with
// refills, and the calls that cannot make progress.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keparchive.h"
#include "protocoltest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every block written; delivers queued blocks (at most the room asked for).
class Stream final : public IQxComArchiveServer {
public:
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOINTERFACE; }
    // Only counts and does not delete, because the stream is a member of the test fixture; refs
    // starts at 1 for that owner.
    uint32_t Release() noexcept override { return --refs; }
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
    HRESULT WriteArchive(uint32_t id, const void* data, uint32_t length) noexcept override {
        // The block is recorded before the result is returned, so a write that fails still appears
        // in writes.
        ids.push_back(id);
        const auto* p = static_cast<const uint8_t*>(data);
        writes.emplace_back(p, p + length);
        return writeResult;
    }
    HRESULT ReadArchive(uint32_t id, void* buffer, uint32_t* length) noexcept override {
        ids.push_back(id);
        ++reads;
        // A dry stream answers success with length 0; the archive has to recognise the end by the
        // length, not by the result.
        if (reads_.empty()) {
            *length = 0;
            return S_OK;
        }
        Bytes& next = reads_.front();
        const uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(next.size()));
        std::memcpy(buffer, next.data(), n);
        // What did not fit stays at the front of the queue for the next read. With room for 4, a
        // 10-byte block is delivered as 4, 4 and 2.
        next.erase(next.begin(), next.begin() + n);
        if (next.empty()) reads_.pop_front();
        *length = n;
        return S_OK;
    }
    void Deliver(Bytes b) { reads_.push_back(std::move(b)); }

    std::vector<Bytes> writes;
    std::vector<uint32_t> ids;
    int reads = 0;
    uint32_t refs = 1;
    HRESULT writeResult = S_OK;

private:
    std::deque<Bytes> reads_;
};

class ArchiveTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    // Declared after heap, so it is destroyed first and the previous allocator is back before the
    // counting heap goes away.
    qxprotocoltest::FrameworkHeap use{heap};
    Stream stream;
};

// The three values take 4 + 8 + 1 = 13 bytes with no padding between them. They stay in the buffer
// until the inner scope ends; the destructor then writes them, releases the stream and frees the
// buffer, hence one write, refs back at 1 and no live block.
TEST_F(ArchiveTest, StoresValuesAsTheirBytesInOneWrite) {
    {
        CR0Archive ar(&stream, 7, KEP_ARCHIVE_STORING, 16384);
        EXPECT_EQ(stream.refs, 2u);
        ar.InsertInt(1).InsertDouble(2.0).InsertBool(true);
        EXPECT_EQ(ar.GetUsed(), 13u);
        EXPECT_TRUE(stream.writes.empty());
    }
    ASSERT_EQ(stream.writes.size(), 1u);
    Bytes expect = {1, 0, 0, 0};
    const double two = 2.0;
    expect.insert(expect.end(), reinterpret_cast<const uint8_t*>(&two), reinterpret_cast<const uint8_t*>(&two) + 8);
    expect.push_back(1);
    EXPECT_EQ(stream.writes[0], expect);
    EXPECT_EQ(stream.ids[0], 7u);
    EXPECT_EQ(stream.refs, 1u);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST_F(ArchiveTest, LongWritesFlushFullBuffersAndTheRestAtDestruction) {
    Bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_STORING, 16384);
        EXPECT_EQ(ar.Write(data.data(), 20000), 20000u);
        // The first full buffer goes out during Write itself. The remaining 20000 - 16384 = 3616
        // bytes wait for the destructor.
        ASSERT_EQ(stream.writes.size(), 1u);
        EXPECT_EQ(stream.writes[0].size(), 16384u);
    }
    ASSERT_EQ(stream.writes.size(), 2u);
    EXPECT_EQ(stream.writes[1].size(), 3616u);
    Bytes joined = stream.writes[0];
    joined.insert(joined.end(), stream.writes[1].begin(), stream.writes[1].end());
    EXPECT_EQ(joined, data);

    // No flush at destruction when told so; a failed stream write ends the writing.
    stream.writes.clear();
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_STORING | KEP_ARCHIVE_NOFLUSH, 16);
        // The 8 bytes fit into the 16-byte buffer, so no write is forced, and with the flag set
        // the destructor drops them.
        ar.InsertInt64(1);
    }
    EXPECT_TRUE(stream.writes.empty());
    // GetError below gives 0x704, the low 16 bits of this result.
    stream.writeResult = static_cast<HRESULT>(0x98110704);
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_STORING, 16);
        // Of the 100 bytes the first 16 fill the buffer. Sending them fails, so Write stops and
        // returns 16, and the destructor does not try again.
        EXPECT_EQ(ar.Write(data.data(), 100), 16u);
        EXPECT_EQ(ar.GetError(), 0x704u);
    }
    EXPECT_EQ(stream.writes.size(), 1u) << "nothing more is sent after a failure";
}

TEST_F(ArchiveTest, WithoutABufferAWriteEndsAtOnce) {
    // Makes the next allocation fail, which is the archive's buffer. The constructor still
    // completes, and the error is checked after the first insert.
    heap.FailNth(1);
    CR0Archive ar(&stream, KEP_ARCHIVE_STORING, 16384);
    EXPECT_EQ(ar.GetBuffer(), nullptr);
    ar.InsertInt(5);
    EXPECT_EQ(ar.GetError(), KEPERR_NOMEMORY);
    EXPECT_LE(stream.writes.size(), 1u);

    heap.FailNth(1);
    CR0Archive in(&stream, KEP_ARCHIVE_LOADING, 64);
    stream.Deliver({1, 2, 3, 4});
    // Starts at 9 to show that a failed extract leaves its target alone, even though the stream
    // has four bytes ready.
    int32_t v = 9;
    in.ExtractInt(v);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(in.GetError(), KEPERR_NOMEMORY);
}

TEST_F(ArchiveTest, LoadsAcrossRefillsAndStopsWhenTheStreamIsDry) {
    CR0Archive ar(&stream, 3, KEP_ARCHIVE_LOADING, 8);
    EXPECT_TRUE(ar.IsBufferEmpty());
    // This block fills the 8-byte buffer exactly with two integers, so the uint16 after them
    // forces a refill from the second block. There 0x34, 0x12 reads as 0x1234, low byte first, and
    // the last byte is the bool.
    stream.Deliver({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    stream.Deliver({0x34, 0x12, 1});
    int32_t a = 0, b = 0;
    uint16_t c = 0;
    bool d = false;
    ar.ExtractInt(a).ExtractInt32(b).ExtractUInt16(c).ExtractBool(d);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0x7FFFFFFF);
    EXPECT_EQ(c, 0x1234);
    EXPECT_TRUE(d);
    EXPECT_EQ(ar.GetError(), 0u);
    EXPECT_EQ(stream.ids[0], 3u);

    // All 11 bytes are used up, so the next refill gets length 0: the extract reports
    // KEPERR_NOTFOUND and does not write its target.
    int32_t untouched = 42;
    ar.ExtractInt(untouched);
    EXPECT_EQ(ar.GetError(), KEPERR_NOTFOUND);
    EXPECT_EQ(untouched, 42);
}

TEST_F(ArchiveTest, PeekTakeAndGrowWhileLoading) {
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_LOADING, 8);
        stream.Deliver({1, 2, 3});
        uint8_t first = 0;
        ar.ExtractUInt8(first);  // reads the three bytes in, takes one: two stay buffered
        ASSERT_EQ(first, 1);
        uint8_t peeked[4] = {};
        const int readsBefore = stream.reads;
        // Two bytes are buffered and four are wanted. The single refill finds the stream dry, and
        // Peek gives up instead of reading again.
        EXPECT_FALSE(ar.Peek(peeked, 4));
        EXPECT_EQ(stream.reads, readsBefore + 1) << "one refill";
    }
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_LOADING, 4);
        Bytes big(10);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
        stream.Deliver(big);
        uint8_t b0 = 0;
        ar.ExtractUInt8(b0);
        // The first extract read 4 of the 10 bytes and used one, leaving 3 buffered and 6 in the
        // stream. Nine bytes do not fit into a buffer of 4, so Take grows it to exactly 9 and
        // reads the rest.
        const uint8_t* p = ar.Take(9);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(ar.BufferSize(), 9u);
        EXPECT_EQ(Bytes(p, p + 9), Bytes(big.begin() + 1, big.end()));
        EXPECT_EQ(ar.GetError(), 0u);
        uint8_t peek[2];
        // Take consumed the last bytes and the stream is empty, so not even two bytes can be
        // peeked.
        EXPECT_FALSE(ar.Peek(peek, 2));
    }
    CR0Archive out(&stream, KEP_ARCHIVE_STORING, 4);
    EXPECT_FALSE(out.EnsureCapacity(8)) << "only a loading archive grows";
    EXPECT_FALSE(out.EnsureAvailable(1));
}

// A new object has word1 = 1 and word0 = 0, and the stored bytes begin with the 1. Loading uses
// the same order, so 5 arrives in word1 and 6 in word0; different values are used there so that a
// swap would show.
TEST_F(ArchiveTest, KepObjectStoresTheSecondWordFirst) {
    {
        CR0Archive ar(&stream, KEP_ARCHIVE_STORING, 64);
        CKepObject object;
        object.Serialize(ar);
    }
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0], (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    CR0Archive in(&stream, KEP_ARCHIVE_LOADING, 64);
    stream.Deliver({5, 0, 0, 0, 6, 0, 0, 0});
    CKepObject loaded;
    loaded.Serialize(in);
    EXPECT_EQ(loaded.word1, 5u);
    EXPECT_EQ(loaded.word0, 6u);
}

}  // namespace
