/*
 * Lists the USB boards that carry a given vendor and product id, opens pipes on them and moves
 * data with blocking libusb bulk transfers. A count leaves its sorted device list behind as a
 * survey, and the probes after it open from that list until a pipe open, a read, a write or the
 * next count drops it. Opened pipes live in a handle table, where those of one device share a
 * libusb handle that is closed with the last of them. Failures are turned into Windows-numbered
 * codes, kept as the last error. Handles and lists must go before the libusb context does.
 */
#include "LibusbAPI.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

using namespace LibusbDetail;
namespace E = UsbAPI::Error;

namespace {

// Claim, release and endpoint search all use this number, so an endpoint found at open belongs to
// the interface that gets claimed.
constexpr int ClaimedInterface = 0;

// The 1 also drops the list's reference on each device. A device pointer taken from a list
// therefore outlives it only if something else, such as an open handle, holds a reference.
struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*[], DeviceListDeleter>;

// A device whose descriptor cannot be read counts as no match, so it is passed over and the
// listing goes on.
bool Matches(libusb_device* device, const DeviceIds& ids) {
    libusb_device_descriptor desc{};
    return libusb_get_device_descriptor(device, &desc) == LIBUSB_SUCCESS &&
           desc.idVendor == ids.vendor && desc.idProduct == ids.product;
}

Location LocationOf(libusb_device* device) {
    Location where;
    where.bus = libusb_get_bus_number(device);
    // An error comes back negative and is stored as depth 0, the same as an empty port path; the
    // address then has to tell such devices apart.
    const int depth =
        libusb_get_port_numbers(device, where.ports.data(), static_cast<int>(where.ports.size()));
    where.depth = depth > 0 ? static_cast<std::uint8_t>(depth) : 0;
    where.address = libusb_get_device_address(device);
    return where;
}

// `device` is borrowed from the list it was found in and carries no reference of its own.
struct Candidate {
    Location where;
    libusb_device* device = nullptr;
};

// The boards with `ids` in instance order. They stay valid while `list` lives.
// Returns a libusb code.
int ListBoards(libusb_context* context, const DeviceIds& ids, DeviceList& list,
               std::vector<Candidate>& boards) {
    libusb_device** raw = nullptr;
    const ssize_t n = libusb_get_device_list(context, &raw);
    if (n < 0) {
        return static_cast<int>(n);
    }
    // Ownership passes to `list` before the loop, so the raw list is freed even when push_back
    // throws. Boards are appended, so the caller must hand in an empty vector.
    list.reset(raw);
    for (ssize_t i = 0; i < n; ++i) {
        if (Matches(raw[i], ids)) {
            boards.push_back({LocationOf(raw[i]), raw[i]});
        }
    }
    std::sort(boards.begin(), boards.end(),
              [](const Candidate& a, const Candidate& b) { return a.where < b.where; });
    return LIBUSB_SUCCESS;
}

// A stalled endpoint stays halted until the host clears it, and every later
// transfer would fail the same way until the board is plugged again. The
// caller still learns of this stall; the next transfer can go through.
void ClearStall(libusb_device_handle* device, std::uint8_t endpoint, int transferResult) {
    if (transferResult == LIBUSB_ERROR_PIPE) {
        libusb_clear_halt(device, endpoint);
    }
}

} // namespace

// The boards that the last count listed, for the probes of its survey. `list`
// holds them referenced, so a board unplugged since is still a valid device.
struct LibusbAPI::Survey {
    // Set last, once ids, list and boards all belong together; a count that failed halfway may
    // have filled the list but never sets this.
    bool open = false;
    DeviceIds ids;
    DeviceList list;
    std::vector<Candidate> boards;
};

LibusbAPI::LibusbAPI(Start start) : FSurvey(std::make_unique<Survey>()) {
    if (start == Start::Now) {
        Started();
    }
}

// With FStartTried already set, Started() does not call libusb_init here. If the owner's start
// failed, the copied context is null and counts and opens fail with the owner's code.
LibusbAPI::LibusbAPI(SharedContext, const LibusbAPI& owner)
    : FContext(owner.FContext), FOwnsContext(false), FStartTried(true),
      FInitError(owner.FInitError), FLastError(owner.FInitError),
      FSurvey(std::make_unique<Survey>()) {}

// libusb_init is tried once, and a failure is final for this object. Its code stays in FInitError
// because FLastError is overwritten by later failures, while each later count or open has to
// report the start's code again.
bool LibusbAPI::Started() {
    if (!FStartTried) {
        FStartTried = true;
        if (const int r = libusb_init(&FContext); r < 0) {
            FContext = nullptr;
            FInitError = WindowsError(r);
            FLastError = FInitError;
        }
    }
    return FContext != nullptr;
}

