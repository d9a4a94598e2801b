/*
 * Raises alerts on an AlertManager and checks what it keeps, writes to the log and later drops. A
 * raise first meets a cooldown keyed by alert type and conversation; if that holds, the alert
 * reaches neither the active alerts, the history nor the log. Time comes from a function given to
 * the manager, so most tests that depend on time move a clock by hand instead of waiting. The log
 * records are shared between tests, so a test takes a mark first and looks only at what was
 * written after it.
 */
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/alerts.hpp"
#include "common/log_records.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
using nqw::test::logs;

// A wall clock the test moves by hand.
struct FakeAlertUtc {
    UtcTime now = UtcTime(std::chrono::seconds(1'700'000'000));
    // The returned function holds a pointer to this object, so a later change of now is seen by
    // the manager at its next call. The clock must therefore outlive the manager and stay where it
    // is; the tests declare it first, so that it is destroyed last.
    AlertManager::NowFn fn() {
        return [this] { return now; };
    }
};

// Gives an optional, so the result can be passed as an id and compared directly with the optional
// fields of an Alert. The pointer must not be null, since a std::string is built from it.
std::optional<std::string> conv(const char* id) { return std::string(id); }

TEST(AlertCooldown, PerTypeAndConversation) {
    struct Raise {
        std::chrono::seconds at;  // since the first raise
        AlertType type;
        std::optional<std::string> conversation;
    };
    // The one number in stored is expected of the active alerts, the history and the log lines
    // alike.
    struct Case {
        const char* name;
        std::vector<Raise> raises;
        std::size_t stored;
    };
    const auto A = conv("A"), B = conv("B");
    const std::optional<std::string> none;
    // In the 300 s case the raise at 10 s is dropped and must not restart the cooldown: counted
    // from 10 s, the third raise would come after only 290 s and one alert would be stored, not
    // two. In the last case time runs from 100 s back to 0 s, and the negative gap counts as a
    // cooldown that is over, so a clock set back cannot silence alerts.
    for (const auto& c : std::vector<Case>{
             {"repeat within cooldown", {{0s, AlertType::HighLatency, A}, {10s, AlertType::HighLatency, A}}, 1},
             {"cooldown just short", {{0s, AlertType::HighLatency, A}, {299s, AlertType::HighLatency, A}}, 1},
             {"cooldown over at 300 s",
              {{0s, AlertType::HighLatency, A}, {10s, AlertType::HighLatency, A}, {300s, AlertType::HighLatency, A}},
              2},
             {"other conversation", {{0s, AlertType::HighLatency, A}, {0s, AlertType::HighLatency, B}}, 2},
             {"other type", {{0s, AlertType::HighLatency, A}, {0s, AlertType::PacketLoss, A}}, 2},
             {"no conversation shares one cooldown",
              {{0s, AlertType::LowBandwidth, none}, {5s, AlertType::LowBandwidth, none}}, 1},
             {"no conversation is its own key",
              {{0s, AlertType::LowBandwidth, none}, {5s, AlertType::LowBandwidth, A}}, 2},
             {"clock moved back", {{100s, AlertType::HighLatency, A}, {0s, AlertType::HighLatency, A}}, 2},
         }) {
        // Each case gets its own clock and manager, so a cooldown started by one case cannot hold
        // back the next.
        FakeAlertUtc clock;
        const UtcTime start = clock.now;
        AlertManager m(AlertThresholds{}, clock.fn());
        auto mark = logs().mark();
        for (const auto& r : c.raises) {
            // The offset counts from the start of the case, not from the raise before it, which is
            // what lets the last case step backwards.
            clock.now = start + r.at;
            m.raise_alert(r.type, AlertSeverity::Warning, "msg-" + std::string(c.name), r.conversation, std::nullopt);
        }
        EXPECT_EQ(m.get_active_alerts().size(), c.stored) << c.name;
        EXPECT_EQ(m.alert_history().size(), c.stored) << c.name;
        EXPECT_EQ(logs().count(mark, "msg-" + std::string(c.name)), c.stored) << c.name;
    }
}

TEST(AlertCooldown, SecondAlertAfterCooldownHasANewId) {
    FakeAlertUtc clock;
    AlertManager m(AlertThresholds{}, clock.fn());
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "one", conv("A"), conv("T"));
    // Exactly the length of the cooldown, so the second raise falls on the first moment at which
    // it is accepted.
    clock.now += 300s;
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "two", conv("A"), conv("T"));
    auto h = m.alert_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NE(h[0].id, h[1].id);
    EXPECT_EQ(h[1].triggered_at, clock.now);
    // The form of a random (version 4) UUID in lower case: the third group begins with 4 and the
    // fourth with 8, 9, a or b.
    static const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& a : h) EXPECT_TRUE(std::regex_match(a.id, uuid4)) << a.id;
}

