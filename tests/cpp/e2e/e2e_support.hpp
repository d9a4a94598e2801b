#pragma once
// What the whole-tunnel tests, the tunnel peer and the tunnel bench share:
// blocking on the runtime, loopback TCP helpers, and two tubes made through
// the process-wide registry in this process and joined as the host joins
// them (SDP and trickled candidates passed by hand).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_port.hpp"
#include "common/wait_until.hpp"
#include "core/block_on.hpp"
#include "core/models.hpp"
#include "core/spawn.hpp"
#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"

namespace nqw::e2e {


// Waits on the runtime from a thread of the test (results need not be
// default-constructible).
template <class T>
T on_runtime(asio::awaitable<T> a) {
    return core::block_on(core::get_runtime(), std::move(a));
}

using test::connect_loopback;
using test::set_io_timeouts;

// A loopback TCP listener; each accepted connection is served on a thread
// of its own, all joined before the destructor returns.
class TcpBackend {
public:
    explicit TcpBackend(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        const auto l = test::listen_loopback(256);
        fd_ = l.fd;
        port_ = l.port;
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // shut down
                std::lock_guard lk(mu_);
                served_.emplace_back([this, c] {
                    serve_(c);
                    ::close(c);
                });
            }
        });
    }
    ~TcpBackend() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard lk(mu_);
        for (auto& t : served_) t.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> served_;
};

// Hands a trickled candidate to a tube's peer connection.
inline void add_candidate(const registry::TubePtr& t, std::string candidate) {
    auto pc = t->peer_connection.load();
    if (!pc) return;
    auto task = [](std::shared_ptr<webrtc::WebRTCPeerConnection> pc, std::string c) -> asio::awaitable<void> {
        auto op = pc->add_ice_candidate(std::move(c));
        (void)co_await std::move(op);
    };
    core::spawn_logged(t->executor(), core::RunsOn::NewStrand, task(pc, std::move(candidate)), "e2e",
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

// Every signal one tube sent the host, in order.
class SignalRecord {
public:
    void add(const SignalMessage& m) {
        std::lock_guard lk(mu_);
        signals_.push_back(m);
    }
    std::vector<SignalMessage> of_kind(const std::string& kind) const {
        std::lock_guard lk(mu_);
        std::vector<SignalMessage> out;
        for (const auto& s : signals_)
            if (s.kind == kind) out.push_back(s);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<SignalMessage> signals_;
};

// A server-mode tube and a gateway tube through the registry, in this process.
struct InProcessTunnel {
    struct Options {
        bool trickle_ice = true;
        std::string conversation = "conv-e2e";
        channel::SettingsMap server_settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
        channel::SettingsMap gateway_settings;
        std::optional<channel::HandlerEventTx> server_handler_tx;
        std::optional<channel::HandlerEventTx> gateway_handler_tx;
    };

    CandidateSink to_server, to_gateway;
    SignalRecord server_signals, gateway_signals;
    registry::CreateResultMap server_result, gateway_result;
    registry::TubePtr server, gateway;
    std::string error;

    static registry::TubeRegistry& registry() { return registry::TubeRegistry::instance(); }

    bool open(Options o) {
        registry::CreateTubeRequest s;
        s.conversation_id = o.conversation;
        s.settings = o.server_settings;
        s.trickle_ice = o.trickle_ice;
        s.callback_token = "token-e2e";
        s.client_version = "test-1.0";
        s.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
        s.python_handler_tx = o.server_handler_tx;
        s.signal_sender = [this](SignalMessage m) {
            server_signals.add(m);
            if (m.kind == "icecandidate") to_gateway.add(m.data);
            return true;
        };
        auto made = on_runtime(registry().create_tube_via_actor(s));
        if (!made.ok()) return fail("server create_tube: " + made.message());
        server_result = made.value();
        server = registry().get_tube_by_id(server_result["tube_id"]);
        to_server.attach(server);

        auto g = s;
        g.settings = o.gateway_settings;
        g.initial_offer_sdp = server_result["offer"];
        g.python_handler_tx = o.gateway_handler_tx;
        g.signal_sender = [this](SignalMessage m) {
            gateway_signals.add(m);
            if (m.kind == "icecandidate") to_server.add(m.data);
            return true;
        };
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

    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return nqw::test::wait_until(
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
        return !gateway ||
               nqw::test::wait_until([&] { return registry().get_tube_by_id(gateway->id) == nullptr; }, limit);
    }

    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
};

}  // namespace nqw::e2e
