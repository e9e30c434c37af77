// Parameter-callback XML buffer and pugixml's allocation hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/xmlwriterbuffer.h"
#include "testhost/testhost.h"

using QxOrvantaKernelQxCom::kXmlCallbackFormat;
using QxOrvantaKernelQxCom::XmlWriterBuffer;

namespace {

// A document whose saved text is exactly `bytes` long (at least 29).
void MakeDocument(pugi::xml_document& doc, size_t bytes) {
    // <?xml version="1.0"?> (21) + <a> (3) + text + </a> (4)
    doc.append_child("a").text().set(std::string(bytes - 28, 'x').c_str());
}

// A document of many elements, saved by pugixml in several blocks.
void MakeLargeDocument(pugi::xml_document& doc) {
    pugi::xml_node root = doc.append_child("DynamicProperties");
    // Each element takes at least 44 characters, so 400 of them give 17600 or more, well past the
    // 4096 that a later test asks for.
    for (int i = 0; i < 400; ++i) {
        pugi::xml_node p = root.append_child("Property");
        p.append_attribute("Name") = ("Item" + std::to_string(i)).c_str();
        p.append_attribute("Value") = i * 7;
    }
}

// The text pugixml makes of a document with the callbacks' format.
std::string Reference(const pugi::xml_document& doc) {
    struct Collect : pugi::xml_writer {
        std::string text;
        size_t blocks = 0;
        // pugixml may hand the text over in pieces, so each call appends instead of replacing.
        void write(const void* data, size_t size) override {
            text.append(static_cast<const char*>(data), size);
            ++blocks;
        }
    } collect;
    // Format and encoding must match those used by the callbacks, otherwise the byte comparisons
    // in the tests would fail on layout alone.
    doc.save(collect, "", kXmlCallbackFormat, pugi::encoding_utf8);
    EXPECT_GT(collect.text.size(), 0u);
    return collect.text;
}

}  // namespace

TEST(XmlWriterBuffer, WriteBlocksIntoTheCallersBuffer) {
    const std::string block(300, 'd');
    struct Case {
        bool withBuffer;
        uint64_t size;
        HRESULT status;
        // After success Size still answers the capacity that was passed in; after a failure it
        // answers the bytes needed. A null buffer or a capacity of 0 is an invalid state, yet the
        // bytes are counted all the same.
        uint64_t sizeAfter;
    } cases[] = {
        {true, 1000, S_OK, 1000},
        {true, 300, S_OK, 300},
        {true, 299, ORV_E_OUTPUTSIZE, 300},
        {true, 100, ORV_E_OUTPUTSIZE, 300},
        {true, 0, ORV_E_INVALIDSTATE, 300},
        {false, 1000, ORV_E_INVALIDSTATE, 300},
    };
    for (const Case& c : cases) {
        // The real buffer is always 1000 bytes, whatever capacity the writer is told, so a write
        // past the stated capacity would show as a lost '#' instead of damaging memory.
        std::vector<char> buffer(1000, '#');
        XmlWriterBuffer writer(c.withBuffer ? buffer.data() : nullptr, c.size);
        writer.write(block.data(), block.size());
        EXPECT_EQ(writer.Status(), c.status) << c.size;
        EXPECT_EQ(writer.Size(), c.sizeAfter) << c.size;
        const bool copied = c.status == S_OK;
        EXPECT_EQ(std::string(buffer.data(), 300), copied ? block : std::string(300, '#')) << c.size;
        EXPECT_EQ(buffer[300], '#') << "no terminating zero";
    }
}

TEST(XmlWriterBuffer, BlocksAreAppendedAndAFailureCountsEveryLaterBlock) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    XmlWriterBuffer fits(buffer, 10);
    fits.write("abcd", 4);
    fits.write("efgh", 4);
    // 4 + 4 + 2 fills the capacity of 10 exactly, which still counts as fitting.
    fits.write("ij", 2);
    EXPECT_EQ(fits.Status(), S_OK);
    EXPECT_EQ(fits.Size(), 10u);
    EXPECT_EQ(std::string(buffer, 11), "abcdefghij#");

    std::memset(buffer, '#', sizeof buffer);
    XmlWriterBuffer overflow(buffer, 10);
    overflow.write("abcd", 4);
    overflow.write("efghijk", 7);  // 11 bytes needed so far
    overflow.write("lmn", 3);      // nothing more copied, still counted
    EXPECT_EQ(overflow.Status(), ORV_E_OUTPUTSIZE);
    // 4 + 7 + 3: the count includes the block that did not fit and the one after it, so the caller
    // learns the full need in one pass.
    EXPECT_EQ(overflow.Size(), 14u);
    // A block is copied whole or not at all: the first one stays, and nothing of the 7-byte block
    // fills the 6 bytes left.
    EXPECT_EQ(std::string(buffer, 5), "abcd#");
}

