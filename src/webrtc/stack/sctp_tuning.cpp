#include "webrtc/stack/sctp_tuning.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "p2p/base/dtls_transport_internal.h"
#include "webrtc/stack/archive_layout.hpp"
#include "webrtc/stack/sctp_path_watch.hpp"
#include "webrtc/stack/tuning.hpp"

namespace nqw::webrtc::stack {
namespace {

// The association takes messages into its own send queue until that holds
// this much (the stack's 2 MB), and what waits there is not in the data
// channel's buffered amount: every message waited unseen behind up to 2 MB,
// 0.2 s at 10 MB/s, whatever the channel sized its own buffer to. Kept
// short, the rest waits in the data channel's buffer, which the channel
// sizes to its path; refilled from there once it drops to the low mark.
constexpr std::size_t kSctpSendQueueBytes = 128u << 10;
constexpr std::size_t kSctpSendQueueLowBytes = 64u << 10;

std::mutex g_watch_mu;
SctpWatchMaker g_watch;  // under g_watch_mu

SctpWatchMaker current_watch() {
    std::lock_guard lk(g_watch_mu);
    return g_watch;
}

class TunedSocketFactory : public dcsctp::DcSctpSocketFactory {
public:
    TunedSocketFactory(const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner,
                       std::shared_ptr<SctpPathWindow> window)
        : tuning_(tuning),
          inner_(inner ? std::move(inner) : std::make_unique<dcsctp::DcSctpSocketFactory>()),
          window_(std::move(window)) {}

    std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                          dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                          const dcsctp::DcSctpOptions& options) override {
        dcsctp::DcSctpOptions tuned = options;
        apply_sctp_tuning(tuning_, tuned);
        tuned.max_send_buffer_size = kSctpSendQueueBytes;
        tuned.total_buffered_amount_low_threshold = kSctpSendQueueLowBytes;
        // The association's rate controller finds the window by this tag.
        const std::string prefix = std::string(log_prefix) + tag_sctp_path(window_);
        SctpWatch* watch = nullptr;
        if (!packet_observer) {
            if (auto make = current_watch()) {
                auto w = make(prefix);
                watch = w.get();
                packet_observer = std::move(w);
            }
        }
        SctpPathSampler* sampler = nullptr;
        if (window_) {
            auto s = std::make_unique<SctpPathSampler>(std::move(packet_observer), window_);
            sampler = s.get();
            packet_observer = std::move(s);
        }
        auto socket = inner_->Create(prefix, callbacks, std::move(packet_observer), tuned);
        if (watch) watch->socket = socket.get();
        if (sampler) sampler->socket = socket.get();
        return socket;
    }

private:
    SctpTuning tuning_;
    std::unique_ptr<dcsctp::DcSctpSocketFactory> inner_;
    std::shared_ptr<SctpPathWindow> window_;
};

class TunedTransportFactory : public ::webrtc::SctpTransportFactoryInterface {
public:
    TunedTransportFactory(rtc::Thread* network, const SctpTuning& tuning) : network_(network), tuning_(tuning) {}

    std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* channel) override {
        // The stack runs SCTP over a DTLS transport; the window lives as long
        // as the transport's socket factory, which holds it.
        auto window = std::make_shared<SctpPathWindow>();
        if (channel) register_sctp_path(static_cast<cricket::DtlsTransportInternal*>(channel)->ice_transport(), window);
        return new_dcsctp_transport(network_, channel, make_sctp_socket_factory(tuning_, nullptr, window));
    }

private:
    rtc::Thread* network_;
    SctpTuning tuning_;
};

}  // namespace

void set_sctp_watch(SctpWatchMaker make) {
    std::lock_guard lk(g_watch_mu);
    g_watch = std::move(make);
}

void apply_sctp_tuning(const SctpTuning& t, dcsctp::DcSctpOptions& o) {
    if (t.rto_min_ms > 0) o.rto_min = dcsctp::DurationMs(t.rto_min_ms);
    if (t.min_rtt_variance_ms > 0) o.min_rtt_variance = dcsctp::DurationMs(t.min_rtt_variance_ms);
    if (t.delayed_ack_max_ms > 0) o.delayed_ack_max_timeout = dcsctp::DurationMs(t.delayed_ack_max_ms);
    if (t.receive_window_bytes > 0) o.max_receiver_window_buffer_size = static_cast<std::size_t>(t.receive_window_bytes);
}

std::unique_ptr<dcsctp::DcSctpSocketFactory> make_sctp_socket_factory(
    const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner,
    std::shared_ptr<SctpPathWindow> window) {
    return std::make_unique<TunedSocketFactory>(tuning, std::move(inner), std::move(window));
}

SctpTuning fit_receive_window(SctpTuning sctp, int granted_receive_buffer) {
    if (sctp.receive_window_bytes > 0 && granted_receive_buffer / 2 < sctp.receive_window_bytes)
        sctp.receive_window_bytes = 0;
    return sctp;
}

std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(
    rtc::Thread* network, const SctpTuning& tuning, const TransportTuning& transport) {
    SctpTuning fitted = tuning;
    if (tuning.receive_window_bytes > 0)
        fitted = fit_receive_window(tuning, granted_udp_receive_buffer(transport.udp_receive_buffer_bytes));
    return std::make_unique<TunedTransportFactory>(network, fitted);
}

}  // namespace nqw::webrtc::stack
