// ProxyPeer: a scripted stand-in for a proxy agent's REST API, as the
// primary calls it: HTTPS with mutual TLS under "/api/v1beta/proxy/".
//
// It keeps the little model the primary relies on: "init" until a POST
// system with init, then "running" (or "failedma" when set); the last sync
// time, stamps on every volume and share posted after it and the prune of
// older ones; pools, volumes (200 when new, 201 when known, "kuvo_fsid" from
// a counter) and shares. Replies can be scripted per route (status, body,
// delay, a dropped connection, how many times); every request is logged
// with the client certificate's fingerprint, passwords masked in what the
// log shows.
//
// Controls (the library's methods, also reachable over the control
// interface of control.h): pod status, version, back to "init", stop, a new
// certificate.
//
// Thread safety: every method may be called from any thread; handlers run on
// the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"

namespace jorv::platform::proxypeer {

inline constexpr const char* kProxyPrefix = "/api/v1beta/proxy/";

struct PeerOptions {
  std::string certPem;       // the proxy's certificate (PEM)
  std::string keyPem;        // its private key: PKCS#8 PEM, plain or sealed
  std::string keyPassword;   // the key text of a sealed key, "" when plain
  std::vector<std::string> clientCAPems;  // client certificates must chain to one of these
  std::vector<std::string> addresses = {"127.0.0.1"};
  uint16_t port = 0;  // 0: one the system chooses
  // Every handler runs under this bound; then 503 {"error": "Timeout"}.
  std::chrono::milliseconds handlerTimeout = std::chrono::seconds(480);
  std::string version = "Server Version: 8.1.22.100; Build: 100; Commit: peer";
  std::string logPath = "/opt/jorv/log/proxy_ca";
  std::string traceClasses = "api";
};

// A scripted reply: the next `count` requests (-1: every one) whose method
// and route match are answered so. route is the path after the proxy prefix;
// a segment "*" matches any one segment.
struct ScriptedReply {
  int64_t id = 0;  // given by Script
  std::string method;
  std::string route;
  int status = 200;
  std::optional<nlohmann::json> body;  // none: the model's own reply body
  std::optional<std::string> rawBody;  // bytes sent as they are
  std::chrono::milliseconds delay{0};  // before the reply (or the drop)
  bool drop = false;                   // close the connection without a reply
  bool passThrough = false;            // only delay; then the model answers
  int count = 1;
  int fired = 0;
};

struct LoggedRequest {
  uint64_t seq = 0;
  std::string method;
  std::string route;   // after the proxy prefix, without query
  std::string query;   // raw query text
  std::string body;    // as received
  int status = 0;      // what was answered (0: dropped)
  std::string clientFingerprint;  // hex SHA-256 of the client certificate's DER
  // The body as JSON with "node_pwd" masked ("******").
  nlohmann::json Shown() const;
};

class ProxyPeer {
 public:
  explicit ProxyPeer(PeerOptions options);
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  // Listens (again on the same port after Stop, when it had one).
  Error Start();
  // Stops serving: the port no longer answers. The model stays.
  void Stop();
  bool Running() const;
  uint16_t port() const;
  // The first address it listens on.
  std::string address() const;

  // "init", "running" or "failedma".
  void SetPodStatus(std::string status);
  std::string PodStatus() const;
  void SetVersion(std::string version);
  // The file-space id a volume posted from now on is reported with (a real
  // proxy reads it from the storage server); others take the counter's.
  void SetFilespaceId(int64_t volId, int32_t fsid);
  void SetLogPath(std::string path);
  // The "kuvo_fsid" the next new volume gets (the file space a proxy's
  // mount agent finds for it); later ones count on from there.
  void SetNextFsid(int32_t fsid);
  // As a restarted proxy: "init" again, the bound path and sync time gone.
  void BackToInit();
  // The certificate offered from the next handshake on.
  Error SwapCertificate(std::string certPem, std::string keyPem, std::string keyPassword = "");

  int64_t Script(ScriptedReply reply);
  void ClearScripts();
  std::vector<ScriptedReply> Scripts() const;

  std::vector<LoggedRequest> Requests() const;
  // Requests of one method and route ("*" segments match any).
  std::vector<LoggedRequest> RequestsOf(const std::string& method, const std::string& route) const;
  void ClearRequests();

  // The model: {"pod_status", "bound_path", "last_sync", "pools", "volumes",
  // "shares", "restarts", "shutdowns"}; node passwords masked.
  nlohmann::json Model() const;

  // Matches a route against a pattern with "*" segments.
  static bool RouteMatches(const std::string& pattern, const std::string& route);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace jorv::platform::proxypeer
