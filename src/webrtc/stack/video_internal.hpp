#pragma once
// Internals of the stack layer's video: shared by factory.cpp,
// video_engine.cpp and video_track.cpp. Includes libwebrtc.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc::stack {

// What a video factory's media engine, its RTCP tap and its tracks share.
struct MediaState {
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint32_t> target_bitrate_bps{0};

    std::mutex subs_mu;
    std::vector<std::weak_ptr<RtcpSubscription>> subscribers;
    bool closed = false;

    std::shared_ptr<RtcpSubscription> subscribe();
    void publish(const std::uint8_t* data, std::size_t size);
    void close();
};

// Media engine, call factory and RTCP tap of a video factory.
void add_video_media(::webrtc::PeerConnectionFactoryDependencies& deps, const std::shared_ptr<MediaState>& state);
// An engine without codecs and no call factory: no call, no media threads.
void add_no_media(::webrtc::PeerConnectionFactoryDependencies& deps);
std::vector<VideoCodecSpec> video_codec_specs();
std::vector<HeaderExtensionSpec> header_extension_specs();

struct VideoTrack::Impl {
    std::string id;
    std::string stream_id;
    std::shared_ptr<MediaState> media;
    rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source;
    rtc::scoped_refptr<::webrtc::VideoTrackInterface> track;
    std::function<void(const VideoSample&, std::int64_t media_us)> push;  // into the source
    std::mutex mu;
    std::int64_t next_media_us = -1;  // stamp of the next frame; -1 before the first
};

struct VideoRtpSender::Impl {
    std::shared_ptr<MediaState> media;
    rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender;
};

}  // namespace nqw::webrtc::stack
