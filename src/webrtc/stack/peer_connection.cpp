#include "webrtc/stack/peer_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>
#include <vector>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "p2p/base/port.h"
#include "pc/session_description.h"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/video_internal.hpp"

namespace nqw::webrtc::stack {
namespace {

class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateObserver(std::function<void(StackResult<std::string>)> done) : done_(std::move(done)) {}
    void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
        std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
        std::string sdp;
        owned->ToString(&sdp);
        done_(std::move(sdp));
    }
    void OnFailure(::webrtc::RTCError e) override { done_(to_stack_error(e)); }

private:
    std::function<void(StackResult<std::string>)> done_;
};

// Completion of setting a local or a remote description.
class DescriptionObserver : public ::webrtc::SetLocalDescriptionObserverInterface,
                            public ::webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit DescriptionObserver(std::function<void(StackStatus)> done) : done_(std::move(done)) {}
    void OnSetLocalDescriptionComplete(::webrtc::RTCError e) override { complete(e); }
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError e) override { complete(e); }

private:
    void complete(const ::webrtc::RTCError& e) { done_(e.ok() ? StackStatus{} : StackStatus{to_stack_error(e)}); }
    std::function<void(StackStatus)> done_;
};

class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsObserver(std::function<void(StatsReport)> done) : done_(std::move(done)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& r) override {
        StatsReport out;
        out.json = r->ToJson();
        auto cand = [&](const std::string& id, bool local) {
            CandidateStats c;
            const ::webrtc::RTCIceCandidateStats* s =
                local ? static_cast<const ::webrtc::RTCIceCandidateStats*>(
                            r->GetAs<::webrtc::RTCLocalIceCandidateStats>(id))
                      : r->GetAs<::webrtc::RTCRemoteIceCandidateStats>(id);
            if (!s) return c;
            if (s->address.is_defined()) c.address = *s->address;
            if (s->port.is_defined()) c.port = *s->port;
            if (s->candidate_type.is_defined()) c.candidate_type = *s->candidate_type;
            if (s->protocol.is_defined()) c.protocol = *s->protocol;
            if (s->relay_protocol.is_defined()) c.relay_protocol = *s->relay_protocol;
            if (s->url.is_defined()) c.url = *s->url;
            return c;
        };
        std::vector<std::string> selected;
        for (const auto* t : r->GetStatsOfType<::webrtc::RTCTransportStats>())
            if (t->selected_candidate_pair_id.is_defined()) selected.push_back(*t->selected_candidate_pair_id);
        for (const auto* cp : r->GetStatsOfType<::webrtc::RTCIceCandidatePairStats>()) {
            CandidatePairStats p;
            if (cp->state.is_defined()) p.state = *cp->state;
            p.nominated = cp->nominated.is_defined() && *cp->nominated;
            p.selected = std::find(selected.begin(), selected.end(), cp->id()) != selected.end();
            if (cp->current_round_trip_time.is_defined()) p.current_round_trip_time_s = *cp->current_round_trip_time;
            if (cp->bytes_sent.is_defined()) p.bytes_sent = *cp->bytes_sent;
            if (cp->bytes_received.is_defined()) p.bytes_received = *cp->bytes_received;
            if (cp->local_candidate_id.is_defined()) p.local = cand(*cp->local_candidate_id, true);
            if (cp->remote_candidate_id.is_defined()) p.remote = cand(*cp->remote_candidate_id, false);
            out.candidate_pairs.push_back(std::move(p));
        }
        for (const auto* dc : r->GetStatsOfType<::webrtc::RTCDataChannelStats>()) {
            if (dc->bytes_sent.is_defined()) out.data_channel_bytes_sent += *dc->bytes_sent;
            if (dc->bytes_received.is_defined()) out.data_channel_bytes_received += *dc->bytes_received;
        }
        done_(std::move(out));
    }

private:
    std::function<void(StatsReport)> done_;
};

// The stack's state enums map one to one onto ours; a value missing from a
// table (one a newer stack may add) maps to `fallback`.
template <class From, class To, std::size_t N>
To map_state(From s, const std::pair<From, To> (&table)[N], To fallback) {
    for (const auto& [from, to] : table)
        if (from == s) return to;
    return fallback;
}

