#include <algorithm>

#include "tube/tube.hpp"

namespace nqw::tube {

DataChannelAdmission Tube::admit_data_channel(const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc,
                                              std::size_t cap) {
    return data_channels_.with([&](DataChannelMap& m) {
        if (m.count(label)) return DataChannelAdmission::Duplicate;
        if (m.size() >= cap) return DataChannelAdmission::Full;
        m.emplace(label, dc);
        return DataChannelAdmission::Added;
    });
}

void Tube::drop_data_channel(const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc) {
    data_channels_.with([&](DataChannelMap& m) {
        auto it = m.find(label);
        if (it != m.end() && it->second == dc) m.erase(it);
    });
}

bool Tube::all_data_channels_closed() const {
    return data_channels_.with([](const DataChannelMap& m) {
        if (m.empty()) return false;
        return std::all_of(m.begin(), m.end(), [](const auto& e) {
            return e.second && e.second->ready_state() == channel::PipeState::Closed;
        });
    });
}

void Tube::clear_control_channel(const std::shared_ptr<WebRTCDataChannel>& dc) {
    control_channel_.with([&](std::shared_ptr<WebRTCDataChannel>& c) {
        if (c == dc) c.reset();
    });
}

void Tube::register_channel_metadata(const std::string& name, ChannelMetadata meta) {
    active_channels_.with([&](auto& m) { m.insert_or_assign(name, std::move(meta)); });
}

std::optional<ChannelMetadata> Tube::channel_metadata(const std::string& name) const {
    return active_channels_.with([&](const auto& m) -> std::optional<ChannelMetadata> {
        auto it = m.find(name);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}

std::size_t Tube::registered_channel_count() const {
    return active_channels_.with([](const auto& m) { return m.size(); });
}

std::pair<std::vector<std::string>, std::size_t> Tube::registered_callback_tokens() const {
    return active_channels_.with([](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [_, meta] : m)
            if (meta.callback_token) out.push_back(*meta.callback_token);
        return std::pair{std::move(out), m.size()};
    });
}

bool Tube::holds_channel(const std::string& name) const {
    const bool registered = active_channels_.with([&](const auto& m) { return m.count(name) != 0; });
    if (registered) return true;
    return data_channels_.with([&](const auto& m) { return m.count(name) != 0; });
}

void Tube::keep_channel_shutdown(const std::string& name, std::shared_ptr<core::Latch> shutdown) {
    channel_shutdown_notifiers_.with([&](auto& m) { m.insert_or_assign(name, std::move(shutdown)); });
}

void Tube::keep_channel_run(const std::string& name, channel::Channel& ch,
                            std::shared_ptr<channel::CloseReasonCell> close_reason) {
    channel_close_reasons_.with([&](auto& m) { m.insert_or_assign(name, std::move(close_reason)); });
    channel_runs_.with([&](auto& m) { m.insert_or_assign(name, ch.weak_from_this()); });
}

void Tube::forget_channel(const std::string& name) {
    channel_shutdown_notifiers_.with([&](auto& m) { m.erase(name); });
    active_channels_.with([&](auto& m) { m.erase(name); });
    channel_close_reasons_.with([&](auto& m) { m.erase(name); });
}

}  // namespace nqw::tube
