// The device library's contract on a (virtual) board, as cases that every
// backend must pass the same way: the libusb one on the virtual bus and
// MpusbAPI on our MPUSBAPI.dll. Each backend's test supplies the board.
#pragma once

#include "BoardProtocol.h"
#include "Faults.h"
#include "TestPattern.h"
#include "UsbAPI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace UsbContract {

namespace E = UsbAPI::Error;
using Bytes = std::vector<std::uint8_t>;

inline const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};

inline Bytes Led(bool on) {
    return {Board::CmdSwitchLed, Board::LedRequestLength, on ? Board::LedOn : Board::LedOff};
}

struct Pair {
    UsbAPI::TPipeHandle out = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle in = UsbAPI::InvalidPipe;
};

inline Pair OpenPair(UsbAPI::Library& lib, std::uint32_t instance = 0) {
    Pair p;
    p.out = lib.Open(instance, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    p.in = lib.Open(instance, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    return p;
}

inline void ClosePair(UsbAPI::Library& lib, const Pair& p) {
    lib.Close(p.out);
    lib.Close(p.in);
}

// The outcome of one call, as the window sees it.
struct Result {
    bool ok = false;
    std::uint32_t count = 0;
    std::uint32_t error = E::Success; // LastError() after a failure
    Bytes data;                       // what a read put into the buffer
};

// For a call that is meant to time out.
inline constexpr std::uint32_t ShortTimeoutMs = 100;

inline Result Write(UsbAPI::Library& lib, UsbAPI::TPipeHandle h, const Bytes& request,
                    std::uint32_t timeoutMs = Board::TimeoutMs) {
    Result r;
    r.count = 0xDEAD;
    r.ok = lib.Write(h, request.data(), static_cast<std::uint32_t>(request.size()), &r.count,
                     timeoutMs) != 0;
    r.error = r.ok ? E::Success : lib.LastError();
    return r;
}

// Reads into a 64-byte buffer whose bytes past `wanted` must stay as they were.
inline Result Read(UsbAPI::Library& lib, UsbAPI::TPipeHandle h, std::uint32_t wanted,
                   std::uint32_t timeoutMs = Board::TimeoutMs) {
    constexpr std::uint8_t Guard = 0xA5;
    std::array<std::uint8_t, 64> buffer{};
    buffer.fill(Guard);
    Result r;
    r.count = 0xDEAD;
    r.ok = lib.Read(h, buffer.data(), wanted, &r.count, timeoutMs) != 0;
    r.error = r.ok ? E::Success : lib.LastError();
    EXPECT_LE(r.count, wanted);
    for (std::size_t i = wanted; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], Guard) << "read wrote past " << wanted << " bytes, at " << i;
    }
    r.data.assign(buffer.begin(), buffer.begin() + std::min(r.count, wanted));
    return r;
}

inline void ExpectResult(const Result& got, const Result& want) {
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.data, want.data);
}

struct Command {
    const char* what;
    Bytes request;
    std::uint32_t wanted; // 0: no reply to read
    Result reply;
    std::optional<bool> led; // LED 3 afterwards, when the command sets it
};

// One board with firmware 2.15, its commands in this order on one pipe pair.
inline std::vector<Command> CommandCases() {
    const Bytes echo = TestPattern();
    return {
        {"version", VersionRequest, 4, {true, 4, E::Success, {0, 2, 15, 2}}, std::nullopt},
        {"echo", TestPattern(), 50, {true, 50, E::Success, echo}, std::nullopt},
        {"LED on", Led(true), 0, {}, true},
        {"LED on again", Led(true), 0, {}, true},
        {"LED off", Led(false), 0, {}, false},
        // A reply longer than asked for fails, and only what was asked for is kept.
        {"version, 2 wanted", VersionRequest, 2, {false, 2, E::MoreData, {0, 2}}, std::nullopt},
        {"echo, 49 wanted",
         TestPattern(),
         49,
         {false, 49, E::MoreData, Bytes(echo.begin(), echo.end() - 1)},
         std::nullopt},
        // The firmware ignores what it does not know: the read times out.
        {"unknown command", {0x55, 0x02}, 4, {false, 0, E::SemTimeout, {}}, std::nullopt},
    };
}

struct FaultCase {
    vboard::Fault fault;
    Result write;                // of the version request
    std::optional<Result> read;  // of its reply, when the write went through
    std::optional<Result> after; // of a second read, for a reply that comes late
};

inline const Result Written{true, 2, E::Success, {}};

// Each fault of the board and what the window learns of it: the result of the
// write and the read of one version exchange, and the last-error code. The
// fault must not outlast its exchange.
inline const FaultCase FaultCases[] = {
    {vboard::Fault::NoReply, Written, Result{false, 0, E::SemTimeout, {}}, std::nullopt},
    {vboard::Fault::ShortReply, Written, Result{true, 3, E::Success, {0, 2, 0}}, std::nullopt},
    {vboard::Fault::LongReply, Written, Result{false, 4, E::MoreData, {0, 2, 0, 1}}, std::nullopt},
    {vboard::Fault::WrongCode, Written, Result{true, 4, E::Success, {1, 2, 0, 1}}, std::nullopt},
    {vboard::Fault::StallOut, {false, 0, E::GenFailure, {}}, std::nullopt, std::nullopt},
    {vboard::Fault::StallIn, Written, Result{false, 0, E::GenFailure, {}}, std::nullopt},
    {vboard::Fault::Gone, Written, Result{false, 0, E::DeviceNotConnected, {}}, std::nullopt},
    // The reply waits until the read gave up, then in the board's buffer for
    // whoever reads next.
    {vboard::Fault::Late, Written, Result{false, 0, E::SemTimeout, {}},
     Result{true, 4, E::Success, {0, 2, 0, 1}}},
};

