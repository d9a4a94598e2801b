// Two peer connections on the bare stack: one factory and thread triple per
// peer, signalling in process, bulk transfer paced by the buffered amount.
#include "raw_stack.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// Hands the new description to `f`, which owns the raw pointer from then on; set_local wraps it in
// a unique_ptr. After a failure `f` is not called, so a waiting set_local sits out its full wait.
struct Obs : ::webrtc::CreateSessionDescriptionObserver {
    std::function<void(::webrtc::SessionDescriptionInterface*)> f;
    void OnSuccess(::webrtc::SessionDescriptionInterface* d) override { f(d); }
    void OnFailure(::webrtc::RTCError) override {}
};
// One observer serves both directions, so set_local and set_remote can wait in the same way. The
// error is dropped: `f` says that the step has ended, not that it worked.
struct SetObs : ::webrtc::SetLocalDescriptionObserverInterface, ::webrtc::SetRemoteDescriptionObserverInterface {
    std::function<void()> f;
    void OnSetLocalDescriptionComplete(::webrtc::RTCError) override { f(); }
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError) override { f(); }
};

struct Peer : ::webrtc::PeerConnectionObserver, ::webrtc::DataChannelObserver {
    // Members go in reverse order of declaration, so the threads, declared first, outlast
    // everything that runs on them.
    std::unique_ptr<rtc::Thread> net, work, sig;
    std::unique_ptr<rtc::SocketFactory> sockets;  // outlives the factory
    rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
    rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
    rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
    // Written on the signaling thread and polled by spin from the caller's thread, hence atomic.
    // Neither flag goes back to false, so a poll cannot miss a short-lived state.
    std::atomic<bool> gathered{false}, open{false};
    // Both handlers are installed and cleared by a BlockingCall on the signaling thread, where the
    // observer callbacks also run, so they need no lock.
    std::function<void(const ::webrtc::DataBuffer&)> on_message;
    std::function<void()> on_drain;
    // Trickle: where local candidates go, and the far end's held until the
    // remote description is set (both on the signaling thread).
    std::function<void(const ::webrtc::IceCandidateInterface*)> on_candidate;
    std::vector<std::unique_ptr<::webrtc::IceCandidateInterface>> held;
    // 1 << 20 is 1048576 bytes. Lying well under the 4 MiB at which pump stops, it makes the
    // sender refill in large steps instead of after each message.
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
        // A zero mask leaves out no adapter type. By default the stack skips loopback, which two
        // peers on one host may need.
        o.network_ignore_mask = 0;
        factory->SetOptions(o);
        ::webrtc::PeerConnectionInterface::RTCConfiguration cfg;
        ::webrtc::PeerConnectionDependencies pd(this);
        // The configuration is left at its defaults and names no ICE servers, so the candidates
        // come from local interfaces alone.
        pc = factory->CreatePeerConnectionOrError(cfg, std::move(pd)).MoveValue();
    }
    ~Peer() {
        // On the signaling thread no observer callback can be under way at the same time.
        // Unregistering comes first because the channel holds a plain pointer to this Peer.
        sig->BlockingCall([&] {
            if (dc) dc->UnregisterObserver();
            dc = nullptr;
            pc->Close();
            pc = nullptr;
        });
        // Dropped while the threads and the socket factory it was built on still exist.
        factory = nullptr;
    }
    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> ch) override {
        dc = ch;
        dc->RegisterObserver(this);
        // The channel may already be open when it is announced; that change came before the
        // observer was registered, so OnStateChange would not report it.
        if (dc->state() == ::webrtc::DataChannelInterface::kOpen) open = true;
    }
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) override {
        if (s == ::webrtc::PeerConnectionInterface::kIceGatheringComplete) gathered = true;
    }
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override {
        // Empty unless trickling; otherwise the far end finds the candidates in the SDP.
        if (on_candidate) on_candidate(c);
    }
    // Runs on this peer's signaling thread, in the task trickle_to posts, so the test for a remote
    // description and the use of `held` cannot race with flush_held.
    void add_remote(const std::string& mid, int mline, const std::string& sdp) {
        std::unique_ptr<::webrtc::IceCandidateInterface> c(::webrtc::CreateIceCandidate(mid, mline, sdp, nullptr));
        if (!c) return;
        if (!pc->remote_description()) {
            held.push_back(std::move(c));
            return;
        }
        pc->AddIceCandidate(std::move(c), [](::webrtc::RTCError) {});
    }
    // To be called on the signaling thread once set_remote has returned. Candidates that arrive
    // between the two calls go straight to the connection; with none held this does nothing.
    void flush_held() {
        for (auto& c : held) pc->AddIceCandidate(std::move(c), [](::webrtc::RTCError) {});
        held.clear();
    }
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
    // Sleeps at least one millisecond a round, so `ms` is a lower bound on the time-out. The
    // predicate is asked once more after the loop, so it must be repeatable; with `ms` zero it is
    // still tested once.
    for (int i = 0; i < ms && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p();
}

