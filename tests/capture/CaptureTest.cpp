// The capture layer over a scripted library: what each transfer leaves in
// the file, read back by tshark; libpcap's and our own writer agree byte for
// byte; a file that cannot be made is told and nothing is recorded.
#include "CaptureLibrary.h"
#include "FakeUsbLibrary.h"
#include "PcapWriter.h"
#include "Tshark.h"
#include "UsbAddress.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace E = UsbAPI::Error;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using Tshark::Row;

namespace {

// Puts the running test's name in front, so tests that share the temp directory do not write over
// each other's files. It must be called from inside a test, since current_test_info() is null
// outside one.
std::string TempPath(const std::string& name) {
    return (std::filesystem::path(::testing::TempDir()) /
            (::testing::UnitTest::GetInstance()->current_test_info()->name() + name))
        .string();
}

// Reads the file as raw bytes, with no newline translation and no whitespace skipped. A file that
// cannot be opened gives an empty vector.
std::vector<std::uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The records as libpcap itself writes them, which the programs no longer
// load: the reference our writer is held to.
bool WriteWithLibpcap(const std::string& path, const std::vector<Usbmon::Event>& events) {
    // A dead handle captures nothing. It only carries the link type and snap length that
    // pcap_dump_open copies into the file header.
    pcap_t* dead =
        pcap_open_dead(static_cast<int>(Usbmon::LinkType), static_cast<int>(Usbmon::SnapLength));
    if (dead == nullptr) {
        return false;
    }
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper != nullptr) {
        for (const Usbmon::Event& e : events) {
            const std::vector<std::uint8_t> record = Usbmon::Encode(e);
            // Both lengths are the encoded record's own size, so a payload that Encode has cut is
            // not marked as cut in the packet header. Our writer must make the same choice for the
            // files to match.
            pcap_pkthdr header{};
            header.ts.tv_sec = static_cast<time_t>(e.time.seconds);
            header.ts.tv_usec = e.time.microseconds;
            header.caplen = static_cast<bpf_u_int32>(record.size());
            header.len = header.caplen;
            // pcap_dump has the signature of a capture callback, so the dumper travels as its user
            // argument and needs the cast.
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, record.data());
        }
        // Closing flushes what stdio still buffers. Without it the caller could read a file that
        // is too short.
        pcap_dump_close(dumper);
    }
    pcap_close(dead);
    return dumper != nullptr;
}

// A backend that knows where its board is, as libusb does.
class AddressedFake final : public FakeUsb::FakeUsbLibrary, public UsbAPI::Addressed {
public:
    // Answers the same place for any handle, so both pipes of one fake are recorded at bus 99 and
    // the same device number.
    bool Address(UsbAPI::TPipeHandle, std::uint16_t* bus, std::uint8_t* device) const override {
        *bus = 99;
        *device = deviceNumber;
        return true;
    }
    // The thread test gives each fake a number of its own, to tell the boards apart in the shared
    // file.
    std::uint8_t deviceNumber = 7;
};

// The order here is the order of the columns in the expected rows below.
const std::vector<std::string> RecordFields{
    "usb.urb_id",   "usb.urb_type",       "usb.transfer_type", "usb.endpoint_address",
    "usb.bus_id",   "usb.device_address", "usb.urb_status",    "usb.urb_len",
    "usb.data_len", "usb.capdata"};

