/*
 * Builds the HTTPS client for calls to a proxy agent and keeps the certificates that agent is
 * pinned to. Pins are files below the pod's secret directory, in one directory per account and
 * proxy id; each new client reads them afresh and gives them to its TLS context together with the
 * agent's address. The agent's global TLS identity must be in place before a client is asked for.
 * The time-outs come from one process-wide record and are copied into the client, so a later
 * change does not reach clients already built.
 */
#include "control-agent/pod/proxies/proxy_tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "security/sec/agent_security.h"
#include "security/sec/cert.h"
#include "security/sec/ossl.h"
#include "security/sec/pem.h"
#include "security/sec/tls.h"
#include "security/sec/tls_pin.h"

namespace jorv::controlagent::pod::proxies {

namespace fs = std::filesystem;

namespace {

// Returns the certificates as DER, several from one file if it holds several. A missing directory
// yields an empty list, not an error.
std::vector<std::string> ReadPins(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    for (const auto& c : sec::CertificatesFromPEM(ss.str())) out.push_back(sec::X509Der(c.get()));
  }
  return out;
}

// SNI for names; the host itself is checked by VerifyPinned.
Error NameProxy(SSL* ssl, std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return {};
  if (!h.empty() && h.front() == '[') return {};
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return errors::Errorf("bad proxy host {}", h);
  return {};
}

}  // namespace

ProxyCallTimes& ProxyTimes() {
  static ProxyCallTimes t;
  return t;
}

// One value sets all three bounds: "300" makes each 300 ms. Text without a leading number reads as
// 0 and, like a negative value, changes nothing.
void ApplyTestTimeouts() {
  const char* v = std::getenv("JORVCTL_TEST_PROXY_TIMEOUT_MS");
  if (!v || !*v) return;
  const auto ms = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  if (ms.count() <= 0) return;
  ProxyTimes() = ProxyCallTimes{ms, ms, ms};
}

// Proxy 5 of account acct1 gets <Secret>/proxies/acct1/5. Pinning, reading and removing must all
// use this path.
std::string ProxyPinDir(const Pod& pod, int64_t proxyId) {
  const std::string account = pod.PUser && !pod.PUser->Name.empty() ? pod.PUser->Name : std::string("CommonPod");
  return (fs::path(pod.Secret) / "proxies" / account / std::to_string(proxyId)).string();
}

// Adds a pin beside those already there, so replacing one takes RemoveProxyPins first.
Error PinProxyCertificate(const Pod& pod, int64_t proxyId, std::string_view der) {
  const std::string dir = ProxyPinDir(pod, proxyId);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Errorf("cannot make {}: {}", dir, ec.message());
  fs::permissions(fs::path(dir).parent_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(fs::path(dir).parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto cert = sec::ParseX509Der(der);
  if (!cert.ok()) return cert.error();
  const std::string name = sec::X509Fingerprint(cert->get()).fingerprint;
  std::string file;
  // Characters such as '/' become '_', so the name stays a single path component: "ab/+12cd" gives
  // "ab__12cd.pem".
  for (char c : name.substr(7, 8)) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return sec::outputSingleCertificateFile(der, dir, file + ".pem");
}

Error RemoveProxyPins(const Pod& pod, int64_t proxyId) {
  std::error_code ec;
  fs::remove_all(ProxyPinDir(pod, proxyId), ec);
  if (ec) return errors::Errorf("cannot remove the pins of proxy agent {}: {}", proxyId, ec.message());
  return {};
}

Result<http::Client> ProxyClient(const ProxyAgent& pa, CallKind kind) {
  auto identity = sec::GlobalAgentSecurityConfig();
  if (!identity) return errors::New("the agent has no TLS identity");
  auto ctx = identity->PeerAgentTLSConfig();
  if (!ctx.ok()) return ctx.error();
  // Read for each call: a pin removed or added takes effect with the next.
  sec::PinPeerLeaves(ctx->get(), pa.pod ? ReadPins(ProxyPinDir(*pa.pod, pa.ID)) : std::vector<std::string>{}, pa.Addr);
  http::ClientOptions o;
  o.tls = std::shared_ptr<SSL_CTX>(std::move(*ctx));
  o.namePeer = NameProxy;
  o.connectTimeout = ProxyTimes().connect;
  o.timeout = kind == CallKind::kShort ? ProxyTimes().shortCall : ProxyTimes().longCall;
  return http::Client(std::move(o));
}

}  // namespace jorv::controlagent::pod::proxies
