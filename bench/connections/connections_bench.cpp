// Port-forward throughput and latency through two channels joined by the
// in-memory pipe, against direct loopback TCP in the same run; then many
// concurrent connections on one channel. Every phase is bounded in bytes,
// rounds and time. Prints one line per measurement.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "channel/connections_wiring.hpp"
#include "channel/channel.hpp"
#include "channel/memory_pipe.hpp"
#include "core/logger.hpp"
#include "tube/event_driven_sender.hpp"

namespace {

using namespace nqw;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "bench-pool");
                io.run();
            });
    }
    ~Pool() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

struct End {
    std::shared_ptr<channel::Channel> channel;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    // Kept here, as a tube keeps its channel's: setting it ends the channel.
    std::shared_ptr<core::Latch> shutdown = std::make_shared<core::Latch>();
};

End make_end(asio::any_io_executor ex, std::shared_ptr<channel::MemoryPipe> pipe, channel::SettingsMap settings,
             bool server_mode, const char* id) {
    auto inq = channel::make_inbound_queue();
    End end;
    channel::ChannelInit init;
    init.shutdown = end.shutdown;
    init.channel_id = id;
    init.conversation_id = id;
    init.pipe = pipe;
    init.inbound_rx = std::move(inq.rx);
    init.inbound_slot = inq.slot;
    init.protocol_settings = std::move(settings);
    init.server_mode = server_mode;
    init.executor = ex;
    channel::install_connection_hooks(init.hooks);
    init.hooks.make_event_sender = tube::channel_event_sender_factory();
    auto created = channel::Channel::create(std::move(init));
    if (!created) {
        std::fprintf(stderr, "channel: %s\n", created.message().c_str());
        std::exit(1);
    }
    End e = std::move(end);
    e.channel = created.value();
    pipe->on_message(channel::make_channel_message_handler(inq.slot, e.channel->channel_id(),
                                                           e.channel->hooks()));
    asio::co_spawn(ex, [](std::shared_ptr<channel::Channel> ch, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
        (void)co_await ch->run();
        d->store(true);
    }(e.channel, e.done), asio::detached);
    return e;
}

