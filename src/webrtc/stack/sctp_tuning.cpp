#include "webrtc/stack/sctp_tuning.hpp"

#include <utility>

#include "webrtc/stack/archive_layout.hpp"

namespace nqw::webrtc::stack {
namespace {

class TunedSocketFactory : public dcsctp::DcSctpSocketFactory {
public:
    TunedSocketFactory(const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner)
        : tuning_(tuning), inner_(inner ? std::move(inner) : std::make_unique<dcsctp::DcSctpSocketFactory>()) {}

    std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                          dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                          const dcsctp::DcSctpOptions& options) override {
        dcsctp::DcSctpOptions tuned = options;
        apply_sctp_tuning(tuning_, tuned);
        return inner_->Create(log_prefix, callbacks, std::move(packet_observer), tuned);
    }

private:
    SctpTuning tuning_;
    std::unique_ptr<dcsctp::DcSctpSocketFactory> inner_;
};

class TunedTransportFactory : public ::webrtc::SctpTransportFactoryInterface {
public:
    TunedTransportFactory(rtc::Thread* network, const SctpTuning& tuning) : network_(network), tuning_(tuning) {}

    std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* channel) override {
        return new_dcsctp_transport(network_, channel, make_sctp_socket_factory(tuning_));
    }

private:
    rtc::Thread* network_;
    SctpTuning tuning_;
};

}  // namespace

void apply_sctp_tuning(const SctpTuning& t, dcsctp::DcSctpOptions& o) {
    if (t.rto_min_ms > 0) o.rto_min = dcsctp::DurationMs(t.rto_min_ms);
    if (t.min_rtt_variance_ms > 0) o.min_rtt_variance = dcsctp::DurationMs(t.min_rtt_variance_ms);
    if (t.delayed_ack_max_ms > 0) o.delayed_ack_max_timeout = dcsctp::DurationMs(t.delayed_ack_max_ms);
}

std::unique_ptr<dcsctp::DcSctpSocketFactory> make_sctp_socket_factory(
    const SctpTuning& tuning, std::unique_ptr<dcsctp::DcSctpSocketFactory> inner) {
    return std::make_unique<TunedSocketFactory>(tuning, std::move(inner));
}

std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(rtc::Thread* network,
                                                                                      const SctpTuning& tuning) {
    return std::make_unique<TunedTransportFactory>(network, tuning);
}

}  // namespace nqw::webrtc::stack
