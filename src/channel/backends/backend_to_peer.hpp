#pragma once
// The backend-to-peer half of a connection: reads the backend socket and
// sends what it reads to the far end as frames (raw for port forward, SOCKS5
// and the database proxy; whole Guacamole instructions for guacd), with the
// fragmenting send, the guacd keep-alive and the bounded end-of-stream rules.
// What the task needs of its channel comes in through OutboundContext.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/active_protocol.hpp"
#include "channel/backends/guarded_cell.hpp"
#include "channel/backends/conn.hpp"
#include "channel/backends/half_closes.hpp"
#include "channel/frame/frame_format.hpp"
#include "channel/frame/frame_sender.hpp"
#include "core/buffer_pool.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::channel {


// Upload-acknowledgement hooks of a guacd connection's upload accelerator.
struct UploadAckHooks {
    std::shared_ptr<std::atomic<bool>> enabled;
    std::function<bool(std::uint32_t)> is_active_stream;
    std::function<void(std::uint32_t)> notice;
};


struct OutboundContext {
    std::string channel_id;
    std::string conversation_id;
    std::uint32_t conn_no = 0;
    ActiveProtocol protocol = ActiveProtocol::PortForward;
    bool server_mode = false;
    bool fragmentation = false;
    std::shared_ptr<core::BufferPool> pool;
    std::shared_ptr<FrameSender> sender;
    // The data channel's drain wait (bounded by its argument); may be empty.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait_for_buffer_drain;
    std::shared_ptr<asio::ip::tcp::socket> reader;
    core::CancellationToken cancel_token;
    std::shared_ptr<CloseReasonCell> close_reason;
    std::shared_ptr<TextCell> close_message;
    std::shared_ptr<core::Latch> exit;
    // Sends (conn_no, channel id) on the channel's closure queue; the error
    // text of a closed queue contains "channel closed".
    std::function<Status(std::uint32_t, const std::string&)> conn_closed;
    // Guacd only.
    std::optional<UploadAckHooks> upload_acks;
    std::optional<BackendSender> guacd_tx;
    // Metrics of the data frames sent towards the far end: bytes and the time
    // the send took, or the failed send's error type. Either may be empty.
    std::function<void(std::size_t, std::chrono::nanoseconds)> record_sent;
    std::function<void(std::string_view)> record_error;
    // Starts the session-size signal for one "size" instruction (its text).
    std::function<void(std::string channel_id, std::string conversation_id, std::string data)> size_signal;
    // Bytes a handshake read past its own end: handled before any read.
    Bytes initial;
    // Bound of the idle check of a guacd connection.
    std::chrono::milliseconds guacd_idle_timeout{10000};
    // Told once the far end has been sent this stream's end (SendEOF); may
    // be null. A guacd stream ends with its channel instead.
    std::shared_ptr<HalfCloses> half_closes;
};

inline constexpr std::size_t kMaxFragmentMessage = 16384;
inline constexpr std::uint16_t kMaxFragments = 256;

// Sends one encoded frame, split into fragments when fragmentation is on
// and the frame is longer than one message.
asio::awaitable<Status> send_fragmented(Bytes frame, FrameSender& sender, std::string_view channel_id,
                                        std::string_view conversation_id, std::string_view context,
                                        std::uint32_t conn_no, bool fragmentation);

// In-place data frames: a read lands at data() + kFrameHeaderRoom and
// seal_data_frame writes the header and terminator around the `n` bytes
// read, so the payload is never copied. prepare_data_frame carves the frame
// from the block `out` holds, or from a fresh block of `block_size` bytes
// once less than a quarter of that is left; it returns the payload room
// (at most `max_room`).
inline constexpr std::size_t kFrameHeaderRoom = 16;
std::size_t prepare_data_frame(BytesMut& out, std::size_t max_room, std::size_t block_size);
void seal_data_frame(BytesMut& out, std::uint32_t conn_no, std::size_t n);

// Payload room of a raw stream's next in-place read: the small size while
// reads come back short, doubled after each read that filled its room, so a
// busy stream moves in large frames (fewer hand-offs per byte) while an idle
// or interactive connection holds and sends only small ones. `limit` is the
// largest frame the far end takes as one message: kNoLimit when frames are
// fragmented, 0 when unknown (no growth then).
class ReadSizer {
public:
    static constexpr std::size_t kMaxFrame = 131072;
    static constexpr std::size_t kNoLimit = SIZE_MAX;
    explicit ReadSizer(std::size_t small_room) : small_(small_room), room_(small_room), cap_(small_room) {}
    // Room for the next read; `limit` is looked at once per read.
    std::size_t room(std::size_t limit) {
        cap_ = limit <= FRAME_OVERHEAD ? small_ : std::max(small_, std::min(kMaxFrame, limit) - FRAME_OVERHEAD);
        room_ = std::min(room_, cap_);
        return room_;
    }
    // What the read given `room` brought.
    void note(std::size_t n, std::size_t room) {
        if (n == room) room_ = std::min(room_ * 2, cap_);
        else if (n < room / 4) room_ = std::max(room_ / 2, small_);
    }

private:
    std::size_t small_;
    std::size_t room_;
    std::size_t cap_;
};

// Encoded control frames of the connection tasks.
Bytes encode_close_connection_frame(core::BufferPool& pool, std::uint32_t conn_no, CloseConnectionReason reason,
                                    const std::optional<std::string>& message);
Bytes encode_send_eof_frame(core::BufferPool& pool, std::uint32_t conn_no);

asio::awaitable<void> backend_to_webrtc_task(OutboundContext ctx);

// Writes "3.nop;" to guacd every `period` until the channel's exit flag is
// set or the connection's cancellation fires.
asio::awaitable<void> guacd_nop_keepalive_task(std::shared_ptr<core::Latch> exit, BackendSender tx,
                                               core::CancellationToken cancel,
                                               std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace nqw::channel
