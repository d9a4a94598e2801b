#include "channel/backends/backend_to_peer.hpp"

#include <algorithm>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/frame/fragments.hpp"
#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/sleep.hpp"
#include "core/logger.hpp"
#include "drelm_protocol/streaming.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kBackendToPeerTarget = "norvel_qel_webrtc::channel::connections";
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool peer_verbose() { return log::is_verbose_logging(); }

// A send into a channel that is closing is expected during teardown.
bool quiet_send_error(const Status& st) { return st.kind() == ErrorKind::Closed; }

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > 0xffffffffULL) return std::nullopt;
    return std::uint32_t(v);
}

using core::sleep_for;

constexpr std::size_t kBatchLimit = 16384;
constexpr std::size_t kLargeInstruction = 32768;
constexpr std::string_view kIdleMessage = "Database connection failed: authentication failed";

// Everything one outbound task holds for its life.
struct Run {
    OutboundContext& c;
    BytesMut frame_buf;
    bool data_received = false;
    bool eof_signalled = false;
    bool clean_eof = false;
    // A TCP stream that ended stays ended; the socket is not asked again
    // (a read after end of stream would wait for readiness that never comes).
    bool reader_at_eof = false;

    ReadSizer sizer;
    // The largest frame one message may carry; fragmentation lifts it.
    std::size_t frame_limit() const { return c.fragmentation ? ReadSizer::kNoLimit : c.sender->max_message_size(); }

    explicit Run(OutboundContext& ctx) : c(ctx), sizer(ctx.pool->config().buffer_size - FRAME_OVERHEAD) {
        frame_buf = c.pool->acquire();
        // A TCP stream's end is a half-close: SendEOF, so that the other
        // direction keeps flowing. Only guacd's end without its disconnect
        // is a loss.
        clean_eof = c.protocol != ActiveProtocol::Guacd;
    }
    ~Run() { c.pool->release(std::move(frame_buf)); }

    // Only data frames count as sent messages; control frames do not.
    asio::awaitable<bool> send(Bytes frame, std::string_view label, bool data_frame = true) {
        const std::size_t size = frame.size();
        const auto start = std::chrono::steady_clock::now();
        Status st = co_await send_fragmented(std::move(frame), *c.sender, c.channel_id, c.conversation_id, label,
                                             c.conn_no, c.fragmentation);
        bool ok = st.ok();
        if (!ok && c.record_error) c.record_error("webrtc_send_failed");
        if (ok && data_frame && c.record_sent) c.record_sent(size, std::chrono::steady_clock::now() - start);
        co_return ok;
    }
    asio::awaitable<bool> send_data(std::span<const std::uint8_t> payload, std::string_view label) {
        encode_data_frame(frame_buf, c.conn_no, payload);
        Bytes frame = frame_buf.split();
        bool ok = co_await send(std::move(frame), label);
        co_return ok;
    }
    // Copies through a pooled Frame, for instructions that travel alone.
    asio::awaitable<bool> send_copied(std::span<const std::uint8_t> payload, std::string_view label) {
        Bytes frame = Frame::make(c.conn_no, payload, *c.pool).encode_with_pool(*c.pool);
        bool ok = co_await send(std::move(frame), label);
        co_return ok;
    }
    asio::awaitable<bool> send_close(CloseConnectionReason reason, std::optional<std::string> message, std::string_view label) {
        Bytes frame = encode_close_connection_frame(*c.pool, c.conn_no, reason, message);
        bool ok = co_await send(std::move(frame), label, false);
        co_return ok;
    }
    asio::awaitable<void> drain() {
        if (c.wait_for_buffer_drain) co_await c.wait_for_buffer_drain(500ms);
    }
    std::optional<std::optional<CloseConnectionReason>> try_read_reason() {
        if (!c.close_reason) return std::optional<CloseConnectionReason>();
        return c.close_reason->try_read();
    }
};

