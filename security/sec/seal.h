// Sealing with AES-GCM and the agent's private key as PEM.
//
// Sealed data is nonce(12) | ciphertext | tag(16), no additional data. A key
// text is the raw key in padded standard Base64 (44 characters for AES-256).
// Whether a PEM key file is sealed is decided by the caller from the presence
// of its key text, never from the block's label.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "security/sec/ossl.h"
#include "security/sec/sec_errors.h"

namespace jorv::sec {

inline constexpr size_t aes256KeySize = 32;

// n bytes from the cryptographic random source.
Result<std::string> generateKey(size_t n);

struct Sealed {
  std::string keyText;  // Base64 of the key actually used
  std::string data;     // nonce | ciphertext | tag
};
// Seals data under key (16, 24 or 32 bytes), or under a fresh 32-byte key
// when key is empty.
Result<Sealed> EncryptAESBytes(std::string_view data, std::string_view key = {});
// Opens sealed data with the key text passphrase.
Result<std::string> DecryptAESBytes(std::string_view bytesIn, std::string_view passphrase);

// Appends one PEM block holding privateKey's PKCS#8 DER to out: plain, or
// sealed under a fresh key when encrypt. Returns the key text ("" when plain).
Result<std::string> PEMEncodeStrivelPrivateKey(EVP_PKEY* privateKey, std::string& out,
                                               bool encrypt);
// The PKCS#8 DER of a key file, opened when passphrase is not empty. Not parsed.
Result<std::string> PEMDecodeStrivelPrivateKey(std::string_view pemBytes,
                                               std::string_view passphrase);

// PKCS#8 DER of a private key, and its parse.
Result<std::string> MarshalPKCS8PrivateKey(EVP_PKEY* key);
Result<PKeyPtr> ParsePKCS8PrivateKey(std::string_view der);

}  // namespace jorv::sec
