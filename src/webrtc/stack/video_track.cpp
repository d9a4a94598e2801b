#include <utility>

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/notifier.h"
#include "rtc_base/time_utils.h"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/video_frame_buffer.hpp"
#include "webrtc/stack/video_internal.hpp"

namespace nqw::webrtc::stack {
namespace {

// Hands each written access unit to the track's sinks (the stack's
// encoder). Written out in full rather than built on the stack's adapting
// source: nothing here is ever scaled or dropped.
class SampleSource : public ::webrtc::Notifier<::webrtc::VideoTrackSourceInterface> {
public:
    void push(const ::webrtc::VideoFrame& f) {
        std::lock_guard lk(mu_);
        for (auto* s : sinks_) s->OnFrame(f);
    }
    void AddOrUpdateSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink, const rtc::VideoSinkWants&) override {
        std::lock_guard lk(mu_);
        if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
    }
    void RemoveSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink) override {
        std::lock_guard lk(mu_);
        std::erase(sinks_, sink);
    }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }
    bool GetStats(Stats*) override { return false; }
    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void AddEncodedSink(rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame>*) override {}
    void RemoveEncodedSink(rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame>*) override {}

private:
    std::mutex mu_;
    std::vector<rtc::VideoSinkInterface<::webrtc::VideoFrame>*> sinks_;
};

}  // namespace

// Each start code ends in the one byte 01, which memchr finds many bytes at
// a time; a slice's payload has few of them (and no 00 00 01 at all), so a
// 16 KB unit costs a few dozen checks instead of a test at every byte.
bool has_idr_slice(const Bytes& unit) noexcept {
    const std::uint8_t* p = unit.data();
    const std::size_t n = unit.size();
    // j is where the next 01 may be: after a start code's two zeros, and
    // with the NAL header byte after it inside the unit.
    for (std::size_t j = 2; j + 1 < n;) {
        const void* hit = std::memchr(p + j, 1, n - 1 - j);
        if (!hit) return false;
        j = std::size_t(static_cast<const std::uint8_t*>(hit) - p);
        if (p[j - 1] == 0 && p[j - 2] == 0 && (p[j + 1] & 0x1f) == 5) return true;
        ++j;
    }
    return false;
}

VideoTrack::~VideoTrack() = default;

std::shared_ptr<VideoTrack> VideoTrack::adopt(std::shared_ptr<Impl> impl) {
    std::shared_ptr<VideoTrack> t(new VideoTrack());
    t->impl_ = std::move(impl);
    return t;
}

const std::string& VideoTrack::id() const noexcept { return impl_->id; }
const std::string& VideoTrack::stream_id() const noexcept { return impl_->stream_id; }
VideoCodecSpec VideoTrack::codec() const { return video_codec_specs().front(); }
std::uint64_t VideoTrack::frames_sent() const noexcept { return impl_->media->frames_sent.load(); }
std::uint32_t VideoTrack::target_bitrate_bps() const noexcept { return impl_->media->target_bitrate_bps.load(); }

StackStatus VideoTrack::write_sample(const VideoSample& sample) {
    if (sample.data.empty()) return StackError{ErrorKind::InvalidParameter, "empty access unit"};
    std::int64_t stamp;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->next_media_us < 0) impl_->next_media_us = rtc::TimeMicros();
        stamp = impl_->next_media_us;
        impl_->next_media_us += std::max<std::int64_t>(sample.duration.count(), 1);
    }
    impl_->push(sample, stamp);
    return {};
}

StackResult<std::shared_ptr<VideoTrack>> Factory::create_video_track(const std::string& track_id,
                                                                      const std::string& stream_id) {
    if (!impl_->media) return StackError{ErrorKind::UnsupportedOperation, "this factory has no media engine"};
    auto source = rtc::make_ref_counted<SampleSource>();
    auto impl = std::make_shared<VideoTrack::Impl>();
    impl->id = track_id;
    impl->stream_id = stream_id;
    impl->media = impl_->media;
    impl->source = source;
    impl->push = [src = source.get()](const VideoSample& s, std::int64_t media_us) {
        auto buffer = rtc::make_ref_counted<EncodedUnitBuffer>(s.data, has_idr_slice(s.data), s.playout_delay);
        src->push(::webrtc::VideoFrame::Builder()
                      .set_video_frame_buffer(buffer)
                      .set_timestamp_us(media_us)
                      .set_rotation(::webrtc::kVideoRotation_0)
                      .build());
    };
    auto track = run_on(impl_->signaling, [&] { return impl_->factory->CreateVideoTrack(track_id, source.get()); });
    if (!track) return StackError{ErrorKind::InternalError, "the stack refused the video track"};
    impl->track = std::move(track);
    return VideoTrack::adopt(std::move(impl));
}

VideoRtpSender::~VideoRtpSender() = default;

std::shared_ptr<RtcpSubscription> VideoRtpSender::subscribe_rtcp() { return impl_->media->subscribe(); }

StackResult<std::shared_ptr<VideoRtpSender>> PeerConnection::add_video_track(const std::shared_ptr<VideoTrack>& track) {
    if (!track) return StackError{ErrorKind::InvalidParameter, "no track"};
    auto media = track->impl().media;
    return run_on(impl_->signaling, [&]() -> StackResult<std::shared_ptr<VideoRtpSender>> {
        auto r = impl_->pc->AddTrack(track->impl().track, {track->stream_id()});
        if (!r.ok()) return to_stack_error(r.error());
        auto sender = r.MoveValue();
        // The units are sent as they come: no adaptation, and room up to the
        // encoding's cap instead of the stack's default for the nominal size.
        auto params = sender->GetParameters();
        params.degradation_preference = ::webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        for (auto& e : params.encodings) e.max_bitrate_bps = kVideoMaxBitrateBps;
        auto st = sender->SetParameters(params);
        if (!st.ok()) return to_stack_error(st);
        auto impl = std::make_shared<VideoRtpSender::Impl>();
        impl->media = media;
        impl->sender = std::move(sender);
        return std::make_shared<VideoRtpSender>(std::move(impl));
    });
}

}  // namespace nqw::webrtc::stack
