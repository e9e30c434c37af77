// Where set paths lie, and the names of a set made from that place.
#include <gtest/gtest.h>

#include <string>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace {

using namespace QxOrvantaKernelFileIo;

class SetPathTest : public ::testing::Test {
protected:
    void TearDown() override { SetLearnedDataRoot(nullptr); }
};

TEST_F(SetPathTest, PathsResolveUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;  // null: refused
    } cases[] = {
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\Teach.tas", "/srv/boot/Teach.tas"},
        {"/srv/boot/", "c:/QUEXAL/3.1/boot/Teach.tas", "/srv/boot/Teach.tas"},
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\runs\\Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"/srv/boot", "runs/Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"/srv/boot", "/srv/boot/runs/Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"", "Teach.tas", "Teach.tas"},
        {"/srv/boot", "../x/Teach.tas", nullptr},
        {"/srv/boot", "runs/../../x.tas", nullptr},
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\..\\x.tas", nullptr},
        {"/srv/boot", "/etc/x.tas", nullptr},
        {"/srv/boot", "/srv/bootleg/x.tas", nullptr},
        {"/srv/boot", "D:\\x.tas", nullptr},
        {"", "/etc/x.tas", nullptr},
        {"/srv/boot", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        ASSERT_EQ(SetLearnedDataRoot(c.root), S_OK);
        char out[kResolvedPathCapacity] = "junk";
        const HRESULT hr = ResolveLearnedDataPath(c.path, out, sizeof out);
        if (c.want) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(hr, ORV_E_FILEPATH);
            EXPECT_STREQ(out, "");
        }
    }
    char small[8];
    ASSERT_EQ(SetLearnedDataRoot("/srv/boot"), S_OK);
    EXPECT_EQ(ResolveLearnedDataPath("Teach.tas", small, sizeof small), ORV_E_FILEPATH);
}

TEST_F(SetPathTest, NamesComeFromTheResolvedPlace) {
    const std::string deep = "/srv/" + std::string(190, 'd');
    ASSERT_EQ(SetLearnedDataRoot(deep.c_str()), S_OK);
    const std::string configured = std::string(236, 'n') + ".tas";  // 240 characters as written
    SetNames names;
    ASSERT_EQ(names.MakeResolved(configured.c_str()), S_OK);
    const std::string stem = deep + "/" + std::string(236, 'n');
    EXPECT_EQ(names.symbolic, stem + ".tas");
    EXPECT_EQ(names.data, stem + ".tay");
    EXPECT_EQ(names.description, stem + ".tad");
    EXPECT_EQ(names.partialSymbolic, stem + ".partial.tas");
    EXPECT_EQ(names.partialData, stem + ".partial.tay");
    EXPECT_EQ(names.partialDescription, stem + ".partial.tad");

    // The text as written is what the length rule looks at.
    EXPECT_EQ(names.MakeResolved((std::string(245, 'n') + ".tas").c_str()), ORV_E_FILEPATH);
    EXPECT_FALSE(names.Made());
    EXPECT_EQ(names.MakeResolved("../Teach.tas"), ORV_E_FILEPATH);
    EXPECT_EQ(names.MakeResolved("Teach.tay"), ORV_E_FILEPATH);
}

}  // namespace
