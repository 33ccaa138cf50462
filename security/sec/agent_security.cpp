/*
 * Creates, reads and holds an agent's certificate, key and trust pool, and makes TLS contexts from
 * them. New and Open both end in Load, which reads the files, proves the key, fills the pool and
 * builds a trial client and server context. MakeConfig ties each context to the shared State
 * through a counted pointer, and OfferOwnCertificate finds State again through it during a
 * handshake. Making contexts, handshakes and reading the key or the pool list take State's lock
 * shared; PrepareProxyCertificate takes it exclusively, because it changes the pool.
 */
#include "security/sec/agent_security.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <openssl/x509v3.h>

#include "common/util/file.h"
#include "common/util/hex.h"
#include "security/sec/base64.h"
#include "security/sec/cert.h"
#include "security/sec/pem.h"
#include "security/sec/seal.h"
#include "security/sec/sec_errors.h"
#include "security/sec/tls.h"

namespace jorv::sec {

struct AgentSecurityConfig::State {
  mutable std::shared_mutex m;
  // Set once in Load before State is shared and not replaced later, so GetX509Certificate reads it
  // without the lock.
  X509Ptr certificate;
  PKDer pkDer;
  // The trusted pool, shared by reference with every TLS context made from
  // this identity. X509_STORE locks itself, so handshakes may read it while
  // a proxy certificate is added.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> certificatePool{nullptr, X509_STORE_free};
  std::vector<X509Ptr> poolOrder;  // the pool's certificates in order of addition (guarded by m)
  std::string directory;
  std::string serverName;
  bool encrypt = false;
};

namespace {

// Fills the certificate's extension cache before the pool is shared:
// concurrent handshakes verifying against a certificate whose cache is still
// empty would each fill it, racing inside libcrypto.
Error addToPool(X509_STORE* pool, X509* cert) {
  // Purpose -1 asks for no particular use, so the call serves only to fill the cache and its
  // result is not needed.
  X509_check_purpose(cert, -1, 0);
  if (X509_STORE_add_cert(pool, cert) != 1) return OpenSSLError("x509: add certificate to pool");
  return {};
}

constexpr const char* kCertFile = "certificate.pem";
constexpr const char* kKeyFile = "private.pem";
constexpr const char* kKeyTextFile = "private.pwd";
constexpr const char* kCAsDir = "CAs";

using StatePtr = std::shared_ptr<AgentSecurityConfig::State>;

// Guards gGlobal, which Globalize may replace while other threads copy it.
std::mutex gGlobalMu;
std::shared_ptr<AgentSecurityConfig> gGlobal;

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Only "does not exist" makes a directory fresh; other stat failures count as
// present and surface when the files are read.
bool isAgentSecurityFresh(const std::string& dir) {
  // One missing entry is enough, and New then writes a new certificate and key even where the old
  // ones remain. private.pwd is not in the list because a plain key has none.
  for (const char* n : {kCertFile, kKeyFile, kCAsDir}) {
    struct stat st;
    if (stat(Join(dir, n).c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

Error outputAgentCertificateFiles(std::string_view derBytes, EVP_PKEY* privateKey,
                                  const std::string& directory, bool encrypt) {
  if (Error e = outputSingleCertificateFile(derBytes, directory, kCertFile)) return e;
  std::string pem;
  auto passphrase = PEMEncodeStrivelPrivateKey(privateKey, pem, encrypt);
  if (!passphrase.ok()) return passphrase.error();
  Error e = util::WriteFile(Join(directory, kKeyFile), pem, 0600);
  // Wiped before the write's result is looked at, so the key text does not stay in this buffer
  // when the write fails.
  Wipe(pem);
  if (e) return e;
  // An empty passphrase means the key was written plain, and no key text file is made.
  if (!passphrase->empty()) {
    e = util::WriteFile(Join(directory, kKeyTextFile), *passphrase, 0600);
    Wipe(*passphrase);
    if (e) return e;
  }
  return Error();
}

Error createCAsDir(const std::string& directory) {
  std::string p = Join(directory, kCAsDir);
  // An existing directory is fine: CAs may have survived when only the certificate or key file was
  // missing.
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return util::MakePathError("mkdir", p, errno);
  return Error();
}

struct LoadedFiles {
  X509Ptr certificate;
  std::string keyDer;
  std::vector<X509Ptr> pool;
};

// Applies only when the server is expected under kQuvSelfSignedName. It compares subject common
// names, so it shows that such a certificate is present, not that a handshake will accept it.
Error checkCAData(const std::string& serverName, const std::vector<X509Ptr>& pool) {
  if (serverName != kQuvSelfSignedName) return Error();
  for (const auto& c : pool)
    if (SubjectCommonName(c.get()) == kQuvSelfSignedName) return Error();
  return ErrMissingSelfSignedQuvCertificate;
}

Result<LoadedFiles> readAgentCertificateFiles(const std::string& directory,
                                              const std::string& serverName) {
  LoadedFiles f;
  auto certPem = util::ReadFile(Join(directory, kCertFile));
  if (!certPem.ok()) return certPem.error();
  auto block = PEMDecode(*certPem);
  if (!block) return errors::Errorf("no certificate found in {}", Join(directory, kCertFile));
  if (!block->rest.empty()) return ErrUncheckedCertRemainder;
  auto cert = ParseX509Der(block->block.bytes);
  if (!cert.ok()) return cert.error();
  f.certificate = std::move(cert.value());

  std::string keyText;
  auto pwd = util::ReadFile(Join(directory, kKeyTextFile));
  // A missing private.pwd leaves keyText empty, as for a plain key. Any other read error ends the
  // load here, since going on would try the key without its text.
  if (pwd.ok()) {
    keyText = std::move(pwd.value());
  } else if (!util::IsNotExist(pwd.error())) {
    return pwd.error();
  }
  auto keyPem = util::ReadFile(Join(directory, kKeyFile));
  if (!keyPem.ok()) {
    Wipe(keyText);
    return keyPem.error();
  }
  auto der = PEMDecodeStrivelPrivateKey(*keyPem, keyText);
  // The key text and the PEM are both wiped before the result is checked, so a failed decode
  // clears them too.
  Wipe(keyText);
  Wipe(*keyPem);
  if (!der.ok()) return der.error();
  f.keyDer = std::move(der.value());

  auto names = util::ReadDirNames(Join(directory, kCAsDir));
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (IsPartnerCertFile(n)) continue;
    auto content = util::ReadFile(Join(Join(directory, kCAsDir), n));
    if (!content.ok()) return content.error();
    // One file may hold several certificates, and each of them becomes a trust root.
    for (auto& c : CertificatesFromPEM(*content)) f.pool.push_back(std::move(c));
  }
  // The agent trusts its own certificate, which lets two agents sharing one identity accept each
  // other. It goes in before checkCAData, so it counts in that check as well.
  f.pool.push_back(f.certificate);
  if (Error e = checkCAData(serverName, f.pool)) return e;
  return f;
}

// The identity a context's callbacks use; freed with the context.
int StateIndex() {
  // The static makes the index once per process, even with concurrent first calls. The callback
  // deletes the StatePtr copy, not State itself, which lives on while the identity or another
  // context holds it.
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<StatePtr*>(ptr); });
  return idx;
}

// agentX509ToTLS, on every handshake that presents the agent's certificate.
int OfferOwnCertificate(SSL* ssl, void*) {
  // Returning 0 from this callback fails the handshake, here and below.
  auto* sp = static_cast<StatePtr*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex()));
  if (!sp) return 0;
  const auto& s = **sp;
  std::shared_lock lock(s.m);
  // The key is parsed anew for this handshake. SSL_use_PrivateKey takes its own reference, so this
  // one can go at return.
  PKeyPtr key = s.pkDer.PrivateKey();
  if (!key) return 0;
  if (SSL_use_certificate(ssl, s.certificate.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1)
    return 0;
  return 1;
}

Result<SSLCtxPtr> MakeConfig(const StatePtr& s, const std::string& serverName, bool client) {
  std::shared_lock lock(s->m);
  auto ctx = agentTLSConfig(s->certificatePool.get(), serverName, client);
  if (!ctx.ok()) return ctx;
  // The copy belongs to this function until SSL_CTX_set_ex_data succeeds; from then on the index's
  // free callback deletes it. Hence the explicit delete on failure, when the context never
  // received it.
  auto* holder = new StatePtr(s);
  if (SSL_CTX_set_ex_data(ctx->get(), StateIndex(), holder) != 1) {
    delete holder;
    return OpenSSLError("tls: context data");
  }
  SSL_CTX_set_cert_cb(ctx->get(), OfferOwnCertificate, nullptr);
  return ctx;
}

}  // namespace

PKeyPtr PKDer::PrivateKey() const {
  std::string der = der_.Reveal();
  auto key = ParsePKCS8PrivateKey(der);
  // The revealed DER is cleared whether or not it parsed; a parse failure is reported as a null
  // key.
  Wipe(der);
  return key.ok() ? key.value() : nullptr;
}

Error outputSingleCertificateFile(std::string_view derBytes, const std::string& directory,
                                  const std::string& fn) {
  return util::WriteFile(Join(directory, fn), PEMEncode("CERTIFICATE", derBytes), 0600);
}

Result<std::shared_ptr<AgentSecurityConfig>> AgentSecurityConfig::New(
    const std::string& secretsDir, const std::string& serverName,
    const std::vector<std::string>& hosts, bool encrypt) {
  if (secretsDir.empty()) return ErrNoDirectoryPath;
  auto dir = util::Abs(secretsDir);
  if (!dir.ok()) return dir.error();

  if (isAgentSecurityFresh(*dir)) {
    auto gen = generateAgentCertificate(hosts);
    if (!gen.ok()) return gen.error();
    if (Error e = outputAgentCertificateFiles(gen->der, gen->key.get(), *dir, encrypt)) return e;
    // Made last: if writing the certificate or key fails in a new directory, CAs is still missing
    // and the next New starts afresh.
    if (Error e = createCAsDir(*dir)) return e;
  }

  return Load(*dir, serverName, encrypt);
}

Result<std::shared_ptr<AgentSecurityConfig>> AgentSecurityConfig::Open(const std::string& secretsDir,
                                                                       const std::string& serverName) {
  if (secretsDir.empty()) return ErrNoDirectoryPath;
  auto dir = util::Abs(secretsDir);
  if (!dir.ok()) return dir.error();
  if (isAgentSecurityFresh(*dir)) return errors::Errorf("no agent identity in {}", *dir);
  // encrypt matters only when a key is made. A sealed key is still opened here through its
  // private.pwd.
  return Load(*dir, serverName, false);
}

Result<std::shared_ptr<AgentSecurityConfig>> AgentSecurityConfig::Load(const std::string& dir,
                                                                       const std::string& serverName, bool encrypt) {
  auto files = readAgentCertificateFiles(dir, serverName);
  if (!files.ok()) return files.error();
  auto key = ParsePKCS8PrivateKey(files->keyDer);
  if (!key.ok()) {
    Wipe(files->keyDer);
    return key.error();
  }
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) {
    Wipe(files->keyDer);
    return ErrUnexpectedPrivateKeyType;
  }
  // The parsed key served only to prove the DER and its EC type. Dropping it leaves the scrambled
  // copy as the form State holds.
  key.value().reset();

