#include "webrtc/stack/srtp_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "rtc_base/logging.h"

namespace nqw::webrtc::stack {
namespace {

// ---- AES-ICM (AES in counter mode as RFC 3711 uses it) ----

constexpr int kAes128KeyLen = SRTP_AES_128_KEY_LEN;
constexpr int kAesIcm128KeyLen = SRTP_AES_ICM_128_KEY_LEN_WSALT;  // key then 14-octet salt

struct AesIcm {
    EVP_CIPHER_CTX* ctx = nullptr;
    // The salt, its last two octets zero: the counter's block index starts
    // there, so a packet's counter is this XOR the packet's IV.
    std::array<std::uint8_t, 16> offset{};
};

// Fetched once: naming the cipher at each key set-up would look it up again.
const EVP_CIPHER* aes_128_ctr() {
    static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return c;
}

srtp_err_status_t aes_icm_alloc(srtp_cipher_t** cp, int key_len, int /*tag_len*/) {
    if (key_len != kAesIcm128KeyLen) return srtp_err_status_bad_param;
    if (!aes_128_ctr()) return srtp_err_status_alloc_fail;
    auto* c = new (std::nothrow) srtp_cipher_t{};
    auto* s = new (std::nothrow) AesIcm{};
    if (s) s->ctx = EVP_CIPHER_CTX_new();
    if (!c || !s || !s->ctx) {
        if (s) EVP_CIPHER_CTX_free(s->ctx);
        delete s;
        delete c;
        return srtp_err_status_alloc_fail;
    }
    c->type = &openssl_aes_icm_128;
    c->state = s;
    c->key_len = key_len;
    c->algorithm = SRTP_AES_ICM_128;
    *cp = c;
    return srtp_err_status_ok;
}

srtp_err_status_t aes_icm_dealloc(srtp_cipher_t* c) {
    if (!c) return srtp_err_status_dealloc_fail;
    auto* s = static_cast<AesIcm*>(c->state);
    if (s) {
        EVP_CIPHER_CTX_free(s->ctx);
        OPENSSL_cleanse(s->offset.data(), s->offset.size());
        delete s;
    }
    delete c;
    return srtp_err_status_ok;
}

// Called once per key (and again on re-keying): the key schedule is built
// here and kept for every packet after.
srtp_err_status_t aes_icm_init(void* state, const std::uint8_t* key) {
    auto* s = static_cast<AesIcm*>(state);
    s->offset.fill(0);
    std::memcpy(s->offset.data(), key + kAes128KeyLen, SRTP_SALT_LEN);
    if (EVP_EncryptInit_ex(s->ctx, aes_128_ctr(), nullptr, key, nullptr) != 1) return srtp_err_status_init_fail;
    return srtp_err_status_ok;
}

// Per packet: a new counter block and nothing else.
srtp_err_status_t aes_icm_set_iv(void* state, std::uint8_t* iv, srtp_cipher_direction_t) {
    auto* s = static_cast<AesIcm*>(state);
    std::array<std::uint8_t, 16> counter;
    for (std::size_t i = 0; i < counter.size(); ++i) counter[i] = s->offset[i] ^ iv[i];
    if (EVP_EncryptInit_ex(s->ctx, nullptr, nullptr, nullptr, counter.data()) != 1) return srtp_err_status_cipher_fail;
    return srtp_err_status_ok;
}

// XORs the keystream into the buffer in place. Several calls after one
// counter reset continue the same keystream (header-extension encryption
// takes it in pieces), so the context is never finalised here.
srtp_err_status_t aes_icm_encrypt(void* state, std::uint8_t* buf, unsigned int* len) {
    auto* s = static_cast<AesIcm*>(state);
    if (*len > unsigned(INT_MAX)) return srtp_err_status_bad_param;
    int out = 0;
    if (EVP_EncryptUpdate(s->ctx, buf, &out, buf, int(*len)) != 1 || unsigned(out) != *len)
        return srtp_err_status_cipher_fail;
    return srtp_err_status_ok;
}

// RFC 3711 appendix B.2: the first three keystream blocks.
const std::uint8_t kAesIcmKey[kAesIcm128KeyLen] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::uint8_t kAesIcmIv[16] = {};
const std::uint8_t kAesIcmPlain[48] = {};
const std::uint8_t kAesIcmKeystream[48] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab,
    0x41, 0xe9, 0x5b, 0x3b, 0xb0, 0xa2, 0xe8, 0xdd, 0x47, 0x79, 0x01, 0xe4, 0xfc, 0xa8, 0x94, 0xc0};
const srtp_cipher_test_case_t kAesIcmTest = {
    kAesIcm128KeyLen, kAesIcmKey, kAesIcmIv, sizeof kAesIcmPlain, kAesIcmPlain, sizeof kAesIcmKeystream,
    kAesIcmKeystream, 0, nullptr, 0, nullptr};

// ---- HMAC-SHA1 ----

constexpr int kSha1Len = 20;

EVP_MAC* hmac() {
    static EVP_MAC* const m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return m;
}

srtp_err_status_t hmac_alloc(srtp_auth_t** ap, int key_len, int out_len) {
    if (out_len < 0 || out_len > kSha1Len || key_len < 0) return srtp_err_status_bad_param;
    if (!hmac()) return srtp_err_status_alloc_fail;
    auto* a = new (std::nothrow) srtp_auth_t{};
    EVP_MAC_CTX* ctx = a ? EVP_MAC_CTX_new(hmac()) : nullptr;
    if (!ctx) {
        delete a;
        return srtp_err_status_alloc_fail;
    }
    a->type = &openssl_hmac_sha1;
    a->state = ctx;
    a->out_len = out_len;
    a->key_len = key_len;
    a->prefix_len = 0;
    *ap = a;
    return srtp_err_status_ok;
}

srtp_err_status_t hmac_dealloc(srtp_auth_t* a) {
    if (!a) return srtp_err_status_dealloc_fail;
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(a->state));
    delete a;
    return srtp_err_status_ok;
}

