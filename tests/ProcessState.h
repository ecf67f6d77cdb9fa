// What this process holds open and how much memory it occupies, read from
// /proc/self: the leak checks of the tests on the virtual board.
//
// The virtual board's server side runs in the same process, and it notices a
// closed client descriptor a moment after the client closed it, so the fd
// count settles rather than drops at once: compare with WaitForFdCount.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace ProcessState {

// Every open descriptor with what it refers to, the listing's own excepted.
inline std::map<int, std::string> OpenFds() {
    std::map<int, std::string> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(e->d_name);
        if (fd == own) {
            continue;
        }
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
    }
    ::closedir(dir);
    return fds;
}

inline std::size_t FdCount() {
    return OpenFds().size();
}

// Descriptors open on `node` (a board's /dev/bus/usb/BBB/DDD): umockdev
// redirects the node into its testbed directory, so the target ends with it.
inline std::size_t FdsOn(const std::string& node) {
    std::size_t n = 0;
    for (const auto& [fd, target] : OpenFds()) {
        if (!node.empty() && target.size() >= node.size() &&
            target.compare(target.size() - node.size(), node.size(), node) == 0) {
            ++n;
        }
    }
    return n;
}

// Waits up to `limit` for the count to come back to `expected`; returns the
// last count seen.
inline std::size_t WaitForFdCount(std::size_t expected,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t n = FdCount();
    while (n != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = FdCount();
    }
    return n;
}

// The listing, one descriptor a line, for a failure message.
inline std::string Describe(const std::map<int, std::string>& fds) {
    std::string s;
    for (const auto& [fd, target] : fds) {
        s += std::to_string(fd) + " -> " + target + "\n";
    }
    return s;
}

// What changed from `before` to `after`: "+fd -> target" for a descriptor
// opened since, "-fd -> target" for one closed.
inline std::string Diff(const std::map<int, std::string>& before,
                        const std::map<int, std::string>& after) {
    std::string s;
    for (const auto& [fd, target] : before) {
        auto it = after.find(fd);
        if (it == after.end() || it->second != target) {
            s += "-" + std::to_string(fd) + " -> " + target + "\n";
        }
    }
    for (const auto& [fd, target] : after) {
        auto it = before.find(fd);
        if (it == before.end() || it->second != target) {
            s += "+" + std::to_string(fd) + " -> " + target + "\n";
        }
    }
    return s;
}

// Resident set size in KiB (VmRSS), 0 when it cannot be read.
inline long ResidentKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return 0;
    }
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kib;
}

} // namespace ProcessState
