// Parameters: the base reader and writer, encoded data-area addresses, and
// the generic table reader and writer with its flags, on the probe module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;

// The length is what the module left in the in/out argument: the bytes delivered on success, or
// the bytes needed when the buffer was too small.
struct Access {
    HRESULT hr;
    uint32_t length;
};

class OrvParamsIo : public ProbeTest {
protected:
    // The length is a copy that the call updates, and it is read only after the call has returned.
    // The separate data pointer is needed because the interface takes the buffer by the address of
    // a pointer.
    Access Get(uint32_t id, void* buffer, uint32_t length, uint32_t context = 0) {
        void* data = buffer;
        HRESULT hr = com->QxGetObjPara(id, &length, &data, context);
        return {hr, length};
    }
    HRESULT Set(uint32_t id, const void* data, uint32_t length, uint32_t context = 0) {
        return com->QxSetObjPara(id, length, data, context);
    }
    // The type sets the length sent, and lengths are checked, so T must match the parameter's
    // size; hence the explicit types at the calls.
    template <class T>
    HRESULT SetValue(uint32_t id, T value) {
        return Set(id, &value, sizeof value);
    }
    // A failed read marks the test as failed but does not stop it; the value then stays at its
    // zero start unless the module wrote to it.
    template <class T>
    T GetValue(uint32_t id) {
        T value{};
        EXPECT_EQ(Get(id, &value, sizeof value).hr, S_OK) << std::hex << id;
        return value;
    }
};

TEST_F(OrvParamsIo, BaseAndTableAnswers) {
    uint8_t buffer[16] = {};
    // A read with too small a buffer reports the size needed: the task id asked into 2 bytes
    // answers 4. For an unknown id or a wrong context the length stays as it was passed. Bit 15 of
    // an unknown id matters only for writes, where it turns the error into S_FALSE. The write at
    // byte 12 of area 1 would end at 20, past the 16 bytes the area holds.
    struct Case {
        const char* name;
        bool write;
        uint32_t id, length, context;
        HRESULT expected;
        uint32_t lengthAfter;  // reads only
    } cases[] = {
        {"message level with 4 bytes", true, 0x02040010, 4, 0, QX_E_INVALIDSIZE, 0},
        {"unknown id with bit 15", true, 0x02048123, 4, 0, S_FALSE, 0},
        {"unknown id", true, 0x02040123, 4, 0, QX_E_INVALIDPARAID, 0},
        {"unknown id read", false, 0x02048123, 4, 0, QX_E_INVALIDPARAID, 4},
        {"task id into 2 bytes", false, 0x03002060, 2, 0, QX_E_INVALIDSIZE, 4},
        {"configured into 0 bytes", false, 0x02040011, 0, 0, QX_E_INVALIDSIZE, 1},
        {"message level into 1 byte", false, 0x02040010, 1, 0, QX_E_INVALIDSIZE, 2},
        {"configured is read only", true, 0x02040011, 1, 0, QX_E_INVALIDPARAID, 0},
        {"cyclic mode with 2 bytes", true, 0x02040001, 2, 0, QX_E_INVALIDSIZE, 0},
        {"base id in context 1", true, 0x03002060, 4, 1, QX_E_INVALIDGRP, 0},
        {"base id read in context 1", false, 0x02040001, 1, 1, QX_E_INVALIDGRP, 1},
        {"module id in context 2", true, kParaMode, 2, 2, QX_E_INVALIDGRP, 0},
        {"module id read in context 2", false, kParaMode, 2, 2, QX_E_INVALIDGRP, 2},
        {"module id with 4 bytes", true, kParaMode, 4, 0, QX_E_INVALIDSIZE, 0},
        {"module id into 1 byte", false, kParaMode, 1, 0, QX_E_INVALIDSIZE, 2},
        {"module read-only id", true, kParaCycles, 4, 0, QX_E_INVALIDPARAID, 0},
        {"module write-only id", false, kParaSecret, 4, 0, QX_E_INVALIDPARAID, 4},
        {"byte address past the end of area 1", true, 0x81000000u | 12, 8, 0, QX_E_INVALIDSIZE, 0},
        {"address of a missing area", false, 0x87000000u, 4, 0, QX_E_INVALIDPARAM, 4},
    };
    for (const Case& c : cases) {
        if (c.write) {
            EXPECT_EQ(Set(c.id, buffer, c.length, c.context), c.expected) << c.name;
        } else {
            // The length is compared on failed reads too, since callers use it to size their next
            // buffer.
            const Access a = Get(c.id, buffer, c.length, c.context);
            EXPECT_EQ(a.hr, c.expected) << c.name;
            EXPECT_EQ(a.length, c.lengthAfter) << c.name;
        }
    }
}

