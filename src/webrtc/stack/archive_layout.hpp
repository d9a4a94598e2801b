#pragma once
// Objects of archive classes that this layer makes itself. Their size and
// layout follow the archive's build (debug members), so they are made in a
// file compiled as the archive was (see CMakeLists.txt).
#include <memory>

#include "api/crypto/crypto_options.h"
#include "api/video/video_bitrate_allocator_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "call/call.h"
#include "media/base/media_channel.h"
#include "media/base/media_config.h"
#include "media/sctp/sctp_transport_internal.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc_base/thread.h"

namespace nqw::webrtc::stack {

// The stack's dcSCTP transport with a socket factory of ours.
std::unique_ptr<cricket::SctpTransportInternal> new_dcsctp_transport(
    rtc::Thread* network, rtc::PacketTransportInternal* channel,
    std::unique_ptr<dcsctp::DcSctpSocketFactory> sockets);

// The stack's video channel, sending only. The far end's streams, which a
// description names even in a section where it only receives, get no
// receive stream: nothing is decoded here, and each such stream would keep
// NACK, RTCP and decoding timers running for the life of the call.
cricket::VideoMediaChannel* new_send_only_video_channel(::webrtc::Call* call, const cricket::MediaConfig& config,
                                                        const cricket::VideoOptions& options,
                                                        const ::webrtc::CryptoOptions& crypto,
                                                        ::webrtc::VideoEncoderFactory* encoders,
                                                        ::webrtc::VideoDecoderFactory* decoders,
                                                        ::webrtc::VideoBitrateAllocatorFactory* allocators);

// Keeps libsrtp initialised for the rest of the process. The stack counts
// its SRTP sessions and initialises libsrtp at the first and shuts it down
// after the last; each initialisation runs the library's self-tests (15-25
// ms on the network thread, inside the DTLS handshake of a new connection),
// and data channels alone still key one session per connection. Holding one
// keyed session of our own keeps the count above zero. Call once.
void hold_libsrtp();

}  // namespace nqw::webrtc::stack
