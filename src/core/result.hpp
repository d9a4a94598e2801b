#pragma once
// A value or an error message. Errors chain as "context: cause" and keep
// their kind, which is what code branches on (never the text).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nqw {

enum class ErrorKind : std::uint8_t {
    Other,
    QueueFull,  // a bounded queue or budget has no room now; a later try may pass
    Closed,     // the channel, pipe or queue is closed or closing
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    Error context(std::string_view what) const {
        return Error{std::string(what) + ": " + message, kind};
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    static Result err(std::string message) { return Result(Error{std::move(message)}); }
    static Result err(ErrorKind kind, std::string message) { return Result(Error{std::move(message), kind}); }

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    const std::string& message() const { return std::get<1>(v_).message; }
    ErrorKind kind() const { return std::get<1>(v_).kind; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}
    static Result err(std::string message) { return Result(Error{std::move(message)}); }
    static Result err(ErrorKind kind, std::string message) { return Result(Error{std::move(message), kind}); }

    bool ok() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return *e_; }
    const std::string& message() const { return e_->message; }
    ErrorKind kind() const { return e_->kind; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace nqw
