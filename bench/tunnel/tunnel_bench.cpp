// The full tunnel: a local TCP client -> the server-mode tube's listener ->
// data channel -> gateway tube -> a TCP backend, with the tubes in this
// process and in two tunnel_peer processes, beside direct loopback TCP and
// `ssh -L` on loopback, in one run. It reports one stream's throughput each
// way, one stream both ways at once (GB-scale, checked byte for byte with
// half-close), 8 parallel streams, the small-request round trip, tube set-up time
// from create_tube to the first byte through, the bare data-channel rate
// and memory per tube with many tubes open.
//   tunnel_bench [--mb=300] [--both-mb=1024] [--pings=2000] [--setups=5] [--tubes=100] [--ssh=1]
//                [--tubes-only=0]
// --tubes-only=1 runs the many-tubes phase alone, in a fresh process, with a
// breakdown of where the memory sits. With the tubes open: NQW_BENCH_HOLD_S=N
// reports memory, CPU, wake-ups (context switches) and ICE checks per tube
// every 10 s of N idle seconds, NQW_BENCH_MALLOC_STATS
// prints the allocator's arenas, NQW_BENCH_EXIT_OPEN exits without closing
// (what a heap profiler then lists as leaked is what the tubes hold).
// Runs inside a private network namespace holding only loopback when one
// can be made.
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/cpp/e2e/peer_process.hpp"
#include "../../tests/cpp/e2e/e2e_support.hpp"
#include "../../tests/cpp/common/stream_check.hpp"
#include "../../tests/cpp/webrtc/loopback_namespace.hpp"
#include "../../tests/cpp/common/on_runtime.hpp"
#include "../webrtc/raw_stack.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/stats.hpp"
#include "webrtc/peer_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nqw::e2e::connect_loopback;
using nqw::test::free_port;
using nqw::e2e::InProcessTunnel;
using json = nlohmann::json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool send_all(int fd, const void* p, std::size_t n) {
    auto b = static_cast<const char*>(p);
    while (n) {
        const auto k = ::send(fd, b, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        b += k, n -= static_cast<std::size_t>(k);
    }
    return true;
}
bool recv_all(int fd, void* p, std::size_t n) {
    auto b = static_cast<char*>(p);
    while (n) {
        const auto k = ::recv(fd, b, n, 0);
        if (k <= 0) return false;
        b += k, n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The backend: each connection starts with an op byte and a size.
//   'U' size: reads `size` bytes, answers one byte;
//   'D' size: writes `size` bytes;
//   'E' size: echoes `size`-byte requests until EOF;
//   'B' size: writes `size` checked bytes while it reads and checks `size`.
class Backend {
public:
    Backend() {
        const auto l = nqw::test::listen_loopback(256);
        fd_ = l.fd;
        port_ = l.port;
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] { serve(c); }).detach();
            }
        });
    }
    ~Backend() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Checked both-ways streams whose upload arrived whole and correct.
    static inline std::atomic<int> both_good{0};

private:
    static void serve(int c) {
        nqw::e2e::set_io_timeouts(c, std::chrono::seconds(60));
        char op = 0;
        std::uint64_t size = 0;
        if (recv_all(c, &op, 1) && recv_all(c, &size, sizeof size) && op == 'B') {
            if (nqw::e2e::exchange_checked(c, size, 22, 11).matches(size)) ++both_good;
        } else if (op == 'U' || op == 'D' || op == 'E') {
            std::vector<char> buf(256 * 1024);
            if (op == 'U') {
                std::uint64_t got = 0;
                while (got < size) {
                    const auto k = ::recv(c, buf.data(), std::min<std::uint64_t>(buf.size(), size - got), 0);
                    if (k <= 0) break;
                    got += static_cast<std::uint64_t>(k);
                }
                send_all(c, "k", 1);
            } else if (op == 'D') {
                std::uint64_t sent = 0;
                while (sent < size) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
                    if (!send_all(c, buf.data(), n)) break;
                    sent += n;
                }
            } else if (op == 'E' && size <= buf.size()) {
                while (recv_all(c, buf.data(), size) && send_all(c, buf.data(), size)) {
                }
            }
        }
        ::close(c);
    }
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

