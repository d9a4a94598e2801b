#pragma once
// Two of the stack's SCTP associations joined by an emulated link on a
// virtual clock: one-way delay, random loss, an outage window, and a
// bottleneck rate with a drop-tail queue. The associations are the ones
// the stack builds (through the tuned socket factory, so this binary's
// overrides run); every timer fires on the virtual clock, so a run is
// exact and repeatable and takes the CPU time of its packets only.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "net/dcsctp/public/dcsctp_socket.h"
#include "webrtc/stack/sctp_tuning.hpp"

namespace nqw::webrtc::stack::sim {

struct LinkProfile {
    double delay_ms = 10;          // one way
    double loss = 0;               // share of packets dropped at random, each way
    double rate_bytes_per_ms = 0;  // 0: no bottleneck
    std::size_t queue_bytes = 0;   // drop-tail queue ahead of the bottleneck
    double outage_from_ms = -1;    // every packet each way is lost in [from, to)
    double outage_to_ms = -1;
};

struct LinkCounts {
    std::size_t packets = 0;
    std::size_t random_drops = 0;
    std::size_t queue_drops = 0;
    std::size_t outage_drops = 0;
};

class Clock {
public:
    double now() const { return now_; }
    void at(double when, std::function<void()> fn) { events_.emplace(std::make_pair(when, seq_++), std::move(fn)); }
    // Runs the next event; false when none is left.
    bool step() {
        if (events_.empty()) return false;
        auto it = events_.begin();
        now_ = it->first.first;
        auto fn = std::move(it->second);
        events_.erase(it);
        fn();
        return true;
    }

private:
    double now_ = 0;
    std::uint64_t seq_ = 0;
    std::map<std::pair<double, std::uint64_t>, std::function<void()>> events_;
};

// One direction of the link.
class Pipe {
public:
    Pipe(Clock& clock, const LinkProfile& profile, std::uint32_t seed) : clock_(clock), p_(profile), rng_(seed) {}

    void send(std::vector<std::uint8_t> packet, std::function<void(std::vector<std::uint8_t>)> deliver) {
        ++counts_.packets;
        const double now = clock_.now();
        if (now >= p_.outage_from_ms && now < p_.outage_to_ms) {
            ++counts_.outage_drops;
            return;
        }
        if (p_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p_.loss) {
            ++counts_.random_drops;
            return;
        }
        double leaves = now;
        if (p_.rate_bytes_per_ms > 0) {
            const double backlog = std::max(0.0, busy_until_ - now) * p_.rate_bytes_per_ms;
            if (backlog + double(packet.size()) > double(p_.queue_bytes)) {
                ++counts_.queue_drops;
                return;
            }
            busy_until_ = std::max(now, busy_until_) + double(packet.size()) / p_.rate_bytes_per_ms;
            leaves = busy_until_;
        }
        clock_.at(leaves + p_.delay_ms, [deliver = std::move(deliver), packet = std::move(packet)]() mutable {
            deliver(std::move(packet));
        });
    }
    const LinkCounts& counts() const { return counts_; }

private:
    Clock& clock_;
    LinkProfile p_;
    std::mt19937 rng_;
    double busy_until_ = 0;
    LinkCounts counts_;
};

// One end: the association and what its owner does for it.
class End : public dcsctp::DcSctpSocketCallbacks {
    struct TimerState {
        bool alive = true;
        std::uint64_t generation = 0;
    };
    class SimTimeout : public dcsctp::Timeout {
    public:
        SimTimeout(End& end) : end_(end), state_(std::make_shared<TimerState>()) {}
        ~SimTimeout() override { state_->alive = false; }
        void Start(dcsctp::DurationMs d, dcsctp::TimeoutID id) override {
            const auto generation = ++state_->generation;
            end_.clock_.at(end_.clock_.now() + double(*d), [&end = end_, s = state_, generation, id] {
                if (s->alive && s->generation == generation) end.socket->HandleTimeout(id);
            });
        }
        void Stop() override { ++state_->generation; }

    private:
        End& end_;
        std::shared_ptr<TimerState> state_;
    };

public:
    End(Clock& clock, std::uint32_t seed) : clock_(clock), rng_(seed) {}

    void open(const char* name, Pipe& out, End& peer) {
        out_ = &out;
        peer_ = &peer;
        dcsctp::DcSctpOptions options;
        options.max_timer_backoff_duration = dcsctp::DurationMs(3000);
        socket = make_sctp_socket_factory(SctpTuning{})->Create(name, *this, nullptr, options);
    }

    std::unique_ptr<dcsctp::DcSctpSocketInterface> socket;
    std::function<void(dcsctp::DcSctpMessage)> on_message;
    bool connected = false;
    bool aborted = false;
    // The association refused a message; as the data channel does, its
    // owner sends again once the association says its queue is low.
    bool blocked = false;

    dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const uint8_t> data) override {
        End* peer = peer_;
        out_->send(std::vector<std::uint8_t>(data.begin(), data.end()),
                   [peer](std::vector<std::uint8_t> p) { peer->socket->ReceivePacket(p); });
        return dcsctp::SendPacketStatus::kSuccess;
    }
    std::unique_ptr<dcsctp::Timeout> CreateTimeout(::webrtc::TaskQueueBase::DelayPrecision) override {
        return std::make_unique<SimTimeout>(*this);
    }
    dcsctp::TimeMs TimeMillis() override { return dcsctp::TimeMs(std::int64_t(clock_.now())); }
    uint32_t GetRandomInt(uint32_t low, uint32_t high) override {
        return std::uniform_int_distribution<uint32_t>(low, high - 1)(rng_);
    }
    void OnMessageReceived(dcsctp::DcSctpMessage m) override {
        if (on_message) on_message(std::move(m));
    }
    void OnTotalBufferedAmountLow() override { blocked = false; }
    void OnError(dcsctp::ErrorKind, absl::string_view) override {}
    void OnAborted(dcsctp::ErrorKind, absl::string_view) override { aborted = true; }
    void OnConnected() override { connected = true; }
    void OnClosed() override {}
    void OnConnectionRestarted() override {}
    void OnStreamsResetFailed(rtc::ArrayView<const dcsctp::StreamID>, absl::string_view) override {}
    void OnStreamsResetPerformed(rtc::ArrayView<const dcsctp::StreamID>) override {}
    void OnIncomingStreamsReset(rtc::ArrayView<const dcsctp::StreamID>) override {}

private:
    Clock& clock_;
    std::mt19937 rng_;
    Pipe* out_ = nullptr;
    End* peer_ = nullptr;
};

inline std::uint8_t pattern_byte(std::size_t offset) {
    return std::uint8_t((offset * 2654435761u) >> 13);
}

struct StreamResult {
    bool complete = false;
    bool byte_exact = true;
    std::size_t received = 0;
    double finished_ms = 0;  // virtual time the last byte arrived
    LinkCounts forward;      // the data's direction
    LinkCounts back;
    double request_ms = -1;  // from a request's send to its arrival (-1: none arrived)
};

// A 64-byte request on the stream's own ordered stream, `at_ms` into the
// run: it goes to the association ahead of the stream's next message, as
// a data channel's sender serves a second connection beside a bulk one.
inline constexpr std::size_t kSimRequestBytes = 64;

// Sends `bytes` from one end to the other as 64 KiB messages on one
// ordered stream over `profile`, checking every byte on arrival, until the
// last arrives or `limit_ms` of virtual time pass. The sender gives the
// association a message whenever it takes one, as the data channel does.
inline StreamResult carry_stream(const LinkProfile& profile, std::size_t bytes, double limit_ms,
                                 std::uint32_t seed = 1, double request_at_ms = -1) {
    Clock clock;
    Pipe forward(clock, profile, seed), back(clock, profile, seed + 100);
    End a(clock, seed + 200), b(clock, seed + 300);
    a.open("a: ", forward, b);
    b.open("b: ", back, a);

    StreamResult r;
    b.on_message = [&](dcsctp::DcSctpMessage m) {
        if (m.ppid() == dcsctp::PPID(51)) {
            r.request_ms = clock.now() - request_at_ms;
            return;
        }
        for (std::uint8_t byte : m.payload()) r.byte_exact = r.byte_exact && byte == pattern_byte(r.received++);
        if (r.received >= bytes) {
            r.complete = true;
            r.finished_ms = clock.now();
        }
    };
    constexpr std::size_t kMessage = 64 << 10;
    constexpr std::size_t kAhead = 1 << 20;
    std::size_t queued = 0;
    bool request_due = false;
    if (request_at_ms >= 0) clock.at(request_at_ms, [&] { request_due = true; });
    auto offer = [&](std::vector<std::uint8_t> payload, dcsctp::PPID ppid) {
        const auto st = a.socket->Send(dcsctp::DcSctpMessage(dcsctp::StreamID(1), ppid, std::move(payload)), {});
        if (st == dcsctp::SendStatus::kErrorResourceExhaustion) a.blocked = true;
        return st == dcsctp::SendStatus::kSuccess;
    };
    auto top_up = [&] {
        if (!a.connected) return;
        if (request_due && !a.blocked && offer(std::vector<std::uint8_t>(kSimRequestBytes, 0x70), dcsctp::PPID(51)))
            request_due = false;
        while (queued < bytes && !a.blocked && a.socket->buffered_amount(dcsctp::StreamID(1)) < kAhead) {
            const std::size_t n = std::min(kMessage, bytes - queued);
            std::vector<std::uint8_t> payload(n);
            for (std::size_t i = 0; i < n; ++i) payload[i] = pattern_byte(queued + i);
            if (!offer(std::move(payload), dcsctp::PPID(53))) break;
            queued += n;
        }
    };
    a.socket->Connect();
    const std::size_t max_events = 50'000'000;
    auto done = [&] { return r.complete && (request_at_ms < 0 || r.request_ms >= 0); };
    for (std::size_t i = 0; i < max_events && !done() && !a.aborted && !b.aborted && clock.now() < limit_ms; ++i) {
        if (!clock.step()) break;
        top_up();
    }
    r.forward = forward.counts();
    r.back = back.counts();
    return r;
}

}  // namespace nqw::webrtc::stack::sim
