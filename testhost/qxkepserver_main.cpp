// qxkepserver: the test host's router with its loopback bridge, so protocol
// clients outside the process (testhost/kepclient.py) reach the ports served
// here: the symbol server on port 851, holding six symbols (MAIN.arr, MAIN.b,
// MAIN.d, MAIN.i16, MAIN.st, MAIN.x3) over one 64-byte area. MAIN.d counts
// up every 100 ms and the watch tables are checked as often, so
// notifications arrive. The protocol control object (CCtrl) serves the same
// six symbols on port 500 and saves and loads its retain data through the
// archive service on port 10000, kept in files of a folder, so they outlive
// the process. It runs until interrupted.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ctrlbase.h"
#include "framework/protocol/kepctrl.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/lumport.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"
#include "testhost/outputfile.h"
#include "testhost/testhost.h"

namespace {

constexpr uint16_t kDefaultPort = 47100;
constexpr uint16_t kServerPort = 851;
constexpr uint32_t kArea = 0x4020;
constexpr uint16_t kCtrlPort = 500;

#ifndef QX_TESTHOST_VERSION
#define QX_TESTHOST_VERSION "unknown"
#endif

constexpr int kStarted = 0;  // ran until SIGINT or SIGTERM
constexpr int kCannotStart = 1;
constexpr int kUsage = 2;

int Usage(std::FILE* to, int code) {
    std::fprintf(to,
                 "usage: qxkepserver [--port N] [--archive-dir DIR] [--retain-mode N] | --help | --version\n"
                 "  --port N          listen on 127.0.0.1:N (default %u; 0: a free port)\n"
                 "  --archive-dir DIR the archive service's files (default %s, this user's own)\n"
                 "  --retain-mode N   the control object's retain mode: 0 none, 1 saves, 2 and 3 also load\n"
                 "                    (default 0)\n"
                 "Flags take their value as --flag N or --flag=N. It runs until SIGINT or SIGTERM.\n"
                 "Exit codes: 0 stopped by SIGINT or SIGTERM (also when the reader of its output went away);\n"
                 "1 could not start (the port, the archive folder, the servers, standard output not\n"
                 "writable, standard output or standard error closed), or its closing line could not be\n"
                 "written; 2 wrong arguments.\n",
                 kDefaultPort, qxtest::KepFileArchive::DefaultFolder().c_str());
    return code;
}

// Standard output flushed, or the reason it could not be written said on
// standard error: kCannotStart.
int Written(int code = kStarted) {
    const bool flushed = std::fflush(stdout) == 0;
    const int error = flushed ? 0 : errno;
    if (flushed && !std::ferror(stdout)) return code;
    if (qxtest::StandardDescriptorClosed(1))
        std::fprintf(stderr, "qxkepserver: standard output is closed\n");
    else
        std::fprintf(stderr, "qxkepserver: cannot write to standard output: %s\n",
                     error != 0 ? std::strerror(error) : "write error");
    return kCannotStart;
}

int Wrong(const std::string& what) {
    std::fprintf(stderr, "qxkepserver: %s (qxkepserver --help shows the usage)\n", what.c_str());
    return kUsage;
}

bool Number(const std::string& text, long low, long high, long* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && !*end && *out >= low && *out <= high;
}

// The six symbols and the memory behind them.
struct Fixture : qxtest::KepSixSymbols {
    uint8_t memory[64] = {};

