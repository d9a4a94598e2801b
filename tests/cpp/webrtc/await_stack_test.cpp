// A stack callback that resumes a coroutine may be released by the stack
// long after it ran, when the coroutine's io_context has gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "webrtc/stack/await_stack.hpp"

namespace nqw::webrtc::stack {
namespace {

// `token` lives in the coroutine's frame: it goes when the frame goes.
asio::awaitable<void> await_kept(std::shared_ptr<int> token, std::function<void(int)>* kept) {
    auto op = await_stack<int>([kept](auto done) { *kept = done; });
    (void)co_await std::move(op);
    (void)token;
}

TEST(AwaitStack, TheStacksCopyOfTheCallbackLetsGoOfTheCoroutineOnceCalled) {
    auto io = std::make_unique<asio::io_context>();
    std::function<void(int)> kept;  // the stack's copy, released when the stack gets round to it
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> frame = token;
    asio::co_spawn(*io, await_kept(std::move(token), &kept), asio::detached);
    io->poll();
    ASSERT_TRUE(kept) << "the coroutine never reached the stack";
    // The stack delivers into a context that has stopped, as a test's io
    // thread does at its end; the context then goes with the resumption.
    io->stop();
    kept(7);
    io.reset();
    EXPECT_TRUE(frame.expired()) << "the stack's copy holds the coroutine past its io_context";
    if (!frame.expired()) {
        // Releasing it would unwind the coroutine through the freed context.
        new std::function<void(int)>(std::move(kept));
        return;
    }
    kept(8);  // a second call finds nothing to resume
    kept = nullptr;
}

TEST(AwaitStack, ADeliveryAfterTheContextHasGoneFindsNothingToResume) {
    // A periodic stats request still in flight when its peer's io thread
    // ends: the context goes first, the stack delivers later.
    auto io = std::make_unique<asio::io_context>();
    std::function<void(int)> kept;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> frame = token;
    asio::co_spawn(*io, await_kept(std::move(token), &kept), asio::detached);
    io->poll();
    ASSERT_TRUE(kept) << "the coroutine never reached the stack";
    io.reset();
    EXPECT_TRUE(frame.expired()) << "the coroutine outlived its io_context";
    kept(7);  // would queue the resumption on the freed context
    kept = nullptr;
}

TEST(AwaitStack, ACallbackTheStackLetsGoOfUncalledLeavesNothingInItsContext) {
    // A long-lived context (the runtime's) would otherwise keep an entry
    // for every await whose callback the stack dropped.
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
        std::function<void(int)> kept;
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> frame = token;
        io.restart();  // a poll that ran out of work stopped it
        asio::co_spawn(io, await_kept(std::move(token), &kept), asio::detached);
        io.poll();
        ASSERT_TRUE(kept) << "the coroutine never reached the stack";
        kept = nullptr;  // released uncalled; the coroutine unwinds through its context
        io.poll();
        EXPECT_TRUE(frame.expired());
    }
    EXPECT_TRUE(core::context_state<detail::StackAwaits>(io)->drops.empty());
}

}  // namespace
}  // namespace nqw::webrtc::stack
