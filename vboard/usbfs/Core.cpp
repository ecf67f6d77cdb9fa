// The process's testbed: the boards and their faults, the events for the
// observer, and the timer that completes URBs when full-speed timing holds
// them back.
#include "Core.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

// The launcher checks --boards against the public figure; the bus enforces the hub's.
static_assert(vboard::VirtualBus::MaxBoards == vboard::usb::hub::Ports);

namespace vboard::detail {

namespace {

// Set by get() before it registers shutdown(), which takes no argument and so finds the bus
// through this pointer.
Core* instance = nullptr;

// Only the file's existence counts, so nothing is written. A marker already there stays as it is,
// and a failed open is ignored.
void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

} // namespace

// The buffer holds 63 characters and the terminator; longer text is cut there rather than
// overflowing.
std::string formatted(const char* fmt, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

Attachment::~Attachment() {
    if (nodeFd >= 0) {
        ::close(nodeFd);
    }
    for (auto& [channel, s] : sessions) {
        s.fifo.close();
    }
}

// The static's initializer runs once even when several threads make the first call. If it throws,
// the static stays unset and the next call tries again.
Core& Core::get() {
    static Core* core = [] {
        if (!preloaded()) {
            throw std::logic_error("vboard: this process does not run under the preload libraries; "
                                   "call vboard::ensurePreloaded() first in main()");
        }
        instance = new Core();
        std::atexit(&Core::shutdown);
        return instance;
    }();
    return *core;
}

// The root path comes first, since the uevents and the directories are built on it. The timer
// exists before the transport starts.
Core::Core() {
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    uevents_ = std::make_unique<Uevents>(root_);
    g_mkdir_with_parents((root_ + "/vboard/no-access").c_str(), 0755);
    for (const char* driver : {"usb/drivers/usb", "usb/drivers/usbfs", "usb/drivers/hub",
                               "platform/drivers/vboard_hcd"}) {
        g_mkdir_with_parents((root_ + "/sys/bus/" + driver).c_str(), 0755);
    }
    // A timerfd rather than a sleep: it wakes to the microsecond, where a
    // millisecond would add up to a frame to every transfer.
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) {
        throw std::runtime_error(std::string("vboard: timerfd_create: ") + std::strerror(errno));
    }
    Guard guard(*this);
    addRootHub();
    startTransport();
}

// Runs at exit. The slots are a fixed array, so unplugging inside the loop cannot invalidate the
// iteration. The root hub has no board and is passed over. Unplugging comes before the testbed
// goes.
void Core::shutdown() {
    Core& core = *instance;
    Guard guard(core);
    for (auto& a : core.byAddress_) {
        if (a && !a->gone && a->board) {
            core.unplug(*a->board);
        }
    }
    // Removes the testbed directory.
    g_object_unref(core.testbed_);
    core.testbed_ = nullptr;
}

namespace {
// Per thread, so that waitForDeliveries can tell a call made from inside an observer from one made
// by another thread.
thread_local int deliveringHere = 0; // depth of observer calls on this thread
}

// Observers run with the mutex released, so one may call back into the bus without deadlock. With
// nothing queued, the lock is simply released by its own destructor.
Core::Guard::~Guard() {
    if (core_.events_.empty()) {
        return;
    }
    // The batch becomes local under the lock; events queued by others during delivery go to a
    // later Guard's batch.
    auto events = std::move(core_.events_);
    core_.events_.clear();
    lock_.unlock();
    ++deliveringHere;
    for (auto& [observer, event] : events) {
        try {
            (*observer)(event);
        } catch (...) {
            // An observer's failure must not take the bus down with it.
        }
    }
    --deliveringHere;
    // The references go under the lock, so that a waiting setObserver sees
    // the count and the wake-up in order.
    lock_.lock();
    events.clear();
    lock_.unlock();
    core_.delivered_.notify_all();
}

// The caller must have taken `previous` out of the slot already. Passed by value, it is then the
// one reference left once no batch holds the observer: with two events still in delivery the count
// is 3, and the wait ends at 1.
void Core::waitForDeliveries(std::unique_lock<std::mutex>& lock, ObserverRef previous) {
    if (!previous || deliveringHere > 0) {
        return;
    }
    // The slot no longer holds it, so every other reference is a batch in
    // delivery; new events go to the new observer.
    delivered_.wait(lock, [&] { return previous.use_count() == 1; });
}

// The event keeps its own reference to the observer, so replacing the observer later does not
// redirect it. With no observer set, the event is dropped.
void Core::queue(const BoardState& board, Event event) {
    ObserverRef observer = board.observer ? *board.observer : nullptr;
    if (observer && *observer) {
        event.board = board.index;
        events_.emplace_back(std::move(observer), std::move(event));
    }
}

// Takes the lowest free port, counted from 1: with ports 1 and 3 in use the board gets port 2 and
// serial VB0002. The list grows only when it has no gap, up to the hub's port count.
std::shared_ptr<BoardState> Core::newBoard(int index, FirmwareVersion version,
                                           std::shared_ptr<ObserverRef> observer) {
    auto free = std::find(portsInUse_.begin(), portsInUse_.end(), false);
    if (free == portsInUse_.end() && portsInUse_.size() >= std::size_t{usb::hub::Ports}) {
        throw std::length_error("vboard: all " + std::to_string(usb::hub::Ports) +
                                " ports of the virtual root hub are taken");
    }
    int port = static_cast<int>(free - portsInUse_.begin()) + 1;
    if (free == portsInUse_.end()) {
        portsInUse_.push_back(true);
    } else {
        *free = true;
    }
    auto b = std::make_shared<BoardState>();
    b->index = index;
    b->port = port;
    char serial[16];
    std::snprintf(serial, sizeof serial, "VB%04d", port);
    b->serial = serial;
    b->firmware.setVersion(version);
    b->observer = std::move(observer);
    return b;
}

void Core::releaseBoard(BoardState& board) {
    unplug(board);
    portsInUse_[static_cast<std::size_t>(board.port - 1)] = false;
}

// On bus 99, address 5 gives 099-005, or 099-005.once for a single refusal.
std::string Core::markerPath(const Attachment& a, bool once) const {
    return root_ + "/vboard/no-access/" + formatted("%03d-%03d", Bus, a.address) +
           (once ? ".once" : "");
}

// The preload shim refuses an open while a marker names the node; it deletes a
// ".once" marker as it refuses.
void Core::writeAccessMarkers(BoardState& b) {
    // Markers are named by device address, which an unplugged board lacks. The mode itself stays
    // in `faults`.
    if (!b.attachment) {
        return;
    }
    const std::string always = markerPath(*b.attachment, false);
    const std::string once = markerPath(*b.attachment, true);
    ::unlink(always.c_str());
    ::unlink(once.c_str());
    switch (b.faults.mode(Fault::NoAccess)) {
    case FaultMode::Always:
        touch(always);
        break;
    case FaultMode::Once:
        touch(once);
        break;
    case FaultMode::Off:
        break;
    }
}

// The marker's disappearance is how the bus learns that a single refusal was used up; fault()
// calls this before it reads the mode.
void Core::syncAccessFault(BoardState& b) {
    if (b.attachment && b.faults.mode(Fault::NoAccess) == FaultMode::Once &&
        !exists(markerPath(*b.attachment, true))) {
        b.faults.set(Fault::NoAccess, FaultMode::Off);
    }
}

void Core::setFault(BoardState& b, Fault fault, FaultMode mode) {
    b.faults.set(fault, mode);
    if (fault == Fault::NoAccess) {
        writeAccessMarkers(b);
    }
}

FaultMode Core::fault(BoardState& b, Fault fault) {
    if (fault == Fault::NoAccess) {
        syncAccessFault(b);
    }
    return b.faults.mode(fault);
}

void Core::clearFaults(BoardState& b) {
    b.faults.clear();
    writeAccessMarkers(b);
}

// The schedule counts from `origin_`, so the time is converted to an offset and back. A time
// before the origin counts as the origin.
Clock::time_point Core::bookPacket(Clock::time_point earliest) {
    if (timing_ == Timing::Fast) {
        return earliest;
    }
    return origin_ + frames_.send(std::chrono::duration_cast<FrameSchedule::Duration>(
                         std::max(earliest, origin_) - origin_));
}

// Unlike bookPacket, this only computes a time and reserves nothing in the schedule.
Clock::time_point Core::replyReady(Clock::time_point received) const {
    if (timing_ == Timing::Fast) {
        return received;
    }
    return origin_ + FrameSchedule::nextFrame(
                         std::chrono::duration_cast<FrameSchedule::Duration>(received - origin_));
}

// The timer only ever moves earlier: armed for 5 ms, a request for 8 ms is ignored and one for 3
// ms replaces it. The later URB is not lost, because expire() looks for the next due time.
void Core::armTimer(Clock::time_point due) {
    if (due >= timerDue_) {
        return;
    }
    timerDue_ = due;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
        when.it_value.tv_nsec = 1; // zero would disarm it
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Completes what is due and re-arms for the earliest URB left. Due URBs are moved out first, so
// complete() runs with no iterator into `delayed` in use.
void Core::expire() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    auto visit = [&](Attachment& a) {
        for (auto& [channel, s] : a.sessions) {
            std::vector<Urb> due;
            for (auto it = s.delayed.begin(); it != s.delayed.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = s.delayed.erase(it);
                } else {
                    next = std::min(next, it->due);
                    ++it;
                }
            }
            for (Urb& u : due) {
                complete(a, s, std::move(u));
            }
        }
    };
    for (auto& a : byAddress_) {
        if (a) {
            visit(*a);
        }
    }
    // Must be reset before re-arming: armTimer ignores a time not earlier than this one, and the
    // old value has already passed.
    timerDue_ = Clock::time_point::max();
    if (next != Clock::time_point::max()) {
        armTimer(next);
    }
}

} // namespace vboard::detail
