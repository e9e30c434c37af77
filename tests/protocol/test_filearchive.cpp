// The test host's file-backed archive service: the control object's retain
// data kept in a folder across servers, and what a peer may ask of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepctrl.h"
#include "kepfixture.h"
#include "watchdog.h"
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
        host.lum.SetConnectionEndHook(nullptr);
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
    // Start, the service served as the server serves it, and a bridge: its port, 0 when none.
    uint16_t StartBridged(uint32_t retainMode) {
        Start(retainMode);
        archive->ServeOn(host.lum);
        return host.lum.ListenLoopback(0);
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
        f.source = requester;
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
    static std::vector<uint8_t> Contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static uint32_t WordAt(const std::vector<uint8_t>& bytes) {
        uint32_t w = 0xDEAD;
        if (bytes.size() >= 4) std::memcpy(&w, bytes.data(), 4);
        return w;
    }
    // Runs check in a forked child that becomes the user (no other groups); its code, -1 when it did not end.
    template <class Check>
    static int RunAs(uid_t user, Check check) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                _exit(20);
            _exit(check());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A save of "Dev" through the service alone: 0 when Dev.retain is saved
    // in dir, 13 when the save failed, 14 when nothing is there.
    static int SavesInto(qxtest::KepFileArchive& service, const fs::path& dir) {
        const auto ask = [&](uint32_t group, uint32_t offset, const std::string& bytes) {
            Frame f;
            f.command = kepclient::kWrite;
            f.flags = kepclient::kFlagKep;
            f.data = Payload().U32(group).U32(offset).U32(uint32_t(bytes.size())).Bytes(bytes.data(), bytes.size()).Get();
            std::vector<uint8_t> answer;
            service.Serve(f.Encode(), &answer);
            return WordAt(answer);
        };
        const uint32_t handle = ask(100, 3, "Dev");
        if (handle >= 0x80000000u || ask(handle, 0xFFFFFFFF, "data") != 0 || ask(handle, 0xFFFFFFFF, "") != 0)
            return 13;
        return fs::is_regular_file(dir / "Dev.retain") ? 0 : 14;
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
    kepclient::Address requester{kepclient::kLocalNetId, 900};  // of what Ask sends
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

// A load reads the file it opened to its end, also when a save replaces the
// file between two of its reads: never the start of one and the rest of another.
TEST_F(FileArchiveTest, ALoadReadsOnTheFileItOpened) {
    Start(0);
    const auto save = [&](const std::string& bytes) {
        const uint32_t h = Write(100, 3, "f")[0];
        ASSERT_LT(h, 0x80000000u);
        ASSERT_EQ(Write(h, 0xFFFFFFFF, bytes), std::vector<uint32_t>{0});
        ASSERT_EQ(Write(h, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    };
    save("abcdefgh");
    const uint32_t load = Write(101, 3, "f")[0];
    ASSERT_LT(load, 0x80000000u);
    EXPECT_EQ(Read(load, 4), (std::vector<uint32_t>{0, 4, 0x64636261}));
    save("12345678");
    EXPECT_EQ(Read(load, 8), (std::vector<uint32_t>{0, 4, 0x68676665}));
    EXPECT_EQ(Read(load, 8), (std::vector<uint32_t>{0, 0}));
    const uint32_t next = Write(101, 3, "f")[0];
    EXPECT_EQ(Read(next, 4), (std::vector<uint32_t>{0, 4, 0x34333231}));
}

// An unfinished save is nowhere in the folder and goes with the service; a
// requester's new save of a file gives up its earlier ones, and the oldest of
// those makes room for a new handle.
// Where /proc is not mounted a save cannot be named from its descriptor:
// it is written under a name of the service's own and still commits.
TEST_F(FileArchiveTest, WithoutProcASaveStillCommits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    Start(2);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0 || access("/proc/self/fd", F_OK) == 0)
            _exit(3);
        ctrl->configValue = 0x5678;
        const bool saved = WriteControl(7) == 0;
        const bool alone = Files() == std::vector<std::string>{"Dev.retain"};
        _exit(saved ? (alone ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace without /proc here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save failed, 2: more than the saved file is left";
    Start(2);
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0x5678u);
}

TEST_F(FileArchiveTest, UnfinishedSavesAreGivenUp) {
    Start(0);
    std::vector<uint32_t> handles;
    for (size_t i = 0; i <= qxtest::KepFileArchive::kMaxHandles; ++i) handles.push_back(Write(100, 2, "s")[0]);
    EXPECT_TRUE(Files().empty()) << "an unfinished save has a name in the folder";
    EXPECT_EQ(Write(handles[0], 0xFFFFFFFF, "a"), std::vector<uint32_t>{KEPERR_INVALIDGRP});
    EXPECT_EQ(Write(handles[1], 0xFFFFFFFF, "a"), std::vector<uint32_t>{0});
    archive.reset();
    host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
    EXPECT_TRUE(Files().empty());
}

// Handles in use by a save or a load under way are never taken for a new
// open: with every handle in use the open gets none, and only a handle whose
// requester opened its file again (gave it up) makes room. Another
// requester's open of the same file gives nothing up.
TEST_F(FileArchiveTest, AHandleInUseIsNeverTakenForAnother) {
    Start(0);
    constexpr size_t kHalf = qxtest::KepFileArchive::kMaxHandles / 2;
    std::vector<uint32_t> saves, loads;
    for (size_t i = 0; i < kHalf; ++i) {
        const std::string name = "f" + std::to_string(i);
        std::ofstream(folder / (name + ".retain"), std::ios::binary) << "LOAD";
        saves.push_back(Write(100, 3, name)[0]);
        loads.push_back(Write(101, 3, name)[0]);
    }
    const auto inUse = [&](size_t skip) {
        for (size_t i = 0; i < kHalf; ++i) {
            SCOPED_TRACE(i);
            if (i == skip) continue;
            EXPECT_EQ(Write(saves[i], 0xFFFFFFFF, "s"), std::vector<uint32_t>{0});
            EXPECT_EQ(Read(loads[i], 1)[0], 0u) << "a load's handle was taken";
        }
    };
    EXPECT_EQ(Write(100, 3, "new"), std::vector<uint32_t>{0xFFFFFFFF}) << "every handle is in use";
    requester.port = 901;
    EXPECT_EQ(Write(100, 3, "f3"), std::vector<uint32_t>{0xFFFFFFFF}) << "another requester gave f3 up";
    requester.port = 900;
    inUse(kHalf);

    // The requester saves f3 again: its earlier save of f3 makes room.
    const uint32_t again = Write(100, 3, "f3")[0];
    ASSERT_LT(again, 0x80000000u);
    EXPECT_EQ(Write(saves[3], 0xFFFFFFFF, "s"), std::vector<uint32_t>{KEPERR_INVALIDGRP});
    EXPECT_EQ(Write(again, 0xFFFFFFFF, "AGAIN"), std::vector<uint32_t>{0});
    EXPECT_EQ(Write(again, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(Contents(folder / "f3.retain"), (std::vector<uint8_t>{'A', 'G', 'A', 'I', 'N'}));
    inUse(3);
}

// A handle serves the address that opened it: a write, close or read from
// another port of the same net id, or from another net id at the same port,
// finds no such handle and changes nothing.
TEST_F(FileArchiveTest, AHandleServesOnlyItsRequester) {
    Start(0);
    const kepclient::Address owner = requester;
    const kepclient::Address others[] = {{kepclient::kLocalNetId, 901}, {{{10, 0, 0, 9, 1, 1}}, 900}};
    const uint32_t save = Write(100, 3, "own")[0];
    ASSERT_LT(save, 0x80000000u);
    ASSERT_EQ(Write(save, 0xFFFFFFFF, "MINE"), std::vector<uint32_t>{0});
    for (const kepclient::Address& other : others) {
        requester = other;
        EXPECT_EQ(Write(save, 0xFFFFFFFF, "THEIRS"), std::vector<uint32_t>{KEPERR_INVALIDGRP});
        EXPECT_EQ(Write(save, 0xFFFFFFFF, ""), std::vector<uint32_t>{KEPERR_INVALIDGRP}) << "closed by another";
        EXPECT_EQ(Read(save, 4)[0], KEPERR_INVALIDGRP);
    }
    requester = owner;
    ASSERT_EQ(Write(save, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(Contents(folder / "own.retain"), (std::vector<uint8_t>{'M', 'I', 'N', 'E'}));

    const uint32_t load = Write(101, 3, "own")[0];
    ASSERT_LT(load, 0x80000000u);
    for (const kepclient::Address& other : others) {
        requester = other;
        EXPECT_EQ(Read(load, 2)[0], KEPERR_INVALIDGRP);
        EXPECT_EQ(Write(load, 0xFFFFFFFF, ""), std::vector<uint32_t>{KEPERR_INVALIDGRP});
    }
    requester = owner;
    const std::vector<uint32_t> whole = Read(load, 4);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0], 0u);
    EXPECT_EQ(whole[1], 4u) << "nothing of it was read by another";
    EXPECT_EQ(Write(load, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
}

// Peers over the bridge that leave saves unclosed: their handles end with
// their connections, and while they hold every handle of their room the
// control object's own save and load (retain mode 3) go on.
TEST_F(FileArchiveTest, HandlesEndWithTheirConnection) {
    qxprotocoltest::Watchdog watchdog;
    const uint16_t tcp = StartBridged(3);
    ASSERT_NE(tcp, 0u);
    const auto open = [&](int fd, uint32_t invoke) {
        const std::string name = "peer" + std::to_string(invoke);  // a file again would give the first up
        Frame f;
        f.target = {kepclient::kLocalNetId, KEP_ARCHIVE_PORT};
        f.source = {kepclient::kLocalNetId, 33000};
        f.command = kepclient::kWrite;
        f.flags = kepclient::kFlagKep;
        f.invoke = invoke;
        f.data = Payload().U32(100).U32(3).U32(uint32_t(name.size())).Bytes(name.data(), name.size()).Get();
        EXPECT_TRUE(kepclient::SendAll(fd, f.Encode()));
        const auto answer = kepclient::ReadFrame(fd);
        return answer ? answer->Word(0) : 0xDEADu;
    };
    constexpr int kPeers = int(qxtest::KepFileArchive::kMaxRemoteHandles);
    std::vector<int> fds;
    for (int i = 0; i < kPeers; ++i) {
        fds.push_back(kepclient::Connect(tcp));
        ASSERT_GE(fds.back(), 0);
        EXPECT_LT(open(fds.back(), 1), 0x80000000u) << "peer " << i;
    }
    // The peers hold every handle of their room: none gets more.
    EXPECT_EQ(open(fds[0], 99), 0xFFFFFFFFu);
    EXPECT_EQ(archive->OpenHandles(), size_t(kPeers));

    ctrl->configValue = 0x6161;
    EXPECT_EQ(WriteControl(7), 0u);
    ctrl->configValue = 0;
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0x6161u) << "the load restored the save";

    for (int fd : fds) ::close(fd);
    for (int i = 0; i < 6000 && archive->OpenHandles() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a watchdog's minute at most
    EXPECT_EQ(archive->OpenHandles(), 0u) << "handles of ended connections stay in use";
    EXPECT_EQ(Files(), std::vector<std::string>{"Dev.retain"}) << "an unfinished save left a file";
    host.lum.StopLoopback();
}

// However many connections peers open, they share one room of files: a
// connection more gets no handle (answered as having none), the control
// object's save and load and the process's own requesters keep a room of
// their own, and a connection that ends makes room.
TEST_F(FileArchiveTest, BridgeConnectionsShareOneRoom) {
    Start(3);
    constexpr size_t kRemote = qxtest::KepFileArchive::kMaxRemoteHandles;
    const auto peer = [](size_t i) { return kepclient::Address{{{127, 0, 0, 2, 0, uint8_t(1 + i)}}, 33000}; };
    for (size_t i = 0; i < kRemote; ++i) {
        requester = peer(i);
        EXPECT_LT(Write(100, 3, "peer" + std::to_string(i))[0], 0x80000000u) << "peer " << i;
    }
    requester = peer(kRemote);
    EXPECT_EQ(Write(100, 3, "more"), std::vector<uint32_t>{0xFFFFFFFF}) << "a connection more, a file more";
    requester = peer(0);
    EXPECT_EQ(Write(100, 3, "more"), std::vector<uint32_t>{0xFFFFFFFF});
    EXPECT_EQ(archive->OpenHandles(), kRemote);

    ctrl->configValue = 0x6161;
    EXPECT_EQ(WriteControl(7), 0u);
    ctrl->configValue = 0;
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0x6161u) << "the load restored the save";
    requester = {kepclient::kLocalNetId, 901};
    for (size_t i = 0; i < qxtest::KepFileArchive::kMaxHandles; ++i)
        EXPECT_LT(Write(100, 3, "own" + std::to_string(i))[0], 0x80000000u) << "own " << i;

    archive->EndRequester(peer(0).netId.b);
    requester = peer(kRemote);
    EXPECT_LT(Write(100, 3, "more")[0], 0x80000000u) << "an ended connection left its room taken";
}

// The router may serve an open after the end hook of its connection ran
// (frames wait in its queue): from the moment its connection begins to end,
// an open gets no handle, so none outlives it.
TEST_F(FileArchiveTest, AnOpenServedAfterItsConnectionEndedGetsNoHandle) {
    qxprotocoltest::Watchdog watchdog;
    const uint16_t tcp = StartBridged(0);
    ASSERT_NE(tcp, 0u);
    const int fd = kepclient::Connect(tcp);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 6000 && host.lum.BridgeConnections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<qxtest::LumNetId> ids = host.lum.BridgeNetIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(host.lum.ConnectionOpen(ids[0]));
    kepclient::Address connection{};
    std::copy(ids[0].begin(), ids[0].end(), connection.netId.b);
    connection.port = 33000;
    requester = connection;
    EXPECT_LT(Write(100, 3, "before")[0], 0x80000000u);

    // The hook as the server sets it, then the open that waited in the queue.
    std::atomic<bool> openDuringHook{true};
    std::vector<uint32_t> late;
    host.lum.SetConnectionEndHook([&](const qxtest::LumNetId& netId) {
        openDuringHook = host.lum.ConnectionOpen(netId);
        archive->EndRequester(netId.data());
        late = Write(100, 3, "late");
    });
    ::close(fd);
    for (int i = 0; i < 6000 && host.lum.BridgeConnections() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a watchdog's minute at most
    host.lum.JoinEndedReaders();
    EXPECT_FALSE(openDuringHook.load()) << "an ending connection is seen open";
    EXPECT_EQ(late, std::vector<uint32_t>{0xFFFFFFFF}) << "an open after the end got a handle";
    EXPECT_EQ(archive->OpenHandles(), 0u) << "a handle outlives its connection";
    EXPECT_TRUE(Files().empty());
    host.lum.StopLoopback();
}

// A service killed between naming a save and renaming it leaves the save's
// own name: the next service over the folder removes it, and leaves every
// other file, and the names of a process still running, alone.
TEST_F(FileArchiveTest, ASaveNameOfAServiceThatDiedIsRemoved) {
    // A number above the largest process id Linux gives names no process,
    // where an ended child's number may already be another's on a busy machine.
    const long gone = 4194305;
    const std::string dead = ".partial" + std::to_string(gone) + "-3";
    const std::string alive = ".partial" + std::to_string(getppid()) + "-1";
    const std::vector<std::string> kept = {"Dev.retain", "Dev.retain" + alive, "Dev.retain.partialX-1",
                                           "notes.partial" + std::to_string(gone)};
    for (const std::string& name : kept) std::ofstream(folder / name) << "x";
    std::ofstream(folder / ("Dev.retain" + dead)) << "half";
    std::ofstream(folder / ("f1.boot" + dead)) << "half";
    Start(0);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
}

// A control object whose retain data takes two chunks of the archive's
// buffer: the value, then 20 KiB of it again.
class BigCtrl final : public CCtrl {
public:
    static constexpr uint32_t kWords = 5120;
    BigCtrl() noexcept : CCtrl(900, "Dev") {}
    void Serialize(CKepArchive& archive) noexcept override {
        if (archive.IsStoring()) {
            const uint32_t value = configValue.load();
            archive.InsertUInt32(1).InsertUInt32(value);
            for (uint32_t i = 0; i < kWords; ++i) archive.InsertUInt32(value);
            return;
        }
        uint32_t version = 0, value = 0, word = 0;
        archive.ExtractUInt32(version).ExtractUInt32(value);
        for (uint32_t i = 0; i < kWords && archive.GetError() == 0; ++i) {
            archive.ExtractUInt32(word);
            if (word != value) return;
        }
        if (archive.GetError() == 0) configValue = value;
    }
};

// The service acts on every request at once; the answer to the next
// request of a held kind is kept back until Deliver (after its requester
// gave up).
struct LateAnswers {
    std::mutex mu;
    uint32_t kind = 0;  // 1: an open for saving, 2: a save's first data write
    uint32_t invoke = 0, result = 0;
    bool IsKind(const Frame& f) const {
        if (kind == 1) return f.command == kepclient::kWrite && f.Word(0) == 100 && f.Word(1) != 0xFFFFFFFFu;
        return f.command == kepclient::kWrite && f.Word(1) == 0xFFFFFFFFu && f.Word(2) != 0;
    }
};

// A save whose answers come after it gave up, or that cannot get a handle
// (the folder gone), answers a failure and leaves the last whole save in
// the file, while another peer loads it; one that goes through after it
// replaces it.
TEST_F(FileArchiveTest, ASaveThatFailsLeavesTheLastWholeSave) {
    const struct {
        const char* what;
        uint32_t late;  // LateAnswers::kind, 0: none
        bool folderGone;
        uint32_t result;
    } rows[] = {
        {"the open answered after its wait", 1, false, KEPERR_TIMEOUT},
        {"the first of two chunks answered after its wait", 2, false, KEPERR_TIMEOUT},
        {"no handle: the folder is gone", 0, true, KEPERR_INVALIDACCESS},
    };
    const LumAddress service = LumAddress::Make(kepclient::kLocalNetId.b, KEP_ARCHIVE_PORT);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        archive = std::make_unique<qxtest::KepFileArchive>(folder.string());
        ASSERT_TRUE(archive->Failure().empty());
        LateAnswers late;
        host.lum.SetScript(KEP_ARCHIVE_PORT, [&](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                                 uint32_t*) {
            archive->Serve(frame, payload);
            const Frame f = Frame::Decode(frame.data(), frame.size());
            std::lock_guard<std::mutex> hold(late.mu);
            if (late.kind == 0 || !late.IsKind(f)) return true;
            late.kind = 0;
            late.invoke = f.invoke;
            late.result = WordAt(*payload);
            return false;
        });
        auto big = std::make_unique<BigCtrl>();
        big->Open(host.Router());
        big->retainMode = 2;
        big->archiveWaitMs = 100;
        kepclient::KepClient other(host.Router());
        const auto loadFromOther = [&] {
            const auto a = other.Request(kepclient::Address{kepclient::kLocalNetId, 900}, kepclient::kWriteControl,
                                         Payload().U16(8).U16(0).U32(0).Get());
            return a ? a->Word(0) : 0xDEAD;
        };
        big->configValue = 0x1111;
        ASSERT_EQ(WriteControl(7), 0u);
        const std::vector<uint8_t> whole = Contents(folder / "Dev.retain");
        ASSERT_EQ(whole.size(), 8u + 4u * BigCtrl::kWords);

        if (r.folderGone) fs::remove_all(folder);
        {
            std::lock_guard<std::mutex> hold(late.mu);
            late.kind = r.late;
        }
        big->configValue = 0x2222;
        EXPECT_EQ(WriteControl(7), r.result);
        if (r.late) {
            std::lock_guard<std::mutex> hold(late.mu);
            ASSERT_NE(late.invoke, 0u) << "the held answer's request never came";
            big->KepWriteCon(&service, late.invoke, late.result);
        }
        if (r.folderGone) {
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_EQ(loadFromOther(), KEPERR_NOTFOUND);
        } else {
            EXPECT_EQ(Contents(folder / "Dev.retain"), whole) << "a failed save replaced the stored data";
            EXPECT_EQ(loadFromOther(), 0u);
            EXPECT_EQ(big->configValue.load(), 0x1111u);
            big->configValue = 0x3333;
            EXPECT_EQ(WriteControl(7), 0u);
            EXPECT_EQ(loadFromOther(), 0u);
            EXPECT_EQ(big->configValue.load(), 0x3333u);
        }
        // What a save given up left at the service goes with it.
        big.reset();
        host.lum.SetScript(KEP_ARCHIVE_PORT, nullptr);
        archive.reset();
        if (!r.folderGone) {
            EXPECT_EQ(Files(), std::vector<std::string>{"Dev.retain"});
        }
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
}


// Links in the folder are never followed: a file's name that is a link is
// not read, and a save replaces the link itself; a link planted at the name
// a save writes first is removed. The files they lead to stay as they were.
TEST_F(FileArchiveTest, NoLinkInTheFolderIsFollowed) {
    Start(2);
    const fs::path outside = folder.string() + "-outside";
    fs::create_directories(outside);
    const auto victim = [&](int i) { return outside / ("victim" + std::to_string(i)); };
    for (int i = 0; i < 4; ++i) std::ofstream(victim(i)) << "keep";
    fs::create_symlink(victim(0), folder / "Dev.retain");
    for (int i = 1; i < 4; ++i) fs::create_symlink(victim(i), folder / ("Dev.retain.partial" + std::to_string(i)));
    EXPECT_EQ(WriteControl(8), KEPERR_NOTFOUND) << "loaded through a link";
    ctrl->configValue = 0x4242;
    EXPECT_EQ(WriteControl(7), 0u);
    EXPECT_FALSE(fs::is_symlink(folder / "Dev.retain"));
    EXPECT_EQ(Contents(folder / "Dev.retain"), (std::vector<uint8_t>{1, 0, 0, 0, 0x42, 0x42, 0, 0}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Contents(victim(i)), (std::vector<uint8_t>{'k', 'e', 'e', 'p'})) << i;
    ctrl->configValue = 0;
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_EQ(ctrl->configValue.load(), 0x4242u);
    fs::remove_all(outside);
}

// The default folder is the user's own ("qxkepserver-archive-<uid>" under
// the temporary folder): made 0700 when missing, whatever the umask, made
// 0700 when others may reach it, refused when it is a link, a file or another user's folder, so
// no link planted in it by another user is ever written through. As root,
// and as another user (nobody, in a child that drops to it).
TEST_F(FileArchiveTest, TheDefaultFolderIsTheUsersOwn) {
    constexpr uid_t kNobody = 65534;
    const bool root = geteuid() == 0;
    const fs::path temp = folder / "tmp";
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
    const fs::path victim = folder / "victim";
    std::ofstream(victim) << "keep";
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTemp = saved ? saved : "";
    setenv("TMPDIR", temp.c_str(), 1);
    enum class There { Nothing, Open, Locked, LinkToOwn, File, Others };
    const struct {
        const char* what;
        There there;
        bool serves;
        mode_t mask = 022;
    } cases[] = {
        {"nothing there", There::Nothing, true},
        {"nothing there, umask 0177", There::Nothing, true, 0177},
        {"nothing there, umask 0377", There::Nothing, true, 0377},
        {"nothing there, umask 0777", There::Nothing, true, 0777},
        {"its own folder that others may reach", There::Open, true},
        {"its own folder of mode 0000, as a umask of 0777 made it", There::Locked, true},
        {"a link to a folder of its own", There::LinkToOwn, false},
        {"a file", There::File, false},
        {"another user's folder, a link to a file planted in it", There::Others, false},
    };
    const std::vector<uid_t> users = root ? std::vector<uid_t>{0, kNobody} : std::vector<uid_t>{geteuid()};
    for (const uid_t user : users) {
        const fs::path own = temp / ("qxkepserver-archive-" + std::to_string(user));
        for (const auto& c : cases) {
            if (c.there == There::Others && !root) continue;
            SCOPED_TRACE(std::string(c.what) + ", uid " + std::to_string(user));
            fs::remove_all(own);
            fs::remove_all(temp / "elsewhere");
            const uid_t other = user == 0 ? kNobody : 0;
            switch (c.there) {
                case There::Nothing: break;
                case There::Open:
                case There::Locked:
                    fs::create_directories(own);
                    fs::permissions(own, c.there == There::Open ? fs::perms::all : fs::perms::none);
                    if (root) {
                        ASSERT_EQ(chown(own.c_str(), user, user), 0);
                    }
                    break;
                case There::LinkToOwn:
                    fs::create_directories(temp / "elsewhere");
                    if (root) {
                        ASSERT_EQ(chown((temp / "elsewhere").c_str(), user, user), 0);
                    }
                    fs::create_symlink(temp / "elsewhere", own);
                    break;
                case There::File: std::ofstream(own.string()) << "x"; break;
                case There::Others:
                    fs::create_directories(own);
                    fs::create_symlink(victim, own / "Dev.retain.partial1");
                    ASSERT_EQ(chown(own.c_str(), other, other), 0);
                    break;
            }
            // 0: as the case says; 10 and up: what failed.
            const auto check = [&]() -> int {
                const std::string path = qxtest::KepFileArchive::DefaultFolder();
                if (path != own.string()) return 10;
                struct Mask {
                    mode_t old;
                    ~Mask() { umask(old); }
                } mask{umask(c.mask)};
                qxtest::KepFileArchive service(path, true);
                if (service.Failure().empty() != c.serves) return 11;
                if (!c.serves) return 0;
                struct stat st {};
                if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
                    (st.st_mode & 0777) != 0700)
                    return 12;
                return SavesInto(service, own);
            };
            const int code = user == geteuid() ? check() : RunAs(user, check);
            EXPECT_EQ(code, 0) << "10: another folder, 11: served or refused against the case, 12: not private, "
                                  "13: no save, 14: nothing saved";
            EXPECT_EQ(Contents(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
            if (c.there == There::LinkToOwn) {
                EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
            }
        }
    }
    if (saved)
        setenv("TMPDIR", savedTemp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A folder named for the service is the user's choice: one the service makes
// (with the folders missing on its way) is 0700 whatever the umask, as the
// default one; one that is there keeps its mode, and one the user cannot make
// files in is refused at the start, named, not at every save. As root and as
// nobody.
TEST_F(FileArchiveTest, ANamedFolderItMakesIsPrivateOneThereKeepsItsMode) {
    constexpr uid_t kNobody = 65534;
    const bool root = geteuid() == 0;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const struct {
        const char* what;
        bool there;
        mode_t mask;
        mode_t mode;  // of the folder there, and what it is then
    } cases[] = {
        {"nothing there, umask 0177", false, 0177, 0700},
        {"nothing there, umask 0377", false, 0377, 0700},
        {"nothing there, umask 0777", false, 0777, 0700},
        {"its own folder of mode 0750", true, 022, 0750},
        {"its own folder of mode 0500", true, 022, 0500},
    };
    const std::vector<uid_t> users = root ? std::vector<uid_t>{0, kNobody} : std::vector<uid_t>{geteuid()};
    for (const uid_t user : users) {
        const fs::path top = folder / ("named-" + std::to_string(user)), named = top / "on" / "archive";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", uid " + std::to_string(user));
            fs::remove_all(top);
            fs::create_directories(c.there ? named : top);
            if (c.there) {
                ASSERT_EQ(chmod(named.c_str(), c.mode), 0);
            }
            for (const fs::path& f : {top, top / "on", named}) {
                if (root && fs::exists(f)) {
                    ASSERT_EQ(chown(f.c_str(), user, user), 0);
                }
            }
            // Root may make files in any folder.
            const bool serves = (c.mode & 0200) != 0 || user == 0;
            // 0: as the case says; 10 and up: what failed.
            const auto check = [&]() -> int {
                struct Mask {
                    mode_t old;
                    ~Mask() { umask(old); }
                } mask{umask(c.mask)};
                qxtest::KepFileArchive service(named.string());
                if (service.Failure().empty() != serves) return 11;
                if (!serves) return service.Failure().find("(its mode 0500)") != std::string::npos ? 0 : 15;
                struct stat st {}, on {};
                if (stat(named.c_str(), &st) != 0 || stat((top / "on").c_str(), &on) != 0 ||
                    (st.st_mode & 07777) != c.mode || st.st_uid != geteuid() ||
                    (!c.there && (on.st_mode & 07777) != 0700))
                    return 12;
                return SavesInto(service, named);
            };
            const int code = user == geteuid() ? check() : RunAs(user, check);
            EXPECT_EQ(code, 0) << "11: served or refused against the case, 12: another mode, 13: no save, 14: nothing "
                                  "saved, 15: the refusal does not say why";
        }
    }
}

}  // namespace

namespace {

// Two services over one folder, as two servers of one user on their default
// folder: their saves of one name overlap. Each save stays whole; the last
// one closed is the file; a service that ends takes only its own unfinished
// saves with it.
TEST_F(FileArchiveTest, TwoServicesOverOneFolderKeepTheirSavesApart) {
    Start(0);
    auto other = std::make_unique<qxtest::KepFileArchive>(folder.string());
    ASSERT_TRUE(other->Failure().empty());
    // Requests to the other service, through the fixture's helpers.
    const auto onOther = [&](auto ask) {
        std::swap(archive, other);
        const auto answer = ask();
        std::swap(archive, other);
        return answer;
    };
    const auto stored = [&] {
        const std::vector<uint8_t> bytes = Contents(folder / "f.retain");
        return std::string(bytes.begin(), bytes.end());
    };

    const uint32_t a = Write(100, 3, "f")[0];
    const uint32_t b = onOther([&] { return Write(100, 3, "f"); })[0];
    ASSERT_LT(a, 0x80000000u);
    ASSERT_LT(b, 0x80000000u);
    EXPECT_EQ(Write(a, 0xFFFFFFFF, "AAAAAAAA"), std::vector<uint32_t>{0});
    EXPECT_EQ(onOther([&] { return Write(b, 0xFFFFFFFF, "BB"); }), std::vector<uint32_t>{0});
    EXPECT_EQ(Write(a, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(stored(), "AAAAAAAA") << "the first close stored another service's unfinished save";
    EXPECT_EQ(onOther([&] { return Write(b, 0xFFFFFFFF, "BB"); }), std::vector<uint32_t>{0});
    EXPECT_EQ(onOther([&] { return Write(b, 0xFFFFFFFF, ""); }), std::vector<uint32_t>{0});
    EXPECT_EQ(stored(), "BBBB");

    // A service that ends while the other's save is open leaves that save alone.
    const uint32_t c = Write(100, 3, "f")[0];
    const uint32_t d = onOther([&] { return Write(100, 3, "f"); })[0];
    EXPECT_EQ(Write(c, 0xFFFFFFFF, "CCCC"), std::vector<uint32_t>{0});
    (void)d;
    other.reset();
    EXPECT_EQ(Write(c, 0xFFFFFFFF, ""), std::vector<uint32_t>{0});
    EXPECT_EQ(stored(), "CCCC") << "the other service's end took this service's save";
}


// A load of a name that is no file (a pipe someone made there) is refused
// at once: the open never waits for a writer, so the service answers this
// and every later request.
TEST_F(FileArchiveTest, ALoadOfAPipeIsRefusedWithoutAWait) {
    Start(0);
    const fs::path pipe = folder / "f.retain";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::vector<uint32_t> answer;
    std::thread load([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        answer = Write(101, 3, "f");
        done = true;
    });
    // The service's thread asleep in an open, waiting for a writer (so the
    // kernel names its wait, or it is seen in the open poll after poll). A
    // writer is given then, so the test ends either way.
    bool waited = false;
    for (int inOpen = 0; !done && !waited;) {
        const pid_t t = tid;
        if (t == 0) continue;
        const std::string task = "/proc/self/task/" + std::to_string(t);
        std::ifstream call(task + "/syscall"), where(task + "/wchan");
        long number = -1;
        std::string wait;
        inOpen = call >> number && number == SYS_openat ? inOpen + 1 : 0;
        waited = inOpen >= 1000 || (inOpen && where >> wait && wait.find("partner") != std::string::npos);
        std::this_thread::yield();
    }
    if (waited) {
        const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    load.join();
    EXPECT_FALSE(waited) << "the service waited in the open of a pipe";
    EXPECT_EQ(answer, std::vector<uint32_t>{0xFFFFFFFF});
}


// The service answers a load's open twice, the second copy coming after the
// load's first read went out: the load takes the first, and the copy
// changes nothing (the handle the load reads stays open).
TEST_F(FileArchiveTest, AnOpenAnsweredTwiceLeavesTheLoadItsHandle) {
    Start(2);
    ctrl->configValue = 0x5151;
    ASSERT_EQ(WriteControl(7), 0u);
    ctrl->configValue = 0;
    const LumAddress service = LumAddress::Make(kepclient::kLocalNetId.b, KEP_ARCHIVE_PORT);
    uint32_t openInvoke = 0, handle = 0;
    bool copied = false;
    host.lum.SetScript(KEP_ARCHIVE_PORT, [&](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                             uint32_t*) {
        const Frame f = Frame::Decode(frame.data(), frame.size());
        if (f.command == kepclient::kRead && openInvoke && !copied) {
            copied = true;
            ctrl->KepWriteCon(&service, openInvoke, handle);
        }
        const bool answered = archive->Serve(frame, payload);
        if (f.command == kepclient::kWrite && f.Word(0) == 101 && f.Word(1) != 0xFFFFFFFFu) {
            openInvoke = f.invoke;
            handle = WordAt(*payload);
        }
        return answered;
    });
    EXPECT_EQ(WriteControl(8), 0u);
    EXPECT_TRUE(copied);
    EXPECT_EQ(ctrl->configValue.load(), 0x5151u) << "the copy of the open's answer closed the load's handle";
}


// The user's own folder that others could reach before the server made it
// private: what another user left in it is not loaded (root, the file planted
// by nobody).
TEST_F(FileArchiveTest, AFileAnotherUserLeftInTheOwnFolderIsNotLoaded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path own = folder / "own";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::all);
    const int planted = RunAs(kNobody, [&] {
        std::ofstream out(own / "Dev.retain", std::ios::binary);
        const char bytes[8] = {1, 0, 0, 0, 0x66, 0x66, 0, 0};
        out.write(bytes, sizeof bytes);
        return out.good() ? 0 : 1;
    });
    ASSERT_EQ(planted, 0);
    archive = std::make_unique<qxtest::KepFileArchive>(own.string(), true);
    ASSERT_TRUE(archive->Failure().empty()) << archive->Failure();
    EXPECT_EQ(Write(101, 3, "Dev"), std::vector<uint32_t>{0xFFFFFFFF}) << "another user's file was loaded";
    archive.reset();
}

}  // namespace
