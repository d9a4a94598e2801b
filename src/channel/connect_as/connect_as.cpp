/*
 * Decrypts a credential blob sent by a client and overlays the user, host and port it carries on a
 * Guacd connection. run_connect_as checks the settings and framing, fetches the HKDF label, then
 * hands the blob to a helper that reads the gateway's PEM key and decrypts with P-256 ECDH,
 * HKDF-SHA256 and AES-256-GCM. The plaintext JSON is parsed strictly into ConnectAsPayload. User
 * fields go into the Guacd parameter map, while host and port go back in the outcome. Failures
 * travel as Result errors, and buffers holding key material are wiped along the way.
 */
#include "channel/connect_as/connect_as.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "channel/connect_as/credentials_url.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/openssl_handles.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::channel::protocol";
using json = nlohmann::json;

// Reports the oldest queued OpenSSL error and drops the rest, so a later call cannot pick up
// leftovers. The queue is per thread, which is why the public functions that use this clear it on
// entry. The fallback text is used when a call failed without queueing anything.
std::string openssl_error(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

using namespace core::ossl;

const char* json_type(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "bytes";
        case json::value_t::discarded: return "discarded";
        // Signed, unsigned and floating-point values all end up here.
        default: return "number";
    }
}

// Names the JSON type and not the value, so a mistyped password does not reach an error message.
Error type_error(const json& v, std::string_view expected, std::string_view record) {
    return Error{fmt::format("invalid type: {}, expected {} for {}", json_type(v), expected, record)};
}

// Reads a record given as an object (by key, several spellings per field)
// or as an array in field order.
struct FieldSpec {
    // The first spelling is the one quoted in duplicate errors; the others are accepted aliases.
    std::vector<std::string_view> keys;
};

// Returns one pointer per entry of `fields`, in the same order, with nullptr for a field that was
// not given. The pointers refer into `v`, so `v` must outlive the result. Keys that match no
// spelling are ignored.
Result<std::vector<const json*>> gather_fields(const json& v, const std::vector<FieldSpec>& fields,
                                               std::string_view record) {
    std::vector<const json*> out(fields.size(), nullptr);
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                for (auto k : fields[i].keys) {
                    if (it.key() != k) continue;
                    // Two spellings of one field count as a repeat: an object with both
                    // "private_key" and "privatekey" is refused, although its keys differ as JSON.
                    if (out[i])
                        return Error{fmt::format("duplicate field `{}` in {}", fields[i].keys[0], record)};
                    out[i] = &it.value();
                }
            }
        }
        return out;
    }
    if (v.is_array()) {
        // A longer array is an error, but a shorter one is accepted and its missing tail stays
        // nullptr, as if those fields were absent.
        if (v.size() > fields.size())
            return Error{fmt::format("invalid length {}, expected {} with {} elements", v.size(), record,
                                     fields.size())};
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    return type_error(v, record, record);
}

// Absent and explicit null both give an empty optional, so callers cannot tell them apart. An
// empty string is kept as a present value.
Result<std::optional<std::string>> opt_string(const json* v, std::string_view record) {
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return type_error(*v, "a string", record);
    return std::optional<std::string>(v->get<std::string>());
}

// Parses JSON text refusing repeated keys in any object.
Result<json> parse_strict(std::string_view text) {
    // One key set per object that is currently open, innermost last. This lets {"a":{"a":1}} pass
    // while {"a":1,"a":2} is caught, which json::parse alone would accept without complaint.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    std::string dup_key;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) keys.emplace_back();
        else if (ev == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        else if (ev == json::parse_event_t::key && !keys.empty()) {
            std::string k = parsed.get<std::string>();
            // Just the first repeat is remembered. Parsing still runs to the end, so a syntax
            // error further on is reported instead of the duplicate.
            if (!keys.back().insert(k).second && !duplicate) {
                duplicate = true;
                dup_key = k;
            }
        }
        return true;
    };
    json v;
    try {
        v = json::parse(text.begin(), text.end(), cb);
    } catch (const json::parse_error& e) {
        // The library's text quotes the last token it read: decrypted
        // credentials here.
        return Error{fmt::format("invalid JSON at byte {}", e.byte)};
    } catch (const json::exception& e) {
        return Error{fmt::format("invalid JSON (error {})", e.id)};
    }
    if (duplicate) return Error{fmt::format("duplicate field `{}`", dup_key)};
    return v;
}

