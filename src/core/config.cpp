#include "core/config.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace nqw::config {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool parse_flag(std::string_view s) { return s == "1" || ascii_lower(s) == "true"; }

Duration seconds_to_duration(std::uint64_t secs) {
    auto max = static_cast<std::uint64_t>(kMaxDuration.count());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, max)));
}

Duration millis_to_duration(std::uint64_t ms) {
    std::uint64_t secs = ms / 1000;
    auto max = static_cast<std::uint64_t>(kMaxDuration.count());
    if (secs >= max) return kMaxDuration;
    return std::chrono::seconds(static_cast<std::int64_t>(secs)) +
           std::chrono::nanoseconds(static_cast<std::int64_t>((ms % 1000) * 1'000'000));
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    auto text = env_text(name);
    if (!text) return fallback;
    return parse_u64(*text).value_or(fallback);
}

Duration env_secs(const char* name, std::uint64_t default_secs) {
    return seconds_to_duration(env_u64(name, default_secs));
}

Duration env_millis(const char* name, std::uint64_t default_ms) {
    return millis_to_duration(env_u64(name, default_ms));
}

std::string format_duration(Duration d) {
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits,
                            const char* unit) {
        if (frac == 0) return fmt::format("{}{}", whole, unit);
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    return fmt::format("{}ns", ns);
}

bool include_webrtc_logs() {
    auto v = env_text("NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS");
    return v && parse_flag(*v);
}

Duration router_http_timeout() { return env_secs("NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS", 5); }
Duration ice_disconnected_wait() {
    return env_secs("NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS", 2);
}
Duration tube_creation_timeout() {
    return env_secs("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", 15);
}

std::vector<std::string> connectivity_check_endpoints() {
    if (auto off = env_text("NORVEL_WEBRTC_DISABLE_CONNECTIVITY_CHECK")) {
        auto t = trim(*off);
        if (t == "1" || ascii_lower(t) == "true") return {};
    }
    if (auto list = env_text("NORVEL_WEBRTC_CONNECTIVITY_ENDPOINTS")) {
        std::vector<std::string> out;
        std::string_view rest(*list);
        while (true) {
            auto comma = rest.find(',');
            auto piece = trim(rest.substr(0, comma));
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }
    return {std::begin(kDefaultConnectivityEndpoints), std::end(kDefaultConnectivityEndpoints)};
}

std::uint64_t max_concurrent_creates() {
    return env_u64("NORVEL_GATEWAY_MAX_CONCURRENT_CREATES", 100);
}
Duration disconnect_to_eof_delay() {
    return env_millis("NORVEL_GATEWAY_DISCONNECT_TO_EOF_DELAY_MS", 100);
}
Duration stale_tube_sweep_interval() {
    return env_secs("NORVEL_GATEWAY_STALE_TUBE_SWEEP_INTERVAL_SECS", 300);
}
Duration data_channel_close_timeout() {
    return env_secs("NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", 3);
}
Duration ice_restart_answer_timeout() {
    return env_secs("NORVEL_GATEWAY_ICE_RESTART_ANSWER_TIMEOUT_SECS", 60);
}
Duration channel_shutdown_grace() {
    return env_millis("NORVEL_GATEWAY_CHANNEL_SHUTDOWN_GRACE_MS", 100);
}
Duration peer_connection_close_timeout() {
    return env_secs("NORVEL_GATEWAY_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", 5);
}
Duration channel_task_completion_timeout() {
    return env_secs("NORVEL_GATEWAY_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", 2);
}
Duration router_circuit_breaker_cooldown() {
    return env_secs("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS", 60);
}
Duration spawned_task_completion_timeout() {
    return env_secs("NORVEL_GATEWAY_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS", 2);
}
std::uint64_t router_circuit_breaker_threshold() {
    return env_u64("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD", 3);
}

Duration backend_flush_timeout() {
    return env_millis("NORVEL_GATEWAY_BACKEND_FLUSH_TIMEOUT_MS", 50);
}
std::uint64_t connection_buffer_bytes() { return env_u64(kConnectionBufferBytesEnv, 64ull << 20); }
std::uint64_t buffer_budget_bytes() { return env_u64(kBufferBudgetBytesEnv, 1ull << 30); }
std::uint64_t max_connections_per_channel() { return env_u64(kMaxConnectionsPerChannelEnv, 1024); }
std::uint64_t descriptor_reserve() { return env_u64(kDescriptorReserveEnv, 256); }

std::uint64_t max_flush_failures() { return env_u64("NORVEL_GATEWAY_MAX_FLUSH_FAILURES", 5); }
Duration ice_gather_timeout() { return env_secs("NORVEL_GATEWAY_ICE_GATHER_TIMEOUT_SECS", 30); }
Duration activity_timeout() { return env_secs("NORVEL_GATEWAY_ACTIVITY_TIMEOUT_SECS", 120); }

}  // namespace nqw::config
