// The virtual board as a libusb program sees it: plain libusb calls against
// boards on a VirtualBus in this process.
#include "BoardProtocol.h"
#include "CountBoards.h"
#include "Frames.h"
#include "VboardWire.h"
#include "VirtualBus.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

extern char** environ;

namespace vboard {
// Test names and failure messages show modes by name.
void PrintTo(FaultMode mode, std::ostream* os) {
    *os << faultModeName(mode);
}
} // namespace vboard

namespace {

using Bytes = std::vector<std::uint8_t>;
using vboard::Fault;
using vboard::FaultMode;
using vboard::VirtualBus;

// Used where a transfer is expected to time out, so that each such case costs a tenth of a second
// instead of the default second of read() and write().
constexpr unsigned ShortTimeoutMs = 100;

// Builds the command byte, the count byte and then the values 0, 1, 2 and so on up to
// TestDataBytes - 1. The board sends the same bytes back, so the tests use this packet both as
// request and as expected reply. The cases that read it into exactly 50 bytes depend on the whole
// packet, two header bytes plus data, having that size.
Bytes echoRequest() {
    Bytes r{Board::CmdWriteReadData, Board::TestDataBytes};
    for (std::uint8_t i = 0; i < Board::TestDataBytes; ++i) {
        r.push_back(i);
    }
    return r;
}

// A good reply repeats these two bytes and appends the version, minor number first: 2.15 comes
// back as 0x00, 0x02, 15, 2. A board whose version no test has set answers 0, 1, which is 1.0.
const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};

// Finds the board that `bus` has at `index` in ctx's device list.
libusb_device* findBoard(libusb_context* ctx, const VirtualBus& bus, int index,
                         libusb_device*** list) {
    // On an error n is negative, the loop does not run and nullptr is returned. The device
    // returned otherwise carries no reference of its own: it is held by *list, so the caller must
    // keep the list until it has opened or finished with the device, and must then free it.
    ssize_t n = libusb_get_device_list(ctx, list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* d = (*list)[i];
        // The bus number and address together pick the board, because a context may list other
        // devices as well. A replug gives a board a new address, so the lookup is made afresh each
        // time and its result is not kept.
        if (libusb_get_bus_number(d) == VirtualBus::busNumber() &&
            libusb_get_device_address(d) == bus.address(index)) {
            return d;
        }
    }
    return nullptr;
}

// Returns libusb's result, or LIBUSB_ERROR_NOT_FOUND when the board is not in the list at all.
// Tests use that difference to tell a refused open from a missing board. On failure *h is left as
// it was, so callers that look at it afterwards must set it to null first.
int openBoard(libusb_context* ctx, const VirtualBus& bus, int index, libusb_device_handle** h) {
    libusb_device** list = nullptr;
    libusb_device* d = findBoard(ctx, bus, index, &list);
    int rc = d != nullptr ? libusb_open(d, h) : LIBUSB_ERROR_NOT_FOUND;
    // The 1 drops the list's references too. An opened handle keeps its own reference to the
    // device, so it stays valid, and freeing a null list does nothing.
    libusb_free_device_list(list, 1);
    return rc;
}

// The outcome of one bulk transfer. The data is cut to the bytes that really moved and is filled
// in even when rc is an error: an overflowing read still delivers the part that fitted.
struct Transfer {
    int rc;
    Bytes data;
};

// Sends `packet` as one bulk transfer, which libusb and the bus split at the packet size. The copy
// is needed because libusb takes a pointer to non-const bytes even for OUT transfers. The data
// returned is what was accepted, so it is empty when the board took nothing.
Transfer write(libusb_device_handle* h, const Bytes& packet, unsigned timeout = 1000) {
    Bytes buf = packet;
    int moved = 0;
    int rc = libusb_bulk_transfer(h, Board::EndpointOut, buf.data(), static_cast<int>(buf.size()),
                                  &moved, timeout);
    buf.resize(static_cast<std::size_t>(moved));
    return {rc, buf};
}

// `wanted` is the room in the buffer, not a number of bytes to wait for: a short packet ends the
// transfer, so a four-byte reply completes a 64-byte read at once. If a packet is longer than the
// room left, the result is LIBUSB_ERROR_OVERFLOW.
Transfer read(libusb_device_handle* h, std::size_t wanted, unsigned timeout = 1000) {
    Bytes buf(wanted);
    int moved = 0;
    int rc = libusb_bulk_transfer(h, Board::EndpointIn, buf.data(), static_cast<int>(buf.size()),
                                  &moved, timeout);
    buf.resize(static_cast<std::size_t>(moved));
    return {rc, buf};
}

// One bus of one board, a libusb context made after it, the board opened and claimed.
class OneBoard : public testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, which is why
    // closeHandle() accepts a handle that was never opened.
    void SetUp() override {
        ASSERT_EQ(libusb_init(&ctx), 0);
        ASSERT_EQ(openBoard(ctx, bus, 0, &handle), 0);
        ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    }
    void TearDown() override {
        closeHandle();
        libusb_exit(ctx);
    }
    // Can be called any number of times: the handle is set to null, so a test may close it early
    // and TearDown then has nothing left to close. The result of the release is ignored because
    // the board may be unplugged or the interface already released.
    void closeHandle() {
        if (handle != nullptr) {
            libusb_release_interface(handle, Board::Interface);
            libusb_close(handle);
            handle = nullptr;
        }
    }
    // Needed after a replug, when the old handle refers to a device that is gone. openBoard()
    // searches by the board's current address and so finds the new one. A failed ASSERT returns
    // only from this function, so callers have to check for fatal failures themselves.
    void reopen() {
        closeHandle();
        ASSERT_EQ(openBoard(ctx, bus, 0, &handle), 0);
        ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    }

    // Built with the fixture, so the board exists before SetUp creates the context, and destroyed
    // after TearDown, so the handle and the context are closed while the bus is still there.
    VirtualBus bus{1};
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
};

// One request and everything that should be visible after it: the read's result and bytes, and the
// state of the LED. For a command without an answer, readRc is the timeout and reply is empty.
struct CommandCase {
    const char* name;
    vboard::FirmwareVersion version;
    Bytes request;
    std::size_t readSize;
    int readRc; // LIBUSB_ERROR_TIMEOUT: the firmware does not answer
    Bytes reply;
    bool led;
};

// googletest finds this overload through the argument's namespace and uses it in test listings and
// failures; without it the struct would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

// The parameter comes in through WithParamInterface because OneBoard is already a testing::Test;
// TestWithParam would bring in a second Test base.
class Commands : public OneBoard, public testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AnswerOverTheBulkPair) {
    const CommandCase& c = GetParam();
    bus.setVersion(0, c.version);
    Transfer w = write(handle, c.request);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.data.size(), c.request.size());
    // The short timeout applies only when silence is the expected result; a reply that should come
    // gets the full second, so a slow machine does not fail the test.
    Transfer r = read(handle, c.readSize, c.readRc == 0 ? 1000 : ShortTimeoutMs);
    EXPECT_EQ(r.rc, c.readRc);
    EXPECT_EQ(r.data, c.reply);
    EXPECT_EQ(bus.led3(0), c.led);
    // Exactly one packet with exactly these bytes: the board records a command it does not know as
    // well, and the read adds nothing to the record.
    EXPECT_EQ(bus.received(0), std::vector<Bytes>{c.request});
}

