#pragma once
// Control messages on connection 0: the 16-bit type codes and the layouts of
// the data that follows the type.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/close_reason.hpp"
#include "core/result.hpp"

namespace nqw::channel {

enum class ControlMessage : std::uint16_t {
    Ping = 1,
    Pong = 2,
    OpenConnection = 101,
    CloseConnection = 102,
    ConnectionOpened = 103,
    SendEOF = 104,
    MetricsRequest = 301,
    MetricsResponse = 302,
    MetricsConfig = 303,
};

// "Unknown control message: {code}" for a code outside the table.
Result<ControlMessage> control_message_from_code(std::uint16_t code);
inline std::uint16_t control_message_code(ControlMessage m) noexcept {
    return static_cast<std::uint16_t>(m);
}
const char* control_message_name(ControlMessage m) noexcept;

inline constexpr std::size_t MAX_CLOSE_MESSAGE_BYTES = 1024;

struct CloseConnectionData {
    std::uint32_t conn_no = 0;
    // A byte that names no reason (3, 24 and up) reads as Unknown.
    CloseConnectionReason reason = CloseConnectionReason::Normal;
    std::optional<std::string> message;
    bool short_payload = false;  // fewer than 4 bytes: read as conn_no 0, Normal
};

// Reads CloseConnection data; any byte string is accepted (invalid UTF-8 in
// the message becomes U+FFFD).
CloseConnectionData parse_close_connection(std::span<const std::uint8_t> data);

// conn_no, reason byte, and with a message its length (cut to 1024 bytes)
// and bytes. Appends to `out`.
void write_close_connection(BytesMut& out, std::uint32_t conn_no, CloseConnectionReason reason,
                            const std::optional<std::string>& message);

// Big-endian u32 at the front of `data` (data must hold 4 bytes).
std::uint32_t read_u32(std::span<const std::uint8_t> data) noexcept;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace nqw::channel
