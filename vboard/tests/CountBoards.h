// How many boards one libusb context sees, for the tests and the probe program.
#pragma once

#include "BoardProtocol.h"

#include <libusb.h>

inline int countBoards(libusb_context* ctx) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    int boards = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == Board::VendorId &&
            desc.idProduct == Board::ProductId) {
            ++boards;
        }
    }
    libusb_free_device_list(list, 1);
    return boards;
}
