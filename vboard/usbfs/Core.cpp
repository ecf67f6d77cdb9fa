// The process's testbed: the boards and their faults, the events for the
// observer, and the timer that completes URBs when full-speed timing holds
// them back.
#include "Core.h"

#include <glib-unix.h>
#include <sched.h>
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

Core* instance = nullptr;

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

gboolean onTimer(gint fd, GIOCondition, gpointer) {
    std::uint64_t expirations = 0;
    ssize_t ignored = ::read(fd, &expirations, sizeof expirations);
    (void)ignored;
    Core& core = Core::get();
    Core::Guard guard(core);
    core.expire();
    return G_SOURCE_CONTINUE;
}

} // namespace

std::string formatted(const char* fmt, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

Urb& Urb::operator=(Urb&& o) noexcept {
    if (this != &o) {
        this->~Urb();
        urb = std::exchange(o.urb, nullptr);
        buffer = std::exchange(o.buffer, nullptr);
        address = o.address;
        type = o.type;
        endpoint = o.endpoint;
        flags = o.flags;
        length = o.length;
        actual = o.actual;
        status = o.status;
        sent = o.sent;
        seq = o.seq;
        due = o.due;
    }
    return *this;
}

Urb::~Urb() {
    if (buffer != nullptr) {
        g_object_unref(buffer);
        buffer = nullptr;
    }
    if (urb != nullptr) {
        g_object_unref(urb);
        urb = nullptr;
    }
}

Attachment::~Attachment() {
    if (fifo.fd >= 0) {
        ::close(fifo.fd);
    }
    if (worker != nullptr) {
        g_main_context_unref(worker);
    }
    for (auto& [client, s] : sessions) {
        if (s.fifo.fd >= 0) {
            ::close(s.fifo.fd);
        }
    }
}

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

Core::Core() {
    // One per CPU this process may run on: more threads would only take
    // turns. Each sets UMOCKDEV_DIR, which must end naming the bus's own
    // testbed; and only now, as the process starts, is nothing else reading it.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    const int hosts = std::clamp(usable, 1, VirtualBus::MaxBoards);
    for (int i = 0; i < hosts; ++i) {
        hosts_.push_back(umockdev_testbed_new());
    }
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
    Guard guard(*this);
    addRootHub();
}

void Core::shutdown() {
    Core& core = *instance;
    Guard guard(core);
    for (auto& a : core.byAddress_) {
        if (a && !a->gone && a->board) {
            core.unplug(*a->board);
        }
    }
    // Removes the testbed directories and stops the worker threads.
    for (UMockdevTestbed* host : core.hosts_) {
        g_object_unref(host);
    }
    core.hosts_.clear();
    g_object_unref(core.testbed_);
    core.testbed_ = nullptr;
}

Core::Guard::~Guard() {
    auto answers = std::move(core_.answers_);
    core_.answers_.clear();
    auto events = std::move(core_.events_);
    core_.events_.clear();
    auto garbage = std::move(core_.garbage_);
    core_.garbage_.clear();
    lock_.unlock();
    for (const Answer& a : answers) {
        umockdev_ioctl_client_complete(a.client, a.result, a.error);
        g_object_unref(a.client);
    }
    for (gpointer object : garbage) {
        g_object_unref(object);
    }
    for (auto& [observer, event] : events) {
        try {
            (*observer)(event);
        } catch (...) {
            // An observer's failure must not take the bus down with it.
        }
    }
}

void Core::noteWorker(Attachment& a) {
    if (a.worker == nullptr) {
        a.worker = g_main_context_ref(g_main_context_get_thread_default());
    }
    if (worker_ == nullptr) {
        worker_ = g_main_context_ref(a.worker);
    }
}

UMockdevTestbed* Core::hostFor(const Attachment& a) const {
    if (a.rootHub() || hosts_.empty()) {
        return testbed_;
    }
    return hosts_[static_cast<std::size_t>(a.board->port - 1) % hosts_.size()];
}

void Core::queue(const BoardState& board, Event event) {
    ObserverRef observer = board.observer ? *board.observer : nullptr;
    if (observer && *observer) {
        event.board = board.index;
        events_.emplace_back(std::move(observer), std::move(event));
    }
}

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

std::string Core::markerPath(const Attachment& a, bool once) const {
    return root_ + "/vboard/no-access/" + formatted("%03d-%03d", Bus, a.address) +
           (once ? ".once" : "");
}

// The preload shim refuses an open while a marker names the node; it deletes a
// ".once" marker as it refuses.
void Core::writeAccessMarkers(BoardState& b) {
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

Clock::time_point Core::bookPacket(Clock::time_point earliest) {
    if (timing_ == Timing::Fast) {
        return earliest;
    }
    return origin_ + frames_.send(std::chrono::duration_cast<FrameSchedule::Duration>(
                         std::max(earliest, origin_) - origin_));
}

Clock::time_point Core::replyReady(Clock::time_point received) const {
    if (timing_ == Timing::Fast) {
        return received;
    }
    return origin_ + FrameSchedule::nextFrame(
                         std::chrono::duration_cast<FrameSchedule::Duration>(received - origin_));
}

// A timerfd rather than a GLib timeout: those wake in whole milliseconds,
// which would add up to a frame to every transfer.
void Core::armTimer(Clock::time_point due) {
    if (worker_ == nullptr) {
        return;
    }
    if (timerFd_ < 0) {
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd_ < 0) {
            throw std::runtime_error(std::string("vboard: timerfd_create: ") +
                                     std::strerror(errno));
        }
        GSource* source = g_unix_fd_source_new(timerFd_, G_IO_IN);
        g_source_set_callback(source, G_SOURCE_FUNC(onTimer), nullptr, nullptr);
        g_source_attach(source, worker_);
        g_source_unref(source);
    }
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

void Core::expire() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    auto visit = [&](Attachment& a) {
        bool moved = false;
        for (auto& [client, s] : a.sessions) {
            for (auto it = s.delayed.begin(); it != s.delayed.end();) {
                if (it->due <= now) {
                    s.completed.push_back(std::move(*it));
                    it = s.delayed.erase(it);
                    moved = true;
                } else {
                    next = std::min(next, it->due);
                    ++it;
                }
            }
        }
        if (moved) {
            serviceParked(a);
        }
    };
    for (auto& a : byAddress_) {
        if (a) {
            visit(*a);
        }
    }
    timerDue_ = Clock::time_point::max();
    if (next != Clock::time_point::max()) {
        armTimer(next);
    }
}

} // namespace vboard::detail
