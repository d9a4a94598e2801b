#pragma once
// Fragments: encoded frames larger than one data-channel message travel as a
// sequence of messages, each with a 9-byte header:
//   flags u8 (bit0 fragment, bit1 first, bit2 last) | seq_id u32 | index u16 | total u16
// followed by a piece of the encoded frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"

namespace nqw::channel {

inline constexpr std::size_t FRAGMENT_HEADER_LEN = 9;
inline constexpr std::uint8_t FRAGMENT_FLAG = 0x01;
inline constexpr std::uint8_t FRAGMENT_FLAG_FIRST = 0x02;
inline constexpr std::uint8_t FRAGMENT_FLAG_LAST = 0x04;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 16384;
inline constexpr std::uint16_t MAX_FRAGMENTS_PER_FRAME = 256;
inline constexpr std::uint16_t MAX_FRAGMENT_TOTAL = 512;       // refused above this
inline constexpr std::size_t MAX_PENDING_SEQUENCES = 128;      // per channel

struct FragmentHeader {
    std::uint8_t flags = 0;
    std::uint32_t seq_id = 0;
    std::uint16_t index = 0;
    std::uint16_t total = 0;

    // Reads the header of `message`; nothing when shorter than 9 bytes or bit 0 is clear.
    static std::optional<FragmentHeader> parse(std::span<const std::uint8_t> message) noexcept;
    void write(std::uint8_t out[FRAGMENT_HEADER_LEN]) const noexcept;
};

// True when a data-channel message is a fragment candidate (bit 0 of byte 0).
inline bool looks_like_fragment(std::span<const std::uint8_t> message) noexcept {
    return !message.empty() && (message[0] & FRAGMENT_FLAG) != 0;
}

// True when `message` can only be a fragment our senders make: a header
// whose flags, index and total agree (2..512 pieces, first and last flags
// where the index says) and which is not itself one whole frame. A channel
// without FRAGMENTATION uses it to keep a far end's fragments out of its
// frame stream.
bool is_unambiguous_fragment(std::span<const std::uint8_t> message) noexcept;

// Takes the next process-wide sequence id (wraps after 2^32).
std::uint32_t next_fragment_seq_id() noexcept;

// Splits an encoded frame into fragment messages. Nothing when the frame fits
// in one message or would need more than max_fragments pieces (it then goes
// whole). max_message_size must exceed 9.
std::optional<std::vector<Bytes>> fragment_frame(std::span<const std::uint8_t> encoded,
                                                 std::size_t max_message_size = MAX_MESSAGE_SIZE,
                                                 std::uint16_t max_fragments =
                                                     MAX_FRAGMENTS_PER_FRAME);

struct ReassemblerLimits {
    // A sequence that has received nothing for this long is dropped.
    std::chrono::milliseconds idle_timeout{30000};
    // Bytes held across all pending sequences; the least recently active
    // sequences are dropped to make room.
    std::size_t max_pending_bytes = 32u * 1024u * 1024u;
};

// A channel's pending fragment sequences. Pieces are kept as views into the
// received messages; a completed sequence is joined into one buffer.
class FragmentReassembler {
public:
    using Clock = std::chrono::steady_clock;

    FragmentReassembler(std::string channel_id, std::string conversation_id,
                        ReassemblerLimits limits = {});

    // Takes one received message whose first byte has bit 0 set. Returns the
    // rebuilt encoded frame when this piece completes its sequence.
    std::optional<Bytes> reassemble(const Bytes& message);
    std::optional<Bytes> reassemble(const Bytes& message, Clock::time_point now);

    std::size_t pending_sequences() const;
    std::size_t pending_bytes() const;

private:
    struct Pending {
        std::uint16_t total = 0;
        std::uint16_t received = 0;
        std::size_t bytes = 0;
        Clock::time_point last_activity;
        std::vector<std::optional<Bytes>> slots;
    };

    void evict_expired(Clock::time_point now);
    void evict_for_room(std::size_t incoming, std::uint32_t keep_seq);
    void drop_sequence(std::unordered_map<std::uint32_t, Pending>::iterator it, const char* why);

    std::string channel_id_;
    std::string conversation_id_;
    ReassemblerLimits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, Pending> pending_;
    std::size_t held_bytes_ = 0;
    Clock::time_point last_sweep_{};
};

}  // namespace nqw::channel
