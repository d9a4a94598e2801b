/*
 * Writes instructions as LEN.VALUE elements and reads them back, either as views into a buffer or
 * as owned strings. Both peek readers try a fixed seven-byte match first and otherwise share walk,
 * which steps from element to element and hands each value's offsets to a callback.
 * parse_instruction goes through parse_element instead and copies what it finds; its input is a
 * whole instruction, so running short is an error there, while walk reports Incomplete. No state
 * survives a call, so a peek repeated after Incomplete scans again from the first byte.
 */
#include "drelm_protocol/streaming.hpp"

#include <cstring>

#include <fmt/format.h>

namespace nqw::proto {
namespace {

using Span = std::span<const std::uint8_t>;

// A whole sync instruction without arguments. One with arguments, such as "4.sync,1.5;", differs
// at the seventh byte and takes the general path.
constexpr std::uint8_t SYNC[7] = {'4', '.', 's', 'y', 'n', 'c', ';'};

inline std::string_view as_text(Span s) noexcept {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Width a UTF-8 start byte announces; 0 for a byte that cannot start one.
inline unsigned char_width(std::uint8_t b) noexcept {
    if (b < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
    // ASCII characters.
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 0;
}

// True when p[0..w) is one well-formed UTF-8 character of width w (2..4).
inline bool valid_multibyte(const std::uint8_t* p, unsigned w) noexcept {
    // The caller must have w readable bytes at p and must take w from char_width, so b0 is already
    // a legal start byte and only the bytes after it need checking.
    const std::uint8_t b0 = p[0];
    const std::uint8_t b1 = p[1];
    if ((b1 & 0xC0) != 0x80) return false;
    if (w == 2) return true;
    if (w == 3) {
        if (b0 == 0xE0 && b1 < 0xA0) return false;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return false;  // surrogates
        return (p[2] & 0xC0) == 0x80;
    }
    if (b0 == 0xF0 && b1 < 0x90) return false;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
    return (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80;
}

// Offset of the first byte that breaks UTF-8, or npos when `s` is valid.
std::size_t utf8_error_offset(Span s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const unsigned w = char_width(b);
        // The order matters: the bounds test has to pass before valid_multibyte reads ahead. A
        // character cut off by the end counts as broken at its start byte, so 41 C3 gives offset
        // 1.
        if (w == 0 || i + w > s.size() || !valid_multibyte(s.data() + i, w)) return i;
        i += w;
    }
    return std::string_view::npos;
}

inline bool utf8_valid(Span s) noexcept { return utf8_error_offset(s) == std::string_view::npos; }

// All bytes below 0x80: 16 at a time for short values, 64 at a time above.
bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
    // Whole blocks go through the word loop and the remainder through the byte loop below: 70
    // bytes are one block of 64 and 6 single bytes, 20 bytes are one block of 16 and 4 single
    // bytes.
    const std::size_t block = n > 64 ? 64 : 16;
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        std::uint64_t acc = 0;
        for (std::size_t j = 0; j < block; j += 8) {
            // memcpy lets the eight bytes be loaded from any alignment.
            std::uint64_t w;
            std::memcpy(&w, p + i + j, 8);
            acc |= w;
        }
        // OR keeps any high bit seen in the block, so one test covers all its bytes.
        if (acc & 0x8080808080808080ULL) return false;
    }
    std::uint8_t acc = 0;
    for (; i < n; ++i) acc |= p[i];
    return (acc & 0x80) == 0;
}

inline std::size_t count_chars(Span s) noexcept {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes, so C3 A9 counts as one. The result is a
    // true character count only for valid UTF-8, which is not checked here.
    for (std::uint8_t b : s) n += (b & 0xC0) != 0x80;
    return n;
}

inline std::size_t count_chars(std::string_view s) noexcept {
    return count_chars(Span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Parse errors travel to the far end and into logs, and instructions carry
// clipboard text and typed passwords: they name positions and lengths, never
// the bytes themselves.
std::string terminator_error(std::size_t at) {
    return fmt::format(
        "Expected instruction terminator ';' but found another byte at buffer position {} (instruction "
        "content was {} bytes)",
        at, at);
}

// Full checks continuation bytes and spots a ";" that arrives before any length delimiter.
// KindOnly leaves both out and takes each character's width from its start byte.
enum class Mode { Full, KindOnly };

struct ElementLen {
    bool ok = false;
    std::uint32_t value = 0;
};

inline ElementLen read_len(Span digits) noexcept {
    if (digits.empty()) return {};
    std::uint32_t v = 0;
    for (std::uint8_t c : digits) {
        if (c < '0' || c > '9') return {};
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v at 1000000 or less before the next multiplication, so
        // 32 bits cannot overflow however many digits follow. Leading zeros pass: "007" is 7.
        if (v > MAX_ELEMENT_LEN) return {};
    }
    return {true, v};
}

// Walks one instruction; `on_element` sees each value as [start, end).
template <Mode M, class OnElement>
Expected<std::size_t, StreamingParseError> walk(Span buf, OnElement&& on_element) {
    using E = StreamingParseError;
    const std::size_t end = buf.size();
    std::size_t pos = 0;
    bool opcode = true;
    // pos is the start of an element's length on each pass. For "4.size,1.0;" the first value is
    // [2, 6), the comma at 6 moves pos to 7, the second value is [9, 10), and the ";" at 10
    // returns a length of 11.
    for (;;) {
        const void* dotp = pos < end ? std::memchr(buf.data() + pos, '.', end - pos) : nullptr;
        if (!dotp) {
            if constexpr (M == Mode::Full) {
                // With a ";" but no "." from here on, more bytes cannot repair the element, so
                // waiting for them would be pointless.
                if (pos < end && std::memchr(buf.data() + pos, ';', end - pos)) {
                    return E::invalid_format(
                        opcode ? "Malformed opcode: no length delimiter before instruction end."
                               : "Malformed argument: no length delimiter before instruction end.");
                }
            }
            return E::incomplete();
        }
        const std::size_t dot = static_cast<const std::uint8_t*>(dotp) - buf.data();
        // The first "." may lie beyond a ";" or ",". The stray byte then falls inside the length
        // text and read_len refuses it, as with "4;1.x".
        const Span len_text = buf.subspan(pos, dot - pos);
        const ElementLen len = read_len(len_text);
        if (!len.ok) {
            if constexpr (M == Mode::Full) {
                return E::invalid_format(fmt::format("{} length not an integer ({} bytes)",
                                                     opcode ? "Opcode" : "Argument", len_text.size()));
            } else {
                return E::invalid_format(opcode ? "Invalid opcode length" : "Invalid argument length");
            }
        }
        const std::size_t vstart = dot + 1;
        std::size_t vend = vstart;
        // A zero length leaves vend at vstart, so "0.;" yields an empty value and the terminator
        // is looked for right after the dot.
        if (len.value != 0) {
            if (vstart >= end) return E::incomplete();
            // In pure ASCII, characters and bytes agree, so LEN can be added directly. Otherwise
            // the value is stepped through by character: for "1.é;" the one-byte window holds only
            // 0xC3, fails the test, and the loop moves vend by 2.
            if (end - vstart >= len.value && all_ascii(buf.data() + vstart, len.value)) {
                vend = vstart + len.value;
            } else {
                for (std::uint32_t c = 0; c < len.value; ++c) {
                    if (vend >= end) return E::incomplete();
                    const unsigned w = char_width(buf[vend]);
                    if (w == 0) {
                        if constexpr (M == Mode::Full) {
                            return E::utf8("Invalid UTF-8 start byte");
                        } else {
                            return E::utf8(fmt::format("Invalid UTF-8 start byte 0x{:02X} at position {}",
                                                       buf[vend], vend - vstart));
                        }
                    }
                    // A character split by the end of the buffer is not an error, since its
                    // remaining bytes may come with the next read.
                    if (vend + w > end) return E::incomplete();
                    if constexpr (M == Mode::Full) {
                        if (w > 1 && !valid_multibyte(buf.data() + vend, w)) {
                            return E::utf8(fmt::format("Invalid UTF-8 sequence at byte position {}",
                                                       vend - vstart));
                        }
                    }
                    vend += w;
                }
            }
        }
        // Runs before the byte after the value has been looked at, so the callback may see
        // elements of an instruction that then proves incomplete or invalid. Callers must discard
        // what they gathered when walk fails.
        on_element(opcode, len.value, vstart, vend);
        if (vend >= end) return E::incomplete();
        const std::uint8_t next = buf[vend];
        if (next == ';') return vend + 1;
        if (next == ',') {
            if (vend + 1 >= end) return E::incomplete();
            pos = vend + 1;
            opcode = false;
            continue;
        }
        // The buffer starts at the instruction, so vend is both the position of the unexpected
        // byte and the length of the content before it.
        std::string msg = terminator_error(vend);
        if constexpr (M == Mode::KindOnly) {
            const Span content = buf.first(vend);
            // KindOnly has not checked continuation bytes, so the content must be validated before
            // its characters are counted.
            if (utf8_valid(content)) {
                const std::string_view text = as_text(content);
                const auto comma = text.find(',');
                if (comma != std::string_view::npos) {
                    const std::string_view rest = text.substr(comma + 1);
                    const std::size_t chars = count_chars(rest);
                    if (chars < rest.size()) {
                        msg += fmt::format(
                            ". UTF-8 ISSUE DETECTED: Content has {} characters but {} bytes. "
                            "Client may be using character count instead of byte count for "
                            "argument lengths.",
                            chars, rest.size());
                    }
                }
            }
        }
        return E::invalid_format(std::move(msg));
    }
}

// Starts at 1 because zero is still printed as one digit.
inline std::size_t digits_u64(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

void put_decimal(BytesMut& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so nothing is cut off and r.size, the untruncated
    // length, equals the bytes written.
    char tmp[24];
    auto r = fmt::format_to_n(tmp, sizeof tmp, "{}", v);
    out.append(tmp, r.size);
}

void put_decimal(std::vector<std::uint8_t>& out, std::uint64_t v) {
    char tmp[24];
    auto r = fmt::format_to_n(tmp, sizeof tmp, "{}", v);
    out.insert(out.end(), tmp, tmp + r.size);
}

template <class Out>
void put_element(Out& out, std::string_view v) {
    // LEN is in characters, not bytes: "é" becomes "1.é" although its value takes two bytes. The
    // readers advance by character and would miss the separator if this were the byte size.
    put_decimal(out, static_cast<std::uint32_t>(count_chars(v)));
    if constexpr (std::is_same_v<Out, BytesMut>) {
        out.push_back('.');
        out.append(v);
    } else {
        out.push_back('.');
        out.insert(out.end(), v.begin(), v.end());
    }
}

// ---- parse_instruction helpers ----

using ParseOut = Expected<OwnedInstruction, InstructionParseError>;

InstructionParseError parse_invalid(std::string m) {
    return {InstructionParseError::Kind::InvalidFormat, std::move(m)};
}
InstructionParseError parse_utf8(std::string m) {
    return {InstructionParseError::Kind::Utf8Error, std::move(m)};
}

// Unsigned decimal with an optional leading "+"; the reason on failure.
const char* parse_u64(std::string_view s, std::uint64_t& out) noexcept {
    // More lenient than read_len: "+4" is accepted here, and the only upper limit is the 64-bit
    // range. `out` is written only on success.
    if (s.empty()) return "cannot parse integer from empty string";
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty()) return "invalid digit found in string";
    }
    std::uint64_t v = 0;
    // All digits are checked before any arithmetic, so text that is both too long and malformed is
    // reported as an invalid digit, not as too large.
    for (char c : s) {
        if (c < '0' || c > '9') return "invalid digit found in string";
    }
    for (char c : s) {
        const std::uint64_t d = std::uint64_t(c - '0');
        // Tests before multiplying, because v * 10 + d would wrap around silently.
        if (v > (UINT64_MAX - d) / 10) return "number too large to fit in target type";
        v = v * 10 + d;
    }
    out = v;
    return nullptr;
}

// Byte offsets of a value within the content; vend is also where the next separator is expected.
struct ParsedElement {
    std::size_t vstart = 0;
    std::size_t vend = 0;
};

Expected<ParsedElement, InstructionParseError> parse_element(Span c, std::size_t pos, bool opcode) {
    const char* what = opcode ? "Opcode" : "Argument";
    const void* dotp = pos < c.size() ? std::memchr(c.data() + pos, '.', c.size() - pos) : nullptr;
    if (!dotp) {
        return parse_invalid(opcode ? "Malformed opcode: no length delimiter"
                                    : "Malformed argument: no length delimiter");
    }
    const std::size_t dot = static_cast<const std::uint8_t*>(dotp) - c.data();
    const Span len_text = c.subspan(pos, dot - pos);
    // The reported offset counts from the start of the length text, not of the content.
    const std::size_t bad = utf8_error_offset(len_text);
    if (bad != std::string_view::npos) {
        return parse_utf8(fmt::format("UTF-8 conversion error: invalid utf-8 sequence at byte {}",
                                      bad));
    }
    std::uint64_t len = 0;
    if (const char* why = parse_u64(as_text(len_text), len)) {
        return parse_invalid(fmt::format("{} length not an integer: {} ({} bytes)", what, why,
                                         len_text.size()));
    }
    const std::size_t vstart = dot + 1;
    std::size_t vend = vstart;
    if (len == 0) return ParsedElement{vstart, vend};
    const std::string beyond = fmt::format("{} value goes beyond instruction content", what);
    if (vstart >= c.size()) return parse_invalid(beyond);
    // Subtracting from the size avoids the overflow that adding a huge len to vstart could cause.
    // Once this holds, len is no larger than the content, so the cast below loses nothing.
    if (c.size() - vstart >= len && all_ascii(c.data() + vstart, len)) {
        return ParsedElement{vstart, vstart + std::size_t(len)};
    }
    // A huge len does no harm to the running time: each pass consumes at least one byte, and the
    // loop ends with an error when the content runs out.
    for (std::uint64_t n = 0; n < len; ++n) {
        if (vend >= c.size()) return parse_invalid(beyond);
        const unsigned w = char_width(c[vend]);
        if (w == 0) return parse_utf8("Invalid UTF-8 start byte");
        if (vend + w > c.size()) return parse_invalid(beyond);
        if (w > 1 && !valid_multibyte(c.data() + vend, w)) {
            return parse_utf8(fmt::format("Invalid UTF-8 sequence at byte position {}", vend - vstart));
        }
        vend += w;
    }
    return ParsedElement{vstart, vend};
}

}  // namespace

// ---- small types ----

void ArgViews::push_back(std::string_view v) {
    // The first four views go into the array and the fifth, index 4, becomes heap_[0], matching
    // operator[]. Only views are stored, so the viewed text must outlive this object.
    if (size_ < INLINE) inline_[size_] = v;
    else heap_.push_back(v);
    ++size_;
}

std::vector<std::string> ArgViews::to_strings() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.emplace_back((*this)[i]);
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, so bytes from 0x80 up do not compare as below 0x20. They are copied unchanged,
    // which leaves UTF-8 text readable.
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7F) out += fmt::format("\\u{{{:x}}}", ch);
                else out.push_back(char(ch));
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += ']';
    return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += ']';
    return out;
}

