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
//
// Many clients, each a process of its own, on the launcher's boards; rows of
// bench/run's table (--table=PATH, else printed):
//   vboard -n 31 -- vboard_bench --clients [--table=PATH]
//     - 1,000 starts of a libusb program, 8 at a time: failures, and the time
//       per start against the same starts on the real bus, without the
//       launcher;
//     - 31 clients on the 31 boards side by side against one client on one
//       board, each 200 exchanges (the first board's client the same);
//     - the CPU of a 1 s waiting read while another process holds a finished,
//       unreaped transfer on the same board.
//   vboard --timing full-speed -- vboard_bench --pipelined [--table=PATH]
//     - echo packets of 64 bytes a millisecond with 8 OUT and 8 IN transfers
//       in flight, against the 8 a millisecond asked for.
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "VirtualBus.h"

#include <libusb.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// Times libusb calls against the virtual board in one of several modes that main picks from the
// arguments. The plain mode drives one board with blocking calls and prints percentiles; the two
// table modes time whole processes or asynchronous transfers and hand their rows to
// bench::WriteRows. Work for other processes is done by running this same executable again with
// --child and a role: spawnChild builds that command line, child carries it out, and reap turns
// the exit statuses into a count of failures. Several helpers end the whole program with status 1
// when a board or a child fails them, so their callers have no error to check.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
    double p10, median, p90;
};

// Takes its own copy because it sorts. A percentile is the sample at index q * (size - 1), rounded
// down, with no interpolation: of 1000 samples it picks indices 99, 499 and 899. The vector must
// not be empty, as size() - 1 would wrap around.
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
    // The || keeps a null handle from reaching the claim. Either failure ends the process, so what
    // is returned is an open handle that holds the interface.
    if (h == nullptr || libusb_claim_interface(h, Board::Interface) != 0) {
        std::fprintf(stderr, "vboard_bench: cannot open and claim the board\n");
        std::exit(1);
    }
    return h;
}

// The request comes by value because libusb takes a pointer to non-const bytes even for an OUT
// transfer. The && skips the read when the write failed. readSize must not exceed the 64 bytes of
// reply, and each transfer has its own time-out of 1000 ms.
bool exchange(libusb_device_handle* h, std::vector<unsigned char> request, int readSize) {
    unsigned char reply[64];
    int moved = 0;
    return libusb_bulk_transfer(h, Board::EndpointOut, request.data(),
                                static_cast<int>(request.size()), &moved, 1000) == 0 &&
           libusb_bulk_transfer(h, Board::EndpointIn, reply, readSize, &moved, 1000) == 0;
}

Stats timeExchanges(libusb_device_handle* h, const std::vector<unsigned char>& request,
                    int readSize, long runs) {
    // Fifty untimed exchanges come first, so that one-time costs of the first transfers stay out
    // of the samples. Their results are ignored; a board that does not answer is caught in the
    // timed loop.
    for (int i = 0; i < 50; ++i) {
        exchange(h, request, readSize);
    }
    std::vector<double> t;
    for (long i = 0; i < runs; ++i) {
        // The clock is read just before the exchange and again right after it succeeds, so a
        // sample holds the write, the read and the wait between them, but not the sorting that
        // comes later.
        auto start = Clock::now();
        if (!exchange(h, request, readSize)) {
            std::fprintf(stderr, "vboard_bench: exchange failed\n");
            std::exit(1);
        }
        t.push_back(us(Clock::now() - start));
    }
    return stats(t);
}

