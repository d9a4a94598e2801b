#pragma once
// A streaming JSON writer laid out two spaces per level, with the number,
// string and time forms the metrics documents promise byte for byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "metrics/alerts.hpp"

namespace nqw::metrics {

// Shortest text that reads back to `v`, always with a fraction or an
// exponent: 250.0, 0.05, 1e16, 1.5e-7; "null" for NaN and infinities.
std::string json_number_text(double v);
// RFC 3339 in UTC with "Z"; a fraction of 3, 6 or 9 digits only when the
// instant has one.
std::string rfc3339_utc(UtcTime t);
// The same with the offset written "+00:00", as the host's records carry it.
std::string rfc3339_utc_offset(UtcTime t);

class JsonWriter {
public:
    JsonWriter();

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The member name of the next value; only inside an object.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(std::uint64_t v);
    void value(std::uint32_t v) { value(static_cast<std::uint64_t>(v)); }
    void value(double v);
    void value(bool v);
    void value(UtcTime t) { value(rfc3339_utc(t)); }
    // {"secs": .., "nanos": ..}; a negative duration counts as zero.
    void value(std::chrono::nanoseconds d);
    // null when absent.
    template <class T>
    void value(const std::optional<T>& v) {
        if (v)
            value(*v);
        else
            null();
    }
    void null();

    template <class T>
    void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    // The text, or the first error met (text that is not UTF-8).
    Result<std::string> finish() &&;

private:
    struct Level {
        bool object;
        bool empty = true;
    };
    void before_value();
    void newline_indent(std::size_t depth);
    void quoted(std::string_view text);

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::optional<std::string> error_;
};

}  // namespace nqw::metrics
