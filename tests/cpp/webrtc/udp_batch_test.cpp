// The tuned UDP sockets on their own: batched sends against a kernel that
// takes part of a batch, is full, has no memory or refuses a datagram, and
// batched reads. A plain socket on loopback is the far end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_base/event.h"
#include "rtc_base/socket.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"
#include "plain_udp.hpp"
#include "webrtc/stack/tuning.hpp"

namespace nqw::webrtc::stack {
namespace {

using test::PlainUdp;

// What the kernel does with the next batch: take it all, take at most
// `limit` messages, or fail with `error`.
struct Step {
    int error = 0;
    unsigned limit = 0;
};

std::mutex g_mu;
std::deque<Step> g_script;
std::vector<unsigned> g_calls;  // messages per call

int scripted_send(int fd, mmsghdr* msgs, unsigned count, int flags) {
    std::optional<Step> step;
    {
        std::lock_guard lk(g_mu);
        g_calls.push_back(count);
        if (!g_script.empty()) {
            step = g_script.front();
            g_script.pop_front();
        }
    }
    if (step && step->error) {
        errno = step->error;
        return -1;
    }
    if (step && step->limit) count = std::min(count, step->limit);
    return ::sendmmsg(fd, msgs, count, flags);
}

std::string datagram(int i, std::size_t size = 1200) {
    std::string d = std::to_string(i) + ":";
    d.resize(size, static_cast<char>('a' + i % 26));
    return d;
}

class UdpBatch : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lk(g_mu);
        g_script.clear();
        g_calls.clear();
    }
    void TearDown() override {
        if (sock_) net_->BlockingCall([&] { sock_.reset(); });
    }
    void open(TransportTuning t) {
        t.lean_udp_sockets = true;
        factory_ = make_socket_factory(net_.get(), t, &scripted_send);
        net_->BlockingCall([&] {
            sock_.reset(factory_->CreateSocket(AF_INET, SOCK_DGRAM));
            ASSERT_EQ(sock_->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
        });
    }
    static TransportTuning batched(bool segment = false) {
        TransportTuning t = TransportTuning::none();
        t.batch_udp_sends = true;
        t.udp_segmentation = segment;
        return t;
    }
    // Sends `count` datagrams in one network-thread task; the results of SendTo.
    std::vector<int> send_burst(int count, const rtc::SocketAddress& to, std::size_t size = 1200) {
        std::vector<int> results;
        net_->BlockingCall([&] {
            for (int i = 0; i < count; ++i) {
                std::string d = datagram(i, size);
                results.push_back(sock_->SendTo(d.data(), d.size(), to));
            }
        });
        return results;
    }
    static std::vector<std::string> expected(int count, std::vector<int> missing = {}, std::size_t size = 1200) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            if (std::find(missing.begin(), missing.end(), i) == missing.end()) out.push_back(datagram(i, size));
        return out;
    }
    static std::vector<unsigned> calls() {
        std::lock_guard lk(g_mu);
        return g_calls;
    }
    static void script(std::vector<Step> steps) {
        std::lock_guard lk(g_mu);
        g_script.assign(steps.begin(), steps.end());
    }

    std::unique_ptr<rtc::Thread> net_ = [] {
        auto t = rtc::Thread::CreateWithSocketServer();
        t->Start();
        return t;
    }();
    std::unique_ptr<rtc::SocketFactory> factory_;
    std::unique_ptr<rtc::Socket> sock_;
    PlainUdp far_;
};

struct KernelCase {
    const char* name;
    int count;
    std::vector<Step> script;
    std::vector<int> lost;  // datagrams the kernel refused for good
};
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class UdpBatchKernel : public UdpBatch, public ::testing::WithParamInterface<KernelCase> {};

