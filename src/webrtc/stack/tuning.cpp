#include "webrtc/stack/tuning.hpp"

#include <sys/socket.h>

#include <memory>

#include "rtc_base/async_socket.h"
#include "rtc_base/physical_socket_server.h"

namespace nqw::webrtc::stack {
namespace {

// Asks for `bytes` of kernel buffer; SO_*BUFFORCE passes the system cap
// (net.core.rmem_max / wmem_max) where the process may do that.
void set_buffer(int fd, int force_opt, int opt, int bytes) {
    if (bytes <= 0) return;
    if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
    (void)setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

// A UDP socket without the system calls per datagram that data channels do
// not need: the receive timestamp (an ioctl after every datagram; -1 is the
// stack's own "unknown"), the local address (getsockname on every send;
// fixed once the socket is bound) and one poll per datagram (a read event
// drains up to kReadBatch datagrams already queued).
class LeanUdpSocket : public rtc::AsyncSocketAdapter {
public:
    static constexpr int kReadBatch = 16;
    using rtc::AsyncSocketAdapter::AsyncSocketAdapter;
    ~LeanUdpSocket() override { *alive_ = false; }

    int Recv(void* pv, size_t cb, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        return note(rtc::AsyncSocketAdapter::Recv(pv, cb, nullptr));
    }
    int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        return note(rtc::AsyncSocketAdapter::RecvFrom(pv, cb, paddr, nullptr));
    }
    rtc::SocketAddress GetLocalAddress() const override {
        if (!local_.IsNil()) return local_;
        rtc::SocketAddress a = rtc::AsyncSocketAdapter::GetLocalAddress();
        if (a.port() != 0) local_ = a;
        return a;
    }
    int Bind(const rtc::SocketAddress& addr) override {
        local_.Clear();
        return rtc::AsyncSocketAdapter::Bind(addr);
    }
    int Connect(const rtc::SocketAddress& addr) override {  // may pick another local address
        local_.Clear();
        return rtc::AsyncSocketAdapter::Connect(addr);
    }
    int Close() override {
        local_.Clear();
        return rtc::AsyncSocketAdapter::Close();
    }

protected:
    void OnReadEvent(rtc::Socket*) override {
        // A reader may close and free this socket from inside the signal.
        auto alive = alive_;
        for (int i = 0; i < kReadBatch; ++i) {
            got_datagram_ = false;
            SignalReadEvent(this);
            if (!*alive || !got_datagram_) return;
        }
    }

private:
    int note(int r) {
        got_datagram_ = r >= 0;
        return r;
    }
    mutable rtc::SocketAddress local_;
    bool got_datagram_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Wraps the network thread's socket server so each UDP socket it makes
// gets the configured buffers. Loss at the receiving socket's buffer costs
// far more (SCTP retransmission, window halving) than the memory.
class BufferedSocketFactory : public rtc::SocketFactory {
public:
    BufferedSocketFactory(rtc::SocketFactory* inner, int receive_bytes, int send_bytes, bool lean)
        : inner_(inner), receive_(receive_bytes), send_(send_bytes), lean_(lean) {}

    rtc::Socket* CreateSocket(int family, int type) override {
        rtc::Socket* s = inner_->CreateSocket(family, type);
        if (!s || type != SOCK_DGRAM) return s;
        if (auto* d = dynamic_cast<rtc::SocketDispatcher*>(s)) {
            int fd = d->GetDescriptor();
            set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, receive_);
            set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, send_);
        } else {
            if (receive_ > 0) s->SetOption(rtc::Socket::OPT_RCVBUF, receive_);
            if (send_ > 0) s->SetOption(rtc::Socket::OPT_SNDBUF, send_);
        }
        if (lean_) return new LeanUdpSocket(s);
        return s;
    }

private:
    rtc::SocketFactory* inner_;
    int receive_, send_;
    bool lean_;
};

}  // namespace

std::unique_ptr<rtc::SocketFactory> make_socket_factory(rtc::Thread* network, const TransportTuning& tuning) {
    if (tuning.udp_receive_buffer_bytes <= 0 && tuning.udp_send_buffer_bytes <= 0 && !tuning.lean_udp_sockets)
        return nullptr;
    return std::make_unique<BufferedSocketFactory>(network->socketserver(), tuning.udp_receive_buffer_bytes,
                                                   tuning.udp_send_buffer_bytes, tuning.lean_udp_sockets);
}

}  // namespace nqw::webrtc::stack