// Decodes two digits per byte, in either case, and describes a failure in `err`. An empty input
// gives an empty vector, not an error.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s, std::string& err) {
    if (s.size() % 2) {
        err = "Odd number of digits";
        return std::nullopt;
    }
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // The position is a zero-based index into the text: for "0g" the high digit is valid
            // and the low one is not, so it reports 1.
            err = fmt::format("Invalid character at position {}", hi < 0 ? 2 * i : 2 * i + 1);
            // The bytes decoded so far may be part of a private key, and freeing the vector would
            // not clear them.
            OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

// Bytes in front of the ciphertext: a 65-byte uncompressed P-256 point (one prefix byte and two
// 32-byte coordinates) and a 12-byte GCM nonce, 77 in total. The slicing in
// connect_as_decrypt_blob relies on the same split.
constexpr std::size_t kBlobFixed = 65 + 12;

// Big-endian, so 00 00 01 00 reads as 256. The caller must guarantee four readable bytes. Widening
// before the shift keeps a high first byte from overflowing int.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
        // Must come before the move: the assignment can free the old buffer, and its secret bytes
        // would then stay behind in released memory.
        wipe();
        v_ = std::move(o.v_);
    }
    return *this;
}

// Zeroes the contents but keeps the length, so size() is unchanged afterwards. OPENSSL_cleanse is
// used because a plain memset on memory about to be freed may be optimised away.
void SecretBytes::wipe() noexcept {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
}

// Overwrites the characters in place; the string keeps its length and then holds NUL bytes.
void wipe_string(std::string& s) noexcept {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

Result<ConnectAsSettings> ConnectAsSettings::from_json(const json& v) {
    constexpr std::string_view rec = "struct ConnectAsSettings";
    auto f = gather_fields(v, {{{"allow_supply_user"}}, {{"allow_supply_host"}}, {{"gateway_private_key"}}}, rec);
    if (!f) return f.error();
    ConnectAsSettings s;
    // Same order as the first two entries passed to gather_fields, since the index links them.
    bool* flags[] = {&s.allow_supply_user, &s.allow_supply_host};
    for (int i = 0; i < 2; ++i) {
        const json* x = (*f)[i];
        // An absent flag keeps its default, whereas an explicit null is not a boolean and fails
        // below.
        if (!x) continue;
        if (!x->is_boolean()) return type_error(*x, "a boolean", rec);
        *flags[i] = x->get<bool>();
    }
    auto key = opt_string((*f)[2], rec);
    if (!key) return key.error();
    s.gateway_private_key = std::move(*key);
    return s;
}

// Shows whether a gateway key is configured without revealing it, so the text can be logged.
std::string ConnectAsSettings::debug_text() const {
    return fmt::format(
        "ConnectAsSettings {{ allow_supply_user: {}, allow_supply_host: {}, gateway_private_key: {} }}",
        allow_supply_user, allow_supply_host, gateway_private_key ? "Some(\"[redacted]\")" : "None");
}

// Clears the secret fields before their strings are released. Username, public key, domain,
// database and distinguished name are left out. A new secret field has to be added to this list as
// well.
ConnectAsUser::~ConnectAsUser() {
    for (auto* f : {&password, &private_key, &private_key_passphrase, &passphrase, &totp, &session_token})
        if (*f) wipe_string(**f);
}

Result<ConnectAsUser> ConnectAsUser::from_json(const json& v) {
    constexpr std::string_view rec = "struct ConnectAsUser";
    // The order matters twice: it is the field order for the array form, and it must match `slots`
    // below, because index i ties a spelling list to its member.
    static const std::vector<FieldSpec> fields = {
        {{"username"}},
        {{"password"}},
        {{"private_key", "privatekey"}},
        {{"private_key_passphrase", "privatekeypassphrase"}},
        {{"public_key", "publickey"}},
        {{"passphrase"}},
        {{"domain"}},
        {{"connect_database", "connectDatabase", "connectdatabase"}},
        {{"distinguished_name"}},
        {{"totp"}},
        {{"session_token", "sessionToken", "sessiontoken"}},
    };
    auto f = gather_fields(v, fields, rec);
    if (!f) return f.error();
    ConnectAsUser u;
    std::optional<std::string>* slots[] = {&u.username, &u.password, &u.private_key, &u.private_key_passphrase,
                                           &u.public_key, &u.passphrase, &u.domain, &u.connect_database,
                                           &u.distinguished_name, &u.totp, &u.session_token};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto s = opt_string((*f)[i], rec);
        if (!s) return s.error();
        *slots[i] = std::move(*s);
    }
    return u;
}