TEST(AlertHistory, CappedAtOneThousandOldestOut) {
    FakeAlertUtc clock;
    AlertManager m(AlertThresholds{}, clock.fn());
    std::string second_id;
    // Raises for c0 to c1000, one more than the history holds, so exactly c0 has to leave it.
    for (int i = 0; i < 1001; ++i) {
        // Distinct conversations, so no cooldown applies.
        m.raise_alert(AlertType::PacketLoss, AlertSeverity::Info, "loss", "c" + std::to_string(i), std::nullopt);
        // At this point the history holds c0 and c1, so the newest entry is c1, the one that must
        // be at the front once c0 has gone.
        if (i == 1) second_id = m.alert_history().back().id;
    }
    auto h = m.alert_history();
    ASSERT_EQ(h.size(), 1000u);
    EXPECT_EQ(h.front().id, second_id);
    EXPECT_EQ(h.front().conversation_id, conv("c1"));
    EXPECT_EQ(h.back().conversation_id, conv("c1000"));
    EXPECT_EQ(m.get_active_alerts().size(), 1001u);  // the history cap does not touch active alerts
}

TEST(AlertStore, RecordAsRaised) {
    FakeAlertUtc clock;
    AlertManager m(AlertThresholds{}, clock.fn());
    // The details go in as a list of pairs, in which error_rate stands twice; the order of the
    // list decides which value stays.
    m.raise_alert(AlertType::HighErrorRate, AlertSeverity::Critical, "High error rate: 6.0 errors/sec", conv("c"),
                  conv("t"), {{"error_rate", "6"}, {"total_errors", "12"}, {"error_rate", "7"}});
    auto all = m.get_active_alerts();
    ASSERT_EQ(all.size(), 1u);
    const Alert& a = all[0];
    EXPECT_EQ(a.alert_type, AlertType::HighErrorRate);
    EXPECT_EQ(a.severity, AlertSeverity::Critical);
    EXPECT_EQ(a.triggered_at, clock.now);
    EXPECT_EQ(a.last_updated, clock.now);
    EXPECT_EQ(a.conversation_id, conv("c"));
    EXPECT_EQ(a.tube_id, conv("t"));
    EXPECT_TRUE(a.active);
    EXPECT_EQ(a.occurrence_count, 1u);
    // A later detail with the same key replaces the earlier one.
    EXPECT_EQ(a.details, (std::map<std::string, std::string>{{"error_rate", "7"}, {"total_errors", "12"}}));
}

TEST(AlertStore, CountsBySeverity) {
    AlertManager m;
    auto c0 = m.count_active_alerts();
    EXPECT_EQ(std::tie(c0.total, c0.critical, c0.warning), std::make_tuple(0u, 0u, 0u));
    int i = 0;
    // All four share one type, so each needs a conversation of its own or the cooldown would drop
    // all but the first.
    for (auto s : {AlertSeverity::Info, AlertSeverity::Warning, AlertSeverity::Warning, AlertSeverity::Critical})
        m.raise_alert(AlertType::HighLatency, s, "x", "conv" + std::to_string(i++), std::nullopt);
    auto c = m.count_active_alerts();
    // Info has no counter of its own and shows only in the total: 1 info, 2 warnings and 1
    // critical make 4.
    EXPECT_EQ(std::tie(c.total, c.critical, c.warning), std::make_tuple(4u, 1u, 2u));
}

TEST(AlertStore, ClearConversationTouchesOnlyItsActiveAlerts) {
    AlertManager m;
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "a1", conv("A"), std::nullopt);
    m.raise_alert(AlertType::PacketLoss, AlertSeverity::Critical, "a2", conv("A"), std::nullopt);
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "b1", conv("B"), std::nullopt);
    // An alert without a conversation must survive the clearing of a named one, so b1 and n1 are
    // the two that are left.
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "n1", std::nullopt, std::nullopt);
    auto mark = logs().mark();
    m.clear_conversation_alerts("A");
    auto left = m.get_active_alerts();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& a : left) EXPECT_NE(a.conversation_id, conv("A"));
    // Clearing takes alerts out of the active set only; the history still has all four.
    EXPECT_EQ(m.alert_history().size(), 4u);
    auto lines = logs().since(mark, "Alert cleared for closed connection", log::Level::Debug);
    ASSERT_EQ(lines.size(), 2u);
    // This line gives the id plainly, unlike the line written on a raise, which has it as
    // Some("A").
    EXPECT_NE(lines[0].find(", conversation_id: A)"), std::string::npos) << lines[0];
    // The cooldown outlives the clear.
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "a3", conv("A"), std::nullopt);
    // a3 is dropped because the cooldown that a1 started for high latency on A is still running.
    // The manager here uses its default clock, so this counts on the test taking less than 300 s.
    EXPECT_EQ(m.get_active_alerts().size(), 2u);
}

