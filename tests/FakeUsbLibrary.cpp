/*
 * Plays back scripted results for the device library and records what it was asked. The factories
 * build expected calls and results for a test; the library methods use the same Call factories to
 * record real calls, so both sides compare field by field. Open, Read and Write record first, then
 * take the front of their queue, or a fallback when it is empty. Failed reads and writes also set
 * the error that LastError() returns. Describe turns the records into text.
 */
#include "FakeUsbLibrary.h"

#include <algorithm>
#include <sstream>

namespace FakeUsb {

Call Call::DriverVersion() {
    Call c;
    c.op = Op::DriverVersion;
    return c;
}

// deviceId must not be null, here and in Open, because a std::string is assigned from it.
Call Call::DeviceCount(const char* deviceId) {
    Call c;
    c.op = Op::DeviceCount;
    c.deviceId = deviceId;
    return c;
}

Call Call::Open(std::uint32_t instance, const char* pipeName, std::uint32_t direction,
                const char* deviceId, std::uint32_t reserved) {
    Call c;
    c.op = Op::Open;
    c.deviceId = deviceId;
    c.instance = instance;
    // A null name stays nullopt, so it does not compare equal to an empty one.
    if (pipeName != nullptr) {
        c.pipeName = pipeName;
    }
    c.direction = direction;
    c.reserved = reserved;
    return c;
}

Call Call::Read(UsbAPI::TPipeHandle handle, std::uint32_t wanted, std::uint32_t timeout) {
    Call c;
    c.op = Op::Read;
    c.handle = handle;
    c.length = wanted;
    c.timeout = timeout;
    return c;
}

Call Call::Write(UsbAPI::TPipeHandle handle, std::vector<std::uint8_t> data,
                 std::uint32_t timeout) {
    Call c;
    c.op = Op::Write;
    c.handle = handle;
    // The size has to be taken before the move below, which empties data.
    c.length = static_cast<std::uint32_t>(data.size());
    c.timeout = timeout;
    c.data = std::move(data);
    return c;
}

Call Call::Close(UsbAPI::TPipeHandle handle) {
    Call c;
    c.op = Op::Close;
    c.handle = handle;
    return c;
}

ReadResult ReadResult::Reply(std::vector<std::uint8_t> bytes) {
    ReadResult r;
    r.bytes = std::move(bytes);
    return r;
}

// The count may disagree with the bytes: 3 bytes with a count of 64 lets a test see how the caller
// treats a wrong count.
ReadResult ReadResult::Counted(std::vector<std::uint8_t> bytes, std::uint32_t count) {
    ReadResult r;
    r.bytes = std::move(bytes);
    r.count = count;
    return r;
}

ReadResult ReadResult::Fails(std::uint32_t lastError, std::vector<std::uint8_t> bytes) {
    ReadResult r;
    r.bytes = std::move(bytes);
    // A result of 0 is what makes FakeUsbLibrary::Read store lastError; on a success that field is
    // ignored.
    r.result = 0;
    r.lastError = lastError;
    return r;
}

WriteResult WriteResult::Ok(std::optional<std::uint32_t> count) {
    WriteResult w;
    w.count = count;
    return w;
}

WriteResult WriteResult::Fails(std::uint32_t lastError, std::uint32_t count) {
    WriteResult w;
    w.result = 0;
    // Set even when it is 0, because an absent count would make Write report the full length.
    w.count = count;
    w.lastError = lastError;
    return w;
}

std::string Describe(const Call& c) {
    std::ostringstream s;
    switch (c.op) {
    case Op::DriverVersion:
        s << "DriverVersion()";
        break;
    case Op::DeviceCount:
        s << "DeviceCount(" << c.deviceId << ")";
        break;
    case Op::Open:
        // A real name is put in quotes and a missing one is not, so a pipe named "null" can be
        // told from a null pointer.
        s << "Open(" << c.instance << ", " << c.deviceId << ", "
          << (c.pipeName ? '"' + *c.pipeName + '"' : std::string("null")) << ", " << c.direction
          << ", " << c.reserved << ")";
        break;
    case Op::Read:
        s << "Read(" << c.handle << ", wanted " << c.length << ", timeout " << c.timeout << ")";
        break;
    case Op::Write:
        s << "Write(" << c.handle << ", [";
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            // Without the conversion to unsigned the stream would print the byte as a character.
            // Bytes 65 and 7 come out as "65 7".
            s << (i ? " " : "") << unsigned{c.data[i]};
        }
        s << "], length " << c.length << ", timeout " << c.timeout << ")";
        break;
    case Op::Close:
        s << "Close(" << c.handle << ")";
        break;
    }
    return s.str();
}

