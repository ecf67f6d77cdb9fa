// Internal to vboard_testbed: the process's testbed and the usbfs emulation of
// every device on its bus, the root hub and the boards. One mutex guards all
// of it; the usbfs calls arrive on the transport's thread (Transport.cpp),
// the VirtualBus calls on any thread. The members are defined by concern:
//   Core.cpp    the testbed, boards, faults, events and the completion timer
//   Bus.cpp     plugging, device addresses and the sysfs tree
//   Usbfs.cpp   the node's ioctls, sessions, URBs and their completions
//   Transport.cpp  the clients' channels (preload/VboardWire.h), the thread
//   Requests.cpp  control requests, the board's and the root hub's
//   Endpoint.h/.cpp  endpoint 1: the firmware, its reply buffers, the frames (a class)
//   Claims.h/.cpp  who holds interface 0, explicitly or by using it (a class)
//   Capture.cpp what the bus carries, as usbmon records it (startCapture)
#pragma once

#include "Claims.h"
#include "Enumeration.h"
#include "Faults.h"
#include "Firmware.h"
#include "Frames.h"
#include "PcapWriter.h"
#include "PingPong.h"
#include "Uevents.h"
#include "UsbDescriptors.h"
#include "VirtualBus.h"

#include <umockdev.h>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vboard::detail {

using Clock = std::chrono::steady_clock;

// snprintf of two ints into a std::string.
std::string formatted(const char* fmt, int a, int b = 0);

struct Attachment;

// What the bus's observer is; shared so that events queued under the lock
// still reach the observer that was current when they happened.
using ObserverRef = std::shared_ptr<const Observer>;

struct BoardState : std::enable_shared_from_this<BoardState> {
    int index = 0; // on its VirtualBus
    int port = 0;  // on the root hub: its sysfs name and its serial
    std::string serial;
    Firmware firmware;
    FaultSet faults;
    std::deque<std::vector<std::uint8_t>> received; // the last MaxLogged
    std::shared_ptr<Attachment> attachment;         // while plugged
    std::shared_ptr<ObserverRef> observer;          // the bus's slot
};

// One submitted URB: what the client's struct usbdevfs_urb said, and its
// buffer, sent back in the completion as far as it came in.
struct Urb {
    std::vector<std::uint8_t> buffer;
    unsigned long address = 0; // the client's pointer, as DISCARDURB names it
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    unsigned flags = 0;
    int length = 0;
    int actual = 0;
    int status = 0;
    int sent = 0; // OUT: packets the board has taken
    std::uint64_t seq = 0;
    Clock::time_point due{}; // full-speed timing: not done before the frame it ends in
    std::uint8_t* data() { return buffer.empty() ? nullptr : buffer.data(); }
    const std::uint8_t* data() const { return buffer.empty() ? nullptr : buffer.data(); }
};

// A pipe that polls writable (POLLOUT) while its descriptor has a URB to
// reap, which is what usbfs's poll says: the client fills it, the bus drains
// it as it sends a completion.
struct ReadyFifo {
    int fd = -1;
    std::size_t room = 0; // what fills it, F_SETPIPE_SZ's answer; 0: unknown
    void adopt(int pipe);
    void drain() const;
    void close();
};

struct Channel;

// One open file descriptor on a device's node.
struct Session {
    Channel* channel = nullptr;
    std::deque<Urb> pending;        // IN URBs waiting for data
    std::deque<Urb> outPending;     // OUT URBs the board NAKs: its reply buffers are full
    std::deque<Urb> delayed;        // done, but not before their `due` time
    bool privilegesDropped = false; // USBDEVFS_DROP_PRIVILEGES
    ReadyFifo fifo;
};

// A client's connection for one open descriptor (VboardWire.h).
struct Channel {
    int fd = -1;
    std::shared_ptr<Attachment> attachment; // once opened
    // While its call is being answered: completions that ride in the answer.
    bool answering = false;
    std::vector<std::uint8_t> held;
    // Messages the socket had no room for, sent as it drains.
    std::deque<std::vector<std::uint8_t>> backlog;
    bool watchingOut = false;
    bool hungUp() const; // its client closed it or died
};

