/*
 * Answers the REST calls that create, read and delete volumes and that read snapshots. Each
 * handler gets the account's pod from PodOf and returns without a reply of its own when there is
 * none. Reads go through the pod's caches and list functions, while creation and deletion are
 * handed to the pod layer, whose errors become the HTTP status. Records are cast to their DPO base
 * before conversion, so a reply carries the fields of that base and none of the live object's
 * other state.
 */
#include "control-agent/api/volume_handlers.h"

#include <nlohmann/json.hpp>

#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/pod/volume_delete.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/pod/volumes/volume_create.h"
#include "control-agent/util/respond.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;

// Gives null for a pod without a cache, for a failed lookup and for an unknown id alike. Callers
// cannot tell these apart: they answer 404 or, when searching by name, leave the volume out.
std::shared_ptr<pod::Volume> CachedVolume(pod::Pod& p, int64_t id) {
  if (!p.VolumesHM2) return nullptr;
  auto v = p.VolumesHM2->TimeoutGet(id);
  return v.ok() && v->has_value() ? **v : nullptr;
}

}  // namespace

// Checks the whole body before it asks for the pod, so a malformed request gets its 400 whatever
// the pod's state.
void CreateVolume(http::Request& r, http::Response& w) {
  struct {
    std::string name, type;
    int64_t poolId = 0, snapId = 0;
  } req;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return RespondError(w, 400, body.error().Message());
  // All four fields are read before the loop starts, and the first error in list order is
  // reported. Absent fields keep their defaults, which the checks below treat as not given.
  for (Error e : {body->Text("name", req.name), body->Text("volume_type", req.type), body->Int("pool_id", req.poolId),
                  body->Int("snapshot_id", req.snapId)})
    if (e) return RespondError(w, 400, e.Message());
  // The validator collects its failures, so one reply names them all: "{}" reports both name and
  // volume_type.
  Validator v;
  v.Required("name", req.name).AlphaNumPlus("name", req.name).Length("name", req.name, 1, 256);
  v.Required("volume_type", req.type).In("volume_type", req.type, {"filesystem"});
  if (!v.ok()) return RespondError(w, 400, v.Text());
  if (req.poolId == 0 && req.snapId == 0) return RespondError(w, 400, "neither poolid nor snapshot id is provided");

  auto p = PodOf(r, w);
  if (!p) return;
  auto [vol, err] = pod::CreateVol(*p, &r.ctx, req.name, req.poolId, req.snapId, req.type);
  const int status = errors::TranslateCodeToHTTPStatus(err);
  // 201 counts as success although it comes out of err: it marks a repeated creation.
  if (status != 200 && status != 201) return RespondError(w, err);
  // A 201 can come without a volume, when another creation of the same name is still running; the
  // body is then null.
  if (!vol) return util::RespondWithJSON(w, status, nullptr);
  // The copy is a temporary that lives until the end of this statement, so the reference into it
  // stays valid for the conversion.
  util::RespondWithJSON(w, status, Json(static_cast<const pod::VolumeDPO&>(*vol->DeepCopy())));
}

// An id in the path wins over ?id, which wins over ?name; with none of them every opened volume is
// listed.
void GetVol(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  std::string idText = r.PathParam("id");
  // Tests for the path variable itself, not for its text, so a request by path can never fall
  // through to the listing.
  const bool byPath = r.pathVars.count("id") > 0;
  if (!byPath) idText = r.QueryValue("id");
  if (byPath || !idText.empty()) {
    auto v = CachedVolume(*p, PoolIDOf(idText));
    if (!v) return util::RespondWithJSON(w, 404, nullptr);
    return util::RespondWithJSON(w, 200, Json(static_cast<const pod::VolumeDPO&>(*v->DeepCopy())));
  }
  if (const std::string name = r.QueryValue("name"); !name.empty()) {
    // One name can give a volume per node of the account.
    Json out = Json::array();
    p->PoolsHM.Range([&](const int64_t&, const std::shared_ptr<pod::Poolv1>& pool) {
      pool->Credentials.Range([&](const int32_t& node, const std::shared_ptr<pod::PoolCredential>&) {
        // A node without a volume of this name gives no positive id and is passed over.
        if (int64_t id = pod::VolNameNodeToId(*p, name, node); id > 0)
          if (auto v = CachedVolume(*p, id)) out.push_back(Json(static_cast<const pod::VolumeDPO&>(*v->DeepCopy())));
        // Returning true keeps the walk going, here over the nodes and below over the pools.
        return true;
      });
      return true;
    });
    // A name without a match is a 404 with null, whereas the unfiltered listing below answers 200
    // with an empty array.
    if (out.empty()) return util::RespondWithJSON(w, 404, nullptr);
    return util::RespondWithJSON(w, 200, out);
  }
  Json out = Json::array();
  for (const auto& v : pod::ListOpenedVols(*p)) out.push_back(Json(static_cast<const pod::VolumeDPO&>(*v)));
  util::RespondWithJSON(w, 200, out);
}

void ListSnapshotsForVol(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  auto v = CachedVolume(*p, id);
  if (!v) return RespondError(w, 404, "volume " + std::to_string(id) + " is not valid");
  Json out = Json::array();
  for (const auto& s : pod::ReturnSnapshots(*v)) out.push_back(Json(static_cast<const pod::SnapshotDPO&>(*s)));
  util::RespondWithJSON(w, 200, out);
}

void ListSnapshots(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  Json out = Json::array();
  for (const auto& s : pod::ReturnSnapshots(*p)) out.push_back(Json(static_cast<const pod::SnapshotDPO&>(*s)));
  util::RespondWithJSON(w, 200, out);
}

void GetSnapshot(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  std::shared_ptr<pod::Snapshot> s;
  if (p->SnapshotsHM2)
    if (auto got = p->SnapshotsHM2->TimeoutGet(PoolIDOf(r.PathParam("id"))); got.ok() && got->has_value()) s = **got;
  if (!s) return util::RespondWithJSON(w, 404, nullptr);
  // The fields and the clone list both come from this one copy.
  auto copy = s->DeepCopy();
  util::RespondWithJSON(w, 200, pod::SnapshotDetail(*copy, copy->ReturnAssociatedClones()));
}

void DeleteVol(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  // A flag missing from the query reads as empty text and stays off, so the default is to refuse.
  const pod::ForceDelete force{pod::QueryFlagOn(r.QueryValue("delete_shares")),
                               pod::QueryFlagOn(r.QueryValue("delete_relationships"))};
  // The REST path passes true and false here, where a self clean-up passes false and true.
  if (Error err = pod::DeleteVol(*p, &r.ctx, PoolIDOf(r.PathParam("id")), true, false, &force)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
