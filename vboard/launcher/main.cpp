// vboard: runs a command attached to virtual boards and exits with its status.
#include "Control.h"
#include "ErrorLimit.h"
#include "Lines.h"
#include "VirtualBus.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using vboard::Event;
using vboard::EventKind;
using vboard::VirtualBus;
using vboard::launcher::Command;
using vboard::launcher::packetText;
using vboard::launcher::versionText;

constexpr const char* Usage =
    "Usage: vboard [OPTIONS] -- COMMAND [ARGS...]\n"
    "Runs COMMAND with virtual boards (USB 04d8:000c) on a virtual bus that its\n"
    "libusb calls take for real, and exits with COMMAND's status.\n"
    "\n"
    "Options:\n"
    "  -n, --boards N          number of boards, 0 to 31 (default 1)\n"
    "  -f, --firmware X.Y      firmware version of every board (default 1.0)\n"
    "      --fault KIND[:MODE][@BOARD]\n"
    "                          switch a fault on from the start; MODE is once or\n"
    "                          always (default), BOARD a board number (default all);\n"
    "                          repeatable\n"
    "  -c, --control PATH      make the control FIFO at PATH (default: in the\n"
    "                          testbed directory); COMMAND finds it in $VBOARD_CONTROL\n"
    "      --timing fast|full-speed\n"
    "                          fast (default): transfers take what the emulation\n"
    "                          costs; full-speed: 1 ms frames, 19 packets a frame,\n"
    "                          a reply no earlier than the frame after its command\n"
    "      --capture FILE      record what the bus carries from every client into\n"
    "                          FILE, a pcap capture as usbmon would make it there,\n"
    "                          each board's enumeration included\n"
    "      --replay FILE       the boards answer as the board recorded in FILE (a\n"
    "                          pcap or pcapng capture, read once) did: a reply, a\n"
    "                          time-out, a stall, leaving the bus; what it never\n"
    "                          saw goes to the firmware (-v says which answered)\n"
    "  -v, --verbose           print every packet the boards receive and send\n"
    "  -h, --help              this text\n"
    "\n"
    "The launcher prints LED changes, plugging and, with -v, packets on stderr.\n"
    "Control commands, one per line on the FIFO (e.g. echo 'unplug 0' > $VBOARD_CONTROL):\n";

// Atomic because the main thread sets it from a "verbose" command while the worker thread may be
// reading it in printEvent().
std::atomic<bool> verbose{false};
// Decides whether the packets sent are marked with who answered; set once, before COMMAND starts.
std::atomic<bool> replaying{false};