int connect_to(const std::string& addr) {
    int fd = connect_loopback(addr);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        nqw::e2e::set_io_timeouts(fd, std::chrono::seconds(60));
    }
    return fd;
}

// MB/s of `bytes` one way over a new connection; 0 on failure.
double one_stream(const std::string& addr, char op, std::uint64_t bytes) {
    int fd = connect_to(addr);
    if (fd < 0) return 0;
    const auto t0 = Clock::now();
    bool ok = send_all(fd, &op, 1) && send_all(fd, &bytes, sizeof bytes);
    std::vector<char> buf(256 * 1024, 'x');
    if (op == 'U') {
        std::uint64_t sent = 0;
        while (ok && sent < bytes) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
            ok = send_all(fd, buf.data(), n);
            sent += n;
        }
        char k;
        ok = ok && recv_all(fd, &k, 1);
    } else {
        std::uint64_t got = 0;
        while (ok && got < bytes) {
            const auto k = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - got), 0);
            if (k <= 0) ok = false;
            else got += static_cast<std::uint64_t>(k);
        }
    }
    const double s = ms_since(t0) / 1000;
    ::close(fd);
    return ok ? bytes / s / 1e6 : 0;
}

// MB/s each way of one connection carrying `bytes` each way at once, both
// ends checking every byte; 0 when a byte was lost or wrong either way.
double both_ways(const std::string& addr, std::uint64_t bytes) {
    int fd = connect_to(addr);
    if (fd < 0) return 0;
    const int good_before = Backend::both_good.load();
    const auto t0 = Clock::now();
    const char op = 'B';
    bool ok = send_all(fd, &op, 1) && send_all(fd, &bytes, sizeof bytes);
    if (ok) ok = nqw::e2e::exchange_checked(fd, bytes, 11, 22).matches(bytes);
    const double s = ms_since(t0) / 1000;
    ::close(fd);
    // The backend's check ends at the same EOF; give it a moment to count.
    ok = ok && nqw::test::wait_until([&] { return Backend::both_good.load() > good_before; }, std::chrono::seconds(10));
    return ok ? bytes / s / 1e6 : 0;
}

// Sum over wall time of `streams` parallel uploads of `bytes` each.
double parallel_streams(const std::string& addr, int streams, std::uint64_t bytes) {
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i)
        ts.emplace_back([&] {
            if (one_stream(addr, 'U', bytes) == 0) ++failed;
        });
    for (auto& t : ts) t.join();
    const double s = ms_since(t0) / 1000;
    return failed ? 0 : streams * bytes / s / 1e6;
}

// Median round trip in ms of 64-byte requests.
double round_trip(const std::string& addr, int pings) {
    int fd = connect_to(addr);
    if (fd < 0) return -1;
    std::uint64_t size = 64;
    char op = 'E';
    if (!send_all(fd, &op, 1) || !send_all(fd, &size, sizeof size)) return ::close(fd), -1;
    std::vector<char> buf(size, 'p');
    std::vector<double> rtts;
    for (int i = 0; i < pings; ++i) {
        const auto t0 = Clock::now();
        if (!send_all(fd, buf.data(), size) || !recv_all(fd, buf.data(), size)) break;
        rtts.push_back(ms_since(t0));
    }
    ::close(fd);
    if (rtts.empty()) return -1;
    std::sort(rtts.begin(), rtts.end());
    return rtts[rtts.size() / 2];
}

struct PathResult {
    std::string name;
    double up = 0, down = 0, both = 0, par8 = 0, rtt = 0;
};

PathResult measure(const std::string& name, const std::string& addr, std::uint64_t bytes, std::uint64_t both_bytes,
                   int pings) {
    PathResult r{name};
    r.up = one_stream(addr, 'U', bytes);
    r.down = one_stream(addr, 'D', bytes);
    if (both_bytes) r.both = both_ways(addr, both_bytes);
    r.par8 = parallel_streams(addr, 8, bytes / 4);
    r.rtt = round_trip(addr, pings);
    std::printf("  %-22s up %8.1f MB/s  down %8.1f MB/s  both ways %8.1f MB/s each%s  8 streams %8.1f MB/s  rtt %.3f ms\n",
                name.c_str(), r.up, r.down, r.both, !both_bytes ? " (not run)" : r.both > 0 ? " (checked)" : " (FAILED)",
                r.par8, r.rtt);
    std::fflush(stdout);
    return r;
}