// CPU time, user and system together, that a process has used since it started; callers subtract
// two readings. A pid of 0 means this process and goes through getrusage, which counts in
// microseconds, while another process is read from /proc in the coarser clock ticks. A stat file
// that cannot be read gives 0.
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
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last ")"
    // is the one that ends it. In "123 (a b) S 1" that is index 8, and two further on, index 10,
    // is the state letter, field 3.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    char* p = line.data() + close + 2;
    unsigned long long utime = 0, stime = 0;
    // Each pass reads one number and steps over the blank after it, so p stands at the start of
    // the next field. Fields have to be walked in order, since their widths vary.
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
        // strtoull finds no digits in the letter and leaves p where it was, so this step moves it
        // past the blank to field 4. Without it each later pass would stop at the same letter and
        // both times would stay 0.
        if (field == 3) { // the state is a letter
            p = std::strchr(line.data() + close + 2, ' ') + 1;
        }
    }
    // Ticks over ticks per second give seconds: at 100 ticks a second, 30 user and 20 system ticks
    // are 0.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- Many clients -----------------------------------------------------------

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The board on root hub port `port`, opened and claimed; nullptr if not.
libusb_device_handle* openPort(libusb_context* ctx, int port) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    // The loop stops at the first board that could be opened and claimed. A negative n, libusb's
    // error return, skips it altogether, and the function returns nullptr.
    for (ssize_t i = 0; i < n && h == nullptr; ++i) {
        libusb_device_descriptor d{};
        // The order of the tests matters: ids and port are compared before anything is opened, and
        // the body runs only if the open worked but the claim did not. It then closes the handle
        // and clears h, so that the caller never gets an unclaimed board.
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == Board::VendorId &&
            d.idProduct == Board::ProductId && libusb_get_port_number(list[i]) == port &&
            libusb_open(list[i], &h) == 0 && libusb_claim_interface(h, Board::Interface) != 0) {
            libusb_close(h);
            h = nullptr;
        }
    }
    // The 1 also drops the list's reference to each device. The opened handle keeps a reference of
    // its own, so it stays usable after this.
    libusb_free_device_list(list, 1);
    return h;
}

// What a child of --clients does; its exit status says whether it could.
int child(const std::string& role, int count, int port) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        return 1;
    }
    int status = 0;
    if (role == "exchanges") {
        libusb_device_handle* h = openPort(ctx, port);
        const std::vector<unsigned char> version{Board::CmdReadVersion, Board::VersionBytes};
        for (int i = 0; i < count && h != nullptr; ++i) {
            status = exchange(h, version, static_cast<int>(Board::VersionReplyLength)) ? 0 : 1;
        }
        status = h == nullptr ? 1 : status;
        if (h != nullptr) {
            libusb_close(h);
        }
    } else if (role == "unreaped") {
        // GET_STATUS of the device needs no claim; it completes and is never reaped.
        libusb_device_handle* h =
            libusb_open_device_with_vid_pid(ctx, Board::VendorId, Board::ProductId);
        // A control transfer's buffer begins with the 8-byte setup packet and the data follow it,
        // hence the two extra bytes for the status that GET_STATUS returns.
        unsigned char setup[LIBUSB_CONTROL_SETUP_SIZE + 2] = {};
        libusb_fill_control_setup(setup, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, 2);
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_control_transfer(
            t, h, setup, [](libusb_transfer*) {}, nullptr, 1000);
        status = h != nullptr && libusb_submit_transfer(t) == 0 ? 0 : 1;
        // This byte tells the parent that the submission has been tried, so its measurement cannot
        // begin too early. It is written whether or not the submission worked.
        const char ready = 'r';
        ssize_t ignored = ::write(STDOUT_FILENO, &ready, 1);
        (void)ignored;
        char c = 0;
        // Blocks until the parent closes its end of the pipe. No libusb events are handled
        // meanwhile, and that is what keeps the finished transfer unreaped.
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        // Only now are events handled, for up to 100 ms, so that the transfer can be collected
        // before its handle is closed.
        libusb_cancel_transfer(t);
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
        libusb_close(h);
    }
    libusb_exit(ctx);
    return status;
}

// A child of this program; `env` its environment (nullptr: this one's).
pid_t spawnChild(const std::vector<std::string>& args, char** env = nullptr,
                 posix_spawn_file_actions_t* files = nullptr) {
    // The strings own the text and argv only points into them. The pointers are therefore taken
    // after the last insert, as a growing vector would move the strings and leave earlier pointers
    // dangling.
    std::vector<std::string> all{"/proc/self/exe", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", files, nullptr, argv.data(),
                    env != nullptr ? env : environ) != 0) {
        std::fprintf(stderr, "vboard_bench: cannot start a child\n");
        std::exit(1);
    }
    return pid;
}