// One plugging-in of a device (a board, or the root hub when `board` is
// null): its device address, node and usbfs state. It outlives the unplug
// while clients still hold the node open.
struct Attachment : std::enable_shared_from_this<Attachment> {
    std::shared_ptr<BoardState> board;
    int address = 0;
    std::string node;    // /dev/bus/usb/BBB/DDD
    std::string syspath; // /sys/devices/platform/vboard_hcd.0/usbB/B-P
    std::string ifpath;  // its interface 0: .../usbB/B-P/B-P:1.0
    int nodeFd = -1;     // the bus's own hold on the node while plugged, as the kernel's
    bool gone = false;
    bool dying = false; // a Gone fault fired: the board vanishes at the next transfer
    bool haltOut = false;
    bool haltIn = false;
    bool configured = true;       // as the host set it (sysfs, interfaces, usbfs)
    bool deviceConfigured = true; // as the board knows it; a raw request changes only this
    PingPong replies;             // ready: full-speed timing, the frame after its command's
    std::map<Channel*, Session> sessions;
    Claims claims;
    std::uint64_t nextSeq = 0;

    bool rootHub() const { return !board; }
    Claims::Device claimsView() const { return {configured, rootHub()}; }
    ~Attachment();
};

// One call on a channel, and what answers it.
struct Call {
    std::uint32_t kind = 0;
    unsigned long request = 0;
    std::uint64_t tag = 0;
    std::vector<std::uint8_t> arg;
};

struct Reply {
    long result = 0;
    int error = 0;
    std::vector<std::uint8_t> out; // back into the argument
    void fail(int e) {
        result = -1;
        error = e;
    }
};

class Transport;

class Endpoint;

// What endpoint 1 (Endpoint.h) needs of the bus.
class EndpointHost {
public:
    static constexpr std::size_t MaxLogged = 100000; // received packets a board keeps

    // When a packet booked now goes on the wire; `earliest` itself with fast timing.
    virtual Clock::time_point bookPacket(Clock::time_point earliest) = 0;
    // When a reply to a command received at `received` may go.
    virtual Clock::time_point replyReady(Clock::time_point received) const = 0;
    // The URB goes back to its client; a URB held back is completed by `due`.
    virtual void complete(const Attachment& a, Session& s, Urb urb) = 0;
    virtual void completeBy(Clock::time_point due) = 0;
    virtual void queue(const BoardState& board, Event event) = 0;
    // The board leaves the bus (a Gone fault).
    virtual void vanish(Attachment& a) = 0;

protected:
    ~EndpointHost() = default;
};

class Core : private EndpointHost {
public:
    static constexpr int Bus = 99; // far from the real buses, whose nodes umockdev falls back to

    // The process's testbed, created on first use. Throws std::logic_error
    // when the process is not preloaded.
    static Core& get();

    std::mutex mutex;

    // Under the lock (held by `lock`): returns once no other thread is still
    // delivering to `previous`. Does not wait when called from an observer,
    // whose own delivery may be the one holding it.
    void waitForDeliveries(std::unique_lock<std::mutex>& lock, ObserverRef previous);

    // Under the lock.
    std::shared_ptr<BoardState> newBoard(int index, FirmwareVersion version,
                                         std::shared_ptr<ObserverRef> observer);
    void releaseBoard(BoardState& board);
    void plug(BoardState& board);
    bool unplug(BoardState& board);
    void setFault(BoardState& board, Fault fault, FaultMode mode);
    FaultMode fault(BoardState& board, Fault fault);
    void clearFaults(BoardState& board);
    const std::string& root() const { return root_; }
    void setTiming(Timing timing) { timing_ = timing; }
    Timing timing() const { return timing_; }

    void queue(const BoardState& board, Event event) override;
    // Records every URB of every device on the bus into `path` from now on.
    // False, with *error set, when the file cannot be created.
    bool startCapture(const std::string& path, std::string* error);
    void startCapture(std::FILE* file, const std::string& name); // takes `file`, never fails

