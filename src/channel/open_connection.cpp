// OpenConnection: checks, connect-as, and opening the backend it asks for.

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/channel.hpp"
#include "channel/backends/conn.hpp"
#include "channel/backends/conn_teardowns.hpp"
#include "channel/message_pipe.hpp"
#include "core/asio_frame_warning.hpp"
#include "core/debug_optional.hpp"
#include "core/spawn.hpp"
#include "channel/connect_as/credentials.hpp"
#include "channel/connect_as/credentials_handoff.hpp"
#include "channel/connect_as/credentials_url.hpp"
#include "channel/handlers/handler_sessions.hpp"
#include "channel/backends/socks5_check.hpp"
#include "core/logger.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kOpenConnectionProto = "norvel_qel_webrtc::channel::protocol";

bool verbose_debug() { return log::is_verbose_logging() && log::level_enabled(log::Level::Debug); }

// Runs the tail of an OpenConnection as its own task; the closure is a
// parameter so it lives in this frame for the whole run.
template <class F>
asio::awaitable<void> finish_detached(F finish, std::shared_ptr<Channel> self) {
    auto st = co_await finish();
    if (!st)
        NQW_ERROR(kOpenConnectionProto, "Error processing control message (channel_id: {}, message_type: {}, error: {})", self->channel_id(),
                  "OpenConnection", st.message());
}

asio::awaitable<std::vector<asio::ip::address>> default_resolve(asio::any_io_executor ex, std::string host) {
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    std::vector<asio::ip::address> out;
    if (ec) co_return out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
}
}  // namespace

asio::awaitable<std::vector<asio::ip::address>> Channel::resolve(std::string host) {
    if (hooks_.resolve_host) co_return co_await hooks_.resolve_host(std::move(host));
    co_return co_await default_resolve(executor_, std::move(host));
}

asio::awaitable<Result<asio::ip::tcp::endpoint>> Channel::lookup_first(const char* what, const std::string& host,
                                                                      std::uint16_t port) {
    using R = Result<asio::ip::tcp::endpoint>;
    std::error_code ec;
    // An address literal needs no lookup: the resolver's trip through its own
    // thread would hold up the run loop, which opens one connection at a time.
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return asio::ip::tcp::endpoint(literal, port);
    asio::ip::tcp::resolver resolver(executor_);
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return R::err(fmt::format("DNS lookup failed for {} host {}:{}: {}", what, host, port, ec.message()));
    if (results.empty()) co_return R::err(fmt::format("Could not resolve {} host {}:{} to any SocketAddr", what, host, port));
    co_return results.begin()->endpoint();
}

asio::awaitable<Status> Channel::open_backend(std::uint32_t conn_no, asio::ip::tcp::endpoint ep, ActiveProtocol protocol,
                                              std::shared_ptr<GuardedParams> params) {
    if (!hooks_.backend) co_return Status::err("no backend opener installed");
    auto st = co_await hooks_.backend->open_backend_connection(shared_from_this(), conn_no, ep, protocol, std::move(params));
    co_return st;
}

