// A tube's channels on real data channels over loopback: the server-mode
// tube's own data channel with its listener, the gateway tube's set-up of
// the far end's data channel, TCP through both, and how each channel's end
// reaches the host.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <cstdlib>
#include <random>
#include <thread>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "tube/data_channel_limits.hpp"
#include "tube/webrtc_data_channel.hpp"
#include "tube_peers.hpp"
#include "common/tube_test_access.hpp"

namespace nqw::tube::test {
namespace {

using asio::ip::tcp;

// Echoes one connection until its end of stream, then half-closes back.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            std::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) return;
            char buf[16384];
            for (;;) {
                std::size_t n = s.read_some(asio::buffer(buf), ec);
                if (n) asio::write(s, asio::buffer(buf, n), ec);
                if (ec) break;
            }
            saw_eof_ = ec == asio::error::eof;
            s.shutdown(tcp::socket::shutdown_send, ec);
        });
    }
    ~EchoServer() {
        std::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool saw_eof() const { return saw_eof_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> saw_eof_{false};
};

channel::SettingsMap forward_to(std::uint16_t port) {
    return {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", port}};
}

std::vector<nlohmann::json> closed_docs(SignalLog& log) {
    std::vector<nlohmann::json> out;
    for (auto& m : log.of_kind("channel_closed")) out.push_back(nlohmann::json::parse(m.data));
    return out;
}

using TubeChannelRoads = TubePeers;

// The main road: a local client reaches a TCP service behind the gateway.
TEST_F(TubeChannelRoads, PortForwardCarriesBytesBothWaysWithHalfClose) {
    EchoServer echo;
    make_tubes(forward_to(echo.port()));
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    auto port = io.run(a->create_channel("conv-ta", dc, std::nullopt,
                                         {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}}, kToken,
                                         kTestQzv, kClientVersion, std::nullopt));
    ASSERT_TRUE(port.ok()) << port.message();
    ASSERT_TRUE(port.value().has_value());
    EXPECT_NE(*port.value(), 0);
    negotiate();
    ASSERT_TRUE(webrtc::test::wait_until([&] { return b->has_channels() && dc->is_open(); }));

    asio::io_context cio;
    tcp::socket client(cio);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), *port.value()));
    std::vector<std::uint8_t> sent(512 * 1024);
    std::mt19937 rng(7);
    for (auto& c : sent) c = std::uint8_t(rng());
    std::thread writer([&] {
        asio::write(client, asio::buffer(sent));
        client.shutdown(tcp::socket::shutdown_send);
    });
    std::vector<std::uint8_t> got;
    std::error_code ec;
    std::uint8_t buf[16384];
    for (int i = 0; i < 100000 && !ec; ++i) {
        std::size_t n = client.read_some(asio::buffer(buf), ec);
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_EQ(ec, asio::error::eof);  // the service's half-close came back
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(echo.saw_eof());
    client.close();

    // The server-mode channel ends; each side tells its host once.
    a->channel_shutdown_notifiers().at("conv-ta")->set();
    ASSERT_TRUE(webrtc::test::wait_until([&] { return !a->has_channels() && !sa.of_kind("channel_closed").empty(); }));
    auto docs = closed_docs(sa);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["channel_id"], "conv-ta");
    EXPECT_EQ(docs[0]["outcome"], "normal_exit");
    const auto sig = sa.of_kind("channel_closed")[0];
    EXPECT_EQ(sig.data.rfind("{\"channel_id\":\"conv-ta\"", 0), 0u) << sig.data;
    EXPECT_EQ(sig.data.find(' '), std::string::npos) << sig.data;
    EXPECT_EQ(sig.conversation_id, "conv-ta");
    EXPECT_EQ(sig.tube_id, "ta");
    EXPECT_EQ(sig.signal_id.size(), 36u);

    // Its data channel closes (as the tube's close does); the gateway's
    // channel ends with it and tells its own host once.
    ASSERT_TRUE(io.run(dc->close_async()).ok());
    ASSERT_TRUE(webrtc::test::wait_until([&] { return !b->has_channels() && !sb.of_kind("channel_closed").empty(); }));
    auto gw = closed_docs(sb);
    ASSERT_EQ(gw.size(), 1u);
    EXPECT_EQ(gw[0]["channel_id"], "conv-ta");
    EXPECT_EQ(gw[0]["outcome"], "normal_exit");
    EXPECT_EQ(gw[0]["terminates_tube"], false);
    EXPECT_EQ(sb.of_kind("channel_closed")[0].tube_id, "tb");
    EXPECT_EQ(neighbours->close_count(), 0u);
}

}  // namespace
}  // namespace nqw::tube::test

