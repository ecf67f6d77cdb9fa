// Peak memory of `vboard --replay` on a capture of millions of records,
// against one of a few thousand: the same session of a version request, a
// data test and LED 3 on and off, repeated. The replay keeps each distinct
// request and its runs of replies once, so the two should cost alike.
//
//   bench_replay [--table=PATH] [--rounds=N] [--records=N]
//
// Each round runs `vboard --replay FILE -- vboard_bench --child exchanges 1 1`
// (one version exchange, answered from the recording) for each file in turn
// and takes the peak RSS of the launcher and its client from wait4(); and
// the same without --replay, what the launcher costs at all.
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "PcapWriter.h"
#include "Usbmon.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One round of the session: 12 records.
constexpr std::uint64_t RecordsPerRound = 12;

// Writes `rounds` rounds of the session; the file's size.
std::uintmax_t writeSession(const std::string& path, std::uint64_t rounds) {
    std::string why;
    auto writer = Capture::CreateWriter(path, &why);
    if (!writer) {
        std::fprintf(stderr, "bench_replay: %s\n", why.c_str());
        std::exit(1);
    }
    const Bytes version{Board::CmdReadVersion, Board::VersionBytes};
    const Bytes versionReply{Board::CmdReadVersion, Board::VersionBytes, 15, 2};
    Bytes data(Board::TestPacketLength);
    data[0] = Board::CmdWriteReadData;
    data[1] = Board::TestDataBytes;
    for (std::size_t i = Board::OffData; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const Bytes ledOn{Board::CmdSwitchLed, 1, Board::LedOn};
    const Bytes ledOff{Board::CmdSwitchLed, 1, Board::LedOff};

    std::uint64_t id = 1;
    Usbmon::Time t{1'800'000'000, 0};
    const auto put = [&](Usbmon::Event e) {
        e.id = id;
        e.bus = 1;
        e.device = 4;
        t.microseconds = (t.microseconds + 125) % 1'000'000;
        e.time = t;
        writer->Write(e.time, Usbmon::Encode(e));
    };
    const auto write = [&](const Bytes& request) {
        Usbmon::Event out;
        out.endpoint = Board::EndpointOut;
        out.length = static_cast<std::uint32_t>(request.size());
        out.data = request;
        put(out);
        out.type = Usbmon::Completion;
        out.status = 0;
        out.data = {};
        put(out);
        ++id;
    };
    const auto read = [&](const Bytes& reply) {
        Usbmon::Event in;
        in.endpoint = Board::EndpointIn;
        in.length = static_cast<std::uint32_t>(Board::MaxPacketSize);
        put(in);
        in.type = Usbmon::Completion;
        in.status = 0;
        in.length = static_cast<std::uint32_t>(reply.size());
        in.data = reply;
        put(in);
        ++id;
    };
    for (std::uint64_t r = 0; r < rounds; ++r) {
        write(version);
        read(versionReply);
        write(data);
        read(data);
        write(ledOn);
        write(ledOff);
    }
    writer.reset();
    return std::filesystem::file_size(path);
}

// Peak RSS in MB of the launcher replaying `path` (none: the firmware model
// alone) and its one-exchange client.
double replayPeak(const std::string& path) {
    std::vector<std::string> args{BENCH_VBOARD};
    if (!path.empty()) {
        args.insert(args.end(), {"--replay", path});
    }
    args.insert(args.end(), {"--", BENCH_CLIENT, "--child", "exchanges", "1", "1"});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench_replay: cannot start %s\n", BENCH_VBOARD);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_replay: the replay of %s or its exchange failed\n",
                     path.c_str());
        std::exit(1);
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long option(int argc, char** argv, const char* name, long fallback) {
    const std::size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
            return std::strtol(argv[i] + n + 1, nullptr, 10);
        }
    }
    return fallback;
}

std::string thousands(std::uint64_t v) {
    std::string s = std::to_string(v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) {
        s.insert(static_cast<std::size_t>(i), ",");
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const std::string table = bench::TakeTableOption(argc, argv);
    const long rounds = option(argc, argv, "--rounds", 5);
    const auto records = static_cast<std::uint64_t>(option(argc, argv, "--records", 2'000'000));
    const std::uint64_t smallRecords = 4'008;

    const auto dir =
        std::filesystem::temp_directory_path() / ("bench_replay." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string big = (dir / "big.pcap").string();
    const std::string small = (dir / "small.pcap").string();
    const std::uintmax_t bigSize = writeSession(big, records / RecordsPerRound);
    const std::uintmax_t smallSize = writeSession(small, smallRecords / RecordsPerRound);
    const std::uint64_t bigRecords = records / RecordsPerRound * RecordsPerRound;
    std::printf("%s records, %ju bytes; %s records, %ju bytes\n", thousands(bigRecords).c_str(),
                bigSize, thousands(smallRecords).c_str(), smallSize);

    std::vector<double> bigPeak;
    std::vector<double> smallPeak;
    std::vector<double> modelPeak;
    for (long r = 0; r < rounds; ++r) {
        // Alternating which goes first, so that neither always finds the cache warm.
        if (r % 2 == 0) {
            bigPeak.push_back(replayPeak(big));
            smallPeak.push_back(replayPeak(small));
        } else {
            smallPeak.push_back(replayPeak(small));
            bigPeak.push_back(replayPeak(big));
        }
        modelPeak.push_back(replayPeak(""));
        std::printf("round %ld: %.1f MB, %.1f MB, %.1f MB without a replay\n", r + 1,
                    bigPeak.back(), smallPeak.back(), modelPeak.back());
    }
    std::filesystem::remove_all(dir);

    bench::Row row = bench::Compare(
        "Peak RSS of vboard --replay and a one-exchange client: " + thousands(bigRecords) +
            " records (" + bench::Format(static_cast<double>(bigSize) / 1e6, "MB") +
            " file), against " + thousands(smallRecords) + " of the same session",
        "MB", bigPeak, smallPeak, 1.10);
    bench::WriteRows(table, {row, bench::Compare("… the same small file, against the launcher "
                                                 "without a replay",
                                                 "MB", smallPeak, modelPeak, -1)});
    return 0;
}
