// The class map of the built library: enumeration, names, served ids, creation.
#include <string>
#include <vector>

#include "tests/kernel/kernelfixture.h"

namespace {

// Checks the built library's class map against a hand-kept table that fixes each class's id, its
// name and its place in the order. The fixture makes a control object, connects it to the test
// host and fetches the base and real-time class factories, so each test starts from a finished
// registration. The tests compare the host's record of the registrations with the table, walk the
// enumeration, try ids and null arguments that must be refused, and create each class in turn.
// Teardown undoes the connection and expects no block left on the host's allocator.
struct Expected {
    uint32_t word;  // first group of {0204GGNN-0000-0000-F000-000000000064}
    const char* name;
};
// In enumeration order, names as the host shows them (misspellings included).
const Expected kClasses[] = {
    {0x02040002, "QxOrvantaKernel!CQxOrvMd5Hash"},
    {0x02040101, "QxOrvantaKernel!CQxOrvEdgeCounter_1Ch"},
    {0x02040102, "QxOrvantaKernel!CQxOrvEdgeCounterOnOff_1Ch"},
    {0x02040103, "QxOrvantaKernel!CQxOrvEdgeCounterOnOff_2Ch"},
    {0x02040104, "QxOrvantaKernel!CQxOrvEventTimingAnalysis_1Ch"},
    {0x02040105, "QxOrvantaKernel!CQxOrvEventTimingAnalysis_2Ch"},
    {0x02040106, "QxOrvantaKernel!CQxOrvTimingAnalysis_1Ch"},
    {0x02040107, "QxOrvantaKernel!CQxOrvLifecycleAnalysis_1Ch"},
    {0x02040108, "QxOrvantaKernel!CQxOrvLifetimeAnalysis_1Ch"},
    {0x02040109, "QxOrvantaKernel!CQxOrvMinMaxAvg_1Ch"},
    {0x02040110, "QxOrvantaKernel!CQxMinMaxAvg_Inerval_1Ch"},
    {0x02040111, "QxOrvantaKernel!CQxOrvMovingAvg_1Ch"},
    {0x02040112, "QxOrvantaKernel!CQxOrvIntervalCoutner_1Ch"},
    {0x02040113, "QxOrvantaKernel!CQxOrvIntervalPieceCounter_1Ch"},
    {0x02040114, "QxOrvantaKernel!CQxOrvTimer_1Ch"},
    {0x02040115, "QxOrvantaKernel!CQxOrvTimeClock_1Ch"},
    {0x02040116, "QxOrvantaKernel!CQxOrvContinuousPieceCounter_1Ch"},
    {0x02040117, "QxOrvantaKernel!CQxOrvProductivityDiagnosis_3Ch"},
    {0x02040118, "QxOrvantaKernel!CQxOrvDownsamplingBuffer_1Ch"},
    {0x02040120, "QxOrvantaKernel!CQxOrvProductivityInterval_1Ch"},
    {0x02040121, "QxOrvantaKernel!CQxOrvSignalGenerator_1Ch"},
    {0x02040122, "QxOrvantaKernel!CQxOrvDownsampling_1Ch"},
    {0x02040123, "QxOrvantaKernel!CQxOrvBatchNShift_1Ch"},
    {0x02040201, "QxOrvantaKernel!CQxOrvThresholdClassifier_1Ch"},
    {0x02040202, "QxOrvantaKernel!CQxOrvThresholdStringClassifier_1Ch"},
    {0x02040203, "QxOrvantaKernel!CQxOrvStateHistogram_1Ch"},
    {0x02040206, "QxOrvantaKernel!CQxOrvBandwidthClassifier_1Ch"},
    {0x02040209, "QxOrvantaKernel!CQxOrvBandwidthClassifier_3Ch"},
    {0x02040207, "QxOrvantaKernel!CQxOrvTimeBasedEnvelope_1Ch"},
    {0x02040208, "QxOrvantaKernel!CQxOrvHistogram_1Ch"},
    {0x02040210, "QxOrvantaKernel!CQxOrvCurveSketcher_1Ch"},
    {0x02040211, "QxOrvantaKernel!CQxOrvSectionTimer_1Ch"},
    {0x02040301, "QxOrvantaKernel!CQxOrvNumericalCompare_1Ch"},
    {0x02040302, "QxOrvantaKernel!CQxOrvNumericalCompare_2Ch"},
    {0x02040303, "QxOrvantaKernel!CQxOrvLogicOperationCounter"},
    {0x02040304, "QxOrvantaKernel!CQxOrvDetectStringChange_1Ch"},
    {0x02040305, "QxOrvantaKernel!CQxOrvStringCompare_1Ch"},
    {0x02040306, "QxOrvantaKernel!CQxOrvStringCompare_2Ch"},
    {0x02040307, "QxOrvantaKernel!CQxOrvMultiplexer"},
    {0x02040308, "QxOrvantaKernel!CQxOrvDemultiplexer"},
    {0x02040401, "QxOrvantaKernel!CQxOrvIntegrator_1Ch"},
    {0x02040404, "QxOrvantaKernel!CQxOrvMathOperation_1Ch"},
    {0x02040402, "QxOrvantaKernel!CQxOrvMathOperation"},
    {0x02040403, "QxOrvantaKernel!CQxOrvSlopeAnalysis_1Ch"},
    {0x02040405, "QxOrvantaKernel!CQxOrvRMS_1Ch"},
    {0x02041101, "QxOrvantaKernel!CQxOrvDenStream"},
    {0x02041102, "QxOrvantaKernel!CQxOrvSequentialKMeans"},
    {0x02041201, "QxOrvantaKernel!CQxOrvLinearRegressionFitting"},
    {0x02041202, "QxOrvantaKernel!CQxOrvLinearRegressionInference"},
    {0x02041203, "QxOrvantaKernel!CQxOrvCorrelationFunction"},
    {0x02041204, "QxOrvantaKernel!CQxOrvCorrelationFunctionReference"},
    {0x02041205, "QxOrvantaKernel!CQxOrvStandardDeviation"},
    {0x02040501, "QxOrvantaKernel!CQxOrvTimeBasedTeachPath_1Ch"},
    {0x02040601, "QxOrvantaKernel!CQxORV_ZelDistanceIntegrator_1Ch"},
    {0x02040602, "QxOrvantaKernel!CQxORV_ZelVelocityAnalysis_1Ch"},
    {0x02040603, "QxOrvantaKernel!CQxORV_ZelAccelerationAnalysis_1Ch"},
    {0x02040702, "QxOrvantaKernel!CQxORV_XyGateMonitor_2Ch"},
    {0x02040703, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Circle_2Ch"},
    {0x02040704, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Rectangle_2Ch"},
    {0x02040705, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Triangle_2Ch"},
    {0x02040801, "QxOrvantaKernel!CQxORV_WtTurbulence_1Ch"},
    {0x02040119, "QxOrvantaKernel!CQxOrvTrendLine"},
    {0x02041302, "QxOrvantaKernel!CQxOrvReferencedScope"},
    {0x02041303, "QxOrvantaKernel!CQxOrvYTScopeChart"},
    {0x02041304, "QxOrvantaKernel!CQxOrvXYScopeChart"},
    {0x02041401, "QxOrvantaKernel!CQxOrvLambdaFunctionTemplateControl"},
};
constexpr uint32_t kCount = sizeof(kClasses) / sizeof(kClasses[0]);
// Guards against a row lost or added by accident. test_control.cpp expects the same 66 as a
// literal for register and unregister calls, so a new class means changing both files.
static_assert(kCount == 66);

// Holds what the tests share. Connect runs in SetUp, so a test only looks at what that one
// connection did. The rt pointer carries a reference that TearDown gives back; base is never
// released here.
class ClassMapTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ctrl = NewCtrl();
        // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, which is
        // why it checks rt and ctrl for null.
        ASSERT_NE(ctrl, nullptr);
        ctrl->Connect(host.Router());
        base = Factory();
        ASSERT_NE(base, nullptr);
        rt = FactoryPart<IQxRtClassFactory>(IID_IQxRtClassFactory);
    }
    void TearDown() override {
        if (rt) rt->Release();
        if (ctrl) {
            ctrl->Disconnect();
            // A count of 0 shows that no test left a reference on the control object.
            EXPECT_EQ(ctrl->Release(), 0u);
        }
        // Looked at last, after the disconnect and the final release, so that memory the library
        // may hold until then is not taken for a leak.
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    }
    IQxCtrl* ctrl = nullptr;
    IQxBaseClassFactory* base = nullptr;
    IQxRtClassFactory* rt = nullptr;
};

TEST_F(ClassMapTest, ConnectRegistersExactlyTheTableInOrder) {
    std::vector<GUID> expect;
    for (const Expected& e : kClasses) expect.push_back(QxClsId(e.word));
    // One comparison of the whole vectors catches a missing, doubled or misplaced registration.
    // The order is not numeric: 0x02040209 stands before 0x02040207, and 0x02040119 comes after
    // 0x02040801, so sorting the table would break this test.
    EXPECT_EQ(host.server.ClassFactoryRegisterCalls(), expect);
}

TEST_F(ClassMapTest, EnumerationAndNamesFollowTheTable) {
    uint32_t index = 0;
    GUID id{};
    for (uint32_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(kClasses[i].name);
        // The index is a cursor the caller keeps: passed as 0 it yields the first class and comes
        // back as 1, and after the last class it stands at 66.
        ASSERT_EQ(base->GetNextClassId(&index, &id), S_OK);
        EXPECT_EQ(index, i + 1);
        EXPECT_EQ(id, QxClsId(kClasses[i].word));
        const char* name = nullptr;
        ASSERT_EQ(base->GetClassName(&id, &name), S_OK);
        EXPECT_STREQ(name, kClasses[i].name);
    }
    // Spells out the last id in full instead of building it with QxClsId, so a mistake in that
    // helper cannot hide by being on both sides of the comparison.
    EXPECT_EQ(id, (GUID{0x02041401, 0, 0, {0xF0, 0, 0, 0, 0, 0, 0, 0x64}}));
    GUID untouched = id;
    // At the end the answer is S_FALSE, and neither the cursor nor the id is written; a caller
    // that ignored the result would go on seeing the last class.
    EXPECT_EQ(base->GetNextClassId(&index, &id), S_FALSE);
    EXPECT_EQ(index, kCount);
    EXPECT_EQ(id, untouched);
}

TEST_F(ClassMapTest, IdsThatAreNotInTheTableAreRefusedEverywhere) {
    const GUID served = QxClsId(0x02040110);
    GUID lastByte = served;
    // Turns the final byte from 0x64 into 0x65 and leaves the rest alone, so a lookup that
    // compared only the first group would wrongly accept this id.
    lastByte.Data4[7] ^= 0x01;
    GUID interfaceForm = QxItfId(0x02040110);
    for (const GUID& id : {lastByte, interfaceForm}) {
        void* out = &host;
        // A marker to show that a refused lookup leaves the caller's name pointer untouched.
        const char* name = "kept";
        EXPECT_EQ(base->CreateInstance(&id, &IID_IQxUnknown, &out), QX_E_INVALIDCLSID);
        EXPECT_EQ(base->GetClassName(&id, &name), QX_E_INVALIDCLSID);
        EXPECT_STREQ(name, "kept");
        EXPECT_EQ(rt->CreateInstance(&id, &IID_IQxUnknown, &out), QX_E_INVALIDCLSID);  // op 3's answer
    }
    void* out = nullptr;
    const char* name = nullptr;
    // Each call below passes a single null among otherwise valid arguments, so the E_POINTER can
    // only come from that one.
    EXPECT_EQ(base->CreateInstance(nullptr, &IID_IQxUnknown, &out), E_POINTER);
    EXPECT_EQ(base->CreateInstance(&served, nullptr, &out), E_POINTER);
    EXPECT_EQ(base->CreateInstance(&served, &IID_IQxUnknown, nullptr), E_POINTER);
    EXPECT_EQ(base->GetClassName(&served, nullptr), E_POINTER);
    EXPECT_EQ(base->GetClassName(nullptr, &name), E_POINTER);
    EXPECT_EQ(base->GetNextClassId(nullptr, &lastByte), E_POINTER);
}

// Op 3 answers 0 for every listed class, so the real-time factory goes on to
// create; a class whose module is not built yet answers E_NOTIMPL there.
TEST_F(ClassMapTest, ServedClassesReachCreationAndLeaveNothingBehind) {
    // Counts the classes that could be created, so that a library where each one answers E_NOTIMPL
    // is reported as skipped and not as passed.
    size_t built = 0;
    for (const Expected& e : kClasses) {
        SCOPED_TRACE(e.name);
        const GUID id = QxClsId(e.word);
        void* out = nullptr;
        HRESULT hr = rt->CreateInstance(&id, &IID_IQxUnknown, &out);
        // The only failure allowed here, and even then the out pointer must stay null. Any other
        // error stops the test at the ASSERT below.
        if (hr == E_NOTIMPL) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ++built;
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_GT(host.allocator.LiveBlocks(), 0u);  // made on the host allocator
        // The creator's reference must be the only one: a result above 0 would mean the new object
        // is still held somewhere.
        EXPECT_EQ(static_cast<IQxUnknown*>(out)->Release(), 0u);

        // An interface the class lacks: the class's refusal, and no object remains.
        const GUID lacking = QxItfId(0x7E57FFFF);
        // Starts non-null on purpose, so the null expected below proves that the failing call
        // cleared it.
        out = &host;
        // Goes through the base factory this time, so both creation paths are used for each class
        // that is built.
        EXPECT_EQ(base->CreateInstance(&id, &lacking, &out), QX_E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        // Expects zero and not merely an unchanged count: the object released above and the one
        // refused here must both be gone, and the connected library itself may hold no host memory
        // between creations.
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    }
    if (built == 0) GTEST_SKIP() << "no module class is built yet";
}

}  // namespace
