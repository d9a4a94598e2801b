// The "channel_closed" document: compact, keys in ascending byte order,
// optional members left out.
#include <gtest/gtest.h>

#include "tube/tube.hpp"

namespace nqw::tube {
namespace {

struct JsonCase {
    const char* name;
    ChannelClosedDocument doc;
    const char* want;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class ChannelClosedJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ChannelClosedJson, IsCompactAndOrdered) { EXPECT_EQ(channel_closed_json(GetParam().doc), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelClosedJson,
    ::testing::Values(
        JsonCase{"NoReasonRecorded", {"c", "normal_exit", std::nullopt, true, std::nullopt},
                 R"({"channel_id":"c","outcome":"normal_exit","terminates_tube":true})"},
        JsonCase{"ErrorWithText",
                 {"c", "error: Internal error: x", CloseConnectionReason::GuacdError, false, "guacd said \"no\""},
                 R"({"channel_id":"c","close_reason":{"code":14,"is_critical":true,"is_retryable":false,"name":"GuacdError"},"error_message":"guacd said \"no\"","outcome":"error: Internal error: x","terminates_tube":false})"},
        JsonCase{"TubeClosedHasNoTerminatesMember", {"c", "tube_closed", CloseConnectionReason::AdminClosed, std::nullopt, std::nullopt},
                 R"({"channel_id":"c","close_reason":{"code":12,"is_critical":false,"is_retryable":false,"name":"AdminClosed"},"outcome":"tube_closed"})"},
        // A backend's error text is not always valid UTF-8; the signal still goes.
        JsonCase{"InvalidUtf8IsReplaced", {"c", "normal_exit", std::nullopt, false, std::string("bad \xff byte")},
                 "{\"channel_id\":\"c\",\"error_message\":\"bad \xEF\xBF\xBD byte\",\"outcome\":\"normal_exit\",\"terminates_tube\":false}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::tube