// Values are checked both through the parameter and through the probe's own getters where it has
// them, so a reader and writer that agree on a wrong place would be noticed.
TEST_F(OrvParamsIo, BaseValuesRoundTrip) {
    EXPECT_EQ(SetValue<int16_t>(0x02040010, 0), S_OK);
    EXPECT_EQ(probe->MessageLevel(), 0);
    EXPECT_EQ(GetValue<int16_t>(0x02040010), 0);
    EXPECT_EQ(SetValue<uint8_t>(0x02040001, 1), S_OK);
    EXPECT_EQ(GetValue<uint8_t>(0x02040001), 1);
    EXPECT_EQ(SetValue<uint32_t>(0x03002060, 0x02010010), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(0x03002060), 0x02010010u);
    // Nothing has been configured yet, so this flag reads 0.
    EXPECT_EQ(GetValue<uint8_t>(0x02040011), 0);
    EXPECT_EQ(SetValue<uint8_t>(0x02040002, 1), S_OK);
    EXPECT_EQ(probe->Flag0002(), 1);
    EXPECT_EQ(GetValue<uint32_t>(kParaCycles), 7u);
    EXPECT_EQ(SetValue<uint32_t>(kParaSecret, 1), S_OK);
}

TEST_F(OrvParamsIo, EncodedAddressesReadAndWriteTheAreas) {
    // Bit 31 marks a data-area address, bit 30 makes the offset count bits instead of bytes, and
    // the area number sits from bit 24 up, as in 0x81000000 for area 1. Offset 13 is 1 x 8 + 5.
    const uint32_t bit13 = 0x80000000u | 0x40000000u | 13;  // area 0, bit 5 of byte 1
    // 0x2000 has only bit 13 set and 0xDFFF has every bit but that one, so the two reads prove
    // that exactly this bit is looked at.
    probe->In().time = 0x2000;
    EXPECT_EQ(GetValue<uint8_t>(bit13), 1);
    probe->In().time = 0xDFFF;
    EXPECT_EQ(GetValue<uint8_t>(bit13), 0);

    // Any value other than zero sets the bit. 0xDFFF becomes 0xFFFF and the next write takes it
    // back, with the other fifteen bits untouched.
    EXPECT_EQ(SetValue<uint8_t>(bit13, 7), S_OK);
    EXPECT_EQ(probe->In().time, 0xFFFFu);
    EXPECT_EQ(SetValue<uint8_t>(bit13, 0), S_OK);
    EXPECT_EQ(probe->In().time, 0xDFFFu);

    const uint32_t resetFlag = 0x80000000u | 9;  // area 0, byte 9
    EXPECT_EQ(SetValue<uint8_t>(resetFlag, 1), S_OK);
    EXPECT_EQ(probe->In().reset, 1);

    // A read running past the end is cut to what the area holds.
    probe->Out().value = 2.5;
    uint8_t wide[16] = {};
    // From offset 8 of a 16-byte area 8 bytes remain, so 16 are asked for and 8 are delivered. A
    // write past the end is refused instead, as the table test shows.
    const Access a = Get(0x81000000u | 8, wide, sizeof wide);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.length, 8u);
    double value;
    // The bytes are copied because a plain byte array need not be aligned for a double.
    std::memcpy(&value, wide, sizeof value);
    EXPECT_EQ(value, 2.5);
}

