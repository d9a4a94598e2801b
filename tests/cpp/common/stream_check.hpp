#pragma once
// Long TCP streams made and checked on the fly: a seeded xorshift sequence,
// so gigabytes need no buffer, and the reader compares every byte with the
// sequence it expects, keeping the offset of the first that differs.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/loopback_port.hpp"

namespace nqw::test {

class ByteSequence {
public:
    explicit ByteSequence(std::uint32_t seed) : x_(seed | 1) {}
    void fill(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            p[i] = static_cast<std::uint8_t>(x_ >> 11);
        }
    }

private:
    std::uint32_t x_;
};

struct Received {
    std::uint64_t count = 0;
    std::optional<std::uint64_t> first_mismatch;
    bool matches(std::uint64_t expected) const { return count == expected && !first_mismatch; }
};

// Sends `out_bytes` of the `out_seed` sequence then half-closes, while
// reading to EOF and checking against the `in_seed` sequence. Each socket
// operation is bounded by `io_limit_s`.
inline Received exchange_checked(int fd, std::uint64_t out_bytes, std::uint32_t out_seed, std::uint32_t in_seed,
                                 int io_limit_s = 60) {
    set_io_timeouts(fd, std::chrono::seconds(io_limit_s));
    std::thread writer([&] {
        ByteSequence seq(out_seed);
        std::vector<std::uint8_t> buf(256 * 1024);
        std::uint64_t sent = 0;
        while (sent < out_bytes) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), out_bytes - sent));
            seq.fill(buf.data(), chunk);
            std::size_t off = 0;
            while (off < chunk) {
                const auto n = ::send(fd, buf.data() + off, chunk - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(fd, SHUT_WR);
                    return;
                }
                off += static_cast<std::size_t>(n);
            }
            sent += chunk;
        }
        ::shutdown(fd, SHUT_WR);
    });
    Received got;
    ByteSequence expect(in_seed);
    std::vector<std::uint8_t> buf(256 * 1024), want(buf.size());
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const auto len = static_cast<std::size_t>(n);
        expect.fill(want.data(), len);
        if (!got.first_mismatch && std::memcmp(buf.data(), want.data(), len) != 0) {
            std::size_t i = 0;
            while (buf[i] == want[i]) ++i;
            got.first_mismatch = got.count + i;
        }
        got.count += len;
    }
    writer.join();
    return got;
}

}  // namespace nqw::test