// The read sizes are part of the cases. "version" leaves room to spare, while "version_2_15" and
// "echo_exact_buffer" offer just the reply's length, which must succeed without an overflow. The
// LED commands and the unknown 0x42 are accepted by the write and then answered with silence, and
// only 0x06, 0x03, 0x01 turns the LED on.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    testing::Values(
        CommandCase{"version", {1, 0}, VersionRequest, 64, 0, {0x00, 0x02, 0, 1}, false},
        CommandCase{"version_2_15", {2, 15}, VersionRequest, 4, 0, {0x00, 0x02, 15, 2}, false},
        CommandCase{"echo", {}, echoRequest(), Board::DataBufferSize, 0, echoRequest(), false},
        CommandCase{"echo_exact_buffer", {}, echoRequest(), 50, 0, echoRequest(), false},
        CommandCase{"led_on", {}, {0x06, 0x03, 0x01}, 64, LIBUSB_ERROR_TIMEOUT, {}, true},
        CommandCase{"led_off", {}, {0x06, 0x03, 0x00}, 64, LIBUSB_ERROR_TIMEOUT, {}, false},
        CommandCase{"unknown", {}, {0x42, 0x00}, 64, LIBUSB_ERROR_TIMEOUT, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneBoard, LedFollowsTheCommandsAndTheObserverSeesIt) {
    // Guards `changes`, since the observer may be called on a thread other than the test's.
    std::mutex m;
    std::vector<bool> changes;
    bus.setObserver([&](const vboard::Event& e) {
        if (e.kind == vboard::EventKind::Led) {
            std::lock_guard lock(m);
            changes.push_back(e.led);
        }
    });
    // The second 1 sets a LED that is already on, so it must give no event: the states 1, 1, 0, 1
    // lead to the changes true, false, true. led3() is checked after each write, because a
    // completed write means that the command has been carried out.
    for (std::uint8_t state : {1, 1, 0, 1}) {
        ASSERT_EQ(write(handle, {0x06, 0x03, state}).rc, 0);
        EXPECT_EQ(bus.led3(0), state != 0);
    }
    bus.setObserver({}); // before `changes` goes
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

// What an observer refers to may go once setObserver has replaced it: a
// delivery under way on the bus's thread is waited for.
TEST_F(OneBoard, ReplacingTheObserverWaitsForItsDelivery) {
    std::promise<void> started;
    std::atomic<bool> returned{false};
    bus.setObserver([&](const vboard::Event& e) {
        if (e.kind == vboard::EventKind::Led) {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            returned = true;
        }
    });
    ASSERT_EQ(write(handle, {0x06, 0x03, 0x01}).rc, 0);
    started.get_future().wait();
    bus.setObserver({});
    EXPECT_TRUE(returned);
}

TEST_F(OneBoard, PacketsLargerThan64BytesAreSeparateCommands) {
    Bytes two = VersionRequest;
    // Padding the version request to a full packet puts the LED command at the start of the next
    // one. The transfer is 64 + 3 = 67 bytes long and arrives as packets of 64 and 3 bytes, and
    // the zeros after the first command do not change its answer.
    two.resize(64);
    two.insert(two.end(), {0x06, 0x03, 0x01});
    ASSERT_EQ(write(handle, two).rc, 0);
    ASSERT_EQ(bus.received(0).size(), 2u);
    EXPECT_EQ(bus.received(0)[1], (Bytes{0x06, 0x03, 0x01}));
    EXPECT_TRUE(bus.led3(0));
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

TEST_F(OneBoard, ReadSubmittedBeforeTheCommandGetsTheReply) {
    // The read waits on its own thread while this one sends the command. The pause gives it time
    // to be submitted; if it were too short, the reply would be buffered and the test would still
    // pass, but in the ordinary order. The five-second timeout keeps a slow start from ending the
    // read early.
    auto reply = std::async(std::launch::async, [&] { return read(handle, 64, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    Transfer r = reply.get();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, (Bytes{0x00, 0x02, 0, 1}));
}

// ---- Faults -------------------------------------------------------------

struct FaultCase {
    const char* name;
    Fault fault;
    Bytes request;
    std::size_t readSize;
    int writeRc;
    int readRc; // not read when the write failed
    Bytes reply;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs each fault in both modes. A test goes through exchangeShowsFault() and then recover(), so
// each step starts with an open, claimed handle and no halted endpoint.
class Faults : public OneBoard,
               public testing::WithParamInterface<std::tuple<FaultCase, FaultMode>> {
protected:
    // One exchange; for Gone and the stalls, what a program does to go on.
    void exchangeShowsFault(const FaultCase& c) {
        // When the write is meant to fail, the exchange ends here, since there is no command for
        // the board to answer. The readRc and reply of such a case are fillers and are not
        // compared.
        Transfer w = write(handle, c.request);
        EXPECT_EQ(w.rc, c.writeRc);
        if (w.rc != 0) {
            return;
        }
        Transfer r =
            read(handle, c.readSize, c.readRc == LIBUSB_ERROR_TIMEOUT ? ShortTimeoutMs : 1000);
        EXPECT_EQ(r.rc, c.readRc);
        EXPECT_EQ(r.data, c.reply);
    }
    // Called after each exchange, whatever the fault was. Clearing a halt on an endpoint that is
    // not halted also returns 0, so the other faults can share that branch.
    void recover(const FaultCase& c) {
        if (c.fault == Fault::Gone) {
            EXPECT_FALSE(bus.plugged(0));
            EXPECT_EQ(countBoards(ctx), 0);
            // This handle belongs to the device that has left. It is closed before the board comes
            // back, and reopen() then gets one for the board's new address.
            closeHandle();
            ASSERT_TRUE(bus.plug(0));
            reopen();
        } else {
            // Halted endpoints stay so until cleared, as real ones do.
            EXPECT_EQ(libusb_clear_halt(handle, Board::EndpointOut), 0);
            EXPECT_EQ(libusb_clear_halt(handle, Board::EndpointIn), 0);
        }
    }
};

TEST_P(Faults, ShowOnceOrAlways) {
    const auto& [c, mode] = GetParam();
    // Set only after SetUp has opened and claimed the board, so the fault meets the first exchange
    // and not the preparation.
    bus.setFault(0, c.fault, mode);
    exchangeShowsFault(c);
    // A Once fault must have been used up by the exchange and read as Off, while an Always fault
    // still stands.
    EXPECT_EQ(bus.fault(0, c.fault), mode == FaultMode::Once ? FaultMode::Off : mode);
    ASSERT_NO_FATAL_FAILURE(recover(c));
    // The second round proves that the fault is shown again and not just still listed. For Gone it
    // also proves that the setting survives the replug made by recover().
    if (mode == FaultMode::Always) {
        exchangeShowsFault(c);
        ASSERT_NO_FATAL_FAILURE(recover(c));
        bus.clearFaults(0);
    }
    // A plain exchange must work again in both modes. It would also reveal leftovers of the fault,
    // such as an overflowing reply's extra byte turning up in the next read.
    Transfer w = write(handle, VersionRequest);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

// The faulty replies are variations of the good one, 0, 2, 0, 1: the short one lacks the last
// byte, the long one has a zero appended, and the wrong code changes the first byte to 1. In the
// overflow cases the reply is one byte longer than the buffer, 5 into 4 or 51 into 50, so the
// error comes with a full buffer. Nine cases in two modes make 18 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Combine(
        testing::Values(
            FaultCase{"no_reply", Fault::NoReply, VersionRequest, 64, 0, LIBUSB_ERROR_TIMEOUT, {}},
            FaultCase{"short_reply", Fault::ShortReply, VersionRequest, 64, 0, 0, {0, 2, 0}},
            FaultCase{"long_reply", Fault::LongReply, VersionRequest, 64, 0, 0, {0, 2, 0, 1, 0}},
            // Read into exactly the expected length, the extra byte is babble.
            FaultCase{"long_reply_overflows",
                      Fault::LongReply,
                      VersionRequest,
                      4,
                      0,
                      LIBUSB_ERROR_OVERFLOW,
                      {0, 2, 0, 1}},
            FaultCase{"long_echo_overflows", Fault::LongReply, echoRequest(), 50, 0,
                      LIBUSB_ERROR_OVERFLOW, echoRequest()},
            FaultCase{"wrong_code", Fault::WrongCode, VersionRequest, 64, 0, 0, {1, 2, 0, 1}},
            FaultCase{"stall_out", Fault::StallOut, VersionRequest, 64, LIBUSB_ERROR_PIPE, 0, {}},
            FaultCase{"stall_in", Fault::StallIn, VersionRequest, 64, 0, LIBUSB_ERROR_PIPE, {}},
            FaultCase{"gone", Fault::Gone, VersionRequest, 64, 0, LIBUSB_ERROR_NO_DEVICE, {}}),
        testing::Values(FaultMode::Once, FaultMode::Always)),
    [](const auto& info) {
        // The mode has to be in the name, because test names must be unique within the suite and
        // each fault case occurs twice.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == FaultMode::Once ? "_once" : "_always");
    });

// A stall on the OUT endpoint refuses the packet itself: the command is not recorded and the LED
// stays off. Compare StallIn, where the command is accepted and only its reply fails.
TEST_F(OneBoard, StalledCommandNeverReachesTheFirmware) {
    bus.setFault(0, Fault::StallOut, FaultMode::Once);
    EXPECT_EQ(write(handle, {0x06, 0x03, 0x01}).rc, LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(bus.received(0).empty());
    EXPECT_FALSE(bus.led3(0));
}

// Separates the fault from the halt it causes. The first read uses up the Once fault and halts the
// endpoint; the second fails although no fault is set any more, because only libusb_clear_halt()
// ends a halt.
TEST_F(OneBoard, HaltStaysUntilCleared) {
    bus.setFault(0, Fault::StallIn, FaultMode::Once);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).rc, LIBUSB_ERROR_PIPE);
    // The fault is spent, the endpoint still halted, and its reply is lost.
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).rc, LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle, Board::EndpointIn), 0);
    // Neither of the two earlier replies comes back when the halt is cleared. Without this check,
    // the last read could be satisfied by an old answer that looks just like the new one.
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

// The LED command has no reply to shorten, so it must leave the Once fault in place for the
// version request after it.
TEST_F(OneBoard, ReplyFaultWaitsForACommandWithAReply) {
    bus.setFault(0, Fault::ShortReply, FaultMode::Once);
    ASSERT_EQ(write(handle, {0x06, 0x03, 0x01}).rc, 0);
    EXPECT_EQ(bus.fault(0, Fault::ShortReply), FaultMode::Once);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0}));
}

