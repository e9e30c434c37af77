/*
 * Drives one control object through its COM-style interfaces and checks the answers a host relies
 * on: state changes, interface queries, parameter access, addressed data areas and borrowed image
 * pointers. The fixture creates the object and, after each test, steps it back down to INIT and
 * expects its last reference to go. The tests share no object, so each starts in INIT with default
 * parameters. A host server is handed over on the step to SAFEOP, which has to come before OP. Two
 * one-byte areas, 0 and 1, are reached both by encoded address and by direct pointer, and the
 * tests check that both views agree.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/classmap.h"
#include "testhost/testhost.h"

using namespace QxOrvantaKernelQxCom;
using qxtest::TestHost;

namespace {

// A one-byte parameter that reads 1 until written; the id beside it takes four bytes. Both have
// bit 31 clear, which keeps them apart from the encoded addresses below.
constexpr uint32_t kFlag = 0x02040000;
constexpr uint32_t kTask = 0x03002060;
// Encoded addresses: bit 31, area in bits 24-29, bit 30 for a bit address.
constexpr uint32_t ByteAddress(uint32_t area, uint32_t offset) { return 0x80000000u | area << 24 | offset; }
// For example, area 1 bit 3 becomes 0xC1000003, while area 1 byte 0 becomes 0x81000000. The offset
// is not masked, so it has to stay below 2^24 or it would change the area bits.
constexpr uint32_t BitAddress(uint32_t area, uint32_t bit) { return 0xC0000000u | area << 24 | bit; }

class LambdaControl : public ::testing::Test {
protected:
    void SetUp() override {
        void* out = nullptr;
        ASSERT_EQ(QxCreate_COrvLambdaFunctionTemplateControl(&IID_IQxComObject, &out), S_OK);
        obj_ = static_cast<IQxComObject*>(out);
    }
    // Goes down one step at a time because OP refuses a direct move to INIT. The two results are
    // ignored, since a test may already have left the object in a lower state. A count other than
    // 0 from the last Release means a test kept a reference.
    void TearDown() override {
        obj_->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        obj_->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        EXPECT_EQ(obj_->Release(), 0u);
    }
    // The pointer returned carries no reference of its own, so callers must not release it or use
    // it after TearDown.
    template <class I>
    I* Part(const GUID& iid) {
        void* p = nullptr;
        EXPECT_EQ(obj_->QueryInterface(&iid, &p), S_OK);
        static_cast<IQxUnknown*>(p)->Release();  // the test's own reference keeps it alive
        return static_cast<I*>(p);
    }
    uint32_t State() {
        uint32_t s = 0;
        obj_->GetObjState(&s);
        return s;
    }
    // The callee takes the address of a buffer pointer; here that is the local copy, so a pointer
    // it replaced would not reach the caller. The final 0 is the group, and the tests expect 1
    // there to be refused.
    HRESULT Get(uint32_t id, uint32_t* length, void* buffer) { return obj_->QxGetObjPara(id, length, &buffer, 0); }
    // Starts from 0xEE, a value no test expects, so a read that reports success without storing
    // anything still fails the comparison.
    uint8_t GetByte(uint32_t id) {
        uint8_t b = 0xEE;
        uint32_t length = 1;
        EXPECT_EQ(Get(id, &length, &b), S_OK);
        return b;
    }

    // As a member it is destroyed only after TearDown has run, so the server outlives the object
    // that was given its address.
    TestHost host_;
    IQxComObject* obj_ = nullptr;
};

}  // namespace

// OP only from SAFEOP, and from OP only back to SAFEOP.
TEST_F(LambdaControl, StateSteps) {
    EXPECT_EQ(obj_->QxSetObjState(QX_STATE_OP, &host_.server, nullptr), QX_E_INVALIDSTATE);
    EXPECT_EQ(State(), QX_STATE_INIT);
    EXPECT_EQ(obj_->QxSetObjState(5, &host_.server, nullptr), QX_E_INVALIDSTATE);
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_SAFEOP, &host_.server, nullptr), S_OK);
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_OP, nullptr, nullptr), S_OK);
    EXPECT_EQ(State(), QX_STATE_OP);
    EXPECT_EQ(obj_->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), QX_E_INVALIDSTATE);
    EXPECT_EQ(obj_->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), QX_E_INVALIDSTATE);
    EXPECT_EQ(State(), QX_STATE_OP);
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
    EXPECT_EQ(State(), QX_STATE_INIT);
    // Back in INIT, the object must hold no reference to the server it received on the way to
    // SAFEOP.
    EXPECT_EQ(host_.server.Refs(), 0u);
}

TEST_F(LambdaControl, InterfacesAnswerAsAModuleWithoutAlgorithm) {
    for (const GUID& id : {IID_IQxUnknown, IID_IQxPersist, IID_IQxComObject, IID_IQxADI, IID_IQxWatchSource,
                           IID_IQxCyclic, IID_IQxOrvBase}) {
        void* p = nullptr;
        EXPECT_EQ(obj_->QueryInterface(&id, &p), S_OK) << qxtest::GuidText(id);
        ASSERT_NE(p, nullptr);
        static_cast<IQxUnknown*>(p)->Release();
    }
    for (const GUID& id : {IID_IQxOrvMessageProvider, IID_IQxTask, CLSID_COrvLambdaFunctionTemplateControl}) {
        // Starts non-null so that the check below proves a refused query clears the output
        // pointer.
        void* p = obj_;
        EXPECT_EQ(obj_->QueryInterface(&id, &p), QX_E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(Part<IQxOrvBase>(IID_IQxOrvBase)->Reset(), E_NOTIMPL);
    EXPECT_EQ(Part<IQxCyclic>(IID_IQxCyclic)->CycleUpdate(nullptr, nullptr, 0), S_OK);
    GUID clsid{};
    obj_->GetClassId(&clsid);
    EXPECT_TRUE(clsid == CLSID_COrvLambdaFunctionTemplateControl);
}

TEST_F(LambdaControl, Parameters) {
    uint8_t b = 0;
    uint32_t length = 1;
    EXPECT_EQ(GetByte(kFlag), 1);  // default
    // A length that is too small fails but reports the size needed, here 1.
    length = 0;
    EXPECT_EQ(Get(kFlag, &length, &b), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 1u);
    const uint8_t zero[2] = {};
    EXPECT_EQ(obj_->QxSetObjPara(kFlag, 2, zero, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(obj_->QxSetObjPara(kFlag, 1, zero, 0), S_OK);
    EXPECT_EQ(GetByte(kFlag), 0);

    uint32_t task = 0;
    length = 2;
    EXPECT_EQ(Get(kTask, &length, &task), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 4u);
    const uint32_t taskId = 0x03010010;
    EXPECT_EQ(obj_->QxSetObjPara(kTask, 2, &taskId, 0), QX_E_INVALIDSIZE);
    ASSERT_EQ(obj_->QxSetObjPara(kTask, 4, &taskId, 0), S_OK);
    // A length larger than the value is accepted and comes back as the 4 bytes delivered.
    length = 8;
    ASSERT_EQ(Get(kTask, &length, &task), S_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(task, taskId);

    // This id accepts a write with S_FALSE, yet reading it below is refused as unknown.
    EXPECT_EQ(obj_->QxSetObjPara(0x02048000, 1, zero, 0), S_FALSE);
    EXPECT_EQ(obj_->QxSetObjPara(0x02040001, 1, zero, 0), QX_E_INVALIDPARAID);
    EXPECT_EQ(Get(0x02048000, &length, &task), QX_E_INVALIDPARAID);
    EXPECT_EQ(obj_->QxSetObjPara(kFlag, 1, zero, 1), QX_E_INVALIDGRP);
    void* buffer = &b;
    EXPECT_EQ(obj_->QxGetObjPara(kFlag, &length, &buffer, 1), QX_E_INVALIDGRP);

    // Entering OP registers with no task, even with a task id set.
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_SAFEOP, &host_.server, nullptr), S_OK);
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_OP, nullptr, nullptr), S_OK);
    EXPECT_TRUE(host_.server.Lines().empty());
}

TEST_F(LambdaControl, DataAreasThroughAddresses) {
    const uint8_t one = 1, zero = 0;
    ASSERT_EQ(obj_->QxSetObjPara(BitAddress(1, 3), 1, &one, 0), S_OK);
    EXPECT_EQ(GetByte(BitAddress(1, 3)), 1);
    EXPECT_EQ(GetByte(BitAddress(1, 2)), 0);
    EXPECT_EQ(GetByte(ByteAddress(1, 0)), 0x08);
    EXPECT_EQ(GetByte(ByteAddress(0, 0)), 0);  // the input byte is its own area
    const uint8_t value = 0xA5;
    ASSERT_EQ(obj_->QxSetObjPara(ByteAddress(0, 0), 1, &value, 0), S_OK);
    EXPECT_EQ(GetByte(BitAddress(0, 5)), 1);
    ASSERT_EQ(obj_->QxSetObjPara(BitAddress(0, 5), 1, &zero, 0), S_OK);
    // 0xA5 is 1010 0101; clearing bit 5 (0x20) leaves 0x85, so a bit write must keep the other
    // seven bits.
    EXPECT_EQ(GetByte(ByteAddress(0, 0)), 0x85);

    // A read of more than the area holds is cut; a write is refused.
    uint8_t two[2] = {};
    uint32_t length = 2;
    ASSERT_EQ(Get(ByteAddress(1, 0), &length, two), S_OK);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(obj_->QxSetObjPara(ByteAddress(1, 0), 2, two, 0), QX_E_INVALIDSIZE);
    // The first two name areas that do not exist, 63 being the highest the six area bits can hold.
    // The last two lie just past the single byte: bit 8 would be bit 0 of byte 1.
    const struct {
        uint32_t id;
        HRESULT hr;
    } refused[] = {
        {ByteAddress(2, 0), QX_E_INVALIDPARAM},
        {ByteAddress(63, 0), QX_E_INVALIDPARAM},
        {ByteAddress(1, 1), QX_E_INVALIDOFFSET},
        {BitAddress(1, 8), QX_E_INVALIDOFFSET},
    };
    for (const auto& r : refused) {
        // Set again for each case because the read takes the length by pointer and may change it.
        length = 1;
        EXPECT_EQ(Get(r.id, &length, two), r.hr) << std::hex << r.id;
        EXPECT_EQ(obj_->QxSetObjPara(r.id, 1, &one, 0), r.hr) << std::hex << r.id;
    }
    length = 0;  // a size query with a pointer is no read
    EXPECT_EQ(Get(ByteAddress(1, 0), &length, two), QX_E_INVALIDPARAM);

    auto* watch = Part<IQxWatchSource>(IID_IQxWatchSource);
    EXPECT_EQ(watch->CheckAddress(ByteAddress(1, 0), 1), S_OK);
    // Without bit 31 the value counts as a parameter id, not an address, hence the different
    // error.
    EXPECT_EQ(watch->CheckAddress(0x01000000, 1), QX_E_INVALIDPARAID);
    EXPECT_EQ(watch->CheckAddress(ByteAddress(1, 1), 1), QX_E_INVALIDOFFSET);
    void* p = nullptr;
    length = 1;
    // For a bit address the pointer leads to the whole byte holding the bit, so the value is 0x08
    // and not 1.
    ASSERT_EQ(watch->GetAddressPointer(BitAddress(1, 3), &length, &p), S_OK);
    EXPECT_EQ(*static_cast<uint8_t*>(p), 0x08);
    void* buffer = two;
    length = 1;
    ASSERT_EQ(watch->ReadParameter(kFlag, &length, &buffer), S_OK);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(watch->WriteParameter(kFlag, 2, two), QX_E_INVALIDSIZE);
}

// A borrowed pointer brings the object to OP and holds it there; giving it
// back completes a leave of OP that had to wait.
TEST_F(LambdaControl, BorrowedPointers) {
    auto* adi = Part<IQxADI>(IID_IQxADI);
    uint32_t size = 0;
    ASSERT_EQ(adi->GetImageSize(0, &size), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(adi->GetImageSize(2, &size), QX_E_INVALIDPARAM);
    EXPECT_EQ(adi->GetImageSize(0, nullptr), E_POINTER);

    void* p = nullptr;
    EXPECT_EQ(adi->GetImagePtr(1, 0, 1, &p), QX_E_INVALIDSTATE);  // INIT cannot go to OP in one call
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_SAFEOP, &host_.server, nullptr), S_OK);
    ASSERT_EQ(adi->GetImagePtr(1, 0, 1, &p), S_OK);
    EXPECT_EQ(State(), QX_STATE_OP);
    *static_cast<uint8_t*>(p) = 0x42;
    // The address read sees the byte stored through the pointer, so the pointer leads to the live
    // area and not to a copy.
    EXPECT_EQ(GetByte(ByteAddress(1, 0)), 0x42);
    EXPECT_EQ(adi->GetImagePtr(2, 0, 1, &p), QX_E_INVALIDSIZE);  // a failed borrow keeps no use
    EXPECT_EQ(adi->GetImagePtr(1, 0, 1, nullptr), E_POINTER);

    // Answers S_OK although the state stays OP: the request is remembered until the one
    // outstanding borrow is returned. Had either failed call above counted as a use, the single
    // release below would not bring the state to SAFEOP.
    ASSERT_EQ(obj_->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
    EXPECT_EQ(State(), QX_STATE_OP);
    EXPECT_EQ(adi->ReleaseImagePtr(p), S_OK);
    EXPECT_EQ(State(), QX_STATE_SAFEOP);
    // With no borrow outstanding, a second return is refused.
    EXPECT_EQ(adi->ReleaseImagePtr(p), QX_E_INVALIDSTATE);
}
