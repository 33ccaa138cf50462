/*
 * Keeps partner client certificates on disk and in memory, and lets a TLS server accept them. Each
 * name has two files, the certificate and the account it opens; Load reads both into byName_, and
 * File, Withdraw and Remove change files and map under the exclusive lock.
 * AcceptPartnerCertificates hangs a shared pointer to the set on the server context, where
 * VerifyClient finds it during a handshake and asks Holds. Holds ignores the account; Accepted and
 * AccountsOf tie a certificate to one, so a caller that grants access by account needs one of
 * these after the handshake.
 */
#include "control-agent/api/partner_certs.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/util/file.h"
#include "security/sec/ossl.h"
#include "security/sec/pem.h"

namespace jorv::controlagent::api {

namespace {

std::string CertPath(const std::string& dir, const std::string& name) { return dir + "/CAs/" + name; }
std::string PairPath(const std::string& dir, const std::string& name) {
  return dir + "/" + kPartnerAccountsDir + "/" + name;
}

// Replaces path through a renamed temporary file, so a reader sees the old
// content or the new one.
Error Replace(const std::string& path, std::string_view data) {
  // The temporary file sits in the same directory, because rename replaces a file in one step only
  // within one file system. For CAs/h_source.crt it is CAs/.h_source.crt.tmp, a name
  // IsPartnerCertName refuses, so Load skips one left behind.
  const size_t slash = path.rfind('/');
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return jorv::util::MakePathError("open", tmp, errno);
  // The data is synced before the rename, so that the name does not come to point at content not
  // yet written out. A short write counts as a failure.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is closed after a failed write too.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return jorv::util::MakePathError("write", path, err);
  }
  return {};
}

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return jorv::util::MakePathError("mkdir", path, errno);
  return {};
}

// The certificate of a set file: its first PEM block, "" when none.
std::string DerOf(const std::string& pem) {
  auto block = sec::PEMDecode(pem);
  return block && block->block.type == "CERTIFICATE" ? block->block.bytes : std::string();
}

Error RemoveIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return jorv::util::MakePathError("remove", path, errno);
  return {};
}

std::mutex gGlobalMu;
std::shared_ptr<PartnerCertificates> gGlobal;  // guarded by gGlobalMu

// OpenSSL returns 0 for a time it cannot read; both strict comparisons then fail, so such a
// certificate counts as not valid.
bool ValidNow(X509* c) {
  return X509_cmp_current_time(X509_get0_notBefore(c)) < 0 && X509_cmp_current_time(X509_get0_notAfter(c)) > 0;
}

// The slot of an SSL_CTX that holds the set, registered once on first use. OpenSSL calls the
// lambda when a context is freed, which drops that context's share of the set.
int SetIndex() {
  static const int idx =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const PartnerCertificates>*>(ptr);
      });
  return idx;
}

// The pool's verdict first; a client certificate it refuses passes when it
// is a partner's, as the exchange filed it, and still valid.
int VerifyClient(X509_STORE_CTX* x, void*) {
  if (X509_verify_cert(x) == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* set = ssl ? static_cast<std::shared_ptr<const PartnerCertificates>*>(
                        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SetIndex()))
                  : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  // The leaf is compared as a whole, by its DER bytes, so a certificate issued by a partner's
  // certificate does not pass. A context without a set keeps the pool's refusal.
  if (!set || !*set || !leaf || !ValidNow(leaf) || !(*set)->Holds(sec::X509Der(leaf))) return 0;
  // Without this the store context would keep the pool's error, which OpenSSL copies into the
  // connection's verify result even though the callback returns 1.
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return 1;
}

}  // namespace

// The name becomes part of a path, so a slash is refused, and so is a NUL, at which the system
// calls would cut the path short. The suffix alone and names with a leading dot are refused too.
bool IsPartnerCertName(const std::string& name) {
  const std::string_view suffix = kPartnerCertSuffix;
  return name.size() > suffix.size() && name.ends_with(suffix) && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name[0] != '.';
}

Result<std::shared_ptr<PartnerCertificates>> PartnerCertificates::Load(const std::string& secretsDir) {
  std::shared_ptr<PartnerCertificates> set(new PartnerCertificates(secretsDir));
  auto names = jorv::util::ReadDirNames(secretsDir + "/CAs");
  if (!names.ok()) {
    if (jorv::util::IsNotExist(names.error())) return set;
    return names.error();
  }
  for (const std::string& n : *names) {
    if (!IsPartnerCertName(n)) continue;
    auto pem = jorv::util::ReadFile(CertPath(secretsDir, n));
    auto owner = jorv::util::ReadFile(PairPath(secretsDir, n));
    // A read error fails the whole load, while a missing or empty pairing, or a file without a
    // certificate block, only leaves that name out.
    if (!pem.ok()) return pem.error();
    // An unpaired certificate opens no account; it is left where it is.
    if (!owner.ok() && jorv::util::IsNotExist(owner.error())) continue;
    if (!owner.ok()) return owner.error();
    std::string der = DerOf(*pem);
    if (der.empty() || owner->empty()) continue;
    set->byName_[n] = Entry{std::move(der), std::move(*owner)};
  }
  return set;
}

