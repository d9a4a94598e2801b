#pragma once
// Fixture of the outbound-task tests: a loopback backend, a sender that
// records what would go to the far end, and a decoder of those frames.
#include <deque>

#include "channel/backends/backend_to_peer.hpp"
#include "channel/frame/fragments.hpp"
#include "test_support.hpp"

namespace nqw::test {

struct SentFrame {
    std::uint32_t conn_no;
    std::string payload;
    bool control() const { return conn_no == 0; }
    std::uint16_t type() const { return std::uint16_t(std::uint8_t(payload[0]) << 8 | std::uint8_t(payload[1])); }
    // CloseConnection: reason and message.
    CloseConnectionReason reason() const { return static_cast<CloseConnectionReason>(payload[6]); }
    std::string close_message() const { return payload.size() > 9 ? payload.substr(9) : std::string(); }
};

inline std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

inline SentFrame decode_frame(const std::string& m) {
    std::uint32_t len = be32(m, 12);
    EXPECT_EQ(m.size(), std::size_t(len) + 17);
    EXPECT_EQ(m.back(), ';');
    return {be32(m, 0), m.substr(16, len)};
}

class RecordingSender : public channel::FrameSender {
public:
    asio::awaitable<Status> send(Bytes message) override {
        std::lock_guard lock(m_);
        if (fail_with_) co_return Status::err(fail_kind_, *fail_with_);
        messages_.push_back(message.to_string());
        co_return Status{};
    }
    Status enqueue_after_queued(Bytes message) override {
        std::lock_guard lock(m_);
        messages_.push_back(message.to_string());
        return {};
    }
    std::size_t byte_budget() const override { return 524288; }
    std::size_t bytes_queued() const override { return 0; }
    bool can_send_immediate() const override { return true; }
    bool budget_exhausted() const override { return false; }
    std::size_t max_message_size() const override { return max_message_size_.load(); }

    void set_max_message_size(std::size_t n) { max_message_size_ = n; }
    void fail_with(std::string e, ErrorKind kind = ErrorKind::Other) {
        std::lock_guard lock(m_);
        fail_with_ = std::move(e);
        fail_kind_ = kind;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_);
        return messages_;
    }
    std::vector<SentFrame> frames() {
        std::vector<SentFrame> out;
        for (auto& m : messages()) out.push_back(decode_frame(m));
        return out;
    }
    // Concatenated payloads of data frames.
    std::string data() {
        std::string s;
        for (auto& f : frames())
            if (!f.control()) s += f.payload;
        return s;
    }
    bool wait_for(const std::function<bool(RecordingSender&)>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond(*this)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond(*this);
    }

private:
    std::mutex m_;
    std::optional<std::string> fail_with_;
    ErrorKind fail_kind_ = ErrorKind::Other;
    std::vector<std::string> messages_;
    std::atomic<std::size_t> max_message_size_{0};
};

struct OutboundRig {
    IoPool& pool;
    SocketPair pair;
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    channel::OutboundContext ctx;
    std::mutex closed_m;
    std::vector<std::uint32_t> closed;
    std::optional<core::TaskHandle> task;

    OutboundRig(IoPool& p, channel::ActiveProtocol proto, const std::string& channel_id)
        : pool(p), pair(make_socket_pair(p.io())) {
        ctx.channel_id = channel_id;
        ctx.conversation_id = "conv";
        ctx.conn_no = 5;
        ctx.protocol = proto;
        ctx.pool = std::make_shared<core::BufferPool>();
        ctx.sender = sender;
        ctx.reader = pair.a;
        ctx.close_reason = std::make_shared<channel::CloseReasonCell>();
        ctx.close_message = std::make_shared<channel::TextCell>();
        ctx.exit = std::make_shared<core::Latch>();
        // As the channel builds it: every TCP stream but guacd's ends by halves.
        if (proto != channel::ActiveProtocol::Guacd) ctx.half_closes = std::make_shared<channel::HalfCloses>(nullptr);
        ctx.conn_closed = [this](std::uint32_t n, const std::string&) {
            std::lock_guard lock(closed_m);
            closed.push_back(n);
            return Status{};
        };
    }
    // The task reports into this rig: it must be over before the rig is gone.
    ~OutboundRig() {
        if (!task) return;
        ctx.cancel_token.cancel();
        if (pool.run(task->join_for(std::chrono::seconds(5))).outcome == core::TaskHandle::Outcome::TimedOut) {
            task->abort();
            pool.run(task->join_for(std::chrono::seconds(2)));
        }
    }
    OutboundRig(const OutboundRig&) = delete;
    OutboundRig& operator=(const OutboundRig&) = delete;

    void start() { task = core::TaskHandle::spawn(pool.ex(), channel::backend_to_webrtc_task(ctx)); }
    void backend_write(std::string_view s) { asio::write(*pair.b, asio::buffer(s)); }
    void backend_close() { pair.b->close(); }
    bool ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return pool.run(task->join_for(limit)).outcome == core::TaskHandle::Outcome::Completed;
    }
    std::size_t closure_signals() {
        std::lock_guard lock(closed_m);
        return closed.size();
    }
};

}  // namespace nqw::test
