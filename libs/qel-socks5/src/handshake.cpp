/*
 * Runs the server side of a SOCKS5 handshake as a state machine that does no I/O of its own. The
 * caller reads as many bytes as were last asked for, passes them to feed(), writes the bytes in
 * the returned Step and repeats until the state is Done or Failed. need() sets up the next phase
 * and its byte count, while fail() ends the exchange. The target is built up on the way, host
 * first and port last, so it is complete only at Done.
 */
#include "qel_socks5/handshake.hpp"

#include "core/logger.hpp"

namespace nqw::socks5 {
namespace {

constexpr const char* LOG_TARGET = "qel_socks5::handshake";

// Steps over one whole sequence at a time, so on failure bad_at is the offset of the lead byte of
// the first bad sequence. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s, std::size_t& bad_at) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        // The lead byte gives the width, 0 meaning it cannot start a sequence: 0x80 to 0xBF are
        // continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms. For example, 0xE2
        // gives 3.
        unsigned w = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        if (w == 0 || i + w > s.size()) break;
        bool ok = true;
        for (unsigned k = 1; k < w; ++k) ok &= (s[i + k] & 0xC0) == 0x80;
        // Four lead bytes limit their second byte further: E0 and F0 would otherwise allow
        // overlong forms, ED surrogates, and F4 values above U+10FFFF.
        if (ok && w == 3 && b == 0xE0 && s[i + 1] < 0xA0) ok = false;
        if (ok && w == 3 && b == 0xED && s[i + 1] > 0x9F) ok = false;
        if (ok && w == 4 && b == 0xF0 && s[i + 1] < 0x90) ok = false;
        if (ok && w == 4 && b == 0xF4 && s[i + 1] > 0x8F) ok = false;
        if (!ok) break;
        i += w;
    }
    bad_at = i;
    return i == s.size();
}

}  // namespace

// Address type 1 (IPv4) with a zero address and port fills the bound-address fields, making ten
// bytes whatever the client asked for.
std::vector<std::uint8_t> socks5_reply(std::uint8_t rep) {
    return {SOCKS_VERSION, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

// Final: once state_ leaves Reading, feed() refuses further input. The reply is only handed back,
// and sending it is up to the caller.
Socks5ServerHandshake::Step Socks5ServerHandshake::fail(std::string message,
                                                        std::vector<std::uint8_t> reply) {
    state_ = State::Failed;
    wanted_ = 0;
    error_ = std::move(message);
    return Step{std::move(reply), State::Failed};
}

Socks5ServerHandshake::Step Socks5ServerHandshake::need(Phase phase, std::size_t n) {
    phase_ = phase;
    wanted_ = n;
    return Step{{}, State::Reading};
}

Socks5ServerHandshake::Step Socks5ServerHandshake::feed(std::span<const std::uint8_t> b) {
    // The exact size match keeps the fixed indexes below in range, since each phase is entered
    // with the count it reads.
    if (state_ != State::Reading || b.size() != wanted_) {
        return fail("SOCKS5 handshake fed out of step");
    }
    switch (phase_) {
        case Phase::Greeting: {
            if (b[0] != SOCKS_VERSION) {
                NQW_ERROR(LOG_TARGET, "Invalid SOCKS version: {}", b[0]);
                return fail(fmt::format("Invalid SOCKS version: {}", b[0]), {SOCKS_VERSION, 0xFF});
            }
            if (b[1] == 0) return fail("No supported authentication method", {SOCKS_VERSION, 0xFF});
            return need(Phase::Methods, b[1]);
        }
        case Phase::Methods: {
            // Method 0x00, no authentication, is the only one accepted, wherever it stands in the
            // client's list.
            bool none_offered = false;
            for (std::uint8_t m : b) none_offered |= (m == 0x00);
            if (!none_offered) {
                return fail("No supported authentication method", {SOCKS_VERSION, 0xFF});
            }
            // need() returns a step with nothing to write, so the method choice is added
            // afterwards; the client expects it before it sends its request.
            Step s = need(Phase::Request, 4);
            s.to_write = {SOCKS_VERSION, 0x00};
            return s;
        }
        case Phase::Request: {
            if (b[0] != SOCKS_VERSION) {
                NQW_ERROR(LOG_TARGET, "Invalid SOCKS version in request: {}", b[0]);
                return fail(fmt::format("Invalid SOCKS version in request: {}", b[0]),
                            socks5_reply(REP_GENERAL_FAILURE));
            }
            if (b[1] != 0x01) {
                NQW_ERROR(LOG_TARGET, "Unsupported SOCKS command: {}", b[1]);
                return fail(fmt::format("Unsupported SOCKS command: {}", b[1]),
                            socks5_reply(REP_COMMAND_NOT_SUPPORTED));
            }
            // IPv4 and IPv6 addresses have fixed sizes, but a domain is preceded by its length
            // byte and so takes two phases.
            switch (b[3]) {
                case 0x01: return need(Phase::Ipv4, 4);
                case 0x03: return need(Phase::DomainLen, 1);
                case 0x04: return need(Phase::Ipv6, 16);
                default:
                    NQW_ERROR(LOG_TARGET, "Unsupported address type: {}", b[3]);
                    return fail(fmt::format("Unsupported address type: {}", b[3]),
                                socks5_reply(REP_ADDRESS_TYPE_NOT_SUPPORTED));
            }
        }
        case Phase::Ipv4:
            target_.host = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
            return need(Phase::Port, 2);
        case Phase::DomainLen:
            if (b[0] == 0) return fail("SOCKS5 domain name length must be non-zero");
            return need(Phase::Domain, b[0]);
        case Phase::Domain: {
            std::size_t bad = 0;
            if (!valid_utf8(b, bad)) {
                return fail(fmt::format("invalid utf-8 sequence in domain name at byte {}", bad));
            }
            target_.host.assign(reinterpret_cast<const char*>(b.data()), b.size());
            return need(Phase::Port, 2);
        }
        case Phase::Ipv6: {
            std::string h;
            for (int g = 0; g < 8; ++g) {
                if (g) h += ':';
                // Zero runs are not shortened: ::1 becomes 0:0:0:0:0:0:0:1, and the bytes 0D B8
                // become db8.
                h += fmt::format("{:x}", (unsigned(b[2 * g]) << 8) | b[2 * g + 1]);
            }
            target_.host = std::move(h);
            return need(Phase::Port, 2);
        }
        case Phase::Port:
            // The port arrives high byte first: 01 BB is 443.
            target_.port = std::uint16_t((b[0] << 8) | b[1]);
            state_ = State::Done;
            wanted_ = 0;
            return Step{{}, State::Done};
    }
    return fail("SOCKS5 handshake in unknown state");
}

}  // namespace nqw::socks5
