/*
 * Turns raw RTCP bytes from a subscription into two effects on the video sender: a keyframe flag
 * set to true and a bandwidth estimate updated. The reader task awaits one packet at a time and
 * passes it to the handler, which parses it into items and applies them in order. Picture-loss
 * items pass through a throttle first, while bitrate items go straight to the controller. The
 * throttle's state lives in the task's target, so it spans packets.
 */
#include "webrtc/rtcp_feedback.hpp"

#include <cmath>

#include "core/logger.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kRtcpFeedbackTarget = "norvel_qel_webrtc::video_sender";
constexpr std::uint8_t kPayloadSpecificFeedback = 206;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtApplicationLayer = 15;

// Reads four bytes in network order; the caller must have checked that they exist. The casts come
// before the shifts because a byte promoted to int would overflow at 24 bits when its top bit is
// set.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

RtcpParse parse_rtcp_feedback(std::span<const std::uint8_t> packet) {
    RtcpParse out;
    std::size_t pos = 0;
    while (pos < packet.size()) {
        std::size_t left = packet.size() - pos;
        const std::uint8_t* p = packet.data() + pos;
        if (left < 4) {
            out.error = "truncated header at byte " + std::to_string(pos);
            return out;
        }
        if ((p[0] >> 6) != 2) {
            out.error = "version " + std::to_string(p[0] >> 6) + " at byte " + std::to_string(pos);
            return out;
        }
        // The length field counts 32-bit words less one: 0 means 4 bytes and 2 means 12. The size
        // is thus at least 4, so the walk always advances.
        std::size_t size = (std::size_t(p[2]) << 8 | p[3]) * 4 + 4;
        if (size > left) {
            out.error = "length " + std::to_string(size) + " past the end at byte " + std::to_string(pos);
            return out;
        }
        const std::uint8_t fmt = p[0] & 0x1f;
        // Twelve bytes cover the header and the two source ids that follow it. Other packet types,
        // and shorter ones of this type, are stepped over without an error.
        if (p[1] == kPayloadSpecificFeedback && size >= 12) {
            if (fmt == kFmtPli) {
                out.items.push_back({RtcpFeedbackItem::Kind::Pli, 0});
            } else if (fmt == kFmtApplicationLayer && size >= 20 && p[12] == 'R' && p[13] == 'E' && p[14] == 'M' &&
                       p[15] == 'B') {
                // The low 18 bits are the mantissa and the 6 above them the exponent; the top byte
                // is ignored. For example, 0x010FD090 gives exponent 3 and mantissa 250000, so
                // 250000 * 8 = 2000000 bit/s.
                std::uint32_t w = be32(p + 16);
                int exponent = static_cast<int>((w >> 18) & 0x3f);
                auto mantissa = static_cast<float>(w & 0x3ffff);
                out.items.push_back({RtcpFeedbackItem::Kind::Remb, std::ldexp(mantissa, exponent)});
            }
        }
        pos += size;
    }
    return out;
}

std::uint32_t remb_to_bps(float bitrate) noexcept { return handlers::BweController::to_estimate(bitrate); }

bool PliThrottle::accept(Clock::time_point now) {
    if (now < last_ || now - last_ < kInterval) return false;
    // Only an accepted request moves the mark, so refused ones don't prolong the wait: after one
    // accepted at 0 ms, 400 ms is refused and 500 ms accepted.
    last_ = now;
    return true;
}

void handle_rtcp_packet(RtcpFeedbackTarget& t, std::span<const std::uint8_t> packet, PliThrottle::Clock::time_point now) {
    auto parsed = parse_rtcp_feedback(packet);
    // Items found before a malformed sub-packet still take effect; the error is only logged
    // afterwards.
    for (const auto& item : parsed.items) {
        if (item.kind == RtcpFeedbackItem::Kind::Pli) {
            if (t.throttle.accept(now)) {
                t.keyframe_requested->store(true);
                NQW_DEBUG(kRtcpFeedbackTarget, "VideoSender: PLI accepted, keyframe requested");
            } else {
                NQW_DEBUG(kRtcpFeedbackTarget, "VideoSender: PLI throttled");
            }
        } else {
            std::uint32_t bps = remb_to_bps(item.remb_bps);
            t.bwe->update(bps);
            NQW_DEBUG(kRtcpFeedbackTarget, "VideoSender: REMB {:.1f} Mbps → bwe updated", bps / 1'000'000.0);
        }
    }
    // One bad packet costs only itself: the feed goes on.
    if (!parsed.error.empty()) NQW_DEBUG(kRtcpFeedbackTarget, "VideoSender: malformed RTCP packet skipped: {}", parsed.error);
}

asio::awaitable<void> rtcp_reader_task(std::shared_ptr<stack::RtcpSubscription> feed,
                                       std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                       std::shared_ptr<handlers::BweController> bwe) {
    // Built once, outside the loop: a new throttle for each packet would accept its first
    // indication every time.
    RtcpFeedbackTarget target{std::move(keyframe_requested), std::move(bwe), PliThrottle()};
    while (true) {
        auto op = feed->read();
        auto r = co_await std::move(op);
        if (!r.ok()) {
            NQW_DEBUG(kRtcpFeedbackTarget, "VideoSender: RTCP read stopped: {}", r.error().to_string());
            co_return;
        }
        const Bytes& b = r.value();
        handle_rtcp_packet(target, std::span<const std::uint8_t>(b.data(), b.size()));
    }
}

}  // namespace nqw::webrtc
