// The serial path of a peer connection's stack callbacks: its bound while a
// handler stalls, and its close.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/latch.hpp"
#include "test_support.hpp"
#include "webrtc/stack_event_serial.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;
using Kind = StackEventSerial::Kind;

struct Ran {
    std::mutex m;
    std::vector<std::string> names;
    void add(std::string n) {
        std::lock_guard lk(m);
        names.push_back(std::move(n));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(m);
        return names;
    }
};

StackEventSerial::Job record(Ran& ran, std::string name) {
    return [&ran, name]() -> asio::awaitable<void> {
        ran.add(name);
        co_return;
    };
}

// A handler that waits until the test lets it go, so events pile up.
StackEventSerial::Job stall(std::shared_future<void> go, std::atomic<bool>& entered) {
    return [go, &entered]() -> asio::awaitable<void> {
        entered = true;
        go.wait();
        co_return;
    };
}

std::size_t drop_lines(std::size_t from) {
    auto records = test::LogRecords::get().records();
    std::size_t n = 0;
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].message.find("Stack event queue full, dropped the oldest ICE candidate") != std::string::npos) ++n;
    return n;
}

// Behind a stalled handler the queue keeps its cap by dropping the oldest
// candidates, never a state change, and runs the rest in the order posted.
TEST(StackEventSerial, StalledHandlerDropsOldestCandidatesNeverStates) {
    struct Case {
        const char* what;
        std::vector<std::pair<Kind, std::string>> posted;
        std::vector<std::string> ran;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"under the cap", {{Kind::Candidate, "c1"}, {Kind::State, "s1"}, {Kind::Candidate, "c2"}}, {"c1", "s1", "c2"}, 0},
        {"candidates make room oldest first",
         {{Kind::Candidate, "c1"}, {Kind::State, "s1"}, {Kind::Candidate, "c2"}, {Kind::Candidate, "c3"},
          {Kind::Candidate, "c4"}, {Kind::State, "s2"}},
         {"s1", "c3", "c4", "s2"},
         2},
        {"a candidate past a full queue of states goes, states stay",
         {{Kind::State, "s1"}, {Kind::State, "s2"}, {Kind::State, "s3"}, {Kind::State, "s4"}, {Kind::Candidate, "c1"},
          {Kind::State, "s5"}},
         {"s1", "s2", "s3", "s4", "s5"},
         1},
    };
    test::LogRecords::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::IoThread io;
        StackEventSerial serial(io.io().get_executor(), "tube-serial", 4);
        std::promise<void> go;
        std::atomic<bool> entered{false};
        serial.post(Kind::State, stall(go.get_future().share(), entered));
        ASSERT_TRUE(test::wait_until([&] { return entered.load(); }));
        const auto mark = test::LogRecords::get().records().size();
        Ran ran;
        for (const auto& [kind, name] : c.posted) serial.post(kind, record(ran, name));
        go.set_value();
        io.run(serial.close(5s));
        EXPECT_EQ(ran.get(), c.ran);
        EXPECT_EQ(drop_lines(mark), c.dropped);
    }
}

// Close lets what was queued run and takes nothing after; a handler that
// closes the path itself is not waited for by its own close.
TEST(StackEventSerial, CloseRunsWhatWasQueuedAndNeverWaitsForItsCaller) {
    test::IoThread io;
    StackEventSerial serial(io.io().get_executor(), "tube-serial");
    Ran ran;
    std::atomic<bool> closed_inside{false};
    serial.post(Kind::State, record(ran, "s1"));
    serial.post(Kind::State, [&]() -> asio::awaitable<void> {
        auto op = serial.close(30s);
        co_await std::move(op);
        closed_inside = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return closed_inside.load(); }));
    serial.post(Kind::State, record(ran, "late"));
    io.run(serial.close(5s));
    EXPECT_EQ(ran.get(), (std::vector<std::string>{"s1"}));
}

}  // namespace
}  // namespace nqw::webrtc