// Puts the prefix on the first line only, so a caller with several lines writes "vboard: " after
// each newline itself.
void say(const std::string& line) {
    std::string out = "vboard: " + line + "\n";
    // One write per line keeps lines whole when the worker thread prints too.
    ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

// Errors of the control channel, a few a second; on the main thread only.
vboard::launcher::ErrorLimit controlErrors;

// One error can print two lines, the count of those held back and then itself, or none while the
// limit is reached.
void controlError(const std::string& error) {
    for (const std::string& line :
         controlErrors.admit(error, vboard::launcher::ErrorLimit::Clock::now())) {
        say("control: " + line);
    }
}

// The bus's observer. LED changes and plugging are printed whatever the settings; packets wait for
// verbose, which is looked up at each event, so switching it takes effect from the next packet on.
void printEvent(VirtualBus& bus, const Event& e) {
    const std::string board = "board " + std::to_string(e.board);
    switch (e.kind) {
    case EventKind::Led:
        say(board + ": LED 3 " + (e.led ? "on" : "off"));
        break;
    case EventKind::Received:
        if (verbose) {
            say(board + " OUT: " + packetText(e.packet));
        }
        break;
    case EventKind::Sent:
        if (verbose) {
            // Without a recording there is only one source of answers, so the mark is left out.
            say(board + " IN:  " + packetText(e.packet) +
                (!replaying   ? ""
                 : e.recorded ? "  (recorded)"
                              : "  (firmware)"));
        }
        break;
    case EventKind::Plugged: {
        char where[32];
        std::snprintf(where, sizeof where, "bus %03d device %03d", VirtualBus::busNumber(),
                      bus.address(e.board));
        say(board + " plugged in (" + where + ", serial " + bus.serial(e.board) + ")");
        break;
    }
    case EventKind::Unplugged:
        say(board + " unplugged");
        break;
    }
}

// Runs one command on the boards it names; returns what to print.
std::string apply(VirtualBus& bus, const Command& c) {
    // Board numbers are checked before anything changes: a command that names a board beyond the
    // count returns the message and touches no board.
    auto selected = vboard::launcher::boardsOf(c, bus.boardCount());
    if (auto* error = std::get_if<std::string>(&selected)) {
        return *error;
    }
    const std::vector<int>& boards = std::get<std::vector<int>>(selected);
    switch (c.verb) {
    case Command::Verb::Plug:
        for (int b : boards) {
            bus.plug(b);
        }
        break;
    case Command::Verb::Unplug:
        for (int b : boards) {
            bus.unplug(b);
        }
        break;
    case Command::Verb::Add:
        // The new board takes its version from the command; the boards selected above play no
        // part.
        bus.addBoard(c.version);
        break;
    case Command::Verb::Version:
        for (int b : boards) {
            bus.setVersion(b, c.version);
        }
        break;
    case Command::Verb::Fault:
        for (int b : boards) {
            bus.setFault(b, c.fault, c.mode);
        }
        break;
    case Command::Verb::Clear:
        for (int b : boards) {
            bus.clearFaults(b);
        }
        break;
    case Command::Verb::Verbose:
        // A setting of the whole launcher, not of the boards selected.
        verbose = c.on;
        break;
    case Command::Verb::Status: {
        std::string out;
        for (int b : boards) {
            // The separator carries the prefix that say() gives to the first line only. With two
            // boards the text is "board 0: ...", a newline, then "vboard: board 1: ...".
            out += (out.empty() ? "" : "\nvboard: ") + ("board " + std::to_string(b) + ": ") +
                   (bus.plugged(b) ? "plugged" : "unplugged") + ", serial " + bus.serial(b) +
                   ", firmware " + versionText(bus.version(b)) + ", LED 3 " +
                   (bus.led3(b) ? "on" : "off") +
                   ", faults:" + vboard::launcher::faultsText([&bus, b](vboard::Fault f) {
                       return bus.fault(b, f);
                   });
        }
        // With no boards selected this is empty, and controlLine() prints nothing.
        return out;
    }
    case Command::Verb::Help:
        return vboard::launcher::helpAnswer("vboard: ");
    }
    // Reached by the verbs that break out of the switch. For plugging and unplugging the text is
    // empty; their news comes through printEvent() instead.
    return vboard::launcher::acknowledgement(c);
}

// Takes one line through parsing, apply() and printing. Parse errors and exceptions go through
// controlError(), so a flood of bad lines is cut down, while replies are printed in full.
void controlLine(VirtualBus& bus, const std::string& line) {
    if (vboard::launcher::isBlankOrComment(line)) {
        return;
    }
    auto parsed = vboard::launcher::parseCommand(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        controlError(*error);
        return;
    }
    try {
        std::string reply = apply(bus, std::get<Command>(parsed));
        if (!reply.empty()) {
            say(reply);
        }
    } catch (const std::exception& e) {
        // A command the bus refuses with an exception costs one error line; the launcher and
        // COMMAND run on.
        controlError(e.what());
    }
}

// Turns a waitpid() status into an exit status the way shells do: a normal exit keeps its code, a
// death by signal gives 128 plus its number, so SIGTERM (15) becomes 143.
int exitStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// What the command gets of signals: the caller's mask and what it ignores,
// not ours (the launcher blocks four for its signalfd; GLib ignores SIGPIPE).
struct CallerSignals {
    sigset_t mask;
    sigset_t ignored;
};

CallerSignals callerSignals() {
    CallerSignals c{};
    sigprocmask(SIG_SETMASK, nullptr, &c.mask);
    sigemptyset(&c.ignored);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction a {};
        if (sigaction(s, nullptr, &a) == 0 && a.sa_handler == SIG_IGN) {
            sigaddset(&c.ignored, s);
        }
    }
    return c;
}

// In the child, before exec: async-signal-safe calls only.
void restoreSignals(const CallerSignals& c) {
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) {
            continue;
        }
        struct sigaction a {};
        a.sa_handler = sigismember(&c.ignored, s) == 1 ? SIG_IGN : SIG_DFL;
        sigemptyset(&a.sa_mask);
        sigaction(s, &a, nullptr);
    }
    sigprocmask(SIG_SETMASK, &c.mask, nullptr);
}