TEST(XmlWriterBuffer, SaveDocumentAnswersStatusAndLength) {
    pugi::xml_document doc;
    // 28 bytes of markup and 272 times 'x' make the 300.
    MakeDocument(doc, 300);
    const std::string text = Reference(doc);
    ASSERT_EQ(text.size(), 300u);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "raw output";

    std::vector<char> buffer(1000, '#');
    uint32_t length = 1000;
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, buffer.data(), length), S_OK);
    // On success the length keeps the capacity and does not become the 300 bytes written; as no
    // terminating zero is added either, the caller cannot take the text's end from this call.
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(std::string(buffer.data(), 300), text);
    EXPECT_EQ(buffer[300], '#');

    std::fill(buffer.begin(), buffer.end(), '#');
    length = 100;
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, buffer.data(), length), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(buffer, std::vector<char>(1000, '#')) << "the buffer stays untouched";

    // A capacity of 0 reports an invalid state, not a size error, but still yields the needed
    // length, even with a real buffer.
    length = 0;
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, buffer.data(), length), ORV_E_INVALIDSTATE);
    EXPECT_EQ(length, 300u);

    // Empty elements keep an end tag.
    pugi::xml_document empty;
    empty.append_child("e");
    length = 1000;
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(empty, buffer.data(), length), S_OK);
    // 21 characters of declaration, then <e> with 3 and </e> with 4, make 28.
    EXPECT_EQ(std::string(buffer.data(), 28), "<?xml version=\"1.0\"?><e></e>");
}

TEST(XmlWriterBuffer, DocumentSavedInSeveralBlocksReadsBackByteIdentical) {
    pugi::xml_document doc;
    MakeLargeDocument(doc);
    const std::string text = Reference(doc);

    // Counts the calls and passes each block on, so the real writer does the copying while the
    // test sees how often pugixml called it.
    struct CountingWriter : XmlWriterBuffer {
        using XmlWriterBuffer::XmlWriterBuffer;
        size_t blocks = 0;
        void write(const void* data, size_t size) noexcept override {
            ++blocks;
            XmlWriterBuffer::write(data, size);
        }
    };
    std::vector<char> buffer(text.size() + 64, '#');
    CountingWriter writer(buffer.data(), buffer.size());
    doc.save(writer, "", kXmlCallbackFormat, pugi::encoding_utf8);
    // With a single block the test would pass without ever appending, so it stops here if the
    // document is too small.
    ASSERT_GT(writer.blocks, 1u) << "the document must arrive in several blocks";
    EXPECT_EQ(writer.Status(), S_OK);
    EXPECT_EQ(std::string(buffer.data(), text.size()), text);
    // Written gives the bytes actually stored, whereas Size would give the capacity here, 64 more.
    EXPECT_EQ(writer.Written(), text.size());

    pugi::xml_document back;
    ASSERT_TRUE(back.load_buffer(buffer.data(), text.size()));
    // Parsing the buffer and saving it again must give the same text, so nothing was lost or
    // doubled where two blocks meet.
    EXPECT_EQ(Reference(back), text);

    // Asking for the size with an empty buffer gives what the whole text needs.
    uint32_t length = 0;
    // A null buffer with length 0 serves as the size query: the status is an error, but the length
    // is valid.
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, nullptr, length), ORV_E_INVALIDSTATE);
    EXPECT_EQ(length, text.size());
    length = static_cast<uint32_t>(text.size() - 1);
    EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, buffer.data(), length), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(length, text.size());
}

TEST(XmlWriterBuffer, PugixmlAllocatesThroughTheFrameworkAllocator) {
    // The test installs no hooks itself; they must already be in place before a document
    // allocates.
    EXPECT_EQ(pugi::get_memory_allocation_function(), &QxObjAlloc);
    EXPECT_EQ(pugi::get_memory_deallocation_function(), &QxObjFree);

    // Must outlive the document below, whose memory comes from it.
    qxtest::CountingAllocator heap;
    QxMemSetHostAllocator(&heap, &heap);
    {
        // The inner scope destroys the document while the counting allocator is still set, so that
        // its blocks go back to the heap they came from.
        pugi::xml_document doc;
        MakeLargeDocument(doc);
        EXPECT_GT(heap.Allocations(), 0u);
        EXPECT_GT(heap.LiveBlocks(), 0u);
    }
    // Reset before the local allocator goes out of scope, or later allocations would reach a dead
    // object.
    QxMemSetHostAllocator(nullptr, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_EQ(heap.BadFrees(), 0u);
}

TEST(XmlWriterBuffer, SaveDocumentLeavesABufferTooSmallForTheWholeTextUntouched) {
    // pugixml hands this text over in several blocks; a buffer holding the
    // first ones but not the whole must not keep a prefix.
    pugi::xml_document doc;
    MakeLargeDocument(doc);
    const std::string text = Reference(doc);
    // Makes sure that the 3000-byte capacity below is really too small for the whole text.
    ASSERT_GT(text.size(), 4096u);
    // 3000 could hold an early part of the text, while one byte short fails only at the very end;
    // in both cases nothing may be copied.
    for (uint32_t capacity : {3000u, static_cast<uint32_t>(text.size() - 1)}) {
        std::vector<char> buffer(text.size() + 8, '#');
        uint32_t length = capacity;
        EXPECT_EQ(XmlWriterBuffer::SaveDocument(doc, buffer.data(), length), ORV_E_OUTPUTSIZE) << capacity;
        EXPECT_EQ(length, text.size());
        // A bare writer keeps the blocks that fitted before the failure, so SaveDocument has to
        // know that the whole text fits before it touches the caller's buffer.
        EXPECT_EQ(buffer, std::vector<char>(text.size() + 8, '#')) << capacity;
    }
}
