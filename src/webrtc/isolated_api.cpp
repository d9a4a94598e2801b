#include "webrtc/isolated_api.hpp"

#include <cctype>

#include "core/logger.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kIsolatedApiTarget = "norvel_qel_webrtc::webrtc_core";

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

bool is_turn_failure(const stack::StackError& e) {
    const std::string& t = e.message;
    for (std::string_view w : {"turn", "TURN"}) {
        for (auto pos = t.find(w); pos != std::string::npos; pos = t.find(w, pos + 1)) {
            std::size_t end = pos + w.size();
            if (end < t.size() && (t[end] == 's' || t[end] == 'S')) ++end;  // turns:
            bool left = pos == 0 || !word_char(t[pos - 1]);
            bool right = end >= t.size() || !word_char(t[end]);
            if (left && right) return true;
        }
    }
    return false;
}

std::shared_ptr<IsolatedWebRTCApi> IsolatedWebRTCApi::create(std::string tube_id,
                                                              std::optional<std::string> conversation_id,
                                                              stack::FactoryOptions options) {
    std::shared_ptr<IsolatedWebRTCApi> api(new IsolatedWebRTCApi());
    api->tube_id_ = std::move(tube_id);
    api->conversation_id_ = std::move(conversation_id);
    NQW_DEBUG(kIsolatedApiTarget,
              "Configured ICE timeouts for tube {} (conversation_id: {}, disconnected: {}s, failed: {}s, keepalive: {}ms)",
              api->tube_id_, or_dash(api->conversation_id_), kIceDisconnectedTimeoutS, kIceFailedTimeoutS,
              kIceKeepaliveIntervalMs);
    api->factory_ = stack::Factory::create(std::move(options));
    return api;
}

Result<std::shared_ptr<IsolatedWebRTCApi>> IsolatedWebRTCApi::create_with_video(
    std::string tube_id, std::optional<std::string> conversation_id, stack::FactoryOptions options) {
    options.video = true;
    auto factory = stack::Factory::create(std::move(options));
    if (!factory || !factory->has_media_engine())
        return Error{"H.264 codec registration failed for tube " + tube_id + ": the stack built no media engine"};
    auto track = factory->create_video_track("video-" + tube_id, kVideoStreamId);
    if (!track.ok())
        return Error{"H.264 codec registration failed for tube " + tube_id + ": " + track.error().to_string()};
    std::shared_ptr<IsolatedWebRTCApi> api(new IsolatedWebRTCApi());
    api->tube_id_ = std::move(tube_id);
    api->conversation_id_ = std::move(conversation_id);
    api->factory_ = std::move(factory);
    api->video_track_ = std::move(track.value());
    NQW_DEBUG(kIsolatedApiTarget, "Created video track for tube {} (conversation_id: {})", api->tube_id_,
              or_dash(api->conversation_id_));
    return api;
}

asio::awaitable<stack::StackResult<std::shared_ptr<stack::PeerConnection>>> IsolatedWebRTCApi::create_peer_connection(
    stack::RtcConfiguration config) {
    using R = stack::StackResult<std::shared_ptr<stack::PeerConnection>>;
    if (!is_healthy_.load())
        co_return R(stack::StackError{stack::ErrorKind::InternalError, "Tube WebRTC API circuit breaker open"});
    config.ice_connection_receiving_timeout_ms = kIceDisconnectedTimeoutS * 1000;
    config.ice_inactive_timeout_ms = kIceFailedTimeoutS * 1000;
    // Checks on a working pair double as its keep-alive; the stack needs the
    // strong-connectivity interval no longer than this one.
    config.stable_writable_ping_interval_ms = kIceKeepaliveIntervalMs;
    config.ice_check_interval_strong_ms = kIceKeepaliveIntervalMs;
    auto op = factory_->create_peer_connection(std::move(config));
    R r = co_await std::move(op);
    const auto& conv = or_dash(conversation_id_);
    if (r.ok()) {
        NQW_DEBUG(kIsolatedApiTarget, "Successful peer connection created for tube {} (conversation_id: {})", tube_id_, conv);
        co_return r;
    }
    auto n = error_count_.fetch_add(1) + 1;
    if (!is_turn_failure(r.error())) {
        NQW_WARN(kIsolatedApiTarget, "WebRTC error in isolated API for tube {} (conversation_id: {}, error #{}): {}", tube_id_, conv,
                 n, r.error().to_string());
        co_return r;
    }
    auto t = turn_failure_count_.fetch_add(1) + 1;
    NQW_WARN(kIsolatedApiTarget, "TURN failure in isolated API for tube {} (conversation_id: {}, failure #{}, total_errors:{})",
             tube_id_, conv, t, n);
    if (t >= 5) {
        NQW_ERROR(kIsolatedApiTarget, "Circuit breaker OPEN for tube {} (conversation_id: {}) after {} TURN failures", tube_id_,
                  conv, t);
        is_healthy_.store(false);
    }
    co_return r;
}

}  // namespace nqw::webrtc