// The backends: every accepted connection runs `serve` on its own thread.
class Backend {
public:
    using Serve = std::function<void(tcp::socket&)>;
    explicit Backend(Serve serve) : serve_(std::move(serve)) {
        thread_ = std::thread([this] {
            for (;;) {
                auto s = std::make_shared<tcp::socket>(io_);
                std::error_code ec;
                acceptor_.accept(*s, ec);
                if (ec || stop_) return;
                workers_.emplace_back([this, s] { serve_(*s); });
            }
        });
    }
    ~Backend() {
        stop_ = true;
        std::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        for (auto& w : workers_) w.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    Serve serve_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// An echo backend for many connections: one thread, small buffers, so the
// per-connection figures are the channel's and not a thread and a large
// buffer per backend connection.
class AsyncEcho {
public:
    AsyncEcho() {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AsyncEcho() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            std::error_code ec;
            tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(tcp::socket s) {
        char buf[512];
        for (;;) {
            std::error_code ec;
            std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (n) co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread_;
};

// A tunnel: server-mode end with its listener, gateway end to `port`.
// Worker threads of the runtime under the channels (NQW_BENCH_THREADS, default 4).
int runtime_threads() {
    const char* v = std::getenv("NQW_BENCH_THREADS");
    int n = v ? std::atoi(v) : 4;
    return n > 0 && n <= 64 ? n : 4;
}

struct Tunnel {
    Pool pool;
    std::shared_ptr<channel::MemoryPipe> a, b;
    End client, gateway;
    tcp::endpoint listen;
    Tunnel(std::uint16_t port, int threads) : pool(threads) {
        std::tie(a, b) = channel::MemoryPipe::make_pair(pool.io.get_executor(), "bench");
        client = make_end(pool.io.get_executor(), a, {{"conversationType", "tunnel"}}, true, "client");
        gateway = make_end(pool.io.get_executor(), b,
                           {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", port}}, false,
                           "gateway");
        auto bound = channel::start_server(*client.channel, "127.0.0.1:0");
        if (!bound) {
            std::fprintf(stderr, "listen: %s\n", bound.message().c_str());
            std::exit(1);
        }
        listen = bound.value();
    }
    ~Tunnel() {
        for (auto* e : {&client, &gateway}) e->shutdown->set();
        auto until = Clock::now() + std::chrono::seconds(15);
        while ((!client.done->load() || !gateway.done->load()) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // What the channels started winds down while the pool still runs.
        client.channel.reset();
        gateway.channel.reset();
        for (auto* p : {&a, &b})
            while (p->use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        a->close();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        a.reset();
        b.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

void send_bytes(tcp::socket& s, std::uint64_t total) {
    std::vector<char> buf(1 << 16, 'q');
    std::uint64_t sent = 0;
    std::error_code ec;
    while (sent < total && !ec) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), total - sent));
        asio::write(s, asio::buffer(buf.data(), n), ec);
        sent += n;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
}

std::uint64_t drain(tcp::socket& s) {
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    for (;;) {
        std::error_code ec;
        got += s.read_some(asio::buffer(buf), ec);
        if (ec) return got;
    }
}

void echo(tcp::socket& s) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (n) asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) break;
    }
}

struct Rate {
    double mb_s;
    double cpu_s_per_gb;
};

// `streams` connections to `to`, each downloading `each` bytes from a
// backend that sends them; returns the aggregate rate.
Rate download(const tcp::endpoint& to, int streams, std::uint64_t each) {
    double cpu0 = cpu_seconds();
    auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<std::uint64_t> total{0};
    for (int i = 0; i < streams; ++i)
        clients.emplace_back([&] {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(to);
            std::error_code ec;
            s.shutdown(tcp::socket::shutdown_send, ec);
            total += drain(s);
        });
    for (auto& c : clients) c.join();
    double secs = seconds_since(start);
    double cpu = cpu_seconds() - cpu0;
    if (total.load() != each * std::uint64_t(streams))
        std::fprintf(stderr, "short download: %llu of %llu\n", (unsigned long long)total.load(),
                     (unsigned long long)(each * streams));
    double gb = double(total.load()) / 1e9;
    return {double(total.load()) / secs / 1e6, cpu / gb};
}

Rate upload(const tcp::endpoint& to, std::uint64_t bytes) {
    double cpu0 = cpu_seconds();
    auto start = Clock::now();
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    send_bytes(s, bytes);
    drain(s);  // the backend answers with its end of stream once it has it all
    double secs = seconds_since(start);
    double cpu = cpu_seconds() - cpu0;
    return {double(bytes) / secs / 1e6, cpu / (double(bytes) / 1e9)};
}

// Median round trip of a 64-byte message through an echo backend.
double median_rtt_us(const tcp::endpoint& to, int rounds) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    s.set_option(tcp::no_delay(true));
    char msg[64] = {};
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        asio::write(s, asio::buffer(msg));
        asio::read(s, asio::buffer(msg));
        us.push_back(seconds_since(t) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// `n` connections opened one after another as fast as they go, then one
// echo round trip on each; the sockets stay open.
struct OpenRun {
    std::vector<std::unique_ptr<tcp::socket>> socks;
    int retried = 0, ok = 0;
    double connect_s = 0, open_s = 0, cpu_s = 0;
};
OpenRun open_and_echo(asio::io_context& io, const tcp::endpoint& to, int n) {
    OpenRun r;
    double cpu0 = cpu_seconds();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        auto c0 = Clock::now();
        s->connect(to);
        // A connect that took a second is a SYN the full backlog dropped.
        if (seconds_since(c0) > 0.5) ++r.retried;
        r.socks.push_back(std::move(s));
    }
    r.connect_s = seconds_since(start);
    for (auto& s : r.socks) asio::write(*s, asio::buffer("ping", 4));
    for (auto& s : r.socks) {
        char b[4];
        std::error_code ec;
        asio::read(*s, asio::buffer(b), ec);
        if (!ec) ++r.ok;
    }
    r.open_s = seconds_since(start);
    r.cpu_s = cpu_seconds() - cpu0;
    return r;
}

// Opens `n` connections at once through the tunnel, each with one echo round
// trip, holds them all, then closes them; per-connection time and memory,
// with the CPU the same opens cost straight to the backend beside it.
void many_connections(int n) {
    AsyncEcho backend;
    asio::io_context io;
    // Its sockets close with the temporary, before the tunnel's are opened.
    const double direct_cpu_us =
        open_and_echo(io, tcp::endpoint(asio::ip::address_v4::loopback(), backend.port()), n).cpu_s * 1e6 / n;
    Tunnel t(backend.port(), runtime_threads());
    long rss0 = rss_kib();
    double cpu0 = cpu_seconds();
    auto run = open_and_echo(io, t.listen, n);
    long rss1 = rss_kib();
    // Held idle for a second: what the open connections cost doing nothing.
    const double idle_cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_cpu = cpu_seconds() - idle_cpu0;
    std::size_t open_client = t.client.channel->connection_count(), open_gateway = t.gateway.channel->connection_count();
    auto close_start = Clock::now();
    run.socks.clear();
    auto until = Clock::now() + std::chrono::seconds(30);
    while ((t.client.channel->connection_count() || t.gateway.channel->connection_count()) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double close_s = seconds_since(close_start);
    std::printf("concurrent: %d connections open at once (%d echoed; maps %zu/%zu): %.1f ms to open all (connects %.1f ms, "
                "%d retried SYN), %.1f us/conn, %.1f KiB RSS/conn, %.0f us CPU/conn to open and echo (direct %.0f, added %.0f), "
                "%.0f with the close; idle %.1f ms CPU per second; all closed in %.1f ms (left %zu/%zu)\n",
                n, run.ok, open_client, open_gateway, run.open_s * 1e3, run.connect_s * 1e3, run.retried, run.open_s * 1e6 / n,
                double(rss1 - rss0) / n, run.cpu_s * 1e6 / n, direct_cpu_us, run.cpu_s * 1e6 / n - direct_cpu_us,
                (cpu_seconds() - cpu0 - idle_cpu) * 1e6 / n, idle_cpu * 1e3, close_s * 1e3, t.client.channel->connection_count(),
                t.gateway.channel->connection_count());
}

}  // namespace

int main(int argc, char** argv) {
    // Sizes can be lowered for a quick run: bench [MB of the single stream]
    // [phase: all, down, up, parallel, rtt, many].
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::string phase = argc > 2 ? argv[2] : "all";
    auto run = [&](const char* p) { return phase == "all" || phase == p; };
    const std::uint64_t single = mb << 20;
    const std::uint64_t each100 = std::max<std::uint64_t>(1, mb / 100) << 20;
    log::set_max_level(log::LevelFilter::Warn);

    if (run("down")) {
        auto sender = [single](tcp::socket& s) { send_bytes(s, single); };
        Backend direct(sender);
        tcp::endpoint ep(asio::ip::address_v4::loopback(), direct.port());
        Rate d = download(ep, 1, single);
        Tunnel t(direct.port(), runtime_threads());
        Rate x = download(t.listen, 1, single);
        std::printf("one stream, backend to client: direct %.0f MB/s (%.2f CPU s/GB), tunnel %.0f MB/s (%.2f CPU s/GB): %.0f%%\n",
                    d.mb_s, d.cpu_s_per_gb, x.mb_s, x.cpu_s_per_gb, 100.0 * x.mb_s / d.mb_s);
    }
    if (run("up")) {
        auto sink = [](tcp::socket& s) {
            drain(s);
            std::error_code ec;
            s.shutdown(tcp::socket::shutdown_send, ec);
        };
        Backend direct(sink);
        tcp::endpoint ep(asio::ip::address_v4::loopback(), direct.port());
        Rate d = upload(ep, single);
        Tunnel t(direct.port(), runtime_threads());
        Rate x = upload(t.listen, single);
        std::printf("one stream, client to backend: direct %.0f MB/s (%.2f CPU s/GB), tunnel %.0f MB/s (%.2f CPU s/GB): %.0f%%\n",
                    d.mb_s, d.cpu_s_per_gb, x.mb_s, x.cpu_s_per_gb, 100.0 * x.mb_s / d.mb_s);
    }
    if (run("parallel")) {
        auto sender = [each100](tcp::socket& s) { send_bytes(s, each100); };
        Backend direct(sender);
        tcp::endpoint ep(asio::ip::address_v4::loopback(), direct.port());
        Rate d = download(ep, 100, each100);
        Tunnel t(direct.port(), runtime_threads());
        Rate x = download(t.listen, 100, each100);
        std::printf("100 parallel streams, backend to client: direct %.0f MB/s (%.2f CPU s/GB), tunnel %.0f MB/s (%.2f CPU s/GB): %.0f%%\n",
                    d.mb_s, d.cpu_s_per_gb, x.mb_s, x.cpu_s_per_gb, 100.0 * x.mb_s / d.mb_s);
    }
    if (run("rtt")) {
        Backend direct(echo);
        tcp::endpoint ep(asio::ip::address_v4::loopback(), direct.port());
        double d = median_rtt_us(ep, 2000);
        Tunnel t(direct.port(), runtime_threads());
        double x = median_rtt_us(t.listen, 2000);
        std::printf("round trip of 64 bytes (median of 2000): direct %.1f us, tunnel %.1f us, added %.1f us\n", d, x, x - d);
    }
    if (run("many")) many_connections(1000);
    return 0;
}
