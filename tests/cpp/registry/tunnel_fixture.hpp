#pragma once
// Two tubes made through the registry in one process and joined by the
// test as the host would join them: a server-mode tube makes the offer and
// listens on loopback, a gateway tube answers and opens a TCP port-forward
// backend; SDP and (with trickle ICE) candidates are passed by hand. Plus a
// checksummed TCP stream both ways with half-close, for any tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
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

namespace nqw::registry::test {

// Every signal one tube sent, in order; an optional forwarder sees each.
class SignalLog {
public:
    webrtc::SignalSender sender() {
        return [this](SignalMessage m) {
            std::function<void(const SignalMessage&)> fwd;
            {
                std::lock_guard lk(m_);
                signals_.push_back(m);
                fwd = forward_;
            }
            if (fwd) fwd(m);
            return true;
        };
    }
    // Runs `f` for every signal already logged and every later one.
    void forward(std::function<void(const SignalMessage&)> f) {
        std::vector<SignalMessage> seen;
        {
            std::lock_guard lk(m_);
            forward_ = f;
            seen = signals_;
        }
        for (const auto& s : seen) f(s);
    }
    std::vector<SignalMessage> of_kind(const std::string& kind) const {
        std::lock_guard lk(m_);
        std::vector<SignalMessage> out;
        for (const auto& s : signals_)
            if (s.kind == kind) out.push_back(s);
        return out;
    }

private:
    mutable std::mutex m_;
    std::vector<SignalMessage> signals_;
    std::function<void(const SignalMessage&)> forward_;
};

// A loopback TCP listener on a thread of its own: each accepted connection
// is handed to `serve` (on that thread, one at a time).
class TcpBackend {
public:
    explicit TcpBackend(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        const auto l = nqw::test::listen_loopback(16);
        fd_ = l.fd;
        port_ = l.port;
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // shut down
                serve_(c);
                ::close(c);
            }
        });
    }
    ~TcpBackend() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Deterministic bytes and their 64-bit FNV-1a digest.
struct Stream {
    static std::vector<std::uint8_t> bytes(std::size_t n, std::uint32_t seed) {
        std::vector<std::uint8_t> out(n);
        std::uint32_t x = seed | 1;
        for (auto& b : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        return out;
    }
    std::uint64_t digest = 1469598103934665603ull;
    std::size_t count = 0;
    void add(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
        count += n;
    }
    static Stream of(const std::vector<std::uint8_t>& v) {
        Stream s;
        s.add(v.data(), v.size());
        return s;
    }
};

using nqw::test::connect_loopback;
using nqw::test::set_io_timeouts;

// Writes `out` then half-closes, while reading until EOF into the result.
// Both directions are bounded by the socket time-outs.
inline Stream exchange_streams(int fd, const std::vector<std::uint8_t>& out) {
    set_io_timeouts(fd, std::chrono::seconds(30));
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < out.size()) {
            const auto n = ::send(fd, out.data() + sent, std::min<std::size_t>(out.size() - sent, 65536), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    Stream in;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        in.add(buf.data(), static_cast<std::size_t>(n));
    }
    writer.join();
    return in;
}

// Runs `a` on the shared runtime and waits for its result.
template <class T>
T run_on_runtime(asio::awaitable<T> a) {
    return core::block_on(core::get_runtime(), std::move(a));
}

// The two tubes of one tunnel, made through the process-wide registry.
struct Tunnel {
    struct Options {
        bool trickle_ice = true;
        std::string conversation = "conv-tunnel";
        std::optional<std::string> gateway_conversation;  // else conversation
        std::string callback_token = "token-1";
        std::optional<std::string> gateway_token;  // else callback_token
        std::string listen_addr = "127.0.0.1:0";
        std::optional<std::string> qzv_config = std::string("TEST_MODE_QZV_CONFIG");
        std::string client_version = "test-1.0";
        int backend_port = 0;
        channel::SettingsMap server_settings;   // added to the defaults
        channel::SettingsMap gateway_settings;  // added to the defaults
    };

    Options opt;
    SignalLog server_signals, gateway_signals;
    CreateResultMap server_result, gateway_result;
    TubePtr server, gateway;
    std::string error;  // of the first step that failed

    TubeRegistry& registry() { return TubeRegistry::instance(); }

    // Makes both tubes and applies the answer; false (with `error`) on failure.
    bool open(Options o) {
        opt = std::move(o);
        CreateTubeRequest s;
        s.conversation_id = opt.conversation;
        s.settings = {{"conversationType", "tunnel"}, {"local_listen_addr", opt.listen_addr}};
        for (auto& [k, v] : opt.server_settings) s.settings[k] = v;
        s.trickle_ice = opt.trickle_ice;
        s.callback_token = opt.callback_token;
        s.client_version = opt.client_version;
        s.qzv_config = opt.qzv_config;
        s.signal_sender = server_signals.sender();
        auto made = run_on_runtime(registry().create_tube_via_actor(s));
        if (!made.ok()) return fail("server create_tube: " + made.message());
        server_result = made.value();
        server = registry().get_tube_by_id(server_result["tube_id"]);

        CreateTubeRequest g;
        g.conversation_id = opt.gateway_conversation.value_or(opt.conversation);
        g.settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", opt.backend_port}};
        for (auto& [k, v] : opt.gateway_settings) g.settings[k] = v;
        g.trickle_ice = opt.trickle_ice;
        g.callback_token = opt.gateway_token.value_or(opt.callback_token);
        g.client_version = opt.client_version;
        g.qzv_config = opt.qzv_config;
        g.initial_offer_sdp = server_result["offer"];
        g.signal_sender = gateway_signals.sender();
        made = run_on_runtime(registry().create_tube_via_actor(g));
        if (!made.ok()) return fail("gateway create_tube: " + made.message());
        gateway_result = made.value();
        gateway = registry().get_tube_by_id(gateway_result["tube_id"]);
        if (!server || !gateway) return fail("a tube is not registered");

        if (opt.trickle_ice) {
            server_signals.forward([g = gateway](const SignalMessage& m) { add_candidate(g, m); });
            gateway_signals.forward([s = server](const SignalMessage& m) { add_candidate(s, m); });
        }
        auto answer = core::decode_base64(gateway_result["answer"], core::Base64Alphabet::Standard);
        if (!answer.ok()) return fail("answer is not base64");
        std::string sdp(answer.value().begin(), answer.value().end());
        auto applied = run_on_runtime(tube::set_remote_description(server, sdp, true));
        if (!applied.ok()) return fail("set answer: " + applied.message());
        return true;
    }

    // Both tubes Ready (their data channel opened).
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return nqw::test::wait_until(
            [&] {
                return server->get_status() == tube::TubeStatus::Ready && gateway->get_status() == tube::TubeStatus::Ready;
            },
            limit);
    }

    std::string listen_addr() { return server_result["actual_local_listen_addr"]; }

    static void add_candidate(const TubePtr& t, const SignalMessage& m) {
        if (m.kind != "icecandidate") return;
        auto pc = t->peer_connection.load();
        if (!pc) return;
        auto ex = t->executor();
        auto task = [](std::shared_ptr<webrtc::WebRTCPeerConnection> pc, std::string c) -> asio::awaitable<void> {
            auto op = pc->add_ice_candidate(std::move(c));
            (void)co_await std::move(op);
        };
        core::spawn_logged(ex, core::RunsOn::NewStrand, task(pc, m.data), "test", "Adding a candidate");
    }

    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
};

}  // namespace nqw::registry::test
