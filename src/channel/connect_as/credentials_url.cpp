/*
 * Takes launch URLs apart, merges user details into their credentials value and builds the URLs
 * that replace them. A rewrite splits the URL, reads the value first as base64 JSON and then as an
 * encrypted blob, changes the JSON object, and writes it back in the form it was found in.
 * Encryption and decryption share one AES-GCM helper and one layout: 12-byte nonce, ciphertext,
 * 16-byte tag. A rewrite that cannot be completed returns the input URL, so a half-merged value
 * never gets out.
 */
#include "channel/connect_as/credentials_url.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "core/base64.hpp"
#include "core/gzip.hpp"
#include "core/logger.hpp"
#include "core/percent_encoding.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kCredentialsUrlTarget = "norvel_qel_webrtc::channel::connect_as";
using json = nlohmann::json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not scanned again. `from`
    // must not be empty, or the loop would never end.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Encrypting returns ciphertext followed by the tag; decrypting expects that same layout and
// returns the text only if the tag matches.
std::optional<std::vector<std::uint8_t>> aes_gcm(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> input) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (!c) return std::nullopt;
    // When decrypting, the input must hold at least the 16 tag bytes, or this subtraction wraps
    // around. The caller checks that first: a 28-byte blob leaves 16 bytes here and a body of 0.
    std::size_t body = encrypt ? input.size() : input.size() - 16;
    std::vector<std::uint8_t> out(body + (encrypt ? 16 : 0));
    int len = 0, fin = 0;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    bool ok = init(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              init(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    // An empty body skips the update, and `len` stays 0 for the final call.
    if (ok && body)
        ok = (encrypt ? EVP_EncryptUpdate(c.get(), out.data(), &len, input.data(), int(body))
                      : EVP_DecryptUpdate(c.get(), out.data(), &len, input.data(), int(body))) == 1;
    if (ok && encrypt) {
        ok = EVP_EncryptFinal_ex(c.get(), out.data() + len, &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
    } else if (ok) {
        // The expected tag has to be set before the final call, because that call does the
        // comparison. Until it succeeds, the bytes in `out` are unauthenticated, so a failure
        // wipes them.
        ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(input.data() + body)) ==
                 1 &&
             EVP_DecryptFinal_ex(c.get(), out.data() + len, &fin) == 1;
    }
    if (!ok) {
        // OpenSSL's error queue belongs to the thread; entries left behind could be mistaken for
        // the failure of a later, unrelated call.
        ERR_clear_error();
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::optional<CredentialsUrlParts> split_credentials_url(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    CredentialsUrlParts p;
    p.base = std::string(url.substr(0, q));
    bool found = false;
    std::string_view rest = url.substr(q + 1);
    for (;;) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with("credentials=")) {
            // 12 is the length of "credentials=". A later pair overwrites an earlier one, so
            // "p?credentials=A&x=1&credentials=B" gives "B" with "x=1" as the only other pair.
            p.credentials = std::string(pair.substr(12));
            found = true;
        } else {
            p.others.emplace_back(pair);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (!found) return std::nullopt;
    return p;
}

std::optional<json> decrypt_credentials_blob(std::string_view value, std::optional<std::span<const std::uint8_t>> key) {
    if (!key) return std::nullopt;
    auto raw = core::decode_base64(value, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
    if (!raw || raw->size() <= 12 || key->size() != 32) return std::nullopt;
    std::span<const std::uint8_t> r(*raw);
    if (r.size() - 12 < 16) return std::nullopt;
    auto plain = aes_gcm(false, *key, r.subspan(0, 12), r.subspan(12));
    if (!plain) return std::nullopt;
    // The guard wipes its copy on whichever return is taken below, so the decrypted vector can be
    // cleared at once.
    SecretBytes guard(plain->data(), plain->size());
    OPENSSL_cleanse(plain->data(), plain->size());
    std::optional<std::vector<std::uint8_t>> inflated;
    std::span<const std::uint8_t> text = guard.span();
    // These are the gzip magic bytes. JSON cannot begin with 0x1f, so uncompressed text is not
    // mistaken for gzip and the blob needs no flag.
    if (text.size() >= 2 && text[0] == 0x1f && text[1] == 0x8b) {
        inflated = core::gunzip_limited(text, kMaxCredentialsPlaintext);
        if (!inflated) return std::nullopt;
        text = *inflated;
    }
    auto v = json::parse(text.begin(), text.end(), nullptr, false);
    // `text` may view the inflated buffer, so the wipe has to wait until parsing is done.
    if (inflated) OPENSSL_cleanse(inflated->data(), inflated->size());
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string rewrite_credentials_url(std::string_view url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& database,
                                    const std::optional<std::string>& session_token,
                                    std::optional<std::span<const std::uint8_t>> key) {
    auto parts = split_credentials_url(url);
    if (!parts) return std::string(url);
    std::string repaired = parts->credentials;
    // Restores the three base64 characters that URL escaping changes, in either hex case:
    // "a%2Bb%3D" becomes "a+b=". The repaired copy serves the plain reading; the blob reading
    // below gets the raw value.
    replace_all(repaired, "%2B", "+");
    replace_all(repaired, "%2b", "+");
    replace_all(repaired, "%2F", "/");
    replace_all(repaired, "%2f", "/");
    replace_all(repaired, "%3D", "=");
    replace_all(repaired, "%3d", "=");
    json obj;
    bool encrypted = false;
    std::optional<json> plain;
    if (auto raw = core::decode_base64(repaired, core::Base64Alphabet::Standard)) {
        auto v = json::parse(raw->begin(), raw->end(), nullptr, false);
        OPENSSL_cleanse(raw->data(), raw->size());
        if (!v.is_discarded()) plain = std::move(v);
    }
    if (plain) {
        // Valid JSON that is not an object, such as an array, ends the merge, since assigning by
        // member name would throw on it.
        if (!plain->is_object()) return std::string(url);
        obj = std::move(*plain);
    } else {
        auto v = decrypt_credentials_blob(parts->credentials, key);
        if (!v || !v->is_object()) return std::string(url);
        obj = std::move(*v);
        encrypted = true;
    }
    // An absent detail keeps what the object already had, while an empty string that is present
    // does replace it.
    if (username) obj["username"] = *username;
    if (password) obj["password"] = *password;
    if (database) obj["database"] = *database;
    if (session_token) {
        auto it = obj.find("advanced_options");
        // The type checks come before the reads, because get<std::string>() throws on a value that
        // is not a string.
        if (it != obj.end() && it->is_object() && it->contains("driver") && (*it)["driver"].is_string() &&
            (*it)["driver"].get<std::string>() == "dynamodb") {
            (*it)["session_token"] = *session_token;
        } else {
            NQW_DEBUG(kCredentialsUrlTarget, "ConnectAs session token ignored: NorvelDB credentials blob is not a DynamoDB session");
        }
    }
    std::string text;
    // dump() throws on text that is not valid UTF-8, which a supplied detail may contain.
    try {
        text = obj.dump();
    } catch (const json::exception&) {
        return std::string(url);
    }
    std::string value;
    if (!encrypted) {
        value = core::encode_base64(text, core::Base64Alphabet::Standard, core::Base64Padding::Padded);
        // A bare '+' in a query is often read as a space, so "ab+/=" goes out as "ab%2B%2F%3D".
        // The encrypted branch skips this, because unpadded base64url uses none of these
        // characters.
        replace_all(value, "+", "%2B");
        replace_all(value, "/", "%2F");
        replace_all(value, "=", "%3D");
    } else {
        if (!key || key->size() != 32) return std::string(url);
        auto gz = core::gzip_compress(as_bytes(text));
        std::span<const std::uint8_t> plaintext = as_bytes(text);
        // Compression is kept only when it shortens the text. `plaintext` views either `gz` or
        // `text`, so both must stay intact until the sealing is done.
        if (gz && gz->size() < text.size()) plaintext = *gz;
        std::uint8_t nonce[12];
        // A GCM nonce must not repeat under one key, so each rewrite draws a new one and gives up
        // if it cannot.
        if (RAND_bytes(nonce, sizeof nonce) != 1) {
            wipe_string(text);
            return std::string(url);
        }
        auto sealed = aes_gcm(true, *key, nonce, plaintext);
        wipe_string(text);
        if (gz) OPENSSL_cleanse(gz->data(), gz->size());
        if (!sealed) return std::string(url);
        // For 100 bytes of plaintext the blob is 12 + 100 + 16 = 128 bytes, or 171 base64url
        // characters.
        std::vector<std::uint8_t> blob(nonce, nonce + 12);
        blob.insert(blob.end(), sealed->begin(), sealed->end());
        value = core::encode_base64(blob, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
    }
    // The credentials pair moves to the front: "p?a=1&credentials=C&b=2" becomes
    // "p?credentials=N&a=1&b=2", with N the new value.
    std::string out = parts->base + "?credentials=" + value;
    for (auto& p : parts->others) out += "&" + p;
    return out;
}

std::optional<std::string> handoff_staging_url(std::string_view url) {
    auto s = url.find("://");
    if (s == std::string_view::npos) return std::nullopt;
    auto slash = url.find('/', s + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(url.substr(0, slash)) + "/api/auth/handoff";
}

std::string build_handoff_url(std::string_view base, std::string_view token, const std::vector<std::string>& others) {
    // The token is raw text and needs escaping. The other pairs are still in URL form, and
    // encoding them again would turn "%20" into "%2520".
    std::string out = std::string(base) + "?handoff=" + core::percent_encode(token);
    for (auto& p : others) out += "&" + p;
    return out;
}

}  // namespace nqw::channel
