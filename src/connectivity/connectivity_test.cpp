/*
 * Runs the probes one after another and stores each result under its own key in one ResultRecord.
 * A failed probe is normally just recorded and the run goes on, but a failed name lookup ends it
 * early with what has been gathered. A rejected host or missing relay credentials return an Error
 * instead of a record.
 */
#include "connectivity/connectivity_test.hpp"

#include "connectivity/ice_probe.hpp"
#include "connectivity/network_probes.hpp"
#include "connectivity/relay_host.hpp"
#include "connectivity/report_builder.hpp"
#include "core/logger.hpp"

namespace nqw::connectivity {

nlohmann::json echoed_settings(const SettingsMap& settings) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : {"use_turn", "turn_only"}) {
        auto it = settings.find(key);
        // The value is copied as it stands, whatever its JSON type, and an absent key stays
        // absent. The defaults that turn_flags applies therefore do not show here.
        if (it != settings.end()) out[key] = it->second;
    }
    return out;
}

asio::awaitable<Result<ResultRecord>> run_connectivity_test(ConnectivityInputs in, ConnectivityOptions options) {
    if (auto bad = relay_host_error(in.vrelay_server)) co_return Error{*bad};
    auto start = Clock::now();
    ResultRecord record;
    const std::string& host = in.vrelay_server;
    NQW_INFO(kTarget, "Starting WebRTC connectivity test for server: {}", host);
    record["server"] = host;
    record["test_started_at"] = rfc3339_utc_now();
    record["timeout_seconds"] = in.timeout_seconds;
    record["settings"] = echoed_settings(in.settings);

    auto dns = co_await probe_dns(host);
    // Must be read before the next line moves the record out of dns.
    bool resolved = dns["success"].get<bool>();
    record["dns_resolution"] = std::move(dns);
    if (!resolved) co_return record;
    record["aws_connectivity"] = co_await probe_cloud(cloud_endpoints());
    record["tcp_connectivity"] = co_await probe_tcp(host);
    record["udp_binding"] = co_await probe_udp();

    auto flags = turn_flags(in.settings);
    record["ice_configuration"] = ice_configuration_check(host, flags);
    auto fetch = options.fetch_relay_credentials ? options.fetch_relay_credentials : default_relay_credentials_fetcher();
    auto probe = co_await peer_connection_probe(in, flags, fetch);
    // The results of the earlier checks are dropped here, since the caller gets either a record or
    // an error.
    if (!probe) co_return probe.error();
    record["webrtc_peer_connection"] = std::move(probe.value().record);
    co_return build_connectivity_report(start, std::move(record), host, flags.use_turn);
}

}  // namespace nqw::connectivity
