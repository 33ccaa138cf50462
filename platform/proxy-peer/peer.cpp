/*
 * Serves a proxy agent's REST API over mutual TLS from an in-memory model. Each request enters
 * Impl::Serve, which takes a matching scripted reply or else asks Route, and then logs the
 * outcome. Model, scripts, log and the offered identity share one mutex, Impl::mu, taken by the
 * handlers as well as by the public getters and setters. Start loads the identity, builds the TLS
 * context, fixes a port and starts the server; Stop drops only the server, so a later Start
 * carries on with the same model, identity and port.
 */
#include "platform/proxy-peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/http/server.h"
#include "common/util/time.h"
#include "control-agent/util/records.h"
#include "security/sec/cert.h"
#include "security/sec/seal.h"
#include "security/sec/tls.h"

namespace jorv::platform::proxypeer {

namespace cu = jorv::controlagent::util;
using json = nlohmann::json;

namespace model {

constexpr const char* kUnavailable = "service is not available, please try again later";

// Splits at each slash and drops empty segments at the end only, so "volume/5/" and "volume/5"
// both give {"volume", "5"}, while "/volume" gives {"", "volume"}. An empty path gives no
// segments, so callers must check the size before indexing.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The whole string must be one decimal number that fits 64 bits: "12" gives 12, while "", "12a"
// and an overflowing number give nullopt. A negative number is accepted.
std::optional<int64_t> IdOf(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

struct Identity {
  sec::X509Ptr cert;
  sec::PKeyPtr key;
};

// The proxy's own certificate must come first in certPem; later ones are dropped. Checking the key
// against it here turns a mismatched pair into an error for the caller instead of failed
// handshakes later.
Result<Identity> LoadIdentity(const std::string& certPem, const std::string& keyPem, const std::string& pwd) {
  auto certs = sec::CertificatesFromPEM(certPem);
  if (certs.empty()) return errors::New("no certificate in the certificate PEM");
  auto der = sec::PEMDecodeStrivelPrivateKey(keyPem, pwd);
  if (!der.ok()) return errors::Wrap(der.error(), "private key");
  auto key = sec::ParsePKCS8PrivateKey(*der);
  if (!key.ok()) return errors::Wrap(key.error(), "private key");
  if (X509_check_private_key(certs.front().get(), key->get()) != 1)
    return errors::New("the private key does not belong to the certificate");
  return Identity{std::move(certs.front()), std::move(*key)};
}

// A port the system has free on address now.
Result<uint16_t> FreePort(const std::string& address) {
  // A colon occurs in IPv6 addresses and never in dotted IPv4 ones, so it chooses the family.
  int fd = socket(address.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::New("socket failed");
  // Zeroed, so the port stays 0 in both branches below, which makes bind pick a free one;
  // getsockname then writes the picked port back into ss.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return errors::Errorf("no free port on {}", address);
  }
  // Released so that the server can bind the port itself; only the number is kept.
  close(fd);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A registered pool: the request as last posted, with the password a PATCH may have replaced.
// paused changes through the pause route and is cleared by PATCH.
struct Pool {
  cu::PoolReq req;
  bool paused = false;
};
// stamp is the value of lastSync when the volume was last posted; the cleanup in PostSystem
// compares it with the current one.
struct Volume {
  cu::VolReq req;
  int32_t fsid = 0;
  jorv::util::Time stamp;
};
// volId is taken from the request path, not from the body, and ties the share to its volume by id
// alone, so whoever erases a volume must erase its shares too.
struct Share {
  cu::ShareReq req;
  int64_t volId = 0;
  jorv::util::Time stamp;
};

json VolumeJson(const Volume& v) {
  return {{"volume_id", v.req.VolId}, {"volume_name", v.req.Name}, {"volume_type", v.req.Type},
          {"pool_id", v.req.PoolId},  {"snapshot_id", v.req.SnapID}, {"kuvo_fsid", v.fsid}};
}
json ShareJson(const Share& s) {
  // The record's to_json fills an ordered_json, a different type from the json used here; dumping
  // and parsing converts it.
  nlohmann::ordered_json o;
  cu::to_json(o, s.req.Options);
  return {{"share_id", s.req.ShareId}, {"volume_id", s.volId}, {"share_type", s.req.T},
          {"share_options", json::parse(o.dump())}};
}

struct ModelReply {
  int status = 200;
  json body;  // null: "null"
};
ModelReply ModelFail(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

}  // namespace model

using namespace model;

// An empty body gives null and a body that is not JSON comes back as a string. Only a top-level
// "node_pwd" is masked; a null one stays null, so that a password sent can be told from one left
// out.
json LoggedRequest::Shown() const {
  // With exceptions off, bad input yields a discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return body.empty() ? json() : json(body);
  if (j.is_object() && j.contains("node_pwd") && !j["node_pwd"].is_null()) j["node_pwd"] = "******";
  return j;
}

struct ProxyPeer::Impl : std::enable_shared_from_this<Impl> {
  PeerOptions opts;
  mutable std::mutex mu;
  // Model, under mu.
  std::string podStatus = "init";
  std::string version, logPath, boundPath;
  // Zero until a POST system brings a time, and again after BackToInit. Copied into the stamp of
  // each volume and share posted.
  jorv::util::Time lastSync;
  std::map<int64_t, Pool> pools;
  std::map<int64_t, Volume> volumes;
  std::map<int64_t, Share> shares;
  // Taken and then raised for each new volume that has no entry in fsids: the first gets 1001, the
  // next 1002.
  int32_t nextFsid = 1001;
  std::map<int64_t, int32_t> fsids;  // set by SetFilespaceId
  int restarts = 0, shutdowns = 0;
  // Tried in the order they were added. Used-up ones stay in the list, so Scripts still shows how
  // often each fired.
  std::vector<ScriptedReply> scripts;
  int64_t nextScript = 1;
  std::vector<LoggedRequest> log;
  // Not reset by ClearRequests, so numbers stay unique for the life of the peer.
  uint64_t seq = 0;
  Identity identity;  // offered at each handshake

  // Owned here: created in MakeContext and freed in the destructor.
  X509_STORE* trust = nullptr;
  std::shared_ptr<SSL_CTX> ctx;
  // Null while stopped; Running relies on this.
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;

  // The server goes first, because its handshakes use the trust store, the context and the
  // identity of this object.
  ~Impl() {
    if (server) server->Shutdown(std::chrono::milliseconds(0));
    server.reset();
    if (trust) X509_STORE_free(trust);
  }

  // OpenSSL calls this during the handshake, before the server's certificate is chosen, so a
  // swapped identity is offered without a new context. The lock keeps SwapCertificate from
  // replacing the pair between the two calls. The connection takes its own references, so it may
  // outlive the swap; returning 0 fails the handshake.
  static int CertCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::lock_guard l(self->mu);
    if (SSL_use_certificate(ssl, self->identity.cert.get()) != 1) return 0;
    return SSL_use_PrivateKey(ssl, self->identity.key.get()) == 1 ? 1 : 0;
  }

  Error MakeContext() {
    trust = X509_STORE_new();
    for (const auto& pem : opts.clientCAPems)
      for (auto& c : sec::CertificatesFromPEM(pem)) {
        // Purpose -1 tests nothing, but makes OpenSSL parse and cache the certificate's extensions
        // now, before handshakes share it.
        X509_check_purpose(c.get(), -1, 0);
        // The store takes its own reference, so the certificate survives the end of the loop.
        X509_STORE_add_cert(trust, c.get());
      }
    sec::UseSignatureCheckedIssuers(trust);
    auto c = sec::agentTLSConfig(trust, "", false);
    if (!c.ok()) return c.error();
    ctx = std::move(*c);
    // The context keeps a plain pointer to this Impl, so no handshake may run after it is gone;
    // the destructor ends the server for that reason.
    SSL_CTX_set_cert_cb(ctx.get(), CertCallback, this);
    return {};
  }

  // ---- scripted replies and the log ----

  std::optional<ScriptedReply> TakeScript(const std::string& method, const std::string& route) {
    std::lock_guard l(mu);
    // The first usable match wins. Two one-shot scripts for the same route therefore answer the
    // first and the second request in turn.
    for (auto& s : scripts) {
      if (s.method != method || !RouteMatches(s.route, route)) continue;
      // A negative count never runs out and 0 never fires. With count 2 the script is taken at
      // fired 0 and 1, then passed over at 2.
      if (s.count >= 0 && s.fired >= s.count) continue;
      ++s.fired;
      // Returns a copy, so the caller can wait out the delay without the lock even if ClearScripts
      // empties the list meanwhile.
      return s;
    }
    return std::nullopt;
  }

  // The number is given when a request is finished, not when it arrives: one held back by a
  // scripted delay ranks after a later one answered sooner.
  void Log(LoggedRequest e) {
    std::lock_guard l(mu);
    e.seq = ++seq;
    log.push_back(std::move(e));
  }

  // ---- the model's routes ----

  ModelReply Route(const std::string& method, const std::vector<std::string>& seg, const http::Request& r) {
    // Held for the whole request, so each one sees and changes the model as a unit. PostSystem,
    // PoolRoute and VolumeRoute rely on it and must not lock mu again: std::mutex is not
    // recursive.
    std::lock_guard l(mu);
    const std::string first = seg.empty() ? "" : seg[0];
    // Answered before the "init" check below, since POST system is the request that leads out of
    // "init".
    if (first == "system" && seg.size() == 1) {
      if (method == "GET")
        return {200, json{{"pod_status", podStatus}, {"log_path", logPath}, {"version", version},
                          {"bound_path", boundPath},
                          {"last_sync_time", lastSync.IsZero() ? "" : lastSync.FormatRFC3339Nano()}}};
      if (method == "POST") return PostSystem(r.body);
    }
    // Only "init" closes the remaining routes; under any other status, "failedma" included, the
    // model still answers.
    if (podStatus == "init") return ModelFail(503, kUnavailable);
    if (first == "trace" && seg.size() == 1 && method == "GET") {
      // One entry for the proxy itself, then one per pool: with log path "/var/log/p", pool 7 is
      // listed as "/var/log/p/ma_7".
      json out = json::array();
      out.push_back({{"trace_classes", opts.traceClasses}, {"log_path", logPath}, {"hux_identifier", "*"},
                     {"host_addr", ""}, {"type", "proxy_ca"}});
      for (auto& [id, p] : pools)
        out.push_back({{"trace_classes", "tbd"}, {"log_path", fmt::format("{}/ma_{}", logPath, id)},
                       {"hux_identifier", "*"}, {"host_addr", ""}, {"type", "ma"}});
      return {200, out};
    }
    if (first == "credentialvote" && seg.size() == 1 && method == "GET") return {200, json{{"vote", true}}};
    if (first == "pool") return PoolRoute(method, seg, r.body);
    if (first == "volume") return VolumeRoute(method, seg, r);
    if (first == "share" && seg.size() == 2 && method == "DELETE") {
      auto id = IdOf(seg[1]);
      // An id that is not a number is reported as 0, with the same 404 as an unknown share.
      if (!id || !shares.count(*id)) return ModelFail(404, fmt::format("Share id {} does not exist", id.value_or(0)));
      shares.erase(*id);
      return {200, nullptr};
    }
    if (first == "agent" && seg.size() == 3 && seg[2] == "restart" && method == "POST") {
      auto id = IdOf(seg[1]);
      if (!id) return ModelFail(400, "invalid agent id");
      // Agent 0 is accepted without a pool; any other id must be that of a registered pool. The
      // restart is only counted, and pool state is unchanged.
      if (*id != 0 && !pools.count(*id)) return ModelFail(404, fmt::format("mount agent {} is not found", *id));
      ++restarts;
      return {200, nullptr};
    }
    if (first == "shutdown" && seg.size() == 1 && method == "POST") {
      // A missing parameter and "logs" are both accepted. The request is only counted: the server
      // keeps running and the pod status stays.
      std::string res = r.QueryValue("resources");
      if (!res.empty() && res != "logs") return ModelFail(400, "unsupported resources");
      ++shutdowns;
      return {200, nullptr};
    }
    return ModelFail(404, "Resource not found");
  }

  // One body may carry init, a time and a cleanup; they are applied in that order.
  ModelReply PostSystem(const std::string& body) {
    auto req = cu::DecodeRecord<cu::SysReq>(body);
    if (!req.ok()) return ModelFail(400, req.error().Message());
    if (req->Init) {
      // An init without a bound path keeps the one already known.
      if (!req->BoundPath.empty()) boundPath = req->BoundPath;
      podStatus = "running";
    }
    // Must come before the cleanup, which compares stamps with the time sent in the same request.
    if (!req->Time.IsZero()) lastSync = req->Time;
    // Drops what was not posted again since the last sync. If volumes 1 and 2 carry stamp T1, the
    // time moves to T2 and only volume 1 is reposted, then cleanup erases volume 2. A stamp equal
    // to lastSync is kept.
    if (req->Cleanup) {
      for (auto it = volumes.begin(); it != volumes.end();) {
        if (it->second.stamp < lastSync) {
          // The shares of an erased volume go with it, even those with a current stamp; otherwise
          // they would point to a volume that no longer exists.
          for (auto s = shares.begin(); s != shares.end();)
            s = s->second.volId == it->first ? shares.erase(s) : std::next(s);
          it = volumes.erase(it);
        } else {
          ++it;
        }
      }
      // Second pass: outdated shares whose volume stays.
      for (auto it = shares.begin(); it != shares.end();)
        it = it->second.stamp < lastSync ? shares.erase(it) : std::next(it);
    }
    return {200, nullptr};
  }

  ModelReply PoolRoute(const std::string& method, const std::vector<std::string>& seg, const std::string& body) {
    if (seg.size() == 1 && method == "POST") {
      auto req = cu::DecodeRecord<cu::PoolReq>(body);
      if (!req.ok()) return ModelFail(400, req.error().Message());
      if (!req->PoolId || !req->PoolName || !req->DomainName || !req->NodeName || !req->NodePass || !req->NodeId)
        return ModelFail(400, "JSON decoding failed");
      auto it = pools.find(*req->PoolId);
      if (it != pools.end()) {
        // A known pool may be posted again only with the node id it was registered with.
        if (it->second.req.NodeId != req->NodeId)
          return ModelFail(500, fmt::format("Pool {} is associated with a different node", *req->PoolId));
        it->second.req = *req;
        // The record, password included, has been replaced and paused is untouched. The 201 goes
        // through ModelFail, so its body is an "error" text although the post took effect.
        return ModelFail(201, fmt::format("Pool {} is already registered", *req->PoolId));
      }
      pools[*req->PoolId] = Pool{*req};
      return {200, nullptr};
    }
    if (seg.size() < 2) return ModelFail(404, "Resource not found");
    auto id = IdOf(seg[1]);
    if (!id) return ModelFail(400, "invalid pool id");
    // May be end(): each branch below checks for itself, because the status for an unknown pool
    // differs, 404 for DELETE and 406 for PATCH and pause.
    auto it = pools.find(*id);
    if (seg.size() == 2 && method == "PATCH") {
      auto req = cu::DecodeRecord<cu::PoolReq>(body);
      if (!req.ok()) return ModelFail(400, req.error().Message());
      if (it == pools.end()) return ModelFail(406, fmt::format("Pool {} not registered", *id));
      if (req->NodePass) it->second.req.NodePass = req->NodePass;
      // The mount agent takes the password and resumes.
      it->second.paused = false;
      return {200, nullptr};
    }
    if (seg.size() == 2 && method == "DELETE") {
      if (it == pools.end()) return ModelFail(404, fmt::format("Pool {} not found", *id));
      // A pool can go only when no volume refers to it; the first such volume, in id order, is
      // named in the error.
      for (auto& [vid, v] : volumes)
        if (v.req.PoolId == *id) {
          // Stays 0 when the volume has no share, so the text then reads "share 0".
          int64_t sid = 0;
          for (auto& [s, sh] : shares)
            if (sh.volId == vid) sid = s;
          return ModelFail(500, fmt::format("Volume {}, share {} not empty, please make sure all assignments are "
                                       "deleted upfront",
                                       vid, sid));
        }
      pools.erase(it);
      return {200, nullptr};
    }
    if (seg.size() == 3 && seg[2] == "pause" && (method == "POST" || method == "DELETE")) {
      if (it == pools.end()) return ModelFail(406, fmt::format("Running mount agent for pool {} not found", *id));
      // POST pauses and DELETE resumes; repeating either one succeeds and changes nothing.
      it->second.paused = method == "POST";
      return {200, nullptr};
    }
    return ModelFail(404, "Resource not found");
  }

  ModelReply VolumeRoute(const std::string& method, const std::vector<std::string>& seg, const http::Request& r) {
    if (seg.size() == 1 && method == "POST") {
      auto req = cu::DecodeRecord<cu::VolReq>(r.body);
      if (!req.ok()) return ModelFail(400, req.error().Message());
      // The pool must be registered first; whether it is paused does not matter here.
      if (!pools.count(req->PoolId)) return ModelFail(406, fmt::format("Pool {} not found", req->PoolId));
      auto it = volumes.find(req->VolId);
      if (it != volumes.end()) {
        // A repost renews only the stamp, which saves the volume from the next cleanup. The other
        // posted fields are ignored and the reply shows the stored ones.
        it->second.stamp = lastSync;
        return {201, VolumeJson(it->second)};
      }
      auto known = fsids.find(req->VolId);
      // An id set through SetFilespaceId wins and does not use up the counter: with nextFsid 1001
      // and volume 5 set to 77, volume 5 gets 77 and the next new volume 1001. A volume deleted
      // and posted again takes a fresh number unless it has such an entry.
      Volume v{*req, known != fsids.end() ? known->second : nextFsid++, lastSync};
      volumes[req->VolId] = v;
      return {200, VolumeJson(v)};
    }
    if (seg.size() < 2) return ModelFail(404, "Resource not found");
    auto id = IdOf(seg[1]);
    if (!id) return ModelFail(400, "invalid volume id");
    auto it = volumes.find(*id);
    if (seg.size() == 2 && method == "DELETE") {
      if (it == volumes.end()) return ModelFail(404, fmt::format("invalid volume id {}", *id));
      // Shares refer to the volume by id only, so they are removed along with it.
      for (auto s = shares.begin(); s != shares.end();) s = s->second.volId == *id ? shares.erase(s) : std::next(s);
      volumes.erase(it);
      return {200, nullptr};
    }
    // The model holds no files: GET returns an empty list for whatever path is asked, and DELETE
    // succeeds without changing anything.
    if (seg.size() == 3 && seg[2] == "path" && (method == "GET" || method == "DELETE")) {
      if (it == volumes.end()) return ModelFail(404, fmt::format("invalid volume id {}", *id));
      std::string path = r.QueryValue("path");
      if (method == "GET") return {200, json{{"volume_id", *id}, {"path", path}, {"entries", json::array()}}};
      return {200, nullptr};
    }
    // The snapshot is echoed, not stored. The body is decoded before the volume is looked up, so a
    // bad body for an unknown volume gives 400, not 406.
    if (seg.size() == 3 && seg[2] == "flush" && method == "POST") {
      auto req = cu::DecodeRecord<cu::SnapReq>(r.body);
      if (!req.ok()) return ModelFail(400, "JSON decoding failed");
      if (it == volumes.end()) return ModelFail(406, fmt::format("parent volume id {} not found", *id));
      return {200, json{{"snapshot_id", req->ID}, {"snapshot_name", req->Name}, {"volume_id", *id}}};
    }
    if (seg.size() == 3 && seg[2] == "share" && method == "POST") {
      auto req = cu::DecodeRecord<cu::ShareReq>(r.body);
      if (!req.ok()) return ModelFail(400, "JSON decoding failed");
      if (it == volumes.end()) return ModelFail(406, "Volume not found");
      // A volume has at most one share: a further post renews the stamp of the existing one and
      // returns it, even when the request names another share id.
      for (auto& [sid, s] : shares)
        if (s.volId == *id) {
          s.stamp = lastSync;
          return {201, ShareJson(s)};
        }
      Share s{*req, *id, lastSync};
      shares[req->ShareId] = s;
      return {200, ShareJson(s)};
    }
    return ModelFail(404, "Resource not found");
  }

  // Runs on the server's threads. Every way out logs the request once, after its outcome is known.
  void Serve(http::Request& r, http::Response& w) {
    LoggedRequest e;
    e.method = r.method;
    std::string path(r.Path());
    e.query = std::string(r.RawQuery());
    e.body = r.body;
    // The server passes the client certificate along as DER bytes. The pointer form of any_cast
    // gives null for another type, so the fingerprint stays empty instead of a throw.
    if (auto it = r.env.find(http::kEnvPeerCertificate); it != r.env.end()) {
      if (const auto* der = std::any_cast<std::string>(&it->second)) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), md);
        e.clientFingerprint = Hex(md, sizeof md);
      }
    }
    // Records the status along with sending it, so log and answer agree. It captures e by
    // reference and must run before e is moved into Log.
    auto reply = [&](int status, const std::string& text) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(text);
      e.status = status;
    };
    // rfind limited to position 0 is a prefix test. Outside the prefix no script is consulted, and
    // the log keeps the full path as the route.
    if (path.rfind(kProxyPrefix, 0) != 0) {
      e.route = path;
      reply(404, json{{"error", "Resource not found"}}.dump());
      return Log(std::move(e));
    }
    // The prefix ends in a slash, so "/api/v1beta/proxy/volume/5" leaves "volume/5", the form that
    // scripts and Route expect.
    e.route = path.substr(std::string_view(kProxyPrefix).size());
    if (auto s = TakeScript(r.method, e.route)) {
      // Waits in 5 ms steps rather than one long sleep, so that a cancelled or timed-out request
      // ends soon. The mutex is not held, so other requests go on.
      for (auto end = std::chrono::steady_clock::now() + s->delay;
           std::chrono::steady_clock::now() < end && !r.ctx.Done();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Nothing is written here; the logged 503 matches the timeout reply that Start gives the
      // server.
      if (r.ctx.Done()) {
        e.status = 503;
        return Log(std::move(e));
      }
      if (s->drop) {
        // No status is set on this path, so the log shows 0 for a dropped request.
        if (auto c = w.TakeOver()) c->Close();
        return Log(std::move(e));
      }
      if (!s->passThrough) {
        // rawBody goes before body; with neither set, the text "null" is sent.
        reply(s->status, s->rawBody ? *s->rawBody : (s->body ? s->body->dump() : std::string("null")));
        return Log(std::move(e));
      }
    }
    // Reached without a script or after a passThrough one, whose delay has then been served and
    // whose use has been counted.
    ModelReply out = Route(r.method, Segments(e.route), r);
    reply(out.status, out.body.dump());
    Log(std::move(e));
  }
};

