// Compiled as the archive was, without NDEBUG (see CMakeLists.txt). Keep
// nothing here but the making of archive objects.
#include "webrtc/stack/archive_layout.hpp"

#include <cstdint>
#include <vector>

#include "media/engine/webrtc_video_engine.h"
#include "media/sctp/dcsctp_transport.h"
#include "pc/srtp_session.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "system_wrappers/include/clock.h"

namespace nqw::webrtc::stack {

std::unique_ptr<cricket::SctpTransportInternal> new_dcsctp_transport(
    rtc::Thread* network, rtc::PacketTransportInternal* channel,
    std::unique_ptr<dcsctp::DcSctpSocketFactory> sockets) {
    return std::make_unique<::webrtc::DcSctpTransport>(network, channel, ::webrtc::Clock::GetRealTimeClock(),
                                                       std::move(sockets));
}

namespace {

class SendOnlyVideoChannel : public cricket::WebRtcVideoChannel {
public:
    using cricket::WebRtcVideoChannel::WebRtcVideoChannel;
    // Accepted and ignored, so the description still applies.
    bool AddRecvStream(const cricket::StreamParams&) override { return true; }
    bool RemoveRecvStream(uint32_t) override { return true; }
};

}  // namespace

cricket::VideoMediaChannel* new_send_only_video_channel(::webrtc::Call* call, const cricket::MediaConfig& config,
                                                        const cricket::VideoOptions& options,
                                                        const ::webrtc::CryptoOptions& crypto,
                                                        ::webrtc::VideoEncoderFactory* encoders,
                                                        ::webrtc::VideoDecoderFactory* decoders,
                                                        ::webrtc::VideoBitrateAllocatorFactory* allocators) {
    return new SendOnlyVideoChannel(call, config, options, crypto, encoders, decoders, allocators);
}

// Never released, so the count never falls to zero again. External
// linkage: the pointer must stay stored for leak checkers to see it.
cricket::SrtpSession* held_srtp_session = nullptr;

void hold_libsrtp() {
    if (held_srtp_session) return;
    auto* s = new cricket::SrtpSession();
    int key_len = 0, salt_len = 0;
    rtc::GetSrtpKeyAndSaltLengths(rtc::kSrtpAes128CmSha1_80, &key_len, &salt_len);
    std::vector<std::uint8_t> key(static_cast<std::size_t>(key_len + salt_len), 0x5a);
    (void)s->SetSend(rtc::kSrtpAes128CmSha1_80, key.data(), key.size(), {});
    held_srtp_session = s;
}

}  // namespace nqw::webrtc::stack
