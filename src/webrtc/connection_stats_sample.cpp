#include "webrtc/connection_stats_sample.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

namespace nqw::webrtc {

NominatedPairSample nominated_pair_sample(const stack::RTCStatsReport& report) {
    NominatedPairSample s;
    for (const auto& [id, rec] : report) {
        const auto* pair = rec.as<stack::CandidatePairRecord>();
        if (!pair || !pair->nominated) continue;
        s.bytes_sent = pair->bytes_sent;
        s.bytes_received = pair->bytes_received;
        s.rtt_ms.reset();
        if (pair->current_round_trip_time) s.rtt_ms = *pair->current_round_trip_time * 1000.0;
    }
    return s;
}

std::uint64_t bitrate_bps(std::uint64_t last_total, std::uint64_t total, double elapsed_s) {
    if (!(elapsed_s > 0.0) || total <= last_total) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(total - last_total) * 8.0 / elapsed_s);
}

std::string format_uptime(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds >= 3600) return fmt::format("{}h{}m", seconds / 3600, (seconds % 3600) / 60);
    if (seconds >= 60) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
    return fmt::format("{}s", seconds);
}

std::string optional_number_text(const std::optional<double>& v) {
    if (!v) return "None";
    std::string n = fmt::format("{}", *v);
    if (std::isfinite(*v) && n.find_first_of(".e") == std::string::npos) n += ".0";
    return "Some(" + n + ")";
}

// Plain calls: each tube probes every statistics tick, and an I/O context
// made for one socket costs an epoll set, an event and a timer descriptor.
Ipv6BindOutcome probe_ipv6_bind() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Ipv6BindOutcome::Failed;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    Ipv6BindOutcome out = Ipv6BindOutcome::Failed;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            out = Ipv6BindOutcome::AddressQueryFailed;
        } else if (local.ss_family == AF_INET) {
            out = Ipv6BindOutcome::BoundIpv4;
        } else {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
            out = IN6_IS_ADDR_V4MAPPED(&a) ? Ipv6BindOutcome::BoundIpv4 : Ipv6BindOutcome::BoundIpv6;
        }
    }
    ::close(fd);
    return out;
}

int ipv6_readiness_score(Ipv6BindOutcome bind,
                         const std::optional<std::vector<std::pair<std::string, std::string>>>& addresses) {
    int score = (bind == Ipv6BindOutcome::Failed || bind == Ipv6BindOutcome::BoundIpv4) ? 1 : 0;
    if (!addresses) return score + 3;
    for (const auto& [name, text] : *addresses) {
        std::error_code ec;
        auto a = asio::ip::make_address(text, ec);
        if (!ec && a.is_v6() && !a.is_loopback()) return score;
    }
    return score + 5;
}

std::string data_channel_stats_line(const std::string& tube_id, const std::string& conversation,
                                    const stack::DataChannelRecord& dc) {
    return fmt::format(
        "DataChannel stats (tube_id: {}, label: {}): msgs_sent={}, msgs_recv={}, bytes_sent={:.2f} KB, "
        "bytes_recv={:.2f} KB (conversation_id: {})",
        tube_id, dc.label, dc.messages_sent, dc.messages_received, static_cast<double>(dc.bytes_sent) / 1024.0,
        static_cast<double>(dc.bytes_received) / 1024.0, conversation);
}

std::string connection_metrics_line(const std::string& tube_id, const std::string& conversation,
                                    const ConnectionMetricsView& record, const ConnectionMetricsTick& tick,
                                    std::chrono::system_clock::time_point now) {
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - record.established_at).count();
    const std::string path = record.candidate_types
                                 ? record.candidate_types->first + "->" + record.candidate_types->second
                                 : std::string("unknown");
    return fmt::format(
        "Connection Metrics ({}) | tube_id: {} | Uptime: {} | Path: {} | E2E: {}ms | {}<->VRelay: {}ms | RTT: {}ms | "
        "BW: {:.2f}Mbps | Sent: {:.2f}MB | Recv: {:.2f}MB (conversation_id: {})",
        "Gateway", tube_id, format_uptime(uptime), path, optional_number_text(record.end_to_end_latency_ms), "Gateway",
        optional_number_text(record.vrelay_to_gateway_latency_ms), optional_number_text(tick.rtt_ms),
        static_cast<double>(tick.bitrate_bps) / 1e6, static_cast<double>(tick.bytes_sent) / 1e6,
        static_cast<double>(tick.bytes_received) / 1e6, conversation);
}

}  // namespace nqw::webrtc