asio::awaitable<Status> Channel::answer_open(std::uint32_t conn_no, OpenAnswer answer) {
    using Kind = OpenAnswer::Kind;
    BytesMut data = buffer_pool_.acquire();
    data.clear();
    const bool opened = answer.kind == Kind::Opened || answer.kind == Kind::Acknowledged;
    if (answer.kind == Kind::Opened)
        NQW_DEBUG(kOpenConnectionProto, "Channel({}): Successfully processed OpenConnection for target_conn_no {}, sending ConnectionOpened. (conversation_id: {})", channel_id_, conn_no, conversation_id_);
    if (answer.kind == Kind::Failed)
        NQW_ERROR(kOpenConnectionProto, "Channel({}): Failed to process OpenConnection for target_conn_no {}: {}. Sending CloseConnection back. (conversation_id: {})",
                  channel_id_, conn_no, answer.text, conversation_id_);
    if (opened) {
        data.put_u32(conn_no);
    } else {
        std::optional<std::string> text;
        if (answer.kind != Kind::Refused) text = answer.text;
        const auto reason =
            answer.kind == Kind::OverCap ? CloseConnectionReason::ServerRefuse : CloseConnectionReason::ConnectionFailed;
        write_close_connection(data, conn_no, reason, text);
    }
    auto st = co_await send_control_message(opened ? ControlMessage::ConnectionOpened : ControlMessage::CloseConnection,
                                            data.span());
    buffer_pool_.release(std::move(data));
    if (st) co_return answer.kind == Kind::Refused ? std::move(answer.result) : Status{};
    switch (answer.kind) {
        case Kind::Opened:
            NQW_ERROR(kOpenConnectionProto, "Channel({}): Error sending ConnectionOpened for conn_no {}: {} (conversation_id: {})", channel_id_, conn_no, st.message(), conversation_id_);
            co_return Status{};
        case Kind::Acknowledged:
            co_return st;
        case Kind::Failed:
        case Kind::OverCap:
            NQW_ERROR(kOpenConnectionProto, "Channel({}): Failed to send CloseConnection for failed OpenConnection {}: {} (conversation_id: {})", channel_id_, conn_no, st.message(), conversation_id_);
            co_return Status{};
        case Kind::ReuseRefused:
            NQW_ERROR(kOpenConnectionProto, "Failed to send CloseConnection for reuse rejection: {} (channel_id: {}, conversation_id: {})", st.message(), channel_id_, conversation_id_);
            co_return Status{};
        case Kind::Refused:
            NQW_ERROR(kOpenConnectionProto, "Channel({}): Failed to send CloseConnection for failed OpenConnection {}: {} (conversation_id: {})", channel_id_, conn_no, st.message(), conversation_id_);
            co_return st;
    }
    co_return st;
}

// The connect-as step writes into this connection's own copy of the
// parameters; nobody else holds its lock yet.
Status Channel::apply_connect_as(std::uint32_t conn_no, std::span<const std::uint8_t> rest,
                                 std::optional<std::string>& host, std::optional<std::uint16_t>& port,
                                 GuardedParams& params) {
    ConnectAsInput in{channel_id_, conversation_id_, active_protocol_ == ActiveProtocol::Guacd, &config_.connect_as,
                      conn_no, &buffer_pool_, hooks_.decrypt_connect_as ? &hooks_.decrypt_connect_as : nullptr,
                      &connect_as_label_fault_logged_};
    std::lock_guard lock(params.m);
    auto outcome = run_connect_as(in, rest, params.map, ConnectAsOutcome{false, host, port});
    if (!outcome) return outcome.error();
    host = std::move(outcome->effective_host);
    port = outcome->effective_port;
    return Status{};
}

asio::awaitable<void> Channel::credential_handoff(std::shared_ptr<GuardedParams> params) {
    // The exchange runs on a copy: the map's lock is not held across it.
    GuacdParams staged;
    {
        std::lock_guard lock(params->m);
        staged = params->map;
    }
    co_await stage_credentials_handoff(staged, channel_id_, conversation_id_, hooks_.handoff);
    std::lock_guard lock(params->m);
    if (auto u = staged.find("url"); u != staged.end()) params->map["url"] = std::move(u->second);
}

