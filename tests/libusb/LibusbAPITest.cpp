// The real library with no board attached: whether libusb starts here or not
// (a machine without usbfs), nothing must be found, opened or crashed into.
#include "LibusbAPI.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <memory>

namespace E = UsbAPI::Error;
using UsbAPI::DeviceId;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;

namespace {

// gtest builds a new fixture for each test, so every test below starts with a library object of
// its own and no error left from another.
class NoBoard : public ::testing::Test {
protected:
    LibusbAPI FLib;
};

TEST_F(NoBoard, DriverVersionShowsLibusbsVersionInOrder) {
    const libusb_version* v = libusb_get_version();
    const std::uint32_t word = FLib.DriverVersion();
    EXPECT_EQ(word & 0xFF, v->major);
    EXPECT_EQ(word >> 8 & 0xFF, v->minor);
    EXPECT_EQ(word >> 16 & 0xFF, v->micro);
    // The version is packed from the lowest byte up: major, minor, micro, nano. The nano field is
    // 16 bits wide and may not fit the top byte; a value such as 300 must then appear as 0 and not
    // be cut to its low bits.
    EXPECT_EQ(word >> 24, v->nano <= 0xFF ? v->nano : 0u);
}

TEST_F(NoBoard, CountsNone) {
    EXPECT_EQ(FLib.DeviceCount(DeviceId), 0u);
    // The same id in capitals is well formed too; with no board both spellings count zero.
    EXPECT_EQ(FLib.DeviceCount("VID_04D8&PID_000C"), 0u);
}

TEST_F(NoBoard, MalformedIdsCountNoneAndSayWhy) {
    // In order: no string, an empty one, a missing product part, five hex digits where four
    // belong, and a trailing space, so the whole string has to match.
    const char* ids[] = {nullptr, "", "vid_04d8", "vid_10000&pid_000c", "vid_04d8&pid_000c "};
    for (const char* id : ids) {
        SCOPED_TRACE(id == nullptr ? "(null)" : id);
        EXPECT_EQ(FLib.DeviceCount(id), 0u);
        // A count of zero alone would look like "no board", so the error code has to tell a
        // malformed id apart.
        EXPECT_EQ(FLib.LastError(), E::InvalidParameter);
    }
}

TEST_F(NoBoard, EverySurveyProbeFails) {
    // Repeats the probes of the summary button, with a null pipe name and direction IN, over the
    // whole index range.
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(FLib.Open(i, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
        // Accepts any error but success, because the code may differ between a machine where
        // libusb starts and one where it does not.
        EXPECT_NE(FLib.LastError(), E::Success);
    }
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0), InvalidPipe);
    // The largest index must fail like the others.
    EXPECT_EQ(FLib.Open(UINT32_MAX, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0), InvalidPipe);
}

TEST_F(NoBoard, BadOpenArgumentsAreInvalidParameters) {
    struct Case {
        const char* what;
        const char* id;
        const char* pipe;
        std::uint32_t direction;
        std::uint32_t reserved;
    };
    // Each row spoils one argument and keeps the rest valid. Endpoint 16 is just past the highest
    // USB endpoint number, 15. An empty pipe name is an error, whereas a null one asks for a
    // probe.
    const Case cases[] = {
        {"reserved 1", DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 1},
        {"reserved on a probe", DeviceId, nullptr, UsbAPI::DirIn, 0x80000000u},
        {"direction 2", DeviceId, UsbAPI::OutPipeName, 2, 0},
        {"direction -1", DeviceId, UsbAPI::InPipeName, UINT32_MAX, 0},
        {"direction 2 on a probe", DeviceId, nullptr, 2, 0},
        {"no endpoint number", DeviceId, "\\MCHP_EP", UsbAPI::DirOut, 0},
        {"endpoint 16", DeviceId, "\\MCHP_EP16", UsbAPI::DirIn, 0},
        {"empty pipe name", DeviceId, "", UsbAPI::DirIn, 0},
        {"null id", nullptr, UsbAPI::OutPipeName, UsbAPI::DirOut, 0},
        {"short id", "vid_04d8&pid_0c", nullptr, UsbAPI::DirIn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FLib.Open(0, c.id, c.pipe, c.direction, c.reserved), InvalidPipe);
        // This exact code is required although no board is present, so a bad argument must not be
        // reported as a missing device or a libusb that did not start.
        EXPECT_EQ(FLib.LastError(), E::InvalidParameter);
    }
}