// The order matters: open handles first, then the survey's device references, and the context
// last, as libusb_exit expects nothing of it to be in use. A shared context is left for its owner
// to end.
LibusbAPI::~LibusbAPI() {
    FTable.Clear(Release);
    EndSurvey();
    if (FContext != nullptr && FOwnsContext) {
        libusb_exit(FContext);
    }
}

void LibusbAPI::Release(const Table::Shared& shared) {
    if (shared.claimed) {
        libusb_release_interface(shared.device, ClaimedInterface);
    }
    libusb_close(shared.device);
}

std::uint32_t LibusbAPI::DriverVersion() {
    const libusb_version* v = libusb_get_version();
    return PackVersion(v->major, v->minor, v->micro, v->nano);
}

// Returns 0 both on failure and when no board matches; only a failure sets the last error, and a
// successful count leaves the old one standing.
std::uint32_t LibusbAPI::DeviceCount(const char* deviceId) {
    const auto ids = ParseDeviceId(deviceId);
    if (!ids) {
        return Fail(E::InvalidParameter);
    }
    if (!Started()) {
        return Fail(FInitError);
    }
    // The old survey has to go first, since ListBoards appends to the vector it is given.
    EndSurvey();
    Survey& survey = *FSurvey;
    try {
        if (const int r = ListBoards(FContext, *ids, survey.list, survey.boards); r < 0) {
            EndSurvey();
            return Fail(WindowsError(r));
        }
    } catch (const std::bad_alloc&) {
        EndSurvey();
        return Fail(E::NotEnoughMemory);
    }
    survey.ids = *ids;
    survey.open = true;
    return static_cast<std::uint32_t>(survey.boards.size());
}

// The list is tested besides `open` because a count that ran out of memory leaves a list without
// an open survey. The boards are cleared before the list that their pointers depend on.
void LibusbAPI::EndSurvey() {
    if (FSurvey->open || FSurvey->list) {
        FSurvey->open = false;
        FSurvey->boards.clear();
        FSurvey->list.reset();
    }
}

UsbAPI::TPipeHandle LibusbAPI::Open(std::uint32_t instance, const char* deviceId,
                                    const char* pipeName, std::uint32_t direction,
                                    std::uint32_t reserved) {
    if (reserved != 0 || direction > UsbAPI::DirIn) {
        return OpenFailed(E::InvalidParameter);
    }
    const auto ids = ParseDeviceId(deviceId);
    // Stays empty for a null pipe name, which is what marks the open as a probe from here on.
    std::optional<std::uint8_t> number;
    if (pipeName != nullptr) {
        number = ParsePipeName(pipeName);
        if (!number) {
            return OpenFailed(E::InvalidParameter);
        }
    }
    if (!ids) {
        return OpenFailed(E::InvalidParameter);
    }
    if (!Started()) {
        return OpenFailed(FInitError);
    }

    Table::Pipe pipe{nullptr, PipeKind::Probe, 0, 0};
    if (number) {
        EndSurvey();
    } else if (FSurvey->open && FSurvey->ids == *ids) {
        // After a count of 2, instance 2 fails here without another listing, and the survey stays
        // open.
        if (instance >= FSurvey->boards.size()) {
            return OpenFailed(E::FileNotFound);
        }
        pipe.key = FSurvey->boards[instance].device;
        int r = LIBUSB_SUCCESS;
        const UsbAPI::TPipeHandle probe = OpenDevice(pipe.key, pipe, &r);
        // Any other outcome is final, including a failed open, where `probe` is InvalidPipe and
        // the last error is set. Only a vanished device falls through to a fresh list. A device
        // already open here is not opened again, so it cannot report itself gone at this point.
        if (r != LIBUSB_ERROR_NO_DEVICE) {
            return probe;
        }
        // Gone since the count: the instances are now what a fresh list says.
        EndSurvey();
    }

    DeviceList list;
    std::vector<Candidate> boards;
    try {
        if (const int r = ListBoards(FContext, *ids, list, boards); r < 0) {
            return OpenFailed(WindowsError(r));
        }
    } catch (const std::bad_alloc&) {
        return OpenFailed(E::NotEnoughMemory);
    }
    if (instance >= boards.size()) {
        return OpenFailed(E::FileNotFound);
    }
    libusb_device* device = boards[instance].device;
    // The pointer serves as the table's key after `list` is freed: the libusb handle opened on the
    // device holds a reference to it until the last pipe closes.
    pipe.key = device;
    if (number) {
        const bool in = direction == UsbAPI::DirIn;
        pipe.kind = in ? PipeKind::In : PipeKind::Out;
        // Endpoint number 1 becomes address 0x81 for IN and 0x01 for OUT.
        pipe.endpoint = static_cast<std::uint8_t>(*number | (in ? LIBUSB_ENDPOINT_IN : 0));
        libusb_config_descriptor* config = nullptr;
        if (const int r = libusb_get_active_config_descriptor(device, &config); r < 0) {
            return OpenFailed(WindowsError(r));
        }
        // The result is a copy, so the descriptor can be freed before the check and no return path
        // leaks it. Looking the endpoint up before opening means that a missing one claims
        // nothing.
        const auto endpoint = FindEndpoint(*config, ClaimedInterface, pipe.endpoint);
        libusb_free_config_descriptor(config);
        if (!endpoint) {
            return OpenFailed(E::FileNotFound);
        }
        pipe.maxPacketSize = endpoint->maxPacketSize;
    }
    int r = LIBUSB_SUCCESS;
    return OpenDevice(device, pipe, &r);
}

