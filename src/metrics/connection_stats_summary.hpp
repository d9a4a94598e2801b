#pragma once
// The four figures the host reads of one fresh statistics report of a tube's
// peer connection: round-trip time, loss and the RTP byte counts.
#include <cstdint>
#include <optional>

#include "webrtc/stack/stats.hpp"

namespace nqw::metrics {

struct ConnectionStatsSummary {
    double packet_loss_rate = 0.0;  // fraction of the remote-inbound entry
    std::optional<double> rtt_ms;
    std::uint64_t bytes_sent = 0;      // all outbound-rtp entries
    std::uint64_t bytes_received = 0;  // all inbound-rtp entries
};

// Round-trip time from the nominated candidate pair, then from a
// remote-inbound-rtp entry; the stack reports both in seconds. Where several
// entries carry loss or RTT, the one met last in the report's order wins.
ConnectionStatsSummary summarize_connection_stats(const webrtc::stack::RTCStatsReport& report);

}  // namespace nqw::metrics