Error PartnerCertificates::File(const std::string& name, const std::string& der, const std::string& identifier) {
  if (!IsPartnerCertName(name)) return errors::Errorf("invalid partner certificate name {:?}", name);
  if (identifier.empty() || der.empty()) return errors::New("a partner certificate needs its account");
  std::unique_lock lock(mu_);
  if (Error e = MakeDir(dir_ + "/CAs")) return e;
  if (Error e = MakeDir(dir_ + "/" + kPartnerAccountsDir)) return e;
  auto before = jorv::util::ReadFile(CertPath(dir_, name));
  if (Error e = Replace(CertPath(dir_, name), sec::PEMEncode("CERTIFICATE", der))) return e;
  if (Error e = Replace(PairPath(dir_, name), identifier)) {
    // The name's old certificate comes back (or none), so that no file holds
    // a certificate whose pairing was not written.
    if (before.ok())
      (void)Replace(CertPath(dir_, name), *before);
    else
      (void)RemoveIfThere(CertPath(dir_, name));
    return e;
  }
  // The map changes only after both files are in place, so on an earlier return it still holds the
  // name's previous entry.
  byName_[name] = Entry{der, identifier};
  return {};
}

Error PartnerCertificates::Withdraw(const std::string& name, const std::string& der, const std::string& identifier) {
  if (!IsPartnerCertName(name)) return errors::Errorf("invalid partner certificate name {:?}", name);
  std::unique_lock lock(mu_);
  auto pem = jorv::util::ReadFile(CertPath(dir_, name));
  if (!pem.ok()) return pem.error();
  // Checked against the files, not the map, and before anything is removed. An empty der is
  // refused first, since DerOf gives an empty string for a file without a certificate and the two
  // would match.
  if (der.empty() || DerOf(*pem) != der) return errors::Errorf("{} holds another certificate", name);
  auto owner = jorv::util::ReadFile(PairPath(dir_, name));
  if (!owner.ok()) return owner.error();
  if (*owner != identifier) return errors::Errorf("{} is not paired with {}", name, identifier);
  // The certificate goes before its pairing: Load walks CAs, so a pairing left alone admits
  // nothing. If this first removal fails, both files and the entry stay.
  if (Error e = jorv::util::Remove(CertPath(dir_, name))) return e;
  byName_.erase(name);
  return RemoveIfThere(PairPath(dir_, name));
}

Error PartnerCertificates::Remove(const std::string& name) {
  if (!IsPartnerCertName(name)) return errors::Errorf("invalid partner certificate name {:?}", name);
  std::unique_lock lock(mu_);
  if (Error e = RemoveIfThere(CertPath(dir_, name))) return e;
  byName_.erase(name);
  return RemoveIfThere(PairPath(dir_, name));
}

bool PartnerCertificates::Accepted(const std::string& identifier, const std::string& der) const {
  if (identifier.empty() || der.empty()) return false;
  std::shared_lock lock(mu_);
  for (const auto& [name, e] : byName_)
    if (e.identifier == identifier && e.der == der) return true;
  return false;
}

std::vector<std::string> PartnerCertificates::AccountsOf(const std::string& der) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, e] : byName_)
    if (e.der == der && std::find(out.begin(), out.end(), e.identifier) == out.end()) out.push_back(e.identifier);
  return out;
}

bool PartnerCertificates::Holds(const std::string& der) const {
  if (der.empty()) return false;
  std::shared_lock lock(mu_);
  for (const auto& [name, e] : byName_)
    if (e.der == der) return true;
  return false;
}

std::shared_ptr<PartnerCertificates> GlobalPartnerCertificates() {
  std::lock_guard g(gGlobalMu);
  return gGlobal;
}

void SetGlobalPartnerCertificates(std::shared_ptr<PartnerCertificates> set) {
  std::lock_guard g(gGlobalMu);
  gGlobal = std::move(set);
}

Error AcceptPartnerCertificates(SSL_CTX* ctx, std::shared_ptr<const PartnerCertificates> set) {
  // The context stores a plain pointer, so the shared pointer goes on the heap. Setting the slot
  // does not free what it held, so the old holder is deleted by hand, and only once the new one is
  // in place, so that a failure leaves the context as it was.
  auto* holder = new std::shared_ptr<const PartnerCertificates>(std::move(set));
  auto* old = static_cast<std::shared_ptr<const PartnerCertificates>*>(SSL_CTX_get_ex_data(ctx, SetIndex()));
  if (SSL_CTX_set_ex_data(ctx, SetIndex(), holder) != 1) {
    delete holder;
    return errors::New("tls: the partner certificates cannot be attached to the server context");
  }
  delete old;
  SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, nullptr);
  return {};
}

}  // namespace jorv::controlagent::api