// The first open is refused in both modes; the second shows whether the fault was used up: 0 for
// Once, LIBUSB_ERROR_ACCESS for Always.
struct AccessCase {
    FaultMode mode;
    int second; // the result of a second open
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << vboard::faultModeName(c.mode);
}

class NoAccess : public testing::TestWithParam<AccessCase> {};

// Makes its own bus and context, as OneBoard's SetUp would open the board before the fault could
// be set. Getting LIBUSB_ERROR_ACCESS and not LIBUSB_ERROR_NOT_FOUND also shows that the board is
// still listed while it cannot be opened.
TEST_P(NoAccess, OpenIsRefused) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    bus.setFault(0, Fault::NoAccess, GetParam().mode);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(openBoard(ctx, bus, 0, &h), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(bus.fault(0, Fault::NoAccess),
              GetParam().mode == FaultMode::Once ? FaultMode::Off : FaultMode::Always);
    EXPECT_EQ(openBoard(ctx, bus, 0, &h), GetParam().second);
    // Null in the Always case, where both opens were refused.
    if (h != nullptr) {
        libusb_close(h);
    }
    // Set again, the fault outlives a replug; cleared, the board opens.
    bus.setFault(0, Fault::NoAccess, GetParam().mode);
    bus.unplug(0);
    bus.plug(0);
    // The handle may just have been closed, and the refused open below does not overwrite the
    // pointer.
    h = nullptr;
    EXPECT_EQ(openBoard(ctx, bus, 0, &h), LIBUSB_ERROR_ACCESS);
    bus.clearFaults(0);
    EXPECT_EQ(openBoard(ctx, bus, 0, &h), 0);
    libusb_close(h);
    libusb_exit(ctx);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoAccess,
                         testing::Values(AccessCase{FaultMode::Once, 0},
                                         AccessCase{FaultMode::Always, LIBUSB_ERROR_ACCESS}),
                         [](const auto& info) {
                             return std::string(vboard::faultModeName(info.param.mode));
                         });

// ---- Plugging -------------------------------------------------------------

TEST_F(OneBoard, UnplugDuringAPendingReadEndsIt) {
    // The ten-second timeout is far longer than the test should take, so the read can only end
    // early because of the unplug. The pause lets it reach the bus first.
    auto pending = std::async(std::launch::async, [&] { return read(handle, 64, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(bus.unplug(0));
    // A timed-out read would say LIBUSB_ERROR_TIMEOUT, after ten seconds.
    EXPECT_EQ(pending.get().rc, LIBUSB_ERROR_NO_DEVICE);
    // The handle outlives the device: it stays allocated, each use of it reports that the device
    // is gone, and TearDown still has to close it.
    EXPECT_EQ(write(handle, VersionRequest).rc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(handle, Board::Interface), LIBUSB_ERROR_NO_DEVICE);
}

TEST(Plugging, TwoBoardsEnumerateWithDistinctSerials) {
    VirtualBus bus(2);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(countBoards(ctx), 2);
    std::set<std::string> serials;
    for (int i = 0; i < 2; ++i) {
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, i, &h), 0);
        // Zeroed so that a failed call leaves no stray index. The serial number is fetched through
        // the index in this descriptor, over endpoint 0, which needs no claimed interface.
        libusb_device_descriptor desc{};
        ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &desc), 0);
        EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h)), LIBUSB_SPEED_FULL);
        unsigned char text[64] = {};
        // Returns the number of characters, or a negative error, so n must be checked before it is
        // converted to a size.
        int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        ASSERT_GT(n, 0);
        std::string serial(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
        EXPECT_EQ(serial, bus.serial(i));
        serials.insert(serial);
        libusb_close(h);
    }
    // A set keeps equal strings once, so a size of two means that the serials differ.
    EXPECT_EQ(serials.size(), 2u);
    libusb_exit(ctx);
}