TEST(AlertStore, CleanupKeepsActiveAlertsAndDropsDayOldCooldowns) {
    FakeAlertUtc clock;
    AlertManager m(AlertThresholds{}, clock.fn());
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "old", conv("A"), std::nullopt);
    // Ten seconds short of a day (86400 s), so that the next step of 10 s brings the first
    // cooldown to the exact limit.
    clock.now += 86390s;
    m.raise_alert(AlertType::PacketLoss, AlertSeverity::Warning, "young", conv("A"), std::nullopt);
    clock.now += 10s;  // the first cooldown is exactly a day old, the second 10 s
    m.cleanup_old_alerts();
    EXPECT_EQ(m.get_active_alerts().size(), 2u);
    // Pruned cooldown: the type raises again at once; the kept one still holds.
    m.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "again", conv("A"), std::nullopt);
    // Only 10 s after the alert "young", so it is dropped. Had the cleanup thrown away every
    // cooldown, this raise would be stored and the count below would be 4.
    m.raise_alert(AlertType::PacketLoss, AlertSeverity::Warning, "held", conv("A"), std::nullopt);
    EXPECT_EQ(m.get_active_alerts().size(), 3u);
    clock.now += 7 * 86400s;
    m.cleanup_old_alerts();
    // Even a week later the cleanup leaves active alerts alone, whatever their age.
    EXPECT_EQ(m.get_active_alerts().size(), 3u);
}

TEST(AlertLog, LevelBySeverityAndOptionalIdInDebugForm) {
    struct Case {
        AlertSeverity severity;
        std::optional<std::string> conversation;
        log::Level level;
        std::string line;
    };
    int n = 0;
    // Info is written at the warning level, the same as Warning; only Critical is an error. The
    // last id holds a quote and a backslash, and both come out escaped: q"b\s is written as
    // Some("q\"b\\s").
    for (const auto& c : std::vector<Case>{
             {AlertSeverity::Critical, conv("c-1"), log::Level::Error,
              "RTT increased to 250.0ms (alert_type: High Latency, conversation_id: Some(\"c-1\"))"},
             {AlertSeverity::Warning, std::nullopt, log::Level::Warn,
              "RTT increased to 250.0ms (alert_type: High Latency, conversation_id: None)"},
             {AlertSeverity::Info, conv("q\"b\\s"), log::Level::Warn,
              "RTT increased to 250.0ms (alert_type: High Latency, conversation_id: Some(\"q\\\"b\\\\s\"))"},
         }) {
        AlertManager m;
        auto mark = logs().mark();
        m.raise_alert(AlertType::HighLatency, c.severity, "RTT increased to 250.0ms", c.conversation, std::nullopt);
        // Asking for the level here makes it part of the check, so a line written at another level
        // is not taken for the expected one.
        auto lines = logs().since(mark, "RTT increased", c.level);
        ASSERT_EQ(lines.size(), 1u) << n;
        EXPECT_EQ(lines[0], c.line);
        ++n;
    }
}

TEST(AlertNames, VariantAndDisplayNames) {
    struct Case {
        AlertType type;
        const char* name;
        const char* display;
    };
    // The display names keep ICE and DTLS whole, so they cannot be made from the variant names by
    // putting a space before every capital.
    for (auto c : std::vector<Case>{{AlertType::HighLatency, "HighLatency", "High Latency"},
                                    {AlertType::PacketLoss, "PacketLoss", "Packet Loss"},
                                    {AlertType::LowBandwidth, "LowBandwidth", "Low Bandwidth"},
                                    {AlertType::ConnectionDegraded, "ConnectionDegraded", "Connection Degraded"},
                                    {AlertType::ICEConnectionFailed, "ICEConnectionFailed", "ICE Connection Failed"},
                                    {AlertType::DTLSHandshakeFailed, "DTLSHandshakeFailed", "DTLS Handshake Failed"},
                                    {AlertType::HighErrorRate, "HighErrorRate", "High Error Rate"},
                                    {AlertType::MessageQueueBacklog, "MessageQueueBacklog", "Message Queue Backlog"},
                                    {AlertType::ResourceExhaustion, "ResourceExhaustion", "Resource Exhaustion"},
                                    {AlertType::UnusualTrafficPattern, "UnusualTrafficPattern",
                                     "Unusual Traffic Pattern"}}) {
        EXPECT_EQ(alert_type_name(c.type), c.name);
        EXPECT_EQ(alert_type_display_name(c.type), c.display);
    }
    EXPECT_EQ(severity_name(AlertSeverity::Info), "Info");
    EXPECT_EQ(severity_name(AlertSeverity::Warning), "Warning");
    EXPECT_EQ(severity_name(AlertSeverity::Critical), "Critical");
}

}  // namespace
}  // namespace nqw::metrics
