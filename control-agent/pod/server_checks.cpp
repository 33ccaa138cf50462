// The storage server's liveness probe and the agent's TLS identity, both
// taken from the server the configuration names.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include <fmt/format.h>

#include "common/logs/json_string.h"
#include "common/logs/logs.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/pod.h"
#include "security/sec/agent_security.h"
#include "security/sec/cert.h"
#include "security/sec/tls.h"

namespace jorv::controlagent::pod {

namespace {

std::string subjectText(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, X509_get_subject_name(c), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied into the
  // string before BIO_free releases that buffer.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

// Blocks the calling thread until one handshake succeeds. There is no limit on attempts and no way
// to cancel, so a server that never answers keeps the caller here. The first probe runs at once;
// the interval is slept only after a failure.
void WaitForServerInitialization(const std::string& host, int64_t port, std::chrono::milliseconds interval) {
  logs::LogInfo("Checking server liveness.");
  for (;;) {
    // The handshake is the whole probe; the chain it brings is not looked at.
    auto chain = sec::RetrievePeerCertificates(host, static_cast<int>(port));
    if (chain.ok()) {
      logs::LogInfo("Server liveness check succeeded. Proceeding.");
      return;
    }
    logs::LogWarning("Failed server liveness check, waiting for next check.",
                     {logs::Err(chain.error()), logs::String("host", host), logs::Int("port", port),
                      logs::Duration("interval", interval)});
    std::this_thread::sleep_for(interval);
  }
}

Error PrepareCertificates(Pod& pod) {
  auto chain = sec::RetrievePeerCertificates(pod.KuvoS.ServerAddr, static_cast<int>(pod.KuvoS.ServerPort));
  if (!chain.ok()) return errors::WithCode(chain.error(), errors::GRC_SYSTEM_ERROR, false);
  std::string listed = "[";
  for (size_t i = 0; i < chain->size(); ++i) {
    X509* c = (*chain)[i].get();
    sec::Fingerprint fp = sec::X509Fingerprint(c);
    if (fp.fingerprint.empty())
      return errors::WithCode(errors::New("cannot fingerprint the server's certificate"), errors::GRC_SYSTEM_ERROR,
                              false);
    // The comma goes before each element but the first, so an empty chain gives [] and two
    // certificates give two strings with one comma between them.
    if (i) listed += ",";
    logs::AppendJSONString(listed, fmt::format("Subject: {}, Algorithm: {}, Fingerprint: {}, CA: {}", subjectText(c),
                                               fp.algorithm, fp.fingerprint, X509_check_ca(c) > 0));
  }
  listed += "]";
  logs::LogDebug(logs::TrApi, "Retrieved peer certificates successfully.", {logs::JSON("certificates", listed)});

  // The chain decides two things together: self-signed gives IsCA false and the fixed server name,
  // anything else gives IsCA true and leaves serverName empty.
  const bool selfSigned = sec::HasQuvSelfSigned(*chain);
  pod.IsCA = !selfSigned;
  std::string serverName;
  if (selfSigned) {
    logs::LogInfo("Detected Quv-style self-signed certificates.");
    serverName = std::string(sec::kQuvSelfSignedName);
  } else {
    logs::LogInfo("Detected CA-signed certificates.");
  }
  auto identity = sec::NewAgentSecurityConfig(pod.Secret, serverName, pod.AgentHost, true);
  if (!identity.ok())
    logs::LogFatal("Encountered error while initializing secure communication for agent.",
                   {logs::Err(identity.error())});
  (*identity)->Globalize();
  return {};
}

}  // namespace jorv::controlagent::pod
