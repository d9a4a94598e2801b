// Adapters from the registry's tubes to what the collector's sweep reads.
#include "registry/registry_sweeper.hpp"

#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"
#include "webrtc/peer_watch_tasks.hpp"

namespace nqw::registry {
namespace {

class SweptRegistryTube final : public metrics::SweptTube {
public:
    explicit SweptRegistryTube(TubePtr tube) : tube_(std::move(tube)) {}

    std::string id() const override { return tube_->id; }
    std::optional<std::string> conversation_id() const override { return tube_->conversation_id; }
    asio::awaitable<bool> has_channels() override { co_return tube_->has_channels(); }
    asio::awaitable<bool> is_empty_and_terminal() override { co_return tube_->is_empty_and_terminal(); }
    bool is_inactive_for(std::chrono::milliseconds d) const override { return tube_->is_inactive_for(d); }
    asio::awaitable<std::optional<webrtc::stack::PeerConnectionState>> get_connection_state() override {
        co_return tube_->get_connection_state();
    }
    asio::awaitable<Result<webrtc::stack::RTCStatsReport>> get_connection_stats() override {
        auto pc = tube_->peer_connection();
        if (!pc || !pc->peer_connection())
            co_return Result<webrtc::stack::RTCStatsReport>::err("No peer connection available for stats");
        // The peer connection's statistics task polls at the same period:
        // a report it took within half a period serves here too.
        auto op = pc->peer_connection()->get_shared_stats_report(
            webrtc::stack::PeerConnection::StatsReader::Collector, webrtc::kStatsPollInterval / 2);
        auto shared = co_await std::move(op);
        co_return std::move(shared.report);
    }

private:
    TubePtr tube_;
};

class RegistrySweeper final : public metrics::TubeSweeper {
public:
    explicit RegistrySweeper(TubeRegistry& registry) : registry_(registry) {}

    std::vector<std::string> tube_ids() override {
        std::vector<std::string> ids;
        for (auto& [id, tube] : registry_.tubes().snapshot()) ids.push_back(id);
        return ids;
    }
    std::shared_ptr<metrics::SweptTube> find_tube(const std::string& tube_id) override {
        auto tube = registry_.get_tube_by_id(tube_id);
        if (!tube) return nullptr;
        return std::make_shared<SweptRegistryTube>(std::move(tube));
    }
    asio::awaitable<Status> close_tube(const std::string& tube_id) override {
        auto op = registry_.close_tube_via_actor(tube_id, CloseConnectionReason::Timeout);
        co_return co_await std::move(op);
    }

private:
    // The process-wide registry is never released.
    TubeRegistry& registry_;
};

}  // namespace

std::shared_ptr<metrics::TubeSweeper> make_registry_sweeper(TubeRegistry& registry) {
    return std::make_shared<RegistrySweeper>(registry);
}

}  // namespace nqw::registry
