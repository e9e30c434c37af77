// The class map of QxOrvantaKernel: the 66 creatable classes in enumeration
// order, with their class ids and the names the host shows.
//
// A module file supplies its class's creator with one line at global scope,
// after the class is complete:
//
//     QX_DEFINE_CREATOR(CQxOrvStandardDeviation)
//
// Until a class's file defines it, the weak reference stays null and creating
// the class answers E_NOTIMPL; enumeration, names and op 3 answer regardless.
#pragma once

#include "framework/classfactory.h"
#include "framework/qxhost.h"

// X(index, first word of the class id, class, name for the host)
#define QX_KERNEL_CLASSES(X) \
    X(0, 0x02040002, CQxOrvMd5Hash, "QxOrvantaKernel!CQxOrvMd5Hash") \
    X(1, 0x02040101, CQxOrvEdgeCounter_1Ch, "QxOrvantaKernel!CQxOrvEdgeCounter_1Ch") \
    X(2, 0x02040102, CQxOrvEdgeCounterOnOff_1Ch, "QxOrvantaKernel!CQxOrvEdgeCounterOnOff_1Ch") \
    X(3, 0x02040103, CQxOrvEdgeCounterOnOff_2Ch, "QxOrvantaKernel!CQxOrvEdgeCounterOnOff_2Ch") \
    X(4, 0x02040104, CQxOrvEventTimingAnalysis_1Ch, "QxOrvantaKernel!CQxOrvEventTimingAnalysis_1Ch") \
    X(5, 0x02040105, CQxOrvEventTimingAnalysis_2Ch, "QxOrvantaKernel!CQxOrvEventTimingAnalysis_2Ch") \
    X(6, 0x02040106, CQxOrvTimingAnalysis_1Ch, "QxOrvantaKernel!CQxOrvTimingAnalysis_1Ch") \
    X(7, 0x02040107, CQxOrvLifecycleAnalysis_1Ch, "QxOrvantaKernel!CQxOrvLifecycleAnalysis_1Ch") \
    X(8, 0x02040108, CQxOrvLifetimeAnalysis_1Ch, "QxOrvantaKernel!CQxOrvLifetimeAnalysis_1Ch") \
    X(9, 0x02040109, CQxOrvMinMaxAvg_1Ch, "QxOrvantaKernel!CQxOrvMinMaxAvg_1Ch") \
    X(10, 0x02040110, CQxOrvMinMaxAvgInterval_1Ch, "QxOrvantaKernel!CQxMinMaxAvg_Inerval_1Ch") \
    X(11, 0x02040111, CQxOrvMovingAvg_1Ch, "QxOrvantaKernel!CQxOrvMovingAvg_1Ch") \
    X(12, 0x02040112, CQxOrvMovingIntervalCounter_1Ch, "QxOrvantaKernel!CQxOrvIntervalCoutner_1Ch") \
    X(13, 0x02040113, CQxOrvIntervalPieceCounter_1Ch, "QxOrvantaKernel!CQxOrvIntervalPieceCounter_1Ch") \
    X(14, 0x02040114, CQxOrvTimer_1Ch, "QxOrvantaKernel!CQxOrvTimer_1Ch") \
    X(15, 0x02040115, CQxOrvTimeClock_1Ch, "QxOrvantaKernel!CQxOrvTimeClock_1Ch") \
    X(16, 0x02040116, CQxOrvContinuousPieceCounter_1Ch, "QxOrvantaKernel!CQxOrvContinuousPieceCounter_1Ch") \
    X(17, 0x02040117, CQxOrvProductivityDiagnosis_3Ch, "QxOrvantaKernel!CQxOrvProductivityDiagnosis_3Ch") \
    X(18, 0x02040118, CQxOrvDownsamplingBuffer_1Ch, "QxOrvantaKernel!CQxOrvDownsamplingBuffer_1Ch") \
    X(19, 0x02040120, CQxOrvProductivityInterval_1Ch, "QxOrvantaKernel!CQxOrvProductivityInterval_1Ch") \
    X(20, 0x02040121, CQxOrvSignalGenerator_1Ch, "QxOrvantaKernel!CQxOrvSignalGenerator_1Ch") \
    X(21, 0x02040122, CQxOrvDownsampling_1Ch, "QxOrvantaKernel!CQxOrvDownsampling_1Ch") \
    X(22, 0x02040123, CQxOrvBatchNShift_1Ch, "QxOrvantaKernel!CQxOrvBatchNShift_1Ch") \
    X(23, 0x02040201, CQxOrvThresholdClassifier_1Ch, "QxOrvantaKernel!CQxOrvThresholdClassifier_1Ch") \
    X(24, 0x02040202, CQxOrvThresholdStringClassifier_1Ch, "QxOrvantaKernel!CQxOrvThresholdStringClassifier_1Ch") \
    X(25, 0x02040203, CQxOrvStateHistogram_1Ch, "QxOrvantaKernel!CQxOrvStateHistogram_1Ch") \
    X(26, 0x02040206, CQxOrvBandwidthClassifier_1Ch, "QxOrvantaKernel!CQxOrvBandwidthClassifier_1Ch") \
    X(27, 0x02040209, CQxOrvBandwidthClassifier_3Ch, "QxOrvantaKernel!CQxOrvBandwidthClassifier_3Ch") \
    X(28, 0x02040207, CQxOrvTimeBasedEnvelope_1Ch, "QxOrvantaKernel!CQxOrvTimeBasedEnvelope_1Ch") \
    X(29, 0x02040208, CQxOrvHistogram_1Ch, "QxOrvantaKernel!CQxOrvHistogram_1Ch") \
    X(30, 0x02040210, CQxOrvCurveSketcher_1Ch, "QxOrvantaKernel!CQxOrvCurveSketcher_1Ch") \
    X(31, 0x02040211, CQxOrvSectionTimer_1Ch, "QxOrvantaKernel!CQxOrvSectionTimer_1Ch") \
    X(32, 0x02040301, CQxOrvNumericalCompare_1Ch, "QxOrvantaKernel!CQxOrvNumericalCompare_1Ch") \
    X(33, 0x02040302, CQxOrvNumericalCompare_2Ch, "QxOrvantaKernel!CQxOrvNumericalCompare_2Ch") \
    X(34, 0x02040303, CQxOrvLogicOperationCounter, "QxOrvantaKernel!CQxOrvLogicOperationCounter") \
    X(35, 0x02040304, CQxOrvDetectStringChange_1Ch, "QxOrvantaKernel!CQxOrvDetectStringChange_1Ch") \
    X(36, 0x02040305, CQxOrvStringCompare_1Ch, "QxOrvantaKernel!CQxOrvStringCompare_1Ch") \
    X(37, 0x02040306, CQxOrvStringCompare_2Ch, "QxOrvantaKernel!CQxOrvStringCompare_2Ch") \
    X(38, 0x02040307, CQxOrvMultiplexer, "QxOrvantaKernel!CQxOrvMultiplexer") \
    X(39, 0x02040308, CQxOrvDemultiplexer, "QxOrvantaKernel!CQxOrvDemultiplexer") \
    X(40, 0x02040401, CQxOrvIntegrator_1Ch, "QxOrvantaKernel!CQxOrvIntegrator_1Ch") \
    X(41, 0x02040404, CQxOrvMathOperation_1Ch, "QxOrvantaKernel!CQxOrvMathOperation_1Ch") \
    X(42, 0x02040402, CQxOrvMathOperation, "QxOrvantaKernel!CQxOrvMathOperation") \
    X(43, 0x02040403, CQxOrvSlopeAnalysis_1Ch, "QxOrvantaKernel!CQxOrvSlopeAnalysis_1Ch") \
    X(44, 0x02040405, CQxOrvRMS_1Ch, "QxOrvantaKernel!CQxOrvRMS_1Ch") \
    X(45, 0x02041101, CQxOrvDenStream, "QxOrvantaKernel!CQxOrvDenStream") \
    X(46, 0x02041102, CQxOrvSequentialKMeans, "QxOrvantaKernel!CQxOrvSequentialKMeans") \
    X(47, 0x02041201, CQxOrvLinearRegressionFitting, "QxOrvantaKernel!CQxOrvLinearRegressionFitting") \
    X(48, 0x02041202, CQxOrvLinearRegressionInference, "QxOrvantaKernel!CQxOrvLinearRegressionInference") \
    X(49, 0x02041203, CQxOrvCorrelationFunction, "QxOrvantaKernel!CQxOrvCorrelationFunction") \
    X(50, 0x02041204, CQxOrvCorrelationFunctionReference, "QxOrvantaKernel!CQxOrvCorrelationFunctionReference") \
    X(51, 0x02041205, CQxOrvStandardDeviation, "QxOrvantaKernel!CQxOrvStandardDeviation") \
    X(52, 0x02040501, CQxOrvTimeBasedTeachPath_1Ch, "QxOrvantaKernel!CQxOrvTimeBasedTeachPath_1Ch") \
    X(53, 0x02040601, CQxOrvZelDistanceIntegrator_1Ch, "QxOrvantaKernel!CQxORV_ZelDistanceIntegrator_1Ch") \
    X(54, 0x02040602, CQxOrvZelVelocityAnalysis_1Ch, "QxOrvantaKernel!CQxORV_ZelVelocityAnalysis_1Ch") \
    X(55, 0x02040603, CQxOrvZelAccelerationAnalysis_1Ch, "QxOrvantaKernel!CQxORV_ZelAccelerationAnalysis_1Ch") \
    X(56, 0x02040702, CQxOrvXyGateMonitor_2Ch, "QxOrvantaKernel!CQxORV_XyGateMonitor_2Ch") \
    X(57, 0x02040703, CQxOrvXyShapeMonitor_Circle_2Ch, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Circle_2Ch") \
    X(58, 0x02040704, CQxOrvXyShapeMonitor_Rectangle_2Ch, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Rectangle_2Ch") \
    X(59, 0x02040705, CQxOrvXyShapeMonitor_Triangle_2Ch, "QxOrvantaKernel!CQxORV_XyShapeMonitor_Triangle_2Ch") \
    X(60, 0x02040801, CQxOrvWtTurbulence_1Ch, "QxOrvantaKernel!CQxORV_WtTurbulence_1Ch") \
    X(61, 0x02040119, CQxOrvTrendLine, "QxOrvantaKernel!CQxOrvTrendLine") \
    X(62, 0x02041302, CQxOrvReferencedScope, "QxOrvantaKernel!CQxOrvReferencedScope") \
    X(63, 0x02041303, CQxOrvYTScopeChart, "QxOrvantaKernel!CQxOrvYTScopeChart") \
    X(64, 0x02041304, CQxOrvXYScopeChart, "QxOrvantaKernel!CQxOrvXYScopeChart") \
    X(65, 0x02041401, COrvLambdaFunctionTemplateControl, "QxOrvantaKernel!CQxOrvLambdaFunctionTemplateControl")

