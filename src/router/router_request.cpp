#include "router/router_request.hpp"

#include <chrono>
#include <mutex>

#include "core/asio_frame_warning.hpp"
#include "core/config.hpp"
#include "core/instance_id.hpp"
#include "core/logger.hpp"
#include "router/device_key.hpp"
#include "router/http_client.hpp"
#include "router/qzv_config.hpp"
#include "router/router_breaker.hpp"
#include "router/router_settings.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::router {

namespace {

constexpr double kChallengeMaxAgeSecs = 10.0;
constexpr std::chrono::seconds kChallengeFetchTimeout{30};

struct CachedChallenge {
    std::string challenge;
    std::string signature;
    double epoch = 0;
};

// Keyed by (router base URL, clientId): a signature is only ever reused for
// the identity and router it was made for.
struct ChallengeCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, CachedChallenge> entries;
};

ChallengeCache& challenge_cache() {
    static auto* cache = new ChallengeCache();
    return *cache;
}

double wall_clock_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        NQW_WARN(kLogTarget, "System time error (clock went backwards?): {} - using 0",
                 "second time provided was later than self");
        return 0;
    }
    return std::chrono::duration<double>(since).count();
}

std::string refused_scheme(const std::string& url) {
    return fmt::format("VRouter Error: Refusing to send a signed request over plain http to a non-loopback router ({})",
                       url);
}

asio::awaitable<Result<std::pair<std::string, std::string>>> challenge_for(const std::string& base_url,
                                                                           const std::string& client_id,
                                                                           const SigningIdentity& identity) {
    using R = Result<std::pair<std::string, std::string>>;
    const double now = wall_clock_secs();
    const auto key = std::make_pair(base_url, client_id);
    {
        auto& cache = challenge_cache();
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end()) {
            double age = now - it->second.epoch;
            if (age < kChallengeMaxAgeSecs && !it->second.challenge.empty() && !it->second.signature.empty()) {
                NQW_DEBUG(kChallengeLogTarget, "Using Norvel API challenge already received. (age_seconds: {})",
                          age > 0 ? static_cast<std::uint64_t>(age) : 0);
                co_return std::make_pair(it->second.challenge, it->second.signature);
            }
        }
    }
    if (!router_url_allowed(base_url)) co_return R::err(refused_scheme(base_url));
    auto client = shared_http_client();
    if (!client) co_return client.error();
    HttpRequest req;
    req.method = "GET";
    req.url = base_url + "/api/device/get_challenge";
    req.timeout = kChallengeFetchTimeout;
    auto outcome = co_await perform_async(client.value(), std::move(req));
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
        NQW_ERROR(kChallengeLogTarget,
                  "HTTP error received fetching challenge string from Norvel (error_message: {}, detailed_error: {})",
                  failure->message, fmt::format("Main error: {}\nCaused by: {}", failure->message, failure->cause));
        co_return R::err(failure->message);
    }
    auto& reply = std::get<HttpReply>(outcome);
    if (reply.status < 200 || reply.status > 299) {
        auto status = status_text(reply.status);
        NQW_ERROR(kChallengeLogTarget,
                  "HTTP error response code received fetching challenge string from Norvel (status_code: {})", status);
        co_return R::err(fmt::format("VRouter Error: HTTP error response code ({})", status));
    }
    std::string challenge = utf8_lossy(std::move(reply.body));
    auto signature = sign_challenge(identity, challenge);
    if (!signature) co_return signature.error();
    if (log::is_verbose_logging())
        NQW_DEBUG(kChallengeLogTarget, "Fetched new Norvel API challenge and generated response.");
    {
        auto& cache = challenge_cache();
        std::lock_guard lock(cache.mutex);
        cache.entries[key] = CachedChallenge{challenge, signature.value(), now};
    }
    co_return std::make_pair(std::move(challenge), std::move(signature.value()));
}

// The reply of the signed request, read whole.
Result<nlohmann::json> read_reply(std::variant<HttpReply, HttpFailure>& outcome) {
    using R = Result<nlohmann::json>;
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) return R::err(failure->message);
    auto& reply = std::get<HttpReply>(outcome);
    if (reply.status < 200 || reply.status > 299)
        return R::err(fmt::format("VRouter Error: Request failed with status: {}", status_text(reply.status)));
    if (reply.body.empty()) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(utf8_lossy(std::move(reply.body)));
    } catch (const nlohmann::json::exception& e) {
        return R::err(e.what());
    }
}

}  // namespace

std::string not_set_or_value(const std::optional<std::string>& value) { return value ? *value : "NOT_SET"; }

std::optional<std::string> quoted(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return "'" + *value + "'";
}

std::string serialize_error_text(const Result<std::string>& text) {
    return text ? text.value() : "failed to serialize";
}

void clear_challenge_cache() {
    auto& cache = challenge_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

asio::awaitable<Result<nlohmann::json>> router_request(std::string qzv_config, std::string method, std::string path,
                                                       std::string client_version, std::optional<Query> query,
                                                       std::optional<nlohmann::json> body) {
    using R = Result<nlohmann::json>;
    const auto instance = core::instance_id();
    if (log::is_verbose_logging())
        NQW_DEBUG(kLogTarget, "Router request (method: {}, path: {}, instance_id: {}, client_version: {})", method,
                  path, not_set_or_value(quoted(instance)), client_version);
    auto& breaker = router_circuit_breaker();
    if (auto gate = breaker.gate(path); !gate) co_return gate.error();
    auto base = get_router_url(qzv_config);
    if (!base) co_return base.error();
    if (!router_url_allowed(base.value())) co_return R::err(refused_scheme(base.value()));
    // The configuration is read once: the identity goes on, the key text into
    // its wiped holder, and this copy of the text is wiped.
    auto read = read_qzv_json(qzv_config);
    wipe_text(qzv_config);
    if (!read) co_return read.error();
    nlohmann::json parsed = std::move(read.value());
    auto config = qzv_config_from_json(parsed);
    if (!config) co_return config.error();
    const SigningIdentity identity = read_signing_identity(parsed);
    parsed = nullptr;
    std::string url = base.value() + "/" + path;
    auto challenge = co_await challenge_for(base.value(), config->client_id, identity);
    if (!challenge) co_return challenge.error();
    auto client = shared_http_client();
    if (!client) co_return client.error();
    if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE")
        co_return R::err("VRouter Error: Unsupported HTTP method: " + method);

    HttpRequest req;
    req.method = method;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config::router_http_timeout());
    req.headers = {"Challenge: " + challenge->first, "Signature: " + challenge->second,
                   "Authorization: NorvelDevice " + config->client_id, "ClientVersion: " + client_version};
    // curl leaves out a header written "Name:" with nothing after the colon;
    // "Name;" is its form for a header that is present and empty.
    if (instance) req.headers.push_back(instance->empty() ? std::string("InstanceId;") : "InstanceId: " + *instance);
    req.url = query ? with_query(std::move(url), *query) : std::move(url);
    if (body) req.json_body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto outcome = co_await perform_async(client.value(), std::move(req));
    auto result = read_reply(outcome);
    if (result) {
        breaker.record_success(path);
    } else {
        breaker.record_failure(path, result.message());
    }
    co_return result;
}

}  // namespace nqw::router

NQW_ASIO_FRAME_WARNING_RESTORE
