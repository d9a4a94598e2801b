#pragma once
// Plain values of the WebRTC stack layer. Nothing here includes libwebrtc, so
// every module above the stack can use these types.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nqw::webrtc::stack {

enum class SdpType { Offer, PrAnswer, Answer, Rollback };
enum class SignalingState { Stable, HaveLocalOffer, HaveLocalPrAnswer, HaveRemoteOffer, HaveRemotePrAnswer, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class DataState { Connecting, Open, Closing, Closed };

const char* data_state_name(DataState s) noexcept;
const char* ice_gathering_state_name(IceGatheringState s) noexcept;
const char* peer_connection_state_name(PeerConnectionState s) noexcept;
const char* ice_connection_state_name(IceConnectionState s) noexcept;

// Kinds of stack failures; the first group mirrors the stack's own error
// types, the rest are this layer's.
enum class ErrorKind {
    UnsupportedOperation,
    UnsupportedParameter,
    InvalidParameter,
    InvalidRange,
    SyntaxError,
    InvalidState,
    InvalidModification,
    NetworkError,
    ResourceExhausted,
    InternalError,
    OperationError,
    MessageTooLarge,  // refused before it reached the stack
    Closed,           // the object was closed or is gone
};
const char* error_kind_name(ErrorKind k) noexcept;

struct StackError {
    ErrorKind kind = ErrorKind::InternalError;
    std::string message;
    // "<message>" as the stack words it, or the kind's name when it has none.
    std::string to_string() const { return message.empty() ? error_kind_name(kind) : message; }
};

// A value or a StackError.
template <class T>
class [[nodiscard]] StackResult {
public:
    StackResult(T v) : v_(std::move(v)) {}
    StackResult(StackError e) : v_(std::move(e)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const StackError& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, StackError> v_;
};

template <>
class [[nodiscard]] StackResult<void> {
public:
    StackResult() = default;
    StackResult(StackError e) : e_(std::move(e)) {}
    bool ok() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return ok(); }
    const StackError& error() const& { return *e_; }

private:
    std::optional<StackError> e_;
};
using StackStatus = StackResult<void>;

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string password;
    bool tls_insecure = false;  // accept any certificate of a turns: server
};

enum class IceTransportPolicy { All, Relay };

struct RtcConfiguration {
    std::vector<IceServer> servers;
    IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
    int ice_candidate_pool_size = 0;
    // ICE timers in milliseconds; unset keeps the stack's defaults.
    std::optional<int> ice_connection_receiving_timeout_ms;  // not receiving -> disconnected
    std::optional<int> ice_unwritable_timeout_ms;
    std::optional<int> ice_inactive_timeout_ms;  // disconnected -> failed
    std::optional<int> ice_check_interval_strong_ms;
    std::optional<int> ice_check_interval_weak_ms;
    std::optional<int> stable_writable_ping_interval_ms;  // keep-alive checks
};

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
};

// One local ICE candidate as the stack gathered it.
struct IceCandidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::string protocol;  // "udp" / "tcp"
    std::uint32_t priority = 0;
    std::string address;
    std::uint16_t port = 0;
    std::string type;  // "host", "srflx", "prflx", "relay"
    std::string related_address;
    std::uint16_t related_port = 0;
    std::string tcp_type;
    std::string sdp_mid;
    int sdp_mline_index = 0;
    std::string sdp;  // the stack's own "candidate:..." text
};

struct DataChannelOptions {
    bool ordered = true;
    std::optional<int> max_retransmits;
    std::optional<int> max_packet_life_time_ms;
    std::string protocol;
    bool negotiated = false;
    int id = -1;
};

struct CandidateStats {
    std::string address;
    int port = 0;
    std::string candidate_type;
    std::string protocol;
    std::string relay_protocol;
    std::string url;
};

struct CandidatePairStats {
    std::string state;
    bool nominated = false;
    bool selected = false;  // the pair its transport sends on now
    std::optional<double> current_round_trip_time_s;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    CandidateStats local;
    CandidateStats remote;
};

// The local side of the pair the transport sends on, and of the pair it
// sent on before with when it left that one (addresses empty before any).
struct SelectedPairHistory {
    std::string local_address, local_type;
    std::string previous_address, previous_type;
    std::chrono::steady_clock::time_point previous_left_at{};
};

struct StatsReport {
    std::vector<CandidatePairStats> candidate_pairs;
    std::uint64_t data_channel_bytes_sent = 0;
    std::uint64_t data_channel_bytes_received = 0;
    std::string json;  // the whole report as the stack renders it
    // The pair the transport sends on; without one, a nominated pair that
    // succeeded, else any nominated one, else the first that succeeded.
    // Several pairs can be nominated (a controlling agent that switched
    // pairs leaves the old one nominated), so the first nominated one need
    // not carry the data.
    const CandidatePairStats* selected_pair() const;
};

}  // namespace nqw::webrtc::stack
