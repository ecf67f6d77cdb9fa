// The capture reader on files it did not write: both formats, both byte
// orders, other link types, and every way a file can be broken. Each broken
// one ends with one line naming the file and the record.
#include "PcapReader.h"
#include "PcapWriter.h"
#include "Usbmon.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Capture::Packet;
using Capture::PcapReader;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends the low bytes of v in the order asked for: 0x1234 in two bytes becomes 12 34 when big,
// 34 12 otherwise. The files are built by hand this way, so the reader is not tested against the
// writer's own idea of the format.
void Put(Bytes& out, std::uint64_t v, int bytes, bool big) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (big ? bytes - 1 - i : i);
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Three usbmon events: a version request, its completion, and its reply.
std::vector<Usbmon::Event> Events() {
    // Static because the events hold spans of these arrays and are returned to the caller.
    static const std::uint8_t request[] = {0x00, 0x02};
    static const std::uint8_t reply[] = {0x00, 0x02, 0x0F, 0x02};
    std::vector<Usbmon::Event> e(3);
    e[0].id = 0x11;
    e[0].endpoint = 0x01;
    e[0].bus = 3;
    e[0].device = 9;
    e[0].data = request;
    e[0].length = 2;
    e[0].time = {1767225600, 5};
    // The completion keeps the submission's id, address and length of 2, but carries no data, as
    // for any OUT transfer.
    e[1] = e[0];
    e[1].type = Usbmon::Completion;
    e[1].status = 0;
    e[1].data = {};
    e[2].id = 0x12;
    e[2].type = Usbmon::Completion;
    e[2].endpoint = 0x81;
    e[2].bus = 3;
    e[2].device = 9;
    // A negative status together with data, so that a sign or byte order misread shows up.
    e[2].status = Usbmon::TimedOut;
    e[2].data = reply;
    e[2].length = 4;
    return e;
}

// Usbmon's header in the file's byte order, as the capturing host wrote it.
Bytes Record(const Usbmon::Event& e, bool big, std::size_t header = Usbmon::HeaderSize) {
    Bytes r = Usbmon::Encode(e);
    // Reverses each field of more than one byte in place: the id at 0, the bus at 12, the seconds
    // at 16, then the 4-byte fields from 24 on. Single bytes stay as they are.
    if (big) {
        const auto swap = [&](std::size_t at, int n) {
            std::reverse(r.begin() + at, r.begin() + at + n);
        };
        swap(0, 8);
        swap(12, 2);
        swap(16, 8);
        for (std::size_t at = 24; at < 64; at += 4) {
            // Bytes 40 to 47 are the setup packet, which is a string of bytes and has the same
            // order on every host.
            if (at < 40 || at >= 48) {
                swap(at, 4);
            }
        }
    }
    // The short header lacks the last 16 bytes of the long one, so removing bytes 48 to 63 moves
    // the data up to offset 48.
    if (header == 48) {
        r.erase(r.begin() + 48, r.begin() + 64);
    }
    return r;
}

