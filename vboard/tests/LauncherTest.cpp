// The vboard launcher, run as a user runs it: a child process, its exit
// status and what it prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    int status = -1; // the exit status, 128 + N for signal N, -1 when it had to be killed
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `inChild` runs in the child before its exec; `signal` goes to the child
// once it has run `signalAfter`.
struct RunOptions {
    std::function<void()> inChild;
    int signal = 0;
    std::chrono::milliseconds signalAfter{0};
};

Result run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    char outPath[] = "/tmp/vboard-test-out.XXXXXX";
    char errPath[] = "/tmp/vboard-test-err.XXXXXX";
    int out = mkstemp(outPath);
    int err = mkstemp(errPath);
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (options.inChild) {
            options.inChild();
        }
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(126);
    }
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    bool signalled = options.signal == 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!signalled && std::chrono::steady_clock::now() > start + options.signalAfter) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (status != -1) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    close(out);
    close(err);
    unlink(outPath);
    unlink(errPath);
    return r;
}

std::vector<std::string> vboard(std::vector<std::string> options,
                                std::vector<std::string> command) {
    std::vector<std::string> args{VBOARD_LAUNCHER};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// lsusb aligns its columns with runs of spaces; compare with single ones.
std::string squeeze(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c != ' ' || (!s.empty() && s.back() != ' ')) {
            s += c;
        }
    }
    return s;
}

// lsusb -t and usb-devices pad their numbers with spaces or zeros, each
// version of usbutils its own way: the values without the padding.
std::string unpadded(const std::string& text) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char last = s.empty() ? '\n' : s.back();
        const bool leadingZero = c == '0' && i + 1 < text.size() &&
                                 std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                                 !std::isalnum(static_cast<unsigned char>(last)) && last != '.';
        if ((c == ' ' && (last == ' ' || last == '=')) || leadingZero) {
            continue;
        }
        s += c;
    }
    return s;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A shell script with $p the probe program, for COMMAND.
std::string probeScript(const std::string& body) {
    return std::string("p=") + VBOARD_PROBE + "\n" + body;
}

// Shell lines that wait until the probe reads firmware `version`: a FIFO
// write returns before the launcher acts on it.
std::string untilVersion(const std::string& version) {
    return "for i in $(seq 500); do [ \"$($p version)\" = 'version " + version +
           "' ] && break; sleep 0.01; done\n";
}

struct StatusCase {
    const char* script;
    int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.script;
}

class ExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheCommands) {
    Result r = run(vboard({}, {"/bin/sh", "-c", GetParam().script}));
    EXPECT_EQ(r.status, GetParam().status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, ExitStatus,
                         testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 3", 3},
                                         StatusCase{"kill -TERM $$", 128 + SIGTERM},
                                         StatusCase{"exec /nonexistent/command", 127}));

TEST(Launcher, CommandNotFoundIs127) {
    Result r = run(vboard({}, {"/nonexistent/command"}));
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("cannot run /nonexistent/command"), std::string::npos) << r.err;
}