// Version and log path are copied out of the options because setters change them later under the
// mutex. The port may still be 0 until Start picks one.
ProxyPeer::ProxyPeer(PeerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  impl_->version = impl_->opts.version;
  impl_->logPath = impl_->opts.logPath;
  impl_->port = impl_->opts.port;
}

ProxyPeer::~ProxyPeer() { Stop(); }

Error ProxyPeer::Start() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard l(impl->mu);
    // Loaded only once, so a certificate swapped in before a start or between two runs is not
    // replaced by the one from the options.
    if (!impl->identity.cert) {
      auto id = LoadIdentity(impl->opts.certPem, impl->opts.keyPem, impl->opts.keyPassword);
      if (!id.ok()) return id.error();
      impl->identity = std::move(*id);
    }
  }
  if (!impl->ctx)
    if (Error err = impl->MakeContext()) return err;
  // A port of its own from the start: connections of a server bound without
  // address reuse would hold the port against the next run's listener.
  if (impl->port == 0) {
    auto p = FreePort(impl->opts.addresses.empty() ? "127.0.0.1" : impl->opts.addresses[0]);
    if (!p.ok()) return p.error();
    impl->port = *p;
  }
  http::ServerOptions o;
  o.addresses = impl->opts.addresses;
  o.port = impl->port;
  o.tls = impl->ctx;
  o.requestTimeout = impl->opts.handlerTimeout;
  o.timeoutReply = {503, "application/json", json{{"error", "Timeout"}}.dump()};
  o.shutdownGrace = std::chrono::milliseconds(0);
  // The server belongs to Impl, so a handler holding a shared_ptr would form a cycle and Impl
  // would never be freed. Locking it for each request keeps Impl alive while Serve runs.
  std::weak_ptr<Impl> weak = impl;
  auto handler = [weak](http::Request& r, http::Response& w) {
    if (auto self = weak.lock()) self->Serve(r, w);
  };
  auto s = http::Server::Start(o, handler);
  // Served again on its port: sockets of the last run may hold it a while.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !s.ok() && impl->port != 0 && s.error().Message().find("in use") != std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    // Retries every 50 ms for up to 30 seconds, but only while the error text contains "in use";
    // any other failure is returned at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = http::Server::Start(o, handler);
  }
  if (!s.ok()) return s.error();
  impl->server = std::move(*s);
  impl->port = impl->server->port();
  return {};
}