bool wait_accepting(const std::string& addr, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int fd = connect_loopback(addr);
        if (fd >= 0) return ::close(fd), true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A throwaway sshd on a loopback port and an `ssh -L` through it, all in a
// temp dir with generated keys.
class SshForward {
public:
    explicit SshForward(int backend_port) {
        dir_ = std::filesystem::temp_directory_path() / ("tunnel_bench_ssh_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::create_directories("/run/sshd");
        const std::string d = dir_.string();
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host >/dev/null && ssh-keygen -q -t ed25519 "
                         "-N '' -f " + d + "/client >/dev/null && cp " + d + "/client.pub " + d + "/authorized_keys")
                            .c_str()) != 0)
            return;
        const int sshd_port = free_port();
        std::ofstream(d + "/sshd_config") << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                          << "/host\nAuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d
                                          << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                          << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                          << "AllowTcpForwarding yes\n";
        sshd_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
        if (!wait_accepting("127.0.0.1:" + std::to_string(sshd_port), std::chrono::seconds(10))) return;
        const int local = free_port();
        const std::string user = std::getenv("USER") ? std::getenv("USER") : "root";
        ssh_ = spawn({"/usr/bin/ssh", "-N", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "ExitOnForwardFailure=yes", "-o", "BatchMode=yes", "-i", d + "/client", "-p",
                      std::to_string(sshd_port), "-L",
                      std::to_string(local) + ":127.0.0.1:" + std::to_string(backend_port), user + "@127.0.0.1"});
        addr_ = "127.0.0.1:" + std::to_string(local);
        if (!wait_accepting(addr_, std::chrono::seconds(10))) addr_.clear();
    }
    ~SshForward() {
        for (pid_t p : {ssh_, sshd_})
            if (p > 0) {
                ::kill(p, SIGTERM);
                int st;
                ::waitpid(p, &st, 0);
            }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& addr() const { return addr_; }

private:
    static pid_t spawn(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        return pid;
    }
    std::filesystem::path dir_;
    pid_t sshd_ = -1, ssh_ = -1;
    std::string addr_;
};

std::size_t rss_kb_now() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// create_tube of the server tube to the first echoed byte through, in ms.
double setup_once(int backend_port, bool trickle, int index) {
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.trickle_ice = trickle;
    o.conversation = "conv-setup-" + std::to_string(index);
    o.gateway_settings = InProcessTunnel::port_forward(backend_port);
    const auto t0 = Clock::now();
    if (!t.open(o)) return std::fprintf(stderr, "set-up: %s\n", t.error.c_str()), -1;
    // The first byte goes as soon as the listener accepts; the tunnel
    // carries it once the data channel is open.
    int fd = connect_to(t.listen_addr());
    double took = -1;
    if (fd >= 0) {
        char op = 'E';
        std::uint64_t size = 1;
        char b = 'x';
        if (send_all(fd, &op, 1) && send_all(fd, &size, sizeof size) && send_all(fd, &b, 1) && recv_all(fd, &b, 1))
            took = ms_since(t0);
        ::close(fd);
    }
    t.close();
    return took;
}

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Where the process's memory sits: resident anonymous and file-backed
// pages, the allocator's view of its heaps, and the thread count.
struct MemoryBreakdown {
    std::size_t rss_kb = 0, anon_kb = 0, file_kb = 0;
    std::size_t heap_in_use_kb = 0, heap_free_kb = 0, heap_mmapped_kb = 0;
    std::size_t threads = 0, fds = 0;

    static MemoryBreakdown now() {
        MemoryBreakdown m;
        m.rss_kb = rss_kb_now();
        std::ifstream f("/proc/self/status");
        std::string line;
        auto field = [&](const char* k) {
            return line.rfind(k, 0) == 0 ? std::strtoull(line.c_str() + std::strlen(k), nullptr, 10) : 0ull;
        };
        while (std::getline(f, line)) {
            m.anon_kb += field("RssAnon:");
            m.file_kb += field("RssFile:") + field("RssShmem:");
            m.threads += field("Threads:");
        }
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++m.fds;
        const struct mallinfo2 mi = mallinfo2();
        m.heap_in_use_kb = mi.uordblks / 1024;
        m.heap_free_kb = mi.fordblks / 1024;
        m.heap_mmapped_kb = mi.hblkhd / 1024;
        return m;
    }
};

