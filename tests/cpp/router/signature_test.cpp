#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "router/base64.hpp"
#include "router/device_key.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) {
    static constexpr char k[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : a) s += {k[b >> 4], k[b & 15]};
    return s;
}

std::string b64url(const std::vector<std::uint8_t>& v) { return core::encode_base64(v, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded); }
std::string b64url(const std::string& v) {
    return core::encode_base64(v, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
}

// RFC 6979 appendix A.2.5, P-256 with SHA-256.
TEST(Signature, Rfc6979P256Sha256Vectors) {
    const auto x = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    struct Case {
        const char* message;
        const char* r;
        const char* s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    std::uint8_t scalar[32];
    std::copy(x.begin(), x.end(), scalar);
    for (const auto& c : cases) {
        std::uint8_t digest[32];
        SHA256(reinterpret_cast<const unsigned char*>(c.message), std::strlen(c.message), digest);
        auto sig = sign_p256_sha256_digest(scalar, digest);
        ASSERT_TRUE(sig.ok()) << sig.message();
        EXPECT_EQ(to_hex(sig->r), c.r) << c.message;
        EXPECT_EQ(to_hex(sig->s), c.s) << c.message;
    }
}

TEST(Signature, DerEncodingOfTheTwoIntegers) {
    struct Case {
        const char* name;
        std::uint8_t r0, r1, s0;
        std::size_t r_len;  // bytes of r's INTEGER content
    };
    const Case cases[] = {
        {"high bit gets a zero byte", 0x80, 0x01, 0x01, 33},
        {"no high bit", 0x7f, 0x01, 0x01, 32},
        {"leading zero byte dropped", 0x00, 0x7f, 0x01, 31},
        {"leading zero then high bit", 0x00, 0x80, 0x01, 32},
    };
    for (const auto& c : cases) {
        EcdsaSignature sig;
        sig.r.fill(0x11);
        sig.s.fill(0x22);
        sig.r[0] = c.r0;
        sig.r[1] = c.r1;
        sig.s[0] = c.s0;
        auto der = encode_signature_der(sig);
        ASSERT_GE(der.size(), 8u);
        EXPECT_EQ(der[0], 0x30) << c.name;
        EXPECT_EQ(der[1], der.size() - 2) << c.name;
        EXPECT_EQ(der[2], 0x02) << c.name;
        EXPECT_EQ(der[3], c.r_len) << c.name;
        // OpenSSL reads the same two numbers back.
        const unsigned char* p = der.data();
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(parsed, nullptr) << c.name;
        std::array<std::uint8_t, 32> r{}, s{};
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), r.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), s.data(), 32);
        EXPECT_EQ(r, sig.r) << c.name;
        EXPECT_EQ(s, sig.s) << c.name;
        ECDSA_SIG_free(parsed);
    }
}

struct TestKey {
    EVP_PKEY* pkey = nullptr;
    std::vector<std::uint8_t> der;
    explicit TestKey(const char* curve = "P-256") {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
        int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
        der.resize(n);
        unsigned char* out = der.data();
        i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
        PKCS8_PRIV_KEY_INFO_free(p8);
    }
    ~TestKey() { EVP_PKEY_free(pkey); }
    bool verify(const std::vector<std::uint8_t>& msg, const std::vector<std::uint8_t>& sig) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};

std::string config_with(const std::string& key, const std::string& client_id) {
    return nlohmann::json{{"clientId", client_id}, {"hostname", "h"}, {"privateKey", key}}.dump();
}

TEST(Signature, ChallengeResponseIsDeterministicAndVerifiesOverClientIdThenChallenge) {
    TestKey key;
    const std::string id_raw = "client-identity", challenge_raw = "challenge-bytes-from-router";
    // The key in the standard alphabet with padding, the ids URL-safe without.
    std::string std_key;
    {
        static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        auto url = b64url(key.der);
        for (char c : url) std_key += c == '-' ? '+' : c == '_' ? '/' : c;
        while (std_key.size() % 4) std_key += '=';
        (void)k;
    }
    for (const auto& key_text : {b64url(key.der), std_key}) {
        auto config = config_with(key_text, b64url(id_raw));
        auto a = challenge_response(config, b64url(challenge_raw));
        auto b = challenge_response(config, b64url(challenge_raw));
        ASSERT_TRUE(a.ok()) << a.message();
        EXPECT_EQ(a.value(), b.value());
        EXPECT_EQ(a.value().find('='), std::string::npos);
        auto sig = decode_base64_padded(a.value()).value();
        std::vector<std::uint8_t> msg(id_raw.begin(), id_raw.end());
        msg.insert(msg.end(), challenge_raw.begin(), challenge_raw.end());
        EXPECT_TRUE(key.verify(msg, sig));
        auto other = challenge_response(config, b64url(std::string("another challenge")));
        EXPECT_NE(other.value(), a.value());
    }
}

