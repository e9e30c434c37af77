// A concrete symbol server for tests and qxkepserver: memory areas the test
// registers stand behind (group, offset), the frames it would send are
// recorded, the log keeps its texts and the time is what the test sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/protocol/keplog.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/protocol/lumport.h"

namespace qxtest {

// Keeps each message as text, its arguments put into the format.
class KepRecordingLog final : public CKepLog {
public:
    uint32_t SendLogMessage(KepLogMessage& message) noexcept override;
    std::vector<std::string> texts;
};

struct KepSentFrame {
    LumAddress target;
    uint32_t invoke;
    uint16_t command;
    bool response;
    std::vector<uint8_t> payload;
};

class KepTestServer final : public CKepWatchServerR0 {
public:
    KepTestServer() noexcept;
    ~KepTestServer();

    void Destroy(bool free) noexcept override;
    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override;
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override;
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override;
    uint64_t CurrentTime() noexcept override { return time; }
    // A pointer only when the whole range lies in one registered area.
    void* MapAddress(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length) noexcept override;
    CKepLog* GetLog() noexcept override { return logEnabled ? &log : nullptr; }
    uint32_t SendPortFrame(void* frame) noexcept override;
    const LumAddress* GetPortAddress() noexcept override { return &address; }
    uint64_t WatchTime() noexcept override { return time; }

    // A full download of a description block (as KepCreateSymbolBlock makes
    // it) with that many dynamic symbols: slot 71, then the swap. 0; 0x70A
    // when no table was built (the current one stays).
    uint32_t InstallBlock(const void* block, size_t bytes, uint32_t maxDynamic = 2048) noexcept;

    uint64_t time = 0;
    LumAddress address{{1, 2, 3, 4, 1, 1}, 851};
    KepRecordingLog log;
    bool logEnabled = true;
    std::vector<KepSentFrame> sent;
};

// A test server behind a router port: each frame goes through the intake,
// then whatever the server answered or notified goes out. One lock keeps
// the port's thread and a thread that checks the watch tables apart.
class KepTestServerPort final : public CLumR0Port {
public:
    KepTestServerPort(KepTestServer& server, uint16_t port) noexcept
        : CLumR0Port(port, "KEPSERVER", kLumKindR0Default, 0), server_(server) {}
    ~KepTestServerPort() = default;
    void Destroy(bool) noexcept override {}
    void OnReceive(void* frame) noexcept override;
    // What the server sent so far goes out through the port; under lock.
    void Flush() noexcept;
    std::mutex lock;

private:
    KepTestServer& server_;
};

// The six-symbol table the protocol tests, fuzz_kep_frame and qxkepserver
// serve: MAIN.arr ARRAY [1..5] OF INT @0, MAIN.b one bit @16, MAIN.d DINT @20,
// MAIN.i16 INT @24, MAIN.st ST {a DINT @0, b LREAL @8} @32, MAIN.x3 3 bytes
// (id 99) @48, all in group 0x4020. The block holds all seven types: they
// are collected by GUID, so each has one of its own. A test puts symbols of
// its own types into `symbols` (or takes some out) before it makes a block.
struct KepSixSymbols {
    static constexpr uint32_t kGroup = 0x4020;
    static constexpr uint32_t kArr = 0, kB = 16, kD = 20, kI16 = 24, kSt = 32, kX3 = 48;
    static constexpr uint32_t kMaxDynamic = 2048;