// Whatever the kernel does with a batch, what it does not refuse leaves
// whole and in order, and every SendTo reports its datagram sent.
TEST_P(UdpBatchKernel, DatagramsLeaveWholeAndInOrder) {
    const auto& c = GetParam();
    open(batched());
    script(c.script);
    auto results = send_burst(c.count, far_.address());
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(results[i], 1200) << i;
    EXPECT_EQ(far_.drain(), expected(c.count, c.lost));
    for (unsigned n : calls()) EXPECT_LE(n, 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, UdpBatchKernel,
    ::testing::Values(KernelCase{"takes_all", 40, {}, {}},
                      KernelCase{"batch_bound_flushes_early", 150, {}, {}},
                      KernelCase{"takes_part", 40, {{0, 10}, {0, 3}}, {}},
                      KernelCase{"buffer_full", 40, {{EAGAIN, 0}}, {}},
                      KernelCase{"buffer_full_twice", 40, {{0, 7}, {EAGAIN, 0}, {EWOULDBLOCK, 0}}, {}},
                      KernelCase{"no_memory", 40, {{ENOBUFS, 0}, {ENOBUFS, 0}}, {}},
                      KernelCase{"interrupted", 40, {{EINTR, 0}}, {}},
                      KernelCase{"one_refused", 40, {{0, 5}, {EINVAL, 0}}, {5}},
                      KernelCase{"first_refused", 40, {{EMSGSIZE, 0}}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpBatch, ATasksDatagramsLeaveInOneCall) {
    open(batched());
    send_burst(40, far_.address());
    EXPECT_EQ(far_.drain().size(), 40u);
    EXPECT_EQ(calls(), std::vector<unsigned>{40});
}

TEST_F(UdpBatch, PastTheQueueBoundASendFailsAsOnAFullBuffer) {
    open(batched());
    // No kernel memory until the retry timer, which runs after this task.
    script({{ENOBUFS, 0}});
    constexpr int kBound = 512, kCount = kBound + 10;
    std::vector<int> errors;
    std::vector<int> results;
    net_->BlockingCall([&] {
        for (int i = 0; i < kCount; ++i) {
            std::string d = datagram(i);
            results.push_back(sock_->SendTo(d.data(), d.size(), far_.address()));
            errors.push_back(sock_->GetError());
        }
    });
    for (int i = 0; i < kCount; ++i) {
        if (i < kBound) {
            EXPECT_EQ(results[i], 1200) << i;
        } else {
            EXPECT_EQ(results[i], -1) << i;
            EXPECT_EQ(errors[i], EWOULDBLOCK) << i;
        }
    }
    std::vector<int> refused;
    for (int i = kBound; i < kCount; ++i) refused.push_back(i);
    EXPECT_EQ(far_.drain(), expected(kCount, refused));
}

// Datagrams reported sent leave even when the socket closes or goes away
// before the flush; the flush posted for them finds nothing to do.
TEST_F(UdpBatch, CloseAndDestructionSendWhatWasQueued) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        open(batched());
        net_->BlockingCall([&] {
            for (int i = 0; i < 20; ++i) {
                std::string d = datagram(i);
                sock_->SendTo(d.data(), d.size(), far_.address());
            }
            if (destroy)
                sock_.reset();
            else
                sock_->Close();
        });
        net_->BlockingCall([] {});  // the posted flush has run
        EXPECT_EQ(far_.drain(), expected(20));
        if (sock_) net_->BlockingCall([&] { sock_.reset(); });
    }
}

// Segmented sends: runs of one size to one address leave as one message;
// the far ends still get each datagram whole, in order, with its own size.
TEST_F(UdpBatch, SegmentedSendsKeepEveryDatagram) {
    open(batched(true));
    PlainUdp other;
    const std::vector<std::size_t> sizes = {1200, 1200, 1200, 500, 1200, 1200, 1300, 1300, 1, 1200};
    std::vector<std::string> to_far, to_other;
    net_->BlockingCall([&] {
        for (int round = 0; round < 8; ++round)
            for (std::size_t k = 0; k < sizes.size(); ++k) {
                int i = round * 100 + static_cast<int>(k);
                std::string d = datagram(i, sizes[k]);
                bool other_end = round % 3 == 2;
                sock_->SendTo(d.data(), d.size(), other_end ? other.address() : far_.address());
                (other_end ? to_other : to_far).push_back(d);
            }
    });
    EXPECT_EQ(far_.drain(), to_far);
    EXPECT_EQ(other.drain(), to_other);
    std::size_t messages = 0;
    for (unsigned n : calls()) messages += n;
    EXPECT_LT(messages, to_far.size() + to_other.size());  // some did go segmented
}

// A segmented send the path refuses falls back to plain ones.
TEST_F(UdpBatch, RefusedSegmentationFallsBackToPlainSends) {
    open(batched(true));
    script({{EIO, 0}});
    send_burst(30, far_.address());
    EXPECT_EQ(far_.drain(), expected(30));
    auto c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[1], 30u);  // one message per datagram now
}

