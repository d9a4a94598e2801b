#pragma once
// What the statistics task makes of one tick: the nominated pair's counters,
// the bitrate since the last tick, the IPv6 readiness score and the text of
// its diagnostic lines. Pure functions over the typed report, so a report
// built by hand shows every case.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/stack/stats.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {

// The nominated candidate pair of a report (the last one when several are
// nominated); zeros and no round trip when none is.
struct NominatedPairSample {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::optional<double> rtt_ms;
};
NominatedPairSample nominated_pair_sample(const stack::RTCStatsReport& report);

// Bit/s between two totals of sent plus received bytes, `elapsed_s` apart;
// 0 when the total went down or no time passed.
std::uint64_t bitrate_bps(std::uint64_t last_total, std::uint64_t total, double elapsed_s);

// "59s", "1m1s", "1h1m".
std::string format_uptime(std::int64_t seconds);

// "None" or "Some(12.5)" (a whole number keeps its ".0").
std::string optional_number_text(const std::optional<double>& v);

// How the probe socket bound to "[::]:0" came out.
enum class Ipv6BindOutcome { Failed, BoundIpv4, BoundIpv6, AddressQueryFailed };
Ipv6BindOutcome probe_ipv6_bind();
// 1 for a failed (or IPv4) bind, plus 3 when the host's addresses could not
// be listed, else plus 5 when none of them is IPv6 other than ::1.
// `addresses` are (interface, address text) entries; nullopt: listing failed.
int ipv6_readiness_score(Ipv6BindOutcome bind,
                         const std::optional<std::vector<std::pair<std::string, std::string>>>& addresses);
inline constexpr int kIpv6ScoreWorthLogging = 6;

// The "DataChannel stats" line of one data-channel record.
std::string data_channel_stats_line(const std::string& tube_id, const std::string& conversation,
                                    const stack::DataChannelRecord& dc);

// The "Connection Metrics" line: the record's view, this tick's round trip,
// bitrate and byte counters, at `now`.
struct ConnectionMetricsTick {
    std::optional<double> rtt_ms;
    std::uint64_t bitrate_bps = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};
std::string connection_metrics_line(const std::string& tube_id, const std::string& conversation,
                                    const ConnectionMetricsView& record, const ConnectionMetricsTick& tick,
                                    std::chrono::system_clock::time_point now);

}  // namespace nqw::webrtc