// The files of --replay and --capture are opened once, before the launcher
// re-executes itself under the preload libraries, and handed over by
// descriptor: a pipe or a FIFO can be read only once. They are opened by
// the system call itself: umockdev's open(), which a launcher run by another
// one has, blocks every signal while it waits for a FIFO's other end.
constexpr const char* ReplayFd = "VBOARD_REPLAY_FD";
constexpr const char* CaptureFd = "VBOARD_CAPTURE_FD";
constexpr const char* CaptureFailed = "-";

int openDirect(const std::string& path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0666));
}

void sayCaptureFailed(const std::string& path, const std::string& why) {
    std::fprintf(stderr,
                 "vboard: cannot create the capture file \"%s\": %s; running without capture\n",
                 path.c_str(), why.c_str());
}

// The recording's bytes where the re-executed launcher can read them from
// the start: the file itself, or a copy in memory of what is not a file.
// -1 after a message.
int openRecording(const std::string& path) {
    const int fd = openDirect(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "vboard: --replay: %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return fd; // a directory: the reader says what it is
    }
    const int copy = ::memfd_create("vboard-replay", MFD_CLOEXEC);
    if (copy < 0) {
        std::fprintf(stderr, "vboard: --replay: %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "vboard: --replay: %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            ::close(copy);
            return -1;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const ssize_t put = ::write(copy, buf + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno != EINTR) {
                std::fprintf(stderr, "vboard: --replay: %s: %s\n", path.c_str(),
                             std::strerror(errno));
                ::close(fd);
                ::close(copy);
                return -1;
            }
            at += std::max<ssize_t>(put, 0);
        }
    }
    ::close(fd);
    ::lseek(copy, 0, SEEK_SET);
    return copy;
}

// Keeps `fd` open across the re-execution, named in `variable`.
void handOver(const char* variable, int fd) {
    ::fcntl(fd, F_SETFD, 0);
    ::setenv(variable, std::to_string(fd).c_str(), 1);
}

