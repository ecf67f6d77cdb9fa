// The clients' channels (VboardWire.h): one Unix SOCKET_SEQPACKET connection
// per open descriptor on a device's node, served by one thread of ours with
// epoll, which also runs the completion timer. No GLib on this path: a call
// is one receive, its answer one send, under the bus's lock. A send never
// waits: what a client's full socket cannot take waits in its backlog, so a
// client that stops reading costs only itself.
#include "Core.h"

#include "VboardWire.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace vboard::detail {

class Transport {
public:
    Transport(Core& core, const std::string& path) : core_(core) {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        if (listen_ < 0 || path.size() >= sizeof un.sun_path) {
            throw std::runtime_error("vboard: cannot make the usbfs socket " + path);
        }
        std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        // Raw calls: no preload's wrapper is meant for these.
        if (::syscall(SYS_bind, listen_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
            ::syscall(SYS_listen, listen_, 128) != 0) {
            throw std::runtime_error("vboard: cannot listen on " + path + ": " +
                                     std::strerror(errno));
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            throw std::runtime_error(std::string("vboard: epoll_create1: ") + std::strerror(errno));
        }
        watch(listen_, &listen_, EPOLLIN);
        watch(core.timerFd(), &timerTag_, EPOLLIN);
        std::thread([this] { run(); }).detach();
    }

    // Under the lock.
    void send(Channel& c, std::vector<std::uint8_t> message) {
        if (c.fd < 0) {
            return;
        }
        if (c.backlog.empty() && trySend(c, message)) {
            return;
        }
        // A client of the preload waits for each answer, and its completions
        // are as many as its URBs: one that piles up this much reads nothing.
        if (c.backlog.size() >= MaxBacklog) {
            ::shutdown(c.fd, SHUT_RDWR); // the loop then drops it
            return;
        }
        c.backlog.push_back(std::move(message));
        if (!c.watchingOut) {
            c.watchingOut = true;
            modify(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        }
    }

private:
    static constexpr std::size_t MaxBacklog = 65536;

    void watch(int fd, void* tag, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = tag;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            throw std::runtime_error(std::string("vboard: epoll_ctl: ") + std::strerror(errno));
        }
    }

    void modify(Channel& c, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = &c;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
    }

    // False when the socket has no room now; a client gone drops it.
    static bool trySend(Channel& c, const std::vector<std::uint8_t>& message) {
        const ssize_t n = ::send(c.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &listen_) {
                    accept();
                } else if (tag == &timerTag_) {
                    std::uint64_t expirations = 0;
                    const ssize_t r = ::read(core_.timerFd(), &expirations, sizeof expirations);
                    (void)r;
                    Core::Guard guard(core_);
                    core_.expire();
                } else {
                    serve(*static_cast<Channel*>(tag), events[i].events);
                }
            }
        }
    }

    void accept() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            auto c = std::make_unique<Channel>();
            c->fd = fd;
            Channel* raw = c.get();
            {
                Core::Guard guard(core_);
                channels_.emplace(raw, std::move(c));
            }
            watch(fd, raw, EPOLLIN | EPOLLRDHUP);
        }
    }

    void serve(Channel& c, std::uint32_t events) {
        if ((events & EPOLLOUT) != 0) {
            Core::Guard guard(core_);
            while (!c.backlog.empty() && trySend(c, c.backlog.front())) {
                c.backlog.pop_front();
            }
            if (c.backlog.empty() && c.watchingOut) {
                c.watchingOut = false;
                modify(c, EPOLLIN | EPOLLRDHUP);
            }
        }
        // Its calls first: what a client sent before it closed still counts.
        for (int k = 0; k < 64; ++k) {
            const int got = receive(c);
            if (got < 0) {
                drop(c);
                return;
            }
            if (got == 0) {
                break;
            }
        }
        if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && !pending(c)) {
            drop(c);
        }
    }

    bool pending(const Channel& c) const {
        char b;
        return ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // 1: a call answered; 0: none waiting; -1: the channel is closed.
    int receive(Channel& c) {
        wire_call head{};
        iovec iov[2] = {{&head, sizeof head}, {buffer_.data(), buffer_.size()}};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0) {
            return -1;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        int passed = -1;
        for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS &&
                h->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&passed, CMSG_DATA(h), sizeof passed);
            }
        }
        if (static_cast<std::size_t>(n) < sizeof head || (m.msg_flags & MSG_TRUNC) != 0 ||
            head.len != static_cast<std::size_t>(n) - sizeof head) {
            if (passed >= 0) {
                ::close(passed);
            }
            return -1; // not our client's
        }
        Call call;
        call.kind = head.kind;
        call.request = static_cast<unsigned long>(head.request);
        call.tag = head.tag;
        call.arg.assign(buffer_.begin(), buffer_.begin() + head.len);
        Reply reply;
        Core::Guard guard(core_);
        c.answering = true;
        if (call.kind == WIRE_OPEN) {
            core_.open(c, std::string(call.arg.begin(), call.arg.end()), passed, reply);
        } else {
            if (passed >= 0) {
                ::close(passed);
            }
            core_.ioctl(c, call, reply);
        }
        c.answering = false;
        wire_record r{};
        r.kind = WIRE_ANSWER;
        r.result = static_cast<std::int32_t>(reply.result);
        r.error = reply.error;
        r.len = static_cast<std::uint32_t>(reply.out.size());
        std::vector<std::uint8_t> message(sizeof r + WIRE_ALIGN(r.len));
        std::memcpy(message.data(), &r, sizeof r);
        if (!reply.out.empty()) {
            std::memcpy(message.data() + sizeof r, reply.out.data(), reply.out.size());
        }
        message.insert(message.end(), c.held.begin(), c.held.end());
        c.held.clear();
        send(c, std::move(message));
        return 1;
    }

    void drop(Channel& c) {
        Core::Guard guard(core_);
        core_.closed(c);
        // Out of the set before the close: a copy of the descriptor, held by
        // a child between fork and exec, would keep it in with `c` gone.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        channels_.erase(&c);
    }

    Core& core_;
    int listen_ = -1;
    int epoll_ = -1;
    int timerTag_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(WIRE_MAX_MESSAGE);
    std::map<Channel*, std::unique_ptr<Channel>> channels_;
};

void Core::startTransport() {
    transport_ = new Transport(*this, root_ + WIRE_SOCKET);
}

void Core::send(Channel& c, std::vector<std::uint8_t> message) {
    transport_->send(c, std::move(message));
}

} // namespace vboard::detail
