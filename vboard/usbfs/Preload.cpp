// Getting the process under the two preload libraries the virtual bus needs:
// umockdev's, which redirects /sys and /dev and forwards the node's ioctls to
// the testbed, and ours, which refuses opens for the no-access fault.
#include "Core.h"
#include "ShimPath.h"
#include "VirtualBus.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vboard {

namespace {

constexpr const char* UmockdevPreload = "libumockdev-preload.so.0";
constexpr const char* ReexecMarker = "VBOARD_REEXEC";

bool loaded(const char* library) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);
    return true;
}

} // namespace

bool preloaded() {
    return ::dlsym(RTLD_DEFAULT, "vboard_preload_active") != nullptr && loaded(UmockdevPreload);
}

std::string preloadValue() {
    return detail::shimPath() + ":" + UmockdevPreload;
}

void ensurePreloaded(int argc, char** argv) {
    (void)argc;
    if (preloaded()) {
        ::unsetenv(ReexecMarker);
        // umockdev's preload sleeps (usleep(0)) after every emulated ioctl;
        // with the default 50 us slack that is most of an exchange's time.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Under the launcher, or started by a process with a bus, the boards
        // are already there; a VirtualBus made later gets a testbed of its own.
        if (std::getenv("UMOCKDEV_DIR") == nullptr) {
            detail::Core::get();
        }
        return;
    }
    if (std::getenv(ReexecMarker) != nullptr) {
        const char* preload = std::getenv("LD_PRELOAD");
        std::fprintf(stderr, "vboard: the preload libraries did not load (LD_PRELOAD=%s)\n",
                     preload != nullptr ? preload : "");
        std::_Exit(127);
    }
    std::string value = preloadValue();
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
        value += std::string(":") + old;
    }
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    ::setenv(ReexecMarker, "1", 1);
    // A sanitizer build links the ASan runtime into the executable (see the
    // top CMakeLists.txt), which comes ahead of every preloaded library, so
    // nothing here has to put it first, nor keep it from lsusb and the like.
    // A shared runtime would come after these libraries, where calls reach
    // their interposers before its own; ASan refuses to start then, and that
    // check is left on.
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "vboard: cannot re-execute %s: %s\n", argv[0], std::strerror(errno));
    std::_Exit(127);
}

} // namespace vboard
