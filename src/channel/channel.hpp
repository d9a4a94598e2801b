#pragma once
// The endpoint of one data channel: one conversation, many numbered
// connections. Built from the host's settings, served by one run task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/active_protocol.hpp"
#include "channel/backends/guarded_cell.hpp"
#include "channel/connect_as/connect_as.hpp"
#include "channel/connect_as/handoff.hpp"
#include "channel/frame/capabilities.hpp"
#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_sender.hpp"
#include "channel/open_answer.hpp"
#include "channel/opens_in_progress.hpp"
#include "channel/settings.hpp"
#include "core/buffer_budget.hpp"
#include "core/buffer_pool.hpp"
#include "core/bytes.hpp"
#include "core/latch.hpp"
#include "core/log_throttle.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"
#include "core/task_group.hpp"
#include "core/task_handle.hpp"
#include "core/video_output.hpp"

namespace nqw::channel {

struct Conn;
class ConnTeardowns;
class FragmentReassembler;
class MessagePipe;
class ReceiveBuffer;

// One entry of a host-handled conversation's event queue.
struct PythonHandlerEvent {
    enum class Kind : std::uint8_t { ConnectionOpened, Data, ConnectionClosed };
    Kind kind = Kind::ConnectionOpened;
    std::uint32_t conn_no = 0;
    Bytes payload;            // Data
    CloseConnectionReason reason = CloseConnectionReason::Normal;  // ConnectionClosed
    // Data: its bytes, held against the channel's cap until the host took
    // them (shared: copies of the event are one item).
    std::shared_ptr<core::ByteCharge> charge{};
};
using HandlerEventTx = core::QueueTx<PythonHandlerEvent>;
using HandlerEventRx = core::QueueRx<PythonHandlerEvent>;
inline constexpr std::size_t HANDLER_QUEUE_CAPACITY = 1000;

struct ConnClosedNotice {
    std::uint32_t conn_no = 0;
    std::string channel_id;
};

// A local connection the listener accepted: the write side of its socket and
// the task that reads it and sends its bytes to the far end.
struct ServerRegistration {
    std::uint32_t conn_no = 0;
    std::shared_ptr<asio::ip::tcp::socket> write_side;
    std::optional<core::TaskHandle> reader_task;
};
inline constexpr std::size_t REGISTRATION_QUEUE_CAPACITY = 32;

class Channel;
class HandlerRegistry;

// Handed unchanged to built-in handlers; what it is is their business.
using HandlerExtra = std::shared_ptr<void>;
// Posted once per ended built-in session task.
struct HandlerTaskDone {};

struct GuardedParams {
    std::mutex m;
    std::map<std::string, std::string> map;
};

// Opens the backend of one connection: connects, registers its Conn in the
// channel's map, runs any handshake and starts its tasks. The error text is
// sent to the far end in CloseConnection. `guacd_params` are the parameters
// of this connection's guacd handshake (the channel's, plus any credentials
// its OpenConnection supplied).
class BackendOpener {
public:
    virtual ~BackendOpener() = default;
    virtual asio::awaitable<Status> open_backend_connection(std::shared_ptr<Channel> channel,
                                                            std::uint32_t conn_no,
                                                            asio::ip::tcp::endpoint addr,
                                                            ActiveProtocol protocol,
                                                            std::shared_ptr<GuardedParams> guacd_params) = 0;
};

// What the channel needs of its neighbours; every member may stay empty.
struct ChannelHooks {
    std::shared_ptr<BackendOpener> backend;
    // Makes the channel's byte-budgeted sender when its first user finds none.
    std::function<std::shared_ptr<FrameSender>(Channel&)> make_event_sender;
    // JSON text answered to a MetricsRequest.
    std::function<std::string(const Channel&)> metrics_response;
    // Counts one received message for the given id.
    std::function<void(const std::string&, std::size_t)> message_received;
    // Counts one message sent towards the far end (bytes, time the send took)
    // and one failed send (its error type) for the given id.
    std::function<void(const std::string&, std::size_t, std::chrono::nanoseconds)> message_sent;
    std::function<void(const std::string&, std::string_view)> send_error;
    // Marks the peer connection active.
    std::function<void()> activity;
    // All addresses of a host; empty when it does not resolve.
    std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string)> resolve_host;
    // Stops the local listener (server mode).
    std::function<asio::awaitable<void>(Channel&)> stop_server;
    // Defaults to the connect-as scheme's own decryption.
    ConnectAsDecrypt decrypt_connect_as;
    HandoffOptions handoff;
};

