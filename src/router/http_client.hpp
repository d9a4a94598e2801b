#pragma once
// The router's shared HTTP client: one libcurl connection cache for the
// process (at most 10 idle connections, closed after 90 s idle), server
// certificates always verified. The CA bundle is the system's, or the file
// named by SSL_CERT_FILE (and the directory SSL_CERT_DIR), as with OpenSSL.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

typedef void CURLSH;

namespace nqw::router {

struct HttpRequest {
    std::string method;  // "GET", "PUT", "POST", "DELETE"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> json_body;
    std::chrono::milliseconds timeout{30000};
};

struct HttpReply {
    long status = 0;
    std::string body;  // read whole, whatever the framing
    std::optional<std::uint64_t> content_length;
};

// A failure with the client's message and the detail beneath it.
struct HttpFailure {
    std::string message;
    std::string cause;
};

class SharedHttpClient {
public:
    static constexpr std::size_t kMaxReplyBytes = 1 << 20;

    SharedHttpClient();
    ~SharedHttpClient();
    SharedHttpClient(const SharedHttpClient&) = delete;
    SharedHttpClient& operator=(const SharedHttpClient&) = delete;
    bool valid() const noexcept { return share_ != nullptr; }

    // Blocking; bounded by the request's time-out.
    std::variant<HttpReply, HttpFailure> perform(const HttpRequest& request);

private:
    static void lock(void* handle, int data, int access, void* user);
    static void unlock(void* handle, int data, void* user);
    CURLSH* share_ = nullptr;
    std::array<std::mutex, 8> locks_;
};

// Built on first use; a failed build is not stored, so the next call retries.
Result<std::shared_ptr<SharedHttpClient>> shared_http_client();

// Runs `perform` off the runtime's threads and resumes the caller with it.
asio::awaitable<std::variant<HttpReply, HttpFailure>> perform_async(std::shared_ptr<SharedHttpClient> client,
                                                                      HttpRequest request);

// "404 Not Found"; "<unknown status code>" in place of an unknown phrase.
std::string status_text(long code);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string text);

// Appends the pairs as a form-encoded query ("a=1&b=x%20y").
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace nqw::router
