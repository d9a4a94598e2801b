// Two peer connections of the stack layer talking over loopback.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/stack/tuning.hpp"

namespace nqw::webrtc::stack {
namespace {

using test::IoThread;
using test::wait_until;
using test::Inbox;

class StackLoopback : public ::testing::Test {
protected:
    static void TearDownTestSuite() { drain_thread_pool(); }

    IoThread io;
    std::shared_ptr<Factory> fa = Factory::create();
    std::shared_ptr<Factory> fb = Factory::create();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<DataChannel> dca;
    std::mutex dcb_mu;
    std::shared_ptr<DataChannel> dcb;
    std::function<void(std::shared_ptr<DataChannel>)> on_b_channel;

    void make_peers(const RtcConfiguration& config = {}) {
        a = fa->create_peer_connection_sync(config).value();
        b = fb->create_peer_connection_sync(config).value();
        b->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
            if (on_b_channel) on_b_channel(ch);
            std::lock_guard lk(dcb_mu);
            dcb = std::move(ch);
        });
    }
    std::shared_ptr<DataChannel> b_channel() {
        std::lock_guard lk(dcb_mu);
        return dcb;
    }

    // Offer from a, answer from b; candidates trickled or carried in the SDP.
    void connect(bool trickle) {
        if (trickle) {
            a->on_ice_candidate([this](std::optional<IceCandidate> c) {
                if (c) asio::co_spawn(io.io(), add(b, c->sdp), asio::detached);
            });
            b->on_ice_candidate([this](std::optional<IceCandidate> c) {
                if (c) asio::co_spawn(io.io(), add(a, c->sdp), asio::detached);
            });
        }
        io.run(negotiate(trickle));
    }

    asio::awaitable<void> add(std::shared_ptr<PeerConnection> pc, std::string cand) {
        // A candidate may arrive before the remote description: retry briefly.
        for (int i = 0; i < 200; ++i) {
            if (pc->remote_description()) {
                auto st = co_await pc->add_ice_candidate(cand);
                EXPECT_TRUE(st.ok()) << st.error().to_string();
                co_return;
            }
            co_await test::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no remote description for the candidate";
    }

    static asio::awaitable<std::string> local_after_gathering(std::shared_ptr<PeerConnection> pc) {
        for (int i = 0; i < 1000 && pc->ice_gathering_state() != IceGatheringState::Complete; ++i)
            co_await test::sleep_for(std::chrono::milliseconds(10));
        co_return pc->local_description()->sdp;
    }

    asio::awaitable<void> negotiate(bool trickle) {
        auto offer = co_await a->create_offer();
        EXPECT_TRUE(offer.ok());
        auto st = co_await a->set_local_description(SdpType::Offer, offer.value());
        EXPECT_TRUE(st.ok());
        std::string offer_text = offer.value();
        if (!trickle) offer_text = co_await local_after_gathering(a);
        st = co_await b->set_remote_description(SdpType::Offer, offer_text);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
        auto answer = co_await b->create_answer();
        EXPECT_TRUE(answer.ok());
        st = co_await b->set_local_description(SdpType::Answer, answer.value());
        EXPECT_TRUE(st.ok());
        std::string answer_text = answer.value();
        if (!trickle) answer_text = co_await local_after_gathering(b);
        st = co_await a->set_remote_description(SdpType::Answer, answer_text);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }

    void open_channel(bool trickle, const RtcConfiguration& config = {}) {
        make_peers(config);
        dca = a->create_data_channel("data").value();
        connect(trickle);
        ASSERT_TRUE(wait_until([&] { return dca->ready_state() == DataState::Open && b_channel(); }));
        ASSERT_TRUE(wait_until([&] { return b_channel()->ready_state() == DataState::Open; }));
    }

    void exchange_both_ways() {
        Inbox at_a, at_b;
        dca->on_message([&](Bytes m, bool) { at_a.push(m); });
        b_channel()->on_message([&](Bytes m, bool) { at_b.push(m); });
        constexpr int kCount = 50;
        io.run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < kCount; ++i) {
                auto s1 = co_await dca->send(Bytes::copy_from("a" + std::to_string(i)));
                EXPECT_TRUE(s1.ok());
                auto s2 = co_await b_channel()->send(Bytes::copy_from("b" + std::to_string(i)));
                EXPECT_TRUE(s2.ok());
            }
        }());
        ASSERT_TRUE(wait_until([&] { return at_a.size() == kCount && at_b.size() == kCount; }));
        auto ra = at_a.snapshot(), rb = at_b.snapshot();
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(rb[i], "a" + std::to_string(i));
            EXPECT_EQ(ra[i], "b" + std::to_string(i));
        }
        dca->on_message(nullptr);
        b_channel()->on_message(nullptr);
    }
};

