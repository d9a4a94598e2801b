// Cost of the statistics fold for 1,000 registered conversations (one pass
// of the statistics collection folds one report into each) and of building
// the metrics answer for one conversation among them. Targets: a fold pass
// under 10 ms, an answer under 100 us. Bounded in passes, calls and time;
// prints one line per measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/collector.hpp"
#include "metrics/metrics_response.hpp"

namespace {

using namespace nqw::metrics;
namespace st = nqw::webrtc::stack;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConversations = 1000;
constexpr int kTubes = 250;  // four channels each
constexpr int kPasses = 60;
constexpr int kResponses = 20000;
constexpr auto kPhaseLimit = 20s;

// A report as a connected data-only tube gives it: one nominated pair among
// three, candidates, transport, two data channels, certificates.
st::RTCStatsReport report_at(int pass) {
    st::RTCStatsReport r;
    auto add = [&](std::string id, auto v) { r.emplace(std::move(id), st::StatsRecord{0.0, std::move(v)}); };
    for (int i = 0; i < 3; ++i) {
        st::CandidatePairRecord p;
        p.nominated = i == 1;
        p.state = i == 1 ? "succeeded" : "waiting";
        p.current_round_trip_time = 0.012 + 0.001 * (pass % 7);
        p.local_candidate_id = "RTCIceCandidate_L" + std::to_string(i);
        p.remote_candidate_id = "RTCIceCandidate_R" + std::to_string(i);
        p.bytes_sent = 1000u * pass;
        p.bytes_received = 900u * pass;
        p.responses_received = pass;
        add("RTCIceCandidatePair_" + std::to_string(i), p);
    }
    for (int i = 0; i < 3; ++i) {
        st::LocalCandidateRecord l;
        l.candidate_type = i == 2 ? st::CandidateType::Relay : st::CandidateType::Host;
        l.address = "10.0.0." + std::to_string(i);
        add("RTCIceCandidate_L" + std::to_string(i), l);
        st::RemoteCandidateRecord rc;
        rc.candidate_type = st::CandidateType::ServerReflexive;
        add("RTCIceCandidate_R" + std::to_string(i), rc);
    }
    st::TransportRecord t;
    t.bytes_sent = 5000u * pass;
    t.bytes_received = 4000u * pass;
    t.selected_candidate_pair_id = "RTCIceCandidatePair_1";
    add("RTCTransport_0_1", t);
    for (int i = 0; i < 2; ++i) {
        st::DataChannelRecord d;
        d.label = i == 0 ? "control" : "data";
        d.messages_sent = 10u * pass;
        d.bytes_sent = 4000u * pass;
        d.messages_received = 9u * pass;
        d.bytes_received = 3500u * pass;
        add("RTCDataChannel_" + std::to_string(i), d);
    }
    add("RTCCertificate_local", st::OtherRecord{"certificate"});
    add("RTCCertificate_remote", st::OtherRecord{"certificate"});
    add("RTCPeerConnection", st::OtherRecord{"peer-connection"});
    return r;
}

struct FakeMono {
    std::mutex m;
    MonoClock::time_point t = MonoClock::time_point(std::chrono::hours(1000));
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
    FakeMono mono;
    CollectorOptions o;
    // Each pass lies 5 s after the one before, as the collection task runs.
    o.mono_now = [&mono] {
        std::lock_guard l(mono.m);
        return mono.t;
    };
    MetricsCollector c(o);
    std::vector<std::string> ids;
    for (int i = 0; i < kConversations; ++i) {
        ids.push_back("conversation-" + std::to_string(i));
        c.register_connection(ids.back(), "tube-" + std::to_string(i % kTubes));
    }

    std::vector<double> pass_ms;
    auto deadline = Clock::now() + kPhaseLimit;
    for (int pass = 1; pass <= kPasses && Clock::now() < deadline; ++pass) {
        {
            std::lock_guard l(mono.m);
            mono.t += 5s;
        }
        auto report = report_at(pass);
        auto t0 = Clock::now();
        for (const auto& id : ids) c.update_webrtc_stats(id, report);
        pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("stats fold, %d conversations: median %.3f ms per pass, max %.3f ms (%zu passes; target < 10 ms)\n",
                kConversations, median(pass_ms), *std::max_element(pass_ms.begin(), pass_ms.end()), pass_ms.size());

    std::vector<double> response_us;
    std::size_t bytes = 0;
    deadline = Clock::now() + kPhaseLimit;
    for (int i = 0; i < kResponses && Clock::now() < deadline; ++i) {
        const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
        auto t0 = Clock::now();
        auto text = build_metrics_response(c, id, "tube-" + std::to_string(i % kTubes));
        response_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        bytes = text.size();
    }
    std::sort(response_us.begin(), response_us.end());
    std::printf("metrics answer among %d conversations: median %.2f us, p99 %.2f us, %zu bytes (%zu calls; target < 100 us)\n",
                kConversations, median(response_us), response_us[response_us.size() * 99 / 100], bytes,
                response_us.size());
    return 0;
}