// The Guacamole path's own state.
struct Guacd {
    std::vector<std::uint8_t> rx;  // the first `len` bytes hold data
    std::size_t len = 0;
    BytesMut batch;
    std::vector<std::uint32_t> tracked;
    bool stop = false;
    bool discard = false;
    Clock::time_point idle_deadline;
};

asio::awaitable<void> flush_batch(Run& r, Guacd& g, std::string_view label) {
    if (g.batch.empty()) co_return;
    bool ok = co_await r.send_data(g.batch.span(), label);
    g.batch.clear();
    if (!ok) g.stop = true;
}

asio::awaitable<void> batch_instruction(Run& r, Guacd& g, std::span<const std::uint8_t> ins) {
    std::size_t L = ins.size(), B = g.batch.size();
    if (L >= kLargeInstruction) {
        if (B > 0) co_await flush_batch(r, g, "(pre-large) batch");
        if (g.stop) co_return;
        bool sent1 = co_await r.send_data(ins, "large instruction");
        if (!sent1) g.stop = true;
        co_return;
    }
    if (B > 0 && B + L >= kBatchLimit + 1) {
        co_await flush_batch(r, g, "batch");
        if (g.stop) co_return;
    }
    g.batch.append(ins);
}

std::optional<proto::OwnedInstruction> parse_whole(std::span<const std::uint8_t> ins) {
    auto p = proto::parse_instruction(ins.subspan(0, ins.size() - 1));
    if (!p) return std::nullopt;
    return std::move(p.value());
}