using Pc = ::webrtc::PeerConnectionInterface;

constexpr std::pair<Pc::SignalingState, SignalingState> kSignalingStates[] = {
    {Pc::kStable, SignalingState::Stable},
    {Pc::kHaveLocalOffer, SignalingState::HaveLocalOffer},
    {Pc::kHaveLocalPrAnswer, SignalingState::HaveLocalPrAnswer},
    {Pc::kHaveRemoteOffer, SignalingState::HaveRemoteOffer},
    {Pc::kHaveRemotePrAnswer, SignalingState::HaveRemotePrAnswer},
    {Pc::kClosed, SignalingState::Closed}};
constexpr std::pair<Pc::IceGatheringState, IceGatheringState> kGatheringStates[] = {
    {Pc::kIceGatheringNew, IceGatheringState::New},
    {Pc::kIceGatheringGathering, IceGatheringState::Gathering},
    {Pc::kIceGatheringComplete, IceGatheringState::Complete}};
constexpr std::pair<Pc::PeerConnectionState, PeerConnectionState> kConnectionStates[] = {
    {Pc::PeerConnectionState::kNew, PeerConnectionState::New},
    {Pc::PeerConnectionState::kConnecting, PeerConnectionState::Connecting},
    {Pc::PeerConnectionState::kConnected, PeerConnectionState::Connected},
    {Pc::PeerConnectionState::kDisconnected, PeerConnectionState::Disconnected},
    {Pc::PeerConnectionState::kFailed, PeerConnectionState::Failed},
    {Pc::PeerConnectionState::kClosed, PeerConnectionState::Closed}};
constexpr std::pair<Pc::IceConnectionState, IceConnectionState> kIceStates[] = {
    {Pc::kIceConnectionNew, IceConnectionState::New},
    {Pc::kIceConnectionChecking, IceConnectionState::Checking},
    {Pc::kIceConnectionConnected, IceConnectionState::Connected},
    {Pc::kIceConnectionCompleted, IceConnectionState::Completed},
    {Pc::kIceConnectionFailed, IceConnectionState::Failed},
    {Pc::kIceConnectionDisconnected, IceConnectionState::Disconnected},
    {Pc::kIceConnectionClosed, IceConnectionState::Closed}};

SignalingState from_webrtc(Pc::SignalingState s) { return map_state(s, kSignalingStates, SignalingState::Closed); }
IceGatheringState from_webrtc(Pc::IceGatheringState s) {
    return map_state(s, kGatheringStates, IceGatheringState::New);
}
PeerConnectionState from_webrtc(Pc::PeerConnectionState s) {
    return map_state(s, kConnectionStates, PeerConnectionState::Closed);
}
IceConnectionState from_webrtc(Pc::IceConnectionState s) {
    return map_state(s, kIceStates, IceConnectionState::Closed);
}

// Media sections this connection has no engine for are turned down before the
// stack sees them: it would otherwise build transceivers for them (a factory
// without a media engine crashes doing so), and the answer rejects them.
void reject_unsupported_media(::webrtc::SessionDescriptionInterface& d, bool video) {
    auto* desc = d.description();
    if (!desc) return;
    for (auto& content : desc->contents()) {
        const auto* media = content.media_description();
        if (!media) continue;
        const auto type = media->type();
        if (type == cricket::MEDIA_TYPE_AUDIO || (type == cricket::MEDIA_TYPE_VIDEO && !video)) content.rejected = true;
    }
}

std::optional<SessionDescription> describe(const ::webrtc::SessionDescriptionInterface* d) {
    if (!d) return std::nullopt;
    SessionDescription out;
    out.type = ::nqw::webrtc::stack::from_webrtc(d->GetType());
    d->ToString(&out.sdp);
    return out;
}

}  // namespace

