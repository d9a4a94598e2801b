/*
 * Tries to swap the credentials in a connection's launch URL for a token. The URL is split, a
 * staging address is derived from its origin, and the credentials are posted there while the
 * coroutine is suspended. "url" is rewritten only when a token comes back; every other outcome is
 * logged and leaves the parameters as they were, so the connection can go on with the original
 * URL.
 */
#include "channel/connect_as/credentials_handoff.hpp"

#include "channel/connect_as/credentials_url.hpp"
#include "channel/connect_as/handoff.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kCredentialsHandoffTarget = "norvel_qel_webrtc::channel::connect_as";
}

asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id, std::chrono::milliseconds timeout) {
    // The time-out is the one option set here, so ca_file stays empty.
    HandoffOptions options;
    options.timeout = timeout;
    co_await stage_credentials_handoff(params, std::move(channel_id), std::move(conversation_id), std::move(options));
}

// Holds `params` by reference across the wait and writes to it afterwards, so the caller must keep
// the map alive until the coroutine ends.
asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id, HandoffOptions options) {
    auto url_it = params.find("url");
    // The auth key acts as a switch here: its presence is tested, its value is not read.
    if (url_it == params.end() || !params.count("norveldb_url_auth_key")) co_return;
    const std::string url = url_it->second;
    auto parts = split_credentials_url(url);
    if (!parts) co_return;
    auto staging = handoff_staging_url(url);
    if (!staging) co_return;
    const auto& cid = channel_id;
    const auto& conv = conversation_id;

    HandoffOutcome r = co_await post_handoff_async(*staging, parts->credentials, options);
    switch (r.kind) {
        case HandoffOutcome::Kind::RequestError:
            NQW_WARN(kCredentialsHandoffTarget,
                     "NorvelDB handoff staging failed ({}); using ?credentials= URL (channel_id: {}, conversation_id: {})",
                     r.error_kind, cid, conv);
            break;
        case HandoffOutcome::Kind::HttpStatus:
            // These two statuses are taken to mean that the endpoint does not exist, hence the
            // milder log level.
            if (r.status == 404 || r.status == 405)
                NQW_INFO(kCredentialsHandoffTarget,
                         "NorvelDB build does not support handoff ({}); using ?credentials= URL (channel_id: {}, "
                         "conversation_id: {})",
                         r.status, cid, conv);
            else
                NQW_WARN(kCredentialsHandoffTarget,
                         "NorvelDB handoff staging returned HTTP {}; using ?credentials= URL (channel_id: {}, "
                         "conversation_id: {})",
                         r.status, cid, conv);
            break;
        case HandoffOutcome::Kind::NoToken:
            NQW_WARN(kCredentialsHandoffTarget,
                     "NorvelDB handoff staging response carried no token; using ?credentials= URL (channel_id: {}, "
                     "conversation_id: {})",
                     cid, conv);
            break;
        case HandoffOutcome::Kind::Token:
            NQW_DEBUG(kCredentialsHandoffTarget, "NorvelDB credentials staged via handoff (channel_id: {}, conversation_id: {})", cid,
                      conv);
            // The token must go into the URL before it is wiped. The other query pairs follow it
            // in their old order.
            params["url"] = build_handoff_url(parts->base, r.token, parts->others);
            wipe_string(r.token);
            break;
    }
}

}  // namespace nqw::channel
