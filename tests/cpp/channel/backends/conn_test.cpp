#include "channel/backends/conn.hpp"

#include "test_support.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/wait_until.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;
using nqw::log::Level;
using nqw::test::IoPool;

namespace {

struct WriterRun {
    std::string far_end;  // bytes the backend saw before its EOF
    bool task_ended;
};

// Runs a writer over a loopback pair, feeds `msgs`, keeps the sender alive
// (so only a write error can end the task) and reads the far end to EOF.
WriterRun run_writer(IoPool& pool, const std::string& channel_id,
                     std::vector<BackendMessage> msgs, bool close_queue) {
    auto pair = test::make_socket_pair(pool.io());
    auto [tx, rx] = make_backend_queue();
    auto task = core::TaskHandle::spawn(
        pool.ex(), backend_write_task(channel_id, BackendStream::writer(pair.a), std::move(rx), 7, nullptr));
    for (auto& m : msgs) tx.send(std::move(m));
    if (close_queue) tx.reset();
    std::string seen = test::read_until_eof(*pair.b);
    bool ended = pool.run(task.join_for(2s)).outcome == core::TaskHandle::Outcome::Completed;
    task.abort();
    return {seen, ended};
}

BackendMessage chunk(std::string_view s) { return BackendMessage::make_data(Bytes::copy_from(s)); }

}  // namespace

TEST(BackendWriteTask, MessageSequences) {
    auto& logs = test::logger();
    log::set_verbose(true);
    IoPool pool;
    struct Case {
        const char* id;
        std::vector<BackendMessage> msgs;
        bool close_queue;
        std::string want_far_end;
        bool want_ended;
        std::size_t want_eof_shutdowns;
        std::size_t want_write_errors;
    };
    std::vector<Case> cases;
    cases.push_back({"seq-close", {chunk("ab"), chunk("cd")}, true, "abcd", true, 0, 0});
    // The writer keeps running after an end of stream.
    cases.push_back({"seq-eof", {chunk("ab"), BackendMessage::eof()}, false, "ab", false, 1, 0});
    cases.push_back({"seq-eof-eof", {BackendMessage::eof(), BackendMessage::eof()}, false, "", false, 2, 0});
    // Data after the half-close fails and ends the task.
    cases.push_back({"seq-eof-data", {chunk("x"), BackendMessage::eof(), chunk("late")}, false, "x", true, 1, 1});
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::string key = std::string("channel_id: ") + c.id + ",";
        auto r = run_writer(pool, c.id, std::move(c.msgs), c.close_queue);
        EXPECT_EQ(r.far_end, c.want_far_end);
        EXPECT_EQ(r.task_ended, c.want_ended);
        if (c.want_ended) {
            EXPECT_EQ(logs.count("Backend task exited (" + key), 1u);
        }
        // Give the writer a moment to log the second shutdown of a double Eof.
        for (int i = 0; i < 100 && logs.count("Backend shutdown on EOF (" + key) < c.want_eof_shutdowns; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(logs.count("Backend shutdown on EOF (" + key), c.want_eof_shutdowns) << logs.dump();
        EXPECT_EQ(logs.count("Backend write error, client disconnected (" + key), c.want_write_errors);
    }
    EXPECT_GE(logs.count("Backend write successful (channel_id: seq-close, conn_no: 7, bytes: 2)"), 2u);
    log::set_verbose(false);
}