TEST(Signature, ChallengeResponseFailures) {
    TestKey key;
    TestKey p384("P-384");
    const std::string good_key = b64url(key.der), id = b64url(std::string("id")), ch = b64url(std::string("c"));
    struct Case {
        std::string config;
        std::string challenge;
        std::string want;  // the start of the error
        const char* log;   // an error record expected, if any
    };
    const Case cases[] = {
        {"not json", ch, "Failed to parse JSON: invalid JSON at byte 2", nullptr},
        {"[1,2]", ch, "VRouter Error: Private key not found in config", nullptr},
        {R"({"clientId":"aWQ"})", ch, "VRouter Error: Private key not found in config", nullptr},
        {R"({"clientId":"aWQ","privateKey":7})", ch, "Private key not found or not a string", nullptr},
        {nlohmann::json{{"privateKey", good_key}}.dump(), ch, "VRouter Error: Client ID not found in config", nullptr},
        {nlohmann::json{{"privateKey", good_key}, {"clientId", 5}}.dump(), ch, "Client ID not found or not a string",
         nullptr},
        {config_with("!!!!", id), ch, "Invalid symbol", "Failed to decode private key (error: "},
        {config_with(good_key, "abcde"), ch, "Invalid", "Failed to decode client_id (error: "},
        {config_with(good_key, id), "a", "Invalid", "Failed to decode challenge (error: "},
        {config_with(b64url(std::string("not a key")), id), ch, "Failed to parse PKCS#8 private key", nullptr},
        {config_with(b64url(p384.der), id), ch, "Private key is not a P-256 EC key", nullptr},
    };
    auto& logs = test::logs();
    for (const auto& c : cases) {
        auto mark = logs.mark();
        auto r = challenge_response(c.config, c.challenge);
        ASSERT_FALSE(r.ok()) << c.config;
        EXPECT_EQ(r.message().rfind(c.want, 0), 0u) << c.config << " -> " << r.message();
        if (c.log) {
            auto recs = logs.since(mark, c.log);
            ASSERT_EQ(recs.size(), 1u) << c.config;
            EXPECT_EQ(recs[0].level, log::Level::Error);
            EXPECT_EQ(recs[0].target, "norvel_qel_webrtc::router_helpers::challenge_response");
        }
    }
}

TEST(Signature, KeyMaterialIsWipedWhenReleased) {
    std::vector<std::uint8_t> key(138, 0xA5);
    SecretBytes secret(key);
    const std::uint8_t* storage = secret.data();
    const std::size_t n = secret.size();
    secret.wipe();
    EXPECT_EQ(secret.size(), 0u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i << " survived";

    std::string text = "privateKey-text";
    const char* chars = text.data();
    wipe_text(text);
    for (std::size_t i = 0; i < 15; ++i) ASSERT_EQ(chars[i], 0) << "char " << i << " survived";
}

}  // namespace
}  // namespace nqw::router

namespace nqw::router {
namespace {

TEST(Signature, KeyTextLeavesTheParsedConfigurationForItsHolder) {
    auto config = nlohmann::json::parse(R"({"clientId":"aWQ","hostname":"h","privateKey":"a2V5LXRleHQ"})");
    auto id = read_signing_identity(config);
    ASSERT_TRUE(id.error.ok());
    EXPECT_EQ(id.client_id, "aWQ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.key_text.data()), id.key_text.size()), "a2V5LXRleHQ");
    EXPECT_EQ(config["privateKey"], "");  // no second copy left behind
    EXPECT_EQ(config["clientId"], "aWQ");
}

}  // namespace
}  // namespace nqw::router
