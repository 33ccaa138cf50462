/*
 * Asks a partner primary for the account's system record over TLS and decides whether the two
 * versions may work together. A call starts from the certificate filed for the partner's address,
 * port and account: its DER becomes the pin, the pin goes into a client built for that call, and
 * the reply is parsed before its version is judged. The pin name, client and URL built here also
 * serve the certificate exchange and removal. The shared state is the call timeout, the
 * process-wide agent identity and the pod's server name, which is read under its own mutex.
 */
#include "control-agent/pod/partners/partner_check.h"

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "common/util/file.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/util/banner.h"
#include "control-agent/util/names.h"
#include "control-agent/util/partner_matrix.h"
#include "control-agent/util/translate_response.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/cert.h"
#include "security/sec/ossl.h"
#include "security/sec/tls_pin.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;

Error Coded(Error e, int64_t code) { return errors::WithCode(e, code, true); }

Error Mismatched(const std::string& thisVersion, const std::string& partnerVersion) {
  return Coded(errors::Errorf("Mismatched versions: source({}), target({})", thisVersion, partnerVersion),
               errors::GRC_INTERNAL_ERROR);
}

}  // namespace

// Gives a reference to one process-wide value, 60000 ms at first. PartnerClient reads it as it
// builds a client, so a change affects clients built later and not those already made. No lock
// guards it, so set it while no call is being prepared.
std::chrono::milliseconds& PartnerCallTimeout() {
  static std::chrono::milliseconds t{kPartnerCheckTimeout};
  return t;
}

// Filing, reading and removing a pin all take the name from here; building it elsewhere risks a
// pin that is filed but never found. A pod without a user gives an empty account name.
std::string PartnerPinName(const Pod& pod, const std::string& addr, int64_t port) {
  return util::TranslatePartnerToCert(addr, static_cast<int>(port), pod.PUser ? pod.PUser->Name : "", true);
}

Result<std::string> PartnerPin(const Pod& pod, const std::string& addr, int64_t port) {
  auto id = sec::GlobalAgentSecurityConfig();
  if (!id) return errors::New("the agent's TLS identity is not prepared");
  const std::string name = PartnerPinName(pod, addr, port);
  auto text = jorv::util::ReadFile(id->Directory() + "/CAs/" + name);
  if (!text.ok()) return errors::Errorf("no certificate of partner {}:{} ({}): {}", addr, port, name, text.error().Message());
  auto certs = sec::CertificatesFromPEM(*text);
  // A pin is a single leaf, so a file with no readable certificate or with two is refused rather
  // than having its first entry picked.
  if (certs.size() != 1) return errors::Errorf("the certificate file {} of partner {}:{} holds {} certificates", name, addr, port, certs.size());
  return sec::X509Der(certs.front().get());
}

Result<http::Client> PartnerClient(const std::string& pin) {
  auto id = sec::GlobalAgentSecurityConfig();
  if (!id) return errors::New("the agent's TLS identity is not prepared");
  auto tls = id->PeerAgentTLSConfig();
  if (!tls.ok()) return tls.error();
  // The pin must be set before the context is moved into the configuration on the next line; after
  // that, tls no longer holds it.
  sec::PinPeerLeaves(tls->get(), {pin}, "");
  sec::AgentHTTPClient cfg = sec::AgentHTTPClientConfig(std::move(*tls));
  auto opts = https::ClientOptions(cfg);
  if (!opts.ok()) return opts.error();
  // Set after the options are derived, so that this bound is the one that applies.
  opts->timeout = PartnerCallTimeout();
  return http::Client(*opts);
}

std::string PartnerURL(const std::string& addr, int64_t port, const std::string& route, const std::string& identifier) {
  // An address already in brackets is left alone, so fd00::2 and [fd00::2] give the same URL.
  // front() is reached only once a colon was found, so an empty address is not dereferenced.
  const bool v6 = addr.find(':') != std::string::npos && addr.front() != '[';
  std::string url = fmt::format("https://{}{}{}:{}/api/v1beta/{}", v6 ? "[" : "", addr, v6 ? "]" : "", port, route);
  if (!identifier.empty()) url += "?identifier=" + identifier;
  return url;
}

