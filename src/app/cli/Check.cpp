#include "Check.h"

#include "BoardOps.h"
#include "BoardProtocol.h"
#include "BoardSession.h"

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

    void Firmware(Step& step, std::string& firmware) {
        const auto request = BoardOps::VersionRequest();
        std::array<std::uint8_t, Board::VersionBufferSize> reply{};
        std::uint32_t length = Board::VersionReplyLength;
        const bool exchanged = Exchange(request.data(), request.size(), reply.data(), length, step);
        if (const char* fault =
                BoardOps::ReplyFault(exchanged, reply.data(), Board::CmdReadVersion)) {
            Fail(step, fault);
            return;
        }
        firmware = BoardOps::FirmwareVersion(reply.data());
        step.lines.push_back(BoardOps::FirmwareVersionLine(reply.data()));
    }

    void Data(Step& step) {
        const auto request = BoardOps::DataRequest();
        std::array<std::uint8_t, Board::DataBufferSize> reply{};
        std::uint32_t length = Board::TestPacketLength;
        const bool exchanged = Exchange(request.data(), request.size(), reply.data(), length, step);
        if (const char* fault =
                BoardOps::ReplyFault(exchanged, reply.data(), Board::CmdWriteReadData)) {
            Fail(step, fault);
            return;
        }
        step.lines = BoardOps::DataLines(reply.data(), length);
        // The window shows the echo; a check also says where it is not the
        // pattern that was sent.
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

    void Led(Step& step, bool on) {
        const auto request = BoardOps::LedRequest(on);
        std::uint32_t written = 0;
        if (FUsb.Write(FOut, request.data(), Board::LedRequestLength, &written, FTimeout) == 0) {
            TBoardOutcome outcome;
            FSession.HandleTransferError(outcome);
            Take(step, outcome);
            Fail(step, BoardOps::Text::LedNotSent);
        } else if (written != request[Board::OffCount]) {
            Fail(step, BoardOps::Text::LedNotSent);
        }
    }

private:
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
        board.opens = session.Probe(i, &board.code);
        if (!board.opens && board.code == UsbAPI::Error::FileNotFound) {
            continue; // no board with this index
        }
        if (UsbAPI::Whereabouts where;
            inventory != nullptr && inventory->Locate(i, UsbAPI::DeviceId, true, where)) {
            board.where = where;
        }
        boards.push_back(board);
    }
    return boards;
}

std::vector<Step> Run(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, Found& found, Plan plan,
                      std::uint32_t timeoutMs, std::string& firmware) {
    std::vector<Step> steps;
    PipePair board(usb, inventory, found, timeoutMs);
    auto step = [&](const char* name, auto&& body) {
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
    const bool ledOnly = plan == Plan::LedOn || plan == Plan::LedOff;
    step("open", [&](Step& s) { board.Open(s, ledOnly); });
    if (steps.back().status == Status::Passed && inventory != nullptr && found.where &&
        found.where->serial.empty()) {
        UsbAPI::Whereabouts where;
        if (inventory->Locate(board.Instance(), UsbAPI::DeviceId, true, where) &&
            where.bus == found.where->bus && where.port == found.where->port) {
            found.where->serial = where.serial;
        }
    }
    if (plan == Plan::Firmware || plan == Plan::Check) {
        step("firmware", [&](Step& s) { board.Firmware(s, firmware); });
    }
    if (plan == Plan::Data || plan == Plan::Check) {
        step("data", [&](Step& s) { board.Data(s); });
    }
    if (plan == Plan::LedOn || plan == Plan::Check) {
        step("led on", [&](Step& s) { board.Led(s, true); });
    }
    if (plan == Plan::LedOff || plan == Plan::Check) {
        step("led off", [&](Step& s) { board.Led(s, false); });
    }
    return steps;
}

} // namespace Cli