// The three fields are optional, so an empty object is a valid payload that supplies nothing.
Result<ConnectAsPayload> ConnectAsPayload::from_json(const json& v) {
    constexpr std::string_view rec = "struct ConnectAsPayload";
    auto f = gather_fields(v, {{{"user"}}, {{"host"}}, {{"port"}}}, rec);
    if (!f) return f.error();
    ConnectAsPayload p;
    if (const json* u = (*f)[0]; u && !u->is_null()) {
        auto user = ConnectAsUser::from_json(*u);
        if (!user) return user.error();
        p.user = std::move(*user);
    }
    auto host = opt_string((*f)[1], rec);
    if (!host) return host.error();
    p.host = std::move(*host);
    if (const json* port = (*f)[2]; port && !port->is_null()) {
        // Floating-point numbers such as 22.0 are refused as a type error, even when they are
        // whole.
        if (port->is_number_unsigned() || port->is_number_integer()) {
            auto n = port->get<std::int64_t>();
            // The sign test applies to values stored as signed. A huge unsigned number may turn
            // negative in `n`, but it skips this branch and is caught by the 65535 limit below. So
            // -1 and 70000 both fail, and 0 is accepted.
            if (port->is_number_integer() && !port->is_number_unsigned() && n < 0)
                return Error{fmt::format("invalid value: integer `{}`, expected u16", n)};
            auto un = port->get<std::uint64_t>();
            if (un > 65535) return Error{fmt::format("invalid value: integer `{}`, expected u16", un)};
            p.port = std::uint16_t(un);
        } else {
            return type_error(*port, "u16", rec);
        }
    }
    return p;
}

// Duplicate keys are checked over the whole document first, because once the text has become a
// json value the repeats can no longer be seen.
Result<ConnectAsPayload> ConnectAsPayload::from_text(std::string_view text) {
    auto v = parse_strict(text);
    if (!v) return v.error();
    return from_json(*v);
}

