#pragma once
// A plain loopback UDP socket outside the stack: the far end of the stack's
// sockets in the stack layer's own tests.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtc_base/socket_address.h"

namespace nqw::webrtc::stack::test {

class PlainUdp {
public:
    PlainUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PlainUdp() { ::close(fd_); }
    rtc::SocketAddress address() const { return rtc::SocketAddress("127.0.0.1", port_); }
    // Every datagram until none came for `quiet_ms`.
    std::vector<std::string> drain(int quiet_ms = 300) {
        std::vector<std::string> got;
        std::vector<char> buf(70000);
        for (int i = 0; i < 100000; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) != 1) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) break;
            got.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return got;
    }
    void send_to(const rtc::SocketAddress& to, const std::string& d) {
        sockaddr_storage s{};
        socklen_t len = static_cast<socklen_t>(to.ToSockAddrStorage(&s));
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace nqw::webrtc::stack::test
