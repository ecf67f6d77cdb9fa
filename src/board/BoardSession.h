// One board's session over the device library, as the window and usbboard
// both run it: the survey's probes, the pipe pair, the exchange of a request
// and its reply, the reaction to a failed transfer, and closing. Each step
// that can fail hands back what happened (TBoardOutcome): the window logs
// its lines, usbboard reports them. Standard C++ only, no toolkit.
//
// The session works on its caller's two pipe fields (the window's FOutPipe
// and FInPipe), -1 when not open, and keeps nothing else between calls.
// Named in the window's form-builder style: it is the window's transport.
#pragma once

#include "UsbAPI.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TBoardOutcome {
    bool Succeeded = true;
    // The library's last error, when a call failed and the library said why.
    std::optional<std::uint32_t> ErrorCode;
    // What to show, in order.
    std::vector<std::string> Lines;
};

class TBoardSession {
public:
    TBoardSession(UsbAPI::Library& usb, UsbAPI::TPipeHandle& outPipe, UsbAPI::TPipeHandle& inPipe)
        : FUsb(usb), FOutPipe(outPipe), FInPipe(inPipe) {}

    // The survey of the window's Get Summary: "No device found", or the count
    // line and an "Instance Index i" line per instance that opens, probing
    // until as many opened as were counted.
    TBoardOutcome ListAttachedDevices();
    // Instance `instance` opened alone (no pipe) and closed again at once,
    // after `whileOpen` ran on it (usbboard locates the board then, sparing
    // the backend an open of its own); false with *code the library's last
    // error when it did not open.
    bool Probe(std::uint32_t instance, std::uint32_t* code = nullptr,
               const std::function<void()>& whileOpen = {});

    // Opens `instance`'s pipe in `direction` into `field` (one of the two
    // fields), first closing what a one-sided open failure left there.
    // false with *code the library's last error when it did not open.
    bool OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName, std::uint32_t direction,
                  std::uint32_t instance = 0, std::uint32_t* code = nullptr);
    // Both opens are always attempted, OUT first.
    struct TPairOpen {
        bool Out = false, In = false;
        std::uint32_t OutCode = 0, InCode = 0; // the last error of a failed open
    };
    TPairOpen OpenPipePair(std::uint32_t instance = 0);
    bool PairOpen() const;
    // Both closes are always made, even with -1; then both fields are -1.
    void ClosePipePair();
    void CloseOutPipe();

    // Writes the request and reads a reply of receiveLength bytes; 1 when the
    // library reports exactly that many read, else 0. A failed transfer goes
    // through HandleTransferError; nothing else adds to `outcome`.
    std::uint32_t ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                 std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                 std::uint32_t sendTimeout, std::uint32_t receiveTimeout,
                                 TBoardOutcome& outcome);
    // After a failed read or write: the pipes given back without a line when
    // the library says they are gone, else "Error Code N".
    void HandleTransferError(TBoardOutcome& outcome);

private:
    UsbAPI::Library& FUsb;
    UsbAPI::TPipeHandle& FOutPipe;
    UsbAPI::TPipeHandle& FInPipe;
};
