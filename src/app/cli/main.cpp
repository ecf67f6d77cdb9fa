// usbboard: checks the boards from a script, on the device library the
// window uses, and says in its exit status how it went.
#include "BoardOps.h"
#include "Check.h"
#include "Interrupt.h"
#include "Options.h"
#include "Output.h"
#include "Report.h"
#include "UsbStack.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
// Both calls take a file descriptor and return nonzero for a terminal; only the name and header
// differ.
#define USBBOARD_ISATTY _isatty
#else
#include <unistd.h>
#define USBBOARD_ISATTY isatty
#endif

namespace {

using namespace Cli;

Plan PlanOf(const Options& o) {
    return o.command == Command::Board ? Plan{o.boardCommand} : CheckPlan();
}

// Each board's runs, side by side when there are several: a board that
// waits out its time-outs holds up only itself. Every thread builds its own
// library stack, so no library state is shared between boards.
class Runner {
public:
    // Only references are kept, so all three must outlive the Runner, and boards must not grow or
    // shrink while threads hold references to its elements.
    Runner(const Options& options, std::vector<BoardResult>& boards, UsbStack& own)
        : FOptions(options), FBoards(boards), FOwn(own) {}

    void RunAll() {
        const bool progress =
            !FOptions.quiet && (FOptions.all || FOptions.repeat > 1) && USBBOARD_ISATTY(2) != 0;
        if (FBoards.size() == 1) {
            if (!progress) {
                RunBoard(FBoards[0], FOwn);
                return;
            }
        }
        std::vector<std::thread> threads;
        threads.reserve(FBoards.size());
        for (BoardResult& board : FBoards) {
            threads.emplace_back([this, &board] {
                UsbStack::Wanted wanted;
                wanted.capture = FOwn.capture;
                wanted.first = &FOwn;
                std::string why;
                if (const auto stack = MakeUsbStack(wanted, &why)) {
                    RunBoard(board, *stack);
                } else {
                    Step failed;
                    failed.name = "open";
                    failed.status = Status::Failed;
                    failed.lines.push_back(why);
                    board.Add({failed}, FOptions.verbose);
                }
                const std::lock_guard lock(FMutex);
                ++FBoardsDone;
                FChanged.notify_all();
            });
        }
        ShowProgress(progress);
        for (std::thread& t : threads) {
            t.join();
        }
    }

private:
    void RunBoard(BoardResult& board, UsbStack& usb) {
        for (std::uint32_t run = 0; run < FOptions.repeat; ++run) {
            // The same stack serves all runs of the board, and each run is folded in before the
            // next one starts.
            board.Add(Run(usb.Top(), usb.inventory, board.found, PlanOf(FOptions),
                          FOptions.timeoutMs, board.firmware),
                      FOptions.verbose);
            FRunsDone.fetch_add(1);
        }
    }

    // On a terminal only: a pipe or a file gets the report alone.
    void ShowProgress(bool show) {
        std::unique_lock lock(FMutex);
        const std::size_t total = FBoards.size();
        for (;;) {
            if (show) {
                std::fprintf(stderr, "\rusbboard: %zu of %zu boards done, %u runs", FBoardsDone,
                             total, FRunsDone.load());
                std::fflush(stderr);
            }
            if (FBoardsDone == total) {
                break;
            }
            // Lets go of the mutex while waiting, so threads can count themselves done. The 200 ms
            // limit redraws the run count, which changes without a notification; a spurious
            // wake-up only causes another look.
            FChanged.wait_for(lock, std::chrono::milliseconds(200));
        }
        if (show) {
            // Goes back to the line's start and erases it, so the report does not follow leftover
            // progress text.
            std::fputs("\r\033[K", stderr);
        }
    }

    const Options& FOptions;
    std::vector<BoardResult>& FBoards;
    UsbStack& FOwn;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::size_t FBoardsDone = 0;
    // Atomic because the threads raise it without taking FMutex.
    std::atomic<std::uint32_t> FRunsDone{0};
};

int UsageError(const std::string& error) {
    Tell(error + "\n" + UsageLine);
    return Exit::Usage;
}

// --capture, or else $USBBOARDTEST_CAPTURE. A file that cannot be created is
// told on stderr, and the boards are checked without it, as the window does.
std::shared_ptr<Capture::SharedFile> CaptureFile(const Options& o) {
    const auto report = [](const std::string& line) { Tell(line); };
    return o.capture.empty() ? Capture::SharedFromEnvironment(report)
                             : Capture::CreateShared(o.capture, report);
}

} // namespace

int main(int argc, char** argv) {
    const Parsed parsed = Parse(argc, argv);
    if (!parsed.error.empty()) {
        return UsageError(parsed.error);
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::cout << HelpText;
        return Finished(Exit::Passed);
    }
    if (o.version) {
        std::cout << "usbboard " << USBBOARD_VERSION << '\n';
        return Finished(Exit::Passed);
    }

    EndOnInterrupt();
    // Before anything can fail: no earlier run's report outlives this one.
    if (!o.junit.empty() && o.command != Command::Version) {
        RemoveEarlier(o.junit);
    }
    UsbStack::Wanted wanted;
    wanted.capture = CaptureFile(o);
    std::string why;
    const std::unique_ptr<UsbStack> stack = MakeUsbStack(wanted, &why);
    if (!stack) {
        Tell(why);
        return Exit::Failed;
    }
    UsbAPI::Library& usb = stack->Top();

    Report report;
    report.options = o;
    // A capture is an output: one that could not be written fails the run.
    const auto captureLost = [&stack] { return stack->capture && stack->capture->Lost(); };
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t packed = usb.DriverVersion();
    report.driverVersion = BoardOps::DriverVersion(packed);
    if (o.command == Command::Version) {
        report.lost = captureLost();
        if (o.json) {
            WriteJson(std::cout, report);
        } else if (!o.quiet) {
            std::cout << BoardOps::DriverVersionLine(packed) << '\n';
        }
        return Finished(report.ExitStatus());
    }

    const std::vector<Found> found =
        Survey(usb, stack->inventory, o.command == Command::List, report.attached);
    if (o.command == Command::List || o.all) {
        for (const Found& f : found) {
            report.boards.push_back({});
            report.boards.back().found = f;
        }
    } else if (report.attached > 0) {
        // One board: checked even when the survey did not see it, so that
        // its open says why.
        report.boards.push_back({});
        report.boards.back().found.index = o.board;
        for (const Found& f : found) {
            if (f.index == o.board) {
                report.boards.back().found = f;
            }
        }
    }
    if (o.command != Command::List) {
        Runner(o, report.boards, *stack).RunAll();
    }
    report.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    report.lost = captureLost();
    // Before the JSON, whose exit status then says how the file went.
    if (!o.junit.empty()) {
        const auto junit = [&report](std::ostream& out) { WriteJUnit(out, report); };
        if (std::string failed; !WriteWhole(o.junit, junit, &failed)) {
            Tell("cannot write the JUnit report to " + o.junit + ": " + failed);
            report.lost = true;
        }
    }
    errno = 0; // a failed write to stdout below is told with its own reason

    if (o.json) {
        if (o.command == Command::List) {
            WriteListJson(std::cout, report);
        } else {
            WriteJson(std::cout, report);
        }
    } else if (!o.quiet) {
        if (o.command == Command::List) {
            WriteList(std::cout, report);
        } else {
            WriteText(std::cout, report);
        }
    }
    return Finished(report.ExitStatus());
}
