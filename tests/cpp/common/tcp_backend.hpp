#pragma once
// A loopback TCP listener standing in for a backend; each accepted
// connection is served on a thread of its own, all joined before the
// destructor returns.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/loopback_port.hpp"

namespace nqw::test {

class TcpBackend {
public:
    // `tune`, when given, sets options on the listening socket that the
    // accepted connections inherit, before any connection can arrive.
    explicit TcpBackend(std::function<void(int fd)> serve, const std::function<void(int listen_fd)>& tune = {})
        : serve_(std::move(serve)) {
        const auto l = listen_loopback(256);
        fd_ = l.fd;
        port_ = l.port;
        if (tune) tune(fd_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // shut down
                std::lock_guard lk(mu_);
                served_.emplace_back([this, c] {
                    serve_(c);
                    ::close(c);
                });
            }
        });
    }
    ~TcpBackend() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard lk(mu_);
        for (auto& t : served_) t.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> served_;
};

}  // namespace nqw::test
