/*
 * Checks the pure helpers under the libusb layer without a board or a libusb context: text
 * parsing, location ordering, descriptor lookup, number conversions and the bookkeeping of open
 * pipes. Most tests walk a table of inputs and expected results, with a trace that names the
 * failing row and non-fatal checks so that later rows still run. The descriptor tests share a
 * fixture that wires up one configuration before each test. The handle tests use plain integers as
 * keys and devices, so sharing and release can be followed by value alone.
 */
#include "LibusbDetail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace LibusbDetail;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;

namespace {

// A null pointer is spelled out because std::string must not be built from one. The quotes set it
// apart from an empty string and make leading or trailing spaces visible in a failure message.
std::string Show(const char* s) {
    return s == nullptr ? "(null)" : '"' + std::string(s) + '"';
}

TEST(ParseDeviceId, Table) {
    struct Case {
        const char* input = nullptr;
        // An empty value means the whole input must be refused; a row cannot ask for one half of
        // the id.
        std::optional<DeviceIds> expected;
    };
    const Case cases[] = {
        {"vid_04d8&pid_000c", DeviceIds{0x04D8, 0x000C}},
        {"VID_04D8&PID_000C", DeviceIds{0x04D8, 0x000C}},
        {"vid_04D8&pid_000C", DeviceIds{0x04D8, 0x000C}},
        {"Vid_abcd&Pid_EF01", DeviceIds{0xABCD, 0xEF01}},
        {"vid_0000&pid_0000", DeviceIds{0x0000, 0x0000}},
        {"vid_ffff&pid_FFFF", DeviceIds{0xFFFF, 0xFFFF}},
        // Missing parts.
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"vid_04d8", std::nullopt},
        {"vid_04d8&", std::nullopt},
        {"vid_04d8&pid_", std::nullopt},
        {"&pid_000c", std::nullopt},
        {"vid_&pid_000c", std::nullopt},
        {"vid_4d8&pid_000c", std::nullopt},
        {"vid_04d8&pid_00c", std::nullopt},
        // Too many digits: no silent truncation to 16 bits.
        {"vid_10000&pid_000c", std::nullopt},
        {"vid_04d8&pid_1000c", std::nullopt},
        // Extra or wrong characters.
        {"vid_04d8&pid_000c&mi_00", std::nullopt},
        {"vid_04d8&pid_000c ", std::nullopt},
        {" vid_04d8&pid_000c", std::nullopt},
        {"\\\\?\\usb#vid_04d8&pid_000c", std::nullopt},
        {"vid_04g8&pid_000c", std::nullopt},
        {"vid_+4d8&pid_000c", std::nullopt},
        {"vid_-4d8&pid_000c", std::nullopt},
        {"vid_0x4d&pid_000c", std::nullopt},
        {"vid_ 4d8&pid_000c", std::nullopt},
        {"vid-04d8&pid_000c", std::nullopt},
        {"vid_04d8pid_000c", std::nullopt},
        {"vid_04d8&&pid_000c", std::nullopt},
        {"pid_000c&vid_04d8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.input));
        EXPECT_EQ(ParseDeviceId(c.input), c.expected);
    }
}

TEST(ParseDeviceId, StopsAtTheTerminator) {
    // The parser must not look past the end of a string that stops mid-id.
    const char truncated[] = {'v', 'i', 'd', '_', '0', '4', '\0', 'd', '8'};
    // The array has no terminator after its last character, so a scan that passes the one at index
    // 6 would find more hex digits and then run off the nine bytes.
    EXPECT_EQ(ParseDeviceId(truncated), std::nullopt);
}

// Accepted numbers run from 1 to 15, in decimal, without sign, space or leading zero, and the
// prefix matches in either case. The result carries no direction: the OUT and IN names both give
// 1. The large rows catch wrapping: 4294967297 is 2^32 + 1 and would become 1 in 32 bits, while
// 256 would become 0 in eight.
TEST(ParsePipeName, Table) {
    struct Case {
        const char* input = nullptr;
        std::optional<std::uint8_t> expected;
    };
    const Case cases[] = {
        {UsbAPI::OutPipeName, 1},
        {UsbAPI::InPipeName, 1},
        {"\\MCHP_EP1", 1},
        {"\\MCHP_EP2", 2},
        {"\\MCHP_EP9", 9},
        {"\\MCHP_EP10", 10},
        {"\\MCHP_EP15", 15},
        {"\\mchp_ep1", 1},
        // No such bulk endpoint number.
        {"\\MCHP_EP0", std::nullopt},
        {"\\MCHP_EP16", std::nullopt},
        {"\\MCHP_EP99", std::nullopt},
        {"\\MCHP_EP100", std::nullopt},
        {"\\MCHP_EP256", std::nullopt},
        {"\\MCHP_EP4294967297", std::nullopt},
        // Malformed.
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"\\", std::nullopt},
        {"\\MCHP_EP", std::nullopt},
        {"MCHP_EP1", std::nullopt},
        {"/MCHP_EP1", std::nullopt},
        {"\\\\MCHP_EP1", std::nullopt},
        {"\\MCHP_EP01", std::nullopt},
        {"\\MCHP_EP+1", std::nullopt},
        {"\\MCHP_EP-1", std::nullopt},
        {"\\MCHP_EP 1", std::nullopt},
        {"\\MCHP_EP1 ", std::nullopt},
        {"\\MCHP_EP1x", std::nullopt},
        {"\\MCHP_EPx", std::nullopt},
        {"\\MCHP_EP0x1", std::nullopt},
        {"\\MCHP-EP1", std::nullopt},
        {"\\MCHP_EP1\\MCHP_EP1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.input));
        EXPECT_EQ(ParsePipeName(c.input), c.expected);
    }
}

// Builds a location from a port list of varying length. The copy does not check the size, so the
// list must fit the fixed port array of Location.
Location At(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint8_t address) {
    Location l;
    l.bus = bus;
    std::copy(ports.begin(), ports.end(), l.ports.begin());
    // The depth records how many leading entries of the port array belong to the path; a root
    // device with an empty list gets 0.
    l.depth = static_cast<std::uint8_t>(ports.size());
    l.address = address;
    return l;
}

// Paths compare port by port as numbers, with a prefix ahead of its extensions: {1}, {1, 4}, {1,
// 4, 1}, {2}, {10}. Address 30 on port 1 therefore comes before address 2 on port path 1, 4.
// Compared as text, 10 would come before 2.
TEST(Location, InstanceOrderIsBusThenPortPathThenAddress) {
    // Addresses grow with every plug-in, so they say nothing about where a
    // board is; they only break ties when the port path is unknown.
    const std::vector<Location> ordered = {
        At(1, {}, 9),  At(1, {1}, 30),        At(1, {1, 4}, 2), At(1, {1, 4, 1}, 7),
        At(1, {2}, 5), At(1, {10}, 3),        At(2, {}, 1),     At(2, {}, 4),
        At(2, {1}, 1), At(255, {7, 7, 7}, 1),
    };
    std::vector<Location> shuffled(ordered.rbegin(), ordered.rend());
    std::swap(shuffled[1], shuffled[6]);
    std::swap(shuffled[0], shuffled[4]);
    std::sort(shuffled.begin(), shuffled.end());
    // No two entries are equal, so exactly one sorted result exists. With ties this check would
    // depend on std::sort, which does not keep the order of equal elements.
    EXPECT_EQ(shuffled, ordered);
}

TEST(Location, UnusedPortsAreIgnored) {
    Location a = At(1, {3}, 2);
    Location b = At(1, {3}, 2);
    b.ports[4] = 9; // beyond depth: leftovers from a longer path
    // Equality has to stop at the depth just as ordering does, or one physical place could compare
    // unequal to itself.
    EXPECT_EQ(a, b);
}

// A configuration built by hand, as libusb would parse it.
class Descriptors : public ::testing::Test {
protected:
    // Fields not set here stay zero through the value initialisation. The direction is part of the
    // address: bit 7 set means IN, so 0x01 and 0x81 are two endpoints with the same number.
    static libusb_endpoint_descriptor Ep(std::uint8_t address, std::uint8_t type,
                                         std::uint16_t size) {
        libusb_endpoint_descriptor e{};
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = address;
        e.bmAttributes = type;
        // The raw field is stored, including bits that are not part of the size. For the interrupt
        // endpoint 0x0C00 & 0x07FF leaves 0x0400, the 1024 bytes the lookup must report; bit 11
        // belongs to the high-bandwidth count.
        e.wMaxPacketSize = size;
        return e;
    }

