#pragma once
// The frame: one multiplexed unit addressed to a virtual connection of a
// channel, and its big-endian wire form:
//   conn_no u32 | timestamp_ms u64 | payload length u32 | payload | 0x3B
// Decoding slices payloads out of the receive buffer without copying.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/buffer_pool.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::channel {

inline constexpr std::size_t FRAME_HEADER_LEN = 16;
inline constexpr std::size_t FRAME_OVERHEAD = 17;
inline constexpr std::uint8_t FRAME_TERMINATOR = 0x3B;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16u * 1024u * 1024u;  // inclusive

// Milliseconds since the Unix epoch (sub-millisecond time cut off); 0 before 1970.
std::uint64_t timestamp_ms_of(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t now_ms() noexcept;

struct Frame {
    std::uint32_t conn_no = 0;
    std::uint64_t timestamp_ms = 0;
    Bytes payload;

    // Copies `data` into a pooled buffer; stamped after the copy.
    static Frame make(std::uint32_t conn_no, std::span<const std::uint8_t> data,
                      core::BufferPool& pool);
    // conn_no 0, payload = message type (u16 BE) followed by `data`.
    static Frame new_control(std::uint16_t message_type, std::span<const std::uint8_t> data,
                             core::BufferPool& pool);
    // Same, in a fresh buffer of exactly data.size() + 2 bytes.
    static Frame new_control(std::uint16_t message_type, std::span<const std::uint8_t> data);

    // Appends the wire form to `out`, reserving payload + 17 bytes first.
    void encode_into(BytesMut& out) const;
    // Encodes into a buffer taken from the pool; the bytes leave with the send.
    Bytes encode_with_pool(core::BufferPool& pool) const;
    std::size_t encoded_len() const noexcept { return payload.size() + FRAME_OVERHEAD; }
};

// Frames `data` straight into `out` (emptied first), stamped now. Returns
// data.size() + 17, the number of bytes written.
std::size_t encode_data_frame(BytesMut& out, std::uint32_t conn_no,
                              std::span<const std::uint8_t> data);

// The channel's receive buffer. Appends go to the back; parsed frames are cut
// off the front as views sharing the block, so a payload handed out stays
// valid however the buffer grows afterwards. A message appended to an empty
// buffer is held as it is, not copied: the frames it carries are cut from
// its own bytes, and only a partial frame left over is copied once more
// bytes arrive. The block is made at the first copy, so a channel whose
// messages all hold whole frames (an idle one's) never has one.
class ReceiveBuffer {
public:
    ReceiveBuffer() = default;
    // `capacity`: the size of the block once one is needed.
    explicit ReceiveBuffer(std::size_t capacity) : first_block_(capacity) {}

    void append(std::span<const std::uint8_t> bytes);
    void append(const Bytes& bytes);
    void append(std::string_view s) {
        append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    const std::uint8_t* data() const noexcept {
        if (held_) return held_->data();
        return block_ ? block_.get() + read_ : nullptr;
    }
    std::size_t size() const noexcept { return held_ ? held_->size() : write_ - read_; }
    bool empty() const noexcept { return size() == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
    std::size_t capacity() const noexcept { return held_ ? std::max(cap_, held_->size()) : cap_; }

    // Cuts the first n bytes off as a shared view (n <= size()).
    Bytes split_to(std::size_t n);
    // Drops the first n bytes (n <= size()).
    void advance(std::size_t n) noexcept;
    void clear() noexcept;

private:
    void make_room(std::size_t additional);
    // Moves what is left of a held message into the block.
    void unhold();

    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::size_t cap_ = 0;
    std::size_t first_block_ = 0;
    std::optional<Bytes> held_;
};

// Result of one try_parse_frame call: a frame, or nothing yet (wait for more
// bytes; also after a corrupt stream was discarded). Fatal errors come back
// as the error of the Result.
using ParsedFrame = std::optional<Frame>;

// Reads the first complete frame off `buf`. Oversized length fields are fatal
// ("Oversized frame rejected (len=.., max=..): closing channel"); a wrong
// terminator discards the whole buffer with two warnings and yields nothing.
Result<ParsedFrame> try_parse_frame(ReceiveBuffer& buf);

}  // namespace nqw::channel
