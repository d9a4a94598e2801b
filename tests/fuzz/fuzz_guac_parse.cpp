// The instruction parser on arbitrary content; what it accepts re-encodes to
// content it parses back identically.
#include <cstdint>
#include <cstdlib>

#include "drelm_protocol/streaming.hpp"

using namespace nqw::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = parse_instruction(std::span(data, size));
    if (!r.ok()) {
        (void)r.error().to_string();
        return 0;
    }
    auto enc = encode_instruction(r.value());
    auto back = parse_instruction(enc.span().first(enc.size() - 1));
    if (!back.ok()) std::abort();
    // The empty instruction encodes as "0.;", which parses back as empty too.
    if (!(back.value() == r.value())) std::abort();
    return 0;
}