bool starts_with(std::span<const std::uint8_t> s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

asio::awaitable<void> normal_instruction(Run& r, Guacd& g, std::span<const std::uint8_t> ins) {
    auto& c = r.c;
    if (c.upload_acks && c.upload_acks->enabled && c.upload_acks->enabled->load()) {
        if (auto p = parse_whole(ins); p && p->opcode == "ack" && !p->args.empty()) {
            if (auto idx = parse_u32(p->args[0]);
                idx && c.upload_acks->is_active_stream && c.upload_acks->is_active_stream(*idx) &&
                c.upload_acks->notice)
                c.upload_acks->notice(*idx);
        }
    }
    if (c.guacd_tx) {
        bool file = starts_with(ins, "4.file,");
        bool blob = !g.tracked.empty() && starts_with(ins, "4.blob,");
        bool end = !g.tracked.empty() && starts_with(ins, "3.end,");
        if (file || blob || end) {
            if (auto p = parse_whole(ins); p && !p->args.empty()) {
                if (auto idx = parse_u32(p->args[0])) {
                    auto it = std::find(g.tracked.begin(), g.tracked.end(), *idx);
                    if (file && it == g.tracked.end()) g.tracked.push_back(*idx);
                    else if (blob && it != g.tracked.end())
                        c.guacd_tx->send(BackendMessage::make_data(proto::encode_ack_ok(*idx)));
                    else if (end && it != g.tracked.end())
                        g.tracked.erase(it);
                }
            }
        }
    }
    co_await batch_instruction(r, g, ins);
}

asio::awaitable<void> sync_instruction(Run& r, Guacd& g, std::span<const std::uint8_t> ins) {
    co_await flush_batch(r, g, "pre-sync batch flush");
    if (g.stop) co_return;
    bool sent2 = co_await r.send_copied(ins, "Guacd sync forward to client");
    if (!sent2) {
        NQW_DEBUG(kBackendToPeerTarget, "Channel({}): Conn {}: WebRTC channel closed, exiting guacd outbound task (conversation_id: {})",
                  r.c.channel_id, r.c.conn_no, r.c.conversation_id);
        g.stop = true;
    }
}

asio::awaitable<void> size_instruction(Run& r, Guacd& g, std::span<const std::uint8_t> ins) {
    auto& c = r.c;
    if (peer_verbose())
        NQW_DEBUG(kBackendToPeerTarget,
                  "OUTBOUND: Special opcode detected - dispatching to handler (channel_id: {}, conversation_id: {}, "
                  "conn_no: {}, opcode_name: {}, opcode: {})",
                  c.channel_id, c.conversation_id, c.conn_no, "size", "size");
    auto p = parse_whole(ins);
    if (!p) {
        if (peer_verbose())
            NQW_DEBUG(kBackendToPeerTarget,
                      "OUTBOUND: Failed to parse size instruction - skipping signal (channel_id: {}, conversation_id: "
                      "{}, opcode_name: {})",
                      c.channel_id, c.conversation_id, "size");
        co_await batch_instruction(r, g, ins);
        co_return;
    }
    bool layer0 = !p->args.empty() && p->args[0] == "0";
    if (p->args.size() >= 2) {
        if (peer_verbose())
            NQW_DEBUG(kBackendToPeerTarget,
                      "OUTBOUND: Server size instruction (actual session size) - sending to signal system "
                      "(channel_id: {}, conversation_id: {}, conn_no: {}, layer: {}, width: {}, height: {})",
                      c.channel_id, c.conversation_id, c.conn_no, p->args[0], p->args[1],
                      p->args.size() > 2 ? p->args[2] : std::string("unknown"));
        if (c.size_signal) c.size_signal(c.channel_id, c.conversation_id, proto::encode_instruction(*p).to_string());
    } else if (peer_verbose()) {
        NQW_DEBUG(kBackendToPeerTarget,
                  "OUTBOUND: Size instruction with insufficient args - skipping signal (channel_id: {}, "
                  "conversation_id: {}, opcode_name: {})",
                  c.channel_id, c.conversation_id, "size");
    }
    if (!layer0) {
        co_await batch_instruction(r, g, ins);
        co_return;
    }
    co_await flush_batch(r, g, "pre-size,0 batch flush");
    if (g.stop) co_return;
    bool sent3 = co_await r.send_copied(ins, "size,0 direct send");
    if (!sent3) g.stop = true;
}

asio::awaitable<void> close_instruction(Run& r, Guacd& g, std::span<const std::uint8_t> ins) {
    auto& c = r.c;
    // What was batched before the close goes out first.
    co_await flush_batch(r, g, "batch");
    g.stop = false;
    std::string message;
    auto p = parse_whole(ins);
    if (!p) {
        NQW_ERROR(kBackendToPeerTarget,
                  "Guacd sent close opcode but failed to parse - closing connection (channel_id: {}, conversation_id: "
                  "{}, conn_no: {})",
                  c.channel_id, c.conversation_id, c.conn_no);
        message = "Guacd close opcode (parse failed)";
    } else if (p->opcode == "disconnect") {
        r.clean_eof = true;
        NQW_WARN(kBackendToPeerTarget,
                 "Guacd sent disconnect instruction - closing connection cleanly (channel_id: {}, conversation_id: {}, "
                 "conn_no: {})",
                 c.channel_id, c.conversation_id, c.conn_no);
        message = "Guacd disconnect";
    } else {
        message = "Guacd error";
        for (std::size_t i = 0; i < p->args.size(); ++i) message += (i ? ", " : ": ") + p->args[i];
        NQW_ERROR(kBackendToPeerTarget,
                  "Guacd sent error opcode - closing connection (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "opcode: {}, args: {})",
                  c.channel_id, c.conversation_id, c.conn_no, p->opcode, proto::debug_list(p->args));
    }
    bool sent4 = co_await r.send_copied(ins, "Guacd close instruction forward");
    if (!sent4)
        NQW_ERROR(kBackendToPeerTarget, "Channel({}): Conn {}: Failed to forward Guacd close instruction (conversation_id: {})",
                  c.channel_id, c.conn_no, c.conversation_id);
    auto existing = r.try_read_reason();
    if (existing && *existing) {
        CloseConnectionReason reason = **existing;
        if (peer_verbose())
            NQW_DEBUG(kBackendToPeerTarget, "Channel({}): Conn {}: Sending CloseConnection with existing reason {} (conversation_id: {})",
                      c.channel_id, c.conn_no, close_reason_name(reason), c.conversation_id);
        bool sent5 = co_await r.send_close(reason, std::nullopt, "Guacd close (existing reason)");
        if (!sent5)
            NQW_ERROR(kBackendToPeerTarget,
                      "Channel({}): Conn {}: Failed to send CloseConnection with existing reason (conversation_id: {})",
                      c.channel_id, c.conn_no, c.conversation_id);
    } else {
        CloseConnectionReason reason = r.clean_eof ? CloseConnectionReason::Normal : CloseConnectionReason::GuacdError;
        bool sent6 = co_await r.send_close(reason, message, "Guacd close");
        if (!sent6)
            NQW_ERROR(kBackendToPeerTarget,
                      "Channel({}): Conn {}: Failed to send CloseConnection frame for Guacd close via event-driven "
                      "system (conversation_id: {})",
                      c.channel_id, c.conn_no, c.conversation_id);
        if (c.close_reason && c.close_reason->try_store(reason) && peer_verbose())
            NQW_DEBUG(kBackendToPeerTarget, "Stored {} as close reason for channel (channel_id: {}, conversation_id: {}, conn_no: {})",
                      close_reason_name(reason), c.channel_id, c.conversation_id, c.conn_no);
        if (reason == CloseConnectionReason::GuacdError && c.close_message) c.close_message->try_store(message);
    }
    co_await r.drain();
    g.stop = true;
}

