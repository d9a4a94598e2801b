#include "webrtc/stack/tuning.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/units/time_delta.h"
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

bool is_blocking(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The batched sockets of one network thread: end-of-task flushes queued and
// not yet run, and the datagrams taken into batches and since let go.
struct ThreadBatches {
    std::size_t flushes_posted = 0;
    UdpBatchCounts counts;
};
thread_local ThreadBatches g_tuning_thread_batches;

// Datagrams sent but not yet handed to the kernel, oldest first.
struct Pending {
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    std::vector<char> data;
};

// A UDP socket without the system calls per datagram that data channels do
// not need: the receive timestamp (an ioctl after every datagram; -1 is the
// stack's own "unknown"), the local address (getsockname on every send;
// fixed once the socket is bound) and one poll per datagram (a read event
// drains up to kReadBatch datagrams already queued).
//
// With a batch sender, SendTo queues the datagram and reports it sent; the
// queue leaves in one sendmmsg when the network thread's current task is
// done, or at once when kFlushAt datagrams wait. A full kernel buffer keeps
// the rest queued (in order) until the socket is writable; past kMaxQueued
// a send fails as it would on a full buffer (SCTP sends it again).
class LeanUdpSocket : public rtc::AsyncSocketAdapter {
public:
    static constexpr int kReadBatch = 16;
    static constexpr std::size_t kFlushAt = 64;
    static constexpr std::size_t kMaxQueued = 512;
    // UDP GSO: at most this many segments and bytes in one send.
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxSegmentedBytes = 65000;
    // Batch reads: datagrams behind the first, each in a slot this large.
    static constexpr std::size_t kReceiveSlots = 15;
    static constexpr std::size_t kReceiveSlotBytes = 4096;

    LeanUdpSocket(rtc::Socket* s, BatchSend batch, bool segment, bool batch_receives)
        : rtc::AsyncSocketAdapter(s),
          batch_(batch),
          dispatcher_(dynamic_cast<rtc::SocketDispatcher*>(s)),
          batch_sends_(batch && dispatcher_),
          segment_(segment),
          batch_receives_(batch_receives && dispatcher_) {}
    ~LeanUdpSocket() override {
        *alive_ = false;
        drain_once();
    }

    int Recv(void* pv, size_t cb, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        if (rx_next_ < rx_count_) return note(take_received(pv, cb, nullptr));
        return note(rtc::AsyncSocketAdapter::Recv(pv, cb, nullptr));
    }
    int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        if (rx_next_ < rx_count_) return note(take_received(pv, cb, paddr));
        // The stack's own read first: it re-arms the read event.
        int r = rtc::AsyncSocketAdapter::RecvFrom(pv, cb, paddr, nullptr);
        if (r >= 0 && batch_receives_) receive_more();
        return note(r);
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
        flush();
        return rtc::AsyncSocketAdapter::Connect(addr);
    }
    int Close() override {
        local_.Clear();
        rx_next_ = rx_count_ = 0;
        drain_once();
        return rtc::AsyncSocketAdapter::Close();
    }

    int SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr) override {
        if (!batch_sends_) return rtc::AsyncSocketAdapter::SendTo(pv, cb, addr);
        if (queued() >= kMaxQueued) flush();
        if (queued() >= kMaxQueued) {
            SetError(EWOULDBLOCK);
            return -1;
        }
        if (count_ == queue_.size()) queue_.emplace_back();
        Pending& p = queue_[count_++];
        ++g_tuning_thread_batches.counts.queued;
        p.addr_len = static_cast<socklen_t>(addr.ToSockAddrStorage(&p.addr));
        const char* bytes = static_cast<const char*>(pv);
        p.data.assign(bytes, bytes + cb);
        if (queued() >= kFlushAt) {
            flush();
        } else if (!flush_posted_) {
            rtc::Thread* t = rtc::Thread::Current();
            if (!t) {
                flush();
            } else {
                flush_posted_ = true;
                ++g_tuning_thread_batches.flushes_posted;
                t->PostTask([this, alive = alive_] {
                    --g_tuning_thread_batches.flushes_posted;
                    if (!*alive) return;
                    flush_posted_ = false;
                    flush();
                });
            }
        }
        return static_cast<int>(cb);
    }
    int Send(const void* pv, size_t cb) override {  // after what SendTo queued
        flush();
        if (queued() > 0) {
            SetError(EWOULDBLOCK);
            return -1;
        }
        return rtc::AsyncSocketAdapter::Send(pv, cb);
    }
    int SetOption(Option opt, int value) override {  // applies to what was sent before it too
        flush();
        return rtc::AsyncSocketAdapter::SetOption(opt, value);
    }

