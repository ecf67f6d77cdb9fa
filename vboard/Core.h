// Internal to vboard_testbed: the process's testbed and the usbfs emulation of
// every board plugged into it. One mutex guards all of it; the usbfs handlers
// run on the testbed's worker thread, the VirtualBus calls on any thread.
#pragma once

#include "Faults.h"
#include "Firmware.h"
#include "VirtualBus.h"

#include <umockdev.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vboard::detail {

struct Attachment;

// What the bus's observer is; shared so that events queued under the lock
// still reach the observer that was current when they happened.
using ObserverRef = std::shared_ptr<const Observer>;

struct BoardState : std::enable_shared_from_this<BoardState> {
    int index = 0; // on its VirtualBus
    int port = 0;  // on the process's bus: its sysfs name and its serial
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
    std::uint64_t seq = 0;

    Urb() = default;
    Urb(Urb&& o) noexcept { *this = std::move(o); }
    Urb& operator=(Urb&& o) noexcept;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb();
    std::uint8_t* data() const { return buffer != nullptr ? buffer->data : nullptr; }
};

// One open file descriptor on a board's node.
struct Session {
    UMockdevIoctlClient* client = nullptr; // our reference
    std::deque<Urb> pending;               // IN URBs waiting for data
    std::deque<Urb> completed;             // waiting to be reaped
    bool parked = false;                   // a blocking REAPURB waits for a completion
    std::size_t readOffset = 0;            // read() on the node yields the descriptors
    int retries = 0;                       // of a request waiting for a claim to go
};

// One plugging-in of a board: its device address, node and usbfs state. It
// outlives the unplug while clients still hold the node open.
struct Attachment : std::enable_shared_from_this<Attachment> {
    std::shared_ptr<BoardState> board;
    int address = 0;
    std::string node;    // /dev/bus/usb/BBB/DDD
    std::string syspath; // /sys/devices/usbB/B-P
    std::string fifoPath;
    // The node is a FIFO so that poll() on it, which libusb waits in, tells
    // the truth: filled it is not writable; drained it is (POLLOUT), which is
    // how usbfs says a URB can be reaped.
    int fifo = -1;
    bool fifoReady = false;
    UMockdevIoctlBase* handler = nullptr; // our reference
    bool gone = false;
    bool dying = false; // a Gone fault fired: the board vanishes at the next transfer
    bool haltOut = false;
    bool haltIn = false;
    std::deque<std::vector<std::uint8_t>> inPackets;
    std::map<UMockdevIoctlClient*, Session> sessions;
    UMockdevIoctlClient* claimedBy = nullptr;
    std::uint64_t nextSeq = 0;

    ~Attachment();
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

    void queue(const BoardState& board, Event event);
    void unrefLater(gpointer object) { garbage_.push_back(object); }

    // Takes the lock and, at its end, delivers the events queued under it and
    // drops the references let go under it, both outside the lock.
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
    bool read(Attachment& a, UMockdevIoctlClient* client);
    void connected(Attachment& a, UMockdevIoctlClient* client);
    void vanished(Attachment& a, UMockdevIoctlClient* client);
    void sweep(Attachment& a);
    void serviceParked(Attachment& a);
    void noteWorker();

private:
    Core();
    static void shutdown();

    Session& session(Attachment& a, UMockdevIoctlClient* client);
    int takeAddress();
    void detach(Attachment& a);
    void writeAccessMarkers(BoardState& board);
    void syncAccessFault(BoardState& board);
    std::string markerPath(const Attachment& a, bool once) const;

    bool submit(Attachment& a, Session& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    bool claimOrRetry(Attachment& a, Session& s, UMockdevIoctlClient* client);
    void control(Attachment& a, Urb& urb);
    void bulkOut(Attachment& a, Urb& urb);
    void bulkIn(Attachment& a, Session& s, Urb urb);
    void deliverPacket(Attachment& a, std::vector<std::uint8_t> packet);
    void fillIn(Attachment& a);
    void failPendingIn(Attachment& a, int status);
    void reap(Session& s, UMockdevIoctlData* arg);
    void updateFifo(Attachment& a);
    void closeFifo(Attachment& a);
    void postService(const std::shared_ptr<Attachment>& a);
    void vanish(Attachment& a);

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    GMainContext* worker_ = nullptr;
    std::array<std::shared_ptr<Attachment>, 128> byAddress_{};
    int lastAddress_ = 1;
    std::vector<bool> portsInUse_;
    std::vector<std::pair<ObserverRef, Event>> events_;
    std::vector<gpointer> garbage_;
};

} // namespace vboard::detail