  auto s = std::make_shared<State>();
  s->pkDer = PKDer(files->keyDer);
  Wipe(files->keyDer);
  s->certificate = files->certificate;
  s->certificatePool.reset(X509_STORE_new());
  if (!s->certificatePool) return OpenSSLError("x509: new pool");
  UseSignatureCheckedIssuers(s->certificatePool.get());
  for (auto& c : files->pool) {
    if (Error e = addToPool(s->certificatePool.get(), c.get())) return e;
  }
  s->poolOrder = std::move(files->pool);
  s->directory = dir;
  s->serverName = serverName;
  s->encrypt = encrypt;

  // Prove that each configuration can be made, so later failures are not expected.
  for (bool client : {true, false})
    if (auto c = MakeConfig(s, client ? serverName : "", client); !c.ok()) return c.error();
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<AgentSecurityConfig>(new AgentSecurityConfig(std::move(s)));
}

AgentSecurityConfig::~AgentSecurityConfig() = default;

// A later call replaces the earlier identity; holders of the old pointer keep it alive.
// shared_from_this works because Load hands out every instance in a shared_ptr.
std::shared_ptr<AgentSecurityConfig> AgentSecurityConfig::Globalize() {
  std::lock_guard g(gGlobalMu);
  gGlobal = shared_from_this();
  return gGlobal;
}