TEST_F(OrvParamsIo, ReconfiguringSettings) {
    // Mode 1 with window 0 first takes window 1, then configures.
    EXPECT_EQ(SetValue<uint16_t>(kParaMode, 1), S_OK);
    EXPECT_EQ(probe->Window(), 1u);
    EXPECT_EQ(probe->configureCalls, 1);
    EXPECT_TRUE(probe->IsConfigured());
    // The value already held: nothing happens.
    EXPECT_EQ(SetValue<uint16_t>(kParaMode, 1), S_OK);
    EXPECT_EQ(probe->configureCalls, 1);
    // A range failure stores nothing.
    EXPECT_EQ(SetValue<uint16_t>(kParaMode, 4), ORV_E_MODE13);
    EXPECT_EQ(probe->Mode(), 1);
    EXPECT_EQ(SetValue<uint32_t>(kParaWindow, 0), ORV_E_WINDOWZERO);
    EXPECT_EQ(SetValue<uint32_t>(kParaWindow, 9), S_OK);
    EXPECT_EQ(probe->Window(), 9u);
    // Two calls in all: one for mode 1 and one for window 9. Repeated and refused values add none.
    EXPECT_EQ(probe->configureCalls, 2);
    EXPECT_EQ(GetValue<uint32_t>(kParaWindow), 9u);

    // Settings that need working memory are ignored without it.
    probe->SetInitialized(false);
    // The answer is S_OK although nothing is stored, so only reading the value back shows that the
    // write was ignored. The type code 99 gets no error either: the ignoring comes before the
    // check.
    EXPECT_EQ(SetValue<uint16_t>(kParaMode, 2), S_OK);
    EXPECT_EQ(probe->Mode(), 1);
    EXPECT_EQ(SetValue<uint16_t>(kParaTypeCode, 99), S_OK);
    EXPECT_EQ(probe->TypeCode(), 0);
    EXPECT_EQ(probe->configureCalls, 2);
}

// Unlike the mode, the type code is stored first and checked afterwards. The refused 16 can be
// read back, and the refused 0 replaces the good 14, so an error here does not mean that the old
// value is still in place.
TEST_F(OrvParamsIo, TypeCodeIsStoredThenChecked) {
    EXPECT_EQ(SetValue<uint16_t>(kParaTypeCode, 16), ORV_E_TYPECODE);
    EXPECT_EQ(GetValue<uint16_t>(kParaTypeCode), 16);
    EXPECT_EQ(SetValue<uint16_t>(kParaTypeCode, 14), S_OK);
    EXPECT_EQ(SetValue<uint16_t>(kParaTypeCode, 0), ORV_E_TYPECODE);
    EXPECT_EQ(probe->TypeCode(), 0);
}

TEST_F(OrvParamsIo, ChannelCountOnlyBeforeSafeop) {
    // A new probe already has one channel, so writing 1 does not run the set-up again.
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 1), S_OK);
    EXPECT_EQ(probe->setupCalls, 0) << "same count";
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 0), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 2), S_OK);
    EXPECT_EQ(probe->setupCalls, 1);
    EXPECT_EQ(GetValue<uint32_t>(kParaChannels), 2u);

    // The per-channel array follows the count.
    const uint8_t one = 1;
    const uint8_t two[2] = {1, 0};
    // The array has one byte per channel and its size must match exactly: with two channels, one
    // byte is too short. A read may offer more room and gets 2 bytes.
    EXPECT_EQ(Set(kParaInvert, &one, 1), QX_E_INVALIDSIZE);
    EXPECT_EQ(Set(kParaInvert, two, 2), S_OK);
    uint8_t back[8] = {};
    Access a = Get(kParaInvert, back, sizeof back);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.length, 2u);
    EXPECT_EQ(back[0], 1);
    a = Get(kParaInvert, back, 1);
    EXPECT_EQ(a.hr, QX_E_INVALIDSIZE);
    EXPECT_EQ(a.length, 2u);

    // The set-up's answer is the write's answer.
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 9), ORV_E_NOMEMORY);
    EXPECT_FALSE(probe->IsInitialized());
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 3), S_OK);
    EXPECT_TRUE(probe->IsInitialized());

    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 4), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(kParaChannels), 3u) << "ignored in SAFEOP";
    // Zero was an error before SAFEOP. Here the state is looked at first, so even a bad count
    // answers S_OK.
    EXPECT_EQ(SetValue<uint32_t>(kParaChannels, 0), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(GoTo(QX_STATE_INIT), S_OK);
}

// Every write answers S_OK, taken or not; the reads tell the difference. The value moves 5, 6 and
// then stays at 6 through SAFEOP and OP.
TEST_F(OrvParamsIo, PreopOnlySettingIsIgnoredOnceSetUp) {
    EXPECT_EQ(SetValue<uint32_t>(kParaRate, 5), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(kParaRate), 5u) << "taken in INIT";
    ASSERT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(SetValue<uint32_t>(kParaRate, 6), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(kParaRate), 6u) << "taken in PREOP";
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetValue<uint32_t>(kParaRate, 7), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(kParaRate), 6u) << "ignored in SAFEOP";
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    EXPECT_EQ(SetValue<uint32_t>(kParaRate, 8), S_OK);
    EXPECT_EQ(GetValue<uint32_t>(kParaRate), 6u) << "ignored in OP";
    EXPECT_EQ(GoTo(QX_STATE_INIT), S_OK);
}

