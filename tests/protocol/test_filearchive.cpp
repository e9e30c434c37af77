// The test host's file-backed archive service: the control object's retain
// data kept in a folder across servers, and what a peer may ask of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepctrl.h"
#include "kepfixture.h"
#include "testhost/keptestserver.h"

namespace {

namespace fs = std::filesystem;
using kepclient::Frame;
using kepclient::Payload;

class FileArchiveTest : public kepclient::KepFixture {
protected:
    void SetUp() override {
        KepFixture::SetUp();
        std::string name = (fs::temp_directory_path() / "qxarchiveXXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder = name;
    }
    void TearDown() override {
        ctrl.reset();
        host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
        archive.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
        KepFixture::TearDown();
    }
    // A fresh service over the folder on port 10000, and a control object on 900.
    void Start(uint32_t retainMode) {
        ctrl.reset();
        archive = std::make_unique<qxtest::KepFileArchive>(folder.string());
        host.lum.SetScript(KEP_ARCHIVE_PORT, [this](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                                    uint32_t*) { return archive->Serve(frame, payload); });
        ctrl = std::make_unique<CCtrl>(900, "Dev");
        ctrl->Open(host.Router());  // the test router takes no announcement; the port is open all the same
        ASSERT_NE(ctrl->Port().GetHandle(), 0u);
        ctrl->retainMode = retainMode;
    }
    uint32_t WriteControl(uint16_t state) {
        const auto a = client->Request(kepclient::Address{kepclient::kLocalNetId, 900}, kepclient::kWriteControl,
                                       Payload().U16(state).U16(0).U32(0).Get());
        return a ? a->Word(0) : 0xDEAD;
    }
    // The answer words of one request straight to the service.
    std::vector<uint32_t> Ask(uint16_t command, const std::vector<uint8_t>& data) {
        Frame f;
        f.command = command;
        f.flags = kepclient::kFlagKep;
        f.data = data;
        std::vector<uint8_t> answer;
        EXPECT_TRUE(archive->Serve(f.Encode(), &answer));
        std::vector<uint32_t> words((answer.size() + 3) / 4);
        std::memcpy(words.data(), answer.data(), answer.size());
        return words;
    }
    std::vector<uint32_t> Write(uint32_t group, uint32_t offset, const std::string& bytes) {
        return Ask(kepclient::kWrite, Payload()
                                          .U32(group)
                                          .U32(offset)
                                          .U32(static_cast<uint32_t>(bytes.size()))
                                          .Bytes(bytes.data(), bytes.size())
                                          .Get());
    }
    std::vector<uint32_t> Read(uint32_t handle, uint32_t length) {
        return Ask(kepclient::kRead, Payload().U32(handle).U32(0xFFFFFFFF).U32(length).Get());
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
    std::unique_ptr<qxtest::KepFileArchive> archive;
    std::unique_ptr<CCtrl> ctrl;
};

TEST_F(FileArchiveTest, RetainDataOutlivesTheServerAndItsService) {
    Start(2);
    EXPECT_EQ(WriteControl(8), KEPERR_NOTFOUND) << "nothing saved yet";
    ctrl->configValue = 0x1234;
    EXPECT_EQ(WriteControl(7), 0u);
    EXPECT_EQ(Files(), std::vector<std::string>{"Dev.retain"}) << "committed, nothing unfinished left";
    std::ifstream in(folder / "Dev.retain", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0x34, 0x12, 0, 0}));

    Start(2);
    EXPECT_EQ(ctrl->configValue.load(), 0u);
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0x1234u);
}

TEST_F(FileArchiveTest, NamesStayPlainAndHandlesAnswerWhatTheyAre) {
    Start(0);
    const std::string refused[] = {"../x", "/tmp/x", "a/b", "a\\b", ".x", "..", "", std::string(65, 'n'),
                                   std::string("\0x", 2)};
    for (const std::string& name : refused) {
        EXPECT_EQ(Write(100, 3, name + '\0'), std::vector<uint32_t>{0xFFFFFFFF}) << name;
        EXPECT_EQ(Write(101, 3, name + '\0'), std::vector<uint32_t>{0xFFFFFFFF}) << name;
    }
    EXPECT_EQ(Write(101, 3, "missing"), std::vector<uint32_t>{0xFFFFFFFF}) << "no file to load";
    EXPECT_EQ(Write(100, 4, "ok"), std::vector<uint32_t>{KEPERR_INVALIDOFFSET});
    EXPECT_EQ(Write(102, 3, "ok"), std::vector<uint32_t>{KEPERR_INVALIDGRP});
    EXPECT_TRUE(Files().empty());

    // A save is the file only once it is closed; a name without its NUL is taken whole.
    const uint32_t save = Write(100, 3, "ok")[0];
    ASSERT_LT(save, 0x80000000u);
    EXPECT_EQ(Write(save, 0xFFFFFFFF, "abcdef"), std::vector<uint32_t>{0});
    EXPECT_FALSE(fs::exists(folder / "ok.retain"));
    EXPECT_EQ(Read(save, 4), (std::vector<uint32_t>{KEPERR_INVALIDACCESS, 0}));
    EXPECT_EQ(Write(save, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(Files(), std::vector<std::string>{"ok.retain"});
    EXPECT_EQ(Write(save, 0xFFFFFFFF, ""), std::vector<uint32_t>{KEPERR_INVALIDGRP}) << "closed";

    // A read gives what the file has, however much is asked; then nothing.
    const uint32_t load = Write(101, 3, std::string("ok\0", 3))[0];
    ASSERT_LT(load, 0x80000000u);
    EXPECT_EQ(Write(load, 0xFFFFFFFF, "x"), std::vector<uint32_t>{KEPERR_INVALIDACCESS});
    EXPECT_EQ(Read(load, 0x40000000), (std::vector<uint32_t>{0, 6, 0x64636261, 0x6665}));
    EXPECT_EQ(Read(load, 4), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(Write(load, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(Read(load, 4), (std::vector<uint32_t>{KEPERR_INVALIDGRP, 0}));

    // Other commands, and lengths the data does not hold, are answered too.
    EXPECT_EQ(Ask(kepclient::kReadState, {}), std::vector<uint32_t>{KEPERR_NOTSUPPORTED});
    EXPECT_EQ(Ask(kepclient::kWrite, Payload().U32(100).U32(3).U32(9).U32(0).Get()),
              std::vector<uint32_t>{KEPERR_INVALIDSIZE});
    EXPECT_EQ(Ask(kepclient::kRead, Payload().U32(1).Get()), (std::vector<uint32_t>{KEPERR_INVALIDSIZE, 0}));
    EXPECT_EQ(Files(), std::vector<std::string>{"ok.retain"});
}

// An unfinished save goes with the service, and the oldest of too many open
// handles makes room for a new one.
TEST_F(FileArchiveTest, UnfinishedSavesAreGivenUp) {
    Start(0);
    std::vector<uint32_t> handles;
    for (size_t i = 0; i <= qxtest::KepFileArchive::kMaxHandles; ++i) handles.push_back(Write(100, 2, "s")[0]);
    EXPECT_EQ(Files().size(), qxtest::KepFileArchive::kMaxHandles);
    EXPECT_EQ(Write(handles[0], 0xFFFFFFFF, "a"), std::vector<uint32_t>{KEPERR_INVALIDGRP});
    EXPECT_EQ(Write(handles[1], 0xFFFFFFFF, "a"), std::vector<uint32_t>{0});
    archive.reset();
    host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
    EXPECT_TRUE(Files().empty());
}

}  // namespace
