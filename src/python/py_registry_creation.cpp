// create_tube: the request to the registry actor, then the tasks that carry
// the new tube's signals, handler events and outbound data.
#include <optional>
#include <string>
#include <utility>

#include "core/logger.hpp"
#include "core/queue.hpp"
#include "metrics/collector.hpp"
#include "python/handler_task.hpp"
#include "python/outbound_queue.hpp"
#include "python/py_creation_checks.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "python/signal_handler.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"

namespace nqw::python {

namespace {
constexpr const char* kCreateTubeDoc =
    "create_tube($self, conversation_id, settings, trickle_ice, callback_token, vrelay_server, "
    "client_version=None, qzv_config=None, offer=None, signal_callback=None, tube_id=None, "
    "enable_multi_channel=None, handler_callback=None)\n--\n\n"
    "Create a tube with settings\n\n"
    "Args:\n"
    "    conversation_id: The conversation ID for the tube\n"
    "    settings: Dictionary of settings including `conversationType`\n"
    "    trickle_ice: Whether to use trickle ICE\n"
    "    callback_token: Token for callback authentication\n"
    "    vrelay_server: The vrelay server URL\n"
    "    client_version: The client version string (required)\n"
    "    qzv_config: Optional QZV configuration\n"
    "    offer: Optional initial SDP offer (base64-encoded)\n"
    "    signal_callback: Optional callback for signaling events\n"
    "    tube_id: Optional specific tube ID\n"
    "    enable_multi_channel: If True, enables multi-channel fragmentation for higher\n"
    "        throughput on large frames; both sides must have it enabled\n"
    "    handler_callback: Optional callback for PythonHandler protocol mode; when it is set\n"
    "        and `conversationType` is \"python_handler\", all data goes to this callback\n\n"
    "Returns:\n"
    "    dict with \"tube_id\" and \"offer\" (no offer given) or \"answer\" (offer given), each\n"
    "    base64-encoded SDP, and \"actual_local_listen_addr\" when a local listener was started";

// Where the host's sends for a conversation go: the conversation's data
// channel, found the way the handler methods find it (the tube's own
// conversation may ride on its "control" channel).
channel::OutboundRoute outbound_route(const std::string& conversation_id) {
    auto tube = registry::TubeRegistry::instance().get_tube_by_conversation_id(conversation_id);
    if (!tube) return {};
    channel::OutboundRoute route{.tube_found = true, .pipe = nullptr};
    if (auto dc = tube->get_data_channel(conversation_id)) route.pipe = *dc;
    return route;
}

asio::awaitable<Result<registry::CreateResultMap>> create_via_actor(registry::CreateTubeRequest request) {
    const std::string conversation_id = request.conversation_id;
    if (log::is_verbose_logging())
        NQW_DEBUG(kBindingTarget, "PyBind: Creating tube via actor (conversation_id: {})", conversation_id);
    auto made = co_await registry::TubeRegistry::instance().create_tube_via_actor(std::move(request));
    if (!made)
        NQW_ERROR(kBindingTarget, "PyBind: Tube creation via actor failed: {} (conversation_id: {})",
                  made.message(), conversation_id);
    co_return made;
}

py::dict create_tube(PyTubeRegistry&, const Text& conversation_id, py::object settings, bool trickle_ice,
                     const Text& callback_token, const Text& vrelay_server, std::optional<Text> client_version,
                     std::optional<Text> qzv_config, std::optional<Text> offer, py::object signal_callback,
                     std::optional<Text> tube_id, std::optional<bool> enable_multi_channel,
                     py::object handler_callback) {
    check_creation_callbacks(signal_callback, handler_callback);
    core::RuntimeRef rt;
    {
        py::gil_scoped_release release;
        rt = core::get_runtime();
    }
    if (!client_version) throw std::runtime_error("client_version is required and must be provided");
    registry::CreateTubeRequest req;
    req.settings = py_dict_to_settings(settings);
    check_creation_values(tube_id, offer.has_value(), req.settings);
    req.conversation_id = conversation_id.value;
    req.trickle_ice = trickle_ice;
    req.callback_token = callback_token.value;
    req.vrelay_server = vrelay_server.value;
    req.client_version = client_version->value;
    if (qzv_config) req.qzv_config = qzv_config->value;
    if (offer) req.initial_offer_sdp = offer->value;
    if (tube_id) req.tube_id = tube_id->value;
    req.capabilities = enable_multi_channel.value_or(false)
                           ? channel::Capabilities::MULTI_CHANNEL | channel::Capabilities::FRAGMENTATION
                           : channel::Capabilities::NONE;

    auto [signal_tx, signal_rx] = core::make_queue<SignalMessage>();
    req.signal_sender = [tx = std::move(signal_tx)](SignalMessage m) { return tx.send(std::move(m)); };
    std::optional<channel::HandlerEventRx> handler_rx;
    if (!handler_callback.is_none()) {
        auto [tx, rx] = make_handler_event_queue();
        req.python_handler_tx = std::move(tx);
        handler_rx = std::move(rx);
    }

    auto made = run_blocking(create_via_actor(std::move(req)));
    auto result = value_or_raise(std::move(made), "Failed to create tube: {}");
    if (log::is_verbose_logging())
        NQW_DEBUG(kBindingTarget,
                  "PyBind: TubeRegistry::create_tube call complete. Result map has {} keys. (conversation_id: {})",
                  result.size(), conversation_id.value);
    auto id = result.find("tube_id");
    if (id == result.end()) throw std::runtime_error("Tube ID missing from create_tube response");
    // A force clean-up stopped the metrics tasks; a new tube wants them again.
    {
        py::gil_scoped_release release;  // may wait for the runtime slot
        metrics::MetricsCollector::resume_background_tasks(metrics::METRICS_COLLECTOR());
    }

    if (!signal_callback.is_none())
        spawn_signal_handler_task(rt, id->second, std::move(signal_rx), std::move(signal_callback));
    if (handler_rx) {
        spawn_handler_task(rt, conversation_id.value, std::move(*handler_rx), std::move(handler_callback));
        start_outbound_sender(rt, conversation_id.value, outbound_route);
        NQW_DEBUG(kBindingTarget, "Python handler tasks started for conversation_id: {} (inbound + outbound)",
                  conversation_id.value);
    }

    py::dict out;
    for (const auto& [k, v] : result) out[py::str(k)] = py::str(v);
    return out;
}
}  // namespace

void add_creation_methods(py::class_<PyTubeRegistry>& c) {
    c.def("create_tube", &create_tube, py::arg("conversation_id"), py::arg("settings"),
          py::arg("trickle_ice").noconvert(), py::arg("callback_token"), py::arg("vrelay_server"),
          py::arg("client_version") = py::none(), py::arg("qzv_config") = py::none(), py::arg("offer") = py::none(),
          py::arg("signal_callback") = py::none(), py::arg("tube_id") = py::none(),
          py::arg("enable_multi_channel").noconvert() = py::none(), py::arg("handler_callback") = py::none(),
          kCreateTubeDoc);
}

}  // namespace nqw::python