std::shared_ptr<AgentSecurityConfig> GlobalAgentSecurityConfig() {
  std::lock_guard g(gGlobalMu);
  return gGlobal;
}

Result<SSLCtxPtr> AgentSecurityConfig::PeerAgentTLSConfig() const { return MakeConfig(s_, "", true); }
Result<SSLCtxPtr> AgentSecurityConfig::ClientTLSConfig() const {
  return MakeConfig(s_, s_->serverName, true);
}
Result<SSLCtxPtr> AgentSecurityConfig::ServerTLSConfig() const { return MakeConfig(s_, "", false); }

PKeyPtr AgentSecurityConfig::PrivateKey() const {
  std::shared_lock lock(s_->m);
  return s_->pkDer.PrivateKey();
}

// The pointer is borrowed: it stays valid while this identity, or a context made from it, exists.
X509* AgentSecurityConfig::GetX509Certificate() const { return s_->certificate.get(); }
const std::string& AgentSecurityConfig::Directory() const { return s_->directory; }

std::vector<X509Ptr> AgentSecurityConfig::TrustedCertificates() const {
  std::shared_lock lock(s_->m);
  return s_->poolOrder;
}

Result<AgentSecurityConfig::ProxyCertificate> AgentSecurityConfig::PrepareProxyCertificate(
    const std::vector<std::string>& hosts) {
  // Held to the end, so readers under the shared lock see the pool and poolOrder change together;
  // handshakes that need the own certificate wait meanwhile.
  std::unique_lock lock(s_->m);
  auto gen = generateAgentCertificate(hosts);
  if (!gen.ok()) return gen.error();
  auto cert = ParseX509Der(gen->der);
  if (!cert.ok()) return cert.error();
  std::string fp = X509Fingerprint(cert->get()).fingerprint;
  // The fingerprint is a prefix, a colon and base64; without a colon, npos + 1 wraps to 0 and the
  // whole text is decoded.
  auto raw = Base64Decode(fp.substr(fp.find(':') + 1), false);
  if (!raw.ok()) return raw.error();
  // Eight hex digits are the first four bytes: 12 34 56 78 9a gives "12345678".
  std::string name = util::HexEncode(*raw).substr(0, 8);
  // The file comes before the pool, so a failed write leaves the running trust unchanged.
  if (Error e = outputSingleCertificateFile(gen->der, Join(s_->directory, kCAsDir), name)) return e;
  if (Error e = addToPool(s_->certificatePool.get(), cert->get())) return e;
  s_->poolOrder.push_back(cert.value());
  // The private key is handed to the caller only; nothing here writes it to disk.
  return ProxyCertificate{std::move(gen->der), std::move(gen->key)};
}

// Names come from callers (partner records); keep them inside CAs.
static Error CheckCAName(const std::string& name) {
  // A NUL is refused because file calls taking C strings would end the name there and reach a
  // different file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return errors::Errorf("invalid certificate file name {:?}", name);
  return Error();
}

Error AgentSecurityConfig::OutputCertToCAs(std::string_view derBytes, const std::string& name) const {
  if (Error e = CheckCAName(name)) return e;
  // Only the file is written. State's pool stays as it is and directory is fixed after Load, so no
  // lock is needed.
  return outputSingleCertificateFile(derBytes, Join(s_->directory, kCAsDir), name);
}

Error AgentSecurityConfig::RemoveCertFromCAs(const std::string& name) const {
  if (Error e = CheckCAName(name)) return e;
  return util::Remove(Join(Join(s_->directory, kCAsDir), name));
}

}  // namespace jorv::sec
