// The device library with one rule of the board added: a reply belongs to the
// request just sent only while the exchanges before it went through.
//
// A board that answered after the read gave up, or that still holds the reply
// to a command another program left unread, answers the next request with that
// old reply, and every request after it with the one before, until it is
// plugged again. So once an exchange on a board has failed (a write or read
// that failed, a reply of another length than asked for, or one that does not
// repeat its request's code), what the board still holds is read, with a
// short time-out, until nothing comes: when the first of that board's pipes
// closes, so that a program ending at its failure leaves the board clean for
// the next, or else before the next write to it goes out. The failed exchange
// itself is passed on exactly as it came: the caller still sees and reports it.
//
// Reads are taken to ask for exactly the length of their reply, as the board's
// protocol fixes it (BoardProtocol.h). Boards are told apart by device id and
// instance. On the normal path this adds a table look-up per transfer.
// Not thread-safe, as the libraries it wraps.
#pragma once

#include "UsbAPI.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class StaleReplyGuard final : public UsbAPI::PassThrough {
public:
    // How long a discarding read waits, and how many it makes at most: a
    // board holds a reply or two, and one that keeps talking must not hold
    // the next request up for long.
    static constexpr std::uint32_t DiscardTimeoutMs = 50;
    static constexpr int MaxDiscards = 16;

    explicit StaleReplyGuard(UsbAPI::Library& inner) : PassThrough(inner) {}

    std::uint32_t DeviceCount(const char* deviceId) override;
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override;
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void Close(UsbAPI::TPipeHandle handle) override;
    std::uint32_t LastError() const override;

private:
    using BoardKey = std::pair<std::string, std::uint32_t>; // device id (lower case), instance
    struct BoardState {
        bool failed = false;
        std::optional<std::uint8_t> request; // the code of the last command written
    };
    struct Pipe {
        BoardState* board = nullptr;
        const BoardKey* key = nullptr;
        std::string pipeName;
        std::uint32_t direction = 0;
    };

    void Discard(const Pipe& pipe);

    std::map<BoardKey, BoardState> FBoards;
    std::unordered_map<UsbAPI::TPipeHandle, Pipe> FPipes;
    // The code of the caller's last failure while a discard's own time-out
    // would otherwise stand in the wrapped library.
    std::optional<std::uint32_t> FCallerError;
};
