/*
 * Translates between the string, time-out and error conventions of the pipe API and those of
 * libusb, using nothing but the arguments it is given. The two parsers walk a cursor along the
 * text with the Take helpers, which advance it only after a full match, and then insist on
 * reaching the terminating zero. The other functions order devices, look up an endpoint, size a
 * read and convert numbers. No state is kept between calls, so they can be called in any order.
 */
#include "LibusbDetail.h"

#include <algorithm>
#include <climits>

namespace LibusbDetail {

namespace {

// The terminating zero also gives -1, which is what keeps TakeHex4 from reading past the end of a
// short string.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Consumes `word` (lower case) from *p in any case.
bool TakeWord(const char*& p, const char* word) {
    // Matching runs on a copy, so a failed attempt leaves the caller's cursor alone. If the text
    // ends early, its zero differs from the letter expected and the loop stops there.
    const char* q = p;
    for (; *word != '\0'; ++word, ++q) {
        if (Lower(*q) != *word) {
            return false;
        }
    }
    p = q;
    return true;
}

bool TakeHex4(const char*& p, std::uint16_t& value) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = HexDigit(p[i]);
        if (d < 0) {
            return false;
        }
        // For "04d8" v goes 0, 4, 77, 1240, which is 0x04D8. Four digits fill exactly 16 bits, so
        // the narrowing below loses nothing.
        v = v * 16 + static_cast<unsigned>(d);
    }
    p += 4;
    value = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

std::optional<DeviceIds> ParseDeviceId(const char* deviceId) {
    if (deviceId == nullptr) {
        return std::nullopt;
    }
    const char* p = deviceId;
    DeviceIds ids;
    // The order matters: each step starts where the one before left p, and || stops at the first
    // failure. The last test refuses trailing text such as a fifth product digit.
    if (!TakeWord(p, "vid_") || !TakeHex4(p, ids.vendor) || !TakeWord(p, "&pid_") ||
        !TakeHex4(p, ids.product) || *p != '\0') {
        return std::nullopt;
    }
    return ids;
}

std::optional<std::uint8_t> ParsePipeName(const char* pipeName) {
    if (pipeName == nullptr) {
        return std::nullopt;
    }
    const char* p = pipeName;
    // Demanding 1 to 9 here turns away endpoint 0 as well as leading zeros such as "01".
    if (!TakeWord(p, "\\mchp_ep") || *p < '1' || *p > '9') {
        return std::nullopt;
    }
    unsigned n = static_cast<unsigned>(*p++ - '0');
    // One more digit at most is taken: "15" gives 1 * 10 + 5. "16" then fails the range test, and
    // "150" fails because a digit is left over.
    if (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (*p != '\0' || n > 15) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(n);
}

std::strong_ordering Location::operator<=>(const Location& other) const {
    if (auto c = bus <=> other.bus; std::is_neq(c)) {
        return c;
    }
    const auto a = ports.begin();
    const auto b = other.ports.begin();
    // Only the first `depth` ports take part, so depth must not exceed the array's 7 entries. A
    // path that is a prefix of another sorts first: {2} comes before {2, 1}.
    if (auto c = std::lexicographical_compare_three_way(a, a + depth, b, b + other.depth);
        std::is_neq(c)) {
        return c;
    }
    return address <=> other.address;
}

std::optional<EndpointInfo> FindEndpoint(const libusb_config_descriptor& config,
                                         std::uint8_t interfaceNumber, std::uint8_t address) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& iface = config.interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            // The number is compared with the descriptor's own field, not with the index i,
            // because interface numbers need not match their position in the array.
            if (alt.bInterfaceNumber != interfaceNumber) {
                continue;
            }
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                const bool bulkLike =
                    type == LIBUSB_TRANSFER_TYPE_BULK || type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
                // Bits 11-12 count extra high-bandwidth transactions, not bytes.
                const auto size = static_cast<std::uint16_t>(ep.wMaxPacketSize & 0x07FF);
                // The first match wins. A setting that gives the endpoint no bandwidth (size 0) is
                // passed over, so a later alternate setting can still supply a usable size.
                if (ep.bEndpointAddress == address && bulkLike && size > 0) {
                    return EndpointInfo{size};
                }
            }
        }
    }
    return std::nullopt;
}