// Fetches the label that both ends must feed into HKDF; a differing label gives a different AES
// key and decryption fails. A wrong length or a non-printable byte is reported by size, without
// quoting the value.
Result<std::string> connect_as_hkdf_info() {
    auto v = config::env_text(kConnectAsHkdfInfoEnv);
    if (!v) return Error{fmt::format("{} is not set (the {}-byte HKDF label shared with the clients)",
                                     kConnectAsHkdfInfoEnv, kConnectAsHkdfInfoSize)};
    const bool printable = std::all_of(v->begin(), v->end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (v->size() != kConnectAsHkdfInfoSize || !printable)
        return Error{fmt::format("{} must be {} printable ASCII bytes (it holds {} bytes{})", kConnectAsHkdfInfoEnv,
                                 kConnectAsHkdfInfoSize, v->size(), printable ? "" : ", not all printable")};
    return std::move(*v);
}

// Extracts the private scalar of an unencrypted PKCS#8 P-256 key as exactly 32 big-endian bytes.
// Only the first PEM block in the text is looked at.
Result<SecretBytes> parse_gateway_private_key_pem(std::string_view pem) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return Error{openssl_error("out of memory")};
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1)
        return Error{openssl_error("no PEM document found")};
    std::unique_ptr<char, void (*)(void*)> name_guard(name, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(void*)> header_guard(header, [](void* p) { OPENSSL_free(p); });
    // The DER bytes contain the private key, so they are zeroed before being freed. This needs the
    // length as well as the pointer, hence the capture.
    auto der_free = [der_len](unsigned char* p) {
        OPENSSL_cleanse(p, std::size_t(der_len));
        OPENSSL_free(p);
    };
    std::unique_ptr<unsigned char, decltype(der_free)> der_guard(der, der_free);
    // The match is exact, so labels such as "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" are
    // refused here.
    if (std::strcmp(name, "PRIVATE KEY") != 0)
        return Error{fmt::format("unexpected PEM label \"{}\", expected \"PRIVATE KEY\"", name)};
    // d2i advances the pointer it is given, so it gets a copy and `der` still marks the start of
    // the allocation for its guard.
    const unsigned char* p = der;
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len));
    if (!p8) return Error{openssl_error("invalid PKCS#8 document")};
    PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) return Error{openssl_error("unsupported PKCS#8 key")};
    char group[64] = {0};
    std::size_t glen = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != "prime256v1")
        return Error{"not a P-256 elliptic-curve key"};
    // A null pointer asks OpenSSL to allocate the number; `bn` then takes ownership.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return Error{openssl_error("private scalar missing")};
    BnPtr bn(raw);
    SecretBytes out(32);
    // Pads on the left with zeros, so a scalar with leading zero bytes still fills all 32.
    if (BN_bn2binpad(bn.get(), out.data(), 32) != 32) return Error{"private scalar too long"};
    return out;
}