std::string OwnedInstruction::debug_string() const {
    // Doubled braces are how the format string prints single ones.
    return fmt::format("OwnedInstruction {{ opcode: {}, args: {} }}", debug_quote(opcode),
                       debug_list(args));
}

std::string StreamingParseError::debug_string() const {
    switch (kind) {
        case Kind::Incomplete: return "Incomplete";
        case Kind::InvalidFormat: return "InvalidFormat(" + debug_quote(message) + ")";
        case Kind::Utf8Error: return "Utf8Error(" + debug_quote(message) + ")";
    }
    // Reached only if kind holds a value outside the enum.
    return "Incomplete";
}

std::string InstructionParseError::to_string() const {
    return kind == Kind::InvalidFormat ? "Invalid instruction format: " + message
                                       : "UTF-8 error in instruction content: " + message;
}

// ---- encoders ----

Bytes encode_instruction(const OwnedInstruction& instruction) {
    // For each argument, 12 extra bytes cover the comma, the dot and up to ten length digits. The
    // opcode's 10 cover its dot, the final ";" and up to eight digits.
    std::size_t reserve = instruction.opcode.size() + 10;
    for (const auto& a : instruction.args) reserve += a.size() + 12;
    BytesMut out(reserve);
    put_element(out, instruction.opcode);
    for (const auto& a : instruction.args) {
        out.push_back(',');
        put_element(out, a);
    }
    out.push_back(';');
    return out.freeze();
}