// Keys the context; it is ready for a message at once (libsrtp's self-test
// computes a tag without a start first).
srtp_err_status_t hmac_init(void* state, const std::uint8_t* key, int key_len) {
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (key_len < 0 || EVP_MAC_init(static_cast<EVP_MAC_CTX*>(state), key, std::size_t(key_len), params) != 1)
        return srtp_err_status_auth_fail;
    return srtp_err_status_ok;
}

// Per packet: back to the keyed state, without keying again.
srtp_err_status_t hmac_start(void* state) {
    if (EVP_MAC_init(static_cast<EVP_MAC_CTX*>(state), nullptr, 0, nullptr) != 1) return srtp_err_status_auth_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t hmac_update(void* state, const std::uint8_t* msg, int len) {
    if (len < 0 || EVP_MAC_update(static_cast<EVP_MAC_CTX*>(state), msg, std::size_t(len)) != 1)
        return srtp_err_status_auth_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t hmac_compute(void* state, const std::uint8_t* msg, int len, int tag_len, std::uint8_t* tag) {
    if (tag_len < 0 || tag_len > kSha1Len) return srtp_err_status_bad_param;
    auto* ctx = static_cast<EVP_MAC_CTX*>(state);
    std::uint8_t full[kSha1Len];
    std::size_t out = 0;
    if (hmac_update(state, msg, len) != srtp_err_status_ok || EVP_MAC_final(ctx, full, &out, sizeof full) != 1 ||
        out != sizeof full)
        return srtp_err_status_auth_fail;
    std::memcpy(tag, full, std::size_t(tag_len));
    return srtp_err_status_ok;
}

// RFC 2202 test cases 1 and 3 (the ones with SRTP's 20-octet key).
const std::uint8_t kHmacKey1[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const std::uint8_t kHmacData1[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const std::uint8_t kHmacTag1[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const std::uint8_t kHmacKey3[20] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                    0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const std::uint8_t kHmacData3[50] = {
    0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd,
    0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd,
    0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd};
const std::uint8_t kHmacTag3[20] = {0x12, 0x5d, 0x73, 0x42, 0xb9, 0xac, 0x11, 0xcd, 0x91, 0xa3,
                                    0x9a, 0xf4, 0x8a, 0xa1, 0x7b, 0x4f, 0x63, 0xf1, 0x75, 0xd3};
const srtp_auth_test_case_t kHmacTest3 = {20, kHmacKey3, sizeof kHmacData3, kHmacData3, 20, kHmacTag3, nullptr};
const srtp_auth_test_case_t kHmacTest1 = {20, kHmacKey1, sizeof kHmacData1, kHmacData1, 20, kHmacTag1, &kHmacTest3};

}  // namespace

const srtp_cipher_type_t openssl_aes_icm_128 = {
    aes_icm_alloc,   aes_icm_dealloc, aes_icm_init, nullptr,          aes_icm_encrypt,
    aes_icm_encrypt, aes_icm_set_iv,  nullptr,      "AES-128 counter mode (OpenSSL)",
    &kAesIcmTest,    SRTP_AES_ICM_128};

const srtp_auth_type_t openssl_hmac_sha1 = {hmac_alloc,  hmac_dealloc, hmac_init,   hmac_compute,   hmac_update,
                                            hmac_start,  "HMAC-SHA1 (OpenSSL)", &kHmacTest1, SRTP_HMAC_SHA1};

void install_openssl_srtp_crypto() {
    if (srtp_err_status_t e = srtp_replace_cipher_type(&openssl_aes_icm_128, SRTP_AES_ICM_128))
        RTC_LOG(LS_WARNING) << "SRTP keeps libsrtp's AES-ICM: the OpenSSL one was refused (" << int(e) << ")";
    if (srtp_err_status_t e = srtp_replace_auth_type(&openssl_hmac_sha1, SRTP_HMAC_SHA1))
        RTC_LOG(LS_WARNING) << "SRTP keeps libsrtp's HMAC-SHA1: the OpenSSL one was refused (" << int(e) << ")";
}

}  // namespace nqw::webrtc::stack

// Every srtp_init of the binary comes here (linked with --wrap=srtp_init).
// The stack calls it under its own lock when its first SRTP session is keyed,
// and creates the session only after it returns.
extern "C" srtp_err_status_t __real_srtp_init(void);
extern "C" srtp_err_status_t __wrap_srtp_init(void) {
    const srtp_err_status_t e = __real_srtp_init();
    if (e == srtp_err_status_ok) nqw::webrtc::stack::install_openssl_srtp_crypto();
    return e;
}
