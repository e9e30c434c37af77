// The counting classes: slots of their module interfaces, class and
// interface ids, area sizes; and reconfiguration from another thread while
// the task cycles a module.
#include <gtest/gtest.h>

#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"
#include "qxorvantakernel/counting/orvedgecounter.h"
#include "qxorvantakernel/counting/orvedgecounteronoff.h"
#include "qxorvantakernel/counting/orvlifeanalysis.h"
#include "qxorvantakernel/counting/orvproductivitydiagnosis.h"
#include "qxorvantakernel/counting/orvproductivityinterval.h"
#include "qxorvantakernel/counting/orvtimeclock.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using qxprobe::ExpectSlots;
using qxprobe::SlotCase;

// Callers bind these methods by their position in the interface table, so each row pins one method
// to its number. Slots start at 3 with Reset, which is listed only for the edge counter and the
// time clock; the other interfaces are checked from slot 4 or later. The time clock takes no
// channel values, so its Call sits at 4 instead of 5. The two life analyses have setInitial at 7,
// before ConfigureChannel, while the edge counters have it last at 9. Inserting a method anywhere
// but at the end shifts each slot after it and fails here.
TEST(CountingShape, InterfaceSlots) {
    const SlotCase cases[] = {
        QX_SLOT(IQxOrvEdgeCounter_1Ch, Reset, 3), QX_SLOT(IQxOrvEdgeCounter_1Ch, setChannelValue, 4),
        QX_SLOT(IQxOrvEdgeCounter_1Ch, Call, 5), QX_SLOT(IQxOrvEdgeCounter_1Ch, getResults, 6),
        QX_SLOT(IQxOrvEdgeCounter_1Ch, ConfigureChannel, 7), QX_SLOT(IQxOrvEdgeCounter_1Ch, Configure, 8),
        QX_SLOT(IQxOrvEdgeCounter_1Ch, setInitial, 9),
        QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, Call, 5),
        QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, getResults, 6), QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, Configure, 8), QX_SLOT(IQxOrvEdgeCounterOnOff_1Ch, setInitial, 9),
        QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, setChannelValue, 4), QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, Call, 5),
        QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, getResults, 6), QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, Configure, 8), QX_SLOT(IQxOrvEdgeCounterOnOff_2Ch, setInitial, 9),
        QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, Call, 5),
        QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, getResults, 6), QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, setInitial, 7),
        QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, ConfigureChannel, 8), QX_SLOT(IQxOrvLifecycleAnalysis_1Ch, Configure, 9),
        QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, Call, 5),
        QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, getResults, 6), QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, setInitial, 7),
        QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, ConfigureChannel, 8), QX_SLOT(IQxOrvLifetimeAnalysis_1Ch, Configure, 9),
        QX_SLOT(IQxOrvContinuousPieceCounter_1Ch, setChannelValue, 4),
        QX_SLOT(IQxOrvContinuousPieceCounter_1Ch, Call, 5), QX_SLOT(IQxOrvContinuousPieceCounter_1Ch, getResults, 6),
        QX_SLOT(IQxOrvContinuousPieceCounter_1Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvContinuousPieceCounter_1Ch, Configure, 8),
        QX_SLOT(IQxOrvTimeClock_1Ch, Reset, 3), QX_SLOT(IQxOrvTimeClock_1Ch, Call, 4),
        QX_SLOT(IQxOrvTimeClock_1Ch, getResults, 5), QX_SLOT(IQxOrvTimeClock_1Ch, Configure, 6),
        QX_SLOT(IQxOrvProductivityInterval_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvProductivityInterval_1Ch, Call, 5),
        QX_SLOT(IQxOrvProductivityInterval_1Ch, getResults, 6),
        QX_SLOT(IQxOrvProductivityInterval_1Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvProductivityInterval_1Ch, Configure, 8),
        QX_SLOT(IQxOrvProductivityDiagnosis_3Ch, setChannelValue, 4), QX_SLOT(IQxOrvProductivityDiagnosis_3Ch, Call, 5),
        QX_SLOT(IQxOrvProductivityDiagnosis_3Ch, getResults, 6),
        QX_SLOT(IQxOrvProductivityDiagnosis_3Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvProductivityDiagnosis_3Ch, Configure, 8),
    };
    ExpectSlots(cases);
}

