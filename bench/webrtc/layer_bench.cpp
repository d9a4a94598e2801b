// Data-channel benchmark: our stack layer beside the raw stack, in one run,
// between two peer connections in one process and in two processes.
//   webrtc_dc_bench [--bulk-mb=200] [--runs=3] [--tubes=8] [--pings=500]
//                   [--two-process=1] [--rcvbuf=BYTES] [--sndbuf=BYTES]
//                   [--lean=0|1] [--batch=0|1] [--gso=0|1] [--rxbatch=0|1] [--stack-defaults]
//                   [--rto-min=MS] [--rttvar-min=MS] [--delayed-ack=MS] [--rwnd=BYTES]   (0: the stack's value)
//                   [--trickle=0|1] [--trace]   (candidates trickled or in the SDP; set-up steps)
//                   [--steps=0] [--layer=0]   (skip the tuning steps / our layer)
//                   [--sctp-trace] [--timeline]   (SCTP loss recovery per association; per-tube rate over time)
// Without --stack-defaults both sides use the layer's default tuning; the
// raw stack is also run untuned and with each socket tuning step for
// reference. It runs in a private network
// namespace holding only loopback when one can be made.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "../../tests/cpp/common/run_awaitable.hpp"
#include "../../tests/cpp/webrtc/loopback_namespace.hpp"
#include "raw_stack.hpp"
#include "sctp_trace.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"

using namespace nqw::webrtc::stack;
using nqw::bench::RunResult;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> wait_gathered(std::shared_ptr<PeerConnection> pc) {
    for (int i = 0; i < 5000 && pc->ice_gathering_state() != IceGatheringState::Complete; ++i) co_await sleep_ms(1);
    co_return pc->ice_gathering_state() == IceGatheringState::Complete;
}

asio::awaitable<bool> wait_open(std::shared_ptr<DataChannel> dc) {
    for (int i = 0; i < 10000 && dc->ready_state() != DataState::Open; ++i) co_await sleep_ms(1);
    co_return dc->ready_state() == DataState::Open;
}

// Bulk from `dc` paced at 4 MiB buffered, resumed at 1 MiB; ends when
// `done` fires (the receiving side counted every byte).
asio::awaitable<double> run_bulk(std::shared_ptr<DataChannel> dc, std::uint64_t bulk, std::size_t msg,
                                 std::function<asio::awaitable<void>()> wait_done) {
    auto ex = co_await asio::this_coro::executor;
    auto low = std::make_shared<Signal>(ex, 1);
    dc->set_buffered_amount_low_threshold(1u << 20);
    dc->on_buffered_amount_low([low] { low->try_send(std::error_code{}, 0); });
    std::vector<std::uint8_t> raw(msg, 'x');
    nqw::Bytes payload = nqw::Bytes::copy_from(std::span<const std::uint8_t>(raw));
    auto t1 = Clock::now();
    std::uint64_t sent = 0;
    while (sent < bulk) {
        if (dc->buffered_amount() >= (4u << 20)) {
            co_await low->async_receive(asio::use_awaitable);
            continue;
        }
        auto st = co_await dc->send(payload);
        if (!st.ok()) {
            std::fprintf(stderr, "send failed: %s\n", st.error().to_string().c_str());
            co_return 0.0;
        }
        sent += msg;
    }
    co_await wait_done();
    dc->on_buffered_amount_low(nullptr);
    co_return static_cast<double>(bulk) / 1e6 / std::chrono::duration<double>(Clock::now() - t1).count();
}

