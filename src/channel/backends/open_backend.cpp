#include "channel/backends/open_backend.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kOpenBackendTarget = "norvel_qel_webrtc::channel::connections";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool in_networks(const NetworkRules& rules, const asio::ip::address& a) {
    for (auto& n : rules.allowed_networks())
        if (n.contains(a)) return true;
    return false;
}
}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_backend_addr(std::string host) {
    using R = Result<std::vector<asio::ip::address>>;
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    // The resolver runs the system lookup on a thread of its own.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, "0", asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return R::err(ec.message());
    std::vector<asio::ip::address> out;
    for (auto& e : results) out.push_back(e.endpoint().address());
    co_return out;
}

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_target(std::string host, std::uint16_t port, std::string what) {
    using R = Result<asio::ip::tcp::endpoint>;
    auto addrs = co_await resolve_backend_addr(host);
    if (!addrs) co_return R::err(fmt::format("DNS lookup failed for {} host {}:{}: {}", what, host, port, addrs.message()));
    if (addrs->empty())
        co_return R::err(fmt::format("Could not resolve {} host {}:{} to any SocketAddr", what, host, port));
    co_return asio::ip::tcp::endpoint(addrs->front(), port);
}

bool host_allowed_by_name(const NetworkRules& rules, std::string_view host) {
    std::string h = lower(host);
    for (auto& e : rules.allowed_exact_hosts())
        if (lower(e) == h) return true;
    for (auto& s : rules.allowed_wildcard_suffixes()) {
        // Suffix rules are kept with their leading dot, so a match always
        // starts at a label boundary.
        std::string suffix = lower(s);
        if (suffix.empty()) continue;
        if (suffix.front() != '.') suffix.insert(suffix.begin(), '.');
        if (h.size() > suffix.size() && h.ends_with(suffix)) return true;
    }
    return false;
}

bool port_allowed(const NetworkRules& rules, std::uint16_t port) {
    const auto& ports = rules.allowed_ports();
    return ports.empty() || std::binary_search(ports.begin(), ports.end(), port);
}

namespace {
// Nothing when the name does not resolve.
asio::awaitable<std::optional<std::vector<asio::ip::address>>> lookup(HostResolver& resolve, std::string host) {
    using R = std::optional<std::vector<asio::ip::address>>;
    if (resolve) {
        auto addrs = co_await resolve(std::move(host));
        if (addrs.empty()) co_return R();
        co_return R(std::move(addrs));
    }
    auto addrs = co_await resolve_backend_addr(std::move(host));
    if (!addrs) co_return R();
    co_return R(std::move(addrs.value()));
}
}  // namespace

asio::awaitable<std::optional<std::vector<asio::ip::address>>> socks5_destination_check(NetworkRules& rules,
                                                                                        std::string host) {
    HostResolver system;
    co_return co_await socks5_destination_check(rules, std::move(host), std::move(system));
}

asio::awaitable<std::optional<std::vector<asio::ip::address>>> socks5_destination_check(NetworkRules& rules,
                                                                                        std::string host,
                                                                                        HostResolver resolve) {
    using R = std::optional<std::vector<asio::ip::address>>;
    const bool no_rules = rules.allowed_networks().empty() && rules.allowed_exact_hosts().empty() &&
                          rules.allowed_wildcard_suffixes().empty();
    // Names compare without case, suffixes only on a label boundary; these
    // two rules do not check the resolved addresses against the networks.
    if (no_rules || host_allowed_by_name(rules, host)) co_return co_await lookup(resolve, host);
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        if (in_networks(rules, literal)) co_return R(std::vector<asio::ip::address>{literal});
        co_return R();
    }
    if (rules.allowed_networks().empty()) co_return R();
    std::vector<asio::ip::address> addrs;
    if (auto cached = rules.cached_addresses(host)) {
        addrs = std::move(*cached);
    } else {
        auto fresh = co_await lookup(resolve, host);
        if (!fresh) co_return R();
        addrs = *fresh;
        rules.cache_addresses(host, std::move(*fresh));
    }
    std::vector<asio::ip::address> inside;
    for (auto& a : addrs)
        if (in_networks(rules, a)) inside.push_back(a);
    if (inside.empty()) co_return R();
    co_return R(std::move(inside));
}

namespace {
// True once the handshake is over; `ec` then holds its outcome.
bool connect_settled(asio::ip::tcp::socket& sock, std::error_code& ec) {
    pollfd p{sock.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ec = err ? std::error_code(err, asio::error::get_system_category()) : std::error_code{};
    return true;
}

// A loopback handshake is over by the time connect() returns: taking the
// result at once spares the run loop, which opens one connection at a time,
// a trip through the reactor. A slower one is awaited.
asio::awaitable<std::error_code> connect_socket(asio::ip::tcp::socket& sock, asio::ip::tcp::endpoint target) {
    std::error_code ec;
    sock.open(target.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    // Not sock.connect(): it would block this thread until the handshake ends.
    if (!ec && ::connect(sock.native_handle(), target.data(), socklen_t(target.size())) != 0)
        ec = std::error_code(errno, asio::error::get_system_category());
    if (ec == asio::error::in_progress || ec == asio::error::would_block || ec == asio::error::interrupted) {
        while (!connect_settled(sock, ec)) {
            co_await sock.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        }
    }
    if (!ec) sock.non_blocking(false, ec);
    co_return ec;
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::socket>>> connect_backend(asio::ip::tcp::endpoint target,
                                                                                BackendConnectInfo info) {
    using R = Result<std::shared_ptr<asio::ip::tcp::socket>>;
    const bool verbose = log::is_verbose_logging();
    auto target_text = fmt::format("{}:{}", target.address().to_string(), target.port());
    if (verbose)
        NQW_DEBUG(kOpenBackendTarget,
                  "Endpoint {}: Opening connection {} to {} for protocol {} (Channel ServerMode: {}, conversation_id: {})",
                  info.channel_id, info.conn_no, target_text, active_protocol_name(info.protocol), info.server_mode,
                  info.conversation_id);
    auto start = std::chrono::steady_clock::now();
    auto sock = std::make_shared<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
    std::error_code ec = co_await connect_socket(*sock, target);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return R::err(ec.message());
    sock->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return R::err(ec.message());
    double ms = double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (verbose)
        NQW_DEBUG(kOpenBackendTarget, "Backend connection established (TCP_NODELAY) | channel_id: {} | conversation_id: {} | {}: {:.1f}ms | addr: {}",
                  info.channel_id, info.conversation_id,
                  info.protocol == ActiveProtocol::Guacd ? "Gateway<->Guacd" : "Gateway<->Target", ms, target_text);
    co_return sock;
}

}  // namespace nqw::channel