// Sizes both the declaration and the definition of g_qxKernelClassMap, so it has to equal the
// number of rows in QX_KERNEL_CLASSES, whose indices run from 0 to 65. A row added without raising
// it stops the build, because the array then has more initialisers than elements. A row removed
// without lowering it still compiles and leaves a last entry that is all zero: no id, no name, no
// creator. A change to the list therefore always changes this number too.
constexpr uint32_t QX_KERNEL_CLASS_COUNT = 66;

// Class ids: {0204GGNN-0000-0000-F000-000000000064}.
#define QX_KERNEL_CLSID(index, word, Class, name) constexpr GUID CLSID_##Class = QxClsId(word);
// Turns each row into one constant, so row 16 yields CLSID_CQxOrvContinuousPieceCounter_1Ch from
// the word 0x02040116. That class repeats the word in its own kClassId, and the two must stay
// equal. Being constexpr at namespace scope, the constants have internal linkage, so several
// source files may include this header without clashing at link time. The index is not used in the
// expansion: the place of a row in the list decides its place in the table. The words do not
// ascend throughout (row 27 has 0x02040209, row 28 has 0x02040207), so sorting by word would
// change the enumeration order.
QX_KERNEL_CLASSES(QX_KERNEL_CLSID)
#undef QX_KERNEL_CLSID