TEST_F(StackLoopback, TrickleCarriesOrderedDataBothWays) {
    open_channel(true);
    exchange_both_ways();
    EXPECT_EQ(a->connection_state(), PeerConnectionState::Connected);
    auto stats = io.run(a->get_stats());
    const auto* pair = stats.selected_pair();
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(pair->selected);
    EXPECT_FALSE(pair->local.address.empty());
    EXPECT_EQ(pair->local.candidate_type, "host");
    // The data went over the pairs; the one selected now may have taken
    // over from another after the exchange, so the bytes are summed.
    std::uint64_t sent = 0;
    for (const auto& p : stats.candidate_pairs) sent += p.bytes_sent;
    EXPECT_GT(sent, 0u);
}

// ICE check answers both ends got so far, over all their pairs.
std::uint64_t ice_checks_answered(IoThread& io, const std::vector<std::shared_ptr<PeerConnection>>& pcs) {
    std::uint64_t n = 0;
    for (const auto& pc : pcs)
        for (const auto& [id, r] : io.run(pc->get_stats_report()))
            if (const auto* p = r.as<CandidatePairRecord>()) n += p->responses_received;
    return n;
}

// Each ICE check queues a task on its network thread that runs when the
// check's wait for an answer ends, and the task stays queued after the
// answer came. On a pair checked every few milliseconds the tasks queued
// level off once the first checks' waits are over (a quarter of a minute),
// instead of climbing for a whole minute: what an idle tube held grew by
// one such task per check for its first minute.
TEST_F(StackLoopback, AnsweredIceChecksStopPilingUpOnTheNetworkThread) {
    RtcConfiguration config;
    config.ice_check_interval_strong_ms = 20;
    config.ice_check_interval_weak_ms = 20;
    config.stable_writable_ping_interval_ms = 20;
    open_channel(true, config);
    const std::vector<std::shared_ptr<PeerConnection>> pcs = {a, b};
    auto answered = [&] { return ice_checks_answered(io, pcs); };
    using SteadyClock = std::chrono::steady_clock;
    ASSERT_TRUE(wait_until([&] { return answered() >= 20; }, std::chrono::seconds(10)));
    const std::uint64_t a0 = answered();
    const std::size_t q0 = thread_pool_info().queued_tasks;
    // The pace of the checks, from the first hundred answers, sets how many
    // answers make up the spans below.
    const auto t0 = SteadyClock::now();
    ASSERT_TRUE(wait_until([&] { return answered() >= a0 + 100; }, std::chrono::seconds(20)));
    const double per_s = double(answered() - a0) / std::chrono::duration<double>(SteadyClock::now() - t0).count();
    auto after = [&](double seconds) {
        const auto target = a0 + std::uint64_t(per_s * seconds);
        EXPECT_TRUE(wait_until([&] { return answered() >= target; }, std::chrono::seconds(int(seconds) * 3)));
        return thread_pool_info().queued_tasks;
    };
    // Past the wait of the first checks' answers, and a while later.
    const std::size_t q1 = after(17);
    const std::size_t q2 = after(24);
    ASSERT_GT(q1, q0);
    EXPECT_LT(double(q2) - double(q1), 0.15 * double(q1 - q0))
        << "queued " << q0 << " -> " << q1 << " -> " << q2 << " at " << per_s << " answers per s";
}

