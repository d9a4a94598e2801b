#include "channel/connect_as/credentials.hpp"

namespace nqw::channel {

std::optional<TotpParams> parse_totp_uri(std::string_view uri) {
    auto q = uri.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = uri.substr(q + 1);
    std::optional<std::string> secret, algorithm, digits, period;
    while (true) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos) {
            std::string_view k = part.substr(0, eq);
            std::string v(part.substr(eq + 1));
            if (k == "secret") secret = v;
            else if (k == "algorithm") algorithm = v;
            else if (k == "digits") digits = v;
            else if (k == "period") period = v;
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    if (!secret || !algorithm || !digits || !period) return std::nullopt;
    return TotpParams{*algorithm, *digits, *period, *secret};
}

std::optional<std::vector<std::uint8_t>> decode_url_auth_key(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    const std::string& s = *text;
    if (s.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = val(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    }
    // Unused trailing bits must be zero in canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace nqw::channel
