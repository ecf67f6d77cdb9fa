// uevents sent by the bus itself rather than by umockdev, whose sender aborts
// the whole process when one listener's queue is full.
#include "Uevents.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vboard::detail {

namespace {

constexpr char Magic[] = "libudev";
constexpr std::uint32_t MagicNumber = 0xfeedcafe;

// As libudev's struct udev_monitor_netlink_header.
struct Header {
    char prefix[8];
    std::uint32_t magic; // network order
    std::uint32_t headerSize;
    std::uint32_t propertiesOff;
    std::uint32_t propertiesLen;
    std::uint32_t subsystemHash; // network order
    std::uint32_t devtypeHash;   // network order
    std::uint32_t tagBloomHi;
    std::uint32_t tagBloomLo;
};
static_assert(sizeof(Header) == 40);

std::string readLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash != nullptr ? slash + 1 : buf;
}

} // namespace

// MurmurHash2 with seed 0, as libudev hashes what a monitor filters on.
std::uint32_t Uevents::hash(std::string_view text) {
    constexpr std::uint32_t m = 0x5bd1e995;
    std::uint32_t h = static_cast<std::uint32_t>(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t len = text.size();
    while (len >= 4) {
        std::uint32_t k =
            p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= static_cast<std::uint32_t>(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<std::uint32_t>(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

std::vector<std::uint8_t> Uevents::message(const std::string& syspath, const char* action,
                                           std::uint64_t seqnum) const {
    std::ifstream file(root_ + syspath + "/uevent");
    if (!file) {
        return {};
    }
    const std::string subsystem = readLink(root_ + syspath + "/subsystem");
    std::string devtype;
    std::string props;
    auto add = [&](const std::string& line) {
        props += line;
        props += '\0';
    };
    add(std::string("ACTION=") + action);
    add("DEVPATH=" + syspath.substr(std::strlen("/sys")));
    if (!subsystem.empty()) {
        add("SUBSYSTEM=" + subsystem);
    }
    add("SEQNUM=" + std::to_string(seqnum));
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) {
            continue;
        }
        if (line.rfind("DEVTYPE=", 0) == 0) {
            devtype = line.substr(std::strlen("DEVTYPE="));
        }
        add(line);
    }
    Header h{};
    std::memcpy(h.prefix, Magic, sizeof Magic);
    h.magic = htonl(MagicNumber);
    h.headerSize = sizeof h;
    h.propertiesOff = sizeof h;
    h.propertiesLen = static_cast<std::uint32_t>(props.size());
    h.subsystemHash = subsystem.empty() ? 0 : htonl(hash(subsystem));
    h.devtypeHash = devtype.empty() ? 0 : htonl(hash(devtype));
    std::vector<std::uint8_t> out(sizeof h + props.size());
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, props.data(), props.size());
    return out;
}

void Uevents::send(const std::string& syspath, const char* action) {
    const std::vector<std::uint8_t> msg = message(syspath, action, ++seqnum_);
    DIR* dir = msg.empty() ? nullptr : ::opendir(root_.c_str());
    if (dir == nullptr) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    while (fd >= 0) {
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            break;
        }
        if (std::string_view(e->d_name).substr(0, ListenerPrefix.size()) != ListenerPrefix) {
            continue;
        }
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        const std::string path = root_ + "/" + e->d_name;
        if (path.size() >= sizeof to.sun_path) {
            continue;
        }
        std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
        // Never waits: a full queue costs that listener this event alone.
        if (::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
            errno == ECONNREFUSED) {
            ::unlink(path.c_str()); // its listener is gone
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace vboard::detail
