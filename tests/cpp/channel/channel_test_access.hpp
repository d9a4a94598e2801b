#pragma once
// The one door tests have into a channel's private state, for what no
// public operation shows.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "channel/channel.hpp"

namespace nqw::channel {

struct ChannelTestAccess {
    // The settings as read, for a test to take something away before the
    // channel runs.
    static ProtocolConfig& config(Channel& ch) { return ch.config_; }

    // Whether a built-in handler session of `conn_no` still takes input.
    static bool has_handler_sender(Channel& ch, std::uint32_t conn_no) {
        std::lock_guard lock(ch.handler_senders_m_);
        return ch.handler_senders_.count(conn_no) != 0;
    }
};

}  // namespace nqw::channel