asio::awaitable<void> parse_error(Run& r, Guacd& g, const proto::StreamingParseError& e, std::size_t cursor) {
    auto& c = r.c;
    co_await flush_batch(r, g, "batch");
    std::string message = "Guacd protocol parsing error: " + e.debug_string();
    NQW_ERROR(kBackendToPeerTarget,
              "Channel({}): Conn {}: Error peeking/parsing Guacd instruction: {}. Buffer content (approx): {} bytes "
              "at offset {}. Closing connection. (conversation_id: {})",
              c.channel_id, c.conn_no,
              e.kind == proto::StreamingParseError::Kind::Utf8Error ? "Utf8Error" : "InvalidFormat", g.len,
              cursor, c.conversation_id);
    bool sent7 = co_await r.send_close(CloseConnectionReason::ProtocolError, message, "Guacd parsing error close");
    if (!sent7)
        NQW_ERROR(kBackendToPeerTarget,
                  "Channel({}): Conn {}: Failed to send CloseConnection frame for Guacd parsing error via event-driven "
                  "system (conversation_id: {})",
                  c.channel_id, c.conn_no, c.conversation_id);
    g.stop = true;
}

asio::awaitable<void> guacd_pass(Run& r, Guacd& g) {
    if (g.discard) {
        g.len = 0;
        co_return;
    }
    g.stop = false;
    std::size_t cursor = 0;
    while (cursor < g.len) {
        std::span<const std::uint8_t> rest(g.rx.data() + cursor, g.len - cursor);
        auto peek = proto::peek_instruction_kind(rest);
        if (!peek) {
            if (peek.error().is_incomplete()) break;
            co_await parse_error(r, g, peek.error(), cursor);
            break;
        }
        auto ins = rest.subspan(0, peek->length);
        switch (peek->kind) {
            case proto::InstructionKind::Sync: co_await sync_instruction(r, g, ins); break;
            case proto::InstructionKind::Size: co_await size_instruction(r, g, ins); break;
            case proto::InstructionKind::Close: co_await close_instruction(r, g, ins); break;
            case proto::InstructionKind::Other: co_await normal_instruction(r, g, ins); break;
        }
        if (g.stop) break;
        cursor += peek->length;
    }
    if (!g.stop && !g.batch.empty()) co_await flush_batch(r, g, "per-read flush");
    if (g.stop) {
        g.len = 0;
        g.batch.clear();
        g.discard = true;
        g.stop = false;
    } else if (cursor > 0) {
        std::memmove(g.rx.data(), g.rx.data() + cursor, g.len - cursor);
        g.len -= cursor;
    }
}

