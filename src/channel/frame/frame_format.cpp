#include "channel/frame/frame_format.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/logger.hpp"

namespace nqw::channel {
namespace {

constexpr const char* LOG_TARGET = "norvel_qel_webrtc::tube_protocol";

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    store_be32(p, std::uint32_t(v >> 32));
    store_be32(p + 4, std::uint32_t(v));
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    return (std::uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}

// Writes header, payload and terminator into `out`, which has room for them.
void write_frame(std::uint8_t* out, std::uint32_t conn_no, std::uint64_t ts,
                 std::span<const std::uint8_t> payload) noexcept {
    store_be32(out, conn_no);
    store_be64(out + 4, ts);
    store_be32(out + 12, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out + FRAME_HEADER_LEN, payload.data(), payload.size());
    out[FRAME_HEADER_LEN + payload.size()] = FRAME_TERMINATOR;
}

void append_frame(BytesMut& out, std::uint32_t conn_no, std::uint64_t ts,
                  std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size() + FRAME_OVERHEAD;
    const std::size_t at = out.size();
    out.resize(at + n);  // one growth at most; resize keeps the existing bytes
    write_frame(out.data() + at, conn_no, ts, payload);
}

std::string byte_list(const std::uint8_t* p, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += std::to_string(p[i]);
    }
    s += ']';
    return s;
}

}  // namespace

std::uint64_t timestamp_ms_of(std::chrono::system_clock::time_point t) noexcept {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() noexcept { return timestamp_ms_of(std::chrono::system_clock::now()); }

Frame Frame::make(std::uint32_t conn_no, std::span<const std::uint8_t> data,
                  core::BufferPool& pool) {
    Frame f;
    f.conn_no = conn_no;
    f.payload = core::copy_into_pooled_buffer(pool, data);
    f.timestamp_ms = now_ms();
    return f;
}

namespace {
Frame control_frame_in(BytesMut buf, std::uint16_t message_type, std::span<const std::uint8_t> data) {
    buf.clear();
    buf.reserve(data.size() + 2);
    buf.put_u16(message_type);
    buf.append(data);
    Frame f;
    f.payload = buf.freeze();
    f.timestamp_ms = now_ms();
    return f;
}
}  // namespace

Frame Frame::new_control(std::uint16_t message_type, std::span<const std::uint8_t> data,
                         core::BufferPool& pool) {
    return control_frame_in(pool.acquire(), message_type, data);
}

Frame Frame::new_control(std::uint16_t message_type, std::span<const std::uint8_t> data) {
    return control_frame_in(BytesMut(data.size() + 2), message_type, data);
}

void Frame::encode_into(BytesMut& out) const {
    append_frame(out, conn_no, timestamp_ms, payload.span());
}

Bytes Frame::encode_with_pool(core::BufferPool& pool) const {
    BytesMut buf = pool.acquire();
    buf.clear();
    encode_into(buf);
    return buf.freeze();
}

std::size_t encode_data_frame(BytesMut& out, std::uint32_t conn_no,
                              std::span<const std::uint8_t> data) {
    out.clear();
    append_frame(out, conn_no, now_ms(), data);
    return data.size() + FRAME_OVERHEAD;
}

// ---- ReceiveBuffer ----

void ReceiveBuffer::make_room(std::size_t additional) {
    const std::size_t live = write_ - read_;
    if (cap_ - write_ >= additional) return;
    // Bytes before read_ may still be viewed by payloads handed out; they are
    // never overwritten. Reuse the block in place only when nobody shares it.
    if (block_ && block_.use_count() == 1 && cap_ >= live + additional) {
        if (live) std::memmove(block_.get(), block_.get() + read_, live);
        read_ = 0;
        write_ = live;
        return;
    }
    std::size_t new_cap = std::max<std::size_t>({live + additional, 4096, first_block_});
    if (block_ && block_.use_count() == 1) new_cap = std::max(new_cap, cap_ * 2);
    else new_cap = std::max(new_cap, cap_);
    std::shared_ptr<std::uint8_t[]> nb = detail::allocate_block(new_cap);
    if (live) std::memcpy(nb.get(), block_.get() + read_, live);
    block_ = std::move(nb);
    read_ = 0;
    write_ = live;
    cap_ = new_cap;
}

void ReceiveBuffer::unhold() {
    Bytes rest = std::move(*held_);
    clear();
    append(rest.span());
}

void ReceiveBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (held_) unhold();
    make_room(bytes.size());
    std::memcpy(block_.get() + write_, bytes.data(), bytes.size());
    write_ += bytes.size();
}

void ReceiveBuffer::append(const Bytes& bytes) {
    if (bytes.empty()) return;
    if (!held_ && read_ == write_) {
        held_ = bytes;
        return;
    }
    append(bytes.span());
}

Bytes ReceiveBuffer::split_to(std::size_t n) {
    n = std::min(n, size());
    if (n == 0) return {};
    if (held_) {
        Bytes out = held_->slice(0, n);
        advance(n);
        return out;
    }
    Bytes out(block_, block_.get() + read_, n);
    read_ += n;
    return out;
}

void ReceiveBuffer::advance(std::size_t n) noexcept {
    if (held_) {
        *held_ = held_->slice(std::min(n, held_->size()));
        if (held_->empty()) held_.reset();
        return;
    }
    read_ += std::min(n, size());
    if (read_ == write_) read_ = write_ = (block_.use_count() == 1 ? 0 : write_);
}

void ReceiveBuffer::clear() noexcept {
    held_.reset();
    read_ = write_ = (block_ && block_.use_count() > 1) ? write_ : 0;
}

// ---- reader ----

Result<ParsedFrame> try_parse_frame(ReceiveBuffer& buf) {
    const std::size_t b = buf.size();
    if (b < FRAME_HEADER_LEN) return ParsedFrame{};
    const std::uint8_t* p = buf.data();
    const std::uint32_t conn_no = load_be32(p);
    const std::uint64_t ts = load_be64(p + 4);
    const std::uint32_t len = load_be32(p + 12);
    if (len > MAX_FRAME_PAYLOAD) {
        return Result<ParsedFrame>::err(fmt::format(
            "Oversized frame rejected (len={}, max={}): closing channel", len, MAX_FRAME_PAYLOAD));
    }
    const std::size_t total = std::size_t(len) + FRAME_OVERHEAD;
    if (b < total) return ParsedFrame{};
    const std::size_t term_pos = FRAME_HEADER_LEN + len;
    if (p[term_pos] != FRAME_TERMINATOR) {
        if (log::level_enabled(log::Level::Warn)) {
            NQW_WARN(LOG_TARGET, "Parse failure: {}",
                     "Corrupt stream, terminator mismatch or misposition");
            const std::size_t shown = std::min<std::size_t>(7, b - term_pos);
            NQW_WARN(LOG_TARGET,
                     "try_parse_frame: Corrupt stream, terminator mismatch or misposition "
                     "(expected_terminator: {}, expected_pos: {}, actual_bytes: {})",
                     "[59]", term_pos, byte_list(p + term_pos, shown));
        }
        buf.clear();
        return ParsedFrame{};
    }
    buf.advance(FRAME_HEADER_LEN);
    Frame f;
    f.conn_no = conn_no;
    f.timestamp_ms = ts;
    f.payload = buf.split_to(len);
    buf.advance(1);
    return ParsedFrame{std::move(f)};
}

}  // namespace nqw::channel
