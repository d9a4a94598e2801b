#pragma once
// The one door tests have into a channel's private state, for what no
// public operation shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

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

    // A connection as the channel holds it, for a test to put it in a state.
    static std::shared_ptr<Conn> connection(Channel& ch, std::uint32_t conn_no) { return ch.conns_->get(conn_no); }

    // Whether a built-in handler session of `conn_no` still takes input.
    static bool has_handler_sender(Channel& ch, std::uint32_t conn_no) {
        std::lock_guard lock(ch.handler_senders_m_);
        return ch.handler_senders_.count(conn_no) != 0;
    }
};

}  // namespace nqw::channel