// Builds a pcap file of the three events: a 24-byte header, then 16 bytes before each record. The
// magic also tells the reader the byte order and whether fractions are micro- or nanoseconds, so
// one function serves all the variants.
Bytes Classic(bool big, std::uint32_t linkType = Usbmon::LinkType, std::uint32_t magic = 0xA1B2C3D4,
              std::size_t header = Usbmon::HeaderSize) {
    Bytes f;
    Put(f, magic, 4, big);
    Put(f, 2, 2, big);
    Put(f, 4, 2, big);
    Put(f, 0, 8, big);
    Put(f, 65535, 4, big);
    Put(f, linkType, 4, big);
    for (const Usbmon::Event& e : Events()) {
        const Bytes r = Record(e, big, header);
        Put(f, static_cast<std::uint64_t>(e.time.seconds), 4, big);
        // The same number is written under the nanosecond magic too, where it means something
        // else. This does no harm, as the comparison looks at the seconds only.
        Put(f, static_cast<std::uint64_t>(e.time.microseconds), 4, big);
        Put(f, r.size(), 4, big);
        Put(f, r.size(), 4, big);
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
}

// Wraps a body as a pcapng block: type, total length, the body padded to four bytes, and the
// length again. A body of 18 bytes is padded to 20 and gives a total of 32.
void Block(Bytes& f, std::uint32_t type, const Bytes& body, bool big) {
    const std::size_t padded = (body.size() + 3) & ~std::size_t{3};
    const std::uint32_t total = static_cast<std::uint32_t>(12 + padded);
    Put(f, type, 4, big);
    Put(f, total, 4, big);
    f.insert(f.end(), body.begin(), body.end());
    // The growth is filled with zeros, which is the padding.
    f.resize(f.size() + padded - body.size());
    Put(f, total, 4, big);
}

Bytes Section(bool big) {
    Bytes shb;
    Put(shb, 0x1A2B3C4D, 4, big);
    Put(shb, 1, 2, big);
    Put(shb, 0, 2, big);
    // All ones means that the section's length is not given.
    Put(shb, ~std::uint64_t{0}, 8, big);
    Bytes f;
    // The block type reads the same in both byte orders, so a reader can recognise it before the
    // magic in the body tells it which order applies.
    Block(f, 0x0A0D0D0A, shb, big);
    return f;
}

Bytes Interface(std::uint16_t linkType, bool big) {
    Bytes idb;
    Put(idb, linkType, 2, big);
    Put(idb, 0, 2, big);
    Put(idb, 0, 4, big);
    return idb;
}

// Twenty bytes of fields come before the data. The time stamp is left at zero, so the seconds the
// tests expect can only come from usbmon's own header inside the data.
Bytes Enhanced(std::uint32_t interface, const Bytes& data, bool big) {
    Bytes epb;
    Put(epb, interface, 4, big);
    Put(epb, 0, 8, big);
    Put(epb, data.size(), 4, big);
    Put(epb, data.size(), 4, big);
    epb.insert(epb.end(), data.begin(), data.end());
    return epb;
}

// usbmon on interface 1; an Ethernet interface 0 whose packets are skipped,
// and blocks a reader of packets has no use for.
Bytes Ng(bool big) {
    Bytes f = Section(big);
    // Interfaces are numbered in the order of their blocks, so this one is 0 and usbmon's is 1. A
    // reader that looked only at the first would find no usbmon here.
    Block(f, 1, Interface(1, big), big);
    Block(f, 1, Interface(220, big), big);
    Block(f, 4, Bytes(8, 0), big); // name resolution
    Block(f, 6, Enhanced(0, Bytes(60, 0xEE), big), big);
    Bytes simple;
    Put(simple, 14, 4, big);
    // Four bytes of length and 14 of data. A simple packet block has no interface field and
    // belongs to interface 0.
    simple.resize(18, 0xEE);
    Block(f, 3, simple, big); // on interface 0
    for (const Usbmon::Event& e : Events()) {
        Block(f, 6, Enhanced(1, Record(e, big), big), big);
    }
    return f;
}

// The packets delivered before the end and the reader's last word. An empty error means that the
// file ended where it should.
struct Result {
    std::vector<Packet> packets;
    std::string error;
};

// With CAPTURE_CORPUS set, every file the tests read is also written there,
// as a seed of the reader's fuzz corpus (fuzz/capture-corpus).
void Seed(const std::string& name, const Bytes& file) {
    const char* dir = std::getenv("CAPTURE_CORPUS");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    std::string base;
    for (const char c : name) {
        // Case names hold spaces and commas, so everything else becomes a dash: "pcap,
        // little-endian" is stored as pcap--little-endian.
        base += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
    }
    // The directory is not created here, and a failed write goes unnoticed: the corpus is a
    // by-product and does not decide a test.
    std::ofstream(std::filesystem::path(dir) / base, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

Result ReadAll(const Bytes& file) {
    auto reader = PcapReader::FromMemory(file, "x.pcap");
    Result r;
    for (Packet p; reader->Next(p);) {
        r.packets.push_back(p);
    }
    // Next returns false at the end of the file and on a failure alike, so the error has to be
    // asked for after the loop.
    r.error = reader->Error();
    return r;
}

void ExpectTheEvents(const Result& r) {
    const auto events = Events();
    // Stops before the loop would index packets that are not there. The assertion leaves only this
    // function, not the test that called it.
    ASSERT_EQ(r.packets.size(), events.size()) << r.error;
    EXPECT_EQ(r.error, "");
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Packet& p = r.packets[i];
        const Usbmon::Event& e = events[i];
        EXPECT_EQ(p.id, e.id);
        EXPECT_EQ(p.type, e.type);
        // The events leave the transfer type at its default, which must come back as bulk.
        EXPECT_EQ(p.transfer, Usbmon::TransferBulk);
        EXPECT_EQ(p.endpoint, e.endpoint);
        EXPECT_EQ(p.bus, e.bus);
        EXPECT_EQ(p.device, e.device);
        EXPECT_EQ(p.status, e.status);
        EXPECT_EQ(p.length, e.length);
        // Only the seconds are compared, because the fraction means different things in the
        // variants above.
        EXPECT_EQ(p.time.seconds, e.time.seconds);
        EXPECT_EQ(p.data, Bytes(e.data.begin(), e.data.end()));
        EXPECT_FALSE(p.hasSetup);
    }
}

TEST(CaptureReader, ReadsEveryFormatAndByteOrder) {
    // All files hold the same three events, so one check fits every format.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"pcap, little-endian", Classic(false)},
        {"pcap, big-endian", Classic(true)},
        {"pcap, nanoseconds", Classic(false, 220, 0xA1B23C4D)},
        {"pcap, big-endian nanoseconds", Classic(true, 220, 0xA1B23C4D)},
        {"pcap, usbmon's 48-byte header (189)", Classic(false, 189, 0xA1B2C3D4, 48)},
        {"pcapng, little-endian", Ng(false)},
        {"pcapng, big-endian", Ng(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seed(c.name, c.file);
        ExpectTheEvents(ReadAll(c.file));
    }
}

TEST(CaptureReader, ReadsWhatOurWriterWrote) {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "reader-roundtrip.pcap").string();
    {
        // The writer is destroyed at the end of the block, before the file is opened again.
        std::string why;
        auto writer = Capture::CreateWriter(path, &why);
        ASSERT_TRUE(writer) << why;
        for (const Usbmon::Event& e : Events()) {
            writer->Write(e.time, Usbmon::Encode(e));
        }
    }
    std::string error;
    auto reader = PcapReader::OpenFile(path, &error);
    ASSERT_TRUE(reader) << error;
    Result r;
    for (Packet p; reader->Next(p);) {
        r.packets.push_back(p);
    }
    ExpectTheEvents(r);
    std::filesystem::remove(path);
}

// A path that names no capture file says so with a message of its own, by
// path and by an open descriptor alike.
TEST(CaptureReader, APathThatIsNoFileSaysWhatItIs) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "reader-dir";
    std::filesystem::create_directories(dir);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {(dir / "none.pcap").string(),
         (dir / "none.pcap").string() + ": No such file or directory"},
        {dir.string(), dir.string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(PcapReader::OpenFile(c.path, &error));
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // Opening a directory for reading succeeds on Linux, so the refusal has to come from the
    // reader. The message uses the name given along with the descriptor, here "d".
    EXPECT_FALSE(PcapReader::OpenFd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC), "d", &error));
    EXPECT_EQ(error, "d: Is a directory");
    std::filesystem::remove(dir);
}

