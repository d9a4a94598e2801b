// Both streaming readers on the same bytes. Where the strict reader finds an
// instruction the lenient one must find the same length, and its content
// must parse to the same opcode and arguments.
#include <cstdint>
#include <cstdlib>

#include "drelm_protocol/streaming.hpp"

using namespace nqw::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> buf(data, size);
    auto p = peek_instruction(buf);
    auto k = peek_instruction_kind(buf);
    if (p.ok()) {
        if (p->length == 0 || p->length > size || data[p->length - 1] != ';') std::abort();
        if (!k.ok() || k->length != p->length) std::abort();
        auto parsed = parse_instruction(buf.first(p->length - 1));
        // "4.sync;" is answered by a fast path that skips the grammar.
        if (!parsed.ok()) std::abort();
        if (parsed->opcode != p->opcode) std::abort();
        if (parsed->args.size() != p->args.size()) std::abort();
        for (std::size_t i = 0; i < p->args.size(); ++i)
            if (parsed->args[i] != p->args[i]) std::abort();
        // Re-encoding gives an instruction the readers accept again.
        auto enc = encode_instruction(parsed.value());
        auto again = peek_instruction(enc.span());
        if (!again.ok() || again->length != enc.size()) std::abort();
    } else {
        (void)p.error().debug_string();
    }
    if (k.ok() && (k->length == 0 || k->length > size)) std::abort();
    return 0;
}
