#include "router/base64.hpp"

#include <string>

#include <openssl/crypto.h>

namespace nqw::router {

Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto url = core::decode_base64(padded, core::Base64Alphabet::UrlSafe);
    auto out = url ? std::move(url) : core::decode_base64(padded, core::Base64Alphabet::Standard);
    OPENSSL_cleanse(padded.data(), padded.size());
    return out;
}

}  // namespace nqw::router
