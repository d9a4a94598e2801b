#pragma once
// Objects of archive classes that this layer makes itself. Their size and
// layout follow the archive's build (debug members), so they are made in a
// file compiled as the archive was (see CMakeLists.txt).
#include <memory>

#include "media/sctp/sctp_transport_internal.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc_base/thread.h"

namespace nqw::webrtc::stack {

// The stack's dcSCTP transport with a socket factory of ours.
std::unique_ptr<cricket::SctpTransportInternal> new_dcsctp_transport(
    rtc::Thread* network, rtc::PacketTransportInternal* channel,
    std::unique_ptr<dcsctp::DcSctpSocketFactory> sockets);

}  // namespace nqw::webrtc::stack