// A replayed board: the recorded answers on endpoint 1 and the recorded
// descriptors on endpoint 0, the firmware's for the rest.
TEST_F(OneBoard, AReplayedBoardAnswersAndDescribesItselfAsRecorded) {
    vboard::Recording recording;
    recording.add({0x00, 0x02}, {0x00, 0x02, 15, 2});
    // String 2 (the product) in English: "Old", as a board of old called itself.
    recording.addDescriptor(0x0302, 0x0409, {8, 3, 'O', 0, 'l', 0, 'd', 0});
    bus.replay(0, recording);

    ASSERT_EQ(write(handle, {0x00, 0x02}).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 15, 2}));
    // The recording has no entry for this packet, so the firmware handles it and sends the bytes
    // back.
    const Bytes data{0x04, 0x02, 9, 8};
    ASSERT_EQ(write(handle, data).rc, 0);
    EXPECT_EQ(read(handle, 64).data, data);
    unsigned char text[64] = {};
    // libusb first reads string 0 for the language list and then asks for string 2 in the first
    // language listed. The recording has no string 0, so the board's own must lead with 0x0409 for
    // the recorded entry to match.
    const int n = libusb_get_string_descriptor_ascii(handle, 2, text, sizeof text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(std::max(n, 0))),
              "Old");
    // A descriptor the recording lacks is the board's own.
    libusb_device_descriptor desc{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &desc), 0);
    EXPECT_GT(libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text), 0);
}

TEST(Plugging, ConfigDescriptorAsLibusbParsesIt) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    // Only the device's descriptors are read here, so it is not opened; the list has to stay until
    // the end of the test because it keeps `d` alive.
    libusb_device* d = findBoard(ctx, bus, 0, &list);
    ASSERT_NE(d, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &config), 0);
    EXPECT_EQ(config->bConfigurationValue, Board::Configuration);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& itf = config->interface[0].altsetting[0];
    EXPECT_EQ(itf.bInterfaceNumber, Board::Interface);
    EXPECT_EQ(itf.bInterfaceClass, Board::InterfaceClass);
    ASSERT_EQ(itf.bNumEndpoints, 2);
    // Collected in a set because the order of the endpoints in the descriptor does not matter,
    // only that both addresses are there.
    std::set<int> addresses;
    for (int i = 0; i < 2; ++i) {
        // The transfer type is in the low two bits; the mask leaves out the others.
        EXPECT_EQ(itf.endpoint[i].bmAttributes & 0x03, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(itf.endpoint[i].wMaxPacketSize, Board::MaxPacketSize);
        addresses.insert(itf.endpoint[i].bEndpointAddress);
    }
    EXPECT_EQ(addresses, (std::set<int>{Board::EndpointOut, Board::EndpointIn}));
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// The program keeps one context for its life; replugging must show in its list.
TEST(Plugging, ReplugShowsInALongLivedContext) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(countBoards(ctx), 1);
        // Remembered because a replugged board must get a different address, as a new device does.
        // With the old address a long-lived context could take it for the device it already knew.
        const int before = bus.address(0);
        ASSERT_TRUE(bus.unplug(0));
        EXPECT_EQ(countBoards(ctx), 0);
        ASSERT_TRUE(bus.plug(0));
        EXPECT_NE(bus.address(0), before);
        EXPECT_EQ(countBoards(ctx), 1);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        // Written without a claim: usbfs claims the interface for the handle at its first
        // transfer, and the close at the end of the round lets it go.
        ASSERT_EQ(write(h, VersionRequest).rc, 0);
        EXPECT_EQ(read(h, 64).data, (Bytes{0x00, 0x02, 0, 1}));
        libusb_close(h);
    }
    libusb_exit(ctx);
}

TEST(Plugging, ContextOutlivesItsBus) {
    libusb_context* ctx = nullptr;
    {
        // The inner scope destroys the first bus while the context lives on. The context must then
        // list nothing, and must find the boards of a bus created later without being made again.
        VirtualBus first(1);
        ASSERT_EQ(libusb_init(&ctx), 0);
        EXPECT_EQ(countBoards(ctx), 1);
    }
    EXPECT_EQ(countBoards(ctx), 0);
    VirtualBus second(2);
    EXPECT_EQ(countBoards(ctx), 2);
    libusb_exit(ctx);
}

// `user` points to two counters, arrivals at index 0 and departures at index 1. Returning 0 keeps
// the callback registered; any other value would remove it after its first event.
int countEvent(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user) {
    auto* counts = static_cast<std::array<int, 2>*>(user);
    ++(*counts)[event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? 0 : 1];
    return 0;
}

// Counts arrivals and departures of boards into `counts`.
int countHotplug(libusb_context* ctx, std::array<int, 2>& counts,
                 libusb_hotplug_callback_handle& cb) {
    return libusb_hotplug_register_callback(
        ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_NO_FLAGS, Board::VendorId, Board::ProductId, LIBUSB_HOTPLUG_MATCH_ANY,
        countEvent, &counts, &cb);
}

// libusb reads sysfs when it handles an "add", so a board unplugged before
// the hotplug thread got to its arrival is never announced, with a kernel as
// here; each step therefore waits for its event, as a person plugging would.
TEST(Plugging, HotplugCallbacksSeeArrivalAndDeparture) {
    VirtualBus bus(0);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    std::array<int, 2> counts{};
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(countHotplug(ctx, counts, cb), 0);
    auto waitFor = [&](std::array<int, 2> wanted) {
        for (int i = 0; i < 500 && counts != wanted; ++i) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return counts;
    };
    bus.addBoard();
    EXPECT_EQ(waitFor({1, 0}), (std::array<int, 2>{1, 0}));
    bus.unplug(0);
    EXPECT_EQ(waitFor({1, 1}), (std::array<int, 2>{1, 1}));
    bus.plug(0);
    EXPECT_EQ(waitFor({2, 1}), (std::array<int, 2>{2, 1}));
    libusb_hotplug_deregister_callback(ctx, cb);
    libusb_exit(ctx);
}

// A listener that never reads, as a program stopped at a breakpoint: its
// queue fills after a few events, which then miss it alone; the bus goes on
// and the reading listener hears every one.
TEST(Plugging, AListenerThatStopsReadingCostsOnlyItsOwnEvents) {
    VirtualBus bus(1);
    const int stopped = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(stopped, 0);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = 2; // udev's
    ASSERT_EQ(::bind(stopped, reinterpret_cast<sockaddr*>(&nl), sizeof nl), 0);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    std::array<int, 2> counts{};
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(countHotplug(ctx, counts, cb), 0);
    constexpr int Rounds = 30; // 120 uevents, where a socket queues 10
    for (int i = 1; i <= Rounds; ++i) {
        bus.unplug(0);
        bus.plug(0);
        for (int k = 0; k < 500 && counts != std::array<int, 2>{i, i}; ++k) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        ASSERT_EQ(counts, (std::array<int, 2>{i, i})) << "round " << i;
    }
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
    libusb_close(h);
    libusb_hotplug_deregister_callback(ctx, cb);
    libusb_exit(ctx);
    ::close(stopped);
}

// ---- usbfs semantics a backend relies on ---------------------------------

