/*
 * Builds the archive that installs or upgrades a proxy agent and decides whether it takes the full
 * or the slim form. BuildBundle streams generated texts, program files and certificates through
 * TarGz into an unnamed temporary file, then hands its descriptor to the caller in a BuiltBundle.
 * The first error ends the build, and the owners on the stack release the partial archive.
 * FullBundleNeeded chooses from the request, the version in the agent's banner and the row in
 * proxybundle, which it brings up to date on the way. A new proxy certificate is pinned only after
 * the archive has been closed, so that step has to stay at the end.
 */
#include "control-agent/pod/bundles/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/util/banner.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/cert.h"
#include "security/sec/pem.h"
#include "security/sec/seal.h"
#include "security/sec/tls.h"

namespace jorv::controlagent::pod::bundles {

namespace {

namespace fs = std::filesystem;

// Relative to the running program's directory, since BaseDirify resolves the source paths built
// from it. The rows of proxybundle name the same platform as separate "linux" and "x86_64" values,
// so a change here needs one there.
constexpr const char* kBundleDir = "../bundle/linux/x86_64/";
constexpr mode_t kSecretMode = 0600;  // keys and the configuration
constexpr mode_t kCertMode = 0644;
constexpr mode_t kScriptMode = 0700;

std::string Label(const Pod& pod, std::string_view msg) { return pod.PodLog(msg); }

// An unnamed file of this process alone: nothing else can open it, and it
// goes with its last descriptor.
Result<int> PrivateTempFile() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // O_TMPFILE needs support from the file system. Where it fails, the file is made under a random
  // name and unlinked at once; mkostemp also creates with mode 0600, so access is the same both
  // ways.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = (dir / "jorv-bundle-XXXXXX").string();
  fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errors::Errorf("cannot make a temporary file in {}: {}", dir.string(), std::strerror(errno));
  unlink(tmpl.c_str());
  return fd;
}

// A tar stream compressed with gzip at the default level into a file.
class TarGz {
 public:
  // The archive writes to the descriptor but does not own it: libarchive leaves one opened through
  // archive_write_open_fd for the caller to close.
  explicit TarGz(int fd) : fd_(fd), a_(archive_write_new(), archive_write_free) {}

  // Has to succeed before any entry is written. The null check comes first because Failure asks
  // the archive itself for its error text.
  Error Open() {
    if (!a_) return errors::New("cannot make an archive writer");
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK || archive_write_open_fd(a_.get(), fd_) != ARCHIVE_OK)
      return Failure("cannot open the archive");
    return {};
  }

  // Regular file, owner and group 0 without names.
  Error Header(const std::string& name, int64_t size, mode_t mode, time_t mtime) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // File passes a whole st_mode, so the mask drops the file type bits: 0100755 becomes 0755.
    archive_entry_set_perm(e.get(), mode & 07777);
    // The size goes out ahead of the content, so exactly this many bytes must follow through Data
    // before the next entry.
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), mtime, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failure(fmt::format("cannot write header {}", name));
    return {};
  }

  Error Data(const char* p, size_t n) {
    // libarchive may take fewer bytes than offered, so the loop goes on from where it stopped. A
    // return of 0 counts as a failure, since the loop would otherwise never end.
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_.get(), p, n);
      if (w <= 0) return Failure("cannot write to the archive");
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  Error Bytes(const std::string& name, std::string_view b, mode_t mode) {
    // Generated content has no file to take a time from, so the entry carries the current time.
    if (Error e = Header(name, static_cast<int64_t>(b.size()), mode, time(nullptr))) return e;
    return Data(b.data(), b.size());
  }

  // The file's permission bits, size and time under name.
  Error File(const std::string& path, const std::string& name) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
    struct stat st {};
    Error err;
    // Asks the open descriptor, not the path, so type, size, mode and time belong to the very file
    // that is read, even if the path is replaced meanwhile.
    if (fstat(in, &st) != 0) {
      err = errors::Errorf("stat {}: {}", path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      err = errors::Errorf("{} is not a regular file", path);
    } else if (!(err = Header(name, st.st_size, st.st_mode, st.st_mtime))) {
      std::string buf(1 << 16, '\0');
      // Counts down from the size already written in the header. A file of 100000 bytes is copied
      // as at most 65536 and then the rest; bytes appended during the copy are left out, while an
      // early end of file is an error because the entry could not be filled. An empty file gets
      // its header alone.
      int64_t left = st.st_size;
      while (left > 0 && !err) {
        ssize_t n = read(in, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = errors::Errorf("read {}: {}", path, n < 0 ? std::strerror(errno) : "file shrank while copied");
          break;
        }
        err = Data(buf.data(), static_cast<size_t>(n));
        left -= n;
      }
    }
    close(in);
    return err;
  }

  Error Close() {
    // Writes the end of the tar stream and what gzip still buffers, so the file is complete only
    // after this succeeds.
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failure("cannot close the archive");
    return {};
  }

 private:
  Error Failure(std::string what) {
    // The text may be null when libarchive recorded no reason, hence the fallback.
    const char* why = archive_error_string(a_.get());
    return errors::Errorf("{}: {}", what, why ? why : "unknown archive error");
  }

  int fd_;
  std::unique_ptr<archive, decltype(&archive_write_free)> a_;
};

