/*
 * Builds indented JSON in one string while a stack of levels tracks the open containers. Every
 * value goes through before_value, which either consumes a pending key or places the comma and
 * line break itself, so callers alternate key and value in objects and write bare values in
 * arrays. Strings are escaped and checked for UTF-8 on the way in; the first bad byte is
 * remembered and turns finish into an error.
 */
#include "metrics/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nqw::metrics {

std::string json_number_text(double v) {
    if (!std::isfinite(v)) return "null";
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0.0) return out + "0.0";
    // Shortest round-trip digits d1.d2d3...e±X from the standard library.
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back exactly: 250
    // becomes 2.5e+02, which yields digits 25 and exp10 2.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // value = 0.digits * 10^k
    const int len = static_cast<int>(digits.size());
    // k is where the decimal point falls, counted from before the first digit. For 250 it is 3
    // with two digits, so one zero is appended: 250.0. Plain notation holds up to k = 16; 1e16 has
    // k = 17 and takes the exponent branch.
    const int k = exp10 + 1;
    if (k - len >= 0 && k <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k - len), '0');
        out += ".0";
    } else if (k > 0 && k <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(k));
    } else if (k > -5 && k <= 0) {
        // For 0.05 the digits are 5 and k is -1, so one zero goes between the point and the digit.
        // At k = -5, as for 1e-6, the exponent form takes over.
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(k - 1);
    }
    return out;
}

std::string rfc3339_utc(UtcTime t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds towards the past, so an instant before 1970 still gets a non-negative time of
    // day; a truncating cast could leave it negative.
    auto day = floor<days>(ns);
    year_month_day ymd{sys_days(day)};
    auto in_day = ns - day;
    auto secs = duration_cast<seconds>(in_day);
    auto frac = static_cast<std::uint32_t>((in_day - secs).count());
    auto s = secs.count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  s / 3600, s / 60 % 60, s % 60);
    if (frac != 0) {
        // Picks the shortest group that loses nothing: 500,000,000 ns gives .500, and 1,500,000 ns
        // gives .001500.
        if (frac % 1'000'000 == 0)
            out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0)
            out += fmt::format(".{:06}", frac / 1'000);
        else
            out += fmt::format(".{:09}", frac);
    }
    out += 'Z';
    return out;
}

std::string rfc3339_utc_offset(UtcTime t) {
    std::string out = rfc3339_utc(t);
    out.pop_back();  // the "Z"
    out += "+00:00";
    return out;
}

JsonWriter::JsonWriter() { out_.reserve(128); }

void JsonWriter::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    // key already wrote the comma and indentation, so the value follows on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (!l.empty) out_ += ',';
    l.empty = false;
    newline_indent(levels_.size());
}

void JsonWriter::key(std::string_view name) {
    Level& l = levels_.back();
    if (!l.empty) out_ += ',';
    l.empty = false;
    newline_indent(levels_.size());
    quoted(name);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::begin_object() {
    // Runs before the push so that the comma and indentation belong to the enclosing level.
    before_value();
    out_ += '{';
    levels_.push_back(Level{true});
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{false});
}

void JsonWriter::end_object() {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    // The level is already popped, so the closing brace lines up with the line that opened it; an
    // empty object stays {}.
    if (!empty) newline_indent(levels_.size());
    out_ += '}';
}

void JsonWriter::end_array() {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) newline_indent(levels_.size());
    out_ += ']';
}

void JsonWriter::value(std::string_view text) {
    before_value();
    quoted(text);
}

void JsonWriter::value(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::value(double v) {
    before_value();
    out_ += json_number_text(v);
}

void JsonWriter::value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::value(std::chrono::nanoseconds d) {
    // Clamped before the cast, since a negative count turned unsigned would wrap to a huge one;
    // 1.5 s gives secs 1 and nanos 500000000.
    auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    begin_object();
    field("secs", ns / 1'000'000'000);
    field("nanos", ns % 1'000'000'000);
    end_object();
}

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms, so the
    // overlong test below needs to cover just three and four bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}
}  // namespace

void JsonWriter::quoted(std::string_view text) {
    out_ += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_length(text, i);
            if (n == 0) {
                // Only the first error is kept. Skipping a single byte lets the scan resume at the
                // next possible sequence start; the replacement never reaches the caller, as
                // finish returns the error instead.
                if (!error_) error_ = fmt::format("invalid UTF-8 in text at byte {}", i);
                out_ += "\\ufffd";
                ++i;
                continue;
            }
            out_.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (c < 0x20)
                    out_ += fmt::format("\\u{:04x}", c);
                else
                    out_ += static_cast<char>(c);
        }
        ++i;
    }
    out_ += '"';
}

Result<std::string> JsonWriter::finish() && {
    if (error_) return Error{*error_};
    return std::move(out_);
}

}  // namespace nqw::metrics
