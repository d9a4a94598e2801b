#include "drelm_protocol/streaming.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace nqw::proto {
namespace {

using Kind = StreamingParseError::Kind;

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(GuacEncode, EncodersWriteCharacterCounts) {
    EXPECT_EQ(encode_instruction({"size", {"0", "1024", "768"}}).view(), "4.size,1.0,4.1024,3.768;");
    EXPECT_EQ(encode_instruction({"name", {"Zoë"}}).view(), "4.name,3.Zoë;");
    EXPECT_EQ(encode_instruction({"audio", {}}).view(), "5.audio;");
    EXPECT_EQ(encode_instruction({"x", {"", "a"}}).view(), "1.x,0.,1.a;");
    EXPECT_EQ(encode_instruction({"", {}}).view(), "0.;");
    EXPECT_EQ(str(encode_static_instruction("select", {"rdp"})), "6.select,3.rdp;");
    EXPECT_EQ(str(encode_error_instruction("Idle", 512)), "5.error,4.Idle,3.512;");
    EXPECT_EQ(str(encode_error_instruction("über", 0)), "5.error,4.über,1.0;");
    const std::pair<std::uint32_t, const char*> acks[] = {
        {0, "3.ack,1.0,2.OK,1.0;"},
        {12, "3.ack,2.12,2.OK,1.0;"},
        {4294967295u, "3.ack,10.4294967295,2.OK,1.0;"},
    };
    for (auto [n, text] : acks) EXPECT_EQ(encode_ack_ok(n).view(), text);
}

TEST(GuacEncode, EncodedInstructionsPeekAndParseBack) {
    const OwnedInstruction cases[] = {
        {"size", {"0", "1024", "768"}},
        {"blob", {"1", "a,b.c;d", "", "ëñ😀"}},
        {"args", {"VERSION_1_5_0", "hostname", "port", "password", "domain", "security"}},
    };
    for (const auto& c : cases) {
        Bytes enc = encode_instruction(c);
        auto p = peek_instruction(enc.view());
        ASSERT_TRUE(p.ok()) << enc.view();
        EXPECT_EQ(p->length, enc.size());
        EXPECT_EQ(p->opcode, c.opcode);
        EXPECT_EQ(p->args.to_strings(), c.args);
        auto k = peek_instruction_kind(enc.view());
        ASSERT_TRUE(k.ok());
        EXPECT_EQ(k->length, enc.size());
        auto parsed = parse_instruction(enc.view().substr(0, enc.size() - 1));
        ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
        EXPECT_EQ(parsed.value(), c);
    }
}

TEST(GuacPeek, FindsTheFirstInstructionOnly) {
    auto p = peek_instruction("4.name,3.Zoë;5.audio;");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->length, 14u);
    EXPECT_EQ(p->args[0], "Zoë");
    auto s = peek_instruction("4.sync;4.sync;");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->opcode, "sync");
    EXPECT_EQ(s->length, 7u);
    auto lz = peek_instruction("0004.sync,0001.x;");
    ASSERT_TRUE(lz.ok());
    EXPECT_EQ(lz->args[0], "x");
    EXPECT_EQ(lz->length, 17u);
    // More than four arguments move to the heap and keep their order.
    auto many = peek_instruction("1.m,1.a,1.b,1.c,1.d,1.e,1.f;");
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(many->args.to_strings(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

struct PeekCase {
    std::string input;
    Kind peek_kind;
    std::string peek_text;
    Kind kind_kind;
    std::string kind_text;
    friend void PrintTo(const PeekCase& c, std::ostream* os) {
        for (unsigned char ch : c.input) {
            if (ch >= 0x20 && ch < 0x7F) *os << ch;
            else *os << fmt::format("\\x{:02X}", ch);
        }
    }
};

class GuacPeekErrors : public ::testing::TestWithParam<PeekCase> {};

TEST_P(GuacPeekErrors, BothReadersAnswerTheirOwnTexts) {
    const auto& c = GetParam();
    auto p = peek_instruction(c.input);
    ASSERT_FALSE(p.ok()) << c.input;
    EXPECT_EQ(p.error().kind, c.peek_kind) << c.input;
    EXPECT_EQ(p.error().message, c.peek_text) << c.input;
    auto k = peek_instruction_kind(c.input);
    ASSERT_FALSE(k.ok()) << c.input;
    EXPECT_EQ(k.error().kind, c.kind_kind) << c.input;
    EXPECT_EQ(k.error().message, c.kind_text) << c.input;
}

const std::string TERM_ZOE =
    "Expected instruction terminator ';' but found another byte at buffer position 12 (instruction "
    "content was 12 bytes)";
const std::string HINT_TAIL =
    " bytes. Client may be using character count instead of byte count for argument lengths.";

INSTANTIATE_TEST_SUITE_P(
    Table, GuacPeekErrors,
    ::testing::Values(
        PeekCase{"4.sy", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"4.size,1.0", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"4.size,", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"4.size,1.", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"12345", Kind::Incomplete, "", Kind::Incomplete, ""},
        // ";" as the fourth character of a 4-character value: still waiting.
        PeekCase{"4.name,4.Zoë;", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"4.name,3.Z\xC3", Kind::Incomplete, "", Kind::Incomplete, ""},
        PeekCase{"abc;", Kind::InvalidFormat,
                 "Malformed opcode: no length delimiter before instruction end.", Kind::Incomplete,
                 ""},
        PeekCase{"4.size,12;", Kind::InvalidFormat,
                 "Malformed argument: no length delimiter before instruction end.",
                 Kind::Incomplete, ""},
        PeekCase{"1000001.x", Kind::InvalidFormat, "Opcode length not an integer (7 bytes)",
                 Kind::InvalidFormat, "Invalid opcode length"},
        PeekCase{"99999999999999999999.x", Kind::InvalidFormat,
                 "Opcode length not an integer (20 bytes)", Kind::InvalidFormat,
                 "Invalid opcode length"},
        PeekCase{".x;", Kind::InvalidFormat, "Opcode length not an integer (0 bytes)",
                 Kind::InvalidFormat, "Invalid opcode length"},
        PeekCase{"+4.size;", Kind::InvalidFormat, "Opcode length not an integer (2 bytes)",
                 Kind::InvalidFormat, "Invalid opcode length"},
        PeekCase{"\xFF.x;", Kind::InvalidFormat, "Opcode length not an integer (1 bytes)",
                 Kind::InvalidFormat, "Invalid opcode length"},
        PeekCase{"4.size,x.1;", Kind::InvalidFormat, "Argument length not an integer (1 bytes)",
                 Kind::InvalidFormat, "Invalid argument length"},
        PeekCase{"4.name,2.\x80Z;", Kind::Utf8Error, "Invalid UTF-8 start byte", Kind::Utf8Error,
                 "Invalid UTF-8 start byte 0x80 at position 0"},
        PeekCase{"4.name,3.ab\xF8;", Kind::Utf8Error, "Invalid UTF-8 start byte", Kind::Utf8Error,
                 "Invalid UTF-8 start byte 0xF8 at position 2"},
        PeekCase{"4.name,2.ëZo;", Kind::InvalidFormat, TERM_ZOE, Kind::InvalidFormat,
                 TERM_ZOE + ". UTF-8 ISSUE DETECTED: Content has 4 characters but 5" + HINT_TAIL},
        PeekCase{"4.name,1.a,2.ëZo;", Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 16 "
                 "(instruction content was 16 bytes)",
                 Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 16 "
                 "(instruction content was 16 bytes). UTF-8 ISSUE DETECTED: Content "
                 "has 8 characters but 9" +
                     HINT_TAIL},
        PeekCase{"3.abc\xE9", Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 5 "
                 "(instruction content was 5 bytes)",
                 Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 5 "
                 "(instruction content was 5 bytes)"},
        // What a malformed instruction held never shows in its error.
        PeekCase{"6.secret,9.topsecretX;", Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 20 "
                 "(instruction content was 20 bytes)",
                 Kind::InvalidFormat,
                 "Expected instruction terminator ';' but found another byte at buffer position 20 "
                 "(instruction content was 20 bytes)"}));

TEST(GuacPeek, TerminatorErrorAfterCompleteInstructionIsNotReported) {
    // "4.size;" is complete: what follows belongs to the next instruction.
    auto p = peek_instruction("4.size;x");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->length, 7u);
}

TEST(GuacPeek, InvalidSequenceIsCaughtOnlyByTheFullReader) {
    // 0xC3 0x28: a 2-byte start byte followed by no continuation byte.
    auto p = peek_instruction("4.name,2.\xC3(Z;");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().debug_string(), "Utf8Error(\"Invalid UTF-8 sequence at byte position 0\")");
    auto k = peek_instruction_kind("4.name,2.\xC3(Z;");
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->length, 13u);
    auto p2 = peek_instruction("4.name,3.ab\xE2\x82;");
    ASSERT_FALSE(p2.ok());
    EXPECT_EQ(p2.error().message, "Invalid UTF-8 sequence at byte position 2");
    // Overlong and surrogate forms are not characters.
    EXPECT_FALSE(peek_instruction("1.\xE0\x80\x80;").ok());
    EXPECT_FALSE(peek_instruction("1.\xED\xA0\x80;").ok());
}

