// What the real object asks of libusb on virtual boards, counted: libusb's
// own functions are interposed in this executable, which alone counts them.
#include "LibusbAPI.h"
#include "VirtualBus.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

int Lists = 0;
int Opens = 0;

template <typename F> F Real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    static const auto real =
        Real<ssize_t (*)(libusb_context*, libusb_device***)>("libusb_get_device_list");
    ++Lists;
    return real(context, list);
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    static const auto real = Real<int (*)(libusb_device*, libusb_device_handle**)>("libusb_open");
    ++Opens;
    return real(device, handle);
}

} // extern "C"

namespace {

// A survey as `usbboard list` makes one: the count, then of each board a
// probe and, while the probe holds it, where it sits and its serial. One
// list of the bus for all of it, and one open a board. A board no probe
// holds is looked for afresh: it may have moved since the count.
TEST(Locate, OfABoardAProbeHoldsNeedsNoListNorOpenOfItsOwn) {
    vboard::VirtualBus bus(3);
    LibusbAPI lib;
    Lists = 0;
    Opens = 0;
    ASSERT_EQ(lib.DeviceCount(UsbAPI::DeviceId), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const UsbAPI::TPipeHandle probe = lib.Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, 0);
        ASSERT_NE(probe, UsbAPI::InvalidPipe);
        UsbAPI::Whereabouts where;
        ASSERT_TRUE(lib.Locate(i, UsbAPI::DeviceId, true, where));
        EXPECT_EQ(where.bus, static_cast<std::uint32_t>(vboard::VirtualBus::busNumber()));
        EXPECT_EQ(where.port, std::to_string(i + 1));
        EXPECT_EQ(where.serial, bus.serial(static_cast<int>(i)));
        lib.Close(probe);
    }
    EXPECT_EQ(Lists, 1);
    EXPECT_EQ(Opens, 3);

    UsbAPI::Whereabouts where;
    ASSERT_TRUE(lib.Locate(2, UsbAPI::DeviceId, false, where));
    EXPECT_EQ(where.port, "3");
    EXPECT_EQ(Lists, 2);
    EXPECT_EQ(Opens, 3);
}

} // namespace
