/*
 * Answers the calls a partner primary makes while replication is set up and running. Each handler
 * decodes its fields from the JSON body, also on GET routes, then finds the request's pod, and
 * only then calls into the pod code that does the work. Every failure replies at once and returns,
 * so later steps can rely on the earlier checks. The handlers keep no state of their own; what
 * persists lives in the pod.
 */
#include "control-agent/api/internal_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_discovery.h"
#include "control-agent/pod/replication/vg_target.h"
#include "control-agent/pod/volumes/snapshot_remote.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/pod/volumes/volume_fetch.h"
#include "control-agent/user/pod_user.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/banner.h"
#include "control-agent/util/partner_matrix.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;


// Empty for a pod without a user, so callers need no null check of their own.
std::string Account(const pod::Pod& p) { return p.PUser ? p.PUser->Name : std::string(); }

}  // namespace

http::Handler InternalPartner(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    std::string serverName, callerVersion;
    auto body = BodyFields::Read(r.body);
    if (!body.ok()) return internal::RespondDecodeError(w, body.error());
    // Both fields are decoded while the list is built, before the loop looks at either result; the
    // first error in list order is the one reported.
    for (Error e : {body->Text("server_name", serverName), body->Text("jorv_version", callerVersion)})
      if (e) return internal::RespondDecodeError(w, e);
    auto p = RequestPod(r);
    // Uses RequestPod instead of PodOf because a missing pod is an expected answer here: no pod, a
    // pod without a user and the common pod all give 404, not 500.
    if (!p || !p->PUser || p.get() == env->common.get()) return RespondError(w, 404, "Not initialized");

    pod::SysInfo sys;
    pod::AccountSysInfo(*p, sys);
    // The record goes to another site, so these fields are blanked after AccountSysInfo has filled
    // it and before it is serialised.
    sys.KuvoServerGUID.clear();
    sys.KuvoStatus = 0;
    sys.HuxAPIkey.clear();

    if (!p->AllowCrossRepl && pod::PartneredWithServer(*p, serverName))
      return RespondError(w, 501, "Cross replication not allowed");
    // Built up front because both parse failures below reply with it. A refusal by the partner
    // matrix carries its own text instead.
    const std::string mismatched = fmt::format("Mismatched versions: source({}), target({})", callerVersion, p->S.Version);
    auto theirs = util::ParseOutVersionFromBanner(callerVersion);
    if (!theirs.ok()) return RespondError(w, 500, mismatched);
    auto mine = util::ParseOutVersionFromBanner(p->S.Version);
    if (!mine.ok()) return RespondError(w, 500, mismatched);
    if (Error e = util::IsAllowedByPartnerMatrix(*mine, *theirs)) return RespondError(w, 500, e.Message());
    Json out;
    to_json(out, sys);
    util::RespondWithJSON(w, 200, out);
  };
}

void InternalVolumeGroup(http::Request& r, http::Response& w) {
  util::VGReq req;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  for (Error e : {body->Int("remote_pool_id", req.RemotePoolId), body->Text("node_name", req.NodeName),
                  body->Text("server_name", req.ServerName)})
    if (e) return internal::RespondDecodeError(w, e);
  auto p = PodOf(r, w);
  if (!p) return;
  // Both names reach this site's commands: the node's domain and, at the
  // pool's reset, the replica's removal from the source server.
  if (!pod::AccountNode(req.NodeName, Account(*p)) || !util::ValidateAlphanumplus(req.NodeName))
    return RespondError(w, 400, fmt::format("node_name: {} is not a node name of this account", req.NodeName));
  if (!util::ValidServerName(req.ServerName))
    return RespondError(w, 400, fmt::format("server_name: {} does not validate as a server name", req.ServerName));
  // Reached only with both names validated, since this call and the mapping after it act on them.
  // The mapping is added only once the pool check has succeeded, and the reply carries the pool
  // name that check returned.
  auto name = pod::CheckVGOnTgt(*p, req.RemotePoolId, req.NodeName);
  if (!name.ok()) return RespondError(w, name.error());
  if (Error e = pod::AddNodeServerMapping(*p, req.ServerName, req.NodeName)) return RespondError(w, e);
  util::RespondWithJSON(w, 200, Json{{"pool_name", *name}});
}

