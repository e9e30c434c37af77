// The classifier classes and the interval counters: slots of their module
// interfaces, class and interface ids, area sizes, and the answers they share.
#include <gtest/gtest.h>

#include <type_traits>

#include "qxorvantakernel/classification/orvbandwidthclassifier.h"
#include "qxorvantakernel/classification/orvintervalpiececounter.h"
#include "qxorvantakernel/classification/orvmovingintervalcounter.h"
#include "qxorvantakernel/classification/orvthresholdclassifier.h"
#include "qxorvantakernel/classification/orvthresholdstringclassifier.h"
#include "qxorvantakernel/classmap.h"
#include "tests/classification/classifierfixture.h"

namespace {

using namespace qxclassify;
using qxprobe::ExpectSlots;
using qxprobe::SlotCase;

// Callers reach an interface method by its position, so moving or inserting a method breaks them
// even where the source still compiles. The numbers here are that contract.
TEST(ClassifierShape, InterfaceSlots) {
    // Methods of each interface's own begin at slot 3. The interval counters have ConfigureChannel
    // at 7, which puts Configure at 8 instead of 7. The three-channel bandwidth interface has no
    // Configure row, since its limits arrive as inputs.
    const SlotCase cases[] = {
        QX_SLOT(IQxOrvThresholdClassifier_1Ch, Reset, 3), QX_SLOT(IQxOrvThresholdClassifier_1Ch, setChannelValue, 4),
        QX_SLOT(IQxOrvThresholdClassifier_1Ch, Call, 5), QX_SLOT(IQxOrvThresholdClassifier_1Ch, getResults, 6),
        QX_SLOT(IQxOrvThresholdClassifier_1Ch, Configure, 7),
        QX_SLOT(IQxOrvBandwidthClassifier_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvBandwidthClassifier_1Ch, Call, 5),
        QX_SLOT(IQxOrvBandwidthClassifier_1Ch, getResults, 6), QX_SLOT(IQxOrvBandwidthClassifier_1Ch, Configure, 7),
        QX_SLOT(IQxOrvBandwidthClassifier_3Ch, setChannelValue, 4), QX_SLOT(IQxOrvBandwidthClassifier_3Ch, Call, 5),
        QX_SLOT(IQxOrvBandwidthClassifier_3Ch, getResults, 6),
        QX_SLOT(IQxOrvThresholdStringClassifier_1Ch, Reset, 3),
        QX_SLOT(IQxOrvThresholdStringClassifier_1Ch, setChannelValue, 4),
        QX_SLOT(IQxOrvThresholdStringClassifier_1Ch, Call, 5),
        QX_SLOT(IQxOrvThresholdStringClassifier_1Ch, getResults, 6),
        QX_SLOT(IQxOrvThresholdStringClassifier_1Ch, Configure, 7),
        QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, Reset, 3),
        QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, setChannelValue, 4), QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, Call, 5),
        QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, getResults, 6),
        QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvMovingIntervalCounter_1Ch, Configure, 8),
        QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, Reset, 3), QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, setChannelValue, 4),
        QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, Call, 5), QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, getResults, 6),
        QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, ConfigureChannel, 7),
        QX_SLOT(IQxOrvIntervalPieceCounter_1Ch, Configure, 8),
    };
    ExpectSlots(cases);
}

// Gives the classifiers and the two interval counters one common check, so that a class differing
// in ids, area sizes or type code answers fails under its own name.
class ClassifierClasses : public ClassifierTest {
protected:
    // Beyond what every class shows: the type code parameter of a new module.
    template <class M, class I>
    void Check(uint32_t word, GUID classMapId, uint32_t area0, uint32_t area1) {
        SCOPED_TRACE(M::kClassName);
        // The lambda is handed to the common class check and runs on a module of class M, after
        // the ids and area sizes passed in have been stated.
        ExpectClass<M, I>(word, classMapId, area0, area1, [](M* m) {
            // The buffer is 8 bytes although the parameter is a 16-bit value, so the refusal below
            // cannot come from a buffer that is too short.
            uint32_t length = 8;
            uint64_t v = 0;
            void* data = &v;
            EXPECT_EQ(Com(m)->QxGetObjPara(0x02040101, &length, &data, 1), QX_E_INVALIDGRP) << "context 1";
            // An error code does not mean that the write was dropped: type code 16 is refused and
            // yet reads back as 16.
            EXPECT_EQ(SetPara<uint16_t>(Com(m), 0x02040101, 16), ORV_E_TYPECODE);
            EXPECT_EQ(GetPara<uint16_t>(Com(m), 0x02040101), 16) << "stored";
        });
    }
};

