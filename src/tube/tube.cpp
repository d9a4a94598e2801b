#include "tube/tube.hpp"

#include <exception>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/uuid.hpp"
#include "webrtc/offer_answer.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

Result<std::shared_ptr<Tube>> Tube::create(bool is_server_mode, std::optional<std::string> conversation_id,
                                           webrtc::SignalSender signal_sender, std::optional<std::string> tube_id,
                                           channel::Capabilities capabilities) {
    std::string id;
    if (tube_id) {
        id = std::move(*tube_id);
    } else {
        try {
            id = core::new_uuid_v4();
        } catch (const std::exception& e) {
            return Result<std::shared_ptr<Tube>>::err(fmt::format("Failed to generate tube id: {}", e.what()));
        }
    }
    auto tube = std::make_shared<Tube>(Token{}, std::move(id), std::move(conversation_id), std::move(signal_sender),
                                       capabilities, is_server_mode);
    if (tube->conversation_id)
        tube->metrics_handle_.store(tube_services().make_metrics_handle(*tube->conversation_id, tube->id));
    return tube;
}

Tube::Tube(Token, std::string id_, std::optional<std::string> conversation_id_, webrtc::SignalSender signal_sender_arg,
           channel::Capabilities capabilities_, bool is_server_mode_)
    : id(std::move(id_)),
      conversation_id(std::move(conversation_id_)),
      capabilities(capabilities_),
      is_server_mode(is_server_mode_),
      runtime_(core::get_runtime()),
      signal_sender_(std::move(signal_sender_arg)) {
    auto [tx, rx] = core::make_queue<SpawnedTaskDone>();
    spawned_task_tx_ = std::move(tx);
    spawned_task_rx_.store(std::move(rx));
}

Tube::~Tube() {
    // Runs on whatever thread drops the last handle: only non-blocking
    // attempts, a busy cell is skipped.
    signal_sender_.try_with([](webrtc::SignalSender& s) { s = nullptr; });
    metrics_handle_.try_with([](std::shared_ptr<void>& h) { h.reset(); });
    keepalive_task_.try_with([](std::optional<core::TaskHandle>& t) {
        if (t) t->abort();
        t.reset();
    });
    channel_shutdown_notifiers_.try_with([](std::map<std::string, std::shared_ptr<core::Latch>>& m) {
        for (auto& [name, n] : m)
            if (n) n->set();
        m.clear();
    });
    active_channels_.try_with([](std::map<std::string, ChannelMetadata>& m) { m.clear(); });
}

asio::any_io_executor Tube::executor() const { return runtime_->executor(); }

const std::string& Tube::conversation_or_dash() const { return webrtc::or_dash(conversation_id); }

void Tube::adopt_client_version(const std::string& version) {
    client_version_.with([&](std::optional<std::string>& v) {
        if (!v) v = version;
    });
}

void Tube::set_video_output(std::shared_ptr<webrtc::VideoOutput> output) {
    video_output_.store(std::move(output));
    NQW_DEBUG(kTubeTarget, "Video output set for tube {} (conversation_id: {})", id, conversation_or_dash());
}

asio::awaitable<void> Tube::mark_channels_connection_lost() {
    auto self = shared_from_this();
    auto cells = self->channel_close_reasons_.load();
    for (auto& [label, cell] : cells) {
        if (!cell) continue;
        const bool marked = cell->update([](std::optional<CloseConnectionReason>& r) {
            if (r && is_critical(*r)) return false;
            r = CloseConnectionReason::ConnectionLost;
            return true;
        });
        if (marked)
            NQW_DEBUG(kTubeTarget, "Tube {}: marked channel {} ConnectionLost for ICE restart (conversation_id: {})",
                      self->id, label, self->conversation_or_dash());
    }
    co_return;
}

asio::awaitable<void> Tube::set_python_handler_tx(channel::HandlerEventTx tx) {
    auto self = shared_from_this();
    // The previous sender is dropped outside the lock.
    auto previous = self->python_handler_tx_.exchange(std::optional<channel::HandlerEventTx>(std::move(tx)));
    NQW_DEBUG(kTubeTarget, "Python handler tx set for tube {} (conversation_id: {})", self->id,
              self->conversation_or_dash());
    co_return;
}

