#include "channel/backends/local_listener.hpp"

#include <unistd.h>

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/backends/accept_pump.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kLocalListenerTarget = "norvel_qel_webrtc::channel::server";

std::optional<asio::ip::tcp::endpoint> parse_literal(const std::string& text, std::string& err) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string::npos) {
            err = "invalid socket address syntax";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            err = "invalid socket address syntax";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535 || (text.front() == '[') != addr.is_v6()) {
        err = "invalid socket address syntax";
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(addr, std::uint16_t(std::stoul(port)));
}
}  // namespace

bool is_loopback_peer(const asio::ip::address& a) noexcept {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

Result<std::shared_ptr<asio::ip::tcp::acceptor>> bind_listener(const asio::any_io_executor& ex, const std::string& address) {
    std::string err;
    auto ep = parse_literal(address, err);
    if (!ep) return Error{fmt::format("Invalid server address '{}': {}", address, err)};
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(ex);
    std::error_code ec;
    acc->open(ep->protocol(), ec);
    if (ec) return Error{fmt::format("Failed to create socket: {}", ec.message())};
    // Without address reuse no other socket can bind this address meanwhile.
    acc->bind(*ep, ec);
    if (ec) return Error{fmt::format("Failed to bind to {}:{}: {}", ep->address().to_string(), ep->port(), ec.message())};
    acc->listen(128, ec);
    if (ec) return Error{fmt::format("Failed to listen on {}:{}: {}", ep->address().to_string(), ep->port(), ec.message())};
    acc->local_endpoint(ec);
    if (ec) return Error{fmt::format("Failed to get local address after bind: {}", ec.message())};
    return acc;
}

namespace {
// Admits or refuses one accepted client; true when it took `conn_no`.
bool admit(asio::ip::tcp::socket sock, std::uint32_t conn_no, const ListenerHooks& h, const asio::any_io_executor& ex) {
    const auto& cid = h.channel_id;
    const auto& conv = h.conversation_id;
    std::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    NQW_DEBUG(kLocalListenerTarget, "Channel({}): New connection from {}:{} (conversation_id: {})", cid,
              ec ? std::string("?") : peer.address().to_string(), ec ? 0 : peer.port(), conv);
    if (ec || !is_loopback_peer(peer.address())) {
        if (h.reject) {
            // Its own task, bounded, so a silent client cannot hold up the accepts.
            auto reject = h.reject;
            auto owned = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
            // Touches nothing but its own socket: nobody need join it.
            core::spawn_logged(ex, core::RunsOn::NewStrand, [](decltype(reject) fn, std::shared_ptr<asio::ip::tcp::socket> s, std::string cid,
                                     std::string conv) -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
                auto r = co_await (fn(std::move(*s)) || t.async_wait(asio::use_awaitable));
                if (r.index() == 0 && !std::get<0>(r))
                    NQW_ERROR(kLocalListenerTarget, "Channel({}): Error sending rejection: {} (conversation_id: {})", cid,
                              std::get<0>(r).message(), conv);
            }(reject, owned, cid, conv), kLocalListenerTarget, "Rejection of a non-loopback client");
        } else {
            sock.close(ec);
        }
        NQW_ERROR(kLocalListenerTarget, "Channel({}): Connection from non-localhost address rejected (conversation_id: {})", cid, conv);
        return false;
    }
    return h.dispatch && h.dispatch(std::move(sock), conn_no);
}

// Clients handed on in a row before the loop lets the runtime's other work
// run; the pump goes on emptying the backlog meanwhile.
constexpr std::size_t kHandOnTurn = 256;
// Accepted clients held for the loop; past that the backlog holds them.
constexpr std::size_t kHeldMax = 1024;

// The next client in arrival order, from the pump or, without one, from the
// listener itself; the error when its accept failed. `waited` tells whether
// it had to wait for one.
asio::awaitable<std::error_code> next_client(AcceptPump* pump, asio::ip::tcp::acceptor& listener,
                                             const asio::ip::tcp& protocol, asio::ip::tcp::socket& sock, bool& waited) {
    std::error_code err;
    if (!pump) {
        waited = true;
        sock = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, err));
        if (err == asio::error::operation_aborted) throw std::system_error(err);
        co_return err;
    }
    std::optional<AcceptPump::Accepted> a;
    while (!(a = pump->try_take())) {
        waited = true;
        co_await pump->wait();
    }
    if (a->error) co_return a->error;
    sock.assign(protocol, a->fd, err);
    if (err) ::close(a->fd);
    co_return err;
}
}  // namespace