// Adds one check to the fixture's ExpectClass, handed over as a callback that receives the created
// module.
class CountingClasses : public CountingTest {
protected:
    // Beyond what every class shows: the enable byte of a new module.
    template <class M, class I>
    void Check(uint32_t word, GUID classMapId, uint32_t area0, uint32_t area1, uint16_t version = 1) {
        // The same lines serve each class, so the class name in the trace is what tells a failing
        // one apart.
        SCOPED_TRACE(M::kClassName);
        ExpectClass<M, I>(
            word, classMapId, area0, area1,
            [&](M* m) {
                // The module hands out a pointer to its own input area, so the byte read below is
                // the one the constructor left there, before anything was written from outside.
                uint8_t* in = nullptr;
                // Passed by address with the full size of area 0 as the requested length.
                uint32_t length = area0;
                ASSERT_EQ(m->GetDataArea(0, 0, &length, reinterpret_cast<void**>(&in), 0), S_OK);
                // The offset comes from the class's own InputArea, so the check follows each
                // layout instead of assuming one position for all.
                EXPECT_EQ(in[M::InputArea::kEnableAt], 1) << "enable byte 1 after construction";
            },
            version);
    }
};

// The two numbers after the class id are the sizes in bytes of area 0 (inputs) and area 1
// (outputs). A changed field in either struct shows up here, for example when the ON/OFF counter's
// outputs no longer make 32 bytes. The version defaults to 1; only the three-channel diagnosis
// passes another, 2.
TEST_F(CountingClasses, IdsAreasAndCreation) {
    Check<CQxOrvEdgeCounter_1Ch, IQxOrvEdgeCounter_1Ch>(0x02040101, CLSID_CQxOrvEdgeCounter_1Ch, 24, 24);
    Check<CQxOrvEdgeCounterOnOff_1Ch, IQxOrvEdgeCounterOnOff_1Ch>(0x02040102, CLSID_CQxOrvEdgeCounterOnOff_1Ch, 24,
                                                                  32);
    Check<CQxOrvEdgeCounterOnOff_2Ch, IQxOrvEdgeCounterOnOff_2Ch>(0x02040103, CLSID_CQxOrvEdgeCounterOnOff_2Ch, 32,
                                                                  32);
    Check<CQxOrvLifecycleAnalysis_1Ch, IQxOrvLifecycleAnalysis_1Ch>(0x02040107, CLSID_CQxOrvLifecycleAnalysis_1Ch,
                                                                    24, 24);
    Check<CQxOrvLifetimeAnalysis_1Ch, IQxOrvLifetimeAnalysis_1Ch>(0x02040108, CLSID_CQxOrvLifetimeAnalysis_1Ch, 24,
                                                                  24);
    Check<CQxOrvContinuousPieceCounter_1Ch, IQxOrvContinuousPieceCounter_1Ch>(
        0x02040116, CLSID_CQxOrvContinuousPieceCounter_1Ch, 24, 72);
    Check<CQxOrvTimeClock_1Ch, IQxOrvTimeClock_1Ch>(0x02040115, CLSID_CQxOrvTimeClock_1Ch, 16, 16);
    Check<CQxOrvProductivityInterval_1Ch, IQxOrvProductivityInterval_1Ch>(
        0x02040120, CLSID_CQxOrvProductivityInterval_1Ch, 40, 80);
    Check<CQxOrvProductivityDiagnosis_3Ch, IQxOrvProductivityDiagnosis_3Ch>(
        0x02040117, CLSID_CQxOrvProductivityDiagnosis_3Ch, 40, 48, 2);
}

// Parameter writes and Configure run on another thread while the task cycles:
// the busy word keeps every replacement of the comparator apart from a step.
TEST_F(CountingClasses, ReconfigurationWhileTheTaskCycles) {
    // Created without a setup callback, so cycling starts on the default operator and threshold.
    CQxOrvEdgeCounter_1Ch* m = MakeCyclic<CQxOrvEdgeCounter_1Ch>();
    IQxComObject* com = Com(m);
    // The first callback feeds samples that run 0, 1, 2, 0 and so on, so edges keep occurring
    // while the second one replaces the comparator.
    WritesWhileCycling(
        10'000, [&](uint64_t t) { producer.Write(0, kAtValue1, double(t % 3)); },
        [&](int i) {
            // Keeps a failure from any of the three calls; returning only the last result would
            // hide a refused parameter behind a successful Configure.
            HRESULT worst = S_OK;
            // Runs through the codes 1 to 6, so a refusal here cannot come from an invalid code
            // such as 0 or 7.
            HRESULT hr = SetPara<int16_t>(com, kParaCountOperator, static_cast<int16_t>(1 + i % 6));
            if (QX_FAILED(hr)) worst = hr;
            // Gives 0.5, 1.5 and 2.5 in turn. The value differs from the one of the round before,
            // so the write is not skipped as equal to the stored threshold.
            hr = SetPara(com, kParaCountThreshold, 0.5 + i % 3);
            if (QX_FAILED(hr)) worst = hr;
            hr = m->Configure();
            if (QX_FAILED(hr)) worst = hr;
            return worst;
        });
    // This parameter reads the module's configured flag, which must still be set after all the
    // replacements.
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
}

}  // namespace
