#include "StaleReplyGuard.h"

#include "BoardProtocol.h"

#include <array>
#include <cctype>

namespace {

std::string Lower(const char* text) {
    std::string s(text);
    // tolower is undefined for negative values, which a plain char can have, hence the detour
    // through unsigned char.
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

} // namespace

std::uint32_t StaleReplyGuard::DeviceCount(const char* deviceId) {
    const std::uint32_t n = FInner.DeviceCount(deviceId);
    if (n == 0) {
        // A count of 0 may be a failure whose code is in the wrapped library, so a saved older
        // code must not hide it.
        FCallerError.reset();
    }
    return n;
}

UsbAPI::TPipeHandle StaleReplyGuard::Open(std::uint32_t instance, const char* deviceId,
                                          const char* pipeName, std::uint32_t direction,
                                          std::uint32_t reserved) {
    const UsbAPI::TPipeHandle h = FInner.Open(instance, deviceId, pipeName, direction, reserved);
    if (h == UsbAPI::InvalidPipe) {
        FCallerError.reset();
        return h;
    }
    // A probe moves nothing; a handle the table cannot hold goes unguarded.
    if (pipeName != nullptr && deviceId != nullptr) {
        try {
            // An existing entry is kept, so a failure noted before a close still counts after the
            // reopen. Map nodes do not move, which keeps the pointers stored in the pipe valid.
            const auto board = FBoards.try_emplace({Lower(deviceId), instance}).first;
            FPipes[h] = Pipe{&board->second, &board->first, pipeName, direction};
        } catch (...) {
            // With no entry left for this handle, Read and Write pass it straight through.
            FPipes.erase(h);
        }
    }
    return h;
}

std::uint32_t StaleReplyGuard::Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data,
                                     std::uint32_t length, std::uint32_t* count,
                                     std::uint32_t timeoutMs) {
    const auto it = FPipes.find(handle);
    if (it == FPipes.end()) {
        const std::uint32_t r = FInner.Write(handle, data, length, count, timeoutMs);
        if (r == 0) {
            FCallerError.reset();
        }
        return r;
    }
    BoardState& board = *it->second.board;
    if (board.failed) {
        // Cleared first, so one failure costs one discard; the write below may set it again.
        board.failed = false;
        Discard(it->second);
    }
    const std::uint32_t r = FInner.Write(handle, data, length, count, timeoutMs);
    if (r == 0) {
        FCallerError.reset();
        board.failed = true;
    } else if (length > 0 && data != nullptr) {
        // Taken only from a write that succeeded, as Read compares the reply with it.
        board.request = data[Board::OffCommand];
    }
    return r;
}

std::uint32_t StaleReplyGuard::Read(UsbAPI::TPipeHandle handle, std::uint8_t* data,
                                    std::uint32_t wanted, std::uint32_t* count,
                                    std::uint32_t timeoutMs) {
    const std::uint32_t r = FInner.Read(handle, data, wanted, count, timeoutMs);
    if (r == 0) {
        FCallerError.reset();
    }
    const auto it = FPipes.find(handle);
    if (it == FPipes.end()) {
        return r;
    }
    BoardState& board = *it->second.board;
    // A null count is taken as 0 bytes. With 64 wanted and 12 received the board is marked, yet
    // the caller still gets the library's own result.
    const std::uint32_t got = count != nullptr ? *count : 0;
    // Byte 0 only where the caller's buffer has one, whatever count came back.
    if (r == 0 || got != wanted ||
        (wanted > 0 && board.request && data[Board::OffCommand] != *board.request)) {
        board.failed = true;
    }
    return r;
}

void StaleReplyGuard::Close(UsbAPI::TPipeHandle handle) {
    // A process that ends at its failure must not leave the board's reply to
    // the next one: what a failed board holds goes before its pipes do.
    if (const auto it = FPipes.find(handle); it != FPipes.end() && it->second.board->failed) {
        it->second.board->failed = false;
        Discard(it->second);
    }
    FPipes.erase(handle);
    FInner.Close(handle);
}

std::uint32_t StaleReplyGuard::LastError() const {
    return FCallerError ? *FCallerError : FInner.LastError();
}

void StaleReplyGuard::Discard(const Pipe& pipe) {
    // A code already saved wins, since the wrapped library may by now hold an earlier discard's
    // time-out.
    if (!FCallerError) {
        FCallerError = FInner.LastError();
    }
    UsbAPI::TPipeHandle in = UsbAPI::InvalidPipe;
    for (const auto& [h, p] : FPipes) {
        if (p.board == pipe.board && p.direction == UsbAPI::DirIn) {
            in = h;
            break;
        }
    }
    // A write-only operation (the LED) has no IN pipe open: one of our own,
    // on the same endpoint number, for as long as the discard takes.
    const bool own = in == UsbAPI::InvalidPipe;
    if (own) {
        in = FInner.Open(pipe.key->second, pipe.key->first.c_str(), pipe.pipeName.c_str(),
                         UsbAPI::DirIn, 0);
        if (in == UsbAPI::InvalidPipe) {
            return;
        }
    }
    std::array<std::uint8_t, 4 * Board::MaxPacketSize> scrap{};
    for (int i = 0; i < MaxDiscards; ++i) {
        std::uint32_t got = 0;
        // MoreData means that a reply did come, only larger than the buffer, so the loop goes on.
        // The requested waits add up to 16 times 50 ms, 800 ms, at most.
        if (FInner.Read(in, scrap.data(), static_cast<std::uint32_t>(scrap.size()), &got,
                        DiscardTimeoutMs) == 0 &&
            FInner.LastError() != UsbAPI::Error::MoreData) {
            break; // nothing more came, or the board cannot be read at all
        }
    }
    if (own) {
        FInner.Close(in);
    }
}