// Creators, found by weak reference.
#define QX_DECLARE_CREATOR(index, word, Class, name) \
    extern HRESULT QxCreate_##Class(const GUID* iid, void** out) noexcept __attribute__((weak, visibility("hidden")));
QX_KERNEL_CLASSES(QX_DECLARE_CREATOR)
#undef QX_DECLARE_CREATOR

namespace QxOrvantaKernelQxCom {
// Names each class without its module header, so a source file that includes this one does not
// pull in all the modules. The type stays incomplete here, which is enough for a name but not for
// creating an object; that is why QX_DEFINE_CREATOR has to follow the full class definition.
#define QX_KERNEL_FORWARD(index, word, Class, name) class Class;
// The expansion stands inside the namespace because QX_DEFINE_CREATOR looks each class up as
// QxOrvantaKernelQxCom::Class. A module class defined in another namespace would be a different
// type, and the one declared here would stay incomplete, so its creator would not compile. The
// creators themselves are declared outside, at global scope.
QX_KERNEL_CLASSES(QX_KERNEL_FORWARD)
#undef QX_KERNEL_FORWARD
}  // namespace QxOrvantaKernelQxCom

// The function takes over weak and hidden from its declaration above, so the definition is a weak
// symbol as well. Two source files that both define the creator of one class therefore link
// without a duplicate symbol error, and one of the two is used. Inside a namespace the macro would
// define a different function, and the table's reference would stay null. A weak reference also
// does not make the linker fetch a member from a static archive, so a module's object file has to
// be linked in for some other reason or directly.
#define QX_DEFINE_CREATOR(Class)                                                \
    HRESULT QxCreate_##Class(const GUID* iid, void** out) noexcept {            \
        return QxCreateInstance<QxOrvantaKernelQxCom::Class>(iid, out);         \
    }

// The table, in enumeration order.
extern const QxClassMapEntry g_qxKernelClassMap[QX_KERNEL_CLASS_COUNT];
