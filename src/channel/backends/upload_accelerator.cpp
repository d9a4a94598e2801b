#include "channel/backends/upload_accelerator.hpp"
#include "core/spawn.hpp"

#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/logger.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kUploadAcceleratorTarget = "norvel_qel_webrtc::channel::upload_accelerator";
constexpr std::size_t kMaxQueuedPerStream = 31;

std::optional<std::uint32_t> stream_index(const proto::PeekedInstruction& ins) {
    if (ins.args.empty()) return std::nullopt;
    std::string_view s = ins.args[0];
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || e != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Moves the input queue's items into a one-slot queue the accelerator polls
// next to its acknowledgements; nothing marks the input's end.
asio::awaitable<void> relay(BackendReceiver input, core::QueueTx<std::optional<BackendMessage>> out) {
    for (;;) {
        auto item = co_await input.recv();
        const bool end = !item;
        const bool sent = co_await out.async_send(std::move(item));
        if (!sent || end) co_return;
    }
}
}  // namespace

std::pair<std::unique_ptr<UploadAccelerator>, UploadAcceleratorHandle> UploadAccelerator::create(
    std::string channel_id, BackendReceiver input, BackendSender output, std::uint32_t conn_no) {
    std::unique_ptr<UploadAccelerator> a(new UploadAccelerator());
    a->channel_id_ = std::move(channel_id);
    a->conn_no_ = conn_no;
    a->input_ = std::move(input);
    a->output_ = std::move(output);
    auto [tx, rx] = core::make_queue<std::uint32_t>();
    a->acks_ = std::move(rx);
    UploadAcceleratorHandle h{std::move(tx), a->uploads_active_, a->active_streams_};
    return {std::move(a), std::move(h)};
}

bool UploadAccelerator::input_paused() const {
    for (const auto& [s, st] : streams_)
        if (st.queue.size() > kMaxQueuedPerStream) return true;
    return false;
}

void UploadAccelerator::remove(std::uint32_t stream) {
    streams_.erase(stream);
    active_streams_->erase(stream);
    if (streams_.empty()) uploads_active_->store(false);
}

void UploadAccelerator::on_ack(std::uint32_t s) {
    auto it = streams_.find(s);
    if (it == streams_.end()) return;
    it->second.in_flight = false;
    if (it->second.queue.empty()) return;
    Bytes next = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    send(std::move(next));
    if (it->second.ended && it->second.queue.empty())
        remove(s);
    else
        it->second.in_flight = true;
}

void UploadAccelerator::process_chunk(const Bytes& chunk) {
    buffer_.append(chunk.span());
    std::size_t pos = 0;
    while (pos < buffer_.size()) {
        auto rest = std::span<const std::uint8_t>(buffer_.data() + pos, buffer_.size() - pos);
        auto peeked = proto::peek_instruction(rest);
        if (!peeked) {
            if (peeked.error().is_incomplete()) break;
            NQW_WARN(kUploadAcceleratorTarget, "UploadAccelerator: parse error, forwarding remainder raw (channel_id: {}, conn_no: {}): {}",
                     channel_id_, conn_no_, peeked.error().debug_string());
            send(Bytes::copy_from(rest));
            pos = buffer_.size();
            break;
        }
        const auto& ins = peeked.value();
        Bytes one = Bytes::copy_from(rest.first(ins.length));
        auto idx = stream_index(ins);
        auto it = idx ? streams_.find(*idx) : streams_.end();
        if (ins.opcode == "file" && idx) {
            send(std::move(one));
            streams_[*idx] = UploadStream{};
            active_streams_->insert(*idx);
            uploads_active_->store(true);
        } else if (ins.opcode == "blob" && it != streams_.end()) {
            if (it->second.in_flight) {
                it->second.queue.push_back(std::move(one));
            } else {
                send(std::move(one));
                it->second.in_flight = true;
            }
        } else if (ins.opcode == "end" && it != streams_.end()) {
            if (!it->second.queue.empty() || it->second.in_flight) {
                it->second.ended = true;
                it->second.queue.push_back(std::move(one));
            } else {
                send(std::move(one));
                remove(*idx);
            }
        } else {
            send(std::move(one));
        }
        pos += ins.length;
    }
    // Keep only the unconsumed tail.
    if (pos == buffer_.size()) {
        buffer_.clear();
    } else if (pos > 0) {
        BytesMut tail;
        tail.append(buffer_.data() + pos, buffer_.size() - pos);
        buffer_ = std::move(tail);
    }
}

asio::awaitable<void> UploadAccelerator::run(std::unique_ptr<UploadAccelerator> self) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<core::Notify>(ex);
    self->acks_.set_listener(wake);
    auto [relay_tx, relay_rx] = core::make_queue<std::optional<BackendMessage>>(1);
    relay_rx.set_listener(wake);
    core::spawn_logged(ex, core::RunsOn::Executor, relay(std::move(self->input_), std::move(relay_tx)), kUploadAcceleratorTarget, "Upload relay");
    for (;;) {
        std::uint32_t s = 0;
        auto a = self->acks_.try_recv(s);
        if (a == core::PollState::Item) {
            self->on_ack(s);
            continue;
        }
        if (a == core::PollState::Closed) co_return;
        if (!self->input_paused()) {
            std::optional<BackendMessage> item;
            if (relay_rx.try_recv(item) == core::PollState::Item) {
                if (!item) {
                    self->output_.send(BackendMessage::eof());
                    co_return;
                }
                if (item->is_eof())
                    self->output_.send(BackendMessage::eof());
                else
                    self->process_chunk(item->data);
                continue;
            }
        }
        co_await wake->wait();
    }
}

}  // namespace nqw::channel
