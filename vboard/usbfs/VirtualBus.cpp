/*
 * Gives each bus its own numbered list of boards and forwards the work on them to one Core shared
 * by the whole process. A call on a board takes a Core::Guard first, then looks the index up with
 * Impl::at(), then reads or changes the BoardState or hands it to Core. A board's firmware, serial
 * and packet log stay in its BoardState, while address and device node belong to an attachment
 * that exists only while it is plugged in. The static members act on Core directly and so affect
 * every bus.
 */
#include "VirtualBus.h"

#include "Core.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vboard {

using detail::BoardState;
using detail::Core;

struct VirtualBus::Impl {
    Core& core = Core::get();
    // One slot shared by all boards of this bus: each gets this same pointer in addBoard(), so
    // replacing what it points to changes the observer for all of them at once.
    std::shared_ptr<detail::ObserverRef> observer = std::make_shared<detail::ObserverRef>();
    // The position in the vector is the board's index. Entries are not removed on unplug, so
    // indexes stay valid; the pointers keep each BoardState at a fixed address when the vector
    // grows.
    std::vector<std::shared_ptr<BoardState>> boards;

    // Call with the guard held, and keep it while using the returned reference.
    BoardState& at(int board) {
        // The sign is tested before the cast, which would turn -1 into a huge value. With two
        // boards, 0 and 1 pass while -1 and 2 throw.
        if (board < 0 || static_cast<std::size_t>(board) >= boards.size()) {
            throw std::out_of_range("vboard: no board " + std::to_string(board) + " on this bus");
        }
        return *boards[static_cast<std::size_t>(board)];
    }
};

VirtualBus::VirtualBus(int boards, FirmwareVersion version) : impl_(std::make_unique<Impl>()) {
    // A count of zero or less leaves the bus empty; addBoard() can still fill it later.
    for (int i = 0; i < boards; ++i) {
        addBoard(version);
    }
}

VirtualBus::~VirtualBus() {
    Core::Guard guard(impl_->core);
    for (auto& b : impl_->boards) {
        impl_->core.releaseBoard(*b);
    }
}

int VirtualBus::addBoard(FirmwareVersion version) {
    Core::Guard guard(impl_->core);
    // Taken before the push, so the size is the new board's index: with two boards present, the
    // third gets 2.
    const int index = static_cast<int>(impl_->boards.size());
    impl_->boards.push_back(impl_->core.newBoard(index, version, impl_->observer));
    impl_->core.plug(*impl_->boards.back());
    return index;
}

int VirtualBus::boardCount() const {
    Core::Guard guard(impl_->core);
    // Counts unplugged boards too.
    return static_cast<int>(impl_->boards.size());
}

bool VirtualBus::plug(int board) {
    Core::Guard guard(impl_->core);
    BoardState& b = impl_->at(board);
    // A set attachment means the board is already on the bus, so a second plug changes nothing and
    // returns false.
    if (b.attachment) {
        return false;
    }
    impl_->core.plug(b);
    return true;
}

bool VirtualBus::unplug(int board) {
    Core::Guard guard(impl_->core);
    return impl_->core.unplug(impl_->at(board));
}

bool VirtualBus::plugged(int board) const {
    Core::Guard guard(impl_->core);
    return static_cast<bool>(impl_->at(board).attachment);
}

void VirtualBus::setVersion(int board, FirmwareVersion version) {
    Core::Guard guard(impl_->core);
    impl_->at(board).firmware.setVersion(version);
}

void VirtualBus::replay(int board, const Recording& recording) {
    Core::Guard guard(impl_->core);
    // Stores a copy, so the caller's recording may change or go away afterwards.
    impl_->at(board).firmware.setRecording(std::make_shared<Recording>(recording));
}

FirmwareVersion VirtualBus::version(int board) const {
    Core::Guard guard(impl_->core);
    return impl_->at(board).firmware.version();
}

void VirtualBus::setFault(int board, Fault fault, FaultMode mode) {
    Core::Guard guard(impl_->core);
    impl_->core.setFault(impl_->at(board), fault, mode);
}

FaultMode VirtualBus::fault(int board, Fault fault) const {
    Core::Guard guard(impl_->core);
    return impl_->core.fault(impl_->at(board), fault);
}

void VirtualBus::clearFaults(int board) {
    Core::Guard guard(impl_->core);
    impl_->core.clearFaults(impl_->at(board));
}

bool VirtualBus::led3(int board) const {
    Core::Guard guard(impl_->core);
    return impl_->at(board).firmware.led3();
}

std::vector<std::vector<std::uint8_t>> VirtualBus::received(int board) const {
    Core::Guard guard(impl_->core);
    const auto& log = impl_->at(board).received;
    // Copied under the guard, so later packets or clearReceived() do not alter the caller's
    // result.
    return {log.begin(), log.end()};
}

void VirtualBus::clearReceived(int board) {
    Core::Guard guard(impl_->core);
    impl_->at(board).received.clear();
}

std::string VirtualBus::serial(int board) const {
    Core::Guard guard(impl_->core);
    return impl_->at(board).serial;
}

int VirtualBus::busNumber() {
    return Core::Bus;
}

int VirtualBus::address(int board) const {
    Core::Guard guard(impl_->core);
    const auto& a = impl_->at(board).attachment;
    return a ? a->address : 0;
}

std::string VirtualBus::devnode(int board) const {
    Core::Guard guard(impl_->core);
    const auto& a = impl_->at(board).attachment;
    return a ? a->node : std::string();
}

void VirtualBus::setObserver(Observer observer) {
    Core::Guard guard(impl_->core);
    // An empty function is stored as null. The old observer is kept in `previous` rather than
    // dropped at the swap, because waitForDeliveries() needs it, along with the lock, to wait for
    // events still on their way to it.
    detail::ObserverRef previous =
        std::exchange(*impl_->observer,
                      observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr);
    impl_->core.waitForDeliveries(guard.lock(), std::move(previous));
}

void VirtualBus::setTiming(Timing timing) {
    Core& core = Core::get();
    Core::Guard guard(core);
    core.setTiming(timing);
}

bool VirtualBus::startCapture(const std::string& path, std::string* error) {
    Core& core = Core::get();
    Core::Guard guard(core);
    return core.startCapture(path, error);
}

// Owns `fd` from the call on, whatever the result: a failure closes it, and after success it
// belongs to the stream passed to Core. The caller must not close it in either case.
bool VirtualBus::startCapture(int fd, const std::string& name, std::string* error) {
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // The message is built before close(), which could overwrite errno.
        if (error != nullptr) {
            *error = std::strerror(errno);
        }
        ::close(fd);
        return false;
    }
    Core& core = Core::get();
    Core::Guard guard(core);
    core.startCapture(file, name);
    return true;
}

Timing VirtualBus::timing() {
    Core& core = Core::get();
    Core::Guard guard(core);
    return core.timing();
}

std::string VirtualBus::testbedDir() {
    Core& core = Core::get();
    Core::Guard guard(core);
    return core.root();
}

} // namespace vboard
