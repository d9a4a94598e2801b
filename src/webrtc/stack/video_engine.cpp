// The media side of a video factory: a video engine that knows one codec
// (H.264, payload type 96) and whose encoder passes the host's access units
// through unchanged, no audio at all, and a tap on the RTCP the call receives.
#include <algorithm>

#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "api/rtc_event_log/rtc_event_log_factory_interface.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "media/base/media_engine.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/system/file_wrapper.h"
#include "webrtc/stack/archive_layout.hpp"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/video_frame_buffer.hpp"
#include "webrtc/stack/video_internal.hpp"

namespace nqw::webrtc::stack {
namespace {

constexpr int kTransportCcId = 3;
constexpr int kPlayoutDelayId = 6;

::webrtc::SdpVideoFormat h264_format() {
    return ::webrtc::SdpVideoFormat(cricket::kH264CodecName, {{"level-asymmetry-allowed", "1"},
                                                               {"packetization-mode", "1"},
                                                               {"profile-level-id", "42e01f"}});
}

std::vector<cricket::VideoCodec> engine_codecs() {
    std::vector<cricket::VideoCodec> out;
    for (const auto& spec : video_codec_specs()) {
        cricket::VideoCodec c(spec.payload_type, cricket::kH264CodecName);
        c.clockrate = spec.clock_rate;
        for (const auto& [k, v] : h264_format().parameters) c.SetParam(k, v);
        for (const auto& fb : spec.feedback)
            c.AddFeedbackParam(cricket::FeedbackParam(fb.type, fb.parameter.empty() ? cricket::kParamValueEmpty
                                                                                     : fb.parameter));
        out.push_back(std::move(c));
    }
    return out;
}

// Emits the access unit a frame carries as the encoded image of that frame.
class PassThroughEncoder : public ::webrtc::VideoEncoder {
public:
    explicit PassThroughEncoder(std::shared_ptr<MediaState> state) : state_(std::move(state)) {}

    int InitEncode(const ::webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
    int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* cb) override {
        callback_ = cb;
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Release() override {
        callback_ = nullptr;
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>*) override {
        auto buffer = frame.video_frame_buffer();
        auto* unit = EncodedUnitBuffer::from(buffer.get());
        if (!callback_ || !unit) return WEBRTC_VIDEO_CODEC_ERROR;
        ::webrtc::EncodedImage image;
        image.SetEncodedData(::webrtc::EncodedImageBuffer::Create(unit->data().data(), unit->data().size()));
        image._encodedWidth = static_cast<uint32_t>(frame.width());
        image._encodedHeight = static_cast<uint32_t>(frame.height());
        image.SetTimestamp(frame.timestamp());
        image.ntp_time_ms_ = frame.ntp_time_ms();
        image.capture_time_ms_ = frame.render_time_ms();
        image._frameType = unit->keyframe() ? ::webrtc::VideoFrameType::kVideoFrameKey
                                            : ::webrtc::VideoFrameType::kVideoFrameDelta;
        if (auto d = unit->playout_delay()) image.playout_delay_ = ::webrtc::VideoPlayoutDelay(d->min_ms, d->max_ms);
        ::webrtc::CodecSpecificInfo info;
        info.codecType = ::webrtc::kVideoCodecH264;
        info.codecSpecific.H264.packetization_mode = ::webrtc::H264PacketizationMode::NonInterleaved;
        auto r = callback_->OnEncodedImage(image, &info);
        if (r.error != ::webrtc::EncodedImageCallback::Result::OK) return WEBRTC_VIDEO_CODEC_ERROR;
        state_->frames_sent.fetch_add(1, std::memory_order_relaxed);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    void SetRates(const RateControlParameters& p) override {
        auto bps = std::min<std::uint64_t>(p.bitrate.get_sum_bps(), UINT32_MAX);
        state_->target_bitrate_bps.store(static_cast<std::uint32_t>(bps), std::memory_order_relaxed);
    }
    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        info.implementation_name = "pass-through";
        // Frames carry encoded data, never pixels: the stack must neither
        // convert, scale nor drop them for rate reasons.
        info.supports_native_handle = true;
        info.has_trusted_rate_controller = true;
        info.is_hardware_accelerated = true;
        info.scaling_settings = ScalingSettings::kOff;
        return info;
    }

private:
    std::shared_ptr<MediaState> state_;
    ::webrtc::EncodedImageCallback* callback_ = nullptr;
};

class PassThroughEncoderFactory : public ::webrtc::VideoEncoderFactory {
public:
    explicit PassThroughEncoderFactory(std::shared_ptr<MediaState> state) : state_(std::move(state)) {}
    std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {h264_format()}; }
    std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat&) override {
        return std::make_unique<PassThroughEncoder>(state_);
    }

private:
    std::shared_ptr<MediaState> state_;
};

// Nothing is decoded here; the format is listed so that the H.264 section
// of a description is accepted.
class NoDecoderFactory : public ::webrtc::VideoDecoderFactory {
public:
    std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {h264_format()}; }
    std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat&) override {
        return nullptr;
    }
};

