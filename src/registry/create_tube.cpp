// One CreateTube command: reuse of a registered tube (a new data channel
// and channel for another conversation) or a new tube with its peer
// connection, offer (server mode) or answer (client mode).
#include <openssl/crypto.h>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "registry/listen_address.hpp"
#include "metrics/collector.hpp"
#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "router/ice_servers.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"
#include "webrtc/sdp_markers.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::registry {
namespace {
constexpr const char* kCreateTubeTarget = "norvel_qel_webrtc::tube_registry";
// The most a video tube's far end should spend on it, announced in the answer.
constexpr std::uint32_t kVideoBandwidthBps = 8'000'000;

// Equal texts, in time that depends on the lengths only.
bool tokens_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool any_token_matches(const std::vector<std::string>& tokens, const std::string& token) {
    bool match = false;
    for (const auto& t : tokens) match |= tokens_equal(t, token);  // no early exit
    return match;
}

const nlohmann::json* setting(const channel::SettingsMap& s, const char* key) {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
}

// A remote desktop answering an offer that asks for video; the flag's JSON
// type counts (a boolean true is not "true").
bool wants_video(const channel::SettingsMap& s, bool server_mode, const std::string& offer) {
    if (server_mode) return false;
    auto* gp = setting(s, "guacd_params");
    if (!gp || !gp->is_object() || !gp->contains("use_drelm")) return false;
    const auto& drelm = (*gp)["use_drelm"];
    if (!drelm.is_string() || drelm.get<std::string>() != "true") return false;
    auto* ct = setting(s, "conversationType");
    if (!ct || !ct->is_string()) return false;
    const auto type = ct->get<std::string>();
    if (type != "rdp" && type != "vnc" && type != "http" && type != "rbi") return false;
    return offer.find("m=video") != std::string::npos;
}

nlohmann::json settings_object(const channel::SettingsMap& s) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : s) o[k] = v;
    return o;
}

