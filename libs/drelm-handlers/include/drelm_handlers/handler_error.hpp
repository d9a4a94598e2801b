/*
 * Pairs a failure category with either a text or a std::error_code; the code form is built only
 * through io(), which fixes the kind to IoError.
 */
#pragma once
// The error of the built-in protocol handlers; shown through to_string().
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace nqw::handlers {

class HandlerError {
public:
    enum class Kind : std::uint8_t {
        ConnectionFailed,
        AuthenticationFailed,
        MissingParameter,
        InvalidParameter,
        ProtocolError,
        IoError,
        ChannelError,
        Timeout,
        UnsupportedOperation,
        SecurityViolation,
        Disconnected,
        RecordingFailed,
    };

    HandlerError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
    static HandlerError io(std::error_code ec) { return HandlerError(ec); }

    Kind kind() const noexcept { return kind_; }
    // "Connection failed: ...", "IO error: ...", ...
    std::string to_string() const;

private:
    explicit HandlerError(std::error_code ec) : kind_(Kind::IoError), payload_(ec) {}
    Kind kind_;
    // IoError does not tell which alternative is held, because the public constructor accepts that
    // kind with text too; test the variant itself.
    std::variant<std::string, std::error_code> payload_;
};

}  // namespace nqw::handlers