class NoVoiceEngine : public cricket::VoiceEngineInterface {
public:
    void Init() override {}
    rtc::scoped_refptr<::webrtc::AudioState> GetAudioState() const override { return nullptr; }
    cricket::VoiceMediaChannel* CreateMediaChannel(::webrtc::Call*, const cricket::MediaConfig&,
                                                   const cricket::AudioOptions&,
                                                   const ::webrtc::CryptoOptions&) override {
        return nullptr;
    }
    const std::vector<cricket::AudioCodec>& send_codecs() const override { return codecs_; }
    const std::vector<cricket::AudioCodec>& recv_codecs() const override { return codecs_; }
    bool StartAecDump(::webrtc::FileWrapper, int64_t) override { return false; }
    void StopAecDump() override {}
    std::vector<::webrtc::RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override {
        return {::webrtc::RtpHeaderExtensionCapability(kTransportCcUri, kTransportCcId,
                                                       ::webrtc::RtpTransceiverDirection::kSendRecv)};
    }

private:
    std::vector<cricket::AudioCodec> codecs_;
};

// Neither codecs nor channels: what a data-only factory carries so the stack
// can keep transceivers for the media sections it turns down.
class NoVideoEngine : public cricket::VideoEngineInterface {
public:
    cricket::VideoMediaChannel* CreateMediaChannel(::webrtc::Call*, const cricket::MediaConfig&,
                                                   const cricket::VideoOptions&, const ::webrtc::CryptoOptions&,
                                                   ::webrtc::VideoBitrateAllocatorFactory*) override {
        return nullptr;
    }
    std::vector<cricket::VideoCodec> send_codecs() const override { return {}; }
    std::vector<cricket::VideoCodec> recv_codecs() const override { return {}; }
    std::vector<cricket::VideoCodec> send_codecs(bool) const override { return {}; }
    std::vector<cricket::VideoCodec> recv_codecs(bool) const override { return {}; }
    std::vector<::webrtc::RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override { return {}; }
};

// A video engine with one codec and our extension list, whose channels
// send only.
class SingleCodecVideoEngine : public cricket::VideoEngineInterface {
public:
    explicit SingleCodecVideoEngine(const std::shared_ptr<MediaState>& state)
        : encoders_(std::make_unique<PassThroughEncoderFactory>(state)), codecs_(engine_codecs()) {}

    cricket::VideoMediaChannel* CreateMediaChannel(::webrtc::Call* call, const cricket::MediaConfig& config,
                                                   const cricket::VideoOptions& options,
                                                   const ::webrtc::CryptoOptions& crypto,
                                                   ::webrtc::VideoBitrateAllocatorFactory* allocators) override {
        return new_send_only_video_channel(call, config, options, crypto, encoders_.get(), &decoders_, allocators);
    }
    std::vector<cricket::VideoCodec> send_codecs() const override { return codecs_; }
    std::vector<cricket::VideoCodec> recv_codecs() const override { return codecs_; }
    std::vector<cricket::VideoCodec> send_codecs(bool) const override { return codecs_; }
    std::vector<cricket::VideoCodec> recv_codecs(bool) const override { return codecs_; }
    std::vector<::webrtc::RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override {
        return {::webrtc::RtpHeaderExtensionCapability(kPlayoutDelayUri, kPlayoutDelayId,
                                                       ::webrtc::RtpTransceiverDirection::kSendOnly),
                ::webrtc::RtpHeaderExtensionCapability(kTransportCcUri, kTransportCcId,
                                                       ::webrtc::RtpTransceiverDirection::kSendRecv)};
    }

private:
    std::unique_ptr<PassThroughEncoderFactory> encoders_;
    NoDecoderFactory decoders_;
    std::vector<cricket::VideoCodec> codecs_;
};

// The call reports every RTCP packet it took to its event log; this log
// keeps nothing and hands those packets to the factory's readers.
class RtcpTap : public ::webrtc::RtcEventLog {
public:
    explicit RtcpTap(std::shared_ptr<MediaState> state) : state_(std::move(state)) {}
    bool StartLogging(std::unique_ptr<::webrtc::RtcEventLogOutput>, int64_t) override { return false; }
    void StopLogging() override {}
    void Log(std::unique_ptr<::webrtc::RtcEvent> event) override {
        if (!event || event->GetType() != ::webrtc::RtcEventRtcpPacketIncoming::kType) return;
        const auto& p = static_cast<const ::webrtc::RtcEventRtcpPacketIncoming&>(*event).packet();
        state_->publish(p.data(), p.size());
    }

private:
    std::shared_ptr<MediaState> state_;
};

