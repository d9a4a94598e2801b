/*
 * Stands in for the tube registry so that sweeps run without real connections. A test adds tubes,
 * sets their public fields and lets the code under test walk the ids, look tubes up, query them
 * and close them. The registry and its tubes append to one shared event list, which therefore
 * shows the order of checks, stats reads and closes across tubes.
 */
#pragma once
// A registry of fake tubes behind the collector's TubeSweeper interface: each
// tube's channels, status, peer state, idle time and report are set by the
// test, and every check and close is written down in order.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/tube_sweeper.hpp"

namespace nqw::metrics::test {

// Both methods lock, and all() returns a copy, so a test can inspect the list while a sweep is
// still appending to it.
class Events {
public:
    void add(std::string e) {
        std::lock_guard l(m_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> all() const {
        std::lock_guard l(m_);
        return events_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

// Answers come straight from the fields, so a field changed between two sweeps changes the next
// answer. The events pointer has to be set before the first awaited check or stats call;
// FakeRegistry::add does that.
struct FakeTube : SweptTube {
    std::string tube_id;
    std::optional<std::string> conv;
    bool channels = true;
    bool terminal_status = false;  // Failed, Closed or Disconnected
    bool has_peer_connection = true;
    std::chrono::milliseconds idle{0};
    std::optional<webrtc::stack::PeerConnectionState> state = webrtc::stack::PeerConnectionState::Connected;
    webrtc::stack::RTCStatsReport report;
    std::shared_ptr<Events> events;

    std::string id() const override { return tube_id; }
    std::optional<std::string> conversation_id() const override { return conv; }
    asio::awaitable<bool> has_channels() override {
        events->add("check:" + tube_id);
        co_return channels;
    }
    // Logs the same "check:" text as has_channels, so the event list does not tell which of the
    // two was asked.
    asio::awaitable<bool> is_empty_and_terminal() override {
        events->add("check:" + tube_id);
        co_return !channels && terminal_status;
    }
    // Strictly greater: a tube idle for exactly d is not yet inactive, and one without a peer
    // connection does not count as inactive however long it has been idle.
    bool is_inactive_for(std::chrono::milliseconds d) const override { return has_peer_connection && idle > d; }
    asio::awaitable<std::optional<webrtc::stack::PeerConnectionState>> get_connection_state() override {
        co_return has_peer_connection ? state : std::nullopt;
    }
    // The call is logged before the peer connection is looked at, so a failed read shows up in the
    // list too.
    asio::awaitable<Result<webrtc::stack::RTCStatsReport>> get_connection_stats() override {
        events->add("stats:" + tube_id);
        if (!has_peer_connection)
            co_return Result<webrtc::stack::RTCStatsReport>::err("No peer connection available for stats");
        co_return report;
    }
};

class FakeRegistry : public TubeSweeper {
public:
    std::shared_ptr<Events> events = std::make_shared<Events>();

    // Returns the stored tube itself, so the caller can adjust it after adding. Adding an id again
    // replaces the earlier tube. The lock covers the map, not the tube's fields.
    std::shared_ptr<FakeTube> add(std::string id, std::optional<std::string> conv = std::nullopt) {
        auto t = std::make_shared<FakeTube>();
        t->tube_id = id;
        t->conv = std::move(conv);
        t->events = events;
        std::lock_guard l(m_);
        tubes_[id] = t;
        return t;
    }
    // The close of this tube fails with `error`.
    void fail_close(const std::string& id, std::string error) {
        std::lock_guard l(m_);
        close_errors_[id] = std::move(error);
    }
    bool has(const std::string& id) const {
        std::lock_guard l(m_);
        return tubes_.count(id) != 0;
    }

    std::vector<std::string> tube_ids() override {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        // Copying the ids out lets a caller close tubes while it walks the list. The map is
        // ordered, so ids come sorted and the expected event order is predictable.
        for (const auto& [id, t] : tubes_) out.push_back(id);
        return out;
    }
    std::shared_ptr<SweptTube> find_tube(const std::string& id) override {
        std::lock_guard l(m_);
        auto it = tubes_.find(id);
        return it == tubes_.end() ? nullptr : it->second;
    }
    // A successful close removes the tube, as the registry's does.
    asio::awaitable<Status> close_tube(const std::string& id) override {
        // Logged first, so an attempt that then fails is recorded as well. The lock taken next is
        // held to the end, which works because nothing below suspends the coroutine.
        events->add("close:" + id);
        std::lock_guard l(m_);
        if (auto it = close_errors_.find(id); it != close_errors_.end()) co_return Status::err(it->second);
        tubes_.erase(id);
        co_return Status{};
    }

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<FakeTube>> tubes_;
    std::map<std::string, std::string> close_errors_;
};

}  // namespace nqw::metrics::test
