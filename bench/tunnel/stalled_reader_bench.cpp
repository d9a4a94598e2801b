// A reader that never reads at one end of a tunnelled connection, the
// other end pushing as fast as it can: the process's peak RSS over the
// bytes pushed, for a backend that accepts and never reads and for a local
// client that never reads. Both tubes run in this process, one fresh tunnel
// per figure; a push ends at its size or when the connection is closed (or
// stops taking bytes for 10 s).
//   stalled_reader_bench [--mb=256,512,768]
// NORVEL_GATEWAY_CONNECTION_BUFFER_BYTES and NORVEL_GATEWAY_BUFFER_BUDGET_BYTES
// apply as set. Runs inside a private network namespace holding only
// loopback when one can be made.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "../../tests/cpp/common/process_memory.hpp"
#include "../../tests/cpp/e2e/e2e_support.hpp"
#include "../../tests/cpp/webrtc/loopback_namespace.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nqw::e2e::InProcessTunnel;

constexpr double kMiB = 1024.0 * 1024.0;

// Accepts one connection and hands it over, held open and unread until
// the bench is done with it.
class HoldingBackend {
public:
    ~HoldingBackend() { released_.set_value(); }
    int port() const { return server_.port(); }
    int held_fd(std::chrono::seconds limit) {
        return fd_.wait_for(limit) == std::future_status::ready ? fd_.get() : -1;
    }

private:
    std::promise<int> fd_promise_;
    std::future<int> fd_ = fd_promise_.get_future();
    std::promise<void> released_;
    std::shared_future<void> released_future_ = released_.get_future().share();
    nqw::test::TcpBackend server_{[this](int fd) {
        fd_promise_.set_value(fd);
        (void)released_future_.wait_for(std::chrono::minutes(5));
    }};
};

struct PushFigure {
    std::uint64_t pushed = 0;
    int error = 0;  // the failed send's errno; 0 when the whole size went
    double seconds = 0;
    std::uint64_t rss_before = 0, rss_peak = 0;
};

PushFigure push(int fd, std::uint64_t bytes) {
    nqw::test::set_io_timeouts(fd, std::chrono::seconds(10));
    std::vector<char> buf(256 * 1024, 'x');
    PushFigure f;
    const auto t0 = Clock::now();
    while (f.pushed < bytes) {
        const auto n = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - f.pushed), MSG_NOSIGNAL);
        if (n <= 0) {
            f.error = n < 0 ? errno : EPIPE;
            break;
        }
        f.pushed += static_cast<std::uint64_t>(n);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

// One fresh tunnel; the backend's end pushes when `backend_pushes`, else the
// local client's.
bool run_once(bool backend_pushes, std::uint64_t bytes, PushFigure& out, std::string& error) {
    ::malloc_trim(0);
    HoldingBackend backend;
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-stalled-bench";
    o.gateway_settings = InProcessTunnel::port_forward(backend.port());
    if (!t.open(o) || !t.wait_ready()) return (error = "tunnel: " + t.error), false;
    const int local = nqw::test::connect_loopback(t.listen_addr());
    const int held = local >= 0 ? backend.held_fd(std::chrono::seconds(20)) : -1;
    if (held < 0) {
        if (local >= 0) ::close(local);
        t.close();
        return (error = "no connection through"), false;
    }
    const auto before = nqw::test::rss_bytes();
    nqw::test::PeakRss peak;
    out = push(backend_pushes ? held : local, bytes);
    out.rss_before = before;
    out.rss_peak = peak.bytes();
    ::close(local);
    t.close();
    return true;
}

std::vector<long> sizes_mb(int argc, char** argv) {
    std::string list = "256,512,768";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--mb=", 5) == 0) list = argv[i] + 5;
    std::vector<long> out;
    for (std::size_t at = 0; at < list.size();) {
        const auto comma = list.find(',', at);
        out.push_back(std::atol(list.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

const char* env_or(const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    return v ? v : dflt;
}

}  // namespace

int main(int argc, char** argv) {
    const bool isolated = nqw::test::enter_loopback_namespace();
    std::printf("stalled reader bench (%s), connection cap %s, process budget %s\n",
                isolated ? "private namespace" : "host loopback",
                env_or("NORVEL_GATEWAY_CONNECTION_BUFFER_BYTES", "default"),
                env_or("NORVEL_GATEWAY_BUFFER_BUDGET_BYTES", "default"));
    const auto sizes = sizes_mb(argc, argv);
    for (bool backend_pushes : {false, true}) {
        std::printf("%s:\n", backend_pushes ? "a local client that never reads, the backend pushing"
                                            : "a backend that never reads, the local client pushing");
        for (long mb : sizes) {
            PushFigure f;
            std::string error;
            if (!run_once(backend_pushes, std::uint64_t(mb) << 20, f, error)) {
                std::printf("  push %4ld MiB: %s\n", mb, error.c_str());
                continue;
            }
            const double grew = f.rss_peak > f.rss_before ? double(f.rss_peak - f.rss_before) / kMiB : 0.0;
            const char* how = f.error == 0        ? "all taken"
                              : f.error == EAGAIN ? "stopped taking bytes"
                                                  : std::strerror(f.error);
            std::printf("  push %4ld MiB: pushed %7.1f MiB in %5.2f s (%s), RSS %6.1f MiB before, peak %6.1f MiB "
                        "(+%6.1f MiB, %.2f MiB per MiB pushed)\n",
                        mb, double(f.pushed) / kMiB, f.seconds, how,
                        double(f.rss_before) / kMiB, double(f.rss_peak) / kMiB, grew,
                        f.pushed ? grew / (double(f.pushed) / kMiB) : 0.0);
            std::fflush(stdout);
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}
