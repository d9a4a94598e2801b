#pragma once
// The video sender of a tube: writes the host's encoded frames to the video
// track with a duration measured from the previous frame and the
// playout-delay hint, and offers the far end's feedback (keyframe request,
// bandwidth estimate, quality level) as shared cells.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/video_output.hpp"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc {

using core::VideoOutput;

inline constexpr std::chrono::microseconds kFirstSampleDuration{33'000};
inline constexpr std::chrono::microseconds kMinSampleDuration{1'000};
inline constexpr std::chrono::microseconds kMaxSampleDuration{10'000'000};

// Duration of a frame written at `now_us` after one written at `prev_us`
// (0: none yet). A clock that went backwards gives the minimum.
std::chrono::microseconds sample_duration(std::uint64_t prev_us, std::uint64_t now_us) noexcept;

// Whole microseconds from `start` to `now`; 0 when now is earlier.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) noexcept;

struct PlayoutDelayHint {
    std::optional<std::uint16_t> max_units;  // tens of milliseconds, 0..4095; none: no extension
    std::optional<stack::PlayoutDelay> delay() const;
};
inline constexpr std::uint64_t kDefaultPlayoutDelayMaxMs = 100;
inline constexpr std::uint16_t kMaxPlayoutDelayUnits = 4095;  // 12 bits

// Milliseconds to the extension's 12-bit count of 10 ms units.
std::uint16_t playout_delay_units(std::uint32_t ms) noexcept;
// The hint for a value of DRELM_PLAYOUT_DELAY_MAX_MS (none: unset), with its log lines.
PlayoutDelayHint compute_playout_delay_hint(const std::optional<std::string>& env_value);
// Read from the environment once per process, on first use.
const PlayoutDelayHint& playout_delay_hint();

class VideoSender : public VideoOutput, public std::enable_shared_from_this<VideoSender> {
public:
    // Starts the RTCP reader on `executor`.
    static std::shared_ptr<VideoSender> create(std::shared_ptr<stack::VideoTrack> track,
                                               std::shared_ptr<stack::VideoRtpSender> rtp_sender,
                                               asio::any_io_executor executor);
    ~VideoSender() override;

    asio::awaitable<Status> write_sample(Bytes frame) override;
    std::shared_ptr<std::atomic<bool>> keyframe_flag() const override { return keyframe_requested_; }
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate() const override { return bitrate_bps_; }
    std::shared_ptr<std::atomic<std::uint32_t>> quality() const override { return quality_percent_; }

    const std::shared_ptr<stack::VideoTrack>& track() const noexcept { return track_; }

    // Frame write without the awaitable wrapper.
    Status write_now(const Bytes& frame);

private:
    VideoSender() = default;
    std::atomic<std::uint64_t> last_sample_us_{0};
    std::shared_ptr<stack::VideoTrack> track_;
    std::shared_ptr<std::atomic<bool>> keyframe_requested_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_bps_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> quality_percent_ = std::make_shared<std::atomic<std::uint32_t>>(100);
    std::shared_ptr<stack::RtcpSubscription> rtcp_task_;  // closing it ends the reader
    std::chrono::steady_clock::time_point start_instant_ = std::chrono::steady_clock::now();
};

}  // namespace nqw::webrtc
