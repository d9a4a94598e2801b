#pragma once
// The one door tests have into a channel's private state, for what no
// public operation shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/channel.hpp"

namespace nqw::channel {

struct ChannelTestAccess {
    // The settings as read, for a test to take something away before the
    // channel runs.
    static ProtocolConfig& config(Channel& ch) { return ch.config_; }

    // The closing flag as something inside the channel sets it, without the
    // close a request would send.
    static void mark_closing(Channel& ch) { ch.closing_.set(); }
    static bool is_closing(const Channel& ch) { return ch.closing_.is_set(); }
    static bool closed_unexpectedly(const Channel& ch) { return ch.unexpected_close_->load(); }
    static bool pipe_opened(const Channel& ch) { return ch.pipe_open_->is_set(); }
    // The exit latch the guacd keep-alive and the local listener watch.
    static bool exiting(const Channel& ch) { return ch.should_exit_->is_set(); }

    // One of the channel's own guacd parameters, as configured.
    static std::optional<std::string> guacd_param(const Channel& ch, const std::string& key) {
        std::lock_guard lock(ch.guacd_params_->m);
        auto it = ch.guacd_params_->map.find(key);
        if (it == ch.guacd_params_->map.end()) return std::nullopt;
        return it->second;
    }

    // What the channel sends and holds that production code never asks of
    // it from outside: a test drives and reads the channel through these.
    static asio::awaitable<Status> send_control_message(Channel& ch, ControlMessage type,
                                                        std::span<const std::uint8_t> data) {
        return ch.send_control_message(type, data);
    }
    static asio::awaitable<Status> send_data_frame(Channel& ch, std::uint32_t conn_no,
                                                   std::span<const std::uint8_t> data) {
        return ch.send_data_frame(conn_no, data);
    }
    static void install_sender(Channel& ch, std::shared_ptr<FrameSender> sender) { ch.install_sender(std::move(sender)); }
    static core::QueueTx<ServerRegistration> registration_tx(const Channel& ch) { return ch.registration_tx(); }
    static std::vector<std::uint32_t> connection_numbers(const Channel& ch) { return ch.connection_numbers(); }
    static bool add_connection(Channel& ch, std::uint32_t conn_no, std::shared_ptr<Conn> conn) {
        return ch.add_connection(conn_no, std::move(conn));
    }
    static std::optional<std::uint32_t> primary_guacd(const Channel& ch) { return ch.primary_guacd(); }

    // Whether a built-in handler session of `conn_no` still takes input.
    static bool has_handler_sender(Channel& ch, std::uint32_t conn_no) {
        std::lock_guard lock(ch.handler_senders_m_);
        return ch.handler_senders_.count(conn_no) != 0;
    }
};

}  // namespace nqw::channel
