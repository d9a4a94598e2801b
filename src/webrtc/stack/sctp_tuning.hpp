#pragma once
// The SCTP association of a factory's peer connections with its timers
// tuned: the stack's data-channel transport (dcSCTP) over a socket factory
// that applies `SctpTuning` to the options the stack asks for. Includes
// libwebrtc: for the stack layer's own files (and tests that see the stack).
#include <functional>
#include <memory>

#include "api/transport/sctp_transport_factory_interface.h"
#include "net/dcsctp/public/dcsctp_options.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc_base/thread.h"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/sctp_path_window.hpp"

namespace nqw::webrtc::stack {

// Sees the packets of one association, and the association itself (set
// once it is made; read it only on the network thread, from the callbacks).
class SctpWatch : public dcsctp::PacketObserver {
public:
    const dcsctp::DcSctpSocketInterface* socket = nullptr;
};
using SctpWatchMaker = std::function<std::unique_ptr<SctpWatch>(absl::string_view log_prefix)>;

// Diagnostics (a benchmark's trace): every association made after this call
// gets a watch from `make`; an empty `make` stops it.
void set_sctp_watch(SctpWatchMaker make);

// `options` as the stack built them, with the tuned timers in place.
void apply_sctp_tuning(const SctpTuning& tuning, dcsctp::DcSctpOptions& options);

// `sctp` with its receive window kept only where the UDP receive buffer
// (`granted_receive_buffer`, as the kernel reports it) holds twice the
// window: a far end may put the whole window in flight at once, and a burst
// the buffer cannot hold is lost at once. Elsewhere the stack's window stays.
SctpTuning fit_receive_window(SctpTuning sctp, int granted_receive_buffer);

// Makes the stack's sockets through `inner` (null: the stack's own factory)
// with `tuning` applied; each keeps `window` (if any) at its congestion window.
std::unique_ptr<dcsctp::DcSctpSocketFactory> make_sctp_socket_factory(
    const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner = nullptr,
    std::shared_ptr<SctpPathWindow> window = nullptr);

// The `sctp_factory` dependency of a peer-connection factory whose network
// thread is `network` and whose UDP sockets get `transport`. Each
// association's window is registered under its ICE transport (see
// sctp_path_watch.hpp).
std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(
    rtc::Thread* network, const SctpTuning& tuning, const TransportTuning& transport);

}  // namespace nqw::webrtc::stack
