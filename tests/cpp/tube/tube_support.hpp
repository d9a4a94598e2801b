#pragma once
// Helpers of the tube tests: a fake router and registry behind the tube's
// service hooks, and log lines of one tube.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "router/router_test_support.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube::test {

using router::test::IoThread;
using router::test::logs;
using router::test::ScopedEnv;

struct Report {
    std::string qzv_config, state, token, client_version;
    std::optional<bool> terminated;
};

// Records every hook call; the router answers `router_error` when set. One
// instance lives for the whole process (fresh_neighbours()): a late task of an
// earlier test may still call a hook it copied.
struct FakeNeighbours {
    std::mutex m;
    std::vector<Report> reports;
    std::vector<std::string> closes;  // tube ids closed through the registry
    std::vector<std::string> unregistered;
    std::vector<std::pair<std::string, double>> gathering_start, gathering_complete;
    std::optional<std::string> router_error;
    std::shared_ptr<Tube> registered;  // what lookup_tube finds
    std::atomic<int> handles{0};

    void install() {
        TubeServices s;
        s.post_connection_state = [this](std::string q, std::string st, std::string tok, std::optional<bool> term,
                                         std::string cv) -> asio::awaitable<Status> {
            std::optional<std::string> err;
            {
                std::lock_guard lock(m);
                reports.push_back({q, st, tok, cv, term});
                err = router_error;
            }
            if (err) co_return Status::err(*err);
            co_return Status{};
        };
        s.close_tube_via_actor = [this](std::string id, std::optional<std::uint16_t>) -> asio::awaitable<Status> {
            std::lock_guard lock(m);
            closes.push_back(id);
            co_return Status{};
        };
        s.lookup_tube = [this](const std::string& id) -> std::shared_ptr<Tube> {
            std::lock_guard lock(m);
            return registered && registered->id == id ? registered : nullptr;
        };
        s.unregister_connection = [this](const std::string& conv) {
            std::lock_guard lock(m);
            unregistered.push_back(conv);
        };
        s.make_metrics_handle = [this](const std::string&, const std::string&) {
            ++handles;
            return std::shared_ptr<void>(new int(0), [this](void* p) {
                --handles;
                delete static_cast<int*>(p);
            });
        };
        s.record_ice_gathering_start = [this](const std::string& c, double ms) {
            std::lock_guard lock(m);
            gathering_start.emplace_back(c, ms);
        };
        s.record_ice_gathering_complete = [this](const std::string& c, double ms) {
            std::lock_guard lock(m);
            gathering_complete.emplace_back(c, ms);
        };
        install_tube_services(std::move(s));
    }
    void clear() {
        std::lock_guard lock(m);
        reports.clear();
        closes.clear();
        unregistered.clear();
        gathering_start.clear();
        gathering_complete.clear();
        router_error.reset();
        registered.reset();
    }

    template <class T, class F>
    T read(F f) {
        std::lock_guard lock(m);
        return f();
    }
    std::size_t report_count() { return read<std::size_t>([&] { return reports.size(); }); }
    // Reports of one state (a late close report of an earlier tube may land too).
    std::vector<Report> reports_of(const std::string& state) {
        return read<std::vector<Report>>([&] {
            std::vector<Report> out;
            for (auto& r : reports)
                if (r.state == state) out.push_back(r);
            return out;
        });
    }
    std::size_t close_count() { return read<std::size_t>([&] { return closes.size(); }); }
};

// The process's fake neighbours, cleared and installed anew.
inline FakeNeighbours& fresh_neighbours() {
    static auto* n = new FakeNeighbours();
    n->clear();
    n->install();
    return *n;
}

// Messages of records since `mark` that name `tube_id`.
inline std::vector<std::string> tube_lines(std::size_t mark, const std::string& tube_id, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& r : logs().since(mark, needle))
        if (r.message.find(tube_id) != std::string::npos) out.push_back(r.message);
    return out;
}

inline std::shared_ptr<Tube> make_tube(std::optional<std::string> conv = "conv-1", bool server_mode = false,
                                       webrtc::SignalSender sender = nullptr,
                                       std::optional<std::string> id = std::nullopt) {
    auto r = Tube::create(server_mode, std::move(conv), std::move(sender), std::move(id), channel::Capabilities{});
    return r.ok() ? r.value() : nullptr;
}

}  // namespace nqw::tube::test
