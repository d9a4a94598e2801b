#pragma once
// The per-tube WebRTC API object: its own stack factory and ICE timeouts,
// small failure counters, and a health flag that refuses creations after
// repeated relay failures.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc {

// ICE timeouts every tube's API applies.
inline constexpr int kIceDisconnectedTimeoutS = 30;
inline constexpr int kIceFailedTimeoutS = 60;
inline constexpr int kIceKeepaliveIntervalMs = 200;
inline constexpr const char* kVideoStreamId = "drelm-stream";

// True when a stack error names the relay: the word "turn"/"TURN" (or the
// "turns" scheme) standing alone, so "return" or "Turnstile" do not count.
bool is_turn_failure(const stack::StackError& e);

class IsolatedWebRTCApi {
public:
    // The data-only object; cannot fail.
    static std::shared_ptr<IsolatedWebRTCApi> create(std::string tube_id, std::optional<std::string> conversation_id,
                                                     stack::FactoryOptions options = {});
    // The video object: a factory with the H.264 media engine and the track
    // "video-{tube id}" of stream "drelm-stream".
    static Result<std::shared_ptr<IsolatedWebRTCApi>> create_with_video(std::string tube_id,
                                                                        std::optional<std::string> conversation_id,
                                                                        stack::FactoryOptions options = {});

    // Applies the ICE timeouts and creates the peer connection; refuses at
    // once while unhealthy.
    asio::awaitable<stack::StackResult<std::shared_ptr<stack::PeerConnection>>> create_peer_connection(
        stack::RtcConfiguration config);

    std::uint64_t error_count() const noexcept { return error_count_.load(); }
    std::uint64_t turn_failure_count() const noexcept { return turn_failure_count_.load(); }
    bool is_healthy() const noexcept { return is_healthy_.load(); }
    const std::shared_ptr<stack::Factory>& factory() const noexcept { return factory_; }
    const std::shared_ptr<stack::VideoTrack>& video_track() const noexcept { return video_track_; }

private:
    IsolatedWebRTCApi() = default;
    std::shared_ptr<stack::Factory> factory_;
    std::shared_ptr<stack::VideoTrack> video_track_;
    std::string tube_id_;
    std::optional<std::string> conversation_id_;
    std::atomic<std::uint64_t> error_count_{0};
    std::atomic<std::uint64_t> turn_failure_count_{0};
    std::atomic<bool> is_healthy_{true};
};

}  // namespace nqw::webrtc