namespace nqw::tube::test {
namespace {

Bytes ping_frame(std::uint32_t seq) {
    BytesMut data;
    data.put_u32(0);
    data.put_u32(seq);
    auto f = channel::Frame::new_control(channel::control_message_code(channel::ControlMessage::Ping), data.freeze().span());
    BytesMut out;
    f.encode_into(out);
    return out.freeze();
}

// A far end that speaks frames straight on a data channel of "ta": numbered
// pings out, the numbers of the pongs that come back, in arrival order.
class RawFarEnd {
public:
    RawFarEnd(const std::shared_ptr<Tube>& a, const std::string& label) {
        dc = a->peer_connection()->peer_connection()->create_data_channel(label).value();
        dc->on_message([in = inbox_](Bytes m, bool) { in->take(m); });
    }
    ~RawFarEnd() {
        dc->on_message(nullptr);
        dc->on_open(nullptr);
    }
    // Sends pings [0, n) from inside the open handler, the instant it opens.
    void burst_on_open(std::uint32_t n) {
        std::weak_ptr<stack::DataChannel> weak = dc;
        dc->on_open([weak, n] {
            if (auto d = weak.lock())
                for (std::uint32_t i = 0; i < n; ++i) d->post_send(ping_frame(i));
        });
    }
    std::vector<std::uint32_t> pongs() {
        std::lock_guard lk(inbox_->mu);
        return inbox_->pongs;
    }
    std::shared_ptr<stack::DataChannel> dc;

private:
    struct Inbox {
        std::mutex mu;
        channel::ReceiveBuffer buf;
        std::vector<std::uint32_t> pongs;
        void take(const Bytes& m) {
            std::lock_guard lk(mu);
            buf.append(m);
            for (;;) {
                auto f = channel::try_parse_frame(buf);
                if (!f || !f.value()) return;
                const auto& p = f.value()->payload;
                if (f.value()->conn_no != 0 || p.size() != 10) continue;
                const auto* d = p.data();
                if (((d[0] << 8) | d[1]) != channel::control_message_code(channel::ControlMessage::Pong)) continue;
                pongs.push_back((std::uint32_t(d[6]) << 24) | (std::uint32_t(d[7]) << 16) | (std::uint32_t(d[8]) << 8) | d[9]);
            }
        }
    };
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// A burst the far end sends the instant its data channel opens, followed by
// a stream that goes on while the gateway switches from capture to the
// channel: every message reaches the channel once, in the order sent. Three
// data channels make three switches. The whole stream fits the early buffer
// (4,096 messages): the stack may deliver all of it before the switch, and
// a buffer that overflows fails the set-up by design.
TEST_F(TubeChannelRoads, EarlyBurstReachesTheRemoteChannelWholeAndInOrder) {
    constexpr std::uint32_t kBurst = 2000, kTotal = 4000;
    static_assert(kTotal <= EarlyBufferLimits{}.max_messages);
    const std::vector<std::string> labels = {"c0", "c1", "c2"};
    make_tubes(forward_to(9));
    std::vector<std::unique_ptr<RawFarEnd>> far;
    for (auto& l : labels) {
        far.push_back(std::make_unique<RawFarEnd>(a, l));
        far.back()->burst_on_open(kBurst);
    }
    auto all_captured = [&] {
        const auto lines = log_lines_containing("[EARLY_BUFFER] Captured early message #1500 ");
        for (auto& l : labels) {
            bool seen = false;
            for (auto& r : lines) seen = seen || r.message.find("on channel '" + l + "'") != std::string::npos;
            if (!seen) return false;
        }
        return true;
    };
    // The gateway's set-ups wait at the tube's data-channel map until most
    // of each burst has been captured; the rest of each stream is on its way
    // when they go on and switch over.
    std::thread holder([&] {
        TubeTestAccess::data_channels(*b).with([&](auto&) {
            webrtc::test::wait_until(all_captured, 20s);
            for (std::uint32_t i = kBurst; i < kTotal; ++i)
                for (auto& f : far) f->dc->post_send(ping_frame(i));
        });
    });
    negotiate();
    holder.join();
    ASSERT_TRUE(all_captured());
    for (std::size_t c = 0; c < far.size(); ++c) {
        ASSERT_TRUE(webrtc::test::wait_until([&] { return far[c]->pongs().size() >= kTotal; }, 20s)) << far[c]->pongs().size();
        const auto got = far[c]->pongs();
        ASSERT_EQ(got.size(), kTotal);
        for (std::uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i) << labels[c] << " at " << i;
    }
}

}  // namespace
}  // namespace nqw::tube::test

namespace nqw::tube::test {
namespace {

bool is_closed(const std::shared_ptr<stack::DataChannel>& dc) { return dc->ready_state() == stack::DataState::Closed; }

bool has_data_channel(Tube& t, const std::string& label) {
    return t.data_channels().count(label) > 0;
}

// The far end closing the control connection ends the gateway's channel and,
// through the registry, its tube: one signal that says so, one close request.
TEST_F(TubeChannelRoads, ControlConnectionCloseClosesTheTubeOnce) {
    make_tubes(forward_to(9));
    RawFarEnd far(a, "c1");
    negotiate();
    ASSERT_TRUE(webrtc::test::wait_until([&] { return far.dc->ready_state() == stack::DataState::Open && b->has_channels(); }));
    BytesMut close;
    close.put_u32(0);
    close.push_back(std::uint8_t(code_of(CloseConnectionReason::ConnectionLost)));
    auto f = channel::Frame::new_control(channel::control_message_code(channel::ControlMessage::CloseConnection),
                                         close.freeze().span());
    BytesMut wire;
    f.encode_into(wire);
    ASSERT_TRUE(io.run(far.dc->send(wire.freeze())).ok());
    ASSERT_TRUE(webrtc::test::wait_until([&] { return neighbours->close_count() > 0 && !sb.of_kind("channel_closed").empty(); }));
    auto docs = closed_docs(sb);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["channel_id"], "c1");
    EXPECT_EQ(docs[0]["terminates_tube"], true);
    EXPECT_EQ(neighbours->read<std::vector<std::string>>([&] { return neighbours->closes; }),
              std::vector<std::string>{"tb"});
}

// A far end cannot pile up data channels on a gateway tube: past the cap, or
// under a label already taken, the data channel is closed; one that closed
// makes room for the next conversation.
TEST_F(TubeChannelRoads, GatewayClosesDataChannelsPastItsCapOrUnderATakenLabel) {
    ScopedEnv cap(kMaxDataChannelsEnv, "2");
    make_tubes(forward_to(9));
    auto raw = [&](const std::string& label) {
        return a->peer_connection()->peer_connection()->create_data_channel(label).value();
    };
    auto c1 = raw("c1");
    auto c2 = raw("c2");
    negotiate();
    auto open = [](const std::shared_ptr<stack::DataChannel>& dc) { return dc->ready_state() == stack::DataState::Open; };
    ASSERT_TRUE(webrtc::test::wait_until([&] { return open(c1) && open(c2) && b->registered_channel_count() == 2; }));

    auto c3 = raw("c3");
    EXPECT_TRUE(webrtc::test::wait_until([&] { return is_closed(c3); }));
    EXPECT_FALSE(has_data_channel(*b, "c3"));
    EXPECT_FALSE(log_lines_containing("Data channel limit of 2 reached, closing data channel (tube_id: tb").empty());

    const auto first = b->data_channels().at("c1");
    auto again = raw("c1");
    EXPECT_TRUE(webrtc::test::wait_until([&] { return is_closed(again); }));
    EXPECT_TRUE(open(c1));
    EXPECT_EQ(b->data_channels().at("c1"), first);

    c2->close();
    ASSERT_TRUE(webrtc::test::wait_until([&] {
        auto m = b->data_channels();
        return m.count("c2") && m.at("c2")->ready_state() == channel::PipeState::Closed;
    }));
    auto c4 = raw("c4");
    EXPECT_TRUE(webrtc::test::wait_until([&] { return open(c4) && b->channel_metadata("c4"); }));
    EXPECT_TRUE(has_data_channel(*b, "c4"));
    EXPECT_FALSE(has_data_channel(*b, "c2"));
}

struct RefusedSetUp {
    const char* name;
    channel::SettingsMap gateway_settings;
    std::uint32_t burst;      // pings sent the instant the data channel opens
    const char* hold_until;   // the set-up waits until this log line, when set
    const char* error_line;
};
void PrintTo(const RefusedSetUp& c, std::ostream* os) { *os << c.name; }

class RefusedSetUps : public TubePeers, public ::testing::WithParamInterface<RefusedSetUp> {};

// A set-up that cannot finish closes its data channel and leaves no entry.
TEST_P(RefusedSetUps, CloseTheDataChannelAndLeaveNoEntry) {
    const auto& c = GetParam();
    make_tubes(c.gateway_settings);
    RawFarEnd far(a, "c1");
    if (c.burst) far.burst_on_open(c.burst);
    std::optional<std::thread> holder;
    if (c.hold_until)
        holder.emplace([&] {
            TubeTestAccess::data_channels(*b).with([&](auto&) {
                webrtc::test::wait_until([&] { return !log_lines_containing(c.hold_until).empty(); }, 20s);
            });
        });
    negotiate();
    if (holder) holder->join();
    EXPECT_TRUE(webrtc::test::wait_until([&] { return is_closed(far.dc); }));
    EXPECT_FALSE(log_lines_containing(c.error_line).empty());
    EXPECT_TRUE(webrtc::test::wait_until([&] { return !has_data_channel(*b, "c1"); }));
    EXPECT_FALSE(b->has_channels());
    EXPECT_TRUE(b->channel_shutdown_notifiers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSetUps,
    ::testing::Values(
        RefusedSetUp{"ChannelCannotBeBuilt", {{"target_host", "127.0.0.1"}}, 0, nullptr,
                     "Tube tb: Failed to setup channel for incoming data channel 'c1'"},
        RefusedSetUp{"EarlyBufferOverflowed", {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}},
                     5000, "[EARLY_BUFFER] Early buffer of channel 'c1' is full",
                     "Early message buffer of data channel 'c1' overflowed before the channel took over"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::tube::test