// Median round trip of `pings` small messages echoed by the far end.
asio::awaitable<double> run_pings(std::shared_ptr<DataChannel> dc, int pings) {
    auto ex = co_await asio::this_coro::executor;
    auto pong = std::make_shared<Signal>(ex, 1);
    dc->on_message([pong](nqw::Bytes, bool) { pong->try_send(std::error_code{}, 0); });
    std::vector<double> rtts;
    nqw::Bytes ping = nqw::Bytes::copy_from("ping");
    for (int i = 0; i < pings; ++i) {
        auto s = Clock::now();
        (void)co_await dc->send(ping);
        co_await pong->async_receive(asio::use_awaitable);
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    dc->on_message(nullptr);
    std::sort(rtts.begin(), rtts.end());
    co_return rtts.empty() ? 0 : rtts[rtts.size() / 2];
}

// Longest spell between received messages, when it ended, and the bytes
// received per kSliceMs slice from the first message on.
struct GapMeter {
    static constexpr double kSliceMs = 250;
    Clock::time_point last{};
    double max_ms = 0, max_end_ms = 0;
    std::vector<std::uint64_t> slices;
    void tick(std::size_t bytes) {
        auto now = Clock::now();
        double at = nqw::bench::trace_ms_now();
        if (last != Clock::time_point{}) {
            double gap = std::chrono::duration<double, std::milli>(now - last).count();
            if (gap > max_ms) max_ms = gap, max_end_ms = at;
        } else {
            first_ms = at;
        }
        last = now;
        auto i = static_cast<std::size_t>((at - first_ms) / kSliceMs);
        if (i < 4096) {
            if (slices.size() <= i) slices.resize(i + 1);
            slices[i] += bytes;
        }
    }
    double first_ms = 0;
};

struct LayerPair {
    explicit LayerPair(const FactoryOptions& o) : fa(Factory::create(o)), fb(Factory::create(o)) {}
    std::shared_ptr<Factory> fa, fb;
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<DataChannel> dca;
    std::mutex mu;
    std::shared_ptr<DataChannel> dcb;
};

// First instant of each set-up step of one pair, in ms from the start.
class Phases {
public:
    explicit Phases(Clock::time_point t0) : t0_(t0) {}
    void mark(const char* step) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0_).count();
        std::lock_guard lk(mu_);
        at_.emplace(step, ms);  // the first one stays
    }
    std::map<std::string, double> take() {
        std::lock_guard lk(mu_);
        return at_;
    }

private:
    Clock::time_point t0_;
    std::mutex mu_;
    std::map<std::string, double> at_;
};

// Trickled candidates of one side, held until the other side has the
// description they belong to.
class Trickle {
public:
    Trickle(asio::any_io_executor ex, std::shared_ptr<PeerConnection> to) : ex_(std::move(ex)), to_(std::move(to)) {}
    void candidate(std::string c) {
        std::lock_guard lk(mu_);
        if (ready_) add(std::move(c));
        else held_.push_back(std::move(c));
    }
    void remote_set() {
        std::lock_guard lk(mu_);
        ready_ = true;
        for (auto& c : held_) add(std::move(c));
        held_.clear();
    }

private:
    void add(std::string c) {
        asio::co_spawn(ex_, [to = to_, c = std::move(c)]() -> asio::awaitable<void> {
            (void)co_await to->add_ice_candidate(c);
        }, asio::detached);
    }
    asio::any_io_executor ex_;
    std::shared_ptr<PeerConnection> to_;
    std::mutex mu_;
    bool ready_ = false;
    std::vector<std::string> held_;
};

bool g_trickle = true;

// Bulk transfer a to b, then ping-pongs, on an open pair; false when the
// transfer failed.
asio::awaitable<bool> measure_pair(LayerPair& p, std::shared_ptr<DataChannel> dcb, std::uint64_t bulk, std::size_t msg,
                                   int pings, RunResult& r) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal>(ex, 1);
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto gaps = std::make_shared<GapMeter>();  // on b's signaling thread only
    dcb->on_message([done, received, bulk, gaps](nqw::Bytes m, bool) {
        gaps->tick(m.size());
        if (received->fetch_add(m.size()) + m.size() >= bulk) done->try_send(std::error_code{}, 0);
    });
    std::function<asio::awaitable<void>()> wait_done = [done]() -> asio::awaitable<void> {
        co_await done->async_receive(asio::use_awaitable);
    };
    r.mbps = co_await run_bulk(p.dca, bulk, msg, wait_done);
    if (r.mbps <= 0) co_return false;
    r.max_gap_ms = gaps->max_ms;
    r.max_gap_end_ms = gaps->max_end_ms;
    for (auto b : gaps->slices) r.rate_slices.push_back(static_cast<double>(b) / 1e6 / (GapMeter::kSliceMs / 1e3));
    dcb->on_message([dcb](nqw::Bytes m, bool) { dcb->post_send(m); });
    r.rtt_median_ms = co_await run_pings(p.dca, pings);
    dcb->on_message(nullptr);
    p.b->on_data_channel(nullptr);
    p.a->clear_handlers();  // the trickle handlers hold the other side
    p.b->clear_handlers();
    co_return true;
}

