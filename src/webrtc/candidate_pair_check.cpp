#include "webrtc/candidate_pair_check.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>
#include <sstream>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kTarget = "norvel_qel_webrtc::webrtc_core";
constexpr auto kConnectBound = std::chrono::milliseconds(500);

std::mutex g_mu;  // the counters below
CandidatePairCheckStats g_stats;

std::optional<std::uint16_t> parse_port(const std::string& text) {
    std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i >= text.size() || text.size() - i > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

asio::awaitable<std::string> connect_udp(asio::ip::udp::socket& s, std::string host, std::string port) {
    asio::ip::udp::resolver res(s.get_executor());
    std::error_code ec;
    auto found = co_await res.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    std::string last = "could not resolve to any address";
    for (const auto& e : found) {
        s.connect(e.endpoint(), ec);
        if (!ec) co_return "Reachable";
        last = ec.message();
    }
    co_return last;
}

asio::awaitable<void> run_check(std::string tube_id, std::string address, std::string port) {
    auto op = test_candidate_pair(tube_id, std::move(address), std::move(port));
    const std::string result = co_await std::move(op);
    {
        std::lock_guard lk(g_mu);
        --g_stats.running;
    }
    if (!log::is_verbose_logging()) co_return;
    if (result == "Reachable")
        NQW_DEBUG(kTarget, "[PAIR_TEST] Candidate pair viable (tube_id: {}, result: Reachable, conversation_id: -)",
                  tube_id);
    else
        NQW_DEBUG(kTarget, "[PAIR_TEST] Candidate pair not viable (tube_id: {}, result: {}, conversation_id: -)", tube_id,
                  result);
}
}  // namespace

asio::awaitable<std::string> test_candidate_pair(std::string tube_id, std::string address, std::string port_text) {
    (void)tube_id;
    const auto port = parse_port(port_text);
    if (!port) co_return "Invalid port number";
    asio::ip::udp::socket s(co_await asio::this_coro::executor);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return ec.message();
    auto op = connect_udp(s, address, std::to_string(*port));
    auto r = co_await with_timeout(std::move(op), kConnectBound);
    s.close(ec);
    co_return r ? *r : std::string("Connection timeout");
}

bool start_candidate_pair_test(const asio::any_io_executor& ex, const std::string& tube_id,
                               const std::string& conversation, const std::string& candidate) {
    if (!log::is_verbose_logging()) return false;
    std::vector<std::string> w;
    std::istringstream in(candidate);
    for (std::string x; in >> x;) w.push_back(x);
    if (w.size() < 8) return false;
    {
        std::lock_guard lk(g_mu);
        if (g_stats.running >= kMaxCandidatePairChecks) {
            ++g_stats.skipped_at_bound;
            return false;
        }
        ++g_stats.running;
        ++g_stats.started;
        g_stats.peak = std::max(g_stats.peak, g_stats.running);
    }
    NQW_DEBUG(kTarget, "[PAIR_TEST] Testing connectivity to remote candidate (tube_id: {}, remote: {}:{}, "
                       "conversation_id: {})",
              tube_id, w[4], w[5], conversation);
    core::spawn_logged(ex, core::RunsOn::NewStrand, run_check(tube_id, w[4], w[5]), kTarget, "Candidate pair test");
    return true;
}

CandidatePairCheckStats candidate_pair_check_stats() {
    std::lock_guard lk(g_mu);
    return g_stats;
}

}  // namespace nqw::webrtc