// Does nothing when already stopped, so the destructor may follow an explicit Stop. The port
// number is kept for the next Start.
void ProxyPeer::Stop() {
  if (impl_->server) impl_->server->Shutdown(std::chrono::milliseconds(0));
  impl_->server.reset();
}

bool ProxyPeer::Running() const { return impl_->server != nullptr; }
uint16_t ProxyPeer::port() const { return impl_->port; }
std::string ProxyPeer::address() const { return impl_->opts.addresses.empty() ? "" : impl_->opts.addresses[0]; }

// The text is not checked: "init" makes all routes but system answer 503, anything else opens
// them.
void ProxyPeer::SetPodStatus(std::string status) {
  std::lock_guard l(impl_->mu);
  impl_->podStatus = std::move(status);
}
std::string ProxyPeer::PodStatus() const {
  std::lock_guard l(impl_->mu);
  return impl_->podStatus;
}
void ProxyPeer::SetVersion(std::string version) {
  std::lock_guard l(impl_->mu);
  impl_->version = std::move(version);
}
// Read only when a volume is created, so one already in the model keeps its id.
void ProxyPeer::SetFilespaceId(int64_t volId, int32_t fsid) {
  std::lock_guard l(impl_->mu);
  impl_->fsids[volId] = fsid;
}
void ProxyPeer::SetLogPath(std::string path) {
  std::lock_guard l(impl_->mu);
  impl_->logPath = std::move(path);
}
void ProxyPeer::SetNextFsid(int32_t fsid) {
  std::lock_guard l(impl_->mu);
  impl_->nextFsid = fsid;
}
// Pools, volumes, shares, scripts, log and counters stay. Until a new sync time arrives, posts are
// stamped with the zero time, so a later cleanup with a real time removes them unless they are
// posted again.
void ProxyPeer::BackToInit() {
  std::lock_guard l(impl_->mu);
  impl_->podStatus = "init";
  impl_->boundPath.clear();
  impl_->lastSync = {};
}