// Turns raw key material and ciphertext into a parsed payload. The steps depend on each other in
// order: ECDH gives the shared secret, HKDF turns it into the AES key, and the JSON is read only
// after the GCM tag has been verified.
Result<ConnectAsPayload> decrypt_connect_as_payload(std::span<const std::uint8_t> private_key,
                                                    std::span<const std::uint8_t> client_public_key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::string_view info) {
    ERR_clear_error();
    SecretBytes scalar(32);
    if (private_key.size() < 24 || private_key.size() > 32)
        return Error{fmt::format("Failed to create P256SecretKey from bytes: invalid length {}", private_key.size())};
    // Right-aligns a shorter key so its big-endian value is unchanged: a 30-byte key is copied to
    // offset 2, behind two zero bytes. This relies on the buffer starting out zeroed.
    std::memcpy(scalar.data() + (32 - private_key.size()), private_key.data(), private_key.size());

    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr d(BN_secure_new());
    if (!group || !ctx || !d) return Error{"Failed to create P256SecretKey from bytes: out of memory"};
    // Asks the BIGNUM code to prefer constant-time paths for this secret value.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_bin2bn(scalar.data(), 32, d.get());
    // A usable scalar lies between 1 and the group order minus 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return Error{"Failed to create P256SecretKey from bytes: scalar out of range"};

    PointPtr q(EC_POINT_new(group.get()));
    // Decoding fails for a point that is not on the curve. The point at infinity has a valid
    // encoding of its own, so it needs the separate test.
    if (!q || EC_POINT_oct2point(group.get(), q.get(), client_public_key.data(), client_public_key.size(),
                                 ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), q.get()))
        return Error{fmt::format("Failed to parse client public key using from_sec1_bytes. Input len: {}. Error: {}",
                                 client_public_key.size(), openssl_error("point decompression failed"))};

    // ECDH: X coordinate of d * Q.
    SecretBytes shared(32);
    {
        PointPtr r(EC_POINT_new(group.get()));
        BnPtr x(BN_secure_new());
        // The X coordinate is padded to the full 32 bytes. Dropping leading zeros would change the
        // HKDF input, and the key would occasionally differ from the client's.
        if (!r || !x || EC_POINT_mul(group.get(), r.get(), nullptr, q.get(), d.get(), ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), nullptr, ctx.get()) != 1 ||
            BN_bn2binpad(x.get(), shared.data(), 32) != 32)
            return Error{fmt::format("Failed to parse client public key using from_sec1_bytes. Input len: {}. Error: {}",
                                     client_public_key.size(), openssl_error("key agreement failed"))};
    }

    // HKDF-SHA256 without salt.
    SecretBytes aes_key(32);
    {
        KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
        KdfCtxPtr kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
        char digest[] = "SHA256";
        // Room for digest, key, optional info and the end marker. Another parameter needs a larger
        // array.
        OSSL_PARAM params[4];
        int n = 0;
        // Length 0 makes OpenSSL measure the string itself.
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size());
        if (!info.empty())
            params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                            info.size());
        params[n] = OSSL_PARAM_construct_end();
        if (!kctx || EVP_KDF_derive(kctx.get(), aes_key.data(), aes_key.size(), params) != 1)
            return Error{fmt::format("HKDF expand error: {}", openssl_error("derivation failed"))};
    }
    shared.wipe();

    // AES-256-GCM, tag at the end, no associated data.
    if (ciphertext.size() < 16) return Error{"AES-GCM decryption error: ciphertext shorter than its tag"};
    // The last 16 bytes are the tag: a 48-byte input has 32 bytes of data. An input of exactly 16
    // leaves nothing to decrypt, so the update step is skipped; even if the tag verifies, the
    // empty text then fails as JSON.
    std::size_t body = ciphertext.size() - 16;
    SecretBytes plain(body);
    {
        CipherCtxPtr c(EVP_CIPHER_CTX_new());
        int len = 0, fin = 0;
        // The order is fixed by the GCM interface: choose the cipher, set the nonce length, then
        // load key and nonce, and set the expected tag before the final call. That final call does
        // the verification, so `plain` must not be used until the whole chain has succeeded.
        bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.get(), nullptr, nullptr, aes_key.data(), nonce.data()) == 1 &&
                  (body == 0 || EVP_DecryptUpdate(c.get(), plain.data(), &len, ciphertext.data(), int(body)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                      const_cast<std::uint8_t*>(ciphertext.data() + body)) == 1 &&
                  EVP_DecryptFinal_ex(c.get(), plain.data() + len, &fin) == 1;
        if (!ok) {
            // The reason is folded into one message, and queued OpenSSL errors are dropped so they
            // do not surface in a later call.
            ERR_clear_error();
            return Error{"AES-GCM decryption error: aead::Error (authentication failed)"};
        }
    }
    aes_key.wipe();
    auto payload = ConnectAsPayload::from_text(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!payload) return Error{"Failed to deserialize decrypted JSON payload: " + payload.message()};
    return payload;
}

// Variant for a hex key. The decoded vector is wiped as soon as `key` has been built from it, and
// the other overload checks the length.
Result<ConnectAsPayload> decrypt_connect_as_payload(std::string_view private_key_hex,
                                                    std::span<const std::uint8_t> client_public_key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::string_view info) {
    std::string err;
    auto raw = hex_decode(private_key_hex, err);
    if (!raw) return Error{"Failed to decode gateway private key hex: " + err};
    SecretBytes key(raw->data(), raw->size());
    OPENSSL_cleanse(raw->data(), raw->size());
    return decrypt_connect_as_payload(key.span(), client_public_key, nonce, ciphertext, info);
}

// Besides a Guacd channel and a key, at least one of the two supply flags must be on.
// run_connect_as and its helper dereference the settings and the key without further tests,
// relying on this check.
bool connect_as_enabled(const ConnectAsInput& in) {
    return in.guacd_channel && in.settings &&
           (in.settings->allow_supply_user || in.settings->allow_supply_host) &&
           in.settings->gateway_private_key.has_value();
}