TEST(BackendStream, HalfCloseKeepsTheReadSideUsable) {
    IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    BackendStream reader = BackendStream::both(pair.a);
    {
        BackendStream w = BackendStream::writer(pair.a);
        EXPECT_TRUE(w.shutdown_backend_write().ok());
        EXPECT_FALSE(w.write_open());
    }
    EXPECT_EQ(test::read_until_eof(*pair.b), "");
    asio::write(*pair.b, asio::buffer(std::string_view("back")));
    std::uint8_t buf[8];
    auto n = pool.run(reader.read(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "back");
}

TEST(BackendStream, ReleaseOfTheWriterHalfClosesOnce) {
    IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    { BackendStream w = BackendStream::writer(pair.a); }
    EXPECT_EQ(test::read_until_eof(*pair.b), "");
    EXPECT_TRUE(pair.a->is_open());  // the reader's reference keeps the socket
}

TEST(BackendStream, ReadWithoutReadHalfFails) {
    IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    BackendStream w = BackendStream::writer(pair.a);
    std::uint8_t buf[4];
    auto r = pool.run(w.read(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Read half is not available");
}

TEST(BackendStream, NotConnectedHalfCloseCountsAsSuccess) {
    asio::io_context io;
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    BackendStream w = BackendStream::writer(s);
    EXPECT_TRUE(w.shutdown_backend_write().ok());
    EXPECT_FALSE(w.write_open());
}

namespace {

// A connection over a loopback backend with a writer and an outbound task
// built from `to_webrtc`.
struct Fixture {
    test::SocketPair pair;
    Conn conn;
};

Fixture make_conn(IoPool& pool, const std::string& channel_id,
                  std::function<asio::awaitable<void>(core::CancellationToken)> to_webrtc) {
    Fixture f{test::make_socket_pair(pool.io()), {}};
    auto [tx, rx] = make_backend_queue();
    f.conn.data_tx = std::move(tx);
    f.conn.backend_task = core::TaskHandle::spawn(
        pool.ex(), backend_write_task(channel_id, BackendStream::writer(f.pair.a), std::move(rx), 1, nullptr));
    if (to_webrtc) f.conn.to_webrtc_task = core::TaskHandle::spawn(pool.ex(), to_webrtc(f.conn.cancel_token));
    return f;
}

asio::awaitable<void> wait_cancelled(core::CancellationToken t) { co_await t.cancelled(); }

asio::awaitable<void> ignore_cancel(core::CancellationToken) {
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw std::system_error(ec);
}

double seconds_of(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(GracefulShutdown, CooperativeTasksEndQuicklyAndTheBackendSeesEof) {
    auto& logs = test::logger();
    IoPool pool;
    auto f = make_conn(pool, "gs-ok", wait_cancelled);
    f.conn.data_tx.send(chunk("bye"));
    double s = seconds_of([&] { pool.run(graceful_shutdown(f.conn, "gs-ok", 1)); });
    EXPECT_LT(s, 1.5);
    EXPECT_TRUE(f.conn.cancel_token.is_cancelled());
    EXPECT_FALSE(f.conn.backend_task || f.conn.to_webrtc_task);
    EXPECT_EQ(test::read_until_eof(*f.pair.b), "bye");
    const std::string key = "(channel_id: gs-ok, conn_no: 1)";
    for (auto* line : {"graceful_shutdown: Dropping data_tx to signal backend ",
                       "Backend task completed gracefully with TCP shutdown ",
                       "graceful_shutdown: Waiting for to_webrtc task ", "to_webrtc task completed "})
        EXPECT_TRUE(logs.any(std::string(line) + key, Level::Debug)) << line << "\n" << logs.dump();
}

TEST(GracefulShutdown, BackendThatNeverReadsIsAbortedAfterTwoSeconds) {
    auto& logs = test::logger();
    IoPool pool;
    auto f = make_conn(pool, "gs-stuck", wait_cancelled);
    // Far more than the socket buffers hold; the far end never reads.
    std::string big(64 << 20, 'z');
    f.conn.data_tx.send(chunk(big));
    std::this_thread::sleep_for(100ms);
    core::TaskHandle writer = *f.conn.backend_task;
    double s = seconds_of([&] { pool.run(graceful_shutdown(f.conn, "gs-stuck", 1)); });
    EXPECT_GE(s, 1.9);
    EXPECT_LT(s, 4.0);
    EXPECT_TRUE(logs.any("Backend shutdown timeout (2s), aborting (channel_id: gs-stuck, conn_no: 1)",
                         Level::Warn));
    EXPECT_TRUE(logs.any("to_webrtc task completed (channel_id: gs-stuck, conn_no: 1)", Level::Debug));
    // The abort really stops the blocked write.
    EXPECT_EQ(pool.run(writer.join_for(2s)).outcome, core::TaskHandle::Outcome::Failed);
}

TEST(GracefulShutdown, OutboundTaskIgnoringCancellationIsAbortedAfterThreeSeconds) {
    auto& logs = test::logger();
    IoPool pool;
    auto f = make_conn(pool, "gs-deaf", ignore_cancel);
    core::TaskHandle outbound = *f.conn.to_webrtc_task;
    double s = seconds_of([&] { pool.run(graceful_shutdown(f.conn, "gs-deaf", 1)); });
    EXPECT_GE(s, 2.9);
    EXPECT_LT(s, 5.0);
    EXPECT_TRUE(logs.any("to_webrtc shutdown timeout (3s), aborting (channel_id: gs-deaf, conn_no: 1)",
                         Level::Warn));
    EXPECT_EQ(pool.run(outbound.join_for(2s)).outcome, core::TaskHandle::Outcome::Failed);
}

TEST(GracefulShutdown, MissingTaskHandles) {
    auto& logs = test::logger();
    IoPool pool;
    Conn conn;
    pool.run(graceful_shutdown(conn, "gs-empty", 4));
    EXPECT_TRUE(logs.any("Backend task already consumed or aborted (channel_id: gs-empty, conn_no: 4)",
                         Level::Debug));
    EXPECT_TRUE(logs.any("graceful_shutdown: Waiting for to_webrtc task (channel_id: gs-empty, conn_no: 4)",
                         Level::Debug));
    // Without an outbound task the token is left to the caller.
    EXPECT_FALSE(conn.cancel_token.is_cancelled());
}

TEST(GracefulShutdown, FailingTasksAreReportedAndTeardownGoesOn) {
    auto& logs = test::logger();
    IoPool pool;
    Conn conn;
    conn.backend_task = core::TaskHandle::spawn(pool.ex(), []() -> asio::awaitable<void> {
        throw std::runtime_error("writer broke");
        co_return;
    }());
    conn.to_webrtc_task = core::TaskHandle::spawn(pool.ex(), []() -> asio::awaitable<void> {
        throw std::runtime_error("reader broke");
        co_return;
    }());
    conn.side_tasks.push_back(core::TaskHandle::spawn(pool.ex(), []() -> asio::awaitable<void> {
        throw std::runtime_error("keep-alive broke");
        co_return;
    }()));
    std::this_thread::sleep_for(50ms);
    pool.run(graceful_shutdown(conn, "gs-fail", 2));
    EXPECT_TRUE(logs.any("Backend task panicked during shutdown: task panicked: writer broke (channel_id: "
                         "gs-fail, conn_no: 2)",
                         Level::Warn))
        << logs.dump();
    EXPECT_TRUE(logs.any("to_webrtc task panicked during shutdown: task panicked: reader broke", Level::Warn));
    EXPECT_TRUE(logs.any("Connection side task failed: task panicked: keep-alive broke (channel_id: gs-fail, conn_no: 2)",
                         Level::Warn));
}

TEST(GracefulShutdown, AnotherSenderHolderKeepsTheWriterUntilItsBound) {
    auto& logs = test::logger();
    IoPool pool;
    auto f = make_conn(pool, "gs-held", wait_cancelled);
    BackendSender keepalive_clone = f.conn.data_tx;
    double s = seconds_of([&] { pool.run(graceful_shutdown(f.conn, "gs-held", 1)); });
    EXPECT_GE(s, 1.9);
    EXPECT_TRUE(logs.any("Backend shutdown timeout (2s), aborting (channel_id: gs-held, conn_no: 1)",
                         Level::Warn));
    // The aborted writer still half-closes on release.
    EXPECT_EQ(test::read_until_eof(*f.pair.b), "");
}

namespace {
struct WaitRun {
    std::atomic<bool> waiting{false};
    std::optional<Readiness> result;
};

asio::awaitable<void> wait_once(std::shared_ptr<asio::ip::tcp::socket> s, core::CancellationToken token,
                                std::optional<std::chrono::milliseconds> limit, std::shared_ptr<WaitRun> run) {
    std::error_code ec;
    run->waiting = true;
    run->result = co_await wait_readable(*s, token, limit, ec);
}
}  // namespace

// What ends one wait for a socket's next bytes; nothing stands for an abort
// of the waiting task, which unwinds it rather than reading as an outcome.
TEST(WaitReadable, Outcomes) {
    enum class Act { Data, PeerHalfCloses, Cancel, CancelledBefore, LimitPasses, Abort };
    struct Case {
        const char* name;
        Act act;
        std::optional<Readiness> expect;
    };
    const Case cases[] = {
        {"bytes arrive", Act::Data, Readiness::Ready},
        {"peer half-closes", Act::PeerHalfCloses, Readiness::Ready},
        {"cancelled while waiting", Act::Cancel, Readiness::Cancelled},
        {"cancelled before", Act::CancelledBefore, Readiness::Cancelled},
        {"limit passes", Act::LimitPasses, Readiness::TimedOut},
        {"task aborted", Act::Abort, std::nullopt},
    };
    for (const auto& c : cases) {
        IoPool pool;
        auto pair = test::make_socket_pair(pool.io());
        core::CancellationToken token;
        if (c.act == Act::CancelledBefore) token.cancel();
        auto run = std::make_shared<WaitRun>();
        std::optional<std::chrono::milliseconds> limit;
        if (c.act == Act::LimitPasses) limit = 50ms;
        auto task = core::TaskHandle::spawn(pool.ex(), wait_once(pair.a, token, limit, run));
        ASSERT_TRUE(test::wait_until([&] { return run->waiting.load(); }, 5000ms)) << c.name;
        std::error_code ec;
        switch (c.act) {
            case Act::Data: asio::write(*pair.b, asio::buffer("x", 1), ec); break;
            case Act::PeerHalfCloses: pair.b->shutdown(asio::ip::tcp::socket::shutdown_send, ec); break;
            case Act::Cancel: token.cancel(); break;
            case Act::Abort: task.abort(); break;
            case Act::CancelledBefore:
            case Act::LimitPasses: break;
        }
        auto joined = pool.run(task.join_for(5s));
        if (c.expect) {
            EXPECT_EQ(joined.outcome, core::TaskHandle::Outcome::Completed) << c.name;
            EXPECT_EQ(run->result, c.expect) << c.name;
        } else {
            EXPECT_EQ(joined.outcome, core::TaskHandle::Outcome::Failed) << c.name;
            EXPECT_EQ(joined.error, "task was cancelled") << c.name;
            EXPECT_FALSE(run->result) << c.name;
        }
        EXPECT_EQ(token.latch().pending(), 0u) << c.name;
    }
}

// The reader and the writer of a connection wait on one socket: ending the
// reader's wait must leave the writer's wait for room standing.
TEST(WaitReadable, CancellingTheReadLeavesTheWritersWaitOnTheSameSocket) {
    IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    pair.a->non_blocking(true);
    std::vector<char> block(1 << 16, 'w');
    std::size_t filled = 0;
    for (int i = 0; i < 4096; ++i) {
        std::error_code ec;
        filled += pair.a->write_some(asio::buffer(block), ec);
        if (ec) break;
    }
    ASSERT_GT(filled, 0u);
    auto writer_ec = std::make_shared<std::optional<std::error_code>>();
    asio::co_spawn(asio::make_strand(pool.ex()),
                   [](std::shared_ptr<asio::ip::tcp::socket> s,
                      std::shared_ptr<std::optional<std::error_code>> out) -> asio::awaitable<void> {
                       std::error_code ec;
                       co_await s->async_wait(asio::ip::tcp::socket::wait_write,
                                              asio::redirect_error(asio::use_awaitable, ec));
                       *out = ec;
                   }(pair.a, writer_ec),
                   asio::detached);
    core::CancellationToken token;
    auto run = std::make_shared<WaitRun>();
    auto task = core::TaskHandle::spawn(pool.ex(), wait_once(pair.a, token, std::nullopt, run));
    ASSERT_TRUE(test::wait_until([&] { return run->waiting.load(); }, 5000ms));
    token.cancel();
    ASSERT_EQ(pool.run(task.join_for(5s)).outcome, core::TaskHandle::Outcome::Completed);
    EXPECT_EQ(run->result, Readiness::Cancelled);
    // Draining the far end gives the writer room: its wait ends well, not aborted.
    std::size_t drained = 0;
    std::vector<char> sink(1 << 16);
    while (drained < filled) drained += pair.b->read_some(asio::buffer(sink));
    ASSERT_TRUE(test::wait_until([&] { return writer_ec->has_value(); }, 5000ms));
    EXPECT_FALSE(**writer_ec) << (*writer_ec)->message();
}

// A connection waits once per read for its whole life: each wait's hold on
// the cancellation token goes with the wait.
TEST(WaitReadable, ManyWaitsLeaveNothingOnTheToken) {
    IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    core::CancellationToken token;
    constexpr int kReads = 200;
    auto ready = pool.run([](std::shared_ptr<asio::ip::tcp::socket> a, std::shared_ptr<asio::ip::tcp::socket> b,
                             core::CancellationToken token) -> asio::awaitable<int> {
        int n = 0;
        a->non_blocking(true);
        for (int i = 0; i < kReads; ++i) {
            std::error_code ec;
            asio::write(*b, asio::buffer("r", 1), ec);
            const Readiness r = co_await wait_readable(*a, token, std::nullopt, ec);
            char c;
            a->read_some(asio::buffer(&c, 1), ec);
            if (r == Readiness::Ready && !ec) ++n;
        }
        co_return n;
    }(pair.a, pair.b, token));
    EXPECT_EQ(ready, kReads);
    EXPECT_EQ(token.latch().pending(), 0u);
}
