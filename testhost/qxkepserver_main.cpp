// qxkepserver: the test host's router with its loopback bridge, so protocol
// clients outside the process (testhost/kepclient.py) reach the ports served
// here: a default Kep server on port 851. It runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/protocol/kepportserver.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"

namespace {

constexpr uint16_t kDefaultPort = 47100;
constexpr uint16_t kServerPort = 851;

int Usage(std::FILE* to, int code) {
    std::fprintf(to, "usage: qxkepserver [--port N]   listen on 127.0.0.1:N (default %u; 0: a free port)\n",
                 kDefaultPort);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    long port = kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) return Usage(stderr, 2);
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return Usage(stdout, 0);
        } else {
            return Usage(stderr, 2);
        }
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    qxtest::TestHost host;
    // Frames of the server come from the host's allocator, as in a real host.
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    CKepPortServer kep(kServerPort, "KEPSERVER");
    const HRESULT opened = kep.Open(&host.server);
    if (QX_FAILED(opened)) {
        std::fprintf(stderr, "qxkepserver: cannot open port %u (0x%08X)\n", kServerPort,
                     static_cast<unsigned>(opened));
        return 1;
    }
    const uint16_t listening = host.lum.ListenLoopback(static_cast<uint16_t>(port));
    if (listening == 0) {
        std::fprintf(stderr, "qxkepserver: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    std::printf("qxkepserver: net id 127.0.0.1.1.1, server port %u (default Kep server)\n", kServerPort);
    std::printf("qxkepserver: stub ports 1, 100, 110, 131, 10000\n");
    std::printf("qxkepserver: listening on 127.0.0.1:%u\n", listening);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    host.lum.StopLoopback();
    kep.Close();
    QxMemSetHostAllocator(nullptr, nullptr);
    std::printf("qxkepserver: stopped\n");
    return 0;
}
