/*
 * Drives one board through the device library: it probes instances, opens and closes the pipes,
 * and trades one request for one reply. A pipe field holds either an open handle or InvalidPipe,
 * and the steps decide by that value whether there is something to close or use. ExchangePacket
 * needs both pipes open and leaves closing to the caller, except that HandleTransferError gives
 * them back itself when the library says they are gone.
 */
#include "BoardSession.h"

#include "BoardOps.h"

namespace {
// Open's last argument, reserved by the library.
constexpr std::uint32_t OpenReserved = 0;
constexpr std::uint32_t Failed = 0;
constexpr std::uint32_t Succeeded = 1;
} // namespace

TBoardOutcome TBoardSession::ListAttachedDevices() {
    TBoardOutcome outcome;
    const std::uint32_t count = FUsb.DeviceCount(UsbAPI::DeviceId);
    if (count == 0) {
        outcome.Lines.push_back(BoardOps::Text::NoDevice);
        return outcome;
    }
    outcome.Lines.push_back(BoardOps::AttachedLine(count));
    std::uint32_t found = 0;
    // Walks instance numbers, not the count, because the numbers may have gaps. With a count of 2
    // and instances 0 and 3 opening, it tries 0 to 3 and stops. If one counted board does not
    // open, the loop runs to MaxInstances.
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
        if (Probe(i)) {
            outcome.Lines.push_back(BoardOps::InstanceLine(i));
            ++found;
        }
        if (found == count) {
            break;
        }
    }
    return outcome;
}

bool TBoardSession::Probe(std::uint32_t instance, std::uint32_t* code,
                          const std::function<void()>& whileOpen) {
    const UsbAPI::TPipeHandle h =
        FUsb.Open(instance, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, OpenReserved);
    if (h == UsbAPI::InvalidPipe) {
        if (code != nullptr) {
            *code = FUsb.LastError();
        }
        return false;
    }
    if (whileOpen) {
        whileOpen();
    }
    FUsb.Close(h);
    return true;
}

bool TBoardSession::OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName,
                             std::uint32_t direction, std::uint32_t instance, std::uint32_t* code) {
    // Only a one-sided open failure leaves a handle behind; overwriting it
    // would leak the pipe and the interface it claimed, once per click.
    if (field != UsbAPI::InvalidPipe) {
        FUsb.Close(field);
    }
    // The result is stored even when the open fails, so the field then reads as not open.
    field = FUsb.Open(instance, UsbAPI::DeviceId, pipeName, direction, OpenReserved);
    if (field == UsbAPI::InvalidPipe) {
        if (code != nullptr) {
            *code = FUsb.LastError();
        }
        return false;
    }
    return true;
}

TBoardSession::TPairOpen TBoardSession::OpenPipePair(std::uint32_t instance) {
    TPairOpen open;
    // Two separate statements, not joined by &&, so that a failed OUT open does not skip IN and
    // each side keeps its own error code.
    open.Out = OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut, instance, &open.OutCode);
    open.In = OpenPipe(FInPipe, UsbAPI::InPipeName, UsbAPI::DirIn, instance, &open.InCode);
    return open;
}

bool TBoardSession::PairOpen() const {
    return FOutPipe != UsbAPI::InvalidPipe && FInPipe != UsbAPI::InvalidPipe;
}

void TBoardSession::ClosePipePair() {
    FUsb.Close(FOutPipe);
    FUsb.Close(FInPipe);
    // A stale value here would make PairOpen true and have the next OpenPipe close the old handle
    // again.
    FOutPipe = UsbAPI::InvalidPipe;
    FInPipe = UsbAPI::InvalidPipe;
}

void TBoardSession::CloseOutPipe() {
    FUsb.Close(FOutPipe);
    FOutPipe = UsbAPI::InvalidPipe;
}

std::uint32_t TBoardSession::ExchangePacket(const std::uint8_t* sendBuffer,
                                            std::uint32_t sendLength, std::uint8_t* receiveBuffer,
                                            std::uint32_t& receiveLength, std::uint32_t sendTimeout,
                                            std::uint32_t receiveTimeout, TBoardOutcome& outcome) {
    // receiveLength goes in as the length wanted and comes back as the length read, so the wanted
    // one is saved before Read changes it.
    const std::uint32_t expected = receiveLength;
    // No library call has failed at this point, so the outcome gets neither an error code nor a
    // line.
    if (!PairOpen()) {
        outcome.Succeeded = false;
        return Failed;
    }
    // How much of the request went out is not checked: the reply tells.
    std::uint32_t sent = 0;
    if (FUsb.Write(FOutPipe, sendBuffer, sendLength, &sent, sendTimeout) == 0) {
        HandleTransferError(outcome);
        return Failed;
    }
    if (FUsb.Read(FInPipe, receiveBuffer, expected, &receiveLength, receiveTimeout) == 0) {
        HandleTransferError(outcome);
        return Failed;
    }
    // A short reply, say 3 bytes of 4, is a failure without a library error: no code, no line, and
    // the pipes stay open for the caller to close.
    if (receiveLength != expected) {
        outcome.Succeeded = false;
        return Failed;
    }
    return Succeeded;
}

void TBoardSession::HandleTransferError(TBoardOutcome& outcome) {
    // Fetched before anything else, since ClosePipePair below makes library calls of its own.
    const std::uint32_t code = FUsb.LastError();
    outcome.Succeeded = false;
    outcome.ErrorCode = code;
    if (BoardOps::PipesGone(code)) {
        // The pipes are gone (closed under us, or the board was pulled):
        // give them back quietly; the caller reports the failure.
        ClosePipePair();
        return;
    }
    outcome.Lines.push_back(BoardOps::ErrorCodeLine(code));
}