asio::awaitable<Status> Channel::handle_open_connection(Bytes data) {
    auto self = shared_from_this();
    if (data.size() < 4)
        co_return Status::err(fmt::format("OpenConnection message too short, expected at least {} bytes for conn_no", 4));
    OpenRequest req;
    req.conn_no = read_u32(data.span());
    req.rest = data.slice(4);
    // One answer per open: a repeat while the first is still being handled
    // is refused as a reuse, like a number still being torn down.
    if (opening_->contains(req.conn_no)) {
        NQW_ERROR(kOpenConnectionProto, "Rejected conn_no reuse while its open is in progress (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, req.conn_no);
        auto refuse = answer_open(req.conn_no, OpenAnswer::reuse_refused(fmt::format("Connection {} is still being opened, cannot reuse conn_no", req.conn_no)));
        co_return co_await std::move(refuse);
    }
    if (verbose_debug())
        NQW_DEBUG(kOpenConnectionProto, "Endpoint Received OpenConnection request (channel_id: {}, conversation_id: {}, conn_no: {}, payload_len: {}, server_mode: {}, active_protocol: {})",
                  channel_id_, conversation_id_, req.conn_no, req.rest.size(), server_mode_, active_protocol_name(active_protocol_));
    req.host = config_.guacd_host;
    req.port = config_.guacd_port;
    // Credentials of this OpenConnection go into this connection's own copy.
    req.params = copy_params(*guacd_params_);
    const auto& cas = config_.connect_as;
    Status applied;
    if (active_protocol_ == ActiveProtocol::Guacd && (cas.allow_supply_user || cas.allow_supply_host) && cas.gateway_private_key)
        applied = apply_connect_as(req.conn_no, req.rest.span(), req.host, req.port, *req.params);
    // The step logged its failure itself (an unusable HKDF label once per channel).
    if (!applied) co_return co_await answer_open(req.conn_no, OpenAnswer::declined(applied.message()));

    // The rest may wait on the staging request: it runs off the loop so other
    // connections keep flowing, while this one's frames wait for its answer.
    bool staging = false;
    if (cas.allow_supply_user || cas.allow_supply_host) {
        std::lock_guard lock(req.params->m);
        staging = req.params->map.count("url") && req.params->map.count("norveldb_url_auth_key");
    }
    if (!staging) co_return co_await open_and_answer(std::move(req));
    (void)opening_->begin(req.conn_no);
    auto finish = [this, self, req = std::move(req)]() mutable { return open_off_loop(std::move(req)); };
    other_tasks_->push(core::TaskHandle::spawn(executor_, finish_detached(std::move(finish), self)));
    co_return Status{};
}

asio::awaitable<Status> Channel::open_and_answer(OpenRequest req) {
    const std::uint32_t conn_no = req.conn_no;
    co_return co_await answer_open(conn_no, co_await decide_open(std::move(req)));
}

asio::awaitable<OpenAnswer> Channel::decide_open(OpenRequest req) {
    const std::uint32_t conn_no = req.conn_no;
    const auto& cas = config_.connect_as;
    if (cas.allow_supply_user || cas.allow_supply_host) co_await credential_handoff(req.params);
    // Closed by the far end during the hand-off: nothing is opened for it.
    if (opening_->withdrawn(conn_no)) co_return OpenAnswer::failed(fmt::format("Connection {} was closed before its open completed", conn_no));
    if (verbose_debug()) {
        std::map<std::string, std::string> shown;
        {
            std::lock_guard lock(req.params->m);
            shown = redacted_params_copy(req.params->map);
        }
        NQW_DEBUG(kOpenConnectionProto, "Channel state for OpenConnection (after potential ConnectAs) (channel_id: {}, conversation_id: {}, conn_no: {}, effective_guacd_host: {}, effective_guacd_port: {}, connect_as_settings: {}, guacd_params_map: {})",
                  channel_id_, conversation_id_, conn_no, debug_optional(req.host), debug_optional(req.port), connect_as_settings_log_text(cas), shown);
    }
    if (server_mode_ && active_protocol_ == ActiveProtocol::PortForward) {
        NQW_DEBUG(kOpenConnectionProto, "Server-mode PortForward received OpenConnection for conn_no {}. Acknowledging with ConnectionOpened. (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
        co_return OpenAnswer::acknowledged();
    }
    if (teardowns_->closing(conn_no)) {
        NQW_ERROR(kOpenConnectionProto, "Rejected conn_no reuse during cleanup (channel_id: {}, conversation_id: {}, conn_no: {}, state: {})", channel_id_, conversation_id_, conn_no, kConnClosing);
        co_return OpenAnswer::reuse_refused(fmt::format("Connection {} is closing (state: {}), cannot reuse conn_no during cleanup window", conn_no, kConnClosing));
    }
    if (auto existing = conns_->get(conn_no)) {
        std::uint8_t state = existing->state->load();
        if (state == 1 || state == 2) {
            NQW_ERROR(kOpenConnectionProto, "Rejected conn_no reuse during cleanup (channel_id: {}, conversation_id: {}, conn_no: {}, state: {})", channel_id_, conversation_id_, conn_no, state);
            co_return OpenAnswer::reuse_refused(fmt::format("Connection {} is closing (state: {}), cannot reuse conn_no during cleanup window", conn_no, state));
        }
        if (state == 0) {
            NQW_DEBUG(kOpenConnectionProto, "Active connection {} already exists. Sending ConnectionOpened. (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
            co_return OpenAnswer::acknowledged();
        }
        // The number is taken by something unknown: refuse rather than
        // leave the far end waiting.
        NQW_WARN(kOpenConnectionProto, "Unknown connection state: {} (channel_id: {}, conversation_id: {}, conn_no: {})", state, channel_id_, conversation_id_, conn_no);
        co_return OpenAnswer::failed(fmt::format("Connection {} is in an unknown state ({})", conn_no, state));
    }
    if (auto refusal = over_connection_cap(active_protocol_ != ActiveProtocol::PythonHandler)) {
        if (const auto pass = refused_opens_log_.admit(); pass.log)
            NQW_WARN(kOpenConnectionProto, "Channel({}): Refused OpenConnection for conn_no {}: {} (conversation_id: {}, refusals_not_logged: {})",
                     channel_id_, conn_no, *refusal, conversation_id_, pass.suppressed);
        co_return OpenAnswer::over_cap(std::move(*refusal));
    }
    co_return co_await open_target(req);
}

asio::awaitable<OpenAnswer> Channel::open_target(const OpenRequest& req) {
    const std::uint32_t conn_no = req.conn_no;
    switch (active_protocol_) {
        case ActiveProtocol::Socks5:
            co_return OpenAnswer::from(co_await open_socks5(conn_no, req.rest));
        case ActiveProtocol::Guacd:
            co_return co_await open_guacd(req);
        case ActiveProtocol::PortForward: {
            if (!config_.target_host || !config_.target_port)
                co_return OpenAnswer::failed("PortForward target host/port not configured in channel protocol state");
            auto ep = co_await lookup_first("PortForward", *config_.target_host, *config_.target_port);
            if (!ep) co_return OpenAnswer::failed(ep.message());
            NQW_DEBUG(kOpenConnectionProto, "Channel({}): PortForward OpenConnection for target_conn_no {} to {}:{} (resolved to {}, conversation_id: {}).",
                      channel_id_, conn_no, *config_.target_host, *config_.target_port, ep.value().address().to_string() + ":" + std::to_string(ep.value().port()), conversation_id_);
            co_return OpenAnswer::from(co_await open_backend(conn_no, ep.value(), ActiveProtocol::PortForward, req.params));
        }
        case ActiveProtocol::PythonHandler: {
            NQW_DEBUG(kOpenConnectionProto, "Channel({}): PythonHandler OpenConnection for virtual conn_no {} (conversation_id: {})", channel_id_, conn_no, conversation_id_);
            // Acknowledge only what the host was told of, and register it
            // so that the far end's data for it is delivered.
            if (!python_handler_tx_) co_return OpenAnswer::failed("PythonHandler mode missing python_handler_tx");
            PythonHandlerEvent ev{PythonHandlerEvent::Kind::ConnectionOpened, conn_no, {}, {}};
            if (!co_await python_handler_tx_->async_send(std::move(ev))) {
                NQW_WARN(kOpenConnectionProto, "Channel({}): Failed to send ConnectionOpened to Python handler (conversation_id: {})", channel_id_, conversation_id_);
                co_return OpenAnswer::failed("Python handler channel closed");
            }
            std::lock_guard lock(active_connections_m_);
            active_connections_.insert(conn_no);
            co_return OpenAnswer::opened();
        }
        case ActiveProtocol::DatabaseProxy: {
            if (verbose_debug())
                NQW_DEBUG(kOpenConnectionProto, "Channel({}): DatabaseProxy OpenConnection requested, proxy_host={}, proxy_port={} (conversation_id: {})", channel_id_, debug_optional(config_.proxy_host), debug_optional(config_.proxy_port), conversation_id_);
            if (!config_.proxy_host || !config_.proxy_port)
                co_return OpenAnswer::failed("DatabaseProxy host/port not configured for OpenConnection");
            auto ep = co_await lookup_first("DatabaseProxy", *config_.proxy_host, *config_.proxy_port);
            if (!ep) co_return OpenAnswer::failed(ep.message());
            if (verbose_debug())
                NQW_DEBUG(kOpenConnectionProto, "Channel({}): DatabaseProxy OpenConnection for target_conn_no {} to {}:{} (resolved to {}, conversation_id: {}).",
                          channel_id_, conn_no, *config_.proxy_host, *config_.proxy_port, ep.value().address().to_string() + ":" + std::to_string(ep.value().port()), conversation_id_);
            co_return OpenAnswer::from(co_await open_backend(conn_no, ep.value(), ActiveProtocol::DatabaseProxy, req.params));
        }
    }
    co_return OpenAnswer::failed("Unknown active protocol");
}

asio::awaitable<OpenAnswer> Channel::open_guacd(const OpenRequest& req) {
    const std::uint32_t conn_no = req.conn_no;
    if (auto routed = co_await route_builtin_handler(*this, conn_no, req.params)) co_return std::move(*routed);
    if (!req.host || !req.port)
        co_return OpenAnswer::failed("Guacd host/port not configured or supplied via ConnectAs for OpenConnection");
    auto ep = co_await lookup_first("Guacd", *req.host, *req.port);
    if (!ep) co_return OpenAnswer::failed(ep.message());
    NQW_DEBUG(kOpenConnectionProto, "Channel({}): Guacd OpenConnection for target_conn_no {} to {}:{} (resolved to {}, conversation_id: {}).",
              channel_id_, conn_no, *req.host, *req.port, ep.value().address().to_string() + ":" + std::to_string(ep.value().port()), conversation_id_);
    co_return OpenAnswer::from(co_await open_backend(conn_no, ep.value(), ActiveProtocol::Guacd, req.params));
}

asio::awaitable<Status> Channel::open_socks5(std::uint32_t conn_no, Bytes rest) {
    auto self = shared_from_this();
    if (server_mode_ || !config_.network_rules) {
        NQW_WARN(kOpenConnectionProto, "SOCKS5 OpenConnection received but not in client mode with network checker (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        co_return Status::err("SOCKS5 OpenConnection not supported in this mode");
    }
    if (!config_.tunnel) co_return Status::err("SOCKS5 tunnel protocol not configured");
    // An unreadable target, a refused host and a refused port all get a
    // CloseConnection, so the far end never waits for an answer.
    auto target = config_.tunnel->parse_target(rest.span());
    if (!target) co_return Status(target.error());
    const auto& [host, port] = target.value();
    HostResolver resolver = [this, self](std::string h) { return resolve(std::move(h)); };
    auto decision = co_await check_socks5_destination(*config_.network_rules, host, port, resolver);
    if (decision.kind == Socks5Decision::Kind::HostRefused) {
        NQW_ERROR(kOpenConnectionProto, "SOCKS5 destination {} not allowed or unresolvable (channel_id: {}, conversation_id: {})", host, channel_id_, conversation_id_);
        co_return Status::err(fmt::format("SOCKS5 destination {} not allowed or unresolvable", host));
    }
    if (decision.kind == Socks5Decision::Kind::PortRefused) {
        NQW_ERROR(kOpenConnectionProto, "SOCKS5 port {} not allowed (channel_id: {}, conversation_id: {})", port, channel_id_, conversation_id_);
        co_return Status::err(fmt::format("SOCKS5 port {} not allowed", port));
    }
    NQW_DEBUG(kOpenConnectionProto, "SOCKS5 connection allowed to {}:{} (channel_id: {}, conversation_id: {})", host, port, channel_id_, conversation_id_);
    if (decision.addrs.empty()) co_return Status::err(fmt::format("SOCKS5 host {} resolved to empty IP list", host));
    asio::ip::tcp::endpoint ep(decision.addrs.front(), port);
    auto params = copy_params(*guacd_params_);
    co_return co_await open_backend(conn_no, ep, ActiveProtocol::Socks5, std::move(params));
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