// `fresh` and `claimedNow` record what this call did itself, so a failure undoes just that and
// leaves a handle shared with other pipes open and claimed as it was. Only a failing libusb_open
// writes *libusbResult.
UsbAPI::TPipeHandle LibusbAPI::OpenDevice(libusb_device* device, const Table::Pipe& pipe,
                                          int* libusbResult) {
    const Table::Shared* shared = FTable.FindShared(device);
    libusb_device_handle* handle = shared != nullptr ? shared->device : nullptr;
    const bool fresh = handle == nullptr;
    if (fresh) {
        if (const int r = libusb_open(device, &handle); r < 0) {
            *libusbResult = r;
            return OpenFailed(WindowsError(r));
        }
    }
    bool claimedNow = false;
    // A device opened by a probe alone is not claimed yet, so its first real pipe claims the
    // interface on the shared handle; further pipes find it claimed and skip this.
    if (pipe.kind != PipeKind::Probe && (shared == nullptr || !shared->claimed)) {
        // A bound driver makes the claim busy: only then ask whether one is
        // bound and claim again with the detach. The detach-and-claim path
        // needs more of usbfs than a plain claim does, and the question costs
        // a request of its own on every open.
        int r = libusb_claim_interface(handle, ClaimedInterface);
        if (r == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(handle, ClaimedInterface) == 1) {
            libusb_set_auto_detach_kernel_driver(handle, 1);
            r = libusb_claim_interface(handle, ClaimedInterface);
        }
        if (r < 0) {
            if (fresh) {
                libusb_close(handle);
            }
            return OpenFailed(WindowsError(r));
        }
        claimedNow = true;
    }
    const UsbAPI::TPipeHandle result = FTable.Add(pipe, handle);
    if (result == UsbAPI::InvalidPipe) {
        if (claimedNow) {
            libusb_release_interface(handle, ClaimedInterface);
        }
        if (fresh) {
            libusb_close(handle);
        }
        return OpenFailed(E::NotEnoughMemory);
    }
    return result;
}

// Transfers into an internal buffer of whole packets, then copies at most `wanted` bytes out. The
// count is zeroed before any check, so a rejected call reports no bytes, and even a call with a
// bad handle ends the survey.
std::uint32_t LibusbAPI::Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                              std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    EndSurvey();
    const Table::Pipe* pipe = FTable.Find(handle);
    if (pipe == nullptr || pipe->kind != PipeKind::In) {
        return Fail(E::InvalidHandle);
    }
    if (count == nullptr || (data == nullptr && wanted > 0)) {
        return Fail(E::InvalidParameter);
    }
    // With 64-byte packets, wanting 10 bytes asks for 64. If the board sends 64, the caller gets
    // the first 10, a count of 10 and MoreData.
    const std::size_t length = ReadLength(wanted, pipe->maxPacketSize);
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return Fail(E::InvalidParameter);
    }
    try {
        // The buffer only grows and is reused by later reads, so bytes past `moved` may be left
        // from an earlier transfer.
        if (FReadBuffer.size() < length) {
            FReadBuffer.resize(length);
        }
    } catch (const std::bad_alloc&) {
        return Fail(E::NotEnoughMemory);
    }
    int moved = 0;
    // Not null: the table keeps a shared entry for as long as any pipe of the device is in it.
    libusb_device_handle* device = FTable.FindShared(pipe->key)->device;
    const int r = libusb_bulk_transfer(device, pipe->endpoint, FReadBuffer.data(),
                                       static_cast<int>(length), &moved, LibusbTimeout(timeoutMs));
    ClearStall(device, pipe->endpoint, r);
    const auto got = static_cast<std::size_t>(std::clamp(moved, 0, static_cast<int>(length)));
    const std::size_t kept = std::min<std::size_t>(got, wanted);
    if (kept > 0) {
        std::memcpy(data, FReadBuffer.data(), kept);
    }
    *count = static_cast<std::uint32_t>(kept);
    // Checked after the copy, so bytes that arrived before a time-out still reach the caller along
    // with the failure.
    if (r < 0) {
        return Fail(WindowsError(r));
    }
    if (got > wanted) {
        return Fail(E::MoreData);
    }
    return 1;
}

