/*
 * Renders a test result as plain text in two stages. First the JSON values are converted into
 * ReportValue views, which drop nulls and keep only the kinds the report can print. Then
 * format_connectivity_report looks up fixed keys through small typed accessors and appends lines
 * to one vector, joined at the end. A missing key and a value of the wrong type look the same to
 * the accessors, so each use supplies a default or skips its part.
 */
#include "connectivity/report_text.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// The report reads maps two levels deep (the result, a test record).
constexpr int kMappingDepth = 2;

// The order here is the order of the printed blocks, since the map itself would yield sorted keys.
// A test whose key is not listed does not appear under the test results.
constexpr const char* kTestKeys[] = {"dns_resolution",   "aws_connectivity",  "tcp_connectivity",
                                     "udp_binding",      "ice_configuration", "webrtc_peer_connection"};
// Settings whose values the report shows; anything else may be a secret.
constexpr const char* kShownSettings[] = {"turn_only", "use_turn"};

// The pointer refers into the map, so it is valid only while the map lives and the entry stays.
// The same holds for texts_of and map_of.
const ReportValue* member(const ReportMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}
std::optional<std::string> text_of(const ReportMap& m, const std::string& key) {
    auto v = member(m, key);
    return v ? v->text : std::nullopt;
}
std::optional<bool> bool_of(const ReportMap& m, const std::string& key) {
    auto v = member(m, key);
    return v ? v->boolean : std::nullopt;
}
std::optional<std::uint64_t> uint_of(const ReportMap& m, const std::string& key) {
    auto v = member(m, key);
    return v ? v->unsigned_integer : std::nullopt;
}
const std::vector<std::string>* texts_of(const ReportMap& m, const std::string& key) {
    auto v = member(m, key);
    return v && v->texts ? &*v->texts : nullptr;
}
const ReportMap* map_of(const ReportMap& m, const std::string& key) {
    auto v = member(m, key);
    return v ? v->mapping.get() : nullptr;
}

// "dns_resolution" -> "Dns Resolution".
std::string display_name(const std::string& key) {
    std::string out = key;
    bool word_start = true;
    // An underscore is turned into a blank first, so the next test sees it as a word break. Only
    // the first character of a word is changed; the others keep their case.
    for (char& c : out) {
        if (c == '_') c = ' ';
        if (c == ' ') {
            word_start = true;
            continue;
        }
        if (word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        word_start = false;
    }
    return out;
}

// A null or empty list prints nothing, not even the title. Empty strings within a list still use
// up a number, so a spacer in fifth place prints as "5. " with no text.
void numbered_block(std::vector<std::string>& lines, const char* title, const std::vector<std::string>* items) {
    if (!items || items->empty()) return;
    lines.emplace_back(title);
    lines.emplace_back(40, '-');
    for (std::size_t i = 0; i < items->size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, (*items)[i]));
    lines.emplace_back();
}
}  // namespace

// Starts with all views empty and fills those that fit the JSON type. Floating-point numbers,
// negative integers and null fill none, so the report treats them like missing values.
ReportValue report_value_of(const json& v, int depth) {
    ReportValue out;
    if (v.is_string()) out.text = v.get<std::string>();
    if (v.is_boolean()) {
        out.boolean = v.get<bool>();
        out.unsigned_integer = v.get<bool>() ? 1 : 0;  // a Python bool is an int
    }
    if (v.is_number_unsigned()) out.unsigned_integer = v.get<std::uint64_t>();
    // JSON built from a signed C++ integer is stored as signed even when positive, so this second
    // path is needed beside the unsigned one. The sign is checked before the cast, which would
    // otherwise turn -1 into a huge count.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
        out.unsigned_integer = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_array()) {
        std::vector<std::string> items;
        bool all_text = true;
        // Null elements are skipped, but one element of another type discards the whole list. An
        // empty array still yields a present, empty list, which differs from no list.
        for (const auto& e : v) {
            if (e.is_null()) continue;
            if (!e.is_string()) {
                all_text = false;
                break;
            }
            items.push_back(e.get<std::string>());
        }
        if (all_text) out.texts = std::move(items);
    }
    // At the depth limit an object keeps an empty mapping. A record's own values start at depth 1,
    // so a test record gets its members at depth 2, and objects inside those are not opened.
    if (v.is_object() && depth < kMappingDepth) {
        auto m = std::make_shared<ReportMap>();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!it->is_null()) m->emplace(it.key(), report_value_of(*it, depth + 1));
        out.mapping = std::move(m);
    }
    return out;
}

