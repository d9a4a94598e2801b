// Compiled as the archive was, without NDEBUG (see CMakeLists.txt). Keep
// nothing here but the making of archive objects.
#include "webrtc/stack/archive_layout.hpp"

#include "media/sctp/dcsctp_transport.h"
#include "system_wrappers/include/clock.h"

namespace nqw::webrtc::stack {

std::unique_ptr<cricket::SctpTransportInternal> new_dcsctp_transport(
    rtc::Thread* network, rtc::PacketTransportInternal* channel,
    std::unique_ptr<dcsctp::DcSctpSocketFactory> sockets) {
    return std::make_unique<::webrtc::DcSctpTransport>(network, channel, ::webrtc::Clock::GetRealTimeClock(),
                                                       std::move(sockets));
}

}  // namespace nqw::webrtc::stack
