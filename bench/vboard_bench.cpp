// Figures of the virtual board as a libusb program meets it:
//  - one exchange, a 2-byte write and a 4-byte read (firmware version), and a
//    50-byte echo: median, 10th and 90th percentile over N runs;
//  - libusb_init + libusb_get_device_list + libusb_open, median over 100;
//  - CPU used while a read waits out its 1 s time-out;
//  - a second handle's claim, refused while the first holds the interface,
//    and a claim right after the holder's close, median over 200.
//
//   vboard_bench [--full-speed] [N]  bus and client in this process
//   vboard [--timing full-speed] -- vboard_bench --external [N]
//                                    client here, bus in the launcher
#include "BoardProtocol.h"
#include "VirtualBus.h"

#include <libusb.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
    double p10, median, p90;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    return {at(0.1), at(0.5), at(0.9)};
}

libusb_device_handle* openBoard(libusb_context* ctx) {
    libusb_device_handle* h =
        libusb_open_device_with_vid_pid(ctx, Board::VendorId, Board::ProductId);
    if (h == nullptr || libusb_claim_interface(h, Board::Interface) != 0) {
        std::fprintf(stderr, "vboard_bench: cannot open and claim the board\n");
        std::exit(1);
    }
    return h;
}

bool exchange(libusb_device_handle* h, std::vector<unsigned char> request, int readSize) {
    unsigned char reply[64];
    int moved = 0;
    return libusb_bulk_transfer(h, Board::EndpointOut, request.data(),
                                static_cast<int>(request.size()), &moved, 1000) == 0 &&
           libusb_bulk_transfer(h, Board::EndpointIn, reply, readSize, &moved, 1000) == 0;
}

Stats timeExchanges(libusb_device_handle* h, const std::vector<unsigned char>& request,
                    int readSize, long runs) {
    for (int i = 0; i < 50; ++i) {
        exchange(h, request, readSize);
    }
    std::vector<double> t;
    for (long i = 0; i < runs; ++i) {
        auto start = Clock::now();
        if (!exchange(h, request, readSize)) {
            std::fprintf(stderr, "vboard_bench: exchange failed\n");
            std::exit(1);
        }
        t.push_back(us(Clock::now() - start));
    }
    return stats(t);
}

double cpuSeconds(pid_t pid) {
    if (pid == 0) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    // utime and stime are fields 14 and 15 of /proc/PID/stat, after the ")".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    char* p = line.data() + close + 2;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        unsigned long long v = std::strtoull(p, &p, 10);
        if (*p == ' ') {
            ++p;
        }
        if (field == 14) {
            utime = v;
        } else if (field == 15) {
            stime = v;
        }
        if (field == 3) { // the state is a letter
            p = std::strchr(line.data() + close + 2, ' ') + 1;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    bool external = false;
    bool fullSpeed = false;
    long runs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--external") == 0) {
            external = true;
        } else if (std::strcmp(argv[i], "--full-speed") == 0) {
            fullSpeed = true;
        } else {
            runs = std::max(10L, std::strtol(argv[i], nullptr, 10));
        }
    }
    if (fullSpeed && external) {
        std::fprintf(stderr, "vboard_bench: with --external, the launcher's --timing sets it\n");
        return 2;
    }
    if (fullSpeed) {
        vboard::VirtualBus::setTiming(vboard::Timing::FullSpeed);
    }
    std::unique_ptr<vboard::VirtualBus> bus;
    if (!external) {
        bus = std::make_unique<vboard::VirtualBus>(1);
    }

    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    libusb_device_handle* h = openBoard(ctx);
    const std::vector<unsigned char> version{Board::CmdReadVersion, Board::VersionBytes};
    std::vector<unsigned char> echo{Board::CmdWriteReadData, Board::TestDataBytes};
    for (unsigned char i = 0; i < Board::TestDataBytes; ++i) {
        echo.push_back(i);
    }
    Stats v = timeExchanges(h, version, static_cast<int>(Board::VersionReplyLength), runs);
    Stats e = timeExchanges(h, echo, static_cast<int>(Board::TestPacketLength), runs);

    // A read with nothing to come, waiting out its time-out.
    const pid_t testbed = external ? getppid() : 0;
    double cpu0 = cpuSeconds(0) + (external ? cpuSeconds(testbed) : 0);
    auto wall0 = Clock::now();
    unsigned char buf[64];
    int moved = 0;
    int rc = libusb_bulk_transfer(h, Board::EndpointIn, buf, sizeof buf, &moved, 1000);
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    double cpu = cpuSeconds(0) + (external ? cpuSeconds(testbed) : 0) - cpu0;

    std::vector<double> refused;
    std::vector<double> taken;
    for (int i = 0; i < 200; ++i) {
        libusb_device_handle* second =
            libusb_open_device_with_vid_pid(ctx, Board::VendorId, Board::ProductId);
        auto start = Clock::now();
        int busy = libusb_claim_interface(second, Board::Interface);
        refused.push_back(us(Clock::now() - start));
        libusb_close(h);
        start = Clock::now();
        int claimed = libusb_claim_interface(second, Board::Interface);
        taken.push_back(us(Clock::now() - start));
        if (busy != LIBUSB_ERROR_BUSY || claimed != 0) {
            std::fprintf(stderr, "vboard_bench: claims answered %s, %s\n", libusb_error_name(busy),
                         libusb_error_name(claimed));
            return 1;
        }
        h = second;
    }
    Stats cr = stats(refused);
    Stats ct = stats(taken);
    libusb_close(h);
    libusb_exit(ctx);

    std::vector<double> opens;
    for (int i = 0; i < 100; ++i) {
        auto start = Clock::now();
        libusb_context* c = nullptr;
        libusb_init(&c);
        libusb_device** list = nullptr;
        libusb_get_device_list(c, &list);
        libusb_device_handle* oh =
            libusb_open_device_with_vid_pid(c, Board::VendorId, Board::ProductId);
        opens.push_back(us(Clock::now() - start));
        libusb_free_device_list(list, 1);
        if (oh != nullptr) {
            libusb_close(oh);
        }
        libusb_exit(c);
    }
    Stats o = stats(opens);

    // The launcher's process knows its timing; asking here would make a testbed.
    const char* timing = external ? "the launcher's"
                         : vboard::VirtualBus::timing() == vboard::Timing::FullSpeed ? "full-speed"
                                                                                     : "fast";
    std::printf("virtual board, %s, %s timing, %ld exchanges each\n",
                external ? "bus in the launcher" : "bus in this process", timing, runs);
    std::printf("  write 2 + read 4 bytes:   median %7.1f us  (p10 %.1f, p90 %.1f)\n", v.median,
                v.p10, v.p90);
    std::printf("  write 50 + read 50 bytes: median %7.1f us  (p10 %.1f, p90 %.1f)\n", e.median,
                e.p10, e.p90);
    std::printf("  init + list + open:       median %7.1f us  (p10 %.1f, p90 %.1f)\n", o.median,
                o.p10, o.p90);
    std::printf("  claim, refused (busy):    median %7.1f us  (p10 %.1f, p90 %.1f)\n", cr.median,
                cr.p10, cr.p90);
    std::printf("  claim after holder closes: median %6.1f us  (p10 %.1f, p90 %.1f)\n", ct.median,
                ct.p10, ct.p90);
    std::printf("  read waiting %.2f s (%s): %.1f ms CPU, %.1f%% of a core%s\n", wall,
                libusb_error_name(rc), cpu * 1e3, 100 * cpu / wall,
                external ? " (client and launcher)" : "");
    return 0;
}