ReportMap report_map_of(const std::unordered_map<std::string, json>& record) {
    ReportMap m;
    for (const auto& [k, v] : record)
        if (!v.is_null()) m.emplace(k, report_value_of(v, 1));
    return m;
}

std::string format_connectivity_report(const ReportMap& r) {
    std::vector<std::string> lines;
    const std::string rule80(80, '='), rule40(40, '='), dashes(40, '-');
    lines.push_back(rule80);
    lines.emplace_back("WebRTC Connectivity Test Results");
    lines.push_back(rule80);
    lines.push_back(fmt::format("Server: {}", text_of(r, "server").value_or("unknown")));
    lines.push_back(fmt::format("Test Time: {}", text_of(r, "test_started_at").value_or("unknown")));
    lines.push_back(fmt::format("Timeout: {}s", uint_of(r, "timeout_seconds").value_or(30)));
    lines.emplace_back();

    if (const ReportMap* settings = map_of(r, "settings")) {
        lines.emplace_back("Test Settings:");
        // Text is preferred, then a boolean, printed as true or false. A setting holding any other
        // type is left out without a line.
        for (const char* key : kShownSettings) {
            const ReportValue* v = member(*settings, key);
            if (!v) continue;
            if (v->text) lines.push_back(fmt::format("  {}: {}", key, *v->text));
            else if (v->boolean) lines.push_back(fmt::format("  {}: {}", key, *v->boolean));
        }
        lines.emplace_back();
    }

    lines.emplace_back("Test Results:");
    lines.push_back(dashes);
    for (const char* key : kTestKeys) {
        const ReportMap* test = map_of(r, key);
        if (!test) continue;
        // A record without a boolean verdict prints as FAIL. The error line is added only in that
        // case, so an "error" beside a true verdict is not shown.
        bool pass = bool_of(*test, "success").value_or(false);
        lines.push_back(fmt::format("{} {:<25} ({}ms)", pass ? "PASS" : "FAIL", display_name(key),
                                    uint_of(*test, "duration_ms").value_or(0)));
        lines.push_back(fmt::format("     {}", text_of(*test, "message").value_or("No message")));
        if (!pass)
            if (auto err = text_of(*test, "error")) lines.push_back(fmt::format("     Error: {}", *err));
        lines.emplace_back();
    }

    if (const ReportMap* overall = map_of(r, "overall_result")) {
        lines.push_back(rule40);
        // Without a usable list the headline carries no number and the names are omitted. An empty
        // list with a false verdict gives "0 TESTS FAILED".
        const std::vector<std::string>* failed = overall->empty() ? nullptr : texts_of(*overall, "failed_tests");
        bool passed = bool_of(*overall, "success").value_or(false);
        if (passed) lines.emplace_back("ALL TESTS PASSED");
        else if (failed) lines.push_back(fmt::format("{} TESTS FAILED", failed->size()));
        else lines.emplace_back("TESTS FAILED");
        lines.push_back(fmt::format("Total Duration: {}ms", uint_of(*overall, "total_duration_ms").value_or(0)));
        lines.push_back(fmt::format("Tests Run: {}", uint_of(*overall, "tests_run").value_or(0)));
        if (!passed && failed) lines.push_back(fmt::format("Failed Tests: {}", fmt::join(*failed, ", ")));
        lines.emplace_back();
    }

    numbered_block(lines, "IT Recommendations:", texts_of(r, "recommendations"));
    numbered_block(lines, "Suggested Command Line Tests:", texts_of(r, "suggested_cli_tests"));
    lines.push_back(rule80);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace nqw::connectivity
