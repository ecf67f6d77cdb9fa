// A small libusb program the launcher tests run as COMMAND:
//   vboard_probe version   read the first board's firmware version
//   vboard_probe led       switch LED 3 on and off
//   vboard_probe count     print how many boards there are
//   vboard_probe replug    unplug and plug board 0 through $VBOARD_CONTROL,
//                          watching one libusb context all along
// Exit status 0 on success, 1 with a message on stderr otherwise.
#include "BoardProtocol.h"
#include "CountBoards.h"

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

int fail(const char* what, int rc) {
    std::fprintf(stderr, "probe: %s: %s\n", what, libusb_error_name(rc));
    return 1;
}

// The first board, opened; says why when it cannot be.
libusb_device_handle* openBoard(libusb_context* ctx) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && h == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == Board::VendorId &&
            desc.idProduct == Board::ProductId) {
            rc = libusb_open(list[i], &h);
        }
    }
    libusb_free_device_list(list, 1);
    if (h == nullptr) {
        fail("open", rc);
    }
    return h;
}

int exchange(libusb_context* ctx, unsigned char* reply, int* got) {
    libusb_device_handle* h = openBoard(ctx);
    if (h == nullptr) {
        return 1;
    }
    int rc = libusb_claim_interface(h, Board::Interface);
    unsigned char request[] = {Board::CmdReadVersion, Board::VersionBytes};
    int moved = 0;
    if (rc == 0) {
        rc = libusb_bulk_transfer(h, Board::EndpointOut, request, sizeof request, &moved,
                                  Board::TimeoutMs);
    }
    if (rc == 0) {
        rc = libusb_bulk_transfer(h, Board::EndpointIn, reply, 64, got, Board::TimeoutMs);
    }
    libusb_close(h);
    return rc == 0 ? 0 : fail("exchange", rc);
}

int led(libusb_context* ctx) {
    libusb_device_handle* h = openBoard(ctx);
    if (h == nullptr) {
        return 1;
    }
    int rc = libusb_claim_interface(h, Board::Interface);
    for (unsigned char state : {Board::LedOn, Board::LedOff}) {
        unsigned char request[] = {Board::CmdSwitchLed, Board::LedRequestLength, state};
        int moved = 0;
        if (rc == 0) {
            rc = libusb_bulk_transfer(h, Board::EndpointOut, request, sizeof request, &moved,
                                      Board::TimeoutMs);
        }
    }
    libusb_close(h);
    return rc == 0 ? 0 : fail("led", rc);
}

bool control(const char* line) {
    const char* path = std::getenv("VBOARD_CONTROL");
    if (path == nullptr) {
        std::fprintf(stderr, "probe: no VBOARD_CONTROL\n");
        return false;
    }
    std::ofstream(path) << line << "\n";
    return true;
}

bool waitForCount(libusb_context* ctx, int wanted) {
    for (int i = 0; i < 500; ++i) {
        if (countBoards(ctx) == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "probe: never saw %d boards (saw %d)\n", wanted, countBoards(ctx));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vboard_probe version|led|count|replug\n");
        return 2;
    }
    libusb_context* ctx = nullptr;
    if (int rc = libusb_init(&ctx); rc != 0) {
        return fail("init", rc);
    }
    const std::string mode = argv[1];
    int status = 1;
    unsigned char reply[64] = {};
    int got = 0;
    if (mode == "version") {
        status = exchange(ctx, reply, &got);
        if (status == 0) {
            std::printf("version %u.%u\n", reply[Board::OffVersionMajor],
                        reply[Board::OffVersionMinor]);
        }
    } else if (mode == "led") {
        status = led(ctx);
    } else if (mode == "count") {
        std::printf("%d\n", countBoards(ctx));
        status = 0;
    } else if (mode == "replug") {
        status = waitForCount(ctx, 1) && control("unplug 0") && waitForCount(ctx, 0) &&
                         control("plug 0") && waitForCount(ctx, 1) &&
                         exchange(ctx, reply, &got) == 0
                     ? 0
                     : 1;
    }
    libusb_exit(ctx);
    return status;
}