    bool Install(qxtest::KepTestServer& server) {
        memory[24] = 7;
        if (!server.AddMemoryArea(kArea, 0, memory, sizeof memory)) return false;
        size_t bytes = 0;
        void* block = MakeBlock(&bytes);
        if (!block) return false;
        const uint32_t code = server.InstallBlock(block, bytes);
        MemFree(block);
        return code == 0;
    }
};

// The control object over the fixture's memory.
class FixtureCtrl final : public CCtrl {
public:
    FixtureCtrl() noexcept : CCtrl(kCtrlPort, "QXKEPSERVER") {}
    void* MapAddress(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length) noexcept override {
        return FindMemoryArea(indexGroup, indexOffset, length ? *length : 1);
    }
    // The six symbols downloaded as write 0xF00D would.
    bool Install(Fixture& fixture) noexcept {
        if (!AddMemoryArea(kArea, 0, fixture.memory, sizeof fixture.memory)) return false;
        size_t bytes = 0;
        void* raw = fixture.MakeBlock(&bytes);
        if (!raw) return false;
        auto* block = static_cast<uint8_t*>(raw);
        const uint32_t maxDynamic = 2048;
        std::memcpy(block + 16, &maxDynamic, 4);
        const uint8_t* entries = block + KEP_SYMBOL_BLOCK_HEAD_BYTES;
        KepSymbolTable* built = BuildFromBlock(block, entries, entries + KepEntryU32(block + 4), 0, nullptr);
        MemFree(raw);
        if (!built) return false;
        Lock();
        KepSymbolDownload2(&built);
        Unlock();
        FreeSymbolTable(&built);
        return table != nullptr;
    }
};

// The watch tables' memory.
class HeapBase final : public CCtrlBase {
public:
    void* AllocMem(size_t size) noexcept override { return std::malloc(size ? size : 1); }
    uintptr_t PassThrough1(uintptr_t, uintptr_t) noexcept override { return 0; }
    void FreeMem(void* block) noexcept override { std::free(block); }
    uintptr_t PassThrough3(uintptr_t, uintptr_t) noexcept override { return 0; }
    uintptr_t PassThrough4(uintptr_t, uintptr_t) noexcept override { return 0; }
    uint32_t IsWindowsContext() noexcept override { return 0; }
    uint64_t GetCurrentTime() noexcept override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    // A closed standard descriptor would be the next file's or socket's
    // number: the listening socket would take standard output, and the
    // start-up lines would go into it.
    qxtest::HoldStandardDescriptors();
    // A file-size limit makes a write fail (EFBIG, named) instead of ending the process unheard.
    std::signal(SIGXFSZ, SIG_IGN);
    long port = kDefaultPort;
    long retainMode = 0;
    std::string archiveDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Written(Usage(stdout, kStarted));
        if (arg == "--version") {
            std::printf("qxkepserver %s\n", QX_TESTHOST_VERSION);
            return Written();
        }
        const size_t eq = arg.find('=');
        const std::string flag = arg.substr(0, eq);
        if (flag != "--port" && flag != "--retain-mode" && flag != "--archive-dir")
            return Wrong(arg.size() > 1 && arg[0] == '-' ? "unknown flag '" + arg + "' (flags: --port, --archive-dir, "
                                                            "--retain-mode, --help, --version)"
                                                          : "takes no argument '" + arg + "'");
        std::string value;
        if (eq != std::string::npos)
            value = arg.substr(eq + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return Wrong(flag + " needs a value");
        if (flag == "--port") {
            if (!Number(value, 0, 65535, &port))
                return Wrong("--port '" + value + "' is not a port number (0 to 65535; 0 takes a free one)");
        } else if (flag == "--retain-mode") {
            if (!Number(value, 0, 3, &retainMode))
                return Wrong("--retain-mode '" + value +
                             "' is not a retain mode (0 none, 1 saves, 2 saves and loads, 3 saves and loads, a "
                             "load that finds no file not failing)");
        } else {
            if (value.empty()) return Wrong("--archive-dir needs a folder, not an empty text");
            archiveDir = value;
        }
    }

    // Nobody would learn its address, or its failures would go unheard.
    if (qxtest::StandardDescriptorClosed(1) || qxtest::StandardDescriptorClosed(2)) {
        const bool out = qxtest::StandardDescriptorClosed(1);
        std::fprintf(out ? stderr : stdout, "qxkepserver: standard %s is closed: not started\n",
                     out ? "output" : "error");
        if (!out) Written();
        return kCannotStart;
    }

    // The default folder is the user's own; one named is the user's choice.
    const bool ownFolder = archiveDir.empty();
    if (ownFolder) archiveDir = qxtest::KepFileArchive::DefaultFolder();
    // The archive outlives the router that calls it.
    qxtest::KepFileArchive archive(archiveDir, ownFolder);
    if (!archive.Failure().empty()) {
        std::fprintf(stderr, "qxkepserver: cannot use the archive folder %s: %s\n", archiveDir.c_str(),
                     archive.Failure().c_str());
        return kCannotStart;
    }