asio::awaitable<void> server_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener, ListenerHooks h) {
    const auto& cid = h.channel_id;
    const auto& conv = h.conversation_id;
    NQW_DEBUG(kLocalListenerTarget, "Channel({}): Waiting for data channel to be open before accepting connections (conversation_id: {})",
              cid, conv);
    if (h.wait_for_channel_open) {
        auto open = co_await h.wait_for_channel_open(std::chrono::seconds(30));
        if (!open) {
            NQW_ERROR(kLocalListenerTarget, "Channel({}): Error waiting for data channel to open: {}, server task exiting (conversation_id: {})",
                      cid, open.message(), conv);
            co_return;
        }
        if (!*open) {
            NQW_WARN(kLocalListenerTarget, "Channel({}): Data channel did not open (closed or timed out), server task exiting (conversation_id: {})",
                     cid, conv);
            co_return;
        }
    }
    NQW_DEBUG(kLocalListenerTarget, "Channel({}): Data channel is open, ready to accept TCP connections (conversation_id: {})", cid, conv);
    std::uint32_t next_conn_no = 1;
    auto ex = co_await asio::this_coro::executor;
    const auto exiting = [&] { return h.should_exit && h.should_exit->is_set(); };
    auto take = [&](asio::ip::tcp::socket sock) {
        if (next_conn_no == 0) next_conn_no = 1;  // 0 is the control connection
        if (admit(std::move(sock), next_conn_no, h, ex)) ++next_conn_no;
    };
    std::error_code ec;
    const auto protocol = listener->local_endpoint(ec).protocol();
    if (!listener->non_blocking()) listener->non_blocking(true, ec);
    std::optional<AcceptPump> pump;
    try {
        pump.emplace(listener->native_handle(), kHeldMax, ex);
    } catch (const std::system_error& e) {
        NQW_WARN(kLocalListenerTarget, "Channel({}): Accepting on the runtime, no accept thread: {} (conversation_id: {})", cid,
                 e.what(), conv);
    }
    for (std::size_t in_a_row = 0;;) {
        if (exiting()) {
            NQW_DEBUG(kLocalListenerTarget, "Channel({}): Server task exiting (conversation_id: {})", cid, conv);
            co_return;
        }
        asio::ip::tcp::socket sock(ex);
        bool waited = false;
        const std::error_code err = co_await next_client(pump ? &*pump : nullptr, *listener, protocol, sock, waited);
        if (waited) in_a_row = 0;
        if (err) {
            NQW_ERROR(kLocalListenerTarget, "Channel({}): Error accepting connection: {} (conversation_id: {})", cid, err.message(), conv);
            // The pump paces a lasting failure itself; accepting here is
            // paced so that it does not spin.
            if (!pump) {
                asio::steady_timer t(ex, std::chrono::milliseconds(10));
                co_await t.async_wait(asio::use_awaitable);
            }
            continue;
        }
        take(std::move(sock));
        // A long burst is handed on without a wait; the runtime's other work
        // still gets a turn now and then.
        if (++in_a_row == kHandOnTurn) {
            in_a_row = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> stop_server(std::optional<core::TaskHandle> task, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                  std::string channel_id, std::string conversation_id) {
    if (task) {
        task->abort();
        auto r = co_await task->join_for(std::chrono::seconds(5));
        if (r.outcome == core::TaskHandle::Outcome::TimedOut)
            NQW_WARN(kLocalListenerTarget, "Endpoint {}: Server task did not shutdown in time (conversation_id: {})", channel_id,
                     conversation_id);
        else
            NQW_DEBUG(kLocalListenerTarget, "Endpoint {}: Server task shutdown cleanly (conversation_id: {})", channel_id,
                      conversation_id);
    }
    if (listener) {
        std::error_code ec;
        listener->close(ec);
        listener.reset();
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    NQW_INFO(kLocalListenerTarget, "Endpoint {}: Server stopped (conversation_id: {})", channel_id, conversation_id);
}

}  // namespace nqw::channel