std::uint32_t LibusbAPI::Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data,
                               std::uint32_t length, std::uint32_t* count,
                               std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    EndSurvey();
    const Table::Pipe* pipe = FTable.Find(handle);
    if (pipe == nullptr || pipe->kind != PipeKind::Out) {
        return Fail(E::InvalidHandle);
    }
    if (count == nullptr || (data == nullptr && length > 0) ||
        length > static_cast<std::uint32_t>(INT_MAX)) {
        return Fail(E::InvalidParameter);
    }
    // Stands in for a null `data`, which is accepted only with length 0, so libusb still gets a
    // valid pointer for an empty transfer.
    std::uint8_t none = 0;
    // libusb's signature serves both directions; an OUT transfer only reads.
    auto* buffer = data != nullptr ? const_cast<std::uint8_t*>(data) : &none;
    int moved = 0;
    libusb_device_handle* device = FTable.FindShared(pipe->key)->device;
    const int r = libusb_bulk_transfer(device, pipe->endpoint, buffer, static_cast<int>(length),
                                       &moved, LibusbTimeout(timeoutMs));
    ClearStall(device, pipe->endpoint, r);
    *count = static_cast<std::uint32_t>(std::clamp(moved, 0, static_cast<int>(length)));
    // The count is already set, so a write that failed partway still tells how many bytes went
    // out.
    if (r < 0) {
        return Fail(WindowsError(r));
    }
    return 1;
}

// Works for probes as well as pipes. Both output pointers must be valid; for an unknown handle
// they are left untouched.
bool LibusbAPI::Address(UsbAPI::TPipeHandle handle, std::uint16_t* bus,
                        std::uint8_t* device) const {
    const Table::Pipe* pipe = FTable.Find(handle);
    if (pipe == nullptr) {
        return false;
    }
    *bus = libusb_get_bus_number(pipe->key);
    *device = libusb_get_device_address(pipe->key);
    return true;
}

void LibusbAPI::Close(UsbAPI::TPipeHandle handle) {
    // Empty while other pipes of the device remain and for unknown handles. The interface thus
    // stays claimed until the last handle goes, even if that one is a probe.
    if (auto last = FTable.Remove(handle)) {
        Release(*last);
    }
}

// True means the board was found, even when its serial could not be read and is left empty.
// Failures return false without setting a code here, though a first start of libusb that fails
// does set the last error.
bool LibusbAPI::Locate(std::uint32_t instance, const char* deviceId, bool serial,
                       UsbAPI::Whereabouts& where) {
    const auto ids = ParseDeviceId(deviceId);
    if (!ids || !Started()) {
        return false;
    }
    DeviceList list;
    std::vector<Candidate> boards;
    try {
        // A board of the open survey that a probe holds here sits where the
        // survey's list says, as it told the probe: no list of its own.
        const Survey& survey = *FSurvey;
        // The bounds test must come before the indexing in the next operand.
        const bool held = survey.open && survey.ids == *ids && instance < survey.boards.size() &&
                          FTable.FindShared(survey.boards[instance].device) != nullptr;
        if (!held && (ListBoards(FContext, *ids, list, boards) < 0 || instance >= boards.size())) {
            return false;
        }
        const Candidate& board = held ? survey.boards[instance] : boards[instance];
        where.bus = board.where.bus;
        where.port.clear();
        // Ports 1, 4 and 2 at depth 3 give "1.4.2"; depth 0 leaves the string empty.
        for (std::uint8_t i = 0; i < board.where.depth; ++i) {
            where.port += (i > 0 ? "." : "") + std::to_string(board.where.ports[i]);
        }
        where.serial.clear();
        libusb_device_descriptor desc{};
        if (!serial || libusb_get_device_descriptor(board.device, &desc) != LIBUSB_SUCCESS ||
            desc.iSerialNumber == 0) {
            return true;
        }
        // A board with pipes open here is asked through their handle.
        const Table::Shared* shared = FTable.FindShared(board.device);
        libusb_device_handle* handle = shared != nullptr ? shared->device : nullptr;
        if (handle == nullptr && libusb_open(board.device, &handle) != LIBUSB_SUCCESS) {
            return true;
        }
        // A string descriptor is at most 255 bytes long, two of them header and the rest two-byte
        // units, so its ASCII form of up to 126 characters fits. The returned length excludes the
        // terminator.
        std::array<unsigned char, 256> text{};
        const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text.data(),
                                                         text.size());
        if (n > 0) {
            where.serial.assign(reinterpret_cast<const char*>(text.data()),
                                static_cast<std::size_t>(n));
        }
        // A shared handle still serves the board's open pipes, so only one opened for this query
        // is closed.
        if (shared == nullptr) {
            libusb_close(handle);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
