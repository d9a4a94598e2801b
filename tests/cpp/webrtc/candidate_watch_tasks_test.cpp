// The one-shot diagnostics of the far end's candidates: the low-count
// warning 15 s after the first, the connectivity snapshot after each trickled
// candidate, the check after a flush of buffered ones. Each on real peer
// connections, plus the snapshot's lines for reports built by hand.
#include <gtest/gtest.h>

#include <regex>

#include "watch_peers.hpp"
#include "webrtc/candidate_watch_tasks.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;

stack::StatsRecord pair_in(std::string state) {
    stack::CandidatePairRecord p;
    p.state = std::move(state);
    return stack::StatsRecord{0.0, p};
}

TEST(ConnectivitySnapshot, LinesForAReport) {
    const test::LogSince since;
    stack::RTCStatsReport two_pairs{{"CPab_cd", pair_in("succeeded")},
                                    {"CPef_gh", pair_in("frozen")},
                                    {"D1", stack::StatsRecord{0.0, stack::DataChannelRecord{}}},
                                    {"T1", stack::StatsRecord{0.0, stack::TransportRecord{}}}};
    struct Case {
        const char* tube;
        stack::RTCStatsReport report;
        bool verbose;
        std::vector<std::string> lines;  // in order
    } cases[] = {
        {"snap-empty", {}, false,
         {"[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: snap-empty, candidate_pairs: 0, data_channels: 0, "
          "ice_state: Checking, peer_state: Connecting, conversation_id: -)",
          "[CONNECTIVITY_DEBUG] NO CANDIDATE PAIRS FORMED! Data channel connectivity impossible. Check that both local "
          "and remote candidates are being added. (tube_id: snap-empty, conversation_id: -)"}},
        {"snap-quiet", two_pairs, false,
         {"[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: snap-quiet, candidate_pairs: 2, data_channels: 1, "
          "ice_state: Checking, peer_state: Connecting, conversation_id: -)"}},
        {"snap-verbose", two_pairs, true,
         {"Candidate pair (tube_id: snap-verbose, pair_id: \"CPab_cd\", state: Succeeded, conversation_id: -)",
          "Candidate pair (tube_id: snap-verbose, pair_id: \"CPef_gh\", state: Unspecified, conversation_id: -)",
          "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: snap-verbose, candidate_pairs: 2, data_channels: 1, "
          "ice_state: Checking, peer_state: Connecting, conversation_id: -)"}},
    };
    for (const auto& c : cases) {
        {
            test::Verbose v(c.verbose);
            log_connectivity_snapshot(c.tube, c.report, stack::IceConnectionState::Checking,
                                      stack::PeerConnectionState::Connecting);
        }
        EXPECT_EQ(since.lines(std::string("tube_id: ") + c.tube + ","), c.lines) << c.tube;
    }
}

