#pragma once
// The database proxy's opening dialogue on a fresh backend socket:
// select <type> / args <names> / connect <values> / ready <session id>.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/conn.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::channel {

using DbParams = std::map<std::string, std::string>;

// Bytes read from the proxy and not yet consumed.
struct ProxyReadState {
    std::vector<std::uint8_t> buffer;
};

// Takes exactly one instruction, which must carry `expected` as opcode;
// anything after it stays buffered.
asio::awaitable<Result<proto::OwnedInstruction>> read_expected_proxy_instruction(
    asio::ip::tcp::socket& reader, ProxyReadState& state, std::string_view expected);

// The value sent for one requested name: the first key present wins.
std::string db_proxy_value_for(const DbParams& params, const std::string& name);

// Runs the dialogue. On success gives the bytes the proxy sent after
// `ready` (they belong to the session and go on to the far end).
asio::awaitable<Result<Bytes>> perform_database_proxy_handshake(
    asio::ip::tcp::socket& reader, BackendStream& writer, const std::string& channel_id,
    const std::string& conversation_id, std::uint32_t conn_no, const std::string& db_type, const DbParams& db_params);

}  // namespace nqw::channel
