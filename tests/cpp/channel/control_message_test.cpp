#include "channel/frame/control_message.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nqw::channel {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}

TEST(ControlMessageCodes, TableAcceptsOnlyKnownCodes) {
    for (int code : {1, 2, 101, 102, 103, 104, 301, 302, 303}) {
        auto r = control_message_from_code(std::uint16_t(code));
        ASSERT_TRUE(r.ok()) << code;
        EXPECT_EQ(control_message_code(r.value()), code);
    }
    for (int code : {0, 3, 100, 105, 300, 304, 65535}) {
        auto r = control_message_from_code(std::uint16_t(code));
        ASSERT_FALSE(r.ok()) << code;
        EXPECT_EQ(r.message(), "Unknown control message: " + std::to_string(code));
    }
    EXPECT_STREQ(control_message_name(ControlMessage::SendEOF), "SendEOF");
}

struct CloseCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t conn_no;
    CloseConnectionReason reason;
    std::optional<std::string> message;
    bool short_payload;
};

TEST(CloseConnectionReading, FollowsTheLengthRules) {
    const std::vector<CloseCase> cases = {
        {"empty", {}, 0, CloseConnectionReason::Normal, std::nullopt, true},
        {"three bytes", bytes({0, 0, 7}), 0, CloseConnectionReason::Normal, std::nullopt, true},
        {"conn only", bytes({0, 0, 0, 9}), 9, CloseConnectionReason::Normal, std::nullopt, false},
        {"reason 3 is unknown", bytes({0, 0, 0, 1, 3}), 1, CloseConnectionReason::Unknown, std::nullopt, false},
        {"reason 24 is unknown", bytes({0, 0, 0, 1, 24}), 1, CloseConnectionReason::Unknown, std::nullopt, false},
        {"reason 255 is unknown", bytes({0, 0, 0, 1, 255}), 1, CloseConnectionReason::Unknown, std::nullopt, false},
        {"reason 23 stays", bytes({0, 0, 0, 1, 23}), 1, CloseConnectionReason::SecurityThreat, std::nullopt, false},
        {"seven bytes n=0", bytes({0, 0, 0, 1, 10, 0, 0}), 1, CloseConnectionReason::ConnectionFailed, std::nullopt, false},
        {"eight bytes n=0", bytes({0, 0, 0, 1, 10, 0, 0, 'x'}), 1, CloseConnectionReason::ConnectionFailed, std::string(), false},
        {"n too large", bytes({0, 0, 0, 1, 10, 0, 5, 'a', 'b'}), 1, CloseConnectionReason::ConnectionFailed, std::nullopt, false},
        {"message", bytes({0, 0, 0, 2, 9, 0, 2, 'h', 'i', 'z'}), 2, CloseConnectionReason::ConnectionLost, std::string("hi"), false},
        {"invalid utf8", bytes({0, 0, 0, 2, 9, 0, 2, 0xff, 'a'}), 2, CloseConnectionReason::ConnectionLost, std::string("\xEF\xBF\xBD" "a"), false},
    };
    for (const auto& c : cases) {
        auto r = parse_close_connection(c.data);
        EXPECT_EQ(r.conn_no, c.conn_no) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.short_payload, c.short_payload) << c.name;
    }
}

TEST(CloseConnectionWriting, CutsMessagesAt1024Bytes) {
    BytesMut out;
    write_close_connection(out, 7, CloseConnectionReason::ConnectionFailed, std::string(1500, 'm'));
    ASSERT_EQ(out.size(), 7u + 1024u);
    EXPECT_EQ(out.data()[5], 0x04);
    EXPECT_EQ(out.data()[6], 0x00);
    auto back = parse_close_connection(out.span());
    EXPECT_EQ(back.conn_no, 7u);
    EXPECT_EQ(back.reason, CloseConnectionReason::ConnectionFailed);
    EXPECT_EQ(back.message->size(), 1024u);

    BytesMut plain;
    write_close_connection(plain, 5, CloseConnectionReason::Normal, std::nullopt);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.span().begin(), plain.span().end()), bytes({0, 0, 0, 5, 0}));
}

TEST(Utf8Lossy, KeepsValidAndReplacesBrokenSequences) {
    const std::string valid = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size())), valid);
    const std::uint8_t truncated[] = {'a', 0xE2, 0x82};
    EXPECT_EQ(utf8_lossy(truncated), "a\xEF\xBF\xBD");
    const std::uint8_t surrogate[] = {0xED, 0xA0, 0x80};
    EXPECT_EQ(utf8_lossy(surrogate), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nqw::channel
