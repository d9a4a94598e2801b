#include "webrtc/stack/factory.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/field_trials.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "webrtc/stack/archive_layout.hpp"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/network_socket_server.hpp"
#include "webrtc/stack/sctp_tuning.hpp"
#include "webrtc/stack/shared_network_manager.hpp"
#include "webrtc/stack/tuning.hpp"
#include "webrtc/stack/video_internal.hpp"

namespace nqw::webrtc::stack {
namespace {

// The process-wide thread pool. It is never torn down: factories may be
// released from any thread, and stopping a thread from itself would hang.
class ThreadPool {
public:
    struct Set {
        std::unique_ptr<rtc::Thread> network;
        // Serves video factories only, so it is made with the first of them:
        // a process with data-only tubes runs no thread it does not use.
        std::atomic<rtc::Thread*> signaling{nullptr};
        std::once_flag signaling_once;
        std::string suffix;

        rtc::Thread* signaling_thread() {
            std::call_once(signaling_once, [this] {
                auto t = rtc::Thread::Create();
                t->SetName("nqw-sig-" + suffix, nullptr);
                t->Start();
                signaling.store(t.release());  // lives for the process, as the pool does
            });
            return signaling.load();
        }
        std::vector<rtc::Thread*> started() const {
            std::vector<rtc::Thread*> out{network.get()};
            if (auto* t = signaling.load()) out.push_back(t);
            return out;
        }
        // Socket factories of this network thread, one per tuning; they live
        // as long as the thread, so a factory's late teardown never outlives them.
        std::mutex sockets_mu;
        std::map<TransportTuning, std::unique_ptr<rtc::SocketFactory>> socket_factories;

        rtc::SocketFactory* socket_factory(const TransportTuning& t) {
            std::lock_guard lk(sockets_mu);
            auto& f = socket_factories[t];
            if (!f) f = make_socket_factory(network.get(), t);
            return f.get();
        }
        // The host's networks as this thread's data-only factories see them
        // (shared_network_manager.hpp); lives as long as the thread.
        std::once_flag networks_once;
        std::unique_ptr<rtc::NetworkManager> networks;

        rtc::NetworkManager* network_manager() {
            std::call_once(networks_once, [this] { networks = make_thread_network_manager(network->socketserver()); });
            return networks.get();
        }
    };

    static ThreadPool& get() {
        static ThreadPool* pool = new ThreadPool();
        return *pool;
    }

    Set& next() {
        std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return sets_[i % sets_.size()];
    }
    std::size_t size() const { return sets_.size(); }
    std::size_t queued_tasks() const {
        std::size_t n = 0;
        for (const auto& s : sets_) n += queued_task_count(*s.network);
        return n;
    }
    void drain() {
        if (parked_.load()) return;  // a parked thread never runs the call
        for (int round = 0; round < 3; ++round)
            for (auto& s : sets_)
                for (rtc::Thread* t : s.started()) t->BlockingCall([] {});
    }
    std::atomic<std::size_t> live{0};
    bool parked() const { return parked_.load(); }