// True when the idle time-out ended the task.
asio::awaitable<bool> guacd_idle_check(Run& r, Guacd& g) {
    auto& c = r.c;
    if (r.data_received || !(g.idle_deadline < Clock::now())) co_return false;
    NQW_ERROR(kBackendToPeerTarget,
              "Guacd idle timeout - no data received after handshake (channel_id: {}, conversation_id: {}, conn_no: "
              "{}). Likely DB auth failure.",
              c.channel_id, c.conversation_id, c.conn_no);
    if (c.close_reason) c.close_reason->try_store(CloseConnectionReason::GuacdError);
    if (c.close_message) c.close_message->try_store(std::string(kIdleMessage));
    auto err = proto::encode_error_instruction(kIdleMessage, 512);
    co_await r.send_data(err, "Guacd idle timeout error instruction");
    std::optional<std::string> idle_message(kIdleMessage);
    co_await r.send_close(CloseConnectionReason::GuacdError, std::move(idle_message), "Guacd idle timeout close");
    if (c.exit) c.exit->set();
    co_return true;
}

enum class EofStep { Exit, Continue };

asio::awaitable<EofStep> end_of_stream(Run& r) {
    auto& c = r.c;
    NQW_DEBUG(kBackendToPeerTarget, "Guacd outbound: EOF from guacd, connection closed (channel_id: {}, conversation_id: {}, conn_no: {})",
              c.channel_id, c.conversation_id, c.conn_no);
    if (r.eof_signalled) co_return EofStep::Exit;
    if (r.clean_eof) {
        Bytes eof = encode_send_eof_frame(*c.pool, c.conn_no);
        bool told = co_await r.send(std::move(eof), "EOF frame (clean disconnect)", false);
        if (told && c.half_closes) c.half_closes->ours_ended();
        r.eof_signalled = true;
        co_await sleep_for(100ms);
        co_return EofStep::Continue;
    }
    NQW_WARN(kBackendToPeerTarget,
             "Unexpected EOF from guacd - connection closed without disconnect opcode (channel_id: {}, "
             "conversation_id: {}, conn_no: {})",
             c.channel_id, c.conversation_id, c.conn_no);
    auto existing = r.try_read_reason();
    if (existing && *existing) {
        if (peer_verbose())
            NQW_DEBUG(kBackendToPeerTarget,
                      "Channel({}): Conn {}: Skipping CloseConnection for unexpected EOF (Python already sent with "
                      "specific reason, conversation_id: {})",
                      c.channel_id, c.conn_no, c.conversation_id);
        co_return EofStep::Exit;
    }
    std::optional<std::string> lost("Backend connection closed unexpectedly");
    bool sent8 = co_await r.send_close(CloseConnectionReason::ConnectionLost, std::move(lost),
                               "Unexpected EOF close");
    if (!sent8)
        NQW_ERROR(kBackendToPeerTarget, "Channel({}): Conn {}: Failed to send CloseConnection for unexpected EOF (conversation_id: {})",
                  c.channel_id, c.conn_no, c.conversation_id);
    if (c.close_reason && c.close_reason->try_store(CloseConnectionReason::ConnectionLost) && peer_verbose())
        NQW_DEBUG(kBackendToPeerTarget,
                  "Stored ConnectionLost as close reason for unexpected EOF (channel_id: {}, conversation_id: {}, "
                  "conn_no: {})",
                  c.channel_id, c.conversation_id, c.conn_no);
    co_await r.drain();
    if (c.protocol == ActiveProtocol::Guacd && c.exit) c.exit->set();
    co_return EofStep::Exit;
}

enum class ReadKind { Cancelled, Timeout, Error, Data };
struct ReadResult {
    ReadKind kind = ReadKind::Data;
    std::size_t n = 0;
    std::error_code ec{};
};

