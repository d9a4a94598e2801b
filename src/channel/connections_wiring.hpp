#pragma once
// Plugs the connection tasks into a channel: the backend opener the
// OpenConnection handler calls, the local listener of server mode, and its
// stop. Connection tasks get the channel's pieces, never the channel.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/channel.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// Connects the backend, runs its handshake and starts its tasks; the
// connection is in the channel's map when this succeeds.
class ConnectionsOpener final : public BackendOpener {
public:
    asio::awaitable<Status> open_backend_connection(std::shared_ptr<Channel> channel, std::uint32_t conn_no,
                                                    asio::ip::tcp::endpoint addr, ActiveProtocol protocol,
                                                    std::shared_ptr<GuardedParams> guacd_params) override;
};

// Binds the channel's local listener on a literal address and starts its
// accept task; the bound address (port 0 picks a free one).
Result<asio::ip::tcp::endpoint> start_server(Channel& channel, const std::string& listen_addr);

// Stops the accept task (bounded) and closes the listener.
asio::awaitable<void> stop_channel_server(Channel& channel);

// The backend opener and the listener stop, as channel hooks.
void install_connection_hooks(ChannelHooks& hooks);

}  // namespace nqw::channel
