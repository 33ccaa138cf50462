// The install bundle of a proxy agent: a gzip-compressed tar archive (ustar
// headers, PAX where a value does not fit) with the programs, the proxy's
// configuration file, its installation script run.sh, the trusted CA
// certificates and, in the full form, the database package, two libraries
// and a new certificate and sealed key for the proxy.
//
// No secret of the primary travels: neither its secret store nor its key.
// The proxy makes its own store when run.sh runs db-genpw. The CA
// certificates are the primary's own certificate and the CA members of the
// chain the pod's storage server presents over a verified connection. The
// proxy certificate is pinned for that proxy alone (proxy_tls.h), never put
// among the agent's CAs.
//
// The archive is written to an unnamed temporary file and handed over only
// once complete, so a failure never leaves part of one in a reply and a
// large database package is never held in memory.
//
// Thread safety: any thread; BundleSources is set before pods start (tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {
class Pod;
struct ProxyAgent;
}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod::bundles {

inline constexpr std::string_view kDefaultDBPackage = "com.morvath.quesk.jorv.mariadb.linux.x86_64.tar.gz";
inline constexpr int64_t kPkgFull = 1;
inline constexpr int64_t kPkgSlim = 2;

// The request of both bundle routes; an absent key stays empty (0).
struct BundleReq {
  std::string User = {};              // "user", default "jorv"
  std::string LogPath = {};           // "log_path", default "log"
  std::string MountPointPath = {};    // "mount_point_path", default "mount"
  std::string DBPkg = {};             // "db_package", default kDefaultDBPackage
  std::string CentralCADNSName = {};  // "central_ca_dns_name": "kuvo_addr" when given
  std::string CustomHosts = {};       // "custom_hosts": comma-separated hosts
  int64_t PkgType = 0;                // "pkg_type"
};

// An empty body is a request at its defaults; otherwise a JSON object whose
// known keys hold text ("pkg_type" an integer). The decoder's text when not.
Result<BundleReq> DecodeBundleReq(std::string_view body);

// Every value that reaches run.sh, a file path or the proxy certificate,
// checked before any work: the rules' texts sorted and joined by ";", none
// when the request passes.
std::optional<std::string> ValidateBundleReq(const BundleReq& req);

// config_proxy.json as the proxy's configuration reader takes it.
struct ProxyConfig {
  std::string KuvoAddr;
  int64_t KuvoPort = 0;
  std::string SecretPath;
  std::string LogPath;
  std::string PodUser;
  std::string APIPort;  // written as text
  std::string AgentPath = ".";
  std::string AgentName = "jorvmnt";
  std::string MountPoint;
};

// The configuration of a request; fills the default package into r.DBPkg.
// "kuvo_addr" is the request's storage-server name, else kuvoAddr (the
// pod's storage server), so the configuration works as it stands.
ProxyConfig ProxyConfigDefaults(const std::string& secretsPath, BundleReq& r, int64_t port, int64_t kuvoport,
                                const std::string& kuvoAddr);
// Indented by one tab a level, <, > and & escaped, a final newline.
std::string ProxyConfigJSON(const ProxyConfig& c);

// A value as one single-quoted shell word.
std::string ShellWord(std::string_view v);
// The firewall lines for the ports; empty for none.
std::string GenerateOpenFirewallPortsScript(const std::vector<int64_t>& ports);
// run.sh. The slim form keeps the database and the secret store it finds:
// no db-deploy, no db-genpw.
std::string RunScript(const ProxyConfig& c, const std::string& boundPath, const std::string& dbPkg, int64_t agentPort,
                      bool full);

// Where the sources of a bundle are found: programDir, when set, stands for
// the directory of the running program (tests).
struct BundleSourceDirs {
  std::string programDir;
};
BundleSourceDirs& BundleSources();
// An absolute path unchanged, else joined to the program's directory.
std::string BaseDirify(const std::string& file);

// The hosts of the proxy certificate: "custom_hosts" split at "," or the
// agent's address; the address and "localhost" added when missing.
std::vector<std::string> CertificateHosts(const BundleReq& r, const std::string& agentAddr);

// A complete archive in an unnamed temporary file, read from offset 0.
class BuiltBundle {
 public:
  BuiltBundle() = default;
  BuiltBundle(int fd, uint64_t size) : fd_(fd), size_(size) {}
  BuiltBundle(BuiltBundle&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  BuiltBundle& operator=(BuiltBundle&& o) noexcept;
  ~BuiltBundle();
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Builds one form for the agent (req already validated). The full form makes
// a proxy certificate and pins it for the agent once the archive is complete.
Result<BuiltBundle> BuildBundle(Pod& pod, const ProxyAgent& pa, BundleReq req, bool full);

// The form of an upgrade request: "pkg_type" 1 or 2 as asked (the table
// untouched); otherwise full unless the version recorded in proxybundle,
// kept in step with the agent's banner, is this agent's own.
Result<bool> FullBundleNeeded(Pod& pod, const ProxyAgent& pa, const BundleReq& req);
// Full for an empty version, slim for this agent's version, else full; a
// compared part that is not a number is an error.
Result<bool> isFullPkgNeeded(std::string_view proxyVersion);

}  // namespace jorv::controlagent::pod::bundles
