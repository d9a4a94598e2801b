#pragma once
// The far end's feedback on a tube's video: picture-loss indications become
// keyframe requests (at most one per 500 ms) and REMB reports feed the
// bandwidth controller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "drelm_handlers/bwe_controller.hpp"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc {

struct RtcpFeedbackItem {
    enum class Kind { Pli, Remb };
    Kind kind = Kind::Pli;
    float remb_bps = 0;  // REMB only: mantissa * 2^exponent
};

struct RtcpParse {
    std::vector<RtcpFeedbackItem> items;  // in packet order
    std::string error;                    // set when a sub-packet was malformed; what followed it is lost
};

// Walks one compound RTCP packet. A malformed sub-packet ends the walk; the
// items before it stay.
RtcpParse parse_rtcp_feedback(std::span<const std::uint8_t> packet);

// REMB bitrate to the controller's input: negative and NaN give 0, anything
// above the u32 range gives its maximum.
std::uint32_t remb_to_bps(float bitrate) noexcept;

class PliThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{500};
    // The first indication is accepted at once.
    explicit PliThrottle(Clock::time_point start = Clock::now()) : last_(start - kInterval) {}
    // True (and remembered) when at least 500 ms passed since the last
    // accepted one; a last one later than now counts as not passed.
    bool accept(Clock::time_point now);

private:
    Clock::time_point last_;
};

// What the reader does with one compound packet.
struct RtcpFeedbackTarget {
    std::shared_ptr<std::atomic<bool>> keyframe_requested;
    std::shared_ptr<handlers::BweController> bwe;
    PliThrottle throttle;
};
void handle_rtcp_packet(RtcpFeedbackTarget& target, std::span<const std::uint8_t> packet,
                        PliThrottle::Clock::time_point now = PliThrottle::Clock::now());

// Reads the feed until it closes.
asio::awaitable<void> rtcp_reader_task(std::shared_ptr<stack::RtcpSubscription> feed,
                                       std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                       std::shared_ptr<handlers::BweController> bwe);

}  // namespace nqw::webrtc