asio::awaitable<RunResult> run_layer_pair(LayerPair& p, std::uint64_t bulk, std::size_t msg, int pings) {
    RunResult r;
    auto ex = co_await asio::this_coro::executor;
    auto t0 = Clock::now();
    auto phases = std::make_shared<Phases>(t0);
    auto ra = co_await p.fa->create_peer_connection({});
    auto rb = co_await p.fb->create_peer_connection({});
    p.a = ra.value();
    p.b = rb.value();
    phases->mark("peer connections made");
    auto opened = std::make_shared<Signal>(ex, 2);
    auto on_open = [opened, phases](const char* step) {
        return [opened, phases, step] {
            phases->mark(step);
            opened->try_send(std::error_code{}, 0);
        };
    };
    p.b->on_data_channel([&p, on_open](std::shared_ptr<DataChannel> ch) {
        {
            std::lock_guard lk(p.mu);
            p.dcb = ch;
        }
        ch->on_open(on_open("channel open (b)"));
    });
    p.a->on_ice_connection_state_change([phases](IceConnectionState s) {
        if (s == IceConnectionState::Checking) phases->mark("ICE checking (a)");
        if (s == IceConnectionState::Connected) phases->mark("ICE connected (a)");
    });
    p.a->on_connection_state_change([phases](PeerConnectionState s) {
        if (s == PeerConnectionState::Connected) phases->mark("DTLS done, connected (a)");
    });
    auto to_b = std::make_shared<Trickle>(ex, p.b), to_a = std::make_shared<Trickle>(ex, p.a);
    if (g_trickle) {
        p.a->on_ice_candidate([to_b, phases](std::optional<IceCandidate> c) {
            phases->mark("first candidate (a)");
            if (c) to_b->candidate(c->sdp);
        });
        p.b->on_ice_candidate([to_a, phases](std::optional<IceCandidate> c) {
            phases->mark("first candidate (b)");
            if (c) to_a->candidate(c->sdp);
        });
    }
    p.dca = p.a->create_data_channel("bench").value();
    p.dca->on_open(on_open("channel open (a)"));
    auto offer = co_await p.a->create_offer();
    phases->mark("offer made");
    (void)co_await p.a->set_local_description(SdpType::Offer, offer.value());
    phases->mark("offer set (a)");
    if (!g_trickle && !co_await wait_gathered(p.a)) co_return r;
    (void)co_await p.b->set_remote_description(SdpType::Offer, p.a->local_description()->sdp);
    to_b->remote_set();
    phases->mark("offer applied (b)");
    auto answer = co_await p.b->create_answer();
    (void)co_await p.b->set_local_description(SdpType::Answer, answer.value());
    phases->mark("answer set (b)");
    if (!g_trickle && !co_await wait_gathered(p.b)) co_return r;
    (void)co_await p.a->set_remote_description(SdpType::Answer, p.b->local_description()->sdp);
    to_a->remote_set();
    phases->mark("answer applied (a)");
    asio::steady_timer limit(ex, std::chrono::seconds(10));
    limit.async_wait([opened](std::error_code e) {
        if (!e) opened->close();
    });
    for (int i = 0; i < 2; ++i) {
        auto [e, v] = co_await opened->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (e) co_return r;
    }
    limit.cancel();
    std::shared_ptr<DataChannel> dcb;
    {
        std::lock_guard lk(p.mu);
        dcb = p.dcb;
    }
    if (!dcb) co_return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.phases_ms = phases->take();

    if (!co_await measure_pair(p, dcb, bulk, msg, pings, r)) co_return r;
    r.ok = true;
    co_return r;
}

// ---- two processes: length-prefixed messages over a socket pair ----

