#pragma once
// OpenSSL implementations of the cipher and authentication types behind the
// SRTP suite the stack negotiates (AES_CM_128_HMAC_SHA1_80, and _32 which
// shares them). Debian's libsrtp is built on NSS, which makes a cipher context
// and an HMAC context for every packet; these keep one EVP context per cipher
// or auth object (one per SRTP session direction) and only reset the counter
// or the HMAC state per packet. Same algorithms, so the same bytes on the wire.
//
// The build links every binary that takes the stack with srtp_init wrapped
// (see CMakeLists.txt): the wrapper installs these right after libsrtp's own
// types are loaded, inside the stack's initialisation lock, so no session is
// ever made with the NSS types, including after the library is shut down and
// initialised again.
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

namespace nqw::webrtc::stack {

extern const srtp_cipher_type_t openssl_aes_icm_128;
extern const srtp_auth_type_t openssl_hmac_sha1;

// Puts both types into libsrtp's crypto kernel in place of its own. The
// kernel checks each against its own test vectors and the replaced type's
// first; a type that fails stays out and the library's own is used.
void install_openssl_srtp_crypto();

}  // namespace nqw::webrtc::stack
