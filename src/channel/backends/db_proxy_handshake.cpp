#include "channel/backends/db_proxy_handshake.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kDbProxyHandshakeTarget = "norvel_qel_webrtc::channel::connections";

asio::awaitable<Status> write_instruction(BackendStream& writer, const std::string& op, std::vector<std::string> args) {
    Bytes b = proto::encode_instruction(proto::OwnedInstruction{op, std::move(args)});
    Status st = co_await writer.write_all(b.span());
    co_return st;
}
}  // namespace

asio::awaitable<Result<proto::OwnedInstruction>> read_expected_proxy_instruction(asio::ip::tcp::socket& reader,
                                                                                 ProxyReadState& state,
                                                                                 std::string_view expected) {
    using R = Result<proto::OwnedInstruction>;
    for (;;) {
        if (!state.buffer.empty()) {
            auto peek = proto::peek_instruction(std::span<const std::uint8_t>(state.buffer));
            if (!peek) {
                if (!peek.error().is_incomplete())
                    co_return R::err(fmt::format("Error peeking instruction while expecting '{}': {}", expected,
                                                 peek.error().debug_string()));
            } else {
                std::size_t len = peek->length;
                if (len == 0 || len > state.buffer.size())
                    co_return R::err("Peeked instruction length is invalid or exceeds buffer.");
                auto parsed = proto::parse_instruction(std::span<const std::uint8_t>(state.buffer.data(), len - 1));
                if (!parsed)
                    co_return R::err("DatabaseProxy Handshake: Failed to parse instruction: " + parsed.error().to_string());
                state.buffer.erase(state.buffer.begin(), state.buffer.begin() + std::ptrdiff_t(len));
                proto::OwnedInstruction ins = std::move(parsed.value());
                if (ins.opcode == "error")
                    co_return R::err(fmt::format("Proxy sent error '{}' ({}) during handshake", ins.opcode,
                                                 proto::debug_list(ins.args)));
                if (ins.opcode != expected)
                    co_return R::err(fmt::format("Expected opcode '{}', got '{}'", expected, ins.opcode));
                co_return ins;
            }
        }
        std::array<std::uint8_t, 1024> area{};
        std::error_code ec;
        std::size_t n = co_await reader.async_read_some(asio::buffer(area.data(), area.size()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return R::err(fmt::format("EOF during DatabaseProxy handshake while waiting for '{}'", expected));
        if (ec) co_return R::err(ec.message());
        state.buffer.insert(state.buffer.end(), area.begin(), area.begin() + std::ptrdiff_t(n));
    }
}

std::string db_proxy_value_for(const DbParams& params, const std::string& name) {
    std::vector<std::string> keys;
    if (name == "target_host") keys = {"hostname", "target_host"};
    else if (name == "target_port") keys = {"port", "target_port"};
    else if (name == "session_uid") keys = {"session_uid", "sessionUid", "conversation_id"};
    else keys = {name};
    for (auto& k : keys)
        if (auto it = params.find(k); it != params.end()) return it->second;
    return {};
}

asio::awaitable<Result<Bytes>> perform_database_proxy_handshake(asio::ip::tcp::socket& reader, BackendStream& writer,
                                                                const std::string& channel_id,
                                                                const std::string& conversation_id, std::uint32_t,
                                                                const std::string& db_type, const DbParams& db_params) {
    const bool verbose = log::is_verbose_logging();
    ProxyReadState state;
    if (verbose)
        NQW_DEBUG(kDbProxyHandshakeTarget, "DatabaseProxy Handshake: Sending 'select' (channel_id: {}, conversation_id: {}, db_type: {})",
                  channel_id, conversation_id, db_type);
    std::vector<std::string> select_args;
    select_args.push_back(db_type);
    Status st = co_await write_instruction(writer, "select", std::move(select_args));
    if (!st) co_return st.error();
    auto args = co_await read_expected_proxy_instruction(reader, state, "args");
    if (!args) co_return args.error();
    if (verbose)
        NQW_DEBUG(kDbProxyHandshakeTarget, "DatabaseProxy Handshake: Received 'args' (channel_id: {}, conversation_id: {}, args: {})",
                  channel_id, conversation_id, proto::debug_list(args->args));
    std::vector<std::string> values;
    values.reserve(args->args.size());
    for (auto& name : args->args) values.push_back(db_proxy_value_for(db_params, name));
    if (verbose)
        NQW_DEBUG(kDbProxyHandshakeTarget, "DatabaseProxy Handshake: Sending 'connect' (channel_id: {}, conversation_id: {})", channel_id,
                  conversation_id);
    st = co_await write_instruction(writer, "connect", std::move(values));
    if (!st) co_return st.error();
    auto ready = co_await read_expected_proxy_instruction(reader, state, "ready");
    if (!ready) co_return ready.error();
    if (verbose) {
        if (!ready->args.empty())
            NQW_DEBUG(kDbProxyHandshakeTarget, "DatabaseProxy handshake completed (channel_id: {}, conversation_id: {}, session_id: {})",
                      channel_id, conversation_id, ready->args[0]);
        else
            NQW_DEBUG(kDbProxyHandshakeTarget, "DatabaseProxy handshake completed (channel_id: {}, conversation_id: {})", channel_id,
                      conversation_id);
    }
    // What the proxy sent after ready is session data, not to be dropped.
    co_return Bytes::copy_from(std::span<const std::uint8_t>(state.buffer));
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
