// Signalling of an existing tube: local descriptions out, the far end's
// description and candidates in. SDP crosses the boundary as padded
// standard base64, decoded strictly.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/logger.hpp"
#include "core/queue.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "registry/ice_restart.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp_markers.hpp"

namespace nqw::python {

namespace {
constexpr const char* kCreateOfferDoc =
    "create_offer($self, tube_id)\n--\n\n"
    "Create an offer for a tube (returns base64-encoded SDP)\n\n"
    "The offer becomes the tube's local description. Without trickle ICE the call waits for\n"
    "candidate gathering, so the offer carries the candidates.";
constexpr const char* kCreateAnswerDoc =
    "create_answer($self, tube_id)\n--\n\n"
    "Create an answer for a tube (returns base64-encoded SDP)\n\n"
    "Needs the far end's offer set first (set_remote_description).";
constexpr const char* kSetRemoteDoc =
    "set_remote_description($self, tube_id, sdp, is_answer=False)\n--\n\n"
    "Set a remote description for a tube\n\n"
    "Args:\n"
    "    tube_id: The tube the description is for\n"
    "    sdp: The far end's SDP, standard base64 with padding\n"
    "    is_answer: True when the SDP answers this tube's offer\n\n"
    "Returns:\n"
    "    None for an answer; for an offer, the tube's answer (base64-encoded SDP)";
constexpr const char* kRestartIceDoc =
    "restart_ice($self, tube_id)\n--\n\n"
    "Restart ICE for a specific tube and return the restart offer SDP (base64-encoded)\n\n"
    "Needs trickle ICE. The restart runs behind the tube's circuit breaker and is bounded in\n"
    "time; carry the offer to the far end and apply its answer with\n"
    "set_remote_description(tube_id, answer, is_answer=True).";
constexpr const char* kAddCandidateDoc =
    "add_ice_candidate($self, tube_id, candidate)\n--\n\n"
    "Add an ICE candidate to a tube\n\n"
    "Returns at once; the candidates of one tube reach its peer connection in the order of\n"
    "the calls. An empty candidate marks the end of the far end's candidates. Failures are\n"
    "logged, not raised.";

std::string to_base64(std::string sdp) { return core::encode_base64(sdp, core::Base64Alphabet::Standard); }

// The local SDP for the host: the version line goes on the text handed out
// only, after the description was set.
std::string for_host(std::string sdp) {
    webrtc::sdp_version_attribute(sdp);
    return to_base64(std::move(sdp));
}

registry::TubePtr find_tube(const std::string& tube_id) {
    return registry::TubeRegistry::instance().get_tube_by_id(tube_id);
}

asio::awaitable<Result<std::string>> local_description(std::string tube_id, bool is_offer) {
    auto tube = find_tube(tube_id);
    if (!tube) co_return Result<std::string>(Error{"Tube not found: " + tube_id});
    auto made = co_await tube->create_offer_or_answer(is_offer);
    if (!made) co_return Result<std::string>(made.error().context(is_offer ? "Failed to create offer" : "Failed to create answer"));
    co_return for_host(std::move(*made));
}

std::string create_description(const Text& tube_id, bool is_offer) {
    auto r = run_blocking(local_description(tube_id.value, is_offer));
    if (!r) throw std::runtime_error(r.message());
    return std::move(*r);
}

Result<std::string> decode_sdp(const std::string& sdp) {
    auto bytes = core::decode_base64(sdp, core::Base64Alphabet::Standard);
    if (!bytes) return Result<std::string>(bytes.error().context("Failed to decode SDP from base64"));
    std::string text(bytes->begin(), bytes->end());
    PyObject* check = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!check) {
        std::string why = take_python_error();
        return Result<std::string>::err("Failed to convert decoded SDP to String: " + why);
    }
    Py_DECREF(check);
    return text;
}

asio::awaitable<Result<std::optional<std::string>>> apply_remote(std::string tube_id, Result<std::string> sdp,
                                                                  bool is_answer) {
    using R = Result<std::optional<std::string>>;
    auto tube = find_tube(tube_id);
    if (!tube) co_return R(Error{"Tube not found: " + tube_id});
    if (!sdp) co_return R(sdp.error());
    auto st = co_await tube::set_remote_description(tube, std::move(*sdp), is_answer);
    if (!st) co_return R(st.error().context("Failed to set remote description"));
    if (is_answer) co_return std::optional<std::string>();
    auto answer = co_await tube->create_offer_or_answer(false);
    if (!answer) co_return R(answer.error().context("Failed to create answer"));
    co_return std::optional<std::string>(for_host(std::move(*answer)));
}

py::object set_remote_description(PyTubeRegistry&, const Text& tube_id, const Text& sdp, bool is_answer) {
    // Decoded here, under the interpreter lock (the UTF-8 check is Python's);
    // reported only once the tube is known to exist.
    auto decoded = decode_sdp(sdp.value);
    auto r = run_blocking(apply_remote(tube_id.value, std::move(decoded), is_answer));
    if (!r) throw std::runtime_error(r.message());
    if (!*r) return py::none();
    return py::str(**r);
}

// One lane per tube: candidates are handed to the peer connection one after
// another in the order the host added them. A lane exists while it has
// candidates to hand on; its drainer removes it when it runs dry.
class CandidateLanes {
public:
    static CandidateLanes& instance() {
        static auto* lanes = new CandidateLanes;  // lives for the process
        return *lanes;
    }