bool is_true(const channel::SettingsMap& s, const char* key) {
    auto* v = setting(s, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Checks and normalises `local_listen_addr` in place (server mode).
Status check_listen_setting(channel::SettingsMap& s) {
    auto it = s.find("local_listen_addr");
    if (it == s.end() || !it->second.is_string()) return {};
    auto parsed = checked_listen_address(it->second.get<std::string>(), is_true(s, kAllowNonLoopbackListen));
    if (!parsed.ok()) return parsed.error();
    it->second = parsed.value().to_string();
    return {};
}

std::string listen_host_and_port(const channel::SettingsMap& s, std::uint16_t port) {
    auto* v = setting(s, "local_listen_addr");
    if (v && v->is_string()) {
        auto parsed = parse_listen_address(v->get<std::string>());
        if (parsed.ok()) return parsed.value().with_port(port);
    }
    return fmt::format("{}:{}", kDefaultListenHost, port);
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
        std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

bool holds_claim(CreationProgress& p, const std::string& tube_id) {
    std::lock_guard lk(p.m);
    return p.claim && p.claim->id() == tube_id;
}

bool abandoned(CreationProgress& p) {
    std::lock_guard lk(p.m);
    return p.abandoned;
}

// A client-end tube opens its data channel and channel, then makes the offer.
asio::awaitable<CreateResult> open_and_offer(TubePtr tube, std::string tube_id, const CreateTubeRequest& req) {
    CreateResultMap result{{"tube_id", tube_id}};
    const auto& conv = req.conversation_id;
    const std::string qzv = req.qzv_config.value_or("");
    NQW_DEBUG(kCreateTubeTarget, "Server tube creating data channel locally (tube_id: {}, conversation_id: {})", tube_id,
              conv);
    auto dc_op = tube->create_data_channel(conv, qzv, req.callback_token, req.client_version);
    auto dc = co_await std::move(dc_op);
    if (!dc.ok()) co_return CreateResult(dc.error());
    auto ch_op = tube->create_channel(conv, dc.value(), std::nullopt, req.settings, req.callback_token, qzv,
                                      req.client_version, req.python_handler_tx);
    auto port = co_await std::move(ch_op);
    if (!port.ok()) co_return CreateResult(port.error());
    if (port.value()) {
        const auto addr = listen_host_and_port(req.settings, *port.value());
        result["actual_local_listen_addr"] = addr;
        NQW_DEBUG(kCreateTubeTarget, "Server tube listening on: {} (tube_id: {}, conversation_id: {})", addr, tube_id, conv);
    }
    auto sdp_op = tube->create_offer_or_answer(true);
    auto sdp = co_await std::move(sdp_op);
    if (!sdp.ok()) co_return CreateResult(sdp.error().context("Failed to create offer"));
    std::string text = std::move(sdp.value());
    webrtc::sdp_version_attribute(text);
    result["offer"] = core::encode_base64(text, core::Base64Alphabet::Standard);
    co_return CreateResult(std::move(result));
}

// A gateway-end tube answers the offer; its data channels come from the far end.
asio::awaitable<CreateResult> answer_offer(TubePtr tube, std::string tube_id, const CreateTubeRequest& req,
                                          const std::string& offer, bool video) {
    CreateResultMap result{{"tube_id", tube_id}};
    const auto& conv = req.conversation_id;
    NQW_DEBUG(kCreateTubeTarget, "Client tube will receive data channel via on_data_channel (tube_id: {}, conversation_id: {})",
              tube_id, conv);
    auto rd_op = tube::set_remote_description(tube, offer, false);
    auto rd = co_await std::move(rd_op);
    if (!rd.ok()) co_return CreateResult(rd.error().context("Failed to set remote description"));
    auto sdp_op = tube->create_offer_or_answer(false);
    auto sdp = co_await std::move(sdp_op);
    if (!sdp.ok()) co_return CreateResult(sdp.error().context("Failed to create answer"));
    std::string text = std::move(sdp.value());
    webrtc::sdp_version_attribute(text);
    text = webrtc::add_missing_mid_attributes(text);
    if (video) text = webrtc::add_video_bandwidth_attribute(text, kVideoBandwidthBps);
    result["answer"] = core::encode_base64(text, core::Base64Alphabet::Standard);
    co_return CreateResult(std::move(result));
}

}  // namespace

asio::awaitable<CreateResult> TubeRegistry::create_tube(CreateTubeRequest req,
                                                        std::shared_ptr<CreationProgress> progress) {
    if (req.tube_id) {
        if (auto existing = get_tube_by_id(*req.tube_id)) {
            auto op = reuse_tube(existing, std::move(req));
            co_return co_await std::move(op);
        }
    }
    auto op = create_new_tube(std::move(req), std::move(progress));
    co_return co_await std::move(op);
}

asio::awaitable<CreateResult> TubeRegistry::reuse_tube(TubePtr tube, CreateTubeRequest req) {
    const auto& tube_id = tube->id;
    const auto& conv = req.conversation_id;
    using tube::TubeStatus;
    const TubeStatus status = tube->get_status();
    if (tube->is_closing() || status == TubeStatus::Failed || status == TubeStatus::Closing ||
        status == TubeStatus::Closed) {
        NQW_WARN(kCreateTubeTarget, "CreateTube rejected: tube is closing or closed (tube_id: {}, conversation_id: {})", tube_id,
                 conv);
        co_return CreateResult(Error{"Cannot reuse tube " + tube_id + ": it is closing or closed"});
    }
    const auto tokens = tube::collect_callback_tokens(*tube);
    // A tube whose channels carry no token cannot vouch for any caller.
    if (!any_token_matches(tokens, req.callback_token)) {
        NQW_WARN(kCreateTubeTarget, "CreateTube rejected: callback_token does not match any existing channel on tube "
                          "(tube_id: {}, conversation_id: {})",
                 tube_id, conv);
        co_return CreateResult(Error{"Unauthorized: callback_token does not match tube " + tube_id});
    }
    NQW_INFO(kCreateTubeTarget, "Using existing tube for conversation (tube_id: {}, conversation_id: {})", tube_id, conv);
    const std::string qzv = req.qzv_config.value_or("");

    auto dc_op = tube->create_data_channel(conv, qzv, req.callback_token, req.client_version);
    auto dc = co_await std::move(dc_op);
    if (!dc.ok()) {
        NQW_WARN(kCreateTubeTarget, "Failed to create data channel on existing tube: {} (tube_id: {}, conversation_id: {})",
                 dc.message(), tube_id, conv);
        co_return CreateResult(dc.error().context("Failed to create data channel on existing tube"));
    }
    if (req.python_handler_tx) {
        auto op = tube->set_python_handler_tx(*req.python_handler_tx);
        co_await std::move(op);
    }
    auto ch_op = tube->create_channel(conv, dc.value(), std::nullopt, req.settings, req.callback_token, qzv,
                                      req.client_version, req.python_handler_tx);
    auto ch = co_await std::move(ch_op);
    if (!ch.ok()) {
        NQW_WARN(kCreateTubeTarget, "Failed to create logical channel on existing tube: {} (tube_id: {}, conversation_id: {})",
                 ch.message(), tube_id, conv);
        dc.value()->close();
        co_return CreateResult(ch.error().context("Failed to create logical channel on existing tube"));
    }
    NQW_INFO(kCreateTubeTarget, "Successfully created new channel on existing tube (tube_id: {}, conversation_id: {})", tube_id,
             conv);
    // Associated only once the channel exists: a failed reuse leaves the map as it was.
    state_->conversations.insert(conv, tube_id);
    co_return CreateResult(CreateResultMap{{"tube_id", tube_id}});
}

asio::awaitable<CreateResult> TubeRegistry::create_new_tube(CreateTubeRequest req,
                                                            std::shared_ptr<CreationProgress> progress) {
    std::string offer;
    if (req.initial_offer_sdp) {
        auto bytes = core::decode_base64(*req.initial_offer_sdp, core::Base64Alphabet::Standard);
        if (!bytes.ok()) co_return CreateResult(bytes.error().context("Failed to decode initial_offer_sdp from base64"));
        offer.assign(bytes.value().begin(), bytes.value().end());
        if (!valid_utf8(offer))
            co_return CreateResult(Error{"Failed to convert decoded initial_offer_sdp to String: invalid utf-8 sequence"});
    }
    const bool server_mode = !req.initial_offer_sdp;
    const bool video = wants_video(req.settings, server_mode, offer);
    if (server_mode) {
        auto st = check_listen_setting(req.settings);
        if (!st.ok()) co_return CreateResult(st.error());
    }

    auto made = tube::Tube::create(server_mode, req.conversation_id, req.signal_sender, req.tube_id,
                                   channel::Capabilities(req.capabilities));
    if (!made.ok()) co_return CreateResult(made.error());
    TubePtr tube = std::move(made.value());
    const std::string tube_id = tube->id;
    const auto& conv = req.conversation_id;
    if (req.python_handler_tx) {
        auto op = tube->set_python_handler_tx(*req.python_handler_tx);
        co_await std::move(op);
        NQW_DEBUG(kCreateTubeTarget, "Stored python_handler_tx on tube during creation (tube_id: {}, conversation_id: {})",
                  tube_id, conv);
    }
    const auto settings_json = settings_object(req.settings);
    auto ice_op = router::build_ice_servers(tube_id, conv, req.vrelay_server, req.qzv_config, req.client_version,
                                            settings_json);
    auto ice_servers = co_await std::move(ice_op);

    // A fresh id is claimed here, where the tube becomes visible, so that a
    // request naming it waits for this creation's end.
    if (!holds_claim(*progress, tube_id) && !claim_tube_id(tube_id, *progress))
        co_return CreateResult(Error{"Tube " + tube_id + " is being created by another request"});
    {
        std::lock_guard lk(progress->m);
        if (progress->abandoned) co_return CreateResult(Error{"Tube creation abandoned"});
        state_->tubes.insert(tube_id, tube);
        state_->conversations.insert(conv, tube_id);
        progress->registered = tube;
    }
    // The flag is the actor's: it learns of a server-mode tube by command.
    if (server_mode) push(std::make_shared<RegistryCommand>(cmd::SetServerMode{true}));

    tube::PeerConnectionRequest pc;
    pc.configuration = router::build_rtc_configuration(std::move(ice_servers), settings_json);
    pc.trickle_ice = req.trickle_ice;
    pc.turn_only = is_true(req.settings, "turn_only");
    pc.signal_sender = req.signal_sender;
    pc.qzv_config = req.qzv_config.value_or("");
    pc.client_version = req.client_version;
    pc.callback_token = req.callback_token;
    pc.protocol_settings = req.settings;
    pc.video = video;
    auto pc_op = tube::create_peer_connection(tube, std::move(pc));
    auto pc_st = co_await std::move(pc_op);
    if (!pc_st.ok()) co_return CreateResult(pc_st.error().context("Failed to create peer connection"));
    if (abandoned(*progress)) co_return CreateResult(Error{"Tube creation abandoned"});

    auto op = server_mode ? open_and_offer(tube, tube_id, req) : answer_offer(tube, tube_id, req, offer, video);
    CreateResult described = co_await std::move(op);
    if (described.ok() && abandoned(*progress)) co_return CreateResult(Error{"Tube creation abandoned"});
    co_return described;
}

void TubeRegistry::undo_creation(CreationProgress& progress) {
    TubePtr tube;
    {
        std::lock_guard lk(progress.m);
        progress.abandoned = true;
        tube = std::move(progress.registered);
    }
    if (!tube) return;
    const std::string tube_id = tube->id;
    const std::string conv = tube->conversation_id.value_or("-");
    NQW_WARN(kCreateTubeTarget, "Tube creation failed after registration - closing and removing tube {} (conversation_id: {})",
             tube_id, conv);
    state_->tubes.remove_if_equal(tube_id, tube);
    state_->conversations.remove_where([&](const std::string& v) { return v == tube_id; });
    if (auto c = tube->conversation_id) metrics::METRICS_COLLECTOR()->unregister_connection(*c);
    // The host never learned of this tube: no signals, just the teardown.
    tube->begin_closing();
    auto task = [](TubePtr tube, std::chrono::steady_clock::duration bound) -> asio::awaitable<void> {
        auto op = tube->close_within(CloseConnectionReason::ConnectionFailed, bound);
        (void)co_await std::move(op);
    };
    auto ex = actor_executor();
    if (!ex) return;
    core::spawn_logged(ex, core::RunsOn::NewStrand, task(std::move(tube), options_.close_bound), kCreateTubeTarget,
                       "Undo of a failed tube creation");
}

}  // namespace nqw::registry

NQW_ASIO_FRAME_WARNING_RESTORE
