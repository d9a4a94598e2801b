// The process-wide collector, alone in its own process: no other collector
// writes the lines looked for here.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "metrics/collector.hpp"
#include "common/log_records.hpp"

namespace nqw::metrics {
namespace {

using nqw::test::logs;
const char* const kStarted = "Background metrics tasks started";

TEST(ProcessCollector, FirstUseFromAHostThreadStartsTheTasksOnEveryRuntime) {
    auto mark = logs().mark();
    ASSERT_FALSE(core::on_runtime_thread());
    ASSERT_FALSE(core::peek_runtime());
    const auto& c = METRICS_COLLECTOR();
    EXPECT_EQ(c.get(), METRICS_COLLECTOR().get());
    EXPECT_EQ(logs().count(mark, kStarted), 1u);
    EXPECT_TRUE(core::peek_runtime());
    core::shutdown_runtime_sync();
    auto restart = logs().mark();
    auto rt = core::get_runtime();
    EXPECT_EQ(logs().count(restart, kStarted), 1u);
}

}  // namespace
}  // namespace nqw::metrics
