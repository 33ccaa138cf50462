#include "security/sec/seal.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>

#include "common/util/file.h"
#include "common/util/hex.h"
#include "security/sec/base64.h"
#include "security/sec/pem.h"
#include "security/sec/testing_util.h"

namespace jorv::sec {
namespace {



// Opens sealed data with Python's cryptography package: an AES-GCM
// implementation independent of ours. Returns the plain data in hex, or the
// text "REFUSED".
std::string PythonOpen(const std::string& keyText, const std::string& sealed) {
  std::string cmd =
      "python3 -c 'import sys,base64\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.exceptions import InvalidTag\n"
      "k=base64.b64decode(sys.argv[1]); d=bytes.fromhex(sys.argv[2])\n"
      "try: print(AESGCM(k).decrypt(d[:12], d[12:], None).hex())\n"
      "except InvalidTag: print(\"REFUSED\")' " +
      keyText + " " + util::HexEncode(sealed);
  auto r = testing::RunCmd(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(Seal, IndependentDecryptionOpensAndRefusesTampering) {
  const std::string data = "the secret store's JSON text <&>";
  auto s = EncryptAESBytes(data);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->keyText.size(), 44u);
  EXPECT_EQ(s->data.size(), 12 + data.size() + 16);
  EXPECT_EQ(PythonOpen(s->keyText, s->data), util::HexEncode(data));

  std::string tampered = s->data;
  tampered[20] ^= 0x40;
  EXPECT_EQ(PythonOpen(s->keyText, tampered), "REFUSED");
  auto ours = DecryptAESBytes(tampered, s->keyText);
  ASSERT_FALSE(ours.ok());
  EXPECT_EQ(ours.error().Message(), "cipher: message authentication failed");
}

TEST(Seal, EmptyInputAndFreshNonces) {
  std::string key(32, '\x07');
  auto a = EncryptAESBytes("", key);
  auto b = EncryptAESBytes("", key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->data.size(), 28u);
  EXPECT_NE(a->data, b->data);
  EXPECT_EQ(a->keyText, Base64Encode(key));
  auto open = DecryptAESBytes(a->data, a->keyText);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(*open, "");
}

TEST(Seal, KeyLengths) {
  for (size_t n : {16, 24, 32}) {
    std::string key(n, 'k');
    auto s = EncryptAESBytes("x", key);
    ASSERT_TRUE(s.ok()) << n;
    EXPECT_EQ(*DecryptAESBytes(s->data, s->keyText), "x");
  }
  EXPECT_EQ(EncryptAESBytes("x", std::string(10, 'k')).error().Message(),
            "crypto/aes: invalid key size 10");
}

TEST(Seal, OpeningFailures) {
  auto s = EncryptAESBytes("payload");
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string data, key, want;
  } cases[] = {
      {s->data, "not base64!", "illegal base64 data at input byte 3"},
      {s->data, Base64Encode(std::string(10, 'k')), "crypto/aes: invalid key size 10"},
      {std::string(11, 'a'), s->keyText, "cipher text must be more than 12 bytes"},
      {std::string(12, 'a'), s->keyText, "cipher: message authentication failed"},
      {s->data.substr(0, s->data.size() - 1), s->keyText, "cipher: message authentication failed"},
      {s->data, Base64Encode(std::string(32, 'z')), "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = DecryptAESBytes(c.data, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Every single-bit flip is refused.
  for (size_t i = 0; i < s->data.size(); ++i) {
    std::string t = s->data;
    t[i] ^= 0x01;
    EXPECT_FALSE(DecryptAESBytes(t, s->keyText).ok()) << "byte " << i;
  }
}

TEST(Seal, PrivateKeyPEMForms) {
  PKeyPtr key = AdoptPKey(EVP_EC_gen("P-384"));
  ASSERT_TRUE(key);
  auto der = MarshalPKCS8PrivateKey(key.get());
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(MarshalPKCS8PrivateKey(nullptr).error().Message(), "x509: no private key to marshal");

  std::string plain;
  auto none = PEMEncodeStrivelPrivateKey(key.get(), plain, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(*PEMDecodeStrivelPrivateKey(plain, ""), *der);
  // OpenSSL reads the plain form as a standard PKCS#8 key.
  testing::TempDir dir;
  ASSERT_FALSE(util::WriteFile(dir / "k.pem", plain, 0600));
  auto r = testing::RunCmd("openssl pkey -in " + (dir / "k.pem") + " -noout -text");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("NIST CURVE: P-384"), std::string::npos) << r.out;

  std::string sealed;
  auto text = PEMEncodeStrivelPrivateKey(key.get(), sealed, true);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), 44u);
  EXPECT_EQ(sealed.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(*PEMDecodeStrivelPrivateKey(sealed, *text), *der);
  // Without its key text the sealed body comes back unopened.
  auto body = PEMDecodeStrivelPrivateKey(sealed, "");
  ASSERT_TRUE(body.ok());
  EXPECT_FALSE(ParsePKCS8PrivateKey(*body).ok());
  // A plain file read with a key text is not sealed data.
  EXPECT_FALSE(PEMDecodeStrivelPrivateKey(plain, *text).ok());
}

TEST(Seal, PrivateKeyPEMRemainders) {
  std::string block = PEMEncode("PRIVATE KEY", "derbytes");
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {block, true},
      {"leading text\n" + block, true},
      {block + block, false},
      {block + "extra line\n", false},
      {block + "\n", false},
      {"no block at all", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = PEMDecodeStrivelPrivateKey(c.in, "");
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, "derbytes");
    } else {
      EXPECT_TRUE(IsError(r.error(), ErrUncheckedPrivateKeyRemainder));
    }
  }
}

}  // namespace
}  // namespace jorv::sec