// Runs CommandCases() on instance 0; `led3` and `lastReceived` read the board.
inline void ExpectCommandReplies(UsbAPI::Library& lib, const std::function<bool()>& led3,
                                 const std::function<Bytes()>& lastReceived) {
    const Pair p = OpenPair(lib);
    ASSERT_NE(p.out, UsbAPI::InvalidPipe);
    ASSERT_NE(p.in, UsbAPI::InvalidPipe);
    for (const Command& c : CommandCases()) {
        SCOPED_TRACE(c.what);
        const Result w = Write(lib, p.out, c.request);
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(w.count, c.request.size());
        if (c.wanted > 0) {
            ExpectResult(Read(lib, p.in, c.wanted), c.reply);
        }
        if (c.led) {
            EXPECT_EQ(led3(), *c.led);
        }
        EXPECT_EQ(lastReceived(), c.request);
    }
    ClosePair(lib, p);
}

// One version exchange on instance 0 of a board whose fault `c` is set once.
inline void ExpectFaultedExchange(UsbAPI::Library& lib, const FaultCase& c) {
    const Pair p = OpenPair(lib);
    ASSERT_NE(p.out, UsbAPI::InvalidPipe);
    ASSERT_NE(p.in, UsbAPI::InvalidPipe);
    ExpectResult(Write(lib, p.out, VersionRequest), c.write);
    if (c.read) {
        ExpectResult(Read(lib, p.in, Board::VersionReplyLength), *c.read);
    }
    if (c.after) {
        ExpectResult(Read(lib, p.in, Board::VersionReplyLength), *c.after);
    }
    ClosePair(lib, p);
}

// A version exchange that works: the board answers firmware 1.0.
inline void ExpectGoodExchange(UsbAPI::Library& lib) {
    const Pair p = OpenPair(lib);
    EXPECT_TRUE(Write(lib, p.out, VersionRequest).ok);
    const Result again = Read(lib, p.in, Board::VersionReplyLength);
    EXPECT_TRUE(again.ok) << "error " << again.error;
    EXPECT_EQ(again.data, Bytes({0, 2, 0, 1}));
    ClosePair(lib, p);
}

// The board's two reply buffers: with both holding an unread reply the next
// write times out with nothing taken (a command without a reply takes no
// buffer) and the board never sees it, and one goes through again once a
// read freed one. Every reply stays its own command's.
inline void ExpectFullBuffersTimeTheWriteOut(UsbAPI::Library& lib,
                                             const std::function<Bytes()>& lastReceived) {
    const Pair p = OpenPair(lib);
    ASSERT_NE(p.out, UsbAPI::InvalidPipe);
    ASSERT_NE(p.in, UsbAPI::InvalidPipe);
    const Bytes echo = TestPattern();
    const Result version{true, Board::VersionReplyLength, E::Success, {0, 2, 0, 1}};
    const Result timedOut{false, 0, E::SemTimeout, {}};
    EXPECT_TRUE(Write(lib, p.out, VersionRequest).ok);
    EXPECT_TRUE(Write(lib, p.out, Led(true)).ok);
    EXPECT_TRUE(Write(lib, p.out, echo).ok);
    ExpectResult(Write(lib, p.out, VersionRequest, ShortTimeoutMs), timedOut);
    ExpectResult(Write(lib, p.out, Led(false), ShortTimeoutMs), timedOut);
    EXPECT_EQ(lastReceived(), echo);
    ExpectResult(Read(lib, p.in, Board::VersionReplyLength), version);
    EXPECT_TRUE(Write(lib, p.out, VersionRequest).ok);
    ExpectResult(Read(lib, p.in, static_cast<std::uint32_t>(echo.size())),
                 {true, static_cast<std::uint32_t>(echo.size()), E::Success, echo});
    ExpectResult(Read(lib, p.in, Board::VersionReplyLength), version);
    ExpectResult(Read(lib, p.in, Board::VersionReplyLength, ShortTimeoutMs), timedOut);
    ClosePair(lib, p);
}

// Opens of a board that refuses them (no-access always): pipes and probe.
inline void ExpectOpensRefused(UsbAPI::Library& lib) {
    EXPECT_EQ(lib.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0),
              UsbAPI::InvalidPipe);
    EXPECT_EQ(lib.LastError(), E::AccessDenied);
    EXPECT_EQ(lib.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0),
              UsbAPI::InvalidPipe);
    EXPECT_EQ(lib.LastError(), E::AccessDenied);
    EXPECT_EQ(lib.Open(0, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, 0), UsbAPI::InvalidPipe);
    EXPECT_EQ(lib.LastError(), E::AccessDenied);
}

// no-access once: the first open is refused, the next one goes through.
inline void ExpectFirstOpenRefused(UsbAPI::Library& lib) {
    EXPECT_EQ(lib.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0),
              UsbAPI::InvalidPipe);
    EXPECT_EQ(lib.LastError(), E::AccessDenied);
    const UsbAPI::TPipeHandle in =
        lib.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    EXPECT_NE(in, UsbAPI::InvalidPipe);
    lib.Close(in);
}

inline void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << vboard::faultName(c.fault);
}

inline std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    std::string name(vboard::faultName(info.param.fault));
    std::erase(name, '-');
    return name;
}

} // namespace UsbContract
