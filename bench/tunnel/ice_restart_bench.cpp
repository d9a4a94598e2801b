// ICE restart time: two tunnel_peer processes in two network namespaces
// joined by a veth pair (trickle ICE, signalling over a socket outside the
// link), a TCP connection through the tunnel to an echo backend. Each run
// takes the link down until the server-mode end has restarted ICE and
// applied the answer, brings it up, and measures from link up until a
// small request sent then comes back through the same connection.
//   ice_restart_bench [--runs=5]
// Needs root (network namespaces); every wait is bounded.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/netns_pair.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/peer_process.hpp"
#include "../common/args.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nqw::test::NetnsPair;

void echo(int fd) {
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
}

// One request of `n` bytes and its echo; false when it did not come back
// within the socket time-out.
bool round_trip(int fd, std::size_t n) {
    std::vector<char> out(n, 'r'), in(n);
    if (::send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    std::size_t got = 0;
    while (got < n) {
        const auto k = ::recv(fd, in.data() + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// Milliseconds from link up to the first echo; negative on failure.
double one_run(int index) {
    std::string why;
    auto pair = NetnsPair::make("bench" + std::to_string(index), 90 + index, why);
    if (!pair) {
        std::fprintf(stderr, "no network namespaces: %s\n", why.c_str());
        return -1;
    }
    std::unique_ptr<nqw::e2e::TcpBackend> backend;
    NetnsPair::in_netns(pair->ns_b(), [&] { backend = std::make_unique<nqw::e2e::TcpBackend>(echo); });
    const nlohmann::json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    const nlohmann::json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"},
                                    {"target_port", backend->port()}};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    nqw::e2e::PeerProcess g(NQW_TUNNEL_PEER, "gateway", fds[1], true, gateway.dump(),
                            NetnsPair::exec_prefix(pair->ns_b(), {"NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS=600"}));
    nqw::e2e::PeerProcess s(NQW_TUNNEL_PEER, "server", fds[0], true, server.dump(),
                            NetnsPair::exec_prefix(pair->ns_a(), {"NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS=0"}));
    ::close(fds[0]);
    ::close(fds[1]);
    auto addr = s.wait_for("listen ", 60s);
    if (!addr || !s.wait_for("ready", 60s) || !g.wait_for("ready", 60s)) return -1;
    int fd = -1;
    NetnsPair::in_netns(pair->ns_a(), [&] { fd = nqw::e2e::connect_loopback(*addr); });
    if (fd < 0) return -1;
    nqw::e2e::set_io_timeouts(fd, 60s);
    double ms = -1;
    if (round_trip(fd, 1024) && pair->link(false) && s.wait_for("restart-answer-applied", 120s)) {
        pair->link(true);
        const auto up = Clock::now();
        if (round_trip(fd, 1024)) ms = std::chrono::duration<double, std::milli>(Clock::now() - up).count();
    }
    ::close(fd);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = int(std::clamp(nqw::bench::arg(argc, argv, "runs", 5), 1L, 1000L));
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = one_run(i);
        std::printf("run %d: %s\n", i + 1, ms < 0 ? "failed" : (std::to_string(ms) + " ms").c_str());
        std::fflush(stdout);
        if (ms >= 0) times.push_back(ms);
    }
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("restart time, link up to data flowing again: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());
    return 0;
}
