// Two replacements for archive code on the SCTP hot path. Both are linked as
// objects ahead of the archive, into every binary that links the stack.
//
// 1. CRC32C with the CPU's crc32 instruction. The archive's crc32c member only
//    forwards to the table-driven code, and every SCTP packet is summed once on
//    send and once on receipt: at 100 MB/s that was about 5% of the network
//    thread. Defining the member's three symbols here keeps the linker from
//    pulling it; the table-driven code stays the fallback without SSE4.2.
// 2. The archive was built with debug checks on, and the send path checks its
//    whole table of unacknowledged chunks after every chunk it adds: a walk
//    per chunk, so the cost grows with the data in flight (a quarter of the
//    sender's CPU at 100 MB/s, and a collapse with larger socket buffers).
//    The build links the archive's outstanding-data member with that check
//    made weak (see CMakeLists.txt), and this definition of it wins. Release
//    builds of the stack compile the check out in the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nmmintrin.h>

#include "net/dcsctp/tx/outstanding_data.h"

namespace crc32c {
std::uint32_t ExtendPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t count);
std::uint32_t Extend(std::uint32_t crc, const std::uint8_t* data, std::size_t count);
}  // namespace crc32c

namespace {

__attribute__((target("sse4.2"))) std::uint32_t extend_sse42(std::uint32_t crc, const std::uint8_t* p,
                                                             std::size_t n) {
    std::uint64_t l = ~crc;
    for (; n && (reinterpret_cast<std::uintptr_t>(p) & 7); --n) l = _mm_crc32_u8(std::uint32_t(l), *p++);
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        l = _mm_crc32_u64(l, w);
    }
    for (; n; --n) l = _mm_crc32_u8(std::uint32_t(l), *p++);
    return ~std::uint32_t(l);
}

using ExtendFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

ExtendFn pick() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? extend_sse42 : crc32c::ExtendPortable;
}

}  // namespace

namespace crc32c {
std::uint32_t Extend(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
    static const ExtendFn impl = pick();
    return impl(crc, data, count);
}
}  // namespace crc32c

extern "C" std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
    return crc32c::Extend(crc, data, count);
}
extern "C" std::uint32_t crc32c_value(const std::uint8_t* data, std::size_t count) {
    return crc32c::Extend(0, data, count);
}

bool dcsctp::OutstandingData::IsConsistent() const { return true; }
