// The "channel_closed" signal of a tube's channel reaches the host exactly
// once, whichever of the channel's run task and the registry's close of the
// whole tube gets there first.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tube_peers.hpp"
#include "common/tube_test_access.hpp"

namespace nqw::tube::test {
namespace {

// The registry's close of a tube as far as signals go: the closing flag
// first, then one "tube_closed" signal per channel it still finds registered
// and can claim.
void registry_close_signals(Tube& t, const std::string& name) {
    t.begin_closing();
    const bool registered = t.channel_metadata(name).has_value();
    if (!registered || !t.claim_channel_closed(name)) return;
    ChannelClosedDocument doc;
    doc.channel_id = name;
    doc.outcome = "tube_closed";
    doc.close_reason = CloseConnectionReason::AdminClosed;
    send_channel_closed_signal(t, doc);
}

// Holds one of the tube's cells from another thread until released.
class CellHold {
public:
    template <class Cell>
    explicit CellHold(Cell& cell) {
        thread_ = std::thread([this, &cell] {
            cell.with([this](auto&) {
                std::unique_lock lk(mu_);
                held_ = true;
                cv_.notify_all();
                cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
            });
        });
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(5), [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~CellHold() { release(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

struct Verbose {
    Verbose() { log::set_verbose(true); }
    ~Verbose() { log::set_verbose(false); }
};

enum class Order {
    RegistryFirst,       // the registry signals before the channel ends
    ClosingFirst,        // closing set, the channel ends, then the registry signals
    DeregisteredFirst,   // the channel is deregistered, then the registry closes the tube
};

class ChannelClosedOnce : public TubePeers, public ::testing::WithParamInterface<Order> {};

TEST_P(ChannelClosedOnce, OneSignalPerChannelWhateverTheOrder) {
    Verbose verbose;
    a = make_tube("ta", true, sa);
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    auto port = io.run(a->create_channel("conv-ta", dc, std::nullopt, {{"conversationType", "tunnel"}}, kToken, kTestQzv,
                                         kClientVersion, std::nullopt));
    ASSERT_TRUE(port.ok()) << port.message();
    const auto stop = a->channel_shutdown_notifiers().at("conv-ta");
    const std::string finished = "create_channel: channel.run() task finished and cleaned up. (tube_id: ta";
    const auto finished_before = log_lines_containing(finished).size();

    if (GetParam() == Order::RegistryFirst) {
        registry_close_signals(*a, "conv-ta");
        stop->set();
        ASSERT_TRUE(webrtc::test::wait_until([&] { return log_lines_containing(finished).size() > finished_before; }));
    } else if (GetParam() == Order::ClosingFirst) {
        a->begin_closing();
        stop->set();
        ASSERT_TRUE(webrtc::test::wait_until([&] { return log_lines_containing(finished).size() > finished_before; }));
        // Gone from the tube although it closes: the close does not wait for it.
        EXPECT_FALSE(a->has_channels());
        registry_close_signals(*a, "conv-ta");
    } else {
        // The run task stops at the notifier map, after its deregistration.
        CellHold hold(TubeTestAccess::channel_shutdown_notifiers(*a));
        stop->set();
        ASSERT_TRUE(webrtc::test::wait_until([&] { return !a->has_channels(); }));
        registry_close_signals(*a, "conv-ta");
        hold.release();
        ASSERT_TRUE(webrtc::test::wait_until([&] { return log_lines_containing(finished).size() > finished_before; }));
    }
    const auto signals = sa.of_kind("channel_closed");
    ASSERT_EQ(signals.size(), 1u);
    auto doc = nlohmann::json::parse(signals[0].data);
    EXPECT_EQ(doc["channel_id"], "conv-ta");
    EXPECT_EQ(doc["outcome"], GetParam() == Order::RegistryFirst ? "tube_closed" : "normal_exit");
}

INSTANTIATE_TEST_SUITE_P(Orders, ChannelClosedOnce,
                         ::testing::Values(Order::RegistryFirst, Order::ClosingFirst, Order::DeregisteredFirst),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Order::RegistryFirst: return "RegistryFirst";
                                 case Order::ClosingFirst: return "ClosingFirst";
                                 case Order::DeregisteredFirst: return "DeregisteredFirst";
                             }
                             return "Unknown";
                         });

}  // namespace
}  // namespace nqw::tube::test

namespace nqw::tube::test {
namespace {

struct ReportCase {
    const char* name;
    bool connection_lost;  // the tube marked its channels lost before the end
    std::size_t reports;   // "connection_close" reports for the channel
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ChannelEndReport : public TubePeers, public ::testing::WithParamInterface<ReportCase> {};

// A plain channel that ended on a retryable close is left for the far end
// to retry: no connection-close report; any other end is reported.
TEST_P(ChannelEndReport, FollowsTheRecordedReason) {
    const auto& c = GetParam();
    a = make_tube("ta", false, sa);
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    ASSERT_TRUE(io.run(a->create_channel("conv-ta", dc, std::nullopt, {{"conversationType", "tunnel"}}, kToken,
                                         "qzv-router", kClientVersion, std::nullopt))
                    .ok());
    if (c.connection_lost) io.run(a->mark_channels_connection_lost());
    a->channel_shutdown_notifiers().at("conv-ta")->set();
    ASSERT_TRUE(webrtc::test::wait_until([&] { return !sa.of_kind("channel_closed").empty(); }));
    EXPECT_EQ(neighbours->reports_of("connection_close").size(), c.reports);
    const auto doc = nlohmann::json::parse(sa.of_kind("channel_closed")[0].data);
    EXPECT_EQ(doc["outcome"], "normal_exit");
    if (c.connection_lost) {
        EXPECT_EQ(sa.of_kind("channel_closed")[0].data,
                  R"({"channel_id":"conv-ta","close_reason":{"code":9,"is_critical":false,"is_retryable":true,"name":"ConnectionLost"},"outcome":"normal_exit","terminates_tube":false})");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelEndReport,
                         ::testing::Values(ReportCase{"RetryableLoss", true, 0}, ReportCase{"PlainEnd", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::tube::test
