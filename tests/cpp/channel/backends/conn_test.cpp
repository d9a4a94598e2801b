#include "channel/backends/conn.hpp"

#include "test_support.hpp"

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
        pool.ex(), backend_write_task(channel_id, BackendStream::writer(pair.a), std::move(rx), 7));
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
        pool.ex(), backend_write_task(channel_id, BackendStream::writer(f.pair.a), std::move(rx), 1));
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
    std::this_thread::sleep_for(50ms);
    pool.run(graceful_shutdown(conn, "gs-fail", 2));
    EXPECT_TRUE(logs.any("Backend task panicked during shutdown: task panicked: writer broke (channel_id: "
                         "gs-fail, conn_no: 2)",
                         Level::Warn))
        << logs.dump();
    EXPECT_TRUE(logs.any("to_webrtc task panicked during shutdown: task panicked: reader broke", Level::Warn));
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