std::size_t remote_max_message_size(const std::string& sdp) {
    static constexpr std::string_view kAttr = "a=max-message-size:";
    auto pos = sdp.find(kAttr);
    if (pos == std::string::npos) return kDefaultRemoteMaxMessageSize;
    pos += kAttr.size();
    auto end = sdp.find_first_of("\r\n", pos);
    std::string_view v(sdp.data() + pos, (end == std::string::npos ? sdp.size() : end) - pos);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return kDefaultRemoteMaxMessageSize;
    if (n == 0) return kLocalMaxMessageSize;  // 0: the far end sets no limit
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, kLocalMaxMessageSize));
}

// ---- observer ----

void PeerConnection::Impl::OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState s) {
    signaling_change.call(from_webrtc(s));
}

std::shared_ptr<DataChannel> PeerConnection::Impl::wrap(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) {
    auto impl = std::make_shared<DataChannel::Impl>();
    impl->signaling = signaling;
    impl->dc = dc;
    impl->max_message_size = max_message_size;
    impl->owner = shared_from_this();
    // The stack keeps what arrives before this; register at once. A channel
    // the far end opened may be open already, with no state change to come.
    run_on(signaling, [&] {
        dc->RegisterObserver(impl.get());
        if (dc->state() == ::webrtc::DataChannelInterface::kOpen) attach_sctp_path();
    });
    return DataChannel::adopt(std::move(impl));
}

void PeerConnection::Impl::OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) {
    auto ch = wrap(std::move(dc));
    if (!data_channel.call(ch)) {
        std::lock_guard lk(pending_mu);
        pending_channels.push_back(std::move(ch));
    }
}

void PeerConnection::Impl::OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) {
    auto st = from_webrtc(s);
    if (st == IceGatheringState::Complete) candidate.call(std::nullopt);
    gathering.call(st);
}

void PeerConnection::Impl::OnIceCandidate(const ::webrtc::IceCandidateInterface* c) {
    if (!c) return;
    const auto& cc = c->candidate();
    IceCandidate out;
    out.foundation = cc.foundation();
    out.component = static_cast<std::uint16_t>(cc.component());
    out.protocol = cc.protocol();
    out.priority = cc.priority();
    out.address = cc.address().ipaddr().ToString();
    if (out.address.empty() || cc.address().IsUnresolvedIP()) out.address = cc.address().hostname();
    out.port = static_cast<std::uint16_t>(cc.address().port());
    out.type = cc.type() == "local" ? "host" : cc.type() == "stun" ? "srflx" : cc.type();
    if (!cc.related_address().IsNil()) {
        out.related_address = cc.related_address().ipaddr().ToString();
        out.related_port = static_cast<std::uint16_t>(cc.related_address().port());
    }
    out.tcp_type = cc.tcptype();
    out.sdp_mid = c->sdp_mid();
    out.sdp_mline_index = c->sdp_mline_index();
    c->ToString(&out.sdp);
    candidate.call(std::optional<IceCandidate>(std::move(out)));
}

void PeerConnection::Impl::OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) {
    const auto& cc = event.selected_candidate_pair.local_candidate();
    const std::string type = cc.type() == "local" ? "host" : cc.type() == "stun" ? "srflx" : cc.type();
    std::lock_guard lk(selected_mu);
    if (!selected.local_address.empty()) {
        selected.previous_address = std::move(selected.local_address);
        selected.previous_type = std::move(selected.local_type);
        selected.previous_left_at = std::chrono::steady_clock::now();
    }
    selected.local_address = cc.address().ipaddr().ToString();
    selected.local_type = type;
}

void PeerConnection::Impl::OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState s) {
    connection_state.store(from_webrtc(s), std::memory_order_release);
    connection.call(from_webrtc(s));
}

void PeerConnection::Impl::OnIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState s) {
    ice_connection.call(from_webrtc(s));
}

// ---- public ----

std::shared_ptr<PeerConnection> PeerConnection::adopt(std::shared_ptr<Impl> impl) {
    std::shared_ptr<PeerConnection> p(new PeerConnection());
    p->impl_ = std::move(impl);
    return p;
}