std::string local_sdp(Peer& p) {
    std::string s;
    // Rendered on the signaling thread, where the connection changes its description. The text
    // holds the candidates gathered so far: all of them once `gathered` is set, perhaps none when
    // trickling.
    p.sig->BlockingCall([&] { p.pc->local_description()->ToString(&s); });
    return s;
}

void set_local(Peer& p, bool offer) {
    rtc::Event done;
    auto o = rtc::make_ref_counted<Obs>();
    // Second half of the chain: creating the description leads to applying it, and only the end of
    // that releases the waiting caller.
    o->f = [&](::webrtc::SessionDescriptionInterface* d) {
        auto so = rtc::make_ref_counted<SetObs>();
        so->f = [&] { done.Set(); };
        p.pc->SetLocalDescription(std::unique_ptr<::webrtc::SessionDescriptionInterface>(d), so);
    };
    // `o` is captured by value, so the task holds a reference of its own to the observer.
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

// Length-prefixed frames over the socket to the other process; a read
// waits at most two minutes.
bool write_frame(int fd, const std::string& m) {
    // The length goes out in the host's byte order, which suits two processes on one machine.
    // "READY" becomes 9 bytes: 4 of length, 5 of text.
    std::uint32_t n = static_cast<std::uint32_t>(m.size());
    std::string f(reinterpret_cast<const char*>(&n), sizeof n);
    f += m;
    for (std::size_t off = 0; off < f.size();) {
        // A stream socket may take only part of the data, so `off` moves on by what was accepted.
        ssize_t w = ::write(fd, f.data() + off, f.size() - off);
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        // One means readable or hung up, zero a time-out, -1 an error. The two minutes start anew
        // for each piece of a frame.
        if (::poll(&pf, 1, 120000) != 1) return false;
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
std::optional<std::string> read_frame(int fd) {
    std::uint32_t n = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&n), sizeof n)) return std::nullopt;
    std::string m(n, '\0');
    // An empty frame yields an empty string and a failure yields nullopt. Callers compare the
    // result directly with a word such as "READY"; nullopt equals none, so failure and wrong text
    // take the same path.
    if (n && !read_exact(fd, m.data(), n)) return std::nullopt;
    return m;
}

