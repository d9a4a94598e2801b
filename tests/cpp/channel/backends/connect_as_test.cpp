#include "channel/connect_as/connect_as.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "connect_as_encryptor.hpp"
#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using json = nlohmann::json;
using nqw::log::Level;

namespace {

struct Gateway {
    test::Pkey key = test::new_p256_key();
    std::string pem = test::pkcs8_pem(key.get());
};

Gateway& gateway() {
    static Gateway g;
    return g;
}

ConnectAsSettings settings(bool user, bool host, std::optional<std::string> key = gateway().pem) {
    return ConnectAsSettings{user, host, std::move(key)};
}

ConnectAsInput input(const ConnectAsSettings& s, const std::string& cid, bool guacd = true) {
    return ConnectAsInput{cid, "conv-1", guacd, &s, 9};
}

// The label setting for one test, restored after it.
class ConnectAsScopedLabel {
public:
    explicit ConnectAsScopedLabel(const char* value) {
        if (const char* v = std::getenv(kConnectAsHkdfInfoEnv)) saved_ = v;
        set(value);
    }
    ~ConnectAsScopedLabel() { set(saved_ ? saved_->c_str() : nullptr); }
    static void set(const char* value) {
        if (value)
            ::setenv(kConnectAsHkdfInfoEnv, value, 1);
        else
            ::unsetenv(kConnectAsHkdfInfoEnv);
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(ConnectAsSettings, ReadsObjectsAndArrays) {
    struct Case {
        const char* json_text;
        bool ok;
        bool user, host, has_key;
        const char* error_part;
    } cases[] = {
        {R"({})", true, false, false, false, ""},
        {R"({"allow_supply_user": true, "gateway_private_key": "k", "other": 1})", true, true, false, true, ""},
        {R"({"gateway_private_key": null, "allow_supply_host": true})", true, false, true, false, ""},
        {R"([true])", true, true, false, false, ""},
        {R"([false, true, "k"])", true, false, true, true, ""},
        {R"([false, true, "k", 4])", false, false, false, false, "struct ConnectAsSettings"},
        {R"({"allow_supply_user": "yes"})", false, false, false, false, "struct ConnectAsSettings"},
        {R"("text")", false, false, false, false, "struct ConnectAsSettings"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        auto r = ConnectAsSettings::from_json(json::parse(c.json_text));
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_NE(r.message().find(c.error_part), std::string::npos) << r.message();
            continue;
        }
        EXPECT_EQ(r->allow_supply_user, c.user);
        EXPECT_EQ(r->allow_supply_host, c.host);
        EXPECT_EQ(r->gateway_private_key.has_value(), c.has_key);
    }
}

TEST(ConnectAsSettings, DebugTextNeverShowsTheKey) {
    auto s = settings(true, false, std::string("-----BEGIN PRIVATE KEY-----secret"));
    std::string t = s.debug_text();
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_EQ(t,
              "ConnectAsSettings { allow_supply_user: true, allow_supply_host: false, gateway_private_key: "
              "Some(\"[redacted]\") }");
    EXPECT_NE(settings(false, false, std::nullopt).debug_text().find("gateway_private_key: None"), std::string::npos);
}

TEST(ConnectAsPayload, StrictReading) {
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    } cases[] = {
        {R"({"user": {"username": "u", "privatekey": "k"}, "host": "h", "port": 0})", true, ""},
        {R"(  {"host": null, "port": null, "extra": [1]}  )", true, ""},
        {R"([{"username": "u"}, "h", 22])", true, ""},
        {R"({"user": {"private_key": "a", "privatekey": "b"}})", false, "duplicate field"},
        {R"({"user": {"username": "a", "username": "b"}})", false, "duplicate field"},
        {R"({"host": "a", "host": "b"})", false, "duplicate field"},
        {R"({"port": 70000})", false, "u16"},
        {R"({"port": -1})", false, "u16"},
        {R"({"port": "5432"})", false, "struct ConnectAsPayload"},
        {R"({"port": 22.5})", false, "u16"},
        {R"({"user": {"username": 5}})", false, "struct ConnectAsUser"},
        {R"({"host": "h"} trailing)", false, ""},
        {R"(not json)", false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ConnectAsPayload::from_text(c.text);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
        if (!c.ok) {
            EXPECT_NE(r.message().find(c.error_part), std::string::npos) << r.message();
        }
    }
    auto r = ConnectAsPayload::from_text(R"({"user": {"connectDatabase": "db", "sessiontoken": "t"}, "port": 65535})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->user->connect_database, "db");
    EXPECT_EQ(r->user->session_token, "t");
    EXPECT_EQ(r->port, 65535);
}

TEST(TotpUri, AllFourKeysOrNothing) {
    struct Case {
        const char* uri;
        bool ok;
        const char* secret;
    } cases[] = {
        {"otpauth://totp/x?secret=AB%3D&algorithm=SHA1&digits=6&period=30", true, "AB%3D"},
        {"otpauth://totp/x?secret=S&digits=6&period=30", false, ""},
        {"otpauth://totp/x?secret=A&secret=B&algorithm=&digits=6&period=30&junk", true, "B"},
        {"no-query", false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto t = parse_totp_uri(c.uri);
        ASSERT_EQ(t.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(t->secret, c.secret);
        }
    }
}

TEST(ConnectAsKey, OnlyUnencryptedPkcs8P256Pem) {
    auto ok = parse_gateway_private_key_pem(gateway().pem);
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(ok->size(), 32u);
    std::string sec1 = gateway().pem;
    for (auto p = sec1.find("PRIVATE KEY"); p != std::string::npos; p = sec1.find("PRIVATE KEY", p + 14))
        sec1.replace(p, 11, "EC PRIVATE KEY");
    test::Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    test::Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    for (const std::string& bad : {std::string("0123456789abcdef"), sec1, test::pkcs8_pem(rsa.get()),
                                   test::pkcs8_pem(p384.get())}) {
        auto r = parse_gateway_private_key_pem(bad);
        EXPECT_FALSE(r.ok());
    }
}

TEST(ConnectAsDecrypt, ScalarAndPointChecks) {
    std::vector<std::uint8_t> pub(65, 0), nonce(12, 0), ct(32, 0);
    pub[0] = 4;
    struct Case {
        std::string hex;
        const char* prefix;
    } cases[] = {
        {"abc", "Failed to decode gateway private key hex: "},
        {"zz", "Failed to decode gateway private key hex: "},
        {std::string(46, '1'), "Failed to create P256SecretKey from bytes: "},   // 23 bytes
        {std::string(66, '1'), "Failed to create P256SecretKey from bytes: "},   // 33 bytes
        {std::string(64, '0'), "Failed to create P256SecretKey from bytes: "},   // zero
        {std::string(64, 'f'), "Failed to create P256SecretKey from bytes: "},   // above the order
        {std::string(48, '1'), "Failed to parse client public key using from_sec1_bytes. Input len: 65."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto r = decrypt_connect_as_payload(std::string_view(c.hex), pub, nonce, ct, test::kTestHkdfInfo);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
    }
}

TEST(ConnectAsStep, BlobShapesAndFailures) {
    auto& logs = test::logger();
    ConnectAsScopedLabel label(test::kTestHkdfInfo);
    auto s = settings(true, true);
    auto good = test::encrypt_blob(gateway().key.get(), R"({"user": {"username": "alice"}, "host": "h2", "port": 2222})");
    auto with_extra = good;
    with_extra.insert(with_extra.end(), {1, 2, 3});
    // L = 0: a real public key and nonce, then no ciphertext at all.
    std::vector<std::uint8_t> zero_len(good.begin(), good.begin() + 4 + 77);
    zero_len[0] = zero_len[1] = zero_len[2] = zero_len[3] = 0;
    auto bad_point = good;
    bad_point[4] = 0x05;
    auto off_curve = good;
    off_curve[4 + 64] ^= 1;
    test::BlobOptions corrupt;
    corrupt.corrupt_tag = true;
    auto tampered = test::encrypt_blob(gateway().key.get(), R"({"host": "h"})", corrupt);
    auto short_body = good;
    short_body.resize(good.size() - 1);
    auto not_json = test::encrypt_blob(gateway().key.get(), "garbage");
    auto cut_json = test::encrypt_blob(gateway().key.get(), R"({"user": {"username": "bob", "password": "hunter2)");

    struct Case {
        const char* id;
        std::vector<std::uint8_t> rest;
        bool ok;
        const char* error;  // exact text, or prefix when ending in ':'
    } cases[] = {
        {"ca-none", {}, true, ""},
        {"ca-two", {0, 0}, false, "ConnectAs payload present but too short for its own length field"},
        {"ca-short", short_body, false, "ConnectAs payload too short for PK, Nonce, and encrypted data"},
        {"ca-zero", zero_len, false, "ConnectAs decryption/parsing failed: AES-GCM decryption error: "},
        {"ca-good", good, true, ""},
        {"ca-extra", with_extra, true, ""},
        {"ca-point", bad_point, false, "ConnectAs decryption/parsing failed: Failed to parse client public key using from_sec1_bytes. Input len: 65."},
        {"ca-curve", off_curve, false, "ConnectAs decryption/parsing failed: Failed to parse client public key using from_sec1_bytes. Input len: 65."},
        {"ca-tag", tampered, false, "ConnectAs decryption/parsing failed: AES-GCM decryption error: "},
        {"ca-json", not_json, false, "ConnectAs decryption/parsing failed: Failed to deserialize decrypted JSON payload: "},
        {"ca-cut", cut_json, false,
         "ConnectAs decryption/parsing failed: Failed to deserialize decrypted JSON payload: invalid JSON at byte 50"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        GuacdParams params{{"hostname", "orig"}};
        auto in = input(s, c.id);
        auto r = run_connect_as(in, c.rest, params, ConnectAsOutcome{false, "cfg-host", 4822});
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
        if (!c.ok) {
            EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
            EXPECT_EQ(params, (GuacdParams{{"hostname", "orig"}}));
        }
    }
    // No bytes at all: the length-field warning with 4 and 0, then the debug record.
    EXPECT_TRUE(logs.any("Channel(ca-none): ConnectAs payload too short for connect_as_payload_len field (expected 4 "
                         "bytes, got 0) for target_conn_no 9 (conversation_id: conv-1)",
                         Level::Warn));
    EXPECT_TRUE(logs.any("Channel(ca-none): No additional payload for ConnectAs provided after target_conn_no 9 "
                         "(conversation_id: conv-1).",
                         Level::Debug));
    EXPECT_TRUE(logs.any("Channel(ca-tag): Failed to decrypt or parse ConnectAs payload for target_conn_no 9: ",
                         Level::Error));
    EXPECT_TRUE(logs.any("Channel(ca-good): Successfully decrypted ConnectAs payload for target_conn_no 9", Level::Info));
    // The secrets of the good blob never reach the log, nor those of a
    // blob whose JSON is cut short.
    EXPECT_EQ(logs.count("alice"), 0u);
    EXPECT_EQ(logs.count("hunter2"), 0u);
}

TEST(ConnectAsStep, NotRunWithoutGuacdPermissionOrKey) {
    auto& logs = test::logger();
    auto blob = test::encrypt_blob(gateway().key.get(), R"({"host": "evil"})");
    struct Case {
        const char* id;
        ConnectAsSettings s;
        bool guacd;
    } cases[] = {
        {"off-proto", settings(true, true), false},
        {"off-perm", settings(false, false), true},
        {"off-key", settings(true, true, std::nullopt), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        GuacdParams params;
        auto r = run_connect_as(input(c.s, c.id, c.guacd), blob, params, ConnectAsOutcome{false, "cfg", 1});
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->applied);
        EXPECT_EQ(r->effective_host, "cfg");
        EXPECT_EQ(logs.count(std::string("Channel(") + c.id + ")"), 0u);
    }
}

TEST(ConnectAsStep, PermissionsDecideWhatIsApplied) {
    const std::string payload = R"({"user": {"username": "bob", "password": "pw", "private_key_passphrase": "pkp",
        "passphrase": "pp", "privatekey": "PK", "public_key": "PUB", "domain": "D", "connectdatabase": "db",
        "distinguished_name": "dn", "totp": "otpauth://totp/l?secret=S%20&algorithm=SHA1&digits=6&period=30"},
        "host": "other-host", "port": 3389})";
    auto blob = test::encrypt_blob(gateway().key.get(), payload);
    ConnectAsScopedLabel label(test::kTestHkdfInfo);
    struct Case {
        bool user, host;
        std::size_t params_after;
        const char* host_after;
        std::uint16_t port_after;
    } cases[] = {
        {true, false, 13, "cfg", 4822},
        {false, true, 1, "other-host", 3389},
        {true, true, 13, "other-host", 3389},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << c.host);
        auto s = settings(c.user, c.host);
        GuacdParams params{{"hostname", "orig"}};
        auto r = run_connect_as(input(s, "perm"), blob, params, ConnectAsOutcome{false, "cfg", 4822});
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(params.size(), c.params_after);
        EXPECT_EQ(r->effective_host, c.host_after);
        EXPECT_EQ(r->effective_port, c.port_after);
        if (c.user) {
            EXPECT_EQ(params["username"], "bob");
            EXPECT_EQ(params["passphrase"], "pp");  // the later field wins
            EXPECT_EQ(params["privatekey"], "PK");
            EXPECT_EQ(params["public-key"], "PUB");
            EXPECT_EQ(params["connectdatabase"], "db");
            EXPECT_EQ(params["distinguishedname"], "dn");
            EXPECT_EQ(params["totpsecret"], "S%20");  // verbatim
            EXPECT_EQ(params["totpperiod"], "30");
        }
    }
}

TEST(ConnectAsStep, HkdfLabelComesFromItsSettingAndIsRefusedByNameWhenUnusable) {
    auto& logs = test::logger();
    auto blob = test::encrypt_blob(gateway().key.get(), R"({"host": "h"})");
    const std::string other(45, 'o');
    struct Case {
        const char* id;
        const char* label;  // nullptr: unset
        const char* error;  // nullptr: decrypts; else the exact text, or a prefix ending in ": "
    } cases[] = {
        {"hkdf-shared", test::kTestHkdfInfo, nullptr},
        {"hkdf-other", other.c_str(), "ConnectAs decryption/parsing failed: AES-GCM decryption error: "},
        {"hkdf-unset", nullptr,
         "ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO is not set (the 45-byte HKDF label shared with the "
         "clients)"},
        {"hkdf-empty", "",
         "ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO must be 45 printable ASCII bytes (it holds 0 bytes)"},
        {"hkdf-short", "some-other-label",
         "ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO must be 45 printable ASCII bytes (it holds 16 bytes)"},
        {"hkdf-tab", "nqw-tests-connect-as-hkdf-info-label-45-byte\t",
         "ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO must be 45 printable ASCII bytes (it holds 45 bytes, "
         "not all printable)"},
    };
    auto s = settings(false, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ConnectAsScopedLabel label(c.label);
        std::atomic<bool> logged{false};
        auto in = input(s, c.id);
        in.label_fault_logged = &logged;
        GuacdParams params;
        for (int open = 0; open < 2; ++open) {
            auto r = run_connect_as(in, blob, params, {});
            if (!c.error) {
                ASSERT_TRUE(r.ok()) << r.message();
                EXPECT_EQ(r->effective_host, "h");
                continue;
            }
            ASSERT_FALSE(r.ok());
            const std::string want = c.error;
            if (want.ends_with(": "))
                EXPECT_EQ(r.message().rfind(want, 0), 0u) << r.message();
            else
                EXPECT_EQ(r.message(), want);
        }
        // An unusable label is logged once for the channel, however many opens it refuses.
        const bool refused = c.error && std::string_view(c.error).starts_with("ConnectAs refused");
        const std::string record = std::string("Channel(") + c.id + "): ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO";
        EXPECT_EQ(logs.count(record), refused ? 1u : 0u);
        EXPECT_EQ(logs.any(record, Level::Error), refused);
    }
}
