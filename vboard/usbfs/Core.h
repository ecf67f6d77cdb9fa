// Internal to vboard_testbed: the process's testbed and the usbfs emulation of
// every device on its bus, the root hub and the boards. One mutex guards all
// of it; the usbfs handlers run on the worker threads of the testbeds that
// host the nodes (a board's always on the same one), the VirtualBus calls on
// any thread. The members are defined by concern:
//   Core.cpp    the testbed, boards, faults, events and the completion timer
//   Bus.cpp     plugging, device addresses and the sysfs tree
//   Usbfs.cpp   the node's ioctls, sessions, URBs and its FIFO
//   Requests.cpp  control requests, the board's and the root hub's
//   Endpoint.cpp  endpoint 1: the firmware, its reply buffers, the frames
//   Claims.cpp  who holds interface 0, explicitly or by using it
//   Capture.cpp what the bus carries, as usbmon records it (startCapture)
#pragma once

#include "Enumeration.h"
#include "Faults.h"
#include "Firmware.h"
#include "Frames.h"
#include "PcapWriter.h"
#include "PingPong.h"
#include "UsbDescriptors.h"
#include "VirtualBus.h"

#include <umockdev.h>

#include <array>
#include <chrono>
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

// One submitted URB: the client's struct usbdevfs_urb and its buffer, resolved
// into local copies that umockdev writes back when the URB is reaped.
struct Urb {
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr; // nullptr for a zero-length buffer
    unsigned long address = 0;           // the client's pointer, as DISCARDURB names it
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    unsigned flags = 0;
    int length = 0;
    int actual = 0;
    int status = 0;
    int sent = 0; // OUT: packets the board has taken
    std::uint64_t seq = 0;
    Clock::time_point due{}; // full-speed timing: not done before the frame it ends in

    Urb() = default;
    Urb(Urb&& o) noexcept { *this = std::move(o); }
    Urb& operator=(Urb&& o) noexcept;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb();
    std::uint8_t* data() const { return buffer != nullptr ? buffer->data : nullptr; }
};

// A pipe that polls writable (POLLOUT) while a URB can be reaped, which is
// what usbfs's poll says: drained then, filled otherwise.
struct ReadyFifo {
    int fd = -1;
    bool ready = true;    // as it is made, empty
    std::size_t room = 0; // what fills it, F_SETPIPE_SZ's answer; 0: write until full
    void adopt(int pipe); // sizes it; empty
    void set(bool ready);
    void closeFilled(); // left full, it never polls writable for a client still holding it
};

// One open file descriptor on a device's node.
struct Session {
    UMockdevIoctlClient* client = nullptr; // our reference
    std::deque<Urb> pending;               // IN URBs waiting for data
    std::deque<Urb> outPending;            // OUT URBs the board NAKs: its reply buffers are full
    std::deque<Urb> delayed;               // done, but not before their `due` time
    std::deque<Urb> completed;             // waiting to be reaped
    bool parked = false;                   // a blocking REAPURB waits for a completion
    std::size_t readOffset = 0;            // read() on the node yields the descriptors
    int rechecks = 0;                      // of a claim waiting for closes to be noticed
    bool privilegesDropped = false;        // USBDEVFS_DROP_PRIVILEGES
    // The descriptor's own FIFO (VboardIoctl.h), none while it polls the
    // node's, and the folder of the client's link to it.
    ReadyFifo fifo;
    std::string fifoLinks;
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
    std::string fifoPath;
    // The node is a FIFO so that poll() on it, which libusb waits in, tells
    // the truth: filled it is not writable; drained it is (POLLOUT), which is
    // how usbfs says a URB can be reaped.
    ReadyFifo fifo;
    UMockdevIoctlBase* handler = nullptr; // our reference
    UMockdevTestbed* host = nullptr;      // whose worker thread serves the node
    GMainContext* worker = nullptr;       // that thread's, once it has spoken
    bool gone = false;
    bool dying = false; // a Gone fault fired: the board vanishes at the next transfer
    bool haltOut = false;
    bool haltIn = false;
    bool configured = true;       // as the host set it (sysfs, interfaces, usbfs)
    bool deviceConfigured = true; // as the board knows it; a raw request changes only this
    PingPong replies;             // ready: full-speed timing, the frame after its command's
    std::map<UMockdevIoctlClient*, Session> sessions;
    UMockdevIoctlClient* claimedBy = nullptr;
    std::uint64_t nextSeq = 0;