// The command gets the signals of the one who started the launcher, as it
// would without it: the same blocked, the same ignored (a shell's background
// job ignores SIGINT and SIGQUIT), and none of the launcher's own.
TEST(Launcher, TheCommandGetsTheCallersSignals) {
    const struct {
        const char* name;
        std::vector<int> blocked;
        std::vector<int> ignored;
    } cases[] = {
        {"as a terminal starts it", {}, {}},
        {"as a background job", {}, {SIGINT, SIGQUIT}},
        {"with SIGINT and SIGUSR1 blocked, SIGPIPE ignored", {SIGINT, SIGUSR1}, {SIGPIPE}},
    };
    const std::vector<std::string> look{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.inChild = [&c] {
            sigset_t mask;
            sigemptyset(&mask);
            for (int s : c.blocked) {
                sigaddset(&mask, s);
            }
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            for (int s : c.ignored) {
                signal(s, SIG_IGN);
            }
        };
        const Result direct = run(look, options);
        ASSERT_EQ(direct.status, 0) << direct.err;
        const Result under = run(vboard({"--boards", "0"}, look), options);
        EXPECT_EQ(under.status, 0) << under.err;
        EXPECT_EQ(under.out, direct.out);
    }
    // SIGPIPE kills a writer to a closed pipe, as it does without the launcher.
    const Result r = run(vboard({"--boards", "0"}, {"bash", "-c",
                                                    "yes | head -n 1 >/dev/null; "
                                                    "echo ${PIPESTATUS[0]}"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "141\n") << r.err;
}

// A FIFO named by --replay or --capture with nobody at its other end: the
// launcher waits for one, and a signal stops it meanwhile.
TEST(Launcher, ASignalStopsItWaitingForTheOtherEndOfAFifo) {
    const std::string fifo = "/tmp/vboard-test-fifo." + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nested: a launcher run by another, already under the preload
    // libraries; the outer one passes SIGTERM on.
    const struct {
        const char* option;
        int signal;
        bool nested;
    } cases[] = {
        {"--replay", SIGINT, false},   {"--replay", SIGTERM, false}, {"--capture", SIGINT, false},
        {"--capture", SIGTERM, false}, {"--replay", SIGTERM, true},  {"--capture", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + strsignal(c.signal) +
                     (c.nested ? ", nested" : ""));
        RunOptions options;
        options.signal = c.signal;
        options.signalAfter = std::chrono::milliseconds(300);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> inner = vboard({c.option, fifo}, {"true"});
        const Result r = run(c.nested ? vboard({"--boards", "0"}, inner) : inner, options);
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    unlink(fifo.c_str());
}

TEST(Launcher, BadOptionsAreUsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {VBOARD_LAUNCHER},
             {VBOARD_LAUNCHER, "--boards", "many", "--", "true"},
             {VBOARD_LAUNCHER, "--boards", "32", "--", "true"},
             {VBOARD_LAUNCHER, "--timing", "slow", "--", "true"},
             {VBOARD_LAUNCHER, "--firmware", "1", "--", "true"},
             {VBOARD_LAUNCHER, "--fault", "sometimes", "--", "true"},
             {VBOARD_LAUNCHER, "--fault", "gone@3", "--", "true"}}) {
        EXPECT_EQ(run(args).status, 2) << args.size();
    }
    Result help = run({VBOARD_LAUNCHER, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vboard [OPTIONS] -- COMMAND"), std::string::npos);
    EXPECT_NE(help.out.find("unplug [N|all]"), std::string::npos);
}

TEST(Launcher, RunsTheCommandOnTheVirtualBoard) {
    Result r = run(vboard({"--firmware", "2.15"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version 2.15\n");
    EXPECT_NE(r.err.find("board 0 plugged in (bus 099 device"), std::string::npos) << r.err;
}

TEST(Launcher, PrintsLedChangesAndWithVerbosePackets) {
    Result quiet = run(vboard({}, {VBOARD_PROBE, "led"}));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_NE(quiet.err.find("vboard: board 0: LED 3 on\nvboard: board 0: LED 3 off\n"),
              std::string::npos)
        << quiet.err;
    EXPECT_EQ(quiet.err.find(" OUT: "), std::string::npos);

    Result verbose = run(vboard({"-v"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("vboard: board 0 OUT: 00 02\n"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("vboard: board 0 IN:  00 02 00 01\n"), std::string::npos);
}

TEST(Launcher, FaultOptionAppliesFromTheStart) {
    Result r = run(vboard({"--fault", "no-access"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open: LIBUSB_ERROR_ACCESS"), std::string::npos) << r.err;

    // Only board 1 refuses: lsusb opens both and complains once.
    r = run(vboard({"-n", "2", "--fault", "no-access@1"}, {"lsusb", "-v", "-d", "04d8:000c"}));
    EXPECT_EQ(count(r.err, "Couldn't open device"), 1) << r.err;
    EXPECT_EQ(count(squeeze(r.out), "iSerial 3 VB0001"), 1) << r.out;

    r = run(vboard({"--fault", "stall-in:once"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("LIBUSB_ERROR_PIPE"), std::string::npos) << r.err;

    // The reply comes once the probe's read has timed out.
    r = run(vboard({"--fault", "late:once@0"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("LIBUSB_ERROR_TIMEOUT"), std::string::npos) << r.err;
}

TEST(Launcher, ControlChannelUnplugsAndPlugs) {
    Result r = run(vboard({}, {VBOARD_PROBE, "replug"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "board 0 plugged in"), 2) << r.err;
    EXPECT_EQ(count(r.err, "board 0 unplugged"), 1) << r.err;
}

TEST(Launcher, ControlChannelSetsVersionAndFaults) {
    // The FIFO write returns before the launcher acts on it, hence the retries.
    const std::string script = probeScript(
        "echo 'bogus command' > \"$VBOARD_CONTROL\"\n"
        "echo 'version 0 3.4' > \"$VBOARD_CONTROL\"\n" +
        untilVersion("3.4") +
        "$p version || exit 10\n"
        "echo 'fault 0 no-reply always' > \"$VBOARD_CONTROL\"\n"
        "for i in $(seq 200); do $p version 2>/dev/null || break; sleep 0.01; done\n"
        "$p version 2>&1 | grep -q LIBUSB_ERROR_TIMEOUT || exit 11\n"
        "echo 'clear' > \"$VBOARD_CONTROL\"\n"
        "for i in $(seq 200); do $p version >/dev/null 2>&1 && break; sleep 0.01; done\n"
        "$p version\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 12), "version 3.4\n") << r.out;
    EXPECT_NE(r.err.find("vboard: control: unknown command 'bogus command'"), std::string::npos)
        << r.err;
}

TEST(Launcher, LsusbSeesTheDescriptors) {
    Result list = run(vboard({"--boards", "2"}, {"lsusb", "-d", "04d8:000c"}));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(count(list.out, "ID 04d8:000c"), 2) << list.out;

    Result r = run(vboard({"--boards", "2"}, {"lsusb", "-v", "-d", "04d8:000c"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = squeeze(r.out);
    for (const char* line :
         {"bcdUSB 2.00", "idVendor 0x04d8", "idProduct 0x000c", "bNumConfigurations 1",
          "iSerial 3 VB0001", "iSerial 3 VB0002", "bConfigurationValue 1", "bNumInterfaces 1",
          "bInterfaceNumber 0", "bInterfaceClass 255", "bNumEndpoints 2",
          "bEndpointAddress 0x01 EP 1 OUT", "bEndpointAddress 0x81 EP 1 IN", "Transfer Type Bulk",
          "wMaxPacketSize 0x0040 1x 64 bytes", "Device Status: 0x0000"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(count(out, "iManufacturer 1 Microchip Technology Inc."), 2) << r.out;
    // Opened, not merely listed: a refused open would say so.
    EXPECT_EQ(r.err.find("Couldn't open device"), std::string::npos) << r.err;
}

TEST(Launcher, FullSpeedTimingAnswersTheSame) {
    Result r = run(vboard({"--timing", "full-speed"}, {VBOARD_PROBE, "version"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version 1.0\n");
}

// Everything but the launcher's own lines on stderr, and usbutils 018's note
// that it has no hardware database for names (a root without udev's hwdb).
std::string foreignLines(const std::string& err) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("vboard: ", 0) != 0 && line.rfind("unable to initialize usb", 0) != 0) {
            out += line + "\n";
        }
    }
    return out;
}

TEST(Launcher, LsusbAndUsbDevicesShowTheTree) {
    Result tree = run(vboard({"--boards", "2"}, {"lsusb", "-t"}));
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(foreignLines(tree.err), "");
    const std::string treeOut = unpadded(tree.out);
    EXPECT_NE(treeOut.find("/: Bus 99.Port 1: Dev 1, Class=root_hub, Driver=vboard_hcd/31p, 12M"),
              std::string::npos)
        << tree.out;
    EXPECT_EQ(count(treeOut, " |__ Port "), 2) << tree.out;
    EXPECT_NE(treeOut.find("|__ Port 2: Dev 3, If 0, "), std::string::npos) << tree.out;

    Result devices = run(vboard({"--boards", "2"}, {"usb-devices"}));
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_EQ(foreignLines(devices.err), "");
    const std::string devicesOut = unpadded(devices.out);
    for (const char* line : {"T:  Bus=99 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12  MxCh=31",
                             "P:  Vendor=1d6b ProdID=0001",
                             "I:  If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub",
                             "T:  Bus=99 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12  MxCh= 0",
                             "T:  Bus=99 Lev=01 Prnt=02 Port=01 Cnt=01 Dev#=  3 Spd=12  MxCh= 0"}) {
        EXPECT_NE(devicesOut.find(unpadded(line)), std::string::npos) << line << "\n"
                                                                      << devices.out;
    }
    for (const char* line : {"Cls=ff(vend.) Sub=00 Prot=00 Driver=(none)",
                             "E:  Ad=81(I) Atr=02(Bulk) MxPS=  64 Ivl=0ms",
                             "E:  Ad=01(O) Atr=02(Bulk) MxPS=  64 Ivl=0ms"}) {
        EXPECT_EQ(count(devicesOut, unpadded(line)), 2) << line << "\n" << devices.out;
    }

    Result list = run(vboard({}, {"lsusb"}));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("Bus 099 Device 001: ID 1d6b:0001 "), std::string::npos) << list.out;

    Result hub = run(vboard({}, {"lsusb", "-v", "-s", "099:001"}));
    EXPECT_EQ(hub.status, 0) << hub.err;
    EXPECT_EQ(foreignLines(hub.err), "") << hub.err;
    const std::string out = squeeze(hub.out);
    for (const char* line : {"bDeviceClass 9", "nNbrPorts 31",
                             "Port 1: 0000.0103 power enable connect", "Port 2: 0000.0100 power"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << hub.out;
    }
}

// As many boards as the root hub has ports, from the start or added later.
TEST(Launcher, AddStopsAtTheRootHubsPorts) {
    const std::string script = probeScript("echo add > \"$VBOARD_CONTROL\"\n"
                                           "echo 'version 3.4' > \"$VBOARD_CONTROL\"\n" +
                                           untilVersion("3.4") + "$p count\n");
    Result r = run(vboard({"--boards", "31"}, {"/bin/sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "31\n") << r.out;
    EXPECT_NE(r.err.find("vboard: control: vboard: all 31 ports of the virtual root hub are taken"),
              std::string::npos)
        << r.err;
}

// Writers without newlines, one right after the other: a FIFO keeps no bounds
// between them, the launcher finds them (the "unplug 0" + "status" case).
TEST(Launcher, ControlLinesWithoutNewlinesAreTakenAsTheirWritersClose) {
    const std::string script = probeScript("printf 'unplug 0' > \"$VBOARD_CONTROL\"\n"
                                           "printf 'version 0 2.5' > \"$VBOARD_CONTROL\"\n"
                                           "printf 'plug 0' > \"$VBOARD_CONTROL\"\n"
                                           "echo status > \"$VBOARD_CONTROL\"\n" +
                                           untilVersion("2.5") + "$p version\n");
    for (int round = 0; round < 5; ++round) {
        Result r = run(vboard({}, {"/bin/sh", "-c", script}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "version 2.5\n");
        EXPECT_EQ(count(r.err, "board 0 unplugged"), 1) << r.err;
        EXPECT_EQ(count(r.err, "board 0: plugged"), 1) << r.err;
        EXPECT_EQ(r.err.find("control:"), std::string::npos) << r.err;
    }
}

TEST(Launcher, ControlErrorsQuoteLittleOfABadLine) {
    // A 1 MiB line, a bad one with escape bytes, then one that works.
    const std::string script =
        probeScript("{ head -c 1048576 /dev/zero | tr '\\0' 'x'; printf '\\n'; "
                    "printf 'bogus \\033[2J\\007 line\\n'; printf 'version 0 3.4\\n'; } > "
                    "\"$VBOARD_CONTROL\"\n" +
                    untilVersion("3.4") + "$p version\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find_last_of('v')), "version 3.4\n") << r.out;
    EXPECT_EQ(count(r.err, "control: line longer than 4096 bytes dropped: 'xxxx"), 1) << r.err;
    EXPECT_NE(r.err.find("control: unknown command 'bogus \\x1b[2J\\x07 line'"), std::string::npos)
        << r.err;
    EXPECT_LT(r.err.size(), 2048u);
}

// 64 MiB without a newline used to be kept whole; now the reader keeps one
// line's worth, whatever arrives.
#if defined(__SANITIZE_ADDRESS__)
#define VBOARD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VBOARD_TEST_ASAN 1
#endif
#endif

TEST(Launcher, UnterminatedFloodKeepsMemoryFlat) {
#ifdef VBOARD_TEST_ASAN
    // AddressSanitizer keeps freed blocks in quarantine, so a launcher that
    // frees each chunk it reads would still grow by the flood's size. Without
    // the quarantine, what grows is what the launcher really holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
#endif
    const std::string script = probeScript(
        "rss() { sed -n 's/^VmRSS:[[:space:]]*\\([0-9]*\\) kB/\\1/p' /proc/$PPID/status; }\n"
        "before=$(rss)\n"
        "head -c 67108864 /dev/zero | tr '\\0' 'x' > \"$VBOARD_CONTROL\"\n"
        "echo 'version 0 3.4' > \"$VBOARD_CONTROL\"\n" +
        untilVersion("3.4") + "echo \"$before $(rss)\"\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
#ifdef VBOARD_TEST_ASAN
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
#endif
    ASSERT_EQ(r.status, 0) << r.err;
    long before = 0;
    long after = 0;
    std::istringstream(r.out) >> before >> after;
    ASSERT_GT(before, 0) << r.out;
    EXPECT_LT(after - before, 16L * 1024) << "kB: " << r.out;
    EXPECT_EQ(count(r.err, "line longer than"), 1) << r.err;
}

// ---- Many clients on one launcher, each a process of its own -----------------

// Eight libusb programs started together, again and again: each one's
// libusb_init() gets its own hot-plug socket.
TEST(Clients, StartedTogetherAllInitialise) {
    const std::string script =
        probeScript("fails=0\n"
                    "for r in $(seq 25); do\n"
                    "  pids=''\n"
                    "  for i in 1 2 3 4 5 6 7 8; do $p count >/dev/null & pids=\"$pids $!\"; done\n"
                    "  for q in $pids; do wait $q || fails=$((fails + 1)); done\n"
                    "done\n"
                    "echo \"$fails\"\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n") << r.err;
}

// A program that listens hears every plug and unplug, however many others
// started and ended since it did.
TEST(Clients, AListenerHearsEveryPlugWhileOthersComeAndGo) {
    Result r = run(vboard({}, {VBOARD_PROBE, "listen", "4"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "board 0 unplugged"), 4) << r.err;
}

// A read waiting out its time-out sleeps, though another process has a
// finished transfer on the same board that it does not reap: usbfs's poll()
// is each descriptor's own.
TEST(Clients, AWaitingReadSleepsBesideAnotherClientsUnreapedTransfer) {
    const std::string script =
        probeScript("d=$(mktemp -d) && mkfifo \"$d/in\" \"$d/out\" || exit 10\n"
                    "$p unreaped < \"$d/in\" > \"$d/out\" &\n"
                    "exec 3> \"$d/in\"\n"
                    "read ready < \"$d/out\"\n"
                    "$p idle-read; status=$?\n"
                    "exec 3>&-\n"
                    "wait\n"
                    "rm -r \"$d\"\n"
                    "exit $status\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::stol(r.out), 50) << "ms of CPU for a 1 s wait";
}

// Random bytes on the control FIFO: a few error lines a second and a count
// of the rest, and the launcher still answers.
TEST(Launcher, GarbageOnTheControlFifoGivesAFewErrorLines) {
    const std::string script =
        probeScript("{ head -c 1000000 /dev/urandom; echo; } > \"$VBOARD_CONTROL\"\n"
                    "echo 'version 0 3.4' > \"$VBOARD_CONTROL\"\n" +
                    untilVersion("3.4") + "sleep 1.2\n$p version\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out.substr(r.out.rfind("version")), "version 3.4\n");
    EXPECT_LT(count(r.err, "\n"), 60) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(" errors not shown (at most 10 a second)\n"), std::string::npos)
        << r.err.substr(0, 2000);
}

// A reset from another process unbinds usbfs from the interface, as the
// kernel does for a driver without pre- and post-reset hooks: the holder's
// read is killed (libusb reports it completed with nothing), the resetting
// process may claim the interface, and the old holder's next transfer then
// finds it taken (EBUSY, which libusb reports as LIBUSB_ERROR_IO).
TEST(Clients, AResetFromAnotherProcessTakesTheClaim) {
    const std::string script =
        probeScript("d=$(mktemp -d) && mkfifo \"$d/a\" \"$d/ao\" \"$d/b\" \"$d/bo\" || exit 10\n"
                    "$p hold < \"$d/a\" > \"$d/ao\" &\n"
                    "exec 3> \"$d/a\" 4< \"$d/ao\"\n"
                    "read ready <&4\n"
                    "$p reset-claim < \"$d/b\" > \"$d/bo\" &\n"
                    "exec 5> \"$d/b\" 6< \"$d/bo\"\n"
                    "read reset <&6\n"
                    "read held <&4\n"
                    "echo go >&3\n"
                    "read wrote <&4\n"
                    "exec 5>&- 3>&-\n"
                    "wait\n"
                    "rm -r \"$d\"\n"
                    "echo \"$reset\"; echo \"$held\"; echo \"$wrote\"\n");
    Result r = run(vboard({}, {"/bin/sh", "-c", script}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ok = "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    EXPECT_EQ(r.out, "reset " + ok + ", claim " + ok +
                         "\n"
                         "read completed, 0 bytes\n"
                         "write LIBUSB_ERROR_IO\n")
        << r.err;
}

// 31 clients on 31 boards at once, each a process of its own: every one gets
// its own board's answers.
TEST(Clients, ThirtyOneBoardsServeTheirClientsSideBySide) {
    const std::string script = probeScript(
        "d=$(mktemp -d) || exit 10\n"
        "for i in $(seq 0 30); do echo \"version $i 2.$i\"; done > \"$VBOARD_CONTROL\"\n"
        "for i in $(seq 500); do [ \"$($p exchanges 1 31)\" = 'version 2.30' ] && break; "
        "sleep 0.01; done\n"
        "pids=''\n"
        "for port in $(seq 31); do $p exchanges 50 $port > \"$d/$port\" & pids=\"$pids $!\"; done\n"
        "fails=0\n"
        "for q in $pids; do wait $q || fails=$((fails + 1)); done\n"
        "echo \"failed $fails\"\n"
        "for port in $(seq 31); do echo \"$port $(cat \"$d/$port\")\"; done\n"
        "rm -r \"$d\"\n");
    Result r = run(vboard({"--boards", "31"}, {"/bin/sh", "-c", script}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = "failed 0\n";
    for (int port = 1; port <= 31; ++port) {
        expected += std::to_string(port) + " version 2." + std::to_string(port - 1) + "\n";
    }
    EXPECT_EQ(r.out, expected) << r.err;
}

// With full-speed timing, 8 OUT and 8 IN transfers in flight: every reply is
// its own command's, in order, however the frames fill.
TEST(Clients, PipelinedFullSpeedEchoComesBackInOrder) {
    Result r = run(vboard({"--timing", "full-speed"}, {VBOARD_PROBE, "pipeline", "400"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "echoed 400 in order\n") << r.err;
}

} // namespace