TEST_F(OneBoard, SecondHandleCannotClaimUntilTheFirstCloses) {
    libusb_device_handle* other = nullptr;
    ASSERT_EQ(openBoard(ctx, bus, 0, &other), 0);
    EXPECT_EQ(libusb_claim_interface(other, Board::Interface), LIBUSB_ERROR_BUSY);
    // Releases the first handle's claim and sets it to null, so TearDown leaves it alone. The
    // second handle stays open all along and can claim as soon as this is done.
    closeHandle();
    EXPECT_EQ(libusb_claim_interface(other, Board::Interface), 0);
    ASSERT_EQ(write(other, VersionRequest).rc, 0);
    EXPECT_EQ(read(other, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    libusb_close(other);
}

TEST(Plugging, ClosingReleasesTheClaim) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    // If a close left the claim behind, the second round's claim would fail with
    // LIBUSB_ERROR_BUSY.
    for (int i = 0; i < 3; ++i) {
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        EXPECT_EQ(libusb_claim_interface(h, Board::Interface), 0) << "round " << i;
        libusb_close(h); // no release: closing the node lets go of it
    }
    libusb_exit(ctx);
}

// The kernel releases a dead process's claim as its descriptors close, at
// once: the next claim right after its death is granted.
TEST(Plugging, AKilledHoldersClaimGoesWithIt) {
    VirtualBus bus(1);
    for (int round = 0; round < 5; ++round) {
        // A process of its own: a forked copy of this one would inherit
        // locks that the bus's and the sanitizers' threads may hold.
        int out[2], in[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char probe[] = VBOARD_PROBE;
        char mode[] = "hold";
        char* argv[] = {probe, mode, nullptr};
        pid_t holder = -1;
        ASSERT_EQ(::posix_spawn(&holder, probe, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        std::string said;
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
               ::read(out[0], &c, 1) == 1) {
            said += c;
        }
        EXPECT_EQ(said, "ready\n") << "round " << round;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(out[0]);
        ::close(in[1]);
        libusb_context* ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        EXPECT_EQ(libusb_claim_interface(h, Board::Interface), 0) << "round " << round;
        libusb_close(h);
        libusb_exit(ctx);
    }
}

// A raw channel to the bus, as the preload opens one.
int connectBus() {
    const std::string path = std::string(std::getenv("UMOCKDEV_DIR")) + WIRE_SOCKET;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    return fd;
}

std::string callOf(std::uint32_t kind, unsigned long request, const std::string& arg) {
    wire_call head{kind, static_cast<std::uint32_t>(arg.size()), request, 0};
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    return bytes + arg;
}

// The bus's socket takes connections from anyone: a client that sends
// nonsense, asks before it opened anything, names no node, or sends calls
// and never reads the answers costs the bus nothing, and the board serves on.
TEST_F(OneBoard, ChannelsThatSendNonsenseCostTheBusNothing) {
    const std::vector<std::string> nonsense{
        "x",
        std::string(5000, '\xff'),
        callOf(WIRE_IOCTL, USBDEVFS_RESET, "").substr(0, 10),    // cut short
        callOf(WIRE_IOCTL, USBDEVFS_CLAIMINTERFACE, "\0\0\0\0"), // before an open
        callOf(WIRE_OPEN, 0, "/dev/bus/usb/099/200"),            // no such node, no FIFO
        callOf(99, 0, ""),
    };
    for (const std::string& message : nonsense) {
        const int fd = connectBus();
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    const int deaf = connectBus(); // asks and asks, and never reads
    const std::string call = callOf(WIRE_IOCTL, USBDEVFS_GET_CAPABILITIES, "\0\0\0\0");
    for (int i = 0; i < 5000; ++i) {
        if (::send(deaf, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            break; // its own socket is full: it stops, the bus does not
        }
    }
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    ::close(deaf);
}

// A channel that closes while a child of the bus's process sits between fork
// and exec, with a copy of the bus's end, is gone for the bus all the same,
// and the board serves on.
TEST_F(OneBoard, AChannelClosedWhileAForkHoldsItsSocketIsForgotten) {
    const int fd = connectBus();
    const std::string call = callOf(WIRE_IOCTL, USBDEVFS_GET_CAPABILITIES, "\0\0\0\0");
    ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
    char answer[256];
    ASSERT_GT(::recv(fd, answer, sizeof answer, 0), 0); // the bus has its end now
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // and goes when this test dies
        ::close(fd);                        // only the bus's end stays copied
        ::pause();
        ::_exit(0);
    }
    ::close(fd);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(write(handle, VersionRequest).rc, 0);
        EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1})) << "round " << round;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The timed-out read is cancelled before the command is sent. If it were still queued on the
// board, it would take the reply and the last read would get nothing.
TEST_F(OneBoard, CancelledReadLosesNothingForTheNext) {
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

// A reader whose descriptor closes while its read waits gives the read up as
// a time-out does: a late reply still lands in the board's buffer, for the
// next program to read, as a real board keeps it when its reader is killed.
TEST_F(OneBoard, ALateReplyOutlivesAReaderThatClosesWaiting) {
    closeHandle();
    bus.setFault(0, Fault::Late, FaultMode::Once);
    const int fd = ::open(bus.devnode(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned int ifno = Board::Interface;
    ASSERT_EQ(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno), 0);
    Bytes request = VersionRequest;
    Bytes reply(64);
    usbdevfs_urb out{};
    out.type = USBDEVFS_URB_TYPE_BULK;
    out.endpoint = Board::EndpointOut;
    out.buffer = request.data();
    out.buffer_length = static_cast<int>(request.size());
    usbdevfs_urb in = out;
    in.endpoint = Board::EndpointIn;
    in.buffer = reply.data();
    in.buffer_length = static_cast<int>(reply.size());
    ASSERT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &out), 0);
    void* reaped = nullptr;
    for (int i = 0; i < 1000 && ::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(reaped, &out);
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &in), 0);
    ::close(fd);
    reopen();
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).data, (Bytes{0x00, 0x02, 0, 1}));
}

// Counts the directory's entries, which include "." and ".." and the descriptor opendir() itself
// uses. The result is therefore too high by a fixed amount and is fit only for comparison with
// another call's result. It is 0 if the directory cannot be opened.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// The testbed closes its end of a connection when it notices the client's
// close, a moment later; this waits for the count to settle (at `target`
// when given).
int settledDescriptors(int target = -1) {
    // Two equal counts 10 ms apart are taken as settled. With a target they must also equal it, so
    // a pause in the middle of the closing does not end the wait too soon. After 200 rounds, about
    // two seconds, the last count is returned as it is and the caller's comparison decides.
    int n = openDescriptors();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int again = openDescriptors();
        if (again == n && (target < 0 || n == target)) {
            break;
        }
        n = again;
    }
    return n;
}

