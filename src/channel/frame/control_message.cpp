/*
 * Converts control messages between wire bytes and typed values. Codes are checked before they
 * become enum values, and CloseConnection data is read and written here in big-endian form. The
 * reader tolerates truncated data by keeping defaults for what is absent, and passes message text
 * through utf8_lossy so that the result is valid UTF-8.
 */
#include "channel/frame/control_message.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nqw::channel {

// The cast itself checks nothing, so this case list must match the enumerators; a new message type
// has to be added here and in control_message_name.
Result<ControlMessage> control_message_from_code(std::uint16_t code) {
    switch (code) {
        case 1: case 2: case 101: case 102: case 103: case 104: case 301: case 302: case 303:
            return static_cast<ControlMessage>(code);
        default:
            return Result<ControlMessage>::err(fmt::format("Unknown control message: {}", code));
    }
}

const char* control_message_name(ControlMessage m) noexcept {
    switch (m) {
        case ControlMessage::Ping: return "Ping";
        case ControlMessage::Pong: return "Pong";
        case ControlMessage::OpenConnection: return "OpenConnection";
        case ControlMessage::CloseConnection: return "CloseConnection";
        case ControlMessage::ConnectionOpened: return "ConnectionOpened";
        case ControlMessage::SendEOF: return "SendEOF";
        case ControlMessage::MetricsRequest: return "MetricsRequest";
        case ControlMessage::MetricsResponse: return "MetricsResponse";
        case ControlMessage::MetricsConfig: return "MetricsConfig";
    }
    return "Unknown";
}

std::uint32_t read_u32(std::span<const std::uint8_t> d) noexcept {
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would not fit.
    return (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) |
           std::uint32_t(d[3]);
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
    std::string out;
    out.reserve(s.size());
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; a broken one is one
        // replacement character for the bytes consumed so far.
        std::size_t j = 1;
        bool bad = false;
        for (; j < len; ++j) {
            if (i + j >= s.size()) {
                bad = true;
                break;
            }
            std::uint8_t cc = s[i + j];
            // The second byte has a narrower range after four lead bytes: E0 and F0 would
            // otherwise allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
            std::uint8_t lo = 0x80, hi = 0xBF;
            if (j == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (cc < lo || cc > hi) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (bad) {
            out += kReplacement;
            // j is at least 1, so the loop moves on, and the byte that broke the sequence is
            // looked at again. E2 82 41 gives one replacement character for two bytes, then 'A'.
            i += j;
        } else {
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
            i += len;
        }
    }
    return out;
}

CloseConnectionData parse_close_connection(std::span<const std::uint8_t> d) {
    CloseConnectionData r;
    if (d.size() < 4) {
        r.short_payload = true;
        return r;
    }
    r.conn_no = read_u32(d);
    // Exactly four bytes carry a connection number only, and the reason stays Normal.
    if (d.size() < 5) return r;
    r.reason = close_reason_or_unknown(d[4]);
    if (d.size() > 7) {
        std::size_t n = (std::size_t(d[5]) << 8) | d[6];
        // A length that runs past the data leaves message unset but keeps the number and reason.
        // With size 9 and a length of 2, 7 + 2 fits and bytes 7 and 8 are the text.
        if (d.size() >= 7 + n) r.message = utf8_lossy(d.subspan(7, n));
    }
    return r;
}

void write_close_connection(BytesMut& out, std::uint32_t conn_no, CloseConnectionReason reason,
                            const std::optional<std::string>& message) {
    out.put_u32(conn_no);
    out.push_back(std::uint8_t(code_of(reason)));
    // Without a message the length field is left out too, so the data is five bytes. The limit
    // counts bytes, not characters, and keeps n within 16 bits.
    if (message) {
        std::size_t n = std::min(message->size(), MAX_CLOSE_MESSAGE_BYTES);
        out.put_u16(std::uint16_t(n));
        out.append(message->data(), n);
    }
}

}  // namespace nqw::channel