    bool rootHub() const { return !board; }
    ~Attachment();
};

// An attachment and one of its clients, both referenced, for a GLib source.
struct ClientRef {
    std::shared_ptr<Attachment> attachment;
    UMockdevIoctlClient* client;
    static gpointer make(Attachment& a, UMockdevIoctlClient* client);
    static void drop(gpointer data); // a GDestroyNotify
};

class Core {
public:
    static constexpr int Bus = 99; // far from the real buses, whose nodes umockdev falls back to
    static constexpr std::size_t MaxLogged = 100000;

    // The process's testbed, created on first use. Throws std::logic_error
    // when the process is not preloaded.
    static Core& get();

    std::mutex mutex;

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

    void queue(const BoardState& board, Event event);
    // Records every URB of every device on the bus into `path` from now on.
    // False, with *error set, when the file cannot be created.
    bool startCapture(const std::string& path, std::string* error);
    bool startCapture(std::FILE* file, const std::string& name, std::string* error); // takes `file`
    void unrefLater(gpointer object) { garbage_.push_back(object); }
    // Answers the client's request once the lock is let go: umockdev writes
    // the client's memory and wakes it then, and no other board's worker
    // waits for that.
    void answer(UMockdevIoctlClient* client, long result, int error) {
        answers_.push_back(
            {static_cast<UMockdevIoctlClient*>(g_object_ref(client)), result, error});
    }

    // Takes the lock and, at its end, sends the answers, delivers the events
    // queued under it and drops the references let go under it, all outside
    // the lock.
    class Guard {
    public:
        explicit Guard(Core& core) : core_(core), lock_(core.mutex) {}
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Core& core_;
        std::unique_lock<std::mutex> lock_;
    };

    // usbfs, on the worker thread, under the lock.
    bool ioctl(Attachment& a, UMockdevIoctlClient* client);
    // A REAPURBNDELAY with nothing done, answered EAGAIN; false for any other.
    bool nothingToReap(Attachment& a, UMockdevIoctlClient* client);
    bool read(Attachment& a, UMockdevIoctlClient* client);
    void connected(Attachment& a, UMockdevIoctlClient* client);
    void vanished(Attachment& a, UMockdevIoctlClient* client);
    void sweep(Attachment& a);
    // The watch of `worker`'s sessions; false once it has none left.
    bool sweepWatched(GMainContext* worker);
    void serviceParked(Attachment& a);
    void noteWorker(Attachment& a);
    void expire(); // the completion timer fired

private:
    Core();
    static void shutdown();

    // Core.cpp
    void writeAccessMarkers(BoardState& board);
    void syncAccessFault(BoardState& board);
    std::string markerPath(const Attachment& a, bool once) const;
    void armTimer(Clock::time_point due);
    // When a packet booked now goes on the wire; now itself with fast timing.
    Clock::time_point bookPacket(Clock::time_point earliest);
    Clock::time_point replyReady(Clock::time_point received) const;

    // Bus.cpp
    void addRootHub();
    int takeAddress();
    void detach(Attachment& a);
    void makeNode(Attachment& a, int minor);
    void addRecords(const std::string& records, const std::string& what);
    std::string boardRecords(const Attachment& a, int minor) const;
    std::string interfaceRecord(const Attachment& a) const;
    void setConfigured(Attachment& a, bool configured);
    void linkInterfaceDriver(Attachment& a, bool claimed);

