// Finding tubes and conversations, a tube's status and connection state, and
// the registry-wide server mode. The lookups read the registry's maps on the
// calling thread and never wait for the runtime, so callbacks may use them.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/logger.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"
#include "tube/tube_status.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::python {

namespace {
registry::TubeRegistry& reg() { return registry::TubeRegistry::instance(); }

std::vector<std::string> tube_ids() {
    std::vector<std::string> out;
    for (auto& [id, tube] : reg().tubes().snapshot()) out.push_back(id);
    return out;
}

std::vector<std::string> conversations_of(const std::string& tube_id) {
    std::vector<std::string> out;
    for (auto& [conv, tid] : reg().conversations().snapshot())
        if (tid == tube_id) out.push_back(conv);
    return out;
}

std::vector<std::string> find_tubes(const std::string& term) {
    std::vector<std::string> out;
    for (auto& id : tube_ids())
        if (id.find(term) != std::string::npos) out.push_back(id);
    return out;
}

void print_tubes_with_connections() {
    const std::size_t total = reg().tubes().size();
    NQW_DEBUG(kBindingTarget, "=== Tube Registry Status ===");
    NQW_DEBUG(kBindingTarget, "Total tubes: {}", total);
    NQW_DEBUG(kBindingTarget, "Has tubes: {}", reg().tubes().size() != 0);
    if (total == 0) {
        NQW_DEBUG(kBindingTarget, "No active tubes.");
        return;
    }
    for (const auto& id : tube_ids()) {
        NQW_DEBUG(kBindingTarget, "Tube ID: {}", id);
        auto convs = conversations_of(id);
        if (convs.empty()) {
            NQW_DEBUG(kBindingTarget, "  └─ No conversations");
        } else {
            NQW_DEBUG(kBindingTarget, "  └─ Conversations ({}):", convs.size());
            for (std::size_t i = 0; i < convs.size(); ++i)
                NQW_DEBUG(kBindingTarget, "{}  {}", i + 1 == convs.size() ? "     └─" : "     ├─", convs[i]);
        }
        auto tube = reg().get_tube_by_id(id);
        const bool active = tube && tube->signal_sender() != nullptr;
        NQW_DEBUG(kBindingTarget, "  └─ Signal channel: {} (conversation_id: -)", active ? "Active" : "None");
    }
    NQW_DEBUG(kBindingTarget, "=== Conversation Mappings === (conversation_id: -)");
    const std::size_t mappings = reg().conversations().size();
    NQW_DEBUG(kBindingTarget, "Total mappings: {} (conversation_id: -)", mappings);
    if (mappings != 0)
        for (auto& [conv, tid] : reg().conversations().snapshot())
            NQW_DEBUG(kBindingTarget, "  {} → {} (conversation_id: -)", conv, tid);
    NQW_DEBUG(kBindingTarget, "============================ (conversation_id: -)");
}

asio::awaitable<Result<std::string>> tube_status(std::string tube_id) {
    auto tube = reg().get_tube_by_id(tube_id);
    if (!tube) co_return Result<std::string>(Error{"Failed to get tube status: Tube not found: " + tube_id});
    co_return std::string(tube::tube_status_text(tube->get_status()));
}

asio::awaitable<Result<std::string>> connection_state(std::string tube_id) {
    auto tube = reg().get_tube_by_id(tube_id);
    if (!tube) co_return Result<std::string>(Error{"Failed to get connection state: Tube not found: " + tube_id});
    auto state = tube->get_connection_state();
    if (!state) co_return std::string("Unknown");
    co_return std::string(webrtc::stack::peer_connection_state_name(*state));
}

template <class T>
T raise_if_failed(Result<T> r) {
    if (!r) throw std::runtime_error(r.message());
    return std::move(*r);
}

constexpr const char* kTubeFoundDoc = "tube_found($self, tube_id)\n--\n\nfind if a tube already exists";
constexpr const char* kAllTubeIdsDoc = "all_tube_ids($self)\n--\n\nGet all Tube IDs";
constexpr const char* kConversationsDoc =
    "get_conversation_ids_by_tube_id($self, tube_id)\n--\n\n"
    "Get all Conversation IDs by Tube ID\n\n"
    "Every conversation ID mapped to the tube ID, also when that tube no longer exists.";
constexpr const char* kTubeIdFromConnDoc =
    "tube_id_from_connection_id($self, connection_id)\n--\n\n"
    "find tube by connection ID\n\n"
    "Returns the tube ID the conversation is mapped to, or None.";
constexpr const char* kFindTubesDoc =
    "find_tubes($self, search_term)\n--\n\n"
    "Find tubes by partial match of tube ID or conversation ID\n\n"
    "Returns the tube IDs that contain search_term (case-sensitive; an empty term matches all).";
constexpr const char* kTubeIdByConvDoc =
    "get_tube_id_by_conversation_id($self, conversation_id)\n--\n\n"
    "Get a tube object by conversation ID\n\n"
    "Returns the ID of the live tube the conversation belongs to; raises RuntimeError when there is none.";
constexpr const char* kHasActiveDoc = "has_active_tubes($self)\n--\n\nCheck if there are any active tubes";
constexpr const char* kActiveCountDoc = "active_tube_count($self)\n--\n\nGet count of active tubes";
constexpr const char* kPrintDoc =
    "print_tubes_with_connections($self)\n--\n\n"
    "Print all existing tubes with their connections for debugging\n\n"
    "Writes debug log records (nothing to standard output).";
constexpr const char* kStatusDoc =
    "get_tube_status($self, tube_id)\n--\n\n"
    "Get tube status (new, initializing, connecting, active, ready, failed, closing, closed, disconnected)";
constexpr const char* kConnStateDoc =
    "get_connection_state($self, tube_id)\n--\n\n"
    "Get connection state of a tube (ICE connection state: Connected, Disconnected, etc.)\n\n"
    "The peer connection's overall state, or \"Unknown\" when the tube has no peer connection.";
constexpr const char* kAssociateDoc =
    "associate_conversation($self, tube_id, connection_id)\n--\n\n"
    "Associate a conversation ID with a tube\n\n"
    "Args:\n"
    "    tube_id: The tube the conversation belongs to\n"
    "    connection_id: The conversation ID; an earlier association is replaced";
constexpr const char* kSetServerModeDoc =
    "set_server_mode($self, server_mode)\n--\n\nSet server mode in the registry";
constexpr const char* kIsServerModeDoc = "is_server_mode($self)\n--\n\nCheck if the registry is in server mode";
}  // namespace