// Runs six transfers with known outcomes and compares the whole file, then checks that the time
// stamps lie within the run and never go back.
TEST(Capture, EveryTransferIsASubmissionAndACompletionAsUsbmonShowsThem) {
    AddressedFake fake;
    fake.opens = {11, 12};
    // The four reads below use these up in order: a full reply, a timeout, two bytes that come
    // with an overflow, and a board that is gone.
    fake.reads = {ReadResult::Reply({0x00, 0x02, 0x0F, 0x02}), ReadResult::Fails(E::SemTimeout),
                  ReadResult::Fails(E::MoreData, {1, 2}), ReadResult::Fails(E::DeviceNotConnected)};
    fake.writes = {WriteResult::Ok(), WriteResult::Fails(E::GenFailure)};
    const std::string file = TempPath(".pcap");
    const auto before = std::chrono::system_clock::now();
    {
        // The inner block destroys the capture layer before tshark reads the file.
        auto usb = Capture::Wrap(fake, file, {});
        ASSERT_TRUE(usb);
        const auto out = usb->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        const auto in = usb->Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
        std::uint8_t request[] = {0x00, 0x02};
        std::uint8_t reply[64] = {};
        std::uint32_t n = 0;
        EXPECT_EQ(usb->Write(out, request, 2, &n, 1000), 1u);
        EXPECT_EQ(usb->Read(in, reply, 4, &n, 1000), 1u);
        EXPECT_EQ(usb->Read(in, reply, 4, &n, 1000), 0u);
        // The caller still sees the backend's error code, although the failed read has been
        // recorded in between.
        EXPECT_EQ(usb->LastError(), E::SemTimeout);
        EXPECT_EQ(usb->Write(out, request, 2, &n, 1000), 0u);
        // Asks for two bytes and gets both along with the failure. The completion therefore
        // carries status -75 and the data 0102, where the other failures carry no data.
        EXPECT_EQ(usb->Read(in, reply, 2, &n, 1000), 0u);
        EXPECT_EQ(usb->Read(in, reply, 4, &n, 1000), 0u);
        // Nothing reaches a bus through a handle that is not open.
        EXPECT_EQ(usb->Write(99, request, 2, &n, 1000), 1u);
        usb->Close(out);
        usb->Close(in);
        // A closed handle counts as not open: the call still returns 1, yet the rows below end at
        // id 6.
        EXPECT_EQ(usb->Write(out, request, 2, &n, 1000), 1u);
    }
    const auto after = std::chrono::system_clock::now();

    // Two rows per transfer, sharing an id that counts from 1. A submission has status -115
    // (EINPROGRESS); completions turn the library's errors into Linux ones: -110 timed out, -32
    // broken pipe, -75 overflow, -19 no such device. Data stands where it is known: on an OUT
    // transfer's submission and an IN transfer's completion. The length of an IN submission is the
    // number of bytes asked for, so the timed-out read goes from 4 to 0.
    const std::vector<Row> expected{
        {"0x0000000000000001", "'S'", "0x03", "0x01", "99", "7", "-115", "2", "2", "0002"},
        {"0x0000000000000001", "'C'", "0x03", "0x01", "99", "7", "0", "2", "0", ""},
        {"0x0000000000000002", "'S'", "0x03", "0x81", "99", "7", "-115", "4", "0", ""},
        {"0x0000000000000002", "'C'", "0x03", "0x81", "99", "7", "0", "4", "4", "00020f02"},
        {"0x0000000000000003", "'S'", "0x03", "0x81", "99", "7", "-115", "4", "0", ""},
        {"0x0000000000000003", "'C'", "0x03", "0x81", "99", "7", "-110", "0", "0", ""},
        {"0x0000000000000004", "'S'", "0x03", "0x01", "99", "7", "-115", "2", "2", "0002"},
        {"0x0000000000000004", "'C'", "0x03", "0x01", "99", "7", "-32", "0", "0", ""},
        {"0x0000000000000005", "'S'", "0x03", "0x81", "99", "7", "-115", "2", "0", ""},
        {"0x0000000000000005", "'C'", "0x03", "0x81", "99", "7", "-75", "2", "2", "0102"},
        {"0x0000000000000006", "'S'", "0x03", "0x81", "99", "7", "-115", "4", "0", ""},
        {"0x0000000000000006", "'C'", "0x03", "0x81", "99", "7", "-19", "0", "0", ""},
    };
    EXPECT_EQ(Tshark::Fields(file, RecordFields), expected);

    const double from = std::chrono::duration<double>(before.time_since_epoch()).count();
    const double to = std::chrono::duration<double>(after.time_since_epoch()).count();
    const auto times = Tshark::Fields(file, {"frame.time_epoch"});
    // Stops here on a wrong count, since the loop alone would pass with no rows at all.
    ASSERT_EQ(times.size(), expected.size());
    double last = 0;
    for (const Row& t : times) {
        const double at = std::stod(t[0]);
        // Records hold whole microseconds while the clock may be finer, so a stamp cut down to the
        // microsecond can lie just before the start time. The slack covers that.
        EXPECT_GE(at, from - 1e-6);
        EXPECT_LE(at, to + 1e-6);
        // Equal stamps are allowed, because two records can fall in the same microsecond.
        EXPECT_GE(at, last);
        last = at;
    }
}

// The plain fake does not implement UsbAPI::Addressed, so the layer has no address to ask for and
// records bus 0, device 0.
TEST(Capture, ABackendThatDoesNotKnowTheBusNumbersZero) {
    FakeUsb::FakeUsbLibrary fake;
    fake.opens = {5};
    const std::string file = TempPath(".pcap");
    {
        auto usb = Capture::Wrap(fake, file, {});
        ASSERT_TRUE(usb);
        const auto out = usb->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        const std::uint8_t led[] = {0x06, 0x03, 0x01};
        std::uint32_t n = 0;
        usb->Write(out, led, 3, &n, 1000);
        // A probe moves nothing and leaves no record.
        fake.opens = {6};
        // The null pipe name is what makes this open a probe. It gets a handle and gives it back,
        // and the file still holds just the two records of the LED write.
        usb->Close(usb->Open(0, UsbAPI::DeviceId, nullptr, UsbAPI::DirOut, 0));
    }
    const std::vector<Row> expected{
        {"'S'", "0", "0", "060301"},
        {"'C'", "0", "0", ""},
    };
    EXPECT_EQ(
        Tshark::Fields(file, {"usb.urb_type", "usb.bus_id", "usb.device_address", "usb.capdata"}),
        expected);
}