// read() on the node gives the device descriptor, then the configuration, as
// usbfs does: it reaches the testbed, though the preload has put a FIFO of
// its own in the descriptor's place and sends other reads straight on.
TEST(Plugging, ReadingTheNodeGivesTheDescriptors) {
    VirtualBus bus(1);
    // Opened directly and not through libusb, to test the node's own read().
    const int fd = ::open(bus.devnode(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char device[18] = {};
    // A device descriptor is 18 bytes long. The file position moves on by that much, so the next
    // read starts at the configuration, whose header is 9 bytes.
    ASSERT_EQ(::read(fd, device, sizeof device), 18);
    EXPECT_EQ(device[1], LIBUSB_DT_DEVICE);
    // The vendor id is stored low byte first at offset 8: the bytes 0x34, 0x12 would give 0x1234.
    // The shift binds tighter than the |.
    EXPECT_EQ(device[8] | device[9] << 8, Board::VendorId);
    unsigned char config[9] = {};
    ASSERT_EQ(::read(fd, config, sizeof config), 9);
    EXPECT_EQ(config[1], LIBUSB_DT_CONFIG);
    ::close(fd);
}

TEST(Plugging, OpenCloseCyclesLeaveNoDescriptors) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    // Taken after libusb_init(), since the context holds descriptors of its own until
    // libusb_exit().
    const int before = settledDescriptors();
    // Each cycle does a full exchange, so descriptors opened by a claim or a transfer count as
    // well as the node's. Two hundred cycles make even one lost descriptor per cycle plain to see.
    for (int i = 0; i < 200; ++i) {
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        ASSERT_EQ(libusb_claim_interface(h, Board::Interface), 0);
        ASSERT_EQ(write(h, VersionRequest).rc, 0);
        ASSERT_EQ(read(h, 64).rc, 0);
        libusb_release_interface(h, Board::Interface);
        libusb_close(h);
    }
    EXPECT_EQ(settledDescriptors(before), before);
    libusb_exit(ctx);
}

// ---- The bus tree ------------------------------------------------------------

TEST(Tree, BoardsHangOffTheRootHub) {
    VirtualBus bus(2);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    for (int i = 0; i < 2; ++i) {
        libusb_device** list = nullptr;
        libusb_device* d = findBoard(ctx, bus, i, &list);
        ASSERT_NE(d, nullptr);
        // The parent is borrowed from the device list, so the list must not be freed before the
        // last check on the hub.
        libusb_device* hub = libusb_get_parent(d);
        ASSERT_NE(hub, nullptr) << "board " << i;
        libusb_device_descriptor desc{};
        ASSERT_EQ(libusb_get_device_descriptor(hub, &desc), 0);
        EXPECT_EQ(desc.idVendor, 0x1d6b);
        EXPECT_EQ(desc.idProduct, 0x0001);
        EXPECT_EQ(desc.bDeviceClass, LIBUSB_CLASS_HUB);
        EXPECT_EQ(libusb_get_device_address(hub), 1);
        EXPECT_EQ(libusb_get_parent(hub), nullptr);
        // Ports count from 1 and board indexes from 0, so board 0 is on port 1.
        EXPECT_EQ(libusb_get_port_number(d), i + 1);
        libusb_free_device_list(list, 1);
    }
    libusb_exit(ctx);
}

// Returns the first line of an attribute without its newline. A file that holds just a newline
// gives "", while an absent or wholly empty file gives "(missing)"; the "configuration" case
// relies on that difference.
std::string sysfs(const std::string& path) {
    std::ifstream in("/sys/bus/usb/devices/" + path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return "(missing)";
    }
    return line;
}

std::string driverOf(const std::string& device) {
    char target[PATH_MAX] = {};
    const std::string link = "/sys/bus/usb/devices/" + device + "/driver";
    // readlink() adds no terminating zero. The array starts zeroed and its last byte is never
    // offered, so the text is terminated even when the target is cut off.
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) {
        return "(none)";
    }
    const std::string t = target;
    // The driver's name is the last part of the link's target: a path ending in "/usbfs" gives
    // "usbfs". Without a slash, rfind() returns npos, npos + 1 wraps to 0, and the whole text is
    // returned.
    return t.substr(t.rfind('/') + 1);
}

struct SysfsCase {
    const char* path;
    const char* value;
};

void PrintTo(const SysfsCase& c, std::ostream* os) {
    *os << c.path;
}

class Sysfs : public testing::TestWithParam<SysfsCase> {};

// What lsusb -t and usb-devices read, laid out as the kernel does.
TEST_P(Sysfs, HasTheKernelsAttributes) {
    VirtualBus bus(1);
    EXPECT_EQ(sysfs(GetParam().path), GetParam().value);
}

// usb99 is the root hub of bus 99 and 99-0:1.0 its interface; 99-1 is the board on port 1 and
// 99-1:1.0 its interface 0 in configuration 1. The values are compared as text in the form each
// attribute has: maxchild is decimal, while wMaxPacketSize is four hex digits, so 0040 means 64.
INSTANTIATE_TEST_SUITE_P(
    Tree, Sysfs,
    testing::Values(SysfsCase{"usb99/maxchild", "31"}, SysfsCase{"usb99/devnum", "1"},
                    SysfsCase{"usb99/idVendor", "1d6b"}, SysfsCase{"usb99/bDeviceClass", "09"},
                    SysfsCase{"usb99/speed", "12"}, SysfsCase{"99-0:1.0/bInterfaceClass", "09"},
                    SysfsCase{"99-0:1.0/ep_81/type", "Interrupt"}, SysfsCase{"99-1/maxchild", "0"},
                    SysfsCase{"99-1/configuration", ""}, SysfsCase{"99-1/rx_lanes", "1"},
                    SysfsCase{"99-1/tx_lanes", "1"}, SysfsCase{"99-1/bConfigurationValue", "1"},
                    SysfsCase{"99-1/ep_00/type", "Control"}, SysfsCase{"99-1/power/control", "on"},
                    SysfsCase{"99-1:1.0/bInterfaceClass", "ff"},
                    SysfsCase{"99-1:1.0/bNumEndpoints", "02"},
                    SysfsCase{"99-1:1.0/ep_01/direction", "out"},
                    SysfsCase{"99-1:1.0/ep_81/direction", "in"},
                    SysfsCase{"99-1:1.0/ep_81/type", "Bulk"},
                    SysfsCase{"99-1:1.0/ep_81/wMaxPacketSize", "0040"}),
    [](const auto& info) {
        // Test names may not contain the path's punctuation, so each such character becomes an
        // underscore: "99-1/maxchild" turns into "99_1_maxchild". Paths that differ only in
        // punctuation would collide. The cast is there because isalnum() is undefined for negative
        // values.
        std::string name;
        for (const char* p = info.param.path; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
        }
        return name;
    });

// The interface's driver is usbfs while a client holds it, as with the kernel.
TEST_F(OneBoard, DriverLinksFollowTheClaim) {
    // sysfs names a device by bus and port, "99-1" for this board, and an interface by adding
    // configuration and interface number, ":1.0".
    const std::string board =
        "99-" + std::to_string(libusb_get_port_number(libusb_get_device(handle)));
    EXPECT_EQ(driverOf(board), "usb");
    EXPECT_EQ(driverOf("99-0:1.0"), "hub");
    EXPECT_EQ(driverOf(board + ":1.0"), "usbfs");
    ASSERT_EQ(libusb_release_interface(handle, Board::Interface), 0);
    EXPECT_EQ(driverOf(board + ":1.0"), "(none)");
}

// Closing the node without a release lets go of the claim too, and it shows
// although nothing asks the board anything afterwards.
TEST_F(OneBoard, DriverLinkGoesWithAHolderThatClosesUnreleased) {
    const std::string interface =
        "99-" + std::to_string(libusb_get_port_number(libusb_get_device(handle))) + ":1.0";
    ASSERT_EQ(driverOf(interface), "usbfs");
    // Closed directly, because closeHandle() would release the interface first. The pointer is
    // then set to null so that TearDown does not close it a second time.
    libusb_close(handle);
    handle = nullptr;
    std::string driver = driverOf(interface);
    // The close is noticed a moment later, so the link is polled for up to about two seconds. Only
    // sysfs is read meanwhile; a request to the board could itself bring the change about.
    for (int i = 0; i < 200 && driver != "(none)"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        driver = driverOf(interface);
    }
    EXPECT_EQ(driver, "(none)");
}

// ---- Claims, as usbfs has them ----------------------------------------------

struct ClaimCase {
    const char* name;
    // One usbfs operation on a handle that has claimed nothing. It returns libusb's result, which
    // for control transfers is the number of bytes moved.
    std::function<int(libusb_device_handle*)> use;
    int whenHeld; // what `use` returns while another handle holds interface 0
    int whenFree;
    bool claims; // whether `use` claims a free interface
};