// Waits for them all; how many failed.
int reap(const std::vector<pid_t>& pids) {
    int failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        failed += waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0
                      ? 0
                      : 1;
    }
    return failed;
}

// `total` starts, `together` at a a time: ms per start and failures.
std::pair<double, int> starts(int total, int together, char** env) {
    int failed = 0;
    const auto t0 = Clock::now();
    // Works in batches, and a new batch starts only when the whole previous one has been reaped.
    // With a total of 100, 8 at a time, that makes 12 batches of 8 and a last one of 4, which the
    // second condition of the inner loop cuts short.
    for (int done = 0; done < total; done += together) {
        std::vector<pid_t> pids;
        for (int i = 0; i < together && done + i < total; ++i) {
            pids.push_back(spawnChild({"start"}, env));
        }
        failed += reap(pids);
    }
    // Wall time shared out over the starts, not the life of one process: 100 starts in 400 ms give
    // 4 ms each, although up to 8 overlapped.
    return {ms(Clock::now() - t0) / total, failed};
}

// Wall time of `boards` clients on boards 1 .. `boards`, side by side.
double sideBySide(int boards, int exchanges) {
    std::vector<pid_t> pids;
    const auto t0 = Clock::now();
    for (int port = 1; port <= boards; ++port) {
        pids.push_back(spawnChild({"exchanges", std::to_string(exchanges), std::to_string(port)}));
    }
    // The clock stops only after the slowest client has ended. One failed client ends the
    // benchmark, since a board that did no work would make the time look shorter.
    if (reap(pids) != 0) {
        std::fprintf(stderr, "vboard_bench: a client on its own board failed\n");
        std::exit(1);
    }
    return ms(Clock::now() - t0);
}

// CPU of a 1 s read that waits, beside an unreaped transfer of another process.
double idleCpuMs(libusb_context* ctx) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
        std::exit(1);
    }
    // In the child, the pipes become standard input and output. It must also close its copy of
    // toChild's write end: while that stayed open, its read would not see the end of input when
    // the parent closes its own end, and reap would wait for ever.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, toChild[1]);
    posix_spawn_file_actions_addclose(&files, fromChild[0]);
    const pid_t pid = spawnChild({"unreaped"}, nullptr, &files);
    posix_spawn_file_actions_destroy(&files);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ready = 0;
    // Waits for the child's ready byte. The parent has closed its own copy of the write end, so a
    // child that dies early gives end of file here and not a hang.
    if (::read(fromChild[0], &ready, 1) != 1) {
        std::exit(1);
    }
    libusb_device_handle* h = openPort(ctx, 1);
    unsigned char buf[64];
    int moved = 0;
    // The readings bracket the blocking read alone and cover this process only, so the child's CPU
    // is not in the figure. The read is meant to run into its time-out, so its result is not
    // looked at.
    const double cpu0 = cpuSeconds(0);
    libusb_bulk_transfer(h, Board::EndpointIn, buf, sizeof buf, &moved, 1000);
    const double cpu = (cpuSeconds(0) - cpu0) * 1e3;
    libusb_close(h);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    reap({pid});
    return cpu;
}

// The environment without the launcher: the real bus, no preload.
std::vector<char*> realBusEnvironment() {
    // The entries are borrowed from environ, not copied, so the vector is good only while the
    // environment stays unchanged. The null at the end is what posix_spawn needs to find the end
    // of the list.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
            std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    return env;
}

