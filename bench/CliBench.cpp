// usbboard check --all on virtual boards, as a script runs it: a process
// started and waited for, its time from the spawn to its exit.
//  - 31 boards, each with a command that gets no answer (the read waits
//    out its 1 s time-out), against one such board: side by side, the 31
//    time-outs overlap.
//  - 31 healthy boards, against the same exchanges made one board after
//    another by raw libusb in this process: the bus's own cost for them.
//  - `usbboard list` per board (31 boards less 1, over 30), against raw
//    libusb listing the bus once and opening each board for its serial.
//
//   bench_cli [--table=PATH] [--rounds=N] [--timeout-rounds=N]
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "VirtualBus.h"

#include <libusb.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int MaxBoards = vboard::VirtualBus::MaxBoards;

double Now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds from the spawn to the exit of `usbboard check --all --quiet`
// (`usbboard list --quiet` with `list`); the bench stops if its exit status
// is not `status`.
double Check(int status, bool list = false) {
    const char* check[] = {BENCH_USBBOARD, "check", "--all", "--quiet", nullptr};
    const char* survey[] = {BENCH_USBBOARD, "list", "--quiet", nullptr};
    const char** argv = list ? survey : check;
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawn(&pid, BENCH_USBBOARD, nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        std::perror("bench_cli: posix_spawn " BENCH_USBBOARD);
        std::exit(1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    const double ms = Now() - start;
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != status) {
        std::fprintf(stderr, "bench_cli: usbboard exited %d, want %d\n",
                     WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, status);
        std::exit(1);
    }
    return ms;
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

// The check's exchanges on every board, one after another, on raw libusb:
// a context and a device list, then per board an open and claim, the serial
// string, the version and data exchanges, LED 3 on and off. With `listOnly`
// what `usbboard list` tells: each board opened for its serial alone.
double Raw(bool listOnly = false) {
    const double start = Now();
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
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor != Board::VendorId || d.idProduct != Board::ProductId) {
            continue;
        }
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0 ||
            (!listOnly && libusb_claim_interface(h, Board::Interface) != 0)) {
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
        if (!listOnly) {
            Exchange(h, version, sizeof version, Board::VersionReplyLength);
            Exchange(h, data.data(), data.size(), Board::TestPacketLength);
            Exchange(h, on, sizeof on, 0);
            Exchange(h, off, sizeof off, 0);
            libusb_release_interface(h, Board::Interface);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return Now() - start;
}

// Per board: each round's 31-board figure less its 1-board one, over 30.
std::vector<double> PerBoard(const std::vector<double>& all, const std::vector<double>& one) {
    std::vector<double> out;
    for (std::size_t i = 0; i < all.size() && i < one.size(); ++i) {
        out.push_back((all[i] - one[i]) / (MaxBoards - 1));
    }
    return out;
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
    const std::string table = bench::TakeTableOption(argc, argv);
    const int rounds = Option(argc, argv, "--rounds", 40);
    const int timeoutRounds = Option(argc, argv, "--timeout-rounds", 5);

    vboard::VirtualBus bus(MaxBoards);
    std::vector<double> healthy31, raw31, healthy1, list31, rawList31, list1, rawList1;
    for (int round = 0; round < rounds; ++round) {
        healthy31.push_back(Check(0));
        raw31.push_back(Raw());
        list31.push_back(Check(0, true));
        rawList31.push_back(Raw(true));
    }
    for (int b = 1; b < MaxBoards; ++b) {
        bus.unplug(b);
    }
    for (int round = 0; round < rounds; ++round) {
        healthy1.push_back(Check(0));
        list1.push_back(Check(0, true));
        rawList1.push_back(Raw(true));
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
        table,
        {bench::Compare("usbboard check --all: 31 boards, one unanswered command each (1 s "
                        "time-out), against 1 such board",
                        "ms", late31, late1, 1.5),
         bench::Compare("usbboard check --all: 31 healthy boards, against their exchanges one "
                        "board after another on raw libusb in one process",
                        "ms", healthy31, raw31, 1.0),
         bench::Compare("… 31 healthy boards against 1 healthy board", "ms", healthy31, healthy1,
                        -1),
         bench::ComparePaired("usbboard list, per board (31 boards less 1, over 30), against raw "
                              "libusb listing the bus once and opening each board for its serial",
                              "ms", PerBoard(list31, list1), PerBoard(rawList31, rawList1), 1.1)});
    return 0;
}
