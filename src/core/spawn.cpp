#include "core/spawn.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "core/logger.hpp"

namespace nqw::core {
namespace {

// A task its owner stopped through `hooks.slot` ends normally, with a debug
// record; only what escapes a task nobody asked to stop is an error.

// Stands between the caller's slot and the task: it notes that the owner
// asked the task to stop, then passes the request on.
struct SpawnStopRelay {
    asio::cancellation_signal inner;  // emitted from the caller's slot handler, on the task's executor
    std::atomic<bool> requested{false};
};

void log_spawn_outcome(std::exception_ptr e, bool stop_requested, const std::string& target, const std::string& what) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // A task its owner stopped ends by throwing where it waited: a
        // normal end, not a failure.
        if (stop_requested)
            NQW_DEBUG(target, "{} stopped: {}", what, ex.what());
        else
            NQW_ERROR(target, "{} failed: {}", what, ex.what());
    } catch (...) {
        if (stop_requested)
            NQW_DEBUG(target, "{} stopped", what);
        else
            NQW_ERROR(target, "{} failed with an unknown error", what);
    }
}

}  // namespace

void spawn_logged(const asio::any_io_executor& ex, RunsOn where, asio::awaitable<void> task,
                  std::string_view target, std::string_view what, SpawnHooks hooks) {
    auto relay = std::make_shared<SpawnStopRelay>();
    if (hooks.slot.is_connected())
        hooks.slot.assign([relay](asio::cancellation_type type) {
            relay->requested.store(true);
            relay->inner.emit(type);
        });
    auto on_exit = [target = std::string(target), what = std::string(what), relay,
                    done = std::move(hooks.on_exit)](std::exception_ptr e) {
        log_spawn_outcome(e, relay->requested.load(), target, what);
        if (done) done();
    };
    auto handler = asio::bind_cancellation_slot(relay->inner.slot(), std::move(on_exit));
    if (where == RunsOn::NewStrand)
        asio::co_spawn(asio::make_strand(ex), std::move(task), std::move(handler));
    else
        asio::co_spawn(ex, std::move(task), std::move(handler));
}

}  // namespace nqw::core