// Overwrites the parameters the client supplied and leaves the others at their configured values.
// An empty string counts as supplied and replaces the existing one.
void apply_connect_as_user(const ConnectAsUser& u, GuacdParams& params) {
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) params[key] = *v;
    };
    put("username", u.username);
    put("password", u.password);
    put("privatekey", u.private_key);
    put("public-key", u.public_key);
    put("passphrase", u.private_key_passphrase);
    // Both passphrases share one parameter, and the later write wins: with "a" as
    // private_key_passphrase and "b" as passphrase, the result is "b". Swapping these lines would
    // reverse that.
    put("passphrase", u.passphrase);
    put("domain", u.domain);
    put("connectdatabase", u.connect_database);
    put("distinguishedname", u.distinguished_name);
    if (u.totp) {
        // A TOTP value that does not parse is skipped silently, and existing TOTP parameters stay
        // as they were.
        if (auto t = parse_totp_uri(*u.totp)) {
            params["totpalgorithm"] = t->algorithm;
            params["totpdigits"] = t->digits;
            params["totpperiod"] = t->period;
            params["totpsecret"] = t->secret;
            wipe_string(t->secret);
        }
    }
    // The URL carries credentials of its own, so it is rewritten to match. The session token has
    // no parameter and takes effect only through this path. Testing for "url" first also keeps
    // params["url"] from inserting an empty entry.
    if ((u.username || u.password || u.connect_database || u.session_token) && params.count("url")) {
        std::optional<SecretBytes> key;
        std::optional<std::string> key_text;
        if (auto it = params.find("norveldb_url_auth_key"); it != params.end()) key_text = it->second;
        // If no key can be decoded, `key` stays empty and the rewrite is called without one.
        if (auto raw = decode_url_auth_key(key_text)) {
            key.emplace(raw->data(), raw->size());
            if (!raw->empty()) OPENSSL_cleanse(raw->data(), raw->size());
        }
        params["url"] = rewrite_credentials_url(params["url"], u.username, u.password, u.connect_database,
                                                u.session_token, key ? std::optional(key->span()) : std::nullopt);
    }
}

namespace {

// Steps after the length checks: the pooled copy of the blob, the gateway
// key and the decryption.
Result<ConnectAsPayload> connect_as_decrypt_blob(const ConnectAsInput& in, std::span<const std::uint8_t> body,
                                      std::string_view info) {
    BytesMut block = in.pool ? in.pool->acquire() : BytesMut(body.size());
    block.clear();
    block.append(body);
    // Returns the block on each exit path, including the early error returns. It must be declared
    // after `block`, so that its destructor runs while the block still exists.
    struct Release {
        const ConnectAsInput& in;
        BytesMut& block;
        ~Release() {
            if (in.pool) in.pool->release(std::move(block));
        }
    } release{in, block};
    auto key = parse_gateway_private_key_pem(*in.settings->gateway_private_key);
    if (!key) {
        NQW_ERROR(kTarget, "Channel({}): Failed to parse gateway private key PKCS#8 PEM: {} (conversation_id: {})",
                  in.channel_id, key.message(), in.conversation_id);
        return Error{"Failed to parse gateway private key PKCS#8 PEM: " + key.message()};
    }
    const auto b = block.span();
    const auto pub = b.subspan(0, 65), nonce = b.subspan(65, 12), ct = b.subspan(kBlobFixed);
    // A caller-provided decrypt function replaces the built-in one and receives the same five
    // arguments.
    auto payload = in.decrypt ? (*in.decrypt)(key->span(), pub, nonce, ct, info)
                              : decrypt_connect_as_payload(key->span(), pub, nonce, ct, info);
    // Placed before the result check so the key is cleared on failure as well as success.
    key->wipe();
    if (!payload) {
        NQW_ERROR(kTarget,
                  "Channel({}): Failed to decrypt or parse ConnectAs payload for target_conn_no {}: {} "
                  "(conversation_id: {})",
                  in.channel_id, in.conn_no, payload.message(), in.conversation_id);
        return Error{"ConnectAs decryption/parsing failed: " + payload.message()};
    }
    return payload;
}

}  // namespace

