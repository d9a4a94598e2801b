#include <gtest/gtest.h>

#include "router/router_breaker.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using Clock = RouterCircuitBreaker::Clock;

enum class Op { Fail, Succeed, Gate };

struct Step {
    Op op;
    double at_secs;
    bool gate_passes;  // Gate only
    std::uint64_t count_after;
    bool open_after;
    const char* log;  // a record this step writes, or nullptr
};

struct Scenario {
    const char* name;
    std::optional<std::string> threshold, cooldown;
    std::vector<Step> steps;
};

TEST(RouterBreaker, ThresholdCooldownAndProbe) {
    const Scenario scenarios[] = {
        {"defaults: three failures open it; the probe keeps the count",
         std::nullopt,
         std::nullopt,
         {
             {Op::Fail, 0, false, 1, false, "Router request failed (1/3 failures before circuit breaker, path: p, error: e)"},
             {Op::Fail, 1, false, 2, false, "Router request failed (2/3 failures"},
             {Op::Fail, 2, false, 3, true, "Router circuit breaker OPENED after 3 consecutive failures (threshold: 3, path: p, error: e)"},
             {Op::Gate, 32, false, 3, true, "Router circuit breaker OPEN - failing fast (cooldown remaining: 30s, path: p)"},
             {Op::Gate, 61.5, false, 3, true, "cooldown remaining: 500ms"},
             {Op::Gate, 62, true, 3, false, "Router circuit breaker closing - cooldown expired (60s), retrying (path: p)"},
             {Op::Fail, 63, false, 4, true, "OPENED after 4 consecutive failures"},
             {Op::Gate, 64, false, 4, true, nullptr},
             {Op::Gate, 123, true, 4, false, nullptr},
             {Op::Succeed, 124, false, 0, false, "Router request succeeded after 4 failures - circuit breaker reset (path: p)"},
             {Op::Gate, 125, true, 0, false, nullptr},
         }},
        {"threshold 0 opens on the first failure", "0", "5",
         {
             {Op::Fail, 0, false, 1, true, "OPENED after 1 consecutive failures (threshold: 0"},
             {Op::Gate, 4.9, false, 1, true, "cooldown remaining: 100ms"},
             {Op::Gate, 5, true, 1, false, "cooldown expired (5s)"},
         }},
        {"a success between failures starts the count again", "2", std::nullopt,
         {
             {Op::Fail, 0, false, 1, false, "(1/2 failures"},
             {Op::Succeed, 1, false, 0, false, "succeeded after 1 failures"},
             {Op::Fail, 2, false, 1, false, "(1/2 failures"},
             {Op::Fail, 3, false, 2, true, "OPENED after 2 consecutive failures (threshold: 2"},
             {Op::Succeed, 4, false, 0, false, nullptr},  // a request already past the gate
             {Op::Gate, 5, true, 0, false, nullptr},
         }},
        {"unparsable settings give the defaults", "three", "-1",
         {
             {Op::Fail, 0, false, 1, false, "(1/3 failures"},
             {Op::Fail, 0, false, 2, false, nullptr},
             {Op::Fail, 0, false, 3, true, nullptr},
             {Op::Gate, 59, false, 3, true, "cooldown remaining: 1s"},
         }},
    };
    auto& logs = test::logs();
    for (const auto& sc : scenarios) {
        ScopedEnv t("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD", sc.threshold);
        ScopedEnv c("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS", sc.cooldown);
        RouterCircuitBreaker breaker;
        const auto t0 = Clock::now();
        int i = 0;
        for (const auto& st : sc.steps) {
            SCOPED_TRACE(std::string(sc.name) + ", step " + std::to_string(i++));
            auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(st.at_secs));
            auto mark = logs.mark();
            if (st.op == Op::Fail) breaker.record_failure("p", "e", at);
            if (st.op == Op::Succeed) breaker.record_success("p");
            if (st.op == Op::Gate) {
                auto g = breaker.gate("p", at);
                EXPECT_EQ(g.ok(), st.gate_passes);
                if (!g.ok()) {
                    EXPECT_EQ(g.message().rfind("VRouter Error: Router circuit breaker open - failing fast (cooldown: ", 0),
                              0u);
                }
            }
            EXPECT_EQ(breaker.consecutive_failures(), st.count_after);
            EXPECT_EQ(breaker.is_open(), st.open_after);
            if (st.log) {
                EXPECT_EQ(logs.since(mark, st.log).size(), 1u) << st.log;
            }
        }
    }
}

TEST(RouterBreaker, FastFailureNamesTheRemainingCooldown) {
    RouterCircuitBreaker breaker;
    ScopedEnv t("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD", "1");
    ScopedEnv c("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS", "60");
    auto t0 = Clock::now();
    breaker.record_failure("api/device/connect_state", "boom", t0);
    auto g = breaker.gate("api/device/connect_state", t0 + 47500ms);
    EXPECT_EQ(g.message(), "VRouter Error: Router circuit breaker open - failing fast (cooldown: 12.5s remaining)");
    // A clock reading before the failure counts as no time elapsed.
    EXPECT_EQ(breaker.gate("x", t0 - 5s).message(),
              "VRouter Error: Router circuit breaker open - failing fast (cooldown: 60s remaining)");
}

}  // namespace
}  // namespace nqw::router
