// Two peer connections on the bare stack: one factory and thread triple per
// peer, signalling in process, bulk transfer paced by the buffered amount.
#include "raw_stack.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "webrtc/stack/tuning.hpp"

namespace nqw::bench {
namespace {
using Clock = std::chrono::steady_clock;

struct Obs : ::webrtc::CreateSessionDescriptionObserver {
    std::function<void(::webrtc::SessionDescriptionInterface*)> f;
    void OnSuccess(::webrtc::SessionDescriptionInterface* d) override { f(d); }
    void OnFailure(::webrtc::RTCError) override {}
};
struct SetObs : ::webrtc::SetLocalDescriptionObserverInterface, ::webrtc::SetRemoteDescriptionObserverInterface {
    std::function<void()> f;
    void OnSetLocalDescriptionComplete(::webrtc::RTCError) override { f(); }
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError) override { f(); }
};

struct Peer : ::webrtc::PeerConnectionObserver, ::webrtc::DataChannelObserver {
    std::unique_ptr<rtc::Thread> net, work, sig;
    std::unique_ptr<rtc::SocketFactory> sockets;  // outlives the factory
    rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
    rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
    rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
    std::atomic<bool> gathered{false}, open{false};
    std::function<void(const ::webrtc::DataBuffer&)> on_message;
    std::function<void()> on_drain;
    std::uint64_t low = 1 << 20;

    explicit Peer(const nqw::webrtc::stack::TransportTuning& tuning) {
        net = rtc::Thread::CreateWithSocketServer();
        work = rtc::Thread::Create();
        sig = rtc::Thread::Create();
        net->Start();
        work->Start();
        sig->Start();
        ::webrtc::PeerConnectionFactoryDependencies deps;
        deps.network_thread = net.get();
        deps.worker_thread = work.get();
        deps.signaling_thread = sig.get();
        deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
        sockets = nqw::webrtc::stack::make_socket_factory(net.get(), tuning);
        deps.socket_factory = sockets.get();
        factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
        ::webrtc::PeerConnectionFactoryInterface::Options o;
        o.network_ignore_mask = 0;
        factory->SetOptions(o);
        ::webrtc::PeerConnectionInterface::RTCConfiguration cfg;
        ::webrtc::PeerConnectionDependencies pd(this);
        pc = factory->CreatePeerConnectionOrError(cfg, std::move(pd)).MoveValue();
    }
    ~Peer() {
        sig->BlockingCall([&] {
            if (dc) dc->UnregisterObserver();
            dc = nullptr;
            pc->Close();
            pc = nullptr;
        });
        factory = nullptr;
    }
    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> ch) override {
        dc = ch;
        dc->RegisterObserver(this);
        if (dc->state() == ::webrtc::DataChannelInterface::kOpen) open = true;
    }
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) override {
        if (s == ::webrtc::PeerConnectionInterface::kIceGatheringComplete) gathered = true;
    }
    void OnIceCandidate(const ::webrtc::IceCandidateInterface*) override {}
    void OnStateChange() override {
        if (dc->state() == ::webrtc::DataChannelInterface::kOpen) open = true;
    }
    void OnMessage(const ::webrtc::DataBuffer& b) override {
        if (on_message) on_message(b);
    }
    void OnBufferedAmountChange(uint64_t) override {
        if (on_drain && dc->buffered_amount() <= low) on_drain();
    }
};

