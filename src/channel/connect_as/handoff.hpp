#pragma once
// The credentials staging request of the database web client: one POST of
// {"credentials": ...} whose answer may carry a short-lived token. The
// request carries credentials, so it only goes out over https with
// certificate checks (plain http only to a loopback origin) and never
// follows redirects.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace nqw::channel {

struct HandoffOptions {
    std::chrono::milliseconds timeout{5000};
    // Extra CA bundle to trust besides the system store (PEM file).
    std::optional<std::string> ca_file;
};

struct HandoffOutcome {
    enum class Kind { RequestError, HttpStatus, Token, NoToken };
    Kind kind = Kind::RequestError;
    std::string error_kind;  // RequestError: "timeout", "connect" or "request"
    std::string detail;      // RequestError: the client's own text
    long status = 0;         // HttpStatus, Token, NoToken
    std::string token;       // Token
};

// True when `url` may carry credentials: https, or http to 127.0.0.0/8, ::1 or localhost.
bool handoff_url_allowed(const std::string& url);

// Blocking; use post_handoff_async from a task.
HandoffOutcome post_handoff(const std::string& staging_url, const std::string& credentials,
                            const HandoffOptions& options);

// Runs the request on a thread of its own and resumes the caller when it ends.
asio::awaitable<HandoffOutcome> post_handoff_async(std::string staging_url, std::string credentials,
                                                   HandoffOptions options);

}  // namespace nqw::channel

