#pragma once
// The far end's side of connect-as for tests: a gateway key pair and an
// encryptor producing OpenConnection blobs, written against OpenSSL's
// high-level key agreement and KDF calls (not the gateway's code path).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace nqw::test {

struct PkeyDel {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;

inline Pkey new_p256_key() {
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!k) throw std::runtime_error("keygen");
    return k;
}

inline std::string pkcs8_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, std::size_t(n));
    BIO_free(b);
    return s;
}

inline std::vector<std::uint8_t> public_point(EVP_PKEY* k) {
    std::vector<std::uint8_t> out(65);
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

inline Pkey pkey_from_point(const std::vector<std::uint8_t>& point) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(c);
    return Pkey(k);
}

// The HKDF label the tests' clients and gateway share: 45 printable bytes.
inline constexpr char kTestHkdfInfo[] = "nqw-tests-connect-as-hkdf-info-label-45-bytes";
static_assert(sizeof kTestHkdfInfo - 1 == 45);

// A blob as it follows conn_no: length, client public key, nonce, sealed JSON.
struct BlobOptions {
    std::string info = kTestHkdfInfo;  // HKDF info label
    bool corrupt_tag = false;
    std::vector<std::uint8_t> override_public_key;  // sent instead of the real one
};

inline std::vector<std::uint8_t> encrypt_blob(EVP_PKEY* gateway, const std::string& json_text,
                                              const BlobOptions& o = {}) {
    Pkey eph = new_p256_key();
    auto gw_pub = pkey_from_point(public_point(gateway));
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(eph.get(), nullptr);
    std::uint8_t secret[32];
    std::size_t slen = sizeof secret;
    EVP_PKEY_derive_init(d);
    EVP_PKEY_derive_set_peer(d, gw_pub.get());
    EVP_PKEY_derive(d, secret, &slen);
    EVP_PKEY_CTX_free(d);

    EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::uint8_t key[32];
    std::size_t klen = sizeof key;
    EVP_PKEY_derive_init(h);
    EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_key(h, secret, int(slen));
    if (!o.info.empty())
        EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const unsigned char*>(o.info.data()), int(o.info.size()));
    EVP_PKEY_derive(h, key, &klen);
    EVP_PKEY_CTX_free(h);

    std::uint8_t nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    std::vector<std::uint8_t> ct(json_text.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(c, ct.data(), &len, reinterpret_cast<const unsigned char*>(json_text.data()),
                      int(json_text.size()));
    EVP_EncryptFinal_ex(c, ct.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + json_text.size());
    EVP_CIPHER_CTX_free(c);
    if (o.corrupt_tag) ct.back() ^= 1;

    std::vector<std::uint8_t> out;
    std::uint32_t L = std::uint32_t(ct.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(L >> s));
    auto pub = o.override_public_key.empty() ? public_point(eph.get()) : o.override_public_key;
    out.insert(out.end(), pub.begin(), pub.end());
    out.insert(out.end(), nonce, nonce + 12);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

}  // namespace nqw::test