void PrintTo(const ClaimCase& c, std::ostream* os) {
    *os << c.name;
}

// Asks for the two status bytes, so success is 2 and not 0. The recipient goes into the request
// type and `index` names the interface or endpoint; from these two usbfs decides whether the
// request needs a claim.
int getStatus(libusb_device_handle* h, std::uint8_t recipient, std::uint16_t index) {
    unsigned char status[2] = {};
    return libusb_control_transfer(h, LIBUSB_ENDPOINT_IN | recipient, LIBUSB_REQUEST_GET_STATUS, 0,
                                   index, status, sizeof status, 1000);
}

// Two handles on one board, neither claiming at first.
class Claims : public testing::TestWithParam<ClaimCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(libusb_init(&ctx), 0);
        ASSERT_EQ(openBoard(ctx, bus, 0, &holder), 0);
        ASSERT_EQ(openBoard(ctx, bus, 0, &other), 0);
    }
    void TearDown() override {
        // Closing also drops whatever claim a case left on either handle, explicit or made by
        // usbfs, so nothing has to be released first.
        libusb_close(other);
        libusb_close(holder);
        libusb_exit(ctx);
    }
    VirtualBus bus{1};
    libusb_context* ctx = nullptr;
    libusb_device_handle* holder = nullptr;
    libusb_device_handle* other = nullptr;
};

TEST_P(Claims, RefuseAtOnceWhileHeldAndClaimWhenFree) {
    const ClaimCase& c = GetParam();
    // The same operation runs twice on `other`, first while `holder` has the interface and then
    // when it is free.
    ASSERT_EQ(libusb_claim_interface(holder, Board::Interface), 0);
    EXPECT_EQ(c.use(other), c.whenHeld);
    ASSERT_EQ(libusb_release_interface(holder, Board::Interface), 0);
    EXPECT_EQ(c.use(other), c.whenFree);
    // The holder's new claim shows whether the operation took the interface: LIBUSB_ERROR_BUSY if
    // `other` now has it, 0 if not. The operation's own result could not tell.
    EXPECT_EQ(libusb_claim_interface(holder, Board::Interface), c.claims ? LIBUSB_ERROR_BUSY : 0);
}

