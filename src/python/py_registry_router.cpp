// Router methods: the instance id of router requests and the two kinds of
// connection-state report.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/instance_id.hpp"
#include "core/logger.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "tube/tube_peer_connection.hpp"
#include "registry/tube_registry.hpp"
#include "router/connection_state.hpp"

namespace nqw::python {
namespace {

constexpr const char* kInitializeInstanceIdDoc =
    "initialize_instance_id($self, /, instance_id=None)\n--\n\n"
    "Initialize the global instance ID for all router requests\n\n"
    "Every router request sent afterwards carries the id in its InstanceId header\n"
    "(None stores the empty text). The id is set once per process; a second call\n"
    "raises RuntimeError \"Instance ID already initialized\".";
constexpr const char* kRefreshConnectionsDoc =
    "refresh_connections($self, /, qzv_config_from_python, client_version)\n--\n\n"
    "Refresh connections on router - collect all callback tokens and send to router\n\n"
    "Sends one \"open_connections\" report holding the callback token of every channel\n"
    "of every tube. Blocks until the router answered.";
constexpr const char* kPostConnectionStateDoc =
    "post_connection_state($self, /, qzv_config, connection_state, token, is_terminated=None, "
    "client_version='unknown', recording_duration=None, closure_reason=None, ai_overall_risk_level=None, "
    "ai_overall_summary=None)\n--\n\n"
    "Post connection state to the router\n\n"
    "token is one str or a list (or tuple) of str. Arguments left as None are not sent.\n"
    "Blocks until the router answered.";

std::string text(const Text& s) { return s.value; }

std::optional<std::string> text(const std::optional<Text>& s) {
    if (!s) return std::nullopt;
    return text(*s);
}

// One str, or a sequence (not a str) of str kept in order.
nlohmann::json token_value(const py::handle& token) {
    constexpr const char* kBadToken = "Token must be a string or list of strings";
    if (PyUnicode_Check(token.ptr())) return token.cast<std::string>();
    if (PyBytes_Check(token.ptr()) || PyByteArray_Check(token.ptr()) || !PySequence_Check(token.ptr()))
        throw std::runtime_error(kBadToken);
    auto items = py::reinterpret_borrow<py::sequence>(token);
    auto out = nlohmann::json::array();
    for (const auto& item : items) {
        if (!PyUnicode_Check(item.ptr())) throw std::runtime_error(kBadToken);
        out.push_back(item.cast<std::string>());
    }
    return out;
}

asio::awaitable<Status> refresh_on_router(std::string qzv_config, std::string client_version) {
    auto& registry = registry::TubeRegistry::instance();
    // The snapshot keeps the tubes alive while their tokens are copied.
    auto tubes = registry.tubes().snapshot();
    auto tokens = nlohmann::json::array();
    for (auto& [id, tube] : tubes) {
        auto found = tube::collect_callback_tokens(*tube);
        for (auto& t : found) tokens.push_back(std::move(t));
    }
    NQW_DEBUG(kBindingTarget,
              "Preparing to send refresh_connections (open_connections) connection count {} with QZV config from "
              "Python.",
              tokens.size());
    auto post = router::post_connection_state(std::move(qzv_config), "open_connections", std::move(tokens),
                                              std::move(client_version));
    co_return co_await std::move(post);
}

asio::awaitable<Status> post_state(std::string qzv_config, std::string connection_state, nlohmann::json token,
                                   std::string client_version, router::ConnectionStateOptions options) {
    auto post = router::post_connection_state(std::move(qzv_config), std::move(connection_state), std::move(token),
                                              std::move(client_version), std::move(options));
    co_return co_await std::move(post);
}

}  // namespace

void add_router_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "initialize_instance_id",
        [](PyTubeRegistry&, const std::optional<Text>& instance_id) {
            auto set = core::set_instance_id(text(instance_id).value_or(std::string()));
            if (!set) throw std::runtime_error(set.message());
        },
        py::arg("instance_id") = py::none(), kInitializeInstanceIdDoc);
    cls.def(
        "refresh_connections",
        [](PyTubeRegistry&, const Text& qzv_config_from_python, const Text& client_version) {
            auto st = run_blocking(refresh_on_router(text(qzv_config_from_python), text(client_version)));
            check_or_raise(st, "Failed to refresh connections on router: {}");
        },
        py::arg("qzv_config_from_python"), py::arg("client_version"), kRefreshConnectionsDoc);
    cls.def(
        "post_connection_state",
        [](PyTubeRegistry&, const Text& qzv_config, const Text& connection_state, const py::object& token,
           std::optional<bool> is_terminated, const Text& client_version,
           std::optional<U64> recording_duration, std::optional<U32> closure_reason,
           const std::optional<Text>& ai_overall_risk_level, const std::optional<Text>& ai_overall_summary) {
            auto token_json = token_value(token);
            router::ConnectionStateOptions options;
            options.is_terminated = is_terminated;
            if (recording_duration) options.recording_duration = recording_duration->value;
            if (closure_reason) options.closure_reason = closure_reason->value;
            options.ai_overall_risk_level = text(ai_overall_risk_level);
            options.ai_overall_summary = text(ai_overall_summary);
            auto st = run_blocking(post_state(text(qzv_config), text(connection_state), std::move(token_json),
                                              text(client_version), std::move(options)));
            check_or_raise(st, "Failed to post connection state: {}");
        },
        py::arg("qzv_config"), py::arg("connection_state"), py::arg("token"),
        py::arg("is_terminated").noconvert() = py::none(), py::arg("client_version") = py::str("unknown"),
        py::arg("recording_duration") = py::none(), py::arg("closure_reason") = py::none(),
        py::arg("ai_overall_risk_level") = py::none(), py::arg("ai_overall_summary") = py::none(),
        kPostConnectionStateDoc);
}

}  // namespace nqw::python
