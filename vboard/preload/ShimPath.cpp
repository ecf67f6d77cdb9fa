#include "ShimPath.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vboard::detail {

namespace {

constexpr const char* ShimName = "libvboard_preload.so";

// The running program's folder, with a trailing slash; empty if unknown.
std::string programDir() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string dir(exe, static_cast<std::size_t>(n));
    return dir.erase(dir.rfind('/') + 1);
}

} // namespace

std::string shimPath() {
    if (const char* path = std::getenv("VBOARD_PRELOAD_LIB"); path != nullptr && *path != '\0') {
        return path;
    }
    // The launcher in the build tree is built beside the library.
    const std::string dir = programDir();
    if (std::string beside = dir + ShimName; !dir.empty() && ::access(beside.c_str(), R_OK) == 0) {
        return beside;
    }
#ifdef VBOARD_PRELOAD_LIB_FROM_BINDIR
    // Installed, wherever the prefix was moved to: nothing of the machine that
    // built it is looked up, so the build tree may be long gone.
    return (std::filesystem::path(dir) / VBOARD_PRELOAD_LIB_FROM_BINDIR).lexically_normal();
#else
    return VBOARD_PRELOAD_LIB_PATH;
#endif
}

} // namespace vboard::detail
