#include "core/conversation_type.hpp"

#include <array>

namespace nqw {

namespace {
constexpr std::array<std::string_view, kConversationTypeCount> kNames = {
    "tunnel",  "ssh",        "rdp",      "vnc",           "http",       "kubernetes", "telnet",
    "tn3270",  "tn5250",     "mysql",    "sql-server",    "postgresql", "oracle",     "mariadb",
    "mongodb", "redis",      "elasticsearch", "clickhouse", "dynamodb", "python_handler"};
}  // namespace

std::string_view conversation_type_name(ConversationType t) noexcept {
    auto i = static_cast<std::size_t>(t);
    return i < kNames.size() ? kNames[i] : "tunnel";
}

std::optional<ConversationType> conversation_type_from_str(std::string_view s) noexcept {
    if (s == "postgres") return ConversationType::Postgresql;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == s) return static_cast<ConversationType>(i);
    return std::nullopt;
}

std::string_view database_type_name(ConversationType t) noexcept {
    if (t == ConversationType::Postgresql) return "postgres";
    if (t == ConversationType::Mariadb) return "mysql";
    return conversation_type_name(t);
}

}  // namespace nqw
