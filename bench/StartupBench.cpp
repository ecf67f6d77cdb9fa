// Start-up: from exec to the first paint of the window, and the peak resident
// memory by then, for the program and for a bare Qt widget window of the same
// size, and for that window with one label as well. All are children started
// here in turn (which goes first rotating every round), with no board and the
// same environment; each reports through the first-paint hook linked into it.
//
//   bench_startup [--table=PATH] [--rounds=N] [--label=TEXT]
// The platform is whatever QT_QPA_PLATFORM (or DISPLAY) says; --label names
// it in the table.
#include "BenchTable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int WarmUpRounds = 3;
constexpr int ReportTimeoutMs = 30000;

struct Start {
    double ms = 0;    // exec to first paint
    double hwmMb = 0; // peak RSS by then
    std::string size;
};

long long Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Runs `program` with `extraEnv` added and reads its first-paint line.
bool Run(const char* program, const std::vector<std::string>& extraEnv, Start& out) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = 0;
    const long long started = Now();
    const int r = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (r != 0) {
        ::close(fds[0]);
        std::fprintf(stderr, "bench_startup: cannot start %s: %s\n", program, std::strerror(r));
        return false;
    }

    std::string text;
    char buf[256];
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, ReportTimeoutMs) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL); // it has exited already unless it hung
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);

    long long painted = 0;
    long hwm = 0;
    long rss = 0;
    int w = 0;
    int h = 0;
    if (std::sscanf(text.c_str(), "painted=%lld hwm=%ld rss=%ld size=%dx%d", &painted, &hwm, &rss,
                    &w, &h) != 5) {
        std::fprintf(stderr, "bench_startup: %s did not report its first paint\n", program);
        return false;
    }
    out.ms = static_cast<double>(painted - started) / 1e6;
    out.hwmMb = static_cast<double>(hwm) / 1024.0;
    out.size = std::to_string(w) + "x" + std::to_string(h);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::string table = bench::TakeTableOption(argc, argv);
    std::string label = "offscreen";
    const int rounds = bench::RoundsOption(
        argc, argv, 30, "bench_startup [--table=PATH] [--rounds=N] [--label=TEXT]", &label);
    if (rounds < 0) {
        return 2;
    }

    // The program first, to learn the size the bare window is to have.
    Start probe;
    if (!Run(BENCH_PROGRAM, {}, probe)) {
        return 1;
    }
    const std::vector<std::string> bareEnv{"BENCH_WINDOW_SIZE=" + probe.size};
    std::vector<std::string> textEnv = bareEnv;
    textEnv.push_back("BENCH_BARE_TEXT=1");

    // The three in turn, each round starting with the next of them.
    struct Side {
        const char* path;
        const std::vector<std::string>* env;
        std::vector<double> ms;
        std::vector<double> mb;
    };
    const std::vector<std::string> none;
    Side sides[] = {{BENCH_PROGRAM, &none, {}, {}},
                    {BENCH_BARE, &bareEnv, {}, {}},
                    {BENCH_BARE, &textEnv, {}, {}}};
    for (int round = 0; round < WarmUpRounds + rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            Side& side = sides[(round + k) % 3];
            Start start;
            if (!Run(side.path, *side.env, start)) {
                return 1;
            }
            if (start.size != probe.size) {
                std::fprintf(stderr, "bench_startup: %s's window is %s, the program's %s\n",
                             side.path, start.size.c_str(), probe.size.c_str());
                return 1;
            }
            if (round >= WarmUpRounds) {
                side.ms.push_back(start.ms);
                side.mb.push_back(start.hwmMb);
            }
        }
    }
    const Side& program = sides[0];
    const Side& bare = sides[1];
    const Side& text = sides[2];
    std::printf("window %s; medians of %d: program %.1f ms %.1f MB, bare window %.1f ms %.1f MB, "
                "bare window with a label %.1f ms %.1f MB\n",
                probe.size.c_str(), rounds, bench::Median(program.ms), bench::Median(program.mb),
                bench::Median(bare.ms), bench::Median(bare.mb), bench::Median(text.ms),
                bench::Median(text.mb));
    // Time is held against the window with one label: the empty one never
    // starts the font database, which any text needs.
    bench::Row bareMs =
        bench::Compare("… against an empty bare window", "ms", program.ms, bare.ms, 0);
    bench::Row textMb =
        bench::Compare("… against a bare window with one label", "MB", program.mb, text.mb, 0);
    bareMs.target = textMb.target = -1;
    bench::WriteRows(table, {
                                bench::Compare("Start-up, exec to first paint (" + label +
                                                   "), against a bare window with one label",
                                               "ms", program.ms, text.ms, 1.2),
                                bareMs,
                                bench::Compare("Peak RSS at first paint (" + label + ")", "MB",
                                               program.mb, bare.mb, 1.1),
                                textMb,
                            });
    return 0;
}