PeerConnection::~PeerConnection() {
    if (!impl_) return;
    auto* t = impl_->signaling;
    // Close and release on the signaling thread, never from inside a stack
    // callback and never blocking the releasing thread.
    t->PostTask([impl = std::move(impl_)]() mutable {
        impl->candidate.set(nullptr);
        impl->gathering.set(nullptr);
        impl->signaling_change.set(nullptr);
        impl->connection.set(nullptr);
        impl->ice_connection.set(nullptr);
        impl->data_channel.set(nullptr);
        auto* owner = impl.get();
        owner->after_stats([impl = std::move(impl)]() mutable {
            if (impl->pc) impl->pc->Close();
            impl.reset();
        });
    });
}

PeerConnection::Impl::~Impl() = default;

namespace {

// Tells its peer connection that the report it asked for was delivered.
class CountedStatsCallback : public ::webrtc::RTCStatsCollectorCallback {
public:
    CountedStatsCallback(rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> inner,
                         std::weak_ptr<PeerConnection::Impl> owner)
        : inner_(std::move(inner)), owner_(std::move(owner)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& r) override {
        inner_->OnStatsDelivered(r);
        if (auto o = owner_.lock()) o->stats_delivered();
    }

private:
    rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> inner_;
    std::weak_ptr<PeerConnection::Impl> owner_;
};

}  // namespace

void PeerConnection::Impl::request_stats(rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> callback) {
    ++stats_in_flight;
    pc->GetStats(rtc::make_ref_counted<CountedStatsCallback>(std::move(callback), weak_from_this()).get());
}

void PeerConnection::Impl::after_stats(std::function<void()> fn) {
    if (stats_in_flight == 0) {
        fn();
        return;
    }
    waiting_for_stats.push_back(std::move(fn));
}

void PeerConnection::Impl::stats_delivered() {
    if (--stats_in_flight > 0 || waiting_for_stats.empty()) return;
    // From a task of their own rather than from inside the stack's delivery,
    // which a close that releases the stack's peer connection would pull out
    // from under it; a request made meanwhile holds them back again.
    auto run = std::move(waiting_for_stats);
    waiting_for_stats.clear();
    signaling->PostTask([self = shared_from_this(), run = std::move(run)]() mutable {
        for (auto& fn : run) self->after_stats(std::move(fn));
    });
}

void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidate>)> h) { impl_->candidate.set(std::move(h)); }
void PeerConnection::on_ice_gathering_state_change(std::function<void(IceGatheringState)> h) { impl_->gathering.set(std::move(h)); }
void PeerConnection::on_signaling_state_change(std::function<void(SignalingState)> h) { impl_->signaling_change.set(std::move(h)); }
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> h) { impl_->connection.set(std::move(h)); }
void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> h) { impl_->ice_connection.set(std::move(h)); }

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
    impl_->data_channel.set(h);
    if (!h) return;
    std::deque<std::shared_ptr<DataChannel>> pending;
    {
        std::lock_guard lk(impl_->pending_mu);
        pending.swap(impl_->pending_channels);
    }
    for (auto& ch : pending) h(ch);
}

void PeerConnection::clear_handlers() {
    impl_->candidate.set([](std::optional<IceCandidate>) {});
    impl_->gathering.set([](IceGatheringState) {});
    impl_->data_channel.set([](std::shared_ptr<DataChannel>) {});
    impl_->connection.set([](PeerConnectionState) {});
    impl_->signaling_change.set([](SignalingState) {});
    impl_->ice_connection.set([](IceConnectionState) {});
}

asio::awaitable<StackResult<std::string>> PeerConnection::create_offer(bool ice_restart) {
    auto impl = impl_;
    return await_stack<StackResult<std::string>>([impl, ice_restart](auto done) {
        impl->signaling->PostTask([impl, ice_restart, done]() mutable {
            ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions o;
            o.ice_restart = ice_restart;
            impl->pc->CreateOffer(rtc::make_ref_counted<CreateObserver>(done).get(), o);
        });
    });
}

