/*
 * Answers a router challenge with an ECDSA P-256 signature made from the configuration's private
 * key. Control runs from the configuration text to a SigningIdentity, then through base64 and
 * PKCS#8 decoding to a DeviceKey, whose DER signature leaves as base64url text. The nonce is
 * derived from the key and the digest, so equal inputs give equal signatures. Key material travels
 * in SecretBytes or in stack arrays that are cleansed after use, so a new step that copies it
 * needs its own wipe.
 */
#include "router/device_key.hpp"

#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/logger.hpp"
#include "core/openssl_handles.hpp"
#include "router/base64.hpp"
#include "router/qzv_config.hpp"
#include "router/router_settings.hpp"

namespace nqw::router {

namespace {

using namespace core::ossl;

// Call this right after the failing OpenSSL call: it reports the oldest entry in the thread's
// error queue and drops the rest, so a later failure is not blamed on leftovers. With an empty
// queue the text is `what` alone.
std::string openssl_error(const char* what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// HMAC-SHA256 over the concatenation of `parts`; the scratch copy is wiped.
void hmac(const std::uint8_t (&key)[32], std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts,
          std::uint8_t (&out)[32]) {
    // The size fits the longest input used here, V, one separator byte, x and h: 97 bytes. Nothing
    // checks the bound in the loop, so a longer list of parts needs a larger buffer.
    std::uint8_t buf[32 + 1 + 32 + 32];
    std::size_t n = 0;
    for (auto [p, len] : parts) {
        std::memcpy(buf + n, p, len);
        n += len;
    }
    unsigned int out_len = 0;
    // Since the parts were copied first, `out` may be the same array as one of them or as the key;
    // the generator relies on this when it updates K and V in place.
    HMAC(EVP_sha256(), key, 32, buf, n, out, &out_len);
    OPENSSL_cleanse(buf, sizeof buf);
}

// RFC 6979 section 3.2 for qlen = hlen = 256: the nonce generator state.
class NonceGenerator {
public:
    // Seeds K and V from the private scalar x and the reduced digest h. The order of the four HMAC
    // steps and the separators 0x00 and 0x01 are fixed by the RFC; changing them gives other
    // nonces and so other signatures.
    NonceGenerator(const std::uint8_t (&x)[32], const std::uint8_t (&h)[32]) {
        std::memset(v_, 0x01, 32);
        std::memset(k_, 0x00, 32);
        const std::uint8_t zero = 0x00, one = 0x01;
        hmac(k_, {{v_, 32}, {&zero, 1}, {x, 32}, {h, 32}}, k_);
        hmac(k_, {{v_, 32}}, v_);
        hmac(k_, {{v_, 32}, {&one, 1}, {x, 32}, {h, 32}}, k_);
        hmac(k_, {{v_, 32}}, v_);
    }
    ~NonceGenerator() {
        OPENSSL_cleanse(v_, sizeof v_);
        OPENSSL_cleanse(k_, sizeof k_);
    }
    // The next candidate T (step h.2); after a rejected one, step h.3 first.
    void next(std::uint8_t (&t)[32]) {
        // A second call means that the last candidate was refused, so K and V are renewed before
        // another is drawn. The first call skips this, because the constructor has just prepared
        // them.
        if (started_) {
            const std::uint8_t zero = 0x00;
            hmac(k_, {{v_, 32}, {&zero, 1}}, k_);
            hmac(k_, {{v_, 32}}, v_);
        }
        started_ = true;
        hmac(k_, {{v_, 32}}, v_);
        std::memcpy(t, v_, 32);
    }

private:
    std::uint8_t v_[32];
    std::uint8_t k_[32];
    bool started_ = false;
};

// Appends one DER INTEGER: tag, length, then the shortest big-endian form. The scan stops at index
// 31, so zero still keeps one byte. The value 5 becomes 02 01 05.
void put_der_integer(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 32>& v) {
    std::size_t i = 0;
    while (i < 31 && v[i] == 0) ++i;
    // DER integers are signed, so a leading byte of 0x80 or more needs a zero before it to stay
    // positive. A full 32-byte value starting with 0x80 therefore gets length 33.
    bool pad = v[i] & 0x80;
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(32 - i + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

}  // namespace

// Takes the vector by value; callers move into it so that the buffer changes hands and no second,
// unwiped copy of the secret remains.
SecretBytes::SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
SecretBytes::~SecretBytes() { wipe(); }
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old buffer has to be cleansed before the assignment, which would otherwise free it
        // with the secret still in it.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}
// Cleansing comes before clear(), which by itself leaves the bytes in memory; OPENSSL_cleanse is
// used because a plain memset may be optimised away. Repeated calls are harmless, as an empty
// holder is skipped.
void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void wipe_text(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Draws nonces until one yields nonzero r and s, and returns both as 32-byte big-endian values.
// The caller keeps ownership of `scalar` and wipes it.
Result<EcdsaSignature> sign_p256_sha256_digest(const std::uint8_t (&scalar)[32], const std::uint8_t (&digest)[32]) {
    using R = Result<EcdsaSignature>;
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtxPtr ctx(BN_CTX_secure_new());
    if (!group || !ctx) return R::err(openssl_error("Failed to set up P-256"));
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    BnPtr d(BN_secure_new()), e(BN_new()), k(BN_secure_new()), kinv(BN_secure_new()), r(BN_new()), s(BN_secure_new()),
        x(BN_new()), tmp(BN_secure_new());
    PointPtr point(EC_POINT_new(group.get()));
    if (!d || !e || !k || !kinv || !r || !s || !x || !tmp || !point) return R::err(openssl_error("Out of memory"));
    // The flag asks BIGNUM routines that support it, such as the modular inverse, for their
    // constant-time paths, so that timing reveals less about the key and the nonce.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    BN_bin2bn(scalar, 32, d.get());
    // A valid scalar lies in 1 to q-1; zero or anything from q upwards is refused before a nonce
    // is derived.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return R::err("Private key scalar out of range");
    // bits2int(h) = h for a 256-bit digest; bits2octets(h) = (h mod q) as 32 bytes.
    BN_bin2bn(digest, 32, e.get());
    // One subtraction is enough for the reduction: q is above 2^255, so a 256-bit digest is below
    // 2q.
    if (BN_cmp(e.get(), order) >= 0) BN_sub(e.get(), e.get(), order);
    std::uint8_t h_octets[32];
    BN_bn2binpad(e.get(), h_octets, 32);
    NonceGenerator nonces(scalar, h_octets);
    OPENSSL_cleanse(h_octets, sizeof h_octets);
    // A P-256 candidate is out of range with a chance of about 2^-32, so a second pass is already
    // rare; the limit merely keeps the loop finite.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint8_t t[32];
        nonces.next(t);
        BN_bin2bn(t, 32, k.get());
        OPENSSL_cleanse(t, sizeof t);
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0) continue;
        // Computes the point kG and takes r as its x coordinate mod q. The reduction matters
        // because x is bounded by the field prime, which is larger than q.
        if (!EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get()) ||
            !BN_nnmod(r.get(), x.get(), order, ctx.get()))
            return R::err(openssl_error("Failed to compute signature"));
        if (BN_is_zero(r.get())) continue;
        // s = k^-1 (e + r d) mod q
        if (!BN_mod_inverse(kinv.get(), k.get(), order, ctx.get()) ||
            !BN_mod_mul(tmp.get(), r.get(), d.get(), order, ctx.get()) ||
            !BN_mod_add(tmp.get(), tmp.get(), e.get(), order, ctx.get()) ||
            !BN_mod_mul(s.get(), kinv.get(), tmp.get(), order, ctx.get()))
            return R::err(openssl_error("Failed to compute signature"));
        // Verification inverts s, so zero cannot be used; the next candidate is tried, as for a
        // zero r.
        if (BN_is_zero(s.get())) continue;
        EcdsaSignature sig;
        // Padding to 32 bytes keeps leading zeros, so the arrays have a fixed width whatever the
        // size of the number.
        BN_bn2binpad(r.get(), sig.r.data(), 32);
        BN_bn2binpad(s.get(), sig.s.data(), 32);
        return sig;
    }
    return R::err("Failed to find a usable nonce");
}

std::vector<std::uint8_t> encode_signature_der(const EcdsaSignature& sig) {
    std::vector<std::uint8_t> body;
    put_der_integer(body, sig.r);
    put_der_integer(body, sig.s);
    // One length byte is enough: two integers of at most 2 + 33 bytes make a body of at most 70,
    // below the 128 where DER switches to the long form.
    std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Result<DeviceKey> DeviceKey::from_pkcs8_der(const SecretBytes& der) {
    using R = Result<DeviceKey>;
    // The parser advances the pointer it is given, hence a local copy.
    const unsigned char* p = der.data();
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8) return R::err(openssl_error("Failed to parse PKCS#8 private key"));
    PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
    if (!pkey) return R::err(openssl_error("Failed to load private key"));
    char group[64] = {};
    std::size_t group_len = 0;
    // The signing code has the curve and the 32-byte width built in, so other key types and curves
    // are turned away here.
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC ||
        !EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, &group_len) ||
        std::string_view(group, group_len) != "prime256v1")
        return R::err("Private key is not a P-256 EC key");
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw))
        return R::err(openssl_error("Failed to read private key"));
    // OpenSSL allocated the number because `raw` was null, so it is owned from here on.
    BnPtr priv(raw);
    std::vector<std::uint8_t> scalar(32);
    // A short scalar is left-padded with zeros; one that needs more than 32 bytes makes the call
    // fail.
    if (BN_bn2binpad(priv.get(), scalar.data(), 32) != 32) return R::err("Private key scalar out of range");
    DeviceKey key;
    key.scalar_ = SecretBytes(std::move(scalar));
    return key;
}