// Bulk a -> far end, paced at 4 MiB buffered, resumed at 1 MiB; `all_in`
// waits until the far end has every byte. Then the ping round trips.
bool bulk_and_pings(Peer& a, std::uint64_t bulk, std::size_t msg, int pings, const std::function<bool()>& all_in,
                    RunResult& r) {
    rtc::CopyOnWriteBuffer payload(msg);
    std::memset(payload.MutableData(), 'x', msg);
    std::uint64_t sent = 0;
    bool in_pump = false;
    std::function<void()> pump = [&] {
        // Sending can change the buffered amount and so lead back here through on_drain; the flag
        // turns such a nested call away.
        if (in_pump) return;
        in_pump = true;
        // Whole messages only: with `bulk` 100000 and `msg` 65536 two go out, 131072 bytes. The
        // level is tested before each send, so the buffer can pass 4 MiB by less than one message.
        while (sent < bulk && a.dc->buffered_amount() < (4u << 20)) {
            a.dc->Send(::webrtc::DataBuffer(payload, true));
            sent += msg;
        }
        in_pump = false;
    };
    a.sig->BlockingCall([&] { a.on_drain = [&] { pump(); }; });
    auto t1 = Clock::now();
    // Posted, not blocking, so that this thread goes straight on to waiting for the far end.
    a.sig->PostTask([&] { pump(); });
    bool ok = all_in();
    // `pump` and `sent` are locals. Once this call has run on the signaling thread, no later drain
    // can reach them.
    a.sig->BlockingCall([&] { a.on_drain = nullptr; });
    if (!ok) return false;
    // Megabytes of 1e6 bytes per second: 200000000 bytes in 2 s give 100. The time runs until the
    // far end has reported everything, not until the last send.
    r.mbps = static_cast<double>(bulk) / 1e6 / std::chrono::duration<double>(Clock::now() - t1).count();

    std::vector<double> rtts;
    for (int i = 0; i < pings; ++i) {
        rtc::Event pong;
        // Each round has its own event, so its handler is installed before the ping leaves.
        a.sig->BlockingCall([&] { a.on_message = [&](const ::webrtc::DataBuffer&) { pong.Set(); }; });
        auto s = Clock::now();
        a.sig->PostTask([&] { a.dc->Send(::webrtc::DataBuffer("ping")); });
        if (!pong.Wait(::webrtc::TimeDelta::Seconds(5))) break;
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    a.sig->BlockingCall([&] { a.on_message = nullptr; });
    // A ping left unanswered for 5 s ended the loop early, and the run then counts as failed
    // although the rate is already stored.
    if (static_cast<int>(rtts.size()) != pings) return false;
    std::sort(rtts.begin(), rtts.end());
    // For an even count this is the upper of the two middle values: with 4 samples, index 2.
    r.rtt_median_ms = rtts.empty() ? 0 : rtts[rtts.size() / 2];
    return true;
}

}  // namespace

// Local candidates of `from` go to `to` as they come.
void trickle_to(Peer& from, Peer& to) {
    from.sig->BlockingCall([&] {
        from.on_candidate = [&to](const ::webrtc::IceCandidateInterface* c) {
            std::string sdp;
            c->ToString(&sdp);
            // The candidate belongs to the calling stack and is only lent for the callback, so it
            // crosses to the other signaling thread as text, copied into the task.
            to.sig->PostTask([&to, sdp, mid = c->sdp_mid(), mline = c->sdp_mline_index()] {
                to.add_remote(mid, mline, sdp);
            });
        };
    });
}

RunResult run_raw(std::uint64_t bulk, std::size_t msg, int pings, const nqw::webrtc::stack::TransportTuning& tuning,
                  bool trickle) {
    // A static initialiser runs once per process, however many runs follow.
    static bool ssl = (rtc::LogMessage::LogToDebug(rtc::LS_NONE), rtc::InitializeSSL(), true);
    (void)ssl;
    RunResult r;
    auto t0 = Clock::now();
    auto a = std::make_unique<Peer>(tuning), b = std::make_unique<Peer>(tuning);
    a->sig->BlockingCall([&] {
        // Made before the offer, which would otherwise have no data section to negotiate.
        a->dc = a->pc->CreateDataChannelOrError("bench", nullptr).MoveValue();
        a->dc->RegisterObserver(a.get());
    });
    if (trickle) {
        trickle_to(*a, *b);
        trickle_to(*b, *a);
    }
    set_local(*a, true);
    // Without trickle the SDP is the only carrier of candidates, so gathering must finish before
    // it is read.
    if (!trickle && !spin([&] { return a->gathered.load(); }, 5000)) return r;
    set_remote(*b, ::webrtc::SdpType::kOffer, local_sdp(*a));
    b->sig->BlockingCall([&] { b->flush_held(); });
    set_local(*b, false);
    if (!trickle && !spin([&] { return b->gathered.load(); }, 5000)) return r;
    set_remote(*a, ::webrtc::SdpType::kAnswer, local_sdp(*b));
    a->sig->BlockingCall([&] { a->flush_held(); });
    bool opened = spin([&] { return a->open.load() && b->open.load(); }, 10000);
    // The handlers refer to the other peer, so they are cleared before either one is destroyed.
    a->sig->BlockingCall([&] { a->on_candidate = nullptr; });
    b->sig->BlockingCall([&] { b->on_candidate = nullptr; });
    if (!opened) return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::atomic<std::uint64_t> received{0};
    rtc::Event done;
    b->sig->BlockingCall([&] {
        b->on_message = [&](const ::webrtc::DataBuffer& m) {
            // The message that completes the bulk is counted, not echoed; the ones after it are
            // pings.
            if (received.load() >= bulk) {  // the bulk is in: echo the pings
                b->dc->Send(m);
                return;
            }
            // fetch_add returns the old total, so the size is added again to get the new one.
            if (received.fetch_add(m.size()) + m.size() >= bulk) done.Set();
        };
    });
    auto all_in = [&] { return done.Wait(::webrtc::TimeDelta::Seconds(120)); };
    r.ok = bulk_and_pings(*a, bulk, msg, pings, all_in, r);
    b->sig->BlockingCall([&] { b->on_message = nullptr; });
    return r;
}

