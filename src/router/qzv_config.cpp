#include "router/qzv_config.hpp"

#include <fmt/format.h>

#include <asio/ip/address.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/config.hpp"
#include "core/base64.hpp"
#include "router/router_settings.hpp"

namespace nqw::router {

namespace {

bool qzv_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const char* json_type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "number";
    }
}

Result<std::string> text_field(const nlohmann::json& v, const char* name) {
    if (!v.is_string()) return Result<std::string>::err(fmt::format(
        "invalid type: {}, expected a string for field `{}`", json_type_name(v), name));
    return v.get<std::string>();
}

// Letters and digits of any script count; every non-ASCII code point is taken
// as one, which is all the check needs to tell base64 from JSON.
bool looks_like_base64(std::string_view s) {
    if (!(s.size() % 4 == 0 || (!s.empty() && s.back() == '='))) return false;
    for (unsigned char c : s) {
        if (c >= 0x80 || std::isalnum(c) || c == '+' || c == '-' || c == '/' || c == '_' || c == '=') continue;
        return false;
    }
    return true;
}

bool valid_utf8(std::string_view s) {
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (n < 0 || i + n >= s.size()) return false;
        std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (int j = 1; j <= n; ++j) {
            unsigned char cc = s[i + j];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string normalise_scheme(std::string host) {
    if (qzv_starts_with(host, "wss://")) return "https://" + host.substr(6);
    if (qzv_starts_with(host, "ws://")) return "http://" + host.substr(5);
    if (qzv_starts_with(host, "http://") || qzv_starts_with(host, "https://")) return host;
    return "https://" + host;
}

Result<std::string> host_from_config(std::string_view qzv_config) {
    using R = Result<std::string>;
    auto value = read_qzv_json(qzv_config);
    if (!value) return value.error();
    auto config = qzv_config_from_json(value.value());
    if (!config) return R::err("Failed to parse JSON: " + config.message());
    std::string hostname = config->hostname;
    if (hostname == kGovCloudRouterDomain) hostname = std::string(kDefaultRouterDomain);
    return "connect." + hostname;
}

void qzv_wipe_text(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The JSON reader's own messages quote the text around the fault, and the
// text holds the device key: only the position is passed on.
Result<nlohmann::json> parse_qzv_text(std::string_view text) {
    using R = Result<nlohmann::json>;
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return R::err(fmt::format("Failed to parse JSON: invalid JSON at byte {}", e.byte));
    } catch (const nlohmann::json::exception& e) {
        return R::err(fmt::format("Failed to parse JSON: invalid JSON (error {})", e.id));
    }
}

}  // namespace

Result<QzvConfig> qzv_config_from_json(const nlohmann::json& value) {
    using R = Result<QzvConfig>;
    if (value.is_array()) {
        if (value.size() != 2)
            return R::err(fmt::format("invalid length {}, expected struct QzvConfig with 2 elements", value.size()));
        auto id = text_field(value[0], "clientId");
        if (!id) return id.error();
        auto host = text_field(value[1], "hostname");
        if (!host) return host.error();
        return QzvConfig{std::move(id.value()), std::move(host.value())};
    }
    if (!value.is_object())
        return R::err(fmt::format("invalid type: {}, expected struct QzvConfig", json_type_name(value)));
    auto id_it = value.find("clientId");
    if (id_it == value.end()) return R::err("missing field `clientId`");
    auto id = text_field(*id_it, "clientId");
    if (!id) return id.error();
    auto host_it = value.find("hostname");
    if (host_it == value.end()) return R::err("missing field `hostname`");
    auto host = text_field(*host_it, "hostname");
    if (!host) return host.error();
    return QzvConfig{std::move(id.value()), std::move(host.value())};
}

Result<nlohmann::json> read_qzv_json(std::string_view qzv_config) {
    using R = Result<nlohmann::json>;
    if (!looks_like_base64(qzv_config)) return parse_qzv_text(qzv_config);
    auto bytes = core::decode_base64(qzv_config, core::Base64Alphabet::Standard);
    if (!bytes) return R::err("Failed to decode base64: " + bytes.message());
    std::string text(bytes->begin(), bytes->end());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!valid_utf8(text)) {
        qzv_wipe_text(text);
        return R::err("Failed to convert to UTF-8: invalid utf-8 sequence");
    }
    auto value = parse_qzv_text(text);
    qzv_wipe_text(text);
    return value;
}

Result<QzvConfig> parse_qzv_config(std::string_view text) {
    auto value = read_qzv_json(text);
    if (!value) return value.error();
    return qzv_config_from_json(value.value());
}

Result<std::string> get_router_url(std::string_view qzv_config) {
    std::string host;
    if (qzv_config == kTestModeQzvConfig) {
        host = std::string(kTestRouterHost);
    } else if (auto env = config::env_text("VQEL_ROUTER_HOST")) {
        host = *env;
    } else {
        auto h = host_from_config(qzv_config);
        if (!h) return h;
        host = std::move(h.value());
    }
    return normalise_scheme(std::move(host));
}

bool router_url_allowed(const std::string& url) {
    if (qzv_starts_with(url, "https://")) return true;
    if (!qzv_starts_with(url, "http://")) return false;
    CURLU* h = curl_url();
    if (!h) return false;
    bool loopback = false;
    char* host = nullptr;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string name = host;
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        std::error_code ec;
        auto addr = asio::ip::make_address(name, ec);
        loopback = name == "localhost" || (!ec && addr.is_loopback());
    }
    curl_free(host);
    curl_url_cleanup(h);
    return loopback;
}

}  // namespace nqw::router
