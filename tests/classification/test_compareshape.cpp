// The five compare classes: slots of their module interfaces, class and
// interface ids from the class map, and the sizes of their data areas.
#include <gtest/gtest.h>

#include "qxorvantakernel/classification/orvdetectstringchange.h"
#include "qxorvantakernel/classification/orvnumericalcompare.h"
#include "qxorvantakernel/classification/orvstringcomparemodule.h"
#include "qxorvantakernel/classmap.h"
#include "tests/classification/comparefixture.h"

namespace {

using namespace qxcompare;
using qxprobe::SlotOf;

template <class I>
void CheckSlots() {
    EXPECT_EQ(SlotOf(&I::Reset), 3u);
    EXPECT_EQ(SlotOf(&I::setChannelValue), 4u);
    EXPECT_EQ(SlotOf(&I::Call), 5u);
    EXPECT_EQ(SlotOf(&I::getResults), 6u);
    EXPECT_EQ(SlotOf(&I::Configure), 7u);
}

class CompareClasses : public CompareTest {
protected:
    // Beyond what every class shows: the slots, and the enable byte of a new module.
    template <class M, class I>
    void Check(uint32_t word, GUID classMapId, uint32_t area0) {
        SCOPED_TRACE(M::kClassName);
        CheckSlots<I>();
        ExpectClass<M, I>(word, classMapId, area0, 24, [&](M* m) {
            uint8_t enable = 0;
            uint32_t length = 1;
            void* data = &enable;
            ASSERT_EQ(Com(m)->QxGetObjPara(0x80000000u | (area0 - 8), &length, &data, 0), S_OK);
            EXPECT_EQ(enable, 1) << "enable byte, 1 after construction";
        });
    }
};

TEST_F(CompareClasses, IdsSlotsAndAreas) {
    Check<CQxOrvNumericalCompare_1Ch, IQxOrvNumericalCompare_1Ch>(0x02040301, CLSID_CQxOrvNumericalCompare_1Ch, 24);
    Check<CQxOrvNumericalCompare_2Ch, IQxOrvNumericalCompare_2Ch>(0x02040302, CLSID_CQxOrvNumericalCompare_2Ch, 32);
    Check<CQxOrvStringCompare_1Ch, IQxOrvStringCompare_1Ch>(0x02040305, CLSID_CQxOrvStringCompare_1Ch, 272);
    Check<CQxOrvStringCompare_2Ch, IQxOrvStringCompare_2Ch>(0x02040306, CLSID_CQxOrvStringCompare_2Ch, 528);
    Check<CQxOrvDetectStringChange_1Ch, IQxOrvDetectStringChange_1Ch>(0x02040304, CLSID_CQxOrvDetectStringChange_1Ch,
                                                                      272);
}

}  // namespace
