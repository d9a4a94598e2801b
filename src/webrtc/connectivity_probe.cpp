#include "webrtc/connectivity_probe.hpp"

#include <exception>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {

ConnectivityProbe& ConnectivityProbe::shared() {
    static auto* p = new ConnectivityProbe();  // outlives every monitor, also at exit
    return *p;
}

namespace {

asio::awaitable<bool> connect_once(std::string host, std::string port) {
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver res(ex);
    auto addrs = co_await res.async_resolve(host, port, asio::use_awaitable);
    asio::ip::tcp::socket s(ex);
    co_await asio::async_connect(s, addrs, asio::use_awaitable);
    co_return true;
}

}  // namespace

asio::awaitable<bool> ConnectivityProbe::probe(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout) {
    if (endpoints.empty()) co_return true;
    for (const auto& ep : endpoints) {
        const auto colon = ep.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            auto op = connect_once(ep.substr(0, colon), ep.substr(colon + 1));
            auto r = co_await with_timeout(std::move(op), timeout);
            if (r && *r) co_return true;
        } catch (const std::exception&) {
            // an unreachable endpoint counts as a failure, silently
        }
    }
    co_return false;
}

asio::awaitable<bool> ConnectivityProbe::check(std::vector<std::string> endpoints, std::chrono::milliseconds timeout,
                                               std::chrono::steady_clock::duration fresh_for) {
    std::shared_ptr<core::Latch> joined;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_);
        if (last_at_ && last_endpoints_ == endpoints && now - *last_at_ < fresh_for) co_return last_ok_;
        if (in_flight_ && in_flight_endpoints_ == endpoints) joined = in_flight_;
    }
    if (joined) {
        // Bounded by what the probe under way may take; past it, or when it
        // ended without an answer (its caller went), this caller asks itself.
        const auto bound = timeout * static_cast<int>(endpoints.size() + 1);
        if (co_await joined->wait_for(bound)) {
            std::lock_guard lock(m_);
            // The answer of the probe joined: it ended after this call began.
            if (last_at_ && last_endpoints_ == endpoints && *last_at_ >= now) co_return last_ok_;
        }
        const bool ok = co_await probe(endpoints, timeout);
        co_return ok;
    }
    auto done = std::make_shared<core::Latch>();
    {
        std::lock_guard lock(m_);
        in_flight_ = done;
        in_flight_endpoints_ = endpoints;
    }
    // Whatever ends the probe (an answer, or the caller's cancellation)
    // releases those that joined it.
    struct Release {
        ConnectivityProbe& p;
        std::shared_ptr<core::Latch> done;
        ~Release() {
            {
                std::lock_guard lock(p.m_);
                if (p.in_flight_ == done) p.in_flight_.reset();
            }
            done->set();
        }
    } release{*this, done};
    const bool ok = co_await probe(endpoints, timeout);
    {
        std::lock_guard lock(m_);
        last_endpoints_ = endpoints;
        last_ok_ = ok;
        last_at_ = std::chrono::steady_clock::now();
    }
    co_return ok;
}

}  // namespace nqw::webrtc