class Control {
public:
    Control(asio::any_io_executor ex, int fd) : sd_(ex, fd) {}
    asio::awaitable<std::string> read() {
        std::uint32_t n = 0;
        co_await asio::async_read(sd_, asio::buffer(&n, sizeof n), asio::use_awaitable);
        std::string s(n, '\0');
        if (n) co_await asio::async_read(sd_, asio::buffer(s.data(), n), asio::use_awaitable);
        co_return s;
    }
    asio::awaitable<void> write(std::string s) {
        std::uint32_t n = static_cast<std::uint32_t>(s.size());
        std::string frame(reinterpret_cast<const char*>(&n), sizeof n);
        frame += s;
        co_await asio::async_write(sd_, asio::buffer(frame), asio::use_awaitable);
    }

private:
    asio::posix::stream_descriptor sd_;
};

// The answering process: one peer connection, counts the bulk, then echoes.
asio::awaitable<void> child_role(int fd, FactoryOptions opts, std::uint64_t bulk) {
    auto ex = co_await asio::this_coro::executor;
    Control ctl(ex, fd);
    auto factory = Factory::create(opts);
    co_await ctl.write("READY");
    auto offer = co_await ctl.read();
    auto pc = (co_await factory->create_peer_connection({})).value();
    auto got = std::make_shared<Signal>(ex, 1);
    std::mutex mu;
    std::shared_ptr<DataChannel> dc;
    pc->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
        std::lock_guard lk(mu);
        dc = ch;
        got->try_send(std::error_code{}, 0);
    });
    (void)co_await pc->set_remote_description(SdpType::Offer, offer);
    auto answer = co_await pc->create_answer();
    (void)co_await pc->set_local_description(SdpType::Answer, answer.value());
    if (!co_await wait_gathered(pc)) co_return;
    co_await ctl.write(pc->local_description()->sdp);
    co_await got->async_receive(asio::use_awaitable);
    std::shared_ptr<DataChannel> ch;
    {
        std::lock_guard lk(mu);
        ch = dc;
    }
    auto done = std::make_shared<Signal>(ex, 1);
    auto received = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<DataChannel> weak = ch;
    ch->on_message([done, received, bulk, weak](nqw::Bytes m, bool) {
        if (*received >= bulk) {  // the bulk is in: echo the pings
            if (auto c = weak.lock()) c->post_send(m);
            return;
        }
        *received += m.size();
        if (*received >= bulk) done->try_send(std::error_code{}, 0);
    });
    if (!co_await wait_open(ch)) co_return;
    co_await ctl.write("OPEN");
    co_await done->async_receive(asio::use_awaitable);
    co_await ctl.write("DONE");
    (void)co_await ctl.read();  // BYE
    ch->on_message(nullptr);
    pc->on_data_channel(nullptr);
}

std::vector<std::string> g_forward_args;  // tuning flags the child gets too

