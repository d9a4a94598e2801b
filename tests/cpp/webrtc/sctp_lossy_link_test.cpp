// The association carries a checked stream over links that lose packets:
// at random, in a burst behind a deep bottleneck queue, and in an outage.
// Each bound is a few times what the path can carry and far short of what
// the stack's halve-on-every-loss window made of it.
#include <gtest/gtest.h>

#include "sctp_sim_link.hpp"

namespace nqw::webrtc::stack::sim {
namespace {

TEST(SctpLossyLink, StreamArrivesWholeAndInTime) {
    struct Case {
        const char* name;
        LinkProfile link;
        std::size_t mb;
        double limit_s;
        // Packets the bottleneck queue may drop (start-up overshoot).
        std::size_t max_queue_drops;
    };
    const Case cases[] = {
        // 16 MB at the stack's 0.23 MB/s took over a minute.
        {"60 ms, 1% loss each way", {.delay_ms = 30, .loss = 0.01}, 16, 12, 0},
        {"20 ms, clean", {.delay_ms = 10}, 32, 6, 0},
        // 12.5 MB/s: 2.6 s at the line rate.
        {"20 ms, 100 Mbit/s, 2 MB queue",
         {.delay_ms = 10, .rate_bytes_per_ms = 12'500, .queue_bytes = 2'000'000},
         32,
         6,
         100},
        // A queue smaller than the window: the loss rule caps the flight.
        {"20 ms, 100 Mbit/s, 500 kB queue",
         {.delay_ms = 10, .rate_bytes_per_ms = 12'500, .queue_bytes = 500'000},
         32,
         6,
         300},
        // Half a second of nothing each way, a time-out or more.
        {"20 ms, an outage of 500 ms",
         {.delay_ms = 10, .rate_bytes_per_ms = 12'500, .queue_bytes = 500'000, .outage_from_ms = 1000,
          .outage_to_ms = 1500},
         32,
         8,
         300},
    };
    for (const auto& c : cases) {
        const std::size_t bytes = c.mb << 20;
        const StreamResult r = carry_stream(c.link, bytes, c.limit_s * 1000);
        EXPECT_TRUE(r.complete) << c.name << ": " << r.received << " of " << bytes << " bytes in " << c.limit_s
                                << " s";
        EXPECT_TRUE(r.byte_exact) << c.name;
        EXPECT_LE(r.forward.queue_drops, c.max_queue_drops) << c.name;
        // What was lost is resent about once: a resend is not presumed lost
        // again before it could have arrived.
        const std::size_t full_packets = bytes / 1100;
        EXPECT_LE(r.forward.packets, full_packets + full_packets / 5) << c.name;
    }
}

// A request sent beside a bulk stream waits for what is in flight and a
// short send queue, not for everything the association would take in: the
// stack's own send queue held 2 MB, 0.17 s at 100 Mbit/s, ahead of it.
TEST(SctpLossyLink, ARequestBesideABulkStreamWaitsOnlyForWhatIsInFlight) {
    struct Case {
        const char* name;
        LinkProfile link;
        double limit_ms;  // a round trip, the window's standing queue (half of one) and a message or two
    };
    const Case cases[] = {
        {"20 ms, 100 Mbit/s, 2 MB queue", {.delay_ms = 10, .rate_bytes_per_ms = 12'500, .queue_bytes = 2'000'000}, 50},
        {"60 ms, 100 Mbit/s, 2 MB queue", {.delay_ms = 30, .rate_bytes_per_ms = 12'500, .queue_bytes = 2'000'000}, 110},
    };
    for (const auto& c : cases) {
        const StreamResult r = carry_stream(c.link, 64 << 20, 20'000, 1, 3'000);
        ASSERT_GE(r.request_ms, 0) << c.name << ": the request never arrived";
        EXPECT_LE(r.request_ms, c.limit_ms) << c.name;
        EXPECT_TRUE(r.byte_exact) << c.name;
    }
}

}  // namespace
}  // namespace nqw::webrtc::stack::sim