// The inbound queue's sender, shared with the pipe's message handler and
// emptied when the pipe closes. `queued` counts the bytes waiting for the run
// loop against the process budget (the loop waits while a backend opens or
// the host's handler queue is full).
struct InboundSlot {
    std::mutex m;
    core::QueueTx<Bytes> tx;
    std::shared_ptr<core::ByteAccount> queued =
        std::make_shared<core::ByteAccount>(core::BufferBudget::process(), 0);
};
struct InboundQueue {
    core::QueueRx<Bytes> rx;
    std::shared_ptr<InboundSlot> slot;
};
InboundQueue make_inbound_queue();

// Handler for every message the pipe delivers: activity, metrics count,
// then onto the inbound queue as it is (the message is not copied).
std::function<void(Bytes)> make_channel_message_handler(std::shared_ptr<InboundSlot> slot,
                                                        std::string channel_id,
                                                        ChannelHooks hooks);

struct ChannelInit {
    std::string channel_id;
    std::string conversation_id;
    std::string client_version;
    std::shared_ptr<MessagePipe> pipe;
    std::shared_ptr<std::atomic<bool>> pipe_closing;  // the wrapper's closing flag
    std::shared_ptr<core::Latch> pipe_open;           // set by the open handler
    core::QueueRx<Bytes> inbound_rx;
    std::shared_ptr<InboundSlot> inbound_slot;
    SettingsMap protocol_settings;
    // The tube's hold on the channel past its run: it ends the channel
    // through the latch and marks the reason (ConnectionLost on an ICE
    // restart) in the cell. The channel makes its own when empty.
    std::shared_ptr<core::Latch> shutdown;
    std::shared_ptr<CloseReasonCell> close_reason;
    std::optional<TunnelTimeouts> timeouts;
    std::optional<HandlerEventTx> python_handler_tx;
    Capabilities capabilities;
    bool server_mode = false;
    ChannelHooks hooks;
    std::shared_ptr<HandlerRegistry> handler_registry;  // built-in handlers, if any
    HandlerExtra handler_extra;
    std::shared_ptr<core::VideoOutput> video_output;  // the tube's, when it carries video
    std::optional<core::QueueTx<HandlerTaskDone>> handler_done_tx;
    asio::any_io_executor executor;  // the shared runtime when empty
};

struct ChannelError {
    enum class Kind { Internal, Other, CriticalUpstreamClosed };
    Kind kind = Kind::Internal;
    std::string text;
    std::string display() const;
};

// conn_no -> Conn, safe from any task.
class ConnMap {
public:
    std::shared_ptr<Conn> get(std::uint32_t conn_no) const;
    bool contains(std::uint32_t conn_no) const;
    // False (nothing changed) when conn_no is taken.
    bool insert(std::uint32_t conn_no, std::shared_ptr<Conn> conn);
    void insert_or_replace(std::uint32_t conn_no, std::shared_ptr<Conn> conn);
    std::shared_ptr<Conn> remove(std::uint32_t conn_no);
    std::vector<std::uint32_t> keys() const;  // ascending
    std::size_t size() const;

private:
    mutable std::mutex m_;
    std::map<std::uint32_t, std::shared_ptr<Conn>> map_;
};

struct PrimaryCell {
    std::mutex m;
    std::optional<std::uint32_t> conn_no;
};
struct TaskList {
    std::mutex m;
    std::vector<core::TaskHandle> tasks;
    void push(core::TaskHandle h) {
        std::lock_guard lock(m);
        tasks.push_back(std::move(h));
    }
};

