// SOCKS5 exchange and the open-payload reader. The state machine is fed
// exactly what it asks for, from the input, until it finishes or fails.
#include <cstdint>
#include <cstdlib>

#include "qel_socks5/handshake.hpp"
#include "qel_socks5/tunnel_protocol.hpp"

using namespace nqw::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Socks5ServerHandshake hs;
    std::size_t off = 0;
    int steps = 0;
    while (hs.state() == Socks5ServerHandshake::State::Reading) {
        if (++steps > 16) std::abort();  // the exchange has at most 6 reads
        const std::size_t n = hs.wanted();
        if (n > size - off) break;
        auto step = hs.feed(std::span(data + off, n));
        off += n;
        if (step.to_write.size() > 10) std::abort();
    }
    if (hs.state() == Socks5ServerHandshake::State::Done && hs.target().host.empty()) std::abort();

    auto t = parse_socks5_target(std::span(data, size));
    if (t.ok() && t->host.size() + 6 > size) std::abort();
    return 0;
}