TEST_F(ClassifierClasses, IdsAreasAndCreation) {
    // The two numbers at the end are the sizes of areas 0 and 1 in bytes. They are part of what
    // links to a module rely on, so a changed field shows up here. The three-channel class has 40
    // bytes in area 0 against 24, which is the space of two more f64 inputs.
    Check<CQxOrvThresholdClassifier_1Ch, IQxOrvThresholdClassifier_1Ch>(0x02040201,
                                                                        CLSID_CQxOrvThresholdClassifier_1Ch, 24, 24);
    Check<CQxOrvBandwidthClassifier_1Ch, IQxOrvBandwidthClassifier_1Ch>(0x02040206,
                                                                        CLSID_CQxOrvBandwidthClassifier_1Ch, 24, 16);
    Check<CQxOrvBandwidthClassifier_3Ch, IQxOrvBandwidthClassifier_3Ch>(0x02040209,
                                                                        CLSID_CQxOrvBandwidthClassifier_3Ch, 40, 16);
    Check<CQxOrvThresholdStringClassifier_1Ch, IQxOrvThresholdStringClassifier_1Ch>(
        0x02040202, CLSID_CQxOrvThresholdStringClassifier_1Ch, 24, 272);
    // The interval counters share the frame's ids and answers.
    Check<CQxOrvMovingIntervalCounter_1Ch, IQxOrvMovingIntervalCounter_1Ch>(
        0x02040112, CLSID_CQxOrvMovingIntervalCounter_1Ch, 24, 32);
    Check<CQxOrvIntervalPieceCounter_1Ch, IQxOrvIntervalPieceCounter_1Ch>(
        0x02040113, CLSID_CQxOrvIntervalPieceCounter_1Ch, 24, 72);
}

