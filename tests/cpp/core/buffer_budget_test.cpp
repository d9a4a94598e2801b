#include "core/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/log_throttle.hpp"

namespace nqw::core {
namespace {

TEST(ByteAccount, RefusesPastItsCapAndReleasesNeverBelowZero) {
    BufferBudget budget(0);
    ByteAccount a(budget, 100);
    EXPECT_EQ(a.charge(60), ByteAccount::Charge::Taken);
    EXPECT_EQ(a.charge(41), ByteAccount::Charge::OverCap);
    EXPECT_EQ(a.held(), 60u);
    EXPECT_EQ(a.charge(40), ByteAccount::Charge::Taken);
    EXPECT_EQ(budget.used(), 100u);
    // Bytes handed on that were never charged (a keep-alive) count nothing.
    a.release(150);
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(ByteAccount, GivesItsBytesBackWhenItGoes) {
    BufferBudget budget(0);
    {
        auto a = std::make_shared<ByteAccount>(budget, 0);
        ASSERT_EQ(a->charge(500), ByteAccount::Charge::Taken);
        ByteCharge charge(a, 200);  // a queued item's share, released with it
        a.reset();
        EXPECT_EQ(budget.used(), 500u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

// Holders with what they hold before the last charge, which of them the
// budget evicts, and how often.
struct EvictionCase {
    const char* name;
    std::uint64_t limit;
    std::vector<std::uint64_t> held;  // charged in order, the last charge spends the budget or not
    int evicted;                      // index of the holder evicted, -1 none
};

class BudgetEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(BudgetEviction, EvictsTheLargestHolderOnce) {
    const auto& c = GetParam();
    BufferBudget budget(c.limit);
    std::vector<std::unique_ptr<ByteAccount>> accounts;
    std::vector<int> calls(c.held.size(), 0);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
        accounts.push_back(std::make_unique<ByteAccount>(budget, 0));
        accounts.back()->set_evictor([&calls, i](std::uint64_t) { ++calls[i]; });
    }
    for (std::size_t i = 0; i < c.held.size(); ++i) ASSERT_EQ(accounts[i]->charge(c.held[i]), ByteAccount::Charge::Taken);
    // Further charges while the evicted holder still holds its bytes must not
    // evict anybody else.
    ASSERT_EQ(accounts[0]->charge(1), ByteAccount::Charge::Taken);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], int(i) == c.evicted ? 1 : 0) << c.name << ": holder " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetEviction,
    ::testing::Values(EvictionCase{"within the budget", 1000, {300, 300, 300}, -1},
                      EvictionCase{"largest in the middle", 1000, {200, 700, 200}, 1},
                      EvictionCase{"the charger itself is largest", 1000, {100, 100, 900}, 2},
                      EvictionCase{"no limit", 0, {5000, 9000}, -1}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(BudgetEviction, AHolderEvictedThenFreedLetsTheNextOverrunEvictAgain) {
    BufferBudget budget(100);
    int first = 0, second = 0;
    auto a = std::make_unique<ByteAccount>(budget, 0);
    auto b = std::make_unique<ByteAccount>(budget, 0);
    a->set_evictor([&](std::uint64_t) { ++first; });
    b->set_evictor([&](std::uint64_t) { ++second; });
    ASSERT_EQ(a->charge(80), ByteAccount::Charge::Taken);
    ASSERT_EQ(b->charge(30), ByteAccount::Charge::Taken);
    EXPECT_EQ(first, 1);
    a.reset();  // its consumer torn down
    ASSERT_EQ(b->charge(90), ByteAccount::Charge::Taken);
    EXPECT_EQ(second, 1);
}

TEST(LogThrottle, LogsABurstThenOneRecordPerIntervalWithTheCountLeftOut) {
    LogThrottle flood(3, std::chrono::hours(1));
    int logged = 0;
    for (int i = 0; i < 1000; ++i) logged += flood.admit().log ? 1 : 0;
    EXPECT_EQ(logged, 3);

    LogThrottle throttle(1, std::chrono::milliseconds(20));
    ASSERT_TRUE(throttle.admit().log);
    std::uint64_t left_out = 0;
    LogThrottle::Pass pass;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pass = throttle.admit();
        if (pass.log) break;
        ++left_out;
    }
    ASSERT_TRUE(pass.log);
    EXPECT_GT(left_out, 0u);
    EXPECT_EQ(pass.suppressed, left_out);
}

}  // namespace
}  // namespace nqw::core
