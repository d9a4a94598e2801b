#pragma once
// The host's side of host-handled connections: the events of a conversation
// reach the host's handler callback in batches, one interpreter-lock hold and
// one call per batch; what the host sends back leaves through the outbound
// sender task.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "channel/handlers/host_handler.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "python/outbound_queue.hpp"
#include "python/utils.hpp"

namespace nqw::python {

// Builds the list of event dictionaries and calls `callback` once with it.
// Takes the interpreter lock itself (it nests with one already held). A
// failure to build the list skips the call; a raising callback is logged and
// reported as "Handler callback failed: ...".
Status deliver_handler_batch(const std::string& conversation_id,
                             std::vector<channel::PythonHandlerEvent> batch, py::handle callback);

// The event queue a host-handled conversation's channel feeds.
std::pair<channel::HandlerEventTx, channel::HandlerEventRx> make_handler_event_queue();

// Spawns the batching task on `rt`; it ends once every sender of `rx` is gone
// and then drops `callback`. Call with the interpreter lock held.
void spawn_handler_task(const core::RuntimeRef& rt, std::string conversation_id,
                        channel::HandlerEventRx rx, py::object callback);

// Creates an outbound queue, offers its sending end to `slot` and spawns an
// outbound sender task on its receiving end. When the slot already holds a
// sender the offer is refused, so that task ends at once: the first queue
// serves every conversation, `lookup` routing each message by its own id.
void start_outbound_sender(const core::RuntimeRef& rt, std::string conversation_id,
                           channel::OutboundLookup lookup,
                           OutboundSenderSlot& slot = outbound_sender());

}  // namespace nqw::python
