// Frame reader: the input arrives in chunks whose sizes come from the input
// itself; every parsed frame must lie inside what was appended.
#include <cstdint>
#include <cstdlib>

#include "channel/frame/frame_format.hpp"

using namespace nqw::channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    data++;
    size--;
    ReceiveBuffer buf;
    std::size_t appended = 0, consumed = 0;
    for (std::size_t off = 0; off < size; off += chunk) {
        const std::size_t n = std::min(chunk, size - off);
        buf.append(std::span(data + off, n));
        appended += n;
        for (int guard = 0; guard < 100000; ++guard) {
            const std::size_t before = buf.size();
            auto r = try_parse_frame(buf);
            if (!r.ok()) return 0;  // fatal for the channel: stop like the run loop
            if (!r.value()) {
                if (buf.size() != before && !buf.empty()) std::abort();  // discard is all-or-nothing
                consumed += before - buf.size();
                break;
            }
            const Frame& f = *r.value();
            if (f.payload.size() > MAX_FRAME_PAYLOAD) std::abort();
            if (before - buf.size() != f.payload.size() + FRAME_OVERHEAD) std::abort();
            consumed += before - buf.size();
            // Touch every payload byte so ASan sees any stale view.
            std::uint8_t sink = 0;
            for (std::uint8_t b : f.payload) sink ^= b;
            asm volatile("" : : "r"(sink));
        }
    }
    if (consumed + buf.size() != appended) std::abort();
    return 0;
}
