// Files and places the chain-runner tests share: the source tree's examples,
// the built qxhost, and whole-file reads, writes and edits.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testhost/testhost.h"

namespace chainfiles {

namespace fs = std::filesystem;

inline fs::path BuildDir() {
    // <build>/qxorvantakernel/libQxOrvantaKernel.so
    return fs::path(qxtest::DeliverablePath("QxOrvantaKernel")).parent_path().parent_path();
}

inline std::string QxhostPath() { return BuildDir() / "testhost" / "qxhost"; }

// examples/ of the source tree.
inline fs::path ExamplesDir() {
    const fs::path file = qxtest::SourcePath(__FILE__);
    return (file.parent_path().parent_path().parent_path() / "examples").lexically_normal();
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Replaces the first occurrence; the test fails when the text is not there.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "not in the text: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A run of QxTesselModules' external caller alone, as an object of the
// library named (a deliverable name or a path), over the f64 column of the
// CSV file given, which is the output.
inline std::string ExternalCallerConfig(const std::string& library, const std::string& csv,
                                        const std::string& column) {
    return R"({
      "library": ")" + library + R"(",
      "task": {"id": "0x02010010"},
      "producer": {"id": "0x01020010", "name": "rec", "areas": [16]},
      "input": {"csv": ")" + csv + R"(", "time": {"column": "time_ns", "offset": 8},
                "values": [{"column": ")" + column + R"(", "type": "f64", "offset": 0}]},
      "objects": [{"class": "0xE3DE9140", "id": "0x01010001", "name": "caller", "cyclic": false,
                   "parameters": [{"id": "0x02001001", "type": "u32", "value": 1000000}]}],
      "outputs": [{"name": ")" + column + R"(", "object": "rec", "area": 0, "type": "f64"}]
    })";
}

}  // namespace chainfiles