// One read, bounded by the connection's cancellation and, while a guacd
// connection still waits for its first bytes, by 500 ms for its idle check.
// Every other wait has no timer: its time-out would only start a new pass.
// Only the wait for readability races the cancellation, never the read
// itself: a read that lost such a race would take bytes off the socket and
// drop them.
asio::awaitable<ReadResult> bounded_read(Run& r, std::uint8_t* into, std::size_t room) {
    if (r.c.cancel_token.is_cancelled()) co_return ReadResult{ReadKind::Cancelled};
    if (r.reader_at_eof) co_return ReadResult{ReadKind::Data, 0};
    auto& sock = *r.c.reader;
    if (!sock.non_blocking()) {
        std::error_code ec;
        sock.non_blocking(true, ec);
        if (ec) co_return ReadResult{ReadKind::Error, 0, ec};
    }
    const bool idle_checks = r.c.protocol == ActiveProtocol::Guacd && !r.data_received;
    const auto deadline = Clock::now() + 500ms;
    for (;;) {
        std::error_code read_ec;
        std::size_t n = sock.read_some(asio::buffer(into, room), read_ec);
        if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
            r.reader_at_eof = true;
            co_return ReadResult{ReadKind::Data, 0};
        }
        if (!read_ec) co_return ReadResult{ReadKind::Data, n};
        if (read_ec != asio::error::would_block && read_ec != asio::error::try_again)
            co_return ReadResult{ReadKind::Error, 0, read_ec};
        std::optional<Clock::duration> limit;
        if (idle_checks) {
            const auto now = Clock::now();
            if (now >= deadline) co_return ReadResult{ReadKind::Timeout};
            limit = deadline - now;
        }
        std::error_code wait_ec;
        const Readiness ready = co_await wait_readable(sock, r.c.cancel_token, limit, wait_ec);
        switch (ready) {
            case Readiness::Cancelled: co_return ReadResult{ReadKind::Cancelled};
            case Readiness::TimedOut: co_return ReadResult{ReadKind::Timeout};
            case Readiness::Failed: co_return ReadResult{ReadKind::Error, 0, wait_ec};
            case Readiness::Ready: break;
        }
    }
}

}  // namespace

std::size_t prepare_data_frame(BytesMut& out, std::size_t max_room, std::size_t block_size) {
    out.clear();
    block_size = std::max(block_size, max_room + FRAME_OVERHEAD);
    if (out.capacity() < FRAME_OVERHEAD + block_size / 4) out = BytesMut(block_size);
    const std::size_t room = std::min(max_room, out.capacity() - FRAME_OVERHEAD);
    out.resize(FRAME_OVERHEAD + room);
    return room;
}

void seal_data_frame(BytesMut& out, std::uint32_t conn_no, std::size_t n) {
    std::uint8_t* p = out.data();
    const std::uint64_t ts = now_ms();
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(conn_no >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) p[4 + i] = std::uint8_t(ts >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) p[12 + i] = std::uint8_t(std::uint32_t(n) >> (24 - 8 * i));
    p[kFrameHeaderRoom + n] = FRAME_TERMINATOR;
    out.resize(n + FRAME_OVERHEAD);
}

Bytes encode_close_connection_frame(core::BufferPool& pool, std::uint32_t conn_no, CloseConnectionReason reason,
                                    const std::optional<std::string>& message) {
    BytesMut payload = pool.acquire();
    write_close_connection(payload, conn_no, reason, message);
    Bytes out = Frame::new_control(control_message_code(ControlMessage::CloseConnection), payload.span(), pool)
                    .encode_with_pool(pool);
    pool.release(std::move(payload));
    return out;
}

Bytes encode_send_eof_frame(core::BufferPool& pool, std::uint32_t conn_no) {
    std::uint8_t p[4] = {std::uint8_t(conn_no >> 24), std::uint8_t(conn_no >> 16), std::uint8_t(conn_no >> 8),
                         std::uint8_t(conn_no)};
    return Frame::new_control(control_message_code(ControlMessage::SendEOF), p, pool).encode_with_pool(pool);
}

