#pragma once
// The plain-text report of a connectivity-test result for IT staff. It reads
// a result as the host holds it, tolerating missing keys and values of the
// wrong type, through the five views of a value listed in ReportValue.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nqw::connectivity {

struct ReportValue;
using ReportMap = std::map<std::string, ReportValue>;

// One value seen as each kind the report reads; a view that does not apply
// is empty.
struct ReportValue {
    std::optional<std::string> text;
    std::optional<bool> boolean;
    std::optional<std::uint64_t> unsigned_integer;
    std::optional<std::vector<std::string>> texts;
    std::shared_ptr<const ReportMap> mapping;
};

// A JSON value seen the way the host sees it after the record became
// Python values (null members left out, booleans are also integers).
ReportValue report_value_of(const nlohmann::json& v, int depth = 0);
ReportMap report_map_of(const std::unordered_map<std::string, nlohmann::json>& record);

// Lines joined by "\n", no final line break.
std::string format_connectivity_report(const ReportMap& results);

}  // namespace nqw::connectivity