// What a connection's tasks and the local listener keep of their channel.
// They outlive the call that starts them and must never keep the channel
// alive, so each is handed the cells it uses when it is built.
struct ConnectionShare {
    std::shared_ptr<ConnMap> conns;
    std::shared_ptr<CloseReasonCell> close_reason;
    std::shared_ptr<TextCell> error_message;
    // Once set the guacd keep-alive and the local listener stop.
    std::shared_ptr<core::Latch> exit;
    std::shared_ptr<core::Latch> pipe_open;
    std::shared_ptr<core::TaskGroup> tasks;
    std::shared_ptr<ConnTeardowns> teardowns;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    // Builds the channel from the tube's hand-over and the host's settings.
    static Result<std::shared_ptr<Channel>> create(ChannelInit init);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Serves the channel until it ends; nothing on success.
    asio::awaitable<std::optional<ChannelError>> run();

    // Close path.
    asio::awaitable<Status> close_connection(std::uint32_t conn_no, CloseConnectionReason reason,
                                             std::optional<std::string> message);
    // The host's close of the whole channel, from any thread: the reason is
    // recorded and the run loop ends; its closing sequence then tells the far
    // end with CloseConnection on connection 0, behind every byte still
    // queued for it.
    void request_close(CloseConnectionReason reason);

    // The installed sender, made through the hook when there is none yet;
    // empty without either.
    std::shared_ptr<FrameSender> event_sender();
    const asio::any_io_executor& executor() const noexcept { return executor_; }

    // Who the channel is and what it was built with.
    const std::string& channel_id() const noexcept { return channel_id_; }
    const std::string& conversation_id() const noexcept { return conversation_id_; }
    const std::string& client_version() const noexcept { return client_version_; }
    bool server_mode() const noexcept { return server_mode_; }
    const Capabilities& capabilities() const noexcept { return capabilities_; }
    ActiveProtocol active_protocol() const noexcept { return active_protocol_; }
    const ProtocolConfig& config() const noexcept { return config_; }  // targets, rules, tunnel, connect-as
    const TunnelTimeouts& timeouts() const noexcept { return timeouts_; }
    const ChannelHooks& hooks() const noexcept { return hooks_; }
    const std::shared_ptr<HandlerRegistry>& handler_registry() const noexcept { return handler_registry_; }
    const HandlerExtra& handler_extra() const noexcept { return handler_extra_; }
    const std::optional<core::QueueTx<HandlerTaskDone>>& handler_done_tx() const noexcept { return handler_done_tx_; }
    // A handle on the channel's pool (copies share it).
    core::BufferPool& buffer_pool() noexcept { return buffer_pool_; }
    const std::shared_ptr<MessagePipe>& pipe() const noexcept { return pipe_; }

    // Whether the channel's end ends its whole tube (the far end's or the
    // host's close of the channel as a whole).
    bool terminates_tube() const { return tube_terminating_.is_set(); }
    // The pipe wrapper's closing flag; its senders share it for their lives.
    const std::shared_ptr<std::atomic<bool>>& pipe_closing() const noexcept { return pipe_closing_; }
    // What the channel's close recorded, without waiting: a cell busy at
    // this instant reads as nothing.
    std::optional<CloseConnectionReason> peek_close_reason() const;
    std::optional<std::string> peek_error_message() const;
    // A copy of the database-proxy parameters a connection's handshake uses.
    std::map<std::string, std::string> db_params_copy() const;
    // Sender handles (copies send on the same queue).
    core::QueueTx<ConnClosedNotice> conn_closed_tx() const { return conn_closed_tx_; }
    // Starts a task for the channel's connections beside their own (a local
    // client's opening, a close started from a callback); the channel's
    // closing sequence closes and joins it. False once that has begun.
    bool spawn_conn_task(asio::awaitable<void> task, std::string_view what);
    ConnectionShare share_with_connections() const;

    // The channel's connections, by number.
    bool has_connection(std::uint32_t conn_no) const { return conns_->contains(conn_no); }
    std::size_t connection_count() const { return conns_->size(); }
    std::shared_ptr<Conn> find_connection(std::uint32_t conn_no) const { return conns_->get(conn_no); }
    // An opened connection joins the channel, replacing one that held conn_no.
    void put_connection(std::uint32_t conn_no, std::shared_ptr<Conn> conn) {
        conns_->insert_or_replace(conn_no, std::move(conn));
    }
    // The first guacd connection of a channel is its primary one; the
    // primary before this claim (nothing: `conn_no` is the primary now).
    std::optional<std::uint32_t> claim_primary_guacd(std::uint32_t conn_no);