// The same value 0 is stored in INIT and refused in PREOP, because INIT skips both the check and
// the reconfiguration. A value taken in INIT may therefore be one that a later write would not get
// past.
TEST_F(OrvParamsIo, InitStoresWithoutCheckOrReconfiguration) {
    // Calls are counted from this base, so the test does not depend on how often the probe was
    // configured before.
    const int configures = probe->configureCalls;
    EXPECT_EQ(SetValue<uint32_t>(kParaLimit, 0), S_OK) << "INIT: stored though its check refuses it";
    EXPECT_EQ(GetValue<uint32_t>(kParaLimit), 0u);
    EXPECT_EQ(SetValue<uint32_t>(kParaLimit, 0), S_OK) << "the same value again";
    EXPECT_EQ(probe->configureCalls, configures) << "nothing reconfigured in INIT";
    ASSERT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(SetValue<uint32_t>(kParaLimit, 5), S_OK) << "PREOP: checked, stored, reconfigured";
    EXPECT_EQ(probe->configureCalls, configures + 1);
    EXPECT_EQ(SetValue<uint32_t>(kParaLimit, 0), ORV_E_CONFIGZERO) << "PREOP: refused by its check";
    EXPECT_EQ(GetValue<uint32_t>(kParaLimit), 5u);
    EXPECT_EQ(probe->configureCalls, configures + 1);
    EXPECT_EQ(GoTo(QX_STATE_INIT), S_OK);
}

TEST_F(OrvParamsIo, TextFieldsOf256Bytes) {
    std::vector<char> text(256, 'a');
    // The field takes exactly 256 bytes. Even one byte less is refused, and a short read reports
    // 256.
    EXPECT_EQ(Set(kParaText, text.data(), 255), QX_E_INVALIDSIZE);
    char small[255];
    const Access shortRead = Get(kParaText, small, sizeof small);
    EXPECT_EQ(shortRead.hr, QX_E_INVALIDSIZE);
    EXPECT_EQ(shortRead.length, 256u);

    const int configures = probe->configureCalls;
    char abc[256] = "abc";
    EXPECT_EQ(Set(kParaText, abc, 256), S_OK);
    EXPECT_EQ(probe->configureCalls, configures + 1) << "a new text reconfigures";
    std::memcpy(abc + 4, "junk", 4);  // after the NUL: not part of the text
    // The comparison stops at the NUL, so "abc" with other bytes behind it is still the text
    // already held, and no reconfiguration follows.
    EXPECT_EQ(Set(kParaText, abc, 256), S_OK);
    EXPECT_EQ(probe->configureCalls, configures + 1) << "an equal text does nothing";

    // The last of the 256 characters gives way to the NUL, so 255 are kept and the write still
    // succeeds.
    EXPECT_EQ(Set(kParaText, text.data(), 256), S_OK) << "256 characters without a NUL";
    char back[300];
    // The filler makes untouched bytes visible: index 256 must still be X after the read.
    std::memset(back, 'X', sizeof back);
    const Access read = Get(kParaText, back, sizeof back);
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.length, 256u);
    EXPECT_EQ(std::string(back, 255), std::string(255, 'a'));
    EXPECT_EQ(back[255], '\0') << "stored as 255 characters and a NUL";
    EXPECT_EQ(back[256], 'X') << "the read gives the field, no more";
}

