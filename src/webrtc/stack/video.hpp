#pragma once
// Video of the stack layer: a track that sends already-encoded H.264 access
// units (nothing is encoded here) and the raw RTCP its peer connection
// receives. Only factories built with FactoryOptions::video have either.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::webrtc::stack {

// The one codec of a video factory.
inline constexpr int kVideoPayloadType = 96;
inline constexpr int kVideoClockRate = 90000;
inline constexpr const char* kH264FormatParameters =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Upper bound of the video encoding; the same figure the answer's TIAS line names.
inline constexpr int kVideoMaxBitrateBps = 8'000'000;

struct RtcpFeedbackSpec {
    std::string type;
    std::string parameter;
    friend bool operator==(const RtcpFeedbackSpec&, const RtcpFeedbackSpec&) = default;
};

struct VideoCodecSpec {
    std::string mime_type;
    int clock_rate = 0;
    int channels = 0;
    std::string format_parameters;  // "k=v;k=v", keys in ascending order
    std::vector<RtcpFeedbackSpec> feedback;
    int payload_type = 0;
};

enum class ExtensionDirection { SendRecv, SendOnly, RecvOnly };

struct HeaderExtensionSpec {
    std::string uri;
    bool video = true;  // else audio
    ExtensionDirection direction = ExtensionDirection::SendRecv;
};

struct PlayoutDelay {
    int min_ms = 0;
    int max_ms = 0;
};

struct VideoSample {
    Bytes data;  // one H.264 access unit, Annex B
    std::chrono::microseconds duration{33000};
    std::optional<PlayoutDelay> playout_delay;
};

// Compound RTCP packets exactly as the peer connection received them, in
// order. A reader that falls far behind loses the oldest packets. A feed
// made directly (not through a sender) gets its packets from push().
class RtcpSubscription : public std::enable_shared_from_this<RtcpSubscription> {
public:
    static constexpr std::size_t kMaxQueued = 512;
    RtcpSubscription() = default;
    RtcpSubscription(const RtcpSubscription&) = delete;
    RtcpSubscription& operator=(const RtcpSubscription&) = delete;

    // The next packet, or an error once the subscription or its feed closed.
    // One reader at a time.
    asio::awaitable<StackResult<Bytes>> read();
    void push(const Bytes& packet);
    // Ends the subscription; a waiting read resolves with the error.
    void close();
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::deque<Bytes> queue_;
    std::function<void(StackResult<Bytes>)> waiter_;
    bool closed_ = false;
};

class VideoTrack {
public:
    ~VideoTrack();
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    const std::string& id() const noexcept;
    const std::string& stream_id() const noexcept;
    VideoCodecSpec codec() const;

    // Hands one access unit to the stack, which packetizes and sends it once
    // the track is attached and connected. Frames are stamped with the sum of
    // the durations of the frames before them.
    StackStatus write_sample(const VideoSample& sample);

    // Access units the stack took from the track and sent on to packetizing.
    std::uint64_t frames_sent() const noexcept;
    // The stack's current target rate for the track (0 until connected).
    std::uint32_t target_bitrate_bps() const noexcept;

    struct Impl;
    static std::shared_ptr<VideoTrack> adopt(std::shared_ptr<Impl> impl);
    Impl& impl() noexcept { return *impl_; }

private:
    VideoTrack() = default;
    std::shared_ptr<Impl> impl_;
};

// The sender of a video track on a peer connection.
class VideoRtpSender {
public:
    ~VideoRtpSender();
    // A new reader of the RTCP the peer connection receives.
    std::shared_ptr<RtcpSubscription> subscribe_rtcp();

    struct Impl;
    explicit VideoRtpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Impl& impl() noexcept { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nqw::webrtc::stack
