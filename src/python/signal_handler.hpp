#pragma once
// Delivers a tube's signals to the host's signal callback, one at a time, in
// queue order.
#include <pybind11/pybind11.h>

#include <string>

#include <asio/awaitable.hpp>

#include "core/signal_message.hpp"
#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "python/utils.hpp"

namespace nqw::python {

// Drains `rx` until every sender is gone; each signal becomes a dict
// (tube_id, kind, data, conversation_id, signal_id) passed to `callback`.
asio::awaitable<void> signal_handler_task(std::string tube_id,
                                          core::QueueRx<SignalMessage> rx,
                                          std::shared_ptr<GilSafeObject> callback);

// Spawns the task on `rt`. Call with the interpreter lock held.
void spawn_signal_handler_task(const core::RuntimeRef& rt, std::string tube_id,
                               core::QueueRx<SignalMessage> rx, py::object callback);

}  // namespace nqw::python
