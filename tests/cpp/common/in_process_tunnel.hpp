#pragma once
// Two tubes made through the process-wide registry in this process and
// joined as the host joins them: a server-mode tube makes the offer (and by
// default listens on loopback), a gateway tube answers it; the answer and
// the trickled candidates are passed by hand.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/on_runtime.hpp"
#include "common/signal_log.hpp"
#include "common/wait_until.hpp"
#include "core/base64.hpp"
#include "core/signal_message.hpp"
#include "core/spawn.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"

namespace nqw::test {

// Hands a trickled candidate to a tube's peer connection.
inline void add_candidate(const registry::TubePtr& t, std::string candidate) {
    auto pc = t->peer_connection();
    if (!pc) return;
    auto task = [](std::shared_ptr<webrtc::WebRTCPeerConnection> pc, std::string c) -> asio::awaitable<void> {
        auto op = pc->add_ice_candidate(std::move(c));
        (void)co_await std::move(op);
    };
    core::spawn_logged(t->executor(), core::RunsOn::NewStrand, task(pc, std::move(candidate)), "test",
                       "Adding a candidate");
}

// Candidates to a tube that may not exist yet: kept until it does.
class CandidateSink {
public:
    void add(std::string c) {
        std::lock_guard lk(mu_);
        if (tube_)
            add_candidate(tube_, std::move(c));
        else
            early_.push_back(std::move(c));
    }
    void attach(registry::TubePtr t) {
        std::lock_guard lk(mu_);
        tube_ = std::move(t);
        for (auto& c : early_) add_candidate(tube_, std::move(c));
        early_.clear();
    }

private:
    std::mutex mu_;
    registry::TubePtr tube_;
    std::vector<std::string> early_;
};

struct InProcessTunnel {
    struct Options {
        bool trickle_ice = true;
        std::string conversation = "conv-tunnel";
        std::optional<std::string> gateway_conversation;  // else conversation
        std::string callback_token = "token-tunnel";
        std::optional<std::string> gateway_token;  // else callback_token
        std::optional<std::string> qzv_config = std::string("TEST_MODE_QZV_CONFIG");
        std::string client_version = "test-1.0";
        channel::SettingsMap server_settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
        channel::SettingsMap gateway_settings;
        std::optional<channel::HandlerEventTx> server_handler_tx;
        std::optional<channel::HandlerEventTx> gateway_handler_tx;
    };

    // Gateway settings of a port forward to a TCP backend on 127.0.0.1.
    static channel::SettingsMap port_forward(int port) {
        return {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", port}};
    }

    // Options of a tunnel whose gateway forwards to 127.0.0.1:`port`.
    static Options forwarding_to(int port, std::string conversation) {
        Options o;
        o.conversation = std::move(conversation);
        o.gateway_settings = port_forward(port);
        return o;
    }

    CandidateSink to_server, to_gateway;
    SignalLog server_signals, gateway_signals;
    registry::CreateResultMap server_result, gateway_result;
    registry::TubePtr server, gateway;
    std::string error;  // of the first step that failed

    static registry::TubeRegistry& registry() { return registry::TubeRegistry::instance(); }

    // Makes both tubes and applies the answer; false (with `error`) on failure.
    bool open(Options o) {
        registry::CreateTubeRequest s;
        s.conversation_id = o.conversation;
        s.settings = o.server_settings;
        s.trickle_ice = o.trickle_ice;
        s.callback_token = o.callback_token;
        s.client_version = o.client_version;
        s.qzv_config = o.qzv_config;
        s.python_handler_tx = o.server_handler_tx;
        server_signals.forward([this](const SignalMessage& m) {
            if (m.kind == "icecandidate") to_gateway.add(m.data);
        });
        s.signal_sender = server_signals.sender();
        auto made = on_runtime(registry().create_tube_via_actor(s));
        if (!made.ok()) return fail("server create_tube: " + made.message());
        server_result = made.value();
        server = registry().get_tube_by_id(server_result["tube_id"]);
        to_server.attach(server);

        auto g = s;
        g.conversation_id = o.gateway_conversation.value_or(o.conversation);
        g.settings = o.gateway_settings;
        g.callback_token = o.gateway_token.value_or(o.callback_token);
        g.initial_offer_sdp = server_result["offer"];
        g.python_handler_tx = o.gateway_handler_tx;
        gateway_signals.forward([this](const SignalMessage& m) {
            if (m.kind == "icecandidate") to_server.add(m.data);
        });
        g.signal_sender = gateway_signals.sender();
        made = on_runtime(registry().create_tube_via_actor(g));
        if (!made.ok()) return fail("gateway create_tube: " + made.message());
        gateway_result = made.value();
        gateway = registry().get_tube_by_id(gateway_result["tube_id"]);
        if (!server || !gateway) return fail("a tube is not registered");
        to_gateway.attach(gateway);

        auto answer = core::decode_base64(gateway_result["answer"], core::Base64Alphabet::Standard);
        if (!answer.ok()) return fail("answer is not base64");
        auto applied = on_runtime(
            tube::set_remote_description(server, std::string(answer.value().begin(), answer.value().end()), true));
        if (!applied.ok()) return fail("set answer: " + applied.message());
        return true;
    }

    // Both tubes Ready (their data channel opened).
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_until(
            [&] {
                return server->get_status() == tube::TubeStatus::Ready && gateway->get_status() == tube::TubeStatus::Ready;
            },
            limit);
    }
    std::string listen_addr() { return server_result["actual_local_listen_addr"]; }

    // Closes the server tube through the registry; true once the gateway's
    // tube is gone too.
    bool close(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!server) return true;
        auto closed = on_runtime(registry().close_tube_via_actor(server->id, std::nullopt));
        if (!closed.ok()) return fail("close: " + closed.message());
        return !gateway || wait_until([&] { return registry().get_tube_by_id(gateway->id) == nullptr; }, limit);
    }

    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
};

}  // namespace nqw::test
