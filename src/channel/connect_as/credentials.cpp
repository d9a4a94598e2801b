/*
 * Turns text supplied by the far end into usable values: the four TOTP fields of a URI query, and
 * the raw key bytes behind a base64url string. The two readers share no state, and each gives
 * nothing rather than a partial result.
 */
#include "channel/connect_as/credentials.hpp"

#include "core/base64.hpp"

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
            // The split is at the first '=', so "secret=AB==" gives "AB=="; a repeated name keeps
            // its last value.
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
    auto key = core::decode_base64(*text, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
    if (!key) return std::nullopt;
    // The key's length is not checked here, so a caller that needs a fixed size must test it.
    return std::move(key).value();
}

}  // namespace nqw::channel