std::size_t ReadLength(std::uint32_t wanted, std::uint16_t maxPacketSize) {
    // A packet size of 0 counts as 1, which avoids dividing by zero below.
    const std::size_t packet = maxPacketSize == 0 ? 1 : maxPacketSize;
    // With 64-byte packets, 65 wanted bytes give (65 + 63) / 64 = 2 packets, so 128 bytes. 0
    // wanted bytes give 0 packets, raised to 1, so 64 bytes.
    const std::size_t packets = std::max<std::size_t>(1, (wanted + packet - 1) / packet);
    return packets * packet;
}

unsigned int LibusbTimeout(std::uint32_t timeoutMs) {
    if (timeoutMs == 0xFFFFFFFFu) {
        return 0;
    }
    // Passing 0 on would make libusb wait forever, so "do not wait" becomes the shortest wait it
    // can express, 1 ms.
    return timeoutMs == 0 ? 1 : timeoutMs;
}

std::uint32_t PackVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t micro,
                          std::uint16_t nano) {
    // The result is 32 bits unsigned so that the shift by 24 cannot reach a sign bit. Version
    // 1.0.26 with nano 11724 packs to 0x001A0001.
    const auto byte = [](std::uint16_t v) -> std::uint32_t { return v <= 0xFF ? v : 0; };
    return byte(major) | byte(minor) << 8 | byte(micro) << 16 | byte(nano) << 24;
}

std::uint32_t WindowsError(int libusbCode) {
    namespace E = UsbAPI::Error;
    // Converting to the enum is only defined inside its range; anything beyond
    // it is a code this build does not know.
    if (libusbCode > LIBUSB_SUCCESS || libusbCode < LIBUSB_ERROR_OTHER) {
        // Positive values end here too, so a byte count must not be passed in as if it were a
        // success code.
        return E::GenFailure;
    }
    // libusb                        Windows
    // SUCCESS              0        0    ERROR_SUCCESS
    // ERROR_IO            -1        31   ERROR_GEN_FAILURE
    // ERROR_INVALID_PARAM -2        87   ERROR_INVALID_PARAMETER
    // ERROR_ACCESS        -3        5    ERROR_ACCESS_DENIED
    // ERROR_NO_DEVICE     -4        1167 ERROR_DEVICE_NOT_CONNECTED
    // ERROR_NOT_FOUND     -5        2    ERROR_FILE_NOT_FOUND
    // ERROR_BUSY          -6        170  ERROR_BUSY
    // ERROR_TIMEOUT       -7        121  ERROR_SEM_TIMEOUT
    // ERROR_OVERFLOW      -8        234  ERROR_MORE_DATA
    // ERROR_PIPE          -9        31   ERROR_GEN_FAILURE (endpoint stalled)
    // ERROR_INTERRUPTED   -10       995  ERROR_OPERATION_ABORTED
    // ERROR_NO_MEM        -11       8    ERROR_NOT_ENOUGH_MEMORY
    // ERROR_NOT_SUPPORTED -12       50   ERROR_NOT_SUPPORTED
    // ERROR_OTHER         -99       31   ERROR_GEN_FAILURE
    // any other value               31   ERROR_GEN_FAILURE
    // (A handle that is not open never reaches libusb: LibusbAPI answers it
    // with 6, ERROR_INVALID_HANDLE.)
    switch (static_cast<libusb_error>(libusbCode)) {
    case LIBUSB_SUCCESS:
        return E::Success;
    case LIBUSB_ERROR_IO:
        return E::GenFailure;
    case LIBUSB_ERROR_INVALID_PARAM:
        return E::InvalidParameter;
    case LIBUSB_ERROR_ACCESS:
        return E::AccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
        return E::DeviceNotConnected;
    case LIBUSB_ERROR_NOT_FOUND:
        return E::FileNotFound;
    case LIBUSB_ERROR_BUSY:
        return E::Busy;
    case LIBUSB_ERROR_TIMEOUT:
        return E::SemTimeout;
    case LIBUSB_ERROR_OVERFLOW:
        return E::MoreData;
    case LIBUSB_ERROR_PIPE:
        return E::GenFailure;
    case LIBUSB_ERROR_INTERRUPTED:
        return E::OperationAborted;
    case LIBUSB_ERROR_NO_MEM:
        return E::NotEnoughMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return E::NotSupported;
    case LIBUSB_ERROR_OTHER:
        return E::GenFailure;
    }
    // Reached by values inside the range that have no enumerator, such as -50.
    return E::GenFailure;
}

} // namespace LibusbDetail