asio::awaitable<StackResult<std::string>> PeerConnection::create_answer() {
    auto impl = impl_;
    return await_stack<StackResult<std::string>>([impl](auto done) {
        impl->signaling->PostTask([impl, done]() mutable {
            impl->pc->CreateAnswer(rtc::make_ref_counted<CreateObserver>(done).get(),
                                   ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
        });
    });
}

asio::awaitable<StackStatus> PeerConnection::set_local_description(SdpType type, std::string sdp) {
    auto impl = impl_;
    return await_stack<StackStatus>([impl, type, sdp = std::move(sdp)](auto done) mutable {
        impl->signaling->PostTask([impl, type, sdp = std::move(sdp), done]() mutable {
            ::webrtc::SdpParseError err;
            auto d = ::webrtc::CreateSessionDescription(to_webrtc(type), sdp, &err);
            if (!d) return done(StackStatus{StackError{ErrorKind::SyntaxError, err.description}});
            impl->pc->SetLocalDescription(std::move(d), rtc::make_ref_counted<DescriptionObserver>(done));
        });
    });
}

asio::awaitable<StackStatus> PeerConnection::set_remote_description(SdpType type, std::string sdp) {
    auto impl = impl_;
    return await_stack<StackStatus>([impl, type, sdp = std::move(sdp)](auto done) mutable {
        impl->signaling->PostTask([impl, type, sdp = std::move(sdp), done]() mutable {
            ::webrtc::SdpParseError err;
            auto d = ::webrtc::CreateSessionDescription(to_webrtc(type), sdp, &err);
            if (!d) return done(StackStatus{StackError{ErrorKind::SyntaxError, err.description}});
            reject_unsupported_media(*d, impl->factory->has_media_engine());
            std::size_t mms = remote_max_message_size(sdp);
            impl->pc->SetRemoteDescription(
                std::move(d), rtc::make_ref_counted<DescriptionObserver>([impl, mms, done](StackStatus st) mutable {
                    if (st.ok()) impl->max_message_size->store(mms);
                    done(std::move(st));
                }));
        });
    });
}

asio::awaitable<StackStatus> PeerConnection::add_ice_candidate(std::string candidate,
                                                               std::optional<std::string> sdp_mid,
                                                               std::optional<int> sdp_mline_index) {
    auto impl = impl_;
    return await_stack<StackStatus>(
        [impl, candidate = std::move(candidate), sdp_mid, sdp_mline_index](auto done) mutable {
            impl->signaling->PostTask([impl, candidate = std::move(candidate), sdp_mid, sdp_mline_index, done]() mutable {
                ::webrtc::SdpParseError err;
                // Without a media id the candidate belongs to the first section (the bundle).
                std::unique_ptr<::webrtc::IceCandidateInterface> c(::webrtc::CreateIceCandidate(
                    sdp_mid.value_or(""), sdp_mline_index.value_or(0), candidate, &err));
                if (!c) {
                    std::string msg = err.description.empty() ? "candidate could not be parsed" : err.description;
                    return done(StackStatus{StackError{ErrorKind::SyntaxError, msg}});
                }
                impl->pc->AddIceCandidate(std::move(c), [done](::webrtc::RTCError e) mutable {
                    done(e.ok() ? StackStatus{} : StackStatus{to_stack_error(e)});
                });
            });
        });
}

asio::awaitable<StatsReport> PeerConnection::get_stats() {
    auto impl = impl_;
    return await_stack<StatsReport>([impl](auto done) {
        impl->signaling->PostTask([impl, done]() mutable { impl->request_stats(rtc::make_ref_counted<StatsObserver>(done)); });
    });
}

asio::awaitable<void> PeerConnection::close() {
    auto impl = impl_;
    // Closures must not be temporaries inside a co_await (GCC 12 destroys them twice).
    auto start = [impl](auto done) {
        impl->signaling->PostTask([impl, done]() mutable {
            impl->after_stats([impl, done]() mutable {
                impl->pc->Close();
                // RTCP readers of this connection's video end with it.
                if (auto& media = impl->factory->impl().media) media->close();
                done(true);
            });
        });
    };
    auto op = await_stack<bool>(std::move(start));
    co_await std::move(op);
}

StackResult<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                              const DataChannelOptions& o) {
    return run_on(impl_->signaling, [&]() -> StackResult<std::shared_ptr<DataChannel>> {
        ::webrtc::DataChannelInit init;
        init.ordered = o.ordered;
        if (o.max_retransmits) init.maxRetransmits = *o.max_retransmits;
        if (o.max_packet_life_time_ms) init.maxRetransmitTime = *o.max_packet_life_time_ms;
        init.protocol = o.protocol;
        init.negotiated = o.negotiated;
        init.id = o.id;
        auto r = impl_->pc->CreateDataChannelOrError(label, &init);
        if (!r.ok()) return to_stack_error(r.error());
        return impl_->wrap(r.MoveValue());
    });
}

