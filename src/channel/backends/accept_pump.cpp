#include "channel/backends/accept_pump.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

namespace nqw::channel {

namespace {
// Clients taken off the backlog before the loop hears of them: the loop
// starts handing on while the pump goes on accepting.
constexpr std::size_t kBatch = 256;
// A lasting accept failure (no descriptors left) is retried this often
// instead of spinning on a listener that stays readable.
constexpr int kFailurePauseMs = 10;

int make_eventfd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    return fd;
}

// Adds one to an eventfd's counter. Fails only when the counter would
// overflow: a wake-up is pending anyway.
void bump(int eventfd) {
    const std::uint64_t one = 1;
    (void)!::write(eventfd, &one, sizeof one);
}

// Registers `fd` with the loop; the descriptor is closed if that fails.
asio::posix::stream_descriptor adopt(const asio::any_io_executor& ex, int fd) {
    try {
        return asio::posix::stream_descriptor(ex, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}
}  // namespace

AcceptPump::AcceptPump(int listen_fd, std::size_t held_max, const asio::any_io_executor& ex)
    : listen_fd_(listen_fd), held_max_(held_max == 0 ? 1 : held_max), ready_fd_(make_eventfd()), ready_(adopt(ex, ready_fd_)) {
    wake_fd_ = make_eventfd();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ::close(wake_fd_);
        throw;
    }
}

AcceptPump::~AcceptPump() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake_thread();
    thread_.join();
    for (const auto& a : held_)
        if (a.fd >= 0) ::close(a.fd);
    ::close(wake_fd_);
}

void AcceptPump::wake_thread() { bump(wake_fd_); }

std::optional<AcceptPump::Accepted> AcceptPump::try_take() {
    bool was_full;
    Accepted a;
    {
        std::lock_guard lock(m_);
        if (held_.empty()) return std::nullopt;
        was_full = held_.size() >= held_max_;
        a = held_.front();
        held_.pop_front();
    }
    // A full pump stopped watching the listener: there is room again.
    if (was_full) wake_thread();
    return a;
}

asio::awaitable<void> AcceptPump::wait() {
    {
        std::lock_guard lock(m_);
        if (!held_.empty()) co_return;
    }
    // Completes at once when the thread wrote since the last read.
    co_await ready_.async_read_some(asio::buffer(&ready_count_, sizeof ready_count_), asio::use_awaitable);
}

void AcceptPump::run() {
    pthread_setname_np(pthread_self(), "nqw-accept");
    bool paused = false;
    std::vector<Accepted> batch;
    for (;;) {
        std::size_t room;
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            room = held_.size() < held_max_ ? held_max_ - held_.size() : 0;
        }
        // While paused after a failure only the wake-up is watched.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {room > 0 && !paused ? listen_fd_ : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, paused ? kFailurePauseMs : -1);
        if (n < 0) {
            if (errno != EINTR) paused = true;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        // The listener was closed under the pump: nothing more to accept.
        if (fds[1].revents & POLLNVAL) return;
        if (paused) {
            if (n == 0) paused = false;  // the pause ran out: watch the listener again
            continue;
        }
        if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        batch.clear();
        while (batch.size() < room && batch.size() < kBatch) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                batch.push_back({fd, {}});
                continue;
            }
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;  // that client is gone; as asio does
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            batch.push_back({-1, std::error_code(e, std::system_category())});
            paused = true;
            break;
        }
        if (batch.empty()) continue;
        {
            std::lock_guard lock(m_);
            held_.insert(held_.end(), batch.begin(), batch.end());
        }
        bump(ready_fd_);
    }
}

}  // namespace nqw::channel
