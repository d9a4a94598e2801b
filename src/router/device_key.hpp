#pragma once
// The device's P-256 signing key, held only while a challenge is signed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace nqw::router {

// Key material that is wiped (not merely freed) when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes);
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// Overwrites a text that held secret material before it is dropped.
void wipe_text(std::string& text) noexcept;

struct EcdsaSignature {
    std::array<std::uint8_t, 32> r{};
    std::array<std::uint8_t, 32> s{};
};

// ECDSA on P-256 over a SHA-256 digest with the nonce derived per RFC 6979
// from the private scalar (32 bytes, big-endian) and the digest.
Result<EcdsaSignature> sign_p256_sha256_digest(const std::uint8_t (&scalar)[32], const std::uint8_t (&digest)[32]);

// DER: SEQUENCE { INTEGER r, INTEGER s }.
std::vector<std::uint8_t> encode_signature_der(const EcdsaSignature& sig);

// A PKCS#8 DER P-256 private key, parsed once; its scalar stays in wiped memory.
class DeviceKey {
public:
    static Result<DeviceKey> from_pkcs8_der(const SecretBytes& der);

    // DER signature of SHA-256(message), deterministic.
    Result<std::vector<std::uint8_t>> sign(const std::uint8_t* message, std::size_t size) const;

private:
    SecretBytes scalar_;  // 32 bytes
};

// What signing needs from the configuration, read once: the privateKey
// text in a wiped holder and the clientId text. `error` holds the first
// missing or mistyped member, reported when a signature is needed.
struct SigningIdentity {
    SecretBytes key_text;
    std::string client_id;
    Status error;
};

// Moves the key text out of `config` (its copy there is wiped).
SigningIdentity read_signing_identity(nlohmann::json& config);

Result<std::string> sign_challenge(const SigningIdentity& identity, std::string_view challenge);

// The "Signature" header for `challenge`: base64url (no padding) of the DER
// signature over clientId bytes followed by challenge bytes, both
// base64-decoded. Reads `privateKey` and `clientId` from the configuration.
Result<std::string> challenge_response(std::string_view qzv_config, std::string_view challenge);

}  // namespace nqw::router