// Context switches of this process's threads so far, split into the stack's
// network threads and the rest (runtime workers and our own threads): each
// time a thread went to sleep and was woken, the count a wake-up costs.
struct WakeUps {
    std::uint64_t network = 0, other = 0;

    static WakeUps now() {
        WakeUps w;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string comm;
            std::getline(std::ifstream(it->path() / "comm"), comm);
            std::ifstream status(it->path() / "status");
            std::uint64_t n = 0;
            for (std::string line; std::getline(status, line);)
                if (line.find("voluntary_ctxt_switches:") != std::string::npos)
                    n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            (comm.rfind("nqw-net-", 0) == 0 ? w.network : w.other) += n;
        }
        return w;
    }
};

// Checks the stack's ICE agents got answered on their selected pairs so far,
// summed over the tubes (a tube whose report fails counts nothing).
std::uint64_t ice_checks_answered(const std::vector<std::unique_ptr<InProcessTunnel>>& open) {
    auto answered = [](nqw::registry::TubePtr t) -> asio::awaitable<std::uint64_t> {
        auto peer = t ? t->peer_connection() : nullptr;
        if (!peer) co_return 0;
        auto op = peer->peer_connection()->get_stats_report();
        const auto report = co_await std::move(op);
        std::uint64_t n = 0;
        for (const auto& [id, rec] : report)
            if (const auto* p = rec.as<nqw::webrtc::stack::CandidatePairRecord>(); p && p->nominated)
                n += p->responses_received;
        co_return n;
    };
    std::uint64_t total = 0;
    for (const auto& t : open)
        for (const auto& tube : {t->server, t->gateway}) total += nqw::test::on_runtime(answered(tube));
    return total;
}