template <class P>
bool spin(P p, int ms) {
    for (int i = 0; i < ms && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p();
}

std::string local_sdp(Peer& p) {
    std::string s;
    p.sig->BlockingCall([&] { p.pc->local_description()->ToString(&s); });
    return s;
}

void set_local(Peer& p, bool offer) {
    rtc::Event done;
    auto o = rtc::make_ref_counted<Obs>();
    o->f = [&](::webrtc::SessionDescriptionInterface* d) {
        auto so = rtc::make_ref_counted<SetObs>();
        so->f = [&] { done.Set(); };
        p.pc->SetLocalDescription(std::unique_ptr<::webrtc::SessionDescriptionInterface>(d), so);
    };
    p.sig->PostTask([&, o] {
        if (offer)
            p.pc->CreateOffer(o.get(), {});
        else
            p.pc->CreateAnswer(o.get(), {});
    });
    done.Wait(::webrtc::TimeDelta::Seconds(10));
}

void set_remote(Peer& p, ::webrtc::SdpType t, const std::string& sdp) {
    rtc::Event done;
    auto so = rtc::make_ref_counted<SetObs>();
    so->f = [&] { done.Set(); };
    p.sig->PostTask([&, so] { p.pc->SetRemoteDescription(::webrtc::CreateSessionDescription(t, sdp), so); });
    done.Wait(::webrtc::TimeDelta::Seconds(10));
}

}  // namespace

RunResult run_raw(std::uint64_t bulk, std::size_t msg, int pings, const nqw::webrtc::stack::TransportTuning& tuning) {
    static bool ssl = (rtc::LogMessage::LogToDebug(rtc::LS_NONE), rtc::InitializeSSL(), true);
    (void)ssl;
    RunResult r;
    auto t0 = Clock::now();
    auto a = std::make_unique<Peer>(tuning), b = std::make_unique<Peer>(tuning);
    a->sig->BlockingCall([&] {
        a->dc = a->pc->CreateDataChannelOrError("bench", nullptr).MoveValue();
        a->dc->RegisterObserver(a.get());
    });
    set_local(*a, true);
    if (!spin([&] { return a->gathered.load(); }, 5000)) return r;
    set_remote(*b, ::webrtc::SdpType::kOffer, local_sdp(*a));
    set_local(*b, false);
    if (!spin([&] { return b->gathered.load(); }, 5000)) return r;
    set_remote(*a, ::webrtc::SdpType::kAnswer, local_sdp(*b));
    if (!spin([&] { return a->open.load() && b->open.load(); }, 10000)) return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    // Bulk a -> b, paced at 4 MiB buffered, resumed at 1 MiB.
    std::atomic<std::uint64_t> received{0};
    rtc::Event all_in;
    b->on_message = [&](const ::webrtc::DataBuffer& m) {
        if (received.fetch_add(m.size()) + m.size() >= bulk) all_in.Set();
    };
    rtc::CopyOnWriteBuffer payload(msg);
    std::memset(payload.MutableData(), 'x', msg);
    std::uint64_t sent = 0;
    bool in_pump = false;
    std::function<void()> pump = [&] {
        if (in_pump) return;
        in_pump = true;
        while (sent < bulk && a->dc->buffered_amount() < (4u << 20)) {
            a->dc->Send(::webrtc::DataBuffer(payload, true));
            sent += msg;
        }
        in_pump = false;
    };
    a->on_drain = [&] { pump(); };
    auto t1 = Clock::now();
    a->sig->PostTask([&] { pump(); });
    if (!all_in.Wait(::webrtc::TimeDelta::Seconds(120))) return r;
    r.mbps = static_cast<double>(bulk) / 1e6 / std::chrono::duration<double>(Clock::now() - t1).count();
    a->on_drain = nullptr;

    // Ping-pong of small messages.
    b->on_message = [&](const ::webrtc::DataBuffer& m) { b->dc->Send(m); };
    std::vector<double> rtts;
    for (int i = 0; i < pings; ++i) {
        rtc::Event pong;
        a->on_message = [&](const ::webrtc::DataBuffer&) { pong.Set(); };
        auto s = Clock::now();
        a->sig->PostTask([&] { a->dc->Send(::webrtc::DataBuffer("ping")); });
        if (!pong.Wait(::webrtc::TimeDelta::Seconds(5))) return r;
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    a->sig->BlockingCall([&] { a->on_message = nullptr; });
    b->sig->BlockingCall([&] { b->on_message = nullptr; });
    std::sort(rtts.begin(), rtts.end());
    r.rtt_median_ms = rtts.empty() ? 0 : rtts[rtts.size() / 2];
    r.ok = true;
    return r;
}

}  // namespace nqw::bench
