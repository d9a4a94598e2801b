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

// Keeps libsrtp initialised for the rest of the process. The stack counts
// its SRTP sessions and initialises libsrtp at the first and shuts it down
// after the last; each initialisation runs the library's self-tests (15-25
// ms on the network thread, inside the DTLS handshake of a new connection),
// and data channels alone still key one session per connection. Holding one
// keyed session of our own keeps the count above zero. Call once.
void hold_libsrtp();

}  // namespace nqw::webrtc::stack