// Opens `count` tunnels (2 tubes each) at once and reports RSS per tube;
// returns the KiB per tube that each step after the first added.
std::vector<double> many_tubes(int backend_port, int count) {
    std::printf("many tubes (in this process, 2 tubes per tunnel):\n");
    // Heap the earlier phases freed goes back to the system first: new tubes
    // reusing it would otherwise look cheaper than they are.
    ::malloc_trim(0);
    const auto base = MemoryBreakdown::now();
    std::vector<double> marginals;
    std::vector<std::unique_ptr<InProcessTunnel>> open;
    int opened = 0, last_opened = 0;
    auto last = base;
    std::vector<int> steps = {count / 4, count / 2, count};
    if (count >= 8) steps.insert(steps.begin(), count / 8);
    for (int step : steps) {
        const auto step_start = Clock::now();
        while (opened < step) {
            auto t = std::make_unique<InProcessTunnel>();
            InProcessTunnel::Options o;
            o.conversation = "conv-many-" + std::to_string(opened);
            o.gateway_settings = InProcessTunnel::port_forward(backend_port);
            if (!t->open(o) || !t->wait_ready()) {
                std::printf("  tunnel %d failed: %s\n", opened, t->error.c_str());
                break;
            }
            open.push_back(std::move(t));
            ++opened;
        }
        const auto m = MemoryBreakdown::now();
        const double tubes = opened ? 2.0 * opened : 1.0;
        // Per tube since the last step: what one more tube costs, free of the
        // heap the earlier phases left free (reused first, so the figure
        // from the start rises towards this one as that runs out).
        const double added = 2.0 * (opened - last_opened);
        const double marginal = added > 0 ? (double(m.rss_kb) - double(last.rss_kb)) / added : 0.0;
        const double open_ms = opened > last_opened ? ms_since(step_start) / (opened - last_opened) : 0.0;
        auto per = [&](std::size_t a, std::size_t b) { return (double(a) - double(b)) / tubes; };
        std::printf("  %3d tunnels (%3d tubes) open: RSS +%zu KiB, %.0f KiB per tube, %.0f per tube added since the "
                    "last step (anon %.0f, file %.0f; heap in use %.0f, free %.0f, mmapped %.0f; threads %zu, "
                    "%.1f fds per tube; %.0f ms per tunnel opened)\n",
                    opened, 2 * opened, m.rss_kb - base.rss_kb, per(m.rss_kb, base.rss_kb), marginal,
                    per(m.anon_kb, base.anon_kb), per(m.file_kb, base.file_kb),
                    per(m.heap_in_use_kb, base.heap_in_use_kb), per(m.heap_free_kb, base.heap_free_kb),
                    per(m.heap_mmapped_kb, base.heap_mmapped_kb), m.threads, per(m.fds, base.fds), open_ms);
        std::fflush(stdout);
        if (last_opened > 0 && opened > last_opened) marginals.push_back(marginal);
        last = m;
        last_opened = opened;
        if (opened < step) break;
    }
    // Memory that grows while the tubes sit idle is per-tube state that
    // accumulates over time rather than with the count.
    if (const char* hold = std::getenv("NQW_BENCH_HOLD_S")) {
        auto cpu_s = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        const int hold_s = std::atoi(hold);
        const double tubes = 2.0 * std::max(opened, 1);
        auto per_tube_s = [&](std::uint64_t a, std::uint64_t b, double s) { return (double(b) - double(a)) / tubes / s; };
        std::uint64_t answered0 = ice_checks_answered(open);
        for (int done = 0; done < hold_s;) {
            const int span = std::min(10, hold_s - done);
            const double cpu0 = cpu_s();
            const auto wakes0 = WakeUps::now();
            const auto t0 = Clock::now();
            while (Clock::now() < t0 + std::chrono::seconds(span)) std::this_thread::sleep_for(std::chrono::seconds(1));
            done += span;
            const double secs = ms_since(t0) / 1000;
            const double cpu_share = (cpu_s() - cpu0) / secs;
            const auto wakes1 = WakeUps::now();
            const std::uint64_t answered1 = ice_checks_answered(open);
            const auto m = MemoryBreakdown::now();
            std::printf("  after %d s idle: RSS +%zu KiB, %.0f KiB per tube (heap in use %.0f; %.0f tasks queued on the "
                        "network threads); CPU while idle %.1f%% of "
                        "a core; wake-ups per tube per s %.2f (stack network threads %.2f, runtime and other %.2f); "
                        "ICE checks answered per tube per s %.2f\n",
                        done, m.rss_kb - base.rss_kb, (double(m.rss_kb) - double(base.rss_kb)) / tubes,
                        (double(m.heap_in_use_kb) - double(base.heap_in_use_kb)) / tubes,
                        double(nqw::webrtc::stack::thread_pool_info().queued_tasks) / tubes, 100 * cpu_share,
                        per_tube_s(wakes0.network + wakes0.other, wakes1.network + wakes1.other, secs),
                        per_tube_s(wakes0.network, wakes1.network, secs), per_tube_s(wakes0.other, wakes1.other, secs),
                        per_tube_s(answered0, answered1, secs));
            std::fflush(stdout);
            answered0 = answered1;
        }
    }
    if (std::getenv("NQW_BENCH_MALLOC_STATS")) malloc_stats();
    // For heap profilers: what is still allocated at exit is what the open tubes hold.
    if (std::getenv("NQW_BENCH_EXIT_OPEN")) {
        std::fflush(stdout);
        std::exit(0);
    }
    // A tunnel picked from the lot still carries bytes.
    if (!open.empty())
        std::printf("  last tunnel's round trip with all open: %.3f ms\n", round_trip(open.back()->listen_addr(), 200));
    for (auto& t : open) t->close();
    return marginals;
}

