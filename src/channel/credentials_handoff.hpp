#pragma once
// Hands the database web client's credentials value to the web client over
// HTTP; when it answers with a token, the launch URL carries the token
// instead of the credentials.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "channel/connect_as.hpp"

namespace nqw::channel {

struct HttpPostResult {
    enum class Kind { Response, Timeout, Connect, Request };
    Kind kind = Kind::Request;
    long status = 0;
    std::string body;
};

// True for an origin the handoff may use: https anywhere, plain http only
// to a loopback host (the credentials travel in the body).
bool handoff_origin_allowed(std::string_view url);

// Blocking POST of a JSON body: no redirects, certificates checked, the
// whole exchange bounded by `timeout`. Call it off the runtime's threads.
HttpPostResult http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);

// The handoff step for one connection's parameters: may replace "url" in
// `params`. Never fails; the HTTP exchange runs on a thread of its own so
// the runtime's workers are not held.
asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace nqw::channel