Error CheckPartnerVersions(const std::string& thisVersion, const std::string& partnerVersion) {
  auto mine = util::ParseOutVersionFromBanner(thisVersion);
  auto theirs = util::ParseOutVersionFromBanner(partnerVersion);
  // Both banners must be readable before either result is dereferenced below.
  if (!mine.ok() || !theirs.ok()) return Mismatched(thisVersion, partnerVersion);
  if (Error e = util::IsAllowedByPartnerMatrix(*mine, *theirs)) return Coded(e, errors::GRC_SYSTEM_ERROR);
  return {};
}

Result<std::shared_ptr<SysInfo>> verifyPartnershipWithTarget(Pod& pod, const Partner& per) {
  auto pin = PartnerPin(pod, per.RemoteAddr, per.RemotePort);
  // Without a filed pin the check ends here, before any connection is attempted.
  if (!pin.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("Preparing HTTP request failed during internal partnership with central control agent"),
                          {logs::Err(pin.error()), logs::String("target central control agent", per.RemoteAddr)});
    return pin.error();
  }
  return verifyPartnershipWithTarget(pod, per, *pin);
}

Result<std::shared_ptr<SysInfo>> verifyPartnershipWithTarget(Pod& pod, const Partner& per, const std::string& pin) {
  const std::string url = PartnerURL(per.RemoteAddr, per.RemotePort, "internal/partner", pod.PUser ? pod.PUser->Name : "");
  logs::LogDebug(logs::TrApi, pod.PodLog("Requesting target central control agent to prepare for partnership"),
                 {logs::String("url", url)});
  std::string serverName;
  {
    // The name is copied out in a scope of its own, so the mutex is not held during the network
    // call, which may last as long as the timeout.
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    serverName = pod.KuvoS.ServerName;
  }
  Json body{{"server_name", serverName}, {"jorv_version", pod.S.Version}};
  auto client = PartnerClient(pin);
  if (!client.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("Preparing HTTP request failed during internal partnership with central control agent"),
                          {logs::Err(client.error()), logs::String("target central control agent", per.RemoteAddr)});
    return client.error();
  }
  // The replace handler turns invalid UTF-8 in the server name into a replacement character; the
  // default handler would throw.
  http::ClientRequest rq{"POST", url, {}, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  rq.headers.Set("Content-Type", "application/json");
  Result<http::ClientResponse> reply = client->Do(rq);

  if (!reply.ok() || (reply->status != 200 && reply->status != 201)) {
    Error err = util::TranslateResponse(reply, {201});
    // Tested before the general error return, so a 501 gets its own code and text whatever the
    // reply body says.
    if (util::PeerStatusOf(err) == 501) return errors::WithCode(errors::New("Cross replication not supported"), errors::GRC_NOT_SUPPORTED, false);
    // Judged by the TLS layer's verdict, not by the words of its message.
    if (!reply.ok() && reply.error().Is<http::PeerCertificateError>())
      return errors::Errorf(
          "{}: make sure the Storage Strivel target server has been added to the Storage Strivel Plus server with a "
          "proper certificate",
          err.Message());
    return err;
  }

  // Parsing without exceptions yields a discarded value for bad input, which has to be tested
  // before FromJSON. A body such as [1, 2] passes that test and is refused by FromJSON instead.
  Json j = Json::parse(reply->body, nullptr, false);
  auto sys = std::make_shared<SysInfo>();
  if (j.is_discarded()) return Coded(errors::New("partner system record is not JSON"), errors::GRC_SYSTEM_ERROR);
  if (Error e = FromJSON(j, *sys)) return Coded(e, errors::GRC_SYSTEM_ERROR);
  // The record is handed out only after its version passed, so a caller that gets one needs no
  // version check of its own.
  if (Error e = CheckPartnerVersions(pod.S.Version, sys->System.Version)) return e;
  return sys;
}

}  // namespace jorv::controlagent::pod