std::optional<std::shared_ptr<WebRTCDataChannel>> Tube::get_data_channel(const std::string& name) const {
    const std::string& own = conversation_id ? *conversation_id : id;
    return data_channels_.with([&](const auto& map) -> std::optional<std::shared_ptr<WebRTCDataChannel>> {
        auto key = resolve_channel_key(map, name, own);
        if (!key) return std::nullopt;
        return map.at(*key);
    });
}

bool Tube::has_channels() const {
    return active_channels_.with([](const auto& m) { return !m.empty(); });
}

bool Tube::is_empty_and_terminal() const {
    if (has_channels()) return false;
    const TubeStatus s = status_.load();
    return s == TubeStatus::Failed || s == TubeStatus::Closed || s == TubeStatus::Disconnected;
}

bool Tube::is_inactive_for(std::chrono::milliseconds d) const {
    auto pc = peer_connection_.load();
    if (!pc) return false;
    const std::uint64_t last = pc->last_activity_ms();
    const std::uint64_t now = core::monotonic_ms();
    const std::uint64_t elapsed = now > last ? now - last : 0;
    return elapsed > static_cast<std::uint64_t>(d.count());
}

std::optional<webrtc::stack::PeerConnectionState> Tube::get_connection_state() const {
    auto pc = peer_connection_.load();
    if (!pc || !pc->peer_connection()) return std::nullopt;
    return pc->peer_connection()->connection_state();
}

asio::awaitable<Result<webrtc::stack::StatsReport>> Tube::get_connection_stats() {
    auto pc = peer_connection_.load();
    if (!pc || !pc->peer_connection())
        co_return Result<webrtc::stack::StatsReport>::err("No peer connection available for stats");
    auto op = pc->peer_connection()->get_stats();
    auto report = co_await std::move(op);
    co_return report;
}

bool Tube::activate_unless_ready() {
    return status_.with([](TubeStatus& s) {
        if (s == TubeStatus::Ready) return false;
        s = TubeStatus::Active;
        return true;
    });
}

std::vector<std::string> Tube::registered_channel_labels() const {
    return active_channels_.with([](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [label, _] : m) out.push_back(label);
        return out;
    });
}

std::vector<std::string> Tube::data_channel_labels() const {
    return data_channels_.with([](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [label, _] : m) out.push_back(label);
        return out;
    });
}

asio::awaitable<Result<std::string>> Tube::create_offer_or_answer(bool is_offer) {
    auto op = webrtc::create_offer_or_answer(peer_connection_.load(), is_offer);
    co_return co_await std::move(op);
}

std::optional<std::string> Tube::resolve_channel_label(const std::string& label) const {
    if (label == kControlChannelLabel) return conversation_id;
    return label;
}

std::optional<std::string> resolve_channel_key(const std::map<std::string, std::shared_ptr<WebRTCDataChannel>>& map,
                                               const std::string& name, const std::string& own_conversation_id) {
    if (!map.empty() && map.count(name)) return name;
    if (name != own_conversation_id) return std::nullopt;
    if (map.count(std::string(kControlChannelLabel))) return std::string(kControlChannelLabel);
    return std::nullopt;
}

std::vector<std::string> extract_candidate_lines(const std::string& sdp) {
    std::vector<std::string> types;
    std::size_t pos = 0;
    while (pos <= sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = sdp.size();
        std::string_view line(sdp.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 12 && line.substr(0, 12) == "a=candidate:") {
            std::vector<std::string_view> tokens;
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                std::size_t j = i;
                while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
                if (j > i) tokens.push_back(line.substr(i, j - i));
                i = j;
            }
            if (tokens.size() > 7) types.emplace_back(tokens[7]);
        }
        if (last) break;
        pos = end + 1;
    }
    return types;
}

}  // namespace nqw::tube
