#include "Check.h"

#include "BoardOps.h"
#include "BoardProtocol.h"
#include "BoardSession.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace Cli {

namespace {

// A wrong open by another thread ends within milliseconds; a board claimed
// by another program stays refused through every attempt.
constexpr int OpenAttempts = 5;
constexpr std::chrono::milliseconds BusyPause{20};

// One board's OUT and IN pipes, opened, used and closed by the window's
// session.
class PipePair {
public:
    PipePair(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, const Found& board,
             std::uint32_t timeoutMs)
        : FUsb(usb), FInventory(inventory), FBoard(board), FInstance(board.index),
          FTimeout(timeoutMs) {}
    ~PipePair() { ClosePipes(); }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    // Instance indices are positions in the bus's order: a board plugged or
    // unplugged while others are checked moves those after it, between our
    // two opens too. Where the backend tells where a board sits, the pipes
    // follow the board the survey found rather than its old index; looked at
    // before the opens too, so as not to claim, even briefly, a board that
    // another thread is checking. Where it cannot tell (MPUSBAPI.dll), the
    // index is all there is.
    //
    // Between that look and the open, a board before ours may still leave,
    // and another thread's open then lands on our board and holds it until
    // its own look after the open: a claim refused while the board sits
    // where it did is tried again, after that thread has let go.
    void Open(Step& step, bool outOnly) {
        const bool located = FInventory != nullptr && FBoard.where;
        for (int attempt = 0;; ++attempt) {
            if (located && !Sits(FInstance) && !Follow()) {
                Fail(step, "board " + std::to_string(FBoard.index) + " is no longer at bus " +
                               std::to_string(FBoard.where->bus) + " port " + FBoard.where->port);
                return;
            }
            OpenAt(step, outOnly);
            if (!located || attempt == OpenAttempts - 1) {
                return;
            }
            const bool busy = step.code == UsbAPI::Error::Busy;
            if (Sits(FInstance) && !busy) {
                return;
            }
            ClosePipes();
            step = Step{step.name, Status::Passed, 0, {}, std::nullopt};
            if (busy) {
                std::this_thread::sleep_for(BusyPause);
            }
        }
    }

    std::uint32_t Instance() const { return FInstance; }

    void OpenAt(Step& step, bool outOnly) {
        TBoardSession::TPairOpen open;
        if (outOnly) {
            open.Out = FSession.OpenPipe(FOut, UsbAPI::OutPipeName, UsbAPI::DirOut, FInstance,
                                         &open.OutCode);
            open.In = true;
        } else {
            open = FSession.OpenPipePair(FInstance);
        }
        if (!open.Out) {
            Fail(step, BoardOps::Text::OutPipeNotOpen, open.OutCode);
        }
        if (!open.In) {
            Fail(step, BoardOps::Text::InPipeNotOpen, open.InCode);
        }
    }

    // One row of the command table: its request out, its reply (if it has
    // one) back, checked; `value` gets what the report keeps of it.
    void Execute(const BoardOps::Command& command, Step& step, std::string& value) {
        const std::vector<std::uint8_t> request = command.request();
        std::array<std::uint8_t, BoardOps::ReplyBufferSize> reply{};
        std::uint32_t moved = command.replyLength;
        bool done = false;
        if (command.replyLength > 0) {
            done = Exchange(request.data(), request.size(), reply.data(), moved, step);
        } else {
            moved = 0;
            done = FUsb.Write(FOut, request.data(), static_cast<std::uint32_t>(request.size()),
                              &moved, FTimeout) != 0;
            if (!done) {
                TBoardOutcome outcome;
                FSession.HandleTransferError(outcome);
                Take(step, outcome);
                // The window says no more; a check names what did not go out.
                Fail(step, BoardOps::Text::LedNotSent);
                return;
            }
        }
        if (const char* fault = command.check(request, done, reply.data(), moved)) {
            Fail(step, fault);
            return;
        }
        if (command.value != nullptr) {
            value = command.value(reply.data());
        }
        step.lines = command.lines(reply.data(), moved);
        if (command.echoes) {
            Echoed(step, request, reply.data());
        }
    }

private:
    // The window shows the echo; a check also says where it is not the
    // pattern that was sent.
    static void Echoed(Step& step, const std::vector<std::uint8_t>& request,
                       const std::uint8_t* reply) {
        if (reply[Board::OffCount] != request[Board::OffCount]) {
            Fail(step, "count byte: sent " + std::to_string(request[Board::OffCount]) + ", got " +
                           std::to_string(reply[Board::OffCount]));
        }
        for (std::size_t i = Board::OffData; i < request.size(); ++i) {
            if (reply[i] != request[i]) {
                Fail(step, "data byte " + std::to_string(i - Board::OffData) + ": sent " +
                               std::to_string(request[i]) + ", got " + std::to_string(reply[i]));
            }
        }
    }