// Entry point for the bytes that follow the target connection number. With the feature off, or
// with no bytes at all, the given outcome comes back unchanged; a malformed or undecryptable
// payload is an error. `params` is not touched until decryption has succeeded.
Result<ConnectAsOutcome> run_connect_as(const ConnectAsInput& in, std::span<const std::uint8_t> rest,
                                        GuacdParams& params, ConnectAsOutcome outcome) {
    if (!connect_as_enabled(in)) return outcome;
    const auto& cid = in.channel_id;
    const auto& conv = in.conversation_id;
    NQW_DEBUG(kTarget, "Channel({}): Attempting ConnectAs for Guacd target_conn_no {} (conversation_id: {})", cid,
              in.conn_no, conv);
    if (rest.size() < 4) {
        NQW_WARN(kTarget,
                 "Channel({}): ConnectAs payload too short for connect_as_payload_len field (expected {} bytes, "
                 "got {}) for target_conn_no {} (conversation_id: {})",
                 cid, 4, rest.size(), in.conn_no, conv);
        // Zero bytes mean the client sent no ConnectAs data, which is allowed. One to three bytes
        // are a truncated length field and refuse the request.
        if (!rest.empty()) return Error{"ConnectAs payload present but too short for its own length field"};
        NQW_DEBUG(kTarget,
                  "Channel({}): No additional payload for ConnectAs provided after target_conn_no {} "
                  "(conversation_id: {}).",
                  cid, in.conn_no, conv);
        return outcome;
    }
    std::uint64_t len = read_u32(rest.data());
    // The length field covers just the ciphertext with its tag: 48 means 125 bytes must follow the
    // four length bytes. The sum is 64-bit because in 32 bits 0xFFFFFFFF + 77 would wrap to 76 and
    // pass the check. Bytes beyond `need` are ignored.
    std::uint64_t need = len + kBlobFixed;
    std::size_t have = rest.size() - 4;
    if (have < need) {
        NQW_WARN(kTarget,
                 "Channel({}): ConnectAs payload too short for PK, Nonce, and encrypted data (expected {}, got {}) "
                 "for target_conn_no {} (conversation_id: {})",
                 cid, need, have, in.conn_no, conv);
        return Error{"ConnectAs payload too short for PK, Nonce, and encrypted data"};
    }
    auto info = connect_as_hkdf_info();
    if (!info) {
        // exchange returns the previous value, so callers sharing the flag log this configuration
        // fault once. Without a flag it is logged on each attempt. The error is returned either
        // way.
        const bool first = !in.label_fault_logged || !in.label_fault_logged->exchange(true);
        if (first)
            NQW_ERROR(kTarget, "Channel({}): ConnectAs refused: {} (conversation_id: {})", cid, info.message(), conv);
        return Error{"ConnectAs refused: " + info.message()};
    }
    auto payload = connect_as_decrypt_blob(in, rest.subspan(4, std::size_t(need)), info.value());
    if (!payload) return payload.error();
    NQW_INFO(kTarget, "Channel({}): Successfully decrypted ConnectAs payload for target_conn_no {} (conversation_id: {})",
             cid, in.conn_no, conv);
    // Records that a payload was decrypted, not that it changed anything: it is set even if the
    // flags below rule out everything supplied.
    outcome.applied = true;
    if (in.settings->allow_supply_user && payload->user) {
        NQW_DEBUG(kTarget, "Channel({}): Applying ConnectAs user details (conversation_id: {})", cid, conv);
        apply_connect_as_user(*payload->user, params);
    }
    // One flag governs both host and port, but each is optional, so a payload may replace the port
    // and keep the existing host. They are returned in the outcome and not written to `params`.
    if (in.settings->allow_supply_host) {
        if (payload->host) {
            NQW_DEBUG(kTarget, "Channel({}): ConnectAs supplied host: {} (conversation_id: {})", cid, *payload->host,
                      conv);
            outcome.effective_host = payload->host;
        }
        if (payload->port) {
            NQW_DEBUG(kTarget, "Channel({}): ConnectAs supplied port: {} (conversation_id: {})", cid, *payload->port,
                      conv);
            outcome.effective_port = payload->port;
        }
    }
    return outcome;
}

}  // namespace nqw::channel