    void add(const std::string& tube_id, std::string candidate) {
        std::optional<core::QueueRx<std::string>> fresh;
        {
            std::lock_guard lk(m_);
            auto it = lanes_.find(tube_id);
            // Closed: its drainer was stopped with a runtime; start afresh.
            if (it != lanes_.end() && it->second.try_send(candidate) == core::SendResult::Sent) return;
            if (it != lanes_.end()) lanes_.erase(it);
            auto [tx, rx] = core::make_queue<std::string>();
            tx.try_send(std::move(candidate));
            lanes_.emplace(tube_id, std::move(tx));
            fresh = std::move(rx);
        }
        // Outside the lock: spawning may wait for the interpreter lock.
        run_spawning(drain(tube_id, std::move(*fresh)));
    }

private:
    asio::awaitable<void> drain(std::string tube_id, core::QueueRx<std::string> rx) {
        for (;;) {
            std::optional<std::string> next;
            {
                std::lock_guard lk(m_);
                next = rx.try_recv();
                if (!next) {
                    lanes_.erase(tube_id);
                    co_return;
                }
            }
            auto st = co_await hand_on(tube_id, std::move(*next));
            if (!st)
                NQW_WARN(kBindingTarget, "Error adding ICE candidate for tube {}: {} (conversation_id: -)", tube_id,
                         st.message());
        }
    }

    static asio::awaitable<Status> hand_on(std::string tube_id, std::string candidate) {
        auto tube = find_tube(tube_id);
        if (!tube) co_return Status(Error{"Tube not found: " + tube_id});
        auto pc = tube->peer_connection();
        if (!pc) co_return Status(Error{"Failed to add ICE candidate: No peer connection available"});
        auto st = co_await pc->add_ice_candidate(std::move(candidate));
        if (!st) co_return Status(st.error().context("Failed to add ICE candidate"));
        co_return Status();
    }

    std::mutex m_;
    std::unordered_map<std::string, core::QueueTx<std::string>> lanes_;
};
}  // namespace

void add_signalling_methods(py::class_<PyTubeRegistry>& c) {
    c.def(
        "create_offer", [](PyTubeRegistry&, const Text& tube_id) { return create_description(tube_id, true); },
        py::arg("tube_id"), kCreateOfferDoc);
    c.def(
        "create_answer", [](PyTubeRegistry&, const Text& tube_id) { return create_description(tube_id, false); },
        py::arg("tube_id"), kCreateAnswerDoc);
    c.def("set_remote_description", &set_remote_description, py::arg("tube_id"), py::arg("sdp"),
          py::arg("is_answer").noconvert() = false, kSetRemoteDoc);
    c.def(
        "restart_ice",
        [](PyTubeRegistry&, const Text& tube_id) {
            auto r = run_blocking(registry::restart_ice(tube_id.value));
            if (!r) throw std::runtime_error(r.message());
            return std::move(*r);
        },
        py::arg("tube_id"), kRestartIceDoc);
    c.def(
        "add_ice_candidate",
        [](PyTubeRegistry&, const Text& tube_id, const Text& candidate) {
            CandidateLanes::instance().add(tube_id.value, candidate.value);
        },
        py::arg("tube_id"), py::arg("candidate"), kAddCandidateDoc);
}

}  // namespace nqw::python
