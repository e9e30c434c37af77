// Fork children that keep what they inherited while the parent looks at the
// files they share, a second thread for a parent that forks beside one, and
// what a folder holds, to tell whether a child touched it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace qxlearned {

// A fork child that ran f (did: f answered true) and lives on, keeping all
// it holds, until Let (or the end of this).
class HeldChild {
public:
    explicit HeldChild(const std::function<bool()>& f) {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return;
        std::fflush(nullptr);
        child_ = fork();
        if (child_ == 0) {
            alarm(60);
            char ok = f() ? 1 : 0;
            if (write(ready_[1], &ok, 1) != 1 || read(done_[0], &ok, 1) != 1) _exit(1);
            _exit(0);
        }
        char ok = 0;
        did = child_ > 0 && read(ready_[0], &ok, 1) == 1 && ok == 1;
    }
    ~HeldChild() { Let(); }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    void Let() {
        char ok = 0;
        if (child_ > 0 && write(done_[1], &ok, 1) == 1) waitpid(child_, nullptr, 0);
        child_ = -1;
        for (int* fd : {&ready_[0], &ready_[1], &done_[0], &done_[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
    bool did = false;

private:
    pid_t child_ = -1;
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
};

// A thread of this process asleep on a pipe from its start to the end of this.
class AsleepThread {
public:
    AsleepThread() {
        if (pipe(wake_) != 0) return;
        thread_ = std::thread([fd = wake_[0]] {
            char c;
            while (read(fd, &c, 1) > 0) {
            }
        });
    }
    ~AsleepThread() {
        if (wake_[1] >= 0) close(wake_[1]);
        if (thread_.joinable()) thread_.join();
        if (wake_[0] >= 0) close(wake_[0]);
    }
    AsleepThread(const AsleepThread&) = delete;
    AsleepThread& operator=(const AsleepThread&) = delete;

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Each file of a folder by name, with its bytes.
inline std::map<std::string, std::string> FolderContents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return files;
}

// What changed from one FolderContents to another, file by file; "" for nothing.
inline std::string FilesChanged(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
    std::string said;
    for (const auto& [name, bytes] : before) {
        const auto now = after.find(name);
        if (now == after.end()) said += name + " gone; ";
        else if (now->second != bytes) said += name + " changed; ";
    }
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) said += name + " made; ";
    return said;
}

}  // namespace qxlearned
