#pragma once
// The SCTP association of a factory's peer connections with its timers
// tuned: the stack's data-channel transport (dcSCTP) over a socket factory
// that applies `SctpTuning` to the options the stack asks for. Includes
// libwebrtc: for the stack layer's own files (and tests that see the stack).
#include <memory>

#include "api/transport/sctp_transport_factory_interface.h"
#include "net/dcsctp/public/dcsctp_options.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc_base/thread.h"
#include "webrtc/stack/factory.hpp"

namespace nqw::webrtc::stack {

// `options` as the stack built them, with the tuned timers in place.
void apply_sctp_tuning(const SctpTuning& tuning, dcsctp::DcSctpOptions& options);

// Makes the stack's sockets through `inner` (null: the stack's own factory)
// with `tuning` applied.
std::unique_ptr<dcsctp::DcSctpSocketFactory> make_sctp_socket_factory(
    const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner = nullptr);

// The `sctp_factory` dependency of a peer-connection factory whose network
// thread is `network`.
std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(rtc::Thread* network,
                                                                                      const SctpTuning& tuning);

}  // namespace nqw::webrtc::stack
