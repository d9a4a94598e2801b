/*
 * Posts a credentials value to a staging URL and sorts the answer into a token, a missing token,
 * an HTTP status or a request error. The blocking call first checks that the URL may carry
 * credentials, then runs one libcurl transfer with a capped response. The coroutine version runs
 * that call on a detached thread; the two sides share a mutex-guarded result and a notification,
 * and the waiter resumes on its own executor.
 */
#include "channel/connect_as/handoff.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <cctype>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/notify.hpp"
#include "core/queue.hpp"

namespace nqw::channel {

namespace {

constexpr std::size_t kMaxResponseBytes = 64 * 1024;

void global_init() {
    static std::once_flag once;
    // curl_global_init is not thread-safe in every libcurl build, and requests run on several
    // threads, so it goes through call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> split_url(const std::string& url) {
    global_init();
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            // The strings are copied before curl_free releases libcurl's own. If the host lookup
            // fails, the scheme is still freed, and curl_free accepts null.
            out = UrlParts{scheme, host};
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(h);
    return out;
}

bool is_loopback_host(std::string host) {
    if (host == "localhost") return true;
    // IPv6 hosts arrive in brackets, which make_address does not accept: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    // Parses address literals without a DNS lookup, so a name other than "localhost" is refused
    // even if it resolves to loopback.
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    std::size_t len = size * n;
    // With 65000 bytes held, a further 600 would pass the 65536 limit. The short return makes
    // libcurl fail the whole transfer, so a truncated body is never parsed.
    if (body->size() + len > kMaxResponseBytes) return 0;  // aborts the transfer
    body->append(data, len);
    return len;
}

}  // namespace

bool handoff_url_allowed(const std::string& url) {
    auto parts = split_url(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && is_loopback_host(parts->host);
}

HandoffOutcome post_handoff(const std::string& staging_url, const std::string& credentials,
                            const HandoffOptions& options) {
    HandoffOutcome out;
    // `kind` already defaults to RequestError, so the early returns set just the texts.
    if (!handoff_url_allowed(staging_url)) {
        out.error_kind = "request";
        out.detail = "refusing to send credentials over plain http to a non-loopback origin";
        return out;
    }
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        out.error_kind = "request";
        out.detail = "could not create an HTTP client";
        return out;
    }
    // Invalid UTF-8 is replaced instead of throwing. libcurl does not copy the POST data, so
    // `body` has to outlive the transfer.
    const std::string body = nlohmann::json{{"credentials", credentials}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, staging_url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, not just connecting. libcurl reads 0 as no limit, so the time-out
    // must be positive for the request to be bounded.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    CURLcode rc = curl_easy_perform(c);
    // The handle refers to this list without owning it, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        out.kind = HandoffOutcome::Kind::RequestError;
        if (rc == CURLE_OPERATION_TIMEDOUT)
            out.error_kind = "timeout";
        else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                 rc == CURLE_COULDNT_RESOLVE_PROXY)
            out.error_kind = "connect";
        else
            out.error_kind = "request";
        out.detail = curl_easy_strerror(rc);
        return out;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // Redirects are not followed, so a 3xx answer ends here as HttpStatus too.
    if (out.status < 200 || out.status > 299) {
        out.kind = HandoffOutcome::Kind::HttpStatus;
        return out;
    }
    // Parsing does not throw; malformed JSON gives a discarded value, which is not an object and
    // so ends as NoToken, as does an empty token.
    auto parsed = nlohmann::json::parse(response, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("token");
        if (it != parsed.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            out.kind = HandoffOutcome::Kind::Token;
            out.token = it->get<std::string>();
            return out;
        }
    }
    out.kind = HandoffOutcome::Kind::NoToken;
    return out;
}

asio::awaitable<HandoffOutcome> post_handoff_async(std::string staging_url, std::string credentials,
                                                   HandoffOptions options) {
    struct Shared {
        std::mutex m;
        std::optional<HandoffOutcome> result;
    };
    auto shared = std::make_shared<Shared>();
    auto done = std::make_shared<core::Notify>(co_await asio::this_coro::executor);
    // The request is bounded by its own time-out, so the thread always ends.
    std::thread([shared, done, url = std::move(staging_url), creds = std::move(credentials),
                 options = std::move(options)]() mutable {
        auto r = post_handoff(url, creds, options);
        // Wake-up and release happen before the waiter can see the result:
        // once it does, it may return and its io_context may go, and the
        // wake-up's channel belongs to that context.
        std::lock_guard lock(shared->m);
        shared->result = std::move(r);
        done->notify();
        done.reset();
    }).detach();
    for (;;) {
        {
            // The result is checked before each wait and again after each wake-up. The lock is
            // released before suspending, or the thread could not store its result.
            std::lock_guard lock(shared->m);
            if (shared->result) co_return std::move(*shared->result);
        }
        co_await done->wait();
    }
}

}  // namespace nqw::channel

