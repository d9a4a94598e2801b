// The stack's statistics report turned into the plain records of stats.hpp.
#include "webrtc/stack/stats.hpp"

#include <mutex>
#include <utility>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "webrtc/stack/internal.hpp"

namespace nqw::webrtc::stack {
namespace {

template <class T, class M>
void take(T& out, const ::webrtc::RTCStatsMember<M>& m) {
    if (m.is_defined()) out = static_cast<T>(*m);
}

template <class T, class M>
void take(std::optional<T>& out, const ::webrtc::RTCStatsMember<M>& m) {
    if (m.is_defined()) out = static_cast<T>(*m);
}

template <class Out>
Out candidate(const ::webrtc::RTCIceCandidateStats& s) {
    Out c;
    take(c.transport_id, s.transport_id);
    take(c.address, s.address);
    take(c.port, s.port);
    take(c.protocol, s.protocol);
    take(c.relay_protocol, s.relay_protocol);
    if (s.candidate_type.is_defined()) c.candidate_type = candidate_type_from(*s.candidate_type);
    take(c.url, s.url);
    return c;
}

using Variant = decltype(StatsRecord::value);

Variant typed(const ::webrtc::RTCStats& s) {
    namespace w = ::webrtc;
    std::string_view type = s.type();
    if (type == w::RTCIceCandidatePairStats::kType) {
        const auto& p = s.cast_to<w::RTCIceCandidatePairStats>();
        CandidatePairRecord r;
        take(r.transport_id, p.transport_id);
        take(r.local_candidate_id, p.local_candidate_id);
        take(r.remote_candidate_id, p.remote_candidate_id);
        take(r.state, p.state);
        take(r.nominated, p.nominated);
        take(r.current_round_trip_time, p.current_round_trip_time);
        take(r.bytes_sent, p.bytes_sent);
        take(r.bytes_received, p.bytes_received);
        take(r.responses_received, p.responses_received);
        return r;
    }
    if (type == w::RTCDataChannelStats::kType) {
        const auto& d = s.cast_to<w::RTCDataChannelStats>();
        DataChannelRecord r;
        take(r.label, d.label);
        take(r.state, d.state);
        take(r.messages_sent, d.messages_sent);
        take(r.bytes_sent, d.bytes_sent);
        take(r.messages_received, d.messages_received);
        take(r.bytes_received, d.bytes_received);
        return r;
    }
    if (type == w::RTCLocalIceCandidateStats::kType)
        return candidate<LocalCandidateRecord>(s.cast_to<w::RTCLocalIceCandidateStats>());
    if (type == w::RTCRemoteIceCandidateStats::kType)
        return candidate<RemoteCandidateRecord>(s.cast_to<w::RTCRemoteIceCandidateStats>());
    if (type == w::RTCTransportStats::kType) {
        const auto& t = s.cast_to<w::RTCTransportStats>();
        TransportRecord r;
        take(r.bytes_sent, t.bytes_sent);
        take(r.bytes_received, t.bytes_received);
        take(r.dtls_state, t.dtls_state);
        take(r.ice_state, t.ice_state);
        take(r.selected_candidate_pair_id, t.selected_candidate_pair_id);
        return r;
    }
    if (type == w::RTCInboundRTPStreamStats::kType) {
        const auto& i = s.cast_to<w::RTCInboundRTPStreamStats>();
        InboundRtpRecord r;
        take(r.kind, i.kind);
        take(r.ssrc, i.ssrc);
        take(r.bytes_received, i.bytes_received);
        return r;
    }
    if (type == w::RTCOutboundRTPStreamStats::kType) {
        const auto& o = s.cast_to<w::RTCOutboundRTPStreamStats>();
        OutboundRtpRecord r;
        take(r.kind, o.kind);
        take(r.ssrc, o.ssrc);
        take(r.bytes_sent, o.bytes_sent);
        return r;
    }
    if (type == w::RTCRemoteInboundRtpStreamStats::kType) {
        const auto& ri = s.cast_to<w::RTCRemoteInboundRtpStreamStats>();
        RemoteInboundRtpRecord r;
        take(r.kind, ri.kind);
        take(r.ssrc, ri.ssrc);
        take(r.round_trip_time, ri.round_trip_time);
        take(r.fraction_lost, ri.fraction_lost);
        return r;
    }
    return OtherRecord{std::string(type)};
}

class ReportObserver : public ::webrtc::RTCStatsCollectorCallback {
public:
    explicit ReportObserver(std::function<void(RTCStatsReport)> done) : done_(std::move(done)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& r) override {
        RTCStatsReport out;
        for (const ::webrtc::RTCStats& s : *r)
            out.emplace(s.id(), StatsRecord{static_cast<double>(s.timestamp_us()), typed(s)});
        done_(std::move(out));
    }

private:
    std::function<void(RTCStatsReport)> done_;
};

}  // namespace

// The last report one of the periodic readers took, and when the report
// each reader got last was asked for.
struct PeerConnection::SharedStats {
    std::mutex mu;
    std::optional<SharedStatsReport> last;                   // under mu
    std::optional<std::chrono::steady_clock::time_point> got[2];  // under mu, by reader
    std::atomic<std::uint64_t> taken{0};
};

PeerConnection::PeerConnection() : shared_stats_(std::make_shared<SharedStats>()) {}

std::uint64_t PeerConnection::stats_reports_taken() const noexcept {
    return shared_stats_->taken.load(std::memory_order_relaxed);
}

asio::awaitable<PeerConnection::SharedStatsReport> PeerConnection::get_shared_stats_report(
    StatsReader reader, std::chrono::steady_clock::duration max_age) {
    auto shared = shared_stats_;
    auto& got = shared->got[reader == StatsReader::PeerTask ? 0 : 1];
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(shared->mu);
        if (shared->last && now - shared->last->taken <= max_age && got != shared->last->taken) {
            got = shared->last->taken;
            co_return *shared->last;
        }
    }
    auto op = get_stats_report();
    auto report = co_await std::move(op);
    SharedStatsReport out{std::move(report), now};
    std::lock_guard lk(shared->mu);
    // A slower request that started earlier does not replace a newer one.
    if (!shared->last || shared->last->taken <= now) shared->last = out;
    got = now;
    co_return out;
}

asio::awaitable<RTCStatsReport> PeerConnection::get_stats_report() {
    shared_stats_->taken.fetch_add(1, std::memory_order_relaxed);
    auto impl = impl_;
    return await_stack<RTCStatsReport>([impl](auto done) {
        impl->signaling->PostTask([impl, done]() mutable { impl->request_stats(rtc::make_ref_counted<ReportObserver>(done)); });
    });
}

}  // namespace nqw::webrtc::stack
