// A click on "Write and Read Data" in the Windows program under wine, on our
// MPUSBAPI.dll: from the click to the window repainted, for 2,000 clicks in a
// row, so that the log grows as a user's does. Beside it, the click's
// exchange alone (the same opens, write, read and closes on the library).
//
//   bench_click.exe [--table=PATH] [--clicks=N]
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "MainForm.h"
#include "MpusbAPI.h"
#include "Native.h"

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
    LARGE_INTEGER t;
    LARGE_INTEGER f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Everything the click left to do, its repaint included.
void Settle(HWND form) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    RedrawWindow(form, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

double Exchange(MpusbAPI& usb) {
    std::array<std::uint8_t, Board::DataBufferSize> request{};
    std::array<std::uint8_t, Board::DataBufferSize> reply{};
    request[Board::OffCommand] = Board::CmdWriteReadData;
    request[Board::OffCount] = Board::TestDataBytes;
    const double start = Now();
    const auto out = usb.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    const auto in = usb.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    std::uint32_t n = 0;
    usb.Write(out, request.data(), Board::TestPacketLength, &n, Board::TimeoutMs);
    usb.Read(in, reply.data(), Board::TestPacketLength, &n, Board::TimeoutMs);
    usb.Close(out);
    usb.Close(in);
    return Now() - start;
}

} // namespace

int main(int argc, char** argv) {
    const std::string table = bench::TakeTableOption(argc, argv);
    int clicks = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--clicks=", 9) == 0) {
            clicks = std::atoi(argv[i] + 9);
        }
    }
    constexpr int Window = 100; // clicks at each end of the run
    if (clicks < 2 * Window) {
        std::fprintf(stderr, "--clicks: at least %d\n", 2 * Window);
        return 2;
    }
    std::string why;
    const auto usb = MpusbAPI::Bind(&why);
    if (!usb) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    TfrmUsbTest form(*usb);
    form.Show();
    const HWND h = form.Native().Handle;
    Settle(h);

    std::vector<double> first;
    std::vector<double> last;
    std::vector<double> exchange;
    for (int i = 0; i < clicks; ++i) {
        const double start = Now();
        form.btnWriteReadData.Click();
        Settle(h);
        const double took = Now() - start;
        if (i < Window) {
            first.push_back(took);
            exchange.push_back(Exchange(*usb));
        } else if (i >= clicks - Window) {
            last.push_back(took);
        }
    }
    if (form.Memo1.Text().find("Read 48 bytes from Pic") == std::string::npos) {
        std::fprintf(stderr, "the clicks logged no data: the board did not answer\n");
        return 1;
    }
    const std::string n = std::to_string(clicks);
    bench::Row goal = bench::Compare("Windows click on Write and Read Data (clicks 1–100), against "
                                     "the 10 ms goal",
                                     "ms", first, {10.0}, 1.0);
    goal.baseline = "10 ms (goal)";
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.1f%% / —; a fixed goal (n=%zu)",
                  bench::Spread(first) * 100, first.size());
    goal.noise = spread;
    bench::WriteRows(
        table,
        {goal, bench::Compare("… of which the exchange on the library", "ms", exchange, first, -1),
         bench::Compare("Windows click at " + n + " clicks against the first", "ms", last, first,
                        1.5)});
    return 0;
}
