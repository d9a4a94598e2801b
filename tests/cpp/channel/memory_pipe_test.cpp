// The in-memory pipe pair delivers on the sending thread when it can; two
// ends that answer each message at once must still take turns, in order,
// instead of nesting deliveries one inside the other.
#include "channel/memory_pipe.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "channel_support.hpp"
#include "common/wait_until.hpp"

namespace nqw::channel {
namespace {

using namespace std::chrono_literals;

[[gnu::noinline]] std::uintptr_t memory_pipe_stack_position() {
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
}

Bytes seq_message(std::uint32_t n) {
    const std::uint8_t b[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    return Bytes::copy_from(std::span<const std::uint8_t>(b, 4));
}
std::uint32_t seq_of(const Bytes& m) {
    const auto* p = m.data();
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Arrivals {
    std::mutex m;
    std::vector<std::uint32_t> seq;
    std::vector<std::pair<std::thread::id, std::uintptr_t>> where;
    std::atomic<std::uint32_t> count{0};
    void add(std::uint32_t n) {
        std::lock_guard lock(m);
        seq.push_back(n);
        where.emplace_back(std::this_thread::get_id(), memory_pipe_stack_position());
        count.store(std::uint32_t(seq.size()));
    }
};

// Each end answers from its message handler, starting the send at once (a
// coroutine spawned on a worker runs until its first suspension): the far
// end's answer to the answer arrives while this end is still delivering.
TEST(MemoryPipe, EndsThatAnswerAtOnceTakeTurnsInOrderOnAFlatStack) {
    constexpr std::uint32_t kRounds = 3000;
    test::Runtime rt;
    auto ex = rt.io.get_executor();
    auto [a, b] = MemoryPipe::make_pair(ex, "ping-pong");
    auto at_a = std::make_shared<Arrivals>();
    auto at_b = std::make_shared<Arrivals>();
    std::weak_ptr<MemoryPipe> wa = a, wb = b;
    b->on_message([wb, at_b, ex](Bytes m) {
        const std::uint32_t n = seq_of(m);
        at_b->add(n);
        if (auto self = wb.lock()) asio::co_spawn(ex, self->send(seq_message(n)), asio::detached);
    });
    a->on_message([wa, at_a, ex](Bytes m) {
        const std::uint32_t n = seq_of(m);
        at_a->add(n);
        if (n + 1 >= kRounds) return;
        if (auto self = wa.lock()) asio::co_spawn(ex, self->send(seq_message(n + 1)), asio::detached);
    });
    rt.run_sync([&]() -> asio::awaitable<void> { (void)co_await a->send(seq_message(0)); });
    ASSERT_TRUE(test::wait_until([&] { return at_a->count.load() == kRounds; }, 20000ms));
    a->on_message([](Bytes) {});
    b->on_message([](Bytes) {});
    for (auto* arr : {at_a.get(), at_b.get()}) {
        std::lock_guard lock(arr->m);
        ASSERT_EQ(arr->seq.size(), kRounds);
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (std::uint32_t i = 0; i < kRounds; ++i) {
            ASSERT_EQ(arr->seq[i], i);
            if (arr->where[i].first != arr->where[0].first) continue;
            lo = std::min(lo, arr->where[i].second);
            hi = std::max(hi, arr->where[i].second);
        }
        EXPECT_LT(hi - lo, std::uintptr_t(64 * 1024)) << "deliveries nested inside each other";
    }
}

}  // namespace
}  // namespace nqw::channel
