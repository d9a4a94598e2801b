#include "channel/backends/conn.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/this_coro.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/config.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::models";

bool verbose() { return log::is_verbose_logging(); }

// An abort must unwind the task rather than read as an I/O failure.
void rethrow_if_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}
}  // namespace

std::shared_ptr<core::ByteAccount> make_conn_account() {
    return std::make_shared<core::ByteAccount>(core::BufferBudget::process(), config::connection_buffer_bytes());
}

BackendStream BackendStream::writer(std::shared_ptr<Socket> socket) {
    BackendStream s;
    s.write_half_ = std::move(socket);
    s.write_open_ = true;
    return s;
}

BackendStream BackendStream::both(std::shared_ptr<Socket> socket) {
    BackendStream s;
    s.read_half_ = socket;
    s.write_half_ = std::move(socket);
    s.write_open_ = true;
    return s;
}

BackendStream::BackendStream(BackendStream&& o) noexcept
    : read_half_(std::move(o.read_half_)),
      write_half_(std::move(o.write_half_)),
      write_open_(std::exchange(o.write_open_, false)) {}

BackendStream& BackendStream::operator=(BackendStream&& o) noexcept {
    if (this != &o) {
        release();
        read_half_ = std::move(o.read_half_);
        write_half_ = std::move(o.write_half_);
        write_open_ = std::exchange(o.write_open_, false);
    }
    return *this;
}

BackendStream::~BackendStream() { release(); }

void BackendStream::release() noexcept {
    read_half_.reset();
    if (write_half_ && write_open_) {
        std::error_code ignored;
        write_half_->shutdown(Socket::shutdown_send, ignored);
    }
    write_open_ = false;
    write_half_.reset();
}

asio::awaitable<Result<std::size_t>> BackendStream::read(std::span<std::uint8_t> into) {
    if (!read_half_) co_return Result<std::size_t>::err("Read half is not available");
    std::error_code ec;
    std::size_t n = co_await read_half_->async_read_some(
        asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_aborted(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Result<std::size_t>::err(ec.message());
    co_return n;
}

asio::awaitable<Status> BackendStream::write_all(std::span<const std::uint8_t> bytes) {
    if (!write_half_) co_return Status::err("Write half is not available");
    // Written straight away while the socket takes it; only a full socket
    // waits (a completed asynchronous write would cost a hand-off each).
    if (!write_half_->non_blocking()) {
        std::error_code ec;
        write_half_->non_blocking(true, ec);
        if (ec) co_return Status::err(ec.message());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::error_code ec;
        std::size_t n = write_half_->write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::error_code wait_ec;
            co_await write_half_->async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, wait_ec));
            rethrow_if_aborted(wait_ec);
            if (wait_ec) co_return Status::err(wait_ec.message());
            continue;
        }
        if (ec) co_return Status::err(ec.message());
        if (n == 0) co_return Status::err("failed to write whole buffer");
        done += n;
    }
    co_return Status{};
}