protected:
    void OnReadEvent(rtc::Socket*) override {
        // A reader may close and free this socket from inside the signal.
        auto alive = alive_;
        for (int i = 0; i < kReadBatch || rx_next_ < rx_count_; ++i) {
            got_datagram_ = false;
            SignalReadEvent(this);
            if (!*alive || !got_datagram_) return;
            // The kernel had no more at the last batch read: the (level
            // triggered) read event tells of anything newer.
            if (rx_drained_ && rx_next_ == rx_count_) return;
        }
    }
    void OnWriteEvent(rtc::Socket* s) override {
        if (wait_writable_) {
            wait_writable_ = false;
            flush();
        }
        rtc::AsyncSocketAdapter::OnWriteEvent(s);
    }

private:
    std::size_t queued() const { return count_ - head_; }

    // Hands the queue to the kernel until it is empty or the kernel takes
    // no more; then waits for the write event (full buffer) or a short
    // timer (no kernel memory) before trying again.
    void flush() {
        if (!batch_sends_ || head_ == count_ || wait_writable_ || wait_timer_) return;
        for (int spins = 0; head_ < count_ && spins < 1000; ++spins) {
            int fd = dispatcher_->GetDescriptor();
            if (fd < 0) break;  // closed: nothing will send them
            int r = send_batch(fd);
            if (r > 0) {
                head_ += static_cast<std::size_t>(r);
                continue;
            }
            int e = r < 0 ? errno : ENOBUFS;
            if (e == EINTR) continue;
            if (is_blocking(e)) {
                // The stack's own send of the oldest datagram arms the write
                // event when the buffer is still full.
                const Pending& p = queue_[head_];
                rtc::SocketAddress to;
                rtc::SocketAddressFromSockAddrStorage(p.addr, &to);
                int s = rtc::AsyncSocketAdapter::SendTo(p.data.data(), p.data.size(), to);
                if (s < 0 && is_blocking(GetError())) {
                    wait_writable_ = true;
                    break;
                }
                ++head_;  // sent, or refused for good
                continue;
            }
            if (e == ENOBUFS) {
                if (rtc::Thread* t = rtc::Thread::Current()) {
                    wait_timer_ = true;
                    t->PostDelayedTask(
                        [this, alive = alive_] {
                            if (!*alive) return;
                            wait_timer_ = false;
                            flush();
                        },
                        ::webrtc::TimeDelta::Millis(1));
                    break;
                }
            }
            if (segment_ && (e == EIO || e == EINVAL)) {
                segment_ = false;  // the path takes no segmented sends: plain ones then
                continue;
            }
            ++head_;  // the kernel refuses this datagram (as it would a plain send)
        }
        compact();
    }

    // One attempt at whatever is queued, without waiting: at Close and
    // destruction, so datagrams reported sent still leave.
    void drain_once() {
        if (!batch_sends_ || head_ == count_) return;
        wait_writable_ = wait_timer_ = false;
        int fd = dispatcher_->GetDescriptor();
        for (int spins = 0; fd >= 0 && head_ < count_ && spins < 64; ++spins) {
            int r = send_batch(fd);
            if (r > 0) head_ += static_cast<std::size_t>(r);
            else if (r < 0 && (is_blocking(errno) || errno == ENOBUFS)) break;
            else ++head_;
        }
        g_tuning_thread_batches.counts.released += count_;  // what did not leave is dropped
        head_ = count_ = 0;
    }

    void compact() {
        g_tuning_thread_batches.counts.released += head_;
        if (head_ == count_) {
            head_ = count_ = 0;
            if (queue_.size() > kFlushAt) queue_.resize(kFlushAt);  // what a blocked spell grew
        } else if (head_ > 0) {
            std::rotate(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_),
                        queue_.begin() + static_cast<std::ptrdiff_t>(count_));
            count_ -= head_;
            head_ = 0;
        }
    }

    // One sendmmsg from head_; returns how many queued datagrams it took
    // (a segmented message carries several), or -1 with errno.
    int send_batch(int fd) {
        std::size_t n = queued();
        msgs_.clear();
        iovs_.resize(n);
        taken_.clear();
        if (segment_) controls_.resize(n);
        for (std::size_t i = head_; i < count_;) {
            std::size_t run = segment_ ? segment_run(i) : 1;
            std::size_t first_iov = i - head_;
            for (std::size_t k = 0; k < run; ++k)
                iovs_[first_iov + k] = {queue_[i + k].data.data(), queue_[i + k].data.size()};
            mmsghdr m{};
            m.msg_hdr.msg_name = &queue_[i].addr;
            m.msg_hdr.msg_namelen = queue_[i].addr_len;
            m.msg_hdr.msg_iov = &iovs_[first_iov];
            m.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                Control& c = controls_[msgs_.size()];
                std::memset(&c, 0, sizeof c);
                m.msg_hdr.msg_control = c.buf;
                m.msg_hdr.msg_controllen = sizeof c.buf;
                cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                std::uint16_t seg = static_cast<std::uint16_t>(queue_[i].data.size());
                std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
            }
            msgs_.push_back(m);
            taken_.push_back(run);
            i += run;
        }
        int r = batch_(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_NOSIGNAL);
        if (r <= 0) return r;
        std::size_t datagrams = 0;
        for (int k = 0; k < r; ++k) datagrams += taken_[static_cast<std::size_t>(k)];
        return static_cast<int>(datagrams);
    }

    // How many datagrams from `i` can leave as one segmented send: one
    // address, one size (the last may be shorter), within the kernel's bounds.
    std::size_t segment_run(std::size_t i) const {
        const Pending& first = queue_[i];
        std::size_t size = first.data.size(), total = size, run = 1;
        if (size == 0) return 1;
        while (i + run < count_ && run < kMaxSegments) {
            const Pending& p = queue_[i + run];
            if (p.addr_len != first.addr_len || std::memcmp(&p.addr, &first.addr, first.addr_len) != 0) break;
            if (p.data.size() > size || p.data.size() == 0 || total + p.data.size() > kMaxSegmentedBytes) break;
            total += p.data.size();
            ++run;
            if (p.data.size() < size) break;  // a shorter one ends the run
        }
        return run;
    }

    int note(int r) {
        got_datagram_ = r >= 0;
        return r;
    }

    // After a datagram came in: one recvmmsg for those queued behind it,
    // served by the next reads without a system call each.
    void receive_more() {
        rx_next_ = rx_count_ = 0;
        rx_drained_ = false;
        int fd = dispatcher_->GetDescriptor();
        if (fd < 0) return;
        if (!rx_buf_) {
            // Made only once a datagram waits behind the first, so an idle
            // socket (ICE checks alone) holds no slots. Left uninitialised:
            // only the pages the kernel writes become resident.
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
                rx_drained_ = true;
                return;
            }
            rx_buf_.reset(new char[kReceiveSlots * kReceiveSlotBytes]);
            rx_addrs_.resize(kReceiveSlots);
            rx_iovs_.resize(kReceiveSlots);
            rx_msgs_.resize(kReceiveSlots);
        }
        for (std::size_t i = 0; i < kReceiveSlots; ++i) {
            rx_iovs_[i] = {&rx_buf_[i * kReceiveSlotBytes], kReceiveSlotBytes};
            rx_msgs_[i] = {};
            rx_msgs_[i].msg_hdr.msg_name = &rx_addrs_[i];
            rx_msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            rx_msgs_[i].msg_hdr.msg_iov = &rx_iovs_[i];
            rx_msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        int r = ::recvmmsg(fd, rx_msgs_.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
        if (r <= 0) {
            rx_drained_ = true;
            return;
        }
        rx_count_ = static_cast<std::size_t>(r);
        rx_drained_ = rx_count_ < kReceiveSlots;
    }

    // The next datagram of the last batch read; one cut short by its slot
    // (none of the stack's datagrams is that large) is dropped.
    int take_received(void* pv, size_t cb, rtc::SocketAddress* paddr) {
        while (rx_next_ < rx_count_) {
            std::size_t i = rx_next_++;
            const msghdr& h = rx_msgs_[i].msg_hdr;
            if (h.msg_flags & MSG_TRUNC) continue;
            std::size_t n = std::min<std::size_t>(rx_msgs_[i].msg_len, cb);
            std::memcpy(pv, &rx_buf_[i * kReceiveSlotBytes], n);
            if (paddr) rtc::SocketAddressFromSockAddrStorage(rx_addrs_[i], paddr);
            return static_cast<int>(n);
        }
        SetError(EWOULDBLOCK);
        return -1;
    }

    struct Control {
        alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(std::uint16_t))];
    };

    mutable rtc::SocketAddress local_;
    bool got_datagram_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    BatchSend batch_;
    rtc::SocketDispatcher* dispatcher_;  // the adapted socket; null: no batching
    bool batch_sends_, segment_, batch_receives_;
    std::vector<Pending> queue_;  // [head_, count_) waits; the rest keeps its buffers
    std::size_t head_ = 0, count_ = 0;
    bool flush_posted_ = false, wait_writable_ = false, wait_timer_ = false;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<Control> controls_;
    std::vector<std::size_t> taken_;

    std::unique_ptr<char[]> rx_buf_;  // kReceiveSlots slots, made when a batch first waits
    std::vector<sockaddr_storage> rx_addrs_;
    std::vector<iovec> rx_iovs_;
    std::vector<mmsghdr> rx_msgs_;
    std::size_t rx_next_ = 0, rx_count_ = 0;
    bool rx_drained_ = false;
};

