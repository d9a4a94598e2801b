/*
 * Cuts encoded frames into numbered pieces and joins received pieces back into frames.
 * fragment_frame gives all pieces of a frame one sequence id; reassemble files each piece in the
 * slot for its index and returns the frame once all slots are filled, whatever the arrival order.
 * Pending sequences, their byte total and the last sweep time are guarded by one mutex. Sequences
 * that go idle or stand in the way of newer data are dropped whole, and held_bytes_ must equal the
 * sum of their byte counts throughout.
 */
#include "channel/frame/fragments.hpp"

#include "channel/frame/frame_format.hpp"

#include <atomic>
#include <cstring>

#include "core/logger.hpp"

namespace nqw::channel {
namespace {

constexpr const char* ASSEMBLER_TARGET = "norvel_qel_webrtc::channel::assembler";
// Reassembly runs as part of the channel and logs under its target.
constexpr const char* CHANNEL_TARGET = "norvel_qel_webrtc::channel::core";

// Shared by all channels in the process. Relaxed order is enough because only the uniqueness of
// each number matters, not its timing against other memory.
std::atomic<std::uint32_t> g_next_seq_id{0};

// How often expired sequences are looked for while fragments keep arriving.
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(1);

}  // namespace

// Checks only the length and the fragment bit. Index and total come back as received, so callers
// must range-check them before use.
std::optional<FragmentHeader> FragmentHeader::parse(std::span<const std::uint8_t> m) noexcept {
    if (m.size() < FRAGMENT_HEADER_LEN || (m[0] & FRAGMENT_FLAG) == 0) return std::nullopt;
    FragmentHeader h;
    h.flags = m[0];
    h.seq_id = (std::uint32_t(m[1]) << 24) | (std::uint32_t(m[2]) << 16) |
               (std::uint32_t(m[3]) << 8) | std::uint32_t(m[4]);
    h.index = std::uint16_t((m[5] << 8) | m[6]);
    h.total = std::uint16_t((m[7] << 8) | m[8]);
    return h;
}

void FragmentHeader::write(std::uint8_t out[FRAGMENT_HEADER_LEN]) const noexcept {
    out[0] = flags;
    out[1] = std::uint8_t(seq_id >> 24);
    out[2] = std::uint8_t(seq_id >> 16);
    out[3] = std::uint8_t(seq_id >> 8);
    out[4] = std::uint8_t(seq_id);
    out[5] = std::uint8_t(index >> 8);
    out[6] = std::uint8_t(index);
    out[7] = std::uint8_t(total >> 8);
    out[8] = std::uint8_t(total);
}

std::uint32_t next_fragment_seq_id() noexcept {
    return g_next_seq_id.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::vector<Bytes>> fragment_frame(std::span<const std::uint8_t> encoded,
                                                 std::size_t max_message_size,
                                                 std::uint16_t max_fragments) {
    const std::size_t len = encoded.size();
    // The second test keeps the subtraction below from wrapping and piece from being zero, which
    // would divide by zero.
    if (len <= max_message_size || max_message_size <= FRAGMENT_HEADER_LEN) return std::nullopt;
    const std::size_t piece = max_message_size - FRAGMENT_HEADER_LEN;
    // Rounds up. A 40000-byte frame with 16384-byte messages has pieces of 16375, so 2 full ones
    // and a remainder of 7250 make 3.
    const std::size_t count = len / piece + (len % piece ? 1 : 0);
    // Since max_fragments is 16 bits wide, passing this test also means that index and total fit
    // their header fields.
    if (count > max_fragments) {
        NQW_WARN(ASSEMBLER_TARGET, "Frame too large for fragmentation: {} bytes needs {} fragments (max: {})",
                 len, count, max_fragments);
        return std::nullopt;
    }
    const std::uint32_t seq_id = next_fragment_seq_id();
    NQW_DEBUG(ASSEMBLER_TARGET, "Fragmenting frame: {} bytes into {} fragments (seq_id: {})", len,
              count, seq_id);
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * piece;
        const std::size_t n = std::min(piece, len - start);
        FragmentHeader h;
        h.flags = FRAGMENT_FLAG | (i == 0 ? FRAGMENT_FLAG_FIRST : 0) |
                  (i + 1 == count ? FRAGMENT_FLAG_LAST : 0);
        h.seq_id = seq_id;
        h.index = static_cast<std::uint16_t>(i);
        h.total = static_cast<std::uint16_t>(count);
        std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[FRAGMENT_HEADER_LEN + n]);
        h.write(block.get());
        std::memcpy(block.get() + FRAGMENT_HEADER_LEN, encoded.data() + start, n);
        // Taken before the call below, which moves block away; the Bytes object then owns the
        // block.
        const std::uint8_t* p = block.get();
        out.emplace_back(std::move(block), p, FRAGMENT_HEADER_LEN + n);
    }
    return out;
}

