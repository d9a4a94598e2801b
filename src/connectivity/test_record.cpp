/*
 * Shared helpers that put durations, times and system errors into the form the test records use.
 */
#include "connectivity/test_record.hpp"

#include <ctime>

#include <fmt/format.h>

namespace nqw::connectivity {

std::uint64_t elapsed_ms(Clock::time_point start) {
    auto d = Clock::now() - start;
    // The cast below is to an unsigned type, so a start later than now would become a huge
    // duration.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second
    // -1 plus 750 ms.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The shortest exact group of digits is chosen: 250000000 ns gives ".250", 5000 ns gives
    // ".000005" and 1500 ns gives ".000001500".
    if (nanos % 1000000 == 0) {
        if (nanos != 0) out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
        out += fmt::format(".{:06}", nanos / 1000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string error_text(const std::error_code& ec) {
    // Only this category gets the number; errors of other categories, such as a resolver's, give
    // their message alone.
    if (ec.category() == std::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace nqw::connectivity
