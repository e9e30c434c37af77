// The file a dynamic loader's name of a loaded object stands for.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

// A name through a descriptor of this process (/proc/self/fd/N, or
// /proc/self/fd/N/... for a file in the folder it holds: how the test host
// loads a library it checked) is the path that descriptor names at this
// moment, the rest of the name after it, made in buffer; any other name, or
// one whose descriptor names nothing now, is itself.
inline const char* LoadedFile(const char* name, char (&buffer)[PATH_MAX]) noexcept {
    constexpr char kOwn[] = "/proc/self/fd/";
    constexpr size_t kOwnSize = sizeof kOwn - 1;
    if (!name || std::strncmp(name, kOwn, kOwnSize) != 0) return name;
    const size_t digits = std::strspn(name + kOwnSize, "0123456789");
    const char* rest = name + kOwnSize + digits;
    if (digits == 0 || digits > 10 || (*rest != '\0' && *rest != '/')) return name;
    char link[kOwnSize + 11];
    std::memcpy(link, name, kOwnSize + digits);
    link[kOwnSize + digits] = '\0';
    const ssize_t n = ::readlink(link, buffer, PATH_MAX);
    const size_t more = std::strlen(rest);
    if (n <= 0 || static_cast<size_t>(n) + more >= PATH_MAX) return name;
    std::memcpy(buffer + n, rest, more + 1);
    return buffer;
}