int clients(const std::string& table) {
    std::vector<bench::Row> rows;
    std::vector<char*> real = realBusEnvironment();
    std::vector<double> ours;
    std::vector<double> bare;
    int failed = 0;
    int failedBare = 0;
    // Both sides are measured in each round, so a change in the machine's load during the run
    // falls on both alike. Ten rounds of 100 make the 1,000 starts of the row's text.
    for (int round = 0; round < 10; ++round) {
        auto [t, f] = starts(100, 8, nullptr);
        auto [tb, fb] = starts(100, 8, real.data());
        ours.push_back(t);
        bare.push_back(tb);
        failed += f;
        failedBare += fb;
    }
    bench::Row start = bench::Compare("1,000 starts of a libusb program, 8 at a time, per start: "
                                      "on the launcher, against the real bus",
                                      "ms", ours, bare, -1);
    rows.push_back(start);
    bench::Row fails;
    fails.figure = "… of those, libusb_init() failed";
    fails.value = std::to_string(failed);
    fails.baseline = std::to_string(failedBare);
    // Built so that any failure lands above the target of 1: no failures give 1, three give 4.
    // Failures on the real bus are shown as the baseline but do not enter the ratio.
    fails.ratio = failed == 0 ? 1 : 1 + failed;
    fails.target = 1; // none failed
    rows.push_back(fails);

    // Each port from 1 up to this number needs a board, or sideBySide ends the program. The row's
    // text below says 31 in words and does not follow this constant.
    const int boards = vboard::VirtualBus::MaxBoards;
    std::vector<double> many;
    std::vector<double> one;
    for (int round = 0; round < 5; ++round) {
        one.push_back(sideBySide(1, 200));
        many.push_back(sideBySide(boards, 200));
    }
    rows.push_back(bench::Compare("31 clients on 31 boards side by side, 200 exchanges each, "
                                  "against one client on one board",
                                  "ms", many, one, 1.5));

    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    std::vector<double> cpu;
    for (int round = 0; round < 3; ++round) {
        cpu.push_back(idleCpuMs(ctx));
    }
    libusb_exit(ctx);
    bench::Row idle;
    idle.figure = "CPU of a 1 s waiting read beside another process's unreaped transfer, "
                  "against the wait";
    idle.value = bench::Format(bench::Median(cpu), "ms");
    idle.baseline = "1000 ms";
    // Milliseconds of CPU over the 1000 ms of the wait, so 20 ms gives 0.02, and the target of
    // 0.05 stands for 50 ms.
    idle.ratio = bench::Median(cpu) / 1000;
    idle.target = 0.05;
    rows.push_back(idle);
    bench::WriteRows(table, rows);
    return 0;
}

// ---- Pipelined echo -------------------------------------------------------------

struct Pipeline {
    libusb_device_handle* h = nullptr;
    std::vector<unsigned char> echo;
    long echoes = 0;
    bool stop = false;
    int inFlight = 0;
    int outsInFlight = 0;
    bool failed = false;
};

// Once stopped, no OUT goes again, and the INs go on while an OUT is still
// queued, so that its echo is read and it ends.
void LIBUSB_CALL onPipelined(libusb_transfer* t) {
    auto* p = static_cast<Pipeline*>(t->user_data);
    const bool in = (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    --p->inFlight;
    p->outsInFlight -= in ? 0 : 1;
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        // Only the reads left once every write is done are cancelled.
        p->failed = p->failed || !(p->stop && in && t->status == LIBUSB_TRANSFER_CANCELLED);
        return;
    }
    if (in) {
        // Counted only when it is the echo of what went out.
        if (static_cast<std::size_t>(t->actual_length) != p->echo.size() ||
            !std::equal(p->echo.begin(), p->echo.end(), t->buffer)) {
            p->failed = true;
            return;
        }
        ++p->echoes;
    }
    if ((!p->stop || (in && p->outsInFlight > 0)) && libusb_submit_transfer(t) == 0) {
        ++p->inFlight;
        p->outsInFlight += in ? 0 : 1;
    }
}