StackStatus PeerConnection::set_configuration(const RtcConfiguration& config) {
    return run_on(impl_->signaling, [&]() -> StackStatus {
        auto cfg = impl_->pc->GetConfiguration();
        auto next = to_webrtc(config);
        cfg.servers = next.servers;
        cfg.type = next.type;
        auto e = impl_->pc->SetConfiguration(cfg);
        if (!e.ok()) return to_stack_error(e);
        return {};
    });
}

SelectedPairHistory PeerConnection::selected_pair_history() const {
    std::lock_guard lk(impl_->selected_mu);
    return impl_->selected;
}

RtcConfiguration PeerConnection::get_configuration() const {
    return run_on(impl_->signaling, [&] {
        const auto cfg = impl_->pc->GetConfiguration();
        RtcConfiguration out;
        for (const auto& s : cfg.servers) {
            IceServer srv;
            srv.urls = s.urls;
            if (srv.urls.empty() && !s.uri.empty()) srv.urls.push_back(s.uri);
            srv.username = s.username;
            srv.password = s.password;
            srv.tls_insecure = s.tls_cert_policy == ::webrtc::PeerConnectionInterface::kTlsCertPolicyInsecureNoCheck;
            out.servers.push_back(std::move(srv));
        }
        out.ice_transport_policy = cfg.type == ::webrtc::PeerConnectionInterface::kRelay ? IceTransportPolicy::Relay
                                                                                       : IceTransportPolicy::All;
        out.ice_candidate_pool_size = cfg.ice_candidate_pool_size;
        auto opt = [](const auto& v) { return v ? std::optional<int>(*v) : std::nullopt; };
        if (cfg.ice_connection_receiving_timeout != ::webrtc::PeerConnectionInterface::RTCConfiguration::kUndefined)
            out.ice_connection_receiving_timeout_ms = cfg.ice_connection_receiving_timeout;
        out.ice_unwritable_timeout_ms = opt(cfg.ice_unwritable_timeout);
        out.ice_inactive_timeout_ms = opt(cfg.ice_inactive_timeout);
        out.ice_check_interval_strong_ms = opt(cfg.ice_check_interval_strong_connectivity);
        out.ice_check_interval_weak_ms = opt(cfg.ice_check_interval_weak_connectivity);
        out.stable_writable_ping_interval_ms = opt(cfg.stable_writable_connection_ping_interval_ms);
        return out;
    });
}

SignalingState PeerConnection::signaling_state() const {
    return run_on(impl_->signaling, [&] { return from_webrtc(impl_->pc->signaling_state()); });
}
IceGatheringState PeerConnection::ice_gathering_state() const {
    return run_on(impl_->signaling, [&] { return from_webrtc(impl_->pc->ice_gathering_state()); });
}
PeerConnectionState PeerConnection::connection_state() const {
    return impl_->connection_state.load(std::memory_order_acquire);
}
IceConnectionState PeerConnection::ice_connection_state() const {
    return run_on(impl_->signaling, [&] { return from_webrtc(impl_->pc->standardized_ice_connection_state()); });
}
std::optional<SessionDescription> PeerConnection::local_description() const {
    return run_on(impl_->signaling, [&] {
        auto* d = impl_->pc->pending_local_description();
        if (!d) d = impl_->pc->current_local_description();
        return describe(d);
    });
}
std::optional<SessionDescription> PeerConnection::current_local_description() const {
    return run_on(impl_->signaling, [&] { return describe(impl_->pc->local_description()); });
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
    return run_on(impl_->signaling, [&] { return describe(impl_->pc->remote_description()); });
}
std::size_t PeerConnection::max_message_size() const noexcept { return impl_->max_message_size->load(); }

}  // namespace nqw::webrtc::stack