std::vector<std::uint8_t> encode_static_instruction(std::string_view opcode,
                                                    std::span<const std::string_view> args) {
    std::vector<std::uint8_t> out;
    put_element(out, opcode);
    for (auto a : args) {
        out.push_back(',');
        put_element(out, a);
    }
    out.push_back(';');
    return out;
}

std::vector<std::uint8_t> encode_static_instruction(std::string_view opcode,
                                                    std::initializer_list<std::string_view> args) {
    return encode_static_instruction(opcode, std::span(args.begin(), args.size()));
}

std::vector<std::uint8_t> encode_error_instruction(std::string_view message, std::uint32_t status) {
    // Needs a name because the view passed on points into it until the encoder has copied the
    // digits. Message "oops" with status 7 gives "5.error,4.oops,1.7;".
    const std::string s = std::to_string(status);
    return encode_static_instruction("error", {message, std::string_view(s)});
}

Bytes encode_ack_ok(std::uint32_t stream_index) {
    const std::size_t d = digits_u64(stream_index);
    // The fixed text is 17 bytes: 6 before the index's length, the dot, and 10 after the index.
    // Stream 42 has d = 2 and takes 17 + 2 + 1 = 20 bytes: "3.ack,2.42,2.OK,1.0;".
    BytesMut out(17 + d + digits_u64(d));
    out.append(std::string_view("3.ack,"));
    put_decimal(out, d);
    out.push_back('.');
    put_decimal(out, stream_index);
    out.append(std::string_view(",2.OK,1.0;"));
    return out.freeze();
}

