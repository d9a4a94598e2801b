#pragma once
// Hands the database web client's credentials value to the web client over
// HTTP; when it answers with a token, the launch URL carries the token
// instead of the credentials.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "channel/connect_as/connect_as.hpp"
#include "channel/connect_as/handoff.hpp"

namespace nqw::channel {

// The handoff step for one connection's parameters: may replace "url" in
// `params`. Never fails; the HTTP exchange (https, or plain http to a
// loopback origin only) runs on a thread of its own so the runtime's
// workers are not held.
asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id, HandoffOptions options);
asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace nqw::channel