// The method-road answers of the one-channel classes.
template <class M>
void CheckMethodCodes(ClassifierTest& t, M* m) {
    // Expects a module in SAFEOP that has not been configured, because the first checks need the
    // not-configured answer. The order of the steps matters from there on: each later check relies
    // on the input value left by the one before.
    SCOPED_TRACE(M::kClassName);
    bool nr = true;
    uint16_t cls = 0;
    uint64_t a = 0, b = 0;
    // The Call signatures differ between the classes. Because the conditions depend on M, `if
    // constexpr` drops the branches that do not fit, and only the matching call has to compile.
    constexpr bool kText = std::is_same_v<M, CQxOrvThresholdStringClassifier_1Ch>;
    // The text classifier's texts are the class numbers; a null class pointer
    // stands for a null text buffer.
    auto call = [&](bool* flag, uint16_t* c) {
        if constexpr (std::is_same_v<M, CQxOrvThresholdClassifier_1Ch>) {
            return m->Call(1, flag, c, &a, &b);
        } else if constexpr (kText) {
            char text[256] = {};
            const HRESULT hr = m->Call(1, flag, c ? text : nullptr, &a);
            // Turns the one-character text back into a number, for example "2" into 2, so that all
            // classes share the comparisons below. An empty text leaves the caller's value alone.
            if (c && text[0]) *c = static_cast<uint16_t>(text[0] - '0');
            return hr;
        } else {
            return m->Call(1, flag, c, &a);
        }
    };
    // Taken before the first failure, so that messages sent earlier by the host do not count.
    const size_t sent = t.host.logger.Sent().size();
    EXPECT_EQ(call(&nr, &cls), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(call(&nr, &cls), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(t.host.logger.Sent().size(), sent + 1) << "one message for a repeated failure";
    EXPECT_EQ(t.host.logger.Sent().back().eventId, 0x3007u);
    EXPECT_EQ(t.host.logger.Sent().back().severity, 3u);
    // Called on the spot, so that one constant can take its value from either form of Configure.
    // The limits are 1 and 30 for all classes; the text classifier also gets its three class
    // texts.
    const HRESULT configured = [&] {
        if constexpr (kText)
            return m->Configure(1, 30, "1", "2", "3");
        else
            return m->Configure(1, 30);
    }();
    ASSERT_EQ(configured, S_OK);
    constexpr bool kBand = std::is_same_v<M, CQxOrvBandwidthClassifier_1Ch>;
    const double seven = 7;
    EXPECT_EQ(m->setChannelValue(&seven, 8, kTypeFloat64), S_OK);
    // A refused value must not touch the stored input: the 7 set just before still decides the
    // class below.
    EXPECT_EQ(m->setChannelValue(&seven, 4, 14), ORV_E_INPUTRANGE);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    // Each output pointer is tried as null on its own. The module is configured by now, so the
    // code can only stem from the null pointer.
    EXPECT_EQ(call(nullptr, &cls), ORV_E_NULLARG);
    EXPECT_EQ(call(&nr, nullptr), ORV_E_NULLARG);
    EXPECT_EQ(call(&nr, &cls), S_OK);
    // With limits 1 and 30, 7 lies inside the band, which is class 1 for the bandwidth classifier,
    // and between the thresholds, which is class 2 for the others.
    EXPECT_EQ(cls, kBand ? 1u : 2u) << "7 kept, not the refused value";
    // This refusal differs from the one above: the call fails but replaces the input by 0.0. As 0
    // is below 1, the bandwidth classifier goes to 2 and the others go to 1.
    EXPECT_EQ(m->setChannelValue(&seven, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(call(&nr, &cls), S_OK);
    EXPECT_EQ(cls, kBand ? 2u : 1u) << "type 16 stores 0.0";
}

TEST_F(ClassifierClasses, MethodCodes) {
    // Each module is taken to SAFEOP and left unconfigured, as CheckMethodCodes needs it.
    auto* th = Make<CQxOrvThresholdClassifier_1Ch>();
    ASSERT_EQ(GoTo(th, QX_STATE_SAFEOP), S_OK);
    CheckMethodCodes(*this, th);
    auto* bw = Make<CQxOrvBandwidthClassifier_1Ch>();
    ASSERT_EQ(GoTo(bw, QX_STATE_SAFEOP), S_OK);
    CheckMethodCodes(*this, bw);
    auto* text = Make<CQxOrvThresholdStringClassifier_1Ch>();
    ASSERT_EQ(GoTo(text, QX_STATE_SAFEOP), S_OK);
    CheckMethodCodes(*this, text);

    // On the task the cycle owns the inputs and results, so the method road is closed. The
    // arguments are all valid pointers, which leaves the mode as the only reason for the refusal.
    auto* cyclic = MakeCyclic<CQxOrvThresholdClassifier_1Ch>();
    bool nr = true;
    uint16_t cls = 0;
    uint64_t a = 0, b = 0;
    EXPECT_EQ(cyclic->Call(1, &nr, &cls, &a, &b), ORV_E_INCYCLICMODE);
    auto* cyclic3 = MakeCyclic<CQxOrvBandwidthClassifier_3Ch>();
    EXPECT_EQ(cyclic3->Call(1, &nr, &cls, &a), ORV_E_INCYCLICMODE);
    auto* cyclicText = MakeCyclic<CQxOrvThresholdStringClassifier_1Ch>();
    char buffer[256];
    EXPECT_EQ(cyclicText->Call(1, &nr, buffer, &a), ORV_E_INCYCLICMODE);
    // Reading results is refused as well, not just stepping.
    EXPECT_EQ(cyclicText->getResults(buffer, &a), ORV_E_INCYCLICMODE);
}

}  // namespace
