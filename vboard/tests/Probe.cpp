// A small libusb program the launcher tests run as COMMAND:
//   vboard_probe version   read the first board's firmware version
//   vboard_probe led       switch LED 3 on and off
//   vboard_probe count     print how many boards there are
//   vboard_probe replug    unplug and plug board 0 through $VBOARD_CONTROL,
//                          watching one libusb context all along
//   vboard_probe listen N  N times: start 8 "vboard_probe count" together,
//                          then unplug and plug board 0; each plug and
//                          unplug must reach this one's hot-plug callback
//   vboard_probe unreaped  submit a control transfer that completes, never
//                          reap it, print "ready", wait for stdin to close
//   vboard_probe idle-read claim, read with nothing to come for 1 s, print
//                          the CPU milliseconds the wait took
//   vboard_probe hold      claim, start a 5 s read, print "ready"; print how
//                          the read ended; after a line on stdin write a
//                          command, print how that went; wait for stdin to
//                          close
//   vboard_probe reset-claim
//                          reset the board, then claim its interface, print
//                          both results, wait for stdin to close
//   vboard_probe pipeline N
//                          N echo packets of 64 bytes, 8 OUT and 8 IN
//                          transfers in flight; each reply must be its own
//                          command's, in order
//   vboard_probe exchanges N PORT
//                          N version exchanges with the board on root hub
//                          port PORT, print the last one's version
// Exit status 0 on success, 1 with a message on stderr otherwise.
#include "BoardProtocol.h"
#include "CountBoards.h"

#include <libusb.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int fail(const char* what, int rc) {
    std::fprintf(stderr, "probe: %s: %s\n", what, libusb_error_name(rc));
    return 1;
}

// The first board, or the one on root hub port `port`, opened; says why when
// it cannot be.
libusb_device_handle* openBoard(libusb_context* ctx, int port = 0) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && h == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == Board::VendorId &&
            desc.idProduct == Board::ProductId &&
            (port == 0 || libusb_get_port_number(list[i]) == port)) {
            rc = libusb_open(list[i], &h);
        }
    }
    libusb_free_device_list(list, 1);
    if (h == nullptr) {
        fail("open", rc);
    }
    return h;
}

int exchange(libusb_context* ctx, unsigned char* reply, int* got, int times = 1, int port = 0) {
    libusb_device_handle* h = openBoard(ctx, port);
    if (h == nullptr) {
        return 1;
    }
    int rc = libusb_claim_interface(h, Board::Interface);
    unsigned char request[] = {Board::CmdReadVersion, Board::VersionBytes};
    int moved = 0;
    for (int i = 0; i < times && rc == 0; ++i) {
        rc = libusb_bulk_transfer(h, Board::EndpointOut, request, sizeof request, &moved,
                                  Board::TimeoutMs);
        if (rc == 0) {
            rc = libusb_bulk_transfer(h, Board::EndpointIn, reply, 64, got, Board::TimeoutMs);
        }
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

// Starts `n` copies of this program with `mode` together; true when all
// exit 0.
bool startTogether(int n, const char* mode) {
    std::vector<pid_t> pids;
    char self[] = "/proc/self/exe";
    std::string arg = mode;
    char* argv[] = {self, arg.data(), nullptr};
    for (int i = 0; i < n; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "probe: cannot start a copy: %s\n", std::strerror(errno));
            return false;
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "probe: a copy started beside others failed\n");
    }
    return ok;
}

struct Plugs {
    std::atomic<int> arrived{0};
    std::atomic<int> left{0};
};

int LIBUSB_CALL onHotplug(libusb_context*, libusb_device*, libusb_hotplug_event event, void* data) {
    auto* plugs = static_cast<Plugs*>(data);
    ++(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? plugs->arrived : plugs->left);
    return 0;
}