// Requires a key made by from_pkcs8_der, since 32 bytes are read from scalar_ without a check. The
// stack copy gives the array type that the signer takes and is wiped before the result is
// examined.
Result<std::vector<std::uint8_t>> DeviceKey::sign(const std::uint8_t* message, std::size_t size) const {
    std::uint8_t digest[32];
    SHA256(message, size, digest);
    std::uint8_t scalar[32];
    std::memcpy(scalar, scalar_.data(), 32);
    auto sig = sign_p256_sha256_digest(scalar, digest);
    OPENSSL_cleanse(scalar, sizeof scalar);
    if (!sig) return sig.error();
    return encode_signature_der(sig.value());
}

// Failures are recorded in the identity instead of being returned, so the caller can go on until a
// signature is needed. A missing or mistyped key ends the read before clientId is looked at.
SigningIdentity read_signing_identity(nlohmann::json& config) {
    SigningIdentity id;
    auto key_it = config.is_object() ? config.find("privateKey") : config.end();
    if (!config.is_object() || key_it == config.end()) {
        id.error = Status::err("VRouter Error: Private key not found in config");
        return id;
    }
    if (!key_it->is_string()) {
        id.error = Status::err("Private key not found or not a string");
        return id;
    }
    // The key text moves into the holder; the parsed copy is wiped.
    auto& key_text = key_it->get_ref<std::string&>();
    id.key_text = SecretBytes(std::vector<std::uint8_t>(key_text.begin(), key_text.end()));
    // The member stays in `config` as an empty string, so a second read of the same object would
    // find no key text and record no error for it.
    wipe_text(key_text);
    auto id_it = config.find("clientId");
    if (id_it == config.end()) {
        id.error = Status::err("VRouter Error: Client ID not found in config");
    } else if (!id_it->is_string()) {
        id.error = Status::err("Client ID not found or not a string");
    } else {
        id.client_id = id_it->get<std::string>();
    }
    return id;
}