    // At exit, before OpenSSL's own clean-up: the threads of tubes still
    // open keep gathering, retransmitting and keying, and their next call
    // into a cleaned-up OpenSSL crashes the exit. Each thread is parked in
    // a task that never ends, once the task it is running is done. Stack
    // objects released after this only post to their threads, so nothing
    // waits on a parked one (drain returns at once); a thread that is itself
    // blocked does not arrive, and is given up on after the bound.
    void park_for_exit() {
        if (parked_.exchange(true)) return;
        struct Park {
            std::mutex mu;
            std::condition_variable cv;
            std::size_t arrived = 0;
        };
        auto* park = new Park;  // never freed: its threads wait on it until the process ends
        auto* self = rtc::Thread::Current();
        std::size_t expected = 0;
        for (auto& s : sets_)
            for (rtc::Thread* t : s.started()) {
                if (t == self) continue;
                ++expected;
                t->PostTask([park] {
                    std::unique_lock lk(park->mu);
                    ++park->arrived;
                    park->cv.notify_all();
                    park->cv.wait(lk, [] { return false; });
                });
            }
        std::unique_lock lk(park->mu);
        park->cv.wait_for(lk, std::chrono::seconds(1), [&] { return park->arrived == expected; });
    }

private:
    ThreadPool() {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::InitializeSSL();
        // OpenSSL registers its clean-up at exit when it is first set up;
        // registered after it, the park runs before it.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit([] { ThreadPool::get().park_for_exit(); });
        std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
        sets_ = std::vector<Set>(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto& s = sets_[i];
            s.network = make_network_thread();
            s.suffix = std::to_string(i);
            s.network->SetName("nqw-net-" + s.suffix, nullptr);
            s.network->Start();
        }
        // On the caller's thread, before any factory exists: posted to a pool
        // thread it could still be initialising libsrtp (and through it
        // OpenSSL) while a process that exits at once tears OpenSSL down,
        // and crash the exit. A first connection would wait for it anyway.
        hold_libsrtp();
    }
    std::vector<Set> sets_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> parked_{false};
};

}  // namespace

ThreadPoolInfo thread_pool_info() {
    auto& p = ThreadPool::get();
    return {p.size(), p.live.load(), p.parked(), p.queued_tasks()};
}

void drain_thread_pool() { ThreadPool::get().drain(); }

// A video call sends its packets from the worker thread and lets the pacer
// send up to 20 ms of them at once: otherwise every packet of a frame costs a
// pacer wake-up and a hop onto the network thread. The encoder's QP is not
// read back from each access unit: nothing here scales by it, and reading it
// unescapes every slice of every frame.
constexpr const char* kVideoSendTrials =
    "WebRTC-SendPacketsOnWorkerThread/Enabled/WebRTC-BurstyPacer/burst:20ms/WebRTC-QpParsingKillSwitch/Enabled/";

std::shared_ptr<Factory> Factory::create(FactoryOptions options) {
    auto& pool = ThreadPool::get();
    auto& set = pool.next();
    std::shared_ptr<Factory> f(new Factory());
    f->impl_ = std::make_unique<Impl>();
    auto& impl = *f->impl_;
    impl.network = set.network.get();
    // A video call's packets go out from its worker thread: on the network
    // thread itself each one is handed straight to the socket instead of
    // being posted there, one thread wake-up per RTP packet.
    impl.worker = set.network.get();
    // A data-only factory runs every role on the network thread. A data
    // channel's message crossed from a signaling to the network thread both
    // ways, a blocking call to send and a post to deliver, two wake-ups per
    // message. On one thread the stack's blocking calls run inline, and
    // nothing it does waits on another thread.
    impl.signaling = options.video ? set.signaling_thread() : set.network.get();

    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = impl.network;
    deps.worker_thread = impl.worker;
    deps.signaling_thread = impl.signaling;
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    std::string trials = options.field_trials;
    if (options.video) trials = kVideoSendTrials + trials;
    // This factory's own: the process-wide trials string is left alone.
    if (!trials.empty()) deps.trials = ::webrtc::FieldTrials::CreateNoGlobal(trials);
    deps.socket_factory = set.socket_factory(options.tuning);
    // A video factory's roles span two threads, and its own field trials
    // may steer how networks are listed: it keeps a manager of its own.
    if (!options.video && options.field_trials.empty())
        deps.network_manager = make_network_view(set.network_manager());
    deps.sctp_factory = make_sctp_transport_factory(impl.network, options.sctp, options.tuning);
    // Data-only factories have no call factory, so their peer connections
    // build no call and start no media threads; their engine has no codecs.
    if (options.video) {
        impl.media = std::make_shared<MediaState>();
        add_video_media(deps, impl.media);
    } else {
        add_no_media(deps);
    }
    impl.factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!impl.factory) return nullptr;
    if (options.allow_all_networks) {
        ::webrtc::PeerConnectionFactoryInterface::Options fo;
        fo.network_ignore_mask = 0;  // loopback candidates too
        impl.factory->SetOptions(fo);
    }
    pool.live.fetch_add(1);
    return f;
}

Factory::~Factory() {
    ThreadPool::get().live.fetch_sub(1);
    if (impl_ && impl_->media) impl_->media->close();
    if (!impl_ || !impl_->factory) return;
    // The factory's own teardown runs on its signaling thread; never wait for it here.
    auto* t = impl_->signaling;
    t->PostTask([fac = std::move(impl_->factory)]() mutable { fac = nullptr; });
}

bool Factory::has_media_engine() const noexcept { return impl_->media != nullptr; }

std::vector<VideoCodecSpec> Factory::video_codecs() const {
    return impl_->media ? video_codec_specs() : std::vector<VideoCodecSpec>{};
}

std::vector<HeaderExtensionSpec> Factory::header_extensions() const {
    return impl_->media ? header_extension_specs() : std::vector<HeaderExtensionSpec>{};
}