// What waits for a thread's batches (a send's completion) runs once the
// datagrams queued before it have been handed to the kernel, at once when
// none waits, and not later than the flush when the kernel has no memory
// (its retry may be long in coming).
struct AfterQueuedCase {
    const char* name;
    int count;  // datagrams sent in the task before asking
    std::vector<Step> script;
    bool runs_at_once;
    std::uint64_t held_at_run;  // of them, still queued when it runs
};
void PrintTo(const AfterQueuedCase& c, std::ostream* os) { *os << c.name; }

class UdpBatchAfterQueued : public UdpBatch, public ::testing::WithParamInterface<AfterQueuedCase> {};

TEST_P(UdpBatchAfterQueued, RunsOnceTheQueuedDatagramsLeft) {
    const auto& c = GetParam();
    open(batched());
    script(c.script);
    rtc::Event ran;
    std::atomic<bool> done{false};
    bool at_once = false;
    UdpBatchCounts start{}, at_run{};
    std::size_t calls_at_run = 0;
    net_->BlockingCall([&] {
        start = udp_batch_counts();
        for (int i = 0; i < c.count; ++i) {
            std::string d = datagram(i);
            sock_->SendTo(d.data(), d.size(), far_.address());
        }
        after_queued_datagrams([&] {
            at_run = udp_batch_counts();
            calls_at_run = calls().size();
            done = true;
            ran.Set();
        });
        at_once = done.load();
    });
    ASSERT_TRUE(ran.Wait(::webrtc::TimeDelta::Seconds(5)));
    EXPECT_EQ(at_once, c.runs_at_once);
    EXPECT_EQ(at_run.queued - start.queued, static_cast<std::uint64_t>(c.count));
    EXPECT_EQ(at_run.queued - at_run.released, c.held_at_run);
    EXPECT_EQ(calls_at_run, c.count > 0 ? 1u : 0u);  // the flush was tried first
    EXPECT_EQ(far_.drain(), expected(c.count));
}

INSTANTIATE_TEST_SUITE_P(Batches, UdpBatchAfterQueued,
                         ::testing::Values(AfterQueuedCase{"nothing_queued", 0, {}, true, 0},
                                           AfterQueuedCase{"queued_in_this_task", 5, {}, false, 0},
                                           AfterQueuedCase{"kernel_without_memory", 5, {{ENOBUFS, 0}}, false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Batched reads: a read event hands every queued datagram over, in order,
// each with its sender; one too large for a batch slot is dropped whole,
// never handed over cut short.
struct Reader : sigslot::has_slots<> {
    std::vector<std::string> got;
    std::vector<int> ports;
    void on_read(rtc::Socket* s) {
        std::vector<char> buf(65536);
        rtc::SocketAddress from;
        int n = s->RecvFrom(buf.data(), buf.size(), &from, nullptr);
        if (n < 0) return;
        got.emplace_back(buf.data(), static_cast<std::size_t>(n));
        ports.push_back(from.port());
    }
};

TEST_F(UdpBatch, BatchedReadsHandOverEveryDatagramInOrder) {
    TransportTuning t = TransportTuning::none();
    t.batch_udp_receives = true;
    t.udp_receive_buffer_bytes = 1 << 20;
    open(t);
    Reader reader;
    rtc::SocketAddress local;
    net_->BlockingCall([&] {
        sock_->SignalReadEvent.connect(&reader, &Reader::on_read);
        local = sock_->GetLocalAddress();
    });
    // All queued before the network thread looks: reads come in batches.
    rtc::Event gate;
    net_->PostTask([&] { gate.Wait(rtc::Event::kForever); });
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
        std::size_t size = i == 0 || i == 37 ? 6000 : 1200;  // the first read is the stack's own
        std::string d = datagram(i, size);
        far_.send_to(local, d);
        if (i != 37) want.push_back(d);
    }
    gate.Set();
    std::vector<std::string> got;
    std::vector<int> ports;
    for (int i = 0; i < 300 && got.size() < want.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        net_->BlockingCall([&] {
            got = reader.got;
            ports = reader.ports;
        });
    }
    EXPECT_EQ(got, want);
    for (int p : ports) EXPECT_EQ(p, far_.port());
    // Newer datagrams still wake the socket.
    far_.send_to(local, "late");
    bool late = false;
    for (int i = 0; i < 300 && !late; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        net_->BlockingCall([&] { late = !reader.got.empty() && reader.got.back() == "late"; });
    }
    EXPECT_TRUE(late);
    net_->BlockingCall([&] { sock_->SignalReadEvent.disconnect(&reader); });
}

}  // namespace
}  // namespace nqw::webrtc::stack
