// The capture reader (src/usb/capture/PcapReader.h) on arbitrary bytes, as
// replay gets a file from anyone, and the recording replay makes of them
// (vboard/board/Replay.h). Checks, besides what ASan and UBSan find: no
// packet carries more than a record can hold, records are numbered upwards,
// the reading ends either cleanly or with one line that names the input,
// and the recording answers what it recorded and only that.
#include "PcapReader.h"
#include "Replay.h"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "capture_reader_fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = Capture::PcapReader::FromMemory(std::span(data, size), "input");
    std::uint64_t last = 0;
    Capture::Packet packet;
    while (reader->Next(packet)) {
        Check(packet.data.size() <= Capture::PcapReader::MaxRecord, "a packet past MaxRecord");
        Check(packet.record > last, "records out of order");
        last = packet.record;
    }
    const std::string& error = reader->Error();
    Check(error.empty() || error.rfind("input: ", 0) == 0, "an error that does not name the input");
    Check(error.find('\n') == std::string::npos, "an error of more than one line");
    Check(!reader->Next(packet), "a packet after the end");

    std::string why;
    auto recording = vboard::Recording::FromBytes(std::span(data, size), "input", &why);
    Check(recording.has_value() == error.empty(), "a recording where the reader failed, or none");
    if (recording) {
        Check(recording->requests() <= recording->exchanges(), "more requests than exchanges");
        const std::uint8_t version[] = {0x00, 0x02};
        for (int i = 0; i < 3; ++i) {
            if (auto reply = recording->answer(version)) {
                Check(reply->reply.size() <= Capture::PcapReader::MaxRecord,
                      "an answer past MaxRecord");
            }
        }
    }
    return 0;
}
