// The host road with a fresh learned-data root for every test, for the
// suites of the modules that keep learned sets on disk, and the file helpers
// with which they read and spoil what their modules leave there. A suite's
// namespace takes all of it with one using-directive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "qxorvantakernel/base/learneddatapaths.h"
#include "tests/base/probemodule.h"

namespace qxlearned {

using qxprobe::Com;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class LearnedRootTest : public qxprobe::HostRoadTest {
protected:
    // `pattern` names the root folder, mkdtemp's XXXXXX at its end.
    LearnedRootTest(qxprobe::HostRoad road, const char* pattern)
        : HostRoadTest(std::move(road)), pattern_(pattern) {}

    void SetUp() override {
        HostRoadTest::SetUp();
        std::string pattern = pattern_;
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        ASSERT_EQ(QxOrvantaKernelFileIo::SetLearnedDataRoot(root.c_str()), S_OK);
    }
    void TearDown() override {
        HostRoadTest::TearDown();
        QxOrvantaKernelFileIo::SetLearnedDataRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Files in the root (folders too), sorted.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root;
    uint64_t now = 0;  // the time of the last cycle

private:
    const char* pattern_;
};

}  // namespace qxlearned