// Reports a stored configuration error first, then decodes key, client id and challenge in that
// order; the first failure decides the error returned.
Result<std::string> sign_challenge(const SigningIdentity& identity, std::string_view challenge) {
    if (!identity.error) return identity.error.error();
    auto key_der = decode_base64_padded(
        std::string_view(reinterpret_cast<const char*>(identity.key_text.data()), identity.key_text.size()));
    if (!key_der) {
        NQW_ERROR(kChallengeLogTarget, "Failed to decode private key (error: {})", key_der.message());
        return key_der.error();
    }
    SecretBytes der(std::move(key_der.value()));
    auto client_id = decode_base64_padded(identity.client_id);
    if (!client_id) {
        NQW_ERROR(kChallengeLogTarget, "Failed to decode client_id (error: {})", client_id.message());
        return client_id.error();
    }
    auto challenge_bytes = decode_base64_padded(challenge);
    if (!challenge_bytes) {
        NQW_ERROR(kChallengeLogTarget, "Failed to decode challenge (error: {})", challenge_bytes.message());
        return challenge_bytes.error();
    }
    // The client id bytes come before the challenge bytes, with no separator: a 4-byte id and an
    // 8-byte challenge give a 12-byte message. The verifier must build the same sequence.
    std::vector<std::uint8_t> message = std::move(client_id.value());
    message.insert(message.end(), challenge_bytes->begin(), challenge_bytes->end());
    auto key = DeviceKey::from_pkcs8_der(der);
    // The scalar has been extracted by now, so the encoded key is wiped at once, on failure too,
    // instead of staying in memory during signing.
    der.wipe();
    if (!key) return key.error();
    auto sig = key->sign(message.data(), message.size());
    if (!sig) return sig.error();
    // A 70-byte DER signature becomes 94 characters, with no padding and no character that needs
    // escaping in a URL.
    return core::encode_base64(*sig, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
}

// One-shot path for callers without a stored identity. The parsed configuration is local, so
// removing the key text from it affects nobody else.
Result<std::string> challenge_response(std::string_view qzv_config, std::string_view challenge) {
    auto read = read_qzv_json(qzv_config);
    if (!read) return read.error();
    nlohmann::json config = std::move(read.value());
    auto identity = read_signing_identity(config);
    return sign_challenge(identity, challenge);
}

}  // namespace nqw::router