// Flat when no step's added tubes cost 15% more per tube than the first
// measured step's (the very first step also pays for code and caches).
void print_flat_target(const std::vector<double>& marginals) {
    std::string figures;
    for (double m : marginals) figures += (figures.empty() ? "" : ", ") + std::to_string(int(m + 0.5));
    const bool flat = marginals.size() >= 2 &&
                      *std::max_element(marginals.begin(), marginals.end()) <= 1.15 * marginals.front();
    std::printf("  flat memory per tube (KiB per tube added at each step: %s): %s\n", figures.c_str(),
                flat ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 300, both_mb = 1024, pings = 2000, setups = 5, tubes = 100;
    bool ssh = true, tubes_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&](const char* k) { return a.rfind(k, 0) == 0 ? std::atoi(a.c_str() + std::strlen(k)) : -1; };
        if (val("--mb=") >= 0) mb = val("--mb=");
        else if (val("--both-mb=") >= 0) both_mb = val("--both-mb=");
        else if (val("--pings=") >= 0) pings = val("--pings=");
        else if (val("--setups=") >= 0) setups = val("--setups=");
        else if (val("--tubes=") >= 0) tubes = val("--tubes=");
        else if (val("--ssh=") >= 0) ssh = val("--ssh=") != 0;
        else if (val("--tubes-only=") >= 0) tubes_only = val("--tubes-only=") != 0;
    }
    const bool isolated = nqw::test::enter_loopback_namespace();
    std::printf("tunnel bench (%s), %d MB per stream, %d pings\n", isolated ? "private namespace" : "host loopback", mb,
                pings);
    const std::uint64_t bytes = std::uint64_t(mb) * 1000 * 1000;
    const std::uint64_t both_bytes = std::uint64_t(both_mb) << 20;
    Backend backend;
    const std::string direct = "127.0.0.1:" + std::to_string(backend.port());
    if (tubes_only) {
        print_flat_target(many_tubes(backend.port(), tubes));
        std::fflush(stdout);
        std::_Exit(0);
    }

    const auto bare = nqw::bench::run_raw(bytes, 65536, 0, nqw::webrtc::stack::TransportTuning{}, true);
    std::printf("  bare data channel       %8.1f MB/s (raw stack, one process)\n", bare.ok ? bare.mbps : 0.0);

    std::vector<PathResult> results;
    results.push_back(measure("direct TCP", direct, bytes, both_bytes, pings));
    if (ssh) {
        SshForward fwd(backend.port());
        if (fwd.addr().empty())
            std::printf("  ssh -L                 (could not start sshd/ssh)\n");
        else
            results.push_back(measure("ssh -L", fwd.addr(), bytes, both_bytes, pings));
    }
    {
        InProcessTunnel t;
        InProcessTunnel::Options o;
        o.conversation = "conv-bench-1p";
        o.gateway_settings = InProcessTunnel::port_forward(backend.port());
        if (t.open(o) && t.wait_ready())
            results.push_back(measure("tunnel, one process", t.listen_addr(), bytes, both_bytes, pings));
        else
            std::printf("  tunnel, one process: %s\n", t.error.c_str());
        t.close();
    }
    {
        nqw::e2e::TwoProcessTunnel t;
        const json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
        const json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}};
        if (t.open(NQW_TUNNEL_PEER, true, server.dump(), gateway.dump()))
            results.push_back(measure("tunnel, two processes", t.listen_addr, bytes, both_bytes, pings));
        else
            std::printf("  tunnel, two processes: %s\n", t.error.c_str());
    }

    std::vector<double> trickle, gathered;
    for (int i = 0; i < setups; ++i) trickle.push_back(setup_once(backend.port(), true, 2 * i));
    for (int i = 0; i < setups; ++i) gathered.push_back(setup_once(backend.port(), false, 2 * i + 1));
    std::printf("set-up, create_tube to first byte through (median of %d): trickle %.1f ms, gathered %.1f ms\n", setups,
                median(trickle), median(gathered));
    const auto marginals = many_tubes(backend.port(), tubes);

    std::printf("targets:\n");
    const PathResult* direct_r = &results[0];
    for (const auto& r : results) {
        if (r.name.rfind("tunnel", 0) != 0) continue;
        const double one = std::min(r.up, r.down);
        std::printf("  %-22s one stream >= 100 MB/s: %s (%.1f); >= 70%% of bare %.1f: %s; added rtt <= 0.3 ms: %s "
                    "(%.3f)\n",
                    r.name.c_str(), one >= 100 ? "met" : "NOT met", one, bare.mbps,
                    bare.ok && one >= 0.7 * bare.mbps ? "met" : "NOT met",
                    r.rtt - direct_r->rtt <= 0.3 ? "met" : "NOT met", r.rtt - direct_r->rtt);
    }
    const double st = median(trickle);
    std::printf("  set-up <= 100 ms with trickle ICE: %s (%.1f)\n", st >= 0 && st <= 100 ? "met" : "NOT met", st);
    print_flat_target(marginals);
    std::fflush(stdout);
    std::_Exit(0);
}
