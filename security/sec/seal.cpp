#include "security/sec/seal.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "security/sec/base64.h"
#include "security/sec/obfuscate.h"
#include "security/sec/pem.h"

namespace jorv::sec {

namespace {
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> GCMFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return errors::Errorf("crypto/aes: invalid key size {}", keyLen);
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
}  // namespace

Result<std::string> generateKey(size_t n) {
  std::string k(n, '\0');
  if (n && RAND_bytes(U(k), static_cast<int>(n)) != 1) return OpenSSLError("crypto/rand");
  return k;
}

Result<Sealed> EncryptAESBytes(std::string_view data, std::string_view key) {
  std::string ownKey;
  if (key.empty()) {
    auto k = generateKey(aes256KeySize);
    if (!k.ok()) return k.error();
    ownKey = std::move(k.value());
    key = ownKey;
  }
  auto cipher = GCMFor(key.size());
  if (!cipher.ok()) return cipher.error();
  auto nonce = generateKey(kNonceSize);
  if (!nonce.ok()) return nonce.error();

  std::string out = nonce.value();
  out.resize(kNonceSize + data.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out) + kNonceSize, &n, U(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          U(out) + kNonceSize + data.size()) != 1) {
    Wipe(ownKey);
    return OpenSSLError("cipher: seal failed");
  }
  Sealed s{Base64Encode(key), std::move(out)};
  Wipe(ownKey);
  return s;
}

Result<std::string> DecryptAESBytes(std::string_view bytesIn, std::string_view passphrase) {
  auto key = Base64Decode(passphrase);
  if (!key.ok()) return key.error();
  auto cipher = GCMFor(key->size());
  if (!cipher.ok()) {
    Wipe(*key);
    return cipher.error();
  }
  if (bytesIn.size() < static_cast<size_t>(kNonceSize)) {
    Wipe(*key);
    return errors::Errorf("cipher text must be more than {} bytes", kNonceSize);
  }
  auto authFailed = [&] {
    Wipe(*key);
    return errors::New("cipher: message authentication failed");
  };
  if (bytesIn.size() < static_cast<size_t>(kNonceSize + kTagSize)) return authFailed();
  std::string_view nonce = bytesIn.substr(0, kNonceSize);
  std::string_view body = bytesIn.substr(kNonceSize, bytesIn.size() - kNonceSize - kTagSize);
  std::string tag(bytesIn.substr(bytesIn.size() - kTagSize));

  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(*key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &n, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &fin) != 1) {
    Wipe(out);
    return authFailed();
  }
  Wipe(*key);
  return out;
}

Result<std::string> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  if (!key) return errors::New("x509: no private key to marshal");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return OpenSSLError("x509: failed to marshal private key");
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (n <= 0) return OpenSSLError("x509: failed to marshal private key");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return der;
}

Result<PKeyPtr> ParsePKCS8PrivateKey(std::string_view der) {
  const unsigned char* p = U(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!p8 || p != U(der) + der.size()) {
    ERR_clear_error();
    return errors::New("x509: failed to parse private key (use ParseECPrivateKey instead for this key format)");
  }
  EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
  if (!k) return OpenSSLError("x509: failed to parse private key");
  return AdoptPKey(k);
}

Result<std::string> PEMEncodeStrivelPrivateKey(EVP_PKEY* privateKey, std::string& out,
                                               bool encrypt) {
  auto der = MarshalPKCS8PrivateKey(privateKey);
  if (!der.ok()) return der.error();
  std::string passphrase;
  if (encrypt) {
    auto sealed = EncryptAESBytes(*der);
    Wipe(*der);
    if (!sealed.ok()) return sealed.error();
    out += PEMEncode("ENCRYPTED PRIVATE KEY", sealed->data);
    passphrase = std::move(sealed->keyText);
  } else {
    out += PEMEncode("PRIVATE KEY", *der);
    Wipe(*der);
  }
  return passphrase;
}

Result<std::string> PEMDecodeStrivelPrivateKey(std::string_view pemBytes,
                                               std::string_view passphrase) {
  auto d = PEMDecode(pemBytes);
  // An input without any block is refused the same way: nothing of it was checked.
  if (!d) return ErrUncheckedPrivateKeyRemainder;
  if (!d->rest.empty()) return ErrUncheckedPrivateKeyRemainder;
  if (passphrase.empty()) return std::move(d->block.bytes);
  return DecryptAESBytes(d->block.bytes, passphrase);
}

}  // namespace jorv::sec
