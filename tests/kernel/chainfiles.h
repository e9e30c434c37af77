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

}  // namespace chainfiles
