// The session-size signal: which tube gets it, what it carries, and what is
// logged when there is nowhere to put it.
#include "channel/backends/size_signal.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "channel_support.hpp"

namespace nqw::test {
namespace {

// Tubes in walking order, each with the channel ids it holds and maybe a
// signal sender.
class FakeLocator : public TubeSignalLocator {
public:
    struct Tube {
        std::string id;
        std::set<std::string> channels;
        std::optional<SignalSender> sender;
    };
    std::vector<Tube> tubes;

    asio::awaitable<std::optional<std::string>> find_tube_with_channel(const std::string& channel_id) override {
        for (auto& t : tubes)
            if (t.channels.count(channel_id)) co_return t.id;
        co_return std::nullopt;
    }
    asio::awaitable<std::optional<SignalSender>> signal_sender(const std::string& tube_id) override {
        for (auto& t : tubes)
            if (t.id == tube_id) co_return t.sender;
        co_return std::nullopt;
    }
};

SignalSender size_signal_queue_sender(core::QueueTx<SignalMessage> tx) {
    return [tx](SignalMessage m) mutable { return tx.send(std::move(m)); };
}

struct LocatorGuard {
    explicit LocatorGuard(std::shared_ptr<TubeSignalLocator> l) { set_tube_signal_locator(std::move(l)); }
    ~LocatorGuard() { set_tube_signal_locator(nullptr); }
};

void send_signal(Runtime& rt, const std::string& channel, const std::string& conv, const std::string& data) {
    rt.run_sync([&]() -> asio::awaitable<void> {
        std::string c = channel, v = conv, d = data;
        co_await send_actual_size_signal(std::move(c), std::move(v), std::move(d));
    });
}

TEST(SizeSignal, GoesToTheFirstTubeHoldingTheChannel) {
    Runtime rt;
    auto [tx1, rx1] = core::make_queue<SignalMessage>();
    auto [tx2, rx2] = core::make_queue<SignalMessage>();
    auto locator = std::make_shared<FakeLocator>();
    locator->tubes = {{"tube-0", {"other"}, size_signal_queue_sender(tx2)}, {"tube-1", {"chan"}, size_signal_queue_sender(tx1)}, {"tube-2", {"chan"}, size_signal_queue_sender(tx2)}};
    LocatorGuard guard(locator);
    // Layer 1 like layer 0, every argument kept.
    const std::string data = "4.size,1.1,4.1024,3.768,2.96;";
    auto start = size_signal_starter(rt.io.get_executor());
    start("chan", "conv-differs", data);
    std::optional<SignalMessage> got;
    ASSERT_TRUE(wait_until([&] { return (got = rx1.try_recv()).has_value(); }));
    EXPECT_EQ(got->tube_id, "tube-1");
    EXPECT_EQ(got->kind, "guacd_instruction");
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->conversation_id, "chan");  // the channel id, not the conversation id
    EXPECT_EQ(got->status, "OK");
    EXPECT_TRUE(std::regex_match(got->signal_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << got->signal_id;
    EXPECT_FALSE(rx2.try_recv());

    // Each signal has its own id.
    std::set<std::string> ids = {got->signal_id};
    for (int i = 0; i < 20; ++i) send_signal(rt, "chan", "conv", data);
    while (auto m = rx1.try_recv()) ids.insert(m->signal_id);
    EXPECT_EQ(ids.size(), 21u);
}

TEST(SizeSignal, NowhereToSendIsLoggedAtDebugOnly) {
    Runtime rt;
    auto& log = CaptureLogger::get();
    auto [closed_tx, closed_rx] = core::make_queue<SignalMessage>();
    closed_rx.close();
    auto locator = std::make_shared<FakeLocator>();
    locator->tubes = {{"t-none", {"no-sender"}, std::nullopt}, {"t-closed", {"closed"}, size_signal_queue_sender(closed_tx)}};
    struct Case {
        const char* channel;
        bool with_locator;
        const char* logged;
    };
    const Case cases[] = {
        {"chan", false, "OUTBOUND: Could not find tube containing this channel (conversation_id: -)"},
        {"unknown", true, "OUTBOUND: Could not find tube containing this channel (conversation_id: -)"},
        {"no-sender", true, "OUTBOUND: No signal sender found for tube (tube_id: t-none, conversation_id: -)"},
        {"closed", true,
         "OUTBOUND: Failed to send actual size signal to Python (tube_id: t-closed, channel_id: closed, conversation_id: conv, "
         "error: channel closed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        LocatorGuard guard(c.with_locator ? locator : nullptr);
        log.clear();
        send_signal(rt, c.channel, "conv", "4.size,1.0,2.80,2.24;");
        EXPECT_EQ(log.count(c.logged), 1u);
    }
}

TEST(SizeSignal, VerboseLogsTheTubeAndTheDelivery) {
    Runtime rt;
    auto& log = CaptureLogger::get();
    auto [tx, rx] = core::make_queue<SignalMessage>();
    auto locator = std::make_shared<FakeLocator>();
    locator->tubes = {{"tube-v", {"chan"}, size_signal_queue_sender(tx)}};
    LocatorGuard guard(locator);
    const std::string found = "OUTBOUND: Found tube containing this channel (channel_id: chan, conversation_id: conv, tube_id: tube-v)";
    const std::string sent = "OUTBOUND: Successfully sent actual size signal to Python (tube_id: tube-v, channel_id: chan, conversation_id: conv)";
    for (bool verbose : {false, true}) {
        log.clear();
        log::set_verbose(verbose);
        send_signal(rt, "chan", "conv", "4.size,1.0,2.80,2.24;");
        log::set_verbose(false);
        EXPECT_TRUE(rx.try_recv());
        EXPECT_EQ(log.count(found), verbose ? 1u : 0u);
        EXPECT_EQ(log.count(sent), verbose ? 1u : 0u);
    }
}

}  // namespace
}  // namespace nqw::test