// Starts this binary again as the answering side; returns its pid (-1 on
// failure) and our end of the socket pair in `fd`.
pid_t spawn_child(const std::string& role_flag, std::uint64_t bulk, int& fd) {
    int sv[2];
    fd = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::vector<std::string> args = {"/proc/self/exe", role_flag + "=3", "--bulk-bytes=" + std::to_string(bulk)};
    args.insert(args.end(), g_forward_args.begin(), g_forward_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(sv[1], 3);  // dup2 clears close-on-exec on the copy
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(sv[1]);
    if (child < 0) {
        close(sv[0]);
        return -1;
    }
    fd = sv[0];
    return child;
}

asio::awaitable<RunResult> run_two_process(FactoryOptions opts, std::uint64_t bulk, std::size_t msg, int pings,
                                           pid_t& child) {
    RunResult r;
    int fd = -1;
    child = spawn_child("--child-fd", bulk, fd);
    if (child < 0) co_return r;
    auto ex = co_await asio::this_coro::executor;
    Control ctl(ex, fd);
    if (co_await ctl.read() != "READY") co_return r;
    auto factory = Factory::create(opts);

    auto t0 = Clock::now();
    auto pc = (co_await factory->create_peer_connection({})).value();
    auto dc = pc->create_data_channel("bench").value();
    auto offer = co_await pc->create_offer();
    (void)co_await pc->set_local_description(SdpType::Offer, offer.value());
    if (!co_await wait_gathered(pc)) co_return r;
    co_await ctl.write(pc->local_description()->sdp);
    auto answer = co_await ctl.read();
    (void)co_await pc->set_remote_description(SdpType::Answer, answer);
    if (!co_await wait_open(dc)) co_return r;
    if (co_await ctl.read() != "OPEN") co_return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::function<asio::awaitable<void>()> wait_done = [&ctl]() -> asio::awaitable<void> {
        (void)co_await ctl.read();  // DONE
    };
    r.mbps = co_await run_bulk(dc, bulk, msg, wait_done);
    if (r.mbps <= 0) co_return r;
    r.rtt_median_ms = co_await run_pings(dc, pings);
    co_await ctl.write("BYE");
    r.ok = true;
    co_return r;
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

// CPU is per MB of bulk, set-up and pings included (this process only).
void report(const char* name, const std::vector<RunResult>& runs, std::uint64_t bulk) {
    std::vector<double> mb, rtt, setup, cpu;
    std::uint64_t datagrams = 0, drops = 0;
    for (const auto& r : runs)
        if (r.ok) {
            datagrams += r.datagrams;
            drops += r.drops;
            mb.push_back(r.mbps);
            rtt.push_back(r.rtt_median_ms);
            setup.push_back(r.setup_ms);
            cpu.push_back(r.cpu_s * 1e3 / (static_cast<double>(bulk) / 1e6));
        }
    if (mb.empty()) {
        std::printf("%-30s no successful run\n", name);
        return;
    }
    std::printf("%-30s MB/s min %6.1f median %6.1f max %6.1f | rtt median %.3f ms (min %.3f) | setup median %.0f ms (min %.0f) | cpu %.1f ms/MB | %zu runs | UDP drops %llu of %llu\n",
                name, *std::min_element(mb.begin(), mb.end()), median(mb), *std::max_element(mb.begin(), mb.end()),
                median(rtt), *std::min_element(rtt.begin(), rtt.end()), median(setup),
                *std::min_element(setup.begin(), setup.end()), median(cpu), mb.size(), static_cast<unsigned long long>(drops),
                static_cast<unsigned long long>(datagrams));
    std::fflush(stdout);
}

// Median instant of each set-up step over the runs, in the order they came.
void report_phases(const std::vector<RunResult>& runs) {
    std::map<std::string, std::vector<double>> at;
    for (const auto& r : runs)
        if (r.ok)
            for (const auto& [step, ms] : r.phases_ms) at[step].push_back(ms);
    std::vector<std::pair<double, std::string>> order;
    for (auto& [step, v] : at) order.emplace_back(median(v), step);
    std::sort(order.begin(), order.end());
    std::printf("  set-up steps of our layer (median ms from the start, %s ICE):", g_trickle ? "trickle" : "non-trickle");
    for (const auto& [ms, step] : order) std::printf("\n    %6.1f  %s", ms, step.c_str());
    std::printf("\n");
}

// UDP counters over IPv4 and IPv6 in this namespace: datagrams in, those the
// receiving socket's buffer dropped, and those the sending socket's refused.
struct UdpCounters {
    std::uint64_t in = 0, receive_drops = 0, send_drops = 0;
};

UdpCounters udp_counters() {
    UdpCounters c;
    if (FILE* f = std::fopen("/proc/net/snmp6", "r")) {
        char name[64];
        unsigned long long v;
        while (std::fscanf(f, "%63s %llu", name, &v) == 2) {
            if (!std::strcmp(name, "Udp6InDatagrams")) c.in += v;
            if (!std::strcmp(name, "Udp6RcvbufErrors")) c.receive_drops += v;
            if (!std::strcmp(name, "Udp6SndbufErrors")) c.send_drops += v;
        }
        std::fclose(f);
    }
    if (FILE* f = std::fopen("/proc/net/snmp", "r")) {
        char line[512], values[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "Udp: InDatagrams", 16) != 0 || !std::fgets(values, sizeof values, f)) continue;
            unsigned long long d[6] = {0};
            if (std::sscanf(values, "Udp: %llu %llu %llu %llu %llu %llu", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5]) == 6) {
                c.in += d[0];
                c.receive_drops += d[4];
                c.send_drops += d[5];
            }
        }
        std::fclose(f);
    }
    return c;
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

