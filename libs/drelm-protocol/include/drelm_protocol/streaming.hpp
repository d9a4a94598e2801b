#pragma once
// Guacamole instruction text: LEN.VALUE elements joined by "," and ended by
// ";", LEN counting Unicode characters. Encoders, a parser into an owned
// record, and two streaming readers that find the end of the first complete
// instruction of a buffer without copying it. Everything here is pure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"

namespace nqw::proto {

// Largest LEN the streaming readers accept (inclusive).
inline constexpr std::uint32_t MAX_ELEMENT_LEN = 1000000;

// Value or error, for readers whose error is not a plain message.
template <class T, class E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T* operator->() const { return &std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const E& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

struct OwnedInstruction {
    std::string opcode;
    std::vector<std::string> args;

    // OwnedInstruction { opcode: "select", args: ["rdp"] }
    std::string debug_string() const;
    friend bool operator==(const OwnedInstruction&, const OwnedInstruction&) = default;
};

// Argument views with room for four before touching the heap.
class ArgViews {
public:
    void push_back(std::string_view v);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view operator[](std::size_t i) const noexcept {
        return i < INLINE ? inline_[i] : heap_[i - INLINE];
    }
    std::vector<std::string> to_strings() const;

private:
    static constexpr std::size_t INLINE = 4;
    std::array<std::string_view, INLINE> inline_{};
    std::vector<std::string_view> heap_;
    std::size_t size_ = 0;
};

// The first instruction of a buffer, as views into that buffer.
struct PeekedInstruction {
    std::string_view opcode;
    ArgViews args;
    std::size_t length = 0;  // bytes, including the ";"
};

enum class InstructionKind : std::uint8_t { Size, Sync, Close, Other };

struct StreamingParseError {
    enum class Kind : std::uint8_t { Incomplete, InvalidFormat, Utf8Error };
    Kind kind = Kind::Incomplete;
    std::string message;  // empty for Incomplete

    static StreamingParseError incomplete() { return {Kind::Incomplete, {}}; }
    static StreamingParseError invalid_format(std::string m) {
        return {Kind::InvalidFormat, std::move(m)};
    }
    static StreamingParseError utf8(std::string m) { return {Kind::Utf8Error, std::move(m)}; }
    bool is_incomplete() const noexcept { return kind == Kind::Incomplete; }
    // Incomplete, InvalidFormat("..."), Utf8Error("...")
    std::string debug_string() const;
};

struct InstructionParseError {
    enum class Kind : std::uint8_t { InvalidFormat, Utf8Error };
    Kind kind = Kind::InvalidFormat;
    std::string message;
    // "Invalid instruction format: ..." / "UTF-8 error in instruction content: ..."
    std::string to_string() const;
};

struct PeekedKind {
    std::size_t length = 0;  // bytes, including the ";"
    InstructionKind kind = InstructionKind::Other;
};

Bytes encode_instruction(const OwnedInstruction& instruction);
std::vector<std::uint8_t> encode_static_instruction(std::string_view opcode,
                                                    std::span<const std::string_view> args);
std::vector<std::uint8_t> encode_static_instruction(std::string_view opcode,
                                                    std::initializer_list<std::string_view> args);
// "5.error,LEN.message,LEN.status;"
std::vector<std::uint8_t> encode_error_instruction(std::string_view message, std::uint32_t status);
// "3.ack,LEN.stream,2.OK,1.0;"
Bytes encode_ack_ok(std::uint32_t stream_index);

// `content` is one instruction without its terminating ";".
Expected<OwnedInstruction, InstructionParseError> parse_instruction(
    std::span<const std::uint8_t> content);
inline Expected<OwnedInstruction, InstructionParseError> parse_instruction(std::string_view s) {
    return parse_instruction(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// `buf` starts at the first byte of an instruction. Incomplete means: read
// more and call again from the same first byte.
Expected<PeekedInstruction, StreamingParseError> peek_instruction(std::span<const std::uint8_t> buf);
inline Expected<PeekedInstruction, StreamingParseError> peek_instruction(std::string_view s) {
    return peek_instruction(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
Expected<PeekedKind, StreamingParseError> peek_instruction_kind(std::span<const std::uint8_t> buf);
inline Expected<PeekedKind, StreamingParseError> peek_instruction_kind(std::string_view s) {
    return peek_instruction_kind(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Debug forms used in log lines and error texts: "text" with escapes,
// ["a", "b"], and byte lists [52, 46, 97].
std::string debug_quote(std::string_view text);
std::string debug_list(std::span<const std::string> items);
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace nqw::proto