bool waitFor(const std::atomic<int>& value, int wanted, const char* what) {
    for (int i = 0; i < 500 && value < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (value < wanted) {
        std::fprintf(stderr, "probe: %s %d never heard (heard %d)\n", what, wanted, value.load());
        return false;
    }
    return true;
}

int listen(libusb_context* ctx, int rounds) {
    Plugs plugs;
    libusb_hotplug_callback_handle handle = 0;
    int rc = libusb_hotplug_register_callback(
        ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_NO_FLAGS, Board::VendorId, Board::ProductId, LIBUSB_HOTPLUG_MATCH_ANY,
        onHotplug, &plugs, &handle);
    if (rc != 0) {
        return fail("hotplug", rc);
    }
    std::atomic<bool> done{false};
    std::thread events([&] {
        while (!done) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    });
    bool ok = true;
    for (int r = 1; r <= rounds && ok; ++r) {
        ok = startTogether(8, "count") && control("unplug 0") && waitFor(plugs.left, r, "unplug") &&
             control("plug 0") && waitFor(plugs.arrived, r, "plug");
    }
    done = true;
    events.join();
    libusb_hotplug_deregister_callback(ctx, handle);
    return ok ? 0 : 1;
}

void waitForStdinToClose() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

int unreaped(libusb_context* ctx) {
    libusb_device_handle* h = openBoard(ctx);
    if (h == nullptr) {
        return 1;
    }
    // GET_STATUS of the device: no claim, so another may hold the interface.
    unsigned char setup[LIBUSB_CONTROL_SETUP_SIZE + 2] = {};
    libusb_fill_control_setup(setup, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, 2);
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_control_transfer(
        t, h, setup, [](libusb_transfer*) {}, nullptr, 1000);
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
        return fail("submit", rc);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    waitForStdinToClose();
    // Closing with it in flight is what the kernel allows; libusb cancels it.
    libusb_cancel_transfer(t);
    timeval tv{0, 100000};
    libusb_handle_events_timeout(ctx, &tv);
    libusb_close(h);
    return 0;
}

// A line read from stdin byte by byte, so nothing after it is taken.
void waitForLine() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
    }
}

const char* transferStatusName(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "completed";
    case LIBUSB_TRANSFER_ERROR:
        return "error";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "cancelled";
    case LIBUSB_TRANSFER_STALL:
        return "stall";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "no device";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflow";
    }
    return "?";
}

// The first board, opened and its interface claimed; says why when not.
libusb_device_handle* openClaimed(libusb_context* ctx) {
    libusb_device_handle* h = openBoard(ctx);
    if (h == nullptr) {
        return nullptr;
    }
    if (int rc = libusb_claim_interface(h, Board::Interface); rc != 0) {
        libusb_close(h);
        fail("claim", rc);
        return nullptr;
    }
    return h;
}

