/*
 * Turns the TURN switches into a server list, then drives a real local peer connection against the
 * relay host to see which candidates it gathers. The flags feed both ice_configuration_check,
 * which only formats URLs, and peer_connection_probe, which picks credentials, creates the
 * connection and a data channel, and passes control to offer_and_gather. A ProbeState handed along
 * by reference collects the details and the verdict, and gathering_outcome derives that verdict
 * from the candidate counts. No remote description is ever set, so the probe judges gathering and
 * not a finished connection.
 */
#include "connectivity/ice_probe.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connectivity/relay_host.hpp"
#include "connectivity/sdp_candidates.hpp"
#include "core/logger.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/reliable_data_channel.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::connectivity {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace stack = webrtc::stack;

constexpr auto kGatheringBound = 10s;
constexpr auto kGatheringPoll = 100ms;
constexpr std::uint64_t kRouterCredentialLifetimeS = 3600;
constexpr std::string_view kTestModeQzvConfig = "TEST_MODE_QZV_CONFIG";

std::string stun_url(const std::string& host) { return fmt::format("stun:{}:{}", url_host(host), kRelayPort); }
std::string turn_url(const std::string& host) { return fmt::format("turn:{}:{}", url_host(host), kRelayPort); }
std::string turns_url(const std::string& host) { return fmt::format("turns:{}:{}", url_host(host), kRelayTlsPort); }