    bool Sits(std::uint32_t instance) {
        UsbAPI::Whereabouts now;
        // Bus and port alone: the serial would take an open of its own.
        return FInventory->Locate(instance, UsbAPI::DeviceId, false, now) &&
               now.bus == FBoard.where->bus && now.port == FBoard.where->port;
    }

    bool Follow() {
        for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
            UsbAPI::Whereabouts now;
            if (!FInventory->Locate(i, UsbAPI::DeviceId, false, now)) {
                return false;
            }
            if (Sits(i)) {
                FInstance = i;
                return true;
            }
        }
        return false;
    }

    static void Fail(Step& step, std::string line) {
        step.status = Status::Failed;
        step.lines.push_back(std::move(line));
    }
    static void Fail(Step& step, std::string line, std::uint32_t code) {
        Fail(step, std::move(line));
        if (!step.code) {
            step.code = code;
            step.lines.push_back(BoardOps::ErrorCodeLine(code));
        }
    }

    // The window's exchange: the request out, a reply of `length` bytes
    // back, exactly that many or it failed.
    bool Exchange(const std::uint8_t* request, std::size_t requestLength, std::uint8_t* reply,
                  std::uint32_t& length, Step& step) {
        TBoardOutcome outcome;
        const bool exchanged =
            FSession.ExchangePacket(request, static_cast<std::uint32_t>(requestLength), reply,
                                    length, FTimeout, FTimeout, outcome) != 0;
        Take(step, outcome);
        return exchanged;
    }

    // A failed transfer's lines and code; the step's own verdict follows.
    static void Take(Step& step, const TBoardOutcome& outcome) {
        if (outcome.ErrorCode) {
            step.status = Status::Failed;
            step.code = outcome.ErrorCode;
        }
        step.lines.insert(step.lines.end(), outcome.Lines.begin(), outcome.Lines.end());
    }

    void ClosePipes() { FSession.ClosePipePair(); }

    UsbAPI::Library& FUsb;
    UsbAPI::Inventory* FInventory;
    const Found& FBoard;
    std::uint32_t FInstance;
    std::uint32_t FTimeout;
    UsbAPI::TPipeHandle FOut = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle FIn = UsbAPI::InvalidPipe;
    TBoardSession FSession{FUsb, FOut, FIn};
};

} // namespace

std::vector<Found> Survey(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, bool probe,
                          std::uint32_t& attached) {
    attached = usb.DeviceCount(UsbAPI::DeviceId);
    std::vector<Found> boards;
    if (inventory != nullptr && !probe) {
        for (std::uint32_t i = 0; i < attached; ++i) {
            if (UsbAPI::Whereabouts where; inventory->Locate(i, UsbAPI::DeviceId, false, where)) {
                boards.push_back({i, true, 0, where});
            }
        }
        return boards;
    }
    // The window's probes; no pipe is opened.
    UsbAPI::TPipeHandle out = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle in = UsbAPI::InvalidPipe;
    TBoardSession session(usb, out, in);
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances && boards.size() < attached; ++i) {
        Found board{i, false, 0, std::nullopt};
        // Located while the probe holds the board: the backend then needs
        // neither a list nor an open of its own for it.
        auto locate = [&] {
            if (UsbAPI::Whereabouts where;
                inventory != nullptr && inventory->Locate(i, UsbAPI::DeviceId, true, where)) {
                board.where = where;
            }
        };
        board.opens = session.Probe(i, &board.code, locate);
        if (!board.opens) {
            if (board.code == UsbAPI::Error::FileNotFound) {
                continue; // no board with this index
            }
            locate();
        }
        boards.push_back(board);
    }
    return boards;
}

Plan CheckPlan() {
    const auto all = BoardOps::AllCommands();
    return {all.begin(), all.end()};
}

std::vector<Step> Run(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, Found& found,
                      const Plan& plan, std::uint32_t timeoutMs, std::string& firmware) {
    std::vector<Step> steps;
    PipePair board(usb, inventory, found, timeoutMs);
    auto step = [&](std::string_view name, auto&& body) {
        Step s;
        s.name = name;
        if (!steps.empty() && steps.back().status != Status::Passed) {
            steps.push_back(s);
            return;
        }
        s.status = Status::Passed;
        const auto start = std::chrono::steady_clock::now();
        body(s);
        s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
        steps.push_back(std::move(s));
    };
    // Commands that are only written need the OUT pipe alone.
    const bool outOnly = std::all_of(
        plan.begin(), plan.end(), [](const BoardOps::Command* c) { return c->replyLength == 0; });
    step("open", [&](Step& s) { board.Open(s, outOnly); });
    if (steps.back().status == Status::Passed && inventory != nullptr && found.where &&
        found.where->serial.empty()) {
        UsbAPI::Whereabouts where;
        if (inventory->Locate(board.Instance(), UsbAPI::DeviceId, true, where) &&
            where.bus == found.where->bus && where.port == found.where->port) {
            found.where->serial = where.serial;
        }
    }
    for (const BoardOps::Command* command : plan) {
        step(command->name, [&](Step& s) { board.Execute(*command, s, firmware); });
    }
    return steps;
}

} // namespace Cli
