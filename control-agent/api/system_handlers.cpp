/*
 * Answers the agent's system requests over HTTP: users, pod status, logins, networks, trace
 * classes, halt and the live log. Plain handlers work on the pod that the request resolves to. The
 * factories instead capture a shared AuthEnv, or the viewer list, and return the handler that
 * reads it on each request. Bodies are decoded into small request structs and checked before any
 * state changes, so a refused request leaves networks and tracer as they were. Network entries are
 * shared with concurrent readers and are therefore replaced under the pod's mutex.
 */
#include "control-agent/api/system_handlers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "common/logs/tracer.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/websocket.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/pod/proxies/network_info.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/pod_user.h"
#include "control-agent/util/nfs4.h"
#include "control-agent/util/records.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;

struct TraceReq {
  std::optional<std::vector<std::string>> traces;
  bool enable = false;
};

// The body reader's calls yield an error that tests true, hence the negations. On false, out may
// be partly filled (traces read, enable refused), so callers must drop it.
bool DecodeTraceReq(const std::string& body, TraceReq& out) {
  auto j = BodyFields::Read(body);
  return j.ok() && !j->TextList("traces", out.traces) && !j->Bool("enable", out.enable);
}

// The optional keeps a list that was not given apart from an empty one; SetNetwork stores that
// difference in the network.
struct UpdateNetworkReq {
  std::optional<std::vector<std::string>> services;
};

bool DecodeUpdateNetworkReq(const std::string& body, UpdateNetworkReq& out) {
  auto j = BodyFields::Read(body);
  return j.ok() && !j->TextList("services", out.services);
}

std::string HostName() {
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it without writing a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void GetUsers(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  Json users = Json::array();
  if (p->PUser) users.push_back(*p->PUser);
  util::RespondWithJSON(w, 200, Json{{"total", 1}, {"users", users}});
}

// Uses RequestPod rather than PodOf, so a request without a pod gets this handler's own 404 text.
void GetPodSys(http::Request& r, http::Response& w) {
  auto p = RequestPod(r);
  if (!p) return RespondError(w, 404, "Not initialized");
  pod::SysInfo info;
  pod::AccountSysInfo(*p, info);
  info.KuvoStatus = 0;  // GET status reports it
  util::RespondWithJSON(w, 200, info);
}

http::Handler GetLogins(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request&, http::Response& w) {
    // Chosen on each request: the environment's own defender if it has one, otherwise the
    // process-wide one.
    const user::Defender& defender = env->defender ? *env->defender : user::ProcessDefender();
    Json out = Json::object();
    for (const auto& [account, rec] : defender.All()) out[account] = rec;
    util::RespondWithJSON(w, 200, out);
  };
}

http::Handler GetOverallStatus(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request&, http::Response& w) {
    // Sorted by key, as the system lists a map.
    std::map<std::string, Json> all;
    {
      pod::SysInfo common;
      pod::BasicSysInfo(*env->common, common);
      all["common"] = common;
    }
    // The pod list may be absent, in which case the answer holds only the "common" entry.
    if (env->pods) {
      for (const auto& p : env->pods->List()) {
        pod::SysInfo info;
        pod::AccountSysInfo(*p, info);
        all[info.HuxIdentifier] = info;
      }
    }
    // ordered_json keeps insertion order, so filling it from the sorted map is what sorts the
    // answer.
    Json out = Json::object();
    for (auto& [k, v] : all) out[k] = std::move(v);
    util::RespondWithJSON(w, 200, out);
  };
}

void GetNetworks(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  // Refreshed before the list is read; a failed refresh answers with the error rather than with
  // the entries held from before.
  if (Error err = pod::RefreshNetworkInfo(*p)) return RespondError(w, err);
  const auto networks = pod::NetworksOf(*p);
  Json list = Json::array();
  for (const auto& n : networks) list.push_back(*n);
  util::RespondWithJSON(w, 200, Json{{"total", networks.size()}, {"networks", list}, {"hostname", HostName()}});
}

void SetNetwork(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  UpdateNetworkReq req;
  if (!DecodeUpdateNetworkReq(r.body, req)) {
    logs::LogErrorWithMsg(p->PodLog("Invalid request"), {logs::String("error", "json decoding failed")});
    return RespondError(w, 400, "invalid request");
  }
  const std::vector<std::string> services = req.services.value_or(std::vector<std::string>{});
  // With ["a", "nfs4", "b"] the answer names "b", since each unsupported entry overwrites the one
  // before.
  std::optional<std::string> unsupported;  // the last entry that is not "nfs4"
  for (const auto& s : services)
    if (s != "nfs4") unsupported = s;
  if (unsupported) return RespondError(w, 400, *unsupported + " is not supported");
  // Readiness is asked per entry, so an empty or absent list passes without nfs4 being ready and
  // services can still be cleared.
  for (size_t i = 0; i < services.size(); ++i)
    if (!util::IsNFS4Ready()) return RespondError(w, 400, "nfs4 is not ready");

  const std::string id = r.PathParam("id");
  std::shared_ptr<pod::Network> changed;
  {
    // Held only for the search and swap; logging and the answer then use the new entry through its
    // own shared pointer.
    std::lock_guard<std::mutex> l(p->NetworksMutex);
    for (auto& n : p->Networks) {
      if (!n || n->ID != id) continue;
      // Replaced, not changed in place: readers hold the old entry.
      changed = std::make_shared<pod::Network>(*n);
      // Takes the optional itself, not the defaulted copy above: an absent list stays absent and
      // is logged as null.
      changed->Services = req.services;
      n = changed;
      break;
    }
  }
  if (!changed) return RespondError(w, 404, "not found");
  logs::LogInfo(p->PodLog("Changed service"),
                {logs::JSON("new services", (changed->Services ? Json(*changed->Services) : Json(nullptr)).dump())});
  util::RespondWithJSON(w, 200, *changed);
}

