// usbboard check --all on virtual boards, as a script runs it: a process
// started and waited for, its time from the spawn to its exit.
//  - 31 boards, each with a command that gets no answer (the read waits
//    out its 1 s time-out), against one such board: side by side, the 31
//    time-outs overlap.
//  - 31 healthy boards, and 1, against a raw libusb program (this one, with
//    --raw) that makes the check's exchanges with a thread per board, as the
//    check does its boards side by side; the rounds on 31 and on 1 board
//    take turns, so that the machine's load falls on both alike.
//
//   bench_cli [--table=PATH] [--rounds=N] [--timeout-rounds=N]
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "VirtualBus.h"

#include <libusb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int MaxBoards = vboard::VirtualBus::MaxBoards;

double Now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds from the spawn to the exit of `argv`; the bench stops if its
// exit status is not `status`.
double Run(const char* const* argv, int status) {
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "bench_cli: posix_spawn %s: %s\n", argv[0], std::strerror(errno));
        std::exit(1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    const double ms = Now() - start;
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != status) {
        std::fprintf(stderr, "bench_cli: %s exited %d, want %d\n", argv[0],
                     WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, status);
        std::exit(1);
    }
    return ms;
}

// `usbboard check --all --quiet`.
double Check(int status) {
    const char* argv[] = {BENCH_USBBOARD, "check", "--all", "--quiet", nullptr};
    return Run(argv, status);
}

// This program with --raw.
double RawProgram() {
    static std::string self = [] {
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    }();
    const char* argv[] = {self.c_str(), "--raw", nullptr};
    return Run(argv, 0);
}

void Exchange(libusb_device_handle* h, const std::uint8_t* request, int length, int reply) {
    std::array<std::uint8_t, Board::MaxPacketSize> in{};
    int moved = 0;
    if (libusb_bulk_transfer(h, Board::EndpointOut, const_cast<std::uint8_t*>(request), length,
                             &moved, Board::TimeoutMs) != 0 ||
        (reply > 0 && (libusb_bulk_transfer(h, Board::EndpointIn, in.data(), in.size(), &moved,
                                            Board::TimeoutMs) != 0 ||
                       moved != reply))) {
        std::fputs("bench_cli: a raw exchange failed\n", stderr);
        std::exit(1);
    }
}

// The check's exchanges on raw libusb: a context and a device list, then per
// board, each on a thread of its own, an open and claim, the serial string,
// the version and data exchanges, LED 3 on and off.
void Raw() {
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::array<std::uint8_t, Board::TestPacketLength> data{Board::CmdWriteReadData,
                                                           Board::TestDataBytes};
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        data[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    const std::uint8_t version[] = {Board::CmdReadVersion, Board::VersionBytes};
    const std::uint8_t on[] = {Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOn};
    const std::uint8_t off[] = {Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOff};
    auto board = [&](libusb_device* device, const libusb_device_descriptor& d) {
        libusb_device_handle* h = nullptr;
        if (libusb_open(device, &h) != 0 || libusb_claim_interface(h, Board::Interface) != 0) {
            std::fputs("bench_cli: a raw open failed\n", stderr);
            std::exit(1);
        }
        // The serial string, which the report names each board by.
        std::array<unsigned char, 256> serial{};
        if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial.data(), serial.size()) <=
            0) {
            std::fputs("bench_cli: a raw serial read failed\n", stderr);
            std::exit(1);
        }
        Exchange(h, version, sizeof version, Board::VersionReplyLength);
        Exchange(h, data.data(), data.size(), Board::TestPacketLength);
        Exchange(h, on, sizeof on, 0);
        Exchange(h, off, sizeof off, 0);
        libusb_release_interface(h, Board::Interface);
        libusb_close(h);
    };
    std::vector<std::thread> threads;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == Board::VendorId && d.idProduct == Board::ProductId) {
            threads.emplace_back(board, list[i], d);
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
}

int Option(int argc, char** argv, const char* name, int fallback) {
    const std::size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            return std::atoi(argv[i] + length + 1);
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--raw") == 0) {
        Raw(); // on the boards of the bench that started it
        return 0;
    }
    const std::string table = bench::TakeTableOption(argc, argv);
    const int rounds = Option(argc, argv, "--rounds", 40);
    const int timeoutRounds = Option(argc, argv, "--timeout-rounds", 5);

    vboard::VirtualBus bus(MaxBoards);
    std::vector<double> healthy31, raw31, healthy1, raw1;
    for (int round = 0; round < rounds; ++round) {
        healthy31.push_back(Check(0));
        raw31.push_back(RawProgram());
        for (int b = 1; b < MaxBoards; ++b) {
            bus.unplug(b);
        }
        healthy1.push_back(Check(0));
        raw1.push_back(RawProgram());
        for (int b = 1; b < MaxBoards; ++b) {
            bus.plug(b);
        }
    }
    for (int b = 1; b < MaxBoards; ++b) {
        bus.unplug(b);
    }

    for (int b = 0; b < MaxBoards; ++b) {
        bus.setFault(b, vboard::Fault::NoReply, vboard::FaultMode::Always);
    }
    std::vector<double> late31, late1;
    for (int round = 0; round < timeoutRounds; ++round) {
        for (int b = 1; b < MaxBoards; ++b) {
            bus.plug(b);
        }
        late31.push_back(Check(1));
        for (int b = 1; b < MaxBoards; ++b) {
            bus.unplug(b);
        }
        late1.push_back(Check(1));
    }

    bench::WriteRows(
        table, {bench::Compare("usbboard check --all: 31 boards, one unanswered command each (1 s "
                               "time-out), against 1 such board",
                               "ms", late31, late1, 1.5),
                bench::Compare("usbboard check --all: 31 healthy boards, against a raw libusb "
                               "program making their exchanges with a thread per board",
                               "ms", healthy31, raw31, 1.0),
                bench::Compare("… 1 healthy board, against the raw program on it", "ms", healthy1,
                               raw1, 1.0),
                bench::Compare("… 31 healthy boards against 1 healthy board", "ms", healthy31,
                               healthy1, -1)});
    return 0;
}