// Which pair a report calls selected, from the pairs' flags alone.
TEST(StatsReportSelectedPair, PrefersTheTransportsPairThenNominationThenSuccess) {
    struct Pair {
        const char* state;
        bool nominated;
        bool selected;
    };
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        int expected;  // index into pairs, -1 for none
    };
    const Case cases[] = {
        {"a switch left an earlier pair nominated", {{"succeeded", true, false}, {"succeeded", true, true}}, 1},
        {"no transport pair: nominated and succeeded", {{"succeeded", false, false}, {"succeeded", true, false}}, 1},
        {"nominated before it succeeded", {{"succeeded", false, false}, {"in-progress", true, false}}, 1},
        {"only a success", {{"failed", false, false}, {"succeeded", false, false}}, 1},
        {"nothing usable", {{"failed", false, false}, {"in-progress", false, false}}, -1},
    };
    for (const auto& c : cases) {
        StatsReport r;
        for (const auto& p : c.pairs) {
            CandidatePairStats s;
            s.state = p.state;
            s.nominated = p.nominated;
            s.selected = p.selected;
            r.candidate_pairs.push_back(s);
        }
        const CandidatePairStats* want = c.expected < 0 ? nullptr : &r.candidate_pairs[std::size_t(c.expected)];
        EXPECT_EQ(r.selected_pair(), want) << c.name;
    }
}

// The typed report the metrics fold reads: every kind it needs is there,
// with its members filled and its ids pointing at records of the report.
TEST_F(StackLoopback, TypedStatsReportOfAConnectedPair) {
    open_channel(true);
    exchange_both_ways();
    auto report = io.run(a->get_stats_report());
    std::map<std::string, int> kinds;
    for (const auto& [id, r] : report) ++kinds[std::string(stats_type(r))];
    for (const char* kind : {"candidate-pair", "data-channel", "local-candidate", "remote-candidate", "transport",
                             "certificate", "peer-connection"})
        EXPECT_GE(kinds[kind], 1) << kind;

    const CandidatePairRecord* nominated = nullptr;
    for (const auto& [id, r] : report)
        if (auto* p = r.as<CandidatePairRecord>(); p && p->nominated) nominated = p;
    ASSERT_NE(nominated, nullptr);
    EXPECT_EQ(nominated->state, "succeeded");
    ASSERT_TRUE(nominated->current_round_trip_time);
    // Seconds, not milliseconds: loopback answers well within one.
    EXPECT_LT(*nominated->current_round_trip_time, 1.0);
    EXPECT_GT(nominated->bytes_sent, 0u);
    EXPECT_GT(nominated->responses_received, 0u);
    // The pair names its candidates by record id, and the type is only in
    // the candidate record.
    ASSERT_TRUE(report.count(nominated->local_candidate_id));
    ASSERT_TRUE(report.count(nominated->remote_candidate_id));
    const auto* local = report.at(nominated->local_candidate_id).as<LocalCandidateRecord>();
    const auto* remote = report.at(nominated->remote_candidate_id).as<RemoteCandidateRecord>();
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(local->candidate_type, CandidateType::Host);
    EXPECT_FALSE(local->address.empty());
    EXPECT_GT(local->port, 0);
    EXPECT_EQ(local->protocol, "udp");

    const DataChannelRecord* dc = nullptr;
    const TransportRecord* transport = nullptr;
    for (const auto& [id, r] : report) {
        if (auto* d = r.as<DataChannelRecord>(); d && d->label == "data") dc = d;
        if (auto* t = r.as<TransportRecord>()) transport = t;
    }
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->state, "open");
    EXPECT_GE(dc->messages_sent, 50u);
    EXPECT_GE(dc->messages_received, 50u);
    EXPECT_GE(dc->bytes_sent, 50u * 2);
    ASSERT_NE(transport, nullptr);
    EXPECT_GT(transport->bytes_sent, dc->bytes_sent);
    EXPECT_GT(transport->bytes_received, 0u);
    EXPECT_EQ(transport->dtls_state, "connected");
    ASSERT_TRUE(report.count(transport->selected_candidate_pair_id));
    EXPECT_NE(report.at(transport->selected_candidate_pair_id).as<CandidatePairRecord>(), nullptr);

    // Counters are running totals: a later report repeats what was sent.
    EXPECT_TRUE(io.run(dca->send(Bytes::copy_from("more"))).ok());
    ASSERT_TRUE(wait_until([&] {
        for (const auto& [id, r] : io.run(a->get_stats_report()))
            if (auto* d = r.as<DataChannelRecord>(); d && d->label == "data") return d->messages_sent > dc->messages_sent;
        return false;
    }));
}