TEST(ConnectivitySnapshot, PairStateNames) {
    struct Case {
        const char* w3c;
        const char* name;
    } cases[] = {{"waiting", "Waiting"},     {"in-progress", "InProgress"}, {"failed", "Failed"},
                 {"succeeded", "Succeeded"}, {"frozen", "Unspecified"},     {"", "Unspecified"}};
    for (const auto& c : cases) EXPECT_STREQ(candidate_pair_state_name(c.w3c), c.name) << c.w3c;
    EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

// Far ends of 2 and 3 candidates, and one whose candidates were all buffered:
// only the first is warned, about 15 s after its first candidate.
TEST(LowCandidateCount, WarnsAPeerWithFewCandidatesFifteenSecondsAfterTheFirst) {
    const test::LogSince since;
    test::WatchPeers w;
    auto enough = w.make("low-3", true);
    auto few = w.make("low-2", true);
    auto buffered = w.make("low-buffered", true);
    w.give_remote_offer(enough);
    w.give_remote_offer(few);
    for (int port : {9001, 9002}) (void)w.io.run(buffered->add_ice_candidate(test::loopback_candidate(port)));
    w.give_remote_offer(buffered);  // flushed: not counted, no check started

    for (int port : {9001, 9002}) (void)w.io.run(enough->add_ice_candidate(test::loopback_candidate(port)));
    const auto first = std::chrono::steady_clock::now();
    for (int port : {9001, 9002}) (void)w.io.run(few->add_ice_candidate(test::loopback_candidate(port)));
    (void)w.io.run(enough->add_ice_candidate(test::loopback_candidate(9003)));  // the third, before the check

    const std::string warn = "[LOW_CANDIDATE_COUNT] Received only ";
    ASSERT_TRUE(test::wait_until([&] { return !since.lines(warn + "2 remote candidates").empty(); }, 25s));
    EXPECT_GE(std::chrono::steady_clock::now() - first, kLowCandidateCheckDelay);
    // The check of "low-3" started first, so it has run.
    std::vector<std::string> lines;
    for (const auto& l : since.lines(warn))
        if (l.find("(tube_id: low-") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == warn + "2 remote candidates after 15s (tube_id: low-2) - connection may fail "
                                   "(conversation_id: -)" ||
                lines[0] == warn + "2 remote candidates after 16s (tube_id: low-2) - connection may fail "
                                   "(conversation_id: -)")
        << lines[0];
    EXPECT_EQ(enough->remote_candidate_count(), 3u);
    EXPECT_EQ(buffered->remote_candidate_count(), 0u);
}

TEST(ConnectivityDebug, EachTrickledCandidateGetsASnapshotAndNonTrickleNone) {
    const test::LogSince since;
    test::WatchPeers w;
    auto plain = w.make("cd-plain", false);
    auto trickle = w.make("cd-trickle", true);
    w.give_remote_offer(plain);
    w.give_remote_offer(trickle);
    test::Verbose v(true);
    const std::string summary = "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: ";
    ASSERT_TRUE(w.io.run(plain->add_ice_candidate(test::loopback_candidate(9101))).ok());
    ASSERT_TRUE(w.io.run(trickle->add_ice_candidate(test::loopback_candidate(9102))).ok());
    ASSERT_TRUE(test::wait_until([&] { return since.lines(summary + "cd-trickle,").size() == 1; }, 5s));
    ASSERT_TRUE(w.io.run(trickle->add_ice_candidate(test::loopback_candidate(9103))).ok());
    ASSERT_TRUE(test::wait_until([&] { return since.lines(summary + "cd-trickle,").size() == 2; }, 5s));

    EXPECT_TRUE(since.lines(summary + "cd-plain,").empty());
    // The answering end before its far end connects: no data channel yet,
    // states at most Checking/Connecting.
    const std::regex shape(R"(candidate_pairs: (\d+), data_channels: 0, ice_state: (New|Checking), )"
                           R"(peer_state: (New|Connecting), conversation_id: -\)$)");
    long pairs = 0, without_pairs = 0;
    for (const auto& l : since.lines(summary + "cd-trickle,")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, shape)) << l;
        pairs += std::stol(m[1]);
        without_pairs += m[1] == "0" ? 1 : 0;
    }
    // One verbose line per pair each snapshot counted, and the alarm for each
    // snapshot without any.
    EXPECT_EQ(static_cast<long>(since.lines("Candidate pair (tube_id: cd-trickle, pair_id: \"").size()), pairs);
    EXPECT_EQ(static_cast<long>(since.lines("NO CANDIDATE PAIRS FORMED! Data channel connectivity impossible. "
                                                   "Check that both local and remote candidates are being added. "
                                                   "(tube_id: cd-trickle, conversation_id: -)")
                                    .size()),
              without_pairs);
    EXPECT_TRUE(since.lines("NO CANDIDATE PAIRS FORMED! Data channel connectivity impossible. Check that both "
                                   "local and remote candidates are being added. (tube_id: cd-plain,")
                    .empty());
}

TEST(ConnectivityDebug, ASnapshotOnAConnectedPairSeesItsPairAndChannel) {
    const test::LogSince since;
    test::WatchPeers w;
    auto a = w.make("cd-a", true);
    auto b = w.make("cd-b", true);
    (void)w.connect(a, b);
    const std::string summary = "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: cd-a,";
    const auto before = since.lines(summary).size();
    ASSERT_TRUE(w.io.run(a->add_ice_candidate(test::loopback_candidate(9104))).ok());
    ASSERT_TRUE(test::wait_until([&] { return since.lines(summary).size() > before; }, 5s));
    const auto line = since.lines(summary).back();
    const std::regex shape(R"(candidate_pairs: ([1-9]\d*), data_channels: 1, ice_state: (Connected|Completed), )"
                           R"(peer_state: Connected, conversation_id: -\)$)");
    EXPECT_TRUE(std::regex_search(line, shape)) << line;
}

TEST(PostFlushCheck, OnlyATrickleFlushOfSomethingIsChecked) {
    const test::LogSince since;
    test::WatchPeers w;
    auto plain = w.make("pf-plain", false);
    auto nothing = w.make("pf-nothing", true);
    auto trickle = w.make("pf-trickle", true);
    for (const auto& c : {test::loopback_candidate(9201), std::string()})
        (void)w.io.run(plain->add_ice_candidate(c));
    for (const auto& c : {test::loopback_candidate(9202), test::loopback_candidate(9203), std::string()})
        (void)w.io.run(trickle->add_ice_candidate(c));
    w.give_remote_offer(plain);
    w.give_remote_offer(nothing);
    w.give_remote_offer(trickle);
    const std::string line = "Triggered ICE connectivity check after flushing ";
    auto of_this_test = [&] {
        std::vector<std::string> out;
        for (const auto& l : since.lines(line))
            if (l.find("(tube_id: pf-") != std::string::npos) out.push_back(l);
        return out;
    };
    // The flushes of "pf-plain" and "pf-nothing" came first: had they started
    // a check, it would have logged by the time the trickle one did.
    ASSERT_TRUE(test::wait_until([&] { return !of_this_test().empty(); }, 5s));
    EXPECT_EQ(of_this_test(), std::vector<std::string>{line + "3 buffered trickle candidates (tube_id: "
                                                                        "pf-trickle, conversation_id: conv-pf-trickle)"});
}

}  // namespace
}  // namespace nqw::webrtc
