#include "core/spawn.hpp"

#include <exception>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "core/logger.hpp"

namespace nqw::core {

void spawn_logged(const asio::any_io_executor& ex, RunsOn where, asio::awaitable<void> task,
                  std::string_view target, std::string_view what, SpawnHooks hooks) {
    auto on_exit = [target = std::string(target), what = std::string(what),
                    done = std::move(hooks.on_exit)](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                NQW_ERROR(target, "{} failed: {}", what, ex.what());
            } catch (...) {
                NQW_ERROR(target, "{} failed with an unknown error", what);
            }
        }
        if (done) done();
    };
    auto handler = asio::bind_cancellation_slot(hooks.slot, std::move(on_exit));
    if (where == RunsOn::NewStrand)
        asio::co_spawn(asio::make_strand(ex), std::move(task), std::move(handler));
    else
        asio::co_spawn(ex, std::move(task), std::move(handler));
}

}  // namespace nqw::core