int hold(libusb_context* ctx) {
    libusb_device_handle* h = openClaimed(ctx);
    if (h == nullptr) {
        return 1;
    }
    int rc = 0;
    unsigned char reply[64];
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h, Board::EndpointIn, reply, sizeof reply,
        [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &done, 5000);
    if (rc = libusb_submit_transfer(t); rc != 0) {
        return fail("submit", rc);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (done == 0) {
        libusb_handle_events_completed(ctx, &done);
    }
    std::printf("read %s, %d bytes\n", transferStatusName(t->status), t->actual_length);
    std::fflush(stdout);
    libusb_free_transfer(t);
    waitForLine();
    unsigned char request[] = {Board::CmdReadVersion, Board::VersionBytes};
    int moved = 0;
    rc = libusb_bulk_transfer(h, Board::EndpointOut, request, sizeof request, &moved,
                              Board::TimeoutMs);
    std::printf("write %s\n", libusb_error_name(rc));
    std::fflush(stdout);
    waitForStdinToClose();
    libusb_close(h);
    return 0;
}

int resetClaim(libusb_context* ctx) {
    libusb_device_handle* h = openBoard(ctx);
    if (h == nullptr) {
        return 1;
    }
    const int reset = libusb_reset_device(h);
    const int claim = libusb_claim_interface(h, Board::Interface);
    std::printf("reset %s, claim %s\n", libusb_error_name(reset), libusb_error_name(claim));
    std::fflush(stdout);
    waitForStdinToClose();
    libusb_close(h);
    return 0;
}

struct Pipe {
    int wanted = 0;
    int sent = 0;    // commands handed to an OUT transfer
    int echoed = 0;  // replies received, each checked
    int reading = 0; // IN transfers in flight
    int writing = 0; // OUT transfers in flight
    bool wrong = false;
};

// Packet `n`: the echo command, then n in every byte.
void fillEcho(unsigned char* packet, int n) {
    std::memset(packet, n & 0xFF, Board::MaxPacketSize);
    packet[Board::OffCommand] = Board::CmdWriteReadData;
    packet[1] = static_cast<unsigned char>(n >> 8);
}

void LIBUSB_CALL onPipe(libusb_transfer* t) {
    auto* p = static_cast<Pipe*>(t->user_data);
    const bool in = (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    --(in ? p->reading : p->writing);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        std::fprintf(stderr, "probe: pipelined transfer ended with status %d\n", t->status);
        p->wrong = true;
        return;
    }
    if (in) {
        unsigned char expected[Board::MaxPacketSize];
        fillEcho(expected, p->echoed);
        if (t->actual_length != t->length ||
            std::memcmp(expected, t->buffer, Board::MaxPacketSize) != 0) {
            std::fprintf(stderr, "probe: reply %d is that of command %d\n", p->echoed,
                         (t->buffer[1] << 8) | t->buffer[2]);
            p->wrong = true;
            return;
        }
        ++p->echoed;
        if (p->echoed + p->reading >= p->wanted) {
            return;
        }
    } else {
        if (p->sent >= p->wanted) {
            return;
        }
        fillEcho(t->buffer, p->sent++);
    }
    if (libusb_submit_transfer(t) != 0) {
        p->wrong = true;
        return;
    }
    ++(in ? p->reading : p->writing);
}

int pipeline(libusb_context* ctx, int wanted) {
    libusb_device_handle* h = openClaimed(ctx);
    if (h == nullptr) {
        return 1;
    }
    constexpr int Depth = 8;
    Pipe p;
    p.wanted = wanted;
    std::vector<std::vector<unsigned char>> buffers(
        2 * Depth, std::vector<unsigned char>(Board::MaxPacketSize));
    std::vector<libusb_transfer*> transfers;
    for (int i = 0; i < Depth && i < wanted; ++i) {
        for (bool in : {false, true}) {
            unsigned char* buffer = buffers[static_cast<std::size_t>(2 * i + (in ? 1 : 0))].data();
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, in ? Board::EndpointIn : Board::EndpointOut, buffer,
                                      static_cast<int>(Board::MaxPacketSize), onPipe, &p, 5000);
            if (!in) {
                fillEcho(buffer, p.sent++);
            }
            transfers.push_back(t);
            if (libusb_submit_transfer(t) == 0) {
                ++(in ? p.reading : p.writing);
            } else {
                p.wrong = true;
            }
        }
    }
    while ((p.reading > 0 || p.writing > 0) && !p.wrong) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    for (libusb_transfer* t : transfers) {
        libusb_cancel_transfer(t);
    }
    while (p.reading > 0 || p.writing > 0) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    for (libusb_transfer* t : transfers) {
        libusb_free_transfer(t);
    }
    libusb_close(h);
    if (p.wrong || p.echoed != wanted) {
        std::fprintf(stderr, "probe: %d of %d pipelined echoes came back\n", p.echoed, wanted);
        return 1;
    }
    std::printf("echoed %d in order\n", p.echoed);
    return 0;
}

double cpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

int idleRead(libusb_context* ctx) {
    libusb_device_handle* h = openClaimed(ctx);
    if (h == nullptr) {
        return 1;
    }
    int rc = 0;
    unsigned char reply[64];
    int got = 0;
    const double before = cpuMs();
    rc = libusb_bulk_transfer(h, Board::EndpointIn, reply, sizeof reply, &got, 1000);
    const double used = cpuMs() - before;
    libusb_close(h);
    if (rc != LIBUSB_ERROR_TIMEOUT) {
        return fail("idle read", rc);
    }
    std::printf("%.0f\n", used);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vboard_probe version|led|count|replug|listen N\n");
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
    if (mode == "version" || (mode == "exchanges" && argc == 4)) {
        status = mode == "version"
                     ? exchange(ctx, reply, &got)
                     : exchange(ctx, reply, &got, std::atoi(argv[2]), std::atoi(argv[3]));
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
    } else if (mode == "unreaped") {
        status = unreaped(ctx);
    } else if (mode == "pipeline" && argc == 3) {
        status = pipeline(ctx, std::atoi(argv[2]));
    } else if (mode == "hold") {
        status = hold(ctx);
    } else if (mode == "reset-claim") {
        status = resetClaim(ctx);
    } else if (mode == "idle-read") {
        status = idleRead(ctx);
    } else if (mode == "listen" && argc == 3) {
        status = listen(ctx, std::atoi(argv[2]));
    }
    libusb_exit(ctx);
    return status;
}