template <class F>
RunResult counted(F run) {
    auto before = udp_counters();
    double cpu0 = process_cpu_s();
    RunResult r = run();
    r.cpu_s = process_cpu_s() - cpu0;
    auto after = udp_counters();
    r.datagrams = after.in - before.in;
    r.drops = after.receive_drops - before.receive_drops;
    return r;
}

using nqw::test::enter_loopback_namespace;

template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> a, std::chrono::seconds limit) {
    return nqw::test::run_awaitable(io, std::move(a), limit,
                                    [] { throw std::runtime_error("benchmark run timed out"); });
}

// The command line; unknown options end the run.
struct Options {
    std::uint64_t bulk_mb = 200, bulk_bytes = 0;
    int runs = 3, tubes = 8, pings = 500, child_fd = -1, raw_child_fd = -1;
    bool two_process = true, stack_defaults = false, steps = true, layer = true, trace = false, sctp_trace = false,
         timeline = false;
    // Default tuning of the layer, as a tube gets it.
    FactoryOptions factory;
};

bool parse_options(int argc, char** argv, Options& o) {
    FactoryOptions& opts = o.factory;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto v = a.substr(a.find('=') + 1);
        auto num = [&] { return std::stoll(v); };
        bool forward = true;
        if (a.rfind("--bulk-mb=", 0) == 0) o.bulk_mb = num(), forward = false;
        else if (a.rfind("--bulk-bytes=", 0) == 0) o.bulk_bytes = num(), forward = false;
        else if (a.rfind("--runs=", 0) == 0) o.runs = num(), forward = false;
        else if (a.rfind("--tubes=", 0) == 0) o.tubes = num(), forward = false;
        else if (a.rfind("--pings=", 0) == 0) o.pings = num(), forward = false;
        else if (a.rfind("--two-process=", 0) == 0) o.two_process = num() != 0, forward = false;
        else if (a.rfind("--steps=", 0) == 0) o.steps = num() != 0, forward = false;
        else if (a.rfind("--trickle=", 0) == 0) g_trickle = num() != 0, forward = false;
        else if (a == "--trace") o.trace = true, forward = false;
        else if (a == "--sctp-trace") o.sctp_trace = true;
        else if (a == "--timeline") o.timeline = true, forward = false;
        else if (a.rfind("--layer=", 0) == 0) o.layer = num() != 0, forward = false;
        else if (a.rfind("--child-fd=", 0) == 0) o.child_fd = num(), forward = false;
        else if (a.rfind("--raw-child-fd=", 0) == 0) o.raw_child_fd = num(), forward = false;
        else if (a == "--stack-defaults")
            opts.tuning = TransportTuning::none(), opts.sctp = SctpTuning::none(), o.stack_defaults = true;
        else if (a.rfind("--rto-min=", 0) == 0) opts.sctp.rto_min_ms = num();
        else if (a.rfind("--rttvar-min=", 0) == 0) opts.sctp.min_rtt_variance_ms = num();
        else if (a.rfind("--delayed-ack=", 0) == 0) opts.sctp.delayed_ack_max_ms = num();
        else if (a.rfind("--rwnd=", 0) == 0) opts.sctp.receive_window_bytes = num();
        else if (a.rfind("--rcvbuf=", 0) == 0) opts.tuning.udp_receive_buffer_bytes = num();
        else if (a.rfind("--sndbuf=", 0) == 0) opts.tuning.udp_send_buffer_bytes = num();
        else if (a.rfind("--lean=", 0) == 0) opts.tuning.lean_udp_sockets = num() != 0;
        else if (a.rfind("--batch=", 0) == 0) opts.tuning.batch_udp_sends = num() != 0;
        else if (a.rfind("--gso=", 0) == 0) opts.tuning.udp_segmentation = num() != 0;
        else if (a.rfind("--rxbatch=", 0) == 0) opts.tuning.batch_udp_receives = num() != 0;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
        if (forward) g_forward_args.push_back(a);
    }
    return true;
}

// The raw stack under each socket tuning step, then as the layer is set.
struct RawCase {
    std::string name;
    TransportTuning tuning;
    std::vector<RunResult> runs;
};

