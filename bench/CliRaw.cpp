// The least a program can do for what `usbboard check --all` does, on raw
// libusb: one context and device list, then a thread per board that opens
// and claims it, reads its serial string, makes the version and data
// exchanges and switches LED 3 on and off, and lets it go. bench_cli starts
// it as it starts usbboard, so both pay a process start.
//
//   bench_cli_raw     exit 0 when every board answered, 1 otherwise
#include "BoardProtocol.h"

#include <libusb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

bool Exchange(libusb_device_handle* h, const std::uint8_t* request, int length, int reply) {
    std::array<std::uint8_t, Board::MaxPacketSize> in{};
    int moved = 0;
    if (libusb_bulk_transfer(h, Board::EndpointOut, const_cast<std::uint8_t*>(request), length,
                             &moved, Board::TimeoutMs) != 0) {
        return false;
    }
    return reply == 0 || (libusb_bulk_transfer(h, Board::EndpointIn, in.data(), in.size(), &moved,
                                               Board::TimeoutMs) == 0 &&
                          moved == reply);
}

bool CheckBoard(libusb_device* device, std::uint8_t serialIndex) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(device, &h) != 0) {
        return false;
    }
    std::array<std::uint8_t, Board::TestPacketLength> data{Board::CmdWriteReadData,
                                                           Board::TestDataBytes};
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        data[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    const std::uint8_t version[] = {Board::CmdReadVersion, Board::VersionBytes};
    const std::uint8_t on[] = {Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOn};
    const std::uint8_t off[] = {Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOff};
    std::array<unsigned char, 256> serial{};
    bool ok =
        libusb_claim_interface(h, Board::Interface) == 0 &&
        libusb_get_string_descriptor_ascii(h, serialIndex, serial.data(), serial.size()) > 0 &&
        Exchange(h, version, sizeof version, Board::VersionReplyLength) &&
        Exchange(h, data.data(), data.size(), Board::TestPacketLength) &&
        Exchange(h, on, sizeof on, 0) && Exchange(h, off, sizeof off, 0);
    ok = libusb_release_interface(h, Board::Interface) == 0 && ok;
    libusb_close(h);
    return ok;
}

} // namespace

int main() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fputs("bench_cli_raw: libusb does not start\n", stderr);
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::atomic<int> failed{0};
    int boards = 0;
    std::vector<std::thread> threads;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor != Board::VendorId || d.idProduct != Board::ProductId) {
            continue;
        }
        ++boards;
        threads.emplace_back([&failed, device = list[i], serial = d.iSerialNumber] {
            if (!CheckBoard(device, serial)) {
                failed.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (n >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    if (boards == 0 || failed.load() != 0) {
        std::fprintf(stderr, "bench_cli_raw: %d of %d boards failed\n", failed.load(), boards);
        return 1;
    }
    return 0;
}