asio::awaitable<Status> send_fragmented(Bytes frame, FrameSender& sender, std::string_view channel_id,
                                        std::string_view conversation_id, std::string_view context,
                                        std::uint32_t conn_no, bool fragmentation) {
    if (fragmentation && frame.size() > kMaxFragmentMessage) {
        if (auto pieces = fragment_frame(frame.span(), kMaxFragmentMessage, kMaxFragments)) {
            std::size_t total = (frame.size() + (kMaxFragmentMessage - 9) - 1) / (kMaxFragmentMessage - 9);
            for (std::size_t i = 0; i < pieces->size(); ++i) {
                Status st = co_await sender.send((*pieces)[i], conn_no);
                if (!st) {
                    if (!quiet_send_error(st))
                        NQW_ERROR(kBackendToPeerTarget,
                                  "Fragment send failed (channel_id: {}, conversation_id: {}, conn_no: {}, fragment: "
                                  "{}, error: {})",
                                  channel_id, conversation_id, conn_no, i, st.message());
                    co_return st;
                }
                if (peer_verbose())
                    NQW_TRACE(kBackendToPeerTarget,
                              "Fragment {}/{} sent (channel_id: {}, conversation_id: {}, conn_no: {}, context: {})",
                              i + 1, total, channel_id, conversation_id, conn_no, context);
            }
            co_return Status{};
        }
    }
    Status st = co_await sender.send(std::move(frame), conn_no);
    if (!st) {
        if (!quiet_send_error(st))
            NQW_ERROR(kBackendToPeerTarget,
                      "Event-driven send failed (channel_id: {}, conversation_id: {}, conn_no: {}, context: {}, "
                      "error: {})",
                      channel_id, conversation_id, conn_no, context, st.message());
        co_return st;
    }
    if (peer_verbose())
        NQW_TRACE(kBackendToPeerTarget,
                  "Event-driven send successful (0ms latency) (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "context: {}, bytes_queued: {}, can_send_immediate: {}, budget_exhausted: {}, byte_budget: {})",
                  channel_id, conversation_id, conn_no, context, sender.bytes_queued(), sender.can_send_immediate(),
                  sender.budget_exhausted(), sender.byte_budget());
    co_return Status{};
}

namespace {

// Where the next read lands: the guacd reassembly buffer, grown to keep at
// least 8 KiB free; otherwise straight into the next data frame.
std::span<std::uint8_t> guacd_read_space(Guacd& g) {
    if (g.rx.size() - g.len < 8192) g.rx.resize(std::max<std::size_t>(g.len + 8192, 32768));
    return {g.rx.data() + g.len, g.rx.size() - g.len};
}

std::span<std::uint8_t> frame_read_space(Run& r) {
    const std::size_t want = r.sizer.room(r.frame_limit());
    const std::size_t room = prepare_data_frame(r.frame_buf, want, r.c.pool->config().buffer_size);
    return {r.frame_buf.data() + kFrameHeaderRoom, room};
}

// Tells the channel's run loop the connection is over, so it leaves the map.
void report_conn_closed(const OutboundContext& c) {
    if (!c.conn_closed) return;
    Status st = c.conn_closed(c.conn_no, c.channel_id);
    if (st)
        NQW_DEBUG(kBackendToPeerTarget,
                  "Sent connection closure signal to Channel run loop. (channel_id: {}, conversation_id: {}, "
                  "conn_no: {})",
                  c.channel_id, c.conversation_id, c.conn_no);
    else if (st.kind() != ErrorKind::Closed)
        NQW_WARN(kBackendToPeerTarget,
                 "Connection closure signal failed - receiver closed (channel_id: {}, conversation_id: {}, conn_no: "
                 "{}). Connection will remain in map until Channel Drop. Error: {}",
                 c.channel_id, c.conversation_id, c.conn_no, st.message());
}
}  // namespace