int pipelined(const std::string& table) {
    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    Pipeline p;
    p.h = openBoard(ctx);
    // A full packet: the command, its count, as many data bytes as fit.
    p.echo.resize(Board::MaxPacketSize);
    p.echo[Board::OffCommand] = Board::CmdWriteReadData;
    p.echo[Board::OffCount] = static_cast<unsigned char>(Board::MaxPacketSize - Board::HeaderSize);
    for (std::size_t i = Board::OffData; i < p.echo.size(); ++i) {
        p.echo[i] = static_cast<unsigned char>(i - Board::OffData);
    }
    constexpr int Depth = 8;
    std::vector<std::vector<unsigned char>> replies(Depth, std::vector<unsigned char>(64));
    std::vector<libusb_transfer*> transfers;
    for (int i = 0; i < Depth; ++i) {
        for (bool in : {false, true}) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(
                t, p.h, in ? Board::EndpointIn : Board::EndpointOut,
                in ? replies[static_cast<std::size_t>(i)].data() : p.echo.data(),
                static_cast<int>(Board::MaxPacketSize), onPipelined, &p, 5000);
            transfers.push_back(t);
        }
    }
    for (libusb_transfer* t : transfers) {
        const int ok = libusb_submit_transfer(t) == 0 ? 1 : 0;
        p.inFlight += ok;
        p.outsInFlight += (t->endpoint & LIBUSB_ENDPOINT_IN) != 0 ? 0 : ok;
    }
    std::vector<double> perMs;
    for (int round = 0; round < 12 && !p.failed; ++round) {
        const long before = p.echoes;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::milliseconds(250) && !p.failed) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        if (round >= 2) { // the first half second warms up
            perMs.push_back(static_cast<double>(p.echoes - before) / ms(Clock::now() - t0));
        }
    }
    p.stop = true;
    bool cancelled = false;
    while (p.inFlight > 0) {
        if (p.outsInFlight == 0 && !cancelled) {
            cancelled = true;
            for (libusb_transfer* t : transfers) {
                if ((t->endpoint & LIBUSB_ENDPOINT_IN) != 0) {
                    libusb_cancel_transfer(t); // not in flight: LIBUSB_ERROR_NOT_FOUND
                }
            }
        }
        timeval tv{0, 10000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    for (libusb_transfer* t : transfers) {
        libusb_free_transfer(t);
    }
    libusb_close(p.h);
    libusb_exit(ctx);
    if (p.failed) {
        std::fprintf(stderr, "vboard_bench: a pipelined transfer failed\n");
        return 1;
    }
    bench::Row row;
    row.figure = "Pipelined echo of 64 bytes at full speed, 8 OUT and 8 IN in flight: "
                 "packets a millisecond, against 8";
    const double got = bench::Median(perMs);
    row.value = bench::Format(got, "a ms");
    row.baseline = "8 a ms";
    row.ratio = got > 0 ? 8 / got : 0;
    row.target = 1;
    row.noise = "IQR/median " + bench::Format(bench::Spread(perMs));
    bench::WriteRows(table, {row});
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        // Under the launcher's preload (or none, for the real bus), as it was started.
        return argv[2] == std::string("start") ? child("start", 0, 0)
                                               : child(argv[2], argc > 3 ? std::atoi(argv[3]) : 0,
                                                       argc > 4 ? std::atoi(argv[4]) : 0);
    }
    const std::string table = bench::TakeTableOption(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clients") == 0 || std::strcmp(argv[i], "--pipelined") == 0) {
            if (std::getenv("UMOCKDEV_DIR") == nullptr) {
                std::fprintf(stderr, "vboard_bench: %s runs under the launcher\n", argv[i]);
                return 2;
            }
            vboard::ensurePreloaded(argc, argv);
            return std::strcmp(argv[i], "--clients") == 0 ? clients(table) : pipelined(table);
        }
    }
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

    // The CPU of an exchange, the client's and (across processes) the
    // launcher's: over enough of them that the clock's ticks do not matter.
    const pid_t testbed = external ? getppid() : 0;
    constexpr int CpuRuns = 5000;
    const double client0 = cpuSeconds(0);
    const double launcher0 = external ? cpuSeconds(testbed) : 0;
    for (int i = 0; i < CpuRuns; ++i) {
        exchange(h, version, static_cast<int>(Board::VersionReplyLength));
    }
    const double clientUs = (cpuSeconds(0) - client0) * 1e6 / CpuRuns;
    const double launcherUs = external ? (cpuSeconds(testbed) - launcher0) * 1e6 / CpuRuns : 0;

    // A read with nothing to come, waiting out its time-out.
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
    if (external) {
        std::printf("  CPU of an exchange:       launcher %.1f us, client %.1f us (%d exchanges)\n",
                    launcherUs, clientUs, CpuRuns);
    } else {
        std::printf("  CPU of an exchange:       %.1f us, bus and client (%d exchanges)\n",
                    clientUs, CpuRuns);
    }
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