// Works on a copy, so one intact file can be cut at several places.
Bytes Cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Overwrites the captured length of the first record, bytes 8 to 11 of its header in little-endian
// order. The data behind it stays as it was, so the length no longer fits.
Bytes WithCaplen(std::uint32_t caplen) {
    Bytes f = Classic(false);
    f[24 + 8] = static_cast<std::uint8_t>(caplen);
    f[24 + 9] = static_cast<std::uint8_t>(caplen >> 8);
    f[24 + 10] = static_cast<std::uint8_t>(caplen >> 16);
    f[24 + 11] = static_cast<std::uint8_t>(caplen >> 24);
    return f;
}

// A pcapng file of other interfaces only, each with a packet.
Bytes NgOf(std::initializer_list<std::uint16_t> linkTypes) {
    Bytes f = Section(false);
    std::uint32_t n = 0;
    for (const std::uint16_t type : linkTypes) {
        Block(f, 1, Interface(type, false), false);
        // The counter makes each packet name the interface described just before it.
        Block(f, 6, Enhanced(n++, Bytes(60, 0xEE), false), false);
    }
    return f;
}

// The section header is record 1, the interface record 2 and the given block record 3, which is
// the number the messages below expect.
Bytes NgWith(std::uint32_t type, const Bytes& body) {
    Bytes f = Section(false);
    Block(f, 1, Interface(220, false), false);
    Block(f, type, body, false);
    return f;
}

