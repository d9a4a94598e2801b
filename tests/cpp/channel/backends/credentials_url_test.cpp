/*
 * Checks how the credentials value in a URL query is split out, rewritten and put back, in two
 * forms: plain base64 JSON and a blob sealed with AES-256-GCM. Helpers build both forms; results
 * are taken apart with split_credentials_url and then read with read_plain or
 * decrypt_credentials_blob. A value that cannot be opened or is not a JSON object must leave the
 * URL unchanged. The last tests cover the handoff URLs, key decoding and the whole path through
 * apply_connect_as_user.
 */
#include "channel/connect_as/credentials_url.hpp"
#include "core/base64.hpp"
#include "core/gzip.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using json = nlohmann::json;

namespace {

// The span only borrows the characters, so the text must outlive its use.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string plain_value(const json& j) {
    std::string v = core::encode_base64(j.dump(), core::Base64Alphabet::Standard);
    std::string out;
    // Standard base64 uses three characters that need escaping in a query value, so "a+/=" becomes
    // "a%2B%2F%3D".
    for (char c : v) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return out;
}

json read_plain(const std::string& value) {
    std::string v = value;
    // Each escape is three characters long, hence the 3 in replace. The inner loop ends because no
    // replacement contains a percent sign.
    for (auto [from, to] : {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}})
        for (std::size_t p; (p = v.find(from)) != std::string::npos;) v.replace(p, 3, to);
    auto raw = core::decode_base64(v, core::Base64Alphabet::Standard);
    return json::parse(raw->begin(), raw->end());
}

// Seals raw plaintext the way the web client does: nonce || ciphertext || tag.
std::string seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
    std::uint8_t nonce[12];
    RAND_bytes(nonce, 12);
    std::vector<std::uint8_t> out(nonce, nonce + 12);
    // Room for the nonce, the ciphertext and the tag: the 7 bytes of {"u":1} give 12 + 7 + 16 =
    // 35.
    out.resize(12 + plain.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    // GCM ciphertext is exactly as long as its plaintext and the final call adds no bytes, so the
    // tag can go at 12 + plain.size().
    EVP_EncryptUpdate(c, out.data() + 12, &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + 12 + len, &fin);
    // The tag exists only once encryption is finalised, and it must be fetched before the context
    // is freed.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(c);
    // The URL-safe alphabet without padding needs no percent escapes, so callers can paste the
    // result straight into a query.
    return core::encode_base64(out, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
}

// AES-256 needs exactly 32 key bytes.
const std::vector<std::uint8_t> kKey(32, 0x42);

}  // namespace