Status BackendStream::shutdown_backend_write() {
    if (!write_half_) return {};
    std::error_code ec;
    write_half_->shutdown(Socket::shutdown_send, ec);
    if (!ec || ec == asio::error::not_connected) {
        write_open_ = false;
        return {};
    }
    return Status::err(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

asio::awaitable<void> backend_write_task(std::string channel_id, BackendStream stream,
                                         BackendReceiver rx, std::uint32_t conn_no,
                                         std::shared_ptr<core::ByteAccount> queued,
                                         std::function<void()> on_eof,
                                         std::function<void()> on_write_error) {
    if (verbose())
        NQW_DEBUG(kTarget, "Backend task started (channel_id: {}, conn_no: {})", channel_id, conn_no);
    for (;;) {
        std::optional<BackendMessage> msg = co_await rx.recv();
        if (!msg) break;
        if (msg->is_eof()) {
            NQW_DEBUG(kTarget,
                      "Backend received EOF, shutting down TCP write to guacd (channel_id: {}, "
                      "conn_no: {})",
                      channel_id, conn_no);
            Status st = stream.shutdown_backend_write();
            if (!st)
                NQW_WARN(kTarget,
                         "Failed to shutdown backend on EOF (channel_id: {}, conn_no: {}, error: {})",
                         channel_id, conn_no, st.message());
            else
                NQW_DEBUG(kTarget, "Backend shutdown on EOF (channel_id: {}, conn_no: {})", channel_id,
                          conn_no);
            if (on_eof) std::exchange(on_eof, nullptr)();
            continue;
        }
        Status st = co_await stream.write_all(msg->data.span());
        if (queued) queued->release(msg->data.size());
        if (!st) {
            NQW_WARN(kTarget,
                     "Backend write error, client disconnected (channel_id: {}, conn_no: {}, error: {})",
                     channel_id, conn_no, st.message());
            if (on_write_error) on_write_error();
            break;
        }
        if (verbose())
            NQW_DEBUG(kTarget, "Backend write successful (channel_id: {}, conn_no: {}, bytes: {})",
                      channel_id, conn_no, msg->data.size());
    }
    Status st = stream.shutdown_backend_write();
    if (!st)
        NQW_DEBUG(kTarget,
                  "Error shutting down backend in task cleanup (channel_id: {}, conn_no: {}, error: {})",
                  channel_id, conn_no, st.message());
    NQW_DEBUG(kTarget, "Backend task exited (channel_id: {}, conn_no: {})", channel_id, conn_no);
}

namespace {
// One wait for readability that the connection's cancellation ends through
// the wait's own cancellation slot (never socket.cancel(), which would end
// the writer's waits on the same socket too). `open` is only touched on the
// waiting task's executor.
struct ReadableWait {
    asio::cancellation_signal signal;
    bool open = true;
    void end(asio::cancellation_type type) {
        if (open) signal.emit(type);
    }
};

// Without a time limit the socket is waited on alone: when it is ready the
// task goes on at once, where racing it against the latch in a group would
// first have to wait, a scheduler turn later, for the latch wait to finish
// being cancelled.
asio::awaitable<Readiness> wait_readable_unbounded(asio::ip::tcp::socket& socket, core::CancellationToken& cancel,
                                                   std::error_code& ec) {
    const auto ex = co_await asio::this_coro::executor;
    auto task = co_await asio::this_coro::cancellation_state;
    auto w = std::make_shared<ReadableWait>();
    const std::uint64_t id =
        cancel.latch().on_set(ex, [w] { w->end(asio::cancellation_type::terminal); });
    if (id == 0) co_return Readiness::Cancelled;
    // An abort of the task reaches the wait through the same signal.
    auto abort_slot = task.slot();
    if (abort_slot.is_connected()) abort_slot.assign([w](asio::cancellation_type type) { w->end(type); });
    std::error_code wait_ec;
    auto wait = socket.async_wait(asio::ip::tcp::socket::wait_read,
                                  asio::bind_cancellation_slot(w->signal.slot(),
                                                               asio::redirect_error(asio::use_awaitable, wait_ec)));
    co_await std::move(wait);
    w->open = false;
    if (abort_slot.is_connected()) abort_slot.clear();
    cancel.latch().forget(id);
    if (!wait_ec) co_return Readiness::Ready;
    if (wait_ec == asio::error::operation_aborted && cancel.is_cancelled()) co_return Readiness::Cancelled;
    rethrow_if_aborted(wait_ec);
    ec = wait_ec;
    co_return Readiness::Failed;
}
}  // namespace

asio::awaitable<Readiness> wait_readable(asio::ip::tcp::socket& socket, core::CancellationToken& cancel,
                                         std::optional<std::chrono::steady_clock::duration> limit,
                                         std::error_code& ec) {
    if (cancel.is_cancelled()) co_return Readiness::Cancelled;
    if (!limit) {
        const Readiness ready = co_await wait_readable_unbounded(socket, cancel, ec);
        co_return ready;
    }
    // Two plain operations in one group: the loser is cancelled and waited
    // for, and neither side needs a coroutine of its own. Both complete on
    // this task's executor (a group's own handler has none, so the latch's
    // wake-up would otherwise go through the system executor's thread).
    const auto ex = co_await asio::this_coro::executor;
    auto [order, wait_ec, latch_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(asio::ip::tcp::socket::wait_read, asio::bind_executor(ex, asio::experimental::deferred)),
            cancel.latch().async_wait(limit, asio::bind_executor(ex, asio::experimental::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
        if (!latch_ec) co_return Readiness::Cancelled;
        if (latch_ec == asio::error::timed_out) co_return Readiness::TimedOut;
        throw std::system_error(latch_ec);
    }
    rethrow_if_aborted(wait_ec);
    if (wait_ec) {
        ec = wait_ec;
        co_return Readiness::Failed;
    }
    co_return Readiness::Ready;
}

asio::awaitable<void> graceful_shutdown(Conn& conn, std::string_view channel_id,
                                        std::uint32_t conn_no) {
    NQW_DEBUG(kTarget, "graceful_shutdown: Dropping data_tx to signal backend (channel_id: {}, conn_no: {})",
              channel_id, conn_no);
    auto [spare_tx, spare_rx] = make_backend_queue();
    conn.data_tx = std::move(spare_tx);

    if (auto task = std::exchange(conn.backend_task, std::nullopt)) {
        auto r = co_await task->join_for(std::chrono::seconds(2));
        switch (r.outcome) {
            case core::TaskHandle::Outcome::Completed:
                NQW_DEBUG(kTarget,
                          "Backend task completed gracefully with TCP shutdown (channel_id: {}, conn_no: {})",
                          channel_id, conn_no);
                break;
            case core::TaskHandle::Outcome::Failed:
                NQW_WARN(kTarget, "Backend task panicked during shutdown: {} (channel_id: {}, conn_no: {})",
                         r.error, channel_id, conn_no);
                break;
            case core::TaskHandle::Outcome::TimedOut:
                NQW_WARN(kTarget, "Backend shutdown timeout (2s), aborting (channel_id: {}, conn_no: {})",
                         channel_id, conn_no);
                task->abort();
                break;
        }
    } else {
        NQW_DEBUG(kTarget, "Backend task already consumed or aborted (channel_id: {}, conn_no: {})",
                  channel_id, conn_no);
    }

    NQW_DEBUG(kTarget, "graceful_shutdown: Waiting for to_webrtc task (channel_id: {}, conn_no: {})",
              channel_id, conn_no);
    if (auto task = std::exchange(conn.to_webrtc_task, std::nullopt)) {
        conn.cancel_token.cancel();
        auto r = co_await task->join_for(std::chrono::seconds(3));
        switch (r.outcome) {
            case core::TaskHandle::Outcome::Completed:
                NQW_DEBUG(kTarget, "to_webrtc task completed (channel_id: {}, conn_no: {})", channel_id,
                          conn_no);
                break;
            case core::TaskHandle::Outcome::Failed:
                NQW_WARN(kTarget, "to_webrtc task panicked during shutdown: {} (channel_id: {}, conn_no: {})",
                         r.error, channel_id, conn_no);
                break;
            case core::TaskHandle::Outcome::TimedOut:
                NQW_WARN(kTarget, "to_webrtc shutdown timeout (3s), aborting (channel_id: {}, conn_no: {})",
                         channel_id, conn_no);
                task->abort();
                break;
        }
    }
    // The side tasks end with the token (without any it is the caller's).
    if (!conn.side_tasks.empty()) conn.cancel_token.cancel();
    const auto side_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<core::TaskHandle> side_tasks = std::exchange(conn.side_tasks, {});
    for (auto& task : side_tasks) {
        const auto now = std::chrono::steady_clock::now();
        auto join = task.join_for(side_deadline > now ? side_deadline - now : std::chrono::steady_clock::duration::zero());
        const auto r = co_await std::move(join);
        if (r.outcome == core::TaskHandle::Outcome::Failed)
            NQW_WARN(kTarget, "Connection side task failed: {} (channel_id: {}, conn_no: {})", r.error, channel_id, conn_no);
        else if (r.outcome == core::TaskHandle::Outcome::TimedOut)
            task.abort();
    }
    spare_rx.close();
}

}  // namespace nqw::channel
