// The virtual board as a libusb program sees it: plain libusb calls against
// boards on a VirtualBus in this process.
#include "BoardProtocol.h"
#include "CountBoards.h"
#include "VirtualBus.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <dirent.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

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

constexpr unsigned ShortTimeoutMs = 100;

Bytes echoRequest() {
    Bytes r{Board::CmdWriteReadData, Board::TestDataBytes};
    for (std::uint8_t i = 0; i < Board::TestDataBytes; ++i) {
        r.push_back(i);
    }
    return r;
}

const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};

// Finds the board that `bus` has at `index` in ctx's device list.
libusb_device* findBoard(libusb_context* ctx, const VirtualBus& bus, int index,
                         libusb_device*** list) {
    ssize_t n = libusb_get_device_list(ctx, list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* d = (*list)[i];
        if (libusb_get_bus_number(d) == VirtualBus::busNumber() &&
            libusb_get_device_address(d) == bus.address(index)) {
            return d;
        }
    }
    return nullptr;
}

int openBoard(libusb_context* ctx, const VirtualBus& bus, int index, libusb_device_handle** h) {
    libusb_device** list = nullptr;
    libusb_device* d = findBoard(ctx, bus, index, &list);
    int rc = d != nullptr ? libusb_open(d, h) : LIBUSB_ERROR_NOT_FOUND;
    libusb_free_device_list(list, 1);
    return rc;
}

struct Transfer {
    int rc;
    Bytes data;
};

Transfer write(libusb_device_handle* h, const Bytes& packet, unsigned timeout = 1000) {
    Bytes buf = packet;
    int moved = 0;
    int rc = libusb_bulk_transfer(h, Board::EndpointOut, buf.data(), static_cast<int>(buf.size()),
                                  &moved, timeout);
    buf.resize(static_cast<std::size_t>(moved));
    return {rc, buf};
}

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
    void SetUp() override {
        ASSERT_EQ(libusb_init(&ctx), 0);
        ASSERT_EQ(openBoard(ctx, bus, 0, &handle), 0);
        ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    }
    void TearDown() override {
        closeHandle();
        libusb_exit(ctx);
    }
    void closeHandle() {
        if (handle != nullptr) {
            libusb_release_interface(handle, Board::Interface);
            libusb_close(handle);
            handle = nullptr;
        }
    }
    void reopen() {
        closeHandle();
        ASSERT_EQ(openBoard(ctx, bus, 0, &handle), 0);
        ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), 0);
    }

    VirtualBus bus{1};
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
};

struct CommandCase {
    const char* name;
    vboard::FirmwareVersion version;
    Bytes request;
    std::size_t readSize;
    int readRc; // LIBUSB_ERROR_TIMEOUT: the firmware does not answer
    Bytes reply;
    bool led;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class Commands : public OneBoard, public testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AnswerOverTheBulkPair) {
    const CommandCase& c = GetParam();
    bus.setVersion(0, c.version);
    Transfer w = write(handle, c.request);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.data.size(), c.request.size());
    Transfer r = read(handle, c.readSize, c.readRc == 0 ? 1000 : ShortTimeoutMs);
    EXPECT_EQ(r.rc, c.readRc);
    EXPECT_EQ(r.data, c.reply);
    EXPECT_EQ(bus.led3(0), c.led);
    EXPECT_EQ(bus.received(0), std::vector<Bytes>{c.request});
}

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
    std::mutex m;
    std::vector<bool> changes;
    bus.setObserver([&](const vboard::Event& e) {
        if (e.kind == vboard::EventKind::Led) {
            std::lock_guard lock(m);
            changes.push_back(e.led);
        }
    });
    for (std::uint8_t state : {1, 1, 0, 1}) {
        ASSERT_EQ(write(handle, {0x06, 0x03, state}).rc, 0);
        EXPECT_EQ(bus.led3(0), state != 0);
    }
    bus.setObserver({}); // before `changes` goes
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(OneBoard, PacketsLargerThan64BytesAreSeparateCommands) {
    Bytes two = VersionRequest;
    two.resize(64);
    two.insert(two.end(), {0x06, 0x03, 0x01});
    ASSERT_EQ(write(handle, two).rc, 0);
    ASSERT_EQ(bus.received(0).size(), 2u);
    EXPECT_EQ(bus.received(0)[1], (Bytes{0x06, 0x03, 0x01}));
    EXPECT_TRUE(bus.led3(0));
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

TEST_F(OneBoard, ReadSubmittedBeforeTheCommandGetsTheReply) {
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

class Faults : public OneBoard,
               public testing::WithParamInterface<std::tuple<FaultCase, FaultMode>> {
protected:
    // One exchange; for Gone and the stalls, what a program does to go on.
    void exchangeShowsFault(const FaultCase& c) {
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
    void recover(const FaultCase& c) {
        if (c.fault == Fault::Gone) {
            EXPECT_FALSE(bus.plugged(0));
            EXPECT_EQ(countBoards(ctx), 0);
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
    bus.setFault(0, c.fault, mode);
    exchangeShowsFault(c);
    EXPECT_EQ(bus.fault(0, c.fault), mode == FaultMode::Once ? FaultMode::Off : mode);
    ASSERT_NO_FATAL_FAILURE(recover(c));
    if (mode == FaultMode::Always) {
        exchangeShowsFault(c);
        ASSERT_NO_FATAL_FAILURE(recover(c));
        bus.clearFaults(0);
    }
    Transfer w = write(handle, VersionRequest);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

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
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == FaultMode::Once ? "_once" : "_always");
    });

TEST_F(OneBoard, StalledCommandNeverReachesTheFirmware) {
    bus.setFault(0, Fault::StallOut, FaultMode::Once);
    EXPECT_EQ(write(handle, {0x06, 0x03, 0x01}).rc, LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(bus.received(0).empty());
    EXPECT_FALSE(bus.led3(0));
}

TEST_F(OneBoard, HaltStaysUntilCleared) {
    bus.setFault(0, Fault::StallIn, FaultMode::Once);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).rc, LIBUSB_ERROR_PIPE);
    // The fault is spent, the endpoint still halted, and its reply is lost.
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).rc, LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle, Board::EndpointIn), 0);
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