    void SetUp() override {
        // The vectors must be filled before their data() pointers go into the interface
        // descriptors below. Growing one afterwards could move its elements and leave the
        // configuration pointing at freed memory.
        FEndpoints0 = {
            Ep(0x01, LIBUSB_TRANSFER_TYPE_BULK, 64),
            Ep(0x81, LIBUSB_TRANSFER_TYPE_BULK, 64),
            Ep(0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT, 0x0C00 | 0x0400),
            Ep(0x03, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 512),
            Ep(0x83, LIBUSB_TRANSFER_TYPE_CONTROL, 64),
            Ep(0x05, LIBUSB_TRANSFER_TYPE_BULK, 0),
        };
        FEndpointsAlt = {Ep(0x86, LIBUSB_TRANSFER_TYPE_BULK, 512)};
        FEndpoints1 = {Ep(0x04, LIBUSB_TRANSFER_TYPE_BULK, 64)};

        FAlt0[0] = {};
        FAlt0[0].bInterfaceNumber = 0;
        FAlt0[0].bNumEndpoints = static_cast<std::uint8_t>(FEndpoints0.size());
        FAlt0[0].endpoint = FEndpoints0.data();
        // Alternate setting 1 of the same interface holds the only 0x86 endpoint, so finding it
        // proves that the lookup goes beyond the first setting.
        FAlt0[1] = {};
        FAlt0[1].bInterfaceNumber = 0;
        FAlt0[1].bAlternateSetting = 1;
        FAlt0[1].bNumEndpoints = 1;
        FAlt0[1].endpoint = FEndpointsAlt.data();
        FAlt1 = {};
        FAlt1.bInterfaceNumber = 1;
        FAlt1.bNumEndpoints = 1;
        FAlt1.endpoint = FEndpoints1.data();

        // The count must match the array behind the pointer, since libusb's structures carry no
        // other bound. The configuration owns nothing: it points into the fixture's members and is
        // valid only while they live.
        FInterfaces[0] = {FAlt0, 2};
        FInterfaces[1] = {&FAlt1, 1};
        FConfig = {};
        FConfig.bNumInterfaces = 2;
        FConfig.interface = FInterfaces;
    }

