// The process-wide registry, and the hooks through which the tube and the
// peer-connection layers below reach it, the metrics collector and the
// router client.
#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "metrics/handle.hpp"
#include "metrics/metrics_response.hpp"
#include "registry/registry_sweeper.hpp"
#include "registry/signal_locator.hpp"
#include "registry/tube_registry.hpp"
#include "router/connection_state.hpp"
#include "router/ice_servers.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"
#include "webrtc/peer_state_policy.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::registry {
namespace {

// Both layers that see gathering (the tube's gathering-state handler and the
// peer connection's candidate handler) record wall-clock milliseconds.
void record_gathering_start(const std::string& conv, double unix_ms) {
    metrics::METRICS_COLLECTOR()->record_ice_gathering_start(conv, metrics::UnixMs{unix_ms});
}
void record_gathering_complete(const std::string& conv, double unix_ms) {
    metrics::METRICS_COLLECTOR()->record_ice_gathering_complete(conv, metrics::UnixMs{unix_ms});
}

// The tube's metrics record as the statistics task prints it; the record of
// its conversation when none carries the tube id.
std::optional<webrtc::ConnectionMetricsView> connection_metrics_view(const std::string& tube_id,
                                                                     const std::optional<std::string>& conv) {
    auto* collector = metrics::METRICS_COLLECTOR().get();
    auto record = collector->get_connection_metrics_by_tube(tube_id);
    if (!record && conv) record = collector->get_connection_metrics(*conv);
    if (!record) return std::nullopt;
    webrtc::ConnectionMetricsView v;
    v.established_at = record->established_at;
    v.end_to_end_latency_ms = record->webrtc_metrics.connection_legs.end_to_end_latency_ms;
    v.vrelay_to_gateway_latency_ms = record->webrtc_metrics.connection_legs.vrelay_to_gateway_latency_ms;
    if (const auto& pair = record->webrtc_metrics.rtc_stats.ice_stats.selected_candidate_pair)
        v.candidate_types = std::make_pair(pair->local_candidate_type, pair->remote_candidate_type);
    return v;
}

void install_hooks() {
    tube::TubeServices s;
    s.make_metrics_handle = [](const std::string& conv, const std::string& tube_id) -> std::shared_ptr<void> {
        return std::make_shared<metrics::MetricsHandle>(conv, tube_id);
    };
    s.register_connection = [](const std::string& conv, const std::string& tube_id) {
        metrics::METRICS_COLLECTOR()->register_connection(conv, tube_id);
    };
    s.unregister_connection = [](const std::string& conv) { metrics::METRICS_COLLECTOR()->unregister_connection(conv); };
    s.record_message_received = [](const std::string& conv, std::uint64_t bytes) {
        metrics::METRICS_COLLECTOR()->record_message_received(conv, bytes, std::nullopt);
    };
    s.record_message_sent = [](const std::string& conv, std::uint64_t bytes, std::chrono::nanoseconds took) {
        metrics::METRICS_COLLECTOR()->record_message_sent(conv, bytes, took);
    };
    s.record_error = [](const std::string& conv, std::string_view error_type) {
        metrics::METRICS_COLLECTOR()->record_error(conv, error_type);
    };
    s.record_ice_gathering_start = record_gathering_start;
    s.record_ice_gathering_complete = record_gathering_complete;
    s.make_metrics_response = [](const std::string& tube_id) { return metrics::metrics_response_hook(tube_id); };
    s.post_connection_state = [](std::string qzv, std::string state, std::string token, std::optional<bool> terminated,
                                 std::string client_version) -> asio::awaitable<Status> {
        router::ConnectionStateOptions o;
        o.is_terminated = terminated;
        auto op = router::post_connection_state(std::move(qzv), std::move(state), nlohmann::json(std::move(token)),
                                                std::move(client_version), o);
        co_return co_await std::move(op);
    };
    s.lookup_tube = [](const std::string& id) { return TubeRegistry::instance().get_tube_by_id(id); };
    s.close_tube_via_actor = [](std::string id, std::optional<std::uint16_t> code) -> asio::awaitable<Status> {
        std::optional<CloseConnectionReason> reason;
        if (code) reason = close_reason_or_unknown(*code);
        auto op = TubeRegistry::instance().close_tube_via_actor(std::move(id), reason);
        co_return co_await std::move(op);
    };
    tube::install_tube_services(std::move(s));

    webrtc::Services w;
    w.record_ice_gathering_start = record_gathering_start;
    w.record_ice_gathering_complete = record_gathering_complete;
    w.connection_metrics = [](const std::string& tube_id, const std::optional<std::string>& conv) {
        return connection_metrics_view(tube_id, conv);
    };
    webrtc::install_services(std::move(w));

    webrtc::TubeRegistryLink link;
    link.mark_channels_connection_lost = [](std::string id) -> asio::awaitable<bool> {
        auto t = TubeRegistry::instance().get_tube_by_id(id);
        if (!t) co_return false;
        auto op = t->mark_channels_connection_lost();
        co_await std::move(op);
        co_return true;
    };
    link.close_tube = [](std::string id, CloseConnectionReason reason) -> asio::awaitable<Status> {
        auto op = TubeRegistry::instance().close_tube_via_actor(std::move(id), reason);
        co_return co_await std::move(op);
    };
    link.register_connection = [](const std::string& conv, const std::string& tube_id) {
        metrics::METRICS_COLLECTOR()->register_connection(conv, tube_id);
    };
    link.fetch_relay_credentials = [](std::string qzv, std::string client_version,
                                      std::uint64_t expire_sec) -> asio::awaitable<Result<webrtc::RelayCredentials>> {
        using R = Result<webrtc::RelayCredentials>;
        auto op = router::get_relay_access_creds(std::move(qzv), expire_sec, std::move(client_version));
        auto reply = co_await std::move(op);
        if (!reply.ok()) co_return R(reply.error());
        webrtc::RelayCredentials creds;
        const auto& j = reply.value();
        if (j.is_object()) {
            if (auto u = j.find("username"); u != j.end() && u->is_string()) creds.username = u->get<std::string>();
            if (auto p = j.find("password"); p != j.end() && p->is_string()) creds.password = p->get<std::string>();
        }
        co_return R(std::move(creds));
    };
    webrtc::install_tube_registry_link(std::move(link));

    router::set_turn_allocation_recorder([](const std::string& conv, double ms, bool success) {
        metrics::METRICS_COLLECTOR()->record_turn_allocation(conv, ms, success);
    });
}

}  // namespace

TubeRegistry& TubeRegistry::instance() {
    // Built once and never released (tasks may still reach it at exit).
    static std::shared_ptr<TubeRegistry>* const holder = [] {
        auto* h = new std::shared_ptr<TubeRegistry>(TubeRegistry::create());
        install_hooks();
        metrics::METRICS_COLLECTOR()->set_tube_sweeper(make_registry_sweeper(**h));
        channel::set_tube_signal_locator(make_registry_signal_locator(**h));
        return h;
    }();
    return **holder;
}

}  // namespace nqw::registry
