/*
 * Counts what SCTP associations send, resend and have acknowledged by parsing their raw packets,
 * and prints the totals afterwards. start_sctp_trace installs a maker of Watch objects; a Watch
 * gathers its figures in a Summary while its association lives and moves them to g_done when
 * destroyed. dump_sctp_trace empties that list, so an association still alive is not in the
 * output. g_mu guards only the shared list, and all instants count from g_origin.
 */
#include "sctp_trace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "net/dcsctp/public/dcsctp_socket.h"
#include "webrtc/stack/sctp_tuning.hpp"

namespace nqw::bench {
namespace {

using Clock = std::chrono::steady_clock;
// A single zero for all watches, so the instants of different associations can be compared.
const Clock::time_point g_origin = Clock::now();

struct Summary {
    std::string name;
    std::uint64_t data_sent = 0, data_resent = 0, fast_episodes = 0, timeout_episodes = 0;
    std::uint64_t sacks = 0, sacks_with_gaps = 0, duplicates_reported = 0;
    std::size_t max_cwnd = 0;
    double max_send_gap_ms = 0, first_ms = 0, last_ms = 0;
    std::vector<std::string> timeouts;
};

std::mutex g_mu;
std::vector<Summary> g_done;  // under g_mu

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would
    // not fit after moving 24 bits. Bytes 0, 1, 0, 2 give 65538.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// Calls `f(type, chunk, length)` for each chunk of an SCTP packet.
template <class F>
void each_chunk(rtc::ArrayView<const std::uint8_t> p, F f) {
    // Chunks begin after the 12-byte SCTP common header.
    std::size_t at = 12;
    while (at + 4 <= p.size()) {
        std::size_t len = be16(&p[at + 2]);
        // The length counts the 4-byte chunk header, so a smaller one is malformed, and a zero
        // would keep the loop in place. One that runs past the packet ends the walk too.
        if (len < 4 || at + len > p.size()) return;
        f(p[at], &p[at], len);
        // Chunks are padded to 4 bytes and the length leaves the padding out: 17 moves on by 20.
        at += (len + 3) & ~std::size_t(3);
    }
}

class Watch : public webrtc::stack::SctpWatch {
public:
    explicit Watch(absl::string_view prefix) { s_.name = std::string(prefix); }
    ~Watch() override {
        std::lock_guard lk(g_mu);
        // An association that sent no data and received no SACK leaves no entry.
        if (s_.data_sent || s_.sacks) g_done.push_back(std::move(s_));
    }

    void OnSentPacket(dcsctp::TimeMs, rtc::ArrayView<const std::uint8_t> p) override {
        double now = trace_ms_now();
        bool resent = false, data = false;
        each_chunk(p, [&](std::uint8_t type, const std::uint8_t* c, std::size_t len) {
            // Type 0 is DATA, whose header takes 16 bytes with the TSN at offset 4.
            if (type != 0 || len < 16) return;
            data = true;
            std::uint32_t tsn = be32(c + 4);
            ++s_.data_sent;
            // The signed difference survives the wrap of the 32-bit TSN: 0 after 4294967295 gives
            // 1 and is new, while 5 after 7 gives -2 and is a resend.
            if (have_tsn_ && std::int32_t(tsn - max_tsn_) <= 0) {
                ++s_.data_resent;
                resent = true;
            } else {
                max_tsn_ = tsn, have_tsn_ = true;
            }
        });
        if (!data) return;
        if (s_.first_ms == 0) s_.first_ms = now;
        if (last_data_ms_ > 0) s_.max_send_gap_ms = std::max(s_.max_send_gap_ms, now - last_data_ms_);
        last_data_ms_ = s_.last_ms = now;
        if (!resent) {
            sample(now);
            return;
        }
        // Measured from the latest resend, so a burst stays one episode: resends at 100, 101.5 and
        // 103 ms count once. The start value of -1e9 lets the first resend open one.
        if (now - last_resent_ms_ > 2) {  // a new episode
            auto m = socket ? socket->GetMetrics() : absl::nullopt;
            // A time-out drops the window to one packet; fast recovery halves it.
            bool timed_out = m && m->cwnd_bytes <= 1500 && last_cwnd_ > 1500;
            if (timed_out) {
                ++s_.timeout_episodes;
                char line[200];
                std::snprintf(line, sizeof line,
                              "%9.1f ms %s time-out: no packet received for %.1f ms, srtt %d ms, window before %zu",
                              now, s_.name.c_str(), now - last_rx_ms_, m->srtt_ms, last_cwnd_);
                // Only the first eight are kept as text; the episode counter goes on.
                if (s_.timeouts.size() < 8) s_.timeouts.push_back(line);
            } else {
                ++s_.fast_episodes;
            }
            // Stored after the comparison above, which needs the window from before this episode.
            if (m) last_cwnd_ = m->cwnd_bytes;
        }
        last_resent_ms_ = now;
    }