FragmentReassembler::FragmentReassembler(std::string channel_id, std::string conversation_id,
                                         ReassemblerLimits limits)
    : channel_id_(std::move(channel_id)),
      conversation_id_(std::move(conversation_id)),
      limits_(limits) {}

std::size_t FragmentReassembler::pending_sequences() const {
    std::lock_guard lk(mu_);
    return pending_.size();
}

std::size_t FragmentReassembler::pending_bytes() const {
    std::lock_guard lk(mu_);
    return held_bytes_;
}

// Call with mu_ held. The byte total is reduced before the erase, while the entry can still be
// read; it and any reference into the entry are invalid afterwards.
void FragmentReassembler::drop_sequence(std::unordered_map<std::uint32_t, Pending>::iterator it,
                                        const char* why) {
    NQW_WARN(CHANNEL_TARGET,
             "Channel({}): Dropping incomplete fragment sequence, {} (seq_id: {}, received: {}/{}, "
             "bytes: {}, conversation_id: {})",
             channel_id_, why, it->first, it->second.received, it->second.total,
             it->second.bytes, conversation_id_);
    held_bytes_ -= it->second.bytes;
    pending_.erase(it);
}

void FragmentReassembler::evict_expired(Clock::time_point now) {
    last_sweep_ = now;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Dropping erases it, so the successor is fetched first; erasing from an unordered_map
        // leaves other iterators valid.
        auto next = std::next(it);
        if (now - it->second.last_activity >= limits_.idle_timeout) drop_sequence(it, "timed out");
        it = next;
    }
}

// Call with mu_ held. Drops the least recently active sequence, one at a time, until incoming
// fits. keep_seq is never chosen, so the function can return with too little room when only that
// sequence is left, and the caller must test again.
void FragmentReassembler::evict_for_room(std::size_t incoming, std::uint32_t keep_seq) {
    while (held_bytes_ + incoming > limits_.max_pending_bytes) {
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first == keep_seq) continue;
            if (oldest == pending_.end() ||
                it->second.last_activity < oldest->second.last_activity) {
                oldest = it;
            }
        }
        if (oldest == pending_.end()) return;
        drop_sequence(oldest, "pending bytes over limit");
    }
}

bool is_unambiguous_fragment(std::span<const std::uint8_t> message) noexcept {
    const auto h = FragmentHeader::parse(message);
    // Bits above the three defined flags rule a fragment out.
    if (!h || (h->flags & ~std::uint8_t(0x07)) != 0) return false;
    if (h->total < 2 || h->total > MAX_FRAGMENT_TOTAL || h->index >= h->total) return false;
    // In a sequence of three the only accepted flag bytes are 0x03, 0x01 and 0x05, in index order.
    if (bool(h->flags & FRAGMENT_FLAG_FIRST) != (h->index == 0)) return false;
    if (bool(h->flags & FRAGMENT_FLAG_LAST) != (h->index + 1 == h->total)) return false;
    if (message.size() == FRAGMENT_HEADER_LEN) return false;  // senders never make an empty piece
    // A whole frame whose conn_no happens to start with such a byte.
    if (message.size() >= FRAME_OVERHEAD) {
        // Reads bytes 12 to 15 as a big-endian length. The message counts as a whole frame only if
        // that length plus the overhead is exactly its size and the last byte is the terminator.
        const std::size_t len = (std::size_t(message[12]) << 24) | (std::size_t(message[13]) << 16) |
                                (std::size_t(message[14]) << 8) | std::size_t(message[15]);
        if (len + FRAME_OVERHEAD == message.size() && message.back() == FRAME_TERMINATOR) return false;
    }
    return true;
}