TEST_F(StackLoopback, NonTrickleCarriesCandidatesInTheSdp) {
    open_channel(false);
    EXPECT_NE(a->local_description()->sdp.find("a=candidate:"), std::string::npos);
    exchange_both_ways();
}

TEST_F(StackLoopback, OversizedMessageFailsThatSendOnly) {
    open_channel(true);
    EXPECT_EQ(dca->max_message_size(), kLocalMaxMessageSize);
    std::string big(kLocalMaxMessageSize + 1, 'x');
    auto st = io.run(dca->send(Bytes::copy_from(big)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::MessageTooLarge);
    EXPECT_NE(st.error().message.find("262144"), std::string::npos);
    EXPECT_EQ(dca->ready_state(), DataState::Open);
    // A message of exactly the limit still goes through.
    Inbox at_b;
    b_channel()->on_message([&](Bytes m, bool) { at_b.push(m); });
    std::string max(kLocalMaxMessageSize, 'y');
    EXPECT_TRUE(io.run(dca->send(Bytes::copy_from(max))).ok());
    ASSERT_TRUE(wait_until([&] { return at_b.size() == 1; }));
    EXPECT_EQ(at_b.snapshot()[0].size(), kLocalMaxMessageSize);
    b_channel()->on_message(nullptr);
}

TEST_F(StackLoopback, MessagesBeforeTheHandlerAreKeptInOrder) {
    // b's channel gets no message handler until three messages have arrived.
    open_channel(true);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(io.run(dca->send(Bytes::copy_from(std::to_string(i)))).ok());
    // b's stack counts the bytes as it takes the messages in, so this proves
    // all three arrived before the handler below.
    ASSERT_TRUE(wait_until([&] { return io.run(b->get_stats()).data_channel_bytes_received >= 3; }));
    Inbox at_b;
    b_channel()->on_message([&](Bytes m, bool) { at_b.push(m); });
    EXPECT_TRUE(io.run(dca->send(Bytes::copy_from("3"))).ok());
    ASSERT_TRUE(wait_until([&] { return at_b.size() == 4; }));
    EXPECT_EQ(at_b.snapshot(), (std::vector<std::string>{"0", "1", "2", "3"}));
    b_channel()->on_message(nullptr);
}

TEST_F(StackLoopback, BufferedAmountLowFiresAfterABurst) {
    open_channel(true);
    constexpr std::uint64_t kThreshold = 64 * 1024;
    std::atomic<int> lows{0};
    std::atomic<int> reentered{0};
    std::atomic<bool> in_handler{false};
    std::atomic<std::uint64_t> peak{0};
    dca->set_buffered_amount_low_threshold(kThreshold);
    dca->on_buffered_amount_low([&] { ++lows; });
    dca->on_buffered_amount_change([&](std::uint64_t amount) {
        if (in_handler.exchange(true)) ++reentered;
        if (amount > peak.load()) peak = amount;
        in_handler = false;
    });
    std::string chunk(60000, 'z');
    auto burst = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 60; ++i) {
            EXPECT_TRUE((co_await dca->send(Bytes::copy_from(chunk))).ok());
            if (dca->buffered_amount() > peak.load()) peak = dca->buffered_amount();
        }
    };
    io.run(burst());
    ASSERT_TRUE(wait_until([&] { return dca->buffered_amount() == 0; }))
        << "buffered=" << dca->buffered_amount();
    // The transport may take a whole burst without queueing; the low event is
    // owed only once the queue went above the threshold.
    if (peak.load() > kThreshold)
        EXPECT_TRUE(wait_until([&] { return lows.load() >= 1; })) << "peak=" << peak.load();
    else
        EXPECT_EQ(lows.load(), 0) << "peak=" << peak.load();
    EXPECT_EQ(reentered.load(), 0);
}

