#include "core/debug_optional.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nqw {
namespace {

// Log lines show optional settings in this form; a text is quoted so an
// empty one reads Some("") and not Some().
TEST(DebugOptional, ShowsNoneOrTheValue) {
    EXPECT_EQ(debug_optional(std::optional<std::uint16_t>{}), "None");
    EXPECT_EQ(debug_optional(std::optional<std::uint16_t>{5432}), "Some(5432)");
    EXPECT_EQ(debug_optional(std::optional<std::int32_t>{-3}), "Some(-3)");
    EXPECT_EQ(debug_optional(std::optional<double>{1.5}), "Some(1.5)");
    EXPECT_EQ(debug_optional(std::optional<std::string>{}), "None");
    EXPECT_EQ(debug_optional(std::optional<std::string>{"db.local"}), "Some(\"db.local\")");
    EXPECT_EQ(debug_optional(std::optional<std::string>{""}), "Some(\"\")");
}

}  // namespace
}  // namespace nqw
