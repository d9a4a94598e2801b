#pragma once
// Ties an SCTP association's window to the peer connection it serves: the
// transport factory registers each association's window under the ICE
// transport it runs over, a sampler in its packet path keeps the figure
// current, and the peer connection finds it through its own ICE transport.
// Includes libwebrtc: for the stack layer's own files.
#include <memory>
#include <string>
#include <string_view>

#include "net/dcsctp/public/dcsctp_socket.h"
#include "net/dcsctp/public/packet_observer.h"
#include "webrtc/stack/sctp_path_window.hpp"

namespace cricket {
class IceTransportInternal;
}

namespace nqw::webrtc::stack {

// Held weakly: an entry whose association went is skipped and pruned.
void register_sctp_path(const cricket::IceTransportInternal* ice, const std::shared_ptr<SctpPathWindow>& window);
std::shared_ptr<const SctpPathWindow> find_sctp_path(const cricket::IceTransportInternal* ice);

// The rate controller lives inside the association, out of reach of the
// socket's interface; it finds its window through a tag the socket factory
// appends to the log prefix the association is made with, which every part
// of it is handed. Held weakly, as above.
std::string tag_sctp_path(const std::shared_ptr<SctpPathWindow>& window);
// The window tagged in `log_prefix`; null when there is no tag or its
// window went.
std::shared_ptr<SctpPathWindow> find_tagged_sctp_path(std::string_view log_prefix);

// In an association's packet path (its network thread): on each packet sent
// or received, at most once a millisecond, sets the window from the socket's
// congestion window (an idle association keeps its last figure); every
// packet is then handed to `inner`, if any.
class SctpPathSampler final : public dcsctp::PacketObserver {
public:
    SctpPathSampler(std::unique_ptr<dcsctp::PacketObserver> inner, std::shared_ptr<SctpPathWindow> window)
        : inner_(std::move(inner)), window_(std::move(window)) {}
    void OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override;
    void OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override;

    // The socket this sampler watches; set once it is made (the socket owns
    // the sampler, so it outlives every call).
    const dcsctp::DcSctpSocketInterface* socket = nullptr;

private:
    void sample(dcsctp::TimeMs now);
    std::unique_ptr<dcsctp::PacketObserver> inner_;
    std::shared_ptr<SctpPathWindow> window_;
    dcsctp::TimeMs last_sample_ = dcsctp::TimeMs(-1);
};

}  // namespace nqw::webrtc::stack
