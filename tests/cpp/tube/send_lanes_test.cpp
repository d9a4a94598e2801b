// The order in which a sender's queued messages leave: connections in turn
// by bytes, each connection's own messages in order, fences in place.
#include "tube/send_lanes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nqw::tube {
namespace {

// One queued message: its connection (or a fence, conn 'F') and its length.
// Its name ("A1", "B2", "F1") counts the messages of that connection; the
// lanes never read `weight`, so it carries the name's index.
struct Push {
    char conn;
    std::size_t len;
};

struct Queued {
    std::vector<SendItem> items;
    std::vector<std::string> names;
    std::string name_of(const SendItem& item) const { return names.at(item.weight); }
};

Queued queued(const std::vector<Push>& pushes) {
    Queued q;
    std::map<char, int> counts;
    for (const auto& p : pushes) {
        SendItem item;
        item.message = Bytes::copy_from(std::string(p.len, '.'));
        item.fence = p.conn == 'F';
        item.conn_no = static_cast<std::uint32_t>(p.conn);
        item.weight = q.names.size();
        q.names.push_back(std::string(1, p.conn) + std::to_string(++counts[p.conn]));
        q.items.push_back(std::move(item));
    }
    return q;
}

std::string drain(SendLanes& lanes, const Queued& q) {
    std::string order;
    // Bounded: every pop takes one message.
    for (std::size_t n = lanes.size(); n > 0; --n) {
        const std::size_t next = lanes.next_size();
        SendItem item = lanes.pop();
        EXPECT_EQ(item.message.size(), next) << q.name_of(item);
        order += (order.empty() ? "" : " ") + q.name_of(item);
    }
    EXPECT_TRUE(lanes.empty());
    return order;
}

constexpr std::size_t kQ = kSendLaneQuantum;

struct OrderCase {
    const char* what;
    std::vector<Push> pushes;
    const char* order;
};

TEST(SendLanes, ServesConnectionsInTurnByBytesAndEachInOrder) {
    const OrderCase cases[] = {
        {"one connection keeps its order", {{'A', 10}, {'A', kQ}, {'A', 3}, {'A', 0}}, "A1 A2 A3 A4"},
        {"a small request waits for one quantum of bulk, not all of it",
         {{'A', kQ}, {'A', kQ}, {'A', kQ}, {'A', kQ}, {'B', 64}},
         "A1 B1 A2 A3 A4"},
        {"turns are by bytes: four quarter messages per full one",
         {{'A', kQ / 4}, {'A', kQ / 4}, {'A', kQ / 4}, {'A', kQ / 4}, {'A', kQ / 4}, {'A', kQ / 4}, {'B', kQ}, {'B', kQ}},
         "A1 A2 A3 A4 B1 A5 A6 B2"},
        {"three connections alternate", {{'A', kQ}, {'A', kQ}, {'B', kQ}, {'B', kQ}, {'C', kQ}}, "A1 B1 C1 A2 B2"},
        {"messages above a quantum take turns once their credit covers them",
         {{'A', 3 * kQ}, {'A', 10}, {'B', 2 * kQ}, {'B', 10}},
         "B1 A1 B2 A2"},
        {"a fence waits for everything before it and holds back what comes after",
         {{'A', kQ}, {'A', kQ}, {'A', kQ}, {'F', 5}, {'B', 64}, {'A', 7}},
         "A1 A2 A3 F1 B1 A4"},
        {"a fence waits for every connection queued before it",
         {{'A', kQ}, {'B', kQ}, {'B', kQ}, {'F', 5}, {'A', 9}},
         "A1 B1 B2 F1 A2"},
        {"fences keep their own order", {{'F', 1}, {'A', 4}, {'F', 2}}, "F1 A1 F2"},
    };
    for (const auto& c : cases) {
        SendLanes lanes;
        auto q = queued(c.pushes);
        for (auto& item : q.items) lanes.push(std::move(item));
        EXPECT_EQ(drain(lanes, q), c.order) << c.what;
    }
}

TEST(SendLanes, AConnectionThatEmptiedStartsItsNextTurnAfresh) {
    // A1 drains lane A; B arrives while A's next message is queued behind it.
    SendLanes lanes;
    auto q = queued({{'A', kQ}, {'A', kQ}, {'B', 64}, {'A', kQ}});
    lanes.push(std::move(q.items[0]));
    EXPECT_EQ(q.name_of(lanes.pop()), "A1");
    EXPECT_TRUE(lanes.empty());
    EXPECT_EQ(lanes.next_size(), 0u);
    lanes.push(std::move(q.items[1]));
    lanes.push(std::move(q.items[2]));
    lanes.push(std::move(q.items[3]));
    EXPECT_EQ(drain(lanes, q), "A2 B1 A3");
}

TEST(SendLanes, WhatArrivesWhileALaneIsChosenJoinsTheTurnsAtTheBack) {
    SendLanes lanes;
    auto q = queued({{'A', kQ}, {'A', kQ}, {'B', 10}, {'C', 10}});
    lanes.push(std::move(q.items[0]));
    lanes.push(std::move(q.items[1]));
    EXPECT_EQ(lanes.next_size(), kQ);  // A is chosen; B and C come in meanwhile
    lanes.push(std::move(q.items[2]));
    lanes.push(std::move(q.items[3]));
    EXPECT_EQ(drain(lanes, q), "A1 B1 C1 A2");
}

}  // namespace
}  // namespace nqw::tube