    std::vector<libusb_endpoint_descriptor> FEndpoints0, FEndpointsAlt, FEndpoints1;
    libusb_interface_descriptor FAlt0[2]{};
    libusb_interface_descriptor FAlt1{};
    libusb_interface FInterfaces[2]{};
    libusb_config_descriptor FConfig{};
};

TEST_F(Descriptors, FindEndpointOnInterface0) {
    struct Case {
        std::uint8_t address = 0;
        std::optional<std::uint16_t> maxPacket;
    };
    const Case cases[] = {
        {0x01, 64},                                 // the board's OUT pipe
        {0x81, 64},                                 // and its IN pipe
        {0x02, std::nullopt},                       // 0x82 exists, but not in this direction
        {0x82, 1024},                               // interrupt; high-bandwidth bits are not bytes
        {0x86, 512},                                // in an alternate setting
        {0x06, std::nullopt}, {0x03, std::nullopt}, // isochronous
        {0x83, std::nullopt},                       // control
        {0x05, std::nullopt},                       // a packet size of 0 cannot carry anything
        {0x04, std::nullopt},                       // on interface 1, which we do not claim
        {0x8F, std::nullopt},
    };
    for (const Case& c : cases) {
        // The braces turn the address into an int; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int{c.address});
        const auto found = FindEndpoint(FConfig, 0, c.address);
        // This check is fatal because the comparison below dereferences the expected size, which
        // must not happen when the row expects nothing.
        ASSERT_EQ(found.has_value(), c.maxPacket.has_value());
        if (found) {
            EXPECT_EQ(found->maxPacketSize, *c.maxPacket);
        }
    }
    // The same address is refused on interface 0 in the table, so it is the interface argument
    // that decides, not the endpoint itself.
    EXPECT_EQ(FindEndpoint(FConfig, 1, 0x04)->maxPacketSize, 64);
}

// The length is rounded up to whole packets because libusb reports an overflow when a device sends
// more than the buffer can take. For 65 bytes in packets of 64 that is two packets, 128. A request
// for 0 still gets one packet, and a packet size of 0 leaves the request as it is, which avoids
// dividing by it.
TEST(ReadLength, WholePacketsAtLeastOne) {
    struct Case {
        std::uint32_t wanted;
        std::uint16_t maxPacket;
        std::size_t expected;
    };
    // The largest request rounds up to 2^32, which no longer fits in 32 bits, so the sum has to be
    // done in a wider type. The braces around that constant refuse to compile where std::size_t is
    // too narrow for it.
    const Case cases[] = {
        {4, 64, 64},      {63, 64, 64}, {64, 64, 64},
        {65, 64, 128},    {0, 64, 64},  {1, 512, 512},
        {513, 512, 1024}, {10, 0, 10},  {0xFFFFFFFFu, 64, std::size_t{0x100000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wanted << " of " << c.maxPacket);
        EXPECT_EQ(ReadLength(c.wanted, c.maxPacket), c.expected);
    }
}

TEST(LibusbTimeout, ZeroDoesNotMeanForever) {
    // In libusb a timeout of 0 means wait without limit. So 0 becomes the shortest real wait, 1
    // ms, and only 0xFFFFFFFF becomes 0; its neighbour 0xFFFFFFFE passes through unchanged.
    const std::pair<std::uint32_t, unsigned> cases[] = {
        {0, 1}, {1, 1}, {1000, 1000}, {0xFFFFFFFEu, 0xFFFFFFFEu}, {0xFFFFFFFFu, 0},
    };
    for (const auto& [ms, expected] : cases) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(LibusbTimeout(ms), expected);
    }
}

TEST(PackVersion, MajorInTheLowByte) {
    struct Case {
        std::uint16_t major, minor, micro, nano;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {1, 0, 26, 11724, 0x001A0001u}, // Debian's build number does not fit
        {1, 0, 26, 0, 0x001A0001u},        {1, 0, 27, 3, 0x031B0001u},   {1, 2, 3, 4, 0x04030201u},
        {255, 255, 255, 255, 0xFFFFFFFFu}, {1, 0, 26, 256, 0x001A0001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.major << '.' << c.minor << '.' << c.micro << '.' << c.nano);
        EXPECT_EQ(PackVersion(c.major, c.minor, c.micro, c.nano), c.expected);
    }
}

TEST(WindowsError, EveryLibusbCode) {
    namespace E = UsbAPI::Error;
    // Several codes share GenFailure, so the original libusb code cannot be recovered from the
    // result.
    const std::pair<libusb_error, std::uint32_t> known[] = {
        {LIBUSB_SUCCESS, E::Success},
        {LIBUSB_ERROR_IO, E::GenFailure},
        {LIBUSB_ERROR_INVALID_PARAM, E::InvalidParameter},
        {LIBUSB_ERROR_ACCESS, E::AccessDenied},
        {LIBUSB_ERROR_NO_DEVICE, E::DeviceNotConnected},
        {LIBUSB_ERROR_NOT_FOUND, E::FileNotFound},
        {LIBUSB_ERROR_BUSY, E::Busy},
        {LIBUSB_ERROR_TIMEOUT, E::SemTimeout},
        {LIBUSB_ERROR_OVERFLOW, E::MoreData},
        {LIBUSB_ERROR_PIPE, E::GenFailure},
        {LIBUSB_ERROR_INTERRUPTED, E::OperationAborted},
        {LIBUSB_ERROR_NO_MEM, E::NotEnoughMemory},
        {LIBUSB_ERROR_NOT_SUPPORTED, E::NotSupported},
        {LIBUSB_ERROR_OTHER, E::GenFailure},
    };
    // A libusb that grows a code makes this table, not just the switch, stale.
    static_assert(std::size(known) == LIBUSB_ERROR_COUNT);
    for (const auto& [code, expected] : known) {
        SCOPED_TRACE(libusb_error_name(code));
        // This is the name libusb gives to codes it does not know, so the check confirms that the
        // row holds a real code.
        EXPECT_STRNE(libusb_error_name(code), "**UNKNOWN**");
        EXPECT_EQ(WindowsError(code), expected);
    }
    // The codes the window's error reaction tells apart, by number.
    EXPECT_EQ(WindowsError(LIBUSB_ERROR_TIMEOUT), 121u);
    // The literal numbers pin the constants as well as the mapping: the table alone would still
    // pass if the value of a named constant changed.
    EXPECT_EQ(WindowsError(LIBUSB_ERROR_PIPE), 31u);
    EXPECT_EQ(WindowsError(LIBUSB_ERROR_IO), 31u);
    EXPECT_EQ(WindowsError(LIBUSB_ERROR_NO_DEVICE), 1167u);
}

TEST(WindowsError, UnknownCodesAreGeneralFailures) {
    // The values lie just outside the known codes, such as -13 after LIBUSB_ERROR_NOT_SUPPORTED
    // and -98 and -100 around LIBUSB_ERROR_OTHER, or far away. INT_MIN also rules out negating the
    // code first, because its negation overflows an int.
    const int unknown[] = {1, 7, -13, -50, -98, -100, -128, -129, 255, INT_MAX, INT_MIN};
    for (int code : unknown) {
        SCOPED_TRACE(code);
        EXPECT_EQ(WindowsError(code), UsbAPI::Error::GenFailure);
    }
}

// Keys and devices stand in for libusb_device* and libusb_device_handle*.
using Table = HandleTable<int, int>;

// Only the IN kind gets the address 0x81; a probe gets 0x01 like an OUT pipe. The cast is needed
// because the conditional yields an int, which braces would refuse to narrow.
Table::Pipe PipeOn(int key, PipeKind kind = PipeKind::Out) {
    return Table::Pipe{key, kind, static_cast<std::uint8_t>(kind == PipeKind::In ? 0x81 : 0x01),
                       64};
}

TEST(HandleTable, HandlesAreSmallPositiveAndDistinct) {
    Table table;
    std::set<TPipeHandle> seen;
    for (int i = 0; i < 200; ++i) {
        const TPipeHandle h = table.Add(PipeOn(i % 3), 100 + i % 3);
        ASSERT_GT(h, 0);
        EXPECT_TRUE(seen.insert(h).second) << h;
    }
    // With 200 distinct positive handles, a maximum of 200 means that exactly 1 to 200 were given
    // out.
    EXPECT_EQ(*seen.rbegin(), 200);
    EXPECT_EQ(table.PipeCount(), 200u);
    EXPECT_EQ(table.DeviceCount(), 3u);
}

TEST(HandleTable, NeverInvalidPipeWhereverItStarts) {
    // Four additions are enough to carry a start of INT32_MAX - 1 over the top, and the other
    // starts are values that must never be handed out themselves.
    const TPipeHandle starts[] = {InvalidPipe, 0, INT32_MIN, INT32_MAX - 1};
    for (TPipeHandle first : starts) {
        SCOPED_TRACE(first);
        Table table(first);
        for (int i = 0; i < 4; ++i) {
            const TPipeHandle h = table.Add(PipeOn(1), 10);
            EXPECT_GT(h, 0);
        }
    }
    // Past the top it wraps to 1, not to the negative values.
    Table top(INT32_MAX);
    // The start value is itself the first handle when it is valid. The step after it must be
    // handled explicitly, since overflowing a signed integer is undefined.
    EXPECT_EQ(top.Add(PipeOn(1), 10), INT32_MAX);
    EXPECT_EQ(top.Add(PipeOn(1), 10), 1);
}

TEST(HandleTable, ClosedHandleIsNotHandedOutAgainAtOnce) {
    Table table;
    const TPipeHandle out = table.Add(PipeOn(1, PipeKind::Out), 10);
    const TPipeHandle in = table.Add(PipeOn(1, PipeKind::In), 10);
    table.Remove(out);
    table.Remove(in);
    // The table is empty at this point, which is when restarting the numbering would bring back an
    // old value and let a stale handle reach the new pipe.
    const TPipeHandle again = table.Add(PipeOn(1, PipeKind::Out), 11);
    EXPECT_NE(again, out);
    EXPECT_NE(again, in);
    // The stale handles stay dead even though a new pipe is open.
    EXPECT_EQ(table.Find(out), nullptr);
    EXPECT_EQ(table.Find(in), nullptr);
    ASSERT_NE(table.Find(again), nullptr);
}

TEST(HandleTable, LookupsOfUnknownAndClosedHandles) {
    Table table;
    const TPipeHandle h = table.Add(PipeOn(1), 10);
    const TPipeHandle unknown[] = {InvalidPipe, 0, h + 1, 12345, INT32_MAX, INT32_MIN};
    for (TPipeHandle u : unknown) {
        SCOPED_TRACE(u);
        EXPECT_EQ(table.Find(u), nullptr);
        // An empty result from Remove has two meanings: the handle was unknown, or it was removed
        // while other pipes still use the device. In both cases there is no device to release.
        EXPECT_EQ(table.Remove(u), std::nullopt);
    }
    // Removing what is not there left the real pipe alone.
    ASSERT_NE(table.Find(h), nullptr);
    EXPECT_EQ(table.Find(h)->endpoint, 0x01);
    EXPECT_TRUE(table.Remove(h).has_value());
    EXPECT_EQ(table.Find(h), nullptr);
    EXPECT_EQ(table.Remove(h), std::nullopt); // closing twice is harmless
    EXPECT_EQ(table.DeviceCount(), 0u);
}

TEST(HandleTable, PipesOfOneBoardShareItsDevice) {
    Table table;
    const TPipeHandle out = table.Add(PipeOn(7, PipeKind::Out), 100);
    // The second pipe's device is ignored: the board's handle is already open.
    const TPipeHandle in = table.Add(PipeOn(7, PipeKind::In), 200);
    const TPipeHandle other = table.Add(PipeOn(8, PipeKind::Out), 300);
    EXPECT_EQ(table.DeviceCount(), 2u);

    // The entry is looked up again after each removal instead of keeping this pointer, because the
    // entry goes away with its last pipe.
    const Table::Shared* shared = table.FindShared(7);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->device, 100);
    EXPECT_EQ(shared->pipes, 2u);
    EXPECT_TRUE(shared->claimed);
    EXPECT_EQ(table.Find(out)->kind, PipeKind::Out);
    EXPECT_EQ(table.Find(in)->kind, PipeKind::In);
    EXPECT_EQ(table.Find(in)->endpoint, 0x81);

