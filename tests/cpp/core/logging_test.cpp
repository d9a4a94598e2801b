#include "core/channel_logger.hpp"

#include <gtest/gtest.h>

#include "core/once_guard.hpp"

using namespace nqw::log;

TEST(Logging, PythonLevelTable) {
    struct Case {
        std::int64_t py;
        LevelFilter want;
    };
    const Case cases[] = {{10, LevelFilter::Debug}, {20, LevelFilter::Info},
                          {30, LevelFilter::Warn},  {40, LevelFilter::Error},
                          {50, LevelFilter::Error}, {15, LevelFilter::Trace},
                          {0, LevelFilter::Trace},  {-5, LevelFilter::Trace},
                          {60, LevelFilter::Trace}, {25, LevelFilter::Trace}};
    for (const auto& c : cases) EXPECT_EQ(filter_from_python_level(c.py), c.want) << c.py;
    EXPECT_EQ(python_level_of(Level::Error), 40);
    EXPECT_EQ(python_level_of(Level::Warn), 30);
    EXPECT_EQ(python_level_of(Level::Info), 20);
    EXPECT_EQ(python_level_of(Level::Debug), 10);
    EXPECT_EQ(python_level_of(Level::Trace), 10);
}

TEST(Logging, LoggerNames) {
    EXPECT_EQ(python_logger_name("norvel_qel_webrtc::channel::core"),
              "norvel_qel_webrtc.channel.core");
    EXPECT_EQ(python_logger_name("plain"), "plain");
    EXPECT_EQ(python_logger_name("a:b:::c"), "a:b.:c");
}

TEST(Logging, ChannelLoggerFiltersAndDiscards) {
    auto [tx, rx] = nqw::core::make_queue<LogMessage>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    ChannelLogger logger(tx, LevelFilter::Info, alive);
    EXPECT_TRUE(logger.enabled(Level::Error));
    EXPECT_TRUE(logger.enabled(Level::Info));
    EXPECT_FALSE(logger.enabled(Level::Debug));
    logger.log({Level::Debug, "t", "dropped", std::nullopt, std::nullopt});
    logger.log({Level::Warn, "t", "kept", std::string("f.cpp"), 7u});
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "kept");
    EXPECT_EQ(got->line, 7u);
    EXPECT_FALSE(rx.try_recv());
    alive->store(false);  // nobody drains: discard instead of piling up
    logger.log({Level::Error, "t", "no consumer", std::nullopt, std::nullopt});
    EXPECT_FALSE(rx.try_recv());
    alive->store(true);
    rx.close();
    logger.log({Level::Error, "t", "closed", std::nullopt, std::nullopt});  // silently dropped

    ChannelLogger off(tx, LevelFilter::Off, alive);
    EXPECT_FALSE(off.enabled(Level::Error));
}

TEST(OnceGuard, FailureIsSticky) {
    nqw::core::OnceGuard g;
    int runs = 0;
    EXPECT_THROW(g.run([&] {
        ++runs;
        throw std::runtime_error("refused");
    }),
                 std::runtime_error);
    EXPECT_THROW(g.run([&] { ++runs; }), std::runtime_error);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(g.state(), nqw::core::OnceGuard::State::Failed);

    nqw::core::OnceGuard ok;
    ok.run([&] { ++runs; });
    ok.run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}
