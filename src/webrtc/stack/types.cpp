#include "webrtc/stack/types.hpp"

namespace nqw::webrtc::stack {

const char* data_state_name(DataState s) noexcept {
    switch (s) {
        case DataState::Connecting: return "Connecting";
        case DataState::Open: return "Open";
        case DataState::Closing: return "Closing";
        case DataState::Closed: return "Closed";
    }
    return "Closed";
}
const char* ice_gathering_state_name(IceGatheringState s) noexcept {
    switch (s) {
        case IceGatheringState::New: return "New";
        case IceGatheringState::Gathering: return "Gathering";
        case IceGatheringState::Complete: return "Complete";
    }
    return "New";
}
const char* peer_connection_state_name(PeerConnectionState s) noexcept {
    switch (s) {
        case PeerConnectionState::New: return "New";
        case PeerConnectionState::Connecting: return "Connecting";
        case PeerConnectionState::Connected: return "Connected";
        case PeerConnectionState::Disconnected: return "Disconnected";
        case PeerConnectionState::Failed: return "Failed";
        case PeerConnectionState::Closed: return "Closed";
    }
    return "New";
}
const char* ice_connection_state_name(IceConnectionState s) noexcept {
    switch (s) {
        case IceConnectionState::New: return "New";
        case IceConnectionState::Checking: return "Checking";
        case IceConnectionState::Connected: return "Connected";
        case IceConnectionState::Completed: return "Completed";
        case IceConnectionState::Failed: return "Failed";
        case IceConnectionState::Disconnected: return "Disconnected";
        case IceConnectionState::Closed: return "Closed";
    }
    return "New";
}
const char* error_kind_name(ErrorKind k) noexcept {
    switch (k) {
        case ErrorKind::UnsupportedOperation: return "unsupported operation";
        case ErrorKind::UnsupportedParameter: return "unsupported parameter";
        case ErrorKind::InvalidParameter: return "invalid parameter";
        case ErrorKind::InvalidRange: return "invalid range";
        case ErrorKind::SyntaxError: return "syntax error";
        case ErrorKind::InvalidState: return "invalid state";
        case ErrorKind::InvalidModification: return "invalid modification";
        case ErrorKind::NetworkError: return "network error";
        case ErrorKind::ResourceExhausted: return "resource exhausted";
        case ErrorKind::InternalError: return "internal error";
        case ErrorKind::OperationError: return "operation error";
        case ErrorKind::MessageTooLarge: return "message too large";
        case ErrorKind::Closed: return "closed";
    }
    return "internal error";
}

const CandidatePairStats* StatsReport::selected_pair() const {
    for (const auto& p : candidate_pairs)
        if (p.selected) return &p;
    for (const auto& p : candidate_pairs)
        if (p.nominated && p.state == "succeeded") return &p;
    for (const auto& p : candidate_pairs)
        if (p.nominated) return &p;
    for (const auto& p : candidate_pairs)
        if (p.state == "succeeded") return &p;
    return nullptr;
}

}  // namespace nqw::webrtc::stack