asio::awaitable<void> backend_to_webrtc_task(OutboundContext c) {
    if (peer_verbose())
        NQW_TRACE(kBackendToPeerTarget,
                  "setup_outbound_task TASK SPAWNED (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "active_protocol: {}, server_mode: {})",
                  c.channel_id, c.conversation_id, c.conn_no, active_protocol_name(c.protocol), c.server_mode);
    const bool guacd = c.protocol == ActiveProtocol::Guacd;
    {
        Run r(c);
        Guacd g;
        g.idle_deadline = Clock::now() + c.guacd_idle_timeout;
        if (guacd) g.batch = c.pool->acquire();
        auto last_pause = Clock::now();
        // Bytes a handshake already read belong in front of the stream.
        bool initial_end = false;
        if (!c.initial.empty()) {
            r.data_received = true;
            if (guacd) {
                g.rx.assign(c.initial.begin(), c.initial.end());
                g.len = g.rx.size();
                co_await guacd_pass(r, g);
            } else {
                bool sent0 = co_await r.send_data(c.initial.span(), "PortForward/SOCKS5 data");
                if (!sent0) initial_end = true;
            }
            c.initial = Bytes();
        }
        while (!initial_end) {
            if (Clock::now() - last_pause >= 50ms) {
                co_await sleep_for(1ms);
                last_pause = Clock::now();
            }
            const std::span<std::uint8_t> space = guacd ? guacd_read_space(g) : frame_read_space(r);
            std::uint8_t* into = space.data();
            const std::size_t room = space.size();
            ReadResult rr = co_await bounded_read(r, into, room);
            if (rr.kind == ReadKind::Cancelled) {
                NQW_DEBUG(kBackendToPeerTarget, "Guacd outbound: Read cancelled, exiting (channel_id: {}, conversation_id: {}, conn_no: {})",
                          c.channel_id, c.conversation_id, c.conn_no);
                break;
            }
            if (rr.kind == ReadKind::Timeout) {
                if (guacd) {
                    bool idle_end = co_await guacd_idle_check(r, g);
                    if (idle_end) break;
                }
                continue;
            }
            if (rr.kind == ReadKind::Error) {
                NQW_ERROR(kBackendToPeerTarget, "Endpoint {}: Read error on connection {} ({} path): {} (conversation_id: {})",
                          c.channel_id, c.conn_no, guacd ? "Guacd" : "Non-Guacd", rr.ec.message(), c.conversation_id);
                break;
            }
            if (rr.n == 0) {
                EofStep step = co_await end_of_stream(r);
                if (step == EofStep::Exit) break;
                continue;
            }
            r.data_received = true;
            r.eof_signalled = false;
            if (guacd) {
                g.len += rr.n;
                co_await guacd_pass(r, g);
                continue;
            }
            r.sizer.note(rr.n, room);
            seal_data_frame(r.frame_buf, c.conn_no, rr.n);
            Bytes frame = r.frame_buf.split();
            bool sent9 = co_await r.send(std::move(frame), "PortForward/SOCKS5 data");
            if (!sent9) {
                NQW_ERROR(kBackendToPeerTarget,
                          "Failed to send PortForward/SOCKS5 data with event-driven backpressure - closing connection "
                          "(channel_id: {}, conversation_id: {}, conn_no: {})",
                          c.channel_id, c.conversation_id, c.conn_no);
                break;
            }
        }
        NQW_DEBUG(kBackendToPeerTarget, "Endpoint {}: Backend->WebRTC task for connection {} exited (conversation_id: {})", c.channel_id,
                  c.conn_no, c.conversation_id);
        if (guacd) c.pool->release(std::move(g.batch));
    }
    report_conn_closed(c);
}

asio::awaitable<void> guacd_nop_keepalive_task(std::shared_ptr<core::Latch> exit, BackendSender tx,
                                               core::CancellationToken cancel, std::chrono::milliseconds period) {
    static const Bytes kNop = Bytes::copy_from(std::string_view("3.nop;"));
    while (!exit->is_set() && !cancel.is_cancelled()) {
        // Stops with its connection, not only with the channel.
        bool cancelled = co_await cancel.latch().wait_for(period);
        if (cancelled) break;
        if (exit->is_set()) break;
        if (!tx.is_closed()) tx.send(BackendMessage::make_data(kNop));
    }
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