::webrtc::PeerConnectionInterface::RTCConfiguration to_webrtc(const RtcConfiguration& c) {
    ::webrtc::PeerConnectionInterface::RTCConfiguration cfg;
    cfg.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : c.servers) {
        ::webrtc::PeerConnectionInterface::IceServer srv;
        srv.urls = s.urls;
        srv.username = s.username;
        srv.password = s.password;
        if (s.tls_insecure)
            srv.tls_cert_policy = ::webrtc::PeerConnectionInterface::kTlsCertPolicyInsecureNoCheck;
        cfg.servers.push_back(std::move(srv));
    }
    cfg.type = c.ice_transport_policy == IceTransportPolicy::Relay
                   ? ::webrtc::PeerConnectionInterface::kRelay
                   : ::webrtc::PeerConnectionInterface::kAll;
    cfg.ice_candidate_pool_size = c.ice_candidate_pool_size;
    // No ICE-TCP host candidates: a blocked TCP candidate connection reports
    // a send of 0 bytes, which aborts the stack's transport channel (a
    // debug check built into this archive). TURN over TCP is not affected.
    cfg.tcp_candidate_policy = ::webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    if (c.ice_connection_receiving_timeout_ms)
        cfg.ice_connection_receiving_timeout = *c.ice_connection_receiving_timeout_ms;
    if (c.ice_unwritable_timeout_ms) cfg.ice_unwritable_timeout = *c.ice_unwritable_timeout_ms;
    if (c.ice_inactive_timeout_ms) cfg.ice_inactive_timeout = *c.ice_inactive_timeout_ms;
    if (c.ice_check_interval_strong_ms)
        cfg.ice_check_interval_strong_connectivity = *c.ice_check_interval_strong_ms;
    if (c.ice_check_interval_weak_ms)
        cfg.ice_check_interval_weak_connectivity = *c.ice_check_interval_weak_ms;
    if (c.stable_writable_ping_interval_ms)
        cfg.stable_writable_connection_ping_interval_ms = *c.stable_writable_ping_interval_ms;
    return cfg;
}

StackResult<std::shared_ptr<PeerConnection>> Factory::create_peer_connection_sync(
    const RtcConfiguration& config) {
    auto self = shared_from_this();
    return run_on(impl_->signaling, [&]() -> StackResult<std::shared_ptr<PeerConnection>> {
        auto impl = std::make_shared<PeerConnection::Impl>();
        impl->factory = self;
        impl->signaling = impl_->signaling;
        ::webrtc::PeerConnectionDependencies deps(impl.get());
        auto r = impl_->factory->CreatePeerConnectionOrError(to_webrtc(config), std::move(deps));
        if (!r.ok()) return to_stack_error(r.error());
        impl->pc = r.MoveValue();
        return PeerConnection::adopt(std::move(impl));
    });
}

asio::awaitable<StackResult<std::shared_ptr<PeerConnection>>> Factory::create_peer_connection(
    RtcConfiguration config) {
    using R = StackResult<std::shared_ptr<PeerConnection>>;
    auto self = shared_from_this();
    return await_stack<R>([self, config = std::move(config)](auto done) mutable {
        self->impl_->signaling->PostTask([self, config = std::move(config), done = std::move(done)]() mutable {
            done(self->create_peer_connection_sync(config));
        });
    });
}

StackStatus parse_session_description(SdpType type, const std::string& sdp) {
    ::webrtc::SdpParseError err;
    auto d = ::webrtc::CreateSessionDescription(to_webrtc(type), sdp, &err);
    if (d) return {};
    std::string msg = err.description.empty() ? "SDP could not be parsed" : err.description;
    if (!err.line.empty()) msg += " (line: " + err.line + ")";
    return StackError{ErrorKind::SyntaxError, msg};
}

StackError to_stack_error(const ::webrtc::RTCError& e) {
    using T = ::webrtc::RTCErrorType;
    ErrorKind k = ErrorKind::InternalError;
    switch (e.type()) {
        case T::UNSUPPORTED_OPERATION: k = ErrorKind::UnsupportedOperation; break;
        case T::UNSUPPORTED_PARAMETER: k = ErrorKind::UnsupportedParameter; break;
        case T::INVALID_PARAMETER: k = ErrorKind::InvalidParameter; break;
        case T::INVALID_RANGE: k = ErrorKind::InvalidRange; break;
        case T::SYNTAX_ERROR: k = ErrorKind::SyntaxError; break;
        case T::INVALID_STATE: k = ErrorKind::InvalidState; break;
        case T::INVALID_MODIFICATION: k = ErrorKind::InvalidModification; break;
        case T::NETWORK_ERROR: k = ErrorKind::NetworkError; break;
        case T::RESOURCE_EXHAUSTED: k = ErrorKind::ResourceExhausted; break;
        case T::OPERATION_ERROR_WITH_DATA: k = ErrorKind::OperationError; break;
        default: break;
    }
    return StackError{k, e.message()};
}

::webrtc::SdpType to_webrtc(SdpType t) {
    switch (t) {
        case SdpType::Offer: return ::webrtc::SdpType::kOffer;
        case SdpType::PrAnswer: return ::webrtc::SdpType::kPrAnswer;
        case SdpType::Answer: return ::webrtc::SdpType::kAnswer;
        case SdpType::Rollback: return ::webrtc::SdpType::kRollback;
    }
    return ::webrtc::SdpType::kOffer;
}
SdpType from_webrtc(::webrtc::SdpType t) {
    switch (t) {
        case ::webrtc::SdpType::kOffer: return SdpType::Offer;
        case ::webrtc::SdpType::kPrAnswer: return SdpType::PrAnswer;
        case ::webrtc::SdpType::kAnswer: return SdpType::Answer;
        case ::webrtc::SdpType::kRollback: return SdpType::Rollback;
    }
    return SdpType::Offer;
}

}  // namespace nqw::webrtc::stack