// Wraps the network thread's socket server so each UDP socket it makes
// gets the configured buffers. Loss at the receiving socket's buffer costs
// far more (SCTP retransmission, window halving) than the memory.
class BufferedSocketFactory : public rtc::SocketFactory {
public:
    BufferedSocketFactory(rtc::SocketFactory* inner, const TransportTuning& tuning, BatchSend batch)
        : inner_(inner), tuning_(tuning), batch_(tuning.batch_udp_sends ? batch : nullptr) {}

    rtc::Socket* CreateSocket(int family, int type) override {
        rtc::Socket* s = inner_->CreateSocket(family, type);
        if (!s || type != SOCK_DGRAM) return s;
        int receive = tuning_.udp_receive_buffer_bytes, send = tuning_.udp_send_buffer_bytes;
        if (auto* d = dynamic_cast<rtc::SocketDispatcher*>(s)) {
            int fd = d->GetDescriptor();
            set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, receive);
            set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, send);
        } else {
            if (receive > 0) s->SetOption(rtc::Socket::OPT_RCVBUF, receive);
            if (send > 0) s->SetOption(rtc::Socket::OPT_SNDBUF, send);
        }
        if (tuning_.lean_udp_sockets)
            return new LeanUdpSocket(s, batch_, batch_ && tuning_.udp_segmentation, tuning_.batch_udp_receives);
        return s;
    }