// "secrets/CAs/<first 8 hex digits of the SHA-256 of the public key>.crt".
Result<std::string> CertEntryName(X509* c) {
  const std::string fp = sec::X509Fingerprint(c).fingerprint;
  auto colon = fp.find(':');
  // The fingerprint is Base64 text, possibly after an algorithm name and a colon, so it is cut and
  // decoded to bytes before being written as hex. Eight digits stand for the first four bytes: 0a
  // 1b 2c 3d gives "secrets/CAs/0a1b2c3d.crt".
  auto raw = sec::Base64Decode(colon == std::string::npos ? fp : fp.substr(colon + 1), false);
  if (!raw.ok()) return errors::Errorf("encountered error ({}) while fingerprinting certificate", raw.error().Message());
  std::string hex;
  for (unsigned char b : *raw) hex += fmt::format("{:02x}", b);
  return "secrets/CAs/" + hex.substr(0, 8) + ".crt";
}

// What the proxy trusts: the primary's own certificate (the client of every
// call it gets) and the CA members of the chain the pod's storage server
// presents over a verified connection (a chain of one counts whole).
Result<std::vector<sec::X509Ptr>> TrustedForProxy(const Pod& pod, const sec::AgentSecurityConfig& id) {
  auto ctx = id.ClientTLSConfig();
  if (!ctx.ok()) return ctx.error();
  auto chain = sec::RetrievePeerCertificates(pod.KuvoS.ServerAddr, static_cast<int>(pod.KuvoS.ServerPort), ctx->get());
  if (!chain.ok())
    return errors::Errorf("encountered error ({}) while retrieving peer certificates", chain.error().Message());
  std::vector<sec::X509Ptr> out;
  X509* own = id.GetX509Certificate();
  // The adopted pointer gives back one reference when `out` goes; this extra one keeps the
  // identity's own certificate alive.
  X509_up_ref(own);
  out.push_back(sec::AdoptX509(own));
  std::vector<std::string> ders = {sec::X509Der(own)};
  for (auto& c : *chain) {
    // From a chain of server, intermediate and root, the server's certificate is left out and the
    // other two stay. A single certificate is kept even without the CA mark, as there would be
    // nothing else to verify the server by. Moving elements out below does not change the size
    // tested here.
    if (chain->size() >= 2 && X509_check_ca(c.get()) == 0) continue;
    std::string der = sec::X509Der(c.get());
    // Compares whole encodings, so a certificate repeated in the chain, or equal to the primary's
    // own, is archived once.
    if (std::find(ders.begin(), ders.end(), der) != ders.end()) continue;
    ders.push_back(der);
    out.push_back(std::move(c));
  }
  return out;
}

Error ArchiveCerts(TarGz& tar, const std::vector<sec::X509Ptr>& certs) {
  for (const auto& c : certs) {
    auto name = CertEntryName(c.get());
    if (!name.ok()) return name.error();
    logs::LogDebug(logs::TrDetail1, "adding cert to bundle",
                   {logs::String("subject", sec::SubjectCommonName(c.get())),
                    logs::String("algorithm", sec::X509Fingerprint(c.get()).algorithm),
                    logs::String("fingerprint", sec::X509Fingerprint(c.get()).fingerprint),
                    logs::Bool("ca", X509_check_ca(c.get()) != 0)});
    if (Error e = tar.Bytes(*name, sec::PEMEncode("CERTIFICATE", sec::X509Der(c.get())), kCertMode)) return e;
  }
  return {};
}

Error DbError(const Error& e) { return errors::WithCode(e, errors::GRC_DB_ERROR, false); }

Error insertIntoProxyBundleTable(Pod& pod, int64_t proxyid, const std::string& version) {
  logs::LogInfo("Inserting", {logs::Int("proxyid", proxyid), logs::String("version", version)});
  auto t = pod.DbHandle->GetTxn(nullptr);
  if (!t.ok()) return DbError(t.error());
  // The row carries the pod's start time, not the moment of the insertion.
  const auto start = std::chrono::time_point_cast<std::chrono::microseconds>(pod.StartTime.ToSys());
  if (auto r = pod.DbHandle->ExecStmt(t->txn.get(), db::StmtInsertProxyBundle,
                                      {db::Value(proxyid), db::Value(version), db::Value("linux"),
                                       db::Value("x86_64"), db::Value(start)});
      !r.ok()) {
    t->txn->Rollback();
    return DbError(r.error());
  }
  if (Error e = t->txn->Commit()) return DbError(e);
  return {};
}