TEST_F(OneBoard, ReplyFaultWaitsForACommandWithAReply) {
    bus.setFault(0, Fault::ShortReply, FaultMode::Once);
    ASSERT_EQ(write(handle, {0x06, 0x03, 0x01}).rc, 0);
    EXPECT_EQ(bus.fault(0, Fault::ShortReply), FaultMode::Once);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0}));
}

struct AccessCase {
    FaultMode mode;
    int second; // the result of a second open
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << vboard::faultModeName(c.mode);
}

class NoAccess : public testing::TestWithParam<AccessCase> {};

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
    if (h != nullptr) {
        libusb_close(h);
    }
    // Set again, the fault outlives a replug; cleared, the board opens.
    bus.setFault(0, Fault::NoAccess, GetParam().mode);
    bus.unplug(0);
    bus.plug(0);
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
    auto pending = std::async(std::launch::async, [&] { return read(handle, 64, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(bus.unplug(0));
    // A timed-out read would say LIBUSB_ERROR_TIMEOUT, after ten seconds.
    EXPECT_EQ(pending.get().rc, LIBUSB_ERROR_NO_DEVICE);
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
        libusb_device_descriptor desc{};
        ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &desc), 0);
        EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h)), LIBUSB_SPEED_FULL);
        unsigned char text[64] = {};
        int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        ASSERT_GT(n, 0);
        std::string serial(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
        EXPECT_EQ(serial, bus.serial(i));
        serials.insert(serial);
        libusb_close(h);
    }
    EXPECT_EQ(serials.size(), 2u);
    libusb_exit(ctx);
}

TEST(Plugging, ConfigDescriptorAsLibusbParsesIt) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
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
    std::set<int> addresses;
    for (int i = 0; i < 2; ++i) {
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
        const int before = bus.address(0);
        ASSERT_TRUE(bus.unplug(0));
        EXPECT_EQ(countBoards(ctx), 0);
        ASSERT_TRUE(bus.plug(0));
        EXPECT_NE(bus.address(0), before);
        EXPECT_EQ(countBoards(ctx), 1);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        ASSERT_EQ(write(h, VersionRequest).rc, 0);
        EXPECT_EQ(read(h, 64).data, (Bytes{0x00, 0x02, 0, 1}));
        libusb_close(h);
    }
    libusb_exit(ctx);
}

TEST(Plugging, ContextOutlivesItsBus) {
    libusb_context* ctx = nullptr;
    {
        VirtualBus first(1);
        ASSERT_EQ(libusb_init(&ctx), 0);
        EXPECT_EQ(countBoards(ctx), 1);
    }
    EXPECT_EQ(countBoards(ctx), 0);
    VirtualBus second(2);
    EXPECT_EQ(countBoards(ctx), 2);
    libusb_exit(ctx);
}

int countEvent(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user) {
    auto* counts = static_cast<std::array<int, 2>*>(user);
    ++(*counts)[event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? 0 : 1];
    return 0;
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
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_NO_FLAGS, Board::VendorId, Board::ProductId,
                  LIBUSB_HOTPLUG_MATCH_ANY, countEvent, &counts, &cb),
              0);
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

// ---- usbfs semantics a backend relies on ---------------------------------

TEST_F(OneBoard, SecondHandleCannotClaimUntilTheFirstCloses) {
    libusb_device_handle* other = nullptr;
    ASSERT_EQ(openBoard(ctx, bus, 0, &other), 0);
    EXPECT_EQ(libusb_claim_interface(other, Board::Interface), LIBUSB_ERROR_BUSY);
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
    for (int i = 0; i < 3; ++i) {
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(openBoard(ctx, bus, 0, &h), 0);
        EXPECT_EQ(libusb_claim_interface(h, Board::Interface), 0) << "round " << i;
        libusb_close(h); // no release: closing the node lets go of it
    }
    libusb_exit(ctx);
}

TEST_F(OneBoard, CancelledReadLosesNothingForTheNext) {
    EXPECT_EQ(read(handle, 64, ShortTimeoutMs).rc, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(write(handle, VersionRequest).rc, 0);
    EXPECT_EQ(read(handle, 64).data, (Bytes{0x00, 0x02, 0, 1}));
}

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

TEST(Plugging, OpenCloseCyclesLeaveNoDescriptors) {
    VirtualBus bus(1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    const int before = settledDescriptors();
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

TEST(Plugging, BoardIndexOutsideTheBusThrows) {
    VirtualBus bus(1);
    EXPECT_THROW(bus.led3(1), std::out_of_range);
    EXPECT_THROW(bus.unplug(-1), std::out_of_range);
}

} // namespace
