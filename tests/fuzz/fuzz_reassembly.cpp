// Fragment reassembly: the input is a list of messages (u16 length prefix)
// with a time step before each; held bytes and sequences must stay bounded.
// Fragmenting the input and reassembling it must give it back.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channel/frame/fragments.hpp"

using namespace nqw;
using namespace nqw::channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ReassemblerLimits limits{std::chrono::milliseconds(500), 256 * 1024};
    FragmentReassembler r("fuzz", "fuzz", limits);
    auto now = FragmentReassembler::Clock::time_point{} + std::chrono::hours(1);
    std::size_t off = 0;
    while (off + 3 <= size) {
        now += std::chrono::milliseconds(data[off] * 4);
        const std::size_t len = std::min<std::size_t>((data[off + 1] << 8) | data[off + 2], size - off - 3);
        off += 3;
        const Bytes msg = Bytes::copy_from(std::span(data + off, len));
        off += len;
        if (!looks_like_fragment(msg.span())) continue;
        auto out = r.reassemble(msg, now);
        if (out) {
            std::uint8_t sink = 0;
            for (std::uint8_t b : *out) sink ^= b;
            asm volatile("" : : "r"(sink));
        }
        if (r.pending_sequences() > MAX_PENDING_SEQUENCES) std::abort();
        if (r.pending_bytes() > limits.max_pending_bytes) std::abort();
    }

    // Round trip of the whole input through small fragments.
    if (size > 32) {
        const std::size_t max_msg = 10 + data[0] % 200;
        auto parts = fragment_frame(std::span(data, size), max_msg, 512);
        if (!parts) return 0;
        FragmentReassembler back("fuzz", "fuzz");
        std::optional<Bytes> joined;
        // Deliver in reverse to exercise out-of-order arrival.
        for (std::size_t i = parts->size(); i-- > 0;) {
            auto got = back.reassemble((*parts)[i], now);
            if (got) {
                if (i != 0) std::abort();
                joined = got;
            }
        }
        if (!joined || joined->size() != size || std::memcmp(joined->data(), data, size) != 0) std::abort();
    }
    return 0;
}
