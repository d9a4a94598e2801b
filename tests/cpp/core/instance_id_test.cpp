#include "core/instance_id.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(InstanceId, FirstWriterWinsEvenWhenEmpty) {
    // The slot is process-wide: this case needs a process of its own (as CTest runs it).
    if (nqw::core::instance_id()) GTEST_SKIP() << "instance id already set in this process";
    // The empty text is a value too.
    EXPECT_TRUE(nqw::core::set_instance_id("").ok());
    auto second = nqw::core::set_instance_id("gateway-7");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "Instance ID already initialized");
    EXPECT_EQ(nqw::core::instance_id(), std::string());
}

TEST(InstanceId, ConcurrentWritersOneWins) {
    bool was_set = nqw::core::instance_id().has_value();
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            if (nqw::core::set_instance_id("id-" + std::to_string(i)).ok()) ++wins;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), was_set ? 0 : 1);
    ASSERT_TRUE(nqw::core::instance_id());
    if (!was_set) {
        EXPECT_EQ(nqw::core::instance_id()->rfind("id-", 0), 0u);
    }
}
