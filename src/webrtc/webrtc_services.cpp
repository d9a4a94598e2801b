#include "webrtc/webrtc_services.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/logger.hpp"

namespace nqw::webrtc {
namespace {

constexpr const char* kResourceTarget = "norvel_qel_webrtc::resource_manager";

struct LocalBudget {
    std::atomic<std::int64_t> held{0};
};
LocalBudget& budget() {
    static LocalBudget* b = new LocalBudget();
    return *b;
}

class LocalPermit : public IceAgentPermit {
public:
    ~LocalPermit() override {
        auto left = budget().held.fetch_sub(1) - 1;
        NQW_INFO(kResourceTarget, "Released ICE agent permit, remaining: {}", left);
    }
};

Services default_services() {
    Services s;
    s.read_resource_limits = [] { return ResourceLimitsView{}; };
    s.acquire_ice_agent_permit = []() -> Result<std::unique_ptr<IceAgentPermit>> {
        auto limit = static_cast<std::int64_t>(services().read_resource_limits().max_concurrent_ice_agents);
        auto n = budget().held.fetch_add(1) + 1;
        if (n > limit) {
            budget().held.fetch_sub(1);
            return Error{fmt::format("Resource exhausted: {} limit ({}) exceeded", "ice_agents", limit)};
        }
        NQW_DEBUG(kResourceTarget, "Acquired ICE agent permit, total: {}", n);
        return std::unique_ptr<IceAgentPermit>(new LocalPermit());
    };
    s.record_ice_gathering_start = [](const std::string&, double) {};
    s.record_ice_gathering_complete = [](const std::string&, double) {};
    s.unregister_connection = [](const std::string&) {};
    return s;
}

std::mutex g_services_mu;
Services* g_services = nullptr;

}  // namespace

Services& services() {
    std::lock_guard lk(g_services_mu);
    if (!g_services) g_services = new Services(default_services());
    return *g_services;
}

void install_services(Services s) {
    auto d = default_services();
    if (!s.read_resource_limits) s.read_resource_limits = d.read_resource_limits;
    if (!s.acquire_ice_agent_permit) s.acquire_ice_agent_permit = d.acquire_ice_agent_permit;
    if (!s.record_ice_gathering_start) s.record_ice_gathering_start = d.record_ice_gathering_start;
    if (!s.record_ice_gathering_complete) s.record_ice_gathering_complete = d.record_ice_gathering_complete;
    if (!s.unregister_connection) s.unregister_connection = d.unregister_connection;
    std::lock_guard lk(g_services_mu);
    if (!g_services) g_services = new Services();
    *g_services = std::move(s);
}

std::uint64_t monotonic_ms() {
    static const auto base = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - base;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string new_uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

std::optional<std::uint64_t> parse_env_unsigned(const char* text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

std::chrono::seconds peer_connection_close_timeout() {
    auto v = parse_env_unsigned(std::getenv("NORVEL_GATEWAY_PEER_CONNECTION_CLOSE_TIMEOUT_SECS"));
    return std::chrono::seconds(v ? static_cast<long long>(*v) : 5);
}

std::vector<std::string> connectivity_check_endpoints() {
    if (const char* off = std::getenv("NORVEL_WEBRTC_DISABLE_CONNECTIVITY_CHECK")) {
        std::string v(off);
        auto b = v.find_first_not_of(" \t\r\n"), e = v.find_last_not_of(" \t\r\n");
        v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
        std::string lower;
        for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "1" || lower == "true") return {};
    }
    if (const char* list = std::getenv("NORVEL_WEBRTC_CONNECTIVITY_ENDPOINTS")) {
        std::vector<std::string> out;
        std::string_view s(list);
        while (!s.empty()) {
            auto comma = s.find(',');
            std::string item(s.substr(0, comma));
            auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
            if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
            if (comma == std::string_view::npos) break;
            s.remove_prefix(comma + 1);
        }
        return out;
    }
    return {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
}

}  // namespace nqw::webrtc
