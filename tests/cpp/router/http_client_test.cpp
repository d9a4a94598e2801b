/*
 * Checks three text helpers of the HTTP client against tables of inputs and exact expected
 * strings: status lines, query strings and the repair of bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "router/http_client.hpp"

namespace nqw::router {
namespace {

TEST(HttpClient, StatusTexts) {
    // 299 and 599 have no standard reason phrase, so they show the fallback text, which still
    // keeps the number.
    const std::pair<long, const char*> cases[] = {{200, "200 OK"},
                                                  {404, "404 Not Found"},
                                                  {500, "500 Internal Server Error"},
                                                  {503, "503 Service Unavailable"},
                                                  {299, "299 <unknown status code>"},
                                                  {599, "599 <unknown status code>"}};
    for (auto [code, want] : cases) EXPECT_EQ(status_text(code), want);
}

TEST(HttpClient, FormEncodedQuery) {
    using Q = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* url;
        Q query;
        const char* want;
    };
    // An empty query adds no question mark, and a URL that already has one is extended with "&"
    // instead.
    const Case cases[] = {
        {"https://r/p", {}, "https://r/p"},
        {"https://r/p", {{"expire-sec", "3600"}}, "https://r/p?expire-sec=3600"},
        {"https://r/p", {{"a", "x y"}, {"b&", "1=2"}}, "https://r/p?a=x+y&b%26=1%3D2"},
        {"https://r/p?z=1", {{"a", "b"}}, "https://r/p?z=1&a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_query(c.url, c.query), c.want);
}

TEST(HttpClient, InvalidUtf8IsReplaced) {
    // One U+FFFD (EF BF BD) replaces a whole bad sequence: the three bytes ED A0 80 give one, not
    // three. Literals are split before "b" because a hex escape swallows every hex digit that
    // follows it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},              // truncated at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},  // truncated inside
        {"\xC0\xAF", "\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},      // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

}  // namespace
}  // namespace nqw::router
