// An MPUSBAPI.dll that binds but does nothing, built once per ordinal left
// out of its export table (StubMpusb-lackingN.def).
#include "MpusbAPI.h"

extern "C" {
std::uint32_t MPUSB_CALL StubVersion() {
    return 0;
}
std::uint32_t MPUSB_CALL StubCount(const char*) {
    return 0;
}
std::int32_t MPUSB_CALL StubOpen(std::uint32_t, const char*, const char*, std::uint32_t,
                                 std::uint32_t) {
    return -1;
}
std::uint32_t MPUSB_CALL StubRead(std::int32_t, void*, std::uint32_t, std::uint32_t*,
                                  std::uint32_t) {
    return 0;
}
std::uint32_t MPUSB_CALL StubWrite(std::int32_t, const void*, std::uint32_t, std::uint32_t*,
                                   std::uint32_t) {
    return 0;
}
std::uint32_t MPUSB_CALL StubClose(std::int32_t) {
    return 0;
}
}