// As usbboard check --all records: a capture per thread, each over a board of
// its own, all into one file. Each record stays whole, the file in time
// order, and no two transfers share an id, so each completion pairs with its
// own board's submission.
TEST(Capture, CapturesOnThreadsOfTheirOwnShareOneFileInTimeOrder) {
    constexpr int Boards = 6;
    constexpr int Exchanges = 100;
    const std::string file = TempPath(".pcap");
    {
        // Created once and handed to every thread's CaptureLibrary. It is the only object the
        // threads have in common, so ids, order and whole records all depend on it.
        const auto shared = Capture::CreateShared(file, {});
        ASSERT_TRUE(shared);
        std::vector<std::thread> threads;
        for (int b = 0; b < Boards; ++b) {
            // The number is captured by value because the loop changes b while the thread runs.
            // The shared capture can go by reference, since the threads are joined before it goes
            // out of scope.
            threads.emplace_back([&shared, b] {
                AddressedFake fake;
                // The boards get device numbers 2 to 7, clear of the 0 that stands for an unknown
                // address.
                fake.deviceNumber = static_cast<std::uint8_t>(b + 2);
                fake.opens = {1, 2};
                // No reads are scripted, so this one reply serves all hundred of them.
                fake.readFallback = ReadResult::Reply({0x00, 0x02, 0x01, 0x00});
                Capture::CaptureLibrary usb(fake, shared);
                const auto out =
                    usb.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
                const auto in = usb.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
                // The payload repeats the device number, so a record that mixed the header of one
                // board with the data of another would show up below.
                const std::uint8_t request[] = {0x00, fake.deviceNumber};
                std::uint8_t reply[4] = {};
                std::uint32_t n = 0;
                for (int i = 0; i < Exchanges; ++i) {
                    usb.Write(out, request, 2, &n, 1000);
                    usb.Read(in, reply, 4, &n, 1000);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    const std::vector<Row> rows =
        Tshark::Fields(file, {"frame.time_epoch", "usb.urb_id", "usb.urb_type",
                              "usb.device_address", "usb.endpoint_address", "usb.capdata"});
    // Each exchange is a write and a read of two records each: 6 * 100 * 4 = 2400 rows.
    ASSERT_EQ(rows.size(), std::size_t{Boards * Exchanges * 4});
    double last = 0;
    std::map<std::string, Row> submitted; // by id
    // Kept apart from the submitted map, whose entries are erased on completion: an id used again
    // after its transfer had ended would go unnoticed there.
    std::set<std::string> ids;
    std::map<std::string, int> requests; // by device
    for (const Row& r : rows) {
        ASSERT_EQ(r.size(), 6u);
        const double time = std::stod(r[0]);
        EXPECT_LE(last, time) << "a record out of time order: id " << r[1];
        last = time;
        if (r[2] == "'S'") {
            EXPECT_TRUE(ids.insert(r[1]).second) << "id " << r[1] << " used twice";
            submitted[r[1]] = r;
            if (r[4] == "0x01") {
                // Each board's requests carry its own number: a record is whole.
                char request[8];
                // Device 3, for example, must have sent 0003.
                std::snprintf(request, sizeof request, "00%02x", std::stoi(r[3]));
                EXPECT_EQ(r[5], request);
                ++requests[r[3]];
            }
            continue;
        }
        // The rows are walked in file order, so this also fails when a completion stands before
        // its own submission.
        const auto s = submitted.find(r[1]);
        ASSERT_NE(s, submitted.end()) << "completion " << r[1] << " without its submission";
        EXPECT_EQ(s->second[3], r[3]);
        EXPECT_EQ(s->second[4], r[4]);
        // Erasing makes a second completion of the same id fail the lookup, and leaves in the map
        // just the submissions that never completed.
        submitted.erase(s);
    }
    EXPECT_TRUE(submitted.empty());
    ASSERT_EQ(requests.size(), std::size_t{Boards});
    for (const auto& [device, count] : requests) {
        EXPECT_EQ(count, Exchanges) << "device " << device;
    }
}

TEST(Capture, EachRecordIsInTheFileAsSoonAsItIsWritten) {
    FakeUsb::FakeUsbLibrary fake;
    fake.opens = {1};
    const std::string file = TempPath(".pcap");
    // Held to the end of the test with no inner block, unlike in the tests above: closing the
    // library must not be what brings the records to the file.
    auto usb = Capture::Wrap(fake, file, {});
    ASSERT_TRUE(usb);
    const auto out = usb->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    const std::uint8_t request[] = {0x00, 0x02};
    std::uint32_t n = 0;
    usb->Write(out, request, 2, &n, 1000);
    // The library is still alive, as in a program killed now.
    EXPECT_EQ(Tshark::Fields(file, {"usb.urb_type"}).size(), 2u);
}

// Tries both ways into a capture, Wrap and the environment variable, first with a path that cannot
// be created and then with one that can.
TEST(Capture, AFileThatCannotBeCreatedIsToldAndTheLibraryRunsOnUnrecorded) {
    FakeUsb::FakeUsbLibrary fake;
    fake.deviceCount = 3;
    // The folders below the test's name do not exist, so creating the file fails with ENOENT,
    // whose text the message must carry.
    const std::string file = TempPath("/no/such/folder/x.pcap");
    std::vector<std::string> told;
    const Capture::Report report = [&](const std::string& line) { told.push_back(line); };
    EXPECT_FALSE(Capture::Wrap(fake, file, report));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "cannot create the capture file \"" + file +
                           "\": No such file or directory; running without capture");

    setenv(Capture::EnvironmentVariable, file.c_str(), 1);
    std::unique_ptr<UsbAPI::Library> held;
    UsbAPI::Library& usb = Capture::FromEnvironment(fake, held, report);
    // Compares addresses: after a failure the caller gets the backend itself, with no layer in
    // between.
    EXPECT_EQ(&usb, &fake);
    EXPECT_EQ(told.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(file));

    const std::string good = TempPath(".pcap");
    setenv(Capture::EnvironmentVariable, good.c_str(), 1);
    // The held pointer must stay in scope as long as the returned reference is used.
    UsbAPI::Library& captured = Capture::FromEnvironment(fake, held, report);
    EXPECT_NE(&captured, &fake);
    // A call that moves no data passes through the layer to the fake, which has three devices.
    EXPECT_EQ(captured.DeviceCount(UsbAPI::DeviceId), 3u);
    EXPECT_TRUE(std::filesystem::exists(good));

    // Unset so that no later test in this process is captured. With no variable the backend comes
    // back as it is and nothing more is reported: the count stays at two.
    unsetenv(Capture::EnvironmentVariable);
    EXPECT_EQ(&Capture::FromEnvironment(fake, held, report), &fake);
    EXPECT_EQ(told.size(), 2u);
}

// Four records that differ in what they exercise: a payload, a completion without data, a setup
// packet, and a payload that has to be cut.
TEST(Capture, OurWriterWritesWhatLibpcapWritesForTheSameRecords) {
    const std::vector<std::uint8_t> payload(Usbmon::MaxData + 10, 0xA5);
    std::vector<Usbmon::Event> events(4);
    // The events hold spans, not copies, so the payload has to outlive both writers.
    events[0].data = std::span(payload).first(48);
    events[0].length = 48;
    // The last microsecond of a second, followed by the first of the next, so that a wrong carry
    // would show.
    events[0].time = {1767000000, 999999};
    events[1].type = Usbmon::Completion;
    events[1].status = Usbmon::TimedOut;
    events[1].endpoint = 0x81;
    events[1].time = {1767000001, 0};
    events[2].transfer = Usbmon::TransferControl;
    events[2].hasSetup = true;
    // A standard GET_DESCRIPTOR for the device descriptor: request 6, eighteen bytes wanted.
    const std::uint8_t getDevice[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::copy_n(getDevice, 8, events[2].setup);
    events[3].data = payload; // past the snap length: cut
    events[3].length = static_cast<std::uint32_t>(payload.size());

    const std::string ours = TempPath(".ours.pcap");
    const std::string theirs = TempPath(".libpcap.pcap");
    {
        // The block closes our writer before its file is compared.
        std::string why;
        auto a = Capture::CreateWriter(ours, &why);
        ASSERT_TRUE(a) << why;
        for (const Usbmon::Event& e : events) {
            a->Write(e.time, Usbmon::Encode(e));
        }
    }
    ASSERT_TRUE(WriteWithLibpcap(theirs, events));
    const auto bytes = Slurp(ours);
    // 24 bytes of file header and 16 per record header. Three records are a usbmon header each,
    // the first with 48 bytes of data; the fourth fills the snap length exactly, its own header
    // included. The size is checked apart from the comparison, so that two equally wrong files do
    // not pass.
    EXPECT_EQ(bytes.size(), 24 + 4 * 16 + 3 * Usbmon::HeaderSize + 48 + Usbmon::SnapLength);
    EXPECT_EQ(bytes, Slurp(theirs));
    // Row 2 is the control transfer, where tshark must find request 6 in the setup bytes.
    EXPECT_EQ(Tshark::Fields(ours, {"usb.transfer_type", "usb.setup.bRequest"})[2],
              (Row{"0x02", "6"}));
}

} // namespace
