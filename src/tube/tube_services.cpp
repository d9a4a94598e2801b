#include "tube/tube_services.hpp"

#include <mutex>

namespace nqw::tube {

namespace {
asio::awaitable<Status> no_router(std::string, std::string, std::string, std::optional<bool>, std::string) {
    co_return Status::err("Router client not available");
}
asio::awaitable<Status> no_registry(std::string, std::optional<std::uint16_t>) {
    co_return Status::err("Registry actor unavailable");
}

TubeServices defaults() {
    TubeServices s;
    s.make_metrics_handle = [](const std::string&, const std::string&) { return std::shared_ptr<void>(); };
    s.register_connection = [](const std::string&, const std::string&) {};
    s.unregister_connection = [](const std::string&) {};
    s.record_message_received = [](const std::string&, std::uint64_t) {};
    s.record_message_sent = [](const std::string&, std::uint64_t, std::chrono::nanoseconds) {};
    s.record_error = [](const std::string&, std::string_view) {};
    s.record_ice_gathering_start = [](const std::string&, double) {};
    s.record_ice_gathering_complete = [](const std::string&, double) {};
    s.post_connection_state = no_router;
    s.lookup_tube = [](const std::string&) { return std::shared_ptr<Tube>(); };
    s.close_tube_via_actor = no_registry;
    return s;
}

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
TubeServices& current() {
    static TubeServices s = defaults();
    return s;
}

template <class F>
void take(F& into, F& from) {
    if (from) into = std::move(from);
}
}  // namespace

TubeServices tube_services() {
    std::lock_guard lock(services_mutex());
    return current();
}

void install_tube_services(TubeServices s) {
    std::lock_guard lock(services_mutex());
    auto& c = current();
    take(c.make_metrics_handle, s.make_metrics_handle);
    take(c.register_connection, s.register_connection);
    take(c.unregister_connection, s.unregister_connection);
    take(c.record_message_received, s.record_message_received);
    take(c.record_message_sent, s.record_message_sent);
    take(c.record_error, s.record_error);
    take(c.record_ice_gathering_start, s.record_ice_gathering_start);
    take(c.record_ice_gathering_complete, s.record_ice_gathering_complete);
    take(c.post_connection_state, s.post_connection_state);
    take(c.lookup_tube, s.lookup_tube);
    take(c.close_tube_via_actor, s.close_tube_via_actor);
}

}  // namespace nqw::tube