// Reads a counter leniently: a missing key, a non-integer or a negative number counts as 0, so 7
// gives 7 and -3 gives 0. The unsigned case is tested first because is_number_integer is also true
// for unsigned values, and reading those as int64 could turn a very large one negative.
std::uint64_t count_of(const json& details, const char* key) {
    auto it = details.find(key);
    if (it == details.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Polls the gathering state; ends once it is complete. Unbounded: the caller bounds it.
asio::awaitable<void> wait_for_ice_gathering(stack::PeerConnection& pc) {
    auto state = pc.ice_gathering_state();
    NQW_DEBUG(kTarget, "Initial ICE gathering state: {}", stack::ice_gathering_state_name(state));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A connection that is already complete skips the loop without sleeping. Otherwise completion
    // is noticed up to one poll interval late, which also shows in the measured gathering time.
    while (state != stack::IceGatheringState::Complete) {
        timer.expires_after(kGatheringPoll);
        co_await timer.async_wait(asio::use_awaitable);
        auto now = pc.ice_gathering_state();
        if (now != state) {
            NQW_DEBUG(kTarget, "ICE gathering state changed: {} -> {}", stack::ice_gathering_state_name(state),
                      stack::ice_gathering_state_name(now));
            state = now;
        }
    }
    NQW_DEBUG(kTarget, "ICE gathering completed");
}

// What the probe has found so far: its success only ever turns false.
struct ProbeState {
    bool success = true;
    std::string message;
    json details = json::object();
    // A later call replaces the message of an earlier one, while success stays false.
    void fail(std::string m) {
        success = false;
        message = std::move(m);
    }
};

// Offer, local description, the bounded gathering wait and the analysis of
// what was gathered.
asio::awaitable<void> offer_and_gather(stack::PeerConnection& pc, ProbeState& state, bool use_turn,
                                       bool relay_credentials) {
    json& details = state.details;
    auto offer = co_await pc.create_offer();
    // This failure and the next one end the probe early but still leave a record: the reason goes
    // into both the message and a key of its own in details, and peer_connection_probe goes on to
    // close the connection.
    if (!offer) {
        auto err = offer.error().to_string();
        state.fail(fmt::format("Failed to create offer: {}", err));
        details["create_offer_error"] = err;
        co_return;
    }
    if (auto set = co_await pc.set_local_description(stack::SdpType::Offer, offer.value()); !set) {
        auto err = set.error().to_string();
        state.fail(fmt::format("Failed to set local description: {}", err));
        details["set_local_description_error"] = err;
        co_return;
    }
    NQW_DEBUG(kTarget, "Set local description, starting ICE candidate gathering");
    details["offer_created"] = true;
    auto wait_start = Clock::now();
    // True when gathering completed within the bound. The polling coroutine holds pc by reference,
    // so the caller must keep the connection alive across this wait, which peer_connection_probe
    // does with its shared_ptr.
    bool completed = co_await webrtc::with_timeout(wait_for_ice_gathering(pc), kGatheringBound);
    details["ice_gathering_duration_ms"] = elapsed_ms(wait_start);
    if (completed) {
        NQW_DEBUG(kTarget, "ICE gathering completed successfully");
        details["ice_gathering_completed"] = true;
    } else {
        NQW_WARN(kTarget, "ICE gathering timed out after {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(kGatheringBound).count());
        details["ice_gathering_completed"] = false;
        details["ice_gathering_timeout"] = true;
    }
    // Read again after the wait because the offer was made before gathering began. A timeout does
    // not stop here: the candidates collected so far are still analysed.
    auto local = pc.local_description();
    if (!local) {
        state.fail(completed ? "ICE gathering completed but no local description available"
                             : "ICE gathering timed out and no local description available");
        co_return;
    }
    json analysis = analyze_sdp_candidates(local->sdp, relay_credentials);
    // The analysis is merged flat into details and overwrites equal keys. It has to happen before
    // the counts below are read from there.
    for (auto& [k, v] : analysis.items()) details[k] = std::move(v);
    auto o = gathering_outcome(completed, use_turn, relay_credentials, count_of(details, "total_candidates_count"),
                               count_of(details, "relay_candidates_count"));
    // The outcome can lower success but not raise it, while its message is taken in either case.
    if (!o.success) state.success = false;
    state.message = std::move(o.message);
}

struct Credentials {
    std::string username, password;
};

// The router's credentials when it is configured and answers well, else
// the passed ones; nullopt when neither exists.
asio::awaitable<std::optional<Credentials>> choose_credentials(const ConnectivityInputs& in,
                                                               const RelayCredentialsFetcher& fetch) {
    const auto& qzv = in.qzv_config;
    // The router is asked only if the config is non-empty, a client version is present, the config
    // does not begin with the test-mode prefix and the fetcher is not an empty std::function. If
    // one condition fails, the passed credentials are tried directly.
    if (qzv && !qzv->empty() && in.client_version && !qzv->starts_with(kTestModeQzvConfig) && fetch) {
        NQW_DEBUG(kTarget, "Fetching TURN credentials from QZV router with 1h TTL");
        auto reply = co_await fetch(*qzv, *in.client_version, kRouterCredentialLifetimeS);
        if (!reply) {
            NQW_WARN(kTarget, "Failed to get router credentials: {}, checking for passed credentials", reply.message());
        } else {
            NQW_DEBUG(kTarget, "Successfully fetched TURN credentials from router");
            const json& r = reply.value();
            // The TTL is only logged and has no say in whether the credentials are accepted. A
            // negative value is treated as absent, since reading it as unsigned would turn it into
            // a huge number; 7200 is logged as 2.0h.
            auto ttl = r.is_object() ? r.find("ttl") : r.end();
            if (r.is_object() && ttl != r.end() && ttl->is_number_integer() &&
                (ttl->is_number_unsigned() || ttl->get<std::int64_t>() >= 0)) {
                auto s = ttl->get<std::uint64_t>();
                NQW_DEBUG(kTarget, "Router returned TURN TTL: {}s ({:.1f}h)", s, static_cast<double>(s) / 3600.0);
            } else {
                NQW_DEBUG(kTarget, "No TTL in router response");
            }
            // Both fields must be strings. A reply with only a username falls through to the
            // passed credentials rather than being used in part.
            if (r.is_object() && r.contains("username") && r["username"].is_string() && r.contains("password") &&
                r["password"].is_string()) {
                NQW_DEBUG(kTarget, "Using router TURN credentials for test");
                co_return Credentials{r["username"].get<std::string>(), r["password"].get<std::string>()};
            }
            NQW_WARN(kTarget, "Invalid router credentials format, checking for passed credentials");
        }
    }
    // Both halves are required; a username without a password counts as no credentials.
    if (in.username && in.password) {
        NQW_DEBUG(kTarget, "Using passed TURN credentials for test");
        co_return Credentials{*in.username, *in.password};
    }
    co_return std::nullopt;
}

}  // namespace

// Only a real JSON boolean that differs from the default changes a flag. The string "false" or the
// number 0 leaves use_turn on, and a missing key keeps its default.
TurnFlags turn_flags(const SettingsMap& settings) {
    TurnFlags f;
    auto u = settings.find("use_turn");
    if (u != settings.end() && u->second.is_boolean() && !u->second.get<bool>()) f.use_turn = false;
    auto t = settings.find("turn_only");
    if (t != settings.end() && t->second.is_boolean() && t->second.get<bool>()) f.turn_only = true;
    return f;
}

json ice_configuration_check(const std::string& host, const TurnFlags& flags) {
    NQW_INFO(kTarget, "Step 5: Testing WebRTC ICE configuration");
    auto start = Clock::now();
    json urls = json::array();
    // The switches act independently. The defaults give three URLs (stun, turn, turns), turn_only
    // gives two, and use_turn off gives one; use_turn off together with turn_only gives an empty
    // list.
    if (!flags.turn_only) urls.push_back(stun_url(host));
    if (flags.use_turn) {
        urls.push_back(turn_url(host));
        urls.push_back(turns_url(host));
    }
    json r = json::object();
    // Success is fixed because this check builds strings and contacts no server.
    r["success"] = true;
    r["duration_ms"] = elapsed_ms(start);
    r["use_turn"] = flags.use_turn;
    r["turn_only"] = flags.turn_only;
    r["server_count"] = urls.size();
    r["message"] = fmt::format("Generated ICE configuration with {} servers", urls.size());
    // Comes last because the count and the message above still need the size of urls, which this
    // move empties.
    r["ice_servers"] = std::move(urls);
    return r;
}

// Once gathering completed, relay candidates decide if TURN is in use with credentials; otherwise
// the total does. With 5 candidates and 0 relays, a completed run with credentials fails, while
// the same counts without credentials succeed. After a timeout those counts succeed either way,
// and only a total of 0 fails.
ProbeOutcome gathering_outcome(bool completed, bool use_turn, bool relay_credentials, std::uint64_t total,
                               std::uint64_t relay) {
    if (completed) {
        if (use_turn && relay_credentials) {
            if (relay > 0)
                return {true, fmt::format("WebRTC peer connection successful with {} TURN relay candidates gathered",
                                          relay)};
            return {false, "TURN server configured but no relay candidates were gathered - TURN server may not be "
                           "working"};
        }
        if (total > 0) return {true, fmt::format("WebRTC peer connection successful with {} ICE candidates gathered", total)};
        return {false, "No ICE candidates were gathered - network connectivity issues"};
    }
    if (total == 0) return {false, "ICE gathering timed out with no candidates collected"};
    // Still a success (the candidates show a usable path), but the message
    // must not hide a relay that never answered.
    if (use_turn && relay_credentials && relay == 0)
        return {true, fmt::format("ICE gathering timed out but {} candidates were collected (no relay candidates "
                                  "were gathered - TURN server may not be working)",
                                  total)};
    return {true, fmt::format("ICE gathering timed out but {} candidates were collected", total)};
}

asio::awaitable<Result<PeerProbeResult>> peer_connection_probe(const ConnectivityInputs& in, const TurnFlags& flags,
                                                               const RelayCredentialsFetcher& fetch) {
    NQW_INFO(kTarget, "Step 6: Testing WebRTC peer connection creation");
    auto start = Clock::now();
    const std::string& host = in.vrelay_server;
    stack::RtcConfiguration config;
    if (!flags.turn_only) config.servers.push_back({{stun_url(host)}, "", "", false});
    PeerProbeResult out;
    if (flags.use_turn) {
        auto creds = co_await choose_credentials(in, fetch);
        // Returns before a peer connection exists, so there is nothing to close. This is the only
        // path here that yields an Error instead of a record.
        if (!creds) co_return Error{kMissingCredentialsError};
        // Unlike ice_configuration_check, which also lists a turns URL, the live connection is
        // given only the turn URL.
        config.servers.push_back({{turn_url(host)}, std::move(creds->username), std::move(creds->password), false});
        out.relay_credentials = true;
    }
    config.ice_transport_policy = flags.turn_only ? stack::IceTransportPolicy::Relay : stack::IceTransportPolicy::All;

    auto api = webrtc::IsolatedWebRTCApi::create("connectivity-test", std::nullopt);
    auto created = co_await api->create_peer_connection(std::move(config));
    // A creation failure becomes a failed record, so the caller can still build its report. This
    // record carries "error" and has no "details".
    if (!created) {
        auto err = created.error().to_string();
        json r = json::object();
        r["success"] = false;
        r["duration_ms"] = elapsed_ms(start);
        r["error"] = err;
        r["message"] = fmt::format("Failed to create WebRTC peer connection: {}", err);
        out.record = std::move(r);
        co_return out;
    }
    std::shared_ptr<stack::PeerConnection> pc = std::move(created.value());
    ProbeState state;
    // The channel has to exist before the offer. An offer without media or a data channel has no
    // section to attach ICE to, so no candidates would be gathered.
    auto dc = webrtc::create_reliable_data_channel(*pc, "test-connectivity");
    std::shared_ptr<stack::DataChannel> channel;
    if (!dc) {
        auto err = dc.error().to_string();
        state.fail(fmt::format("Peer connection created but data channel failed: {}", err));
        state.details["data_channel_created"] = false;
        state.details["data_channel_error"] = err;
    } else {
        channel = std::move(dc.value());
        state.details["data_channel_created"] = true;
        co_await offer_and_gather(*pc, state, flags.use_turn, out.relay_credentials);
    }
    channel.reset();
    // Both final states are read before close(), which would itself change the connection state
    // they report.
    state.details["final_ice_gathering_state"] = stack::ice_gathering_state_name(pc->ice_gathering_state());
    state.details["final_connection_state"] = stack::peer_connection_state_name(pc->connection_state());
    json r = json::object();
    r["success"] = state.success;
    r["duration_ms"] = elapsed_ms(start);
    r["message"] = std::move(state.message);
    r["details"] = std::move(state.details);
    out.record = std::move(r);
    // The record is already complete at this point, so closing cannot alter the result or its
    // duration.
    co_await pc->close();
    pc.reset();
    co_return out;
}

}  // namespace nqw::connectivity