// libusb turns a URB's EBUSY into LIBUSB_ERROR_IO, a halt clear's into _OTHER.
INSTANTIATE_TEST_SUITE_P(
    Usbfs, Claims,
    testing::Values(
        ClaimCase{"claim", [](auto* h) { return libusb_claim_interface(h, Board::Interface); },
                  LIBUSB_ERROR_BUSY, 0, true},
        ClaimCase{"bulk_write", [](auto* h) { return write(h, VersionRequest).rc; },
                  LIBUSB_ERROR_IO, 0, true},
        ClaimCase{"bulk_read", [](auto* h) { return read(h, 64, ShortTimeoutMs).rc; },
                  LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT, true},
        ClaimCase{"clear_halt", [](auto* h) { return libusb_clear_halt(h, Board::EndpointIn); },
                  LIBUSB_ERROR_OTHER, 0, true},
        ClaimCase{
            "status_of_endpoint_0x81",
            [](auto* h) { return getStatus(h, LIBUSB_RECIPIENT_ENDPOINT, Board::EndpointIn); },
            LIBUSB_ERROR_IO, 2, true},
        ClaimCase{
            "status_of_interface_0",
            [](auto* h) { return getStatus(h, LIBUSB_RECIPIENT_INTERFACE, Board::Interface); },
            LIBUSB_ERROR_IO, 2, true},
        ClaimCase{"status_of_endpoint_0",
                  [](auto* h) { return getStatus(h, LIBUSB_RECIPIENT_ENDPOINT, 0); }, 2, 2, false},
        ClaimCase{"status_of_device",
                  [](auto* h) { return getStatus(h, LIBUSB_RECIPIENT_DEVICE, 0); }, 2, 2, false},
        ClaimCase{"status_of_endpoint_0x82",
                  [](auto* h) { return getStatus(h, LIBUSB_RECIPIENT_ENDPOINT, 0x82); },
                  LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The firmware's reply buffers ---------------------------------------------

class FullBuffers : public OneBoard, public testing::WithParamInterface<Bytes> {};

// Two unread replies fill the board: it NAKs the next command, whatever it
// is, and the host's write times out without the firmware seeing it.
TEST_P(FullBuffers, NakTheNextCommand) {
    for (int i = 0; i < VirtualBus::ReplyBuffers; ++i) {
        ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    }
    Transfer w = write(handle, GetParam(), ShortTimeoutMs);
    EXPECT_EQ(w.rc, LIBUSB_ERROR_TIMEOUT);
    // Nothing of the timed-out packet was taken, so a caller may send it again without its being
    // carried out twice.
    EXPECT_TRUE(w.data.empty());
    // Only the commands that filled the buffers were recorded, not the refused one.
    EXPECT_EQ(bus.received(0).size(), std::size_t{VirtualBus::ReplyBuffers});
    for (int i = 0; i < VirtualBus::ReplyBuffers; ++i) {
        EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    }
    // Shows that the refused command was dropped and not kept for later: once the buffers are
    // empty, no late reply follows. The write after it shows that the board accepts commands
    // again.
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(write(handle, GetParam()).rc, 0);
}

// Includes the LED command, which has no reply and so needs no buffer, but is refused all the
// same.
INSTANTIATE_TEST_SUITE_P(Commands, FullBuffers,
                         testing::Values(VersionRequest, echoRequest(), Bytes{0x06, 0x03, 0x01}),
                         [](const auto& info) {
                             // Named after the command byte, so the first bytes of the requests
                             // must differ.
                             return "command_" + std::to_string(info.param[0]);
                         });

// A write the board NAKs goes on as soon as a read frees a buffer.
TEST_F(OneBoard, NakedWriteGoesOnWhenAReplyIsRead) {
    for (int i = 0; i < VirtualBus::ReplyBuffers; ++i) {
        ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    }
    auto blocked =
        std::async(std::launch::async, [&] { return write(handle, echoRequest(), 5000); });
    // Lets the write reach the full board before a buffer is freed; otherwise it could arrive late
    // and not be held up at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    EXPECT_EQ(blocked.get().rc, 0);
    // Replies come in the order of their commands: the version still in the buffer first, then the
    // echo of the write that had to wait.
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    EXPECT_EQ(read(handle, 64).data, echoRequest());
}

// A NAKed write ends as any pending transfer does when the board goes.
TEST_F(OneBoard, NakedWriteEndsAtUnplug) {
    for (int i = 0; i < VirtualBus::ReplyBuffers; ++i) {
        ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    }
    auto blocked =
        std::async(std::launch::async, [&] { return write(handle, VersionRequest, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(bus.unplug(0));
    EXPECT_EQ(blocked.get().rc, LIBUSB_ERROR_NO_DEVICE);
}

struct RestartCase {
    const char* name;
    std::function<int(libusb_device_handle*)> restart;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

// Sends the standard request as a plain control transfer, where libusb_set_configuration() would
// go through the kernel's own call and have the interfaces set up anew. It has no data stage, so
// success is 0 bytes.
int setConfigurationRequest(libusb_device_handle* h, std::uint16_t value) {
    return libusb_control_transfer(h, LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_SET_CONFIGURATION, value,
                                   0, nullptr, 0, 1000);
}

class Restarts : public OneBoard, public testing::WithParamInterface<RestartCase> {};

// A reply left unread is gone once the board's endpoints start afresh, so the
// next client never reads the previous one's answer.
TEST_P(Restarts, DropBufferedReplies) {
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    ASSERT_EQ(GetParam().restart(handle), 0);
    // One of the ways released the interface beforehand. For the others this does no harm, as
    // claiming an interface the handle already holds returns 0.
    ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(write(handle, echoRequest()).rc, 0);
    EXPECT_EQ(read(handle, 64).data, echoRequest());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Restarts,
    testing::Values(RestartCase{"set_configuration",
                                [](auto* h) {
                                    // libusb_set_configuration() fails with LIBUSB_ERROR_BUSY
                                    // while an interface is claimed.
                                    libusb_release_interface(h, Board::Interface);
                                    return libusb_set_configuration(h, Board::Configuration);
                                }},
                    RestartCase{
                        "set_configuration_request",
                        [](auto* h) { return setConfigurationRequest(h, Board::Configuration); }},
                    RestartCase{"reset", [](auto* h) { return libusb_reset_device(h); }}),
    [](const auto& info) { return std::string(info.param.name); });

// USB 2.0's configuration 0: the device is back in its address state.
TEST_F(OneBoard, ConfigurationZeroLeavesItUnconfigured) {
    const std::string iface =
        "99-" + std::to_string(libusb_get_port_number(libusb_get_device(handle))) + ":1.0";
    ASSERT_EQ(libusb_release_interface(handle, Board::Interface), 0);
    ASSERT_EQ(libusb_set_configuration(handle, 0), 0);
    // A value the call does not report, so the 0 checked below must have been written by it.
    int config = -2;
    EXPECT_EQ(libusb_get_configuration(handle, &config), 0);
    EXPECT_EQ(config, 0);
    // An unconfigured device has no interfaces, so the interface's whole directory is gone and a
    // claim finds nothing to take. Setting the configuration again brings both back.
    EXPECT_EQ(sysfs(iface + "/bInterfaceClass"), "(missing)");
    EXPECT_EQ(libusb_claim_interface(handle, Board::Interface), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(write(handle, VersionRequest).rc, LIBUSB_ERROR_IO);

    ASSERT_EQ(libusb_set_configuration(handle, Board::Configuration), 0);
    EXPECT_EQ(sysfs(iface + "/bInterfaceClass"), "ff");
    ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

// The raw request reaches the board only: it answers nothing on endpoint 1
// until configured again, which the host sees as transfer errors.
TEST_F(OneBoard, ConfigurationZeroRequestIsAccepted) {
    ASSERT_EQ(setConfigurationRequest(handle, 0), 0);
    // Starts at 0xFF so that the 0 expected below can only have come from the board.
    unsigned char value = 0xFF;
    EXPECT_EQ(libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_CONFIGURATION,
                                      0, 0, &value, 1, 1000),
              1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(write(handle, VersionRequest).rc, LIBUSB_ERROR_IO);
    ASSERT_EQ(setConfigurationRequest(handle, Board::Configuration), 0);
    // The host was not told of either change, so the interface is not claimed anew here, unlike in
    // the test above.
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

// ---- Limits -------------------------------------------------------------------

TEST(Limits, TheRootHubHas31Ports) {
    // Fills the hub completely. One more board must be refused with an exception and must leave
    // the count and the list as they were.
    VirtualBus bus(VirtualBus::MaxBoards);
    EXPECT_THROW(bus.addBoard(), std::length_error);
    EXPECT_EQ(bus.boardCount(), VirtualBus::MaxBoards);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(countBoards(ctx), VirtualBus::MaxBoards);
    libusb_exit(ctx);
}

// umockdev emulates at most 50 open device files per process and aborts past
// that; the open fails instead, and works again once some are closed.
TEST(Limits, OpensPastUmockdevsTableFailCleanly) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    std::vector<libusb_device_handle*> handles;
    int rc = 0;
    // The bound of 60 lies above the limit of 50, so the loop ends even if no open ever fails, and
    // the check on rc then reports it.
    while (handles.size() < 60) {
        libusb_device_handle* h = nullptr;
        rc = openBoard(ctx, bus, 0, &h);
        if (rc != 0) {
            break;
        }
        handles.push_back(h);
    }
    EXPECT_EQ(rc, LIBUSB_ERROR_IO);
    EXPECT_LE(handles.size(), 50u);
    // Compared with a range because other files open in the process can use up part of the table.
    EXPECT_GE(handles.size(), 40u);
    // Makes room for the open below. The remaining handles stay open but have claimed nothing, so
    // the new one can claim the interface.
    for (std::size_t i = 0; i < 5 && !handles.empty(); ++i) {
        libusb_close(handles.back());
        handles.pop_back();
    }
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
    ASSERT_EQ(libusb_claim_interface(h, Board::Interface), 0);
    ASSERT_EQ(write(h, VersionRequest).rc, 0);
    EXPECT_EQ(read(h, 64).data, (Bytes{0x00, 0x02, 0, 1}));
    handles.push_back(h);
    for (libusb_device_handle* open : handles) {
        libusb_close(open);
    }
    libusb_exit(ctx);
}

// ---- Full-speed timing ----------------------------------------------------------

class FullSpeed : public OneBoard {
protected:
    void SetUp() override {
        // The timing is static and holds for the whole process. It is set before the board is
        // opened and put back after it is closed, because later tests would otherwise run at
        // full-speed timing.
        VirtualBus::setTiming(vboard::Timing::FullSpeed);
        OneBoard::SetUp();
    }
    void TearDown() override {
        OneBoard::TearDown();
        VirtualBus::setTiming(vboard::Timing::Fast);
    }
};

// What the board answers does not change with the clock, however the
// packets fall into frames.
TEST_F(FullSpeed, ExchangesAnswerAsWithFastTiming) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write(handle, VersionRequest).rc, 0);
        EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
        ASSERT_EQ(write(handle, echoRequest()).rc, 0);
        EXPECT_EQ(read(handle, Board::DataBufferSize).data, echoRequest());
    }
    // More packets than a frame carries, none with a reply.
    Bytes leds;
    for (int i = 0; i < 2 * vboard::FrameSchedule::PacketsPerFrame + 1; ++i) {
        // The states alternate, starting with on. The number of packets is odd, so the last one
        // also turns the LED on: if a frame carried 3, i would run from 0 to 6 and give 1, 0, 1,
        // 0, 1, 0, 1. A lost last packet would leave the LED off.
        Bytes packet{0x06, 0x03, static_cast<std::uint8_t>((i + 1) % 2)};
        // Each command fills a whole packet; otherwise the next one would be taken as part of its
        // data.
        packet.resize(Board::MaxPacketSize);
        leds.insert(leds.end(), packet.begin(), packet.end());
    }
    Transfer w = write(handle, leds);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.data.size(), leds.size());
    EXPECT_TRUE(bus.led3(0));
    auto reply = std::async(std::launch::async, [&] { return read(handle, 64, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(reply.get().data, (Bytes{0x00, 0x02, 0, 1}));
}

TEST(Plugging, BoardIndexOutsideTheBusThrows) {
    VirtualBus bus(1);
    // Index 1 is one past the only board and -1 is below the first. Both ends are checked, one
    // through a query and one through a change.
    EXPECT_THROW(bus.led3(1), std::out_of_range);
    EXPECT_THROW(bus.unplug(-1), std::out_of_range);
}

} // namespace