Error ProxyPeer::SwapCertificate(std::string certPem, std::string keyPem, std::string keyPassword) {
  // Loaded and checked before the lock is taken: a bad pair leaves the current identity in place,
  // and handshakes do not wait for the parsing.
  auto id = LoadIdentity(certPem, keyPem, keyPassword);
  if (!id.ok()) return id.error();
  std::lock_guard l(impl_->mu);
  impl_->identity = std::move(*id);
  return {};
}

int64_t ProxyPeer::Script(ScriptedReply reply) {
  std::lock_guard l(impl_->mu);
  // Overwrites what the caller put in id and fired, so a reply obtained from Scripts can be added
  // again as a fresh one.
  reply.id = impl_->nextScript++;
  reply.fired = 0;
  impl_->scripts.push_back(std::move(reply));
  return impl_->scripts.back().id;
}
void ProxyPeer::ClearScripts() {
  std::lock_guard l(impl_->mu);
  impl_->scripts.clear();
}
std::vector<ScriptedReply> ProxyPeer::Scripts() const {
  std::lock_guard l(impl_->mu);
  return impl_->scripts;
}

std::vector<LoggedRequest> ProxyPeer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->log;
}
std::vector<LoggedRequest> ProxyPeer::RequestsOf(const std::string& method, const std::string& route) const {
  std::vector<LoggedRequest> out;
  // Requests takes the lock and returns a copy, so the matching runs unlocked; locking here as
  // well would deadlock.
  for (auto& e : Requests())
    if (e.method == method && RouteMatches(route, e.route)) out.push_back(e);
  return out;
}
void ProxyPeer::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->log.clear();
}

