#include "channel/connect_as/credentials_url.hpp"

#include <array>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kCredentialsUrlTarget = "norvel_qel_webrtc::channel::connect_as";
using json = nlohmann::json;

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<std::vector<std::uint8_t>> aes_gcm(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> input) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (!c) return std::nullopt;
    std::size_t body = encrypt ? input.size() : input.size() - 16;
    std::vector<std::uint8_t> out(body + (encrypt ? 16 : 0));
    int len = 0, fin = 0;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    bool ok = init(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              init(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && body)
        ok = (encrypt ? EVP_EncryptUpdate(c.get(), out.data(), &len, input.data(), int(body))
                      : EVP_DecryptUpdate(c.get(), out.data(), &len, input.data(), int(body))) == 1;
    if (ok && encrypt) {
        ok = EVP_EncryptFinal_ex(c.get(), out.data() + len, &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
    } else if (ok) {
        ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(input.data() + body)) ==
                 1 &&
             EVP_DecryptFinal_ex(c.get(), out.data() + len, &fin) == 1;
    }
    if (!ok) {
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

std::string base64_encode(std::span<const std::uint8_t> b, bool url) {
    const char* a = url ? kUrl : kStd;
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += a[v >> 6 & 63];
        out += a[v & 63];
    }
    std::size_t rest = b.size() - i;
    if (rest) {
        std::uint32_t v = std::uint32_t(b[i]) << 16 | (rest == 2 ? std::uint32_t(b[i + 1]) << 8 : 0);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        if (rest == 2) out += a[v >> 6 & 63];
        if (!url) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view t, bool url) {
    const char* a = url ? kUrl : kStd;
    std::array<int, 256> map;
    map.fill(-1);
    for (int i = 0; i < 64; ++i) map[std::uint8_t(a[i])] = i;
    std::size_t pad = 0;
    if (!url) {
        if (t.size() % 4) return std::nullopt;
        while (pad < 2 && !t.empty() && t.back() == '=') {
            t.remove_suffix(1);
            ++pad;
        }
    }
    if (t.size() % 4 == 1) return std::nullopt;
    if (!url && pad && (t.size() + pad) % 4) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(t.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : t) {
        int v = map[std::uint8_t(ch)];
        if (v < 0) return std::nullopt;
        acc = acc << 6 | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    }
    // Canonical: the unused trailing bits are zero.
    if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
    if (!url && pad != (t.size() % 4 == 0 ? 0 : 4 - t.size() % 4)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> in) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out(deflateBound(&z, uLong(in.size())) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    std::size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(n);
    return out;
}

std::optional<std::vector<std::uint8_t>> gunzip_limited(std::span<const std::uint8_t> in, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    int rc = Z_OK;
    std::uint8_t chunk[16384];
    while (rc != Z_STREAM_END) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out.size() > limit) break;
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated stream
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || out.size() > limit) return std::nullopt;
    return out;
}

std::string percent_encode_token(std::string_view t) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : t) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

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
    auto raw = base64_decode(value, true);
    if (!raw || raw->size() <= 12 || key->size() != 32) return std::nullopt;
    std::span<const std::uint8_t> r(*raw);
    if (r.size() - 12 < 16) return std::nullopt;
    auto plain = aes_gcm(false, *key, r.subspan(0, 12), r.subspan(12));
    if (!plain) return std::nullopt;
    SecretBytes guard(plain->data(), plain->size());
    OPENSSL_cleanse(plain->data(), plain->size());
    std::optional<std::vector<std::uint8_t>> inflated;
    std::span<const std::uint8_t> text = guard.span();
    if (text.size() >= 2 && text[0] == 0x1f && text[1] == 0x8b) {
        inflated = gunzip_limited(text, kMaxCredentialsPlaintext);
        if (!inflated) return std::nullopt;
        text = *inflated;
    }
    auto v = json::parse(text.begin(), text.end(), nullptr, false);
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
    replace_all(repaired, "%2B", "+");
    replace_all(repaired, "%2b", "+");
    replace_all(repaired, "%2F", "/");
    replace_all(repaired, "%2f", "/");
    replace_all(repaired, "%3D", "=");
    replace_all(repaired, "%3d", "=");
    json obj;
    bool encrypted = false;
    std::optional<json> plain;
    if (auto raw = base64_decode(repaired, false)) {
        auto v = json::parse(raw->begin(), raw->end(), nullptr, false);
        OPENSSL_cleanse(raw->data(), raw->size());
        if (!v.is_discarded()) plain = std::move(v);
    }
    if (plain) {
        if (!plain->is_object()) return std::string(url);
        obj = std::move(*plain);
    } else {
        auto v = decrypt_credentials_blob(parts->credentials, key);
        if (!v || !v->is_object()) return std::string(url);
        obj = std::move(*v);
        encrypted = true;
    }
    if (username) obj["username"] = *username;
    if (password) obj["password"] = *password;
    if (database) obj["database"] = *database;
    if (session_token) {
        auto it = obj.find("advanced_options");
        if (it != obj.end() && it->is_object() && it->contains("driver") && (*it)["driver"].is_string() &&
            (*it)["driver"].get<std::string>() == "dynamodb") {
            (*it)["session_token"] = *session_token;
        } else {
            NQW_DEBUG(kCredentialsUrlTarget, "ConnectAs session token ignored: NorvelDB credentials blob is not a DynamoDB session");
        }
    }
    std::string text;
    try {
        text = obj.dump();
    } catch (const json::exception&) {
        return std::string(url);
    }
    std::string value;
    if (!encrypted) {
        value = base64_encode(as_bytes(text), false);
        replace_all(value, "+", "%2B");
        replace_all(value, "/", "%2F");
        replace_all(value, "=", "%3D");
    } else {
        if (!key || key->size() != 32) return std::string(url);
        auto gz = gzip_compress(as_bytes(text));
        std::span<const std::uint8_t> plaintext = as_bytes(text);
        if (gz && gz->size() < text.size()) plaintext = *gz;
        std::uint8_t nonce[12];
        if (RAND_bytes(nonce, sizeof nonce) != 1) {
            wipe_string(text);
            return std::string(url);
        }
        auto sealed = aes_gcm(true, *key, nonce, plaintext);
        wipe_string(text);
        if (gz) OPENSSL_cleanse(gz->data(), gz->size());
        if (!sealed) return std::string(url);
        std::vector<std::uint8_t> blob(nonce, nonce + 12);
        blob.insert(blob.end(), sealed->begin(), sealed->end());
        value = base64_encode(blob, true);
    }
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
    std::string out = std::string(base) + "?handoff=" + percent_encode_token(token);
    for (auto& p : others) out += "&" + p;
    return out;
}

}  // namespace nqw::channel