// The module keeps the caller's address and makes no copy, so the block must live for as long as
// the module holds it. The size must match even when the address is null.
TEST_F(OrvParamsIo, CallerBlockIsUsedInPlace) {
    alignas(8) uint8_t block[kProbeBlockBytes] = {};
    EXPECT_EQ(Set(kParaCallerBlock, block, 8), QX_E_INVALIDSIZE);
    EXPECT_FALSE(probe->Block().Held());
    EXPECT_EQ(Set(kParaCallerBlock, block, sizeof block), S_OK);
    EXPECT_EQ(probe->Block().Get(), block);
    EXPECT_FALSE(probe->Block().Owned());
    EXPECT_EQ(Get(kParaCallerBlock, block, sizeof block).hr, QX_E_INVALIDPARAID) << "set only";
    EXPECT_EQ(Set(kParaCallerBlock, nullptr, 0), QX_E_INVALIDSIZE);
    // A misaligned record would be read with aligned moves: refused, the held one kept.
    alignas(8) uint8_t wide[kProbeBlockBytes + 8] = {};
    // Offset 4 shows that four-byte alignment is not enough. The array is 8 bytes longer than a
    // block so that each shifted block, up to offset 8, still lies inside it.
    for (size_t offset : {1u, 4u, 7u}) {
        EXPECT_EQ(Set(kParaCallerBlock, wide + offset, kProbeBlockBytes), E_INVALIDARG) << offset;
        EXPECT_EQ(probe->Block().Get(), block) << offset;
    }
    EXPECT_EQ(Set(kParaCallerBlock, wide + 8, kProbeBlockBytes), S_OK);
    EXPECT_EQ(probe->Block().Get(), wide + 8);
    // Null with the full length lets go of the block, while null with length 0 was refused for its
    // size. After this the probe holds no address of the local arrays.
    EXPECT_EQ(Set(kParaCallerBlock, nullptr, kProbeBlockBytes), S_OK) << "a null address is a value";
    EXPECT_FALSE(probe->Block().Held());
}

TEST(OrvCallerBlock, AnOwnBlockIsFreedWhenReplaced) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    uint8_t callers[4] = {};
    {
        // The inner scope ends the holder's life before the last count, so the block it still owns
        // must be freed by its destructor.
        QxCallerBlock block;
        ASSERT_TRUE(block.AllocateOwn(32));
        EXPECT_TRUE(block.Owned());
        EXPECT_EQ(host.allocator.LiveBlocks(), live + 1);
        // Adopting frees the 32 bytes the holder owned, which brings the count back to the start.
        // The adopted array stays the caller's and is not freed.
        block.Adopt(callers);
        EXPECT_EQ(host.allocator.LiveBlocks(), live);
        EXPECT_EQ(block.Get(), callers);
        ASSERT_TRUE(block.AllocateOwn(8));
        host.allocator.FailAll(true);
        // The held block may be freed only once the new one has been obtained, or a failure here
        // would lose it.
        EXPECT_FALSE(block.AllocateOwn(8));
        host.allocator.FailAll(false);
        EXPECT_TRUE(block.Owned()) << "a failed allocation keeps the held block";
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// A first write that fails fixes no count and keeps no memory.
TEST(OrvAreaSizeList, AFailedFirstWriteChangesNothing) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    // Each cause is tried alone on a fresh list: the no-memory pass gives valid data, and the null
    // pass has a working allocator.
    for (bool noMemory : {false, true}) {
        SCOPED_TRACE(noMemory ? "no memory" : "null data");
        QxAreaSizeList list;
        const uint32_t two[4] = {1, 32, 2, 24};
        host.allocator.FailAll(noMemory);
        EXPECT_EQ(list.Write(sizeof two, noMemory ? two : nullptr), noMemory ? QX_E_NOMEMORY : E_POINTER);
        host.allocator.FailAll(false);
        EXPECT_FALSE(list.Held());
        EXPECT_EQ(host.allocator.LiveBlocks(), live);
        uint32_t buffer[6] = {};
        uint32_t length = sizeof buffer;
        EXPECT_EQ(list.Read(&length, buffer), QX_E_INVALIDOFFSET);
        const uint32_t three[6] = {0, 8, 1, 16, 2, 24};
        // The failed write carried two pairs and this one carries three. It would be refused if
        // the failure had already fixed the count.
        ASSERT_EQ(list.Write(sizeof three, three), S_OK) << "any count is still open";
        ASSERT_EQ(list.Read(&length, buffer), S_OK);
        // Six 32-bit values make 24 bytes, and the last of them is the size given for area 2, also
        // 24.
        EXPECT_EQ(length, sizeof three);
        EXPECT_EQ(buffer[5], 24u);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// A write of the module's own parameters never overlaps a running cycle.
TEST_F(OrvParamsIo, WritesWaitForTheRunningCycle) {
    // The write has to be held up, not dropped, so the new window is checked once the helper has
    // returned. Reset is put through the same test on the same guard.
    ExpectWaitsForCycle(probe->Busy(), [&] { EXPECT_EQ(SetValue<uint32_t>(kParaWindow, 5), S_OK); });
    EXPECT_EQ(probe->Window(), 5u);
    ExpectWaitsForCycle(probe->Busy(), [&] { EXPECT_EQ(static_cast<IQxOrvProbe*>(probe)->Reset(), S_OK); });
    EXPECT_EQ(probe->resetCalls, 1);
}

}  // namespace