    // Usbfs.cpp, Requests.cpp, Endpoint.cpp
    Session& session(Attachment& a, UMockdevIoctlClient* client);
    bool submit(Attachment& a, Session& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(Attachment& a, Urb& urb);
    bool boardRequest(Attachment& a, const usb::Setup& su, std::vector<std::uint8_t>& reply);
    bool hubRequest(Attachment& a, const usb::Setup& su, std::vector<std::uint8_t>& reply);
    void bulkOut(Attachment& a, Session& s, Urb urb);
    void bulkIn(Attachment& a, Session& s, Urb urb);
    void deliverPacket(Attachment& a, std::vector<std::uint8_t> packet, Clock::time_point at);
    void service(Attachment& a);
    bool pumpOut(Attachment& a);
    bool fillIn(Attachment& a);
    void dropReplies(Attachment& a);
    void finish(Session& s, Urb urb);
    void failPendingIn(Attachment& a, int status);
    void failPendingOut(Attachment& a, int status);
    void killBulk(Session& s);
    void reap(Attachment& a, Session& s, UMockdevIoctlData* arg);

    // Capture.cpp: a URB as it is submitted and as it is reaped; the
    // enumeration of a board plugged in, and the descriptor read of the hub
    // driver after a reset.
    void recordSubmitted(const Attachment& a, const Urb& urb);
    void recordCompleted(const Attachment& a, const Urb& urb);
    void recordPlug(Attachment& a);
    void recordPlugged();
    void recordReset(Attachment& a);
    Capture::RecordSink kernelRecords();
    Capture::DeviceAnswer descriptorsOf(Attachment& a);
    void updateFifo(Attachment& a);
    void closeFifo(Attachment& a);
    void takeFifo(Session& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void postService(const std::shared_ptr<Attachment>& a);
    void vanish(Attachment& a);

    // Claims.cpp
    // 0 when `client` holds interface `ifno`, taking it when it is free; else
    // the errno to answer, or Deferred when the request is asked again once
    // the worker had a chance to notice descriptors closed meanwhile.
    static constexpr int Deferred = -1;
    int takeInterface(Attachment& a, Session& s, UMockdevIoctlClient* client, unsigned ifno);
    int releaseInterface(Attachment& a, UMockdevIoctlClient* client, unsigned ifno);
    // What usbfs checks of a control request's recipient, claiming as it does.
    int checkRecipient(Attachment& a, Session& s, UMockdevIoctlClient* client,
                       std::uint8_t requestType, std::uint16_t index);
    void setHolder(Attachment& a, UMockdevIoctlClient* client);

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    GMainContext* worker_ = nullptr; // the first worker that spoke: the timer's
    // Testbeds of their own for the boards' nodes, each for its worker thread:
    // umockdev serves all the nodes of a testbed on one thread, one request
    // after another, so the boards spread over these are served side by side.
    std::vector<UMockdevTestbed*> hosts_;
    // Each worker's nodes that have sessions, swept by one timer of its own.
    struct Watch {
        GMainContext* worker;
        std::vector<std::weak_ptr<Attachment>> attachments;
        bool armed;
    };
    std::vector<Watch> watches_;
    UMockdevTestbed* hostFor(const Attachment& a) const;
    // Where clients look for the socket of the node's handler.
    std::string hostLink(const Attachment& a) const { return root_ + "/ioctl" + a.node; }
    std::shared_ptr<Attachment> rootHub_;
    std::uint16_t hubBcd_ = 0; // the kernel's release, as its root hubs carry it
    std::string hubManufacturer_;
    std::array<std::shared_ptr<Attachment>, 128> byAddress_{};
    int lastAddress_ = 1;
    std::vector<bool> portsInUse_;
    std::vector<std::pair<ObserverRef, Event>> events_;
    std::vector<gpointer> garbage_;
    struct Answer {
        UMockdevIoctlClient* client;
        long result;
        int error;
    };
    std::vector<Answer> answers_;
    Timing timing_ = Timing::Fast;
    FrameSchedule frames_;
    Clock::time_point origin_ = Clock::now();
    int timerFd_ = -1;
    Clock::time_point timerDue_ = Clock::time_point::max();
    std::unique_ptr<Capture::PcapWriter> capture_;
    std::uint64_t resetIds_ = 0;
};

} // namespace vboard::detail
