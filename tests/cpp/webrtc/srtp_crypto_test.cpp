// The OpenSSL cipher and HMAC under libsrtp: installed before any session is
// made, and the bytes they produce are the bytes libsrtp's own (NSS) types
// produce for the same keys and packets.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webrtc/stack/archive_layout.hpp"
#include "webrtc/stack/srtp_crypto.hpp"

// Exported by libsrtp, not declared in its public headers.
extern "C" const srtp_cipher_type_t* srtp_crypto_kernel_get_cipher_type(srtp_cipher_type_id_t id);
extern "C" const srtp_auth_type_t* srtp_crypto_kernel_get_auth_type(srtp_auth_type_id_t id);

namespace nqw::webrtc::stack {
namespace {

using Octets = std::vector<std::uint8_t>;

Octets from_hex(const std::string& h) {
    Octets b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

bool kernel_uses_openssl() {
    return srtp_crypto_kernel_get_cipher_type(SRTP_AES_ICM_128) == &openssl_aes_icm_128 &&
           srtp_crypto_kernel_get_auth_type(SRTP_HMAC_SHA1) == &openssl_hmac_sha1;
}

// A fresh process for each: no earlier test has initialised libsrtp there.
class SrtpCryptoFreshProcess : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SrtpCryptoFreshProcess, TheStacksFirstSessionFindsTheOpenSslTypes) {
    EXPECT_EXIT(
        {
            hold_libsrtp();  // keys an SRTP session through the stack
            std::exit(kernel_uses_openssl() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The stack shuts libsrtp down after its last session and initialises it
// again for the next; the second initialisation reloads the library's own
// types, and those must be replaced again before that session is made.
TEST_F(SrtpCryptoFreshProcess, EveryInitialisationInstallsThemAgain) {
    EXPECT_EXIT(
        {
            int bad = 0;
            for (int round = 0; round < 3; ++round) {
                if (srtp_init() != srtp_err_status_ok || !kernel_uses_openssl()) bad |= 1 << round;
                if (srtp_shutdown() != srtp_err_status_ok) bad |= 8;
            }
            std::exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// Master key and salt 00 01 .. 1d; RTP packets with SSRC deadbeef, payload
// type 96 and a counting payload; an RTCP sender report. The expected bytes
// came from libsrtp as Debian builds it (on NSS), through its Python binding.
Octets rtp_packet(std::uint16_t seq, std::size_t payload) {
    Octets p = {0x80, 0x60, std::uint8_t(seq >> 8), std::uint8_t(seq), 0x00, 0x01, 0xe2, 0x40, 0xde, 0xad, 0xbe, 0xef};
    for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(i * 7 + seq));
    return p;
}

Octets sender_report() {
    Octets p = {0x80, 0xc8, 0x00, 0x06, 0xde, 0xad, 0xbe, 0xef};
    for (std::uint8_t i = 0; i < 20; ++i) p.push_back(i);
    return p;
}

struct Packet {
    bool rtcp;
    std::uint16_t seq;
    std::size_t payload;
    // The whole protected packet, or only its tail (the tag, which covers it).
    std::string want;
};

struct Profile {
    const char* name;
    srtp_profile_t profile;
    std::vector<Packet> packets;
};

const std::string kShortRtp =
    "806012340001e240deadbeef5b9e26524ebb38ad7e3aa96572b9362ea22d3ee058ea18a54040911e7f6ab4a870f7dded5d24d5f1914b51bc";
const std::string kRtcp1 = "80c80006deadbeef481a1372a196c71b42cd709f2e56dec09c50bbe780000001408f38bd5ee5c15d0d7a";
const std::string kRtcp2 = "80c80006deadbeefd0c943f1a880e62a1ba8e251f2b6a6057eba93e98000000207913b2de2969c954203";

// In one session each: the second and later packets need the HMAC reset
// and the counter moved per packet; the third full-size one is past a
// sequence-number wrap, so its tag covers a rollover counter of one.
const std::vector<Profile> kProfiles = {
    {"AES_CM_128_HMAC_SHA1_80",
     srtp_profile_aes128_cm_sha1_80,
     {{false, 0x1234, 40, kShortRtp + "d13eeb6457d6"},
      {false, 0xfffe, 1200, "21166bdbe7622de2bec6"},
      {false, 0xffff, 1200, "4e26ccf74e92d9723310"},
      {false, 0x0000, 1200, "4b4466a3a5f0d7742895"},
      {true, 0, 0, kRtcp1},
      {true, 0, 0, kRtcp2}}},
    {"AES_CM_128_HMAC_SHA1_32",
     srtp_profile_aes128_cm_sha1_32,
     {{false, 0x1234, 40, kShortRtp},
      {false, 0xfffe, 1200, "21166bdb"},
      {false, 0xffff, 1200, "4e26ccf7"},
      {false, 0x0000, 1200, "4b4466a3"},
      {true, 0, 0, kRtcp1},
      {true, 0, 0, kRtcp2}}},
};

srtp_t make_session(srtp_profile_t profile, srtp_ssrc_type_t direction, const Octets& key) {
    srtp_policy_t policy{};
    EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile), srtp_err_status_ok);
    EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile), srtp_err_status_ok);
    policy.ssrc.type = direction;
    policy.key = const_cast<std::uint8_t*>(key.data());
    policy.window_size = 1024;
    srtp_t s = nullptr;
    EXPECT_EQ(srtp_create(&s, &policy), srtp_err_status_ok);
    return s;
}

TEST(SrtpCrypto, ProtectsAsLibsrtpsOwnTypesDoAndUnprotects) {
    // Initialised through the stack, which may have done so already: a
    // second srtp_init of an initialised library fails.
    hold_libsrtp();
    ASSERT_TRUE(kernel_uses_openssl());
    Octets key(30);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
    for (const auto& p : kProfiles) {
        SCOPED_TRACE(p.name);
        srtp_t tx = make_session(p.profile, ssrc_any_outbound, key);
        srtp_t rx = make_session(p.profile, ssrc_any_inbound, key);
        ASSERT_TRUE(tx && rx);
        for (const auto& pk : p.packets) {
            SCOPED_TRACE(pk.rtcp ? "rtcp" : "rtp seq " + std::to_string(pk.seq));
            const Octets plain = pk.rtcp ? sender_report() : rtp_packet(pk.seq, pk.payload);
            Octets buf = plain;
            buf.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
            int len = int(plain.size());
            ASSERT_EQ(pk.rtcp ? srtp_protect_rtcp(tx, buf.data(), &len) : srtp_protect(tx, buf.data(), &len),
                      srtp_err_status_ok);
            const Octets want = from_hex(pk.want);
            ASSERT_GE(std::size_t(len), want.size());
            EXPECT_EQ(to_hex(buf.data() + len - want.size(), want.size()), pk.want);
            buf.resize(std::size_t(len));

            // A byte changed anywhere in what the tag covers is refused.
            Octets tampered = buf;
            tampered[tampered.size() / 2] ^= 0x01;
            int tlen = len;
            EXPECT_EQ(pk.rtcp ? srtp_unprotect_rtcp(rx, tampered.data(), &tlen)
                              : srtp_unprotect(rx, tampered.data(), &tlen),
                      srtp_err_status_auth_fail);

            int rlen = len;
            ASSERT_EQ(pk.rtcp ? srtp_unprotect_rtcp(rx, buf.data(), &rlen) : srtp_unprotect(rx, buf.data(), &rlen),
                      srtp_err_status_ok);
            buf.resize(std::size_t(rlen));
            EXPECT_EQ(buf, plain);
        }
        srtp_dealloc(tx);
        srtp_dealloc(rx);
    }
}

// RFC 3711 B.2's key, salt and keystream.
const Octets kRfcKey = from_hex("2b7e151628aed2a6abf7158809cf4f3cf0f1f2f3f4f5f6f7f8f9fafbfcfd");
const std::string kRfcKeystream =
    "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0";

// libsrtp takes keystream in pieces after one counter reset (the encrypted
// header extensions of a packet, then its payload): the pieces must continue
// one stream, and a new counter must start it over.
TEST(SrtpCrypto, KeystreamContinuesAcrossPiecesUntilTheCounterIsReset) {
    const std::vector<std::vector<unsigned>> splits = {{48}, {1, 47}, {15, 1, 32}, {16, 16, 16}, {17, 30, 1}, {5, 0, 43}};
    srtp_cipher_t* c = nullptr;
    ASSERT_EQ(openssl_aes_icm_128.alloc(&c, int(kRfcKey.size()), 0), srtp_err_status_ok);
    ASSERT_EQ(c->type->init(c->state, kRfcKey.data()), srtp_err_status_ok);
    for (const auto& split : splits) {
        std::uint8_t iv[16] = {};
        ASSERT_EQ(c->type->set_iv(c->state, iv, srtp_direction_encrypt), srtp_err_status_ok);
        Octets out(48, 0);
        unsigned at = 0;
        for (unsigned n : split) {
            unsigned len = n;
            ASSERT_EQ(c->type->encrypt(c->state, out.data() + at, &len), srtp_err_status_ok);
            EXPECT_EQ(len, n);
            at += n;
        }
        EXPECT_EQ(to_hex(out.data(), out.size()), kRfcKeystream) << "pieces of " << split.size();
    }
    // Re-keyed in place, the same context follows the new key and salt.
    Octets other = kRfcKey;
    other[0] ^= 0xff;
    other[20] ^= 0xff;
    ASSERT_EQ(c->type->init(c->state, other.data()), srtp_err_status_ok);
    std::uint8_t iv[16] = {};
    ASSERT_EQ(c->type->set_iv(c->state, iv, srtp_direction_encrypt), srtp_err_status_ok);
    Octets out(48, 0);
    unsigned len = 48;
    ASSERT_EQ(c->type->encrypt(c->state, out.data(), &len), srtp_err_status_ok);
    EXPECT_NE(to_hex(out.data(), out.size()), kRfcKeystream);
    EXPECT_EQ(openssl_aes_icm_128.dealloc(c), srtp_err_status_ok);
}

// Parameters outside what the types implement are refused, not truncated.
TEST(SrtpCrypto, RefusesParametersItDoesNotImplement) {
    for (int key_len : {0, 16, 29, 31, SRTP_AES_ICM_256_KEY_LEN_WSALT}) {
        srtp_cipher_t* c = nullptr;
        EXPECT_EQ(openssl_aes_icm_128.alloc(&c, key_len, 0), srtp_err_status_bad_param) << "key length " << key_len;
        EXPECT_EQ(c, nullptr);
    }
    for (int out_len : {-1, 21, 32}) {
        srtp_auth_t* a = nullptr;
        EXPECT_EQ(openssl_hmac_sha1.alloc(&a, 20, out_len), srtp_err_status_bad_param) << "tag length " << out_len;
        EXPECT_EQ(a, nullptr);
    }
    srtp_auth_t* a = nullptr;
    ASSERT_EQ(openssl_hmac_sha1.alloc(&a, 20, 10), srtp_err_status_ok);
    const Octets key(20, 0x0b);
    ASSERT_EQ(a->type->init(a->state, key.data(), a->key_len), srtp_err_status_ok);
    std::uint8_t tag[32];
    EXPECT_EQ(a->type->compute(a->state, key.data(), 4, 21, tag), srtp_err_status_bad_param);
    EXPECT_EQ(openssl_hmac_sha1.dealloc(a), srtp_err_status_ok);
}

}  // namespace
}  // namespace nqw::webrtc::stack
