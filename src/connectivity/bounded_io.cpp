/*
 * Puts a deadline on name lookups and TCP connects by racing each operation against a steady_timer
 * with the awaitable || operator and looking at which side finished first. A lookup runs in a
 * spawned coroutine that shares a one-slot channel with its waiting caller, so the channel lives
 * until both have let go of it. A connect hands one absolute deadline to the lookup and then to
 * the connection, so time spent on the first is taken from the second.
 */
#include "connectivity/bounded_io.hpp"

#include <memory>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/spawn.hpp"

namespace nqw::connectivity {
namespace {
using namespace asio::experimental::awaitable_operators;
using ResolvedChannel = asio::experimental::concurrent_channel<void(std::error_code, Resolved)>;
// Errors arrive as tuple elements instead of exceptions. The || operator waits for the first
// success and counts an exception as a failure, so without this a refused connect would wait on
// for the timer and be reported as a timeout.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs apart from its caller, which stops waiting at its deadline.
asio::awaitable<void> resolve_into(std::string host, std::uint16_t port, std::shared_ptr<ResolvedChannel> done) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // No AI_ADDRCONFIG: a host with only loopback configured still resolves.
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, kTuple);
    Resolved r{ec, {}};
    for (const auto& e : results) r.endpoints.push_back(e.endpoint());
    // The lookup's own error travels inside r, so the channel's error stays empty. try_send does
    // not wait, so this coroutine ends even when nobody receives.
    done->try_send(std::error_code{}, std::move(r));
}
}  // namespace

asio::awaitable<std::optional<Resolved>> resolve_until(std::string host, std::uint16_t port,
                                                       Clock::time_point deadline) {
    std::error_code parse_error;
    auto literal = asio::ip::make_address(host, parse_error);
    if (!parse_error) co_return Resolved{{}, {asio::ip::tcp::endpoint(literal, port)}};

    auto ex = co_await asio::this_coro::executor;
    // One slot is enough for the single send, and it holds a result that arrives before the
    // receive has started.
    auto done = std::make_shared<ResolvedChannel>(ex, 1);
    core::spawn_logged(ex, core::RunsOn::Executor, resolve_into(host, port, done), kTarget, "Name lookup");
    asio::steady_timer timer(ex, deadline);
    auto outcome = co_await (done->async_receive(kTuple) || timer.async_wait(kTuple));
    if (outcome.index() != 0) co_return std::nullopt;
    // Index 0 is the receive, whose tuple is (channel error, Resolved), so element 1 is the lookup
    // result.
    co_return std::get<1>(std::get<0>(std::move(outcome)));
}

asio::awaitable<Connected> tcp_connect_until(std::string host, std::uint16_t port, Clock::time_point deadline) {
    auto resolved = co_await resolve_until(std::move(host), port, deadline);
    if (!resolved) co_return Connected{ConnectOutcome::TimedOut, {}};
    if (resolved->error) co_return Connected{ConnectOutcome::Failed, resolved->error};
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, deadline);
    // async_connect tries the endpoints in turn until one accepts. The timer bounds the whole
    // sequence, so a silent first address can use up the time of the others.
    auto outcome = co_await (asio::async_connect(socket, resolved->endpoints, kTuple) || timer.async_wait(kTuple));
    std::error_code ignored;
    if (outcome.index() != 0) {
        socket.close(ignored);
        co_return Connected{ConnectOutcome::TimedOut, {}};
    }
    auto ec = std::get<0>(std::get<0>(outcome));
    socket.close(ignored);
    if (ec) co_return Connected{ConnectOutcome::Failed, ec};
    co_return Connected{ConnectOutcome::Connected, {}};
}

}  // namespace nqw::connectivity
