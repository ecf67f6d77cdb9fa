// usbboard check --all on virtual boards, as a script runs it: a process
// started and waited for, its time from the spawn to its exit.
//  - 31 boards, each with a command that gets no answer (the read waits
//    out its 1 s time-out), against one such board: side by side, the 31
//    time-outs overlap.
//  - 31 healthy boards, and 1, against a raw libusb program that makes the
//    same exchanges with a thread per board (bench_cli_raw), started the
//    same way: the bus's own cost for them. The 31-board and 1-board rounds
//    alternate.
//  - `usbboard list` per board (31 boards less 1, over 30), against raw
//    libusb listing the bus once and opening each board for its serial, in
//    this process; in the same rounds.
//
//   bench_cli [--table=PATH] [--rounds=N] [--timeout-rounds=N]
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "VirtualBus.h"

#include <libusb.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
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

// Milliseconds from the spawn to the exit of `program`; the bench stops if
// its exit status is not `status`.
double Spawn(const char* program, const char* const* argv, int status) {
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "bench_cli: posix_spawn %s: %s\n", program, std::strerror(errno));
        std::exit(1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    const double ms = Now() - start;
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != status) {
        std::fprintf(stderr, "bench_cli: %s exited %d, want %d\n", program,
                     WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, status);
        std::exit(1);
    }
    return ms;
}

double Check(int status) {
    const char* argv[] = {BENCH_USBBOARD, "check", "--all", "--quiet", nullptr};
    return Spawn(BENCH_USBBOARD, argv, status);
}

double List() {
    const char* argv[] = {BENCH_USBBOARD, "list", "--quiet", nullptr};
    return Spawn(BENCH_USBBOARD, argv, 0);
}

// What `usbboard list` tells, on raw libusb in this process: a context and
// one device list, then each board opened for its serial string.
double RawList() {
    const double start = Now();
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor != Board::VendorId || d.idProduct != Board::ProductId) {
            continue;
        }
        libusb_device_handle* h = nullptr;
        std::array<unsigned char, 256> serial{};
        if (libusb_open(list[i], &h) != 0 ||
            libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial.data(), serial.size()) <=
                0) {
            std::fputs("bench_cli: a raw serial read failed\n", stderr);
            std::exit(1);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return Now() - start;
}

// The same exchanges by a raw libusb program, a thread per board.
double Raw() {
    const char* argv[] = {BENCH_CLI_RAW, nullptr};
    return Spawn(BENCH_CLI_RAW, argv, 0);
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
    // Healthy: rounds of 31 boards and of 1, in turn (which comes first
    // alternates), each a pair of usbboard and raw runs in ABBA order (BAAB
    // in every other round), so that drift falls on all four alike. The
    // first round is thrown away: it pays for the first loads from disk.
    struct Pairs {
        std::vector<double> check, raw, list, rawList;
    };
    Pairs healthy31, healthy1;
    const auto plugged = [&bus](int boards) {
        for (int b = 1; b < MaxBoards; ++b) {
            if (b < boards && !bus.plugged(b)) {
                bus.plug(b);
            } else if (b >= boards && bus.plugged(b)) {
                bus.unplug(b);
            }
        }
    };
    for (int round = 0; round <= rounds; ++round) {
        const bool swapped = round % 2 == 1;
        for (const int boards : swapped ? std::array{1, MaxBoards} : std::array{MaxBoards, 1}) {
            plugged(boards);
            double check = 0;
            double raw = 0;
            double list = 0;
            double rawList = 0;
            for (int i = 0; i < 4; ++i) {
                // ABBA: 0 and 3 one side, 1 and 2 the other.
                if ((i == 0 || i == 3) != swapped) {
                    check += Check(0) / 2;
                    list += List() / 2;
                } else {
                    raw += Raw() / 2;
                    rawList += RawList() / 2;
                }
            }
            if (round > 0) {
                Pairs& p = boards == 1 ? healthy1 : healthy31;
                p.check.push_back(check);
                p.raw.push_back(raw);
                p.list.push_back(list);
                p.rawList.push_back(rawList);
            }
        }
    }
    plugged(1);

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
         bench::ComparePaired("usbboard check --all: 31 healthy boards, against a raw libusb "
                              "program with a thread per board making the same exchanges",
                              "ms", healthy31.check, healthy31.raw, 1.0),
         bench::ComparePaired("usbboard check --all: 1 healthy board, against the same raw "
                              "program on 1 board",
                              "ms", healthy1.check, healthy1.raw, 1.0),
         bench::ComparePaired("… 31 healthy boards against 1 healthy board", "ms", healthy31.check,
                              healthy1.check, -1),
         bench::ComparePaired("… the raw program: 31 boards against 1", "ms", healthy31.raw,
                              healthy1.raw, -1),
         bench::ComparePaired("usbboard list, per board (31 boards less 1, over 30), against raw "
                              "libusb listing the bus once and opening each board for its serial",
                              "ms", PerBoard(healthy31.list, healthy1.list),
                              PerBoard(healthy31.rawList, healthy1.rawList), 1.1)});
    return 0;
}