http::Handler TraceGet(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request&, http::Response& w) {
    std::vector<util::TraceRecord> records;
    // The common pod's record comes first, followed by those collected from each account pod.
    records.push_back(util::TraceRecord{pod::FTracer().TraceQuery(), env->common->LogPath, "*", "", "centra_ca"});
    if (env->pods) {
      for (const auto& p : env->pods->List())
        for (auto& rec : pod::CollectPATraceRecords(*p)) records.push_back(std::move(rec));
    }
    Json out = Json::array();
    for (const auto& rec : records) out.push_back(rec);
    util::RespondWithJSON(w, 200, out);
  };
}

void TraceEnable(http::Request& r, http::Response& w) {
  TraceReq req;
  if (!DecodeTraceReq(r.body, req)) return RespondError(w, 400, "json decoding failed");
  const std::vector<std::string>& all = pod::AllTraces();
  std::vector<std::string> names = req.traces.value_or(std::vector<std::string>{});
  for (const std::string& name : names) {
    if (name == "all" || name == "*") {
      // This assignment invalidates both name and the loop's iterators, so the break must follow
      // at once. Entries after the wildcard go unchecked: ["all", "x"] selects every class, while
      // ["x", "all"] is refused if "x" is unknown.
      names = all;
      break;
    }
    if (std::find(all.begin(), all.end(), name) == all.end())
      return RespondError(w, 400, "invalid trace class " + name);
  }
  logs::FederalTracer& tracer = pod::FTracer();
  for (const std::string& name : names) tracer.TraceEnable(name, req.enable);
  // The argument depends on the list, not on enable: switching classes off still passes true, and
  // only an empty or absent list passes false.
  tracer.TraceBegin(!names.empty());
  util::RespondWithJSON(w, 200, nullptr);
}

void Shutdown(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const bool logsCleanup = pod::QueryFlagOn(r.QueryValue("logs"));
  const bool dropTables = pod::QueryFlagOn(r.QueryValue("droptables"));
  logs::LogInfo("Shutting down service...",
                {logs::Bool("logs cleanup", logsCleanup), logs::Bool("drop tables", dropTables)});
  // Same halt as the stop signal's, but on the request's pod and with the caller's cleanup
  // choices. Logged beforehand because a halt ends the process.
  pod::HaltPod(*p, logsCleanup, dropTables);
}

namespace {
// The most bytes of messages one write of a live-log stream carries.
constexpr size_t kMaxBatch = 256 * 1024;
}  // namespace

// The handler keeps a reference to viewers, so the list must outlive it. Each request stays in its
// handler for as long as its viewer is connected.
http::Handler RealtimeLog(ConnectList& viewers) {
  return [&viewers](http::Request& r, http::Response& w) {
    auto p = PodOf(r, w);
    if (!p) return;
    auto con = UpgradeWebsocket(r, w);
    if (!con.ok()) {
      logs::LogError(con.error());
      return;
    }
    auto viewer = std::make_shared<Connect>(*con, kViewerBacklog, AccountOf(*p));
    // Added only after the upgrade succeeded, so the early returns have nothing to remove; every
    // way out of the loop below reaches Remove.
    viewers.Add(viewer);
    std::string line, frames;
    // The server's shutdown ends the wait (it cancels the request's context).
    while (viewer->logChan.Pop(line, &r.ctx) == sync::QueueStatus::Ok) {
      // Lines that queued meanwhile go in the same write, one message each:
      // a write per line would let a busy server outrun a viewer that reads
      // as fast as it can.
      frames = WebsocketTextFrame(line);
      // The size is tested before appending, so a batch can pass kMaxBatch by part of its last
      // message, and a single larger line still goes out whole.
      while (frames.size() < kMaxBatch && viewer->logChan.TryPop(line) == sync::QueueStatus::Ok)
        frames += WebsocketTextFrame(line);
      if (viewer->con->Write(frames)) break;
    }
    // The local shared pointer keeps the viewer alive after its removal, so the connection can
    // still be closed.
    viewers.Remove(viewer.get());
    logs::LogInfo("Connects: ", {logs::Int("length", static_cast<int64_t>(viewers.Size()))});
    viewer->con->Close();
  };
}

void ServeLogHome(http::Request&, http::Response& w) {
  // A relative path, resolved against the process's working directory on every request. The
  // error_code overload below turns a failed lookup into the 404 instead of an exception.
  const std::filesystem::path page = std::filesystem::path("api") / "home.html";
  std::error_code ec;
  std::ostringstream text;
  if (std::filesystem::is_regular_file(page, ec)) {
    std::ifstream in(page, std::ios::binary);
    if (in) text << in.rdbuf();
    if (!in.bad() && in) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(text.str());
      return;
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found");
}

}  // namespace jorv::controlagent::api