// Both ends' channels read their association's congestion window once
// open, and the figure follows the association as a burst opens it up.
TEST_F(StackLoopback, AnOpenChannelReadsItsAssociationsWindow) {
    open_channel(true);
    ASSERT_TRUE(wait_until([&] { return dca->path_window() > 0; })) << "the opening end never read a window";
    ASSERT_TRUE(wait_until([&] { return b_channel()->path_window() > 0; })) << "the answering end never read a window";
    const std::size_t at_open = dca->path_window();
    std::string chunk(60000, 'w');
    // Bounded: up to 20 bursts of 3.6 MB until the window has grown.
    for (int burst = 0; burst < 20 && dca->path_window() <= at_open; ++burst) {
        io.run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 60; ++i) EXPECT_TRUE((co_await dca->send(Bytes::copy_from(chunk))).ok());
        }());
        ASSERT_TRUE(wait_until([&] { return dca->buffered_amount() == 0; }));
    }
    EXPECT_GT(dca->path_window(), at_open) << "the window read at open never changed";
}

// The sending end's channel reads what its association delivers once a
// round of data was acknowledged; the answering end, which sent nothing,
// knows no rate.
TEST_F(StackLoopback, ASendingChannelReadsWhatItsAssociationDelivers) {
    open_channel(true);
    EXPECT_EQ(dca->path_rate(), 0u) << "a rate before anything was sent";
    std::string chunk(60000, 'r');
    // Bounded: up to 20 bursts of 3.6 MB until a rate shows.
    for (int burst = 0; burst < 20 && dca->path_rate() == 0; ++burst) {
        io.run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 60; ++i) EXPECT_TRUE((co_await dca->send(Bytes::copy_from(chunk))).ok());
        }());
        ASSERT_TRUE(wait_until([&] { return dca->buffered_amount() == 0; }));
    }
    EXPECT_GT(dca->path_rate(), 0u) << "the sending end never read a delivery rate";
    EXPECT_EQ(b_channel()->path_rate(), 0u) << "the end that sent nothing read a rate";
}

TEST_F(StackLoopback, ClosingTheFarEndReportsClose) {
    open_channel(true);
    std::atomic<bool> closed{false};
    dca->on_close([&] { closed = true; });
    b_channel()->close();
    EXPECT_TRUE(wait_until([&] { return closed.load(); }));
    auto st = io.run(dca->send(Bytes::copy_from("late")));
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidState);
}

// Where the send resumes: the stack's thread, at once, as soon as the stack
// lets it; there it notes what that thread's batched sockets have let go.
struct SendResumption {
    UdpBatchCounts after_first, after_second;
};

asio::awaitable<SendResumption> resume_on_the_stack(std::shared_ptr<DataChannel> dc) {
    SendResumption r;
    EXPECT_TRUE((co_await dc->send(Bytes::copy_from("first"))).ok());
    r.after_first = udp_batch_counts();
    EXPECT_TRUE((co_await dc->send(Bytes::copy_from("second"))).ok());
    r.after_second = udp_batch_counts();
    co_return r;
}