// Changes the version alone; the platform and time stay as inserted. FullBundleNeeded calls it
// only after finding the row, since an update of a missing one would match nothing and still
// commit.
Error updateProxyBundleTable(Pod& pod, int64_t proxyid, const std::string& version) {
  logs::LogInfo("Updating bundle record", {logs::Int("proxyid", proxyid), logs::String("version", version)});
  auto t = pod.DbHandle->GetTxn(nullptr);
  if (!t.ok()) return DbError(t.error());
  if (auto r = pod.DbHandle->Exec(t->txn.get(),
                                  db::WithSchema("update %s.proxybundle set version=? where proxyid=?",
                                                 pod.DbHandle->Schema),
                                  {db::Value(version), db::Value(proxyid)});
      !r.ok()) {
    t->txn->Rollback();
    return DbError(r.error());
  }
  if (Error e = t->txn->Commit()) return DbError(e);
  return {};
}

}  // namespace

BuiltBundle& BuiltBundle::operator=(BuiltBundle&& o) noexcept {
  if (this != &o) {
    // The file held so far has to be closed before its descriptor is overwritten, or it would
    // leak. The self-assignment test above keeps this from closing the very file being moved.
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

BuiltBundle::~BuiltBundle() {
  // The temporary file has no name, so closing its last descriptor also frees its space. After
  // release() or a move the value is -1 and the new holder closes it.
  if (fd_ >= 0) close(fd_);
}

Result<BuiltBundle> BuildBundle(Pod& pod, const ProxyAgent& pa, BundleReq req, bool full) {
  auto id = sec::GlobalAgentSecurityConfig();
  if (!id) return errors::New("the agent has no TLS identity");
  const auto hosts = CertificateHosts(req, pa.Addr);
  std::string hostList;
  for (const auto& h : hosts) hostList += (hostList.empty() ? "" : ",") + h;
  if (full)
    logs::LogInfo(Label(pod, "Retrieving dynamic full bundle."),
                  {logs::Int("id", pa.ID), logs::Int("port", pa.Port), logs::String("hosts", hostList)});
  else
    logs::LogInfo(Label(pod, "Retrieving dynamic slim bundle."), {logs::Int("id", pa.ID), logs::Int("port", pa.Port)});

  auto fd = PrivateTempFile();
  if (!fd.ok()) return fd.error();
  // `out` owns the descriptor from here on, so every early return closes it. It is declared before
  // `tar` and thus destroyed after it: freeing an unfinished archive may still write to the
  // descriptor.
  BuiltBundle out(*fd, 0);
  TarGz tar(*fd);
  if (Error e = tar.Open()) return e;

  // Also fills an empty req.DBPkg with the default package. The script and the source list below
  // read that field, so this call has to come before both.
  const ProxyConfig cfg = ProxyConfigDefaults("secrets", req, pa.Port, pod.KuvoS.ServerPort, pod.KuvoS.ServerAddr);
  if (Error e = tar.Bytes("config_proxy.json", ProxyConfigJSON(cfg), kSecretMode)) return e;
  if (Error e = tar.Bytes("run.sh", RunScript(cfg, pod.BoundPath, req.DBPkg, pa.Port, full), kScriptMode)) return e;

  const std::string dir = kBundleDir;
  struct Source {
    std::string path, name;
    bool optional;
  };
  std::vector<Source> sources = {{dir + "jorvctlnodb", "jorvctl", false}, {dir + "jorvmnt", "jorvmnt", false}};
  if (full) sources.push_back({".kuvo_jorv.defaults.json", ".kuvo_jorv.defaults.json", true});
  sources.push_back({dir + "wexil", "wexil", false});
  if (full) {
    sources.push_back({dir + req.DBPkg, req.DBPkg, false});
    sources.push_back({dir + "libncurses.so.5", "deps/libncurses.so.5", false});
    sources.push_back({dir + "libtinfo.so.5", "deps/libtinfo.so.5", false});
  }
  for (const auto& s : sources) {
    const std::string path = BaseDirify(s.path);
    // Only a source marked optional may be missing; for the others the error from File ends the
    // build.
    if (s.optional && access(path.c_str(), R_OK) != 0) continue;
    if (Error e = tar.File(path, s.name)) return e;
  }

  // Needs a live connection to the storage server in both forms: without its certificate chain no
  // bundle is made.
  auto trusted = TrustedForProxy(pod, *id);
  if (!trusted.ok()) return trusted.error();
  if (Error e = ArchiveCerts(tar, *trusted)) return e;

  std::string certDer;
  if (full) {
    // Not among the agent's CAs nor in its pool: the pin alone trusts it.
    auto made = sec::generateAgentCertificate(hosts);
    if (!made.ok()) return made.error();
    certDer = made->der;
    std::string keyPem;
    // One call gives both halves: it fills keyPem with the encoded key and returns the text that
    // goes into private.pwd, so the two entries must come from the same call.
    auto keyText = sec::PEMEncodeStrivelPrivateKey(made->key.get(), keyPem, true);
    if (!keyText.ok()) return keyText.error();
    if (Error e = tar.Bytes("secrets/certificate.pem", sec::PEMEncode("CERTIFICATE", certDer), kCertMode)) return e;
    if (Error e = tar.Bytes("secrets/private.pem", keyPem, kSecretMode)) return e;
    if (Error e = tar.Bytes("secrets/private.pwd", *keyText, kSecretMode)) return e;
  }
  if (Error e = tar.Close()) return e;

  struct stat st {};
  // Read after Close, because before it the last compressed bytes may not have reached the file
  // and the size would be too small.
  if (fstat(out.fd(), &st) != 0) return errors::Errorf("stat of the bundle: {}", std::strerror(errno));
  // Pinned after everything that can fail in building, so a broken build leaves no pin for a
  // certificate nobody received. The slim form has an empty certDer and makes no pin.
  if (!certDer.empty())
    if (Error e = proxies::PinProxyCertificate(pod, pa.ID, certDer)) return e;
  // Ownership passes from `out` to the result. Writing left the file offset at the end of the
  // archive, so a reader must seek or give its own offsets.
  return BuiltBundle(out.release(), static_cast<uint64_t>(st.st_size));
}

Result<bool> isFullPkgNeeded(std::string_view proxyVersion) {
  const std::string_view own = util::AgentVersion();
  logs::LogDebug(logs::TrDetail1, "",
                 {logs::String("central agent version", std::string(own)),
                  logs::String("proxy agent version", std::string(proxyVersion))});
  if (proxyVersion.empty()) return true;
  if (proxyVersion == own) return false;
  // Only the error matters: an older and a newer proxy both need the full form, but a version that
  // cannot be compared is reported instead of guessed at.
  auto c = util::CompareVersion(own, proxyVersion);
  if (!c.ok()) return c.error();
  return true;
}

Result<bool> FullBundleNeeded(Pod& pod, const ProxyAgent& pa, const BundleReq& req) {
  logs::LogDebug(113, "package type requested", {logs::Int("PkgType", req.PkgType)});
  // An explicit form is answered before the banner or the table is looked at; any other value,
  // such as the 0 of an absent key, goes on to the version check.
  if (req.PkgType == kPkgSlim) return false;
  if (req.PkgType == kPkgFull) return true;
  std::string banner;
  {
    // The banner is copied under the lock, which is then released, so parsing and database calls
    // do not hold up other users of the agent's status.
    std::lock_guard<std::mutex> l(pa.statusMutex);
    banner = pa.Version;
  }
  std::string proxyVersion;
  if (!banner.empty()) {
    auto v = util::ParseOutVersionFromBanner(banner);
    if (!v.ok()) return v.error();
    proxyVersion = *v;
  }
  std::string recorded;
  bool found = false;
  Error qerr = pod.DbHandle->QueryRow(
      nullptr, db::WithSchema("select proxyid, version from %s.proxybundle where proxyid=?", pod.DbHandle->Schema),
      {db::Value(pa.ID)}, [&](const db::Cursor& c) {
        found = true;
        // A NULL version reads as empty, which leads to the full form unless the banner supplies
        // one.
        recorded = c.IsNull(1) ? std::string() : c.Text(1);
      });
  // A missing row is a normal outcome, told by `found`; other query errors end the decision.
  if (qerr && !db::IsNoRowErr(qerr)) return DbError(qerr);
  if (!found) {
    logs::LogInfo("no bundle record yet", {logs::Int("proxyid", pa.ID), logs::String("proxyVersion", proxyVersion)});
    // With no row and no banner nothing is inserted, and `recorded` stays empty, so the answer is
    // full.
    if (!proxyVersion.empty()) {
      if (Error e = insertIntoProxyBundleTable(pod, pa.ID, proxyVersion)) return e;
      recorded = proxyVersion;
    }
  } else {
    logs::LogInfo("recorded proxy bundle", {logs::Int("proxyid", pa.ID), logs::String("version", recorded)});
    // An agent that has reported no version keeps its recorded one. Otherwise the banner wins:
    // with 2.1 recorded and 2.2 reported, the row becomes 2.2 and the decision below uses 2.2.
    if (!proxyVersion.empty() && proxyVersion != recorded) {
      if (Error e = updateProxyBundleTable(pod, pa.ID, proxyVersion)) return e;
      recorded = proxyVersion;
    }
  }
  return isFullPkgNeeded(recorded);
}

}  // namespace jorv::controlagent::pod::bundles