private:
    rtc::SocketFactory* inner_;
    TransportTuning tuning_;
    BatchSend batch_;
};

}  // namespace

void after_queued_datagrams(absl::AnyInvocable<void() &&> fn) {
    // The flushes already posted run first: the thread's tasks run in order.
    rtc::Thread* t = rtc::Thread::Current();
    if (t && g_tuning_thread_batches.flushes_posted > 0)
        t->PostTask(std::move(fn));
    else
        std::move(fn)();
}

UdpBatchCounts udp_batch_counts() { return g_tuning_thread_batches.counts; }

int granted_udp_receive_buffer(int bytes) {
    if (bytes <= 0) return 0;
    static std::mutex mu;
    static std::map<int, int> granted;  // under mu
    std::lock_guard lk(mu);
    if (auto it = granted.find(bytes); it != granted.end()) return it->second;
    int got = 0;
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
        socklen_t len = sizeof got;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) got = 0;
        ::close(fd);
    }
    granted.emplace(bytes, got);
    return got;
}

std::unique_ptr<rtc::SocketFactory> make_socket_factory(rtc::Thread* network, const TransportTuning& tuning,
                                                        BatchSend batch) {
    if (tuning.udp_receive_buffer_bytes <= 0 && tuning.udp_send_buffer_bytes <= 0 && !tuning.lean_udp_sockets)
        return nullptr;
    return std::make_unique<BufferedSocketFactory>(network->socketserver(), tuning, batch ? batch : &::sendmmsg);
}

}  // namespace nqw::webrtc::stack