// A send resumes its caller only once its datagram has left the batch: the
// thread the resumption wakes would otherwise take the core first.
TEST_F(StackLoopback, SendResumesOnceItsDatagramLeft) {
    open_channel(true);
    Inbox at_b;
    b_channel()->on_message([&](Bytes m, bool) { at_b.push(m); });
    // The system executor runs the resumption inline, on the thread that
    // completes the send.
    auto done = asio::co_spawn(asio::system_executor(), resume_on_the_stack(dca), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const SendResumption r = done.get();
    EXPECT_GT(r.after_second.released, r.after_first.queued) << "the second message was still queued";
    ASSERT_TRUE(wait_until([&] { return at_b.size() == 2; }));
    b_channel()->on_message(nullptr);
}

struct MmsCase {
    const char* sdp;
    std::size_t expected;
};

// The socket tunings a factory can take: a burst that queues many datagrams
// at once (the lean sockets drain them per wake-up) arrives whole and in order.
struct TuningCase {
    const char* name;
    TransportTuning tuning;
};
void PrintTo(const TuningCase& c, std::ostream* os) { *os << c.name; }

class TunedLoopback : public StackLoopback, public ::testing::WithParamInterface<TuningCase> {
protected:
    void SetUp() override {
        FactoryOptions o;
        o.tuning = GetParam().tuning;
        fa = Factory::create(o);
        fb = Factory::create(o);
    }
};

TEST_P(TunedLoopback, BurstArrivesWholeAndInOrder) {
    open_channel(false);
    constexpr int kCount = 96;
    constexpr std::size_t kSize = 48 * 1024;
    std::mutex mu;
    std::vector<std::string> got;
    b_channel()->on_message([&](Bytes m, bool) {
        std::lock_guard lk(mu);
        got.push_back(m.to_string());
    });
    io.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            auto st = co_await dca->send(Bytes::copy_from(std::string(kSize, static_cast<char>('A' + i % 50))));
            EXPECT_TRUE(st.ok());
        }
    }());
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(mu);
        return got.size() == kCount;
    }));
    std::lock_guard lk(mu);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::string(kSize, static_cast<char>('A' + i % 50))) << i;
    b_channel()->on_message(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sockets, TunedLoopback,
                         ::testing::Values(TuningCase{"stack_as_is", TransportTuning::none()},
                                           TuningCase{"layer_default", TransportTuning{}},
                                           TuningCase{"lean", TransportTuning{0, 0, true, false, false, false}},
                                           TuningCase{"lean_with_buffers", TransportTuning{512 * 1024, 512 * 1024, true, false, false, false}},
                                           TuningCase{"batched_sends", TransportTuning{0, 0, true, true, false, false}},
                                           TuningCase{"segmented_sends", TransportTuning{0, 0, true, true, true, false}},
                                           TuningCase{"batched_reads", TransportTuning{0, 0, true, false, false, true}},
                                           TuningCase{"all_batched", TransportTuning{0, 0, true, true, true, true}},
                                           // The smallest send buffer the kernel allows.
                                           TuningCase{"all_batched_small_send_buffer", TransportTuning{0, 4096, true, true, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteMaxMessageSize, ReadsTheFarEndsLimit) {
    const MmsCase cases[] = {
        {"v=0\r\na=max-message-size:65536\r\n", 65536},
        {"v=0\r\na=max-message-size:0\r\n", kLocalMaxMessageSize},  // 0 = no limit
        {"v=0\r\na=max-message-size:1073741823\r\n", kLocalMaxMessageSize},
        {"v=0\r\na=sctp-port:5000\r\n", kDefaultRemoteMaxMessageSize},
        {"v=0\na=max-message-size: 1000 \n", 1000},
        {"v=0\r\na=max-message-size:abc\r\n", kDefaultRemoteMaxMessageSize},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_max_message_size(c.sdp), c.expected) << c.sdp;
}

}  // namespace
}  // namespace nqw::webrtc::stack