    // A save past a file-size limit fails with EFBIG and is answered as a
    // failure (SIGXFSZ is ignored from the start). A reader gone from
    // standard output is a failed write, not the end.
    std::signal(SIGPIPE, SIG_IGN);

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    qxtest::TestHost host;
    // Archive handles are their connection's: they end with it.
    archive.ServeOn(host.lum);
    // Frames of the server come from the host's allocator, as in a real host.
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    HeapBase base;
    QxSetCurrentCtrlBase(&base);
    int status = 0;
    {
        Fixture fixture;
        // The control object is the current control base from here on; the
        // symbol server's memory comes through it too, so it goes last.
        FixtureCtrl ctrl;
        ctrl.retainMode = static_cast<uint32_t>(retainMode);
        errno = 0;
        ctrl.Open(host.Router());  // the test router takes no announcement; the port is open all the same
        const int ctrlError = errno;  // its receive thread's, when it did not start
        qxtest::KepTestServer server;
        server.logEnabled = false;
        qxtest::KepTestServerPort serverPort(server, kServerPort);
        if (ctrl.Port().GetHandle() == 0) {
            // The symbol table's memory comes through the control object: nothing else can be built.
            std::fprintf(stderr, "qxkepserver: cannot open the control object on port %u%s%s\n", kCtrlPort,
                         ctrlError != 0 ? ": " : "", ctrlError != 0 ? std::strerror(ctrlError) : "");
            status = 1;
        } else if (!fixture.Install(server) || server.CreateWatchTables(10, 5) != 0) {
            std::fprintf(stderr, "qxkepserver: cannot build the symbol table\n");
            status = 1;
        } else if (QX_FAILED(serverPort.Open(&host.server, kServerPort, kLumKindInvalid, false))) {
            std::fprintf(stderr, "qxkepserver: cannot open port %u\n", kServerPort);
            status = 1;
        } else if (!ctrl.Install(fixture)) {
            std::fprintf(stderr, "qxkepserver: cannot open the control object on port %u\n", kCtrlPort);
            status = 1;
        } else {
            uint32_t connected = 2;
            ctrl.Connect(nullptr, &connected);
            // Time in ms since the start; MAIN.d counts and the tables are checked every 100 ms.
            std::atomic<bool> running{true};
            std::thread checker;
            int error = 0;
            try {
                checker = std::thread([&] {
                    const auto start = std::chrono::steady_clock::now();
                    while (running.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        std::lock_guard<std::mutex> hold(serverPort.lock);
                        server.time = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - start)
                                                                .count());
                        uint32_t d;
                        std::memcpy(&d, fixture.memory + 20, 4);
                        ++d;
                        std::memcpy(fixture.memory + 20, &d, 4);
                        server.CheckWatchTables(server.time);
                        serverPort.Flush();
                        host.realtime.SetTime(server.time);
                        ctrl.CheckWatchTables(server.time);
                    }
                });
            } catch (const std::system_error& e) {
                error = e.code().value();
            }
            // Every thread runs before the address is told: a server that
            // cannot serve says why and nothing else.
            const uint16_t listening = error != 0 ? 0 : host.lum.ListenLoopback(static_cast<uint16_t>(port), &error);
            if (!checker.joinable()) {
                std::fprintf(stderr, "qxkepserver: cannot start a thread: %s\n", std::strerror(error));
                status = 1;
            } else if (listening == 0) {
                std::fprintf(stderr, "qxkepserver: cannot listen on 127.0.0.1:%ld: %s%s\n", port, std::strerror(error),
                             error == EADDRINUSE ? " (another program has that port; --port 0 takes a free one)" : "");
                status = 1;
            } else {
                std::printf("qxkepserver: net id 127.0.0.1.1.1, server port %u (symbol server: MAIN.arr, MAIN.b, "
                            "MAIN.d, MAIN.i16, MAIN.st, MAIN.x3)\n",
                            kServerPort);
                std::printf("qxkepserver: control object on port %u, the same six symbols (connect status %u)\n",
                            kCtrlPort, connected);
                std::printf("qxkepserver: archive service on port %u, folder %s (retain mode %ld)\n",
                            qxtest::kLumArchivePort, archiveDir.c_str(), retainMode);
                std::printf("qxkepserver: stub ports 1, 100, 110, 131\n");
                std::printf("qxkepserver: listening on 127.0.0.1:%u\n", listening);
                // Nobody would learn where it listens: serving on would be silent.
                status = Written();
                if (status == 0) {
                    int signal = 0;
                    sigwait(&stop, &signal);
                }
                host.lum.StopLoopback();
            }
            running = false;
            if (checker.joinable()) checker.join();
        }
        serverPort.Close();
        server.DeleteWatchTables();
        ctrl.Disconnect();
        ctrl.Close();
    }
    QxSetCurrentCtrlBase(nullptr);
    QxMemSetHostAllocator(nullptr, nullptr);
    if (status == 0) {
        std::printf("qxkepserver: stopped\n");
        // A reader that went away needs no closing line; anything else that
        // cuts it short is said.
        errno = 0;
        if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && errno != EPIPE) {
            std::fprintf(stderr, "qxkepserver: cannot write its closing line to standard output: %s\n",
                         std::strerror(errno != 0 ? errno : EIO));
            status = kCannotStart;
        }
    }
    return status;
}