// When the pair is repeated, the last value wins and none of the copies stays in others. The name
// is case-sensitive. Empty pairs are kept: "a=1&&credentials=V&" leaves "a=1", "" and "".
TEST(CredentialsUrl, Split) {
    struct Case {
        const char* url;
        bool ok;
        const char* base;
        const char* value;
        std::vector<std::string> others;
    } cases[] = {
        {"https://h/app?x=1&credentials=V&y=2", true, "https://h/app", "V", {"x=1", "y=2"}},
        {"https://h/?credentials=A&credentials=B", true, "https://h/", "B", {}},
        {"https://h/?a=1&&credentials=V&", true, "https://h/", "V", {"a=1", "", ""}},
        {"https://h/?Credentials=V", false, "", "", {}},
        {"https://h/app", false, "", "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto p = split_credentials_url(c.url);
        // Fatal on a mismatch, because the checks below dereference p.
        ASSERT_EQ(p.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p->base, c.base);
        EXPECT_EQ(p->credentials, c.value);
        EXPECT_EQ(p->others, c.others);
    }
}

TEST(CredentialsUrl, RewritePlainValueMovesThePairToTheFront) {
    json creds = {{"host", "db"}, {"username", "old"}, {"port", 5432}};
    // The double ampersand makes an empty pair between x=1 and y=2, which has to survive the
    // rewrite.
    std::string url = "https://h/app?x=1&credentials=" + plain_value(creds) + "&&y=2";
    std::string out = rewrite_credentials_url(url, "new", "pw", "sales", std::nullopt, std::nullopt);
    auto p = split_credentials_url(out);
    ASSERT_TRUE(p);
    EXPECT_EQ(out.rfind("https://h/app?credentials=", 0), 0u);
    EXPECT_EQ(p->others, (std::vector<std::string>{"x=1", "", "y=2"}));
    json got = read_plain(p->credentials);
    // The username is replaced, password and database are added, and host and the numeric port
    // pass through untouched.
    EXPECT_EQ(got, (json{{"host", "db"}, {"username", "new"}, {"password", "pw"}, {"database", "sales"}, {"port", 5432}}));
    // Compact, keys in byte order.
    EXPECT_EQ(got.dump(), R"({"database":"sales","host":"db","password":"pw","port":5432,"username":"new"})");
}

TEST(CredentialsUrl, ValuesLeftAlone) {
    // Decodes to valid JSON, but an array has no place for a username.
    std::string array_url = "https://h/?credentials=" + plain_value(json::array({1, 2}));
    std::string sealed_url = "https://h/?credentials=" + seal(kKey, bytes(R"({"u":1})"));
    std::vector<std::uint8_t> key31(31, 1);
    std::vector<std::uint8_t> wrong_key(32, 7);
    struct Case {
        const char* name;
        std::string url;
        // These spans borrow the key vectors declared above, which live until the loop is done.
        std::optional<std::span<const std::uint8_t>> key;
    } cases[] = {
        {"array json", array_url, std::nullopt},
        {"sealed without key", sealed_url, std::nullopt},
        {"sealed with a 31-byte key", sealed_url, std::span<const std::uint8_t>(key31)},
        {"sealed with the wrong key", sealed_url, std::span<const std::uint8_t>(wrong_key)},
        {"garbage", "https://h/?credentials=!!!", std::span<const std::uint8_t>(kKey)},
        {"no credentials", "https://h/?a=b", std::span<const std::uint8_t>(kKey)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A username and password are passed in each row, so the whole URL can stay equal only if
        // the value was left alone.
        EXPECT_EQ(rewrite_credentials_url(c.url, "u", "p", std::nullopt, std::nullopt, c.key), c.url);
    }
}

TEST(CredentialsUrl, RewriteSealedValueStaysSealed) {
    // One plaintext of 7 bytes and one of 9 + 4000 + 2 = 4011 bytes. Gzip's fixed header and
    // trailer make the short one longer, while the repeated letter shrinks the long one.
    for (std::string inner : std::vector<std::string>{R"({"a":1})", R"({"blob":")" + std::string(4000, 'q') + R"("})"}) {
        SCOPED_TRACE(inner.size());
        std::string url = "https://h/?credentials=" + seal(kKey, bytes(inner)) + "&z=9";
        std::string out = rewrite_credentials_url(url, "alice", std::nullopt, std::nullopt, std::nullopt,
                                                  std::span<const std::uint8_t>(kKey));
        auto p = split_credentials_url(out);
        ASSERT_TRUE(p);
        EXPECT_EQ(out.find("alice"), std::string::npos);  // never in clear
        auto v = decrypt_credentials_blob(p->credentials, std::span<const std::uint8_t>(kKey));
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["username"], "alice");
        // Gzip only when it makes the plaintext shorter.
        auto raw = core::decode_base64(p->credentials, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
        // Removing nonce and tag leaves the length of what was sealed, compressed or not. For the
        // short case that is {"a":1,"username":"alice"}, 26 bytes, equal to the dump of the
        // decrypted value.
        std::size_t plain_len = raw->size() - 12 - 16;
        if (inner.size() > 1000) {
            EXPECT_LT(plain_len, inner.size());
        } else {
            EXPECT_EQ(plain_len, v->dump().size());
        }
    }
}

// The limit is inclusive and applies to the expanded text: a long run of one letter compresses to
// far less than the limit, so the sealed size would not reveal it.
TEST(CredentialsUrl, GzipLimitIsExact) {
    for (std::size_t total : {kMaxCredentialsPlaintext, kMaxCredentialsPlaintext + 1}) {
        // The text around the filler takes 6 + 2 = 8 characters, hence total - 8.
        std::string text = R"({"k":")" + std::string(total - 8, 'a') + R"("})";
        ASSERT_EQ(text.size(), total);
        auto gz = core::gzip_compress(bytes(text));
        ASSERT_TRUE(gz);
        // Nothing tells the call that the content is compressed; it has to recognise gzip from the
        // decrypted bytes.
        auto v = decrypt_credentials_blob(seal(kKey, *gz), std::span<const std::uint8_t>(kKey));
        EXPECT_EQ(v.has_value(), total == kMaxCredentialsPlaintext) << total;
    }
}

// The driver must be exactly "dynamodb" and stand under advanced_options; another case or a
// top-level driver does not count. In those rows the token is dropped with one log line, yet the
// username is still written.
TEST(CredentialsUrl, SessionTokenOnlyForDynamoDb) {
    auto& logs = test::logger();
    struct Case {
        json creds;
        bool placed;
    } cases[] = {
        {{{"advanced_options", {{"driver", "dynamodb"}}}}, true},
        {{{"advanced_options", {{"driver", "DynamoDB"}}}}, false},
        {{{"driver", "dynamodb"}}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.creds.dump());
        // The rows share one logger, so without clearing it the counts would add up from row to
        // row.
        logs.clear();
        std::string url = "https://h/?credentials=" + plain_value(c.creds);
        auto out = rewrite_credentials_url(url, "u", std::nullopt, std::nullopt, "tok", std::nullopt);
        json got = read_plain(split_credentials_url(out)->credentials);
        EXPECT_EQ(got["username"], "u");
        // contains is asked first because operator[] on a non-const JSON object inserts a missing
        // key.
        bool placed = got.contains("advanced_options") && got["advanced_options"].contains("session_token");
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(logs.count("ConnectAs session token ignored: NorvelDB credentials blob is not a DynamoDB session"),
                  c.placed ? 0u : 1u);
    }
}

// The staging URL keeps the text before the first slash after the scheme, and that slash may stand
// in the query, as the a/b row shows. With no such slash, or no scheme, there is no staging URL.
TEST(CredentialsUrl, HandoffUrls) {
    struct Case {
        const char* url;
        std::optional<std::string> staging;
    } cases[] = {
        {"https://db.example:8443/app/x?credentials=V", "https://db.example:8443/api/auth/handoff"},
        {"https://db.example?credentials=V", std::nullopt},
        {"https://db.example?credentials=a/b", "https://db.example?credentials=a/api/auth/handoff"},
        {"no-scheme/x", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(handoff_staging_url(c.url), c.staging) << c.url;
    // An empty last pair is kept, which gives the trailing ampersand.
    EXPECT_EQ(build_handoff_url("https://h/app", "a b/c~d", {"x=1", ""}), "https://h/app?handoff=a%20b%2Fc~d&x=1&");
}

TEST(CredentialsUrl, AuthKeyDecoding) {
    EXPECT_FALSE(decode_url_auth_key(std::nullopt));
    EXPECT_FALSE(decode_url_auth_key("not base64!"));
    EXPECT_FALSE(decode_url_auth_key("QUJD="));  // padding refused
    // Unpadded base64 turns the 32 key bytes into 43 characters.
    auto k = decode_url_auth_key(core::encode_base64(kKey, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 32u);
}

TEST(CredentialsUrl, ConnectAsUserRewritesTheUrlParameterWithTheBlobKey) {
    std::string url = "https://h/app?credentials=" + seal(kKey, bytes(R"({"host":"db"})"));
    GuacdParams params{{"url", url}, {"norveldb_url_auth_key", core::encode_base64(kKey, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded)}};
    ConnectAsUser user;
    user.username = "carol";
    // Only the username and database are set, so the blob must gain those two fields and no
    // password.
    user.connect_database = "ledger";
    apply_connect_as_user(user, params);
    auto p = split_credentials_url(params["url"]);
    ASSERT_TRUE(p);
    auto v = decrypt_credentials_blob(p->credentials, std::span<const std::uint8_t>(kKey));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (json{{"host", "db"}, {"username", "carol"}, {"database", "ledger"}}));
    // An undecodable key leaves a sealed value as it was.
    params = {{"url", url}, {"norveldb_url_auth_key", "***"}};
    apply_connect_as_user(user, params);
    EXPECT_EQ(params["url"], url);
}
