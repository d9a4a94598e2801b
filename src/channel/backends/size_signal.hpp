#pragma once
// The session size guacd reports, passed on to the host as a signal of the
// tube that carries the channel. Tubes sit above the channel, so they are
// reached through a locator that the tube registry installs.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/signal_message.hpp"

namespace nqw::channel {

// Queues one signal on a tube's signal queue; false once that queue is closed.
using SignalSender = std::function<bool(SignalMessage)>;

class TubeSignalLocator {
public:
    virtual ~TubeSignalLocator() = default;
    // Id of the first tube, in the registry's own order, whose channel map
    // holds `channel_id`.
    virtual asio::awaitable<std::optional<std::string>> find_tube_with_channel(const std::string& channel_id) = 0;
    // A copy of that tube's signal sender, while the tube is there and has one.
    virtual asio::awaitable<std::optional<SignalSender>> signal_sender(const std::string& tube_id) = 0;
};

// Process-wide; empty until the registry installs one (then no tube is found).
void set_tube_signal_locator(std::shared_ptr<TubeSignalLocator> locator);
std::shared_ptr<TubeSignalLocator> tube_signal_locator();

// Queues one "guacd_instruction" signal carrying `data` (a size instruction
// in Guacamole text form) on the signal queue of the tube holding the
// channel. Every failure is logged at debug and ends the task; nothing
// reaches the connection.
asio::awaitable<void> send_actual_size_signal(std::string channel_id, std::string conversation_id, std::string data);

// Starts send_actual_size_signal on `ex` without waiting for it; the shape of
// the hook a guacd connection's outbound task calls per size instruction.
using SizeSignalStarter = std::function<void(std::string channel_id, std::string conversation_id, std::string data)>;
SizeSignalStarter size_signal_starter(asio::any_io_executor ex);

}  // namespace nqw::channel
