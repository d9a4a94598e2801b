#include "webrtc/address_change_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nqw::webrtc {

namespace {
// A routing socket that hears of link and address changes (IPv4 and IPv6)
// in the calling thread's network namespace; -1 when it cannot be had.
int open_route_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads everything queued; true when anything was (an overrun counts: the
// changes it dropped are changes too).
bool drain_route_socket(int fd) {
    alignas(nlmsghdr) char buf[16 * 1024];
    bool changed = false;
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        return changed;
    }
}
}  // namespace

struct AddressChangeWatch::Subscriber {
    OnChange on_change;
};

// The process's watch thread, shared by the subscriptions that hold it.
class AddressChangeWatch::Thread {
public:
    // Nothing when no routing socket, wake-up or thread can be made.
    static std::shared_ptr<Thread> acquire() {
        static std::mutex mu;
        static std::weak_ptr<Thread> current;
        std::lock_guard lock(mu);
        if (auto t = current.lock()) return t;
        const int route = open_route_socket();
        if (route < 0) return nullptr;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            ::close(route);
            return nullptr;
        }
        std::shared_ptr<Thread> t;
        try {
            t = std::make_shared<Thread>(route, wake);
        } catch (const std::system_error&) {
            ::close(route);
            ::close(wake);
            return nullptr;
        }
        current = t;
        return t;
    }

    Thread(int route, int wake) : route_fd_(route), wake_fd_(wake), thread_([this] { run(); }) {
        pthread_setname_np(thread_.native_handle(), "nqw-netlink");
    }
    ~Thread() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
        ::close(route_fd_);
        ::close(wake_fd_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void add(std::shared_ptr<Subscriber> s) {
        std::lock_guard lock(m_);
        subscribers_.push_back(std::move(s));
    }
    // Once it returns, `s` is called no more: calls happen under `m_`.
    void remove(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard lock(m_);
        subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {route_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;  // EINTR; poll on two fds has no other failure here
            std::lock_guard lock(m_);
            if (stop_) return;
            if (!(fds[1].revents & POLLIN) || !drain_route_socket(route_fd_)) continue;
            for (const auto& s : subscribers_) s->on_change();
        }
    }

    int route_fd_;
    int wake_fd_;  // stop
    std::mutex m_;  // the two below, and every call of a subscriber
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything it reads is built
};

std::unique_ptr<AddressChangeWatch> AddressChangeWatch::subscribe(OnChange on_change) {
    auto thread = Thread::acquire();
    if (!thread) return nullptr;
    auto s = std::make_shared<Subscriber>(Subscriber{std::move(on_change)});
    thread->add(s);
    return std::unique_ptr<AddressChangeWatch>(new AddressChangeWatch(std::move(thread), std::move(s)));
}

AddressChangeWatch::AddressChangeWatch(std::shared_ptr<Thread> thread, std::shared_ptr<Subscriber> subscriber)
    : thread_(std::move(thread)), subscriber_(std::move(subscriber)) {}

AddressChangeWatch::~AddressChangeWatch() { thread_->remove(subscriber_); }

}  // namespace nqw::webrtc