std::vector<RawCase> raw_tuning_steps() {
    TransportTuning lean = TransportTuning::none(), batched, both, segmented;
    lean.lean_udp_sockets = true;
    batched = lean;
    batched.batch_udp_sends = true;
    both = batched;
    both.batch_udp_receives = true;
    segmented = both;
    segmented.udp_segmentation = true;
    return {{"raw stack, untuned", TransportTuning::none(), {}},
            {"raw stack, lean", lean, {}},
            {"raw stack, lean+batch send", batched, {}},
            {"raw stack, +batch recv", both, {}},
            {"raw stack, +batch recv+gso", segmented, {}}};
}

// Many layer pairs at once: aggregate rate, UDP drops, each tube's rate.
void report_tubes(const std::vector<RunResult>& res, double secs, std::uint64_t bulk, const UdpCounters& before,
                  const UdpCounters& after, bool timeline) {
    int ok = 0;
    double sum = 0;
    for (const auto& r : res)
        if (r.ok) {
            ++ok;
            sum += r.mbps;
        }
    std::printf("%zu tubes at once: %d ok, aggregate %.1f MB/s (sum of per-tube rates), %.1f MB/s (all bytes / wall), wall %.1f s\n",
                res.size(), ok, sum, static_cast<double>(bulk) * ok / 1e6 / secs, secs);
    std::printf("  UDP drops %llu of %llu (send buffer: %llu)\n", static_cast<unsigned long long>(after.receive_drops - before.receive_drops),
                static_cast<unsigned long long>(after.in - before.in),
                static_cast<unsigned long long>(after.send_drops - before.send_drops));
    std::printf("  per tube:");
    for (const auto& r : res)
        std::printf(" %.0f MB/s (set-up %.0f ms, stall %.0f ms)", r.mbps, r.setup_ms, r.max_gap_ms);
    std::printf("\n");
    if (!timeline) return;
    for (std::size_t i = 0; i < res.size(); ++i) {
        std::printf("  tube %zu: stall %.0f ms ending at %.1f ms; MB/s per %.0f ms:", i, res[i].max_gap_ms,
                    res[i].max_gap_end_ms, GapMeter::kSliceMs);
        for (double v : res[i].rate_slices) std::printf(" %.0f", v);
        std::printf("\n");
    }
}

// What the run is about to measure, and how the layer is tuned.
void print_setup(bool isolated, std::uint64_t bulk, std::size_t msg, int runs, const FactoryOptions& opts) {
    std::printf("%s; %llu bytes in %zu-byte messages, %d runs each; tuning: rcvbuf %d sndbuf %d lean %d batch %d gso %d rxbatch %d; "
                "SCTP (layer): rto-min %d rttvar-min %d delayed-ack %d rwnd %d\n",
                isolated ? "private network namespace" : "host loopback (no private namespace)",
                static_cast<unsigned long long>(bulk), msg, runs, opts.tuning.udp_receive_buffer_bytes,
                opts.tuning.udp_send_buffer_bytes, opts.tuning.lean_udp_sockets ? 1 : 0,
                opts.tuning.batch_udp_sends ? 1 : 0, opts.tuning.udp_segmentation ? 1 : 0,
                opts.tuning.batch_udp_receives ? 1 : 0, opts.sctp.rto_min_ms, opts.sctp.min_rtt_variance_ms,
                opts.sctp.delayed_ack_max_ms, opts.sctp.receive_window_bytes);
}

// `count` layer pairs in this process at once; their results and the wall time.
std::pair<std::vector<RunResult>, double> layer_pairs_at_once(asio::io_context& io, const FactoryOptions& opts, int count,
                                                              std::uint64_t bulk, std::size_t msg, int pings) {
    std::vector<std::unique_ptr<LayerPair>> pairs;
    std::vector<RunResult> results(count);
    std::atomic<int> left{count};
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        pairs.push_back(std::make_unique<LayerPair>(opts));
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            results[i] = co_await run_layer_pair(*pairs[i], bulk, msg, count == 1 ? pings : 10);
            --left;
        }, asio::detached);
    }
    while (left > 0 && Clock::now() - t0 < std::chrono::seconds(600))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    pairs.clear();
    drain_thread_pool();
    return {results, secs};
}

