// Cost of SRTP protection per packet: libsrtp's own cipher and HMAC (NSS on
// Debian) against the OpenSSL ones the stack installs, in one process, in
// alternating rounds. A video frame at 1080p is about 13 packets of ~1200 bytes.
//   srtp_protect_bench [--packets=20000] [--rounds=5] [--size=1200]
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webrtc/stack/srtp_crypto.hpp"
#include "../common/args.hpp"

extern "C" srtp_err_status_t __real_srtp_init(void);

namespace {

using nqw::bench::arg;

srtp_t make_sender() {
    static std::uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = std::uint8_t(i * 13 + 1);
    srtp_policy_t policy{};
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtp_profile_aes128_cm_sha1_80);
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, srtp_profile_aes128_cm_sha1_80);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t s = nullptr;
    if (srtp_create(&s, &policy) != srtp_err_status_ok) {
        std::fprintf(stderr, "srtp_create failed\n");
        std::exit(2);
    }
    return s;
}

// Nanoseconds per protected packet over `packets` packets.
double run(srtp_t s, long packets, std::size_t size, std::uint16_t& seq) {
    std::vector<std::uint8_t> buf(size + SRTP_MAX_TRAILER_LEN);
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < packets; ++i) {
        std::fill(buf.begin() + 12, buf.begin() + long(size), std::uint8_t(i));
        const std::uint8_t hdr[12] = {0x80, 0x60, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 1, 1, 2, 3, 4};
        std::memcpy(buf.data(), hdr, sizeof hdr);
        int len = int(size);
        if (srtp_protect(s, buf.data(), &len) != srtp_err_status_ok) {
            std::fprintf(stderr, "srtp_protect failed\n");
            std::exit(2);
        }
        ++seq;
    }
    const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
    return d.count() / double(packets);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long packets = std::max(1L, arg(argc, argv, "packets", 20000));
    const long rounds = std::clamp(arg(argc, argv, "rounds", 5), 1L, 100L);
    const std::size_t size = std::size_t(std::clamp(arg(argc, argv, "size", 1200), 12L, 1400L));

    // libsrtp with its own types first, then ours: a session keeps the types
    // it was made with, so both can run side by side.
    if (__real_srtp_init() != srtp_err_status_ok) return 2;
    srtp_t stock = make_sender();
    nqw::webrtc::stack::install_openssl_srtp_crypto();
    srtp_t ours = make_sender();

    std::vector<double> a, b;
    std::uint16_t seq_a = 0, seq_b = 0;
    (void)run(stock, packets / 10 + 1, size, seq_a);
    (void)run(ours, packets / 10 + 1, size, seq_b);
    for (long r = 0; r < rounds; ++r) {
        a.push_back(run(stock, packets, size, seq_a));
        b.push_back(run(ours, packets, size, seq_b));
    }
    std::printf("SRTP protect, AES_CM_128_HMAC_SHA1_80, %zu-byte packets, %ld rounds of %ld\n", size, rounds, packets);
    std::printf("  libsrtp's own types: %.0f ns per packet (%.0f..%.0f)\n", median(a), *std::min_element(a.begin(), a.end()),
                *std::max_element(a.begin(), a.end()));
    std::printf("  OpenSSL types:       %.0f ns per packet (%.0f..%.0f)\n", median(b), *std::min_element(b.begin(), b.end()),
                *std::max_element(b.begin(), b.end()));
    srtp_dealloc(stock);
    srtp_dealloc(ours);
    return 0;
}