RunResult run_raw_offerer(int fd, std::uint64_t bulk, std::size_t msg, int pings,
                          const nqw::webrtc::stack::TransportTuning& tuning) {
    static bool ssl = (rtc::LogMessage::LogToDebug(rtc::LS_NONE), rtc::InitializeSSL(), true);
    (void)ssl;
    RunResult r;
    // The answerer writes READY after building its peer, which keeps that work out of setup_ms.
    if (read_frame(fd) != "READY") return r;
    auto a = std::make_unique<Peer>(tuning);
    // Unlike in run_raw, the clock starts after the local peer is built.
    auto t0 = Clock::now();
    a->sig->BlockingCall([&] {
        a->dc = a->pc->CreateDataChannelOrError("bench", nullptr).MoveValue();
        a->dc->RegisterObserver(a.get());
    });
    set_local(*a, true);
    if (!spin([&] { return a->gathered.load(); }, 5000)) return r;
    if (!write_frame(fd, local_sdp(*a))) return r;
    auto answer = read_frame(fd);
    if (!answer) return r;
    set_remote(*a, ::webrtc::SdpType::kAnswer, *answer);
    if (!spin([&] { return a->open.load(); }, 10000) || read_frame(fd) != "OPEN") return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto all_in = [&] { return read_frame(fd) == "DONE"; };
    r.ok = bulk_and_pings(*a, bulk, msg, pings, all_in, r);
    write_frame(fd, "BYE");
    return r;
}

int run_raw_answerer(int fd, std::uint64_t bulk, const nqw::webrtc::stack::TransportTuning& tuning) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();
    auto b = std::make_unique<Peer>(tuning);
    // Touched only by the handler on the signaling thread once that is installed, so a plain
    // integer will do.
    std::uint64_t received = 0;
    b->sig->BlockingCall([&] {
        b->on_message = [&](const ::webrtc::DataBuffer& m) {
            if (received >= bulk) {
                b->dc->Send(m);
                return;
            }
            received += m.size();
            // Cannot overtake OPEN on the socket, since the offerer starts the bulk only after
            // reading OPEN.
            if (received >= bulk) write_frame(fd, "DONE");
        };
    });
    if (!write_frame(fd, "READY")) return 1;
    auto offer = read_frame(fd);
    if (!offer) return 1;
    set_remote(*b, ::webrtc::SdpType::kOffer, *offer);
    set_local(*b, false);
    if (!spin([&] { return b->gathered.load(); }, 5000) || !write_frame(fd, local_sdp(*b))) return 1;
    if (!spin([&] { return b->open.load(); }, 10000) || !write_frame(fd, "OPEN")) return 1;
    (void)read_frame(fd);  // BYE
    // Reached when BYE arrives or the read gives up; until then the signaling thread goes on
    // counting and echoing.
    b->sig->BlockingCall([&] { b->on_message = nullptr; });
    return 0;
}

}  // namespace nqw::bench