// The raw stack with its answerer in a child process.
RunResult raw_two_process_run(std::uint64_t bulk, std::size_t msg, int pings, const TransportTuning& tuning) {
    int fd = -1;
    pid_t pid = spawn_child("--raw-child-fd", bulk, fd);
    RunResult rr;
    if (pid > 0) {
        rr = nqw::bench::run_raw_offerer(fd, bulk, msg, pings, tuning);
        close(fd);
        if (!rr.ok) kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return rr;
}

// The layer with its answerer in a child process; the result is appended.
void layer_two_process_run(asio::io_context& io, const FactoryOptions& opts, std::uint64_t bulk, std::size_t msg, int pings,
                           std::vector<RunResult>& into) {
    pid_t child = -1;
    try {
        into.push_back(counted([&] {
            return run_sync(io, run_two_process(opts, bulk, msg, pings, child), std::chrono::seconds(300));
        }));
        if (!into.back().ok && child > 0) kill(child, SIGKILL);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "two-process run: %s\n", e.what());
        if (child > 0) kill(child, SIGKILL);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    drain_thread_pool();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    const FactoryOptions& opts = o.factory;
    const std::size_t msg = 65536;
    // Before any thread exists: a namespace is per thread, and the child
    // process (forked from a worker) must share the parent's.
    if (o.sctp_trace) nqw::bench::start_sctp_trace();
    if (o.raw_child_fd >= 0) return nqw::bench::run_raw_answerer(o.raw_child_fd, o.bulk_bytes, opts.tuning);
    bool isolated = o.child_fd < 0 && enter_loopback_namespace();
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
    auto finish = [&] {
        drain_thread_pool();
        guard.reset();
        io.stop();
        for (auto& t : workers) t.join();
    };

    if (o.child_fd >= 0) {
        try {
            run_sync(io, [&]() -> asio::awaitable<int> {
                co_await child_role(o.child_fd, opts, o.bulk_bytes);
                co_return 0;
            }(), std::chrono::seconds(600));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        finish();
        return 0;
    }

    const std::uint64_t bulk = o.bulk_mb * 1000 * 1000 / 65536 * 65536;
    print_setup(isolated, bulk, msg, o.runs, opts);
    std::vector<RawCase> raw_cases;
    if (!o.stack_defaults && o.steps) raw_cases = raw_tuning_steps();
    bool listed = std::any_of(raw_cases.begin(), raw_cases.end(), [&](const RawCase& c) { return c.tuning == opts.tuning; });
    if (!listed) raw_cases.push_back({"raw stack", opts.tuning, {}});
    std::vector<RunResult> layer_runs, two_runs, raw_two_runs;
    for (int r = 0; r < o.runs; ++r) {
        for (auto& c : raw_cases)
            c.runs.push_back(counted([&] { return nqw::bench::run_raw(bulk, msg, o.pings, c.tuning, g_trickle); }));
        if (o.layer)
            layer_runs.push_back(counted([&] { return layer_pairs_at_once(io, opts, 1, bulk, msg, o.pings).first[0]; }));
        if (o.two_process) {
            raw_two_runs.push_back(counted([&] { return raw_two_process_run(bulk, msg, o.pings, opts.tuning); }));
            layer_two_process_run(io, opts, bulk, msg, o.pings, two_runs);
        }
    }
    for (const auto& c : raw_cases) {
        std::string name = c.name + (c.tuning == opts.tuning && listed ? " (=layer)" : "");
        report(name.c_str(), c.runs, bulk);
    }
    if (o.layer) report("our layer", layer_runs, bulk);
    nqw::bench::dump_sctp_trace("(runs before the tubes)");
    if (o.layer && o.trace) report_phases(layer_runs);
    if (o.two_process) {
        report("raw stack, 2 processes", raw_two_runs, bulk);
        report("our layer, 2 processes", two_runs, bulk);
    }
    if (o.tubes > 1) {
        auto before = udp_counters();
        auto [res, secs] = layer_pairs_at_once(io, opts, o.tubes, bulk, msg, o.pings);
        auto after = udp_counters();
        report_tubes(res, secs, bulk, before, after, o.timeline);
        nqw::bench::dump_sctp_trace("(tubes)");
    }
    finish();
    return 0;
}