    GUID x3Guid{0x58330001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    GUID stGuid{0x53540001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 33, nullptr, 0, nullptr};
    CKepAddBaseDatatype dintType{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lrealType{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    CKepAddBaseDatatype x3Type{"X3", 3, 99, 0, &x3Guid, 0, nullptr};
    CKepAddArrayDatatype arrType{&intType, 5, 1, nullptr, 0, nullptr};
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &dintType, 0), CKepAddDataitem("b", &lrealType, 8)};
    CKepAddStructDatatype stType{"ST", &stGuid, 2, stItems, 16, 0, nullptr};

    CKepAddSymbol arr{"MAIN.", "arr", &arrType, kGroup, kArr, 0, nullptr};
    CKepAddSymbol b{"MAIN.", "b", &boolType, kGroup, kB, KEP_SYMFLAG_BIT, nullptr};
    CKepAddSymbol d{"MAIN.", "d", &dintType, kGroup, kD, 0, nullptr};
    CKepAddSymbol i16{"MAIN.", "i16", &intType, kGroup, kI16, 0, nullptr};
    CKepAddSymbol st{"MAIN.", "st", &stType, kGroup, kSt, 0, nullptr};
    CKepAddSymbol x3{"MAIN.", "x3", &x3Type, kGroup, kX3, 0, nullptr};

    std::vector<CKepAddSymbol*> symbols{&arr, &b, &d, &i16, &st, &x3};

    // The description block as KepCreateSymbolBlock makes it (free it with
    // MemFree) and its length; null when it cannot be made.
    void* MakeBlock(size_t* bytes) noexcept;
    // The block as a download sends it: the dynamic symbols and the online
    // change flag in its head; empty when it cannot be made.
    std::vector<uint8_t> Block(uint32_t maxDynamic = kMaxDynamic, uint32_t onlineChange = 0);
};

// The host's archive service behind port 10000, kept in files of one folder.
// A write to group 100 (save) or 101 (load) at offset 3 (retain data) or 2
// (boot project) carries a file name and is answered with a handle, or
// 0xFFFFFFFF when there is none (a bad name, no such file to load, a file
// that cannot be made, anything but a regular file, in a private folder a file
// of another user). Requests to a handle use offset 0xFFFFFFFF: a write
// appends, an empty write closes it, a read gives the next bytes. A save
// replaces its file only when its requester closes it with none of its
// writes failed; until then it has no name (or one of its process's own where
// the file system keeps no nameless files), so services sharing the folder
// never meet, and one never closed is discarded (with the service, with its
// requester's connection, or when its requester opened the file again and
// room is needed: a handle in use is never taken, an open finding every
// handle of its room in use gets none). Bridge connections share one room,
// the process's own requesters (the control object) have another: however
// many connections peers open, the service keeps kMaxRemoteHandles files for
// them and their opens never refuse the control object's. A handle serves only the address
// that opened it (net id and port); to any other it is unknown. A name of a
// process's own left by a service that died is removed by the next one. Names are
// plain ("[A-Za-z0-9_.-]", no leading dot), so every file stays inside the
// folder. The folder is opened
// once: files are made, read and renamed relative to it, and no link in it
// is followed (a link at a file's name is not read; a save replaces the link).
class LumRouter;

class KepFileArchive {
public:
    static constexpr uint32_t kNoHandle = 0xFFFFFFFF;
    static constexpr size_t kMaxHandles = 16;        // of the process's own requesters; then only
                                                     // a handle given up makes room
    static constexpr size_t kMaxRemoteHandles = 16;  // of all bridge connections together
    static constexpr size_t kMaxName = 64;
    static constexpr uint64_t kMaxFileBytes = 16u << 20;
    static constexpr uint32_t kMaxRead = 64u << 10;  // bytes one read answers at most

    // The service over a folder, made when missing: each folder made (also
    // on its way) is 0700 whatever the umask. A folder that is there keeps
    // its mode, but one the user cannot make files in is refused. A private
    // folder (the default one) must be the user's own: never reached
    // through a link, refused when another user owns it, made 0700 when its
    // mode is any other (others may reach it, or a strict umask locked its
    // owner out). Failure() says why a folder cannot serve.
    explicit KepFileArchive(std::string folder, bool privateFolder = false);
    ~KepFileArchive();  // unfinished saves are removed
    KepFileArchive(const KepFileArchive&) = delete;
    KepFileArchive& operator=(const KepFileArchive&) = delete;

    // One request frame (header and data), as the router's stub script gets
    // it: every request is answered; the payload of the answer.
    bool Serve(const std::vector<uint8_t>& frame, std::vector<uint8_t>* answer);
    // A connection that ended (its net id): every handle of its requesters
    // goes, an unfinished save discarded.
    void EndRequester(const uint8_t* netId);
    // Whether a bridge connection (its net id) is still open, asked under the
    // service's lock as a handle is given out: an open served after its
    // connection began to end gets none, one served before is ended by
    // EndRequester. Unset: every requester is open.
    void SetConnectionCheck(std::function<bool(const uint8_t* netId)> open);
    size_t OpenHandles();
    const std::string& Folder() const { return folder_; }
    // Empty while the folder serves; else why it cannot.
    const std::string& Failure() const { return failure_; }
    // The user's own folder under the system's temporary folder,
    // "qxkepserver-archive-<uid>".
    static std::string DefaultFolder();
    // Serves the router's archive port: handles end with their bridge
    // connection, and none is given out to one that is ending.
    void ServeOn(LumRouter& router);

private:
    struct Handle {
        bool save = false;
        uint32_t failure = 0;  // of a save's write: its data is gone, the close answers it
        int fd = -1;           // the file a load reads, the unfinished file a save writes
        std::string name;      // the file, in the folder
        std::string partial;   // a save's own name beside the file, once it has one
        uint64_t at = 0;       // bytes written or read so far
        uint64_t opened = 0;
        LumAddress from{};     // the requester
        bool givenUp = false;  // its requester opened the file again since
    };
    uint32_t Open(const LumAddress& from, uint32_t group, uint32_t offset, const uint8_t* data, uint32_t length);
    // The requester's own handle, or end().
    std::map<uint32_t, Handle>::iterator Find(const LumAddress& from, uint32_t handle);
    uint32_t Write(const LumAddress& from, uint32_t handle, const uint8_t* data, uint32_t length);
    void Read(const LumAddress& from, uint32_t handle, uint32_t length, std::vector<uint8_t>* answer);
    // A save's unfinished file removed (also one committed: then nothing is there).
    void Discard(Handle& h);
    void Drop(std::map<uint32_t, Handle>::iterator it);
    void RemoveLeftovers();

    std::string folder_;
    std::string failure_;
    bool private_ = false;
    int dir_ = -1;
    std::mutex mu_;
    std::map<uint32_t, Handle> handles_;
    std::function<bool(const uint8_t*)> connectionOpen_;  // under mu_
    uint32_t next_ = 1;
    uint64_t opens_ = 0;
};

}  // namespace qxtest
