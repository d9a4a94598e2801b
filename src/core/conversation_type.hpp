#pragma once
// The kinds of conversation a channel carries, and their names.
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace nqw {

enum class ConversationType : std::uint8_t {
    Tunnel = 0,
    Ssh = 1,
    Rdp = 2,
    Vnc = 3,
    Http = 4,
    Kubernetes = 5,
    Telnet = 6,
    Tn3270 = 7,
    Tn5250 = 8,
    Mysql = 9,
    SqlServer = 10,
    Postgresql = 11,
    Oracle = 12,
    Mariadb = 13,
    Mongodb = 14,
    Redis = 15,
    Elasticsearch = 16,
    Clickhouse = 17,
    Dynamodb = 18,
    PythonHandler = 19,
};
inline constexpr int kConversationTypeCount = 20;

std::string_view conversation_type_name(ConversationType t) noexcept;
// Exact, case-sensitive; "postgres" is accepted for Postgresql.
std::optional<ConversationType> conversation_type_from_str(std::string_view s) noexcept;
// The name a database back end expects ("postgres", "mysql" for mariadb).
std::string_view database_type_name(ConversationType t) noexcept;

}  // namespace nqw

template <>
struct fmt::formatter<nqw::ConversationType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(nqw::ConversationType t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(nqw::conversation_type_name(t), ctx);
    }
};
