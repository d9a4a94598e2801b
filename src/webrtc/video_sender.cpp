#include "webrtc/video_sender.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "drelm_handlers/bwe_controller.hpp"
#include "webrtc/rtcp_feedback.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kVideoSenderTarget = "norvel_qel_webrtc::video_sender";
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now) noexcept {
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

std::chrono::microseconds sample_duration(std::uint64_t prev_us, std::uint64_t now_us) noexcept {
    if (prev_us == 0) return kFirstSampleDuration;
    // Compared before subtracting: a later previous frame would wrap round
    // to an enormous delta.
    std::uint64_t delta = now_us > prev_us ? now_us - prev_us : 0;
    if (delta < static_cast<std::uint64_t>(kMinSampleDuration.count())) return kMinSampleDuration;
    if (delta > static_cast<std::uint64_t>(kMaxSampleDuration.count())) return kMaxSampleDuration;
    return std::chrono::microseconds(static_cast<std::int64_t>(delta));
}

std::optional<stack::PlayoutDelay> PlayoutDelayHint::delay() const {
    if (!max_units) return std::nullopt;
    return stack::PlayoutDelay{0, int(*max_units) * 10};
}

std::uint16_t playout_delay_units(std::uint32_t ms) noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(ms / 10, kMaxPlayoutDelayUnits));
}

PlayoutDelayHint compute_playout_delay_hint(const std::optional<std::string>& env_value) {
    std::uint64_t ms = kDefaultPlayoutDelayMaxMs;
    if (env_value) {
        std::string_view t = *env_value;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        auto v = config::parse_u64(t);
        if (v && *v <= UINT32_MAX) {
            ms = *v;
        } else {
            NQW_DEBUG(kVideoSenderTarget, "VideoSender: DRELM_PLAYOUT_DELAY_MAX_MS={:?} is not a number, using {}ms", *env_value,
                      kDefaultPlayoutDelayMaxMs);
        }
    }
    if (ms == 0) {
        NQW_INFO(kVideoSenderTarget, "VideoSender: playout-delay hint disabled (DRELM_PLAYOUT_DELAY_MAX_MS=0)");
        return {};
    }
    auto units = playout_delay_units(static_cast<std::uint32_t>(ms));
    NQW_INFO(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max={}ms", unsigned(units) * 10);
    return {units};
}

const PlayoutDelayHint& playout_delay_hint() {
    static const PlayoutDelayHint hint = compute_playout_delay_hint(config::env_text("DRELM_PLAYOUT_DELAY_MAX_MS"));
    return hint;
}

std::shared_ptr<VideoSender> VideoSender::create(std::shared_ptr<stack::VideoTrack> track,
                                                 std::shared_ptr<stack::VideoRtpSender> rtp_sender,
                                                 asio::any_io_executor executor) {
    std::shared_ptr<VideoSender> s(new VideoSender());
    s->track_ = std::move(track);
    auto bwe = std::make_shared<handlers::BweController>(s->bitrate_bps_, s->quality_percent_, s->keyframe_requested_);
    s->rtcp_task_ = rtp_sender->subscribe_rtcp();
    core::spawn_logged(executor, core::RunsOn::Executor,
                       rtcp_reader_task(s->rtcp_task_, s->keyframe_requested_, std::move(bwe)), kVideoSenderTarget,
                       "Video RTCP reader");
    s->start_instant_ = std::chrono::steady_clock::now();
    return s;
}

VideoSender::~VideoSender() {
    if (rtcp_task_) rtcp_task_->close();
}

Status VideoSender::write_now(const Bytes& frame) {
    std::uint64_t now_us = micros_since(start_instant_, std::chrono::steady_clock::now());
    std::uint64_t prev = last_sample_us_.exchange(now_us);
    stack::VideoSample sample;
    sample.data = frame;
    sample.duration = sample_duration(prev, now_us);
    sample.playout_delay = playout_delay_hint().delay();
    auto r = track_->write_sample(sample);
    if (!r.ok()) return Status(Error{"video track write_sample failed: " + r.error().to_string()});
    return Status{};
}

asio::awaitable<Status> VideoSender::write_sample(Bytes frame) { co_return write_now(frame); }


}  // namespace nqw::webrtc
