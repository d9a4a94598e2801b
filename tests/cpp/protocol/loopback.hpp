#pragma once
// Loopback plumbing for protocol tests: run coroutines on a private
// io_context with a deadline, and run a command line while it serves.
#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/run_command.hpp"

namespace nqw::testing {

// Runs until every spawned coroutine is done or the deadline passes.
inline bool run_bounded(asio::io_context& ctx, std::chrono::seconds limit = std::chrono::seconds(15)) {
    ctx.run_for(limit);
    return ctx.stopped();
}

inline asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& ctx) {
    return asio::ip::tcp::acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
}

struct CommandResult {
    int status = -1;  // exit status; -1 when it did not exit
    std::string output;
};

// Runs `cmd` through the shell on another thread; its stdout is collected.
inline std::future<CommandResult> run_command_async(std::string cmd) {
    return std::async(std::launch::async, [cmd = std::move(cmd)] {
        auto [output, status] = nqw::test::run_command(cmd);
        return CommandResult{status, std::move(output)};
    });
}

}  // namespace nqw::testing
