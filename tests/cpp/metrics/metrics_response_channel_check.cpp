// What a far end gets on the wire for its MetricsRequest, through the hook a
// tube installs on its channels.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "channel/channel_support.hpp"
#include "metrics/collector.hpp"
#include "metrics/metrics_response.hpp"

namespace nqw::metrics {
namespace {

using namespace nqw::test;

TEST(MetricsResponseOnTheWire, AnswersWithThisTubesConversation) {
    auto collector = std::make_shared<MetricsCollector>();
    collector->register_connection("conv", "tube-1");
    collector->register_connection("conv-other-channel", "tube-1");
    for (int i = 0; i < 4; ++i) collector->register_connection("busy-" + std::to_string(i), "tube-2");
    Runtime rt;
    SettingsMap tunnel{{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}};
    ChannelUnderTest t(rt, tunnel, false, Capabilities::NONE, [&](ChannelInit& init) {
        init.hooks.metrics_response = metrics_response_hook("tube-1", collector);
    });
    t.start();
    t.send_control(ControlMessage::MetricsRequest, {});
    auto resp = t.wait_for(ControlMessage::MetricsResponse);
    ASSERT_TRUE(resp);
    auto j = nlohmann::json::parse(resp->text());
    // The channel's conversation is "conv": its record, and its tube's count.
    EXPECT_EQ(j["active_connections_on_tube"], 2);
    EXPECT_EQ(j["quality"]["connection_quality"], "Poor");
    EXPECT_EQ(j["bytes"]["sent_total"], 0);
    EXPECT_EQ(j["gateway_version"], "2.2.8");
    EXPECT_EQ(resp->text().find(' '), std::string::npos);
}

}  // namespace
}  // namespace nqw::metrics
