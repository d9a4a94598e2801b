// Round trips to the loopback mock router over HTTPS: one HTTP exchange on a
// new connection each time versus on the shared client's pooled connection,
// and the whole signed request with a cached and with a fresh challenge.
// Every phase is bounded in calls and time. Prints one line per phase.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "router/mock_router.hpp"
#include "router/http_client.hpp"
#include "router/router_request.hpp"

namespace {

using namespace nqw::router;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCalls = 200;
constexpr auto kPhaseLimit = 20s;

void phase(const char* name, const std::function<bool()>& once) {
    std::vector<double> ms;
    auto deadline = Clock::now() + kPhaseLimit;
    int failures = 0;
    for (int i = 0; i < kCalls && Clock::now() < deadline; ++i) {
        auto t0 = Clock::now();
        if (!once()) ++failures;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-44s calls %4zu  mean %7.3f ms  p50 %7.3f ms  p90 %7.3f ms  failures %d\n", name, ms.size(),
                sum / ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], failures);
}

asio::awaitable<bool> report_once(std::string qzv_config) {
    std::string method = "POST", path = "api/device/connect_state", version = "bench";
    nlohmann::json body = nlohmann::json::object();
    body["type"] = method;  // any small report body
    auto r = co_await router_request(std::move(qzv_config), std::move(method), std::move(path), std::move(version),
                                     std::nullopt, std::move(body));
    co_return r.ok();
}

}  // namespace

int main() {
    test::TestPki pki(1);
    if (!pki.ok()) return std::fprintf(stderr, "openssl could not make the test keys\n"), 1;
    test::MockRouter mock(pki);
    if (mock.port() <= 0) return std::fprintf(stderr, "mock router did not start\n"), 1;
    setenv("SSL_CERT_FILE", pki.ca().c_str(), 1);
    setenv("VQEL_ROUTER_HOST", mock.url("ok").c_str(), 1);
    const std::string challenge_url = mock.url("ok") + "/api/device/get_challenge";

    auto get = [&](SharedHttpClient& client) {
        HttpRequest req;
        req.method = "GET";
        req.url = challenge_url;
        auto r = client.perform(req);
        return std::holds_alternative<HttpReply>(r) && std::get<HttpReply>(r).status == 200;
    };
    phase("HTTPS GET, new connection each time", [&] {
        SharedHttpClient fresh;
        return get(fresh);
    });
    auto shared = shared_http_client().value();
    get(*shared);  // opens the pooled connection
    phase("HTTPS GET, pooled connection", [&] { return get(*shared); });

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto signed_call = [&] {
        auto f = asio::co_spawn(io, report_once(pki.devices()[0].qzv_config), asio::use_future);
        if (f.wait_for(10s) != std::future_status::ready) std::abort();  // the call still refers to this frame
        return f.get();
    };
    signed_call();
    phase("signed request, cached challenge, pooled", signed_call);
    phase("signed request, fresh challenge, pooled", [&] {
        clear_challenge_cache();
        return signed_call();
    });
    work.reset();
    runner.join();
    return 0;
}