    // Closing one pipe keeps the device for the other.
    EXPECT_EQ(table.Remove(out), std::nullopt);
    ASSERT_NE(table.FindShared(7), nullptr);
    EXPECT_EQ(table.FindShared(7)->pipes, 1u);

    // The last removal hands the shared record out in its result, so the device and its claim can
    // still be read after the table has dropped the entry.
    const auto last = table.Remove(in);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->device, 100);
    EXPECT_TRUE(last->claimed);
    EXPECT_EQ(table.FindShared(7), nullptr);
    EXPECT_EQ(table.FindShared(8)->device, 300);
    EXPECT_EQ(table.Find(other)->key, 8);
}

TEST(HandleTable, ProbeDoesNotClaimButAPipeOnItsDeviceDoes) {
    Table table;
    const TPipeHandle probe = table.Add(PipeOn(5, PipeKind::Probe), 50);
    EXPECT_FALSE(table.FindShared(5)->claimed);
    const TPipeHandle out = table.Add(PipeOn(5, PipeKind::Out), 51);
    // The claim belongs to the shared device, not to a pipe, so one OUT pipe sets it for the entry
    // the probe created. The device stays 50; the 51 passed with the second pipe is not taken.
    EXPECT_TRUE(table.FindShared(5)->claimed);
    EXPECT_EQ(table.FindShared(5)->device, 50);

    // The claim stays until the device's last pipe goes, and is then reported.
    EXPECT_EQ(table.Remove(out), std::nullopt);
    // The probe goes last here, yet the claim is still reported. Judging by the kind of the last
    // pipe would miss an interface that has to be released.
    const auto last = table.Remove(probe);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->claimed);

    // The same key starts a new entry with the claim unset, so nothing carries over from the
    // device released above.
    const TPipeHandle alone = table.Add(PipeOn(5, PipeKind::Probe), 52);
    const auto probeOnly = table.Remove(alone);
    ASSERT_TRUE(probeOnly.has_value());
    EXPECT_FALSE(probeOnly->claimed);
}

TEST(HandleTable, ClearHandsEveryDeviceBackOnce) {
    Table table;
    const TPipeHandle a = table.Add(PipeOn(1, PipeKind::Out), 100);
    table.Add(PipeOn(1, PipeKind::In), 100);
    table.Add(PipeOn(2, PipeKind::Probe), 200);
    std::vector<int> released;
    // The callback runs per device, not per pipe: three pipes on two keys give 100 and 200, where
    // a call per pipe would give 100 twice. The results are sorted before comparing so that the
    // test does not depend on the order of the calls.
    table.Clear([&](const Table::Shared& s) { released.push_back(s.device); });
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<int>{100, 200}));
    EXPECT_EQ(table.PipeCount(), 0u);
    EXPECT_EQ(table.DeviceCount(), 0u);
    EXPECT_EQ(table.Find(a), nullptr);
}

} // namespace