// ---- readers ----

Expected<PeekedInstruction, StreamingParseError> peek_instruction(Span buf) {
    // The size test comes first so that the comparison cannot read past a short buffer.
    if (buf.size() >= 7 && std::memcmp(buf.data(), SYNC, 7) == 0) {
        PeekedInstruction p;
        // This opcode views a literal, whereas the general path below returns views into buf,
        // valid only while the buffer stays in place and unchanged.
        p.opcode = "sync";
        p.length = 7;
        return p;
    }
    PeekedInstruction p;
    auto r = walk<Mode::Full>(buf, [&](bool opcode, std::uint32_t, std::size_t s, std::size_t e) {
        const std::string_view v = as_text(buf.subspan(s, e - s));
        if (opcode) p.opcode = v;
        else p.args.push_back(v);
    });
    if (!r) return r.error();
    p.length = r.value();
    return p;
}

Expected<PeekedKind, StreamingParseError> peek_instruction_kind(Span buf) {
    if (buf.size() >= 7 && std::memcmp(buf.data(), SYNC, 7) == 0) {
        return PeekedKind{7, InstructionKind::Sync};
    }
    InstructionKind kind = InstructionKind::Other;
    auto r = walk<Mode::KindOnly>(
        buf, [&](bool opcode, std::uint32_t len, std::size_t s, std::size_t e) {
            // Arguments are skipped, so one that reads "size" cannot change the kind.
            // "disconnect", at ten characters, is the longest name compared, so longer opcodes
            // stay Other without a comparison.
            if (!opcode || len < 1 || len > 10) return;
            const std::string_view v = as_text(buf.subspan(s, e - s));
            if (v == "size") kind = InstructionKind::Size;
            else if (v == "sync") kind = InstructionKind::Sync;
            else if (v == "error" || v == "disconnect") kind = InstructionKind::Close;
        });
    if (!r) return r.error();
    return PeekedKind{r.value(), kind};
}