    // Takes the lock and, at its end, delivers the events queued under it,
    // outside the lock.
    class Guard {
    public:
        explicit Guard(Core& core) : core_(core), lock_(core.mutex) {}
        ~Guard();
        std::unique_lock<std::mutex>& lock() { return lock_; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Core& core_;
        std::unique_lock<std::mutex> lock_;
    };

    // usbfs, on the transport's thread, under the lock.
    // An open of `node`: the channel's session, polling on `fifo` (taken).
    void open(Channel& c, const std::string& node, int fifo, Reply& reply);
    void ioctl(Channel& c, const Call& call, Reply& reply);
    void closed(Channel& c); // its client let go of it
    void expire();           // the completion timer fired
    int timerFd() const { return timerFd_; }

private:
    Core();
    static void shutdown();

    // Core.cpp
    void writeAccessMarkers(BoardState& board);
    void syncAccessFault(BoardState& board);
    std::string markerPath(const Attachment& a, bool once) const;
    void armTimer(Clock::time_point due);
    void completeBy(Clock::time_point due) override { armTimer(due); }
    void startTransport();
    Clock::time_point bookPacket(Clock::time_point earliest) override;
    Clock::time_point replyReady(Clock::time_point received) const override;

    // Bus.cpp
    void addRootHub();
    int takeAddress();
    void makeNode(Attachment& a, int minor);
    void addRecords(const std::string& records, const std::string& what);
    std::string boardRecords(const Attachment& a, int minor) const;
    std::string interfaceRecord(const Attachment& a) const;
    void setConfigured(Attachment& a, bool configured);
    void linkInterfaceDriver(Attachment& a, bool claimed);

    // Usbfs.cpp, Requests.cpp, Endpoint.cpp
    void usbfs(Attachment& a, Session& s, const Call& call, Reply& reply);
    void submit(Attachment& a, Session& s, const Call& call, Reply& reply);
    void discard(Attachment& a, Session& s, std::uint64_t address, Reply& reply);
    void control(Attachment& a, Urb& urb);
    bool boardRequest(Attachment& a, const usb::Setup& su, std::vector<std::uint8_t>& reply);
    bool hubRequest(Attachment& a, const usb::Setup& su, std::vector<std::uint8_t>& reply);
    // Endpoint 1 of `a` (Endpoint.h).
    Endpoint endpoint(Attachment& a);
    // Sends the URB back to its client.
    void complete(const Attachment& a, Session& s, Urb urb) override;
    void vanished(Attachment& a, Channel& c);
    void tellGone(Attachment& a);
    // Transport.cpp: a message to the client, never waiting for it.
    void send(Channel& c, std::vector<std::uint8_t> message);

    // Capture.cpp: a URB as it is submitted and as it completes; the
    // enumeration of a board plugged in, and the descriptor read of the hub
    // driver after a reset.
    void recordSubmitted(const Attachment& a, const Urb& urb);
    void recordCompleted(const Attachment& a, const Urb& urb);
    void recordPlug(Attachment& a);
    void recordPlugged();
    void recordReset(Attachment& a);
    Capture::RecordSink kernelRecords();
    Capture::DeviceAnswer descriptorsOf(Attachment& a);
    void vanish(Attachment& a) override;

    // The claim's ties to the bus: the driver link, a hung-up holder closed.
    void watchClaims(Attachment& a);

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::unique_ptr<Uevents> uevents_;
    Transport* transport_ = nullptr; // lives as long as the process
    std::shared_ptr<Attachment> rootHub_;
    std::uint16_t hubBcd_ = 0; // the kernel's release, as its root hubs carry it
    std::string hubManufacturer_;
    std::array<std::shared_ptr<Attachment>, 128> byAddress_{};
    int lastAddress_ = 1;
    std::vector<bool> portsInUse_;
    std::vector<std::pair<ObserverRef, Event>> events_;
    std::condition_variable delivered_; // a batch of events let go of its observers
    Timing timing_ = Timing::Fast;
    FrameSchedule frames_;
    Clock::time_point origin_ = Clock::now();
    int timerFd_ = -1;
    Clock::time_point timerDue_ = Clock::time_point::max();
    std::unique_ptr<Capture::PcapWriter> capture_;
    std::uint64_t resetIds_ = 0;
};

} // namespace vboard::detail