TEST(GuacPeek, LengthLimitIsInclusive) {
    std::string ok = "1000000." + std::string(1000000, 'a') + ";";
    auto p = peek_instruction(ok);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->opcode.size(), 1000000u);
    auto k = peek_instruction_kind(ok);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->kind, InstructionKind::Other);
}

TEST(GuacPeek, KindsFromOpcode) {
    const std::pair<const char*, InstructionKind> cases[] = {
        {"4.sync;", InstructionKind::Sync},
        {"4.sync,8.12345678;", InstructionKind::Sync},
        {"4.size,1.0,4.1024,3.768;", InstructionKind::Size},
        {"5.error,4.Idle,3.512;", InstructionKind::Close},
        {"10.disconnect;", InstructionKind::Close},
        {"3.img,1.1;", InstructionKind::Other},
        {"0.;", InstructionKind::Other},
        {"4.SIZE;", InstructionKind::Other},
        {"11.disconnectx;", InstructionKind::Other},
    };
    for (auto [text, kind] : cases) {
        auto k = peek_instruction_kind(text);
        ASSERT_TRUE(k.ok()) << text;
        EXPECT_EQ(k->kind, kind) << text;
        EXPECT_EQ(k->length, std::string_view(text).size()) << text;
    }
}

TEST(GuacParse, ValidContent) {
    const std::pair<const char*, OwnedInstruction> cases[] = {
        {"", {"", {}}},
        {"0.", {"", {}}},
        {"+4.size", {"size", {}}},
        {"4.size,1.0,4.1024,3.768", {"size", {"0", "1024", "768"}}},
        {"0004.name,3.Zoë", {"name", {"Zoë"}}},
        {"4.blob,0.,3.;,.", {"blob", {"", ";,."}}},
        {"0.,1.a", {"", {"a"}}},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_instruction(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
        EXPECT_EQ(r.value(), want) << text;
    }
}

TEST(GuacParse, ErrorTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"size", "Invalid instruction format: Malformed opcode: no length delimiter"},
        {"4.size,", "Invalid instruction format: Dangling comma at end of instruction content"},
        {"4.size;1.0",
         "Invalid instruction format: Expected argument separator ',' but found another byte at "
         "content position 6"},
        {"4.size,abc", "Invalid instruction format: Malformed argument: no length delimiter"},
        {".x",
         "Invalid instruction format: Opcode length not an integer: cannot parse integer from "
         "empty string (0 bytes)"},
        {"a.x",
         "Invalid instruction format: Opcode length not an integer: invalid digit found in "
         "string (1 bytes)"},
        {"+.x",
         "Invalid instruction format: Opcode length not an integer: invalid digit found in "
         "string (1 bytes)"},
        {"99999999999999999999.x",
         "Invalid instruction format: Opcode length not an integer: number too large to fit in "
         "target type (20 bytes)"},
        {"4.size,-1.x",
         "Invalid instruction format: Argument length not an integer: invalid digit found in "
         "string (2 bytes)"},
        {"5.size", "Invalid instruction format: Opcode value goes beyond instruction content"},
        {"4.", "Invalid instruction format: Opcode value goes beyond instruction content"},
        {"4.size,3.ab", "Invalid instruction format: Argument value goes beyond instruction content"},
        {"4.size,2.a\xC3", "Invalid instruction format: Argument value goes beyond instruction content"},
        {"2.a\x80", "UTF-8 error in instruction content: Invalid UTF-8 start byte"},
        {"4.size,2.\xC3(", "UTF-8 error in instruction content: Invalid UTF-8 sequence at byte position 0"},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_instruction(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().to_string(), want) << text;
    }
    auto u = parse_instruction("\xFF.x");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().kind, InstructionParseError::Kind::Utf8Error);
    EXPECT_EQ(u.error().to_string().rfind("UTF-8 error in instruction content: UTF-8 conversion error: ", 0), 0u);
}

TEST(GuacDebugForms, MatchTheLoggedShapes) {
    EXPECT_EQ((OwnedInstruction{"select", {"rdp"}}).debug_string(),
              "OwnedInstruction { opcode: \"select\", args: [\"rdp\"] }");
    EXPECT_EQ(StreamingParseError::incomplete().debug_string(), "Incomplete");
    EXPECT_EQ(StreamingParseError::invalid_format("a \"b\"").debug_string(), "InvalidFormat(\"a \\\"b\\\"\")");
    const std::uint8_t b[] = {52, 46, 97};
    EXPECT_EQ(debug_bytes(b), "[52, 46, 97]");
    EXPECT_EQ(debug_quote("a\\b\n"), "\"a\\\\b\\n\"");
}

}  // namespace
}  // namespace nqw::proto