ParseOut parse_instruction(Span c) {
    OwnedInstruction out;
    // Empty content gives an empty opcode and no arguments, where parse_element would report a
    // missing length delimiter. "0." gives the same result.
    if (c.empty() || (c.size() == 2 && c[0] == '0' && c[1] == '.')) return out;
    auto op = parse_element(c, 0, true);
    if (!op) return op.error();
    out.opcode.assign(as_text(c.subspan(op->vstart, op->vend - op->vstart)));
    std::size_t pos = op->vend;
    // pos rests just past the last element. In "6.select,3.rdp" it is 8 after the opcode, the
    // argument is parsed from 9, and its end at 14 equals the size and stops the loop.
    while (pos < c.size()) {
        // A ";" left on the content ends up here: "4.sync;" fails at position 6.
        if (c[pos] != ',') {
            return parse_invalid(fmt::format(
                "Expected argument separator ',' but found another byte at content position {}", pos));
        }
        // Caught here to get its own message; parse_element would call it a missing length
        // delimiter.
        if (pos + 1 == c.size()) return parse_invalid("Dangling comma at end of instruction content");
        auto arg = parse_element(c, pos + 1, false);
        if (!arg) return arg.error();
        out.args.emplace_back(as_text(c.subspan(arg->vstart, arg->vend - arg->vstart)));
        pos = arg->vend;
    }
    return out;
}

}  // namespace nqw::proto
