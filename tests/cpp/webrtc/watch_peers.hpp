#pragma once
// Peer connections for the watch-task tests: made on the test's io thread,
// connected to each other through the host-facing steps (trickle candidates
// relayed as the signals carry them), or given only a far end's offer.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "test_support.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::webrtc::test {

// The records logged since it was made (a repeated test sees only its own).
class LogSince {
public:
    LogSince() : from_(LogRecords::get().records().size()) {}
    // Messages holding `part`, in order.
    std::vector<std::string> lines(const std::string& part) const {
        std::vector<std::string> out;
        const auto all = LogRecords::get().records();
        for (auto i = from_; i < all.size(); ++i)
            if (all[i].message.find(part) != std::string::npos) out.push_back(all[i].message);
        return out;
    }

private:
    std::size_t from_;
};

struct Verbose {
    explicit Verbose(bool on) { log::set_verbose(on); }
    ~Verbose() { log::set_verbose(false); }
};

class WatchPeers {
public:
    ~WatchPeers() {
        for (auto& p : peers_) (void)io.run(p->close());
    }

    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, bool trickle) {
        PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.trickle_ice = trickle;
        p.executor = io.io().get_executor();
        p.signal_sender = [this, id](SignalMessage m) {
            std::shared_ptr<WebRTCPeerConnection> to;
            {
                std::lock_guard lk(mu_);
                for (auto& [from, dest] : relays_)
                    if (from == id) to = dest;
            }
            if (to && m.kind == "icecandidate")
                asio::co_spawn(io.io(), relay_candidate(to, m.data), asio::detached);
            return true;
        };
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        if (!r.ok()) throw std::runtime_error(r.message());
        peers_.push_back(r.value());
        return r.value();
    }

    // `a` offers with a "control" data channel, `b` answers; candidates go
    // both ways; returns once both are Connected and the channel is open.
    std::shared_ptr<stack::DataChannel> connect(const std::shared_ptr<WebRTCPeerConnection>& a,
                                                const std::shared_ptr<WebRTCPeerConnection>& b) {
        {
            std::lock_guard lk(mu_);
            relays_.emplace_back(a->tube_id(), b);
            relays_.emplace_back(b->tube_id(), a);
        }
        a->setup_ice_candidate_handler();
        b->setup_ice_candidate_handler();
        auto dc = a->peer_connection()->create_data_channel("control").value();
        auto offer = io.run(create_offer_or_answer(a, true));
        if (!offer.ok()) throw std::runtime_error(offer.message());
        if (auto st = io.run(b->set_remote_description_checked(offer.value(), false)); !st.ok())
            throw std::runtime_error(st.message());
        auto answer = io.run(create_offer_or_answer(b, false));
        if (!answer.ok()) throw std::runtime_error(answer.message());
        if (auto st = io.run(a->set_remote_description_checked(answer.value(), true)); !st.ok())
            throw std::runtime_error(st.message());
        const bool up = wait_until([&] {
            return a->peer_connection()->connection_state() == stack::PeerConnectionState::Connected &&
                   b->peer_connection()->connection_state() == stack::PeerConnectionState::Connected &&
                   dc->ready_state() == stack::DataState::Open;
        });
        if (!up) throw std::runtime_error("the pair did not connect");
        return dc;
    }

    // Gives `p` the remote description of a fresh offering peer (never
    // connected: its candidates go nowhere).
    void give_remote_offer(const std::shared_ptr<WebRTCPeerConnection>& p) {
        auto far = make("far-" + p->tube_id(), true);
        (void)far->peer_connection()->create_data_channel("control");
        auto offer = io.run(create_offer_or_answer(far, true));
        if (!offer.ok()) throw std::runtime_error(offer.message());
        if (auto st = io.run(p->set_remote_description_checked(offer.value(), false)); !st.ok())
            throw std::runtime_error(st.message());
    }

    IoThread io;

private:
    static asio::awaitable<void> relay_candidate(std::shared_ptr<WebRTCPeerConnection> to, std::string c) {
        auto op = to->add_ice_candidate(std::move(c));
        (void)co_await std::move(op);
    }

    std::mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<WebRTCPeerConnection>>> relays_;
    std::vector<std::shared_ptr<WebRTCPeerConnection>> peers_;
};

// A host candidate on loopback at `port`, where nothing listens.
inline std::string loopback_candidate(int port) {
    return "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host";
}

}  // namespace nqw::webrtc::test
