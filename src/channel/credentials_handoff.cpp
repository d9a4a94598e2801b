/*
 * Posts the credentials found in a connection's launch URL to a staging address as JSON, then
 * rebuilds the URL around the token that comes back. stage_credentials_handoff splits the URL, has
 * handoff_origin_allowed check the staging address, runs http_post_json on a detached thread and
 * suspends on a latch until the result is in. Thread and coroutine share one heap block, and the
 * latch is set only after the result is written. params changes on the success path alone, so
 * every other exit leaves the credentials URL in use.
 */
#include "channel/credentials_handoff.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "channel/conn_sync.hpp"
#include "channel/credentials_url.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::channel::connect_as";
constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, so a char with its high bit set must go
    // through unsigned char first.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// libcurl write callback. Returning less than it was offered makes the transfer fail, so a reply
// that would pass 1 MiB ends as Kind::Request rather than growing the string further.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * n > kMaxReplyBytes) return 0;
    out->append(p, size * n);
    return size * n;
}
}  // namespace

bool handoff_origin_allowed(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme = lower(url.substr(0, sep));
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    // An IPv6 literal contains colons itself, so it is taken from between the brackets before any
    // port is looked for.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    std::string h = lower(host);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 in dotted-quad form.
    int parts = 0, value = 0, digits = 0;
    // The prefix alone would also admit a name such as "127.example.com"; the loop refuses it at
    // the 'e'.
    if (!h.starts_with("127.")) return false;
    for (char c : h) {
        if (c == '.') {
            // Each dot closes a number, which needs at least one digit and a value up to 255.
            // "127..0.1" fails here because digits is 0 at the second dot.
            if (!digits || value > 255) return false;
            ++parts;
            value = digits = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return parts == 3 && digits && value <= 255;
}

HttpPostResult http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpPostResult r;
    CURL* c = curl_easy_init();
    // Without a handle the caller gets the defaults: Kind::Request, status 0 and an empty body.
    if (!c) return r;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary Response with its 3xx status, which the staging step
    // treats as a failure; the body is not sent on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which matters because this runs on a
    // secondary thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must stay alive and unchanged until
    // curl_easy_perform returns. The explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(c);
    switch (rc) {
        case CURLE_OK:
            r.kind = HttpPostResult::Kind::Response;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            r.kind = HttpPostResult::Kind::Timeout;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            r.kind = HttpPostResult::Kind::Connect;
            break;
        default:
            r.kind = HttpPostResult::Kind::Request;
            break;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

asio::awaitable<void> stage_credentials_handoff(GuacdParams& params, std::string channel_id,
                                                std::string conversation_id, std::chrono::milliseconds timeout) {
    auto url_it = params.find("url");
    if (url_it == params.end() || !params.count("norveldb_url_auth_key")) co_return;
    // A copy, so the text being split does not depend on the map entry that is overwritten on
    // success.
    const std::string url = url_it->second;
    auto parts = split_credentials_url(url);
    if (!parts) co_return;
    auto staging = handoff_staging_url(url);
    if (!staging) co_return;
    const auto& cid = channel_id;
    const auto& conv = conversation_id;
    if (!handoff_origin_allowed(*staging)) {
        NQW_WARN(kTarget, "NorvelDB handoff staging failed ({}); using ?credentials= URL (channel_id: {}, conversation_id: {})",
                 "request", cid, conv);
        co_return;
    }

    struct Shared {
        AsyncLatch done;
        HttpPostResult result;
    };
    auto shared = std::make_shared<Shared>();
    std::string body = nlohmann::json{{"credentials", parts->credentials}}.dump();
    // The thread holds its own reference to the shared block and its own copies of the inputs, so
    // it uses nothing from the coroutine's frame. The params reference is not passed to it, but
    // must stay valid across the wait below.
    std::thread([shared, target = *staging, body = std::move(body), timeout]() mutable {
        shared->result = http_post_json(target, body, timeout);
        wipe_string(body);
        shared->done.set();
    }).detach();
    co_await shared->done.wait();
    HttpPostResult& r = shared->result;

    switch (r.kind) {
        case HttpPostResult::Kind::Timeout:
        case HttpPostResult::Kind::Connect:
        case HttpPostResult::Kind::Request: {
            const char* kind = r.kind == HttpPostResult::Kind::Timeout   ? "timeout"
                               : r.kind == HttpPostResult::Kind::Connect ? "connect"
                                                                          : "request";
            NQW_WARN(kTarget,
                     "NorvelDB handoff staging failed ({}); using ?credentials= URL (channel_id: {}, conversation_id: {})",
                     kind, cid, conv);
            co_return;
        }
        case HttpPostResult::Kind::Response:
            break;
    }
    // These two statuses are taken to mean that the server has no handoff endpoint, so they are
    // logged as information, not as a warning.
    if (r.status == 404 || r.status == 405) {
        NQW_INFO(kTarget,
                 "NorvelDB build does not support handoff ({}); using ?credentials= URL (channel_id: {}, conversation_id: {})",
                 r.status, cid, conv);
        co_return;
    }
    if (r.status < 200 || r.status > 299) {
        NQW_WARN(kTarget,
                 "NorvelDB handoff staging returned HTTP {}; using ?credentials= URL (channel_id: {}, conversation_id: {})",
                 r.status, cid, conv);
        co_return;
    }
    // With exceptions turned off, malformed JSON gives a discarded value that fails is_object and
    // reaches the final warning. The parsed value owns its strings, so the raw body can be wiped
    // at once.
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    wipe_string(r.body);
    if (reply.is_object() && reply.contains("token") && reply["token"].is_string() &&
        !reply["token"].get_ref<const std::string&>().empty()) {
        std::string& token = reply["token"].get_ref<std::string&>();
        NQW_DEBUG(kTarget, "NorvelDB credentials staged via handoff (channel_id: {}, conversation_id: {})", cid, conv);
        // The other query parts are carried over. The token is wiped only after this call, since
        // it is a reference into reply.
        params["url"] = build_handoff_url(parts->base, token, parts->others);
        wipe_string(token);
        co_return;
    }
    NQW_WARN(kTarget,
             "NorvelDB handoff staging response carried no token; using ?credentials= URL (channel_id: {}, conversation_id: {})",
             cid, conv);
}

}  // namespace nqw::channel