void add_lookup_methods(py::class_<PyTubeRegistry>& c) {
    c.def(
        "get_connection_state",
        [](PyTubeRegistry&, const Text& tube_id) { return raise_if_failed(run_blocking(connection_state(tube_id.value))); },
        py::arg("tube_id"), kConnStateDoc);
    c.def(
        "get_tube_status",
        [](PyTubeRegistry&, const Text& tube_id) { return raise_if_failed(run_blocking(tube_status(tube_id.value))); },
        py::arg("tube_id"), kStatusDoc);
    c.def("has_active_tubes", [](PyTubeRegistry&) { return reg().tubes().size() != 0; }, kHasActiveDoc);
    c.def("active_tube_count", [](PyTubeRegistry&) { return reg().tubes().size(); }, kActiveCountDoc);
    c.def(
        "set_server_mode",
        [](PyTubeRegistry&, bool server_mode) {
            auto op = [](bool mode) -> asio::awaitable<Status> { co_return reg().set_server_mode(mode); };
            auto st = run_blocking(op(server_mode));
            if (!st) {
                NQW_ERROR(kBindingTarget, "Failed to set server mode: {} (conversation_id: -)", st.message());
                raise_failure("Failed to set server mode: {}", st.message());
            }
        },
        py::arg("server_mode").noconvert(), kSetServerModeDoc);
    c.def(
        "is_server_mode",
        [](PyTubeRegistry&) {
            auto op = []() -> asio::awaitable<Result<bool>> { co_return co_await reg().get_server_mode(); };
            return value_or_raise(run_blocking(op()), "Failed to get server mode: {}");
        },
        kIsServerModeDoc);
    c.def(
        "associate_conversation",
        [](PyTubeRegistry&, const Text& tube_id, const Text& connection_id) {
            auto op = [](std::string t, std::string conv) -> asio::awaitable<Status> {
                co_return co_await reg().associate_conversation(std::move(t), std::move(conv));
            };
            check_or_raise(run_blocking(op(tube_id.value, connection_id.value)), "Failed to associate conversation: {}");
        },
        py::arg("tube_id"), py::arg("connection_id"), kAssociateDoc);
    c.def(
        "tube_found", [](PyTubeRegistry&, const Text& tube_id) { return reg().tubes().contains(tube_id.value); },
        py::arg("tube_id"), kTubeFoundDoc);
    c.def("all_tube_ids", [](PyTubeRegistry&) { return tube_ids(); }, kAllTubeIdsDoc);
    c.def(
        "get_conversation_ids_by_tube_id",
        [](PyTubeRegistry&, const Text& tube_id) { return conversations_of(tube_id.value); }, py::arg("tube_id"),
        kConversationsDoc);
    c.def(
        "tube_id_from_connection_id",
        [](PyTubeRegistry&, const Text& connection_id) { return reg().conversations().get(connection_id.value); },
        py::arg("connection_id"), kTubeIdFromConnDoc);
    c.def(
        "find_tubes", [](PyTubeRegistry&, const Text& term) { return find_tubes(term.value); },
        py::arg("search_term"), kFindTubesDoc);
    c.def(
        "get_tube_id_by_conversation_id",
        [](PyTubeRegistry&, const Text& conversation_id) {
            auto tube = reg().get_tube_by_conversation_id(conversation_id.value);
            if (!tube) throw std::runtime_error("No tube found for conversation: " + conversation_id.value);
            return tube->id;
        },
        py::arg("conversation_id"), kTubeIdByConvDoc);
    c.def("print_tubes_with_connections", [](PyTubeRegistry&) { print_tubes_with_connections(); }, kPrintDoc);
}

}  // namespace nqw::python