void InternalRefresh(http::Request& r, http::Response& w) {
  std::string volumeName, nodeName, benchText;
  int64_t poolId = 0;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  for (Error e : {body->Text("volume_name", volumeName), body->Int("pool_id", poolId),
                  body->Text("node_name", nodeName), body->Text("benchmark_time", benchText)})
    if (e) return internal::RespondDecodeError(w, e);
  // Stays a default Time when benchmark_time is missing or empty, and is passed on like that; only
  // a text that is present but malformed is refused.
  jorv::util::Time bench;
  if (!benchText.empty()) {
    auto t = jorv::util::Time::ParseRFC3339(benchText);
    if (!t.ok()) return internal::RespondDecodeError(w, t.error());
    bench = *t;
  }
  auto p = PodOf(r, w);
  if (!p) return;
  auto found = p->PoolsHM.Load(poolId);
  if (!found) {
    logs::LogErrorWithMsg(p->PodLog("Pool of the refresh not found"), {logs::Int("pool id", poolId)});
    return RespondError(w, 400, fmt::format("pool {} not found", poolId));
  }
  // The result brings its own status, so codes such as 425 for a node that does not exist yet
  // reach the caller unchanged. Success is answered with a null body.
  auto out = pod::RefreshReplicaNode(*p, **found, nodeName, bench);
  if (out.status != 200) return RespondError(w, out.status, out.error);
  util::RespondWithJSON(w, 200, nullptr);
}

void InternalVolume(http::Request& r, http::Response& w) {
  std::string volumeName, nodeName;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  for (Error e : {body->Text("volume_name", volumeName), body->Text("node_name", nodeName)})
    if (e) return internal::RespondDecodeError(w, e);
  auto p = PodOf(r, w);
  if (!p) return;
  // The volume's name is the key of the reply: "data" with id 7 gives {"data": 7}. An unknown
  // volume is still a 200, with id 0.
  util::RespondWithJSON(w, 200, Json{{volumeName, pod::ReturnVolId(*p, nodeName, volumeName)}});
}

void InternalSnapshot(http::Request& r, http::Response& w) {
  // The path holds a volume id, although the helper that parses it is named for pools.
  const int64_t id = PoolIDOf(r.PathParam("id"));
  std::string sinceText;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  if (Error e = body->Text("last_repl_time", sinceText)) return internal::RespondDecodeError(w, e);
  jorv::util::Time since;
  if (!sinceText.empty()) {
    auto t = jorv::util::Time::ParseRFC3339(sinceText);
    if (!t.ok()) return internal::RespondDecodeError(w, t.error());
    since = *t;
  }
  auto p = PodOf(r, w);
  if (!p) return;
  // Stays null when the pod has no volume cache, when the lookup fails and when it finds nothing;
  // all three end in the same 404 with an error object.
  std::shared_ptr<pod::Volume> v;
  if (p->VolumesHM2)
    if (auto got = p->VolumesHM2->TimeoutGet(id); got.ok() && got->has_value()) v = **got;
  // The caller takes 404 for "nothing new" only with the body null.
  if (!v) return RespondError(w, 404, fmt::format("Volume {} not found", id));
  const util::RemoteCopies copies = pod::InternalReturnSnapshots(*v, since);
  if (copies.empty()) return util::RespondWithJSON(w, 404, nullptr);
  // Starts as an object keyed by snapshot name; out[name] creates each entry and to_json fills it
  // in place.
  Json out = Json::object();
  for (const auto& [name, copy] : copies) to_json(out[name], copy);
  util::RespondWithJSON(w, 200, out);
}

}  // namespace jorv::controlagent::api
