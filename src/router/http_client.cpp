/*
 * Sends HTTP requests through libcurl and offers helpers for queries, status lines and reply text.
 * One process-wide client owns a curl share handle, through which separate transfers reuse
 * connections, DNS results and TLS sessions under the client's mutexes. The blocking transfer
 * creates its own easy handle; the coroutine form runs it on a detached thread and waits on a
 * channel for the stored result. An HTTP error status counts as a reply, and a failure means that
 * the transfer itself did not complete.
 */
#include "router/http_client.hpp"

#include <thread>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/config.hpp"

namespace nqw::router {

namespace {

// curl_global_init must come before other libcurl use; call_once makes threads that arrive
// together wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer: the bytes received so far, and whether the size limit ended it.
struct Sink {
    std::string body;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t len = size * n;
    // The check precedes the append, so the body never exceeds the limit: 1,048,576 bytes are
    // accepted and one more is refused. The flag lets perform() name the real cause, since curl
    // reports just a write error.
    if (sink->body.size() + len > SharedHttpClient::kMaxReplyBytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, len);
    return len;
}

std::string url_encode_form(const std::string& s) {
    std::string out;
    // Iterating as unsigned char matters: a negative value would be invalid for isalnum and would
    // not format as two hex digits. For example, "a b&c" becomes "a+b%26c".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

// If the share handle cannot be created, share_ stays null and valid() is false;
// shared_http_client() checks that before handing the client out.
SharedHttpClient::SharedHttpClient() {
    global_init();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedHttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedHttpClient::unlock);
    // curl keeps this pointer for the lock callbacks, so the object must stay at one address; the
    // deleted copy operations help to ensure that.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// No transfer may still use the share at this point; the worker threads hold a shared_ptr to the
// client for that reason. The mutexes are still alive here, as members are destroyed after this
// body.
SharedHttpClient::~SharedHttpClient() {
    if (share_) curl_share_cleanup(share_);
}

// Picks one mutex per kind of shared data, so DNS lookups do not wait for connection handling. The
// access mode is ignored, so readers lock exclusively too. unlock() must use the same index.
void SharedHttpClient::lock(void*, int data, int, void* user) {
    static_cast<SharedHttpClient*>(user)->locks_[static_cast<std::size_t>(data) % 8].lock();
}
void SharedHttpClient::unlock(void*, int data, void* user) {
    static_cast<SharedHttpClient*>(user)->locks_[static_cast<std::size_t>(data) % 8].unlock();
}

// May run on several threads at once, because the easy handle, the sink and the header list are
// local and the share is guarded by the callbacks.
std::variant<HttpReply, HttpFailure> SharedHttpClient::perform(const HttpRequest& request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return HttpFailure{"error building request", "could not create a transfer"};
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (request.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_SHARE, share_);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer is returned as a normal reply, so the request's headers are not sent on to
    // another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = config::env_text("SSL_CERT_FILE"); ca && !ca->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
    if (auto dir = config::env_text("SSL_CERT_DIR"); dir && !dir->empty()) curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
    // Without this, libcurl may use signals for time-outs during name resolution, which does not
    // suit a process with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, connecting included. libcurl reads 0 as no limit, so callers need
    // a positive value for the call to be bounded.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 10L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces just the method word; a body, if there is one, comes from the POSTFIELDS option
        // below.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.json_body) {
        // curl does not copy this buffer, so `request` has to stay unchanged until the transfer
        // ends. The explicit size avoids a strlen, so a zero byte would not cut the body short.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // The list must live through the transfer, and it is freed before the result is examined so
    // that both outcomes release it.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        // The size limit is tested first, then curl's detailed text is preferred, with the general
        // text for the code when the buffer is empty.
        std::string cause = sink.too_large ? fmt::format("reply larger than {} bytes", kMaxReplyBytes)
                                           : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return HttpFailure{fmt::format("error sending request for url ({}): {}", request.url, curl_easy_strerror(rc)),
                           std::move(cause)};
    }
    HttpReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // curl reports -1 when the length is unknown, as with a chunked reply; content_length then
    // stays empty, which differs from a stated length of 0.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) reply.content_length = static_cast<std::uint64_t>(length);
    reply.body = std::move(sink.body);
    return reply;
}

Result<std::shared_ptr<SharedHttpClient>> shared_http_client() {
    static std::mutex mutex;
    static std::shared_ptr<SharedHttpClient> client;
    // Held across both the check and the construction, so callers that arrive together get the
    // same client instead of building two.
    std::lock_guard lock(mutex);
    if (client) return client;
    auto made = std::make_shared<SharedHttpClient>();
    if (!made->valid()) return Result<std::shared_ptr<SharedHttpClient>>::err(
        "Failed to create HTTP client: could not create the connection cache");
    client = made;
    return client;
}

asio::awaitable<std::variant<HttpReply, HttpFailure>> perform_async(std::shared_ptr<SharedHttpClient> client,
                                                                      HttpRequest request) {
    using Outcome = std::variant<HttpReply, HttpFailure>;
    // Owned jointly by the coroutine and the thread, so the thread can still store its result if
    // the coroutine is destroyed first.
    struct Shared {
        std::mutex m;
        std::optional<Outcome> result;
    };
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
    auto shared = std::make_shared<Shared>();
    // Capacity 1 keeps the signal when the transfer ends before the coroutine starts to wait;
    // without that room the wake-up would be lost.
    auto done = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    // The transfer is bounded by its own time-out, so the thread always ends.
    std::thread([shared, done, client = std::move(client), request = std::move(request)]() mutable {
        auto r = client->perform(request);
        std::lock_guard lock(shared->m);
        // The result is stored before the signal goes out, so a coroutine woken by it finds the
        // value.
        shared->result = std::move(r);
        done->try_send(std::error_code{}, true);
        done.reset();
    }).detach();
    for (;;) {
        {
            // Looking before waiting covers a transfer that has already finished. The inner scope
            // releases the mutex before the co_await; holding it while suspended would block the
            // thread that has to store the result.
            std::lock_guard lock(shared->m);
            if (shared->result) co_return std::move(*shared->result);
        }
        std::error_code ec;
        // The error code is deliberately not examined: the stored result ends the loop, and a
        // wake-up without one leads to another wait.
        co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
}

std::string status_text(long code) {
    static const std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"}};
    for (auto [c, phrase] : kPhrases)
        if (c == code) return fmt::format("{} {}", code, phrase);
    // Codes outside the table keep their number: 299 gives "299 <unknown status code>".
    return fmt::format("{} <unknown status code>", code);
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(const std::string& s, std::size_t i) {
    // Smallest code point allowed for 0, 1, 2 and 3 continuation bytes. It exposes overlong forms:
    // C0 AF decodes to 0x2F, below 0x80, and is refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    unsigned char c = s[i];
    // n is the number of continuation bytes announced by the lead byte, or -1 for a byte that
    // cannot start a sequence. The next line also refuses a sequence cut off by the end of the
    // text.
    int n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return 0;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, n is 2 and the lead gives 2;
    // adding six bits twice gives 0x82, then 0x20AC, so the length returned is 3.
    std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int j = 1; j <= n; ++j) {
        unsigned char cc = s[i + j];
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return static_cast<std::size_t>(n) + 1;
}

}  // namespace

std::string utf8_lossy(std::string text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = sequence_length(text, i);
        if (len == 0) break;
        i += len;
    }
    // Fully valid text, including an empty one, is returned here without building a second string.
    if (i == text.size()) return text;
    std::string out(text, 0, i);
    while (i < text.size()) {
        // Valid sequences are copied unchanged. In E2 82 41 the lead byte fails, 82 is absorbed
        // into the same replacement, and 41 is kept as "A".
        if (std::size_t len = sequence_length(text, i)) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        // One replacement for the bad byte and the continuation bytes after it.
        out += "\xEF\xBF\xBD";
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && sequence_length(text, i) == 0)
            ++i;
    }
    return out;
}

std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query) {
    if (query.empty()) return url;
    // Extends a query that the URL already has instead of starting a second one. With "p" and the
    // pairs a=1 and b="x y" the result is "p?a=1&b=x+y".
    url += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : query) {
        if (!first) url += '&';
        first = false;
        url += url_encode_form(k) + "=" + url_encode_form(v);
    }
    return url;
}

}  // namespace nqw::router