TEST(CaptureReader, EachBrokenFileEndsWithOneLineNamingTheFileAndTheRecord) {
    // Offset 106, where the second record begins: the file header, a record header, usbmon's
    // header and the two bytes of the request.
    const std::size_t firstRecord = 24 + 16 + 64 + 2;
    Bytes ngAbsurd = Section(false);
    // Just a block's type and length, with no body: the length must be rejected from these eight
    // bytes alone.
    Put(ngAbsurd, 6, 4, false);
    Put(ngAbsurd, 0xFFFFFFF0, 4, false);
    Bytes ngMismatch = NgWith(6, Enhanced(0, Record(Events()[0], false), false));
    // The last four bytes are the trailing length. One bit of its low byte is flipped, making it
    // 116 where the leading length is 100.
    ngMismatch[ngMismatch.size() - 4] ^= 0x10;
    Bytes noOrder = Section(false);
    // Byte 8 is the first of the byte-order magic, after the block's type and length.
    noOrder[8] ^= 0xFF;
    // The counts in the messages are of the part being read, not of the whole file. A pcap header
    // cut at 10 bytes reports 6 of 20, since the 4-byte magic was read before; a section header
    // cut at 20 reports 8 of 16, since 12 bytes had gone to the type, the length and the magic.
    const struct {
        const char* name;
        Bytes file;
        // Packets delivered before the failure: a file cut in its second record still gives the
        // first.
        std::size_t packets;
        std::string error;
    } cases[] = {
        {"empty", {}, 0, "x.pcap: empty file, not a capture"},
        {"three bytes", {0xD4, 0xC3, 0xB2}, 0, "x.pcap: not a pcap or pcapng file (3 bytes)"},
        {"garbage", Bytes(4096, 0x5A), 0, "x.pcap: not a pcap or pcapng file"},
        {"Ethernet", Classic(false, 1), 0, "x.pcap: link type 1 is not usbmon's (220, or 189)"},
        {"big-endian Ethernet", Classic(true, 1), 0,
         "x.pcap: link type 1 is not usbmon's (220, or 189)"},
        {"file header cut", Cut(Classic(false), 10), 0,
         "x.pcap: truncated: the file ends in its file header (6 of 20 bytes)"},
        {"record header cut", Cut(Classic(false), firstRecord + 7), 1,
         "x.pcap: record 2: truncated: the file ends in its header (7 of 16 bytes)"},
        {"record data cut", Cut(Classic(false), firstRecord + 16 + 10), 1,
         "x.pcap: record 2: truncated: the file ends in its data (10 of 64 bytes)"},
        {"absurd length", WithCaplen(0xFFFFFFFF), 0,
         "x.pcap: record 1: absurd length 4294967295 (more than 262144)"},
        {"record shorter than usbmon's header", WithCaplen(20), 0,
         "x.pcap: record 1: shorter (20 bytes) than usbmon's 64-byte header"},
        {"pcapng cut in its section header", Cut(Section(false), 20), 0,
         "x.pcap: record 1: truncated: the file ends in its section header (8 of 16 bytes)"},
        {"pcapng without its byte-order magic", noOrder, 0,
         "x.pcap: record 1: pcapng section header without its byte-order magic"},
        {"pcapng block of absurd length", ngAbsurd, 0,
         "x.pcap: record 2: pcapng block of absurd length 4294967280"},
        {"pcapng lengths that differ", ngMismatch, 0,
         "x.pcap: record 3: pcapng block whose trailing length differs from its leading one"},
        {"pcapng packet on no interface", NgWith(6, Enhanced(5, Record(Events()[0], false), false)),
         0, "x.pcap: record 3: packet on interface 5, which no interface block described"},
        {"pcapng packet longer than its block",
         NgWith(6, Cut(Enhanced(0, Bytes(64, 1), false), 40)), 0,
         "x.pcap: record 3: pcapng packet of 64 bytes in a block of 52"},
        {"pcapng of Ethernet only", NgOf({1}), 0,
         "x.pcap: its interfaces' link type 1 is not usbmon's (220, or 189)"},
        {"pcapng of Ethernet and Linux cooked", NgOf({1, 113, 1}), 0,
         "x.pcap: its interfaces' link types 1, 113 are not usbmon's (220, or 189)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the file is read, so a file that crashes the reader is in the corpus as
        // well.
        Seed(c.name, c.file);
        const Result r = ReadAll(c.file);
        EXPECT_EQ(r.packets.size(), c.packets);
        EXPECT_EQ(r.error, c.error);
    }
}

// A valid file header, then a gigabyte of garbage, never held in memory.
class Garbage final : public PcapReader {
public:
    Garbage() : PcapReader("garbage.pcap") {}
    // Both the position in the stream and the measure of how much the reader asked for.
    std::uint64_t served = 0;

protected:
    std::size_t Read(std::uint8_t* out, std::size_t n) override {
        const Bytes header = Cut(Classic(false), 24);
        std::size_t k = 0;
        // Ends after 2^30 bytes in all. From then on the count returned falls short, which is how
        // the source signals its end.
        for (; k < n && served < (std::uint64_t{1} << 30); ++k, ++served) {
            // The header is a valid little-endian one, so the reader gets as far as the first
            // record.
            out[k] = served < header.size() ? header[served] : 0x5A;
        }
        return k;
    }
};

TEST(CaptureReader, AGigabyteOfGarbageEndsAtItsFirstRecord) {
    Garbage g;
    Packet p;
    EXPECT_FALSE(g.Next(p));
    // Four bytes of 0x5A are 1515870810 in either byte order.
    EXPECT_EQ(g.Error(), "garbage.pcap: record 1: absurd length 1515870810 (more than 262144)");
    // The file and record headers need 40 bytes. Staying below 100 shows that the length was
    // refused before any of the data was fetched.
    EXPECT_LT(g.served, 100u);
    // After a failure the reader stays at its end and does not go on to look for another record.
    EXPECT_FALSE(g.Next(p));
}

} // namespace
