#pragma once
// Built-in protocol handlers: a guacd channel whose session asks for one
// ("use_drelm") is served inside the module instead of by an external guacd.
// The module registers no handler itself; a registry given to the channel
// at construction is the plug-in point.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/notify.hpp"
#include "core/queue.hpp"
#include "channel/channel.hpp"
#include "channel/handlers/handler_event_sink.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "drelm_handlers/handler_error.hpp"

namespace nqw::channel {

inline constexpr std::size_t HANDLER_INPUT_QUEUE_CAPACITY = 128;
inline constexpr std::size_t HANDLER_OUTPUT_QUEUE_CAPACITY = 128;

// The session's parameters: the connection's guacd parameters at start.
using HandlerParams = std::map<std::string, std::string>;
// Nothing on success.
using HandlerResult = std::optional<handlers::HandlerError>;

// The event-based way to run a handler: output through the sink.
class EventHandlerInterface {
public:
    virtual ~EventHandlerInterface() = default;
    virtual asio::awaitable<HandlerResult> run(HandlerParams params, std::shared_ptr<HandlerEventSink> sink,
                                               core::QueueRx<Bytes> input, HandlerExtra extra) = 0;
};

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // Channel-based run: every buffer put on `output` goes to the far end as
    // one data frame; `input` carries the far end's data.
    virtual asio::awaitable<HandlerResult> run(HandlerParams params, core::QueueTx<Bytes> output, core::QueueRx<Bytes> input,
                                               HandlerExtra extra) = 0;
    // The event-based interface, preferred when there is one.
    virtual std::shared_ptr<EventHandlerInterface> event_interface() { return nullptr; }
};

// Protocol name (the lower-case conversation type, such as "rdp") to handler.
class HandlerRegistry {
public:
    void register_handler(std::string protocol, std::shared_ptr<ProtocolHandler> handler);
    std::shared_ptr<ProtocolHandler> find(std::string_view protocol) const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>, std::less<>> handlers_;
};

// The built-in route of an OpenConnection on a guacd channel. Nothing when
// the session did not ask for it (the external guacd route goes on);
// otherwise how the OpenConnection is to be answered.
asio::awaitable<std::optional<OpenAnswer>> route_builtin_handler(Channel& channel, std::uint32_t conn_no,
                                                                 std::shared_ptr<GuardedParams> params);

// Starts a session of the handler registered for `protocol` on `conn_no`;
// spawns its tasks and returns without waiting for them.
Status start_builtin_session(Channel& channel, std::uint32_t conn_no, const std::string& protocol,
                             const GuardedParams& params);

// Waits for a task, logs how it ended under `name` and posts one notice.
asio::awaitable<void> handler_task_monitor(core::TaskHandle task, const char* name, std::string channel_id,
                                           std::string conversation_id,
                                           std::optional<core::QueueTx<HandlerTaskDone>> done_tx);

}  // namespace nqw::channel
