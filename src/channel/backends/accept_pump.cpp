#include "channel/backends/accept_pump.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

namespace nqw::channel {

namespace {
using Clock = std::chrono::steady_clock;

// Clients taken off one backlog before its loop hears of them: the loop
// starts handing on while the thread goes on accepting.
constexpr std::size_t kBatch = 256;
// A lasting accept failure (no descriptors left) is retried this often
// instead of spinning on a listener that stays readable.
constexpr auto kFailurePause = std::chrono::milliseconds(10);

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

// One pump's side of the thread. `m` guards all but the fields marked.
struct AcceptPump::Listener {
    int fd;
    std::size_t held_max;
    int ready_fd;
    std::mutex m;
    std::condition_variable idle;
    std::deque<Accepted> held;
    bool closed = false;  // the pump is going: accept nothing more
    bool busy = false;    // the thread is accepting on `fd`
    // The thread's own.
    Clock::time_point paused_until{};
    bool invalid = false;  // closed under the pump (POLLNVAL)

    Listener(int f, std::size_t max, int ready) : fd(f), held_max(max), ready_fd(ready) {}
    std::size_t room() const { return held.size() < held_max ? held_max - held.size() : 0; }
};

// The process's accept thread, shared by the pumps that hold it.
class AcceptPump::Thread {
public:
    static std::shared_ptr<Thread> acquire() {
        static std::mutex mu;
        static std::weak_ptr<Thread> current;
        std::lock_guard lock(mu);
        if (auto t = current.lock()) return t;
        auto t = std::make_shared<Thread>();
        current = t;
        return t;
    }

    Thread() : wake_fd_(make_eventfd()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            ::close(wake_fd_);
            throw;
        }
        // Named here rather than by the thread, so it bears the name by the
        // time the first pump exists.
        pthread_setname_np(thread_.native_handle(), "nqw-accept");
    }
    ~Thread() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        wake();
        thread_.join();
        ::close(wake_fd_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void add(std::shared_ptr<Listener> l) {
        {
            std::lock_guard lock(m_);
            listeners_.push_back(std::move(l));
        }
        wake();
    }
    void remove(const std::shared_ptr<Listener>& l) {
        {
            std::lock_guard lock(m_);
            listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
        }
        wake();
    }
    void wake() { bump(wake_fd_); }

private:
    void run();
    void accept_on(Listener& l);

    int wake_fd_;  // pumps wake the thread: one added or gone, room again, stop
    std::mutex m_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything it reads is built
};

void AcceptPump::Thread::run() {
    std::vector<std::shared_ptr<Listener>> watched;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            watched = listeners_;
        }
        // Full, paused and closed listeners are left out; the soonest end
        // of a pause bounds the wait.
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        const auto now = Clock::now();
        int timeout_ms = -1;
        for (const auto& l : watched) {
            bool watch;
            {
                std::lock_guard lock(l->m);
                watch = !l->closed && !l->invalid && l->room() > 0;
            }
            if (watch && l->paused_until > now) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(l->paused_until - now).count();
                timeout_ms = timeout_ms < 0 ? int(left) : std::min(timeout_ms, int(left));
                watch = false;
            }
            fds.push_back(pollfd{watch ? l->fd : -1, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            // Out of memory for the poll set: try again a little later.
            if (errno != EINTR) ::poll(nullptr, 0, int(kFailurePause.count()));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const short ev = fds[i + 1].revents;
            // The listener was closed under its pump: nothing more to accept.
            if (ev & POLLNVAL) watched[i]->invalid = true;
            else if (ev & (POLLIN | POLLERR | POLLHUP)) accept_on(*watched[i]);
        }
    }
}

// Takes what the listener's backlog holds, up to its room, and wakes its loop.
void AcceptPump::Thread::accept_on(Listener& l) {
    std::size_t room;
    {
        std::lock_guard lock(l.m);
        if (l.closed) return;
        room = std::min(l.room(), kBatch);
        l.busy = true;
    }
    std::vector<Accepted> batch;
    while (batch.size() < room) {
        const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            batch.push_back({fd, {}});
            continue;
        }
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;  // that client is gone; as asio does
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        batch.push_back({-1, std::error_code(e, std::system_category())});
        l.paused_until = Clock::now() + kFailurePause;
        break;
    }
    {
        std::lock_guard lock(l.m);
        l.held.insert(l.held.end(), batch.begin(), batch.end());
        // The pump closes its ready descriptor only once `busy` is clear.
        if (!batch.empty()) bump(l.ready_fd);
        l.busy = false;
    }
    l.idle.notify_all();
}

AcceptPump::AcceptPump(int listen_fd, std::size_t held_max, const asio::any_io_executor& ex)
    : ready_(adopt(ex, make_eventfd())),
      listener_(std::make_shared<Listener>(listen_fd, held_max == 0 ? 1 : held_max, ready_.native_handle())),
      thread_(Thread::acquire()) {
    thread_->add(listener_);
}

AcceptPump::~AcceptPump() {
    {
        std::unique_lock lock(listener_->m);
        listener_->closed = true;
        listener_->idle.wait(lock, [this] { return !listener_->busy; });
        for (const auto& a : listener_->held)
            if (a.fd >= 0) ::close(a.fd);
        listener_->held.clear();
    }
    thread_->remove(listener_);
}

std::optional<AcceptPump::Accepted> AcceptPump::try_take() {
    bool was_full;
    Accepted a;
    {
        std::lock_guard lock(listener_->m);
        if (listener_->held.empty()) return std::nullopt;
        was_full = listener_->room() == 0;
        a = listener_->held.front();
        listener_->held.pop_front();
    }
    // The thread stopped watching a full listener: there is room again.
    if (was_full) thread_->wake();
    return a;
}

asio::awaitable<void> AcceptPump::wait() {
    {
        std::lock_guard lock(listener_->m);
        if (!listener_->held.empty()) co_return;
    }
    // Completes at once when the thread wrote since the last read.
    co_await ready_.async_read_some(asio::buffer(&ready_count_, sizeof ready_count_), asio::use_awaitable);
}

}  // namespace nqw::channel