// The descriptor handed over in `variable`, taken from the environment and
// closed on the command's exec; -1 when none was.
int takeHanded(const char* variable) {
    const char* value = std::getenv(variable);
    int fd = -1;
    if (value != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(value, &end, 10);
        if (*value != '\0' && *end == '\0' && n >= 0 && n <= INT32_MAX) {
            fd = static_cast<int>(n);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::unsetenv(variable);
    }
    return fd;
}

// What --capture names when it is no file: a FIFO, a terminal, a pipe. A
// file is made after the recording was read, so that a bad one leaves it as
// it was. -1 for a file, and after saying why it cannot be opened (*told).
int openCaptureStream(const std::string& path, bool* told) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) ||
        S_ISDIR(st.st_mode)) {
        return -1;
    }
    const int fd = openDirect(path, O_WRONLY);
    if (fd < 0) {
        sayCaptureFailed(path, std::strerror(errno));
        *told = true;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    // As the caller left them: nothing here changes them before it re-executes.
    const CallerSignals caller = callerSignals();

    static const option longOptions[] = {
        {"boards", required_argument, nullptr, 'n'},  {"firmware", required_argument, nullptr, 'f'},
        {"fault", required_argument, nullptr, 'F'},   {"control", required_argument, nullptr, 'c'},
        {"timing", required_argument, nullptr, 'T'},  {"verbose", no_argument, nullptr, 'v'},
        {"capture", required_argument, nullptr, 'C'}, {"replay", required_argument, nullptr, 'R'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    int boards = 1;
    vboard::Timing timing = vboard::Timing::Fast;
    vboard::FirmwareVersion version;
    std::vector<Command> faults;
    std::string controlPath;
    std::string capturePath;
    std::string replayPath;
    std::optional<vboard::Recording> recording;
    int opt = 0;
    // '+': stop at the first non-option, so COMMAND's own options stay its own.
    while ((opt = getopt_long(argc, argv, "+n:f:c:vh", longOptions, nullptr)) != -1) {
        switch (opt) {
        case 'n': {
            char* end = nullptr;
            long n = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || n < 0 || n > VirtualBus::MaxBoards) {
                std::fprintf(stderr,
                             "vboard: --boards wants a number from 0 to %d (the virtual root "
                             "hub's ports)\n",
                             VirtualBus::MaxBoards);
                return 2;
            }
            boards = static_cast<int>(n);
            break;
        }
        case 'f': {
            auto v = vboard::launcher::parseVersion(optarg);
            if (!v) {
                std::fprintf(stderr, "vboard: --firmware wants MAJOR.MINOR, e.g. 1.0\n");
                return 2;
            }
            version = *v;
            break;
        }
        case 'F': {
            auto parsed = vboard::launcher::parseFaultOption(optarg);
            if (auto* error = std::get_if<std::string>(&parsed)) {
                std::fprintf(stderr, "vboard: %s\n", error->c_str());
                return 2;
            }
            faults.push_back(std::get<Command>(parsed));
            break;
        }
        case 'c':
            controlPath = optarg;
            break;
        case 'C':
            capturePath = optarg;
            break;
        case 'R':
            replayPath = optarg;
            break;
        case 'T':
            if (std::strcmp(optarg, "fast") == 0) {
                timing = vboard::Timing::Fast;
            } else if (std::strcmp(optarg, "full-speed") == 0) {
                timing = vboard::Timing::FullSpeed;
            } else {
                std::fprintf(stderr, "vboard: --timing wants fast or full-speed\n");
                return 2;
            }
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            std::fputs(Usage, stdout);
            std::fputs(vboard::launcher::commandHelp().c_str(), stdout);
            return 0;
        default:
            std::fprintf(stderr, "Try 'vboard --help'.\n");
            return 2;
        }
    }
    if (optind >= argc) {
        std::fprintf(stderr, "vboard: no COMMAND given\nTry 'vboard --help'.\n");
        return 2;
    }

    // Opened here before the re-execution, taken over after it; opened
    // after all by a launcher that started under the preload libraries.
    int replayFd = takeHanded(ReplayFd);
    const char* handed = std::getenv(CaptureFd);
    bool captureTold = handed != nullptr && std::strcmp(handed, CaptureFailed) == 0;
    int captureFd = takeHanded(CaptureFd);
    if (replayFd < 0 && !replayPath.empty() && (replayFd = openRecording(replayPath)) < 0) {
        return 2;
    }
    if (captureFd < 0 && !captureTold) {
        captureFd = openCaptureStream(capturePath, &captureTold);
    }
    if (!vboard::preloaded()) {
        if (replayFd >= 0) {
            handOver(ReplayFd, replayFd);
        }
        if (captureFd >= 0) {
            handOver(CaptureFd, captureFd);
        } else if (captureTold) {
            ::setenv(CaptureFd, CaptureFailed, 1);
        }
        vboard::ensurePreloaded(argc, argv); // re-executes; does not return
    }
    if (replayFd >= 0) {
        std::string why;
        recording = vboard::Recording::FromFd(replayFd, replayPath, &why);
        if (!recording) {
            std::fprintf(stderr, "vboard: --replay: %s\n", why.c_str());
            return 2;
        }
    }

    // Blocked before the testbed's thread exists, so that it inherits the mask
    // and the signals reach our signalfd.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&handled, s);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    vboard::ensurePreloaded(argc, argv);

    VirtualBus::setTiming(timing);
    VirtualBus bus(0);
    bus.setObserver([&bus](const Event& e) { printEvent(bus, e); });
    for (int i = 0; i < boards; ++i) {
        const int board = bus.addBoard(version);
        if (recording) {
            bus.replay(board, *recording);
        }
    }
    replaying = recording.has_value();
    for (const Command& c : faults) {
        if (c.board && *c.board >= bus.boardCount()) {
            std::fprintf(stderr, "vboard: --fault: no board %d (there are %d)\n", *c.board,
                         bus.boardCount());
            return 2;
        }
        apply(bus, c);
    }
    // Once the boards are there, replaying or not: the capture starts with
    // their enumeration.
    if (std::string why; captureFd >= 0 ? !VirtualBus::startCapture(captureFd, capturePath, &why)
                                        : !captureTold && !capturePath.empty() &&
                                              !VirtualBus::startCapture(capturePath, &why)) {
        sayCaptureFailed(capturePath, why);
    }

    const bool ownFifo = !controlPath.empty();
    if (!ownFifo) {
        controlPath = VirtualBus::testbedDir() + "/vboard/control";
    }
    if (::mkfifo(controlPath.c_str(), 0600) != 0) {
        std::fprintf(stderr, "vboard: cannot make the control FIFO %s: %s\n", controlPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Read only, so that a writer's close shows as EOF (and takes its partial
    // line); a fresh open polls nothing until the next writer comes and goes.
    int control = ::open(controlPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (control < 0) {
        std::fprintf(stderr, "vboard: cannot open %s: %s\n", controlPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Tells when a writer closes, which the FIFO does not when the next
    // writer opens before the launcher looked. Watched before COMMAND starts,
    // or the closes of its first writers would be missed.
    const int closes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (closes >= 0) {
        ::inotify_add_watch(closes, controlPath.c_str(), IN_CLOSE_WRITE);
    }
    ::setenv("VBOARD_CONTROL", controlPath.c_str(), 1);
    say("control FIFO: " + controlPath);

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("vboard: fork");
        return 1;
    }
    if (child == 0) {
        restoreSignals(caller);
        ::execvp(argv[optind], argv + optind);
        std::fprintf(stderr, "vboard: cannot run %s: %s\n", argv[optind], std::strerror(errno));
        std::_Exit(127);
    }

    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    vboard::launcher::LineReader lines(
        [&bus](std::string_view line) { controlLine(bus, std::string(line)); },
        [](const std::string& message) { controlError(message); },
        [](std::string_view line) {
            return std::holds_alternative<Command>(vboard::launcher::parseCommand(line));
        });
    // Before each read of the FIFO, so that the closes forgotten at its EOF are
    // its own writers'; and after, before its bytes are cut: the writers whose
    // bytes one read brings may all come and go after the look before it.
    auto noteCloses = [&] {
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        while (closes >= 0 && (got = ::read(closes, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if ((e->mask & IN_CLOSE_WRITE) != 0) {
                    lines.writerClosed();
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    };
    int status = 0;
    for (;;) {
        pollfd fds[4] = {
            {childFd, POLLIN, 0}, {signals, POLLIN, 0}, {control, POLLIN, 0}, {closes, POLLIN, 0}};
        // Without a pidfd (old kernel), look for the child every 100 ms; and
        // say how many errors were held back once a quiet second is over.
        int timeout = childFd < 0 ? 100 : -1;
        if (auto due = controlErrors.due()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *due - vboard::launcher::ErrorLimit::Clock::now());
            const int ms = static_cast<int>(std::max<long long>(0, left.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        int n = ::poll(fds, 4, timeout);
        if (auto line = controlErrors.flush(vboard::launcher::ErrorLimit::Clock::now())) {
            say("control: " + *line);
        }
        if (n < 0 && errno != EINTR) {
            std::perror("vboard: poll");
            break;
        }
        if (fds[3].revents & POLLIN) {
            noteCloses();
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t got = 0;
            while (noteCloses(), (got = ::read(control, buf, sizeof buf)) > 0) {
                noteCloses();
                lines.feed(std::string_view(buf, static_cast<std::size_t>(got)));
            }
            if (got == 0) {
                // Every writer closed. The new end opens before the old one
                // closes, so that a writer coming meanwhile never finds none.
                lines.close();
                const int again = ::open(controlPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ::close(control);
                control = again;
                if (control < 0) {
                    std::fprintf(stderr, "vboard: cannot reopen %s: %s\n", controlPath.c_str(),
                                 std::strerror(errno));
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == sizeof info) {
                // A terminal's ^C reaches the whole group already; pass on the rest.
                if (info.ssi_signo != SIGINT) {
                    ::kill(child, static_cast<int>(info.ssi_signo));
                }
            }
        }
        if (childFd < 0 || (fds[0].revents & POLLIN)) {
            pid_t r = ::waitpid(child, &status, childFd < 0 ? WNOHANG : 0);
            if (r == child) {
                break;
            }
        }
    }
    // The boards go with the launcher; that is no news to print.
    bus.setObserver({});
    if (control >= 0) {
        ::close(control);
    }
    if (closes >= 0) {
        ::close(closes);
    }
    if (ownFifo) {
        ::unlink(controlPath.c_str());
    }
    return exitStatus(status);
}