    void OnReceivedPacket(dcsctp::TimeMs, rtc::ArrayView<const std::uint8_t> p) override {
        last_rx_ms_ = trace_ms_now();
        each_chunk(p, [&](std::uint8_t type, const std::uint8_t* c, std::size_t len) {
            // Type 3 is SACK; its gap block count sits at offset 12 and its duplicate count at 14.
            if (type != 3 || len < 16) return;
            ++s_.sacks;
            if (be16(c + 12) > 0) ++s_.sacks_with_gaps;
            s_.duplicates_reported += be16(c + 14);
        });
    }

private:
    void sample(double now) {
        // Asks the socket for metrics at most once in 5 ms, however many packets leave.
        if (!socket || now - last_sample_ms_ < 5) return;
        last_sample_ms_ = now;
        if (auto m = socket->GetMetrics()) {
            last_cwnd_ = m->cwnd_bytes;
            s_.max_cwnd = std::max(s_.max_cwnd, m->cwnd_bytes);
        }
    }

    Summary s_;
    std::uint32_t max_tsn_ = 0;
    bool have_tsn_ = false;
    double last_data_ms_ = 0, last_resent_ms_ = -1e9, last_rx_ms_ = 0, last_sample_ms_ = 0;
    std::size_t last_cwnd_ = 0;
};

}  // namespace

double trace_ms_now() { return std::chrono::duration<double, std::milli>(Clock::now() - g_origin).count(); }

void start_sctp_trace() {
    webrtc::stack::set_sctp_watch([](absl::string_view prefix) { return std::make_unique<Watch>(prefix); });
}

void dump_sctp_trace(const char* label) {
    std::vector<Summary> done;
    {
        std::lock_guard lk(g_mu);
        // Swapped out under the lock and printed after it, so a Watch being destroyed does not
        // wait for the output.
        done.swap(g_done);
    }
    if (done.empty()) return;
    std::printf("SCTP associations %s (sending side: data chunks sent/resent, resend episodes after a time-out / fast; "
                "SACKs received, with gaps, duplicates reported):\n", label);
    // Associations with 1000 data chunks or fewer get no line here, but their time-outs are still
    // listed below.
    for (const auto& s : done)
        if (s.data_sent > 1000)
            std::printf("  %-22s %8llu/%-6llu timeouts %llu fast %llu | SACKs %llu gaps %llu dups %llu | max window %zu, "
                        "longest send gap %.1f ms, data %.0f..%.0f ms\n",
                        s.name.c_str(), (unsigned long long)s.data_sent, (unsigned long long)s.data_resent,
                        (unsigned long long)s.timeout_episodes, (unsigned long long)s.fast_episodes,
                        (unsigned long long)s.sacks, (unsigned long long)s.sacks_with_gaps,
                        (unsigned long long)s.duplicates_reported, s.max_cwnd, s.max_send_gap_ms, s.first_ms, s.last_ms);
    for (const auto& s : done)
        for (const auto& l : s.timeouts) std::printf("    %s\n", l.c_str());
    std::fflush(stdout);
}

}  // namespace nqw::bench