class RtcpTapFactory : public ::webrtc::RtcEventLogFactoryInterface {
public:
    explicit RtcpTapFactory(std::shared_ptr<MediaState> state) : state_(std::move(state)) {}
    std::unique_ptr<::webrtc::RtcEventLog> Create(::webrtc::RtcEventLog::EncodingType) const override {
        return std::make_unique<RtcpTap>(state_);
    }
    std::unique_ptr<::webrtc::RtcEventLog> CreateRtcEventLog(::webrtc::RtcEventLog::EncodingType) override {
        return std::make_unique<RtcpTap>(state_);
    }

private:
    std::shared_ptr<MediaState> state_;
};

}  // namespace

std::vector<VideoCodecSpec> video_codec_specs() {
    VideoCodecSpec h264;
    h264.mime_type = "video/H264";
    h264.clock_rate = kVideoClockRate;
    h264.channels = 0;
    h264.format_parameters = kH264FormatParameters;
    h264.feedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
    h264.payload_type = kVideoPayloadType;
    return {h264};
}

std::vector<HeaderExtensionSpec> header_extension_specs() {
    return {{kPlayoutDelayUri, true, ExtensionDirection::SendOnly},
            {kTransportCcUri, true, ExtensionDirection::SendRecv},
            {kTransportCcUri, false, ExtensionDirection::SendRecv}};
}

void add_video_media(::webrtc::PeerConnectionFactoryDependencies& deps, const std::shared_ptr<MediaState>& state) {
    deps.call_factory = ::webrtc::CreateCallFactory();
    deps.event_log_factory = std::make_unique<RtcpTapFactory>(state);
    deps.media_engine = std::make_unique<cricket::CompositeMediaEngine>(std::make_unique<NoVoiceEngine>(),
                                                                        std::make_unique<SingleCodecVideoEngine>(state));
}

void add_no_media(::webrtc::PeerConnectionFactoryDependencies& deps) {
    deps.media_engine =
        std::make_unique<cricket::CompositeMediaEngine>(std::make_unique<NoVoiceEngine>(), std::make_unique<NoVideoEngine>());
}

// --- RTCP readers ---

void RtcpSubscription::push(const Bytes& packet) {
    std::function<void(StackResult<Bytes>)> w;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        if (!waiter_) {
            if (queue_.size() >= kMaxQueued) queue_.pop_front();
            queue_.push_back(packet);
            return;
        }
        w = std::move(waiter_);
        waiter_ = nullptr;
    }
    w(packet);
}

void RtcpSubscription::close() {
    std::function<void(StackResult<Bytes>)> w;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        w = std::move(waiter_);
        waiter_ = nullptr;
    }
    if (w) w(StackError{ErrorKind::Closed, "RTCP feed closed"});
}

bool RtcpSubscription::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

asio::awaitable<StackResult<Bytes>> RtcpSubscription::read() {
    auto self = shared_from_this();
    auto start = [self](auto done) {
        std::unique_lock lk(self->mu_);
        if (!self->queue_.empty()) {
            Bytes b = std::move(self->queue_.front());
            self->queue_.pop_front();
            lk.unlock();
            done(std::move(b));
        } else if (self->closed_) {
            lk.unlock();
            done(StackError{ErrorKind::Closed, "RTCP feed closed"});
        } else {
            self->waiter_ = std::move(done);
        }
    };
    return await_stack<StackResult<Bytes>>(std::move(start));
}

std::shared_ptr<RtcpSubscription> MediaState::subscribe() {
    auto s = std::make_shared<RtcpSubscription>();
    std::lock_guard lk(subs_mu);
    if (closed)
        s->close();
    else
        subscribers.push_back(s);
    return s;
}

void MediaState::publish(const std::uint8_t* data, std::size_t size) {
    std::vector<std::shared_ptr<RtcpSubscription>> live;
    {
        std::lock_guard lk(subs_mu);
        std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
        for (auto& w : subscribers)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    if (live.empty()) return;
    Bytes packet = Bytes::copy_from(std::span<const std::uint8_t>(data, size));
    for (auto& s : live) s->push(packet);
}

void MediaState::close() {
    std::vector<std::weak_ptr<RtcpSubscription>> subs;
    {
        std::lock_guard lk(subs_mu);
        closed = true;
        subs.swap(subscribers);
    }
    for (auto& w : subs)
        if (auto s = w.lock()) s->close();
}

}  // namespace nqw::webrtc::stack
