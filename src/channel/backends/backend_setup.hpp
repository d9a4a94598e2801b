#pragma once
// Turns a freshly connected backend socket into a running connection: the
// protocol handshake under its time-out (answered with CloseConnection on
// failure), then the queues, the writer, the outbound task and, for guacd,
// the keep-alive. The caller registers the returned record.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/backend_to_peer.hpp"
#include "channel/backends/db_proxy_handshake.hpp"
#include "channel/backends/conn.hpp"
#include "drelm_guacd/client.hpp"

namespace nqw::channel {

using HandshakeFn = std::function<asio::awaitable<Result<Bytes>>(asio::ip::tcp::socket& reader, BackendStream& writer)>;

// A started upload accelerator: the writer's input, the reader's hooks and
// the accelerator's task, which the connection owns.
struct UploadAcceleratorStart {
    BackendReceiver writer_input;
    std::optional<UploadAckHooks> acks;
    core::TaskHandle task;
};

struct SetupHooks {
    // The protocol's handshake; empty for protocols without one.
    HandshakeFn handshake;
    std::chrono::milliseconds handshake_timeout{10000};
    // Control messages go straight to the data channel, not through the budget.
    std::function<asio::awaitable<Status>(Bytes)> send_control;
    // The channel's shared byte-budgeted sender, made by its first user.
    std::function<std::shared_ptr<FrameSender>()> event_sender;
    // Metrics: a sent control message (bytes, time taken) and an error label.
    std::function<void(std::size_t, std::chrono::nanoseconds)> record_sent;
    std::function<void(std::string_view)> record_error;
    // Guacd: puts the upload accelerator between data_tx and the writer;
    // gives the writer's input, the accelerator's hooks and its task.
    std::function<UploadAcceleratorStart(BackendReceiver)> upload_accelerator;
};

HandshakeFn guacd_handshake_fn(std::string channel_id, std::string conversation_id, guacd::SharedGuacdParams params,
                               std::uint32_t conn_no);
HandshakeFn db_proxy_handshake_fn(std::string channel_id, std::string conversation_id, std::uint32_t conn_no,
                                  std::string db_type, DbParams params);

// `base` carries the outbound task's inputs; its sender, reader, token and
// guacd fields are filled here.
asio::awaitable<Result<Conn>> setup_outbound_task(asio::any_io_executor ex, std::shared_ptr<asio::ip::tcp::socket> socket,
                                                  OutboundContext base, SetupHooks hooks);

}  // namespace nqw::channel
