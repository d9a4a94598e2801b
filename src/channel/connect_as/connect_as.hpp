#pragma once
// Connect-as: credentials (and optionally the target) that the far end
// encrypts to the gateway's P-256 key and appends to an OpenConnection.
// ECDH on P-256, HKDF-SHA256, AES-256-GCM, then a JSON record.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channel/connect_as/credentials.hpp"
#include "core/buffer_pool.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// Bytes wiped when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : v_(n) {}
    SecretBytes(const std::uint8_t* p, std::size_t n) : v_(p, p + n) {}
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
    SecretBytes& operator=(SecretBytes&& o) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() noexcept { return v_.data(); }
    const std::uint8_t* data() const noexcept { return v_.data(); }
    std::size_t size() const noexcept { return v_.size(); }
    std::span<const std::uint8_t> span() const noexcept { return {v_.data(), v_.size()}; }
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> v_;
};

// Wipes a string's characters (secrets held as text).
void wipe_string(std::string& s) noexcept;

struct ConnectAsSettings {
    bool allow_supply_user = false;
    bool allow_supply_host = false;
    std::optional<std::string> gateway_private_key;  // PKCS#8 PEM

    // Object by member name, or an array of up to three values in field order.
    static Result<ConnectAsSettings> from_json(const nlohmann::json& v);
    // Record name and fields; the key shows only as "[redacted]".
    std::string debug_text() const;
};

struct ConnectAsUser {
    std::optional<std::string> username, password, private_key, private_key_passphrase, public_key,
        passphrase, domain, connect_database, distinguished_name, totp, session_token;

    static Result<ConnectAsUser> from_json(const nlohmann::json& v);
    ~ConnectAsUser();  // secrets are wiped
};

struct ConnectAsPayload {
    std::optional<ConnectAsUser> user;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    static Result<ConnectAsPayload> from_json(const nlohmann::json& v);
    // Strict reading of the decrypted text: one JSON value, no repeated key.
    static Result<ConnectAsPayload> from_text(std::string_view text);
};

// The HKDF info label shared with the clients comes from this environment
// setting, read at each use. Without the clients' own label every blob
// fails its tag check, so an unusable one is refused by name instead.
inline constexpr const char* kConnectAsHkdfInfoEnv = "NORVEL_QEL_CONNECT_AS_HKDF_INFO";
inline constexpr std::size_t kConnectAsHkdfInfoSize = 45;
// The label: exactly 45 printable ASCII bytes; otherwise an error text that
// names the setting (never its value).
Result<std::string> connect_as_hkdf_info();

// The 32-byte big-endian private scalar of a P-256 key given as an
// unencrypted PKCS#8 PEM document ("PRIVATE KEY" label only).
Result<SecretBytes> parse_gateway_private_key_pem(std::string_view pem);

// Decryption with the private scalar as bytes (24..32, left-padded) and the
// HKDF info label.
Result<ConnectAsPayload> decrypt_connect_as_payload(std::span<const std::uint8_t> private_key,
                                                    std::span<const std::uint8_t> client_public_key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::string_view hkdf_info);
// The same with the scalar as hexadecimal text.
Result<ConnectAsPayload> decrypt_connect_as_payload(std::string_view private_key_hex,
                                                    std::span<const std::uint8_t> client_public_key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::string_view hkdf_info);

// A decryption in place of decrypt_connect_as_payload: 32-byte private
// scalar, 65-byte public point, 12-byte nonce, ciphertext, HKDF label.
using ConnectAsDecrypt = std::function<Result<ConnectAsPayload>(
    std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
    std::span<const std::uint8_t>, std::string_view)>;

// Guacamole parameters of one connection.
using GuacdParams = std::map<std::string, std::string>;

// Where the connect-as step leaves one OpenConnection.
struct ConnectAsInput {
    std::string channel_id;
    std::string conversation_id;  // "-" when absent
    bool guacd_channel = false;
    const ConnectAsSettings* settings = nullptr;
    std::uint32_t conn_no = 0;
    core::BufferPool* pool = nullptr;           // holds the blob's copy; a fresh buffer without one
    const ConnectAsDecrypt* decrypt = nullptr;  // decrypt_connect_as_payload without one
    // The channel's: an unusable HKDF label is logged once per channel.
    std::atomic<bool>* label_fault_logged = nullptr;
};
struct ConnectAsOutcome {
    bool applied = false;  // a blob was decrypted and applied
    std::optional<std::string> effective_host;
    std::optional<std::uint16_t> effective_port;
};

// True when an OpenConnection on this channel is read for a blob.
bool connect_as_enabled(const ConnectAsInput& in);

// Reads and decrypts the blob after conn_no and applies it to `params`,
// which is this connection's own copy of the channel's parameters (the
// supplied credentials never reach other connections). `outcome` starts
// with the configured host and port. Fails with the error text the
// OpenConnection handling ends with; `params` is unchanged then.
Result<ConnectAsOutcome> run_connect_as(const ConnectAsInput& in,
                                        std::span<const std::uint8_t> after_conn_no,
                                        GuacdParams& params, ConnectAsOutcome outcome);

// Writes the user details into `params` (and rewrites "url"), as allowed.
void apply_connect_as_user(const ConnectAsUser& user, GuacdParams& params);

}  // namespace nqw::channel