std::optional<Bytes> FragmentReassembler::reassemble(const Bytes& message) {
    return reassemble(message, Clock::now());
}

std::optional<Bytes> FragmentReassembler::reassemble(const Bytes& message, Clock::time_point now) {
    const auto header = FragmentHeader::parse(message.span());
    if (!header) {
        NQW_WARN(CHANNEL_TARGET, "Channel({}): Invalid fragment header (conversation_id: {})",
                 channel_id_, conversation_id_);
        return std::nullopt;
    }
    if (header->total > MAX_FRAGMENT_TOTAL) {
        NQW_WARN(CHANNEL_TARGET, "Channel({}): Fragment total_frags {} exceeds cap {}, dropping",
                 channel_id_, header->total, MAX_FRAGMENT_TOTAL);
        return std::nullopt;
    }

    std::lock_guard lk(mu_);
    // A caller may pass its own time, so a clock earlier than the last sweep also triggers one;
    // otherwise sweeping could stay off until time caught up.
    if (now - last_sweep_ >= SWEEP_INTERVAL || now < last_sweep_) evict_expired(now);

    auto it = pending_.find(header->seq_id);
    if (it == pending_.end()) {
        // A full map gets one extra sweep, even within the one-second interval, before a new
        // sequence is refused.
        if (pending_.size() >= MAX_PENDING_SEQUENCES) evict_expired(now);
        if (pending_.size() >= MAX_PENDING_SEQUENCES) {
            NQW_WARN(CHANNEL_TARGET,
                     "Channel({}): Pending fragment map full ({} sequences), dropping seq_id {}",
                     channel_id_, pending_.size(), header->seq_id);
            return std::nullopt;
        }
        Pending p;
        // The first piece to arrive, whichever index it has, fixes the slot count; later pieces
        // are checked against this stored total.
        p.total = header->total;
        p.slots.resize(header->total);
        p.last_activity = now;
        it = pending_.emplace(header->seq_id, std::move(p)).first;
    }

    Pending& entry = it->second;
    if (header->index >= entry.total) {
        // Never stored; a sequence that cannot fill (total 0) times out.
        return std::nullopt;
    }
    auto& slot = entry.slots[header->index];
    // A duplicate leaves the first copy in place and neither adds to the counts nor refreshes
    // last_activity, so repeats cannot keep a stalled sequence alive.
    if (!slot) {
        Bytes piece = message.slice(FRAGMENT_HEADER_LEN);
        // No eviction could make room for such a piece, so its own sequence goes before others are
        // dropped in vain.
        if (piece.size() > limits_.max_pending_bytes) {
            drop_sequence(it, "fragment larger than the pending byte limit");
            return std::nullopt;
        }
        // Only other sequences are erased here, so it, entry and slot remain valid.
        evict_for_room(piece.size(), header->seq_id);
        if (held_bytes_ + piece.size() > limits_.max_pending_bytes) {
            drop_sequence(it, "pending bytes over limit");
            return std::nullopt;
        }
        held_bytes_ += piece.size();
        entry.bytes += piece.size();
        slot = std::move(piece);
        entry.received++;
        entry.last_activity = now;
    }

    // received grows only when an empty slot is filled, so equality means every slot has a value
    // and can be dereferenced in the join.
    if (entry.received == entry.total) {
        BytesMut joined(entry.bytes);
        for (const auto& s : entry.slots) joined.append(s->span());
        held_bytes_ -= entry.bytes;
        // entry dangles from here on, which is why the log line below reads from header.
        pending_.erase(it);
        if (log::is_verbose_logging()) {
            NQW_DEBUG(CHANNEL_TARGET,
                      "Channel({}): Reassembled fragmented frame (seq_id: {}, fragments: {}, "
                      "conversation_id: {})",
                      channel_id_, header->seq_id, header->total, conversation_id_);
        }
        return joined.freeze();
    }
    if (log::is_verbose_logging()) {
        NQW_DEBUG(CHANNEL_TARGET,
                  "Channel({}): Received fragment {}/{} (seq_id: {}, conversation_id: {})",
                  channel_id_, header->index + 1, header->total, header->seq_id, conversation_id_);
    }
    return std::nullopt;
}

}  // namespace nqw::channel
