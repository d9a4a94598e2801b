#pragma once
// The stack's statistics report as plain typed records: a map from record id
// to one record of the W3C kinds the metrics read. Nothing here includes
// libwebrtc and nothing needs the stack's library, so the metrics can fold
// reports (and tests can build them) without linking the stack.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nqw::webrtc::stack {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay, Unspecified };

// From the W3C text: "host", "srflx", "prflx", "relay"; anything else is
// Unspecified.
inline CandidateType candidate_type_from(std::string_view w3c) noexcept {
    if (w3c == "host") return CandidateType::Host;
    if (w3c == "srflx") return CandidateType::ServerReflexive;
    if (w3c == "prflx") return CandidateType::PeerReflexive;
    if (w3c == "relay") return CandidateType::Relay;
    return CandidateType::Unspecified;
}
// The W3C text again; "unspecified" for Unspecified.
inline std::string_view candidate_type_text(CandidateType t) noexcept {
    switch (t) {
        case CandidateType::Host: return "host";
        case CandidateType::ServerReflexive: return "srflx";
        case CandidateType::PeerReflexive: return "prflx";
        case CandidateType::Relay: return "relay";
        case CandidateType::Unspecified: break;
    }
    return "unspecified";
}
// "Host", "ServerReflexive", ... as log lines write them.
inline std::string_view candidate_type_name(CandidateType t) noexcept {
    switch (t) {
        case CandidateType::Host: return "Host";
        case CandidateType::ServerReflexive: return "ServerReflexive";
        case CandidateType::PeerReflexive: return "PeerReflexive";
        case CandidateType::Relay: return "Relay";
        case CandidateType::Unspecified: break;
    }
    return "Unspecified";
}

// Counters are the stack's running totals since the object came to be.

struct CandidatePairRecord {
    std::string transport_id;
    std::string local_candidate_id;
    std::string remote_candidate_id;
    std::string state;  // "succeeded", "in-progress", ...
    bool nominated = false;
    std::optional<double> current_round_trip_time;  // seconds
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t responses_received = 0;
};

struct DataChannelRecord {
    std::string label;
    std::string state;
    std::uint32_t messages_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t messages_received = 0;
    std::uint64_t bytes_received = 0;
};

struct IceCandidateRecord {
    std::string transport_id;
    std::string address;
    int port = 0;
    std::string protocol;  // "udp", "tcp"
    std::string relay_protocol;
    CandidateType candidate_type = CandidateType::Unspecified;
    std::string url;
};
struct LocalCandidateRecord : IceCandidateRecord {};
struct RemoteCandidateRecord : IceCandidateRecord {};

struct TransportRecord {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::string dtls_state;  // "new", "connecting", "connected", ...
    std::string ice_state;   // "new", "checking", "connected", "completed", ...
    std::string selected_candidate_pair_id;
};

struct InboundRtpRecord {
    std::string kind;  // "audio", "video"
    std::uint32_t ssrc = 0;
    std::uint64_t bytes_received = 0;
};

struct OutboundRtpRecord {
    std::string kind;
    std::uint32_t ssrc = 0;
    std::uint64_t bytes_sent = 0;
};

struct RemoteInboundRtpRecord {
    std::string kind;
    std::uint32_t ssrc = 0;
    std::optional<double> round_trip_time;  // seconds
    double fraction_lost = 0.0;
};

// A kind the metrics do not read (certificate, codec, peer-connection, ...).
struct OtherRecord {
    std::string type;
};

struct StatsRecord {
    double timestamp_us = 0.0;
    std::variant<CandidatePairRecord, DataChannelRecord, LocalCandidateRecord, RemoteCandidateRecord,
                 TransportRecord, InboundRtpRecord, OutboundRtpRecord, RemoteInboundRtpRecord, OtherRecord>
        value;

    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value);
    }
};

// The W3C kind: "candidate-pair", "data-channel", "local-candidate", ...
inline std::string_view stats_type(const StatsRecord& r) noexcept {
    struct Name {
        std::string_view operator()(const CandidatePairRecord&) const { return "candidate-pair"; }
        std::string_view operator()(const DataChannelRecord&) const { return "data-channel"; }
        std::string_view operator()(const LocalCandidateRecord&) const { return "local-candidate"; }
        std::string_view operator()(const RemoteCandidateRecord&) const { return "remote-candidate"; }
        std::string_view operator()(const TransportRecord&) const { return "transport"; }
        std::string_view operator()(const InboundRtpRecord&) const { return "inbound-rtp"; }
        std::string_view operator()(const OutboundRtpRecord&) const { return "outbound-rtp"; }
        std::string_view operator()(const RemoteInboundRtpRecord&) const { return "remote-inbound-rtp"; }
        std::string_view operator()(const OtherRecord& o) const { return o.type; }
    };
    return std::visit(Name{}, r.value);
}

// Record id -> record.
using RTCStatsReport = std::map<std::string, StatsRecord>;

}  // namespace nqw::webrtc::stack
