// Hands the fuzzer's bytes to a reader as a file: one scratch file per process
// and extension, on a memory file system when there is one.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qxfuzz {

inline const char* ScratchFile(const char* extension) {
    static std::string path;
    if (path.empty()) {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/qxfuzz-" + std::to_string(getpid()) + extension;
        std::atexit([] { std::remove(path.c_str()); });
    }
    return path.c_str();
}

inline const char* AsFile(const char* extension, const uint8_t* data, size_t size) {
    const char* path = ScratchFile(extension);
    FILE* f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

}  // namespace qxfuzz
