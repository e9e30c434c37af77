// Whether a process holds a file open, for tests that act while it does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace heldfile {

// Waits until one of the process's descriptors leads to the file, as an
// output's does to a FIFO it waits on for a reader. False when the process
// ended first, or after the watchdog's time.
inline bool Holds(pid_t pid, const std::filesystem::path& file, int seconds = 20) {
    struct stat want;
    if (stat(file.c_str(), &want) != 0) return false;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code failed;
        for (const auto& e : std::filesystem::directory_iterator(fds, failed)) {
            struct stat st;
            if (stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
        }
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace heldfile
