// Applying the far end's description to a tube's peer connection.
#include "core/logger.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kRemoteDescriptionTarget = "norvel_qel_webrtc::webrtc_core";
}

// Works as a chain of gates: closing, parsing, signaling state, then the stack itself. Each
// failure returns at once, before the activity update, the candidate flush and the restart
// completion, so those follow only a description the stack accepted. `sdp` is taken by value
// because the coroutine may outlive the caller's string.
asio::awaitable<Result<void>> WebRTCPeerConnection::set_remote_description_checked(std::string sdp, bool is_answer) {
    using R = Result<void>;
    // Errors carry the debug form of the error value, as callers log them.
    if (is_closing_.load()) co_return R(Error{WebRTCError::connection_closing(tube_id_).debug_string()});
    const auto& conv = or_dash(conversation_id_);
    const char* kind = is_answer ? "answer" : "offer";
    if (log::is_verbose_logging()) {
        NQW_DEBUG(kRemoteDescriptionTarget, "set_remote_description called with {} (length: {} bytes) (tube_id: {}, conversation_id: {})",
                  kind, sdp.size(), tube_id_, conv);
        if (!is_answer && sdp.find("a=max-message-size:") != std::string::npos)
            NQW_DEBUG(kRemoteDescriptionTarget, "Incoming offer contains max-message-size attribute (tube_id: {}, conversation_id: {})",
                      tube_id_, conv);
    }
    auto type = is_answer ? stack::SdpType::Answer : stack::SdpType::Offer;
    // Parsed ahead of the state check, so malformed text is reported as such even when the state
    // would refuse it too. The parsed result is used only for its error; the text itself goes to
    // the stack below.
    if (auto st = stack::parse_session_description(type, sdp); !st.ok())
        co_return R(Error{WebRTCError::unknown("unknown", "Failed to create session description: " + st.error().to_string())
                              .debug_string()});
    // A value here is the refusal text, and an empty optional lets the description through.
    if (auto refused = check_signaling_transition(peer_connection_->signaling_state(), is_answer, false))
        co_return R(Error{WebRTCError::from_text(*refused).debug_string()});
    auto op = peer_connection_->set_remote_description(type, std::move(sdp));
    auto st = co_await std::move(op);
    if (!st.ok())
        co_return R(Error{WebRTCError::remote_description_failed(tube_id_, "Failed to set remote description: " +
                                                                              st.error().to_string())
                              .debug_string()});
    update_activity();
    if (log::is_verbose_logging())
        NQW_DEBUG(kRemoteDescriptionTarget, "Remote description set, flushing buffered incoming ICE candidates (tube_id: {}, "
                           "conversation_id: {})",
                  tube_id_, conv);
    // Must come after the description is applied: the early returns above leave the buffered
    // candidates where they are.
    auto flush = flush_buffered_incoming_ice_candidates();
    co_await std::move(flush);
    // Either sign of a restart is enough: the flag, or a pending generation other than 0. An offer
    // never completes one, even while a restart is under way.
    if (is_answer && (ice_restart_in_progress_.load() || answer_pending_generation_.load() != 0)) {
        NQW_DEBUG(kRemoteDescriptionTarget, "Received ICE restart answer, marking restart complete (tube_id: {}, conversation_id: {})",
                  tube_id_, conv);
        complete_ice_restart();
    }
    co_return R{};
}

}  // namespace nqw::webrtc