json ProxyPeer::Model() const {
  std::lock_guard l(impl_->mu);
  json pools = json::array(), volumes = json::array(), shares = json::array();
  for (auto& [id, p] : impl_->pools) {
    nlohmann::ordered_json o;
    cu::to_json(o, p.req);
    json j = json::parse(o.dump());
    // On a non-const json, operator[] adds a missing key as null, so a pool without a password
    // shows null here.
    if (!j["node_pwd"].is_null()) j["node_pwd"] = "******";
    j["paused"] = p.paused;
    pools.push_back(j);
  }
  for (auto& [id, v] : impl_->volumes) {
    json j = VolumeJson(v);
    j["stamp"] = v.stamp.IsZero() ? "" : v.stamp.FormatRFC3339Nano();
    volumes.push_back(j);
  }
  for (auto& [id, s] : impl_->shares) {
    json j = ShareJson(s);
    j["stamp"] = s.stamp.IsZero() ? "" : s.stamp.FormatRFC3339Nano();
    shares.push_back(j);
  }
  // Times not yet set are shown as "", as in GET system. Built under the lock, so all parts belong
  // to the same moment.
  return {{"pod_status", impl_->podStatus},
          {"version", impl_->version},
          {"log_path", impl_->logPath},
          {"bound_path", impl_->boundPath},
          {"last_sync", impl_->lastSync.IsZero() ? "" : impl_->lastSync.FormatRFC3339Nano()},
          {"pools", pools},
          {"volumes", volumes},
          {"shares", shares},
          {"restarts", impl_->restarts},
          {"shutdowns", impl_->shutdowns}};
}

bool ProxyPeer::RouteMatches(const std::string& pattern, const std::string& route) {
  auto p = Segments(pattern), r = Segments(route);
  if (p.size() != r.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != "*" && p[i] != r[i]) return false;
  return true;
}

}  // namespace jorv::platform::proxypeer