// Each call ends with a newline, and an empty list gives an empty string.
std::string Describe(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls) {
        out += Describe(c);
        out += '\n';
    }
    return out;
}

std::uint32_t FakeUsbLibrary::DriverVersion() {
    calls.push_back(Call::DriverVersion());
    return driverVersion;
}

std::uint32_t FakeUsbLibrary::DeviceCount(const char* deviceId) {
    calls.push_back(Call::DeviceCount(deviceId));
    return deviceCount;
}

UsbAPI::TPipeHandle FakeUsbLibrary::Open(std::uint32_t instance, const char* deviceId,
                                         const char* pipeName, std::uint32_t direction,
                                         std::uint32_t reserved) {
    // The factory takes its arguments in another order than this method, with those that have
    // defaults last.
    calls.push_back(Call::Open(instance, pipeName, direction, deviceId, reserved));
    UsbAPI::TPipeHandle h = UsbAPI::InvalidPipe;
    // A queued InvalidPipe makes just that one Open fail, even if a fallback is set. A failed Open
    // leaves FLastError unchanged.
    if (!opens.empty()) {
        h = opens.front();
        opens.pop_front();
    } else if (openFallback) {
        h = openFallback(instance, pipeName, direction);
    }
    if (h != UsbAPI::InvalidPipe) {
        // The set allows duplicates, so a handle value scripted twice counts as two open pipes and
        // needs two closes.
        liveHandles.insert(h);
    }
    return h;
}

std::uint32_t FakeUsbLibrary::Read(UsbAPI::TPipeHandle handle, std::uint8_t* data,
                                   std::uint32_t wanted, std::uint32_t* count,
                                   std::uint32_t timeoutMs) {
    calls.push_back(Call::Read(handle, wanted, timeoutMs));
    // The fallback is copied, not used up, so it can answer any number of reads.
    ReadResult r = readFallback;
    if (!reads.empty()) {
        r = std::move(reads.front());
        reads.pop_front();
    }
    // A 70-byte reply to a read of 64 copies 64 bytes and, unless a count was scripted, reports
    // 64. The other 6 are dropped, not kept for the next read.
    const std::size_t copied = std::min<std::size_t>(r.bytes.size(), wanted);
    std::copy_n(r.bytes.begin(), copied, data);
    *count = r.count.value_or(static_cast<std::uint32_t>(copied));
    // Failed reads may have delivered bytes and a count by now; only the error depends on the
    // result.
    if (r.result == 0) {
        FLastError = r.lastError;
    }
    return r.result;
}

std::uint32_t FakeUsbLibrary::Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data,
                                    std::uint32_t length, std::uint32_t* count,
                                    std::uint32_t timeoutMs) {
    // The record holds its own copy of the bytes, so the caller may reuse its buffer without
    // changing what was recorded.
    calls.push_back(Call::Write(handle, std::vector<std::uint8_t>(data, data + length), timeoutMs));
    WriteResult w = writeFallback;
    if (!writes.empty()) {
        w = writes.front();
        writes.pop_front();
    }
    *count = w.count.value_or(length);
    // A success does not reset the error, so LastError() keeps the code of the latest failure.
    if (w.result == 0) {
        FLastError = w.lastError;
    }
    return w.result;
}

void FakeUsbLibrary::Close(UsbAPI::TPipeHandle handle) {
    calls.push_back(Call::Close(handle));
    if (const auto it = liveHandles.find(handle); it != liveHandles.end()) {
        // Erasing by iterator removes one entry; erasing by value would drop every duplicate of
        // the handle. Closing an unknown handle is recorded but changes nothing here.
        liveHandles.erase(it);
    }
}

std::uint32_t FakeUsbLibrary::LastError() const {
    // The counter is mutable so that this const method can show a test whether, and how often, the
    // error was asked for.
    ++lastErrorQueries;
    return FLastError;
}

// Returns copies, so calls made later do not appear in the result.
std::vector<Call> FakeUsbLibrary::CallsOf(Op op) const {
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [op](const Call& c) { return c.op == op; });
    return out;
}

} // namespace FakeUsb
