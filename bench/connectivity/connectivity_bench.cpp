// A full connectivity run (all six checks and the report) against a coturn on
// 127.0.0.1:3478 inside a private loopback namespace, repeated a few times;
// prints the durations the record carries. Target: each run under 2 s.
//
//   connectivity_bench [--runs=N]    (N from 1 to 50, default 5)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/network_env.hpp"
#include "webrtc/loopback_namespace.hpp"
#include "webrtc/stack/factory.hpp"

namespace nqw::connectivity::test {
NetworkEnv g_env;
}

int main(int argc, char** argv) {
    using namespace nqw::connectivity;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) runs = std::clamp(std::atoi(a.c_str() + 7), 1, 50);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (!nqw::test::enter_loopback_namespace()) {
        std::fprintf(stderr, "needs a private network namespace (root or user namespaces)\n");
        return 2;
    }
    if (!test::Coturn::installed()) {
        std::fprintf(stderr, "coturn (/usr/bin/turnserver) is not installed\n");
        return 2;
    }
    bool nat = std::filesystem::exists("/usr/sbin/iptables") &&
               std::system("iptables -t nat -A POSTROUTING -o lo -p udp -s 127.0.0.1 -d 127.0.0.1 --dport 3478 -j "
                           "SNAT --to-source 127.0.0.2 >/dev/null 2>&1") == 0;
    int missed = 0;
    {
        test::Coturn coturn;
        if (!coturn.ready()) {
            std::fprintf(stderr, "coturn did not start on 3478\n");
            return 2;
        }
        std::printf("private loopback namespace, coturn on 127.0.0.1:3478, %s; %d runs\n",
                    nat ? "NAT for reflexive candidates" : "no NAT (no reflexive candidates)", runs);
        std::printf("%4s %8s %6s %6s %6s %6s %8s %9s  candidates h/s/r\n", "run", "total_ms", "dns", "aws", "tcp",
                    "udp", "peer_ms", "gather_ms");
        std::vector<std::uint64_t> totals;
        for (int i = 1; i <= runs; ++i) {
            ConnectivityInputs in;
            in.vrelay_server = "127.0.0.1";
            in.settings = {{"use_turn", true}, {"turn_only", false}};
            in.username = test::kTurnUser;
            in.password = test::kTurnPassword;
            auto r = test::run_on_runtime(run_connectivity_test(std::move(in)), std::chrono::seconds(60));
            if (!r) {
                std::fprintf(stderr, "run %d failed: %s\n", i, r.message().c_str());
                return 1;
            }
            const auto& rec = r.value();
            auto ms = [&](const char* k) { return rec.at(k).at("duration_ms").get<std::uint64_t>(); };
            const auto& d = rec.at("webrtc_peer_connection").at("details");
            auto total = rec.at("overall_result").at("total_duration_ms").get<std::uint64_t>();
            totals.push_back(total);
            if (total >= 2000) ++missed;
            std::printf("%4d %8llu %6llu %6llu %6llu %6llu %8llu %9llu  %d/%d/%d\n", i,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(ms("dns_resolution")),
                        static_cast<unsigned long long>(ms("aws_connectivity")),
                        static_cast<unsigned long long>(ms("tcp_connectivity")),
                        static_cast<unsigned long long>(ms("udp_binding")),
                        static_cast<unsigned long long>(ms("webrtc_peer_connection")),
                        static_cast<unsigned long long>(d.value("ice_gathering_duration_ms", 0ull)),
                        d.value("host_candidates_count", 0), d.value("srflx_candidates_count", 0),
                        d.value("relay_candidates_count", 0));
        }
        std::sort(totals.begin(), totals.end());
        std::printf("total_ms median %llu, min %llu, max %llu; target < 2000 ms: %s\n",
                    static_cast<unsigned long long>(totals[totals.size() / 2]),
                    static_cast<unsigned long long>(totals.front()), static_cast<unsigned long long>(totals.back()),
                    missed ? "missed" : "met");
    }
    nqw::webrtc::stack::drain_thread_pool();
    return missed ? 1 : 0;
}