    // Built-in handler sessions: the queue of each session's inbound bytes.
    void add_handler_sender(std::uint32_t conn_no, core::QueueTx<Bytes> tx);
    // Drops the session's queue; false when it had none.
    bool remove_handler_sender(std::uint32_t conn_no);

    // The local listener (server mode), started and stopped by the wiring.
    void set_local_listener(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    void set_local_listener_task(core::TaskHandle task);
    struct LocalListener {
        std::optional<core::TaskHandle> task;
        std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    };
    // Takes the listener and its task out of the channel.
    LocalListener take_local_listener();

private:
    friend struct ChannelTestAccess;  // tests only

    // Control messages go straight to the pipe, except that a CloseConnection
    // or SendEOF of one connection waits behind that connection's data still
    // queued in the byte-budgeted sender.
    asio::awaitable<Status> send_control_message(ControlMessage type, std::span<const std::uint8_t> data);
    // One data frame, fragmented when the channel has FRAGMENTATION.
    asio::awaitable<Status> send_data_frame(std::uint32_t conn_no, std::span<const std::uint8_t> data);
    void install_sender(std::shared_ptr<FrameSender> sender);
    core::QueueTx<ServerRegistration> registration_tx() const { return registration_tx_; }
    std::vector<std::uint32_t> connection_numbers() const { return conns_->keys(); }  // ascending
    // False (nothing changed) when conn_no is taken.
    bool add_connection(std::uint32_t conn_no, std::shared_ptr<Conn> conn) {
        return conns_->insert(conn_no, std::move(conn));
    }
    std::optional<std::uint32_t> primary_guacd() const;

    // Close path.
    asio::awaitable<void> close_tunnel_channel(std::uint32_t conn_no, CloseConnectionReason reason);
    asio::awaitable<void> close_single_connection(std::uint32_t conn_no);
    void send_guacd_disconnect_immediate();
    asio::awaitable<void> internal_handle_connection_close(std::uint32_t conn_no, CloseConnectionReason reason);
    void log_close_summary();
    asio::awaitable<void> stop_handler_connections();

    // Inbound handling.
    asio::awaitable<Status> handle_control_frame(Bytes payload);
    asio::awaitable<Status> handle_control_message(ControlMessage type, Bytes data);
    asio::awaitable<Status> handle_open_connection(Bytes data);
    // The far end's EOF on a connection the host serves.
    void host_handled_eof(std::uint32_t conn_no);
    asio::awaitable<Status> forward_data_frame(std::uint32_t conn_no, Bytes payload);
    std::optional<Bytes> reassemble_fragment(const Bytes& message);
    void setup_state_monitoring();

    Channel() = default;
    asio::awaitable<std::optional<ChannelError>> run_loop();
    asio::awaitable<std::optional<ChannelError>> closing_sequence();
    // The far end's CloseConnection on connection 0 after a requested close.
    asio::awaitable<void> announce_requested_close();
    // One encoded control frame behind the data queued in the sender; false
    // when there is no open sender to take it.
    bool send_behind_queued(const Bytes& encoded);
    // The budget chose this connection, or a backlog of the whole channel
    // (messages the run loop has not taken, data the host has not taken), as
    // the largest holder.
    void on_budget_eviction(std::uint32_t conn_no, std::uint64_t held);
    void on_backlog_eviction(std::uint64_t held);
    // Why a new connection cannot be opened now; nothing when it can.
    std::optional<std::string> over_connection_cap(bool opens_socket);
    asio::awaitable<Status> forward_to_host(std::uint32_t conn_no, Bytes payload);
    // Warns and closes a connection whose next `size` bytes would pass its cap.
    asio::awaitable<void> close_over_cap(std::uint32_t conn_no, const core::ByteAccount& account, std::size_t size);
    void log_frame_error(const Status& st);
    // Whether an inbound message goes to the reassembler rather than the
    // frame stream; `warned` remembers the one warning about unasked fragments.
    bool takes_as_fragment(const ReceiveBuffer& buf, const Bytes& msg, bool& warned);

    // The run loop: the warm-up pings of a client, the frames already in
    // the buffer, then the four arms of the fair wait, each of which takes
    // at most one item without suspending; an arm that ends the loop names
    // the ending, which the loop then awaits. The receivers the loop owns
    // live in RunState.
    struct RunState;
    struct ArmTurn {
        enum class Kind { Idle, Handled, Shutdown, InboundClosed, PrimaryClosed } kind = Kind::Idle;
        std::uint32_t conn_no = 0;  // PrimaryClosed
    };
    asio::awaitable<void> send_warmup_pings();
    asio::awaitable<std::optional<ChannelError>> handle_buffered_frames(ReceiveBuffer& buf);
    ArmTurn shutdown_arm();
    ArmTurn registration_arm(RunState& st);
    ArmTurn inbound_arm(RunState& st);
    ArmTurn closure_arm(RunState& st);
    asio::awaitable<std::optional<ChannelError>> inbound_closed(RunState& st);
    asio::awaitable<std::optional<ChannelError>> primary_guacd_closed(std::uint32_t conn_no);

    // One control message each; the type code is already read.
    asio::awaitable<Status> handle_ping(Bytes data);
    Status pong_dropped(const Status& st);
    asio::awaitable<Status> handle_pong(Bytes data);
    asio::awaitable<Status> handle_close_connection(Bytes data);
    asio::awaitable<Status> handle_connection_opened(Bytes data);
    asio::awaitable<Status> handle_send_eof(Bytes data);
    asio::awaitable<Status> handle_metrics_request();
    asio::awaitable<Status> handle_metrics_response(Bytes data);
    asio::awaitable<Status> handle_metrics_config(Bytes data);
    // One OpenConnection once its number is read.
    struct OpenRequest {
        std::uint32_t conn_no = 0;
        Bytes rest;
        std::optional<std::string> host;  // effective guacd target
        std::optional<std::uint16_t> port;
        std::shared_ptr<GuardedParams> params;
    };
    // The only sender of an OpenConnection's answer.
    asio::awaitable<Status> answer_open(std::uint32_t conn_no, OpenAnswer answer);
    asio::awaitable<Status> open_and_answer(OpenRequest req);
    // The open of a connection whose frames wait in `opening_` meanwhile.
    asio::awaitable<Status> open_off_loop(OpenRequest req);
    // Whether a frame about a connection being opened was taken to wait for
    // it (or dropped, its open withdrawn); `over_cap` is the account it
    // would have passed, whose connection must then be closed.
    struct HeldForOpen {
        bool taken = false;
        std::shared_ptr<core::ByteAccount> over_cap;
        std::size_t size = 0;
    };
    HeldForOpen hold_for_open(std::uint32_t frame_conn_no, Bytes& payload);
    asio::awaitable<OpenAnswer> decide_open(OpenRequest req);
    asio::awaitable<OpenAnswer> open_target(const OpenRequest& req);
    asio::awaitable<OpenAnswer> open_guacd(const OpenRequest& req);
    Status apply_connect_as(std::uint32_t conn_no, std::span<const std::uint8_t> rest,
                            std::optional<std::string>& host, std::optional<std::uint16_t>& port,
                            GuardedParams& params);
    asio::awaitable<void> credential_handoff(std::shared_ptr<GuardedParams> params);
    asio::awaitable<Status> open_socks5(std::uint32_t conn_no, Bytes rest);
    asio::awaitable<Status> open_backend(std::uint32_t conn_no, asio::ip::tcp::endpoint ep, ActiveProtocol protocol,
                                         std::shared_ptr<GuardedParams> params);
    asio::awaitable<std::vector<asio::ip::address>> resolve(std::string host);
    asio::awaitable<Result<asio::ip::tcp::endpoint>> lookup_first(const char* what, const std::string& host,
                                                                  std::uint16_t port);

    std::string channel_id_;
    std::string conversation_id_;
    std::string client_version_;
    bool server_mode_ = false;
    Capabilities capabilities_;
    ActiveProtocol active_protocol_ = ActiveProtocol::PortForward;
    ProtocolConfig config_;
    std::shared_ptr<GuardedParams> guacd_params_ = std::make_shared<GuardedParams>();
    std::shared_ptr<GuardedParams> db_params_ = std::make_shared<GuardedParams>();
    std::mutex active_connections_m_;
    std::set<std::uint32_t> active_connections_;  // confirmed host-handled connections
    TunnelTimeouts timeouts_;
    core::BufferPool buffer_pool_;
    std::atomic<bool> connect_as_label_fault_logged_{false};  // set once, by the run loop's open handling

    std::shared_ptr<MessagePipe> pipe_;
    std::shared_ptr<std::atomic<bool>> pipe_closing_;
    std::shared_ptr<core::Latch> pipe_open_;
    std::shared_ptr<InboundSlot> inbound_slot_;
    std::shared_ptr<core::Latch> shutdown_;
    core::Latch close_requested_;
    core::Latch closing_;  // copies share it: the pipe's close callback holds one
    core::Latch tube_terminating_;
    // A guacd channel's pipe closed without the channel closing first;
    // cleared when the pipe opens again.
    std::shared_ptr<std::atomic<bool>> unexpected_close_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ConnMap> conns_ = std::make_shared<ConnMap>();
    std::mutex handler_senders_m_;
    std::map<std::uint32_t, core::QueueTx<Bytes>> handler_senders_;  // built-in handler sessions
    std::shared_ptr<HandlerRegistry> handler_registry_;
    HandlerExtra handler_extra_;
    std::optional<core::QueueTx<HandlerTaskDone>> handler_done_tx_;

    core::QueueTx<ConnClosedNotice> conn_closed_tx_;
    core::QueueTx<ServerRegistration> registration_tx_;
    std::shared_ptr<PrimaryCell> primary_guacd_ = std::make_shared<PrimaryCell>();
    std::shared_ptr<CloseReasonCell> close_reason_ = std::make_shared<CloseReasonCell>();
    std::shared_ptr<TextCell> error_message_ = std::make_shared<TextCell>();
    std::shared_ptr<TaskList> notification_tasks_ = std::make_shared<TaskList>();
    std::shared_ptr<TaskList> other_tasks_ = std::make_shared<TaskList>();
    std::optional<core::TaskHandle> local_listener_task_;
    std::shared_ptr<asio::ip::tcp::acceptor> local_listener_;
    std::shared_ptr<core::Latch> should_exit_ = std::make_shared<core::Latch>();
    std::optional<HandlerEventTx> python_handler_tx_;
    ChannelHooks hooks_;
    std::shared_ptr<core::VideoOutput> video_output_;

    asio::any_io_executor executor_;
    std::optional<core::QueueRx<Bytes>> inbound_rx_;
    std::optional<core::QueueRx<ConnClosedNotice>> conn_closed_rx_;
    std::optional<core::QueueRx<ServerRegistration>> registration_rx_;
    std::shared_ptr<FrameSender> sender_;
    std::mutex sender_m_;
    std::unique_ptr<FragmentReassembler> reassembler_;
    std::shared_ptr<ConnTeardowns> teardowns_;
    std::unique_ptr<OpensInProgress> opening_ = std::make_unique<OpensInProgress>();
    std::shared_ptr<core::TaskGroup> conn_tasks_;
    // Bytes of host-handled data waiting for the host.
    std::shared_ptr<core::ByteAccount> handler_queued_;
    // Failures a far end can repeat once per message.
    core::LogThrottle frame_errors_log_;
    core::LogThrottle control_errors_log_;
    core::LogThrottle pong_drops_log_;
    core::LogThrottle unknown_conn_log_;
    core::LogThrottle refused_opens_log_;
};

// Sets up the guacd parameters a connection uses: a copy of the channel's
// map that connect-as credentials of one OpenConnection may change.
std::shared_ptr<GuardedParams> copy_params(const GuardedParams& params);

}  // namespace nqw::channel