// -1, handles never handed out, and values next to the first one we would.
constexpr TPipeHandle Garbage[] = {InvalidPipe, 0, 1, 2, 12345, INT32_MAX, INT32_MIN, -2};

TEST_F(NoBoard, ReadOnBadHandlesFailsWithInvalidHandle) {
    for (TPipeHandle h : Garbage) {
        SCOPED_TRACE(h);
        std::array<std::uint8_t, 8> buffer{};
        // The pattern makes stray writes visible. The read asks for 4 of the 8 bytes, and all 8
        // must stay untouched.
        buffer.fill(0xA5);
        // Starts at a value that is neither zero nor a plausible count, which proves that the
        // failed call resets it.
        std::uint32_t count = 99;
        EXPECT_EQ(FLib.Read(h, buffer.data(), 4, &count, 1000), 0u);
        EXPECT_EQ(FLib.LastError(), E::InvalidHandle);
        EXPECT_EQ(count, 0u);
        for (std::uint8_t b : buffer) {
            EXPECT_EQ(b, 0xA5);
        }
        // Null pointers with a length of 64 must still give the handle error, so the handle is
        // judged before the buffer or the count is used.
        EXPECT_EQ(FLib.Read(h, nullptr, 64, nullptr, 0), 0u);
        EXPECT_EQ(FLib.LastError(), E::InvalidHandle);
    }
}

TEST_F(NoBoard, WriteOnBadHandlesFailsWithInvalidHandle) {
    const std::uint8_t request[] = {0x00, 0x02};
    for (TPipeHandle h : Garbage) {
        SCOPED_TRACE(h);
        std::uint32_t count = 99;
        EXPECT_EQ(FLib.Write(h, request, sizeof request, &count, 1000), 0u);
        EXPECT_EQ(FLib.LastError(), E::InvalidHandle);
        EXPECT_EQ(count, 0u);
        // As with Read, the handle error must come before the null data is looked at.
        EXPECT_EQ(FLib.Write(h, nullptr, 64, nullptr, 0), 0u);
        EXPECT_EQ(FLib.LastError(), E::InvalidHandle);
    }
}

TEST_F(NoBoard, CloseOnBadHandlesIsHarmless) {
    for (TPipeHandle h : Garbage) {
        // Closing twice covers a repeated close as well, which the window does with -1 after an
        // invalid handle error.
        FLib.Close(h);
        FLib.Close(h);
    }
    // Still answers afterwards.
    std::uint32_t count = 0;
    EXPECT_EQ(FLib.Read(InvalidPipe, nullptr, 0, &count, 1000), 0u);
    EXPECT_EQ(FLib.LastError(), E::InvalidHandle);
    EXPECT_EQ(FLib.DeviceCount(DeviceId), 0u);
}

TEST(LibusbAPI, SeveralObjectsComeAndGo) {
    // Each owns its own context; destroying one must not disturb the other.
    auto first = std::make_unique<LibusbAPI>();
    LibusbAPI second;
    // Uses the first object before it is destroyed, while the second already exists, so the two
    // lifetimes overlap.
    EXPECT_EQ(first->Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    first.reset();
    EXPECT_EQ(second.DeviceCount(DeviceId), 0u);
    EXPECT_EQ(second.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    // The temporary is a third object living beside the second, and both must report the same
    // version word.
    EXPECT_EQ(second.DriverVersion(), LibusbAPI().DriverVersion());
}

} // namespace
